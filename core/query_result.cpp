#include "core/query_result.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/datatype.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/output_kind.h"
#include "core/publish.h"
#include "core/report.h"
#include "core/dumps.h"
#include "core/value_format.h"

namespace {

std::mutex g_cfg_lock;
report_config g_cfg;

int group_mode() {
    std::lock_guard<std::mutex> lk(g_cfg_lock);
    return (g_cfg.group_mode == 1 || g_cfg.group_mode == 2) ? g_cfg.group_mode : 0;
}

bool raw_mode() {
    std::lock_guard<std::mutex> lk(g_cfg_lock);
    return g_cfg.raw_mode != 0;
}

datatype_kind kind_of(int dt) { return datatype_of(dt).value; }
bool is_16bit(int dt) { return kind_is_16bit(kind_of(dt)); }
bool is_signed32(int dt) { return kind_of(dt) == DK_INT32; }
bool is_unsigned32(int dt) { return kind_of(dt) == DK_UINT32; }
bool is_float(int dt) { return kind_of(dt) == DK_FLOAT32; }
// A byte, text or hex reading: its value is the bytes themselves.
bool is_byte_kind(int dt) {
    const datatype_kind k = kind_of(dt);
    return k == DK_RAW || k == DK_TEXT || k == DK_HEX;
}

int lowest_bit(int32_t mask) {
    uint32_t m = static_cast<uint32_t>(mask);
    int s = 0;
    while (s < 31 && !(m & (1u << s)))
        s++;
    return s;
}

// Hands a report to the publish engine when it is not empty.
void publish_report(const char *text, int len, int publish) {
    if (publish && len > 0)
        publish_msg_send(text, len, 0);
}

void publish_entry(cmd_entry *e, int output_kind, const char *value_text, int publish) {
    if (!publish)
        return;
    char out[REPORT_TEXT_MAX] = {0};
    int len = gen_json_entry(e, out, output_kind, value_text, sizeof out);
    publish_report(out, len, publish);
}

// Formats a value into a working copy of query_value and stores it back
// when it changed. Returns format_query_value's result.
int format_into(cmd_entry *e, int datatype, const void *value, int n, int output_kind, size_t cap) {
    if (cap == 0)
        return 0;
    // The old text, cut to the capacity (as "%s" into cap bytes).
    line_buffer work(cap);
    const size_t old_n = e->query_value ? strnlen(e->query_value, cap - 1) : 0;
    if (old_n)
        memcpy(work.data(), e->query_value, old_n);
    work.data()[old_n] = '\0';
    const char *expr = (e->expr && strcmp(e->expr, "1.0") != 0) ? e->expr : nullptr;
    int r = format_query_value(datatype, e->encode, value, n, expr, output_kind, e->fieldname, work.data(), cap);
    if (r == 1) {
        e->changed = 1;
        set_query_value(e, work.data());
    }
    return r;
}

// A refused output kind is refused before anything is formatted, whether
// or not the reading carries a value.
int format_checked(cmd_entry *e, int datatype, const void *value, int n, int output_kind, size_t cap) {
    if (output_kind_refused(output_kind)) {
        log_printf(1, "gen_json_my_root fail\n");
        return FORMAT_REFUSED;
    }
    return format_into(e, datatype, value, n, output_kind, cap);
}

std::string spaced_hex(const uint8_t *b, int n) {
    std::vector<char> out(static_cast<size_t>(n > 0 ? n : 0) * 3 + 4, 0);
    if (n > 0)
        hex_text_spaced(b, n, out.data(), out.size());
    return out.data();
}

// Publish decision after a reading passed. at_tail: a group chain
// publishes at its last member rather than its first.
void publish_decision(cmd_entry *e, bool at_tail, int output_kind, int publish) {
    if (!publish)
        return;
    char out[REPORT_TEXT_MAX] = {0};
    int len = 0;
    switch (group_mode()) {
    case 1:
        if (e->preload_prev)
            return;
        len = gen_json_preload_group(e, out, output_kind, sizeof out);
        break;
    case 2:
        if (at_tail) {
            if (e->group_next)
                return;
            len = gen_json_group(group_chain_head(e), out, output_kind, sizeof out);
        } else {
            if (e->group_prev)
                return;
            len = gen_json_group(e, out, output_kind, sizeof out);
        }
        break;
    default:
        if (e->verify == 254)
            return;
        len = gen_json_entry(e, out, output_kind, nullptr, sizeof out);
        break;
    }
    publish_report(out, len, publish);
}

// Raw-mode record of a binary reply, written to the log as hex.
void raw_record(const cmd_entry *e, const modbus_backend &b, const uint8_t *data, int n) {
    std::vector<uint8_t> r(26 + static_cast<size_t>(n), 0);
    r[0] = static_cast<uint8_t>(e->origin);
    r[1] = static_cast<uint8_t>((26 + n) >> 8);
    r[2] = static_cast<uint8_t>(26 + n);
    r[3] = 0;
    r[4] = ',';
    char ts[32];
    snprintf(ts, sizeof ts, "%10ld000", static_cast<long>(time(nullptr)));
    memcpy(&r[5], ts, 13);
    const frame_block &q = e->query_frame;
    r[18] = static_cast<uint8_t>(b.data_byte(q, 0));
    r[19] = static_cast<uint8_t>(b.data_byte(q, 1));
    r[20] = static_cast<uint8_t>(b.serial ? serial_port_number(e) : 1);
    r[23] = static_cast<uint8_t>(b.unit(q));
    r[24] = static_cast<uint8_t>(b.function(q));
    r[21] = static_cast<uint8_t>((n + 3) >> 8);
    r[22] = static_cast<uint8_t>(n + 3);
    r[25] = static_cast<uint8_t>(n);
    if (n > 0)
        memcpy(&r[26], data, static_cast<size_t>(n));
    log_printf(5, "type:%d", e->origin);
    log_hex_dump(r.data(), static_cast<int>(r.size()));
}

// An echo of a single write carries the address, then what was written:
// it is taken as the read of that register or coil gives it, the
// register's bytes alone, or the coil's state as one byte of bits (an
// echoed 0xFF00 is on).
void read_back_echo(modbus_answer &a, bool hex_values) {
    static const uint8_t state_bytes[2] = {0, 1};
    static const char state_hex[2][3] = {"00", "01"};
    if (a.fc == FC_WRITE_SINGLE_COIL) {
        const bool on = a.n >= 3 && a.data[1] == 0xFF && a.data[2] == 0;
        a.data[0] = on ? 1 : 0;
        a.n = 1;
        a.shown = hex_values ? reinterpret_cast<const uint8_t *>(state_hex[on]) : &state_bytes[on];
        a.shown_n = hex_values ? 2 : 1;
        return;
    }
    const int step = hex_values ? 2 : 1; // the address's low byte as received
    a.n = a.n > 1 ? a.n - 1 : 0;
    memmove(a.data, a.data + 1, static_cast<size_t>(a.n));
    a.shown_n = a.shown_n > step ? a.shown_n - step : 0;
    a.shown += a.shown_n ? step : 0;
}

// Bytes [off, off + want) of an answer region of avail bytes; what lies
// past the region reads as zero.
void take(const uint8_t *src, int avail, int off, int want, uint8_t *out) {
    memset(out, 0, static_cast<size_t>(want));
    for (int i = 0; i < want; i++)
        if (off + i < avail)
            out[i] = src[off + i];
}

int modbus_reply(cmd_entry *e, const modbus_backend &b, const void *data, int output_kind, int publish) {
    modbus_answer a;
    b.answer(data, a);
    const int fc = a.fc;
    if (fc_is_multiple_write(fc)) {
        log_printf(5, "Write cmd, skip\n");
        publish_entry(e, output_kind, nullptr, publish);
        return 0;
    }
    if (a.bad) {
        log_printf(1, "recv bad data\n");
        return 0;
    }
    const bool read = fc_is_read(fc);
    // Data: for reads the bytes behind the byte count, for echoes of
    // single writes the address and value (read back below).
    const uint8_t *d = a.data;
    int dn = a.n;

    e->query_count++;
    e->alive = 1;
    if (read)
        set_query_raw(e, a.kept, a.kept_n); // kept for the end-points that name this one as PRELOAD

    const int dt = e->datatype;
    const int gm = group_mode();
    if (kind_of(dt) == DK_PRELOAD && gm == 0) {
        log_printf(5, ", Datatype:Dummy, skip\n");
        if (!e->query_value || strcmp(e->query_value, "Dummy") != 0)
            set_query_value(e, "Dummy");
        return 0;
    }
    if (raw_mode()) {
        if (b.hex_values) {
            log_printf(5, "not support now\n");
            return 0;
        }
        raw_record(e, b, d, dn);
    }

    const bool hex_values = b.hex_values;
    // The reply to a write is what a read of the written item gives.
    if (fc_is_single_write(fc)) {
        read_back_echo(a, hex_values);
        dn = a.n;
    }
    const bool bits = fc_reads_bits(fc) || fc == FC_WRITE_SINGLE_COIL;
    const size_t cap = VALUE_TEXT_MAX;
    int passed = 0;
    int fr = 0;

    // The numeric data; what lies past the answer reads as zero.
    auto numeric = [&](int width, int off, uint8_t *out) { take(d, dn, off, width, out); };

    if (is_16bit(dt)) {
        uint8_t b[2];
        int32_t v;
        if (bits) {
            numeric(1, 0, b);
            v = b[0];
        } else {
            numeric(2, 0, b);
            v = decode_u16_be(b);
        }
        if (e->mask != -1) {
            if (e->mask == 0) {
                v = 0;
            } else {
                int sh = lowest_bit(e->mask);
                if (!hex_values && kind_of(dt) != DK_UINT16)
                    v = static_cast<int16_t>(v & e->mask) >> sh;
                else
                    v = static_cast<int32_t>(static_cast<uint32_t>(v & e->mask) >> sh);
            }
        } else if (kind_of(dt) != DK_UINT16) {
            v = static_cast<int16_t>(v);
        }
        if (kind_of(dt) == DK_BOOL && !hex_values)
            v = v > 0 ? 1 : 0;
        int16_t x = static_cast<int16_t>(v);
        fr = format_checked(e, dt, &x, 2, output_kind, cap);
        if (fr != FORMAT_REFUSED)
            passed = trigger_check_int(e, v);
    } else if (is_signed32(dt) || is_unsigned32(dt)) {
        uint8_t b[4];
        int32_t v;
        if (bits) {
            numeric(1, 0, b);
            v = b[0];
        } else if (e->mask != -1) {
            numeric(4, 0, b);
            uint32_t raw = static_cast<uint32_t>(decode_i32_abcd(b));
            if (e->mask == 0) {
                v = 0;
            } else {
                int sh = lowest_bit(e->mask);
                uint32_t m = raw & static_cast<uint32_t>(e->mask);
                v = is_signed32(dt) ? (static_cast<int32_t>(m) >> sh) : static_cast<int32_t>(m >> sh);
            }
        } else {
            numeric(4, 0, b);
            v = decode_i32_ordered(datatype_of(dt).order, b);
        }
        fr = format_checked(e, dt, &v, 4, output_kind, cap);
        if (fr != FORMAT_REFUSED)
            passed = trigger_check_int(e, v);
    } else if (is_float(dt)) {
        uint8_t b[4];
        numeric(4, 0, b);
        float f = decode_float_ordered(datatype_of(dt).order, b);
        fr = format_checked(e, dt, &f, 4, output_kind, cap);
        if (fr != FORMAT_REFUSED)
            passed = trigger_check_float(e, f);
    } else if (kind_of(dt) == DK_RAW) {
        fr = format_checked(e, dt, a.shown, a.shown_n, output_kind, cap);
        if (fr != FORMAT_REFUSED)
            passed = trigger_check_raw(e, a.shown, a.shown_n);
    } else if (kind_of(dt) == DK_TEXT) {
        const char *shown = reinterpret_cast<const char *>(a.shown);
        const size_t shown_n = static_cast<size_t>(a.shown_n);
        std::string t(shown, hex_values ? shown_n : strnlen(shown, shown_n));
        fr = format_checked(e, dt, t.data(), static_cast<int>(t.size()), output_kind, cap);
        if (fr != FORMAT_REFUSED)
            passed = trigger_check_string(e, t.c_str());
    } else if (kind_of(dt) == DK_HEX) {
        std::string sp = spaced_hex(a.shown, a.shown_n);
        if (b.binary_hex) {
            size_t len = strnlen(reinterpret_cast<const char *>(d), static_cast<size_t>(dn));
            fr = format_checked(e, dt, d, static_cast<int>(len), output_kind, cap);
        } else {
            fr = format_checked(e, dt, sp.data(), static_cast<int>(sp.size()), output_kind, cap);
        }
        if (fr != FORMAT_REFUSED)
            passed = trigger_check_string(e, sp.c_str());
    } else if (kind_of(dt) == DK_PRELOAD) {
        passed = 1;
    } else {
        passed = 0;
    }
    if (fr == FORMAT_REFUSED)
        return 0; // no layout for this output kind: nothing is published
    if (b.binary_hex && is_byte_kind(dt))
        passed = 1;
    if (passed)
        publish_decision(e, b.binary_hex, output_kind, publish);
    return passed;
}

// Formats a text value (an answer, a META value) by DATATYPE, parsed the
// way value texts are read. Sets *tested to the change test's verdict
// source; returns format_query_value's result, or 2 when the DATATYPE has
// no value.
struct text_outcome {
    int format = 0;
    int passed = 0;
    bool has_value = true;
};

text_outcome format_text(cmd_entry *e, const std::string &ans, int output_kind, size_t cap, bool run_test) {
    text_outcome o;
    const int dt = e->datatype;
    const char *s = ans.c_str();
    if (is_16bit(dt)) {
        int32_t v = value_text_int(s);
        int16_t x = static_cast<int16_t>(v);
        o.format = format_checked(e, dt, &x, 2, output_kind, cap);
        if (run_test && o.format != FORMAT_REFUSED)
            o.passed = trigger_check_int(e, v);
    } else if (is_signed32(dt) || is_unsigned32(dt)) {
        int32_t v = is_signed32(dt) ? value_text_long(s) : static_cast<int32_t>(value_text_u32(s));
        o.format = format_checked(e, dt, &v, 4, output_kind, cap);
        if (run_test && o.format != FORMAT_REFUSED)
            o.passed = trigger_check_int(e, v);
    } else if (is_float(dt)) {
        float f = static_cast<float>(value_text_double(s));
        o.format = format_checked(e, dt, &f, 4, output_kind, cap);
        if (run_test && o.format != FORMAT_REFUSED)
            o.passed = trigger_check_float(e, f);
    } else if (is_byte_kind(dt)) {
        o.format = format_checked(e, dt, ans.data(), static_cast<int>(ans.size()), output_kind, cap);
        if (run_test && o.format != FORMAT_REFUSED)
            o.passed = trigger_check_string(e, s);
    } else {
        o.has_value = false;
    }
    return o;
}

int text_answer(cmd_entry *e, const void *data, int length, int output_kind, int publish) {
    e->query_count++;
    e->alive = 1;
    const int dt = e->datatype;
    if (length <= 0)
        return kind_of(dt) == DK_PRELOAD ? 1 : 0;
    const char *p = static_cast<const char *>(data);
    // Parsed within its length only: the answer need not be terminated.
    std::string ans(p, static_cast<size_t>(length));

    if (kind_of(dt) == DK_PRELOAD)
        return 1;
    if (kind_of(dt) == DK_TEXT_ASIS) {
        std::string t(ans.c_str());
        set_query_value(e, t.c_str());
        e->changed = 1;
        if (publish && !t.empty())
            publish_msg_send(t.data(), static_cast<int>(t.size()), 0);
        return 1;
    }
    text_outcome o = format_text(e, ans, output_kind, 2560, true);
    if (!o.has_value || o.format == FORMAT_REFUSED)
        return 0;
    if (o.passed)
        publish_decision(e, false, output_kind, publish);
    return o.passed;
}

} // namespace

void report_configure(const report_config &cfg) {
    std::lock_guard<std::mutex> lk(g_cfg_lock);
    g_cfg = cfg;
}

int process_query_result(cmd_entry *entry, const char * /*name*/, int kind, const void *data, int length,
                         int publish, int output_kind) {
    if (!entry)
        return 0;
    if (!data && kind != QK_REPUBLISH && kind != QK_FAIL)
        return 1;
    switch (kind) {
    case QK_RTU:
    case QK_ASCII:
    case QK_TCP:
        return modbus_reply(entry, *modbus_backend_of(kind), data, output_kind, publish); // frame kinds are TYPE codes
    case QK_RAW:
    case QK_CUST:
    case QK_SNMP:
        return text_answer(entry, data, length, output_kind, publish);
    case QK_INTERNAL:
        entry->query_count++;
        entry->alive = 1;
        publish_entry(entry, output_kind, nullptr, publish);
        return 1;
    case QK_META: {
        entry->query_count++;
        entry->alive = 1;
        std::string text(static_cast<const char *>(data), length > 0 ? static_cast<size_t>(length) : 0);
        text_outcome o = format_text(entry, std::string(text.c_str()), output_kind, VALUE_TEXT_MAX, false);
        if (o.format != FORMAT_REFUSED)
            publish_entry(entry, output_kind, nullptr, publish);
        return 1;
    }
    case QK_REPUBLISH:
        publish_entry(entry, output_kind, nullptr, publish);
        return 0;
    case QK_FAIL: {
        if (output_kind == OUTPUT_PLAIN || output_kind == OUTPUT_NODE || output_kind == OUTPUT_NODE_ALT) {
            bool fl = is_float(entry->datatype);
            publish_entry(entry, output_kind, fl ? "0.0" : "0", publish);
        } else if (output_kind == OUTPUT_DEVICE) {
            publish_entry(entry, output_kind, nullptr, publish);
        }
        // 5: the group layout is refused for it; 2, 3 and others: nothing.
        return 0;
    }
    default:
        return 0;
    }
}
