#include "tests/fuzz/spawn_record.h"

#include <cstdlib>

#include "core/spawn.h"

std::vector<std::vector<std::string>> &spawn_records() {
    static std::vector<std::vector<std::string>> calls;
    return calls;
}

namespace {
struct answer {
    std::string out;
    int status = 0;
};
answer &next_answer() {
    static answer a;
    return a;
}

int record(const std::vector<std::string> &argv) {
    // An empty program name would be a caller fault the real helper only
    // reports; here it must stop the run.
    if (argv.empty() || argv[0].empty())
        abort();
    std::vector<std::vector<std::string>> &calls = spawn_records();
    if (calls.size() < 64) // a long run must not grow without bound
        calls.push_back(argv);
    return next_answer().status;
}

void capture(std::string &out, size_t max_bytes) { out = next_answer().out.substr(0, max_bytes); }
} // namespace

void spawn_set_answer(const std::string &out, int status) {
    next_answer().out = out;
    next_answer().status = status;
}

int spawn_wait(const std::vector<std::string> &argv, int) { return record(argv); }

int spawn_capture(const std::vector<std::string> &argv, std::string &out, bool, int, size_t max_bytes) {
    capture(out, max_bytes);
    return record(argv);
}

// Each line without its line end, as the real helper hands them on.
int spawn_lines(const std::vector<std::string> &argv, const std::function<void(const std::string &)> &on_line,
                bool, int) {
    int rc = record(argv);
    const std::string &out = next_answer().out;
    for (size_t from = 0; from < out.size();) {
        size_t nl = out.find('\n', from);
        size_t end = nl == std::string::npos ? out.size() : nl;
        on_line(out.substr(from, end - from));
        from = end + 1;
    }
    return rc;
}

int spawn_shell(const std::string &cmdline, int) { return record({"sh", "-c", cmdline}); }

int spawn_shell_capture(const std::string &cmdline, std::string &out, int, size_t max_bytes) {
    capture(out, max_bytes);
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
