/*
 * Keeps havrel's pid-file claim, a stop flag whose condition variable cuts sleeps short, and the
 * removal of its message queues at exit. pid_claimed records whether this process wrote the file,
 * so a release removes only its own. havrel_request_stop sets the flag while holding stop_lock
 * before notifying, so a havrel_pause that is about to wait cannot miss it.
 */
#include "bridges/havrel/lifecycle.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "bridges/havrel/settings.h"
#include "core/log.h"
#include "core/pidfile.h"

namespace {
std::atomic<bool> pid_claimed{false};
std::atomic<bool> stop_requested{false};
std::mutex stop_lock;
std::condition_variable stop_cv;

void remove_queue(key_t key) {
    // With IPC_CREAT a missing queue is created and then removed at once, so removal needs no
    // existence check.
    int id = msgget(key, IPC_CREAT | 0666);
    if (id >= 0)
        msgctl(id, IPC_RMID, nullptr);
}
} // namespace

int havrel_pid_file(bool claim) {
    if (!claim) {
        if (pid_claimed.exchange(false))
            pidfile_release(HAVREL_PID_FILE);
        return 0;
    }
    switch (pidfile_claim(HAVREL_PID_FILE, "havrel", [](const char *line) { log_printf(1, "%s\n", line); })) {
    case PIDFILE_RUNNING:
        return -1;
    case PIDFILE_CLAIMED:
        pid_claimed = true;
        return 0;
    case PIDFILE_UNAVAILABLE:
        break; // runs without the guard; the agents then don't send to it
    }
    return 0;
}

void havrel_request_stop() {
    {
        std::lock_guard<std::mutex> g(stop_lock);
        stop_requested = true;
    }
    stop_cv.notify_all();
}

bool havrel_stopping() { return stop_requested.load(); }

bool havrel_pause(long long us) {
    std::unique_lock<std::mutex> g(stop_lock);
    return !stop_cv.wait_for(g, std::chrono::microseconds(us < 0 ? 0 : us), [] { return stop_requested.load(); });
}

void havrel_cleanup() {
    havrel_pid_file(false);
    remove_queue(HAVREL_QUEUE_KEY);
    remove_queue(AGENT_INBOX_KEY);
}
