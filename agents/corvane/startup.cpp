#include "agents/corvane/program.h"

#include <cerrno>
#include <cstdio>

#include "agents/corvane/agent.h"
#include "agents/corvane/settings.h"
#include "agents/corvane/signals.h"
#include "core/log.h"
#include "core/process_util.h"
#include "core/pidfile.h"

const agent_program *agent_prog = nullptr;

namespace {

void log_pidfile_line(const char *line) { log_printf(1, "%s\n", line); }

} // namespace

int agent_main(const agent_program *prog, int argc, char **argv) {
    // Before anything is opened: a socket or file must never land on 0-2.
    ensure_std_fds();
    agent_prog = prog;
    agent_settings_keys = prog->settings_keys;
    log_setup(prog->name, prog->log_file, 5);
    settings_defaults(&agent_cfg);

    signals_hold();
    switch (pidfile_claim(prog->pid_file, prog->name, log_pidfile_line)) {
    case PIDFILE_RUNNING:
        return 1; // another instance runs
    case PIDFILE_UNAVAILABLE:
        // No writable run directory: serve anyway, without the guard; the
        // exit paths then remove nothing.
        log_printf(1, "pid file %s not written(%d)\n", prog->pid_file, errno);
        break;
    case PIDFILE_CLAIMED:
        signals_set_pid_file(prog->pid_file);
        break;
    }

    if (signals_install() != 0)
        log_printf(1, "signal thread not started\n");

    if (settings_parse_options(&agent_cfg, argc, argv, prog->optstring, prog->version, prog->settings_keys) != 0)
        on_exit_signal();

    settings_dump(&agent_cfg, prog->settings_keys);

    agent_run(prog);
}
