// Query-result processing: one answer or failure of an end-point becomes
// its new value text, passes its change test and, when it passes, a value
// report handed to the publish engine.
#pragma once
#include "core/cmd_entry.h"

// Agent settings this module reads; filled by the agent at start-up.
struct report_config {
    int group_mode = 0; // 0 alone, 1 preload chains, 2 group chains; else as 0
    int raw_mode = 0;   // non-zero: RTU/TCP replies are dumped, ASCII skipped
};

void report_configure(const report_config &cfg);

// Kinds of input (the TYPE codes where they coincide).
enum query_kind {
    QK_RAW = 0,      // raw TCP answer: bytes, length
    QK_RTU = 1,      // const rtu_frame * (its length field: wire bytes)
    QK_ASCII = 2,    // const ascii_frame * (its length field: characters after the function code)
    QK_TCP = 3,      // const tcp_frame * (its recv_length: bytes received)
    QK_CUST = 4,     // command output: text, length
    QK_SNMP = 5,     // cleaned SNMP answer: text, length
    QK_INTERNAL = 6, // value a command placed on the end-point: text, length
    QK_REPUBLISH = 8,
    QK_META = 254,   // fixed value text, length
    QK_FAIL = 255,
};

// Returns 1 when the reading passed its change test (and for kinds 6 and
// 254, or a missing data argument), else 0. publish 0 stores the value
// but publishes nothing. For the frame kinds the record's own length
// fields bound every read; length is not used for them.
int process_query_result(cmd_entry *entry, const char *name, int kind, const void *data, int length, int publish,
                         int output_kind);
