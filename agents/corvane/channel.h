// Acquisition channels of the agent and the values its threads share.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/cmd_entry.h"
#include "core/containers.h"
#include "core/dumps.h"

struct node_entry; // signed-up SNMP nodes (node service)

enum { CHANNEL_MAX = 3, CHANNEL_ALL_PORTS = 255 };

// One acquisition channel. Lists are absent (null) in unused records.
struct parm {
    int32_t index;                 // 0, 1 or 2: selects mutexes and reload bit
    struct trigger_queue *trigger_queue; // end-points to poll out of turn
    cmd_list poll_list;            // head's channel: 255 (all ports) or index
    cmd_list snmpagent_list;       // SNMP-agent command end-points (channel 0)
    sock_entry *sock_list;         // the channel's TCP socket cache
    node_entry *node_list;         // signed-up SNMP nodes
    parm *next;                    // following channel in use, or null
    parm *prev;                    // preceding channel, null for channel 0
};

// The channel table, owned by the program for its whole life.
extern parm channels[CHANNEL_MAX];
// Number of channels set up (1 or 3; 0 before set-up).
extern std::atomic<int> channel_count;

// Lock order: poll then node. A thread that holds a node mutex never
// waits for a poll mutex; one that takes several poll mutexes (the save
// of every list) takes them in index order.
//
// One per channel; a poll step and the handling of a command for that
// channel hold it. All three are usable even with one channel.
extern std::mutex poll_mutex[CHANNEL_MAX];
// Guards a channel's node list and the node files.
extern std::mutex node_mutex[CHANNEL_MAX];

// Open or closed; while closed no poll step starts and no command is
// handled. Its lock is never held while another lock is awaited.
struct pause_gate_t {
    std::mutex lock;
    std::condition_variable cond;
    bool closed = false;
};
extern pause_gate_t pause_gate;
void pause_gate_close();
void pause_gate_open();           // wakes every waiter
void pause_gate_wait();           // returns at once while open
bool pause_gate_is_closed();

// An idle poll thread sleeps until its next step is due or until woken:
// whatever may make a step due (a command, a trigger, a reload) wakes it.
// poll_wake(-1) wakes every channel. poll_idle_wait returns true when it
// was woken (a wake after the one *seen last counts, even before the
// call); until_ms < 0 waits for a wake only.
void poll_wake(int channel);
bool poll_idle_wait(int channel, uint64_t *seen, int64_t until_ms);

// Sleeps the calling worker thread.
void sleep_ms(int ms);

// Bit i: channel i was reconfigured; its poll thread clears it.
extern std::atomic<uint32_t> reload_mask;
// Poll steps taken by all poll threads.
extern std::atomic<uint32_t> poll_counter;
// Counter value seen at the previous supervision pass (main thread only).
extern uint32_t last_poll_count;

// The message FIFO of received commands (created with channel 0).
extern msg_fifo *cmd_fifo;

// Set by -j: end-point files are JSON lines.
extern std::atomic<bool> endpoint_json_flag;

// What a program adds to its channels and workers, chosen by its
// descriptor; a null member: not in this program.
struct channel_services {
    // Built-in command end-points of a channel (called during its set-up,
    // before the end-point files are loaded).
    void (*builtin_cmds)(parm *channel, int channel_number, int channels_in_use) = nullptr;
    // Node list of a channel: made before the built-ins (which may sign
    // kept nodes up) and freed at teardown.
    node_entry *(*node_list_new)() = nullptr;
    void (*node_list_free)(node_entry *list) = nullptr;
    // Node thread of a channel (started after its poll thread).
    void *(*node_thread)(void *channel) = nullptr;
    // Writes the node files of a channel: "/tmp/node_entry_info" and the
    // IP list file ip_path (null: none), rewriting them or appending
    // (append 1).
    void (*node_files)(parm *channel, const char *ip_path, int append) = nullptr;
    // The write of a BLE end-point, run by the poll thread.
    int (*ble_write)(cmd_entry *e, int timeout_ms, int output_kind) = nullptr;
    // End-point file loaded with origin 1 before the main file (null: none).
    const char *fixed_file = nullptr;
    // The second file (-a) is an end-point file, loaded with origin 1 after
    // the main file; otherwise it is only a setting.
    bool meta_endpoints = true;
    // Channels carry an SNMP-agent list and own the node files; without
    // them the node files belong to another program and stay untouched.
    bool snmpagent_lists = true;
    // Rewritten by every supervision pass.
    const char *status_file = CMD_LIST_STATUS_FILE;
};
// The services of the running program: set by channels_setup before any
// worker starts, read-only afterwards.
extern channel_services agent_services;

// Sets up one channel (sync 0) or three with the program's services,
// loads the end-point files (the services' fixed file origin 1, cmd_file
// origin 0, then meta origin 1 when the services take it; empty or null
// paths load nothing) and starts each channel's threads unless
// start_threads is false. Returns the number of channels set up.
int channels_setup(int sync, const char *cmd_file, const char *meta, bool start_threads = true,
                   const channel_services &services = channel_services{});
// Loads one end-point file into a poll list (JSON lines with -j).
int channel_load_endpoints(cmd_list list, const char *path, int origin, int channel_number);
// One supervision pass: rewrites the program's status file and logs
// "no data ?" when no poll step happened since the previous pass.
void supervision_pass();
// The 5-second supervision loop; never returns. after_pass, when not
// null, runs after each pass (outside every lock).
[[noreturn]] void supervision_loop(void (*after_pass)(void) = nullptr);

// Frees every channel's lists and containers (tests only: the program's
// channels live as long as it runs).
void channels_teardown();

// Channel of a channel number: its index for 0..2, else null.
parm *channel_by_index(int index);
