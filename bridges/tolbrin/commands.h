// Sparkplug NCMD/DCMD messages to JSON commands on the agent's queue.
#pragma once
#include <string>

#include "core/queue_contract.h"

struct mosquitto;
struct mosquitto_message;

constexpr key_t AGENT_COMMAND_KEY = QUEUE_KEY_CORVANE;
enum { AGENT_COMMAND_MAX = QUEUE_TEXT_MAX };

// How long a send waits for room in a full queue before it gives up.
extern int command_send_limit_ms;

void my_message_callback(mosquitto *c, void *user, const mosquitto_message *msg);

// json-c's default text of {"id", "value"} into out; its length, or -1 for
// a datatype outside 1 to 12.
int build_agent_command(std::string &out, const char *point_id, const char *value_text, unsigned datatype);

// Sends the text to queue 1235 without blocking the caller for long; 0
// when it was sent, -1 when the queue cannot be opened or the send failed
// (too long, or the queue stayed full).
int send_agent_command(const char *text, size_t len);
