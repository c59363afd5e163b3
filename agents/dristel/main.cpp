// dristel: the second field-data agent. The same agent as corvane with
// its own names and fewer services; every difference is a field below.
#include "agents/corvane/builtins.h"
#include "agents/corvane/program.h"
#include "agents/corvane/settings.h"
#include "core/dumps.h"
#include "core/queue_contract.h"

namespace {

// Settings keys it reads: the table's first 24 (no interid, appname,
// gateway id or field).
enum { DRISTEL_SETTINGS_KEYS = 24 };

channel_services dristel_services() {
    channel_services s;
    s.builtin_cmds = channel_add_builtins;
    s.fixed_file = "/etc/config/endpoints/pelgracmd_io.xml";
    s.meta_endpoints = false;  // -a is only shown in the settings dump
    s.snmpagent_lists = false; // no discovery, no node list, no node thread
    s.status_file = PELGRA_LIST_STATUS_FILE;
    return s;
}

poll_variant dristel_poll() {
    poll_variant p;
    p.tag = "zvagent";
    p.pause_only_with_wait = true;
    p.skip_ble = true;
    p.kind5_nan = false;
    p.all_verbs_answered = false;
    return p;
}

const agent_program dristel_program = {
    "dristel",                      // name
    PIDFILE_DRISTEL,                // pid_file
    "/var/log/pelgralog",           // log_file
    QUEUE_KEY_DRISTEL,              // inbox_key
    "1.11",                         // version
    "c:i:t:m:l:d:p:a:C:v",          // optstring: no -j
    DRISTEL_SETTINGS_KEYS,          // settings_keys
    dristel_services(),             // services
    dristel_poll(),                 // poll
    "/tmp/iotcmd.xml",              // save_file
    true,                           // exit_removes_inbox
    false,                          // usr2_queue_check: ignored
};

} // namespace

int main(int argc, char **argv) { return agent_main(&dristel_program, argc, argv); }
