#include "core/value_format.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "core/datatype.h"
#include "core/dumps.h"
#include "core/log.h"
#include "core/process_util.h"
#include "core/output_kind.h"

int32_t clamp_to_i32(double v) {
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v); // truncates toward zero
}

uint32_t clamp_to_u32(double v) {
    if (std::isnan(v) || v <= 0.0)
        return 0;
    if (v >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

int32_t value_text_int(const char *s) { return s ? parse_int32(s) : 0; }
int32_t value_text_long(const char *s) { return s ? parse_int32(s) : 0; }
uint32_t value_text_u32(const char *s) {
    return s ? static_cast<uint32_t>(static_cast<unsigned long long>(strtoll(s, nullptr, 10))) : 0;
}
double value_text_double(const char *s) { return s ? strtod(s, nullptr) : 0.0; }

namespace {

// Codes as ENCODE.
datatype_kind enc(int c) { return datatype_of(c).encode; }
bool is_i32_code(int c) { return enc(c) == DK_INT32; }
bool is_u32_code(int c) { return enc(c) == DK_UINT32; }
bool is_f32_code(int c) { return enc(c) == DK_FLOAT32; }
bool is_double_code(int c) { return enc(c) == DK_DOUBLE; }
bool is_i16_code(int c) { return enc(c) == DK_INT16; }
// Values of 16 bits in a raw reading's value list.
bool is_short_code(int c) { return enc(c) == DK_INT16 || enc(c) == DK_UINT16; }

// Codes as DATATYPE.
datatype_kind val(int c) { return datatype_of(c).value; }

// Byte order an encode applies to a 32-bit value held in machine order.
void apply_order(int encode, uint8_t v[4]) { reorder4_ordered(datatype_of(encode).order, v); }

// A 32-bit value (integer or float) with its bytes in the encode's order.
template <typename T> T ordered(int encode, T v) {
    static_assert(sizeof(T) == 4, "32-bit values only");
    uint8_t b[4];
    memcpy(b, &v, 4);
    apply_order(encode, b);
    memcpy(&v, b, 4);
    return v;
}
uint32_t ordered_u32(int encode, uint32_t v) { return ordered(encode, v); }
float ordered_float(int encode, float f) { return ordered(encode, f); }

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    std::string s = string_vprintf(f, ap);
    va_end(ap);
    return s;
}

// An integer value's text: what "%d", "%u", "%ld" or "%lu" writes for
// it, without the cost of a format (a long long holds every 32-bit value,
// unsigned ones too, where a long may have 32 bits).
std::string decimal(long long v) {
    char b[DECIMAL_MAX];
    return std::string(b, put_decimal(b, v));
}

void store(char *text, size_t cap, const std::string &s) {
    size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
    memcpy(text, s.data(), n);
    text[n] = '\0';
}

// Values of a raw reading, separated by ",": each `width` bytes taken
// big-endian, the 32-bit ones then put into the encode's order. A last,
// incomplete value is completed with zeros; values that would not fit
// the text are left out whole.
std::string raw_list(int encode, const uint8_t *b, int n, size_t cap) {
    int width = is_short_code(encode) ? 2 : 4;
    std::string out;
    if (n < width)
        return out;
    for (int off = 0; off < n; off += width) {
        uint8_t v[4] = {0, 0, 0, 0};
        int take = n - off < width ? n - off : width;
        memcpy(v, b + off, static_cast<size_t>(take));
        std::string one;
        if (width == 2) {
            uint16_t u = decode_u16_be(v);
            one = enc(encode) == DK_UINT16 ? decimal(u) : decimal(static_cast<int16_t>(u));
        } else {
            uint32_t u = static_cast<uint32_t>(decode_i32_abcd(v));
            if (is_f32_code(encode)) {
                float f;
                memcpy(&f, &u, 4);
                one = fmt("%f", static_cast<double>(ordered_float(encode, f)));
            } else {
                u = ordered_u32(encode, u);
                one = is_u32_code(encode) ? decimal(u) : decimal(static_cast<int32_t>(u));
            }
        }
        size_t need = one.size() + (out.empty() ? 0 : 1);
        if (out.size() + need > cap - 1)
            break;
        if (!out.empty())
            out += ',';
        out += one;
    }
    return out;
}

bool in_list_set(int encode) {
    return is_short_code(encode) || is_i32_code(encode) || is_u32_code(encode) || is_f32_code(encode);
}

// Packed uppercase hex, whole digit pairs only, at most max_chars.
std::string hex_upper(const uint8_t *b, size_t n, size_t max_chars) {
    std::vector<char> out(max_chars + 1, 0);
    hex_text(b, static_cast<int>(std::min(n, max_chars)), out.data(), out.size());
    return out.data();
}

std::string byte_array_json(const uint8_t *b, int n) {
    json_object *arr = json_object_new_array();
    if (!arr)
        return std::string();
    for (int i = 0; i < n; i++)
        json_object_array_add(arr, json_object_new_int(b[i]));
    std::string s = json_object_to_json_string_ext(arr, JSON_C_TO_STRING_SPACED);
    json_object_put(arr);
    return s;
}

// Writes new_text when it differs from the old text (or force); 1 when
// it did.
int update_if_changed(char *text, size_t cap, const std::string &new_text, bool force) {
    const size_t n = std::min(new_text.size(), cap - 1);
    if (!force && strlen(text) == n && memcmp(text, new_text.data(), n) == 0)
        return 0;
    memcpy(text, new_text.data(), n);
    text[n] = '\0';
    return 1;
}

} // namespace

int format_query_value(int datatype, int encode, const void *value, int n, const char *expr, int output_kind,
                       const char * /*name*/, char *text, size_t text_cap) {
    if (!value || n <= 0 || !text || text_cap == 0)
        return 0;
    const bool force = strcmp(text, "query fail.") == 0 || strcmp(text, "NaN") == 0;

    // Working copy of the reading; its first bytes also as numbers.
    std::array<uint8_t, VALUE_TEXT_MAX + 1> work{};
    int wn = n < VALUE_TEXT_MAX ? n : VALUE_TEXT_MAX;
    memcpy(work.data(), value, static_cast<size_t>(wn));
    int16_t s16;
    uint16_t u16;
    int32_t s32;
    uint32_t u32;
    float f32;
    memcpy(&s16, work.data(), 2);
    memcpy(&u16, work.data(), 2);
    memcpy(&s32, work.data(), 4);
    memcpy(&u32, work.data(), 4);
    memcpy(&f32, work.data(), 4);

    const datatype_kind dk = val(datatype);
    if (encode != DT_ENCODE_NONE) {
        std::string t;
        bool replaced = true;
        if (dk == DK_INT16)
            t = decimal(s16);
        else if (dk == DK_UINT16)
            t = decimal(u16);
        else if (dk == DK_INT32)
            t = decimal(s32);
        else if (dk == DK_UINT32)
            t = decimal(u32);
        else if (dk == DK_BOOL)
            t = decimal(s16 > 0 ? 1 : 0);
        else if (datatype_is_floating(datatype))
            t = fmt("%f", static_cast<double>(f32));
        else
            replaced = false;
        if (replaced) {
            std::fill(work.begin(), work.end(), 0);
            size_t k = std::min(t.size(), static_cast<size_t>(VALUE_TEXT_MAX));
            memcpy(work.data(), t.data(), k);
        }
    }

    if (output_kind_refused(output_kind)) {
        log_printf(1, "gen_json_my_root fail\n");
        return FORMAT_REFUSED;
    }

    if (encode == DT_ENCODE_NONE) {
        std::string nt;
        if (dk == DK_INT16)
            nt = decimal(s16);
        else if (dk == DK_BOOL)
            nt = decimal(s16 > 0 ? 1 : 0);
        else if (dk == DK_UINT16)
            nt = decimal(u16);
        else if (dk == DK_INT32)
            nt = decimal(s32);
        else if (dk == DK_UINT32)
            nt = decimal(u32);
        else if (datatype_is_floating(datatype))
            nt = fmt("%f", static_cast<double>(f32));
        else if (dk == DK_TEXT || dk == DK_HEX)
            return update_if_changed(text, text_cap,
                                     std::string(reinterpret_cast<const char *>(work.data()),
                                                 strnlen(reinterpret_cast<const char *>(work.data()),
                                                         static_cast<size_t>(wn))),
                                     false);
        else if (dk == DK_RAW) {
            // The text always becomes the byte array; a change is a
            // different text.
            std::string js = byte_array_json(work.data(), wn).substr(0, text_cap - 1);
            int changed = js != text;
            store(text, text_cap, js);
            return changed;
        } else
            return 0;
        return update_if_changed(text, text_cap, nt, force);
    }

    // A raw reading that is not exactly one value becomes a list, always
    // new (a part value at the end is kept, completed with zeros).
    if (dk == DK_RAW && in_list_set(encode)) {
        int width = is_short_code(encode) ? 2 : 4;
        if (n != width) {
            store(text, text_cap, raw_list(encode, work.data(), wn, text_cap));
            return 1;
        }
    }

    const char *wtext = reinterpret_cast<const char *>(work.data());
    const bool raw = dk == DK_RAW;
    const bool scale = expr != nullptr;
    const double e = scale ? value_text_double(expr) : 1.0;
    std::string nt;

    if (is_i16_code(encode) || enc(encode) == DK_BOOL) {
        int32_t v = raw ? static_cast<int16_t>(decode_u16_be(work.data())) : value_text_int(wtext);
        if (is_i16_code(encode)) {
            int16_t r = static_cast<int16_t>(v);
            if (scale)
                r = static_cast<int16_t>(clamp_to_i32(static_cast<double>(r) * e));
            nt = decimal(r);
        } else {
            if (scale) {
                v = clamp_to_i32(static_cast<double>(v) * e);
                v = v > 0 ? 1 : 0;
            }
            nt = decimal(v);
        }
    } else if (enc(encode) == DK_UINT16) {
        uint16_t r = raw ? decode_u16_be(work.data()) : static_cast<uint16_t>(value_text_long(wtext));
        if (scale)
            r = static_cast<uint16_t>(clamp_to_u32(static_cast<double>(r) * e));
        nt = decimal(r);
    } else if (is_i32_code(encode)) {
        uint32_t bits = raw ? static_cast<uint32_t>(decode_i32_abcd(work.data()))
                            : static_cast<uint32_t>(value_text_long(wtext));
        int32_t v = static_cast<int32_t>(ordered_u32(encode, bits));
        if (scale)
            v = clamp_to_i32(static_cast<double>(v) * e);
        nt = decimal(v);
    } else if (is_u32_code(encode)) {
        uint32_t v = raw ? static_cast<uint32_t>(decode_i32_abcd(work.data())) : value_text_u32(wtext);
        v = ordered_u32(encode, v);
        if (scale)
            v = clamp_to_u32(static_cast<double>(v) * e);
        nt = decimal(v);
    } else if (is_f32_code(encode)) {
        float f = raw ? decode_float_abcd(work.data()) : static_cast<float>(value_text_double(wtext));
        f = ordered_float(encode, f);
        if (scale)
            f = static_cast<float>(static_cast<double>(f) * e);
        nt = fmt("%f", static_cast<double>(f));
    } else if (is_double_code(encode)) {
        double d = raw ? static_cast<double>(decode_float_abcd(work.data())) : value_text_double(wtext);
        if (scale)
            d *= e;
        nt = fmt("%f", d);
    } else if (enc(encode) == DK_TEXT) {
        size_t len = strnlen(wtext, VALUE_TEXT_MAX);
        if (dk == DK_TEXT || dk == DK_HEX || raw)
            len = strnlen(wtext, static_cast<size_t>(wn));
        return update_if_changed(text, text_cap, std::string(wtext, len), false);
    } else if (enc(encode) == DK_HEX) {
        // Whole digit pairs only, within the text.
        size_t max_chars = std::min(static_cast<size_t>(VALUE_TEXT_MAX), text_cap - 1);
        return update_if_changed(text, text_cap, hex_upper(work.data(), static_cast<size_t>(wn), max_chars), false);
    } else {
        return 0;
    }
    return update_if_changed(text, text_cap, nt, force);
}

namespace {
template <typename T> int verify_eval(cmd_entry *e, T d, T thr) {
    switch (e->verify) {
    case 1:
        return d != thr;
    case 2:
        return d == thr;
    case 3:
        return d > thr;
    case 4:
        return d >= thr;
    case 5:
        return d < thr;
    case 6:
        return d <= thr;
    case 7: {
        int r = e->changed == 1;
        e->changed = 0;
        return r;
    }
    case 253:
        return 0;
    default:
        return 1;
    }
}

int finish(cmd_entry *e, int r) {
    if (e->verify == 253)
        return 0;
    if (e->query_count <= 1)
        return 1;
    return r;
}
} // namespace

int trigger_check_int(cmd_entry *entry, int32_t d) {
    if (!entry)
        return 0;
    return finish(entry, verify_eval<int32_t>(entry, d, entry->threshold));
}

int trigger_check_float(cmd_entry *entry, float d) {
    if (!entry)
        return 0;
    return finish(entry, verify_eval<float>(entry, d, static_cast<float>(entry->threshold)));
}

int trigger_check_string(cmd_entry *entry, const char *text) {
    if (!entry)
        return 0;
    int32_t d = 0;
    if (text && entry->query_value) {
        const unsigned char *a = reinterpret_cast<const unsigned char *>(text);
        const unsigned char *b = reinterpret_cast<const unsigned char *>(entry->query_value);
        size_t i = 0;
        while (a[i] && a[i] == b[i])
            i++;
        d = static_cast<int32_t>(a[i]) - static_cast<int32_t>(b[i]);
    }
    return finish(entry, verify_eval<int32_t>(entry, d, entry->threshold));
}

int trigger_check_raw(cmd_entry *entry, const uint8_t *bytes, int n) {
    if (!entry)
        return 0;
    int32_t d = 0;
    if (bytes && entry->query_value && n > 0) {
        // Past the value text's end its bytes count as 0; never read there.
        const unsigned char *v = reinterpret_cast<const unsigned char *>(entry->query_value);
        size_t vlen = strlen(entry->query_value);
        for (int i = 0; i < n; i++) {
            int vb = static_cast<size_t>(i) < vlen ? v[i] : 0;
            if (bytes[i] != vb) {
                d = static_cast<int32_t>(bytes[i]) - vb;
                break;
            }
        }
    }
    return finish(entry, verify_eval<int32_t>(entry, d, entry->threshold));
}

namespace {
// The text of a value decoded as a read decodes it, with no ENCODE and no
// scaling.
std::string read_text(int datatype, const void *value, int n) {
    std::vector<char> text(VALUE_TEXT_MAX, 0);
    format_query_value(datatype, DT_ENCODE_NONE, value, n, nullptr, OUTPUT_PLAIN, nullptr, text.data(), text.size());
    return text.data();
}
} // namespace

std::string register_read_text(int datatype, const std::vector<uint8_t> &regs) {
    // Decoded as a read decodes its answer: 16 bits as a signed short (the
    // formatter takes its unsigned view itself), 32 bits in the type's
    // order, raw bytes as they are.
    const datatype_info t = datatype_of(datatype);
    int16_t r16 = 0;
    int32_t r32 = 0;
    float f32 = 0;
    const void *value = regs.data();
    int n = static_cast<int>(regs.size());
    if (t.value != DK_RAW && (kind_width(t.value) == 0 || n < kind_width(t.value)))
        return std::string();
    if (kind_is_16bit(t.value)) {
        r16 = static_cast<int16_t>(decode_u16_be(regs.data()));
        value = &r16;
        n = 2;
    } else if (kind_is_int32(t.value)) {
        r32 = decode_i32_ordered(t.order, regs.data());
        value = &r32;
        n = 4;
    } else if (t.value == DK_FLOAT32) {
        f32 = decode_float_ordered(t.order, regs.data());
        value = &f32;
        n = 4;
    }
    return read_text(datatype, value, n);
}

std::string coil_read_text(int datatype, const std::vector<uint8_t> &states) {
    // Decoded as a read of coils decodes its answer: an integer type takes
    // the first byte of states as its value, a float the first four bytes
    // in its order.
    const datatype_info t = datatype_of(datatype);
    if (states.empty())
        return std::string();
    if (kind_is_16bit(t.value))
        return register_read_text(datatype, {0, states[0]});
    if (kind_is_int32(t.value)) {
        const int32_t v = states[0];
        return read_text(datatype, &v, 4);
    }
    if (t.value == DK_FLOAT32) {
        std::vector<uint8_t> four(4, 0);
        std::copy_n(states.begin(), std::min<size_t>(4, states.size()), four.begin());
        return register_read_text(datatype, four);
    }
    return std::string();
}
