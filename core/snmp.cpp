#include "core/snmp.h"

#include <cstring>
#include <string>

#include "core/log.h"
#include "core/spawn.h"

namespace {

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
           c == '-' || c == '_';
}

enum Op { GET_VALUE, WALK_VALUE, GET_PAIR, WALK_PAIRS };

// Builds the pipeline, runs it and copies its output into out. The tool's
// own output is searched for "No Response" before any filter sees it:
// the filters would turn the time-out message into something that looks
// like a value.
int run_tool(Op op, const char *oid, const char *ip, int version, const char *community, char *out, size_t room,
             bool *no_response, int *tool_status = nullptr) {
    if (!oid || !community || !out || !ip || room == 0) return -1;
    if (!snmp_oid_ok(oid) || !snmp_address_ok(ip)) {
        log_printf(1, "snmp: refused oid/address\n");
        return -1;
    }
    bool get = op == GET_VALUE || op == GET_PAIR;
    bool values_only = op == GET_VALUE || op == WALK_VALUE;
    std::string head = std::string(get ? "/usr/sbin/snmpget" : "/usr/sbin/snmpwalk") + " -v " +
                       std::to_string(version) + (values_only ? " -Obnv" : " -Obn") + " -c " +
                       shell_quote(community) + " " + shell_quote(ip) + " " + oid + " 2>&1";
    std::string filter;
    switch (op) {
    case GET_VALUE:
    case WALK_VALUE: filter = "/bin/sed 's/^.*: //'"; break;
    case GET_PAIR: filter = "awk -F ' ' '{printf \"%s:%s\", $1, $4}'"; break;
    case WALK_PAIRS:
        filter = std::string("sed -e 's/ = /:/g' -e 's/ //g' -e 's/.") + oid +
                 "//g' | awk -F ':' '{printf \"%s,%s,\", $1, $3}'";
        break;
    }
    std::string pipeline = head + " | " + filter;
    if (pipeline.size() > SNMP_CMDLINE_MAX) {
        log_printf(1, "snmp: command line too long (%zu)\n", pipeline.size());
        return -1;
    }
    // The same pipeline, with the tool's output held back until it has
    // been looked at; the shell ends with the tool's own status.
    std::string cmd = "out=$(" + head + "); rc=$?; case \"$out\" in *'No Response'*) printf '%s\\n' \"$out\";; " +
                      "*) printf '%s\\n' \"$out\" | " + filter + ";; esac; exit $rc";
    std::string text;
    int rc = spawn_shell_capture(cmd, text, SNMP_TOOL_TIMEOUT_MS, room);
    if (rc < 0) return -1;
    if (tool_status) *tool_status = rc;
    if (text.find("No Response") != std::string::npos) *no_response = true;
    if (text.size() >= room) {
        log_printf(1, "snmp: answer longer than %zu bytes\n", room - 1);
        return -1;
    }
    memcpy(out, text.data(), text.size());
    out[text.size()] = 0;
    int n = int(text.size());
    if (op == WALK_PAIRS && n > 0 && out[n - 1] == ',') out[--n] = 0;
    return n;
}

bool ends_in_zero(const char *oid) {
    size_t n = strlen(oid);
    return n > 0 && oid[n - 1] == '0';
}

int read_with(bool pairs, const char *oid, const char *ip, int version, const char *community, char *out,
              size_t room, bool status_counts = false) {
    if (!oid || !*oid || !community || !out) return -1;
    bool get = ends_in_zero(oid);
    Op op = pairs ? (get ? GET_PAIR : WALK_PAIRS) : (get ? GET_VALUE : WALK_VALUE);
    bool no_response = false;
    int status = 0;
    int n = run_tool(op, oid, ip, version, community, out, room, &no_response, &status);
    if (no_response || (status_counts && status != 0)) {
        out[0] = 0;
        return -1;
    }
    return n;
}

} // namespace

bool snmp_oid_ok(const char *oid) {
    if (!oid || !*oid || *oid == '-') return false;
    for (const char *p = oid; *p; p++)
        if (!is_word_char(*p)) return false;
    return true;
}

// Dotted, named or bracketed IPv6 addresses with an optional ":port" or
// transport prefix; never an option.
bool snmp_address_ok(const char *ip) {
    if (!ip || !*ip || *ip == '-') return false;
    for (const char *p = ip; *p; p++)
        if (!is_word_char(*p) && *p != '[' && *p != ']') return false;
    return true;
}

int snmp_get_value(const char *oid, const char *ip, int, int version, const char *community, char *out,
                   size_t room) {
    bool nr = false;
    return run_tool(GET_VALUE, oid, ip, version, community, out, room, &nr);
}
int snmp_walk_value(const char *oid, const char *ip, int, int version, const char *community, char *out,
                    size_t room) {
    bool nr = false;
    return run_tool(WALK_VALUE, oid, ip, version, community, out, room, &nr);
}
int snmp_get_pair(const char *oid, const char *ip, int, int version, const char *community, char *out,
                  size_t room) {
    bool nr = false;
    return run_tool(GET_PAIR, oid, ip, version, community, out, room, &nr);
}
int snmp_walk_pairs(const char *oid, const char *ip, int, int version, const char *community, char *out,
                    size_t room) {
    bool nr = false;
    return run_tool(WALK_PAIRS, oid, ip, version, community, out, room, &nr);
}

int snmp_read_value(const char *oid, const char *ip, int, int version, const char *community, char *out,
                    size_t room) {
    return read_with(false, oid, ip, version, community, out, room);
}
int snmp_read_pairs(const char *oid, const char *ip, int, int version, const char *community, char *out,
                    size_t room) {
    return read_with(true, oid, ip, version, community, out, room);
}

int snmp_read_answered(bool pairs, const char *oid, const char *ip, int version, const char *community, char *out,
                       size_t room) {
    return read_with(pairs, oid, ip, version, community, out, room, true);
}

int strip_ctl_chars(const char *text, int count, char *out) {
    if (!text || !out || count <= 0) return -1;
    int k = 0;
    for (int i = 0; i < count; i++) {
        char c = text[i];
        if (c == '\n' || c == '\r' || c == '"') continue;
        out[k++] = c;
    }
    out[k] = 0;
    return 0;
}

int join_walk_rows(const char *text, int count, char *out) {
    if (!text || !out || count <= 0) return -1;
    int k = 0;
    for (int i = 0; i < count; i++) {
        char c = text[i];
        if (c == '\r' || c == '"') continue;
        if (c == '\n') {
            if (i == count - 1) break;
            c = ',';
        }
        out[k++] = c;
    }
    out[k] = 0;
    return 0;
}

int snmp_clean(const char *oid, const char *text, int count, char *out) {
    if (!oid || !*oid || !text || !out) return -1;
    return ends_in_zero(oid) ? strip_ctl_chars(text, count, out) : join_walk_rows(text, count, out);
}
