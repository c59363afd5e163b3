#include "core/report.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/datatype.h"
#include "core/dumps.h"
#include "core/json_ext.h"
#include "core/log.h"
#include "core/output_kind.h"
#include "core/value_format.h"

namespace {

// Upper bound on chain walks: chains never loop, but a report never
// spins on a damaged list either.
const int CHAIN_LIMIT = 100000;

int report_code(const cmd_entry *e) { return e->encode == DT_ENCODE_NONE ? e->datatype : e->encode; }

bool is_preload_source(const cmd_entry *e) { return datatype_of(e->datatype).value == DK_PRELOAD; }

bool qualifies(const cmd_entry *e) { return e->query_value && !is_preload_source(e) && e->alive == 1; }

// The report is written here first: it reaches out only whole, and the
// buffer is kept from poll to poll.
std::string &report_scratch() {
    thread_local std::string text;
    text.clear();
    return text;
}

// "%ld000" of the given time.
void append_timestamp(std::string &out, time_t now) {
    json_text_int(out, static_cast<long>(now));
    out += "000";
}

void add_string(json_text_list &o, const char *key, const char *s) {
    json_text_key(o, key);
    if (!s)
        s = "";
    json_text_string(*o.out, s, strlen(s));
}

void add_int(json_text_list &o, const char *key, int64_t v) {
    json_text_key(o, key);
    json_text_int(*o.out, v);
}

// Copies the finished report text into out; 0 when it holds no object.
int finish(const std::string &text, bool any, char *out, size_t out_cap) {
    if (!any)
        return 0;
    const size_t len = text.size();
    if (out_cap == 0 || len > out_cap - 1) {
        log_printf(1, "report too long(%zu), not published\n", len);
        return -1;
    }
    memcpy(out, text.data(), len);
    out[len] = '\0';
    return static_cast<int>(len);
}

// The default layout: id, value, timestamp (ts: its text, bare).
void add_default_fields(json_text_list &o, const cmd_entry *e, const char *value, const std::string &ts) {
    add_string(o, "id", e->alias);
    add_json_value(o, "value", value, -1, report_code(e));
    json_text_key(o, "timestamp");
    *o.out += ts;
}

// Chain report: one default-layout object per qualifying member.
int chain_report(cmd_entry *first, char *out, size_t out_cap, bool group) {
    std::string ts;
    append_timestamp(ts, time(nullptr));
    std::string &text = report_scratch();
    json_text_list arr = json_text_array(text);
    int steps = 0;
    for (cmd_entry *e = first; e && steps < CHAIN_LIMIT; e = group ? e->group_next : e->preload_next, steps++) {
        if (qualifies(e)) {
            json_text_element(arr);
            json_text_list o = json_text_object(text);
            add_default_fields(o, e, e->query_value, ts);
            json_text_end_object(o);
        }
    }
    json_text_end_array(arr);
    return finish(text, !arr.empty, out, out_cap);
}

} // namespace

int add_json_value(json_text_list &obj, const char *key, const char *text, int length, int code) {
    if (!obj.out || !key)
        return -1;
    if (!text)
        text = "";
    const size_t n = length < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(length));
    // The number readers need the text terminated where it ends.
    std::string cut;
    if (length >= 0) {
        cut.assign(text, n);
        text = cut.c_str();
    }
    std::string &out = *obj.out;
    if (datatype_is_floating(code)) {
        json_text_key(obj, key);
        json_text_double(out, value_text_double(text));
        return 0;
    }
    switch (datatype_of(code).value) {
    case DK_INT16:
    case DK_UINT16:
    case DK_INT32:
        json_text_key(obj, key);
        json_text_int(out, value_text_int(text));
        break;
    case DK_UINT32:
        json_text_key(obj, key);
        json_text_int(out, value_text_u32(text));
        break;
    case DK_RAW: {
        json_text_key(obj, key);
        json_text_list arr = json_text_array(out);
        for (size_t i = 0; i < n; i++) {
            json_text_element(arr);
            json_text_int(out, static_cast<unsigned char>(text[i]));
        }
        json_text_end_array(arr);
        break;
    }
    case DK_TEXT:
        json_text_key(obj, key);
        json_text_string(out, text, n);
        break;
    case DK_HEX: {
        json_text_key(obj, key);
        char h[REPORT_TEXT_MAX + 1];
        hex_text(reinterpret_cast<const uint8_t *>(text), static_cast<int>(n), h, sizeof h);
        json_text_string(out, h, strlen(h));
        break;
    }
    case DK_BOOL:
        json_text_key(obj, key);
        json_text_bool(out, value_text_int(text) != 0);
        break;
    default:
        return -1;
    }
    return 0;
}

int gen_json_entry(cmd_entry *entry, char *out, int output_kind, const char *value_text, size_t out_cap) {
    if (!entry || !out)
        return -1;
    if (!qualifies(entry))
        return 0;
    const char *val = value_text ? value_text : entry->query_value;
    const int code = report_code(entry);
    std::string &text = report_scratch();
    json_text_list arr = json_text_array(text);
    json_text_element(arr);
    json_text_list o = json_text_object(text);
    if (output_kind_node_layout(output_kind)) {
        add_string(o, "id", entry->nodeid);
        add_string(o, "fieldname", entry->alias);
        add_json_value(o, "value", val, -1, code);
        add_int(o, "data_type", code);
        add_int(o, "alive", 1);
    } else if (output_kind == OUTPUT_DEVICE) {
        add_string(o, "id", entry->alias);
        // The layout follows TYPE; a frame that holds no valid unit
        // address must not turn a Modbus end-point into "id"/"value".
        const modbus_backend *b = modbus_backend_of(entry->type);
        if (b) {
            // Each byte of the frame counts, whatever its framing holds.
            const frame_block &f = entry->query_frame;
            const int unit = b->unit(f) & 0xFF;
            const int start = (b->data_byte(f, 0) & 0xFF) << 8 | (b->data_byte(f, 1) & 0xFF);
            add_string(o, "serial", entry->serial);
            // "addrstart" holds the start address the read frame holds, in
            // the place the entry's own start address was given.
            add_int(o, "addrstart", start);
            json_text_key(o, "deviceId");
            text += '"';
            json_text_int(text, unit);
            text += '"';
        } else {
            log_printf(5, "nothing\n");
        }
        add_json_value(o, "value", val, -1, code);
    } else {
        std::string ts;
        append_timestamp(ts, time(nullptr));
        add_default_fields(o, entry, val, ts);
    }
    json_text_end_object(o);
    json_text_end_array(arr);
    return finish(text, true, out, out_cap);
}

int gen_json_preload_group(cmd_entry *first, char *out, int output_kind, size_t out_cap) {
    if (!first || !out || output_kind != OUTPUT_PLAIN)
        return -1;
    return chain_report(first, out, out_cap, false);
}

int gen_json_group(cmd_entry *first, char *out, int output_kind, size_t out_cap) {
    if (!first || !out || (output_kind != OUTPUT_PLAIN && output_kind != OUTPUT_NODE && output_kind != OUTPUT_NODE_ALT))
        return -1;
    return chain_report(first, out, out_cap, true);
}

int build_preload_value_list(cmd_entry *entry, int skip, int output_kind, const char *report) {
    if (!entry)
        return -1;
    if (skip) {
        if (!entry->preload)
            return 1;
        log_printf(5, "Raw mode, have preload, skip\n");
        return -1;
    }
    if (entry->preload) {
        if (!report)
            return 0;
        size_t len = strlen(report);
        size_t head = output_kind == OUTPUT_NODE_NAN ? 4 : 2;
        size_t tail = output_kind == OUTPUT_NODE_NAN ? 4 : 2;
        if (entry->preload_next)
            tail += 2;
        if (len > head + tail)
            append_query_value(entry->preload, report + head, static_cast<int>(len - head - tail), 0);
        return 0;
    }
    if (is_preload_source(entry)) {
        set_query_value(entry, output_kind == OUTPUT_NODE_NAN ? "{" : "[");
        return 0;
    }
    return 1;
}
