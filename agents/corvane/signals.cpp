#include "agents/corvane/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "agents/corvane/program.h"
#include "agents/corvane/receiver.h"
#include "core/publish.h"

namespace {

char g_pid_file[256];                 // empty: this process wrote none
std::atomic<int> g_send_queue{-1};    // copy for the SIGABRT handler
std::atomic<bool> g_signal_thread{false}; // the signal thread runs
std::atomic<int> g_exit_inbox_key{-1}; // inbound queue the exit removes (-1: the send queue)
std::atomic<bool> g_usr2_check{true}; // SIGUSR2 runs the overflow check, else ignored
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");
static_assert(std::atomic<bool>::is_always_lock_free, "read in a signal handler");

void refresh_send_queue() {
    int id = publish_last_queue_id();
    if (id >= 0)
        g_send_queue.store(id);
}

// The engine's own id when it has one (a lock-free read), else the last
// one noted.
int send_queue_now() {
    int id = publish_last_queue_id();
    return id >= 0 ? id : g_send_queue.load();
}

// Async-signal-safe only: no locks, no allocation, no stdio.
extern "C" void on_abort_signal(int, siginfo_t *info, void *) {
    // Sent from outside: the signal thread's exit path closes the publish
    // engine before removing its queue, which this handler cannot do.
    if (info && info->si_code == SI_USER && info->si_pid != getpid() && g_signal_thread.load()) {
        int saved = errno; // the interrupted thread goes on
        kill(getpid(), SIGTERM);
        errno = saved;
        return;
    }
    int inbox = g_exit_inbox_key.load();
    int id = inbox >= 0 ? msgget(inbox, IPC_CREAT | 0666) : send_queue_now();
    if (id >= 0)
        msgctl(id, IPC_RMID, nullptr);
    if (g_pid_file[0])
        unlink(g_pid_file);
    _exit(1);
}

sigset_t waited_set(bool with_usr2) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    if (with_usr2)
        sigaddset(&set, SIGUSR2);
    return set;
}

void *signal_thread(void *) {
    sigset_t set = waited_set(g_usr2_check.load());
    // No time-out: the SIGABRT handler reads the engine's send queue id
    // itself, so nothing here needs a periodic wake.
    for (;;) {
        refresh_send_queue();
        int sig = sigwaitinfo(&set, nullptr);
        if (sig < 0)
            continue;
        switch (sig) {
        case SIGINT:
        case SIGTERM:
            on_exit_signal();
        case SIGUSR1:
            handle_flag_files();
            break;
        case SIGUSR2:
            check_queue_overflow();
            break;
        default:
            break;
        }
    }
    return nullptr;
}

} // namespace

void signals_set_pid_file(const char *path) { snprintf(g_pid_file, sizeof g_pid_file, "%s", path ? path : ""); }

void signals_note_send_queue(void) { refresh_send_queue(); }

void on_exit_signal(void) {
    // Close the engine before removing its queue: a poll thread publishing
    // meanwhile would otherwise create the queue again before _exit.
    int id = publish_shutdown();
    int inbox = g_exit_inbox_key.load();
    if (inbox >= 0) {
        // The receiver must not create the inbox again before _exit.
        receiver_close_inbox();
        id = msgget(inbox, IPC_CREAT | 0666);
    }
    if (id >= 0)
        msgctl(id, IPC_RMID, nullptr);
    if (g_pid_file[0])
        unlink(g_pid_file);
    fflush(stdout);
    // Worker threads are never joined: leave without running destructors
    // under their feet.
    _exit(1);
}

void signals_hold(void) {
    sigset_t set = waited_set(true);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int signals_install(void) {
    if (agent_prog) {
        g_exit_inbox_key.store(agent_prog->exit_removes_inbox ? static_cast<int>(agent_prog->inbox_key) : -1);
        g_usr2_check.store(agent_prog->usr2_queue_check);
    }
    sigset_t set = waited_set(g_usr2_check.load());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    // Without its handler SIGUSR2 must not end the program: its pid file
    // would stay and commands would go to a queue nobody reads.
    if (!g_usr2_check.load())
        sigaction(SIGUSR2, &sa, nullptr);

    sa.sa_sigaction = on_abort_signal;
    sa.sa_flags = SA_SIGINFO;
    sigfillset(&sa.sa_mask);
    sigaction(SIGABRT, &sa, nullptr);

    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t, &attr, signal_thread, nullptr);
    pthread_attr_destroy(&attr);
    g_signal_thread.store(rc == 0);
    return rc == 0 ? 0 : -1;
}
