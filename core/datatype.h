// Data-type codes (DATATYPE and ENCODE) and the register byte-order codecs.
#pragma once
#include <cstdint>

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

// Decoders read 2 or 4 bytes as received (no argument checks).
uint16_t decode_u16_be(const uint8_t *r);
uint16_t decode_u16_be_fwd(const uint8_t *r);
uint16_t decode_u16_le(const uint8_t *r);
uint16_t decode_u16_le_fwd(const uint8_t *r);
int32_t decode_i32_abcd(const uint8_t *r);
int32_t decode_i32_dcba(const uint8_t *r);
int32_t decode_i32_badc(const uint8_t *r);
int32_t decode_i32_cdab(const uint8_t *r);
float decode_float_abcd(const uint8_t *r);
float decode_float_dcba(const uint8_t *r);
float decode_float_badc(const uint8_t *r);
float decode_float_cdab(const uint8_t *r);
float decode_float_abcd_fwd(const uint8_t *r);
float decode_float_dcba_fwd(const uint8_t *r);
float decode_float_badc_fwd(const uint8_t *r);
float decode_float_cdab_fwd(const uint8_t *r);

// Reorderers copy 4 bytes into out in another order and return 0.
int copy4(const uint8_t *in, uint8_t *out);
int reorder4_abcd(const uint8_t *in, uint8_t *out);
int reorder4_dcba(const uint8_t *in, uint8_t *out);
int reorder4_badc(const uint8_t *in, uint8_t *out);
int reorder4_cdab(const uint8_t *in, uint8_t *out);
int reorder4_dcba_alt(const uint8_t *in, uint8_t *out);
int reorder4_badc_alt(const uint8_t *in, uint8_t *out);
int reorder4_cdab_alt(const uint8_t *in, uint8_t *out);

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

// Encodes a value text into the four bytes of two registers in the code's
// order (integer codes read it as a 32-bit integer, float codes as a
// float); 0, or -1 for a code without a 32-bit register order.
int datatype_encode32(int code, const char *text, uint8_t out[4]);
