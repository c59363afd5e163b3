// Once the thread applying the watch events has ended, nothing it had
// answered stays cached: the log target's flag choice and the answers of
// known_files ask the file system again, every time. The thread ends the
// way it does when its descriptor fails. A process of its own: the thread
// cannot come back.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/file_watch.h"
#include "core/log.h"
#include "tests/unit/test_util.h"

namespace {
void make(const char *p) { close(open(p, O_WRONLY | O_CREAT, 0644)); }

// The process's inotify descriptor, -1 when there is none.
int inotify_fd() {
    int found = -1;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        char link[PATH_MAX];
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string(link, size_t(n)) == "anon_inode:inotify") found = atoi(e->d_name);
    }
    closedir(d);
    return found;
}

// True while a thread other than the main one sleeps in poll(): the watch
// thread is the only one that polls.
bool watch_thread_polls() {
    DIR *d = opendir("/proc/self/task");
    if (!d) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        const long tid = atol(e->d_name);
        found = found || (tid > 0 && tid != getpid() && task_sleeps_in(tid, "poll"));
    }
    closedir(d);
    return found;
}

// Makes the watch descriptor fail under the thread: its number now names a
// pipe without a writer (hung up, nothing to read). True once the thread
// has ended: it closes the descriptor, and is done once a check can take
// the watch's lock.
bool fail_the_watch(const char *watched_name) {
    const int fd = inotify_fd();
    if (fd < 0) return false;
    // The thread asleep on its descriptor with nothing queued: it meets
    // the pipe only after the lock the next check takes, so the swap is
    // ordered before its read and close.
    file_exists(watched_name);
    bool polls = false;
    for (int i = 0; i < 1000 && !polls; i++) { // 10 s
        polls = watch_thread_polls();
        if (!polls) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int p[2];
    if (!polls || pipe2(p, O_CLOEXEC) != 0) return false;
    close(p[1]);
    const bool replaced = dup3(p[0], fd, O_CLOEXEC) == fd;
    close(p[0]);
    if (!replaced) return false;
    file_exists(watched_name);
    // An event in a watched folder wakes the thread to find the pipe.
    for (int i = 0; i < 1000; i++) { // 10 s
        make(watched_name);
        unlink(watched_name);
        if (fcntl(fd, F_GETFD) < 0) {
            file_exists(watched_name);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
} // namespace

TEST(FileWatchEnd, CachedAnswersAskTheFileSystemAgain) {
    const char *flag = "/tmp/corvane_log", *log = "/var/log/iotlog", *dot = "/tmp/corvane.log",
               *other = "/tmp/fw_end_other";
    log_setup("corvane", log, 5);
    unlink(log);
    put_file(dot, "");
    put_file(flag, "");
    make(other);
    known_files<1> k{{other}};

    // Answered and cached while the thread runs.
    ASSERT_TRUE(k.ask()[0]);
    log_printf(1, "A\n");
    ASSERT_EQ(slurp(log), "A\n");

    ASSERT_TRUE(fail_the_watch("/tmp/fw_end_wake"));
    for (int i = 0; i < 3; i++) {
        unlink(other);
        unlink(flag);
        EXPECT_FALSE(k.ask()[0]) << i;
        log_printf(1, "B%d\n", i);
        make(other);
        make(flag);
        EXPECT_TRUE(k.ask()[0]) << i;
        log_printf(1, "C%d\n", i);
    }
    EXPECT_EQ(slurp(log), "A\nC0\nC1\nC2\n");
    EXPECT_EQ(slurp(dot), "B0\nB1\nB2\n");
    unlink(other);
    unlink(flag);
    unlink(dot);
    unlink(log);
}
