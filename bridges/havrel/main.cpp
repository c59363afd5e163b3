// havrel: CoAP bridge between the agents' queues and a CoAP server.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bridges/havrel/lifecycle.h"
#include "bridges/havrel/publish.h"
#include "bridges/havrel/settings.h"
#include "bridges/havrel/subscribe.h"
#include "core/containers.h"
#include "core/log.h"
#include "core/process_util.h"
#include "core/pidfile.h"
#include "core/spawn.h"

namespace {

struct worker_thread {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

sigset_t exit_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGABRT);
    sigaddset(&set, SIGTERM);
    return set;
}

template <class F> worker_thread worker(F f) {
    worker_thread w;
    w.t = std::thread([f, done = w.done] {
        f();
        *done = true;
    });
    return w;
}

// Runs on the main thread once an exit signal arrived. The pid file goes
// first so the agents stop sending before queue 1236 is removed. The
// outside programs still running are ended with their process groups, or
// a hung coap-client would outlive us; a worker that still does not end is
// not waited for long, those that ended are joined all the same.
[[noreturn]] void havrel_exit_handler(worker_thread &pub, worker_thread &sub) {
    havrel_pid_file(false);
    havrel_request_stop();
    spawn_end_children();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!(*pub.done && *sub.done) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    havrel_cleanup();
    fflush(stdout);
    bool all = true;
    for (worker_thread *w : {&pub, &sub}) {
        if (*w->done) {
            w->t.join();
        } else {
            w->t.detach(); // not waited for: it ends with the process
            all = false;
        }
    }
    if (!all)
        _exit(1);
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

    worker_thread pub = worker(publish_thread);
    worker_thread sub = worker([list] { subscribe_thread(list); });

    for (;;) {
        struct timespec one_second = {1, 0};
        if (sigtimedwait(&sigs, nullptr, &one_second) > 0)
            havrel_exit_handler(pub, sub);
    }
}

} // namespace

int main(int argc, char **argv) { return havrel_main(argc, argv); }
