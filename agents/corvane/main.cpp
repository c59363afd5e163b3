/*
 * Entry point of the corvane agent: builds its program descriptor and hands it, with the
 * command-line arguments, to agent_main. corvane_services turns on the node service (lists, thread
 * and files), the built-in end-points and the BLE write. It keeps the defaults for the fixed file,
 * meta end-points, SNMP-agent lists and status file.
 */
#include "agents/corvane/builtins.h"
#include "agents/corvane/node_thread.h"
#include "agents/corvane/program.h"
#include "agents/corvane/settings.h"
#include "commands/frame_diag.h"
#include "commands/snmp_nodes.h"
#include "core/queue_contract.h"

namespace {
channel_services corvane_services() {
    channel_services s;
    s.builtin_cmds = channel_add_builtins;
    s.node_list_new = node_list_new;
    s.node_list_free = node_list_free;
    s.node_thread = node_thread;
    s.node_files = node_files_write;
    s.ble_write = ble_write;
    return s;
}

const agent_program corvane_program = {
    "corvane",              // name
    PIDFILE_CORVANE,        // pid_file
    "/var/log/iotlog",      // log_file
    QUEUE_KEY_CORVANE,      // inbox_key
    "1.11",                 // version
    "c:i:t:m:l:d:p:a:C:jv", // optstring
    SETTINGS_KEYS_ALL,      // settings_keys
    corvane_services(),     // services
    poll_variant{},         // poll
    nullptr,                // save_file: the -c file
    false,                  // exit_removes_inbox
    true,                   // usr2_queue_check
};
} // namespace

int main(int argc, char **argv) { return agent_main(&corvane_program, argc, argv); }
