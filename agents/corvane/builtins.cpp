/*
 * Adds the built-in command end-points to a channel's poll list and SNMP-agent list during set-up,
 * and signs up kept node addresses again. Each set is a table of builtin records. add_builtin
 * expands one record into the long cmd_list_add argument list and fills in the values shared by
 * every built-in: zeroed frame blocks, the fixed "1.0", "on" and "off" strings, the SNMP
 * communities and ORIGIN_BUILTIN. channel_add_builtins picks the sets by channel index, channel
 * number and channel count. load_keep_iplist depends on the discovery set, because it looks up
 * "Command_Sing_up" in the SNMP-agent list.
 */
#include "agents/corvane/builtins.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "agents/corvane/settings.h"
#include "commands/handlers.h"
#include "core/datatype.h"
#include "core/log.h"

const char FW_VERSION_CMD[] = "/usr/sbin/ranvel get system fw_version | tr -d '\n'";

namespace {

// fgets reads a line longer than 255 characters in several pieces, and each piece is dispatched on
// its own.
enum { KEEP_LINE_MAX = 255 };

// One built-in: the values common to all of them plus what varies.
struct builtin {
    const char *name;
    int type;
    const char *ip;
    int port;
    const char *oid;
    int datatype;
    int encode;
    // When true, the zeroed frame block is passed as the second frame as well; when false, null is
    // passed.
    bool write_frame;
    const char *fieldvalue;
};

// Returns the new entry, or null after logging at level 1; the callers in this file ignore the
// result.
cmd_entry *add_builtin(cmd_list list, const builtin &b, const char *serial, const agent_settings &s) {
    frame_block zeros{};
    cmd_entry *e = cmd_list_add(list, &zeros, b.write_frame ? &zeros : nullptr, b.name, b.name, b.type, serial, b.ip,
                                b.port, b.oid, 0, 0, 0, 0, b.datatype, b.encode, "1.0", 0, "on", "off",
                                b.fieldvalue, s.snmpagent_cmmstr_r, s.snmpagent_cmmstr_w, ORIGIN_BUILTIN);
    if (!e)
        log_printf(1, "built-in %s not added\n", b.name);
    return e;
}

// serial defaults to "remote"; add_cust_cmds passes "port1" or "port2" for its serial set.
void add_all(cmd_list list, const builtin *set, size_t n, const agent_settings &s, const char *serial = "remote") {
    for (size_t i = 0; i < n; i++)
        add_builtin(list, set[i], serial, s);
}

// SNMP built-ins use the agent's SNMP port with a blank IP and OID, and write no frame.
builtin snmp_builtin(const char *name, const agent_settings &s) {
    return {name, TYPE_SNMP, " ", s.snmpagent_port, " ", DT_STRING, DT_ENCODE_NONE, false, nullptr};
}

const builtin RAW_CMD = {"Command_RAW", TYPE_RAW, "127.0.0.1", 4000, "none", DT_RAW, DT_RAW, true, nullptr};

} // namespace

int add_discovery_cmds(cmd_list list, const agent_settings &s) {
    if (!list)
        return -1;
    static const char *const names[] = {"Command_Discovery", "Command_Discovery_res", "Discovery_check",
                                        "Command_Sing_up",   "Command_Sing_out",      "Command_Clear",
                                        "Command_Interrupt"};
    for (const char *name : names) {
        add_builtin(list, snmp_builtin(name, s), "remote", s);
        // Command_Discovery comes before Command_Discovery_res in names, so both are already in
        // the list when the link is made.
        if (strcmp(name, "Command_Discovery_res") == 0)
            link_trigger(list, "Command_Discovery_res", "Command_Discovery");
    }
    return 0;
}

int add_base_cmds(cmd_list list, const agent_settings &s) {
    if (!list)
        return -1;
    if (s.snmpagent_en != 0)
        add_builtin(list, snmp_builtin("Command_SNMPCust", s), "remote", s);
    const builtin set[] = {
        RAW_CMD,
        {"Command_Contact", TYPE_META, "0.0.0.0", 0, "none", DT_STRING, DT_ENCODE_NONE, true, "1"},
    };
    add_all(list, set, sizeof set / sizeof set[0], s);
    return 0;
}

int add_system_cmds(cmd_list list, const agent_settings &s) {
    if (!list)
        return -1;
    const builtin set[] = {
        {"Command_System", TYPE_CUST, "0.0.0.0", 0, "none", DT_RAW, DT_RAW, true, nullptr},
        {"Command_Version", TYPE_CUST, "0.0.0.0", 0, "none", DT_STRING, DT_ENCODE_NONE, true, " "},
    };
    add_all(list, set, sizeof set / sizeof set[0], s);
    // Command_Version must already be in the list when link_trigger names it, so the link comes
    // after add_all.
    link_trigger(list, "Command_Version", FW_VERSION_CMD);
    return 0;
}

int add_cust_cmds(cmd_list list, int channel_number, const agent_settings &s) {
    if (!list)
        return -1;
    // Example: channel_number 2 gives serial "port2" for both Modbus serial built-ins. Number 0 or
    // 255 (all ports) falls through to the TCP/raw set below.
    if (channel_number == 1 || channel_number == 2) {
        char serial[16];
        snprintf(serial, sizeof serial, "port%d", channel_number);
        const builtin set[] = {
            {"Command_MBRTUCust", TYPE_RTU, "127.0.0.1", 4000, "none", DT_HEX, DT_HEX, true, nullptr},
            {"Command_MBASCIICust", TYPE_ASCII, "127.0.0.1", 4000, "none", DT_HEX, DT_HEX, true, nullptr},
        };
        add_all(list, set, sizeof set / sizeof set[0], s, serial);
        return 0;
    }
    const builtin set[] = {
        {"Command_MBTCPCust", TYPE_TCP, "127.0.0.1", 4000, "none", DT_HEX, DT_HEX, true, nullptr},
        RAW_CMD,
    };
    add_all(list, set, sizeof set / sizeof set[0], s);
    if (s.snmpagent_en != 0)
        add_builtin(list, snmp_builtin("Command_SNMPCust", s), "remote", s);
    return 0;
}

int load_keep_iplist(parm *ch, const agent_settings &s) {
    const char *path = s.snmpagent_iplist;
    // Returns -1 without opening anything when the channel is null, the path is empty or the file
    // does not exist.
    if (!ch || !path[0] || access(path, F_OK) != 0)
        return -1;
    // Relies on the Command_Sing_up built-in, so add_discovery_cmds must have run on this list
    // first.
    cmd_entry *e = cmd_list_find_subscribe(ch->snmpagent_list, "Command_Sing_up", "on");
    if (!e)
        return -1;
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    char line[KEEP_LINE_MAX + 1];
    while (fgets(line, sizeof line, f)) {
        if (line[0] == '\0')
            continue;
        size_t n = strlen(line);
        while (n > 1 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        // Each address is set as the entry's query value and then dispatched as a sign-up on the
        // channel's node list, one line at a time.
        set_query_value(e, line);
        snmp_cmd_dispatch(ch->node_list, e, "Command_Sing_up", line);
    }
    fclose(f);
    return 0;
}

void channel_add_builtins(parm *ch, int channel_number, int channels_in_use) {
    if (!ch)
        return;
    const agent_settings &s = agent_cfg;
    // Discovery and the kept node IPs need an SNMP-agent list: a program
    // without one has neither.
    if (ch->index == 0) {
        if (s.snmpagent_en != 0 && ch->snmpagent_list)
            add_discovery_cmds(ch->snmpagent_list, s);
        add_base_cmds(ch->poll_list, s);
        if (s.snmpagent_keepip != 0 && ch->snmpagent_list)
            load_keep_iplist(ch, s);
    }
    add_system_cmds(ch->poll_list, s);
    // Example without sync: one channel, number 255, count 1. It gets the remote set here and then
    // both serial sets below, all in one poll list. With sync, channel 0 gets the remote set, and
    // channels 1 and 2 get their serial sets.
    add_cust_cmds(ch->poll_list, channel_number, s);
    if (channels_in_use == 1) {
        add_cust_cmds(ch->poll_list, 1, s);
        add_cust_cmds(ch->poll_list, 2, s);
    }
}
