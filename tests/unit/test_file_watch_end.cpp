// Once the thread applying the watch events has ended, nothing it had
// answered stays cached: the log target's flag choice and the answers of
// known_files ask the file system again, every time. A process of its
// own: the thread cannot come back.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/file_watch.h"
#include "core/log.h"
#include "tests/unit/test_util.h"

namespace {
void make(const char *p) { close(open(p, O_WRONLY | O_CREAT, 0644)); }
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

    file_watch_end_thread();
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
