// Where the next text goes after its path changes in ways that make no
// event in the log file's folder (a mount over it or over a folder above,
// a folder link re-pointed, a folder above renamed), while other threads
// keep logging; and a removed "/tmp/<prog>.log" flag is never made again
// by a text that chose it just before.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "tests/unit/test_util.h"

namespace {

bool holds(const std::string &path, const std::string &text) { return slurp(path).find(text) != std::string::npos; }

void make_dir(const std::string &d) { mkdir(d.c_str(), 0755); }

// Threads that log without end while a test changes the paths; each
// counts the texts it has written.
struct loggers {
    enum { COUNT = 4 };
    std::atomic<bool> stop{false};
    std::atomic<unsigned> written[COUNT] = {};
    std::vector<std::thread> threads;
    loggers() {
        for (int i = 0; i < COUNT; i++)
            threads.emplace_back([this, i] {
                while (!stop.load()) {
                    log_printf(1, "t%d\n", i);
                    written[i].fetch_add(1);
                }
            });
    }
    // Returns once every thread has written two more texts.
    void wait_for_two_more() {
        unsigned seen[COUNT];
        for (int i = 0; i < COUNT; i++)
            seen[i] = written[i].load();
        for (int i = 0; i < COUNT; i++)
            while (written[i].load() < seen[i] + 2)
                std::this_thread::yield();
    }
    ~loggers() {
        stop = true;
        for (std::thread &t : threads)
            t.join();
    }
};

struct LogTarget : ::testing::Test {
    void SetUp() override { put_file("/tmp/corvane_log", "\n"); }
    void TearDown() override {
        remove_file("/tmp/corvane_log");
        log_setup("corvane", "/var/log/iotlog", 5);
    }
};

} // namespace

// Each change, made while threads log, moves the very next text of the
// thread that made it to the file the path then names.
TEST_F(LogTarget, NextTextFollowsChangesNoFolderEventShows) {
    const int rounds = 30;
    struct Case {
        const char *what;
        std::string path;                    // the log file's name
        std::function<void()> set_up;        // before the first text
        std::function<void(int)> change;     // round i's change
        std::function<void(int)> undo;       // after the check
    } cases[] = {
        {"a file system mounted on its folder", "/var/log/iotlog", [] {},
         [](int) { ASSERT_EQ(mount("gwtest", "/var/log", "tmpfs", 0, nullptr), 0); },
         [](int) { ASSERT_EQ(umount2("/var/log", MNT_DETACH), 0); }},
        {"a file system mounted on a folder above", "/tmp/up/logs/iotlog",
         [] { make_dir("/tmp/up"); make_dir("/tmp/up/logs"); },
         [](int) {
             ASSERT_EQ(mount("gwtest", "/tmp/up", "tmpfs", 0, nullptr), 0);
             make_dir("/tmp/up/logs");
         },
         [](int) { ASSERT_EQ(umount2("/tmp/up", MNT_DETACH), 0); }},
        {"its folder's link re-pointed", "/tmp/link/iotlog",
         [] {
             make_dir("/tmp/d0");
             make_dir("/tmp/d1");
             ASSERT_EQ(symlink("d0", "/tmp/link"), 0); // relative and absolute both
         },
         [](int i) {
             unlink("/tmp/link.new");
             ASSERT_EQ(symlink(i % 2 ? "../tmp/d0" : "/tmp/d1", "/tmp/link.new"), 0);
             ASSERT_EQ(rename("/tmp/link.new", "/tmp/link"), 0);
         },
         [](int) {}},
        {"a folder above renamed and made anew", "/tmp/top/sub/iotlog",
         [] { make_dir("/tmp/top"); make_dir("/tmp/top/sub"); },
         [](int i) {
             ASSERT_EQ(rename("/tmp/top", ("/tmp/top." + std::to_string(i)).c_str()), 0);
             make_dir("/tmp/top");
             make_dir("/tmp/top/sub");
         },
         [](int) {}},
    };
    for (const Case &c : cases) {
        c.set_up();
        log_setup("corvane", c.path.c_str(), 5);
        loggers threads;
        int wrong = 0;
        std::string first_wrong;
        for (int i = 0; i < rounds && !HasFatalFailure(); i++) {
            const std::string before = "before" + std::to_string(i) + "\n",
                              after = "after" + std::to_string(i) + "\n";
            log_printf(1, "%s", before.c_str());
            // Settled: the file's own making is no longer news to the watch.
            threads.wait_for_two_more();
            log_printf(1, "%s", before.c_str());
            c.change(i);
            log_printf(1, "%s", after.c_str());
            // The path names another file now: the text is there, and the
            // text before it is not.
            if (!holds(c.path, after) || holds(c.path, before)) {
                if (!wrong++)
                    first_wrong = "round " + std::to_string(i);
            }
            c.undo(i);
        }
        EXPECT_EQ(wrong, 0) << c.what << ": the next text went to a file the path no longer names, first in "
                            << first_wrong << " of " << rounds;
    }
}

// The ".log" flag is also the file its texts go to: removed while threads
// log to it, just after it was made (so that some thread chose it and has
// not opened it yet), it never comes back; on every CPU and on one, where
// a thread is stopped at any point of a text.
TEST_F(LogTarget, RemovedDotLogFlagStaysRemoved) {
    remove_file("/tmp/corvane_log");
    cpu_set_t all, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    // The texts after a removal go to standard output: kept out of the
    // test's own.
    fflush(stdout);
    const int saved = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(null_fd, 0);
    dup2(null_fd, 1);
    close(null_fd);
    const int rounds = 300;
    int back[2] = {};
    std::minstd_rand random(7);
    for (int pass = 0; pass < 2; pass++) {
        // Threads made now take the affinity.
        ASSERT_EQ(sched_setaffinity(0, sizeof all, pass ? &one : &all), 0);
        loggers threads;
        for (int i = 0; i < rounds; i++) {
            put_file("/tmp/corvane.log", "");
            // A few microseconds, a different number each round.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 40);
            while (std::chrono::steady_clock::now() < until)
                ;
            unlink("/tmp/corvane.log");
            threads.wait_for_two_more();
            struct stat st;
            back[pass] += lstat("/tmp/corvane.log", &st) == 0;
            unlink("/tmp/corvane.log");
        }
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    sched_setaffinity(0, sizeof all, &all);
    remove_file("/tmp/corvane.log");
    EXPECT_EQ(back[0], 0) << "on every CPU the removed flag came back in " << back[0] << " of " << rounds << " rounds";
    EXPECT_EQ(back[1], 0) << "on one CPU the removed flag came back in " << back[1] << " of " << rounds << " rounds";
}
