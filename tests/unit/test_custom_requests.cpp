// Custom Modbus and raw requests and the write frames of Modbus
// end-points, checked as the bytes that would go on the wire.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "commands/custom_requests.h"
#include "commands/dispatch.h"
#include "commands/handlers.h"
#include "core/datatype.h"
#include "core/endpoint_xml.h"
#include "core/frames.h"
#include "core/query_result.h"
#include "tests/unit/test_util.h"

namespace {

std::string hex(const uint8_t *b, int n) { return frame_hex(b, static_cast<size_t>(n)); }

// The request of a frame block as sent by an end-point of that TYPE,
// without its checksum (RTU CRC, ASCII LRC and line end).
std::string wire(const frame_block &f, int type) {
    uint8_t out[1500];
    frame_block copy = f;
    if (type == TYPE_TCP) {
        int n = build_tcp_request(out, &copy.tcp);
        return n > 0 ? hex(out, n) : "bad";
    }
    if (type == TYPE_ASCII) {
        int n = build_ascii_request(out, &copy.ascii);
        return n > 5 ? std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n - 4)) : "bad";
    }
    int n = build_rtu_request(out, &copy.rtu);
    return n > 2 ? hex(out, n - 2) : "bad";
}

cmd_entry *add(cmd_list l, const char *name, int type, const char *serial) {
    frame_block zeros{};
    return cmd_list_add(l, &zeros, &zeros, name, name, type, serial, "127.0.0.1", 4000, "none", 0, 0, 0, 0, 106,
                        106, "1.0", 0, "on", "off", nullptr, "public", "public", ORIGIN_BUILTIN);
}

class Custom : public ::testing::Test {
  protected:
    cmd_list list = cmd_list_new();
    cmd_entry *rtu = add(list, "Command_MBRTUCust", TYPE_RTU, "port1");
    cmd_entry *ascii = add(list, "Command_MBASCIICust", TYPE_ASCII, "port1");
    cmd_entry *tcp = add(list, "Command_MBTCPCust", TYPE_TCP, "remote");
    cmd_entry *raw = add(list, "Command_RAW", TYPE_RAW, "remote");
    void SetUp() override { put_file("/tmp/com2ip.conf", "tcp4101:port1\n"); }
    void TearDown() override {
        cmd_list_free(list);
        unlink("/tmp/com2ip.conf");
    }
    cmd_entry *run(const std::string &text) { return command_dispatch(list, text.c_str()); }
};

std::string rtu_cmd(const char *fc, const char *len, const char *dtype, const char *value,
                    const char *id = "Command_MBRTUCust", const char *encode = "255") {
    std::string s = std::string(R"({"id":")") + id + R"(","deviceId":"1","funccode":")" + fc +
                    R"(","addrstart":"5","length":")" + len + R"(","serial":"port1","data_type":")" + dtype +
                    R"(","encode_type":")" + encode + "\"";
    if (value)
        s += std::string(R"(,"value":)") + value;
    return s + "}";
}

TEST_F(Custom, RtuRequestsOnTheWire) {
    struct {
        const char *fc, *len, *dtype, *value;
        const char *read, *write; // write: "" when none is pending; read: "" when refused
    } cases[] = {
        {"3", "2", "1", nullptr, "010300050002", ""},
        {"6", "1", "1", "513", "010300050001", "010600050201"},
        {"6", "1", "1", "-200", "010300050001", "01060005FF38"},
        {"6", "1", "1", "\"\"", "010300050001", ""},           // empty value: no write
        {"6", "1", "1", nullptr, "010300050001", ""},
        {"5", "1", "1", "true", "010100050001", "01050005FF00"},
        {"5", "1", "1", "0", "010100050001", "010500050000"},
        {"16", "2", "32", "1.5", "010300050002", "01100005000204" "3FC00000"},
        {"16", "2", "33", "1.5", "010300050002", "01100005000204" "0000C03F"},
        {"16", "2", "6", "\"305419896\"", "010300050002", "01100005000204" "34127856"}, // BADC
        {"16", "1", "1", "4660", "010300050001", "0110000500010212" "34"},
        {"16", "3", "100", "\"AB\"", "010300050003", "01100005000306" "414200000000"},
        {"1", "8", "1", "1", "010100050008", ""},              // a read function: nothing written
        // a single-write funccode of a two-register type writes both registers
        {"6", "2", "102", "2.5", "010300050002", "01100005000204" "40200000"},
        {"6", "1", "108", "70000", "010300050001", "01100005000204" "00011170"},
        // refused: nothing changes
        {"16", "3", "4", "7", "", ""},                         // no 32-bit order for 3 registers
        {"16", "124", "100", "\"AB\"", "", ""},                // over 123 registers
        {"16", "0", "1", "1", "", ""},
        {"16", "1", "32", "1.5", "", ""},                      // one register of a float
        {"6", "1", "114", "1.25", "", ""},                     // 114 has no register encoding
        {"6", "1", "1", "\"abc\"", "", ""},
        {"6", "1", "1", "70000", "", ""},
        {"6", "1", "1", "1e999999", "", ""},
        {"6", "1", "1", "99999999999999999999999999", "", ""},
        {"6", "1", "1", "\"1\\u00002\"", "", ""},
        {"5", "1", "1", "\"on\"", "", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(rtu_cmd(c.fc, c.len, c.dtype, c.value));
        const std::string read_before = wire(rtu->query_frame, TYPE_RTU);
        const std::string write_before = wire(rtu->write_frame, TYPE_RTU);
        const int pending_before = rtu->write_pending, count_before = rtu->query_count;
        dispatch_ctx ctx;
        cmd_entry *got = command_dispatch(list, rtu_cmd(c.fc, c.len, c.dtype, c.value).c_str(), &ctx);
        if (!c.read[0]) {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(ctx.refused_id, "Command_MBRTUCust");
            EXPECT_EQ(wire(rtu->query_frame, TYPE_RTU), read_before);
            EXPECT_EQ(wire(rtu->write_frame, TYPE_RTU), write_before);
            EXPECT_EQ(rtu->write_pending, pending_before);
            EXPECT_EQ(rtu->query_count, count_before);
            continue;
        }
        ASSERT_EQ(got, rtu);
        EXPECT_EQ(ctx.refused_id, "");
        EXPECT_EQ(wire(rtu->query_frame, TYPE_RTU), c.read);
        EXPECT_EQ(rtu->write_pending, c.write[0] ? 1 : 0);
        if (c.write[0]) {
            EXPECT_EQ(wire(rtu->write_frame, TYPE_RTU), c.write);
        }
    }
    // the device is reached through the serial bridge
    EXPECT_STREQ(rtu->ip, "127.0.0.1");
    EXPECT_EQ(rtu->port, 4101);
    EXPECT_EQ(rtu->mask, -1);
}

// The value is written whole under data_type, in the order that type is
// read, whatever encode_type says; the entry's value is what the device
// then holds, as a read by the type gives it, and the entry takes no
// ENCODE for its reply.
TEST_F(Custom, WriteIgnoresEncodeType) {
    struct {
        const char *fc, *len, *dtype, *encode, *value;
        const char *write, *written;
    } cases[] = {
        {"16", "2", "32", "32", "1.5", "01100005000204" "3FC00000", "1.500000"},
        {"16", "2", "35", "35", "1.5", "01100005000204" "00003FC0", "1.500000"},
        {"16", "2", "4", "4", "70000", "01100005000204" "00011170", "70000"},
        {"16", "2", "7", "7", "70000", "01100005000204" "11700001", "70000"},
        {"16", "2", "8", "8", "70000", "01100005000204" "00011170", "70000"},
        {"16", "2", "8", "4", "4294967295", "01100005000204" "FFFFFFFF", "4294967295"},
        {"16", "2", "4", "255", "4294967295", "01100005000204" "FFFFFFFF", "-1"},
        {"16", "2", "32", "255", "0.1", "01100005000204" "3DCCCCCD", "0.100000"},
        {"6", "1", "0", "32", "-5", "01060005FFFB", "-5"},
        {"16", "2", "100", "106", "\"AB\"", "01100005000204" "41420000", "[ 65, 66, 0, 0 ]"},
    };
    for (auto &c : cases) {
        const std::string cmd = rtu_cmd(c.fc, c.len, c.dtype, c.value, "Command_MBRTUCust", c.encode);
        SCOPED_TRACE(cmd);
        ASSERT_EQ(run(cmd), rtu);
        EXPECT_EQ(rtu->write_pending, 1);
        EXPECT_EQ(wire(rtu->write_frame, TYPE_RTU), c.write);
        EXPECT_STREQ(rtu->query_value, c.written);
        EXPECT_EQ(rtu->encode, DT_ENCODE_NONE);
    }
    // a read keeps its encode_type for the report of its answer
    ASSERT_EQ(run(rtu_cmd("3", "2", "32", nullptr, "Command_MBRTUCust", "0")), rtu);
    EXPECT_EQ(rtu->encode, 0);
}

// An answer as the device sends it, from its wire text without checksum:
// RTU hex, or ASCII ":" and hex characters.
rtu_frame rtu_answer(const std::string &hex) {
    const std::vector<uint8_t> b = unhex(hex.c_str());
    rtu_frame f{};
    f.addr = b[0];
    f.funccode = b[1];
    std::copy(b.begin() + 2, b.end(), f.data);
    f.length = static_cast<int32_t>(b.size()) + 2;
    return f;
}

ascii_frame ascii_answer(const std::string &text) {
    ascii_frame f{};
    f.start = ':';
    memcpy(f.addr, text.data() + 1, 2);
    memcpy(f.funccode, text.data() + 3, 2);
    memcpy(f.data, text.data() + 5, text.size() - 5);
    f.length = static_cast<int32_t>(text.size() - 5);
    return f;
}

// The reply to a write, once the device has answered it, is the value a
// read of what was written gives: the entry then reads the same coils or
// registers (the device's answer to that read given here) and must report
// the same text. A single write is answered by its echo, with the address
// before the value; a multiple write by its address and quantity.
TEST_F(Custom, WriteReplyIsTheReadOfWhatWasWritten) {
    struct {
        const char *id, *fc, *len, *dtype, *value;
        const char *read; // the device's answer to the read, after the unit and function code
        const char *reply;
    } cases[] = {
        {"Command_MBRTUCust", "6", "1", "100", "\"AB\"", "024142", "[ 65, 66 ]"},
        {"Command_MBRTUCust", "6", "1", "1", "65535", "02FFFF", "65535"},
        {"Command_MBRTUCust", "16", "2", "100", "\"AB\"", "0441420000", "[ 65, 66, 0, 0 ]"},
        // a coil is on or off, whatever the value was
        {"Command_MBRTUCust", "5", "1", "1", "true", "0101", "1"},
        {"Command_MBRTUCust", "5", "1", "0", "65535", "0101", "1"},
        {"Command_MBRTUCust", "5", "1", "101", "-5", "0100", "0"},
        {"Command_MBRTUCust", "5", "1", "107", "5", "0101", "1"},
        // two coils for a two-register type (FC15), read as their state byte
        {"Command_MBRTUCust", "5", "2", "4", "3", "0103", "3"},
        {"Command_MBRTUCust", "5", "2", "9", "-2", "0102", "2"},
        {"Command_MBRTUCust", "5", "2", "32", "3", "0103", "0.000000"},
        {"Command_MBRTUCust", "5", "2", "33", "1", "0101", "0.000000"},
        // ASCII raw bytes show the answer's hex characters
        {"Command_MBASCIICust", "06", "1", "100", "\"AB\"", "024142", "[ 52, 49, 52, 50 ]"},
        {"Command_MBASCIICust", "05", "1", "1", "1", "0101", "1"},
    };
    for (auto &c : cases) {
        const std::string cmd = rtu_cmd(c.fc, c.len, c.dtype, c.value, c.id);
        SCOPED_TRACE(cmd);
        const bool ascii_line = strcmp(c.id, "Command_MBASCIICust") == 0;
        cmd_entry *e = ascii_line ? ascii : rtu;
        ASSERT_EQ(run(cmd), e);
        ASSERT_EQ(e->write_pending, 1);
        const int type = ascii_line ? TYPE_ASCII : TYPE_RTU;
        const int kind = ascii_line ? QK_ASCII : QK_RTU;
        // the device's answer to the write: its first six bytes
        const std::string write = wire(e->write_frame, type).substr(0, ascii_line ? 13 : 12);
        const std::string read = wire(e->query_frame, type).substr(0, ascii_line ? 5 : 4) + c.read;
        const rtu_frame rw = rtu_answer(write), rr = rtu_answer(read);
        const ascii_frame aw = ascii_answer(write), ar = ascii_answer(read);
        process_query_result(e, c.id, kind, ascii_line ? static_cast<const void *>(&aw) : &rw, 0, 0, 6);
        EXPECT_STREQ(e->query_value, c.reply);
        process_query_result(e, c.id, kind, ascii_line ? static_cast<const void *>(&ar) : &rr, 0, 0, 6);
        EXPECT_STREQ(e->query_value, c.reply);
    }
}

TEST_F(Custom, RefusedBeforeAnythingChanges) {
    ASSERT_EQ(run(rtu_cmd("6", "1", "1", "513")), rtu);
    const std::string before = wire(rtu->query_frame, TYPE_RTU);
    LogCapture log(3);
    EXPECT_EQ(run(rtu_cmd("7", "1", "1", "9")), nullptr);   // unsupported function code
    EXPECT_EQ(run(R"({"id":"Command_MBRTUCust","deviceId":"1","addrstart":"5"})"), nullptr);
    EXPECT_EQ(wire(rtu->query_frame, TYPE_RTU), before);
    EXPECT_EQ(rtu->write_pending, 1);
    EXPECT_NE(log.text().find("parse funccode error"), std::string::npos);
    // a serial that names no channel's end-point
    std::string other = rtu_cmd("3", "1", "1", nullptr);
    other.replace(other.find("port1"), 5, "port2");
    EXPECT_EQ(run(other), nullptr);
}

TEST_F(Custom, TcpTargetAndTransactionId) {
    const std::string remote = R"({"id":"Command_MBTCPCust","deviceId":"9","funccode":"6","addrstart":"1",)"
                               R"("length":"1","serial":"remote","data_type":"1","encode_type":"255",)"
                               R"("ip":"10.1.2.3","port":"1502","value":258})";
    ASSERT_EQ(run(remote), tcp);
    EXPECT_EQ(wire(tcp->query_frame, TYPE_TCP), "000100000006" "09030001" "0001");
    EXPECT_EQ(wire(tcp->write_frame, TYPE_TCP), "000100000006" "09060001" "0102");
    EXPECT_STREQ(tcp->ip, "10.1.2.3");
    EXPECT_EQ(tcp->port, 1502);
    ASSERT_EQ(run(remote), tcp);
    EXPECT_EQ(wire(tcp->query_frame, TYPE_TCP).substr(0, 4), "0002");
    // a serial port named in the bridge map wins over ip and port
    std::string bridged = remote;
    bridged.replace(bridged.find("remote"), 6, "port1");
    ASSERT_EQ(run(bridged), nullptr); // no TCP custom end-point on port1
    set_serial(tcp, "port1");
    ASSERT_EQ(run(bridged), tcp);
    EXPECT_STREQ(tcp->ip, "127.0.0.1");
    EXPECT_EQ(tcp->port, 4101);
    // FC16 MBAP length counts the data
    std::string fc16 = remote;
    fc16.replace(fc16.find(R"("funccode":"6")"), 14, R"("funccode":"16")");
    fc16.replace(fc16.find(R"("length":"1")"), 12, R"("length":"2")");
    fc16.replace(fc16.find(R"("data_type":"1")"), 15, R"("data_type":"8")");
    set_serial(tcp, "remote");
    ASSERT_EQ(run(fc16), tcp);
    EXPECT_EQ(wire(tcp->write_frame, TYPE_TCP).substr(4), "0000000B" "09100001000204" "00000102");
}

TEST_F(Custom, AsciiFunctionCodeInHex) {
    std::string cmd = rtu_cmd("10", "2", "8", "65539", "Command_MBASCIICust");
    ASSERT_EQ(run(cmd), ascii);
    EXPECT_EQ(wire(ascii->query_frame, TYPE_ASCII), ":010300050002");
    EXPECT_EQ(wire(ascii->write_frame, TYPE_ASCII), ":01100005000204" "00010003");
    EXPECT_EQ(ascii->write_pending, 1);
    ASSERT_EQ(run(rtu_cmd("06", "1", "1", "255", "Command_MBASCIICust")), ascii);
    EXPECT_EQ(wire(ascii->write_frame, TYPE_ASCII), ":0106000500FF");
    // 61 registers fill an ASCII frame; 62 do not fit: refused
    ASSERT_EQ(run(rtu_cmd("10", "61", "100", "\"x\"", "Command_MBASCIICust")), ascii);
    EXPECT_EQ(ascii->write_pending, 1);
    ascii->write_pending = 0;
    ASSERT_EQ(run(rtu_cmd("10", "62", "100", "\"x\"", "Command_MBASCIICust")), nullptr);
    EXPECT_EQ(ascii->write_pending, 0);
}

TEST_F(Custom, RawBytesByJsonType) {
    struct {
        const char *value;
        const char *bytes; // hex, or null when refused
    } cases[] = {
        {"\"HELLO\"", "48454C4C4F"},
        {"258", "02010000"},
        {"[65, \"BC\", 1.5, 323]", "41424343"},
        {"true", nullptr},
        {"null", nullptr},
        {"[1, null]", nullptr},
    };
    for (auto &c : cases) {
        std::string cmd = std::string(R"({"id":"Command_RAW","serial":"remote","ip":"x","port":"1","value":)") +
                          c.value + "}";
        cmd_entry *e = run(cmd);
        if (!c.bytes) {
            EXPECT_EQ(e, nullptr) << c.value;
            continue;
        }
        ASSERT_EQ(e, raw) << c.value;
        EXPECT_EQ(hex(raw->query_raw, raw->query_raw_len), c.bytes) << c.value;
        EXPECT_EQ(raw->write_pending, 0);
    }
    EXPECT_EQ(run(R"({"id":"Command_RAW","serial":"remote","value":"x"})"), nullptr); // no ip
    std::string long_value = R"({"id":"Command_RAW","serial":"port1","value":")" + std::string(256, 'x') + "\"}";
    EXPECT_EQ(run(long_value), nullptr);
}

// ------------------------------------------------------ end-point writes

std::string ep(const char *name, const char *type, int fc, const char *len, int dtype) {
    char fcs[8], dts[8];
    snprintf(fcs, sizeof fcs, "%02d", fc);
    snprintf(dts, sizeof dts, "%d", dtype);
    const std::pair<const char *, std::string> tags[] = {
        {"TYPE", type},        {"DEVICEID", "1"},  {"FUNCCODE", fcs}, {"ADDRSTART", "7"},
        {"DATALENGTH", len},   {"SERIAL", strcmp(type, "TCP") ? "port1" : "remote"},
        {"IP", "127.0.0.1"},   {"PORT", "502"},    {"DATATYPE", dts}, {"ENCODE", "255"},
        {"SUBSCRIBE", "on"},   {"POLL", "off"},
    };
    std::string s = std::string("<\"") + name + "\">\n";
    for (auto &t : tags)
        s += std::string("\t<") + t.first + " type=\"STRING\">\"" + t.second + "\"</" + t.first + ">\n";
    return s + "</\"" + name + "\">\n";
}

class Writes : public ::testing::Test {
  protected:
    cmd_list list = cmd_list_new();
    void SetUp() override {
        std::string xml = "<?xml version=\"1.11\" encoding=\"UTF-8\"?>\n<GLOBAL>\n<XML>\n" + ep("t_u16", "TCP", 3, "1", 1) +
                          ep("t_i32", "TCP", 3, "2", 4) + ep("t_f32", "TCP", 3, "2", 35) +
                          ep("t_coil", "TCP", 1, "1", 1) + ep("t_input", "TCP", 4, "1", 1) +
                          ep("r_u16", "RTU", 3, "1", 1) + ep("r_coils", "RTU", 15, "10", 1) +
                          ep("r_f32", "RTU", 3, "2", 32) + ep("r_four", "RTU", 3, "4", 20) +
                          ep("a_u16", "ASCII", 3, "1", 1) + ep("a_coil", "ASCII", 1, "1", 1) +
                          ep("t_noread", "TCP", 7, "1", 1) + ep("t_f102", "TCP", 3, "2", 102) +
                          ep("t_i108", "TCP", 3, "2", 108) + ep("t_d114", "TCP", 3, "1", 114) +
                          ep("t_f104", "TCP", 3, "1", 104) + ep("t_coil32", "TCP", 1, "2", 4) +
                          ep("t_coilf", "TCP", 2, "2", 35) + ep("t_fc16", "TCP", 16, "1", 1) +
                          ep("t_fc16x2", "TCP", 16, "2", 1) + ep("t_coil64", "TCP", 15, "64", 35) +
                          "</XML>\n</GLOBAL>\n";
        ASSERT_GT(endpoint_xml_load_buffer(xml.data(), xml.size(), list, 0, 255), 0);
    }
    void TearDown() override { cmd_list_free(list); }
};

TEST_F(Writes, EachFunctionCodeAndDataType) {
    struct {
        const char *name, *value;
        int type;
        const char *write; // "" when refused
    } cases[] = {
        {"t_u16", "513", TYPE_TCP, "000000000006" "01060007" "0201"},
        {"t_u16", "true", TYPE_TCP, "000000000006" "01060007" "0001"},
        {"t_i32", "-2", TYPE_TCP, "00000000000B" "01100007000204" "FFFFFFFE"},
        {"t_f32", "1.5", TYPE_TCP, "00000000000B" "01100007000204" "00003FC0"},
        {"t_f32", "\"2.5\"", TYPE_TCP, "00000000000B" "01100007000204" "00004020"},
        {"t_coil", "1", TYPE_TCP, "000000000006" "01050007" "FF00"},
        {"t_coil", "0", TYPE_TCP, "000000000006" "01050007" "0000"},
        {"t_input", "9", TYPE_TCP, "000000000006" "01060007" "0009"},
        {"r_u16", "65535", TYPE_RTU, "01060007FFFF"},
        {"r_coils", "5", TYPE_RTU, "010F0007000A02" "0500"},
        {"r_coils", "1023", TYPE_RTU, "010F0007000A02" "FF03"},
        {"r_f32", "-1", TYPE_RTU, "01100007000204" "BF800000"},
        {"r_four", "1.5", TYPE_RTU, ""},                // four registers: no encoding
        {"a_u16", "4660", TYPE_ASCII, ":010600071234"},
        {"a_coil", "3", TYPE_ASCII, ":01050007FF00"},
        {"t_noread", "1", TYPE_TCP, ""},                // no write function
        // two-register types of the 100 range: FC16 with both registers
        {"t_f102", "2.5", TYPE_TCP, "00000000000B" "01100007000204" "40200000"},
        {"t_i108", "70000", TYPE_TCP, "00000000000B" "01100007000204" "00011170"},
        {"t_f104", "-1.5", TYPE_TCP, "00000000000B" "01100007000204" "0000BFC0"}, // DATALENGTH 1 too
        {"t_d114", "1.25", TYPE_TCP, ""},               // no register encoding
        // two-register types on a coil FUNCCODE: FC15 of two coils, bit i to coil i
        {"t_coil32", "6", TYPE_TCP, "000000000008" "010F0007000201" "02"},
        {"t_coil32", "-1", TYPE_TCP, "000000000008" "010F0007000201" "03"},
        {"t_coilf", "3", TYPE_TCP, "000000000008" "010F0007000201" "03"},
        {"t_coilf", "1.5", TYPE_TCP, ""},               // coils take whole numbers only
        {"t_coilf", "1e30", TYPE_TCP, ""},              // whole, but beyond 64 bits
        {"t_coilf", "-1e30", TYPE_TCP, ""},
        // 64 coils hold a signed 64-bit value: -2^63 is built, 2^63 is not
        {"t_coil64", "-9223372036854775808", TYPE_TCP, "00000000000F" "010F0007004008" "0000000000000080"},
        {"t_coil64", "9223372036854775808", TYPE_TCP, ""},
        {"t_coil64", "9223372036854774784", TYPE_TCP, "00000000000F" "010F0007004008" "00FCFFFFFFFFFF7F"},
        // FUNCCODE 16: its DATALENGTH of registers, which must fit the type
        {"t_fc16", "258", TYPE_TCP, "000000000009" "01100007000102" "0102"},
        {"t_fc16x2", "258", TYPE_TCP, ""},
        // values an int16 register cannot hold
        {"t_u16", "\"abc\"", TYPE_TCP, ""},
        {"t_u16", "2.5", TYPE_TCP, ""},
        {"t_u16", "1e999999", TYPE_TCP, ""},
        {"t_u16", "99999999999999999999999999", TYPE_TCP, ""},
        {"t_u16", "\"1\\u00002\"", TYPE_TCP, ""},
        {"t_u16", "\"\xff\"", TYPE_TCP, ""},
        {"t_u16", "65536", TYPE_TCP, ""},
        {"t_coil", "\"abc\"", TYPE_TCP, ""},
        {"r_coils", "\"x\"", TYPE_RTU, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        cmd_entry *e = cmd_list_find(list, c.name);
        ASSERT_NE(e, nullptr);
        const std::string before = wire(e->write_frame, c.type);
        e->write_pending = 0;
        std::string cmd = std::string(R"({"id":")") + c.name + R"(","value":)" + c.value + "}";
        // a refused write hands nothing back to be polled
        dispatch_ctx ctx;
        EXPECT_EQ(command_dispatch(list, cmd.c_str(), &ctx), c.write[0] ? e : nullptr);
        EXPECT_EQ(ctx.refused_id, c.write[0] ? "" : c.name);
        EXPECT_EQ(e->write_pending, c.write[0] ? 1 : 0);
        EXPECT_EQ(wire(e->write_frame, c.type), c.write[0] ? std::string(c.write) : before);
    }
    // 2^63 reaches the encoding (a float type holds it) and is refused there
    LogCapture log(3);
    EXPECT_EQ(command_dispatch(list, R"({"id":"t_coil64","value":9223372036854775808})"), nullptr);
    EXPECT_NE(log.text().find("Write type error, ignore."), std::string::npos);
}

TEST_F(Writes, QuantityOutsideModbusLimitsIsRefused) {
    cmd_entry *e = cmd_list_find(list, "r_coils");
    for (int n : {0, 1969}) {
        e->datalength = n;
        EXPECT_EQ(endpoint_write_fill(e, "1"), -1) << n;
    }
    e->datalength = 1968;
    EXPECT_EQ(endpoint_write_fill(e, "1"), 0);
    EXPECT_EQ(e->write_frame.rtu.length, 9 + 246);
    cmd_entry *r = cmd_list_find(list, "r_f32");
    r->datatype = 100;
    for (int n : {0, 124}) {
        r->datalength = n;
        EXPECT_EQ(endpoint_write_fill(r, "abc"), -1) << n;
    }
    r->datalength = 123;
    EXPECT_EQ(endpoint_write_fill(r, "abc"), 0);
    EXPECT_EQ(r->write_frame.rtu.length, 9 + 246);
    EXPECT_EQ(r->write_frame.rtu.data[5 + 3], 0); // zero-padded past the text
}

TEST_F(Writes, BitWriteFoldsTheCachedRegister) {
    cmd_entry *bit = cmd_list_find(list, "r_u16");
    cmd_entry *reg = cmd_list_find(list, "t_input");
    reg->type = TYPE_RTU;
    reg->write_frame.rtu.data[2] = 0;
    reg->write_frame.rtu.data[3] = 1; // one register
    reg->mask = 0x04;
    bit->trigger = reg;
    // nothing read yet: refused, no write pending
    EXPECT_EQ(command_dispatch(list, R"({"id":"r_u16","value":0})"), nullptr);
    EXPECT_EQ(bit->write_pending, 0);
    const uint8_t answer[] = {0x12, 0x37};
    set_query_raw(reg, answer, 2);
    EXPECT_EQ(command_dispatch(list, R"({"id":"r_u16","value":0})"), bit);
    EXPECT_EQ(wire(bit->write_frame, TYPE_RTU), "010600071233");
    const uint8_t cleared[] = {0x12, 0x30};
    set_query_raw(reg, cleared, 2);
    EXPECT_EQ(command_dispatch(list, R"({"id":"r_u16","value":1})"), bit);
    EXPECT_EQ(wire(bit->write_frame, TYPE_RTU), "010600071234");
    bit->trigger = nullptr;
}

} // namespace
