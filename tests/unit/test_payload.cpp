// Sparkplug B payload routines of tolbrin: build, encode, decode, print, free.
#include "payload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Tiny protobuf writer for hand-made payloads.
void put_varint(Bytes &b, uint64_t v)
{
    // Seven bits per byte, lowest first, high bit set on every byte but the last; 300 becomes 0xAC
    // 0x02.
    while (v >= 0x80) {
        b.push_back(uint8_t(v | 0x80));
        v >>= 7;
    }
    b.push_back(uint8_t(v));
}
// A protobuf key is the tag shifted left 3 with the wire type in the low bits: tag 2, type 2 gives
// 0x12, the byte the count-limit test writes by hand.
void put_key(Bytes &b, uint32_t tag, int wt) { put_varint(b, (uint64_t(tag) << 3) | uint32_t(wt)); }
Bytes vint(uint32_t tag, uint64_t v)
{
    Bytes b;
    put_key(b, tag, 0);
    put_varint(b, v);
    return b;
}
// Wire type 2: key, varint length, then the body bytes.
Bytes ld(uint32_t tag, const Bytes &body)
{
    Bytes b;
    put_key(b, tag, 2);
    put_varint(b, body.size());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
Bytes ld(uint32_t tag, const std::string &s) { return ld(tag, Bytes(s.begin(), s.end())); }
// A fixed-width field: wire type 5 for 4 bytes, 1 for 8.
template <typename T> Bytes fixed(uint32_t tag, T v)
{
    // Only 4- and 8-byte types can be written, and the value's bytes are copied as the host stores
    // them.
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "fixed32 or fixed64");
    Bytes b;
    put_key(b, tag, sizeof(T) == 4 ? 5 : 1);
    uint8_t raw[sizeof(T)];
    memcpy(raw, &v, sizeof(T));
    b.insert(b.end(), raw, raw + sizeof(T));
    return b;
}
Bytes fixed32(uint32_t tag, float f) { return fixed(tag, f); }
Bytes fixed64(uint32_t tag, double d) { return fixed(tag, d); }
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Zeroing first gives payload_free null pointers and a zero count for a Payload that was never
// filled, and the destructor frees it even when an ASSERT leaves the test early.
struct PayloadGuard {
    Payload p;
    PayloadGuard() { memset(&p, 0, sizeof p); }
    ~PayloadGuard() { payload_free(&p); }
};

// Decoding prints to standard output, so that output is captured and dropped; the return is
// payload_decode's own result.
bool decode(Payload *p, const Bytes &b)
{
    testing::internal::CaptureStdout();
    bool ok = payload_decode(p, b.data(), b.size());
    testing::internal::GetCapturedStdout();
    return ok;
}

Bytes encode(const Payload *p)
{
    // The buffer is sized by payload_buffer_size; a failed encode leaves an empty result, and the
    // EXPECT above records the failure.
    Bytes buf(payload_buffer_size(p));
    testing::internal::CaptureStdout();
    int n = payload_encode(buf.data(), buf.size(), p);
    testing::internal::GetCapturedStdout();
    EXPECT_GT(n, 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
}

void add(Payload *p, const char *name, uint32_t dt, const void *v, size_t n)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Argument order, as this call and the flags test use it: payload, name, has alias, alias,
    // datatype, is_historical, is_transient, is_null, value bytes, size; here every flag is off
    // and no alias is given.
    payload_add_metric(p, name, false, 0, dt, false, false, false, v, n);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------- building

// One row per datatype: what goes in, which member must carry it, and the
// value read back through the member after an encode/decode round trip.
struct TypeCase {
    uint32_t datatype;
    Bytes value;    // raw value bytes handed to payload_add_metric
    // 0 means the metric carries no value member at all.
    int member;     // expected which_value
    uint64_t u64;   // expected integer (for integer members)
    double dbl;     // expected float/double
    const char *text;
};

template <typename T> Bytes raw(T v)
{
    Bytes b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

TEST(PayloadBuild, EveryDatatypeRoundTripsThroughItsMember)
{
    // Signed inputs are expected as their 32-bit pattern in int_value, so -5 reads back as
    // 4294967291; UInt32 moves to long_value so 4000000000 keeps all its bits, and a Boolean byte
    // of 7 reads back as 1.
    const std::vector<TypeCase> cases = {
        {SPB_INT8, raw<int8_t>(-5), METRIC_INT_VALUE, uint32_t(-5), 0, nullptr},
        {SPB_INT16, raw<int16_t>(-300), METRIC_INT_VALUE, uint32_t(-300), 0, nullptr},
        {SPB_INT32, raw<int32_t>(INT32_MIN), METRIC_INT_VALUE, uint32_t(INT32_MIN), 0, nullptr},
        {SPB_UINT8, raw<uint8_t>(250), METRIC_INT_VALUE, 250, 0, nullptr},
        {SPB_UINT16, raw<uint16_t>(65000), METRIC_INT_VALUE, 65000, 0, nullptr},
        // Above 2147483647: must not be clamped or sign-extended.
        {SPB_UINT32, raw<uint32_t>(4000000000u), METRIC_LONG_VALUE, 4000000000u, 0, nullptr},
        {SPB_INT64, raw<int64_t>(-(int64_t(1) << 40)), METRIC_LONG_VALUE,
         uint64_t(-(int64_t(1) << 40)), 0, nullptr},
        {SPB_UINT64, raw<uint64_t>(0x8000000000000005ull), METRIC_LONG_VALUE,
         0x8000000000000005ull, 0, nullptr},
        {SPB_DATETIME, raw<uint64_t>(1765000000123ull), METRIC_LONG_VALUE, 1765000000123ull, 0,
         nullptr},
        {SPB_FLOAT, raw<float>(1.5f), METRIC_FLOAT_VALUE, 0, 1.5, nullptr},
        {SPB_DOUBLE, raw<double>(-2.25e10), METRIC_DOUBLE_VALUE, 0, -2.25e10, nullptr},
        {SPB_BOOLEAN, raw<uint8_t>(7), METRIC_BOOLEAN_VALUE, 1, 0, nullptr},
        {SPB_BOOLEAN, raw<uint8_t>(0), METRIC_BOOLEAN_VALUE, 0, 0, nullptr},
        {SPB_STRING, Bytes{'p', 'u', 'm', 'p', 0}, METRIC_STRING_VALUE, 0, 0, "pump"},
        {SPB_TEXT, Bytes{'t', 0}, METRIC_STRING_VALUE, 0, 0, "t"},
        {SPB_UUID, Bytes{'u', '-', '1', 0}, METRIC_STRING_VALUE, 0, 0, "u-1"},
        // Stored as an empty string, not as no value.
        {SPB_STRING, Bytes{0}, METRIC_STRING_VALUE, 0, 0, ""},
        // No value member for these; the metric is still added.
        {SPB_DATASET, raw<uint32_t>(1), 0, 0, 0, nullptr},
        {SPB_BYTES, raw<uint32_t>(1), 0, 0, 0, nullptr},
        {SPB_FILE, raw<uint32_t>(1), 0, 0, 0, nullptr},
        {SPB_UNKNOWN, raw<uint32_t>(1), 0, 0, 0, nullptr},
        {77, raw<uint32_t>(1), 0, 0, 0, nullptr},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const TypeCase &c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + " datatype " + std::to_string(c.datatype));
        PayloadGuard built;
        // Text datatypes are given the length without the terminating zero held in value; the
        // others get the full width of the raw bytes.
        add(&built.p, "m", c.datatype, c.value.data(),
            c.datatype == SPB_STRING || c.datatype == SPB_TEXT || c.datatype == SPB_UUID
                ? c.value.size() - 1
                : c.value.size());
        ASSERT_EQ(built.p.metrics_count, 1);
        Bytes wire = encode(&built.p);

        PayloadGuard got;
        ASSERT_TRUE(decode(&got.p, wire));
        ASSERT_EQ(got.p.metrics_count, 1);
        const Metric &m = got.p.metrics[0];
        EXPECT_STREQ(m.name, "m");
        EXPECT_TRUE(m.has_datatype);
        EXPECT_EQ(m.datatype, c.datatype);
        // The metric carries a timestamp after the round trip although add gives none, while alias
        // and historical flags stay absent.
        EXPECT_TRUE(m.has_timestamp);
        EXPECT_FALSE(m.has_alias);
        EXPECT_FALSE(m.has_is_historical);
        EXPECT_EQ(m.which_value, c.member);
        // Only the member the case names is checked; rows with member 0 just confirm no value
        // member was set.
        switch (c.member) {
        case METRIC_INT_VALUE:
        case METRIC_LONG_VALUE:
        case METRIC_BOOLEAN_VALUE:
            EXPECT_EQ(metric_value_u64(&m), c.u64);
            break;
        case METRIC_FLOAT_VALUE:
        case METRIC_DOUBLE_VALUE:
            EXPECT_EQ(metric_value_double(&m), c.dbl);
            break;
        case METRIC_STRING_VALUE:
            EXPECT_STREQ(metric_value_string(&m), c.text);
            break;
        }
    }
}

TEST(PayloadBuild, FlagsAliasAndMissingName)
{
    PayloadGuard p;
    int32_t v = 9;
    testing::internal::CaptureStdout();
    // A null name is accepted: the add reports it, still returns 0 and counts one metric; the
    // printed datatype 3 is SPB_INT32.
    ASSERT_EQ(payload_add_metric(&p.p, nullptr, true, 0x123456789ull, SPB_INT32, true, false,
                                 true, &v, sizeof v),
              0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Name is null"), std::string::npos);
    EXPECT_NE(out.find("Setting datatype: 3, with value: 9\n"), std::string::npos);
    EXPECT_NE(out.find("Size of metrics payload 1\n"), std::string::npos);

    PayloadGuard got;
    ASSERT_TRUE(decode(&got.p, encode(&p.p)));
    ASSERT_EQ(got.p.metrics_count, 1);
    const Metric &m = got.p.metrics[0];
    // No name goes on the wire, so the decoded name stays null.
    EXPECT_EQ(m.name, nullptr);
    EXPECT_TRUE(m.has_alias);
    EXPECT_EQ(m.alias, 0x123456789ull);
    EXPECT_TRUE(m.has_is_historical && m.is_historical);
    // True flags are sent with their presence bit; is_transient passed as false is left off
    // entirely.
    EXPECT_FALSE(m.has_is_transient);
    EXPECT_TRUE(m.has_is_null && m.is_null);
}

TEST(PayloadBuild, ShortValueBytesAreNeverOverread)
{
    // One byte handed in for a 64-bit datatype: only that byte is read
    // (ASan would flag a read past it).
    PayloadGuard p;
    // An array of exactly one byte on the heap, so any read of a second byte falls outside the
    // allocation; the result holds just 0x2a.
    uint8_t *one = new uint8_t[1]{0x2a};
    add(&p.p, "x", SPB_UINT64, one, 1);
    delete[] one;
    ASSERT_EQ(p.p.metrics_count, 1);
    EXPECT_EQ(p.p.metrics[0].value.long_value, 0x2au);
}

TEST(PayloadBuild, TemplateValueIsEncodedAndNotOwned)
{
    Template t;
    memset(&t, 0, sizeof t);
    // The version text lives in this test's stack array, so freeing the payload must leave it
    // alone.
    char version[] = "v1";
    t.version = version;
    PayloadGuard p;
    add(&p.p, "tpl", SPB_TEMPLATE, &t, sizeof t);
    ASSERT_EQ(p.p.metrics[0].which_value, METRIC_TEMPLATE_VALUE);
    Bytes wire = encode(&p.p);
    // The template (tag 18) is on the wire; our decoder skips it and still
    // reads the metric.
    PayloadGuard got;
    ASSERT_TRUE(decode(&got.p, wire));
    EXPECT_STREQ(got.p.metrics[0].name, "tpl");
    // The decoder skips the template field, so the decoded metric has a name but which_value 0.
    EXPECT_EQ(got.p.metrics[0].which_value, 0);
    // payload_free of p must not free the caller's version text (ASan).
}

TEST(PayloadBegin, SequenceWrapsAfter255AndTimestampIsNow)
{
    // Resetting puts the counter at 0 regardless of what earlier tests began, and the reset at the
    // end does the same for later tests.
    payload_seq_reset();
    uint64_t before = now_ms();
    testing::internal::CaptureStdout();
    // 256 begins yield sequence numbers 0 to 255 with a timestamp no earlier than before, no
    // metrics and no uuid; the 257th wraps to 0.
    for (uint64_t i = 0; i < 256; i++) {
        Payload p;
        payload_begin(&p);
        ASSERT_TRUE(p.has_seq);
        ASSERT_EQ(p.seq, i);
        ASSERT_TRUE(p.has_timestamp);
        ASSERT_GE(p.timestamp, before);
        ASSERT_EQ(p.metrics_count, 0);
        ASSERT_EQ(p.uuid, nullptr);
        payload_free(&p);
    }
    Payload p;
    payload_begin(&p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.seq, 0u);
    // The captured output must report the number 255 somewhere in the run.
    EXPECT_NE(out.find("Current Sequence Number: 255\n"), std::string::npos);
    payload_free(&p);
    payload_seq_reset();
}

TEST(PayloadEncode, BufferSizedByEncodedSizeForLargePayloads)
{
    PayloadGuard p;
    std::string longname(120, 'n');
    // 200 metrics with names of about 123 characters push the encoded size well past
    // PAYLOAD_BUFFER_MIN.
    for (int i = 0; i < 200; i++) {
        std::string v = "value-" + std::to_string(i);
        add(&p.p, (longname + std::to_string(i)).c_str(), SPB_STRING, v.c_str(), v.size());
    }
    size_t need = payload_buffer_size(&p.p);
    EXPECT_GT(need, size_t(PAYLOAD_BUFFER_MIN));

    // A fixed 10240-byte buffer is too small: the encoder says so.
    Bytes small(PAYLOAD_BUFFER_MIN);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Encoding into the minimum-size buffer fails with -1 and writes "Encoding failed: " to
    // standard error instead of truncating.
    EXPECT_EQ(payload_encode(small.data(), small.size(), &p.p), -1);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Encoding failed: "),
              std::string::npos);

    Bytes wire = encode(&p.p);
    // For a payload this large, payload_buffer_size equals the exact encoded length.
    EXPECT_EQ(wire.size(), need);
    PayloadGuard got;
    ASSERT_TRUE(decode(&got.p, wire));
    ASSERT_EQ(got.p.metrics_count, 200);
    EXPECT_STREQ(metric_value_string(&got.p.metrics[199]), "value-199");

    // Small payloads still get the publishers' minimum.
    PayloadGuard tiny;
    // An empty payload still gets PAYLOAD_BUFFER_MIN bytes.
    EXPECT_EQ(payload_buffer_size(&tiny.p), size_t(PAYLOAD_BUFFER_MIN));
}

TEST(PayloadFree, IsIdempotentAndZeroes)
{
    Payload p;
    memset(&p, 0, sizeof p);
    add(&p, "a", SPB_STRING, "x", 1);
    // Freeing nulls metrics and zeroes the count, which is why the second free and the free of
    // null do nothing.
    payload_free(&p);
    EXPECT_EQ(p.metrics, nullptr);
    EXPECT_EQ(p.metrics_count, 0);
    payload_free(&p);
    payload_free(nullptr);
}

// ---------------------------------------------------------------- decoding

Bytes metric(std::initializer_list<Bytes> fields) { return ld(2, cat(fields)); }

TEST(PayloadDecode, RebirthCommand)
{
    // Payload timestamp in tag 1, a metric named "Node Control/Rebirth" with datatype 11 (tag 4)
    // and boolean tag 14 set to 1, then seq 0 in tag 3; an explicit zero still sets has_seq.
    Bytes ncmd = cat({vint(1, 1765000000000ull),
                      metric({ld(1, std::string("Node Control/Rebirth")), vint(4, 11), vint(14, 1)}),
                      vint(3, 0)});
    PayloadGuard p;
    ASSERT_TRUE(decode(&p.p, ncmd));
    EXPECT_TRUE(p.p.has_timestamp);
    EXPECT_EQ(p.p.timestamp, 1765000000000ull);
    EXPECT_TRUE(p.p.has_seq);
    EXPECT_EQ(p.p.seq, 0u);
    ASSERT_EQ(p.p.metrics_count, 1);
    EXPECT_STREQ(p.p.metrics[0].name, "Node Control/Rebirth");
    EXPECT_EQ(p.p.metrics[0].which_value, METRIC_BOOLEAN_VALUE);
    EXPECT_TRUE(p.p.metrics[0].value.boolean_value);
    EXPECT_EQ(metric_value_u32(&p.p.metrics[0]), 1u);
}

TEST(PayloadDecode, SkipsWhatItDoesNotReadAndKeepsTheRest)
{
    Bytes props = cat({ld(1, std::string("engUnit")),
                       ld(2, cat({vint(1, 12), ld(8, std::string("degC"))}))});
    Bytes name200(200, 'n');
    // Body (tag 5) and fields 9 to 12 of the payload are skipped; in the first metric metadata
    // (8), properties (9), tag 17 and tag 20 are skipped and only the float in tag 12 is kept.
    Bytes wire = cat({
        ld(4, std::string("uuid-1")),
        ld(5, Bytes{1, 2, 3}),        // body
        fixed32(9, 1.0f),             // unknown payload fields of each wire type
        fixed64(10, 2.0),
        vint(11, 5),
        ld(12, std::string("zz")),
        metric({ld(1, name200), ld(8, cat({vint(1, 1)})), ld(9, props), vint(4, 9),
                ld(17, Bytes{8, 1}), fixed32(12, 3.5f), vint(20, 1)}),
        metric({ld(1, std::string("d")), vint(4, 10), fixed64(13, -0.125)}),
        // Wrong wire types for known fields are skipped, not misread.
        metric({ld(1, std::string("w")), vint(4, 3), fixed32(10, 0.0f), vint(15, 3),
                fixed64(12, 1.0), vint(10, 42)}),
    });
    PayloadGuard p;
    ASSERT_TRUE(decode(&p.p, wire));
    EXPECT_STREQ(p.p.uuid, "uuid-1");
    EXPECT_EQ(p.p.body, nullptr);
    ASSERT_EQ(p.p.metrics_count, 3);
    EXPECT_EQ(strlen(p.p.metrics[0].name), 200u);
    EXPECT_FALSE(p.p.metrics[0].has_properties);
    EXPECT_FALSE(p.p.metrics[0].has_metadata);
    EXPECT_EQ(p.p.metrics[0].which_value, METRIC_FLOAT_VALUE);
    EXPECT_EQ(p.p.metrics[0].value.float_value, 3.5f);
    EXPECT_EQ(p.p.metrics[1].which_value, METRIC_DOUBLE_VALUE);
    EXPECT_EQ(p.p.metrics[1].value.double_value, -0.125);
    EXPECT_EQ(p.p.metrics[2].which_value, METRIC_INT_VALUE);
    EXPECT_EQ(p.p.metrics[2].value.int_value, 42u);
}

TEST(PayloadDecode, LaterValueMemberReplacesEarlierWithoutLeak)
{
    // A string, then an int, then a string again, and two names: the last
    // of each wins and nothing leaks (ASan/LSan).
    Bytes wire = metric({ld(1, std::string("first")), ld(15, std::string("s1")), vint(10, 7),
                         ld(15, std::string("s2")), ld(1, std::string("second")), vint(11, 9)});
    PayloadGuard p;
    ASSERT_TRUE(decode(&p.p, wire));
    ASSERT_EQ(p.p.metrics_count, 1);
    EXPECT_STREQ(p.p.metrics[0].name, "second");
    EXPECT_EQ(p.p.metrics[0].which_value, METRIC_LONG_VALUE);
    EXPECT_EQ(metric_value_u64(&p.p.metrics[0]), 9u);
}

// Crafted corpus: each must fail cleanly (false), keep the metrics decoded
// before the fault, and leave nothing to crash print or free under ASan.
struct BadCase {
    const char *what;
    Bytes wire;
    // How many metrics must already be decoded when the fault is reached.
    int metrics_kept;
};

TEST(PayloadDecode, CraftedCorpusFailsCleanly)
{
    // One complete metric decoded before each fault, so every case expects a count of 1.
    Bytes good = metric({ld(1, std::string("ok")), vint(4, 3), vint(10, 1)});
    Bytes huge_len;
    put_key(huge_len, 4, 2);
    // A uuid length of about 4 GB followed by a single byte.
    put_varint(huge_len, 0xFFFFFFF0u);
    huge_len.push_back('x');
    Bytes huge_metric;
    put_key(huge_metric, 2, 2);
    put_varint(huge_metric, 0x7FFFFFFFu);
    Bytes huge_name;  // inside a metric of correct length
    put_key(huge_name, 1, 2);
    // The name field sits inside a correctly sized metric, so the metric length check passes and
    // only the name length must fail.
    put_varint(huge_name, 0xFFFFFFFFu);
    Bytes len64;      // a length that doesn't fit 32 bits
    put_key(len64, 4, 2);
    // 2^32 needs more than 32 bits, so the length cannot be taken as a 32-bit value.
    put_varint(len64, 0x100000000ull);
    Bytes cut_varint = vint(1, 1765000000000ull);
    // Dropping the last byte leaves the previous one with its continuation bit set and nothing
    // after it.
    cut_varint.pop_back();
    Bytes cut_key{0x80};  // a key varint without its last byte
    Bytes cut_fixed = fixed64(13, 1.0);
    // One key byte and only 4 of the 8 value bytes.
    cut_fixed.resize(5);
    Bytes group;          // start-group wire type
    // Wire type 3 is a start-group marker, which the decoder refuses.
    put_key(group, 7, 3);
    // Key byte 0x00 is tag 0, never a valid field number.
    Bytes tag0{0x00, 0x01};

    // In the inline cases, 0x7a is tag 15 with wire type 2 claiming 5 bytes where 1 follows, 0x4a
    // is tag 9 claiming 16 bytes inside a 3-byte metric, and 0x12 4 0x0a opens a metric of 4 bytes
    // where only one arrives.
    const std::vector<BadCase> cases = {
        {"truncated last varint", cat({good, cut_varint}), 1},
        {"truncated key", cat({good, cut_key}), 1},
        {"tag 0", cat({good, tag0}), 1},
        {"group wire type", cat({good, group}), 1},
        {"uuid length beyond data", cat({good, huge_len}), 1},
        {"uuid length over 32 bits", cat({good, len64}), 1},
        {"metric length beyond data", cat({good, huge_metric}), 1},
        {"name length beyond metric", cat({good, ld(2, huge_name)}), 1},
        {"string value cut inside metric", cat({good, ld(2, cat({ld(1, std::string("n")), Bytes{0x7a, 5, 'a'}}))}), 1},
        {"fixed64 cut inside metric", cat({good, ld(2, cut_fixed)}), 1},
        {"key cut inside metric", cat({good, ld(2, Bytes{0x80})}), 1},
        {"skipped field beyond metric", cat({good, ld(2, Bytes{0x4a, 0x10, 1})}), 1},
        {"metric cut after a good name", cat({ld(2, ld(1, std::string("x"))), Bytes{0x12, 4, 0x0a}}), 1},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        PayloadGuard p;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(decode(&p.p, c.wire));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.p.metrics_count, c.metrics_kept);
        testing::internal::CaptureStdout();
        // Printing the half-decoded payload, then freeing it through the guard, must not touch
        // memory the failed decode left invalid.
        payload_print(&p.p);
        testing::internal::GetCapturedStdout();
    }
}

TEST(PayloadDecode, TruncatedVarintReportsTheVarintFailure)
{
    // vint(3, 300) ends with 0xAC 0x02; popping 0x02 leaves a varint that never ends.
    Bytes wire = cat({metric({ld(1, std::string("a"))}), vint(3, 300)});
    wire.pop_back();
    PayloadGuard p;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decode(&p.p, wire));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\tVARINT - Failed to decode variant!\n"),
              std::string::npos);
    EXPECT_EQ(p.p.metrics_count, 1);
    // The sequence field was never read, so has_seq stays false while the metric before it is
    // kept.
    EXPECT_FALSE(p.p.has_seq);
}

TEST(PayloadDecode, EmptyAndNullInputIsAnEmptyPayload)
{
    PayloadGuard p;
    EXPECT_TRUE(decode(&p.p, Bytes{}));
    EXPECT_EQ(p.p.metrics_count, 0);
    testing::internal::CaptureStdout();
    // A null pointer with a nonzero length is also treated as an empty payload and succeeds.
    EXPECT_TRUE(payload_decode(&p.p, nullptr, 5));
    testing::internal::GetCapturedStdout();
}

TEST(PayloadDecode, ManyEmptyMetricsStopAtTheCountLimit)
{
    // 70000 empty metrics: more than the array count can hold. The decode
    // must fail instead of wrapping the count.
    Bytes wire;
    // Each pair 0x12 0x00 is a metric of length zero; 70000 of them exceed PB_SIZE_MAX.
    for (int i = 0; i < 70000; i++) {
        wire.push_back(0x12);
        wire.push_back(0x00);
    }
    PayloadGuard p;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(decode(&p.p, wire));
    testing::internal::GetCapturedStderr();
    // Decoding stops with the count at its maximum rather than letting it wrap back towards zero.
    EXPECT_EQ(p.p.metrics_count, PB_SIZE_MAX);
}

// ------------------------------------------------ wrong member for datatype

TEST(PayloadMismatch, PrintAndConvertByTheMemberCarried)
{
    // Datatype says String but the metric carries an int; datatype says
    // Int32 but it carries a string; Float carrying nothing; UInt32 in
    // int_value above 2^31.
    Bytes wire = cat({
        metric({ld(1, std::string("s")), vint(4, 12), vint(10, 5)}),
        metric({ld(1, std::string("i")), vint(4, 3), ld(15, std::string("text"))}),
        metric({ld(1, std::string("f")), vint(4, 9)}),
        metric({ld(1, std::string("u")), vint(4, 7), vint(10, 3000000000u)}),
        metric({ld(1, std::string("b")), vint(4, 11), vint(11, 0x100000001ull)}),
    });
    PayloadGuard p;
    ASSERT_TRUE(decode(&p.p, wire));
    ASSERT_EQ(p.p.metrics_count, 5);

    // The accessors follow which_value, not datatype: the String metric carrying an int gives no
    // string but yields 5 as an integer, and the Int32 metric carrying text gives 0 as an integer.
    EXPECT_EQ(metric_value_string(&p.p.metrics[0]), nullptr);
    EXPECT_EQ(metric_value_u32(&p.p.metrics[0]), 5u);
    EXPECT_EQ(metric_value_u64(&p.p.metrics[1]), 0u);
    EXPECT_STREQ(metric_value_string(&p.p.metrics[1]), "text");
    EXPECT_EQ(metric_value_double(&p.p.metrics[2]), 0.0);
    EXPECT_EQ(metric_value_u64(&p.p.metrics[3]), 3000000000u);
    // 0x100000001 in long_value gives its low 32 bits, 1, as u32, the full value as u64, and true
    // as a boolean.
    EXPECT_EQ(metric_value_u32(&p.p.metrics[4]), 1u);
    EXPECT_EQ(metric_value_u64(&p.p.metrics[4]), 0x100000001ull);
    EXPECT_TRUE(metric_value_bool(&p.p.metrics[4]));

    testing::internal::CaptureStdout();
    payload_print(&p.p);
    std::string out = testing::internal::GetCapturedStdout();
    // Printing likewise shows the member actually carried, so a Float with no value prints
    // 0.000000 and the UInt32 prints 3000000000.
    EXPECT_NE(out.find("Payload:  Metric 0:  datatype: 12, with value: 5\n"), std::string::npos);
    EXPECT_NE(out.find("Payload:  Metric 1:  datatype: 3, with value: text\n"), std::string::npos);
    EXPECT_NE(out.find("Payload:  Metric 2:  datatype: 9, with value: 0.000000\n"),
              std::string::npos);
    EXPECT_NE(out.find("Payload:  Metric 3:  datatype: 7, with value: 3000000000\n"),
              std::string::npos);
}

// ------------------------------------------------------------------ print

TEST(PayloadPrint, Format)
{
    Bytes wire = cat({vint(1, 1700000000000ull), vint(3, 7), ld(4, std::string("U")),
                      metric({ld(1, std::string("n")), vint(2, 3), vint(3, 1700000000001ull),
                              vint(4, 4), vint(6, 0), vint(11, uint64_t(-2))}),
                      metric({ld(1, std::string("t")), vint(4, 19), vint(5, 1)}),
                      metric({vint(4, 16)}),
                      metric({vint(4, 0)}),
                      metric({vint(4, 40)})});
    PayloadGuard p;
    ASSERT_TRUE(decode(&p.p, wire));
    testing::internal::CaptureStdout();
    payload_print(&p.p);
    std::string out = testing::internal::GetCapturedStdout();
    const char *expected =
        "Payload:  has_timestamp: true\n"
        "Payload:  timestamp: 1700000000000\n"
        "Payload:  has_seq: true\n"
        "Payload:  seq: 7\n"
        "Payload:  UUID: U\n"
        "Payload:  Size of metric array: 5\n"
        "Payload:  Metric 0:  name: n\n"
        "Payload:  Metric 0:  has_alias: true\n"
        "Payload:  Metric 0:  alias: 3\n"
        "Payload:  Metric 0:  has_timestamp: true\n"
        "Payload:  Metric 0:  timestamp: 1700000000001\n"
        "Payload:  Metric 0:  has_datatype: true\n"
        "Payload:  Metric 0:  datatype: 4\n"
        "Payload:  Metric 0:  has_is_historical: false\n"
        "Payload:  Metric 0:  has_is_transient: true\n"
        "Payload:  Metric 0:  is_transient: false\n"
        "Payload:  Metric 0:  has_is_null: false\n"
        "Payload:  Metric 0:  has_metadata: false\n"
        "Payload:  Metric 0:  has_properties: false\n"
        "Payload:  Metric 0:  datatype: 4, with value: -2\n"
        "Payload:  Metric 1:  name: t\n"
        "Payload:  Metric 1:  has_alias: false\n"
        "Payload:  Metric 1:  has_timestamp: false\n"
        "Payload:  Metric 1:  has_datatype: true\n"
        "Payload:  Metric 1:  datatype: 19\n"
        "Payload:  Metric 1:  has_is_historical: true\n"
        "Payload:  Metric 1:  is_historical: true\n"
        "Payload:  Metric 1:  has_is_transient: false\n"
        "Payload:  Metric 1:  has_is_null: false\n"
        "Payload:  Metric 1:  has_metadata: false\n"
        "Payload:  Metric 1:  has_properties: false\n"
        "Payload:  Metric 1:  datatype: 19, with # of metrics: 0\n";
    // Only metrics 0 and 1 are compared line for line; the lines for metrics 2 to 4 are looked up
    // separately below.
    EXPECT_EQ(out.substr(0, strlen(expected)), expected);
    EXPECT_NE(out.find("Payload:  Metric 2:  name: (null)\n"), std::string::npos);
    EXPECT_NE(out.find("Payload:  Metric 2:  datatype DATASET - Not yet supported\n"),
              std::string::npos);
    // Datatype 0 is reported as unknown, while 40 is printed only as its number.
    EXPECT_NE(out.find("Payload:  Metric 3:  datatype: unknown datatype!\n"), std::string::npos);
    EXPECT_NE(out.find("Payload:  Metric 4:  datatype: 40\n"), std::string::npos);
}

} // namespace
