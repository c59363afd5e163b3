#include "bridges/tolbrin/nodelog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/log_target.h"
#include "core/syslog_conn.h"

namespace {

// Lines from both threads must not interleave inside one call.
std::mutex log_mutex;

}  // namespace

const char *log_target_path()
{
    const log_flag_target t = log_flag_choose("tolbrin", false);
    if (t == LOG_TO_FILE)
        return "/var/log/marvishlog";
    const char *device = log_flag_device(t);
    return device ? device : "";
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
    std::string rec = std::string(tag) + ": " + text;
    syslog_conn_send("iotevent", LOG_CONS | LOG_NDELAY, LOG_USER, LOG_INFO, rec.c_str());
}
