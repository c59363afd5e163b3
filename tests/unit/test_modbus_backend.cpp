/*
 * Runs the same checks over the RTU, ASCII and TCP framings through their shared modbus_backend
 * interface. A request record is built and read back field by field, an answer PDU is wrapped into
 * a wire frame, validated against that request and parsed into a modbus_answer, and the request is
 * then rewritten in place. Input too large for a record, or an answer whose byte count claims more
 * than arrived, must be refused without changing the record. A last test checks which device types
 * have a Modbus backend and which framing carries each type's requests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/cmd_entry.h"
#include "core/frames.h"

namespace {

// Both loop tests walk this table, so a framing added here is checked by each of them.
const modbus_backend *const all[] = {&rtu_backend, &ascii_backend, &tcp_backend};

// Each framing reads back what it built, and an answer it wraps for a
// request passes that request's validation with its data intact.
TEST(ModbusBackend, RequestAndAnswerRoundTrip) {
    for (const modbus_backend *b : all) {
        SCOPED_TRACE(b->dump_key);
        frame_block req;
        // The register address 0x0102 is read back below as data bytes 0 and 1, high byte first,
        // whatever the framing.
        b->read_request(req, 17, FC_READ_HOLDING_REGISTERS, 0x0102, 2, 7);
        EXPECT_EQ(17, b->unit(req));
        EXPECT_EQ(FC_READ_HOLDING_REGISTERS, b->function(req));
        EXPECT_EQ(0x01, b->data_byte(req, 0));
        EXPECT_EQ(0x02, b->data_byte(req, 1));
        uint8_t wire[1500] = {};
        // build works on a copy, so req stays as read_request left it for the wrap and validate
        // calls that follow.
        frame_block copy = req;
        EXPECT_GT(b->build(wire, copy), 0);

        // Function code, byte count 4, then four data bytes: a.n must come back as 4 and a.data
        // must match pdu from offset 2.
        const uint8_t pdu[] = {FC_READ_HOLDING_REGISTERS, 4, 0xDE, 0xAD, 0xBE, 0xEF};
        int n = b->wrap(req, pdu, int(sizeof pdu), wire);
        ASSERT_GT(n, 0);
        // A framing may leave complete null; only where it is set must it accept the frame that
        // wrap just produced.
        if (b->complete) {
            EXPECT_TRUE(b->complete(wire, n));
        }
        frame_block ans{};
        ASSERT_EQ(0, b->validate(wire, n, &ans, req));
        modbus_answer a;
        b->answer(&ans, a);
        EXPECT_FALSE(a.bad);
        EXPECT_EQ(FC_READ_HOLDING_REGISTERS, a.fc);
        ASSERT_EQ(4, a.n);
        EXPECT_EQ(0, memcmp(a.data, pdu + 2, 4));
        uint8_t mid[2] = {};
        // Offset 1, length 2 within the four kept bytes DE AD BE EF selects AD and BE; at offset 3
        // the second byte would be the fifth, so the call below fails.
        ASSERT_TRUE(b->kept_bytes(a.kept, a.kept_n, 1, 2, mid));
        EXPECT_EQ(0xAD, mid[0]);
        EXPECT_EQ(0xBE, mid[1]);
        EXPECT_FALSE(b->kept_bytes(a.kept, a.kept_n, 3, 2, mid)); // past the data

        b->set_function(req, FC_WRITE_SINGLE_REGISTER);
        EXPECT_EQ(FC_WRITE_SINGLE_REGISTER, b->function(req));
        const uint8_t write[] = {0x01, 0x02, 0x00, 0x2A};
        // set_pdu replaces the function and data of the record in place; the unit (17) must
        // survive and data byte 3 must be the last write byte, 0x2A.
        ASSERT_TRUE(b->set_pdu(req, FC_WRITE_SINGLE_REGISTER, write, 4));
        EXPECT_EQ(17, b->unit(req)); // the header stays
        EXPECT_EQ(0x2A, b->data_byte(req, 3));
    }
}

// What does not fit a record is refused, never truncated.
TEST(ModbusBackend, RefusesWhatDoesNotFit) {
    // 300 bytes is more than any framing's record holds, so both wrap and set_pdu must refuse it.
    std::vector<uint8_t> big(300, 0);
    big[0] = FC_READ_HOLDING_REGISTERS;
    for (const modbus_backend *b : all) {
        SCOPED_TRACE(b->dump_key);
        frame_block req;
        b->read_request(req, 1, FC_READ_HOLDING_REGISTERS, 0, 1, 0);
        uint8_t wire[1500];
        EXPECT_EQ(-1, b->wrap(req, big.data(), int(big.size()), wire));
        // A byte copy of the record, so the failed set_pdu can be shown to leave every byte
        // unchanged.
        frame_block before = req;
        EXPECT_FALSE(b->set_pdu(req, FC_WRITE_MULTIPLE_REGISTERS, big.data(), int(big.size())));
        EXPECT_EQ(0, memcmp(&before, &req, sizeof req));
        // A read whose byte count passes its data.
        const uint8_t pdu[] = {FC_READ_HOLDING_REGISTERS, 2, 0x00, 0x05};
        int n = b->wrap(req, pdu, int(sizeof pdu), wire);
        frame_block ans{};
        ASSERT_EQ(0, b->validate(wire, n, &ans, req));
        // The count claims 9 bytes where 2 came.
        if (b == &rtu_backend) {
            ans.rtu.data[0] = 9;
        } else if (b == &tcp_backend) {
            ans.tcp.data[0] = 9;
        } else {
            memcpy(ans.ascii.data, "09", 2);
        }
        modbus_answer a;
        b->answer(&ans, a);
        EXPECT_TRUE(a.bad);
    }
}

// Only RTU, ASCII and TCP have a Modbus backend; frame_backend_of instead returns a reference for
// every type shown, with BLE mapped to RTU framing.
TEST(ModbusBackend, LookupByType) {
    EXPECT_EQ(&rtu_backend, modbus_backend_of(TYPE_RTU));
    EXPECT_EQ(&ascii_backend, modbus_backend_of(TYPE_ASCII));
    EXPECT_EQ(&tcp_backend, modbus_backend_of(TYPE_TCP));
    for (int type : {TYPE_RAW, TYPE_CUST, TYPE_SNMP, TYPE_BLE, TYPE_META})
        EXPECT_EQ(nullptr, modbus_backend_of(type)) << type;
    EXPECT_EQ(&rtu_backend, &frame_backend_of(TYPE_BLE)); // BLE requests are RTU frames
    EXPECT_EQ(&tcp_backend, &frame_backend_of(TYPE_TCP));
}

} // namespace
