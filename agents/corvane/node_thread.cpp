#include "agents/corvane/node_thread.h"

#include <unistd.h>

#include <mutex>

#include "agents/corvane/settings.h"
#include "commands/snmp_nodes.h"
#include "core/dumps.h"
#include "core/file_watch.h"
#include "core/log.h"
#include "core/queue_contract.h"

void node_files_write(parm *ch, const char *ip_path, int append) {
    if (!ch || ch->index != 0)
        return;
    write_node_entry_info(node_list_first(ch->node_list), NODE_ENTRY_INFO_FILE, ip_path, append);
}

void node_thread_pass(parm *ch, node_cursor *cursor, int empty_wait_ms) {
    while (file_exists(UPGRADE_LOCK_FILE))
        sleep_ms(1000);
    const int c = ch->index;
    node_entry *head = ch->node_list;
    {
        std::unique_lock<std::mutex> g(node_mutex[c]);
        node_files_write(ch, NODE_IPLIST_FILE, 0);
        // Nothing signed up: no pass would poll, so wait for a sign-up
        // rather than pass every 5 ms for nothing.
        if (head && !node_list_first(head))
            node_list_wait_added(g, empty_wait_ms);
    }
    sleep_ms(5);
    if (!head)
        return;
    std::lock_guard<std::mutex> g(node_mutex[c]);
    if (cursor->removals != head->removals) {
        // The node named may have been signed out meanwhile.
        cursor->node = head;
        cursor->removals = head->removals;
        return;
    }
    if (!cursor->node) {
        cursor->node = head;
        return;
    }
    if (cursor->node == head) {
        if (node_entry *first = node_list_first(head))
            cursor->node = first;
        return;
    }
    node_entry *n = cursor->node;
    log_printf(3, "handle node:%s\n", n->name);
    poll_lldp_node(n, agent_cfg.output_kind, agent_cfg.snmpagent_mask);
    cursor->node = n->next;
}

void *node_thread(void *channel) {
    parm *ch = static_cast<parm *>(channel);
    node_cursor cursor;
    {
        std::lock_guard<std::mutex> g(node_mutex[ch->index]);
        cursor.node = ch->node_list;
        if (ch->node_list)
            cursor.removals = ch->node_list->removals;
    }
    // Sign-ups are made under the node lock, so none is missed: with an
    // empty list the thread sleeps until one (the files written before the
    // wait stay what they would be rewritten to).
    for (;;)
        node_thread_pass(ch, &cursor, -1);
    return nullptr;
}
