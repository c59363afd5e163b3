#include "agents/corvane/receiver.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/corvane/program.h"
#include "agents/corvane/settings.h"
#include "core/file_watch.h"
#include "commands/dispatch.h"
#include "commands/gw_config.h"
#include "commands/handlers.h"
#include "core/endpoint_save.h"
#include "core/log.h"
#include "core/publish.h"
#include "core/query_result.h"
#include "core/queue_contract.h"
#include "core/secret_mask.h"

namespace {

const char CREATE_OK[] = "[ { \"id\":\"Command_System\", \"value\":\"Create ok\" } ]";
const char SYSTEM_ENDPOINT[] = "Command_System";
enum { INBOX_BYTES = 65535 };

// Held while the inbox is opened and read; the exit path takes it for good
// before removing the inbox, so the receiver cannot create it again.
std::mutex inbox_lock;
std::atomic<bool> inbox_closed{false};

// The inbox queue id and key last opened (-1: none yet).
std::atomic<int> inbox_queue_id{-1};
std::atomic<int> inbox_queue_key{-1};

// The file saved to, and removed on a clearall command.
const char *save_target() {
    return agent_prog && agent_prog->save_file ? agent_prog->save_file : agent_cfg.cmd_file;
}

bool same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

void log_handled(const char *text) {
    if (log_wants(3))
        log_printf(3, "handle msg:%s\n", mask_secrets(text).c_str());
}

// Queues an entry (and its trigger entry) for the channel's poll thread.
void queue_for_poll(parm *ch, int c, cmd_entry *e) {
    trigger_queue_push(ch->trigger_queue, e);
    log_printf(3, "add recv entry parm[%d][%s]!!\n", c, e->fieldname);
    if (e->trigger) {
        trigger_queue_push(ch->trigger_queue, e->trigger);
        log_printf(3, "have trigger entry parm[%d][%s]!!\n", c, e->trigger->fieldname);
    }
}

// SNMP-agent command a of channel c; the caller holds poll_mutex c.
void run_snmpagent_cmd(parm *ch, int c, cmd_entry *a) {
    std::lock_guard<std::mutex> node_lock(node_mutex[c]);
    const char *arg = a->query_value ? a->query_value : "";
    // Only a reply this command sets is published, and only once: the mark
    // outlives the command otherwise (VERIFY 0 never clears it).
    a->changed = 0;
    if (snmp_cmd_dispatch(ch->node_list, a, a->fieldname, arg) == 0 && is_node_cmd(a->fieldname) == 0 &&
        agent_cfg.snmpagent_en != 0 && agent_services.node_files)
        agent_services.node_files(ch, agent_cfg.snmpagent_keepip != 0 ? agent_cfg.snmpagent_iplist : nullptr, 0);
    if (a->changed == 1) {
        cmd_entry *t = a->trigger ? a->trigger : a;
        const char *v = t->query_value ? t->query_value : "";
        process_query_result(t, t->fieldname, QK_SNMP, v, static_cast<int>(strlen(v)), 1,
                             agent_cfg.output_kind);
        a->changed = 0;
        t->changed = 0;
    }
}

// Offers the command to channel c; the caller holds poll_mutex c.
cmd_outcome offer_to_channel(parm *ch, int c, const char *text, dispatch_ctx *ctx, bool *saveall, gw_offer *gw) {
    cmd_entry *e = command_dispatch(ch->poll_list, text, ctx);
    log_handled(text);
    if (!ctx->refused_id.empty()) {
        // Nothing is queued, so nothing reaches the device: the sender is
        // told so, in the same words for every kind of end-point.
        const std::string reply = write_refused_reply(ctx->refused_id);
        publish_msg_send(reply.c_str(), static_cast<int>(reply.size()), 1);
        return CMD_HANDLED;
    }
    if (e) {
        queue_for_poll(ch, c, e);
        // The list verbs belong to the built-in system end-point only.
        bool system_ep = e->type == TYPE_CUST && e->origin == ORIGIN_BUILTIN && same(e->fieldname, SYSTEM_ENDPOINT);
        if (system_ep && same(e->cust_cmd, "clearall")) {
            const char *path = save_target();
            if (path[0] && unlink(path) != 0 && errno != ENOENT)
                log_printf(1, "remove %s fail(%d)\n", path, errno);
        } else {
            if (system_ep && same(e->cust_cmd, "saveall"))
                *saveall = true;
            return CMD_HANDLED;
        }
    }
    if (ch->snmpagent_list) {
        cmd_entry *a = command_dispatch(ch->snmpagent_list, text, ctx);
        if (a) {
            run_snmpagent_cmd(ch, c, a);
            return CMD_HANDLED;
        }
    }
    gw_offer_begin(*gw);
    const int configured = gw_channel_config(ch->poll_list, text, agent_cfg.output_kind, agent_cfg.class_id);
    if (configured >= 0) {
        log_printf(3, "pelgra config cmd!!\n");
        log_printf(3, "del lock (%d)\n", c);
        // Only a channel really built is announced; a removal is saved quietly.
        if (configured == 0)
            publish_msg_send(CREATE_OK, static_cast<int>(strlen(CREATE_OK)), 1);
        *saveall = true;
        reload_mask.fetch_or(1u << c);
        return CMD_CONFIGURED;
    }
    log_printf(3, "no target!!\n");
    return CMD_UNHANDLED;
}

} // namespace

void receiver_start() { std::thread(cmd_recv_thread, nullptr).detach(); }

void receiver_close_inbox() {
    // Bounded: a receiver stuck elsewhere must not stop the exit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!inbox_lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= until)
            break;
        sleep_ms(1);
    }
    inbox_closed = true; // the lock, once taken, is never given back: the process is ending
}

int receiver_inbox_id() { return inbox_queue_id.load(); }

void receiver_inbox_forget() { inbox_queue_id = -1; }

int receive_cmd_queue(bool wait) {
    key_t key = agent_prog ? agent_prog->inbox_key : QUEUE_KEY_CORVANE;
    int id;
    {
        std::lock_guard<std::mutex> guard(inbox_lock);
        if (inbox_closed)
            return -1;
        id = msgget(key, IPC_CREAT | 0666);
        if (id < 0) {
            log_printf(1, "msgid_rcv msgget fail");
            return -1;
        }
        if (id != inbox_queue_id.load() || inbox_queue_key.load() != static_cast<int>(key)) {
            queue_set_size(key, INBOX_BYTES);
            inbox_queue_id = id;
            inbox_queue_key = static_cast<int>(key);
        }
    }
    queue_msg msg;
    // Waiting ends with a message, the queue's removal or a signal. The
    // lock is not held meanwhile, so the exit can close the inbox at once.
    ssize_t n = msgrcv(id, &msg, QUEUE_TEXT_MAX, 1, wait ? 0 : IPC_NOWAIT);
    if (n < 0 && errno == E2BIG) {
        // Too long for any command: take it off the queue so that it does
        // not hold back the messages behind it.
        n = msgrcv(id, &msg, QUEUE_TEXT_MAX, 1, IPC_NOWAIT | MSG_NOERROR);
        if (n >= 0)
            log_printf(1, "recv msg over %d bytes, dropped\n", static_cast<int>(QUEUE_TEXT_MAX));
        return 0;
    }
    if (n > 0) {
        msg.mtext[n] = '\0';
        msg_fifo_push(cmd_fifo, &msg);
    }
    return static_cast<int>(n);
}

cmd_outcome receiver_handle(const char *text, bool *saveall) {
    int count = channel_count.load();
    int start = count > 1 ? cmd_channel_of(text) : 0;
    if (start < 0)
        start = 0;
    dispatch_ctx ctx;
    gw_offer gw;
    for (int c = start; c < CHANNEL_MAX; c++) {
        parm *ch = &channels[c];
        if (!ch->poll_list)
            continue;
        pause_gate_wait();
        std::lock_guard<std::mutex> poll_lock(poll_mutex[c]);
        cmd_outcome r = offer_to_channel(ch, c, text, &ctx, saveall, &gw);
        if (r != CMD_UNHANDLED)
            return r;
    }
    return CMD_UNHANDLED;
}

void receiver_save_all() {
    std::unique_lock<std::mutex> locks[CHANNEL_MAX];
    for (int c = 0; c < CHANNEL_MAX; c++)
        if (channels[c].poll_list)
            locks[c] = std::unique_lock<std::mutex>(poll_mutex[c]);
    std::vector<cmd_list> lists;
    for (int c = 0; c < CHANNEL_MAX; c++)
        if (channels[c].poll_list)
            lists.push_back(channels[c].poll_list);
    endpoint_save_all(save_target(), lists);
}

void receiver_batch() {
    bool saveall = false;
    queue_msg msg;
    while (msg_fifo_pop(cmd_fifo, &msg) == 0) {
        sleep_ms(3);
        msg.mtext[QUEUE_TEXT_MAX] = '\0';
        const cmd_outcome r = receiver_handle(msg.mtext, &saveall);
        poll_wake(-1); // a step may be due now
        if (r == CMD_HANDLED)
            break;
    }
    if (saveall)
        receiver_save_all();
}

void *cmd_recv_thread(void *) {
    for (;;) {
        while (file_exists(UPGRADE_LOCK_FILE))
            sleep_ms(1000);
        // With nothing left to handle, wait on the queue itself.
        if (receive_cmd_queue(msg_fifo_empty(cmd_fifo) != 0) > 0) {
            sleep_ms(5);
            continue;
        }
        if (msg_fifo_empty(cmd_fifo) != 0) {
            sleep_ms(5);
            continue;
        }
        receiver_batch();
        sleep_ms(5);
    }
    return nullptr;
}
