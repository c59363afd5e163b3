#include "agents/corvane/program.h"
#include "agents/corvane/settings.h"
#include "core/queue_contract.h"

namespace {
const agent_program corvane_program = {
    "corvane",              // name
    PIDFILE_CORVANE,        // pid_file
    "/var/log/iotlog",      // log_file
    QUEUE_KEY_CORVANE,      // inbox_key
    "1.11",                 // version
    "c:i:t:m:l:d:p:a:C:jv", // optstring
    SETTINGS_KEYS_ALL,      // settings_keys
    {},                     // services: none built yet
};
} // namespace

int main(int argc, char **argv) { return agent_main(&corvane_program, argc, argv); }
