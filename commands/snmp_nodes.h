// Signed-up SNMP nodes of a channel and their LLDP / MIB-II poll.
#pragma once
#include <mutex>
#include <cstdint>
#include <memory>

#include "core/cmd_entry.h"

enum { NODE_NAME_MAX = 255 };

// Mask bits of "corvane_snmpagent_mask".
enum : int32_t {
    NODE_MASK_CONTACT = 1, // the whole poll and the reachability probe
    NODE_MASK_LOC_CHASSIS = 2,
    NODE_MASK_LOC_NAME = 4,
    NODE_MASK_LOC_DESC = 8,
    NODE_MASK_SYS_OID = 16,
    NODE_MASK_REM_CHASSIS = 32,
    NODE_MASK_REM_PORT = 64,
};

struct node_entry;

struct node_value_deleter {
    void operator()(cmd_entry *e) const;
};

// A value end-point owned by its node; reads as a plain record pointer.
struct node_value {
    std::unique_ptr<cmd_entry, node_value_deleter> p;
    operator cmd_entry *() const { return p.get(); }
    cmd_entry *operator->() const { return p.get(); }
};

// The owning link to the next node; reads as a plain node pointer.
struct node_link {
    std::unique_ptr<node_entry> p;
    operator node_entry *() const { return p.get(); }
    node_entry *operator->() const { return p.get(); }
};

struct node_entry {
    char name[NODE_NAME_MAX + 1] = {}; // the node's address; "header" in the head
    node_value LocSysName;
    node_value LocSysDesc;
    node_value LocChassisId;
    node_value SysOID;
    node_value RemChassisId;
    node_value RemPortId;
    node_value Contact;
    node_link next;
    // Head only: bumped by every removal, so a cursor held across an
    // unlock can tell that the node it names may be gone.
    uint32_t removals = 0;

    node_entry() = default;
    node_entry(const node_entry &) = delete;
    node_entry &operator=(const node_entry &) = delete;
    ~node_entry(); // frees the rest of the chain without recursion
};

// The head of a list: a node named "header" without values.
node_entry *node_list_new();
// Frees a whole list, head included.
void node_list_free(node_entry *list);

// A node with its seven value end-points, on no list; null when ip is
// missing or longer than NODE_NAME_MAX.
std::unique_ptr<node_entry> node_entry_build(const char *ip, const char *cmmstr_r, const char *cmmstr_w,
                                             int32_t port);
// Appends node at the tail (taking it); -1 when either is missing.
int node_list_add(node_entry *list, std::unique_ptr<node_entry> node);
// Waits on held (the lock guarding the node lists) until a node is added
// to any list or ms passed (ms < 0: no time bound). Adds must be made under
// the same lock, or a wake could come between the caller's look and the
// wait.
void node_list_wait_added(std::unique_lock<std::mutex> &held, int ms);
// Unlinks and frees the first node after the head named ip; -1 when none.
int node_list_del(node_entry *list, const char *ip);
// Frees every node after the head; -1 without a list.
int node_list_clear(node_entry *list);
node_entry *node_list_first(node_entry *list);
// First node from the head itself named ip, or null.
node_entry *node_list_find(node_entry *list, const char *ip);

// Reads the values of node selected by mask and publishes them as SNMP
// value reports; 0 when at least one published reading passed its change
// test, else -1.
int poll_lldp_node(node_entry *node, int output_kind, int32_t mask);
