// Sparkplug B payloads of tolbrin (see payload.h).
#include "payload.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/secret_mask.h"

namespace {

// Makes reading and advancing seq_counter a single step, so two callers of payload_begin never
// take the same number.
std::mutex seq_lock;
// The next sequence number to hand out, always from 0 to 255.
uint64_t seq_counter = 0;

const char *tf(bool b) { return b ? "true" : "false"; }

// Reads a number of type T from the caller's value bytes without reading
// past value_size (a short value reads as its low bytes, the rest zero).
template <typename T> T read_value(const void *value, size_t value_size)
{
    // Zero-initialised, so a null value reads as 0 and a short value leaves the remaining bytes
    // zero.
    T out{};
    if (value)
        memcpy(&out, value, std::min(value_size, sizeof(T)));
    return out;
}

// Drops whatever value member the metric carries; only texts and bytes are
// ours to free (a template value is a shallow copy of the caller's record).
void release_value(Metric *m)
{
    // which_value names the union member in use; only strings and bytes own heap memory here.
    if (m->which_value == METRIC_STRING_VALUE)
        free(m->value.string_value);
    else if (m->which_value == org_eclipse_tahu_protobuf_Payload_Metric_bytes_value_tag)
        free(m->value.bytes_value);
    // The member is cleared and which_value reset, so a second release on the same metric frees
    // nothing again.
    memset(&m->value, 0, sizeof(m->value));
    m->which_value = 0;
}

void release_metric(Metric *m)
{
    // The name and the value are both left null, so releasing an already released metric is
    // harmless.
    free(m->name);
    m->name = nullptr;
    release_value(m);
}

// Reads a length-prefixed text; the length is checked against the bytes left
// before anything is allocated.
bool read_text(pb_istream_t *s, uint32_t size, char **out)
{
    // A declared length larger than the bytes left fails before malloc. For example, a size of
    // 4000000000 with 10 bytes left allocates nothing.
    if (size > s->bytes_left)
        return false;
    // The widening to size_t keeps size + 1 from wrapping to 0 when size is 0xFFFFFFFF.
    char *text = static_cast<char *>(malloc(size_t(size) + 1));
    if (!text)
        return false;
    if (!pb_read(s, reinterpret_cast<pb_byte_t *>(text), size)) {
        free(text);
        return false;
    }
    // The text gains a terminator; an embedded NUL byte cuts the text short for every C-string
    // reader after this point.
    text[size] = '\0';
    *out = text;
    return true;
}

// Skips a field this decoder does not read and logs nanopb's error, with the caller's indent, when
// the skip fails.
bool skip_field(pb_istream_t *s, pb_wire_type_t wt, const char *indent)
{
    if (pb_skip_field(s, wt))
        return true;
    fprintf(stderr, "%sFailed to skip the field: %s\n", indent, PB_GET_ERROR(s));
    return false;
}

// Field numbers the decoder reads by hand, as the generated code has them.
enum payload_field : uint32_t {
    PF_TIMESTAMP = org_eclipse_tahu_protobuf_Payload_timestamp_tag,
    PF_METRICS = org_eclipse_tahu_protobuf_Payload_metrics_tag,
    PF_SEQ = org_eclipse_tahu_protobuf_Payload_seq_tag,
    PF_UUID = org_eclipse_tahu_protobuf_Payload_uuid_tag,
    PF_BODY = org_eclipse_tahu_protobuf_Payload_body_tag,
};
enum metric_field : uint32_t {
    MF_NAME = org_eclipse_tahu_protobuf_Payload_Metric_name_tag,
    MF_ALIAS = org_eclipse_tahu_protobuf_Payload_Metric_alias_tag,
    MF_TIMESTAMP = org_eclipse_tahu_protobuf_Payload_Metric_timestamp_tag,
    MF_DATATYPE = org_eclipse_tahu_protobuf_Payload_Metric_datatype_tag,
    MF_IS_HISTORICAL = org_eclipse_tahu_protobuf_Payload_Metric_is_historical_tag,
    MF_IS_TRANSIENT = org_eclipse_tahu_protobuf_Payload_Metric_is_transient_tag,
    MF_IS_NULL = org_eclipse_tahu_protobuf_Payload_Metric_is_null_tag,
    MF_METADATA = org_eclipse_tahu_protobuf_Payload_Metric_metadata_tag,
    MF_PROPERTIES = org_eclipse_tahu_protobuf_Payload_Metric_properties_tag,
    MF_BYTES_VALUE = org_eclipse_tahu_protobuf_Payload_Metric_bytes_value_tag,
    MF_DATASET_VALUE = org_eclipse_tahu_protobuf_Payload_Metric_dataset_value_tag,
    MF_EXTENSION_VALUE = org_eclipse_tahu_protobuf_Payload_Metric_extension_value_tag,
};

// Used only to choose a trace line; fields outside the range are still read or skipped.
bool is_payload_field(uint32_t tag) { return tag >= PF_TIMESTAMP && tag <= PF_BODY; }
bool is_metric_field(uint32_t tag) { return tag >= MF_NAME && tag <= MF_EXTENSION_VALUE; }

} // namespace

// Wall-clock milliseconds since the Unix epoch; for example, 5 s plus 2500000 ns gives 5002.
uint64_t now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void payload_seq_reset(void)
{
    std::lock_guard<std::mutex> g(seq_lock);
    seq_counter = 0;
}

void payload_begin(Payload *payload)
{
    if (!payload)
        return;
    uint64_t seq;
    {
        std::lock_guard<std::mutex> g(seq_lock);
        seq = seq_counter;
        // The sequence wraps after 255, so successive payloads carry 254, 255, 0, 1.
        seq_counter = seq == 255 ? 0 : seq + 1;
    }
    printf("Current Sequence Number: %" PRIu64 "\n", seq);
    memset(payload, 0, sizeof(*payload));
    payload->has_timestamp = true;
    payload->timestamp = now_ms();
    payload->has_seq = true;
    payload->seq = seq;
}

// Appends a copy of m, growing the array when it is full. The capacity is
// implied by the count (the next power of two), so a received payload with
// many metrics costs linear, not quadratic, copying.
static int grow_and_append(Payload *payload, const Metric *m)
{
    // A null array counts as empty whatever metrics_count says.
    size_t count = payload->metrics ? payload->metrics_count : 0;
    // A count of PB_SIZE_MAX cannot grow, because the new count would not fit pb_size_t.
    if (count >= PB_SIZE_MAX) {
        fprintf(stderr, "Cannot allocate more memory.\n");
        return -1;
    }
    // The first metric gets an array of exactly one.
    if (count == 0) {
        free(payload->metrics);
        payload->metrics = static_cast<Metric *>(calloc(1, sizeof(Metric)));
        if (!payload->metrics) {
            payload->metrics_count = 0;
            fprintf(stderr, "Cannot allocate initial memory for data\n");
            return -1;
        }
    } else if ((count & (count - 1)) == 0) {
        Metric *arr = static_cast<Metric *>(realloc(payload->metrics, 2 * count * sizeof(Metric)));
        // When realloc fails, the old array stays valid and the payload is unchanged.
        if (!arr) {
            fprintf(stderr, "Cannot allocate more memory.\n");
            return -1;
        }
        payload->metrics = arr;
    }
    // The copy is shallow: on success the payload owns m's name and string, and the caller must
    // not free them.
    payload->metrics[count] = *m;
    payload->metrics_count = pb_size_t(count + 1);
    return 0;
}

// Returns 0 when the metric was appended and ownership of its pointers moved to the payload, or -1
// when the caller keeps them.
int payload_append_metric(Payload *payload, const Metric *metric)
{
    if (!payload || !metric)
        return -1;
    return grow_and_append(payload, metric);
}

// Builds one metric from a copied name, the current time and a value read from the caller's raw
// bytes according to datatype, then appends it. Returns 0 on success, or -1 with the payload
// unchanged.
int payload_add_metric(Payload *payload, const char *name, bool has_alias, uint64_t alias,
                       uint32_t datatype, bool is_historical, bool is_transient, bool is_null,
                       const void *value, size_t value_size)
{
    if (!payload)
        return -1;
    Metric m;
    memset(&m, 0, sizeof(m));
    // Allocation failures are collected here, so the partly built metric is released once, at the
    // end.
    bool short_of_memory = false;

    if (name) {
        m.name = strdup(name);
        short_of_memory = !m.name;
    } else {
        printf("Name is null\n");
    }
    if (has_alias) {
        m.has_alias = true;
        m.alias = alias;
    }
    m.has_timestamp = true;
    m.timestamp = now_ms();
    m.has_datatype = true;
    m.datatype = datatype;
    // Each has_ flag equals its value, so a false flag is left out of the encoding altogether.
    m.has_is_historical = is_historical;
    m.is_historical = is_historical;
    m.has_is_transient = is_transient;
    m.is_transient = is_transient;
    m.has_is_null = is_null;
    m.is_null = is_null;

    printf("Setting datatype and value - value size is %zd\n", value_size);
    switch (datatype) {
    case SPB_INT8:
    case SPB_INT16:
    case SPB_INT32: {
        // The narrower types are sign-extended. For example, an int8_t byte 0xFF becomes -1 and is
        // stored as 0xFFFFFFFF.
        int32_t v = datatype == SPB_INT8    ? read_value<int8_t>(value, value_size)
                    : datatype == SPB_INT16 ? read_value<int16_t>(value, value_size)
                                            : read_value<int32_t>(value, value_size);
        m.which_value = METRIC_INT_VALUE;
        m.value.int_value = uint32_t(v);
        printf("Setting datatype: %" PRIu32 ", with value: %d\n", datatype, v);
        break;
    }
    case SPB_UINT8:
    case SPB_UINT16: {
        // The unsigned narrower types are zero-extended, so a uint8_t 0xFF stays 255.
        uint32_t v = datatype == SPB_UINT8 ? read_value<uint8_t>(value, value_size)
                                           : read_value<uint16_t>(value, value_size);
        m.which_value = METRIC_INT_VALUE;
        m.value.int_value = v;
        printf("Setting datatype: %" PRIu32 ", with value: %u\n", datatype, v);
        break;
    }
    case SPB_UINT32: {
        // Zero-extended into the 64-bit member: the full unsigned range.
        uint32_t v = read_value<uint32_t>(value, value_size);
        m.which_value = METRIC_LONG_VALUE;
        m.value.long_value = v;
        printf("Setting datatype: %" PRIu32 ", with value: %u\n", datatype, v);
        break;
    }
    case SPB_INT64: {
        int64_t v = read_value<int64_t>(value, value_size);
        m.which_value = METRIC_LONG_VALUE;
        m.value.long_value = uint64_t(v);
        printf("Setting datatype: %" PRIu32 ", with value: %" PRId64 "\n", datatype, v);
        break;
    }
    case SPB_UINT64:
    // DATETIME is carried as a 64-bit count in the long member, like UINT64.
    case SPB_DATETIME: {
        uint64_t v = read_value<uint64_t>(value, value_size);
        m.which_value = METRIC_LONG_VALUE;
        m.value.long_value = v;
        printf("Setting datatype: %" PRIu32 ", with value: %" PRIu64 "\n", datatype, v);
        break;
    }
    case SPB_FLOAT: {
        float v = read_value<float>(value, value_size);
        m.which_value = METRIC_FLOAT_VALUE;
        m.value.float_value = v;
        printf("Setting datatype: %" PRIu32 ", with value: %f\n", datatype, double(v));
        break;
    }
    case SPB_DOUBLE: {
        double v = read_value<double>(value, value_size);
        m.which_value = METRIC_DOUBLE_VALUE;
        m.value.double_value = v;
        printf("Setting datatype: %" PRIu32 ", with value: %f\n", datatype, v);
        break;
    }
    case SPB_BOOLEAN: {
        // Only the first byte decides the boolean: any nonzero byte is true.
        bool v = read_value<uint8_t>(value, value_size) != 0;
        m.which_value = METRIC_BOOLEAN_VALUE;
        m.value.boolean_value = v;
        printf("Setting datatype: %" PRIu32 ", with value: %d\n", datatype, int(v));
        break;
    }
    case SPB_STRING:
    case SPB_TEXT:
    case SPB_UUID: {
        // The text must be NUL-terminated; value_size is not used for strings, and a null value
        // stores an empty text.
        const char *text = value ? static_cast<const char *>(value) : "";
        m.which_value = METRIC_STRING_VALUE;
        m.value.string_value = strdup(text);
        short_of_memory = short_of_memory || !m.value.string_value;
        printf("Setting datatype: %" PRIu32 ", with value: %s\n", datatype, text);
        break;
    }
    // A null template value leaves the metric with no value member.
    case SPB_TEMPLATE:
        if (value) {
            m.which_value = METRIC_TEMPLATE_VALUE;
            m.value.template_value = read_value<Template>(value, value_size);
            printf("Setting datatype: %" PRIu32 ", with # of metrics: %d\n", datatype,
                   int(m.value.template_value.metrics_count));
        }
        break;
    // These datatypes are appended with the datatype set but no value member.
    case SPB_DATASET:
        printf("Datatype DATASET - Not yet supported\n");
        break;
    case SPB_BYTES:
        printf("Datatype BYTES - Not yet supported\n");
        break;
    case SPB_FILE:
        printf("Datatype FILE - Not yet supported\n");
        break;
    case SPB_UNKNOWN:
        fprintf(stderr, "Can't create metric with unknown datatype!\n");
        break;
    default:
        printf("Unknown datatype %ju\n", uintmax_t(datatype));
        break;
    }

    // On failure nothing is appended and the copied name and text are freed.
    if (short_of_memory) {
        fprintf(stderr, payload->metrics ? "Cannot allocate more memory.\n"
                                         : "Cannot allocate initial memory for data\n");
        release_metric(&m);
        return -1;
    }
    // When growth fails the metric is released here, because grow_and_append took no ownership.
    if (grow_and_append(payload, &m) != 0) {
        release_metric(&m);
        return -1;
    }
    printf("Size of metrics payload %d\n", int(payload->metrics_count));
    return 0;
}

// The encoded size, never less than PAYLOAD_BUFFER_MIN; when it cannot be computed, the minimum is
// returned.
size_t payload_buffer_size(const Payload *payload)
{
    size_t size = 0;
    if (!payload || !pb_get_encoded_size(&size, org_eclipse_tahu_protobuf_Payload_fields, payload))
        return PAYLOAD_BUFFER_MIN;
    return std::max<size_t>(size, PAYLOAD_BUFFER_MIN);
}

// Returns the number of bytes written, or -1 when encoding fails or the buffer is too small.
int payload_encode(uint8_t *buf, size_t buf_size, const Payload *payload)
{
    if (!buf || !payload)
        return -1;
    pb_ostream_t os = pb_ostream_from_buffer(buf, buf_size);
    printf("Encoding...\n");
    bool ok = pb_encode(&os, org_eclipse_tahu_protobuf_Payload_fields, payload);
    printf("Message length: %zd\n", os.bytes_written);
    // The limit keeps the returned length inside int.
    if (!ok || os.bytes_written > size_t(INT32_MAX)) {
        fprintf(stderr, "Encoding failed: %s\n", PB_GET_ERROR(&os));
        return -1;
    }
    printf("Encoding succeeded\n");
    return int(os.bytes_written);
}

// Reads one length-delimited Metric from stream by hand, merging its fields into metric. A
// repeated name or value replaces the earlier one, and on failure everything read so far is freed.
bool metric_decode(Metric *metric, pb_istream_t *stream)
{
    if (!metric || !stream)
        return false;
    pb_istream_t sub;
    // The substream limits every read to this metric's own bytes; the parent stream moves past
    // them only when the substream is closed.
    if (!pb_make_string_substream(stream, &sub)) {
        fprintf(stderr, "Failed to create the substream for metric decoding\n");
        return false;
    }
    bool ok = true;
    while (ok) {
        pb_wire_type_t wt;
        uint32_t tag;
        bool eof;
        // At the clean end of the substream, pb_decode_tag returns false with eof set, which ends
        // the loop successfully.
        if (!pb_decode_tag(&sub, &wt, &tag, &eof)) {
            if (!eof) {
                // Bytes are left but no key can be read from them.
                fprintf(stderr, "\t\tFailed to read a key: %s\n", PB_GET_ERROR(&sub));
                ok = false;
            }
            break;
        }
        // Protobuf field numbers start at 1, so a 0 tag means the bytes are not a valid key.
        if (tag == 0) {
            fprintf(stderr, "\t\tInvalid tag 0\n");
            ok = false;
            break;
        }
        printf("\teof: %s\n", tf(eof));
        printf("\t\tBytes Remaining: %zd\n", sub.bytes_left);
        printf("\t\tWiretype: %d\n", int(wt));
        printf("\t\tTag: %d\n", int(tag));

        switch (wt) {
        case PB_WT_VARINT: {
            printf("\t\tMetric Wire type is PB_WT_VARINT\n");
            if (is_metric_field(tag))
                printf("\t\tWire type is PB_WT_VARINT\n");
            uint64_t v;
            if (!pb_decode_varint(&sub, &v)) {
                fprintf(stderr, "\t\tVARINT - Failed to decode variant!\n");
                ok = false;
                break;
            }
            printf("\t\tVARINT - Success - new value: %" PRId64 "\n", int64_t(v));
            switch (tag) {
            case MF_ALIAS:
                metric->has_alias = true;
                metric->alias = v;
                break;
            case MF_TIMESTAMP:
                metric->has_timestamp = true;
                metric->timestamp = v;
                break;
            case MF_DATATYPE:
                metric->has_datatype = true;
                metric->datatype = uint32_t(v);
                break;
            case MF_IS_HISTORICAL:
                metric->has_is_historical = true;
                metric->is_historical = v != 0;
                break;
            case MF_IS_TRANSIENT:
                metric->has_is_transient = true;
                metric->is_transient = v != 0;
                break;
            case MF_IS_NULL:
                metric->has_is_null = true;
                metric->is_null = v != 0;
                break;
            // The which_value constants are the value fields' tag numbers, so the same names serve
            // here as tags.
            case METRIC_INT_VALUE:
                release_value(metric);
                metric->which_value = METRIC_INT_VALUE;
                // An int value wider than 32 bits keeps only its low 32 bits.
                metric->value.int_value = uint32_t(v);
                break;
            case METRIC_LONG_VALUE:
                release_value(metric);
                metric->which_value = METRIC_LONG_VALUE;
                metric->value.long_value = v;
                break;
            case METRIC_BOOLEAN_VALUE:
                release_value(metric);
                metric->which_value = METRIC_BOOLEAN_VALUE;
                metric->value.boolean_value = v != 0;
                break;
            default:
                break;
            }
            break;
        }
        case PB_WT_32BIT:
            printf("\t\tMetric Wire type is PB_WT_32BIT\n");
            if (tag == METRIC_FLOAT_VALUE) {
                printf("\t\tWire type is PB_WT_32BIT\n");
                uint32_t raw;
                if (!pb_decode_fixed32(&sub, &raw)) {
                    fprintf(stderr, "\t\t32BIT - Failed to decode!\n");
                    ok = false;
                    break;
                }
                float f;
                // The fixed32 bits are copied into a float unchanged, not converted as a number.
                memcpy(&f, &raw, sizeof f);
                printf("\t\t32BIT - Success - new value: %d\n", int32_t(raw));
                printf("\t\tFLoat - Success - new value: %f\n", double(f));
                release_value(metric);
                metric->which_value = METRIC_FLOAT_VALUE;
                metric->value.float_value = f;
            } else {
                ok = skip_field(&sub, wt, "\t\t");
            }
            break;
        case PB_WT_64BIT:
            printf("\t\tMetric Wire type is PB_WT_64BIT\n");
            if (tag == METRIC_DOUBLE_VALUE) {
                printf("\t\tWire type is PB_WT_64BIT\n");
                uint64_t raw;
                if (!pb_decode_fixed64(&sub, &raw)) {
                    fprintf(stderr, "\t\t64BIT - Failed to decode!\n");
                    ok = false;
                    break;
                }
                double d;
                memcpy(&d, &raw, sizeof d);
                printf("\t\t64BIT - Success - new value: %" PRId64 "\n", int64_t(raw));
                printf("\t\tDouble - Success - new value: %f\n", d);
                release_value(metric);
                metric->which_value = METRIC_DOUBLE_VALUE;
                metric->value.double_value = d;
            } else {
                ok = skip_field(&sub, wt, "\t\t");
            }
            break;
        case PB_WT_STRING:
            printf("\t\tMetric Wire type is PB_WT_STRING\n");
            if (tag == MF_NAME || tag == METRIC_STRING_VALUE) {
                printf("\t\tFound a PB_LTYPE_STRING\n");
                uint32_t size;
                if (!pb_decode_varint32(&sub, &size)) {
                    fprintf(stderr, "\t\tFailed to get the string size while decoding\n");
                    ok = false;
                    break;
                }
                printf("\t\tString Size: %d\n", int(size));
                char *text = nullptr;
                // read_text keeps the name or string, and this metric now owns it.
                if (!read_text(&sub, size, &text)) {
                    fprintf(stderr, "\t\tFailed to read the string...\n");
                    ok = false;
                    break;
                }
                if (tag == MF_NAME) {
                    printf("\t\tRead the Metric name! %s\n", text);
                    // A second name field replaces the first, whose memory is freed.
                    free(metric->name);
                    metric->name = text;
                } else {
                    printf("\t\tRead the Metric string_value! %s\n", mask_secrets(text).c_str());
                    release_value(metric);
                    metric->which_value = METRIC_STRING_VALUE;
                    metric->value.string_value = text;
                }
            } else {
                // Metadata, properties, bytes, dataset, template and extension values are skipped,
                // so they stay unset on the decoded metric.
                if (tag == MF_METADATA || tag == MF_PROPERTIES || (tag >= MF_DATASET_VALUE && tag <= MF_EXTENSION_VALUE))
                    printf("\t\tFound a PB_LTYPE_SUBMESSAGE\n");
                else if (tag == MF_BYTES_VALUE)
                    printf("\t\tFound a PB_LTYPE_BYTES\n");
                ok = skip_field(&sub, wt, "\t\t");
            }
            break;
        default:
            fprintf(stderr, "\t\tUnknown wiretype...\n");
            ok = skip_field(&sub, wt, "\t\t");
            break;
        }
    }
    // The substream is closed only on success; closing moves the parent stream past the metric.
    if (ok && !pb_close_string_substream(stream, &sub))
        ok = false;
    if (!ok)
        release_metric(metric);
    return ok;
}

// Merges the encoded payload into the caller's struct, which must start zeroed. On failure the
// metrics appended so far stay in it, so payload_free is still needed.
bool payload_decode(Payload *payload, const uint8_t *data, size_t len)
{
    if (!payload)
        return false;
    // Null data is read as an empty stream, which decodes successfully and adds nothing.
    if (!data)
        len = 0;
    pb_istream_t s = pb_istream_from_buffer(data, len);
    printf("Bytes Remaining: %zd\n", s.bytes_left);
    for (;;) {
        pb_wire_type_t wt;
        uint32_t tag;
        bool eof;
        if (!pb_decode_tag(&s, &wt, &tag, &eof)) {
            if (eof) {
                payload_print(payload);
                return true;
            }
            // Bytes are left but no key can be read from them.
            fprintf(stderr, "Failed to read a key: %s\n", PB_GET_ERROR(&s));
            return false;
        }
        if (tag == 0) {
            fprintf(stderr, "Invalid tag 0\n");
            return false;
        }
        printf("payload_eof: %s\n", tf(eof));
        printf("\tBytes Remaining: %zd\n", s.bytes_left);
        printf("\tWiretype: %d\n", int(wt));
        printf("\tTag: %d\n", int(tag));

        switch (wt) {
        case PB_WT_VARINT: {
            if (is_payload_field(tag))
                printf("\tWire type is PB_WT_VARINT\n");
            uint64_t v;
            if (!pb_decode_varint(&s, &v)) {
                fprintf(stderr, "\tVARINT - Failed to decode variant!\n");
                return false;
            }
            printf("\tVARINT - Success - new value: %" PRId64 "\n", int64_t(v));
            if (tag == PF_TIMESTAMP) {
                payload->has_timestamp = true;
                payload->timestamp = v;
            } else if (tag == PF_SEQ) {
                payload->has_seq = true;
                payload->seq = v;
            }
            break;
        }
        case PB_WT_STRING:
            printf("\tWire type is PB_WT_STRING\n");
            if (tag == PF_METRICS) {
                printf("\tFound a PB_LTYPE_SUBMESSAGE\n");
                // Each metric starts zeroed, so only its own fields are set.
                Metric m;
                memset(&m, 0, sizeof(m));
                if (!metric_decode(&m, &s)) {
                    fprintf(stderr, "Decoding metric failed\n");
                    return false;
                }
                printf("Decoding metric succeeded\n");
                if (payload_append_metric(payload, &m) != 0) {
                    // A metric we cannot keep is a failed decode, not a silent loss.
                    release_metric(&m);
                    return false;
                }
            } else if (tag == PF_UUID) {
                printf("\tFound a PB_LTYPE_STRING\n");
                uint32_t size;
                if (!pb_decode_varint32(&s, &size)) {
                    fprintf(stderr, "\t\tFailed to read the UUID\n");
                    return false;
                }
                printf("\t\tUUID Size: %d\n", int(size));
                char *text = nullptr;
                if (!read_text(&s, size, &text)) {
                    fprintf(stderr, "\t\tFailed to read the UUID...\n");
                    return false;
                }
                printf("\t\tRead the UUID: %s\n", text);
                // A repeated uuid replaces the earlier one.
                free(payload->uuid);
                payload->uuid = text;
            } else {
                // The body is skipped, so payload->body is never set by decoding.
                if (tag == PF_BODY)
                    printf("\tFound a PB_LTYPE_BYTES\n");
                if (!skip_field(&s, wt, "\t"))
                    return false;
            }
            break;
        case PB_WT_64BIT:
            printf("\tWire type is PB_WT_64BIT\n");
            if (!skip_field(&s, wt, "\t"))
                return false;
            break;
        case PB_WT_32BIT:
            printf("\tWire type is PB_WT_32BIT\n");
            if (!skip_field(&s, wt, "\t"))
                return false;
            break;
        default:
            fprintf(stderr, "\tUnknown wiretype...\n");
            if (!skip_field(&s, wt, "\t"))
                return false;
            break;
        }
    }
}

// Keeps the low 32 bits; for example, a long value 0x100000002 gives 2.
uint32_t metric_value_u32(const Metric *m)
{
    return uint32_t(metric_value_u64(m));
}

// Float, double, string and missing values read as 0.
uint64_t metric_value_u64(const Metric *m)
{
    if (!m)
        return 0;
    switch (m->which_value) {
    case METRIC_INT_VALUE:
        return m->value.int_value;
    case METRIC_LONG_VALUE:
        return m->value.long_value;
    case METRIC_BOOLEAN_VALUE:
        return m->value.boolean_value ? 1 : 0;
    default:
        return 0;
    }
}

// An int member is read unsigned, so an int_value holding the bits of -1 gives 4294967295.0.
double metric_value_double(const Metric *m)
{
    if (!m)
        return 0;
    switch (m->which_value) {
    case METRIC_FLOAT_VALUE:
        return m->value.float_value;
    case METRIC_DOUBLE_VALUE:
        return m->value.double_value;
    default:
        return double(metric_value_u64(m));
    }
}

bool metric_value_bool(const Metric *m)
{
    return metric_value_u64(m) != 0;
}

// Null for any metric that is not carrying a string; the text still belongs to the metric.
const char *metric_value_string(const Metric *m)
{
    if (!m || m->which_value != METRIC_STRING_VALUE)
        return nullptr;
    return m->value.string_value;
}

// The value part of a metric's print line, made from the member the metric
// carries; a metric without a value prints as a zeroed record would.
static void print_value_line(int i, const Metric *m)
{
    // The datatype decides which line is printed, and which_value decides where the number comes
    // from.
    uint32_t dt = m->datatype;
    const char *pre = "Payload:  Metric";
    switch (dt) {
    case SPB_UNKNOWN:
        printf("%s %d:  datatype: unknown datatype!\n", pre, i);
        return;
    case SPB_DATASET:
        printf("%s %d:  datatype DATASET - Not yet supported\n", pre, i);
        return;
    case SPB_BYTES:
        printf("%s %d:  datatype BYTES - Not yet supported\n", pre, i);
        return;
    case SPB_FILE:
        printf("%s %d:  datatype FILE - Not yet supported\n", pre, i);
        return;
    case SPB_TEMPLATE:
        printf("%s %d:  datatype: %d, with # of metrics: %d\n", pre, i, int(dt),
               m->which_value == METRIC_TEMPLATE_VALUE ? int(m->value.template_value.metrics_count)
                                                       : 0);
        return;
    default:
        break;
    }
    // Any datatype above SPB_UUID that the switch above did not take prints without a value.
    if (dt > SPB_UUID) {
        printf("%s %d:  datatype: %d\n", pre, i, int(dt));
        return;
    }
    switch (m->which_value) {
    case METRIC_INT_VALUE:
        // The signed datatypes print int_value as a signed number; the others print it unsigned.
        if (dt == SPB_INT8 || dt == SPB_INT16 || dt == SPB_INT32)
            printf("%s %d:  datatype: %d, with value: %d\n", pre, i, int(dt),
                   int32_t(m->value.int_value));
        else
            printf("%s %d:  datatype: %d, with value: %u\n", pre, i, int(dt), m->value.int_value);
        return;
    case METRIC_LONG_VALUE:
        if (dt == SPB_INT64)
            printf("%s %d:  datatype: %d, with value: %" PRId64 "\n", pre, i, int(dt),
                   int64_t(m->value.long_value));
        else
            printf("%s %d:  datatype: %d, with value: %" PRIu64 "\n", pre, i, int(dt),
                   m->value.long_value);
        return;
    case METRIC_FLOAT_VALUE:
        printf("%s %d:  datatype: %d, with value: %f\n", pre, i, int(dt),
               double(m->value.float_value));
        return;
    case METRIC_DOUBLE_VALUE:
        printf("%s %d:  datatype: %d, with value: %f\n", pre, i, int(dt), m->value.double_value);
        return;
    case METRIC_BOOLEAN_VALUE:
        printf("%s %d:  datatype: %d, with value: %d\n", pre, i, int(dt),
               int(m->value.boolean_value));
        return;
    case METRIC_STRING_VALUE:
        printf("%s %d:  datatype: %d, with value: %s\n", pre, i, int(dt),
               m->value.string_value ? mask_secrets(m->value.string_value).c_str() : "(null)");
        return;
    default:
        break;
    }
    // No value member (or one this node never reads): the datatype's format
    // with an empty value.
    if (dt == SPB_FLOAT || dt == SPB_DOUBLE)
        printf("%s %d:  datatype: %d, with value: %f\n", pre, i, int(dt), 0.0);
    else if (dt == SPB_STRING || dt == SPB_TEXT || dt == SPB_UUID)
        printf("%s %d:  datatype: %d, with value: (null)\n", pre, i, int(dt));
    else
        printf("%s %d:  datatype: %d, with value: 0\n", pre, i, int(dt));
}

void payload_print(const Payload *payload)
{
    if (!payload)
        return;
    printf("Payload:  has_timestamp: %s\n", tf(payload->has_timestamp));
    if (payload->has_timestamp)
        printf("Payload:  timestamp: %" PRIu64 "\n", payload->timestamp);
    printf("Payload:  has_seq: %s\n", tf(payload->has_seq));
    if (payload->has_seq)
        printf("Payload:  seq: %" PRIu64 "\n", payload->seq);
    printf("Payload:  UUID: %s\n", payload->uuid ? payload->uuid : "(null)");
    printf("Payload:  Size of metric array: %d\n", int(payload->metrics_count));
    // A null array prints no metrics, even when metrics_count is nonzero.
    for (pb_size_t n = 0; n < payload->metrics_count && payload->metrics; n++) {
        const Metric *m = &payload->metrics[n];
        int i = int(n);
        printf("Payload:  Metric %d:  name: %s\n", i, m->name ? m->name : "(null)");
        printf("Payload:  Metric %d:  has_alias: %s\n", i, tf(m->has_alias));
        if (m->has_alias)
            printf("Payload:  Metric %d:  alias: %" PRIu64 "\n", i, m->alias);
        printf("Payload:  Metric %d:  has_timestamp: %s\n", i, tf(m->has_timestamp));
        if (m->has_timestamp)
            printf("Payload:  Metric %d:  timestamp: %" PRIu64 "\n", i, m->timestamp);
        printf("Payload:  Metric %d:  has_datatype: %s\n", i, tf(m->has_datatype));
        if (m->has_datatype)
            printf("Payload:  Metric %d:  datatype: %d\n", i, int(m->datatype));
        printf("Payload:  Metric %d:  has_is_historical: %s\n", i, tf(m->has_is_historical));
        if (m->has_is_historical)
            printf("Payload:  Metric %d:  is_historical: %s\n", i, tf(m->is_historical));
        printf("Payload:  Metric %d:  has_is_transient: %s\n", i, tf(m->has_is_transient));
        if (m->has_is_transient)
            printf("Payload:  Metric %d:  is_transient: %s\n", i, tf(m->is_transient));
        printf("Payload:  Metric %d:  has_is_null: %s\n", i, tf(m->has_is_null));
        if (m->has_is_null)
            printf("Payload:  Metric %d:  is_null: %s\n", i, tf(m->is_null));
        printf("Payload:  Metric %d:  has_metadata: %s\n", i, tf(m->has_metadata));
        printf("Payload:  Metric %d:  has_properties: %s\n", i, tf(m->has_properties));
        print_value_line(i, m);
    }
}

void payload_free(Payload *payload)
{
    if (!payload)
        return;
    for (pb_size_t n = 0; n < payload->metrics_count && payload->metrics; n++)
        release_metric(&payload->metrics[n]);
    free(payload->metrics);
    free(payload->uuid);
    free(payload->body);
    memset(payload, 0, sizeof(*payload));
}
