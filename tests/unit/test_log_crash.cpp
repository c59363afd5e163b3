// Every log text whose call has returned is in its target, whole, however
// the program ends next: SIGKILL included, so nothing may wait in memory.
// Each kind of end runs many times in a child while four threads log:
// no child may hang, it must end as its disposition says, and every line
// counted as returned must be in the log file the flag names, none torn.
// A child is this test binary started again for one kind of end: a
// program of its own, with its own file watch and signal dispositions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/corvane/signals.h"
#include "core/log.h"
#include "tests/unit/test_util.h"

namespace {

const char *const LOG = "/var/log/iotlog";
const char *const FLAG = "/tmp/corvane_log";
const char *const OUT = "/tmp/child.out"; // the child's standard output
enum { THREADS = 4 };

// Memory a child writes and the parent reads after it ended: how many
// lines of each thread had their log call return.
struct shared_counts {
    std::atomic<int> returned[THREADS];
};
const char *const COUNTS = "/tmp/crash_counts";

shared_counts *map_counts() {
    const int fd = open(COUNTS, O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ftruncate(fd, sizeof(shared_counts)) != 0)
        return nullptr;
    void *p = mmap(nullptr, sizeof(shared_counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<shared_counts *>(p);
}

[[gnu::noinline]] void segfault() {
    void *p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int *>(p) = 1;
}

// A real integer division by zero, not the sanitizer's report of one.
volatile int quotient;
__attribute__((noinline, no_sanitize_undefined)) void divide_by_zero() {
    volatile int zero = 0, one = 1;
    quotient = one / zero; // kept: its result is stored
}

// Recurses until the stack runs out (the depth bound is never reached).
[[gnu::noinline]] int overflow(int depth) {
    volatile char pad[1024];
    pad[0] = char(depth);
    if (depth > (1 << 30))
        return pad[0];
    return overflow(depth + 1) + pad[0];
}

// Threads that log "t<k>-<i>\n" without end, counting each returned call.
// No heap: exit() may run while they log.
void start_loggers(shared_counts *counts) {
    for (int t = 0; t < THREADS; t++)
        std::thread([t, counts] {
            char tag[4] = {'t', char('0' + t), '\0', '\0'};
            for (int i = 0;; i++) {
                log_printf(5, "%s-%d\n", tag, i);
                counts->returned[t].store(i + 1);
            }
        }).detach();
}

// The moment of the end: a few milliseconds into the logging.
void wait_a_little() {
    std::mt19937 rng(unsigned(atoi(getenv("GW_CRASH_ROUND"))));
    usleep(200 + rng() % 3000);
}

// Another process sends sig to this one.
void sent_from_outside(int sig) {
    const pid_t me = getpid();
    if (fork() == 0) {
        wait_a_little();
        kill(me, sig);
        _exit(0);
    }
    for (;;)
        pause();
}

// A thread that logs nothing ends the program with end.
void ended_by_a_quiet_thread(void (*end)()) {
    wait_a_little();
    std::thread([end] { end(); }).join();
}

// The agent's exit signals: the signal thread takes them and leaves.
void agent_ends_on(int sig) {
    wait_a_little();
    kill(getpid(), sig);
    for (;;)
        pause();
}

struct outcome {
    bool hung = false;
    int status = 0;
};

// Runs kind `row` in a child (standard output to OUT, errors discarded)
// and waits for it, up to 10 s.
outcome run_child(size_t row, int round) {
    remove_file(LOG);
    remove_file(OUT);
    fflush(stdout);
    const std::string row_text = std::to_string(row), round_text = std::to_string(round);
    // exit() from a thread runs the leak check while the others log.
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string child_asan = std::string(asan ? asan : "") + ":detect_leaks=0";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(OUT, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        setenv("GW_CRASH_ROW", row_text.c_str(), 1);
        setenv("GW_CRASH_ROUND", round_text.c_str(), 1);
        setenv("ASAN_OPTIONS", child_asan.c_str(), 1);
        execl("/proc/self/exe", "unit_log_crash", "--gtest_filter=LogCrashChild.*", nullptr);
        _exit(127);
    }
    outcome o;
    for (int waited = 0;; waited++) {
        const pid_t done = waitpid(pid, &o.status, WNOHANG);
        if (done == pid)
            return o;
        if (waited == 10000) {
            o.hung = true;
            kill(pid, SIGKILL);
            waitpid(pid, &o.status, 0);
            return o;
        }
        usleep(1000);
    }
}

// Whole lines of a file; a last piece without its line end counts as one.
std::vector<std::string> lines_of(const char *path) {
    std::vector<std::string> out;
    const std::string text = slurp(path);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Lines of the counts missing from the log file; a line there that is
// none of the threads' whole lines (torn, or cut at its end) counts too,
// as does any of theirs in the child's standard output.
int lost_or_misplaced(const shared_counts &counts) {
    auto ours = [](const std::string &l) {
        return l.size() > 3 && l[0] == 't' && l[1] >= '0' && l[1] < '0' + THREADS && l[2] == '-' &&
               l.find_first_not_of("0123456789", 3) == std::string::npos;
    };
    int wrong = 0;
    std::set<std::string> seen;
    const std::string text = slurp(LOG);
    if (!text.empty() && text.back() != '\n')
        wrong++;
    for (const std::string &l : lines_of(LOG)) {
        seen.insert(l);
        wrong += !ours(l);
    }
    for (int t = 0; t < THREADS; t++)
        for (int i = 0; i < counts.returned[t].load(); i++)
            wrong += !seen.count("t" + std::to_string(t) + "-" + std::to_string(i));
    for (const std::string &l : lines_of(OUT))
        wrong += ours(l);
    return wrong;
}

bool died_of(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

struct crash_case {
    const char *what;
    std::function<void()> end;
    std::function<bool(int)> status_ok;
    bool agent = false; // the agents' signal handling installed first
};

// The kinds of end; a child runs one, the parent judges it.
const std::vector<crash_case> &crash_cases() {
    static const std::vector<crash_case> cases = {
        {"SIGKILL from another process", [] { sent_from_outside(SIGKILL); },
         [](int s) { return died_of(s, SIGKILL); }},
        {"SIGHUP", [] { sent_from_outside(SIGHUP); }, [](int s) { return died_of(s, SIGHUP); }},
        {"SIGQUIT", [] { sent_from_outside(SIGQUIT); }, [](int s) { return died_of(s, SIGQUIT); }},
        {"SIGXFSZ", [] { sent_from_outside(SIGXFSZ); }, [](int s) { return died_of(s, SIGXFSZ); }},
        {"abort", [] { ended_by_a_quiet_thread(abort); }, [](int s) { return died_of(s, SIGABRT); }},
        {"SIGSEGV", [] { ended_by_a_quiet_thread(segfault); }, [](int s) { return died_of(s, SIGSEGV); }},
        {"SIGFPE", [] { ended_by_a_quiet_thread(divide_by_zero); },
         [](int s) { return died_of(s, SIGFPE); }},
        {"SIGILL", [] { ended_by_a_quiet_thread([] { __builtin_trap(); }); },
         [](int s) { return died_of(s, SIGILL); }},
        {"stack overflow in a thread that logs nothing",
         [] {
             wait_a_little();
             pthread_attr_t a;
             pthread_attr_init(&a);
             pthread_attr_setstacksize(&a, 256 * 1024);
             pthread_t t;
             pthread_create(
                 &t, &a,
                 [](void *) -> void * {
                     // As in a build without sanitizers, which give every
                     // thread an alternate stack: none.
                     stack_t off{};
                     off.ss_flags = SS_DISABLE;
                     sigaltstack(&off, nullptr);
                     overflow(0);
                     return nullptr;
                 },
                 nullptr);
             pthread_join(t, nullptr);
         },
         [](int s) { return died_of(s, SIGSEGV); }},
        {"exit() from another thread", [] { ended_by_a_quiet_thread([] { exit(3); }); },
         [](int s) { return exited_with(s, 3); }},
        {"SIGTERM through the agents' exit path", [] { agent_ends_on(SIGTERM); },
         [](int s) { return exited_with(s, 1); }, true},
        {"SIGINT through the agents' exit path", [] { agent_ends_on(SIGINT); },
         [](int s) { return exited_with(s, 1); }, true},
    };
    return cases;
}

// The child's part: the kind of end the parent asked for.
TEST(LogCrashChild, Run) {
    const char *row = getenv("GW_CRASH_ROW");
    if (!row)
        GTEST_SKIP() << "runs only as a child of LogCrash";
    // The program's disposition of every signal: the default action, not
    // a sanitizer's report.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        signal(sig, SIG_DFL);
    log_setup("corvane", LOG, 5);
    put_file(FLAG, "");
    const crash_case &c = crash_cases().at(size_t(atoi(row)));
    if (c.agent)
        signals_install(); // before the threads: they inherit its mask
    shared_counts *counts = map_counts();
    if (!counts)
        _exit(2);
    start_loggers(counts);
    c.end();
    _exit(0);
}

TEST(LogCrash, EveryReturnedLineIsInItsTargetWhateverEndsTheProgram) {
    const int rounds = 30;
    shared_counts *counts = map_counts();
    ASSERT_NE(counts, nullptr);
    const std::vector<crash_case> &cases = crash_cases();
    for (size_t row = 0; row < cases.size(); row++) {
        const crash_case &c = cases[row];
        int hangs = 0, wrong_status = 0, wrong_lines = 0, few_lines = 0;
        for (int r = 0; r < rounds; r++) {
            for (auto &n : counts->returned)
                n.store(0);
            const outcome o = run_child(row, r);
            hangs += o.hung;
            wrong_status += !o.hung && !c.status_ok(o.status);
            wrong_lines += lost_or_misplaced(*counts) > 0;
            few_lines += counts->returned[0].load() == 0;
        }
        EXPECT_EQ(hangs, 0) << c.what;
        EXPECT_EQ(wrong_status, 0) << c.what << ": ended otherwise than the program's disposition says";
        EXPECT_EQ(wrong_lines, 0) << c.what << ": rounds with a line lost, torn or misplaced, of " << rounds;
        EXPECT_LT(few_lines, rounds) << c.what << ": the end never came while the threads logged";
    }
    remove_file(FLAG);
    munmap(counts, sizeof(shared_counts));
    remove_file(COUNTS);
}

} // namespace
