// The work of SIGUSR1 (flag files) and SIGUSR2 (queue overflow check).
// Both run in the signal thread, never in signal context.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "agents/corvane/channel.h"
#include "agents/corvane/program.h"
#include "agents/corvane/receiver.h"
#include "core/file_watch.h"
#include "agents/corvane/signals.h"
#include "core/dumps.h"
#include "core/log.h"
#include "core/publish.h"

namespace {

enum { QUEUE_FULL_COUNT = 50 };

std::string flag_path(const char *suffix) {
    const char *name = agent_prog && agent_prog->name ? agent_prog->name : log_prog_name();
    return std::string("/tmp/") + name + suffix;
}

// True when the flag file existed; it is removed (a failed removal does
// not stop the action).
bool take_flag(const std::string &path) {
    if (!file_exists(path.c_str()))
        return false;
    unlink(path.c_str());
    return true;
}

// Removes the queue when it holds more than 50 messages.
bool clean_if_full(int id) {
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0)
        return false;
    if (ds.msg_qnum <= QUEUE_FULL_COUNT)
        return false;
    msgctl(id, IPC_RMID, nullptr);
    return true;
}

void dump_all() {
    bool written = false;
    // channel_count is stored after each channel's set-up: reading it
    // first orders the reads of the channel records after those writes
    int count = channel_count.load();
    for (int c = 0; c < count && c < CHANNEL_MAX; c++) {
        parm *ch = &channels[c];
        if (!ch->poll_list)
            continue;
        std::lock_guard<std::mutex> poll_lock(poll_mutex[c]);
        for (cmd_list l : {ch->poll_list, ch->snmpagent_list}) {
            cmd_entry *first = cmd_list_first(l);
            if (!first)
                continue;
            write_cmd_entry_info(first, CMD_ENTRY_INFO_FILE, written ? 1 : 0);
            written = true;
        }
        // The node files are shared: only a program with node lists owns them.
        if (!agent_services.snmpagent_lists)
            continue;
        std::lock_guard<std::mutex> node_lock(node_mutex[c]);
        if (agent_services.node_files) {
            agent_services.node_files(ch, NODE_IPLIST_FILE, c == 0 ? 0 : 1);
        } else {
            // No node service: an empty node list.
            remove(NODE_ENTRY_INFO_FILE);
            remove(NODE_IPLIST_FILE);
        }
    }
}

void read_level_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return;
    char line[256];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got)
        return;
    int level = atoi(line);
    log_level = level;
    log_printf(1, "change level:%d\n", level);
}

} // namespace

void handle_flag_files(void) {
    if (take_flag(flag_path("_lock")))
        pause_gate_close();
    if (take_flag(flag_path("_unlock")))
        pause_gate_open();
    if (take_flag(flag_path("_printall")))
        dump_all();
    if (take_flag(flag_path("_cleanmsq")))
        check_queue_overflow();
    read_level_file(flag_path("_level"));
}

void check_queue_overflow(void) {
    int inbox = receiver_inbox_id();
    if (inbox >= 0 && clean_if_full(inbox)) {
        receiver_inbox_forget();
        log_printf(1, "rcv queue full, clean it");
    }
    int sent = publish_last_queue_id();
    if (sent >= 0 && clean_if_full(sent))
        log_printf(1, "snd queue full, clean it");
}
