/*
 * Keeps the instance's pid file and its pair of connection flag files at the paths instance_paths
 * gives for the settings. node_exit releases the pid file before exiting, so a later start is not
 * refused.
 */
#include "bridges/tolbrin/nodefiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bridges/tolbrin/nodelog.h"
#include "bridges/tolbrin/settings.h"
#include "core/file_watch.h"
#include "core/pidfile.h"

namespace {

bool exists(const char *path) { return file_exists(path); }

void create_empty(const char *path)
{
    // O_NOFOLLOW refuses a symbolic link at the flag's path; the file is only created, never
    // truncated or written.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

void log_pidfile_line(const char *line) { log_target("%s\n", line); }

}  // namespace

void pid_file_guard(int flag)
{
    const char *path = instance_paths(settings).pid_file;
    if (flag == 0) {
        pidfile_release(path);
        return;
    }
    // Without a writable run folder start-up goes on unguarded.
    if (pidfile_claim(path, "tolbrin", log_pidfile_line) == PIDFILE_RUNNING) {
        log_target("meskar is running\n");
        exit(0);
    }
}

void set_connect_flag(int connected)
{
    const instance_files &f = instance_paths(settings);
    // A connected value of 1 removes the failure flag and creates the connected flag; 0 does the
    // reverse.
    const char *gone = connected ? f.connect_fail_flag : f.connected_flag;
    const char *made = connected ? f.connected_flag : f.connect_fail_flag;
    if (exists(gone))
        unlink(gone);
    if (!exists(made))
        create_empty(made);
}

void node_exit(int status)
{
    pid_file_guard(0);
    exit(status);
}
