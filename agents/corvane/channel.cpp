/*
 * Builds and owns the table of acquisition channels and the state their threads share.
 * channels_setup fills the records in index order. For each one it makes the lists and containers,
 * registers the release hook, adds the built-ins through the program's services, loads the
 * end-point files, links the record to the previous one, publishes the count and starts the
 * threads. Poll threads sleep on per-channel wake bells and on the pause gate. The main thread
 * runs supervision_loop, which writes each channel's status under that channel's poll mutex.
 * channels_teardown frees only as many channels as were published.
 */
#include "agents/corvane/channel.h"

#include <chrono>
#include <thread>

#include "agents/corvane/poll.h"
#include "core/dumps.h"
#include "core/endpoint_inputs.h"
#include "core/endpoint_xml.h"
#include "core/log.h"
#include "core/query.h"

parm channels[CHANNEL_MAX];
// Stored only after a channel is fully built, so a reader that loads it first sees complete
// records.
std::atomic<int> channel_count{0};
std::mutex poll_mutex[CHANNEL_MAX];
std::mutex node_mutex[CHANNEL_MAX];
pause_gate_t pause_gate;
std::atomic<uint32_t> reload_mask{0};
std::atomic<uint32_t> poll_counter{0};
// A plain integer, because supervision_pass is its only reader and writer.
uint32_t last_poll_count = 0;
msg_fifo *cmd_fifo = nullptr;
std::atomic<bool> endpoint_json_flag{false};
channel_services agent_services;


namespace {
// Counts the wakes of one channel; the idle poll thread compares it with
// the count it saw last, so a wake rung before it waits is not lost.
struct wake_bell {
    std::mutex lock;
    std::condition_variable cond;
    // Only ever grows; a waiter compares it with the value it saw last.
    uint64_t rung = 0;
};
wake_bell bells[CHANNEL_MAX];
} // namespace

void poll_wake(int channel) {
    for (int c = 0; c < CHANNEL_MAX; c++) {
        // A negative channel rings every bell, and poll_wake(1) rings only bells[1]. A channel of
        // CHANNEL_MAX or more matches no bell and rings none.
        if (channel >= 0 && c != channel) continue;
        {
            std::lock_guard<std::mutex> g(bells[c].lock);
            bells[c].rung++;
        }
        // The counter is changed under the lock, so a waiter that tests it under the same lock
        // cannot miss this wake even though the notify comes after unlocking.
        bells[c].cond.notify_all();
    }
}

bool poll_idle_wait(int channel, uint64_t *seen, int64_t until_ms) {
    if (channel < 0 || channel >= CHANNEL_MAX) return false;
    wake_bell &b = bells[channel];
    std::unique_lock<std::mutex> g(b.lock);
    // The predicate makes spurious wakeups harmless and catches rings made before the wait began.
    auto woken = [&] { return b.rung != *seen; };
    if (until_ms < 0) {
        b.cond.wait(g, woken);
    } else {
        const int64_t left = until_ms - mono_ms();
        // When the deadline has already passed, the wait is skipped, but a ring that came in
        // meanwhile is still reported.
        if (left > 0) b.cond.wait_for(g, std::chrono::milliseconds(left), woken);
    }
    const bool was = woken();
    *seen = b.rung;
    return was;
}

void pause_gate_close() {
    std::lock_guard<std::mutex> g(pause_gate.lock);
    pause_gate.closed = true;
}

void pause_gate_open() {
    {
        std::lock_guard<std::mutex> g(pause_gate.lock);
        pause_gate.closed = false;
    }
    pause_gate.cond.notify_all();
}

void pause_gate_wait() {
    std::unique_lock<std::mutex> g(pause_gate.lock);
    pause_gate.cond.wait(g, [] { return !pause_gate.closed; });
}

bool pause_gate_is_closed() {
    std::lock_guard<std::mutex> g(pause_gate.lock);
    return pause_gate.closed;
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

parm *channel_by_index(int index) {
    // Bounded by the published count, not by CHANNEL_MAX: with one channel, indexes 1 and 2 give
    // null.
    if (index < 0 || index >= channel_count.load()) return nullptr;
    return &channels[index];
}

// Queued triggers must not outlive the end-points they name.
static void trigger_release(cmd_list list, cmd_entry *entry, void *ctx) {
    parm *ch = static_cast<parm *>(ctx);
    // The hook is registered once per channel with that channel's record as ctx, so it acts only
    // on removals from that channel's own poll list.
    if (list == ch->poll_list) trigger_queue_drop(ch->trigger_queue, entry);
}

int channel_load_endpoints(cmd_list list, const char *path, int origin, int channel_number) {
    if (!path || !*path) return 0;
    return endpoint_json_flag.load() ? endpoint_json_load(path, list, origin, channel_number)
                                     : endpoint_xml_load(path, list, origin, channel_number);
}

int channels_setup(int sync, const char *cmd_file, const char *meta, bool start_threads,
                   const channel_services &services) {
    agent_services = services;
    // sync gives three channels numbered 0, 1 and 2; otherwise there is one channel numbered 255
    // (all ports).
    const int count = sync ? 3 : 1;
    for (int i = 0; i < count; i++) {
        parm *ch = &channels[i];
        *ch = parm{};
        ch->index = i;
        const int number = count == 1 ? CHANNEL_ALL_PORTS : i;
        ch->poll_list = cmd_list_new();
        ch->snmpagent_list = services.snmpagent_lists ? cmd_list_new() : nullptr;
        ch->node_list = services.node_list_new ? services.node_list_new() : nullptr;
        if (ch->poll_list) ch->poll_list->channel = number;
        ch->sock_list = sock_list_new();
        ch->trigger_queue = trigger_queue_new(ch->poll_list);
        cmd_entry_add_release_hook(trigger_release, ch);
        // The single cmd_fifo is created together with channel 0.
        if (i == 0) cmd_fifo = msg_fifo_new();

        // Built-ins are added before any file, so their names come ahead of the file entries in
        // look-ups.
        if (services.builtin_cmds)
            services.builtin_cmds(ch, number, count);
        else
            log_printf(3, "built-in command end-points not available\n");

        // Look-ups take the first match: the fixed file's names win.
        channel_load_endpoints(ch->poll_list, services.fixed_file, ORIGIN_SECOND, number);
        channel_load_endpoints(ch->poll_list, cmd_file, ORIGIN_MAIN, number);
        if (services.meta_endpoints && meta && *meta)
            channel_load_endpoints(ch->poll_list, meta, ORIGIN_SECOND, number);

        log_printf(5, "parm[%d]---------------start\n", i);
        log_cmd_list(ch->poll_list);
        log_printf(5, "parm[%d]---------------end\n", i);

        // Links this record to the previous one; the last channel's next stays null from the
        // reset.
        if (i > 0) {
            channels[i - 1].next = ch;
            ch->prev = &channels[i - 1];
        }
        // Published before the threads start, so channel_by_index and the status and dump writers
        // already see this channel when its threads run.
        channel_count.store(i + 1);
        if (start_threads) {
            // The thread is detached and gets the record's address, which stays valid because the
            // table is static.
            std::thread(poll_thread, ch).detach();
            if (services.node_thread)
                std::thread(services.node_thread, ch).detach();
            else if (services.snmpagent_lists)
                log_printf(3, "node thread not available\n");
        }
    }
    return count;
}

void channels_teardown() {
    // exchange(0) hides every channel from channel_by_index before its lists are freed.
    const int n = channel_count.exchange(0);
    for (int i = 0; i < n; i++) {
        parm *ch = &channels[i];
        cmd_entry_remove_release_hook(trigger_release, ch);
        trigger_queue_free(ch->trigger_queue);
        cmd_list_free(ch->poll_list);
        cmd_list_free(ch->snmpagent_list);
        sock_list_free(ch->sock_list);
        if (agent_services.node_list_free)
            agent_services.node_list_free(ch->node_list);
        *ch = parm{};
    }
    msg_fifo_free(cmd_fifo);
    cmd_fifo = nullptr;
}

void supervision_pass() {
    const int n = channel_count.load();
    for (int i = 0; i < n; i++) {
        std::lock_guard<std::mutex> g(poll_mutex[i]);
        // Written under the poll mutex, so no poll step or command changes the list while its
        // status is being written.
        write_cmd_list_status(cmd_list_first(channels[i].poll_list), agent_services.status_file, i == 0 ? 0 : 1);
    }
    uint32_t now = poll_counter.load();
    // Example: a counter of 120 at two passes in a row means no poll thread took a step in the 5
    // seconds between them.
    if (now == last_poll_count) log_printf(5, "no data ?");
    last_poll_count = now;
}

void supervision_loop(void (*after_pass)(void)) {
    for (;;) {
        // Sleeps before the first pass, so the first status is written about 5 seconds after
        // start.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        supervision_pass();
        if (after_pass) after_pass();
    }
}
