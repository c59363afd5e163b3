// havrel: CoAP bridge between the agents' queues and a CoAP server.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bridges/havrel/lifecycle.h"
#include "bridges/havrel/publish.h"
#include "bridges/havrel/settings.h"
#include "bridges/havrel/subscribe.h"
#include "core/containers.h"
#include "core/log.h"
#include "core/pidfile.h"

namespace {

std::atomic<int> workers_running{0};

sigset_t exit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGABRT);
    sigaddset(&set, SIGTERM);
    return set;
}

template <class F> std::thread worker(F f) {
    workers_running++;
    return std::thread([f] {
        f();
        workers_running--;
    });
}

// Runs on the main thread once an exit signal arrived. The pid file goes
// first so the agents stop sending before queue 1236 is removed. A worker
// still inside a slow outside program is not waited for long.
[[noreturn]] void havrel_exit_handler(std::thread &pub, std::thread &sub) {
    havrel_pid_file(false);
    havrel_request_stop();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (workers_running > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    havrel_cleanup();
    fflush(stdout);
    if (workers_running > 0)
        _exit(1);
    pub.join();
    sub.join();
    exit(1);
}

int havrel_main(int argc, char **argv) {
    ensure_std_fds();
    log_setup("havrel", "/var/log/coaplog", 5);

    long running = pidfile_read(HAVREL_PID_FILE);
    if (running > 0 && pidfile_process_is(running, "havrel"))
        return 1; // another instance runs

    // Options are checked before the pid file is written, so a bad start
    // never leaves it behind.
    std::string why;
    switch (parse_options(argc, argv, settings, why)) {
    case OPTIONS_ARG_FAIL:
        printf("arg fail\n%s\n", HAVREL_USAGE);
        fflush(stdout);
        havrel_cleanup();
        return 1;
    case OPTIONS_BAD:
        printf("%s\n", why.c_str());
        return 1;
    case OPTIONS_OK:
        break;
    }

    // Exit signals are taken by the main thread alone, outside signal
    // context; the workers inherit the blocked mask.
    sigset_t sigs = exit_signals();
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    if (havrel_pid_file(true) != 0)
        return 1; // lost the race against another start

    subscribe_entry *list = subscribe_list_new();
    if (!list) {
        havrel_cleanup();
        return 1;
    }
    load_subscribe_conf(list);

    std::thread pub = worker(publish_thread);
    std::thread sub = worker([list] { subscribe_thread(list); });

    for (;;) {
        struct timespec one_second = {1, 0};
        if (sigtimedwait(&sigs, nullptr, &one_second) > 0)
            havrel_exit_handler(pub, sub);
    }
}

} // namespace

int main(int argc, char **argv) { return havrel_main(argc, argv); }
