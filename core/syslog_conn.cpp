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
#include <string>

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

    bool send_record(const std::string &rec) {
        if (fd < 0) return false;
        // A stream record carries its terminating zero byte.
        const size_t n = rec.size() + (type == SOCK_STREAM ? 1 : 0);
        return send(fd, rec.c_str(), n, MSG_NOSIGNAL) >= 0;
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

} // namespace

void syslog_conn_send(const char *ident, int option, int facility, int priority, const char *text) {
    int pri = priority & (LOG_PRIMASK | LOG_FACMASK);
    if ((pri & LOG_FACMASK) == 0) pri |= facility & LOG_FACMASK;

    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    // "<%d>%s %2d %02d:%02d:%02d ", built without a format: one per record.
    std::string rec;
    rec.reserve(128);
    rec += '<';
    append_decimal(rec, pri);
    rec += '>';
    rec += MONTHS[t.tm_mon % 12];
    rec += ' ';
    append_decimal(rec, t.tm_mday, 2, ' ');
    rec += ' ';
    append_decimal(rec, t.tm_hour, 2, '0');
    rec += ':';
    append_decimal(rec, t.tm_min, 2, '0');
    rec += ':';
    append_decimal(rec, t.tm_sec, 2, '0');
    rec += ' ';
    const size_t msgoff = rec.size();
    if (ident) rec += ident;
    if (option & LOG_PID) rec += "[" + std::to_string(getpid()) + "]";
    if (ident) rec += ": ";
    rec += text ? text : "";

    connection &c = conn();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.fd < 0) c.open_fd();
    if (c.send_record(rec)) return;
    // Maybe the daemon went away and came back: once more on a new
    // connection.
    if (c.open_fd() && c.send_record(rec)) return;
    c.close_fd(); // the next record tries again
    if (option & LOG_CONS) {
        int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            dprintf(fd, "%s\r\n", rec.c_str() + msgoff);
            close(fd);
        }
    }
}
