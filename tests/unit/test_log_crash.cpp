// Every log text whose call has returned is in its target, whole, however
// the program ends next: SIGKILL included, so nothing may wait in memory.
// Each kind of end runs many times in a child while four threads log:
// no child may hang, it must end as its disposition says, and every line
// counted as returned must be in the log file the flag names, whole and in
// order. A text whose call had not returned when the program died may be
// cut, and other threads' texts may follow the cut piece.
// A child is this test binary started again for one kind of end: a
// program of its own, with its own file watch and signal dispositions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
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
__attribute__((noinline, no_sanitize("undefined"))) void divide_by_zero() {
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

bool ours(const std::string &l) {
    return l.size() > 3 && l[0] == 't' && l[1] >= '0' && l[1] < '0' + THREADS && l[2] == '-' &&
           l.find_first_not_of("0123456789", 3) == std::string::npos;
}

std::string text_of(int thread, int i) { return "t" + std::to_string(thread) + "-" + std::to_string(i); }

// Whole lines of a file; a last piece without its line end counts as one.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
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

// The line of text that holds position at, and its number.
std::string line_at(const std::string &text, size_t at) {
    const size_t start = text.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = start == std::string::npos || at == 0 ? 0 : start + 1;
    const size_t end = text.find('\n', at);
    const size_t number = size_t(std::count(text.begin(), text.begin() + long(at), '\n')) + 1;
    return "line " + std::to_string(number) + " \"" +
           text.substr(from, end == std::string::npos ? std::string::npos : end - from) + "\"";
}

// The first fault of a round, with the file it is in; "" when none.
// Promised: every text whose call returned is in the log file, whole,
// each thread's in order, and none on standard output. Not promised: a
// text being written when the program died may be cut (the kernel stops
// a write at a page boundary); a write of another thread may still land
// after the cut piece.
std::string first_fault(const shared_counts &counts) {
    const std::string text = slurp(LOG);
    int next[THREADS] = {}; // each thread's texts found whole so far
    int cut = 0;            // a thread has at most one call in progress
    for (size_t at = 0; at < text.size();) {
        int whole = -1;
        size_t longest = 0; // of the threads' next texts, the longest start found at `at`
        for (int t = 0; t < THREADS; t++) {
            const std::string want = text_of(t, next[t]) + "\n";
            size_t same = 0;
            while (same < want.size() && at + same < text.size() && text[at + same] == want[same])
                same++;
            whole = same == want.size() ? t : whole;
            longest = std::max(longest, same);
        }
        // Else a cut piece: it ends where the next text starts, since a 't'
        // stands only at the start of a text.
        if (whole >= 0)
            next[whole]++;
        else if (longest == 0 || ++cut > THREADS) {
            std::string due;
            for (int t = 0; t < THREADS; t++)
                due += " " + text_of(t, next[t]);
            return std::string(LOG) + " " + line_at(text, at) + ": neither a thread's next text nor its start (due:" +
                   due + ")";
        }
        at += longest;
    }
    for (int t = 0; t < THREADS; t++)
        if (next[t] < counts.returned[t].load())
            return std::string(LOG) + ": " + text_of(t, next[t]) + " returned, but is not in the file whole";
    const std::vector<std::string> out = lines_of(slurp(OUT));
    for (size_t n = 0; n < out.size(); n++)
        if (ours(out[n]))
            return std::string(OUT) + " line " + std::to_string(n + 1) + " \"" + out[n] + "\": went to standard output";
    return "";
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
        std::string first_wrong;
        for (int r = 0; r < rounds; r++) {
            for (auto &n : counts->returned)
                n.store(0);
            const outcome o = run_child(row, r);
            hangs += o.hung;
            wrong_status += !o.hung && !c.status_ok(o.status);
            const std::string fault = first_fault(*counts);
            wrong_lines += !fault.empty();
            if (first_wrong.empty() && !fault.empty())
                first_wrong = "round " + std::to_string(r) + ", " + fault;
            few_lines += counts->returned[0].load() == 0;
        }
        EXPECT_EQ(hangs, 0) << c.what;
        EXPECT_EQ(wrong_status, 0) << c.what << ": ended otherwise than the program's disposition says";
        EXPECT_EQ(wrong_lines, 0) << c.what << ": rounds with a returned text lost, torn or misplaced, of "
                                  << rounds << "; the first: " << first_wrong;
        EXPECT_LT(few_lines, rounds) << c.what << ": the end never came while the threads logged";
    }
    remove_file(FLAG);
    munmap(counts, sizeof(shared_counts));
    remove_file(COUNTS);
}

// Standard output a pipe. The child, this binary started again, keeps
// its test runner's own lines out of the pipe (they go to /dev/null) and
// takes the pipe as its standard output only for the log call; each
// SIGUSR1 it handles writes a byte to a second pipe.
struct pipe_child {
    pid_t pid = -1;
    int out = -1;     // the child's standard output
    int handled = -1; // a byte for each signal the child handled
};

pipe_child start_pipe_child(const char *kind) {
    pipe_child c;
    int out[2], handled[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return c;
    if (pipe2(handled, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return c;
    }
    // All built before the fork: a child of a threaded process calls only
    // what is safe there until its exec.
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++)
        if (strncmp(*e, "GW_PIPE_", 8) != 0)
            env_text.push_back(*e);
    env_text.push_back(std::string("GW_PIPE_CHILD=") + kind);
    env_text.push_back("GW_PIPE_OUT=" + std::to_string(out[1]));
    env_text.push_back("GW_PIPE_HANDLED=" + std::to_string(handled[1]));
    std::vector<char *> env;
    for (std::string &e : env_text)
        env.push_back(&e[0]);
    env.push_back(nullptr);
    char name[] = "unit_log_crash", filter[] = "--gtest_filter=LogPipeChild.*";
    char *argv[] = {name, filter, nullptr};
    fflush(stdout);
    c.pid = fork();
    if (c.pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        fcntl(out[1], F_SETFD, 0);
        fcntl(handled[1], F_SETFD, 0);
        execve("/proc/self/exe", argv, env.data());
        _exit(127);
    }
    close(out[1]);
    close(handled[1]);
    c.out = out[0];
    c.handled = handled[0];
    return c;
}

// Everything the child writes, to its end; then its exit status.
std::string read_to_end(const pipe_child &c, int *status) {
    std::string got;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(c.out, buf, sizeof buf);
        if (n > 0)
            got.append(buf, size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    waitpid(c.pid, status, 0);
    close(c.out);
    close(c.handled);
    return got;
}

// Waits until the child sleeps in a write to a full pipe; false when it
// ended instead.
bool blocked_in_write(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    for (;;) {
        if (proc_sleeps_in(proc, "pipe_write"))
            return true;
        const std::string stat = slurp(proc + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0)
            return false;
        usleep(1000);
    }
}

// Numbered lines, four times the pipe's room: a piece lost or repeated shows.
std::string pipe_text() {
    std::string text;
    for (int i = 0; text.size() < 256 * 1024; i++)
        text += "line " + std::to_string(i) + "\n";
    return text;
}

int handled_fd = -1;
void note_handled(int) {
    const char c = 's';
    if (write(handled_fd, &c, 1) < 0) {
        // nothing to do in a handler; the parent sees the byte missing
    }
}

// The child's part: a log call whose text goes to the pipe.
TEST(LogPipeChild, Run) {
    const char *kind = getenv("GW_PIPE_CHILD");
    if (!kind)
        GTEST_SKIP() << "runs only as a child of LogToAPipe";
    handled_fd = atoi(getenv("GW_PIPE_HANDLED"));
    struct sigaction sa {};
    sa.sa_handler = note_handled;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocked write returns early
    sigaction(SIGUSR1, &sa, nullptr);
    log_setup("logpipe", "/var/log/logpipe", 5); // no flag file: standard output
    fflush(stdout);
    dup2(atoi(getenv("GW_PIPE_OUT")), STDOUT_FILENO);
    if (strcmp(kind, "signals") == 0) {
        log_text(5, pipe_text());
    } else {
        printf("from stdio, "); // kept in stdio's buffer: not a terminal
        log_printf(5, "then the log\n");
    }
    _exit(0);
}

// The first signal cuts the write short (the pipe full, part of the text
// in it); each later one interrupts a write that has written nothing
// (EINTR). Either way the rest must follow.
TEST(LogToAPipe, TextLargerThanThePipeArrivesWholeThroughSignals) {
    const pipe_child c = start_pipe_child("signals");
    ASSERT_GT(c.pid, 0);
    int handled = 0;
    for (int i = 0; i < 3 && blocked_in_write(c.pid); i++) {
        syscall(SYS_tgkill, c.pid, c.pid, SIGUSR1);
        char b;
        handled += read(c.handled, &b, 1) == 1;
    }
    int status = 0;
    const std::string got = read_to_end(c, &status);
    const std::string want = pipe_text();
    EXPECT_EQ(handled, 3) << "the child stopped writing after " << handled << " signals";
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size() << " arrived";
}

// A program that ends with _exit right after a log call: what it had
// printed through stdio is out too, and first.
TEST(LogToAPipe, StdioTextGoesOutBeforeTheLogTextAndBeforeExit) {
    const pipe_child c = start_pipe_child("stdio");
    ASSERT_GT(c.pid, 0);
    int status = 0;
    EXPECT_EQ(read_to_end(c, &status), "from stdio, then the log\n");
    EXPECT_TRUE(exited_with(status, 0)) << status;
}

} // namespace
