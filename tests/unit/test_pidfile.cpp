// The single-instance guard: a live instance blocks, anything else found in
// the pid file is stale and replaced with one log line.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/pidfile.h"
#include "tests/unit/test_util.h"

namespace {

// A fixed path under /var/run, so the test needs write access there. SetUp and TearDown unlink it
// around every case.
const char *const PATH = "/var/run/unit_pidfile.pid";
// Passed to pidfile_claim as the program to match. Forked copies keep this name, so they count as
// live instances.
const char *const SELF = "unit_pidfile"; // this test's executable

// collect stores each reported line, and the cases check both the number of lines and their exact
// text.
std::vector<std::string> g_lines;
void collect(const char *line) { g_lines.push_back(line); }

// This is exactly what a successful claim must write: the decimal pid and a newline.
std::string own_pid_line() { return std::to_string(getpid()) + "\n"; }

// Children this test made, ended and reaped at the end of each case.
struct Children {
    std::vector<pid_t> pids;
    // Kills and reaps every recorded child, zombies included, so no process outlives the case.
    // gone() children are never recorded because they are already reaped.
    ~Children() {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    // The child sits in pause forever, still running this test executable, so a pid file naming it
    // must block the claim.
    pid_t waiting_copy() { // a live process of this very program
        pid_t p = fork();
        if (p == 0) {
            for (;;)
                pause();
        }
        pids.push_back(p);
        return p;
    }
    // Polls up to 200 × 10 ms, about 2 s, until the child is seen as sleep. Before exec the pid
    // still looks like this program, and the claim would answer PIDFILE_RUNNING instead of
    // treating the pid as stale.
    pid_t other_program() {
        pid_t p = fork();
        if (p == 0) {
            execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
            // Reached only if exec fails. _exit skips the parent's exit handlers in the child.
            _exit(127);
        }
        pids.push_back(p);
        // Until exec is done the child is still a copy of this program.
        for (int i = 0; i < 200 && !pidfile_process_is(p, "sleep"); i++)
            usleep(10000);
        return p;
    }
    pid_t zombie() {
        pid_t p = fork();
        if (p == 0)
            _exit(0);
        pids.push_back(p);
        siginfo_t info;
        // WNOWAIT collects the exit without reaping, so the pid stays a zombie. The claim must
        // treat it as stale, not live.
        waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT); // ended, not reaped
        return p;
    }
    // Already reaped, so the pid it returns names no process at the time of the check.
    static pid_t gone() {
        pid_t p = fork();
        if (p == 0)
            _exit(0);
        waitpid(p, nullptr, 0);
        return p;
    }
};

class PidFile : public ::testing::Test {
  protected:
    // Clears captured lines and removes any leftover file, so each case starts with no pid file.
    void SetUp() override {
        g_lines.clear();
        unlink(PATH);
    }
    void TearDown() override { unlink(PATH); }
};

TEST_F(PidFile, NoFileIsClaimedSilently) {
    EXPECT_EQ(pidfile_claim(PATH, SELF, collect), PIDFILE_CLAIMED);
    EXPECT_EQ(slurp(PATH), own_pid_line());
    struct stat st;
    ASSERT_EQ(lstat(PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(PidFile, LiveInstanceBlocksAndKeepsItsFile) {
    Children kids;
    std::string text = std::to_string(kids.waiting_copy()) + "\n";
    put_file(PATH, text);
    EXPECT_EQ(pidfile_claim(PATH, SELF, collect), PIDFILE_RUNNING);
    EXPECT_EQ(slurp(PATH), text);
    EXPECT_TRUE(g_lines.empty());
}

// Each case writes some content, then expects a successful claim, the file holding our pid, and
// exactly one log line. When the content is a pid, the line names it: "1\n" gives "stale pid file
// /var/run/unit_pidfile.pid (pid 1) replaced".
TEST_F(PidFile, StaleFilesAreReplacedWithOneLine) {
    struct Case {
        const char *what;
        std::function<std::string(Children &)> content; // of the file found
        bool names_pid;
    };
    const std::vector<Case> cases = {
        {"process gone", [](Children &) { return std::to_string(Children::gone()) + "\n"; }, true},
        {"another program", [](Children &k) { return std::to_string(k.other_program()) + "\n"; }, true},
        {"pid 1", [](Children &) { return std::string("1\n"); }, true},
        {"ended, not reaped", [](Children &k) { return std::to_string(k.zombie()) + "\n"; }, true},
        {"this very process", [](Children &) { return own_pid_line(); }, true},
        {"empty", [](Children &) { return std::string(); }, false},
        {"no number", [](Children &) { return std::string("corvane\n"); }, false},
        {"number then junk", [](Children &) { return std::string("12x\n"); }, false},
        {"beyond pid range", [](Children &) { return std::string("99999999999\n"); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Children kids;
        g_lines.clear();
        // Children made here stay alive until kids is destroyed at the end of the iteration, which
        // is after the claim.
        std::string text = c.content(kids);
        put_file(PATH, text);
        EXPECT_EQ(pidfile_claim(PATH, SELF, collect), PIDFILE_CLAIMED);
        EXPECT_EQ(slurp(PATH), own_pid_line());
        ASSERT_EQ(g_lines.size(), 1u);
        std::string want = std::string("stale pid file ") + PATH;
        if (c.names_pid)
            want += " (pid " + text.substr(0, text.size() - 1) + ")";
        EXPECT_EQ(g_lines[0], want + " replaced");
    }
}

// The claim must replace the link with a regular file and leave the link's target untouched.
TEST_F(PidFile, SymlinkIsReplacedNeverFollowed) {
    const char *target = "/var/run/unit_pidfile.target";
    put_file(target, "keep\n");
    ASSERT_EQ(symlink(target, PATH), 0);
    EXPECT_EQ(pidfile_claim(PATH, SELF, collect), PIDFILE_CLAIMED);
    struct stat st;
    ASSERT_EQ(lstat(PATH, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(PATH), own_pid_line());
    EXPECT_EQ(slurp(target), "keep\n");
    EXPECT_EQ(g_lines.size(), 1u);
    unlink(target);
}

TEST_F(PidFile, NoRunFolderIsReportedAndLeavesNoTemporary) {
    // A null logger is accepted, and errno is read immediately afterwards so nothing else can
    // overwrite it.
    EXPECT_EQ(pidfile_claim("/var/run/missing/x.pid", SELF, nullptr), PIDFILE_UNAVAILABLE);
    EXPECT_EQ(errno, ENOENT);
    // A claim that loses to a live instance leaves no temporary beside it.
    Children kids;
    put_file(PATH, std::to_string(kids.waiting_copy()) + "\n");
    ASSERT_EQ(pidfile_claim(PATH, SELF, nullptr), PIDFILE_RUNNING);
    DIR *d = opendir("/var/run");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> left;
    // Any entry named with the "unit_pidfile.pid." prefix counts as a leftover temporary.
    while (dirent *e = readdir(d))
        if (std::string(e->d_name).rfind("unit_pidfile.pid.", 0) == 0)
            left.push_back(e->d_name);
    closedir(d);
    EXPECT_TRUE(left.empty()) << left[0];
}

TEST_F(PidFile, ReleaseRemovesOnlyOwnFile) {
    // A file naming pid 1 is not ours, so release must leave it in place. Only after our own claim
    // does release remove the file.
    put_file(PATH, "1\n");
    pidfile_release(PATH);
    EXPECT_EQ(access(PATH, F_OK), 0);
    ASSERT_EQ(pidfile_claim(PATH, SELF, nullptr), PIDFILE_CLAIMED);
    pidfile_release(PATH);
    EXPECT_NE(access(PATH, F_OK), 0);
}

} // namespace
