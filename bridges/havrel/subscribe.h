// Subscribe path: CoAP resources polled with GET, answers to corvane.
#pragma once
#include <functional>
#include <set>
#include <string>

#include "bridges/havrel/settings.h"
#include "core/containers.h"

// Appends an entry for every "id,uri" line; -1 when the file cannot be read.
int load_subscribe_conf(subscribe_entry *list, const char *path = HAVREL_SUBSCRIBE_FILE);

// Entries whose value field holds a forwarded value (an empty value
// forwarded counts as seen; an entry never forwarded does not).
struct subscribe_state {
    subscribe_entry *list = nullptr;
    std::set<const subscribe_entry *> has_value;
};

// What became of one line handed to queue 1235.
enum send_result { SEND_OK, SEND_FAILED, SEND_NO_QUEUE };
using line_sender = std::function<send_result(const std::string &line)>;

// Queue 1235, waiting while it is full (until a stop is requested).
send_result send_to_agent(const std::string &line);

// Hands every JSON object line of one coap-client answer for entry to
// send, skipping a line whose id's last forwarded value it repeats.
// SEND_NO_QUEUE drops the rest of the answer.
void forward_answer(subscribe_state &st, const subscribe_entry &entry, const std::string &answer,
                    const line_sender &send);

// GETs the entry's resource and sends every new JSON object line of the
// answer to queue 1235. -1 without an entry, an empty URI, or when
// coap-client cannot be run.
int poll_subscription(subscribe_state &st, subscribe_entry *entry, const havrel_settings &s);

// Runs the URI script for a subscription topic and logs its lines.
int run_subtopic_script(const havrel_settings &s, const std::string &topic);

// Loops over the list until a stop is requested.
void subscribe_thread(subscribe_entry *list);
