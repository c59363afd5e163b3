// The command receiver: drains the inbox queue into the message FIFO and
// offers each command to the channels, one channel at a time under its
// poll mutex.
//
// Start-up: linking this module sets cmd_recv_thread_hook (receiver_install
// does it again explicitly), and channels_setup() starts cmd_recv_thread
// last through it. Settings come from agent_cfg, the inbox key from
// agent_prog.
#pragma once
#include <sys/types.h>

#include "agents/corvane/channel.h"


// Writes the node files of a channel: "/tmp/node_entry_info" and the IP
// list file ip_path (null: none), rewriting them or appending (append 1).
// Set by the node service; null: no node service in this program.
extern void (*node_files_hook)(parm *channel, const char *ip_path, int append);

// Sets cmd_recv_thread_hook.
void receiver_install();

// One receive without waiting: > 0 bytes of a message appended to the
// FIFO, < 1 when nothing arrived (an over-long message is dropped and
// logged), -1 when the queue cannot be opened.
int receive_cmd_queue();

// What became of one command.
enum cmd_outcome {
    CMD_UNHANDLED = 0, // no channel took it
    CMD_HANDLED = 1,
    CMD_CONFIGURED = 2, // a channel configuration: the batch goes on
};
// Offers one command text to the channels in use; sets *saveall when the
// list is to be saved at the end of the batch.
cmd_outcome receiver_handle(const char *text, bool *saveall);
// Works off the FIFO until a handled command (not a configuration) or its
// end, then saves when asked.
void receiver_batch();
// Writes the end-point lists of every channel in use into the command
// file, holding the poll mutexes of all of them (index order).
void receiver_save_all();

// The thread; never returns.
void *cmd_recv_thread(void *unused);
