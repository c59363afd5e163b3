/*
 * Checks the datatype layer from both ends. For reads, it decodes received register bytes by code,
 * checking each width first, and then feeds the same cases through process_query_result as a
 * Modbus read answer. It also tests the named decoders and four-byte reorderers, hex parsing, and
 * the encoding of written text into register bytes, including the refusals for every code. The
 * shared decode_cases table drives the first two tests, so a row added there is checked both at
 * the decoder and at the reading path. The last test covers which write function code follows from
 * a read function and a datatype.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/datatype.h"
#include "core/frames.h"
#include "core/query_result.h"
#include "tests/unit/test_values_helpers.h"

using bytes = std::vector<uint8_t>;

namespace {

// One decode expectation: the code, the bytes as they arrive (their count must equal
// datatype_width of the code) and the exact double the decoder must produce.
struct decode_case {
    int code;
    bytes received;
    double value;
};

// Every decodable code, each 32-bit family in all four register orders:
// the received bytes and the value they stand for.
const decode_case decode_cases[] = {
    {0, {0xFF, 0xFE}, -2},
    {0, {0x7F, 0xFF}, 32767},
    {1, {0xFF, 0xFE}, 65534},
    {101, {0xFF, 0xFE}, -2},
    {107, {0x00, 0x05}, 1},
    {107, {0x00, 0x00}, 0},
    {107, {0xFF, 0xFE}, 0}, // negative reads as "not above 0"
    {4, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
    {5, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
    {6, {0x34, 0x12, 0x78, 0x56}, 0x12345678},
    {7, {0x56, 0x78, 0x12, 0x34}, 0x12345678},
    {4, {0xFF, 0xFF, 0xFF, 0xFE}, -2},
    {5, {0xFE, 0xFF, 0xFF, 0xFF}, -2},
    {6, {0xFF, 0xFF, 0xFE, 0xFF}, -2},
    {7, {0xFF, 0xFE, 0xFF, 0xFF}, -2},
    {108, {0xFF, 0xFF, 0xFF, 0xFE}, -2},
    {109, {0xFF, 0xFF, 0xFE, 0xFF}, -2},
    {8, {0xFF, 0xFF, 0xFF, 0xFE}, 4294967294.0},
    {9, {0xFE, 0xFF, 0xFF, 0xFF}, 4294967294.0},
    {16, {0xFF, 0xFF, 0xFE, 0xFF}, 4294967294.0},
    {17, {0xFF, 0xFE, 0xFF, 0xFF}, 4294967294.0},
    {110, {0xFF, 0xFF, 0xFF, 0xFE}, 4294967294.0},
    {111, {0xFF, 0xFF, 0xFE, 0xFF}, 4294967294.0},
    {110, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
    {111, {0x34, 0x12, 0x78, 0x56}, 0x12345678},
    {32, {0x41, 0x20, 0x00, 0x00}, 10.0},
    {33, {0x00, 0x00, 0x20, 0x41}, 10.0},
    {34, {0x20, 0x41, 0x00, 0x00}, 10.0},
    {35, {0x00, 0x00, 0x41, 0x20}, 10.0},
    {102, {0x41, 0x20, 0x00, 0x00}, 10.0},
    {104, {0x00, 0x00, 0x41, 0x20}, 10.0},
    {32, {0xBF, 0xC0, 0x00, 0x00}, -1.5},
    {33, {0x00, 0x00, 0xC0, 0xBF}, -1.5},
    {34, {0xC0, 0xBF, 0x00, 0x00}, -1.5},
    {35, {0x00, 0x00, 0xBF, 0xC0}, -1.5},
    {102, {0xBF, 0xC0, 0x00, 0x00}, -1.5},
    {104, {0x00, 0x00, 0xBF, 0xC0}, -1.5},
};

} // namespace

// v starts at 12345 so that a decoder returning 0 without writing its output fails the value
// check. For example, code 6 must turn 34 12 78 56 into 0x12345678, while code 4 takes 12 34 56 78
// as it stands.
TEST(Datatype, EveryCodeInEveryOrder) {
    for (auto &c : decode_cases) {
        double v = 12345;
        // ASSERT rather than EXPECT, so a wrong width stops the loop before datatype_decode reads
        // the received bytes with that wrong width.
        ASSERT_EQ(datatype_width(c.code), static_cast<int>(c.received.size())) << "code " << c.code;
        ASSERT_EQ(datatype_decode(c.code, c.received.data(), &v), 0) << "code " << c.code;
        EXPECT_EQ(v, c.value) << "code " << c.code;
    }
    // Codes with no numeric decoder yield no value.
    const uint8_t four[4] = {1, 2, 3, 4};
    // Each of these codes must report width 0 and return -1 from decode, leaving v at 7, even
    // though four readable bytes are offered.
    for (int code : {2, 3, 10, 18, 25, 36, 39, 40, 100, 103, 105, 106, 112, 114, 115, 255}) {
        double v = 7;
        EXPECT_EQ(datatype_width(code), 0) << code;
        EXPECT_EQ(datatype_decode(code, four, &v), -1) << code;
        EXPECT_EQ(v, 7) << code;
    }
}

// The same cases through the path a reading takes: a Modbus answer to an
// end-point of that DATATYPE, processed into its value text.
TEST(Datatype, ReadingsDecodeByTheTable) {
    vt::log_to_file();
    cmd_list list = cmd_list_new();
    for (auto &c : decode_cases) {
        vt::entry_def d;
        d.datatype = c.code;
        cmd_entry *e = vt::add_entry(list, d);
        ASSERT_NE(e, nullptr);
        // Builds a function-3 answer from address 7: data[0] holds the byte count and the payload
        // follows it. length is payload plus 5, so a four-byte payload gives 9.
        rtu_frame f;
        memset(&f, 0, sizeof f);
        f.addr = 7;
        f.funccode = 3;
        f.data[0] = static_cast<uint8_t>(c.received.size());
        memcpy(f.data + 1, c.received.data(), c.received.size());
        f.length = static_cast<int32_t>(c.received.size()) + 5;
        // The answer is processed for entry e, and the value ends up as text in e->query_value.
        // strtod reads it back, so the text must keep the full value, e.g. 4294967294 for code 8.
        process_query_result(e, e->fieldname, QK_RTU, &f, f.length, 0, 6);
        ASSERT_NE(e->query_value, nullptr) << "code " << c.code;
        EXPECT_EQ(strtod(e->query_value, nullptr), c.value) << "code " << c.code << ": " << e->query_value;
    }
    cmd_list_free(list);
}

// The same four bytes give four integers depending on order: abcd keeps them, dcba reverses all
// four, badc swaps within each pair and cdab swaps the pairs. Results are cast to uint32_t so the
// bit patterns are compared.
TEST(Datatype, NamedDecoders) {
    const uint8_t r[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(static_cast<uint32_t>(decode_i32_abcd(r)), 0x12345678u);
    EXPECT_EQ(static_cast<uint32_t>(decode_i32_dcba(r)), 0x78563412u);
    EXPECT_EQ(static_cast<uint32_t>(decode_i32_badc(r)), 0x34127856u);
    EXPECT_EQ(static_cast<uint32_t>(decode_i32_cdab(r)), 0x56781234u);
    // decode_u16_be reads FF FE as 0xFFFE, while decode_u16_le reads it as 0xFEFF.
    const uint8_t fe[2] = {0xFF, 0xFE};
    EXPECT_EQ(decode_u16_be(fe), 0xFFFE);
    EXPECT_EQ(decode_u16_le(fe), 0xFEFF);
    // Each row is 10.0f laid out in the byte order its own decoder expects, so all four must yield
    // the same float.
    const uint8_t ten[4][4] = {{0x41, 0x20, 0, 0}, {0, 0, 0x20, 0x41}, {0x20, 0x41, 0, 0}, {0, 0, 0x41, 0x20}};
    EXPECT_EQ(decode_float_abcd(ten[0]), 10.0f);
    EXPECT_EQ(decode_float_dcba(ten[1]), 10.0f);
    EXPECT_EQ(decode_float_badc(ten[2]), 10.0f);
    EXPECT_EQ(decode_float_cdab(ten[3]), 10.0f);
}

// Each reorderer must return 0, map 0A 0B 0C 0D to its listed order, restore the input when
// applied twice, and give the same result when input and output are one buffer.
TEST(Datatype, Reorderers) {
    using fn = int (*)(const uint8_t *, uint8_t *);
    const uint8_t in[4] = {0xA, 0xB, 0xC, 0xD};
    struct {
        fn f;
        bytes out;
    } cases[] = {
        {copy4, {0xA, 0xB, 0xC, 0xD}},         {reorder4_abcd, {0xA, 0xB, 0xC, 0xD}},
        {reorder4_dcba, {0xD, 0xC, 0xB, 0xA}}, {reorder4_badc, {0xB, 0xA, 0xD, 0xC}},
        {reorder4_cdab, {0xC, 0xD, 0xA, 0xB}},
    };
    for (auto &c : cases) {
        uint8_t out[4], back[4];
        EXPECT_EQ(c.f(in, out), 0);
        EXPECT_EQ(bytes(out, out + 4), c.out);
        c.f(out, back); // each order is its own inverse
        EXPECT_EQ(bytes(back, back + 4), bytes(in, in + 4));
        uint8_t same[4] = {0xA, 0xB, 0xC, 0xD};
        c.f(same, same); // in place
        EXPECT_EQ(bytes(same, same + 4), c.out);
    }
    // The value formatter's use: re-encode a value held in memory.
    uint32_t v = 0x11223344, w = 0;
    // The expected values hold on a little-endian host: 0x11223344 is stored as 44 33 22 11, cdab
    // makes that 22 11 44 33, and read back it is 0x33441122.
    reorder4_cdab(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&w));
    EXPECT_EQ(w, 0x33441122u);
    // By the same trace, badc turns 44 33 22 11 into 33 44 11 22, which reads back as 0x22114433.
    reorder4_badc(reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&w));
    EXPECT_EQ(w, 0x22114433u);
}

// The text must hold exactly two hex digits per requested byte. A count mismatch, a null text or a
// null output returns -1 and writes nothing. With count 2 only out[0] and out[1] change, so out[2]
// keeps 0x55.
TEST(Datatype, HexToBytes) {
    uint8_t out[4] = {0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(hex_to_bytes("0A1B", 1, out), -1);
    EXPECT_EQ(out[0], 0x55);
    EXPECT_EQ(hex_to_bytes(nullptr, 2, out), -1);
    EXPECT_EQ(hex_to_bytes("0A1B", 2, nullptr), -1);
    EXPECT_EQ(hex_to_bytes("0A1B", 2, out), 0);
    EXPECT_EQ(bytes(out, out + 3), (bytes{0x0A, 0x1B, 0x55}));
}

// The one encoder of written values: the registers it gives, or a refusal
// ("") for what the type cannot hold. Every write path uses it.
TEST(Datatype, WriteEncoding) {
    using namespace std::string_literals;
    // One write case: the code, the text to write, the register count n, and the expected bytes as
    // uppercase hex, where an empty regs string means a refusal.
    const struct {
        int code;
        std::string text;
        int n;
        const char *regs;
    } cases[] = {
        {1, "513", 1, "0201"},
        {0, "-200", 1, "FF38"},
        {0, "65535", 1, "FFFF"},      // either view of a 16-bit register
        {1, "-32768", 1, "8000"},
        {0, " 7 ", 1, "0007"},
        {0, "5.0", 1, "0005"},
        {0, "1e3", 1, "03E8"},
        {107, "1", 1, "0001"},
        {0, "65536", 1, ""},
        {1, "-32769", 1, ""},
        {0, "2.5", 1, ""},            // a fraction in an integer type
        {0, "abc", 1, ""},
        {0, "12abc", 1, ""},
        {0, "0x10", 1, ""},
        {0, "", 1, ""},
        {0, "inf", 1, ""},
        {0, "nan", 1, ""},
        {0, "1e999999", 1, ""},
        {0, "99999999999999999999999999", 1, ""},
        {0, "1\0"s "2", 1, ""},
        {0, "1\xff", 1, ""},
        {0, "1", 2, ""},              // one register is not two
        {4, "-2", 2, "FFFFFFFE"},
        {5, "305419896", 2, "78563412"},
        {6, "305419896", 2, "34127856"},
        {7, "305419896", 2, "56781234"},
        {108, "70000", 2, "00011170"},
        {109, "70000", 2, "01007011"},
        {110, "4294967295", 2, "FFFFFFFF"},
        {111, "70000", 2, "01007011"},
        {4, "4294967295", 2, "FFFFFFFF"}, // either view of 32 bits
        {9, "-2147483648", 2, "00000080"},
        {4, "4294967296", 2, ""},
        {8, "-2147483649", 2, ""},
        {4, "70000", 1, ""},          // never part of a wider value
        {32, "1.5", 2, "3FC00000"},
        {33, "1.5", 2, "0000C03F"},
        {34, "1.5", 2, "C03F0000"},
        {35, "1.5", 2, "00003FC0"},
        {102, "2.5", 2, "40200000"},
        {104, "2.5", 2, "00004020"},
        {32, "3.4e38", 2, "7F7FC99E"},
        {32, "1e39", 2, ""},
        {102, "2.5", 1, ""},
        {100, "AB", 1, "4142"},
        {100, "abc", 3, "616263000000"},
        {100, "abc", 1, ""},          // longer than its registers
        {100, "\xc3\xa9", 1, "C3A9"},
        {100, "\xc3", 1, ""},
        {100, "\xed\xa0\x80", 2, ""}, // a UTF-16 surrogate
        {114, "1.25", 1, ""},         // no register encoding of its own
        {114, "1.25", 4, ""},
        {18, "1", 4, ""},
        {20, "1", 4, ""},
        {105, "x", 1, ""},
        {106, "0A", 1, ""},
        {103, "1", 1, ""},
        {50, "1", 1, ""},
    };
    // out starts as {0xEE}, so a refusal can be seen to leave it untouched. On success the bytes
    // are compared as hex via frame_hex; on refusal regs is compared with itself, so only ok is
    // checked.
    for (auto &c : cases) {
        std::vector<uint8_t> out = {0xEE};
        // For example, code 1 with "513" in one register gives 0201, since 513 is 0x0201 with the
        // high byte first. Code 108 with 70000 (0x00011170) gives 00011170, and code 109 swaps
        // bytes within each register to give 01007011.
        const bool ok = datatype_encode_write(c.code, c.text, c.n, out);
        SCOPED_TRACE("code " + std::to_string(c.code) + " text '" + c.text + "' n " + std::to_string(c.n));
        EXPECT_EQ(ok, c.regs[0] != 0);
        EXPECT_EQ(ok ? frame_hex(out.data(), out.size()) : std::string(c.regs), c.regs);
        if (!ok) {
            EXPECT_EQ(out, bytes{0xEE});
        }
    }
}

// An empty value writes nothing under any code, at any register count:
// raw bytes included, which would otherwise take it as zeros.
TEST(Datatype, EmptyValueIsRefusedByEveryCode) {
    // Besides every code in datatype_detail::rows, this tries DT_ENCODE_NONE, 50 and -1, each at
    // register counts 0 to 4. datatype_encode_write and datatype_write_number must both refuse ""
    // and leave their outputs as they were.
    std::vector<int> codes = {DT_ENCODE_NONE, 50, -1};
    for (const datatype_detail::row &r : datatype_detail::rows)
        codes.push_back(r.code);
    for (int code : codes) {
        for (int n = 0; n <= 4; n++) {
            std::vector<uint8_t> out = {0xEE};
            EXPECT_FALSE(datatype_encode_write(code, "", n, out)) << code << " n " << n;
            EXPECT_EQ(out, bytes{0xEE}) << code;
        }
        double v = 7;
        EXPECT_FALSE(datatype_write_number(code, "", &v)) << code;
        EXPECT_EQ(v, 7) << code;
    }
}

// Which function code a write uses: single for one register, multiple for
// more, whatever the read function; 15 and 16 stay.
TEST(Datatype, WriteFunction) {
    // Each row holds a read function, a datatype and the expected write function. After read 3 or
    // 4, one-register types write with 6 and wider ones with 16. Reads 1, 2 and 5 write with 5, or
    // 15 for a wider type. 6, 15 and 16 stay as they are, and 7 or 0 give 0.
    const struct {
        int read_fc, code, write_fc;
    } cases[] = {
        {3, 1, 6},    {4, 0, 6},    {6, 1, 6},    {3, 4, 16},   {4, 35, 16},  {3, 102, 16}, {3, 104, 16},
        {3, 108, 16}, {3, 111, 16}, {3, 18, 16},  {3, 20, 16},  {3, 114, 6},  {3, 100, 6},  {1, 1, 5},
        {2, 107, 5},  {5, 1, 5},    {1, 4, 15},   {15, 1, 15},  {16, 1, 16},  {7, 1, 0},    {0, 4, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(datatype_write_function(c.read_fc, c.code), c.write_fc) << c.read_fc << " " << c.code;
}
