#include "tests/fuzz/spawn_record.h"

#include <cstdlib>

#include "core/spawn.h"

std::vector<std::string> &spawn_records() {
    static std::vector<std::string> calls;
    return calls;
}

namespace {
int record(const std::vector<std::string> &argv) {
    // An empty program name would be a caller fault the real helper only
    // reports; here it must stop the run.
    if (argv.empty() || argv[0].empty())
        abort();
    std::string line;
    for (const std::string &a : argv)
        line += (line.empty() ? "" : " ") + a;
    std::vector<std::string> &calls = spawn_records();
    if (calls.size() < 64) // a long run must not grow without bound
        calls.push_back(line);
    return 0;
}
} // namespace

int spawn_wait(const std::vector<std::string> &argv, int) { return record(argv); }

int spawn_capture(const std::vector<std::string> &argv, std::string &out, bool, int, size_t) {
    out.clear();
    return record(argv);
}

int spawn_lines(const std::vector<std::string> &argv, const std::function<void(const std::string &)> &, bool,
                int) {
    return record(argv);
}

int spawn_shell(const std::string &cmdline, int) { return record({"sh", "-c", cmdline}); }

int spawn_shell_capture(const std::string &cmdline, std::string &out, int, size_t) {
    out.clear();
    return record({"sh", "-c", cmdline});
}

std::string shell_quote(const std::string &s) {
    std::string r = "'";
    for (char c : s)
        r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// Recorded as a start that failed: a made-up pid could name a real process
// that a later interrupt would signal.
int spawn_background(const std::vector<std::string> &argv, const char *) {
    record(argv);
    return -1;
}
