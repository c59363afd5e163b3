// What differs between the agent programs that share this start-up: the
// names a program owns and the services it adds. Everything else of the
// start-up is common.
#pragma once
#include <sys/types.h>

#include "agents/corvane/channel.h"
#include "agents/corvane/poll.h"

struct agent_program {
    const char *name;      // flag files "/tmp/<name>_log", "/tmp/<name>_level", ...
    const char *pid_file;  // single-instance guard, "/var/run/<name>.pid"
    const char *log_file;  // file of the "/tmp/<name>_log" log target
    key_t inbox_key;       // inbound command queue
    const char *version;   // printed by -v
    const char *optstring; // getopt option string
    int settings_keys;     // how many keys of the settings table it reads
    channel_services services; // built-ins, node thread and the like
    poll_variant poll;         // poll-thread differences
    const char *save_file;     // target of save-all and of clearall's removal; null: the -c file
    bool exit_removes_inbox;   // the exit removes the inbound queue, not the send queue used last
    bool usr2_queue_check;     // SIGUSR2 runs the queue overflow check; otherwise it is ignored
};

// The program running now (set by agent_main before anything else).
extern const agent_program *agent_prog;

// The common start-up, in order: std descriptors, log set-up, pid file,
// signals, options, settings dump, then agent_run(). Returns only on
// failure.
int agent_main(const agent_program *prog, int argc, char **argv);
