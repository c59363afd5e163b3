/*
 * Turns end-point readings into JSON value reports, written as text into caller buffers. Each
 * report is built in a per-thread array that report_array empties first. One object is added per
 * entry, and finish serialises the array, returning the length, 0 when no entry qualified, or -1
 * when the text does not fit. gen_json_entry picks one of three layouts by output kind, while the
 * group and preload reports walk an entry chain in the default layout. build_preload_value_list
 * gathers reports into a preload target's value text.
 */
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

// Any encoding other than DT_ENCODE_NONE replaces the datatype as the code that types the value.
int report_code(const cmd_entry *e) { return e->encode == DT_ENCODE_NONE ? e->datatype : e->encode; }

bool is_preload_source(const cmd_entry *e) { return datatype_of(e->datatype).value == DK_PRELOAD; }

// An entry is reported only with a value text, an alive flag of exactly 1 and a datatype other
// than PRELOAD.
bool qualifies(const cmd_entry *e) { return e->query_value && !is_preload_source(e) && e->alive == 1; }

// "%lld000" of now: seconds as milliseconds.
struct report_stamp {
    char text[32];
    // Only whole seconds: the last three digits are always zero.
    report_stamp() { snprintf(text, sizeof text, "%lld000", static_cast<long long>(time(nullptr))); }
};

void add_string(json_object *o, const char *key, const char *s) {
    json_object_object_add(o, key, json_object_new_string(s ? s : ""));
}

// Serialises arr into out; 0 when it holds no object.
int finish(json_object *arr, char *out, size_t out_cap) {
    // The length test keeps one byte for the terminator, so an out_cap of 100 takes at most 99
    // characters.
    if (json_object_array_length(arr) == 0)
        return 0;
    size_t len = 0;
    const char *s = json_object_to_json_string_length(arr, JSON_C_TO_STRING_SPACED, &len);
    if (!s || out_cap == 0 || len > out_cap - 1) {
        log_printf(1, "report too long(%zu), not published\n", len);
        return -1;
    }
    memcpy(out, s, len);
    out[len] = '\0';
    return static_cast<int>(len);
}

// The report array, kept per thread and emptied for each report: its
// serialisation buffer stays grown from poll to poll.
json_object *report_array() {
    // Objects of the previous report are released when the array is emptied, so a pointer from an
    // earlier call on the same thread is stale once the next report starts.
    thread_local json_owner arr(json_object_new_array());
    json_object_array_del_idx(arr.get(), 0, json_object_array_length(arr.get()));
    return arr.get();
}

// A new object at the end of arr (which owns it).
json_object *append_object(json_object *arr) {
    json_object *o = json_object_new_object();
    json_object_array_add(arr, o);
    return o;
}

// The default layout: id, value, timestamp.
void add_default_fields(json_object *o, const cmd_entry *e, const char *value, const report_stamp &ts) {
    add_string(o, "id", e->alias);
    add_json_value(o, "value", value, -1, report_code(e));
    json_object_object_add(o, "timestamp", json_object_new_string_without_quotation(ts.text));
}

// Chain report: one default-layout object per qualifying member.
int chain_report(cmd_entry *first, char *out, size_t out_cap, bool group) {
    const report_stamp ts;
    json_object *arr = report_array();
    int steps = 0;
    // A group chain follows group_next and a preload chain follows preload_next; members that do
    // not qualify are skipped without ending the walk.
    for (cmd_entry *e = first; e && steps < CHAIN_LIMIT; e = group ? e->group_next : e->preload_next, steps++)
        if (qualifies(e))
            add_default_fields(append_object(arr), e, e->query_value, ts);
    return finish(arr, out, out_cap);
}

} // namespace

int add_json_value(json_object *obj, const char *key, const char *text, int length, int code) {
    if (!obj || !key)
        return -1;
    if (!text)
        text = "";
    // A negative length takes the whole text; otherwise the text ends at its first NUL or at
    // length, whichever comes first.
    const size_t n = length < 0 ? strlen(text) : strnlen(text, static_cast<size_t>(length));
    // The number readers need the text terminated where it ends.
    std::string cut;
    if (length >= 0) {
        cut.assign(text, n);
        text = cut.c_str();
    }
    json_object *v = nullptr;
    // Floating codes are tested before the switch, so they never reach the integer cases.
    if (datatype_is_floating(code)) {
        v = json_object_new_double(value_text_double(text));
    } else {
        switch (datatype_of(code).value) {
        case DK_INT16:
        case DK_UINT16:
        case DK_INT32:
            v = json_object_new_int64(value_text_int(text));
            break;
        case DK_UINT32:
            // The unsigned reader's result is widened to 64 bits before it becomes a JSON integer.
            v = json_object_new_int64(static_cast<int64_t>(value_text_u32(text)));
            break;
        case DK_RAW:
            // Each byte becomes one number from 0 to 255, so "AB" becomes [65, 66].
            v = json_object_new_array();
            for (size_t i = 0; i < n; i++)
                json_object_array_add(v, json_object_new_int(static_cast<unsigned char>(text[i])));
            break;
        case DK_TEXT:
            v = json_object_new_string_len(text, static_cast<int>(n));
            break;
        case DK_HEX: {
            char h[REPORT_TEXT_MAX + 1];
            hex_text(reinterpret_cast<const uint8_t *>(text), static_cast<int>(n), h, sizeof h);
            v = json_object_new_string(h);
            break;
        }
        case DK_BOOL:
            v = json_object_new_boolean(value_text_int(text) != 0);
            break;
        // An unknown kind adds no key, so the object is left without a "value".
        default:
            return -1;
        }
    }
    json_object_object_add(obj, key, v);
    return 0;
}

int gen_json_entry(cmd_entry *entry, char *out, int output_kind, const char *value_text, size_t out_cap) {
    if (!entry || !out)
        return -1;
    if (!qualifies(entry))
        return 0;
    // A caller's text, such as the "0" of a failed reading, replaces the stored value in the
    // report.
    const char *val = value_text ? value_text : entry->query_value;
    const int code = report_code(entry);
    json_object *arr = report_array();
    json_object *o = append_object(arr);
    // Node layouts take the id from nodeid and move alias to "fieldname"; they also carry the code
    // and an alive flag of 1.
    if (output_kind_node_layout(output_kind)) {
        add_string(o, "id", entry->nodeid);
        add_string(o, "fieldname", entry->alias);
        add_json_value(o, "value", val, -1, code);
        json_object_object_add(o, "data_type", json_object_new_int(code));
        json_object_object_add(o, "alive", json_object_new_int(1));
    } else if (output_kind == OUTPUT_DEVICE) {
        add_string(o, "id", entry->alias);
        // The layout follows TYPE; a frame that holds no valid unit
        // address must not turn a Modbus end-point into "id"/"value".
        const modbus_backend *b = modbus_backend_of(entry->type);
        // Types without a Modbus backend get only "id" and "value".
        if (b) {
            // Each byte of the frame counts, whatever its framing holds.
            const frame_block &f = entry->query_frame;
            const int unit = b->unit(f) & 0xFF;
            // The first two data bytes form the start address high byte first, so 0x00 and 0x64
            // give 100.
            const int start = (b->data_byte(f, 0) & 0xFF) << 8 | (b->data_byte(f, 1) & 0xFF);
            add_string(o, "serial", entry->serial);
            // "addrstart" holds the start address the read frame holds, in
            // the place the entry's own start address was given.
            json_object_object_add(o, "addrstart", json_object_new_int(start));
            add_string(o, "deviceId", std::to_string(unit).c_str());
        } else {
            log_printf(5, "nothing\n");
        }
        add_json_value(o, "value", val, -1, code);
    } else {
        add_default_fields(o, entry, val, report_stamp());
    }
    return finish(arr, out, out_cap);
}

int gen_json_preload_group(cmd_entry *first, char *out, int output_kind, size_t out_cap) {
    // Preload groups are reported only in the plain output kind; any other kind returns -1.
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
    // With skip set, an entry that has a preload target returns -1 and any other returns 1;
    // nothing is stored.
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
        // The report's wrapper is cut off: 2 characters at each end, or 4 for OUTPUT_NODE_NAN. Two
        // more are cut at the end when a preload_next follows. A plain 30-character report
        // therefore gives 26 characters from offset 2, or 24 with a successor.
        size_t head = output_kind == OUTPUT_NODE_NAN ? 4 : 2;
        size_t tail = output_kind == OUTPUT_NODE_NAN ? 4 : 2;
        if (entry->preload_next)
            tail += 2;
        // A report no longer than the wrapper appends nothing.
        if (len > head + tail)
            append_query_value(entry->preload, report + head, static_cast<int>(len - head - tail), 0);
        return 0;
    }
    if (is_preload_source(entry)) {
        // A preload source starts its list text with an opening bracket, which later members'
        // reports are appended to.
        set_query_value(entry, output_kind == OUTPUT_NODE_NAN ? "{" : "[");
        return 0;
    }
    // Neither a preload target nor a preload source.
    return 1;
}
