#include "core/spawn.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

extern char **environ;

namespace {

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct spawn_attr {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t fa;
    spawn_attr() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&fa);
        sigset_t empty, all;
        sigemptyset(&empty);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &empty);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~spawn_attr() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    spawn_attr(const spawn_attr &) = delete;
    spawn_attr &operator=(const spawn_attr &) = delete;
};

// Children started and not yet reaped, so that a program's exit can end
// them. Never destroyed: a worker may still spawn while exit() runs.
struct child_list {
    std::mutex lock;
    std::vector<std::pair<pid_t, bool>> running; // pid, leads its own group
    bool closed = false;
};
child_list &children() {
    static child_list *c = new child_list;
    return *c;
}

void end_child(pid_t pid, bool own_group) { kill(own_group ? -pid : pid, SIGKILL); }

void child_started(pid_t pid, bool own_group) {
    child_list &c = children();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.closed)
        end_child(pid, own_group); // started while the exit ended the others
    else
        c.running.emplace_back(pid, own_group);
}

// Called before the child is reaped: its pid cannot be reused while it is
// listed, so spawn_end_children never signals a stranger.
void child_ending(pid_t pid) {
    child_list &c = children();
    std::lock_guard<std::mutex> g(c.lock);
    for (auto it = c.running.begin(); it != c.running.end(); ++it)
        if (it->first == pid) {
            c.running.erase(it);
            break;
        }
}

std::atomic<void (*)()> started_hook{nullptr};

// Waits for pid, killing it at the deadline. Returns the status rule above.
// The child is seen ended (WNOWAIT) and unlisted before it is reaped.
int reap(pid_t pid, long long deadline) {
    bool timed_out = false;
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (deadline < 0 ? 0 : WNOHANG)) != 0) {
            if (errno == EINTR)
                continue;
            child_ending(pid);
            return -1;
        }
        if (info.si_pid == pid)
            break;
        if (deadline >= 0 && now_ms() >= deadline) {
            // A timed child leads its own group: what it started goes too.
            kill(-pid, SIGKILL);
            timed_out = true;
            deadline = -1; // now wait for it to end
            continue;
        }
        usleep(5000);
    }
    child_ending(pid);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (timed_out)
        return -1;
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// The null-terminated argument vector the spawn calls take.
std::vector<char *> c_args(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

int run(const std::vector<std::string> &argv, int out_fd_mode, bool join_stderr, int timeout_ms,
        const std::function<void(const char *, size_t)> &sink) {
    if (argv.empty())
        return -1;
    std::vector<char *> args = c_args(argv);

    spawn_attr sa;
    int pipefd[2] = {-1, -1};
    if (out_fd_mode) {
        if (pipe2(pipefd, O_CLOEXEC) != 0)
            return -1;
        posix_spawn_file_actions_adddup2(&sa.fa, pipefd[1], 1);
        if (join_stderr)
            posix_spawn_file_actions_adddup2(&sa.fa, pipefd[1], 2);
    }
    if (timeout_ms >= 0) {
        short flags = 0;
        posix_spawnattr_getflags(&sa.attr, &flags);
        posix_spawnattr_setflags(&sa.attr, short(flags | POSIX_SPAWN_SETPGROUP));
        posix_spawnattr_setpgroup(&sa.attr, 0);
    }
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &sa.fa, &sa.attr, args.data(), environ);
    if (void (*hook)() = started_hook.load(); hook && rc == 0)
        hook();
    if (out_fd_mode)
        close(pipefd[1]);
    if (rc != 0) {
        if (out_fd_mode)
            close(pipefd[0]);
        return -1;
    }
    child_started(pid, timeout_ms >= 0);
    long long deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    if (out_fd_mode) {
        char buf[4096];
        for (;;) {
            int wait = -1;
            if (deadline >= 0) {
                long long left = deadline - now_ms();
                if (left <= 0)
                    break;
                wait = static_cast<int>(left);
            }
            struct pollfd p = {pipefd[0], POLLIN, 0};
            int pr = poll(&p, 1, wait);
            if (pr < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (pr == 0)
                break;
            ssize_t n = read(pipefd[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            sink(buf, static_cast<size_t>(n));
        }
        close(pipefd[0]);
    }
    return reap(pid, deadline);
}

} // namespace

void spawn_end_children() {
    child_list &c = children();
    std::lock_guard<std::mutex> g(c.lock);
    c.closed = true;
    for (const auto &child : c.running)
        end_child(child.first, child.second);
}

int spawn_wait(const std::vector<std::string> &argv, int timeout_ms) {
    return run(argv, 0, false, timeout_ms, [](const char *, size_t) {});
}

int spawn_capture(const std::vector<std::string> &argv, std::string &out, bool join_stderr, int timeout_ms,
                  size_t max_bytes) {
    out.clear();
    return run(argv, 1, join_stderr, timeout_ms, [&](const char *p, size_t n) {
        if (out.size() < max_bytes)
            out.append(p, std::min(n, max_bytes - out.size()));
    });
}

void spawn_set_started_hook(void (*hook)()) { started_hook.store(hook); }

int spawn_lines(const std::vector<std::string> &argv, const std::function<void(const std::string &)> &on_line,
                bool join_stderr, int timeout_ms) {
    std::string pending;
    int rc = run(argv, 1, join_stderr, timeout_ms, [&](const char *p, size_t n) {
        pending.append(p, n);
        size_t pos;
        while ((pos = pending.find('\n')) != std::string::npos) {
            on_line(pending.substr(0, pos));
            pending.erase(0, pos + 1);
        }
        if (pending.size() > (1 << 20))
            pending.clear();
    });
    if (!pending.empty())
        on_line(pending);
    return rc;
}

int spawn_shell(const std::string &cmdline, int timeout_ms) {
    return spawn_wait({"/bin/sh", "-c", cmdline}, timeout_ms);
}

int spawn_shell_capture(const std::string &cmdline, std::string &out, int timeout_ms, size_t max_bytes) {
    return spawn_capture({"/bin/sh", "-c", cmdline}, out, false, timeout_ms, max_bytes);
}

std::string shell_quote(const std::string &s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    r += "'";
    return r;
}

int spawn_background(const std::vector<std::string> &argv, const char *out_path) {
    if (argv.empty() || !out_path)
        return -1;
    std::vector<char *> args = c_args(argv);
    spawn_attr sa;
    posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&sa.fa, 1, out_path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
    posix_spawn_file_actions_adddup2(&sa.fa, 1, 2);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &sa.fa, &sa.attr, args.data(), environ) != 0)
        return -1;
    std::thread([pid] {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}
