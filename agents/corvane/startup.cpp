#include "agents/corvane/program.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "agents/corvane/agent.h"
#include "agents/corvane/settings.h"
#include "agents/corvane/signals.h"
#include "core/log.h"

const agent_program *agent_prog = nullptr;

namespace {

enum pid_result { PID_WRITTEN, PID_PRESENT, PID_UNAVAILABLE };

// Creates the pid file exclusively, so two instances starting at the same
// moment cannot both pass the guard.
pid_result write_pid_file(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST ? PID_PRESENT : PID_UNAVAILABLE;
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    bool ok = write(fd, text, static_cast<size_t>(n)) == n;
    close(fd);
    if (!ok) {
        unlink(path);
        return PID_UNAVAILABLE;
    }
    return PID_WRITTEN;
}

} // namespace

int agent_main(const agent_program *prog, int argc, char **argv) {
    // Before anything is opened: a socket or file must never land on 0-2.
    ensure_std_fds();
    agent_prog = prog;
    agent_settings_keys = prog->settings_keys;
    log_setup(prog->name, prog->log_file, 5);
    settings_defaults(&agent_cfg);

    switch (write_pid_file(prog->pid_file)) {
    case PID_PRESENT:
        return 1; // another instance runs (or died without its exit path)
    case PID_UNAVAILABLE:
        // No writable run directory: serve anyway, without the guard; the
        // exit paths then remove nothing.
        log_printf(1, "pid file %s not written(%d)\n", prog->pid_file, errno);
        break;
    case PID_WRITTEN:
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
