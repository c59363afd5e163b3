#include "core/log.h"
#include "core/log_target.h"
#include "core/syslog_conn.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

std::atomic<int> log_level{5};

namespace {
char g_prog[64] = "corvane";
char g_logfile[256] = "/var/log/iotlog";

// Returns the chosen path, "" for standard output; *append tells the mode.
const char *choose_target(char *buf, size_t n, bool *append) {
    const log_flag_target t = log_flag_choose(g_prog, true);
    *append = !log_flag_device(t);
    switch (t) {
    case LOG_TO_FILE:
        snprintf(buf, n, "%s", g_logfile);
        break;
    case LOG_TO_DOT_LOG:
        snprintf(buf, n, "/tmp/%s.log", g_prog);
        break;
    case LOG_TO_STDOUT:
        buf[0] = '\0';
        break;
    default:
        snprintf(buf, n, "%s", log_flag_device(t));
        break;
    }
    return buf;
}
} // namespace

void log_setup(const char *prog, const char *logfile, int level) {
    if (prog)
        snprintf(g_prog, sizeof g_prog, "%s", prog);
    if (logfile)
        snprintf(g_logfile, sizeof g_logfile, "%s", logfile);
    log_level = level;
}

const char *log_prog_name() { return g_prog; }

const char *log_target_path(char *buf, size_t n) {
    bool append;
    return choose_target(buf, n, &append);
}

void log_printf(int threshold, const char *fmt, ...) {
    if (log_level.load(std::memory_order_relaxed) < threshold)
        return;
    char path[256];
    bool append;
    choose_target(path, sizeof path, &append);

    va_list ap;
    va_start(ap, fmt);
    log_vwrite_target(path, append, fmt, ap);
    va_end(ap);
}

void log_text(int threshold, const std::string &text) {
    if (log_level.load(std::memory_order_relaxed) < threshold)
        return;
    char path[256];
    bool append;
    choose_target(path, sizeof path, &append);
    // "%s" ends at a zero byte.
    const size_t n = strnlen(text.c_str(), text.size());
    if (n == text.size())
        log_target_write(path, append, text);
    else if (n > 0)
        log_target_write(path, append, text.substr(0, n));
}

void log_vwrite_target(const char *path, bool append, const char *fmt, va_list ap) {
    std::string text = string_vprintf(fmt, ap);
    if (!text.empty())
        log_target_write(path, append, text);
}

int log_event(const char *tag, const char *text) {
    std::string copy = text ? text : "(null)";
    for (char &c : copy)
        if (c == '\n' || c == '\r' || c == '"' || c == '\'')
            c = ' ';
    std::string text_out = std::string(tag ? tag : "(null)") + ": " + copy;
    syslog_conn_send("iotevent", LOG_CONS | LOG_NDELAY, LOG_USER, LOG_INFO, text_out.c_str());
    return 0;
}

