/*
 * Converts between Modbus register bytes and numbers by data-type code. Each code is looked up
 * through datatype_of: its kind picks a decoder or an encoder, and its register order picks one of
 * four byte permutations of a 32-bit value. Readings go through datatype_decode. Writes go from
 * text through datatype_write_text_ok and parse_decimal, then a range check in
 * datatype_write_number, then register bytes in datatype_encode_write. Each reorderer undoes the
 * decoder of the same order, so bytes encoded for a code decode back to the same bits.
 */
#include "core/datatype.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/frames.h"

namespace {

// Each byte is widened before shifting, so a lead byte of 0x80 or more reaches bit 31 without
// passing through a signed int.
uint32_t be32(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(b) << 16) | (static_cast<uint32_t>(c) << 8) | d;
}

// Copies the bit pattern rather than converting the number, so 0x3F800000 gives 1.0f, not
// 1065353216.0.
float as_float(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

// Going through a temporary lets reorder4_ordered pass the same array as both in and out.
int reorder(const uint8_t *in, uint8_t *out, int a, int b, int c, int d) {
    uint8_t t[4] = {in[a], in[b], in[c], in[d]}; // in and out may overlap
    memcpy(out, t, 4);
    return 0;
}

} // namespace

uint16_t decode_u16_be(const uint8_t *r) { return static_cast<uint16_t>((r[0] << 8) | r[1]); }
uint16_t decode_u16_le(const uint8_t *r) { return static_cast<uint16_t>(r[0] | (r[1] << 8)); }

// r[0] is A as received, and be32 reassembles the bytes as A B C D. For example, with r = 33 44 11
// 22, the CDAB decoder returns 0x11223344.
int32_t decode_i32_abcd(const uint8_t *r) { return static_cast<int32_t>(be32(r[0], r[1], r[2], r[3])); }
int32_t decode_i32_dcba(const uint8_t *r) { return static_cast<int32_t>(be32(r[3], r[2], r[1], r[0])); }
int32_t decode_i32_badc(const uint8_t *r) { return static_cast<int32_t>(be32(r[1], r[0], r[3], r[2])); }
int32_t decode_i32_cdab(const uint8_t *r) { return static_cast<int32_t>(be32(r[2], r[3], r[0], r[1])); }

float decode_float_abcd(const uint8_t *r) { return as_float(be32(r[0], r[1], r[2], r[3])); }
float decode_float_dcba(const uint8_t *r) { return as_float(be32(r[3], r[2], r[1], r[0])); }
float decode_float_badc(const uint8_t *r) { return as_float(be32(r[1], r[0], r[3], r[2])); }
float decode_float_cdab(const uint8_t *r) { return as_float(be32(r[2], r[3], r[0], r[1])); }

// A reorderer followed by the decoder of the same order gives back the original A B C D; copy4 and
// the ABCD reorderer leave the bytes unchanged.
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
    // The register is read as signed: 0x0001 gives 1, but 0x8000 (-32768) gives 0, the same as
    // 0x0000.
    case DK_BOOL: *value = static_cast<int16_t>(decode_u16_be(b)) > 0 ? 1 : 0; break;
    case DK_INT32: *value = decode_i32_ordered(t.order, b); break;
    // The signed decode is cast back, so FF FF FF FF gives 4294967295 here but -1 as DK_INT32.
    case DK_UINT32: *value = static_cast<uint32_t>(decode_i32_ordered(t.order, b)); break;
    case DK_FLOAT32: *value = decode_float_ordered(t.order, b); break;
    default: return -1;
    }
    return 0;
}

int datatype_spans_range(int code) { return code == DT_RAW || code == DT_STRING || code == DT_HEX ? 1 : 0; }

// For example, a holding-register read of code 4 (two registers) maps to the multiple-register
// write, while code 0 maps to the single-register write.
int datatype_write_function(int read_fc, int code) {
    const bool multi = datatype_multi_register(code);
    switch (read_fc) {
    case FC_READ_COILS: case FC_READ_DISCRETE_INPUTS: case FC_WRITE_SINGLE_COIL:
        return multi ? FC_WRITE_MULTIPLE_COILS : FC_WRITE_SINGLE_COIL;
    case FC_READ_HOLDING_REGISTERS: case FC_READ_INPUT_REGISTERS: case FC_WRITE_SINGLE_REGISTER:
        return multi ? FC_WRITE_MULTIPLE_REGISTERS : FC_WRITE_SINGLE_REGISTER;
    case FC_WRITE_MULTIPLE_COILS: case FC_WRITE_MULTIPLE_REGISTERS: return read_fc;
    default: return 0;
    }
}

bool datatype_write_text_ok(std::string_view text) {
    // UTF-8: a lead byte, then as many continuation bytes as it announces;
    // no overlong forms, surrogates or code points past U+10FFFF.
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0)
            return false;
        int more;
        unsigned cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + more and must be inside the text; E2 82 at the
        // very end is refused.
        if (i + static_cast<size_t>(more) >= text.size())
            return false;
        for (int k = 1; k <= more; k++) {
            const auto cc = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // least[more] is the smallest code point that needs that many bytes. E0 80 80 decodes to 0
        // and is refused as overlong, F4 90 80 80 decodes to 0x110000 and is refused as too large,
        // and ED A0 80 decodes to the surrogate 0xD800.
        static const unsigned least[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<size_t>(more) + 1;
    }
    return true;
}

namespace {

// A decimal number with nothing around it but blanks; false for anything
// else (hex, "inf", "nan", trailing text).
bool parse_decimal(std::string_view text, double *out) {
    if (!datatype_write_text_ok(text))
        return false;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    // This keeps out text that strtod would otherwise accept, such as "0x1A", "inf" and "nan"; a
    // misplaced sign or exponent is caught by the end check below.
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos)
        return false;
    const std::string copy(text);
    char *end = nullptr;
    const double v = strtod(copy.c_str(), &end);
    // The whole text must be consumed: "1e" stops after the 1, and "1e999" overflows to infinity;
    // both are refused.
    if (end != copy.c_str() + copy.size() || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

} // namespace

bool datatype_write_number(int code, std::string_view text, double *value) {
    double v;
    if (!value || !parse_decimal(text, &v))
        return false;
    const datatype_kind k = datatype_of(code).value;
    if (kind_is_16bit(k) || kind_is_int32(k)) {
        // Either view of the registers: signed or unsigned.
        const double lo = kind_is_16bit(k) ? -32768.0 : -2147483648.0;
        const double hi = kind_is_16bit(k) ? 65535.0 : 4294967295.0;
        // For a 16-bit code, "65535" and "-1" both pass, but "65536" and "1.5" do not.
        if (v != std::floor(v) || v < lo || v > hi)
            return false;
    } else if (k == DK_FLOAT32) {
        if (!std::isfinite(static_cast<float>(v)))
            return false;
    } else {
        return false;
    }
    *value = v;
    return true;
}

bool datatype_encode_write(int code, std::string_view text, int n, std::vector<uint8_t> &out) {
    // An empty value is nothing to write, whatever the type: raw bytes
    // would otherwise take it as zeros.
    if (text.empty())
        return false;
    const datatype_info t = datatype_of(code);
    if (t.value == DK_RAW) {
        // n = 3 registers take up to 6 bytes, so "abcd" becomes a b c d 0 0.
        if (n < 1 || text.size() > 2 * static_cast<size_t>(n) || !datatype_write_text_ok(text))
            return false;
        out.assign(2 * static_cast<size_t>(n), 0);
        memcpy(out.data(), text.data(), text.size());
        return true;
    }
    double v;
    const int width = kind_width(t.value);
    // The value must take exactly its own register count: n = 1 for a 16-bit kind, 2 for a 32-bit
    // one. Codes without a width (text, hex, 114) stop here.
    if (width == 0 || n != width / 2 || !datatype_write_number(code, text, &v))
        return false;
    if (width == 2) {
        // Going through int32_t handles negative values: -1 becomes 0xFFFF, the same bytes as
        // 65535, sent high byte first.
        const auto r = static_cast<uint16_t>(static_cast<int32_t>(v));
        out = {static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)};
        return true;
    }
    uint32_t bits;
    if (t.value == DK_FLOAT32) {
        const auto f = static_cast<float>(v);
        memcpy(&bits, &f, sizeof bits);
    } else {
        // int64_t holds the whole accepted range, from -2147483648 to 4294967295, and both -1 and
        // 4294967295 end up as 0xFFFFFFFF.
        bits = static_cast<uint32_t>(static_cast<int64_t>(v));
    }
    // The bytes are built as A B C D and then permuted for the code. For CDAB, 0x11223344 goes out
    // as 33 44 11 22.
    uint8_t four[4] = {uint8_t(bits >> 24), uint8_t(bits >> 16), uint8_t(bits >> 8), uint8_t(bits)};
    reorder4_ordered(t.order, four);
    out.assign(four, four + 4);
    return true;
}
