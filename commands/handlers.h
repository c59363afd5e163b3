// Command handlers that the dispatch and the command receiver call. Each
// lives in the module of its own command set.
#pragma once
#include <string>

#include "core/cmd_entry.h"

struct json_object;
struct node_entry;

// Custom Modbus request ("Command_MBRTUCust", "Command_MBASCIICust",
// "Command_MBTCPCust"): the end-point loaded, or null. A write whose value
// its data type cannot encode changes nothing, gives null and sets
// *refused (when given).
cmd_entry *cmd_modbus_custom(cmd_list list, json_object *cmd, const char *id, bool *refused = nullptr);
// "Command_RAW": the end-point loaded, or null.
cmd_entry *cmd_raw_frame(cmd_list list, json_object *cmd, const char *id);
// Fills the write frame of a Modbus end-point (TYPE 1, 2 or 3) from a
// value text (all of it: a NUL inside is refused); 0, or -1 when no write
// frame was prepared.
int endpoint_write_fill(cmd_entry *e, const std::string &value_text);
// One of the nine "Command_VPN_" commands: the marked end-point or null.
cmd_entry *cmd_vpn_dispatch(cmd_list list, json_object *cmd, const char *id);
// Discovery and node commands of the SNMP-agent list; -1 for another id.
int snmp_cmd_dispatch(node_entry *nodes, cmd_entry *e, const char *id, const char *arg);
// GW parameter array configuring a channel: 0 when a channel was built or
// rebuilt, 1 when the list changed without one (a channel of no values
// removed its old block), -1 otherwise.
int gw_channel_config(cmd_list list, const char *text, int output_kind, int cls);
