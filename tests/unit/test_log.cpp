#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <ctime>
#include <cwchar>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "core/log_target.h"
#include "core/process_util.h"
#include "core/queue_contract.h"
#include "tests/unit/test_util.h"

namespace {

// Flag files hold one newline; a file target keeps it ahead of the lines.
void touch(const char *p) { put_file(p, "\n"); }

const char *kFlags[] = {"/tmp/corvane_log",  "/tmp/corvane_console", "/mnt/config/config/corvane_console",
                        "/tmp/corvane_pts0", "/tmp/corvane_pts1",    "/tmp/corvane_pts2",
                        "/tmp/corvane.log"};

// Every test starts with corvane's names, level 5 and no flag file.
struct Log : ::testing::Test {
    void SetUp() override {
        log_setup("corvane", "/var/log/iotlog", 5);
        clear();
    }
    void TearDown() override {
        clear();
        log_level = 5;
    }
    static void clear() {
        for (const char *f : kFlags)
            remove_file(f);
        remove_file("/var/log/iotlog");
    }
};

// A datagram socket at /dev/log, never read unless the test does; -1 when
// it cannot be had.
int bind_dev_log() {
    unlink("/dev/log");
    const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/dev/log");
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

} // namespace

TEST_F(Log, FlagFilesChooseTargetInFixedOrder) {
    struct Case {
        std::vector<const char *> flags;
        const char *target;
    } cases[] = {
        {{}, ""},
        {{"/tmp/corvane_log", "/tmp/corvane_pts0", "/tmp/corvane.log"}, "/var/log/iotlog"},
        {{"/tmp/corvane_log", "/tmp/corvane_console"}, "/var/log/iotlog"},
        {{"/tmp/corvane_console", "/tmp/corvane_pts0"}, "/dev/console"},
        {{"/mnt/config/config/corvane_console", "/tmp/corvane_pts0"}, "/dev/console"},
        {{"/mnt/config/config/corvane_console", "/tmp/corvane_pts1"}, "/dev/console"},
        {{"/tmp/corvane_pts0", "/tmp/corvane_pts1"}, "/dev/pts/0"},
        {{"/tmp/corvane_pts1", "/tmp/corvane_pts2"}, "/dev/pts/1"},
        {{"/tmp/corvane_pts2", "/tmp/corvane.log"}, "/dev/pts/2"},
        {{"/tmp/corvane.log"}, "/tmp/corvane.log"},
    };
    for (const Case &c : cases) {
        clear();
        std::string what;
        for (const char *f : c.flags) {
            touch(f);
            what += std::string(f) + " ";
        }
        char buf[256];
        EXPECT_STREQ(log_target_path(buf, sizeof buf), c.target) << what;
    }

    // Another program uses its own flag files and log file.
    clear();
    log_setup("quessen", "/var/log/quessenlog", 5);
    touch("/tmp/corvane_log");
    char buf[256];
    EXPECT_STREQ(log_target_path(buf, sizeof buf), "");
    touch("/tmp/quessen_log");
    EXPECT_STREQ(log_target_path(buf, sizeof buf), "/var/log/quessenlog");
    remove_file("/tmp/quessen_log");
}

TEST_F(Log, LinesAppendExactlyAsFormatted) {
    touch("/tmp/corvane_log");
    touch("/tmp/corvane_pts0");
    log_printf(5, "a%d\n", 1);
    log_printf(1, " ok");
    EXPECT_EQ(slurp("/var/log/iotlog"), "a1\n ok");

    clear();
    touch("/tmp/corvane.log");
    std::string big(3000, 'z'); // longer than any internal first buffer
    log_printf(3, "%s|", big.c_str());
    EXPECT_EQ(slurp("/tmp/corvane.log"), "\n" + big + "|");

    clear();
    testing::internal::CaptureStdout();
    log_printf(5, "to stdout %s\n", "x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout x\n");
}

// The stamps of syslog records and save-log lines are built by hand: they
// must match the formats they replace, padding and sign included.
TEST(AppendDecimal, MatchesPrintf) {
    const long values[] = {0, 7, -7, 10, 59, -10, 2026, 123456789, LONG_MIN, LONG_MAX};
    for (long v : values) {
        for (int width : {0, 1, 2, 3, 12})
            for (char pad : {' ', '0'}) {
                std::string got = "x";
                append_decimal(got, v, width, pad);
                char want[64];
                snprintf(want, sizeof want, pad == '0' ? "x%0*ld" : "x%*ld", width, v);
                EXPECT_EQ(got, want) << v << " width " << width << " pad '" << pad << "'";
            }
        char got[DECIMAL_MAX + 8];
        memset(got, 'Z', sizeof got);
        char *end = put_decimal(got, v);
        char want[64];
        snprintf(want, sizeof want, "%ld", v);
        EXPECT_EQ(std::string(got, end), want);
        EXPECT_EQ(*end, 'Z'); // no zero byte added
    }
}

// Each line is formatted once in the thread's buffer; a longer one is
// still written whole, to a file and to standard output.
TEST_F(Log, LinesLongerThanTheThreadsBufferWrittenWhole) {
    const std::string big(3 * line_buffer::SLOT_SIZE + 5, 'w');
    touch("/tmp/corvane.log");
    log_printf(5, "<%s|%d>\n", big.c_str(), 1);
    log_printf(5, "short\n");
    EXPECT_EQ(slurp("/tmp/corvane.log"), "\n<" + big + "|1>\nshort\n");

    clear();
    testing::internal::CaptureStdout();
    log_printf(5, "%s%s", big.c_str(), big.c_str());
    log_printf(5, "|%ld\n", LONG_MIN);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), big + big + "|" + std::to_string(LONG_MIN) + "\n");
}

// Standard output written by the program through stdio and not yet
// flushed goes out before the next log line, as it did when the lines
// went through stdio too.
TEST_F(Log, StdoutLinesKeepTheirPlaceAmongStdioOutput) {
    testing::internal::CaptureStdout();
    printf("A");
    log_printf(5, "B");
    printf("C\n");
    log_printf(5, "D\n");
    log_text(5, "E");
    fputs("F", stdout);
    log_text(5, "G\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AB" "C\nD\n" "EFG\n");
}

// Texts built while others are: each its own memory; long ones too.
TEST(LineBuffer, NestedTextsGetTheirOwnMemory) {
    line_buffer a, b(100), c(10), d(5 * line_buffer::SLOT_SIZE);
    const line_buffer *all[] = {&a, &b, &c, &d};
    for (int i = 0; i < 4; i++) {
        const line_buffer &x = *all[i];
        memset(x.data(), 'a' + i, x.size());
        for (int j = 0; j < 4; j++) {
            const line_buffer &y = *all[j];
            if (i != j) {
                EXPECT_TRUE(x.data() + x.size() <= y.data() || y.data() + y.size() <= x.data()) << i << "/" << j;
            }
        }
    }
    EXPECT_GE(d.size(), 5u * line_buffer::SLOT_SIZE);
    EXPECT_EQ(a.data()[a.size() - 1], 'a');
    c.renew(9000);
    memset(c.data(), 'c', 9000);
    EXPECT_EQ(b.data()[0], 'b');
}

// Kept per second, and per zone: a zone set by tzset() counts at once.
TEST(LocalTime, SameAsLocaltimeR) {
    const time_t now = time(nullptr);
    const time_t times[] = {now, now, now + 1, now, 0, 86399, 86400, 951782400, now - 3600, now - 3600};
    const char *old_tz = getenv("TZ");
    const std::string keep = old_tz ? old_tz : "";
    for (const char *zone : {"", "UTC+12", "UTC-12", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        if (zone[0]) {
            setenv("TZ", zone, 1);
            tzset();
        }
        for (time_t t : times) {
            struct tm want;
            ASSERT_NE(localtime_r(&t, &want), nullptr);
            const struct tm &got = local_time(t);
            EXPECT_EQ(std::make_tuple(got.tm_year, got.tm_mon, got.tm_mday, got.tm_hour, got.tm_min, got.tm_sec,
                                      got.tm_wday, got.tm_yday, got.tm_isdst, got.tm_gmtoff),
                      std::make_tuple(want.tm_year, want.tm_mon, want.tm_mday, want.tm_hour, want.tm_min,
                                      want.tm_sec, want.tm_wday, want.tm_yday, want.tm_isdst, want.tm_gmtoff))
                << zone << " " << t;
        }
    }
    if (old_tz)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(Log, BuiltTextWrittenAsPercentS) {
    testing::internal::CaptureStdout();
    log_text(5, "dump 01 AB \n");
    log_text(5, std::string("cut\0here", 8)); // "%s" ends at a zero byte
    log_text(5, std::string("\0x", 2));      // nothing before it: nothing written
    log_level = 4;
    log_text(5, "gated\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dump 01 AB \ncut");
}

TEST_F(Log, PtsTarget) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    ASSERT_STREQ(ptsname(master), "/dev/pts/0"); // fresh pts instance of the sandbox
    int keep = open("/dev/pts/0", O_RDWR | O_NOCTTY); // keeps the line open between writes
    touch("/tmp/corvane_pts0");
    log_printf(5, "on pts");
    struct pollfd p = {master, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char got[64] = {0};
    ssize_t n = read(master, got, sizeof got - 1);
    EXPECT_EQ(std::string(got, n > 0 ? n : 0), "on pts");
    close(keep);
    close(master);
}

TEST_F(Log, LevelGate) {
    touch("/tmp/corvane.log");
    struct {
        int level, threshold;
        bool written;
    } cases[] = {{5, 5, true}, {4, 5, false}, {6, 5, true}, {0, 1, false}, {1, 1, true}, {8, 9, false}};
    for (auto &c : cases) {
        touch("/tmp/corvane.log");
        log_level = c.level;
        log_printf(c.threshold, "x");
        EXPECT_EQ(slurp("/tmp/corvane.log"), c.written ? "\nx" : "\n") << c.level << "/" << c.threshold;
    }
}

TEST_F(Log, NeverFollowsSymlinkUnderTmp) {
    put_file("/tmp/victim", "keep");
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/corvane.log"), 0);
    log_printf(1, "lost\n");
    EXPECT_EQ(slurp("/tmp/victim"), "keep");
    unlink("/tmp/victim");
}

// Without a question of its own, the next line written once a flag
// file's events have been delivered goes where the flag files now say,
// for a single change and for a quick pair in either order.
TEST_F(Log, FlagChangeMovesTheNextLineOnceDelivered) {
    const char *flag = "/tmp/corvane_log";
    auto file_of = [](bool log_flag) { return log_flag ? "/var/log/iotlog" : "/tmp/corvane.log"; };
    auto make = [flag] { std::ofstream(flag) << "\n"; };
    auto remove = [flag] { unlink(flag); };
    const flag_change cases[] = {
        {"made", false, make, true},
        {"removed", true, remove, false},
        {"made and removed", false, [&] { make(); remove(); }, false},
        {"removed and made", true, [&] { remove(); make(); }, true},
    };
    for (const flag_change &c : cases) {
        put_file("/tmp/corvane.log", ""); // the target while the flag is absent
        remove_file("/var/log/iotlog");
        if (c.before)
            touch(flag);
        else
            remove_file(flag);
        log_printf(5, "before\n");
        ASSERT_NE(slurp(file_of(c.before)).find("before\n"), std::string::npos) << c.what;
        watch_arm();
        c.change();
        ASSERT_TRUE(watch_delivered()) << c.what;
        log_printf(5, "after\n");
        EXPECT_NE(slurp(file_of(c.after)).find("after\n"), std::string::npos) << c.what;
        EXPECT_EQ(slurp(file_of(!c.after)).find("after\n"), std::string::npos) << c.what;
    }
    remove_file(watch_marker());
}

// The log file stays open between lines; a rotation, removal or
// replacement is seen by the next line once delivered, a truncation at
// once, and a link planted in its place is never followed.
TEST_F(Log, KeptLogFileFollowsItsName) {
    const char *log = "/var/log/iotlog", *old = "/var/log/iotlog.1", *victim = "/tmp/victim";
    touch("/tmp/corvane_log");
    struct Case {
        const char *what;
        std::function<void()> change;
        const char *log_after, *old_after;
    } cases[] = {
        {"rotated by a rename", [&] { rename(log, old); }, "B\n", "A\n"},
        {"rotated, a new file made", [&] { rename(log, old); std::ofstream(log) << "new\n"; }, "new\nB\n", "A\n"},
        {"removed", [&] { unlink(log); }, "B\n", ""},
        {"replaced by a rename", [&] { std::ofstream(old) << "R\n"; rename(old, log); }, "R\nB\n", ""},
        {"truncated in place", [&] { ASSERT_EQ(truncate(log, 0), 0); }, "B\n", ""},
        {"replaced by a link", [&] { unlink(log); ASSERT_EQ(symlink(victim, log), 0); }, "keep", ""},
    };
    for (const Case &c : cases) {
        remove_file(log);
        remove_file(old);
        put_file(victim, "keep");
        log_printf(1, "A\n");
        ASSERT_EQ(slurp(log), "A\n") << c.what;
        watch_arm();
        c.change();
        ASSERT_TRUE(watch_delivered()) << c.what;
        log_printf(1, "B\n");
        EXPECT_EQ(slurp(log), c.log_after) << c.what;
        EXPECT_EQ(slurp(old), c.old_after) << c.what;
        EXPECT_EQ(slurp(victim), "keep") << c.what;
    }
    remove_file(log);
    remove_file(old);
    remove_file(victim);
    remove_file(watch_marker());
}

TEST(LogEvent, SyslogRecordBlanksInACopy) {
    const int s = bind_dev_log();
    ASSERT_GE(s, 0);

    char text[] = "say \"hi\"\nit's\rdone";
    EXPECT_EQ(log_event("corvane", text), 0);
    EXPECT_STREQ(text, "say \"hi\"\nit's\rdone"); // the caller's text is unchanged

    struct pollfd p = {s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char rec[512] = {0};
    ssize_t n = recv(s, rec, sizeof rec - 1, 0);
    ASSERT_GT(n, 0);
    std::string r(rec, n);
    EXPECT_EQ(r.rfind("<14>", 0), 0u) << r; // LOG_USER | LOG_INFO
    EXPECT_NE(r.find("iotevent"), std::string::npos) << r;
    EXPECT_NE(r.find("corvane: say  hi  it s done"), std::string::npos) << r;
    EXPECT_EQ(r.find('\n'), std::string::npos);
    close(s);
    unlink("/dev/log");
}

namespace {
struct Queue : ::testing::Test {
    static constexpr key_t kKey = 4711;
    void TearDown() override {
        int id = msgget(kKey, 0666);
        if (id >= 0)
            msgctl(id, IPC_RMID, nullptr);
    }
    static msqid_ds stat_of(key_t k) {
        msqid_ds ds{};
        msgctl(msgget(k, 0666), IPC_STAT, &ds);
        return ds;
    }
};
} // namespace

TEST_F(Queue, SetSizeNeedsAnExistingQueue) {
    EXPECT_EQ(queue_set_size(kKey, 8000), -1);
    EXPECT_LT(msgget(kKey, 0666), 0); // not created
    ASSERT_GE(msgget(kKey, IPC_CREAT | 0666), 0);
    // (Sizes above the system's msgmnb need CAP_SYS_RESOURCE, which the
    // test machines may lack; the rule is the same.)
    EXPECT_EQ(queue_set_size(kKey, 8000), 0);
    EXPECT_EQ(stat_of(kKey).msg_qbytes, 8000u);
    EXPECT_EQ(queue_set_size(kKey, 3000), 0);
    EXPECT_EQ(stat_of(kKey).msg_qbytes, 3000u);
}

TEST_F(Queue, HasRoomCreatesAndNeverWraps) {
    EXPECT_EQ(queue_has_room(kKey, 10), 0); // created on the way
    ASSERT_GE(msgget(kKey, 0666), 0);
    ASSERT_EQ(queue_set_size(kKey, 100), 0);
    EXPECT_EQ(queue_has_room(kKey, 99), 0);
    EXPECT_EQ(queue_has_room(kKey, 100), -1); // needs size < free bytes

    queue_msg m{};
    m.mtype = 1;
    memset(m.mtext, 'a', 60);
    ASSERT_EQ(msgsnd(msgget(kKey, 0666), &m, 60, IPC_NOWAIT), 0);
    EXPECT_EQ(queue_has_room(kKey, 39), 0);
    EXPECT_EQ(queue_has_room(kKey, 40), -1);
    // Limit lowered below the bytes already queued: no room at all.
    ASSERT_EQ(queue_set_size(kKey, 50), 0);
    EXPECT_EQ(queue_has_room(kKey, 0), -1);
    EXPECT_EQ(queue_has_room(kKey, 1), -1);
}

TEST(Utilities, EnsureStdFds) {
    pid_t child = fork();
    if (child == 0) {
        close(0);
        close(2);
        ensure_std_fds();
        int fd = open("/dev/null", O_RDONLY); // lands above 2 now
        _exit(fcntl(0, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1 && fd > 2 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// Each change made by a call that has returned moves the very next line,
// without waiting for the watch's own thread: the log file removed,
// renamed or replaced, and the flag file made or removed, many times over.
TEST_F(Log, NextLineFollowsEachChangeAtOnce) {
    const char *log = "/var/log/iotlog", *old = "/var/log/iotlog.1", *flag = "/tmp/corvane_log",
               *dot = "/tmp/corvane.log";
    const int rounds = 2000;
    struct Case {
        const char *what;
        std::function<void()> change;
        std::string log_after, old_after; // "B" stands for the line written after
    } cases[] = {
        {"removed", [&] { unlink(log); }, "B", ""},
        {"renamed", [&] { rename(log, old); }, "B", "A"},
        {"replaced", [&] { put_file(old, "R"); rename(old, log); }, "RB", ""},
    };
    touch(flag);
    for (const Case &c : cases) {
        int wrong = 0;
        for (int i = 0; i < rounds; i++) {
            unlink(old);
            unlink(log);
            log_printf(1, "A");
            c.change();
            log_printf(1, "B");
            wrong += slurp(log) != c.log_after || slurp(old) != c.old_after;
        }
        EXPECT_EQ(wrong, 0) << c.what << ": lines lost or misplaced in " << rounds << " rounds";
    }
    unlink(old);

    // Without the flag the lines go to the ".log" file.
    put_file(dot, "");
    unlink(log);
    std::string to_log, to_dot;
    for (int i = 0; i < rounds; i++) {
        close(open(flag, O_WRONLY | O_CREAT, 0644));
        log_printf(1, "m%d\n", i);
        to_log += "m" + std::to_string(i) + "\n";
        unlink(flag);
        log_printf(1, "r%d\n", i);
        to_dot += "r" + std::to_string(i) + "\n";
    }
    EXPECT_TRUE(slurp(log) == to_log) << "a line after the flag was made went elsewhere";
    EXPECT_TRUE(slurp(dot) == to_dot) << "a line after the flag was removed went elsewhere";
}

// A log daemon that does not read holds the send of a record: the lines
// written before it are out while the send waits, and none is lost once
// the daemon reads again.
TEST_F(Log, LinesBeforeAWaitingSyslogRecordAreOut) {
    const int s = bind_dev_log();
    ASSERT_GE(s, 0);
    // Fill the daemon's queue from a socket of our own: the next record
    // sent there waits until the daemon reads.
    const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/dev/log");
    ASSERT_EQ(0, connect(filler, reinterpret_cast<sockaddr *>(&a), sizeof a));
    int queued = 0;
    while (send(filler, "f", 1, 0) == 1) queued++;
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
    ASSERT_GT(queued, 0);
    close(filler);

    touch("/tmp/corvane_log");
    const char *log = "/var/log/iotlog";
    std::atomic<bool> sent{false};
    std::thread step([&] {
        log_printf(5, "request\n");
        log_event("corvane", "sent");
        sent = true;
        log_printf(5, "answer\n");
    });

    bool seen = false;
    for (int i = 0; i < 1000 && !seen; i++) { // 10 s
        seen = slurp(log) == "request\n";
        if (!seen) usleep(10000);
    }
    EXPECT_TRUE(seen) << "the line is not out while the record waits: " << slurp(log);
    EXPECT_FALSE(sent.load()) << "the record went while nobody read";

    // The daemon reads: the filler, then the record that waited.
    std::string record;
    for (int got = 0; record.empty();) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) break;
        char b[4096];
        const ssize_t n = recv(s, b, sizeof b, 0);
        if (n <= 0) break;
        if (++got > queued) record.assign(b, size_t(n));
    }
    // Gone: a send still waiting, if any, fails rather than hang the test.
    unlink("/dev/log");
    close(s);
    step.join();
    EXPECT_NE(record.find("iotevent: corvane: sent"), std::string::npos) << record;
    EXPECT_EQ(slurp(log), "request\nanswer\n");
}
