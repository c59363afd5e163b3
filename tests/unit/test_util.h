// Small helpers shared by unit tests: reading and writing whole files and
// capturing the library's log lines.
#pragma once
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"

inline std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void put_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sends the log lines of the program "corvane" to /var/log/iotlog (a
// sandbox tmpfs) at the given level and reads them back; restores level 5.
struct LogCapture {
    explicit LogCapture(int level = 5) {
        log_setup("corvane", "/var/log/iotlog", level);
        put_file("/tmp/corvane_log", "\n");
        unlink("/var/log/iotlog");
    }
    ~LogCapture() {
        unlink("/tmp/corvane_log");
        unlink("/var/log/iotlog");
        log_level = 5;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const { return slurp("/var/log/iotlog"); }
    void clear() const { unlink("/var/log/iotlog"); }
};
