// Syslog records on the kept connection: the bytes openlog/syslog/closelog
// send, and a log daemon whose socket is replaced.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/syslog_conn.h"

namespace {

// A log daemon's socket at /dev/log (the sandbox's own /dev).
struct Daemon {
    int fd = -1;
    explicit Daemon(int type = SOCK_DGRAM) {
        // bind on an AF_UNIX path fails while the path exists, so any socket file left at /dev/log
        // by an earlier Daemon is removed first.
        unlink("/dev/log");
        fd = socket(AF_UNIX, type, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, "/dev/log");
        EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
        // A stream socket must be listening before the sender's connect can succeed; records then
        // come over an accepted connection, not over fd itself.
        if (type == SOCK_STREAM) {
            EXPECT_EQ(0, listen(fd, 4));
        }
    }
    // Unlinking after close leaves no socket at /dev/log, so a send between two Daemons finds no
    // daemon at all.
    ~Daemon() {
        close(fd);
        unlink("/dev/log");
    }
    // Reads one record from the daemon socket, or from an accepted stream connection when from is
    // given. It waits at most 2000 ms and returns "<nothing>" on timeout, so a missing record
    // fails a comparison instead of hanging the test. The 70000-byte buffer is larger than any
    // record sent here, so a datagram arrives whole; a recv error yields an empty string.
    std::string next(int from = -1) {
        pollfd p{from >= 0 ? from : fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return "<nothing>";
        std::string b(70000, '\0');
        ssize_t n = recv(p.fd, &b[0], b.size(), 0);
        b.resize(n > 0 ? size_t(n) : 0);
        return b;
    }
};

// The reference bytes come from glibc itself. The "%s" format keeps texts such as "100% of %s
// kept" from being read as a format, and closelog drops glibc's connection before the next case.
std::string glibc_record(Daemon &d, const char *ident, int option, int facility, int priority, const char *text) {
    openlog(ident, option, facility);
    syslog(priority, "%s", text);
    closelog();
    return d.next();
}

TEST(SyslogConn, SameBytesAsOpenlogSyslogCloselog) {
    const std::string long_text(3000, 'x');
    struct Case {
        const char *ident;
        int option, facility, priority;
        const char *text;
    } cases[] = {
        {"iotevent", LOG_CONS | LOG_NDELAY, LOG_USER, LOG_INFO, "corvane: tcp_ok connect ok."},
        {"iotevent", LOG_CONS | LOG_NDELAY | LOG_PID, LOG_USER, LOG_INFO, "pid shown"},
        {"tool", LOG_NDELAY, LOG_LOCAL3, LOG_ERR, "100% of %s kept"},
        {"tool", LOG_NDELAY, LOG_LOCAL3, LOG_DAEMON | LOG_WARNING, "own facility wins"},
        {"iotevent", LOG_NDELAY, LOG_USER, LOG_INFO, ""},
        {"iotevent", LOG_NDELAY, LOG_USER, LOG_INFO, long_text.c_str()},
    };
    // One daemon serves every case, so each record must be read before the next is sent, or next()
    // would return a record from an earlier send.
    Daemon d;
    for (const Case &c : cases) {
        // Both in the same second: the header holds the time.
        for (int tries = 0; tries < 3; tries++) {
            std::string want = glibc_record(d, c.ident, c.option, c.facility, c.priority, c.text);
            syslog_conn_send(c.ident, c.option, c.facility, c.priority, c.text);
            std::string got = d.next();
            // The opening bytes carry the time stamp, so a second boundary between the two sends
            // shows up as a mismatch there. The pair is then retried, up to three tries; the last
            // try compares whatever arrived.
            if (got.substr(0, 20) != want.substr(0, 20) && tries < 2) continue;
            EXPECT_EQ(want, got) << c.text;
            break;
        }
    }
}

TEST(SyslogConn, ReplacedDaemonSocketGetsTheNextRecord) {
    {
        Daemon first;
        syslog_conn_send("iotevent", LOG_NDELAY, LOG_USER, LOG_INFO, "one");
        // The header varies with time and options, so only the "ident: text" part is looked for.
        EXPECT_NE(std::string::npos, first.next().find("iotevent: one"));
    }
    // No daemon: the record is lost, nothing blocks or breaks.
    syslog_conn_send("iotevent", LOG_NDELAY, LOG_USER, LOG_INFO, "lost");
    // A new socket is bound at the same path; the record below reaches it only if the sender
    // reconnects after losing the first daemon.
    Daemon second;
    syslog_conn_send("iotevent", LOG_NDELAY, LOG_USER, LOG_INFO, "two");
    EXPECT_NE(std::string::npos, second.next().find("iotevent: two"));
    syslog_conn_send("iotevent", LOG_NDELAY, LOG_USER, LOG_INFO, "three");
    EXPECT_NE(std::string::npos, second.next().find("iotevent: three"));
}

TEST(SyslogConn, StreamDaemonGetsZeroTerminatedRecords) {
    Daemon d(SOCK_STREAM);
    syslog_conn_send("iotevent", LOG_NDELAY, LOG_USER, LOG_INFO, "on a stream");
    // Waiting for the pending connection first makes the test fail instead of blocking in accept
    // when no connection was made.
    pollfd p{d.fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    int c = accept(d.fd, nullptr, nullptr);
    ASSERT_GE(c, 0);
    std::string r = d.next(c);
    ASSERT_FALSE(r.empty());
    // On a stream there are no datagram boundaries, so each record is expected to end in a zero
    // byte that separates it from the next.
    EXPECT_EQ('\0', r.back());
    EXPECT_NE(std::string::npos, r.find("iotevent: on a stream"));
    close(c);
}

} // namespace
