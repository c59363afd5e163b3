/*
 * Checks the Modbus frame helpers: CRC, LRC and hex-pair arithmetic, the register-count table, the
 * request builders for RTU, ASCII and TCP records, the answer validators, the parsers that take no
 * request, the record copies and the trace lines. The helpers rtu, ascii and tcp fill a zeroed
 * record the way a caller would. Each builder writes one record into a caller's buffer and returns
 * the wire length, or -1. Each validator takes the answer bytes, a record to fill and the request
 * being answered, and returns 0 or -1. with_crc and with_lrc give answers with correct checksums,
 * so each refused case fails only on the rule its text names.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/frames.h"
#include "core/log.h"
#include "tests/unit/test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

// length counts wire bytes, not data: four data bytes plus address, function code and two CRC
// bytes give 8. The CRC stays zero until a build fills it in.
rtu_frame rtu(uint8_t addr, uint8_t fc, const bytes &data) {
    rtu_frame f{};
    f.addr = addr;
    f.funccode = fc;
    if (!data.empty())
        memcpy(f.data, data.data(), data.size());
    f.length = static_cast<int32_t>(data.size()) + 4;
    return f;
}

// Unlike RTU, an ASCII record's length counts only the data characters, so "00000001" gives 8. The
// LRC stays zero.
ascii_frame ascii(const char *addr, const char *fc, const std::string &data) {
    ascii_frame f{};
    f.start = ':';
    memcpy(f.addr, addr, 2);
    memcpy(f.funccode, fc, 2);
    if (!data.empty())
        memcpy(f.data, data.data(), data.size());
    f.end[0] = '\r';
    f.end[1] = '\n';
    f.length = static_cast<int32_t>(data.size());
    return f;
}

// The length field is stored high byte first and counts unit id and function code along with the
// data, so four data bytes give 6, the 00 06 seen in the first expected TCP frame.
tcp_frame tcp(uint16_t tid, uint8_t unit, uint8_t fc, const bytes &data) {
    tcp_frame f{};
    f.transaction_id[0] = static_cast<uint8_t>(tid >> 8);
    f.transaction_id[1] = static_cast<uint8_t>(tid);
    size_t len = data.size() + 2;
    f.length[0] = static_cast<uint8_t>(len >> 8);
    f.length[1] = static_cast<uint8_t>(len);
    f.unit_id = unit;
    f.funccode = fc;
    if (!data.empty())
        memcpy(f.data, data.data(), data.size());
    return f;
}

// A refused build (-1) becomes an empty vector, so the comparison fails instead of building a
// vector with a negative size.
bytes out_of(const uint8_t *buf, int n) { return n < 0 ? bytes{} : bytes(buf, buf + n); }

} // namespace

// 0x4B37 is the standard check value of CRC-16/MODBUS over "123456789". With zero bytes the start
// value comes back unchanged.
TEST(Checksums, CrcLrcAndHexPairs) {
    const char *digits = "123456789";
    EXPECT_EQ(crc16_modbus(0xFFFF, reinterpret_cast<const uint8_t *>(digits), 9), 0x4B37);
    EXPECT_EQ(crc16_modbus(0xFFFF, reinterpret_cast<const uint8_t *>(digits), 0), 0xFFFF);

    // The LRC sums hex pairs and negates the sum: 01+03+00+00+00+01 = 4, and 0x100 - 4 = 0xFC is
    // not what is expected, so the expected 0xFB shows the result is the sum's ones' complement
    // plus one taken mod 256 from the start value; an odd character count or a null text returns
    // -1.
    EXPECT_EQ(calc_lrc(0, "010300000001", 12), 0xFB);
    EXPECT_EQ(calc_lrc(0, "8003007D0000", 12), 0x00); // sum is a multiple of 256
    EXPECT_EQ(calc_lrc(0, "0103000", 7), -1);
    EXPECT_EQ(calc_lrc(0, nullptr, 2), -1);
    EXPECT_EQ(calc_lrc(0x01, "FF", 2), 0x00); // start value counts

    EXPECT_EQ(hex_pair_to_byte("0A"), 10);
    EXPECT_EQ(hex_pair_to_byte("FF"), 255);
    EXPECT_EQ(hex_pair_to_byte("7D"), 0x7D);
    EXPECT_NE(hex_pair_to_byte("0a"), 10); // lowercase is not a hex digit
}

// Every code from -1 to 256, in consecutive ranges: a code whose count or
// write function is wrong would place a GW channel's or batch line's
// points the wrong distance apart.
TEST(RegisterRules, CountAndMultiRegister) {
    // Each row gives the expected register_count and is_multi_register_type for every code from
    // first to last. The ASSERT makes each row start where the previous one ended, and the final
    // check makes the rows end at 256, so the table has no gaps and no overlaps.
    struct {
        int first, last, count, multi;
    } ranges[] = {
        {-1, 3, 1, 0},     {4, 9, 2, 1},      {10, 15, 1, 0},    {16, 17, 2, 1},    {18, 18, 4, 1},
        {19, 25, 4, 1},    {26, 31, 1, 0},    {32, 35, 2, 1},    {36, 39, 4, 1},    {40, 101, 1, 0},
        {102, 102, 2, 1},  {103, 103, 1, 0},  {104, 104, 2, 1},  {105, 107, 1, 0},  {108, 111, 2, 1},
        {112, 256, 1, 0},
    };
    int next = -1;
    for (auto &r : ranges) {
        ASSERT_EQ(r.first, next) << "codes left out of the table";
        for (int code = r.first; code <= r.last; code++) {
            EXPECT_EQ(register_count(code), r.count) << "code " << code;
            EXPECT_EQ(is_multi_register_type(code), r.multi) << "code " << code;
        }
        next = r.last + 1;
    }
    EXPECT_EQ(next, 257);
}

// Known frames byte for byte, reads and writes in all three framings.
TEST(Builders, KnownFrames) {
    // One buffer is shared by every build below; each build overwrites what the previous one left.
    uint8_t out[1500];
    struct {
        rtu_frame f;
        bytes wire;
    } rtus[] = {
        {rtu(0x01, 3, {0x00, 0x00, 0x00, 0x01}), {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}},
        {rtu(0x11, 3, {0x00, 0x6B, 0x00, 0x03}), {0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}},
        {rtu(0x11, 5, {0x00, 0xAC, 0xFF, 0x00}), {0x11, 0x05, 0x00, 0xAC, 0xFF, 0x00, 0x4E, 0x8B}},
        {rtu(0x11, 6, {0x00, 0x01, 0x00, 0x03}), {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B}},
        {rtu(0x11, 16, {0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}),
         {0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02, 0xC6, 0xF0}},
    };
    // The first frame's CRC goes out as 84 0A, low byte first, and the record is expected to hold
    // 0A 84.
    for (auto &c : rtus) {
        int n = build_rtu_request(out, &c.f);
        EXPECT_EQ(out_of(out, n), c.wire);
        // The record keeps the CRC high byte first, the reverse of the wire.
        EXPECT_EQ(c.f.crc[0], c.wire[c.wire.size() - 1]);
        EXPECT_EQ(c.f.crc[1], c.wire[c.wire.size() - 2]);
    }

    struct {
        ascii_frame f;
        std::string wire;
    } asciis[] = {
        {ascii("01", "03", "00000001"), ":010300000001FB\r\n"},
        {ascii("80", "03", "007D0000"), ":8003007D000000\r\n"},
        {ascii("11", "06", "00010003"), ":110600010003E5\r\n"},
        {ascii("11", "10", "0001000204000A0102"), ":11100001000204000A0102CB\r\n"},
    };
    // An ASCII request is a colon, address, function code, data, an LRC pair and CR LF: 1 + 2 + 2
    // + 8 + 2 + 2 = 17 characters for eight data characters.
    for (auto &c : asciis) {
        int n = build_ascii_request(out, &c.f);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n < 0 ? 0 : n), c.wire);
        EXPECT_EQ(c.f.lrc[0], 0); // the builder does not store the LRC
    }

    struct {
        tcp_frame f;
        bytes wire;
    } tcps[] = {
        {tcp(1, 1, 3, {0x00, 0x00, 0x00, 0x01}), {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01}},
        {tcp(0x1234, 0xFF, 16, {0x00, 0x10, 0x00, 0x01, 0x02, 0xAB, 0xCD}),
         {0x12, 0x34, 0x00, 0x00, 0x00, 0x09, 0xFF, 0x10, 0x00, 0x10, 0x00, 0x01, 0x02, 0xAB, 0xCD}},
    };
    // A TCP request is the 6-byte header followed by unit id, function code and data. With length
    // field 6 that is 12 bytes. The protocol id is always sent as 00 00 here, and transaction id
    // 0x1234 goes out as 12 34.
    for (auto &c : tcps)
        EXPECT_EQ(out_of(out, build_tcp_request(out, &c.f)), c.wire);
}

// Lengths the records cannot hold are refused, not written past them.
TEST(Builders, RefuseLengthsOutsideTheRecord) {
    // The accepted ranges are RTU length 4..259, ASCII length 0..256 and TCP length field 2..258.
    // Their wire sizes are len, 9 + len and 6 + len. The values just outside each end are refused,
    // as is 0x01FF, whose low byte alone would be in range. The buffer is never inspected here;
    // only the returned counts are.
    std::vector<uint8_t> out(1500, 0xEE);
    rtu_frame r = rtu(1, 3, {});
    for (int len : {-1, 0, 3, 260, 1000}) {
        r.length = len;
        EXPECT_EQ(build_rtu_request(out.data(), &r), -1) << len;
    }
    for (int len : {4, 259}) {
        r.length = len;
        EXPECT_EQ(build_rtu_request(out.data(), &r), len);
    }
    ascii_frame a = ascii("01", "03", "");
    for (int len : {-2, -1, 7, 257, 258, 1000}) {
        a.length = len;
        EXPECT_EQ(build_ascii_request(out.data(), &a), -1) << len;
    }
    for (int len : {0, 256}) {
        a.length = len;
        EXPECT_EQ(build_ascii_request(out.data(), &a), 9 + len);
    }
    tcp_frame t = tcp(0, 1, 3, {});
    for (int len : {0, 1, 259, 0x0100 + 0xFF, 0xFFFF}) {
        t.length[0] = static_cast<uint8_t>(len >> 8);
        t.length[1] = static_cast<uint8_t>(len);
        EXPECT_EQ(build_tcp_request(out.data(), &t), -1) << len;
    }
    for (int len : {2, 258}) {
        t.length[0] = static_cast<uint8_t>(len >> 8);
        t.length[1] = static_cast<uint8_t>(len);
        EXPECT_EQ(build_tcp_request(out.data(), &t), 6 + len);
    }
    EXPECT_EQ(build_rtu_request(nullptr, &r), -1);
    EXPECT_EQ(build_rtu_request(out.data(), nullptr), -1);
    EXPECT_EQ(build_ascii_request(out.data(), nullptr), -1);
    EXPECT_EQ(build_tcp_request(nullptr, &t), -1);
}

namespace {
// The bytes with their CRC appended, low byte first.
// An RTU answer of data_bytes counting bytes after head, with its CRC.
bytes rtu_answer(bytes head, size_t data_bytes = 0) {
    // The data bytes are 0, 1, 2 and so on. A byte count of 0xFE gives 3 + 254 + 2 = 259 bytes.
    // 0xFF would need 260, one more than an RTU record holds.
    for (size_t i = 0; i < data_bytes; i++)
        head.push_back(static_cast<uint8_t>(i));
    return with_crc(head);
}

// The text with its LRC pair and CR LF appended.
std::string with_lrc(const std::string &colon_and_hex) {
    // The leading colon is left out of the sum. The pair is printed in upper case because the
    // validator refuses lowercase hex.
    char pair[3];
    snprintf(pair, sizeof pair, "%02X",
             calc_lrc(0, colon_and_hex.data() + 1, static_cast<int>(colon_and_hex.size()) - 1));
    return colon_and_hex + pair + "\r\n";
}
} // namespace

// A read answer must be exactly address, code, byte count, that many bytes and the CRC: count 2
// means 7 bytes, and 6 or 8 are refused. Write answers for codes 5 and 16 must be 8 bytes. An
// exception code such as 0x83 and function code 7 are always refused.
TEST(Validators, RtuAcceptRefuse) {
    const rtu_frame read3 = rtu(1, 3, {0, 0, 0, 1});
    const rtu_frame write5 = rtu(1, 5, {0, 0, 0xFF, 0});
    const rtu_frame write16 = rtu(1, 16, {0, 0, 0, 1, 2, 0, 7});
    const rtu_frame fc7 = rtu(1, 7, {});
    struct {
        const char *what;
        const rtu_frame *req;
        bytes ans;
        int expect;
    } cases[] = {
        {"read with byte count 2, 7 bytes", &read3, with_crc({0x01, 0x03, 0x02, 0x00, 0x2A}), 0},
        {"byte count 2 but 8 bytes", &read3, with_crc({0x01, 0x03, 0x02, 0x00, 0x2A, 0x00}), -1},
        {"byte count 2 but 6 bytes", &read3, with_crc({0x01, 0x03, 0x02, 0x00}), -1},
        {"exception answer", &read3, {0x01, 0x83, 0x02, 0xC0, 0xF1}, -1},
        {"other address", &read3, with_crc({0x02, 0x03, 0x02, 0x00, 0x2A}), -1},
        {"CRC bytes swapped", &read3, {0x01, 0x03, 0x02, 0x12, 0x34, 0x33, 0xB5}, -1},
        {"CRC missing its last byte", &read3, {0x01, 0x03, 0x01, 0x12, 0x34, 0xB5}, -1},
        {"three bytes", &read3, {0x01, 0x03, 0x00}, -1},
        {"largest byte count that fits", &read3, rtu_answer({0x01, 0x03, 0xFE}, 0xFE), 0},
        {"byte count 0xFF", &read3, rtu_answer({0x01, 0x03, 0xFF}, 0xFF), -1},
        {"fc 5 echo, 8 bytes", &write5, {0x01, 0x05, 0, 0, 0xFF, 0, 0x8C, 0x3A}, 0},
        {"fc 5 echo, 7 bytes", &write5, {0x01, 0x05, 0, 0, 0xFF, 0x8C, 0x3A}, -1},
        {"fc 16 answer, 8 bytes", &write16, {0x01, 0x10, 0, 0, 0, 1, 0x01, 0xC9}, 0},
        {"fc 16 answer, 9 bytes", &write16, {0x01, 0x10, 0, 0, 0, 1, 0, 0x01, 0xC9}, -1},
        {"fc 7 never accepted", &fc7, with_crc({0x01, 0x07, 0x00}), -1},
    };
    for (auto &c : cases) {
        rtu_frame rec{};
        EXPECT_EQ(parse_rtu_response(c.ans.data(), static_cast<int>(c.ans.size()), &rec, c.req), c.expect)
            << c.what;
    }
    rtu_frame rec{};
    // The parsed record keeps the CRC in wire order, B5 33, the reverse of what the builder
    // stores. data holds the byte count and its two bytes, and length is all 7 bytes.
    bytes ans = {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33};
    ASSERT_EQ(parse_rtu_response(ans.data(), 7, &rec, &read3), 0);
    EXPECT_EQ(rec.addr, 1);
    EXPECT_EQ(rec.funccode, 3);
    EXPECT_EQ(bytes(rec.data, rec.data + 3), (bytes{0x02, 0x12, 0x34}));
    EXPECT_EQ(rec.data[3], 0); // nothing of the CRC in data
    EXPECT_EQ(rec.crc[0], 0xB5); // wire order
    EXPECT_EQ(rec.crc[1], 0x33);
    EXPECT_EQ(rec.length, 7);
    // A null answer, record or request each gives -1.
    EXPECT_EQ(parse_rtu_response(nullptr, 7, &rec, &read3), -1);
    EXPECT_EQ(parse_rtu_response(ans.data(), 7, nullptr, &read3), -1);
    EXPECT_EQ(parse_rtu_response(ans.data(), 7, &rec, nullptr), -1);
}

TEST(Validators, AsciiAcceptRefuse) {
    const ascii_frame read3 = ascii("01", "03", "00000001");
    const ascii_frame write6 = ascii("11", "06", "00010003");
    const ascii_frame odd_addr = ascii("0g", "03", "00000001");
    const ascii_frame odd_fc = ascii("01", "x3", "00000001");
    // max_read carries byte count 0x7F and 254 hex characters. Its data text, count included, is
    // 256 characters, the record's limit, and the answer is 265 characters in all. over_claim
    // names 0x80 bytes, one more than the record can hold.
    std::string max_read = with_lrc(":0103" + std::string("7F") + std::string(254, '0'));
    std::string over_claim = ":0103" + std::string("80") + std::string(254, '0') + "00\r\n";
    struct {
        const char *what;
        const ascii_frame *req;
        std::string ans;
        int expect;
    } cases[] = {
        {"read answer", &read3, ":010302002AD0\r\n", 0},
        {"wrong LRC", &read3, ":010302002A77\r\n", -1},
        {"LRC pair not hex", &read3, ":010302002AD?\r\n", -1},
        {"odd number of characters under the LRC", &read3, ":010302002A0D0\r\n", -1},
        {"end characters are not checked", &read3, ":010302002AD0xy", 0},
        {"other address", &read3, ":020302002ACF\r\n", -1},
        {"exception answer", &read3, ":018302007A\r\n", -1},
        {"no colon", &read3, "?010302002AD0\r\n", -1},
        {"byte count beyond the text", &read3, ":010304002AD0\r\n", -1},
        {"byte count 0", &read3, ":010300FC\r\n", 0},
        {"byte count not hex below zero", &read3, ":0103  002AD0\r\n", -1},
        {"largest answer the record holds", &read3, max_read, 0},
        {"one character more", &read3, max_read.substr(0, 263) + "0\r\n", -1},
        {"claims more than the record holds", &read3, over_claim, -1},
        {"byte count missing", &read3, ":0103FB\r\n", -1},
        {"eight characters", &read3, ":0103F\r\n", -1},
        {"three characters", &read3, ":01", -1},
        {"write echo", &write6, ":110600010003E5\r\n", 0},
        {"write echo with any length", &write6, ":110600E9\r\n", 0},
        // Characters that are no hex digits, under an LRC summed the way the
        // validator reads them: the LRC alone would pass them.
        {"address not hex", &odd_addr, with_lrc(":0g0302002A"), -1},
        {"function code not hex", &odd_fc, with_lrc(":01x302002A"), -1},
        {"byte count not hex", &read3, with_lrc(":01030:" + std::string(20, '0')), -1},
        {"data lowercase", &read3, with_lrc(":010302002a"), -1},
        {"data space", &read3, with_lrc(":01030200 A"), -1},
        {"data carries CR LF", &read3, with_lrc(":010302\r\n2A"), -1},
        {"data zero byte", &read3, with_lrc(std::string(":010302\0\0" "2A", 11)), -1},
        {"LRC lowercase", &read3, ":010302002Ad0\r\n", -1},
    };
    for (auto &c : cases) {
        ascii_frame rec{};
        EXPECT_EQ(parse_ascii_response(c.ans.data(), static_cast<int>(c.ans.size()), &rec, c.req, 1), c.expect)
            << c.what << " (" << c.ans.size() << " characters)";
    }
    // Within the record, data holds the byte count pair and the data characters, so length is 6
    // for "02002A".
    ascii_frame rec{};
    std::string ans = ":010302002AD0\r\n";
    ASSERT_EQ(parse_ascii_response(ans.data(), static_cast<int>(ans.size()), &rec, &read3, 1), 0);
    EXPECT_EQ(rec.start, ':');
    EXPECT_EQ(std::string(rec.addr, 2), "01");
    EXPECT_EQ(std::string(rec.funccode, 2), "03");
    EXPECT_EQ(std::string(rec.data, 6), "02002A");
    EXPECT_EQ(std::string(rec.lrc, 2), "D0");
    EXPECT_EQ(std::string(rec.end, 2), "\r\n");
    EXPECT_EQ(rec.length, 6);

    ascii_frame big{};
    // The largest answer fills all 256 data characters and still leaves its LRC pair and CR LF in
    // their own fields.
    ASSERT_EQ(parse_ascii_response(max_read.data(), 265, &big, &read3, 1), 0);
    EXPECT_EQ(big.length, 256);
    EXPECT_EQ(std::string(big.lrc, 2), "7D");
    EXPECT_EQ(std::string(big.end, 2), "\r\n");
    EXPECT_EQ(parse_ascii_response(nullptr, 15, &rec, &read3, 1), -1);
    EXPECT_EQ(parse_ascii_response(ans.data(), 15, &rec, nullptr, 1), -1);
}

TEST(Validators, OneDisturbedBitIsRefused) {
    // Flipping each of the 8 bits in each of the 9 answer bytes gives 72 altered answers, and
    // every one must be refused. At level 5 the CRC mismatches are logged.
    LogCapture log(5);
    const rtu_frame req = rtu(1, 3, {0, 0, 0, 2});
    const bytes good = with_crc({0x01, 0x03, 0x04, 0x12, 0x34, 0x56, 0x78});
    rtu_frame rec{};
    ASSERT_EQ(parse_rtu_response(good.data(), static_cast<int>(good.size()), &rec, &req), 0);
    EXPECT_EQ(log.text().find("crc error"), std::string::npos);
    // Every bit of every byte: data and CRC fail the CRC, the head fails
    // its own comparisons.
    for (size_t i = 0; i < good.size(); i++) {
        for (int bit = 0; bit < 8; bit++) {
            bytes bad = good;
            bad[i] ^= static_cast<uint8_t>(1 << bit);
            EXPECT_EQ(parse_rtu_response(bad.data(), static_cast<int>(bad.size()), &rec, &req), -1)
                << "byte " << i << " bit " << bit;
        }
    }
    EXPECT_NE(log.text().find("crc error, expected "), std::string::npos);

    log.clear();
    const ascii_frame areq = ascii("01", "03", "00000002");
    const std::string agood = with_lrc(":01030412345678");
    ascii_frame arec{};
    ASSERT_EQ(parse_ascii_response(agood.data(), static_cast<int>(agood.size()), &arec, &areq, 1), 0);
    const int n = static_cast<int>(agood.size());
    static const char digits[] = "0123456789ABCDEF";
    // A data or LRC digit read as another value, one bit of it changed.
    for (int i = 7; i < n - 2; i++) {
        int v = static_cast<int>(strchr(digits, agood[static_cast<size_t>(i)]) - digits);
        for (int bit = 0; bit < 4; bit++) {
            std::string bad = agood;
            bad[static_cast<size_t>(i)] = digits[v ^ (1 << bit)];
            EXPECT_EQ(parse_ascii_response(bad.data(), n, &arec, &areq, 1), -1) << bad;
        }
    }
    // Any bit of an LRC character: another digit or no digit at all.
    for (int i = n - 4; i < n - 2; i++) {
        for (int bit = 0; bit < 8; bit++) {
            std::string bad = agood;
            bad[static_cast<size_t>(i)] = static_cast<char>(bad[static_cast<size_t>(i)] ^ (1 << bit));
            EXPECT_EQ(parse_ascii_response(bad.data(), n, &arec, &areq, 1), -1) << "character " << i << " bit " << bit;
        }
    }
    EXPECT_NE(log.text().find("lrc error, expected "), std::string::npos);
}

TEST(Validators, TcpAcceptRefuse) {
    const tcp_frame read3 = tcp(1, 1, 3, {0, 0, 0, 1});
    // max_ans has length field 0x0102 = 258 (unit, code and 256 data bytes) and is 6 + 258 = 264
    // bytes long. over has length field 0x0103 and is 265 bytes, one byte more than the record
    // takes.
    bytes max_ans = {0, 1, 0, 0, 0x01, 0x02, 0x01, 0x03, 0xFF};
    max_ans.resize(264, 0x5A);
    bytes over = {0, 1, 0, 0, 0x01, 0x03, 0x01, 0x03, 0xFF};
    over.resize(265, 0x5A);
    struct {
        const char *what;
        bytes ans;
        int expect;
    } cases[] = {
        {"read answer", {0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 0x2A}, 0},
        {"other transaction and protocol id", {0x77, 0x77, 0, 9, 0, 5, 1, 3, 2, 0, 0x2A}, 0},
        {"length field too large", {0, 1, 0, 0, 0, 6, 1, 3, 2, 0, 0x2A}, -1},
        {"length field too small", {0, 1, 0, 0, 0, 4, 1, 3, 2, 0, 0x2A}, -1},
        {"other unit", {0, 1, 0, 0, 0, 5, 2, 3, 2, 0, 0x2A}, -1},
        {"exception answer", {0, 1, 0, 0, 0, 3, 1, 0x83, 2}, -1},
        {"seven bytes", {0, 1, 0, 0, 0, 1, 1}, -1},
        {"largest answer the record holds", max_ans, 0},
        {"one byte more than the record", over, -1},
    };
    for (auto &c : cases) {
        tcp_frame rec{};
        EXPECT_EQ(parse_tcp_response(c.ans.data(), static_cast<int>(c.ans.size()), &rec, &read3), c.expect)
            << c.what;
    }
    tcp_frame rec{};
    bytes ans = {0x77, 0x78, 0, 0, 0, 5, 1, 3, 2, 0x12, 0x34};
    // The record keeps the answer's own transaction id, and recv_length holds the number of bytes
    // received.
    ASSERT_EQ(parse_tcp_response(ans.data(), 11, &rec, &read3), 0);
    EXPECT_EQ(rec.transaction_id[0], 0x77);
    EXPECT_EQ(rec.transaction_id[1], 0x78);
    EXPECT_EQ(rec.length[1], 5);
    EXPECT_EQ(bytes(rec.data, rec.data + 3), (bytes{0x02, 0x12, 0x34}));
    EXPECT_EQ(rec.recv_length, 11);
    EXPECT_EQ(parse_tcp_response(ans.data(), 11, nullptr, &read3), -1);
}

TEST(Frames, ParseWithoutRequest) {
    // parse_rtu_frame applies no function-code or length rule. It accepts 4 to 259 bytes and keeps
    // the CRC in wire order.
    rtu_frame r{};
    bytes wire = {0x11, 0x06, 0x00, 0x01, 0x00, 0x03, 0x9A, 0x9B};
    ASSERT_EQ(parse_rtu_frame(wire.data(), 8, &r), 0);
    EXPECT_EQ(r.addr, 0x11);
    EXPECT_EQ(r.funccode, 6);
    EXPECT_EQ(bytes(r.data, r.data + 4), (bytes{0, 1, 0, 3}));
    EXPECT_EQ(r.crc[0], 0x9A);
    EXPECT_EQ(r.length, 8);
    bytes odd = {0x01, 0x07, 0xAA, 0xBB}; // any function code, no length rule
    EXPECT_EQ(parse_rtu_frame(odd.data(), 4, &r), 0);
    EXPECT_EQ(parse_rtu_frame(odd.data(), 3, &r), -1);
    bytes big(260, 0);
    EXPECT_EQ(parse_rtu_frame(big.data(), 259, &r), 0);
    EXPECT_EQ(parse_rtu_frame(big.data(), 260, &r), -1);

    ascii_frame a{};
    std::string text = ":010300000001FB\r\n";
    // parse_ascii_frame splits the text into fields, and its length is the whole character count,
    // 17. It refuses 3 characters, accepts 265 and refuses 266.
    ASSERT_EQ(parse_ascii_frame(text.data(), 17, &a), 0);
    EXPECT_EQ(std::string(a.addr, 2), "01");
    EXPECT_EQ(std::string(a.funccode, 2), "03");
    EXPECT_EQ(std::string(a.data, 8), "00000001");
    EXPECT_EQ(a.data[8], 0);
    EXPECT_EQ(std::string(a.lrc, 2), "FB");
    EXPECT_EQ(std::string(a.end, 2), "\r\n");
    EXPECT_EQ(a.length, 17); // the whole count
    EXPECT_EQ(parse_ascii_frame(text.data(), 3, &a), -1);
    std::string long_text(266, '0');
    EXPECT_EQ(parse_ascii_frame(long_text.data(), 265, &a), 0);
    EXPECT_EQ(parse_ascii_frame(long_text.data(), 266, &a), -1);
}

TEST(Frames, CopiesAndRtuToTcp) {
    rtu_frame r = rtu(7, 3, {0x00, 0x10, 0x00, 0x02});
    // data[254] lies far past the four data bytes. The comparisons below show that the copy and
    // the TCP conversion carry the whole data array, not just the part that length covers.
    r.data[254] = 0x99;
    uint8_t out[1500];
    ASSERT_EQ(build_rtu_request(out, &r), 8);
    rtu_frame r2{};
    ASSERT_EQ(copy_rtu_frame(&r, &r2), 0);
    EXPECT_EQ(memcmp(&r, &r2, offsetof(rtu_frame, crc) + 2), 0);
    EXPECT_EQ(r2.length, 8);

    ascii_frame a = ascii("01", "03", "00000001"), a2{};
    memcpy(a.lrc, "FB", 2);
    ASSERT_EQ(copy_ascii_frame(&a, &a2), 0);
    EXPECT_EQ(memcmp(&a, &a2, offsetof(ascii_frame, length)), 0);
    EXPECT_EQ(a2.length, 8);

    tcp_frame t{};
    ASSERT_EQ(rtu_frame_to_tcp(&r, &t), 0);
    EXPECT_EQ(out_of(out, build_tcp_request(out, &t)),
              (bytes{0, 0, 0, 0, 0, 6, 7, 3, 0x00, 0x10, 0x00, 0x02}));
    EXPECT_EQ(t.data[254], 0x99);
    t.recv_length = 42;
    tcp_frame t2{};
    ASSERT_EQ(copy_tcp_frame(&t, &t2), 0);
    // The copy covers the 8 header bytes and the 255 data bytes, but recv_length stays 0.
    EXPECT_EQ(memcmp(&t, &t2, 8 + 255), 0);
    EXPECT_EQ(t2.recv_length, 0); // not copied

    rtu_frame bad{};
    // A zeroed record has length 0, outside 4..259, so the conversion is refused.
    EXPECT_EQ(rtu_frame_to_tcp(&bad, &t), -1);
    EXPECT_EQ(copy_rtu_frame(nullptr, &r2), -1);
    EXPECT_EQ(copy_ascii_frame(&a, nullptr), -1);
    EXPECT_EQ(copy_tcp_frame(nullptr, &t2), -1);
}

// At log level 5, an ASCII build logs an index line and an RTU validation logs the parsed answer
// with its CRC in lowercase hex and its length. At level 4 the same build logs nothing.
TEST(Frames, TracesFollowTheLogLevel) {
    {
        LogCapture log(5);
        uint8_t out[1500];
        ascii_frame a = ascii("01", "03", "00000001");
        build_ascii_request(out, &a);
        rtu_frame req = rtu(1, 3, {0, 0, 0, 1}), rec{};
        bytes ans = {0x01, 0x03, 0x02, 0x12, 0x34, 0xB5, 0x33};
        parse_rtu_response(ans.data(), 7, &rec, &req);
        EXPECT_EQ(log.text(), "index:13\n[addr:01][funccode:03]02 12 34 [crc:b5 33][length:7]\n");
    }
    {
        LogCapture log(4);
        uint8_t out[1500];
        ascii_frame a = ascii("01", "03", "00000001");
        build_ascii_request(out, &a);
        EXPECT_EQ(log.text(), "");
    }
}
