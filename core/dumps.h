// Status and information files and hex renderings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/cmd_entry.h"

// Status files the supervision rewrites: corvane's, and dristel's.
#define CMD_LIST_STATUS_FILE "/tmp/cmd_list_status.txt"
#define PELGRA_LIST_STATUS_FILE "/tmp/pelgra_list_status.txt"
#define CMD_ENTRY_INFO_FILE "/tmp/cmd_entry_info"
#define NODE_ENTRY_INFO_FILE "/tmp/node_entry_info"
#define NODE_IPLIST_FILE "/tmp/.node_iplist"

// "%02X " per byte, the last without the blank; stops before byte i when
// 3*i is not below out_size - 3. Always zero-terminated (out_size > 0).
void hex_text_spaced(const uint8_t *bytes, int n, char *out, size_t out_size);
// "%02X" per byte, packed; stops before byte i when 2*i is not below
// out_size - 2.
void hex_text(const uint8_t *bytes, int n, char *out, size_t out_size);
// "%02X " of each of n bytes at out (room for 3 * n); returns the end.
char *put_hex_spaced(char *out, const uint8_t *bytes, size_t n);
// "%02X " per byte and a line end to the log target at threshold 5, in
// one write.
void log_hex_dump(const uint8_t *bytes, int n);

// One line per entry from first on ("name(serial)","value","count","fails").
// Quotes and line ends of a value are blanked in the file only.
// 0, or -1 when nothing could be written.
int write_cmd_list_status(const cmd_entry *first, const char *path, int append);
// Per-entry dump of a list to the log target (threshold 5).
void log_cmd_list(const cmd_entry *first);
// One line per entry: name, ip, port and, for Modbus, address, function, start.
int write_cmd_entry_info(const cmd_entry *first, const char *path, int append);
void log_cmd_entry(const cmd_entry *e);

// A status file being written. Appended to in place; otherwise written to
// a temporary file beside it that replaces it on dump_close, so a reader
// (these files are rewritten every few milliseconds) never sees one half
// written. Dropped without dump_close, the old file stays.
struct dump_file {
    FILE *f = nullptr;
    std::string path;
    std::string tmp; // empty when appending
    dump_file() = default;
    dump_file(const dump_file &) = delete;
    dump_file &operator=(const dump_file &) = delete;
    ~dump_file();
};
// Opens without following a symlink; false when it cannot be opened.
bool dump_open(dump_file &d, const char *path, int append);
// 0 when the whole file is in place, else -1 (the old file stays).
int dump_close(dump_file &d);

// One node's line of the node file: ip, Contact value and count, then the
// six identity values, each without the node's "ip," prefix.
std::string node_entry_line(const char *ip, const cmd_entry *contact, const cmd_entry *const values[6]);

// Node files: one line per node in the node file and its IP in the IP list
// file. A null first node removes both files; an IP list path that is null
// or "none" skips that file. Works on any node record with the members of
// the signed-up node (name, the seven value entries, next).
template <class Node>
int write_node_entry_info(const Node *first, const char *node_path, const char *ip_path, int append) {
    if (!node_path)
        return -1;
    bool with_ips = ip_path && std::string(ip_path) != "none";
    if (!first) {
        remove(node_path);
        if (with_ips)
            remove(ip_path);
        return 0;
    }
    dump_file nd, ipd;
    if (!dump_open(nd, node_path, append))
        return -1;
    if (with_ips && !dump_open(ipd, ip_path, append))
        return -1;
    FILE *nf = nd.f;
    FILE *ipf = ipd.f;
    for (const Node *n = first; n; n = n->next) {
        const char *ip = n->name;
        if (!ip)
            ip = "";
        const cmd_entry *values[6] = {n->LocSysName, n->LocSysDesc, n->LocChassisId,
                                      n->SysOID,     n->RemChassisId, n->RemPortId};
        std::string l = node_entry_line(ip, n->Contact, values);
        fputs(l.c_str(), nf);
        if (ipf)
            fprintf(ipf, "%s\n", ip);
    }
    int rc = dump_close(nd);
    if (ipf && dump_close(ipd) != 0)
        rc = -1;
    return rc;
}
