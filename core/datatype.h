// Data-type codes (DATATYPE and ENCODE) and the register byte-order codecs.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

// Codes shared by DATATYPE and ENCODE.
enum datatype_code {
    DT_INT16 = 0,
    DT_UINT16 = 1,
    DT_INT32_ABCD = 4,
    DT_INT32_DCBA = 5,
    DT_INT32_BADC = 6,
    DT_INT32_CDAB = 7,
    DT_UINT32_ABCD = 8,
    DT_UINT32_DCBA = 9,
    DT_UINT32_BADC = 16,
    DT_UINT32_CDAB = 17,
    DT_FLOAT_ABCD = 32,
    DT_FLOAT_DCBA = 33,
    DT_FLOAT_BADC = 34,
    DT_FLOAT_CDAB = 35,
    DT_RAW = 100,
    DT_INTEGER = 101,
    DT_FLOAT = 102,
    DT_PRELOAD = 103,
    DT_FLOAT_CDAB_ALT = 104,
    DT_STRING = 105,
    DT_HEX = 106,
    DT_BOOL = 107,
    DT_INT32_ABCD_ALT = 108,
    DT_INT32_BADC_ALT = 109,
    DT_UINT32_ABCD_ALT = 110,
    DT_UINT32_BADC_ALT = 111,
    DT_DOUBLE = 114,
    DT_TEXT_ASIS = 115,
    DT_ENCODE_NONE = 255,
};

// What a code stands for, as DATATYPE (a reading) or as ENCODE (the
// value a reading is turned into).
enum datatype_kind : uint8_t {
    DK_NONE,
    DK_INT16,
    DK_UINT16,
    DK_BOOL,
    DK_INT32,
    DK_UINT32,
    DK_FLOAT32,
    DK_DOUBLE,    // as ENCODE: printed as a double
    DK_RAW,       // bytes
    DK_PRELOAD,   // a preload source: kept, never reported
    DK_TEXT,
    DK_HEX,
    DK_TEXT_ASIS, // text published as received
};

// Register order of a 32-bit value (the bytes A B C D as received).
enum register_order : uint8_t { ORDER_ABCD, ORDER_DCBA, ORDER_BADC, ORDER_CDAB };

// The properties of one code. Every site that interprets a code reads
// them here.
struct datatype_info {
    uint8_t registers;   // registers one value takes (a write carries them all)
    datatype_kind value; // a reading with this DATATYPE
    datatype_kind encode; // a value with this ENCODE
    register_order order; // of a 32-bit value
};

namespace datatype_detail {
struct row {
    int code;
    datatype_info info;
};
constexpr datatype_info plain = {1, DK_NONE, DK_NONE, ORDER_ABCD};
constexpr row rows[] = {
    {DT_INT16, {1, DK_INT16, DK_INT16, ORDER_ABCD}},
    {DT_UINT16, {1, DK_UINT16, DK_UINT16, ORDER_ABCD}},
    {DT_INT32_ABCD, {2, DK_INT32, DK_INT32, ORDER_ABCD}},
    {DT_INT32_DCBA, {2, DK_INT32, DK_INT32, ORDER_DCBA}},
    {DT_INT32_BADC, {2, DK_INT32, DK_INT32, ORDER_BADC}},
    {DT_INT32_CDAB, {2, DK_INT32, DK_INT32, ORDER_CDAB}},
    {DT_UINT32_ABCD, {2, DK_UINT32, DK_UINT32, ORDER_ABCD}},
    {DT_UINT32_DCBA, {2, DK_UINT32, DK_UINT32, ORDER_DCBA}},
    {DT_UINT32_BADC, {2, DK_UINT32, DK_UINT32, ORDER_BADC}},
    {DT_UINT32_CDAB, {2, DK_UINT32, DK_UINT32, ORDER_CDAB}},
    // 64-bit codes of the register rules only: four registers each.
    {18, {4, DK_NONE, DK_NONE, ORDER_ABCD}},
    {19, {4, DK_NONE, DK_NONE, ORDER_ABCD}},
    {20, {4, DK_NONE, DK_NONE, ORDER_ABCD}},
    {21, {4, DK_NONE, DK_NONE, ORDER_ABCD}},
    {22, {4, DK_NONE, DK_NONE, ORDER_ABCD}},
    {23, {4, DK_NONE, DK_NONE, ORDER_ABCD}},
    {24, {4, DK_NONE, DK_NONE, ORDER_ABCD}},
    {25, {4, DK_NONE, DK_NONE, ORDER_ABCD}},
    {DT_FLOAT_ABCD, {2, DK_FLOAT32, DK_FLOAT32, ORDER_ABCD}},
    {DT_FLOAT_DCBA, {2, DK_FLOAT32, DK_FLOAT32, ORDER_DCBA}},
    {DT_FLOAT_BADC, {2, DK_FLOAT32, DK_FLOAT32, ORDER_BADC}},
    {DT_FLOAT_CDAB, {2, DK_FLOAT32, DK_FLOAT32, ORDER_CDAB}},
    {36, {4, DK_NONE, DK_NONE, ORDER_ABCD}},
    {37, {4, DK_NONE, DK_NONE, ORDER_ABCD}},
    {38, {4, DK_NONE, DK_NONE, ORDER_ABCD}},
    {39, {4, DK_NONE, DK_NONE, ORDER_ABCD}},
    {DT_RAW, {1, DK_RAW, DK_NONE, ORDER_ABCD}},
    {DT_INTEGER, {1, DK_INT16, DK_INT16, ORDER_ABCD}},
    // The float twins of the 100 range: read as 32-bit floats, encoded
    // as doubles.
    {DT_FLOAT, {2, DK_FLOAT32, DK_DOUBLE, ORDER_ABCD}},
    {DT_PRELOAD, {1, DK_PRELOAD, DK_NONE, ORDER_ABCD}},
    {DT_FLOAT_CDAB_ALT, {2, DK_FLOAT32, DK_DOUBLE, ORDER_CDAB}},
    {DT_STRING, {1, DK_TEXT, DK_TEXT, ORDER_ABCD}},
    {DT_HEX, {1, DK_HEX, DK_HEX, ORDER_ABCD}},
    {DT_BOOL, {1, DK_BOOL, DK_BOOL, ORDER_ABCD}},
    {DT_INT32_ABCD_ALT, {2, DK_INT32, DK_INT32, ORDER_ABCD}},
    {DT_INT32_BADC_ALT, {2, DK_INT32, DK_INT32, ORDER_BADC}},
    {DT_UINT32_ABCD_ALT, {2, DK_UINT32, DK_UINT32, ORDER_ABCD}},
    {DT_UINT32_BADC_ALT, {2, DK_UINT32, DK_UINT32, ORDER_BADC}},
    {DT_DOUBLE, {1, DK_NONE, DK_DOUBLE, ORDER_ABCD}},
    {DT_TEXT_ASIS, {1, DK_TEXT_ASIS, DK_NONE, ORDER_ABCD}},
};
} // namespace datatype_detail

// The properties of a code; codes outside the table: one register and no
// meaning.
constexpr datatype_info datatype_of(int code) {
    for (const datatype_detail::row &r : datatype_detail::rows)
        if (r.code == code)
            return r.info;
    return datatype_detail::plain;
}

// A value of the code takes more than one register: a write of it uses the
// multiple-register (or multiple-coil) function.
constexpr bool datatype_multi_register(int code) { return datatype_of(code).registers > 1; }

constexpr bool kind_is_int32(datatype_kind k) { return k == DK_INT32 || k == DK_UINT32; }
constexpr bool kind_is_16bit(datatype_kind k) { return k == DK_INT16 || k == DK_UINT16 || k == DK_BOOL; }
// Bytes a reading of the kind takes: 2, 4, or 0 without a numeric decoder.
constexpr int kind_width(datatype_kind k) {
    return kind_is_16bit(k) ? 2 : (kind_is_int32(k) || k == DK_FLOAT32) ? 4 : 0;
}

// A value of the code is a floating-point number in texts and reports: a
// 32-bit float reading, or a double ENCODE.
constexpr bool datatype_is_floating(int code) {
    return datatype_of(code).value == DK_FLOAT32 || datatype_of(code).encode == DK_DOUBLE;
}

// 32-bit integer and float of 4 bytes as received, in the code's order.
int32_t decode_i32_ordered(register_order order, const uint8_t *r);
float decode_float_ordered(register_order order, const uint8_t *r);
// Puts 4 bytes held in machine order into the code's order (in place).
void reorder4_ordered(register_order order, uint8_t v[4]);

// Decoders read 2 or 4 bytes as received (no argument checks).
uint16_t decode_u16_be(const uint8_t *r);
uint16_t decode_u16_le(const uint8_t *r);
int32_t decode_i32_abcd(const uint8_t *r);
int32_t decode_i32_dcba(const uint8_t *r);
int32_t decode_i32_badc(const uint8_t *r);
int32_t decode_i32_cdab(const uint8_t *r);
float decode_float_abcd(const uint8_t *r);
float decode_float_dcba(const uint8_t *r);
float decode_float_badc(const uint8_t *r);
float decode_float_cdab(const uint8_t *r);

// Reorderers copy 4 bytes into out in another order and return 0.
int copy4(const uint8_t *in, uint8_t *out);
int reorder4_abcd(const uint8_t *in, uint8_t *out);
int reorder4_dcba(const uint8_t *in, uint8_t *out);
int reorder4_badc(const uint8_t *in, uint8_t *out);
int reorder4_cdab(const uint8_t *in, uint8_t *out);

// n bytes from n hex pairs; -1 (nothing written) for null or n < 2.
int hex_to_bytes(const char *hex, int n, uint8_t *out);

// Bytes a numeric code takes from a Modbus reply: 2, 4, or 0 when the
// code has no numeric decoder (raw, text, hex, preload, unknown codes).
int datatype_width(int code);
// Decodes the first datatype_width(code) bytes by the code's decoder
// (107 gives 1 for a value above 0, else 0); -1 for a code without one.
int datatype_decode(int code, const uint8_t *bytes, double *value);

// 1 for the codes whose one value is the whole register range read (raw
// bytes, text, hex), else 0.
int datatype_spans_range(int code);

// Function code of a write to what read_fc reads: 5 (coils) or 6
// (registers) for a value of one register, 15 or 16 for a value of more;
// 15 and 16 stay; 0 for a read function without a write.
int datatype_write_function(int read_fc, int code);

// The number a write of the code carries, from its text (decimal, as JSON
// or a person writes it). False when the code's type cannot hold it: text
// that is no number (a NUL or invalid UTF-8 included), not finite, a
// fraction for an integer type, outside -32768..65535 for a 16-bit type,
// outside the union of the int32 and uint32 ranges for a 32-bit integer,
// beyond the finite floats for a float, or a code without a numeric type.
bool datatype_write_number(int code, std::string_view text, double *value);

// Registers (2 bytes each, as sent) that write the value text to n
// registers of the code: one for a 16-bit type, two in the code's register
// order for a 32-bit integer or float, the text's bytes zero-padded for
// raw bytes (100). False (out untouched) for an empty value, whatever the
// code; when the code has no register encoding (text, hex, preload, 114,
// the four-register codes), the value does not take exactly n registers
// or the type cannot hold it.
bool datatype_encode_write(int code, std::string_view text, int n, std::vector<uint8_t> &out);

// A text that may be written at all: no NUL and valid UTF-8.
bool datatype_write_text_ok(std::string_view text);
