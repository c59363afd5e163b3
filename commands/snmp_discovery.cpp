/*
 * Carries out the SNMP discovery and node-list commands that snmp_cmd_dispatch selects by exact
 * id. A discovery parses a FIRST-LAST range, writes its usable addresses one per line to
 * DISCOVERY_LIST_FILE and starts discovery_program in the background with the read community and
 * port. Later commands read the presence of DISCOVERY_PID_FILE as a running discovery. Check,
 * interrupt and node commands answer by setting the entry's query value to success, fail or busy
 * through reply, which also marks the entry changed.
 */
#include "commands/snmp_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "commands/handlers.h"
#include "core/log.h"
#include "core/snmp.h"
#include "core/spawn.h"

namespace {

enum { RANGE_PART_MAX = 19, INTERRUPT_CHECKS = 10 };

// Pause between the interrupt's checks; it is atomic so snmp_interrupt_set_pause_ms can change it
// while another thread reads it.
std::atomic<int> interrupt_pause_ms{1000};
std::string discovery_program = DISCOVERY_PROGRAM;

bool same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

bool exists(const char *path) { return access(path, F_OK) == 0; }

void reply(cmd_entry *e, const char *text) {
    set_query_value(e, text);
    e->changed = 1;
}

// Dotted IPv4 address (at most 19 characters) in host order.
bool parse_address(const std::string &text, uint32_t *out) {
    if (text.empty() || text.size() > RANGE_PART_MAX)
        return false;
    struct in_addr a;
    // inet_pton with AF_INET takes only the dotted four-part form, so a shortened address or a
    // host name is refused.
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *out = ntohl(a.s_addr);
    return true;
}

// "FIRST-LAST"; anything after a second '-' is ignored.
bool parse_range(const char *range, uint32_t *first, uint32_t *last) {
    std::string r = range;
    size_t dash = r.find('-');
    if (dash == std::string::npos)
        return false;
    std::string a = r.substr(0, dash);
    std::string b = r.substr(dash + 1);
    size_t dash2 = b.find('-');
    if (dash2 != std::string::npos)
        b.resize(dash2);
    return parse_address(a, first) && parse_address(b, last);
}

// Every address of the range but those ending in .0 or .255; the walk
// is done in 64 bits so it ends at 255.255.255.255.
bool write_address_list(uint32_t first, uint32_t last) {
    // O_TRUNC drops any earlier list, and O_NOFOLLOW makes the open fail when the path is a
    // symbolic link.
    int fd = open(DISCOVERY_LIST_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        return false;
    }
    for (uint64_t a = first; a <= last; a++) {
        uint32_t low = a & 0xff;
        if (low == 0 || low == 255)
            continue;
        fprintf(f, "%u.%u.%u.%u\n", unsigned(a >> 24) & 0xff, unsigned(a >> 16) & 0xff, unsigned(a >> 8) & 0xff,
                unsigned(low));
    }
    return fclose(f) == 0;
}

// A node name: printable, no blank or quote (it is written into the node
// files between quotes and handed to the SNMP tools as an address).
bool node_name_ok(const char *ip) {
    if (!ip || !*ip)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(ip); *p; p++)
        if (*p < 0x20 || *p == 0x7f)
            return false;
    return snmp_address_ok(ip);
}

} // namespace

void snmp_interrupt_set_pause_ms(int ms) { interrupt_pause_ms.store(ms); }
void snmp_discovery_set_program(const char *path) { discovery_program = path ? path : DISCOVERY_PROGRAM; }

int do_snmp_cmd_discovery(cmd_entry *e, const char *range) {
    if (!e || !range)
        return -1;
    uint32_t first = 0, last = 0;
    if (!parse_range(range, &first, &last)) {
        log_printf(3, "discovery: bad range\n");
        return -1;
    }
    // Only a forward range is size-checked. When first is above last, the loop in
    // write_address_list runs no round and the list is written empty.
    if (first <= last && uint64_t(last) - first + 1 > DISCOVERY_RANGE_MAX) {
        log_printf(3, "discovery: range above %d addresses\n", DISCOVERY_RANGE_MAX);
        reply(e, "fail");
        return -1;
    }
    // A second run would rewrite the list the running one reads.
    if (exists(DISCOVERY_PID_FILE)) {
        reply(e, "busy");
        return -1;
    }
    remove(DISCOVERY_RESULT_FILE);
    if (!write_address_list(first, last))
        return -1;
    // The program gets its path, the read community (empty when unset) and the entry's port as
    // arguments.
    const char *community = e->cmmstr_r ? e->cmmstr_r : "";
    if (spawn_background({discovery_program, community, std::to_string(e->port)}, DISCOVERY_LOG_FILE) < 0) {
        log_printf(3, "discovery: %s not started\n", discovery_program.c_str());
        return -1;
    }
    return 0;
}

int do_snmp_cmd_discovery_res(cmd_entry *e, const char *result) {
    if (!e)
        return -1;
    const char *text = result ? result : "";
    // The trigger's value may be this very text: copy it first.
    std::string copy = text;
    reply(e, copy.c_str());
    if (e->trigger)
        set_query_value(e->trigger, copy.c_str());
    return 0;
}

int do_snmp_cmd_check(cmd_entry *e) {
    if (!e)
        return -1;
    // No pid file and neither a list nor a result file counts as success; a list or result file
    // still present without a pid file counts as fail.
    if (exists(DISCOVERY_PID_FILE))
        reply(e, "busy");
    else if (!exists(DISCOVERY_LIST_FILE) && !exists(DISCOVERY_RESULT_FILE))
        reply(e, "success");
    else
        reply(e, "fail");
    return 0;
}

int do_snmp_cmd_signup(node_entry *nodes, cmd_entry *e, const char *ip) {
    if (!e)
        return -1;
    // The reply replaces the argument text: work on a copy.
    std::string name = ip ? ip : "";
    int rc = -1;
    if (nodes && node_name_ok(name.c_str()) && !node_list_find(nodes, name.c_str()))
        rc = node_list_add(nodes, node_entry_build(name.c_str(), e->cmmstr_r, e->cmmstr_w, e->port));
    reply(e, rc == 0 ? "success" : "fail");
    return rc;
}

int do_snmp_cmd_signout(node_entry *nodes, cmd_entry *e, const char *ip) {
    if (!e)
        return -1;
    std::string name = ip ? ip : "";
    // With no node list the signout fails; otherwise node_list_del decides, and any non-zero
    // result becomes -1.
    int rc = nodes ? node_list_del(nodes, name.c_str()) : -1;
    reply(e, rc == 0 ? "success" : "fail");
    return rc == 0 ? 0 : -1;
}

int do_snmp_cmd_clear(node_entry *nodes, cmd_entry *e) {
    if (!e)
        return -1;
    int rc = node_list_clear(nodes);
    reply(e, rc == 0 ? "success" : "fail");
    return rc == 0 ? 0 : -1;
}

int do_snmp_cmd_interrupt(node_entry *, cmd_entry *e, const char *arg) {
    if (!e || !arg || !*arg)
        return -1;
    if (!same(arg, "Command_Discovery")) {
        reply(e, "fail");
        return -1;
    }
    // The interrupt file is created without truncating one already there. A failure to create it
    // is only logged, and the pid file is still watched.
    int fd = open(DISCOVERY_INTERRUPT_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    else
        log_printf(3, "discovery: %s not created\n", DISCOVERY_INTERRUPT_FILE);
    const auto pause = std::chrono::milliseconds(interrupt_pause_ms.load());
    // The first check runs at once and each later one after a pause. With the default 1000 ms the
    // checks span about 9 s, and fail comes one more pause later, about 10 s in all.
    for (int i = 0; i < INTERRUPT_CHECKS; i++) {
        if (i > 0)
            std::this_thread::sleep_for(pause);
        if (!exists(DISCOVERY_PID_FILE)) {
            reply(e, "success");
            return 0;
        }
    }
    std::this_thread::sleep_for(pause);
    reply(e, "fail");
    return -1;
}

int snmp_cmd_dispatch(node_entry *nodes, cmd_entry *e, const char *id, const char *arg) {
    if (same(id, "Command_Discovery"))
        return do_snmp_cmd_discovery(e, arg);
    if (same(id, "Command_Discovery_res"))
        return do_snmp_cmd_discovery_res(e, arg);
    if (same(id, "Discovery_check"))
        return do_snmp_cmd_check(e);
    if (same(id, "Command_Sing_up"))
        return do_snmp_cmd_signup(nodes, e, arg);
    if (same(id, "Command_Sing_out"))
        return do_snmp_cmd_signout(nodes, e, arg);
    if (same(id, "Command_Clear"))
        return do_snmp_cmd_clear(nodes, e);
    if (same(id, "Command_Interrupt"))
        return do_snmp_cmd_interrupt(nodes, e, arg);
    // Any other id, a null one included, gives -1 without setting a reply.
    return -1;
}
