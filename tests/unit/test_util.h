// Small helpers shared by unit tests and test peers: reading and writing
// whole files, bytes as hex and back, loopback sockets, and capturing the
// library's log lines.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_watch.h"
#include "core/frames.h"
#include "core/log.h"

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A file made or removed: asking file_exists() delivers its event to the
// file watch now, for the checks that take the watch's answers as they are.
inline void put_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    file_exists(path.c_str());
}

inline void remove_file(const std::string &path) {
    unlink(path.c_str());
    file_exists(path.c_str());
}

// True while the task at /proc path task sleeps in the kernel at a place
// whose name holds where ("futex", "poll", "pipe_write"): where a test
// waits until another thread or process is blocked.
inline bool proc_sleeps_in(const std::string &task, const char *where) {
    const std::string stat = slurp(task + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren, 3, ") S") == 0 &&
           slurp(task + "/wchan").find(where) != std::string::npos;
}

// The same for thread tid of this process.
inline bool task_sleeps_in(long tid, const char *where) {
    return proc_sleeps_in("/proc/self/task/" + std::to_string(tid), where);
}

// A change left to the watch's own thread: watch_arm() before it,
// watch_delivered() returns once its events have been applied (a marker
// made after them is known), so the next log line must see it.
// A change to a flag file, with whether it exists before and after.
struct flag_change {
    const char *what;
    bool before;
    std::function<void()> change;
    bool after;
};

inline const char *watch_marker() { return "/tmp/watch_marker"; }
inline void watch_arm() { remove_file(watch_marker()); }
inline bool watch_delivered() {
    const char *m = watch_marker();
    std::ofstream(m, std::ios::binary | std::ios::trunc).close();
    for (int i = 0; i < 10000; i++) { // 20 s
        bool found = false;
        uint64_t generation;
        files_known(&m, 1, &found, &generation);
        if (found)
            return true;
        usleep(2000);
    }
    return false;
}

// n bytes as hex, two digits a byte, upper case unless lower.
inline std::string frame_hex(const void *p, size_t n, bool lower = false) {
    const char *d = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string s;
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// Hex digit pairs as bytes; an odd last digit is dropped.
// bytes with their Modbus RTU CRC appended, low byte first.
inline std::vector<uint8_t> with_crc(std::vector<uint8_t> b) {
    uint16_t c = crc16_modbus(0xFFFF, b.data(), b.size());
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
    return b;
}

inline std::vector<uint8_t> unhex(const char *s) {
    std::vector<uint8_t> out;
    size_t n = strlen(s);
    for (size_t i = 0; i + 1 < n; i += 2) {
        char pair[3] = {s[i], s[i + 1], 0};
        out.push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
    }
    return out;
}

// A socket of type (SOCK_STREAM, SOCK_DGRAM) bound to a free loopback
// port, which *port gets; -1 (and port 0) when it cannot be had.
inline int bind_loopback(int type, int *port) {
    *port = 0;
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Sends the log lines of the program "corvane" to /var/log/iotlog (a
// sandbox tmpfs) at the given level and reads them back; restores level 5.
struct LogCapture {
    explicit LogCapture(int level = 5) {
        log_setup("corvane", "/var/log/iotlog", level);
        put_file("/tmp/corvane_log", "\n");
        remove_file("/var/log/iotlog");
    }
    ~LogCapture() {
        remove_file("/tmp/corvane_log");
        remove_file("/var/log/iotlog");
        log_level = 5;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const { return slurp("/var/log/iotlog"); }
    void clear() const { remove_file("/var/log/iotlog"); }
};
