// Built-in command end-points every channel carries: system verbs, the
// firmware-version query, the contact probe, the custom requests and the
// SNMP-agent commands. They stand first in their lists (added before the
// end-point files), have origin 255 (never saved, never purged) and are
// polled only when a command queues them.
#pragma once
#include "agents/corvane/channel.h"
#include "agents/corvane/settings.h"
#include "core/cmd_entry.h"

// The sets read the SNMP-agent settings of s (communities, port, whether
// the SNMP agent is on). Each -> 0, or -1 for an absent list.
int add_discovery_cmds(cmd_list list, const agent_settings &s);
int add_base_cmds(cmd_list list, const agent_settings &s);
int add_system_cmds(cmd_list list, const agent_settings &s);
// Channel number 1 or 2: "Command_MBRTUCust" and "Command_MBASCIICust"
// with serial "port<n>"; any other number: the remote set.
int add_cust_cmds(cmd_list list, int channel_number, const agent_settings &s);

// Signs up again, on channel ch (channel 0 at start-up), the node
// addresses kept in the file s names ("corvane_snmpagent_iplist"): 0
// after reading it, -1 when there is nothing to read.
int load_keep_iplist(parm *ch, const agent_settings &s);

// The built-in sets of one channel during its set-up, by the agent's
// settings (corvane's builtin_cmds service).
void channel_add_builtins(parm *ch, int channel_number, int channels_in_use);

// Shell line of "Command_Version": fixed, never replaced by a write.
extern const char FW_VERSION_CMD[];
