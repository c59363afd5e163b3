#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "agents/corvane/signals.h"
#include "core/log.h"
#include "core/publish.h"

namespace {
bool exists(const char *p) {
    struct stat st;
    return stat(p, &st) == 0;
}

// Starts a child running body (which must not return); its pid.
template <typename F> pid_t fork_child(F body) {
    pid_t child = fork();
    if (child == 0) {
        body();
        _exit(3);
    }
    return child;
}

// Exit status of the child, or -1 when it did not exit normally.
int exit_status(pid_t child) {
    int st = 0;
    if (child < 0 || waitpid(child, &st, 0) != child || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

template <typename F> int in_child(F body) { return exit_status(fork_child(body)); }

// A libc's abort() that raises SIGABRT without unblocking it first, and
// only when that returns ends the program by the default action.
void abort_without_unblocking() {
    raise(SIGABRT);
    signal(SIGABRT, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGABRT);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGABRT);
}
} // namespace

// abort() inside the program (an assertion, std::terminate), in any thread
// and whatever the libc does about the signal mask, still leaves through
// the clean-up: pid file gone, status 1.
TEST(AgentSignals, AbortInsideTheProgramCleansUp) {
    for (bool worker : {false, true}) {
        std::ofstream("/tmp/abort.pid") << "1\n";
        int rc = in_child([worker] {
            signals_set_pid_file("/tmp/abort.pid");
            if (signals_install() != 0)
                _exit(3);
            if (!worker)
                abort();
            std::thread(abort_without_unblocking).join();
        });
        EXPECT_EQ(rc, 1) << (worker ? "abort in a worker thread" : "abort");
        EXPECT_FALSE(exists("/tmp/abort.pid"));
    }
}

// Threads that keep publishing while the exit path runs must not bring
// the removed send queue back before the process is gone: on_exit_signal
// called directly, and each exit signal sent from outside.
TEST(AgentSignals, ExitLeavesNoSendQueueWhilePublishing) {
    const key_t key = 1236; // served while its publisher's pid file exists
    std::ofstream("/var/run/havrel.pid") << "1\n";
#ifdef __SANITIZE_THREAD__
    const int rounds = 1; // a forked child costs about a second there
#else
    const int rounds = 8;
#endif
    for (int sig : {0, SIGTERM, SIGINT, SIGABRT}) {
        for (int round = 0; round < rounds; round++) {
            std::ofstream("/tmp/exit.pid") << "1\n";
            pid_t child = fork_child([sig] {
                log_level = 0;
                signals_set_pid_file("/tmp/exit.pid");
                if (signals_install() != 0)
                    _exit(3);
                const char report[] = "[ { \"id\":\"m\", \"value\":\"1\" } ]";
                const int n = static_cast<int>(sizeof report - 1);
                if (publish_msg_send(report, n, 1) != 0)
                    _exit(4);
                for (int t = 0; t < 3; t++)
                    std::thread([=] {
                        for (;;)
                            publish_msg_send(report, n, 1);
                    }).detach();
                if (sig == 0) {
                    usleep(2000);
                    on_exit_signal();
                }
                for (;;)
                    pause();
            });
            if (sig != 0) {
                for (int i = 0; i < 10000 && msgget(key, 0666) < 0; i++)
                    usleep(500);
                usleep(2000);
                kill(child, sig);
            }
            ASSERT_EQ(exit_status(child), 1) << "signal " << sig << ", round " << round;
            EXPECT_FALSE(exists("/tmp/exit.pid"));
            int id = msgget(key, 0666);
            ASSERT_LT(id, 0) << "send queue back after the exit, signal " << sig << ", round " << round;
        }
    }
    unlink("/var/run/havrel.pid");
}
