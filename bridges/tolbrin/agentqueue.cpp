#include "bridges/tolbrin/agentqueue.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "bridges/tolbrin/nodelog.h"
#include "bridges/tolbrin/nodestate.h"
#include "bridges/tolbrin/publish.h"
#include "bridges/tolbrin/settings.h"
#include "bridges/tolbrin/tables.h"
#include "core/file_watch.h"
#include "core/secret_mask.h"

std::atomic<bool> queue_thread_stop{false};

namespace {

void request_data_publish()
{
    int idle = STATE_IDLE;
    publish_state.compare_exchange_strong(idle, STATE_DATA);
}

// Never destroyed: an exit() from the main thread runs static destructors
// while the queue thread may still wait here.
struct stop_signal {
    std::mutex mutex;
    std::condition_variable cond;
};
stop_signal &stop_sig()
{
    static stop_signal *s = new stop_signal;
    return *s;
}

// One wake for the pause, not a tick; the stop request cuts it short.
bool sleep_half_second()
{
    std::unique_lock<std::mutex> lock(stop_sig().mutex);
    stop_sig().cond.wait_for(lock, std::chrono::milliseconds(500), [] { return queue_thread_stop.load(); });
    return queue_thread_stop;
}

// DDEATH goes out only through a valid client on a live connection.
void send_ddeath(const metric_entry *m)
{
    std::lock_guard<std::mutex> lock(client_mutex);
    if (client && loop_rc == 0)
        publish_ddeath(client, m);
}

}  // namespace

bool handle_report(const char *text, size_t n)
{
    std::string body(text, n);
    if (n > 3)
        body = body.substr(2, n - 4);  // drop "[ " and " ]"
    agent_report r;
    if (parse_agent_data(body.c_str(), r) != 0)
        return true;
    log_target("pubtopic:%s id:%s value:%s type:%d fieldname:%s alive:%d\n", settings.pubtopic.c_str(),
               r.id.c_str(), mask_secrets(r.value.c_str()).c_str(), r.data_type, r.fieldname.c_str(), r.alive);
    uint32_t datatype = sparkplug_datatype(r.data_type);
    if (is_system_point(r.id.c_str()))
        r.id = settings.account;
    // The id names the device, the last level of the topics; without one
    // the report belongs to no device (nor to another device's metric of
    // the same name).
    if (r.id.empty()) {
        log_target("no device id, report dropped: fieldname:%s\n", r.fieldname.c_str());
        return true;
    }
    if (loop_rc != 0)
        r.alive = 0;
    // Cut, two long names would be one metric.
    const std::string name = settings.pubtopic + "/" + r.fieldname;
    if (!table_text_fits(name, "metric name"))
        return true;

    std::lock_guard<std::mutex> lock(table_mutex);
    metric_entry *found = metric_find(metrics.get(), name.c_str());
    if (found && r.alive) {
        found->value = r.value;
        found->real = r.real;
        request_data_publish();
    } else if (found) {
        if (loop_rc == 0)
            send_ddeath(found);
        // The record that was found leaves, and its device's reference with it.
        device_remove_metric_ref(device_find(devices.get(), found->device_id.c_str()), found);
        metric_remove(metrics.get(), found);
    } else if (!r.alive) {
        return false;
    } else {
        metric_entry *m = metric_append(metrics.get(), r.id.c_str());
        if (!m)
            return true;
        m->value = r.value;
        m->real = r.real;
        m->name = name;
        m->datatype = datatype;
        device_entry *d = device_find_or_add(devices.get(), m);
        if (d) {
            dump_devices(devices.get());
            if (loop_rc == 0) {
                d->birth_pending = 1;
                request_data_publish();
            }
        }
    }
    return true;
}

void queue_thread_request_stop()
{
    {
        std::lock_guard<std::mutex> lock(stop_sig().mutex);
        queue_thread_stop = true;
    }
    stop_sig().cond.notify_all();
}

void agent_queue_thread()
{
    int id = msgget(AGENT_REPORT_KEY, IPC_CREAT | 0666);
    if (id < 0) {
        log_target("msgid_rcv msgget fail\n");
        return;
    }
    queue_msg msg;
    while (!queue_thread_stop) {
        if (file_exists(UPGRADE_LOCK_FILE)) {
            sleep_half_second();
            sleep_half_second();
            continue;
        }
        memset(&msg, 0, sizeof msg);
        // An oversized message is cut (and then fails to parse) rather than
        // making the receive fail, which would remove the whole queue.
        ssize_t n = msgrcv(id, &msg, QUEUE_TEXT_MAX, QUEUE_MSG_TYPE, IPC_NOWAIT | MSG_NOERROR);
        if (n < 0) {
            if (errno != ENOMSG && errno != EINTR) {
                msgctl(id, IPC_RMID, nullptr);
                while ((id = msgget(AGENT_REPORT_KEY, IPC_CREAT | 0666)) < 0)
                    if (sleep_half_second())
                        return;
            }
            sleep_half_second();
            continue;
        }
        if (handle_report(msg.mtext, static_cast<size_t>(n)))
            sleep_half_second();
    }
}
