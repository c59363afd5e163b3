// Publish engine: every text an agent publishes goes through here to the
// queues of the running publishers, then to syslog and the save log.
#pragma once
#include <sys/types.h>

#include "core/queue_contract.h"

// Settings the agent hands over at start-up (and after re-reading its
// settings); the library never looks at the agent's own settings.
struct publish_config {
    int merge_count = 1; // reports merged into one message; below 1 counts as 1
    int savelog = 0;     // 99 switches publishing off
    int zvmode = 0;      // 1: MQTT target is 1241, 2: 1243, else 1234
};

void publish_configure(const publish_config &cfg);

// Publishes text (length bytes). A null text (or length <= 0) with
// flush_flag set sends what is pending, closed with " ]"; a null text
// with flush_flag 0 does nothing and returns -1.
// Returns 0 when sent to every running target, merged, or publishing is
// off; -1 when a target failed (the others are still served), the text
// was refused as too long, or a flush found nothing pending.
int publish_msg_send(const char *text, int length, int flush_flag);

// The queue the engine last sent to (-1 / 0 when it has sent nothing):
// the agent's exit handler removes it, the overflow check looks at it.
// Lock-free reads: safe from any thread, even while a publish runs, and
// from a signal handler.
int publish_last_queue_id(void);
key_t publish_last_queue_key(void);

// Drops what is pending and forgets the last target (tests, re-start);
// also opens an engine that publish_shutdown() closed.
void publish_reset(void);

// Closes the engine for the exit path: waits for a publish in progress,
// then every later publish returns -1 without opening or creating any
// queue. Returns the id of the queue last sent to, or -1; the caller
// removes it knowing no thread can bring it back.
int publish_shutdown(void);

// Largest text one message carries, and the largest binary payload
// (its hex form must fit the same limit in syslog and the save log).
enum { PUBLISH_TEXT_MAX = QUEUE_TEXT_MAX, PUBLISH_BINARY_MAX = PUBLISH_TEXT_MAX / 2 };
