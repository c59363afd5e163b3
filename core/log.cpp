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

int queue_set_size(key_t key, int bytes) {
    int id = msgget(key, 0666);
    if (id < 0)
        return -1;
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0) {
        log_printf(1, "queue %d stat fail(%d)\n", static_cast<int>(key), errno);
        return -1;
    }
    ds.msg_qbytes = static_cast<msglen_t>(bytes);
    if (msgctl(id, IPC_SET, &ds) != 0) {
        log_printf(1, "queue %d set size fail(%d)\n", static_cast<int>(key), errno);
        return -1;
    }
    return 0;
}

int queue_has_room(key_t key, size_t size) {
    int id = msgget(key, IPC_CREAT | 0666);
    if (id < 0)
        return -1;
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0)
        return -1;
    if (ds.msg_cbytes >= ds.msg_qbytes)
        return -1;
    return size < static_cast<size_t>(ds.msg_qbytes - ds.msg_cbytes) ? 0 : -1;
}

int32_t parse_int32(const char *s) {
    long long v = strtoll(s, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

int copy_terminate(const unsigned char *bytes, int n, char *out) {
    if (!bytes || !out || n <= 0)
        return -1;
    memcpy(out, bytes, static_cast<size_t>(n));
    out[n] = '\0';
    return 0;
}

int kill_by_pidfile(const char *path) {
    FILE *f = path ? fopen(path, "r") : nullptr;
    if (!f)
        return errno;
    char line[256] = {0};
    if (!fgets(line, sizeof line, f)) {
        fclose(f);
        return EIO;
    }
    fclose(f);
    long pid = strtol(line, nullptr, 0);
    if (pid <= 0)
        return 0;
    // Beyond pid_t the cast could turn into -1: a signal to every process.
    if (pid > INT_MAX)
        return -1;
    return kill(static_cast<pid_t>(pid), SIGTERM);
}

int swap_bytes(unsigned char *buffer, int i, int j) {
    if (!buffer)
        return -1;
    unsigned char t = buffer[i];
    buffer[i] = buffer[j];
    buffer[j] = t;
    return 0;
}

int copy_echo(const unsigned char *bytes, int n, unsigned char *data, size_t cap, int *len) {
    if (!bytes || !data || !len || n < 0 || static_cast<size_t>(n) > cap)
        return -1;
    memcpy(data, bytes, static_cast<size_t>(n));
    *len = n;
    log_printf(5, "%.*s", n, reinterpret_cast<const char *>(bytes));
    return 0;
}

void ensure_std_fds() {
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int n = open("/dev/null", O_RDWR);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
}

int open_nofollow(const char *path, int flags, mode_t mode) {
    return open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, mode);
}
