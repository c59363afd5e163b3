// Other end-point inputs: the serial-bridge map, the JSON-lines list, the
// comma-separated list and the link files.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "core/cmd_entry.h"

// Serial-bridge map of the gateway.
#define COM2IP_CONF "/tmp/com2ip.conf"

// Looks the serial port name (e.g. "port1") up in COM2IP_CONF: of the lines
// without "tty" that name the port as a whole token ("port1" never matches
// "port10"), the last one gives the port text (the number from the fourth
// character of the text before its first ':'). When the port text is then
// non-empty the address becomes "127.0.0.1" and the result is 0, else -1.
// Both outputs are zero-terminated texts of the given sizes.
int com2ip_lookup(const char *serial, char *ip_out, size_t ip_size, char *port_out, size_t port_size);

// The map's lines read once (for a reader that resolves many end-points):
// load() reads COM2IP_CONF on first use; lookup() works as com2ip_lookup.
struct com2ip_map {
    bool loaded = false;
    std::vector<std::string> lines;
    void load();
    int lookup(const char *serial, char *ip_out, size_t ip_size, char *port_out, size_t port_size);
};

// JSON-lines end-point list: one object of 22 keys per line. Returns the
// number of complete lines (taken or passed over by the filter).
int endpoint_json_load(const char *path, cmd_list list, int origin, int port_filter);

// Comma-separated end-point list of 24 fields per line; -1 always.
int endpoint_csv_load(const char *path, cmd_list list);

// Link files: lines of two end-point names joined by a comma.
int link_file_append(const char *path, const char *first, const char *second);
int preload_file_append(const char *first, const char *second);
int trigger_file_load(const char *path, cmd_list list);
int preload_file_load(const char *path, cmd_list list);

// Removes (and frees) every entry with an empty name; the number removed,
// -1 for a null head.
int endpoint_list_prune(cmd_list list);
