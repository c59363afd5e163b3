// What a poll step holds reaches its target however the program ends
// short of SIGKILL, and the ending signal then meets the program's own
// disposition. Each kind of end runs many times in a child: no child may
// hang, no line whose log call returned may be missing, and each line goes
// to the target the flag files name as the program ends (the flag is made
// after the lines were held, so a target remembered from earlier is wrong).
// A child is this test binary started again for one kind of end: a
// program of its own, with its own file watch and signal dispositions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/corvane/signals.h"
#include "core/log.h"
#include "core/log_target.h"
#include "tests/unit/test_util.h"

namespace {

const char *const LOG = "/var/log/iotlog";
const char *const FLAG = "/tmp/corvane_log";
const char *const OUT = "/tmp/child.out";   // the child's standard output
const char *const MARK = "/tmp/handler.ran"; // a program handler's trace

void make_flag() { put_file(FLAG, "\n"); }

// Memory a child writes and the parent reads after it ended: how many
// lines of each thread had their log call return.
struct shared_counts {
    std::atomic<int> returned[4];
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

void *no_access_page() { return mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }

[[gnu::noinline]] void segfault() { *static_cast<volatile int *>(no_access_page()) = 1; }

[[gnu::noinline]] void bus_error() {
    // A page of a file with nothing there.
    const int fd = open("/tmp/empty_page", O_RDWR | O_CREAT | O_TRUNC, 0644);
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    *static_cast<volatile int *>(p) = 1;
}

// Recurses until the stack runs out (the depth bound is never reached).
[[gnu::noinline]] int overflow(int depth) {
    volatile char pad[1024];
    pad[0] = char(depth);
    if (depth > (1 << 30))
        return pad[0];
    return overflow(depth + 1) + pad[0];
}

// Lines "<tag>-<i>\n" logged under the calling thread's hold; counts[slot]
// follows each returned call.
void log_lines(const char *tag, int n, shared_counts *counts = nullptr, int slot = 0) {
    for (int i = 0; i < n; i++) {
        log_printf(5, "%s-%d\n", tag, i);
        if (counts)
            counts->returned[slot].store(i + 1);
    }
}

// A fault inside the flush: the log file's lstat faults once armed. Calls
// of the library made in this binary come here.
std::atomic<bool> lstat_faults{false};
extern "C" int lstat(const char *path, struct stat *st) {
    if (lstat_faults.load() && strcmp(path, LOG) == 0)
        segfault();
    return fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
}

// A poll step that holds 20 lines, sees the flag made, then ends with end.
void held_step(void (*end)()) {
    log_hold hold;
    log_lines("held", 20);
    make_flag();
    end();
}

struct outcome {
    bool hung = false;
    int status = 0;
};

// Runs kind `row` in a child (standard output to OUT, errors discarded)
// and waits for it, up to 10 s.
outcome run_child(size_t row, int round) {
    remove_file(LOG);
    remove_file(FLAG);
    remove_file(OUT);
    remove_file(MARK);
    fflush(stdout);
    const std::string row_text = std::to_string(row), round_text = std::to_string(round);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(OUT, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        setenv("GW_CRASH_ROW", row_text.c_str(), 1);
        setenv("GW_CRASH_ROUND", round_text.c_str(), 1);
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

// Whole lines of a file.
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

// Lines missing from the log file: tag-0 .. tag-(n-1) for each (tag, n);
// a line in the log file that is none of them (torn or foreign) counts
// too, as does any of them in the child's standard output.
int lost_or_misplaced(const std::vector<std::pair<std::string, int>> &expected) {
    // "<tag>-<digits>" of a tag expected, whole.
    auto ours = [&](const std::string &l) {
        for (const auto &e : expected) {
            const size_t at = e.first.size() + 1;
            if (l.compare(0, at, e.first + "-") == 0 && l.size() > at &&
                l.find_first_not_of("0123456789", at) == std::string::npos)
                return true;
        }
        return false;
    };
    int wrong = 0;
    std::set<std::string> seen;
    for (const std::string &l : lines_of(LOG)) {
        seen.insert(l);
        wrong += !ours(l);
    }
    for (const auto &e : expected)
        for (int i = 0; i < e.second; i++)
            wrong += !seen.count(e.first + "-" + std::to_string(i));
    for (const std::string &l : lines_of(OUT))
        wrong += ours(l);
    return wrong;
}

bool died_of(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// The agent's exit signals: the signal thread takes them and leaves.
void agent_ends_on(int sig) {
    signals_install();
    int ready[2], never[2];
    if (pipe(ready) != 0 || pipe(never) != 0)
        _exit(3);
    std::thread step([&] {
        log_hold hold;
        log_lines("held", 20);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        // Still holding when the signal comes.
        (void)!read(never[0], &c, 1);
    });
    char c;
    (void)!read(ready[0], &c, 1);
    make_flag();
    kill(getpid(), sig);
    step.join();
}

struct crash_case {
    const char *what;
    std::function<void()> body;
    std::function<bool(int)> status_ok;
    std::vector<std::pair<std::string, int>> lines; // ignored when counted
    bool counted = false; // lines from the shared counts (threads t0..t3)
};

extern "C" void resethand_handler(int) {
    const int fd = open(MARK, O_WRONLY | O_CREAT | O_APPEND, 0644);
    (void)!write(fd, "h", 1);
    close(fd);
}

// A program handler that tells whether the signal came from another
// process, as the agents' SIGABRT handler must, then ends the program.
extern "C" void sender_telling_handler(int, siginfo_t *info, void *) {
    const bool outside = info->si_code == SI_USER && info->si_pid != getpid();
    const int fd = open(MARK, O_WRONLY | O_CREAT | O_APPEND, 0644);
    (void)!write(fd, outside ? "outside" : "inside", outside ? 7 : 6);
    close(fd);
    _exit(5);
}

volatile int *no_access;
extern "C" void faulting_abort_handler(int) { *no_access = 1; }

// The kinds of end; a child runs one (body), the parent judges it.
const std::vector<crash_case> &crash_cases() {
    static const std::vector<crash_case> cases = {
        {"abort",
         [] { held_step(abort); },
         [](int s) { return died_of(s, SIGABRT); },
         {{"held", 20}}},
        {"SIGSEGV inside a log call",
         [] { held_step([] { log_printf(5, "%s\n", static_cast<const char *>(no_access_page())); }); },
         [](int s) { return died_of(s, SIGSEGV); },
         {{"held", 20}}},
        {"fault inside the flush",
         [] { held_step([] { lstat_faults = true; }); }, // the hold's end flushes
         [](int s) { return died_of(s, SIGSEGV); },
         {{"held", 20}}},
        {"SIGBUS",
         [] { held_step(bus_error); },
         [](int s) { return died_of(s, SIGBUS); },
         {{"held", 20}}},
        {"stack overflow",
         [] {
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
                     held_step([] { overflow(0); });
                     return nullptr;
                 },
                 nullptr);
             pthread_join(t, nullptr);
         },
         [](int s) { return died_of(s, SIGSEGV); },
         {{"held", 20}}},
        {"random SIGABRT while other threads log",
         [] {
             std::mt19937 rng(unsigned(atoi(getenv("GW_CRASH_ROUND"))));
             const unsigned delay_us = rng() % 3000, victim = rng() % 5;
             shared_counts *counts = map_counts();
             make_flag();
             std::vector<std::thread> threads;
             for (int t = 0; t < 4; t++)
                 threads.emplace_back([t, counts] {
                     const std::string tag = "t" + std::to_string(t);
                     for (int i = 0;; i++) {
                         log_hold hold;
                         for (int j = 0; j < 8; j++, i++) {
                             log_printf(5, "%s-%d\n", tag.c_str(), i);
                             counts->returned[t].store(i + 1);
                         }
                         i--;
                     }
                 });
             usleep(delay_us + 200);
             if (victim < 4)
                 pthread_kill(threads[victim].native_handle(), SIGABRT);
             else
                 abort();
             for (;;)
                 pause();
         },
         [](int s) { return died_of(s, SIGABRT); },
         {},
         true},
        {"program handler with SA_RESETHAND, installed after the first hold",
         [] {
             make_flag();
             {
                 log_hold first;
                 log_lines("first", 1);
             }
             struct sigaction sa;
             memset(&sa, 0, sizeof sa);
             sa.sa_handler = resethand_handler;
             sa.sa_flags = SA_RESETHAND;
             sigaction(SIGSEGV, &sa, nullptr);
             held_step(segfault);
         },
         [](int s) { return died_of(s, SIGSEGV) && slurp(MARK) == "h"; },
         {{"first", 1}, {"held", 20}}},
        {"fault inside the program's own handler",
         [] {
             no_access = static_cast<volatile int *>(no_access_page());
             signal(SIGABRT, faulting_abort_handler);
             held_step(abort);
         },
         [](int s) { return died_of(s, SIGSEGV); },
         {{"held", 20}}},
        {"SIGABRT sent from outside to a program that handles it",
         [] {
             struct sigaction sa;
             memset(&sa, 0, sizeof sa);
             sa.sa_sigaction = sender_telling_handler;
             sa.sa_flags = SA_SIGINFO;
             sigaction(SIGABRT, &sa, nullptr);
             held_step([] {
                 if (fork() == 0) {
                     kill(getppid(), SIGABRT);
                     _exit(0);
                 }
                 for (;;)
                     pause();
             });
         },
         [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 5 && slurp(MARK) == "outside"; },
         {{"held", 20}}},
        {"SIGTERM while a poll thread holds lines", [] { agent_ends_on(SIGTERM); },
         [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 1; },
         {{"held", 20}}},
        {"SIGINT while a poll thread holds lines", [] { agent_ends_on(SIGINT); },
         [](int s) { return WIFEXITED(s) && WEXITSTATUS(s) == 1; },
         {{"held", 20}}},
    };
    return cases;
}

// The child's part: the kind of end the parent asked for.
TEST(LogCrashChild, Run) {
    const char *row = getenv("GW_CRASH_ROW");
    if (!row)
        GTEST_SKIP() << "runs only as a child of LogCrash";
    // The program's disposition of faults: the default action.
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
    log_setup("corvane", LOG, 5);
    crash_cases().at(size_t(atoi(row))).body();
    _exit(0);
}

TEST(LogCrash, EveryHeldLineReachesItsTargetAndTheSignalGoesOn) {
    const int rounds = 50;
    shared_counts *counts = map_counts();
    ASSERT_NE(counts, nullptr);
    const std::vector<crash_case> &cases = crash_cases();
    for (size_t row = 0; row < cases.size(); row++) {
        const crash_case &c = cases[row];
        int hangs = 0, wrong_status = 0, wrong_lines = 0;
        for (int r = 0; r < rounds; r++) {
            for (auto &n : counts->returned)
                n.store(0);
            const outcome o = run_child(row, r);
            hangs += o.hung;
            wrong_status += !o.hung && !c.status_ok(o.status);
            std::vector<std::pair<std::string, int>> lines = c.lines;
            if (c.counted)
                for (int t = 0; t < 4; t++)
                    lines.push_back({"t" + std::to_string(t), counts->returned[t].load()});
            wrong_lines += lost_or_misplaced(lines) > 0;
        }
        EXPECT_EQ(hangs, 0) << c.what;
        EXPECT_EQ(wrong_status, 0) << c.what << ": ended otherwise than the program's disposition says";
        EXPECT_EQ(wrong_lines, 0) << c.what << ": rounds with a line lost, torn or misplaced, of " << rounds;
    }
    remove_file("/tmp/empty_page");
    munmap(counts, sizeof(shared_counts));
    remove_file(COUNTS);
}

} // namespace
