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

namespace {
std::atomic<bool> pid_claimed{false};
std::atomic<bool> stop_requested{false};
std::mutex stop_lock;
std::condition_variable stop_cv;

void remove_queue(key_t key) {
    int id = msgget(key, IPC_CREAT | 0666);
    if (id >= 0)
        msgctl(id, IPC_RMID, nullptr);
}
} // namespace

int havrel_pid_file(bool claim) {
    if (!claim) {
        if (pid_claimed.exchange(false))
            unlink(HAVREL_PID_FILE);
        return 0;
    }
    // O_EXCL: of two starts at the same moment only one goes on.
    int fd = open(HAVREL_PID_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST ? -1 : 0;
    pid_claimed = true;
    dprintf(fd, "%d\n", int(getpid()));
    close(fd);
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
