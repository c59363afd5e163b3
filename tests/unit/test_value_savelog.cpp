/*
 * Tests the save log: save_query_log appends "stamp,name,value,ok|fail" lines to /var/log/save_log
 * and, in some modes, to a dated file in the configured directory. save_publish_log appends
 * payloads to that dated file. savelog_configure sets the mode and directory; in mode 0 only RTU
 * and TCP query lines are written, with no dated file or last_date. The tests cover line shapes
 * and the local-time stamp, and that last_date replaces a symlink rather than writing through it.
 * They also cover payload limits, held-open files that follow removal, renaming and the date,
 * order against the library's own log, and whole lines from concurrent writers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "core/savelog.h"
#include "test_values_helpers.h"

namespace {

// The path of today's dated file, "dir/YYYY-MM-DD" zero-padded from local time, so a TZ change can
// move it to another day.
std::string today(const char *dir) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char p[256];
    snprintf(p, sizeof p, "%s/%04d-%02d-%02d", dir, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return p;
}

// lstat is used so that a dangling symlink still counts as existing.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

class SaveLog : public ::testing::Test {
  protected:
    // Every test starts with no save files, dated directories, last_date or deep test directory
    // under /var/log.
    void SetUp() override {
        for (const char *p : {"/var/log/save", "/var/log/save_log", "/var/log/last_date", "/var/log/deep"})
            std::filesystem::remove_all(p);
        list = cmd_list_new();
    }
    void TearDown() override {
        cmd_list_free(list);
        // Mode 0 and the default directory are restored after each test, so the next test starts
        // from them.
        savelog_configure(0, SAVELOG_DEFAULT_DIR);
    }
    // An entry of the given type and name whose stored value text is value; it is added to list.
    cmd_entry *make(int type, const char *name, const char *value) {
        vt::entry_def s;
        s.type = type;
        s.name = name;
        cmd_entry *e = vt::add_entry(list, s);
        set_query_value(e, value);
        return e;
    }
    cmd_list list = nullptr;
};

// Runs of digits collapsed to one "d": "2026-2-3-9:7:5," gives "d-d-d-d:d:d,".
std::string shape(const std::string &s) {
    std::string out;
    for (char c : s) {
        bool digit = c >= '0' && c <= '9';
        if (digit && !out.empty() && out.back() == 'd')
            continue;
        out += digit ? 'd' : c;
    }
    return out;
}
// True when the line begins with a date-and-time stamp and its comma, whatever the digits.
bool has_prefix(const std::string &line) { return shape(line).rfind("d-d-d-d:d:d,", 0) == 0; }

TEST_F(SaveLog, QueryOutcomes) {
    savelog_configure(0, SAVELOG_DEFAULT_DIR);
    // In mode 0 only the RTU and TCP entries give lines; the custom, SNMP and null entries are
    // skipped, and a second argument of 0 marks the line fail.
    save_query_log(make(TYPE_RTU, "Temp", "query fail."), 0);
    save_query_log(make(TYPE_TCP, "Flow", "12"), 1);
    save_query_log(make(TYPE_CUST, "Cmd", "1"), 1);
    save_query_log(make(TYPE_SNMP, "Oid", "1"), 1);
    save_query_log(nullptr, 1);
    std::string all = vt::slurp("/var/log/save_log");
    std::vector<std::string> lines;
    // Lines are split with their newline kept, so text after the last newline would not count as a
    // line.
    for (size_t p = 0, q; (q = all.find('\n', p)) != std::string::npos; p = q + 1)
        lines.push_back(all.substr(p, q - p + 1));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(has_prefix(lines[0])) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].find(',') + 1), "Temp,query fail.,fail\n");
    EXPECT_EQ(lines[1].substr(lines[1].find(',') + 1), "Flow,12,ok\n");
    // switched off: no daily file and no last_date
    EXPECT_FALSE(exists("/var/log/save"));
    EXPECT_FALSE(exists("/var/log/last_date"));

    savelog_configure(99, SAVELOG_DEFAULT_DIR); // publishing off, query lines still saved
    save_query_log(make(TYPE_ASCII, "Level", "3"), 1);
    EXPECT_NE(vt::slurp(today("/var/log/save")).find(",Level,3,ok\n"), std::string::npos);
    // last_date holds two digit runs joined by a dot, then a newline, 16 bytes in all.
    std::string ld = vt::slurp("/var/log/last_date");
    EXPECT_EQ(shape(ld), "d.d\n");
    EXPECT_EQ(ld.size(), 16u);
}

// The stamp is the local time as "%d-%d-%d-%d:%d:%d," wrote it, the
// same for every line of a second.
TEST_F(SaveLog, StampIsTheLocalTimeOfTheLine) {
    savelog_configure(1, SAVELOG_DEFAULT_DIR);
    // The three lines must fall within one second to share a stamp; after five retries the check
    // runs anyway.
    for (int tries = 0;; tries++) {
        std::filesystem::remove_all("/var/log/save_log");
        std::filesystem::remove_all("/var/log/save");
        const time_t before = time(nullptr);
        save_query_log(make(TYPE_TCP, "S", "1"), 1);
        save_publish_log("[ 3 ]", 5);
        save_query_log(make(TYPE_TCP, "T", "2"), 0);
        if (time(nullptr) != before && tries < 5)
            continue; // a second began meanwhile
        struct tm t;
        localtime_r(&before, &t);
        char stamp[64];
        snprintf(stamp, sizeof stamp, "%d-%d-%d-%d:%d:%d,", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                 t.tm_min, t.tm_sec);
        const std::string s = stamp;
        // save_log holds only query lines, while the dated file also holds the payload between
        // them, in call order.
        EXPECT_EQ(vt::slurp("/var/log/save_log"), s + "S,1,ok\n" + s + "T,2,fail\n");
        EXPECT_EQ(vt::slurp(today("/var/log/save")), s + "S,1,ok\n" + s + "[ 3 ]\n" + s + "T,2,fail\n");
        break;
    }
}

TEST_F(SaveLog, LastDateIsReplacedNotWrittenThrough) {
    savelog_configure(1, SAVELOG_DEFAULT_DIR);
    vt::touch("/var/log/victim");
    // last_date is first made a symlink to another file; the write must replace the link with a
    // regular file and leave the target empty.
    symlink("/var/log/victim", "/var/log/last_date");
    save_query_log(make(TYPE_RTU, "T", "1"), 1);
    struct stat st;
    ASSERT_EQ(lstat("/var/log/last_date", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(vt::slurp("/var/log/victim"), "");
    // no temporary file left behind
    for (const auto &d : std::filesystem::directory_iterator("/var/log"))
        EXPECT_EQ(d.path().filename().string().find(".last_date."), std::string::npos);
}

TEST_F(SaveLog, Payloads) {
    // Mode 0 writes no payloads at all.
    savelog_configure(0, SAVELOG_DEFAULT_DIR);
    save_publish_log("[ 1 ]", 5);
    EXPECT_FALSE(exists("/var/log/save"));

    savelog_configure(1, "/var/log/deep/er/save"); // created with its parents
    save_publish_log("[ { \"id\": \"A\" } ]", 17);
    // Null payloads and zero lengths add nothing; unlike the "[" payload, "{ }" is written as
    // spaced hex bytes, "7B 20 7D ".
    save_publish_log("{ }", 3);
    save_publish_log(nullptr, 3);
    save_publish_log("x", 0);
    std::string f = vt::slurp(today("/var/log/deep/er/save"));
    std::vector<std::string> lines;
    for (size_t p = 0, q; (q = f.find('\n', p)) != std::string::npos; p = q + 1)
        lines.push_back(f.substr(p, q - p + 1));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(has_prefix(lines[0])) << lines[0];
    EXPECT_EQ(lines[0].substr(lines[0].find(',') + 1), "[ { \"id\": \"A\" } ]\n");
    EXPECT_EQ(lines[1].substr(lines[1].find(',') + 1), "7B 20 7D \n");
    // at most 1500 bytes of a payload
    std::string big = "[" + std::string(2000, 'x');
    // The payload is 2001 bytes, but the line must hold only its first 1500.
    save_publish_log(big.c_str(), static_cast<int>(big.size()));
    f = vt::slurp(today("/var/log/deep/er/save"));
    EXPECT_NE(f.find("," + big.substr(0, 1500) + "\n"), std::string::npos);
    // directory removed while running: made again on the next line
    std::filesystem::remove_all("/var/log/deep");
    save_publish_log("[ 2 ]", 5);
    EXPECT_NE(vt::slurp(today("/var/log/deep/er/save")).find(",[ 2 ]\n"), std::string::npos);
}

// The files stay open between lines: a removed or replaced file, and a
// new day, still get the next line in the file the path names.
TEST_F(SaveLog, HeldFilesFollowRemovalReplacementAndTheDate) {
    savelog_configure(1, SAVELOG_DEFAULT_DIR);
    save_query_log(make(TYPE_TCP, "A", "1"), 1);
    // The path is unlinked while the file is held open; the next line must start a new file there,
    // and the "A" line goes with the old file.
    unlink("/var/log/save_log");
    save_query_log(make(TYPE_TCP, "B", "2"), 1);
    EXPECT_EQ(vt::slurp("/var/log/save_log").find(",A,"), std::string::npos);
    EXPECT_NE(vt::slurp("/var/log/save_log").find(",B,2,ok\n"), std::string::npos);

    // A file renamed over the path replaces the held one in the same way.
    vt::touch("/var/log/save_log.new");
    ASSERT_EQ(0, rename("/var/log/save_log.new", "/var/log/save_log"));
    save_query_log(make(TYPE_TCP, "C", "3"), 1);
    std::string f = vt::slurp("/var/log/save_log");
    EXPECT_EQ(f.find(",B,"), std::string::npos);
    EXPECT_NE(f.find(",C,3,ok\n"), std::string::npos);
    // Removing the whole directory makes the next line recreate it and today's file.
    std::filesystem::remove_all("/var/log/save");
    save_query_log(make(TYPE_TCP, "D", "4"), 1);
    EXPECT_NE(vt::slurp(today("/var/log/save")).find(",D,4,ok\n"), std::string::npos);

    // Twelve hours either side of UTC are always two days.
    const char *old_tz = getenv("TZ");
    const std::string keep = old_tz ? old_tz : "";
    std::string days[2];
    // In POSIX TZ notation these zones lie 24 hours apart, so their local dates always differ;
    // each line must land in its own zone's day file.
    const char *zones[2] = {"UTC+12", "UTC-12"};
    for (int i = 0; i < 2; i++) {
        setenv("TZ", zones[i], 1);
        tzset();
        days[i] = today("/var/log/save");
        save_query_log(make(TYPE_TCP, zones[i], "5"), 1);
    }
    // TZ is restored so that later tests see the process's original zone.
    if (old_tz)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    ASSERT_NE(days[0], days[1]);
    EXPECT_NE(vt::slurp(days[0]).find(",UTC+12,5,ok\n"), std::string::npos);
    EXPECT_EQ(vt::slurp(days[0]).find("UTC-12"), std::string::npos);
    EXPECT_NE(vt::slurp(days[1]).find(",UTC-12,5,ok\n"), std::string::npos);
}

// Renamed while lines are written, the save log and the day's file get
// nothing more: the next line goes to a new file at the path, at once.
TEST_F(SaveLog, RenamedFilesGetNoMoreLines) {
    savelog_configure(1, SAVELOG_DEFAULT_DIR);
    cmd_entry *a = make(TYPE_TCP, "A", "1"), *b = make(TYPE_TCP, "B", "2");
    int wrong = 0;
    // Each round renames both files after line A; line B must then start a new file at the path
    // while A stays alone in the ".old" copy, and every miss is counted in wrong.
    for (int i = 0; i < 2000; i++) {
        // the day may turn while the rounds run
        const std::string day = today("/var/log/save");
        save_query_log(a, 1);
        for (const std::string &p : {std::string("/var/log/save_log"), day})
            rename(p.c_str(), (p + ".old").c_str());
        save_query_log(b, 1);
        for (const std::string &p : {std::string("/var/log/save_log"), day}) {
            const std::string now = vt::slurp(p), old = vt::slurp(p + ".old");
            wrong += now.find(",A,") != std::string::npos || now.find(",B,2,ok\n") == std::string::npos ||
                     old.find(",B,") != std::string::npos || old.find(",A,1,ok\n") == std::string::npos;
            unlink(p.c_str());
            unlink((p + ".old").c_str());
        }
    }
    EXPECT_EQ(wrong, 0) << "lines lost or in the renamed file";
}

// The save log locked by another writer holds the step back: its lines
// written so far are in the log while it waits.
TEST_F(SaveLog, HeldLinesGoOutBeforeTheFileLock) {
    // LogCapture sends the library's log to /var/log/iotlog at level 5, which text() reads back.
    LogCapture cap;
    save_query_log(make(TYPE_TCP, "A", "1"), 1); // the file exists
    // A second descriptor takes an exclusive flock on save_log, so the step's save_query_log
    // blocks until the lock is released.
    const int other = open("/var/log/save_log", O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(0, flock(other, LOCK_EX));
    cmd_entry *e = make(TYPE_TCP, "B", "2");
    std::thread step([e] {
        log_printf(5, "answer\n");
        save_query_log(e, 1);
        log_printf(5, "after\n");
    });
    bool seen = false;
    // Polls up to 500 times, 10 ms apart (about 5 s), for "answer" to stand alone in the log while
    // the step is blocked.
    for (int i = 0; i < 500 && !seen; i++) {
        seen = cap.text() == "answer\n";
        if (!seen)
            usleep(10000);
    }
    EXPECT_TRUE(seen) << "the line written before the lock is not out while the step waits";
    flock(other, LOCK_UN);
    step.join();
    close(other);
    // Once unlocked, the step finishes: "after" follows "answer", and the B line reaches save_log.
    EXPECT_EQ(cap.text(), "answer\nafter\n");
    EXPECT_NE(vt::slurp("/var/log/save_log").find(",B,2,ok\n"), std::string::npos);
}

TEST_F(SaveLog, NullTextsAndConcurrentLines) {
    savelog_configure(1, SAVELOG_DEFAULT_DIR);
    cmd_entry *e = make(TYPE_RTU, "N", "1");
    // A null stored value is written as "(null)".
    free(e->query_value);
    e->query_value = nullptr;
    save_query_log(e, 0);
    EXPECT_NE(vt::slurp("/var/log/save_log").find(",N,(null),fail\n"), std::string::npos);

    // lines of concurrent writers never interleave
    unlink("/var/log/save_log");
    std::string value(300, 'v');
    cmd_entry *w = make(TYPE_RTU, "W", value.c_str());
    std::vector<std::thread> ts;
    // Four threads each write 50 lines with a 300-byte value; all 200 lines must come out whole.
    for (int i = 0; i < 4; i++)
        ts.emplace_back([w] {
            for (int k = 0; k < 50; k++)
                save_query_log(w, 1);
        });
    for (auto &t : ts)
        t.join();
    std::string all = vt::slurp("/var/log/save_log");
    size_t n = 0;
    for (size_t p = 0, q; (q = all.find('\n', p)) != std::string::npos; p = q + 1, n++)
        EXPECT_EQ(all.substr(p, q - p + 1).substr(all.substr(p, q - p).find(',') + 1), "W," + value + ",ok\n");
    EXPECT_EQ(n, 200u);
}

TEST(UtcTimestamp, Format) {
    char out[256];
    // get_utc_timestamp fills a "YYYY-MM-DDTHH:MM:SSZ" shape of 20 characters and returns 0, and
    // it returns -1 for a null buffer.
    ASSERT_EQ(get_utc_timestamp(out), 0);
    EXPECT_EQ(shape(out), "d-d-dTd:d:dZ") << out;
    EXPECT_EQ(strlen(out), 20u);
    EXPECT_EQ(get_utc_timestamp(nullptr), -1);
}

} // namespace
