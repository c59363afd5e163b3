// Value formatting (decoded reading -> value text) and the change tests
// that decide whether a reading is published.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/cmd_entry.h"

// Working size of a value text (the caller's copy of query_value).
enum { VALUE_TEXT_MAX = 1500 };

// Result of format_query_value for a refused output kind
// (output_kind_refused): the text is left alone and nothing may be
// published from it.
enum { FORMAT_REFUSED = -1 };

// Rewrites text (capacity text_cap, at least 1 byte) with the reading's
// value in the type of encode, scaled by expr (null: no scaling).
// value/n: the decoded value in machine representation (2 bytes for the
// 16-bit codes, 4 for the 32-bit and float codes) or, for DATATYPE 100,
// 105 and 106, the received bytes. A reading counts as changed when its
// new text differs from the old one, or the old one marks a failure
// ("query fail.", "NaN").
// Returns 1 when the text was rewritten as a change, 0 when not (or
// there was no value), FORMAT_REFUSED for a refused output kind.
int format_query_value(int datatype, int encode, const void *value, int n, const char *expr, int output_kind,
                       const char *name, char *text, size_t text_cap);

// The value text a read of registers (as received) by the data type
// gives, as an end-point of that DATATYPE with no ENCODE and no scaling
// reports it; empty for a type that is neither numeric nor raw bytes, or
// registers too few for one value.
std::string register_read_text(int datatype, const std::vector<uint8_t> &regs);
// The same for a read of coils (FUNCCODE 1): states are the bytes of their
// states as the answer carries them (coil i in bit i); empty for a type
// that is not numeric.
std::string coil_read_text(int datatype, const std::vector<uint8_t> &states);

// VERIFY / THRESHOLD tests: 1 publish, 0 do not. The string and raw
// tests compare with the entry's query_value as just updated.
int trigger_check_int(cmd_entry *entry, int32_t d);
int trigger_check_float(cmd_entry *entry, float d);
int trigger_check_string(cmd_entry *entry, const char *text);
int trigger_check_raw(cmd_entry *entry, const uint8_t *bytes, int n);

// Helpers shared with the query-result processing: number parsing the
// way the value texts are read (leading number, 0 when there is none;
// longs saturate at the 32-bit range).
int32_t value_text_int(const char *s);
int32_t value_text_long(const char *s);
uint32_t value_text_u32(const char *s);
double value_text_double(const char *s);
// double -> integer conversions that clamp instead of overflowing.
int32_t clamp_to_i32(double v);
uint32_t clamp_to_u32(double v);
