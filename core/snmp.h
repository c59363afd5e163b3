// SNMP version 1 reads through the net-snmp command-line tools: one shell
// pipeline per reading, its output cleaned into the value form.
#pragma once
#include <cstddef>

enum {
    SNMP_CMDLINE_MAX = 255,   // longest pipeline text accepted
    SNMP_TOOL_TIMEOUT_MS = 30000,
};

// Reads oid from agent ip (a get when the OID ends in '0', else a walk)
// into out (room bytes, terminated). Bytes of output, or -1: bad or
// missing argument, tool not started, "No Response" from the tool, or
// an output that does not fit room. port does not reach the tools; an
// agent on another port is named "address:port".
int snmp_read_value(const char *oid, const char *ip, int port, int version, const char *community, char *out,
                    size_t room);
// Same choice, giving OID:value (get) or index,value rows (walk).
int snmp_read_pairs(const char *oid, const char *ip, int port, int version, const char *community, char *out,
                    size_t room);
// snmp_read_pairs (pairs) or snmp_read_value, where a tool that ends with
// a non-zero status also gives -1: its message (an unreachable network, an
// unknown host, an error answer) is never taken for a value.
int snmp_read_answered(bool pairs, const char *oid, const char *ip, int version, const char *community, char *out,
                       size_t room);

int snmp_get_value(const char *oid, const char *ip, int port, int version, const char *community, char *out,
                   size_t room);
int snmp_walk_value(const char *oid, const char *ip, int port, int version, const char *community, char *out,
                    size_t room);
int snmp_get_pair(const char *oid, const char *ip, int port, int version, const char *community, char *out,
                  size_t room);
int snmp_walk_pairs(const char *oid, const char *ip, int port, int version, const char *community, char *out,
                    size_t room);

// Cleans count bytes of tool output into out (count + 1 bytes suffice).
int snmp_clean(const char *oid, const char *text, int count, char *out);
int strip_ctl_chars(const char *text, int count, char *out);
int join_walk_rows(const char *text, int count, char *out);

// The syntax checks applied before anything runs.
bool snmp_oid_ok(const char *oid);
bool snmp_address_ok(const char *ip);
