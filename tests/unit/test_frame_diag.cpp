// BLE command lines and Modbus frame dumps, including frames whose own
// counts point past their record.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/frame_diag.h"
#include "tests/unit/test_util.h"

namespace {

// The command line each BLE test expects up to the hex payload; the entry's serial string appears
// after -i and its ip string after -b.
const char PREFIX[] = "/usr/bin/gatttool -i hci0 -b AA:BB:CC:DD:EE:FF --char-write-req -a 0x001e -n ";

// Owns one cmd_entry for the length of a test. The destructor frees the entry's strings and then
// the entry itself. Copying is deleted so that no two owners free the same entry.
struct Entry {
    cmd_entry *e;
    Entry(const char *serial, const char *ip) {
        // Across the tests only the serial and ip strings vary; every other argument is the same
        // each time.
        e = cmd_entry_build("ble1", "none", TYPE_BLE, serial, ip, 0, "none", 0, 1, 0, 0, 1, 255, "1.0", -1, "on",
                            "on", "public", "public");
    }
    ~Entry() {
        cmd_entry_free_strings(e);
        free(e);
    }
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;
};

// Zeroes the record, then sets address, function code and data. Length counts the bytes on the
// wire: data plus address, function code and the two CRC bytes, so {0,0,0,1} gives 8.
void set_rtu(rtu_frame &f, uint8_t addr, uint8_t fc, std::vector<uint8_t> data) {
    memset(&f, 0, sizeof f);
    f.addr = addr;
    f.funccode = fc;
    if (!data.empty())
        memcpy(f.data, data.data(), data.size());
    f.length = static_cast<int32_t>(data.size()) + 4;
}

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(BleWrite, CommandLineCarriesTheRequestWithItsCrc) {
    Entry x("hci0", "AA:BB:CC:DD:EE:FF");
    set_rtu(x.e->query_frame.rtu, 1, 3, {0, 0, 0, 1});
    set_rtu(x.e->write_frame.rtu, 1, 6, {0, 0, 0, 3});
    // The hex after the prefix is the request as sent, CRC included: 01 03 00 00 00 01 followed by
    // 84 0A.
    EXPECT_EQ(ble_cmdline(x.e), std::string(PREFIX) + "010300000001840A");
    // A pending write sends the write request, not the read.
    x.e->write_pending = 1;
    EXPECT_EQ(ble_cmdline(x.e), std::string(PREFIX) + "010600000003C9CB");

    LogCapture log;
    // The test expects ble_write to return -1 and leave write_pending set. It also expects the log
    // to hold both the spaced hex of the write request and the full command line.
    EXPECT_EQ(ble_write(x.e, 3000, 0), -1);
    EXPECT_EQ(x.e->write_pending, 1);
    EXPECT_NE(log.text().find("01 06 00 00 00 03 C9 CB"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(std::string(PREFIX) + "010600000003C9CB\n"), std::string::npos) << log.text();
}

TEST(BleWrite, LongLinesAreCutAndBadFramesRefused) {
    std::string adapter(300, 'a');
    Entry x(adapter.c_str(), "AA:BB:CC:DD:EE:FF");
    // A 300-character adapter name pushes the line past its limit from the front. A 255-byte
    // request pushes it past from the back. Either way the line comes out exactly BLE_CMDLINE_MAX
    // long.
    set_rtu(x.e->query_frame.rtu, 1, 16, std::vector<uint8_t>(250, 0x11));
    std::string line = ble_cmdline(x.e);
    EXPECT_EQ(line.size(), size_t(BLE_CMDLINE_MAX));
    EXPECT_EQ(line.compare(0, 24, "/usr/bin/gatttool -i aaa"), 0);

    Entry y("hci0", "AA:BB:CC:DD:EE:FF");
    set_rtu(y.e->query_frame.rtu, 1, 16, std::vector<uint8_t>(255, 0x22));
    line = ble_cmdline(y.e);
    EXPECT_EQ(line.size(), size_t(BLE_CMDLINE_MAX));
    EXPECT_TRUE(ends_with(line, "2222")) << line;

    // Each of these is outside the 4..259 range that set_rtu can produce: empty, shorter than the
    // head and CRC, one past 255 data bytes, negative, and huge. The command line comes back empty
    // and the write is refused.
    for (int32_t bad : {0, 3, 260, -1, 1 << 30}) {
        y.e->query_frame.rtu.length = bad;
        EXPECT_EQ(ble_cmdline(y.e), "") << bad;
        EXPECT_EQ(ble_write(y.e, 0, 0), -1);
    }
    EXPECT_EQ(ble_cmdline(nullptr), "");
    EXPECT_EQ(ble_write(nullptr, 0, 0), -1);
}

// Array member of the dumped object's body, as ints.
std::vector<int> ints(const std::string &json, const char *top, const char *key) {
    std::vector<int> out;
    json_object *root = json_tokener_parse(json.c_str());
    json_object *body, *arr;
    // A failed parse or a missing key leaves the vector empty. A value that is not an array gives
    // one element, so response_length can be compared as a one-element vector.
    if (root && json_object_object_get_ex(root, top, &body) && json_object_object_get_ex(body, key, &arr)) {
        if (json_object_get_type(arr) == json_type_array) {
            for (size_t i = 0; i < json_object_array_length(arr); i++)
                out.push_back(json_object_get_int(json_object_array_get_idx(arr, i)));
        } else {
            out.push_back(json_object_get_int(arr));
        }
    }
    json_object_put(root);
    return out;
}

TEST(FrameDump, RtuLayout) {
    frame_block f;
    set_rtu(f.rtu, 1, 3, {2, 0, 7});
    f.rtu.crc[0] = 0xAB;
    f.rtu.crc[1] = 0xCD;
    // The CRC bytes are dumped as they stand in the record, not computed again: 0xAB and 0xCD
    // print as 171 and 205.
    EXPECT_EQ(modbus_frame_json(TYPE_RTU, &f),
              R"({"MODBUSRTU":{"addr":1,"funccode":3,"data":[2,0,7],"crc":[171,205]}})");
}

TEST(FrameDump, AsciiLayoutWithHighCharacters) {
    frame_block f;
    memset(&f, 0, sizeof f);
    f.ascii.start = ':';
    memcpy(f.ascii.addr, "01", 2);
    memcpy(f.ascii.funccode, "03", 2);
    f.ascii.data[0] = 'A';
    f.ascii.data[1] = static_cast<char>(0xC3);
    f.ascii.length = 2;
    memcpy(f.ascii.lrc, "F0", 2);
    memcpy(f.ascii.end, "\r\n", 2);
    // Every ASCII character is dumped as its unsigned code, so the high byte 0xC3 shows as 195
    // rather than a negative number. Only length, here 2, data characters are listed.
    EXPECT_EQ(modbus_frame_json(TYPE_ASCII, &f),
              R"({"MODBUSASCII":{"start":58,"addr":[48,49],"funccode":[48,51],"data":[65,195],)"
              R"("lrc":[70,48],"end":[13,10]}})");
}

TEST(FrameDump, TcpLayout) {
    frame_block f;
    memset(&f, 0, sizeof f);
    f.tcp.transaction_id[1] = 9;
    f.tcp.length[0] = 1; // the data count is byte 5 alone
    f.tcp.length[1] = 5;
    f.tcp.unit_id = 1;
    f.tcp.funccode = 3;
    f.tcp.data[0] = 2;
    f.tcp.data[1] = 0x12;
    f.tcp.data[2] = 0x34;
    f.tcp.data[3] = 0x99; // past the count: not dumped
    // response_length is the two length bytes read high byte first: 1 * 256 + 5 = 261. The data
    // count uses the low byte minus unit id and function code: 5 - 2 = 3.
    EXPECT_EQ(modbus_frame_json(TYPE_TCP, &f),
              R"({"MODBUSTCP":{"tranid":[0,9],"protoid":[0,0],"length":[1,5],"addr":1,"funccode":3,)"
              R"("data":[2,18,52],"response_length":261}})");
}

// Counts taken from the frame itself never reach past the record.
TEST(FrameDump, CountsAreClampedToTheRecord) {
    struct Case {
        int type;
        // Expected data counts: RTU is length - 4, kept within 0..255 (4 gives 0, 259 gives 255).
        // ASCII is length, kept within 0..256. TCP is the low byte - 2, kept within 0..253 (0x0105
        // gives 3, 0x0102 gives 0, 0xFFFF gives 253).
        int32_t count; // RTU length, ASCII length, or TCP header length (data from its low byte)
        size_t data;
    };
    const Case cases[] = {
        {TYPE_RTU, 4, 0},      {TYPE_RTU, 0, 0},       {TYPE_RTU, -100, 0},   {TYPE_RTU, 259, 255},
        {TYPE_RTU, 1 << 30, 255}, {TYPE_ASCII, 0, 0},  {TYPE_ASCII, -1, 0},   {TYPE_ASCII, 256, 256},
        {TYPE_ASCII, 70000, 256}, {TYPE_TCP, 0, 0},    {TYPE_TCP, 2, 0},      {TYPE_TCP, 255, 253},
        {TYPE_TCP, 0x0102, 0}, {TYPE_TCP, 0x0105, 3}, {TYPE_TCP, 0xFFFF, 253},
    };
    for (const Case &c : cases) {
        frame_block f;
        // With every byte set to 0x5A, only the count written below decides how much of the data
        // is dumped.
        memset(&f, 0x5A, sizeof f);
        const char *top = "MODBUSRTU";
        if (c.type == TYPE_RTU) {
            f.rtu.length = c.count;
        } else if (c.type == TYPE_ASCII) {
            f.ascii.length = c.count;
            top = "MODBUSASCII";
        } else {
            f.tcp.length[0] = static_cast<uint8_t>(c.count >> 8);
            f.tcp.length[1] = static_cast<uint8_t>(c.count);
            top = "MODBUSTCP";
        }
        std::string json = modbus_frame_json(c.type, &f);
        EXPECT_EQ(ints(json, top, "data").size(), c.data) << c.type << " " << c.count;
        if (c.type == TYPE_TCP) {
            // response_length carries the whole 16-bit header value unclamped: 0xFFFF is reported
            // as 65535 even though only 253 data bytes are dumped.
            EXPECT_EQ(ints(json, top, "response_length"), std::vector<int>{c.count});
        }
    }
}

// A valid dump logs one line, prefixed with out[ and the entry's name. A null frame, a null entry,
// TYPE_CUST or TYPE_BLE log nothing, and TYPE_SNMP yields an empty dump.
TEST(FrameDump, LogsOneLineAndNothingForOddInput) {
    Entry x("hci0", "AA");
    frame_block f;
    set_rtu(f.rtu, 1, 3, {});
    LogCapture log;
    dump_modbus_frame_json(TYPE_RTU, &f, x.e);
    EXPECT_EQ(log.text(), R"(out[ble1]:{"MODBUSRTU":{"addr":1,"funccode":3,"data":[],"crc":[0,0]}})");
    log.clear();
    dump_modbus_frame_json(TYPE_RTU, nullptr, x.e);
    dump_modbus_frame_json(TYPE_RTU, &f, nullptr);
    dump_modbus_frame_json(TYPE_CUST, &f, x.e);
    dump_modbus_frame_json(TYPE_BLE, &f, x.e);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(modbus_frame_json(TYPE_SNMP, &f), "");
}

} // namespace
