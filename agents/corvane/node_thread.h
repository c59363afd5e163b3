// The node service of a channel: its node list, the node thread that
// polls one signed-up node per pass, and the node files.
#pragma once
#include <cstdint>

#include "agents/corvane/channel.h"

// Where the node thread stands in its channel's node list. removals is
// the list's removal count when node was taken: a different count means
// node may be gone, and the walk starts again at the head.
struct node_cursor {
    node_entry *node = nullptr; // null: past the last node
    uint32_t removals = 0;
};

// One pass of the node thread: waits out an upgrade, rewrites the node
// files (channel 0), then moves the cursor or polls the node it names.
// Over an empty list it first waits for a sign-up, empty_wait_ms at most
// (< 0: no bound).
void node_thread_pass(parm *ch, node_cursor *cursor, int empty_wait_ms = 1000);
// The node thread of a channel; never returns.
void *node_thread(void *channel);

// Node files of a channel: only channel 0's list can hold nodes, so the
// other channels neither write nor remove them.
void node_files_write(parm *ch, const char *ip_path, int append);
