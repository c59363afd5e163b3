#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.h"

namespace {
std::string slurp(const char *p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}
void touch(const char *p) { std::ofstream(p).put('\n'); }
} // namespace

TEST(Log, FlagFileOrderAndLevelGate) {
    log_setup("corvane", "/var/log/iotlog", 5);
    unlink("/var/log/iotlog");
    touch("/tmp/corvane_log");
    touch("/tmp/corvane_pts0");
    log_printf(5, "a%d\n", 1);
    log_printf(6, "hidden\n");
    EXPECT_EQ(slurp("/var/log/iotlog"), "a1\n");
    log_level = 4;
    log_printf(5, "b\n");
    EXPECT_EQ(slurp("/var/log/iotlog"), "a1\n");
    unlink("/tmp/corvane_log");
    unlink("/tmp/corvane_pts0");
    touch("/tmp/corvane.log");
    unlink("/tmp/corvane.log");
}
