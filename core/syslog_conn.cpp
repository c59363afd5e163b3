#include "core/syslog_conn.h"
#include "core/log_target.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

const char LOG_PATH[] = "/dev/log";

struct connection {
    std::mutex lock;
    int fd = -1;
    int type = SOCK_DGRAM;

    void close_fd() {
        if (fd >= 0) close(fd);
        fd = -1;
    }

    // Datagram first; a stream socket at the path takes a stream
    // connection instead.
    bool open_fd() {
        close_fd();
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        memcpy(a.sun_path, LOG_PATH, sizeof LOG_PATH);
        for (int t : {SOCK_DGRAM, SOCK_STREAM}) {
            fd = socket(AF_UNIX, t | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                type = t;
                return true;
            }
            const int err = errno;
            close_fd();
            if (err != EPROTOTYPE) return false;
        }
        return false;
    }

    // rec[len] is the zero byte that ends it.
    bool send_record(const char *rec, size_t len) {
        if (fd < 0) return false;
        // A stream record carries its terminating zero byte.
        const size_t n = len + (type == SOCK_STREAM ? 1 : 0);
        return send(fd, rec, n, MSG_NOSIGNAL) >= 0;
    }
};

// Never destroyed, like the file watcher: other threads may still log
// while exit() runs static destructors.
connection &conn() {
    static connection *c = new connection;
    return *c;
}

const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// v as "%2d" (pad ' ') or "%02d" (pad '0') would write it.
char *put_2(char *o, int v, char pad) {
    if (v >= 0 && v < 10) *o++ = pad;
    return put_decimal(o, v);
}

} // namespace

void syslog_conn_send(const char *ident, int option, int facility, int priority, const char *text) {
    int pri = priority & (LOG_PRIMASK | LOG_FACMASK);
    if ((pri & LOG_FACMASK) == 0) pri |= facility & LOG_FACMASK;

    const struct tm &t = local_time(time(nullptr));
    const size_t ident_n = ident ? strlen(ident) : 0;
    const size_t text_n = text ? strlen(text) : 0;
    // "<%d>%s %2d %02d:%02d:%02d ", built without a format: one per
    // record. Room for the numbers, the fixed parts and the zero byte.
    line_buffer buf(ident_n + text_n + 8 * DECIMAL_MAX + 16);
    char *const rec = buf.data();
    char *o = rec;
    *o++ = '<';
    o = put_decimal(o, pri);
    *o++ = '>';
    memcpy(o, MONTHS[t.tm_mon % 12], 3);
    o += 3;
    *o++ = ' ';
    o = put_2(o, t.tm_mday, ' ');
    *o++ = ' ';
    o = put_2(o, t.tm_hour, '0');
    *o++ = ':';
    o = put_2(o, t.tm_min, '0');
    *o++ = ':';
    o = put_2(o, t.tm_sec, '0');
    *o++ = ' ';
    const size_t msgoff = static_cast<size_t>(o - rec);
    if (ident) {
        memcpy(o, ident, ident_n);
        o += ident_n;
    }
    if (option & LOG_PID) {
        *o++ = '[';
        o = put_decimal(o, getpid());
        *o++ = ']';
    }
    if (ident) {
        memcpy(o, ": ", 2);
        o += 2;
    }
    if (text_n) {
        memcpy(o, text, text_n);
        o += text_n;
    }
    *o = '\0';
    const size_t len = static_cast<size_t>(o - rec);

    connection &c = conn();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.fd < 0) c.open_fd();
    if (c.send_record(rec, len)) return;
    // Maybe the daemon went away and came back: once more on a new
    // connection.
    if (c.open_fd() && c.send_record(rec, len)) return;
    c.close_fd(); // the next record tries again
    if (option & LOG_CONS) {
        int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            dprintf(fd, "%s\r\n", rec + msgoff);
            close(fd);
        }
    }
}
