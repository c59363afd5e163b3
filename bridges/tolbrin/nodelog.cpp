#include "bridges/tolbrin/nodelog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/log_target.h"
#include "core/syslog_conn.h"

namespace {

// Lines from both threads must not interleave inside one call.
std::mutex log_mutex;

const char LOG_FILE[] = "/var/log/marvishlog";

const char *path_at(log_moment at)
{
    const log_flag_target t = log_flag_choose("tolbrin", false, at);
    if (t == LOG_TO_FILE)
        return LOG_FILE;
    const char *device = log_flag_device(t);
    return device ? device : "";
}

}  // namespace

const char *log_target_path()
{
    return path_at(log_moment_now());
}

void log_target(const char *fmt, ...)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    // the target chosen and its file checked as of one moment
    const log_moment at = log_moment_now();
    const char *path = path_at(at);
    va_list ap;
    va_start(ap, fmt);
    const std::string text = string_vprintf(fmt, ap);
    va_end(ap);
    // the log file is appended to and created, a device only written
    log_target_write(path, path == LOG_FILE, text, at);
}

void log_event(const char *tag, const char *text)
{
    std::string rec = std::string(tag) + ": " + text;
    syslog_conn_send("iotevent", LOG_CONS | LOG_NDELAY, LOG_USER, LOG_INFO, rec.c_str());
}
