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
char g_dot_log[80] = "/tmp/corvane.log"; // "/tmp/<prog>.log"

// The path of a target, "" for standard output; *append tells the mode.
const char *target_path(log_flag_target t, bool *append) {
    *append = !log_flag_device(t);
    switch (t) {
    case LOG_TO_FILE:
        return g_logfile;
    case LOG_TO_DOT_LOG:
        return g_dot_log;
    case LOG_TO_STDOUT:
        return "";
    default:
        return log_flag_device(t);
    }
}

// Asked for every written text, as of the moment it is written. *create:
// whether a missing file may be made (the ".log" flag is also its file).
const char *choose_target(log_moment at, bool *append, bool *create) {
    const log_flag_target t = log_flag_choose(g_prog, true, at);
    *create = t != LOG_TO_DOT_LOG;
    return target_path(t, append);
}

// The text goes out, whole, before the call returns. The ".log" flag is
// also the file its texts go to: it is never made by a text, so a flag
// removed after the text chose it stays removed, and the text goes where
// the flags lead once the removal is seen.
void write_chosen(const char *text, size_t n) {
    for (int tries = 0;; tries++) {
        const log_moment at = log_moment_now();
        bool append = false, create = true;
        const char *path = choose_target(at, &append, &create);
        if (log_target_write(path, append, text, n, at, create) || create || errno != ENOENT || tries == 3)
            return;
    }
}
} // namespace

void log_setup(const char *prog, const char *logfile, int level) {
    if (prog) {
        snprintf(g_prog, sizeof g_prog, "%s", prog);
        snprintf(g_dot_log, sizeof g_dot_log, "/tmp/%s.log", g_prog);
    }
    if (logfile)
        snprintf(g_logfile, sizeof g_logfile, "%s", logfile);
    log_level = level;
}

const char *log_prog_name() { return g_prog; }

const char *log_target_path(char *buf, size_t n) {
    bool append, create;
    snprintf(buf, n, "%s", choose_target(log_moment_now(), &append, &create));
    return buf;
}

void log_printf(int threshold, const char *fmt, ...) {
    if (log_level.load(std::memory_order_relaxed) < threshold)
        return;
    // Formatted once, in the thread's own buffer when it fits.
    line_buffer line;
    va_list ap;
    va_start(ap, fmt);
    const int len = line_vformat(line, fmt, ap);
    va_end(ap);
    if (len > 0)
        write_chosen(line.data(), static_cast<size_t>(len));
}

void log_text(int threshold, const char *text, size_t n) {
    if (log_level.load(std::memory_order_relaxed) < threshold)
        return;
    // "%s" ends at a zero byte.
    n = strnlen(text, n);
    if (n > 0)
        write_chosen(text, n);
}

void log_vwrite_target(const char *path, bool append, log_moment at, const char *fmt, va_list ap) {
    // Formatted once, in the thread's own buffer when it fits.
    line_buffer line;
    const int len = line_vformat(line, fmt, ap);
    if (len > 0)
        log_target_write(path, append, line.data(), static_cast<size_t>(len), at);
}

int log_event(const char *tag, const char *text) {
    if (!tag)
        tag = "(null)";
    if (!text)
        text = "(null)";
    const size_t tag_n = strlen(tag), text_n = strlen(text);
    // "tag: text", the text blanked in this copy only.
    line_buffer rec(tag_n + 2 + text_n + 1);
    char *o = rec.data();
    memcpy(o, tag, tag_n);
    o += tag_n;
    *o++ = ':';
    *o++ = ' ';
    for (size_t i = 0; i < text_n; i++) {
        // Without branches: the compiler may do many at a time.
        const char c = text[i];
        char r = c;
        r = c == '\n' ? ' ' : r;
        r = c == '\r' ? ' ' : r;
        r = c == '"' ? ' ' : r;
        r = c == '\'' ? ' ' : r;
        o[i] = r;
    }
    o[text_n] = '\0';
    syslog_conn_send("iotevent", LOG_CONS | LOG_NDELAY, LOG_USER, LOG_INFO, rec.data());
    return 0;
}
