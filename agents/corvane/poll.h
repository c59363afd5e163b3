// The poll thread of a channel: walks its poll list, one end-point per
// step, trigger-queue entries first, paced by the interval and wait time.
#pragma once
#include <cstdint>

#include "agents/corvane/channel.h"
#include "core/cmd_entry.h"

// How a program's poll thread differs from corvane's (set from its
// descriptor).
struct poll_variant {
    const char *tag = "corvane";       // syslog tag of the outcomes the thread reports
    bool pause_only_with_wait = false; // the 3 ms pause of a loop needs a positive wait time
    bool skip_ble = false;             // BLE end-points are passed over like disabled ones
    bool kind5_nan = true;             // a failed kind-5 poll reads "NaN" and is published
    bool all_verbs_answered = true;    // else only "clearall" is answered after a system verb
};

// Settings the poll threads read; written before the first thread starts.
struct poll_config {
    int interval = 1000;  // ms, pause at the start of each cycle
    int waittime = 1000;  // ms, between polled end-points
    int timeout = 3000;   // ms, answer time-out of the device queries
    int retry = 0;        // -1 stay until alive, 0 move on, n tries per entry
    int output_kind = 0;  // layout of value reports
    poll_variant variant;
};
extern poll_config poll_settings;

// The walk's clock: milliseconds on a monotonic scale.
using poll_clock = int64_t (*)();

// Where a channel's walk stands. Every member is used under the
// channel's poll mutex only (also by the removal hook).
struct poll_state {
    parm *ch = nullptr;
    poll_clock clock = nullptr; // where the walk reads the time (set by poll_state_init)
    cmd_entry *cursor = nullptr; // an entry, the list head, or null (past the end)
    cmd_entry *saved = nullptr;  // walk position kept during a trigger run
    int64_t due_ms = 0;          // monotonic time of the next step
    int retry_left = 0;
    int64_t last_check_ms = 0;   // clock reading of the last due check
    cmd_entry *current = nullptr; // entry of the running step
    bool current_removed = false; // the running step's entry was removed
    cmd_entry *last = nullptr;    // entry of the last step (null once removed)
    // Set by a loop: when a step can next be due (0 at once, -1 not
    // before a wake); a walk round that stepped nothing is not repeated
    // until a wake.
    int64_t idle_until_ms = 0;
    bool stepped_in_round = true;
    // A run of disabled entries passed in one wait rather than one paced
    // loop each: its first entry (null when none), when the wait began and
    // how many entries it holds. A loop that comes before the wait ended
    // puts the cursor where those loops would have got to.
    cmd_entry *skip_from = nullptr;
    int64_t skip_start_ms = 0;
    int skip_count = 0;
};

// Prepares a walk of ch (cursor at the first entry, due in 5 s) and plugs
// it into the removal hooks so removed entries never stay referenced.
// The thread walks by the system's monotonic clock (null); a test passes
// one it drives.
void poll_state_init(poll_state *st, parm *ch, poll_clock clock = nullptr);
void poll_state_release(poll_state *st);

// What one loop of the thread did.
enum poll_outcome {
    POLL_IDLE = 0,     // nothing due, or a disabled entry skipped
    POLL_STEPPED = 1,  // one end-point polled
    POLL_RELOADED = 2, // reload bit seen (the thread then sleeps 5 s)
};
// One loop from the gate on (no upgrade-lock wait, no 3 ms sleep, no 5 s
// reload sleep: the thread adds those).
poll_outcome poll_loop_once(poll_state *st);

// Polls one end-point by its TYPE (the caller holds the poll mutex).
void poll_step(poll_state *st, cmd_entry *e);

// Pauses of the thread around one loop: before it (the 3 ms pause, or
// none), and after it given what it did (the 5 s reload pause; a short
// pause after a loop without a step when there was none before, so that
// the thread never spins on the locks).
int poll_pause_before_ms(const poll_config &cfg);
int poll_pause_after_ms(const poll_config &cfg, poll_outcome done);

// The thread: never returns. arg is the channel (parm *).
void *poll_thread(void *arg);

// Outcome of a poll step as reported.
enum poll_status {
    POLL_FAILED = 0,
    POLL_SUCCEEDED = 1, // never reported by the poll thread
    POLL_VERB_DONE = 2, // a system verb carried out
};
// What a report of an outcome does besides updating the end-point.
struct poll_report_flags {
    bool event;   // the "<name> connect ok/fail." event
    bool savelog; // the save-log line
    bool publish; // the failure report or republish
};
constexpr poll_report_flags REPORT_ALL = {true, true, true};
constexpr poll_report_flags REPORT_PUBLISH_ONLY = {false, false, true};

void report_poll_result(const char *tag, cmd_entry *e, int output_kind, poll_status status,
                        poll_report_flags flags);
