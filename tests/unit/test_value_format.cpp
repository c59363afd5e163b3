/*
 * Checks format_query_value, which writes a reading's bytes as value text for a datatype and an
 * ENCODE into the caller's buffer. It returns 1 when the text changed, 0 when it equals the text
 * already there or there is nothing to format, and FORMAT_REFUSED for an output kind it will not
 * serve. A parameter table covers decoded, re-encoded, clamped and raw readings. Separate tests
 * cover the printf-equal integer texts, empty input, refused kinds and buffer limits. The
 * trigger_check_* functions are then tested on entries from vt::add_entry: each decides from
 * verify mode, threshold, query_count and the changed flag whether a reading publishes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/datatype.h"
#include "core/value_format.h"
#include "test_values_helpers.h"

namespace {

// These helpers copy a value's bytes in host order; the raw cases build their big-endian bytes
// with bytes() instead.
std::vector<uint8_t> i16(int16_t v) { return {reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 2}; }
std::vector<uint8_t> i32(int32_t v) { return {reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4}; }
std::vector<uint8_t> u32(uint32_t v) { return {reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4}; }
std::vector<uint8_t> f32(float v) { return {reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4}; }
// Each int is cut to its low 8 bits, so 0xFF and -1 give the same byte.
std::vector<uint8_t> bytes(std::initializer_list<int> l) {
    std::vector<uint8_t> v;
    for (int b : l)
        v.push_back(static_cast<uint8_t>(b));
    return v;
}
// The terminating zero is left out, so the length passed is strlen's.
std::vector<uint8_t> str(const char *s) { return {s, s + strlen(s)}; }

// One row of FormatTable: the reading's datatype, the ENCODE to write it in (255 keeps it as
// decoded), an optional scale, the bytes, the text already in the buffer, and the expected return
// and text.
struct fmt_case {
    const char *what;
    int datatype, encode;
    const char *expr; // null: not scaled
    std::vector<uint8_t> value;
    const char *old_text;
    int result;
    const char *text;
};

class FormatTable : public ::testing::TestWithParam<fmt_case> {};

TEST_P(FormatTable, ValueText) {
    const fmt_case &c = GetParam();
    // The buffer starts out holding the old text because the result depends on it: "same int16"
    // and "new int16" differ only in old_text.
    char text[VALUE_TEXT_MAX] = {0};
    snprintf(text, sizeof text, "%s", c.old_text);
    // The 0 is the output kind and "x" the name; both stay fixed here, and refused kinds are
    // tested on their own.
    int r = format_query_value(c.datatype, c.encode, c.value.data(), static_cast<int>(c.value.size()), c.expr, 0,
                               "x", text, sizeof text);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_STREQ(text, c.text) << c.what;
}

// Worked rows: "scaled int32" gives 1234 * 0.1 truncated to 123. "reversed int32" turns the bytes
// of 1 end for end, giving 0x01000000 = 16777216. "raw list int32 padded" reads 00000001, then
// pads 0002 with zero bytes to 00020000 = 131072. Raw readings exactly one value wide are compared
// with the old text like any other. Longer ones always count as a change, and shorter ones give an
// empty text.
INSTANTIATE_TEST_SUITE_P(
    Values, FormatTable,
    ::testing::Values(
        // reported as decoded (ENCODE 255)
        fmt_case{"same int16", 0, 255, nullptr, i16(12), "12", 0, "12"},
        fmt_case{"new int16", 0, 255, nullptr, i16(13), "12", 1, "13"},
        fmt_case{"after failure", 0, 255, nullptr, i16(0), "query fail.", 1, "0"},
        fmt_case{"after NaN", 0, 255, nullptr, i16(0), "NaN", 1, "0"},
        fmt_case{"EXPR ignored as decoded", 0, 255, "10", i16(7), "0", 1, "7"},
        fmt_case{"uint16", 1, 255, nullptr, i16(-1), "0", 1, "65535"},
        fmt_case{"bool", 107, 255, nullptr, i16(5), "0", 1, "1"},
        fmt_case{"uint32 above int32", 8, 255, nullptr, u32(4000000000u), "0", 1, "4000000000"},
        fmt_case{"int32", 5, 255, nullptr, i32(-70000), "0", 1, "-70000"},
        fmt_case{"float same text", 32, 255, nullptr, f32(0.1f), "0.100000", 0, "0.100000"},
        fmt_case{"float new", 33, 255, nullptr, f32(12.5f), "0", 1, "12.500000"},
        fmt_case{"text", 105, 255, nullptr, str("abc"), "0", 1, "abc"},
        fmt_case{"raw bytes as array", 100, 255, nullptr, bytes({1, 2, 3}), "0", 1, "[ 1, 2, 3 ]"},
        fmt_case{"raw bytes unchanged", 100, 255, nullptr, bytes({1, 2, 3}), "[ 1, 2, 3 ]", 0, "[ 1, 2, 3 ]"},
        fmt_case{"unknown code", 42, 255, nullptr, i16(1), "5", 0, "5"},
        // re-encoded
        fmt_case{"scaled int32", 4, 4, "0.1", i32(1234), "0", 1, "123"},
        fmt_case{"reversed int32", 4, 5, nullptr, i32(1), "0", 1, "16777216"},
        fmt_case{"halves swapped", 4, 7, nullptr, i32(1), "0", 1, "65536"},
        fmt_case{"float to int32", 32, 4, nullptr, f32(12.75f), "0", 1, "12"},
        fmt_case{"int16 to float", 0, 32, nullptr, i16(-3), "0", 1, "-3.000000"},
        fmt_case{"scaled double", 0, 114, "0.5", i16(3), "0", 1, "1.500000"},
        fmt_case{"unscaled same text", 0, 0, nullptr, i16(12), "12", 0, "12"},
        fmt_case{"EXPR not a number", 0, 0, "abc", i16(12), "5", 1, "0"},
        fmt_case{"uint16 negative scale", 1, 1, "-2", i16(5), "9", 1, "0"},
        fmt_case{"bool by EXPR", 0, 107, "0.5", i16(3), "0", 1, "1"},
        fmt_case{"hex of text", 105, 106, nullptr, str("AB"), "0", 1, "4142"},
        fmt_case{"text same", 105, 105, nullptr, str("abc"), "abc", 0, "abc"},
        fmt_case{"text after failure", 105, 105, nullptr, str("query fail."), "query fail.", 0, "query fail."},
        // clamping of scaled values
        fmt_case{"int32 clamps high", 4, 4, "1e12", i32(5), "0", 1, "2147483647"},
        fmt_case{"int32 clamps low", 4, 4, "-1e12", i32(5), "0", 1, "-2147483648"},
        fmt_case{"uint32 clamps high", 8, 8, "1e12", u32(5), "0", 1, "4294967295"},
        fmt_case{"uint32 negative", 8, 8, "-1", u32(5), "7", 1, "0"},
        fmt_case{"NaN scale", 4, 4, "nan", i32(5), "7", 1, "0"},
        // raw readings: lists, always a change
        fmt_case{"raw list int16", 100, 0, nullptr, bytes({0, 1, 0, 2, 0xFF, 0xFF}), "1,2,-1", 1, "1,2,-1"},
        fmt_case{"raw list uint16", 100, 1, nullptr, bytes({0, 1, 0, 2, 0xFF, 0xFF}), "0", 1, "1,2,65535"},
        fmt_case{"raw list int32 padded", 100, 4, nullptr, bytes({0, 0, 0, 1, 0, 2}), "0", 1, "1,131072"},
        fmt_case{"raw list reversed", 100, 5, nullptr, bytes({0, 0, 0, 1, 0, 0, 0, 2}), "0", 1,
                 "16777216,33554432"},
        fmt_case{"raw list too short", 100, 4, nullptr, bytes({0, 1, 2}), "9", 1, ""},
        // a single raw value is big-endian, then put in the ENCODE's order
        fmt_case{"raw single int16", 100, 0, nullptr, bytes({0xFF, 0xFE}), "0", 1, "-2"},
        fmt_case{"raw single int32", 100, 4, nullptr, bytes({0, 0, 1, 0}), "0", 1, "256"},
        fmt_case{"raw single reversed", 100, 5, nullptr, bytes({0, 0, 1, 0}), "0", 1, "65536"},
        fmt_case{"raw single scaled", 100, 8, "2", bytes({0, 0, 1, 0}), "0", 1, "512"},
        fmt_case{"raw single float", 100, 32, nullptr, bytes({0x41, 0x20, 0, 0}), "0", 1, "10.000000"},
        fmt_case{"raw single double", 100, 102, nullptr, bytes({0x41, 0x20, 0, 0}), "0", 1, "10.000000"},
        fmt_case{"raw single unchanged", 100, 4, nullptr, bytes({0, 0, 1, 0}), "256", 0, "256"}));

// Integer values are written without a format: the texts are those of
// "%d", "%u", "%ld" and "%lu", at the ends of each type, as decoded and
// re-encoded in the same type.
TEST(Format, IntegerTextsAsPrintfWroteThem) {
    // Each datatype is tried at the ends of its range and just inside them; DT_BOOL reuses int16
    // extremes because its text is 1 only for a positive int16.
    struct Case {
        int datatype;
        const char *printf_format;
        std::vector<long> values;
    } cases[] = {
        {DT_INT16, "%d", {INT16_MIN, -10, -9, -1, 0, 1, 9, 10, INT16_MAX}},
        {DT_UINT16, "%u", {0, 1, 10, 32768, UINT16_MAX}},
        {DT_INT32_ABCD, "%ld", {INT32_MIN, -100000, -1, 0, 99, INT32_MAX}},
        {DT_UINT32_ABCD, "%lu", {0, 1, 2147483648L, UINT32_MAX}},
        {DT_BOOL, "%d", {INT16_MIN, -1, 0, 1, 2, INT16_MAX}},
    };
    // Every value is tried both as decoded and re-encoded into its own type, and both must give
    // the same printf text.
    for (const Case &c : cases)
        for (long v : c.values)
            for (int encode : {int(DT_ENCODE_NONE), c.datatype}) {
                // 32-bit types take four host-order bytes and the others two; casting through
                // uint32_t lets 2147483648 and INT32_MIN share one path.
                std::vector<uint8_t> value = c.datatype == DT_INT32_ABCD || c.datatype == DT_UINT32_ABCD
                                                 ? u32(static_cast<uint32_t>(v))
                                                 : i16(static_cast<int16_t>(v));
                // The expected text is printf's on the value cut to the type's width: 32768 as
                // DT_UINT16 is "32768", and -1 as DT_BOOL is "0".
                char want[32];
                if (c.datatype == DT_BOOL)
                    snprintf(want, sizeof want, "%d", static_cast<int16_t>(v) > 0 ? 1 : 0);
                else if (c.datatype == DT_INT16)
                    snprintf(want, sizeof want, "%d", static_cast<int16_t>(v));
                else if (c.datatype == DT_UINT16)
                    snprintf(want, sizeof want, "%u", static_cast<unsigned>(static_cast<uint16_t>(v)));
                else if (c.datatype == DT_INT32_ABCD)
                    snprintf(want, sizeof want, "%ld", static_cast<long>(static_cast<int32_t>(v)));
                else
                    snprintf(want, sizeof want, "%lu", static_cast<unsigned long>(static_cast<uint32_t>(v)));
                // No formatted integer equals "old", so every call must report a change.
                char text[VALUE_TEXT_MAX] = "old";
                EXPECT_EQ(format_query_value(c.datatype, encode, value.data(), static_cast<int>(value.size()), nullptr,
                                             0, "x", text, sizeof text),
                          1);
                EXPECT_STREQ(text, want) << c.printf_format << " " << v << " encode " << encode;
            }
}

// A null value pointer or a zero length returns 0 and leaves the buffer's text as it was.
TEST(Format, NoValueDoesNothing) {
    char text[32] = "5";
    EXPECT_EQ(format_query_value(0, 255, nullptr, 2, nullptr, 0, "x", text, sizeof text), 0);
    int16_t v = 1;
    EXPECT_EQ(format_query_value(0, 255, &v, 0, nullptr, 0, "x", text, sizeof text), 0);
    EXPECT_STREQ(text, "5");
}

TEST(Format, RefusedOutputKindLeavesTextAndSaysSo) {
    // The library's log goes to /var/log/iotlog, where the refusal's line is looked for below.
    vt::log_to_file();
    // Kinds 2, 7 and 99 must return FORMAT_REFUSED with the text untouched, while kinds 0, 1 and 3
    // to 6 accept the same int16 reading and return 1.
    for (int kind : {2, 7, 99}) {
        char text[32] = "5";
        int16_t v = 9;
        EXPECT_EQ(format_query_value(0, 255, &v, 2, nullptr, kind, "x", text, sizeof text), FORMAT_REFUSED);
        EXPECT_STREQ(text, "5");
    }
    EXPECT_NE(vt::slurp("/var/log/iotlog").find("gen_json_my_root fail"), std::string::npos);
    for (int kind : {0, 1, 3, 4, 5, 6}) {
        char text[32] = "5";
        int16_t v = 9;
        EXPECT_EQ(format_query_value(0, 255, &v, 2, nullptr, kind, "x", text, sizeof text), 1) << kind;
    }
}

TEST(Format, LongTextsStayWithinTheBuffer) {
    // 1500 raw bytes as int16 values: far more text than the buffer holds;
    // only whole values are kept.
    std::vector<uint8_t> raw(1500, 0x80);
    // Each 0x80 0x80 pair reads big-endian as 0x8080, -32640, seven characters with its comma, so
    // only a few of the 750 values fit in 64 bytes.
    char text[64] = "0";
    EXPECT_EQ(format_query_value(100, 0, raw.data(), 1500, nullptr, 0, "x", text, sizeof text), 1);
    EXPECT_LT(strlen(text), sizeof text);
    EXPECT_EQ(std::string(text).substr(0, 14), "-32640,-32640,");
    EXPECT_NE(text[strlen(text) - 1], ',');
    // hex of a 1500-byte text is limited to 1500 characters
    std::vector<char> big(VALUE_TEXT_MAX, 0);
    std::vector<uint8_t> s(1500, 'A');
    EXPECT_EQ(format_query_value(105, 106, s.data(), 1500, nullptr, 0, "x", big.data(), big.size()), 1);
    EXPECT_EQ(strlen(big.data()), 1498u); // whole pairs within the 1500-byte buffer
}

// Each test gets a fresh cmd_list; entries from make() are added to it, and the list is freed
// after the test.
class ChangeTest : public ::testing::Test {
  protected:
    void SetUp() override { list = cmd_list_new(); }
    void TearDown() override { cmd_list_free(list); }
    // An entry with only verify mode and threshold set; its other fields keep vt::entry_def's
    // defaults.
    cmd_entry *make(int verify, int threshold) {
        vt::entry_def s;
        s.verify = verify;
        s.threshold = threshold;
        return vt::add_entry(list, s);
    }
    cmd_list list = nullptr;
};

TEST_F(ChangeTest, ThresholdModes) {
    struct row {
        int verify, d, want;
    };
    // Each row is verify mode, reading and expected result, with threshold 10. Modes 1 and 3
    // publish above 10, 2 and 4 at 10 or above, 5 below 10 and 6 at 10 or below. Modes 0, 99 and
    // 254 always publish. The int and float checks must agree.
    const row rows[] = {{1, 10, 0}, {1, 11, 1}, {2, 10, 1}, {2, 9, 0},  {3, 11, 1}, {3, 10, 0}, {4, 10, 1},
                        {4, 9, 0},  {5, 9, 1},  {5, 10, 0}, {6, 10, 1}, {6, 11, 0}, {0, 10, 1}, {99, 10, 1},
                        {254, 10, 1}};
    for (const row &r : rows) {
        cmd_entry *e = make(r.verify, 10);
        // query_count 2 marks a later reading, so the first-reading rule does not apply.
        e->query_count = 2;
        EXPECT_EQ(trigger_check_int(e, r.d), r.want) << "verify " << r.verify << " d " << r.d;
        EXPECT_EQ(trigger_check_float(e, static_cast<float>(r.d)), r.want) << "float verify " << r.verify;
    }
}

TEST_F(ChangeTest, FirstReadingAlwaysPublishesExceptNever) {
    cmd_entry *e = make(3, 10);
    // Mode 3 with threshold 10: the first reading publishes even at 5, a second 5 does not, and 11
    // passes the threshold.
    const int readings[] = {5, 5, 11};
    const int want[] = {1, 0, 1};
    for (int i = 0; i < 3; i++) {
        e->query_count++;
        EXPECT_EQ(trigger_check_int(e, readings[i]), want[i]) << i;
    }
    // Mode 253 never publishes, not even on a first reading, for ints or for strings.
    cmd_entry *never = make(253, 10);
    never->query_count = 1;
    EXPECT_EQ(trigger_check_int(never, 50), 0);
    EXPECT_EQ(trigger_check_string(never, "x"), 0);
}

TEST_F(ChangeTest, ChangedFlagIsReadOnce) {
    // Mode 7 does not publish a later reading on its own; a set changed flag forces one publish
    // and is cleared by the check that reads it, whether int or float.
    cmd_entry *e = make(7, 0);
    e->query_count = 1;
    e->changed = 1;
    EXPECT_EQ(trigger_check_int(e, 0), 1); // first reading, flag cleared anyway
    EXPECT_EQ(e->changed, 0);
    e->query_count = 2;
    EXPECT_EQ(trigger_check_int(e, 0), 0);
    e->changed = 1;
    EXPECT_EQ(trigger_check_float(e, 0), 1);
    EXPECT_EQ(trigger_check_float(e, 0), 0);
}

TEST_F(ChangeTest, StringAndRawDifferences) {
    cmd_entry *e = make(1, 0); // publish when the texts differ
    e->query_count = 2;
    // The stored value text is what string and raw readings are compared with, and a null text is
    // never a change.
    set_query_value(e, "abc");
    EXPECT_EQ(trigger_check_string(e, "abc"), 0);
    EXPECT_EQ(trigger_check_string(e, "abd"), 1);
    EXPECT_EQ(trigger_check_string(e, nullptr), 0);
    const uint8_t same[] = {'a', 'b', 'c'};
    const uint8_t other[] = {'a', 'b', 'x'};
    EXPECT_EQ(trigger_check_raw(e, same, 3), 0);
    EXPECT_EQ(trigger_check_raw(e, other, 3), 1);
    // more bytes than the value text holds: compared with its end, never past it
    const uint8_t longer[] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    EXPECT_EQ(trigger_check_raw(e, longer, 8), 0);
    // mode 3: d is the byte difference (given minus stored)
    cmd_entry *g = make(3, 0);
    g->query_count = 2;
    set_query_value(g, "abc");
    // 'x' minus 'c' is 21, above threshold 0, so it publishes; "abb" gives 'b' minus 'c', -1,
    // which does not.
    EXPECT_EQ(trigger_check_raw(g, other, 3), 1);
    EXPECT_EQ(trigger_check_string(g, "abb"), 0);
}

} // namespace
