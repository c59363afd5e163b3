// Ending the children at a program's exit. spawn_end_children closes the
// helper for the rest of the process, so this binary holds only this case.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "tests/unit/test_util.h"

namespace {

// Alive and not a zombie: a killed grandchild whose parent died is reaped
// by whoever adopts it, maybe later than we look.
bool running(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (running(pid)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

// A hung tool that started a program of its own (a shell running a
// client) must not leave that program behind when we exit.
TEST(EndChildren, EndsTheWholeGroupOfATimedChild) {
    std::atomic<pid_t> grandchild{0};
    std::atomic<int> status{-2};
    std::thread runner([&] {
        status = spawn_lines({"/bin/sh", "-c", "sleep 100 >/dev/null & echo $!; wait"},
                             [&](const std::string &line) { grandchild = static_cast<pid_t>(std::stoi(line)); },
                             false, 60000);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (grandchild.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t g = grandchild.load();
    const bool started = g > 0 && running(g);

    spawn_end_children();
    runner.join(); // the shell is gone: its output ends, it is reaped
    ASSERT_TRUE(started);
    EXPECT_EQ(status.load(), 128 + SIGKILL);
    EXPECT_TRUE(ends_within(g, std::chrono::seconds(10))) << "grandchild " << g << " outlived the exit";
    if (running(g)) kill(g, SIGKILL);

    // A child started after the exit began is ended as soon as it starts.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(spawn_wait({"/bin/sleep", "100"}, 60000), 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}
