// The command receiver: drains the inbox queue into the message FIFO and
// offers each command to the channels, one channel at a time under its
// poll mutex.
//
// The agent's start-up calls receiver_start() once every channel is set
// up. Settings come from agent_cfg, the inbox key from agent_prog.
#pragma once
#include <sys/types.h>

#include "agents/corvane/channel.h"

// Starts the receiver thread (cmd_recv_thread).
void receiver_start();

// One receive (waiting for a message with wait): > 0 bytes of a message
// appended to the FIFO, < 1 when nothing arrived (an over-long message is
// dropped and logged, a wait was interrupted or the queue removed), -1
// when the queue cannot be opened.
int receive_cmd_queue(bool wait = false);

// Stops the receiver from opening the inbox again (exit path; the
// process then ends).
void receiver_close_inbox();

// Id of the inbox queue as the receiver last opened it; -1 before the
// first receive and after receiver_inbox_forget.
int receiver_inbox_id();
// The inbox was removed (the overflow check): the next receive opens it
// anew and sets its byte limit again.
void receiver_inbox_forget();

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
