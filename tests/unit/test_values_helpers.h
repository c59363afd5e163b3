// Shared helpers of the value, report and publish tests.
#pragma once
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/cmd_entry.h"
#include "core/log.h"
#include "tests/unit/test_util.h"

namespace vt {

using ::slurp;

inline void touch(const std::string &p) { put_file(p, ""); }

// Log lines go to /var/log/iotlog (sandboxed) from here on, emptied.
inline void log_to_file() {
    log_setup("corvane", "/var/log/iotlog", 5);
    touch("/tmp/corvane_log");
    remove_file("/var/log/iotlog");
}

struct entry_def {
    const char *name = "Pump2Speed";
    const char *nodeid = "PLC07";
    int type = TYPE_RTU;
    const char *serial = "port1";
    int verify = 0;
    int threshold = 0;
    int datatype = 0;
    int encode = 255;
    const char *expr = "1.0";
    int mask = -1;
    int addrstart = 0;
};

// Appends an end-point with a read frame for unit 7, start 40.
inline cmd_entry *add_entry(cmd_list list, const entry_def &s) {
    frame_block q;
    memset(&q, 0, sizeof q);
    if (s.type == TYPE_RTU || s.type == TYPE_BLE) {
        q.rtu.addr = 7;
        q.rtu.funccode = 3;
        q.rtu.data[0] = 0;
        q.rtu.data[1] = 40;
        q.rtu.data[3] = 1;
        q.rtu.length = 8;
    } else if (s.type == TYPE_ASCII) {
        q.ascii.start = ':';
        memcpy(q.ascii.addr, "07", 2);
        memcpy(q.ascii.funccode, "03", 2);
        memcpy(q.ascii.data, "00280001", 8);
        q.ascii.length = 8;
    } else if (s.type == TYPE_TCP) {
        q.tcp.length[1] = 6;
        q.tcp.unit_id = 7;
        q.tcp.funccode = 3;
        q.tcp.data[1] = 40;
        q.tcp.data[3] = 1;
    }
    return cmd_list_add(list, &q, nullptr, s.name, s.nodeid, s.type, s.serial, "127.0.0.1", 502, "none",
                        s.addrstart, 1, s.verify, s.threshold, s.datatype, s.encode, s.expr, s.mask, "on", "on",
                        nullptr, "public", "private", 0);
}

} // namespace vt
