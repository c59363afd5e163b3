// havrel settings, command line and its own log lines.
#pragma once
#include <sys/types.h>

#include <string>

#include "core/queue_contract.h"

// Queue keys and files this bridge shares with the agents.
constexpr key_t HAVREL_QUEUE_KEY = QUEUE_KEY_COAP, AGENT_INBOX_KEY = QUEUE_KEY_CORVANE;
#define HAVREL_PID_FILE PIDFILE_HAVREL
#define HAVREL_SUBSCRIBE_FILE "/tmp/coapsubscribe.conf"
#define HAVREL_USAGE "exe havrel -a 192.168.10.1 -p 5683 -k KEY -c clientid -i 1000 -t 3000 -m put"

enum { HAVREL_TEXT_MAX = 255 }; // characters of a text option, an id or a value

struct havrel_settings {
    std::string coap_address;
    int coap_port = 5683;
    std::string coap_key;
    std::string coap_clientid;
    std::string coap_method;
    long long interval_us = 1000000; // pause after each pass over the subscriptions
    long long wait_us = 1000000;     // pause after each entry; coap-client wait
};

// Written by start-up before the threads run, read-only afterwards.
extern havrel_settings settings;

enum options_result { OPTIONS_OK = 0, OPTIONS_ARG_FAIL, OPTIONS_BAD };

// Reads the command line into s without side effects. OPTIONS_ARG_FAIL:
// fewer than 13 arguments; OPTIONS_BAD: an unknown option, a missing or
// unusable value, or no -a, -p or -m (why tells which).
options_result parse_options(int argc, char **argv, havrel_settings &s, std::string &why);

// coap-client's wait in whole seconds.
long long wait_seconds(const havrel_settings &s);

// The text with every occurrence of key replaced by "***".
std::string mask_key(const std::string &text, const std::string &key);

// One of havrel's own log lines: no level gate, target chosen by the
// "/tmp/havrel_*" flag files, else standard output.
void havrel_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
