// Intake of JSON command texts: parsing, command-id tests and dispatch
// by "id" onto a channel's list.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/cmd_entry.h"

struct json_object;

// State of one received command across the dispatch calls the receiver
// makes for it (one per channel and list it is offered to).
struct dispatch_ctx {
    // Set once the VPN action of the command has run: later calls for the
    // same command do not run it again.
    bool vpn_done = false;
    // The id of a write refused for its value (nothing queued, nothing
    // sent); empty when there was none.
    std::string refused_id;
};

// The value of the reply to a refused write.
constexpr char WRITE_REFUSED[] = "write refused";

// The reply to a write refused for its value, as a report array:
// [ { "id":"<id>", "value":"write refused" } ].
std::string write_refused_reply(const std::string &id);

// Working-buffer limits of a command.
enum { CMD_TEXT_MAX = 255, CMD_VALUE_MAX = 1500 };

// Acts on a command text against list (a poll list or an SNMP-agent list)
// and returns the entry acted on, or null. Sends no reply. ctx may be null
// (every call is then a new command); a write refused for its value gives
// null and sets ctx->refused_id.
cmd_entry *command_dispatch(cmd_list list, const char *text, dispatch_ctx *ctx = nullptr);

// Channel group of a command by its "serial": 0 for "remote", 1 when the
// number from the fifth character on is 1, else -1 (also without "serial",
// for a serial of four characters or fewer and for a text that is not JSON).
int cmd_channel_of(const char *text);

// Command-id tests: 0 for a member, -1 otherwise.
int is_snmp_cust_cmd(const char *id);
int is_mb_cust_cmd(const char *id);
int is_node_cmd(const char *id);
int is_vpn_command(const char *id);

// A member of a command as text (at most CMD_TEXT_MAX characters); false
// when it is missing or too long (logged).
bool command_member_text(json_object *cmd, const char *key, std::string &out);

// "Command_SNMPCust": loads the target into the first entry named id.
cmd_entry *cmd_snmp_custom(cmd_list list, json_object *cmd, const char *id);

// Raw bytes of a JSON value by its json-c type; 0 or -1. At most out_size
// bytes are written (-1 when the value does not fit).
int json_value_decode(json_object *value, int json_type, uint8_t *out, size_t out_size);

// A JSON number as a write carries it: an integer whole (one beyond 64 bits
// saturates, which no register holds), a double to full precision ("inf" or
// "nan" when not finite, which no register takes either).
std::string json_number_text(json_object *v);
