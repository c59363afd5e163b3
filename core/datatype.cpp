#include "core/datatype.h"

#include <cstdlib>
#include <cstring>

#include "core/frames.h"

namespace {

uint32_t be32(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) | d;
}

float as_float(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

int reorder(const uint8_t *in, uint8_t *out, int a, int b, int c, int d) {
    uint8_t t[4] = {in[a], in[b], in[c], in[d]}; // in and out may overlap
    memcpy(out, t, 4);
    return 0;
}

} // namespace

uint16_t decode_u16_be(const uint8_t *r) { return static_cast<uint16_t>((r[0] << 8) | r[1]); }
uint16_t decode_u16_le(const uint8_t *r) { return static_cast<uint16_t>(r[0] | (r[1] << 8)); }

int32_t decode_i32_abcd(const uint8_t *r) { return static_cast<int32_t>(be32(r[0], r[1], r[2], r[3])); }
int32_t decode_i32_dcba(const uint8_t *r) { return static_cast<int32_t>(be32(r[3], r[2], r[1], r[0])); }
int32_t decode_i32_badc(const uint8_t *r) { return static_cast<int32_t>(be32(r[1], r[0], r[3], r[2])); }
int32_t decode_i32_cdab(const uint8_t *r) { return static_cast<int32_t>(be32(r[2], r[3], r[0], r[1])); }

float decode_float_abcd(const uint8_t *r) { return as_float(be32(r[0], r[1], r[2], r[3])); }
float decode_float_dcba(const uint8_t *r) { return as_float(be32(r[3], r[2], r[1], r[0])); }
float decode_float_badc(const uint8_t *r) { return as_float(be32(r[1], r[0], r[3], r[2])); }
float decode_float_cdab(const uint8_t *r) { return as_float(be32(r[2], r[3], r[0], r[1])); }

int copy4(const uint8_t *in, uint8_t *out) { return reorder(in, out, 0, 1, 2, 3); }
int reorder4_abcd(const uint8_t *in, uint8_t *out) { return reorder(in, out, 0, 1, 2, 3); }
int reorder4_dcba(const uint8_t *in, uint8_t *out) { return reorder(in, out, 3, 2, 1, 0); }
int reorder4_badc(const uint8_t *in, uint8_t *out) { return reorder(in, out, 1, 0, 3, 2); }
int reorder4_cdab(const uint8_t *in, uint8_t *out) { return reorder(in, out, 2, 3, 0, 1); }

int hex_to_bytes(const char *hex, int n, uint8_t *out) {
    if (!hex || !out || n < 2)
        return -1;
    for (int i = 0; i < n; i++)
        out[i] = static_cast<uint8_t>(hex_pair_to_byte(hex + 2 * i));
    return 0;
}

int32_t decode_i32_ordered(register_order order, const uint8_t *r) {
    switch (order) {
    case ORDER_DCBA: return decode_i32_dcba(r);
    case ORDER_BADC: return decode_i32_badc(r);
    case ORDER_CDAB: return decode_i32_cdab(r);
    default: return decode_i32_abcd(r);
    }
}

float decode_float_ordered(register_order order, const uint8_t *r) {
    switch (order) {
    case ORDER_DCBA: return decode_float_dcba(r);
    case ORDER_BADC: return decode_float_badc(r);
    case ORDER_CDAB: return decode_float_cdab(r);
    default: return decode_float_abcd(r);
    }
}

void reorder4_ordered(register_order order, uint8_t v[4]) {
    switch (order) {
    case ORDER_DCBA: reorder4_dcba(v, v); break;
    case ORDER_BADC: reorder4_badc(v, v); break;
    case ORDER_CDAB: reorder4_cdab(v, v); break;
    default: break;
    }
}

int datatype_width(int code) { return kind_width(datatype_of(code).value); }

int datatype_decode(int code, const uint8_t *b, double *value) {
    if (!b || !value)
        return -1;
    const datatype_info t = datatype_of(code);
    switch (t.value) {
    case DK_INT16: *value = static_cast<int16_t>(decode_u16_be(b)); break;
    case DK_UINT16: *value = decode_u16_be(b); break;
    case DK_BOOL: *value = static_cast<int16_t>(decode_u16_be(b)) > 0 ? 1 : 0; break;
    case DK_INT32: *value = decode_i32_ordered(t.order, b); break;
    case DK_UINT32: *value = static_cast<uint32_t>(decode_i32_ordered(t.order, b)); break;
    case DK_FLOAT32: *value = decode_float_ordered(t.order, b); break;
    default: return -1;
    }
    return 0;
}

int datatype_spans_range(int code) { return code == DT_RAW || code == DT_STRING || code == DT_HEX ? 1 : 0; }

int datatype_encode32(int code, const char *text, uint8_t out[4]) {
    if (!text || !out)
        return -1;
    const datatype_info t = datatype_of(code);
    if (kind_width(t.value) != 4)
        return -1;
    uint32_t v;
    if (t.value == DK_FLOAT32) {
        float f = strtof(text, nullptr);
        memcpy(&v, &f, sizeof v);
    } else {
        v = static_cast<uint32_t>(strtoll(text, nullptr, 10));
    }
    out[0] = uint8_t(v >> 24);
    out[1] = uint8_t(v >> 16);
    out[2] = uint8_t(v >> 8);
    out[3] = uint8_t(v);
    reorder4_ordered(t.order, out);
    return 0;
}
