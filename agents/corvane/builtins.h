// Built-in command end-points every channel carries: system verbs, the
// firmware-version query, the contact probe, the custom requests and the
// SNMP-agent commands. They stand first in their lists (added before the
// end-point files), have origin 255 (never saved, never purged) and are
// polled only when a command queues them.
#pragma once
#include "agents/corvane/channel.h"
#include "core/cmd_entry.h"

// Each -> 0, or -1 for an absent list.
int add_discovery_cmds(cmd_list list);
int add_base_cmds(cmd_list list);
int add_system_cmds(cmd_list list);
// Channel number 1 or 2: "Command_MBRTUCust" and "Command_MBASCIICust"
// with serial "port<n>"; any other number: the remote set.
int add_cust_cmds(cmd_list list, int channel_number);

// Signs up again the node addresses kept in "corvane_snmpagent_iplist"
// (channel 0 at start-up): 0 after reading it, -1 when there is nothing
// to read.
int load_keep_iplist(void);

// The built-in sets of one channel during its set-up (corvane's
// builtin_cmds service).
void channel_add_builtins(parm *ch, int channel_number, int channels_in_use);

// Shell line of "Command_Version": fixed, never replaced by a write.
extern const char FW_VERSION_CMD[];
