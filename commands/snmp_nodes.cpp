#include "commands/snmp_nodes.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/datatype.h"
#include "core/log.h"
#include "core/query_result.h"
#include "core/secret_mask.h"
#include "core/snmp.h"

namespace {

enum { ANSWER_BYTES = 256, NODE_SNMP_VERSION = 1, NODE_VERIFY_ON_CHANGE = 7 };

struct value_spec {
    node_value node_entry::*member;
    const char *fieldname;
    const char *oid;
};

// In order of building.
const value_spec kValues[] = {
    {&node_entry::LocChassisId, "LocChassisId", "1.0.8802.1.1.2.1.3.2.0"},
    {&node_entry::LocSysName, "LocSysName", "1.0.8802.1.1.2.1.3.3.0"},
    {&node_entry::LocSysDesc, "LocSysDesc", "1.0.8802.1.1.2.1.3.4.0"},
    {&node_entry::SysOID, "SysOID", "1.3.6.1.2.1.1.2.0"},
    {&node_entry::RemChassisId, "RemChassisId", "1.0.8802.1.1.2.1.4.1.1.5"},
    {&node_entry::RemPortId, "RemPortId", "1.0.8802.1.1.2.1.4.1.1.7"},
    {&node_entry::Contact, "Contact", "1.3.6.1.2.1.1.3.0"},
};

// The identity values in the order they are read, with their mask bits.
struct read_step {
    node_value node_entry::*member;
    int32_t bit;
    bool pairs;
};
const read_step kReads[] = {
    {&node_entry::LocChassisId, NODE_MASK_LOC_CHASSIS, false},
    {&node_entry::LocSysName, NODE_MASK_LOC_NAME, false},
    {&node_entry::LocSysDesc, NODE_MASK_LOC_DESC, false},
    {&node_entry::SysOID, NODE_MASK_SYS_OID, false},
    {&node_entry::RemChassisId, NODE_MASK_REM_CHASSIS, true},
    {&node_entry::RemPortId, NODE_MASK_REM_PORT, true},
};

// Order of the values in the log after a poll.
node_value node_entry::*const kLogOrder[] = {
    &node_entry::Contact,    &node_entry::LocChassisId, &node_entry::LocSysName,  &node_entry::LocSysDesc,
    &node_entry::SysOID,     &node_entry::RemChassisId, &node_entry::RemPortId,
};

int publish(cmd_entry *e, const std::string &text, int output_kind) {
    return process_query_result(e, e->fieldname, QK_SNMP, text.c_str(), static_cast<int>(text.size()), 1,
                                output_kind);
}

// One read into a 256-byte answer, cleaned; empty when nothing was read.
// A tool that failed (no route to the node, say) read nothing: its
// message is neither a value nor a sign of life.
std::string read_clean(cmd_entry *e, bool pairs, bool *answered) {
    char answer[ANSWER_BYTES] = {};
    const char *community = e->cmmstr_r ? e->cmmstr_r : "";
    int n = snmp_read_answered(pairs, e->oid, e->ip, NODE_SNMP_VERSION, community, answer, sizeof answer);
    *answered = n >= 1;
    if (n < 1)
        return std::string();
    char cleaned[ANSWER_BYTES + 1] = {};
    snmp_clean(e->oid, answer, n, cleaned);
    return cleaned;
}

} // namespace

void node_value_deleter::operator()(cmd_entry *e) const {
    cmd_entry_free_strings(e);
    free(e);
}

node_entry::~node_entry() {
    std::unique_ptr<node_entry> n = std::move(next.p);
    while (n)
        n = std::move(n->next.p);
}

node_entry *node_list_new() {
    node_entry *head = new node_entry;
    strcpy(head->name, "header");
    return head;
}

void node_list_free(node_entry *list) { delete list; }

std::unique_ptr<node_entry> node_entry_build(const char *ip, const char *cmmstr_r, const char *cmmstr_w,
                                             int32_t port) {
    if (!ip || strlen(ip) > NODE_NAME_MAX)
        return nullptr;
    auto node = std::make_unique<node_entry>();
    strcpy(node->name, ip);
    for (const value_spec &v : kValues) {
        (node.get()->*v.member)
            .p.reset(cmd_entry_build(v.fieldname, "none", TYPE_SNMP, "remote", ip, port, v.oid, 0, 1,
                                     NODE_VERIFY_ON_CHANGE, 0, DT_STRING, DT_STRING, "1.0", 0, "off", "off",
                                     cmmstr_r ? cmmstr_r : "", cmmstr_w ? cmmstr_w : ""));
    }
    return node;
}

namespace {
// Wakes node threads idling over an empty list.
std::condition_variable &node_added() {
    static std::condition_variable *cv = new std::condition_variable; // outlives exit()
    return *cv;
}
} // namespace

int node_list_add(node_entry *list, std::unique_ptr<node_entry> node) {
    if (!list || !node)
        return -1;
    node_entry *tail = list;
    while (tail->next)
        tail = tail->next;
    tail->next.p = std::move(node);
    node_added().notify_all();
    return 0;
}

void node_list_wait_added(std::unique_lock<std::mutex> &held, int ms) {
    if (ms < 0)
        node_added().wait(held);
    else
        node_added().wait_for(held, std::chrono::milliseconds(ms));
}

int node_list_del(node_entry *list, const char *ip) {
    if (!list || !ip)
        return -1;
    for (node_entry *prev = list; prev->next; prev = prev->next) {
        if (strcmp(prev->next->name, ip) != 0)
            continue;
        std::unique_ptr<node_entry> gone = std::move(prev->next.p);
        prev->next.p = std::move(gone->next.p);
        list->removals++;
        return 0;
    }
    return -1;
}

int node_list_clear(node_entry *list) {
    if (!list)
        return -1;
    std::unique_ptr<node_entry> rest = std::move(list->next.p);
    list->removals++;
    return 0; // rest frees the chain
}

node_entry *node_list_first(node_entry *list) { return list ? static_cast<node_entry *>(list->next) : nullptr; }

node_entry *node_list_find(node_entry *list, const char *ip) {
    if (!ip)
        return nullptr;
    for (node_entry *n = list; n; n = n->next)
        if (strcmp(n->name, ip) == 0)
            return n;
    return nullptr;
}

int poll_lldp_node(node_entry *node, int output_kind, int32_t mask) {
    if (!node || !node->Contact || !(mask & NODE_MASK_CONTACT))
        return -1;
    const std::string name = node->name;
    int passed = 0;
    bool reachable = false;
    read_clean(node->Contact, false, &reachable);
    passed |= publish(node->Contact, name + (reachable ? ",1" : ",0"), output_kind);
    if (reachable) {
        for (const read_step &r : kReads) {
            cmd_entry *e = node->*r.member;
            if (!e || !(mask & r.bit))
                continue;
            bool answered = false;
            std::string value = read_clean(e, r.pairs, &answered);
            passed |= publish(e, answered ? name + "," + value : std::string(), output_kind);
        }
    }
    if (passed != 1)
        return -1;
    log_printf(5, "%s:\n", node->name);
    for (auto member : kLogOrder) {
        const cmd_entry *e = node->*member;
        if (e && log_wants(5))
            log_printf(5, "\t:%s:%s\n", e->fieldname, mask_secrets(e->query_value).c_str());
    }
    return 0;
}
