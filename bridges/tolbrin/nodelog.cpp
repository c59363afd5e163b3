#include "bridges/tolbrin/nodelog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

bool exists(const char *path) { return access(path, F_OK) == 0; }

// Lines from both threads must not interleave inside one call.
std::mutex log_mutex;

}  // namespace

const char *log_target_path()
{
    if (exists("/tmp/tolbrin_log"))
        return "/var/log/marvishlog";
    if (exists("/tmp/tolbrin_console") || exists("/mnt/config/config/tolbrin_console"))
        return "/dev/console";
    if (exists("/tmp/tolbrin_pts0"))
        return "/dev/pts/0";
    if (exists("/tmp/tolbrin_pts1"))
        return "/dev/pts/1";
    if (exists("/tmp/tolbrin_pts2"))
        return "/dev/pts/2";
    return "";
}

void log_target(const char *fmt, ...)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    const char *path = log_target_path();
    va_list ap;
    va_start(ap, fmt);
    if (!*path) {
        vfprintf(stdout, fmt, ap);
        fflush(stdout);
    } else {
        int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
        if (path[1] == 'v')  // the log file is appended to and created
            flags |= O_APPEND | O_CREAT;
        int fd = open(path, flags, 0644);
        if (fd >= 0) {
            vdprintf(fd, fmt, ap);
            close(fd);
        }
    }
    va_end(ap);
}

void log_event(const char *tag, const char *text)
{
    static std::mutex event_mutex;  // openlog/closelog state is process-wide
    std::lock_guard<std::mutex> lock(event_mutex);
    openlog("iotevent", LOG_CONS | LOG_NDELAY, LOG_USER);
    syslog(LOG_INFO, "%s: %s", tag, text);
    closelog();
}
