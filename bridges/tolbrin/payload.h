// Sparkplug B payloads of tolbrin: building, encoding, decoding, printing
// and freeing. The records are the nanopb messages generated from
// sparkplug_b.proto, with every string and repeated field held by pointer.
// Diagnostic prints go to stdout (some to stderr), never to the log target.
#pragma once

#include <pb.h>
#include <pb_decode.h>
#include <stddef.h>
#include <stdint.h>

#include "sparkplug_b.pb.h"

typedef org_eclipse_tahu_protobuf_Payload Payload;
typedef org_eclipse_tahu_protobuf_Payload_Metric Metric;
typedef org_eclipse_tahu_protobuf_Payload_Template Template;
typedef org_eclipse_tahu_protobuf_Payload_PropertySet PropertySet;
typedef org_eclipse_tahu_protobuf_Payload_MetaData MetaData;

// Sparkplug B datatype codes.
enum {
    SPB_UNKNOWN = 0,
    SPB_INT8 = 1,
    SPB_INT16 = 2,
    SPB_INT32 = 3,
    SPB_INT64 = 4,
    SPB_UINT8 = 5,
    SPB_UINT16 = 6,
    SPB_UINT32 = 7,
    SPB_UINT64 = 8,
    SPB_FLOAT = 9,
    SPB_DOUBLE = 10,
    SPB_BOOLEAN = 11,
    SPB_STRING = 12,
    SPB_DATETIME = 13,
    SPB_TEXT = 14,
    SPB_UUID = 15,
    SPB_DATASET = 16,
    SPB_BYTES = 17,
    SPB_FILE = 18,
    SPB_TEMPLATE = 19,
};

// Value member tags (Metric.which_value), 0 when the metric carries none.
enum {
    METRIC_INT_VALUE = org_eclipse_tahu_protobuf_Payload_Metric_int_value_tag,
    METRIC_LONG_VALUE = org_eclipse_tahu_protobuf_Payload_Metric_long_value_tag,
    METRIC_FLOAT_VALUE = org_eclipse_tahu_protobuf_Payload_Metric_float_value_tag,
    METRIC_DOUBLE_VALUE = org_eclipse_tahu_protobuf_Payload_Metric_double_value_tag,
    METRIC_BOOLEAN_VALUE = org_eclipse_tahu_protobuf_Payload_Metric_boolean_value_tag,
    METRIC_STRING_VALUE = org_eclipse_tahu_protobuf_Payload_Metric_string_value_tag,
    METRIC_TEMPLATE_VALUE = org_eclipse_tahu_protobuf_Payload_Metric_template_value_tag,
};

// Publishers never encode into less than this.
#define PAYLOAD_BUFFER_MIN 10240

// Milliseconds since the epoch from the real-time clock.
uint64_t now_ms(void);

// Process-wide sequence counter (0..255). payload_begin reads and advances
// it under one lock; rebirth resets it to 0.
void payload_seq_reset(void);

// Starts a payload: timestamp now, seq from the counter, no metrics, no
// uuid, no body. The payload must be zeroed or freed before.
void payload_begin(Payload *payload);

// Appends one metric. value points to the value bytes of the datatype
// (int8_t .. uint64_t, float, double, one byte for Boolean, a terminated
// text for String/Text/UUID, a Template record for Template); at most
// value_size bytes are read from it for numbers. A Template is copied
// shallowly: its arrays stay the caller's. Returns 0, or -1 when memory is
// short (payload unchanged).
int payload_add_metric(Payload *payload, const char *name, bool has_alias, uint64_t alias,
                       uint32_t datatype, bool is_historical, bool is_transient, bool is_null,
                       const void *value, size_t value_size);

// Buffer size for payload_encode: the encoded size, at least
// PAYLOAD_BUFFER_MIN.
size_t payload_buffer_size(const Payload *payload);

// Encodes into buf; the number of bytes written, or -1.
int payload_encode(uint8_t *buf, size_t buf_size, const Payload *payload);

// Decodes received NCMD/DCMD bytes into a zeroed payload. True when the walk
// reached the end of the data; false on a decoding failure. The payload
// holds what was read either way: release it with payload_free.
bool payload_decode(Payload *payload, const uint8_t *data, size_t len);

// Decodes one metric from the stream positioned at its length prefix into a
// zeroed metric. On false the metric holds nothing that needs freeing.
bool metric_decode(Metric *metric, pb_istream_t *stream);

// The metric array of a payload is grown only by payload_add_metric and
// payload_append_metric (its capacity follows from the count).

// Appends a copy of the metric record (the payload takes over its texts).
// Returns 0, or -1 when memory is short (not appended).
int payload_append_metric(Payload *payload, const Metric *metric);

// Writes the payload to stdout in the diagnostic format.
void payload_print(const Payload *payload);

// Frees names, string values, uuid, body and the metric array; the payload
// is zeroed afterwards, so a second call does nothing.
void payload_free(Payload *payload);

// Value of a metric read by the member it actually carries (never by its
// datatype). The 32-bit value is the low 32 bits of whichever integer member
// (int_value, long_value, boolean_value) it carries; 0 when none.
uint32_t metric_value_u32(const Metric *metric);
// long_value, or the 32-bit int_value zero-extended, or the boolean; 0 when none.
uint64_t metric_value_u64(const Metric *metric);
// float_value or double_value (or an integer member converted); 0 when none.
double metric_value_double(const Metric *metric);
// boolean_value, or non-zero integer member.
bool metric_value_bool(const Metric *metric);
// string_value when the metric carries one, otherwise NULL.
const char *metric_value_string(const Metric *metric);
