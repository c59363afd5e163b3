#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agents/corvane/signals.h"

namespace {
bool exists(const char *p) {
    struct stat st;
    return stat(p, &st) == 0;
}
} // namespace

// abort() inside the program (an assertion, std::terminate) still leaves
// through the clean-up: pid file gone, status 1.
TEST(AgentSignals, AbortInsideTheProgramCleansUp) {
    std::ofstream("/tmp/abort.pid") << "1\n";
    pid_t child = fork();
    if (child == 0) {
        signals_set_pid_file("/tmp/abort.pid");
        if (signals_install() != 0)
            _exit(3);
        abort();
    }
    ASSERT_GT(child, 0);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_FALSE(exists("/tmp/abort.pid"));
}
