// tolbrin: Sparkplug B edge node between the agent's queues and MQTT.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "bridges/tolbrin/agentqueue.h"
#include "bridges/tolbrin/nodefiles.h"
#include "bridges/tolbrin/nodelog.h"
#include "bridges/tolbrin/nodestate.h"
#include "bridges/tolbrin/session.h"
#include "bridges/tolbrin/settings.h"
#include "bridges/tolbrin/tables.h"

namespace {

void on_exit_signal(int) { exit_requested = 1; }

// The exit steps run on the main thread, outside signal context.
[[noreturn]] void node_shutdown(std::thread &queue_thread)
{
    queue_thread_request_stop();
    if (queue_thread.joinable())
        queue_thread.join();
    int id = msgget(AGENT_REPORT_KEY, IPC_CREAT | 0666);
    if (id >= 0)
        msgctl(id, IPC_RMID, nullptr);
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        if (devices)
            devices->devices.clear();
        metric_table_clear(metrics.get());
        metrics.reset();
    }
    mqtt_session_close();
    pid_file_guard(0);
    log_target("exit");
    log_event("meskar", "meskar close.");
    exit(1);
}

int edge_node_main(int argc, char **argv)
{
    struct sigaction sa = {};
    sa.sa_handler = on_exit_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a broker that drops the socket must not kill us

    if (parse_options(settings, argc, argv) != 0)
        return 1;
    log_settings(settings);
    pid_file_guard(1);

    metrics = metric_table_new();
    devices = device_table_new();
    if (!metrics || !devices)
        node_exit(255);

    // Only the main thread takes the exit signals.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread queue_thread(agent_queue_thread);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    mqtt_session_run();
    node_shutdown(queue_thread);
}

}  // namespace

int main(int argc, char **argv)
{
    return edge_node_main(argc, argv);
}
