/*
 * Tests process_query_result by building reply frames in the RTU, TCP and ASCII framings, plus
 * text answers, and feeding them with a command entry made from a fresh list. Each test then
 * checks the return value, the fields stored on the entry (value, count, alive, raw data), the
 * reports drained from queue 1236 and the log text. SetUp resets the publish, savelog and report
 * configuration, removes the queue and sends logging to a file, so every test starts from the same
 * state. The final argument of process_query_result chooses the report kind (mostly 6), and the
 * one before it turns publishing on or off.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/publish.h"
#include "core/query_result.h"
#include "core/savelog.h"
#include "test_values_queue.h"
#include "test_values_helpers.h"

namespace {

// Builds an RTU reply from address 7 holding the bytes that follow the function code; the frame is
// zeroed first so unused data bytes read as 0. The length counts four bytes beyond that data, e.g.
// {2, 0xFF, 0x38} gives 7. The tests that send a too-large byte count rely on this length.
rtu_frame rtu_reply(int fc, std::vector<uint8_t> after_fc) {
    rtu_frame f;
    memset(&f, 0, sizeof f);
    f.addr = 7;
    f.funccode = static_cast<uint8_t>(fc);
    memcpy(f.data, after_fc.data(), after_fc.size());
    f.length = static_cast<int32_t>(after_fc.size()) + 4;
    return f;
}

// Builds a TCP reply for unit 7. recv_length adds eight header bytes to the data. length[1], the
// low byte of the header's length field, counts the unit id and function code as well, so three
// data bytes give 5.
tcp_frame tcp_reply(int fc, std::vector<uint8_t> after_fc) {
    tcp_frame f;
    memset(&f, 0, sizeof f);
    f.unit_id = 7;
    f.funccode = static_cast<uint8_t>(fc);
    memcpy(f.data, after_fc.data(), after_fc.size());
    f.recv_length = static_cast<int32_t>(after_fc.size()) + 8;
    f.length[1] = static_cast<uint8_t>(after_fc.size() + 2);
    return f;
}

// Builds an ASCII reply whose data is already hex text. length counts only the data characters,
// e.g. "02FF38" gives 6. The zeroed frame terminates the copied text, because strlen excludes the
// NUL.
ascii_frame ascii_reply(const char *fc, const char *after_fc) {
    ascii_frame f;
    memset(&f, 0, sizeof f);
    f.start = ':';
    memcpy(f.addr, "07", 2);
    memcpy(f.funccode, fc, 2);
    memcpy(f.data, after_fc, strlen(after_fc));
    f.length = static_cast<int32_t>(strlen(after_fc));
    return f;
}

class QueryResult : public ::testing::Test {
  protected:
    // Queue 1236 is the one published() drains, so removing it first discards reports left over
    // from earlier tests.
    void SetUp() override {
        vt::remove_queue(1236);
        vt::touch("/var/run/havrel.pid");
        publish_configure(publish_config{});
        publish_reset();
        savelog_configure(0, nullptr);
        report_configure(report_config{});
        vt::log_to_file();
        list = cmd_list_new();
    }
    // Resets the report configuration, since GroupModes and VerifyNeverAloneAndRawMode change it
    // and later tests expect the defaults.
    void TearDown() override {
        cmd_list_free(list);
        report_configure(report_config{});
    }
    cmd_entry *make(vt::entry_def s) {
        cmd_entry *e = vt::add_entry(list, s);
        return e;
    }
    std::vector<std::string> published() { return vt::drain(1236); }
    std::string log() { return vt::slurp("/var/log/iotlog"); }
    // Kind 6 reports carry no timestamp: exact texts.
    static std::string k6(const char *name, const std::string &value) {
        return std::string("[ { \"id\": \"") + name + "\", \"serial\": \"port1\", \"addrstart\": 40, \"deviceId\": \"7\", "
                                                      "\"value\": " +
               value + " } ]";
    }
    cmd_list list = nullptr;
};

// Decodes holding-register and coil replies by data type and mask. Each row uses a fresh entry, so
// every reading is that entry's first.
TEST_F(QueryResult, RtuSixteenBitValuesAndMasks) {
    struct row {
        int datatype, fc, mask;
        std::vector<uint8_t> after_fc;
        const char *text;
    };
    // Worked values: 0xFF38 as signed 16 bits is -200. Mask 0xFF00 keeps 0xFF00, which is shifted
    // down keeping its sign, giving -1; unsigned it gives 255. Coil byte 5 under mask 4 gives 1.
    // Code 5 reverses 00 01 00 00 to 256. Mask 0x00FF0000 on 0x80AB0000 gives 0xAB = 171. Code 35
    // swaps the word pairs back to 0x41200000 = 10.0. Code 105 stops at the NUL.
    const row rows[] = {
        {0, 3, -1, {2, 0xFF, 0x38}, "-200"},
        {0, 3, 0xFF00, {2, 0xFF, 0x38}, "-1"}, // signed shift
        {1, 3, 0xFF00, {2, 0xFF, 0x38}, "255"},
        {1, 3, 0, {2, 0xFF, 0x38}, "0"},
        {0, 1, -1, {1, 0x05}, "5"},
        {0, 1, 4, {1, 0x05}, "1"},
        {107, 3, -1, {2, 0x00, 0x07}, "1"},
        {4, 3, -1, {4, 0x00, 0x01, 0x00, 0x00}, "65536"},
        {5, 3, -1, {4, 0x00, 0x01, 0x00, 0x00}, "256"},
        {8, 3, 0x00FF0000, {4, 0x80, 0xAB, 0x00, 0x00}, "171"},
        {4, 3, static_cast<int>(0xFF000000), {4, 0x80, 0xAB, 0x00, 0x00}, "-128"},
        {32, 3, -1, {4, 0x41, 0x20, 0x00, 0x00}, "10.000000"},
        {35, 3, -1, {4, 0x00, 0x00, 0x41, 0x20}, "10.000000"},
        {105, 3, -1, {4, 'h', 'i', 0, 'x'}, "hi"},
        {106, 3, -1, {2, 'A', 'B'}, "AB"},
        {100, 3, -1, {2, 1, 2}, "[ 1, 2 ]"},
    };
    for (const row &r : rows) {
        vt::entry_def s;
        s.datatype = r.datatype;
        s.mask = r.mask;
        cmd_entry *e = make(s);
        rtu_frame f = rtu_reply(r.fc, r.after_fc);
        EXPECT_EQ(process_query_result(e, e->fieldname, QK_RTU, &f, f.length, 1, 6), 1) << r.datatype;
        EXPECT_STREQ(e->query_value, r.text) << "datatype " << r.datatype << " mask " << r.mask;
        EXPECT_EQ(e->query_count, 1);
        EXPECT_EQ(e->alive, 1);
        // A first reading counts as a change unless its text is "0", which the expectation treats
        // as the value a new entry starts with.
        EXPECT_EQ(e->changed, strcmp(r.text, "0") != 0 ? 1 : 0);
    }
    // ASCII and TCP give the same values
    vt::entry_def s;
    cmd_entry *a = make(s);
    ascii_frame af = ascii_reply("03", "02FF38");
    // The length argument is 0 here, and the frame's own length field bounds the data instead.
    EXPECT_EQ(process_query_result(a, "x", QK_ASCII, &af, 0, 1, 6), 1);
    EXPECT_STREQ(a->query_value, "-200");
    cmd_entry *t = make(s);
    tcp_frame tf = tcp_reply(3, {2, 0xFF, 0x38});
    EXPECT_EQ(process_query_result(t, "x", QK_TCP, &tf, 0, 1, 6), 1);
    EXPECT_STREQ(t->query_value, "-200");

    // ASCII coils and discrete inputs: the single data byte, from its hex pair
    struct arow {
        int datatype, mask;
        const char *fc, *after_fc, *text;
    };
    // Each ASCII data text is the byte count "01" followed by one hex pair, e.g. "A3" read
    // unsigned is 163, and mask 4 on 5 again gives 1.
    const arow arows[] = {
        {0, -1, "01", "0105", "5"},
        {0, 4, "01", "0105", "1"},
        {1, -1, "02", "01A3", "163"},
        {4, -1, "01", "0107", "7"},
    };
    for (const arow &r : arows) {
        vt::entry_def as;
        as.type = TYPE_ASCII;
        as.datatype = r.datatype;
        as.mask = r.mask;
        cmd_entry *c = make(as);
        ascii_frame cf = ascii_reply(r.fc, r.after_fc);
        EXPECT_EQ(process_query_result(c, "x", QK_ASCII, &cf, 0, 1, 6), 1) << r.after_fc;
        EXPECT_STREQ(c->query_value, r.text) << "fc " << r.fc << " mask " << r.mask;
    }
}

// With verify 3 and threshold 10, the readings 5, 5, 11 return 1, 0, 1: the repeated 5 is not a
// change, and only the two readings that passed are published.
TEST_F(QueryResult, PublishesReadingThatPassed) {
    vt::entry_def s;
    s.verify = 3;
    s.threshold = 10;
    cmd_entry *e = make(s);
    const int readings[] = {5, 5, 11};
    const int want[] = {1, 0, 1};
    for (int i = 0; i < 3; i++) {
        rtu_frame f = rtu_reply(3, {2, 0, static_cast<uint8_t>(readings[i])});
        EXPECT_EQ(process_query_result(e, "x", QK_RTU, &f, 0, 1, 6), want[i]) << i;
    }
    EXPECT_EQ(published(), (std::vector<std::string>{k6("Pump2Speed", "5"), k6("Pump2Speed", "11")}));
    // publish 0: stored, never published
    rtu_frame f = rtu_reply(3, {2, 0, 12});
    // Publish flag 0 still stores and counts the value as a change, but sends no report.
    EXPECT_EQ(process_query_result(e, "x", QK_RTU, &f, 0, 0, 6), 1);
    EXPECT_STREQ(e->query_value, "12");
    EXPECT_TRUE(published().empty());
}

// With verify 7, a repeated reading normally returns 0. Once set_query_value stores the failure
// text, the same reading returns 1 again and replaces that text.
TEST_F(QueryResult, ForcedChangeAfterFailure) {
    vt::entry_def s;
    s.verify = 7;
    cmd_entry *e = make(s);
    rtu_frame f = rtu_reply(3, {2, 0, 0});
    EXPECT_EQ(process_query_result(e, "x", QK_RTU, &f, 0, 1, 6), 1); // first reading
    EXPECT_EQ(process_query_result(e, "x", QK_RTU, &f, 0, 1, 6), 0); // same value
    set_query_value(e, "query fail.");
    EXPECT_EQ(process_query_result(e, "x", QK_RTU, &f, 0, 1, 6), 1); // same value after a failure
    EXPECT_STREQ(e->query_value, "0");
}

// Rejected replies must return 0 and leave the entry alone: the count stays 0, the value stays "9"
// and no raw data is kept.
TEST_F(QueryResult, BadAndEchoReplies) {
    vt::entry_def s;
    cmd_entry *e = make(s);
    set_query_value(e, "9");
    e->alive = 1;
    // byte count beyond what arrived
    rtu_frame shortr = rtu_reply(3, {4, 0, 1});
    EXPECT_EQ(process_query_result(e, "x", QK_RTU, &shortr, 0, 1, 6), 0);
    // TCP: the byte count is checked against the data after the header
    tcp_frame shortt = tcp_reply(3, {4, 0, 1});
    EXPECT_EQ(process_query_result(e, "x", QK_TCP, &shortt, 0, 1, 6), 0);
    // ASCII: never past the received text
    ascii_frame shorta = ascii_reply("03", "04FF38");
    EXPECT_EQ(process_query_result(e, "x", QK_ASCII, &shorta, 0, 1, 6), 0);
    ascii_frame nothex = ascii_reply("03", "  FF38"); // no byte count at all
    EXPECT_EQ(process_query_result(e, "x", QK_ASCII, &nothex, 0, 1, 6), 0);
    EXPECT_NE(log().find("recv bad data"), std::string::npos);
    EXPECT_EQ(e->query_count, 0);
    EXPECT_STREQ(e->query_value, "9");
    EXPECT_EQ(e->query_raw, nullptr);

    // echo of a single write (5/6): address 0x0A00, value 0x0102
    rtu_frame echo = rtu_reply(6, {0x0A, 0x00, 0x01, 0x02});
    EXPECT_EQ(process_query_result(e, "x", QK_RTU, &echo, 0, 1, 6), 1);
    EXPECT_STREQ(e->query_value, "258");
    EXPECT_EQ(e->query_raw, nullptr); // no preload data from an echo
    tcp_frame techo = tcp_reply(6, {0x0A, 0x00, 0x01, 0x03});
    EXPECT_EQ(process_query_result(e, "x", QK_TCP, &techo, 0, 1, 6), 1);
    EXPECT_STREQ(e->query_value, "259");
    ascii_frame aecho = ascii_reply("06", "0A000104");
    EXPECT_EQ(process_query_result(e, "x", QK_ASCII, &aecho, 0, 1, 6), 1);
    EXPECT_STREQ(e->query_value, "260");

    // write replies republish the current value and count nothing
    published();
    int count = e->query_count;
    // A function 16 reply returns 0, leaves query_count unchanged and republishes the stored
    // "260".
    rtu_frame w = rtu_reply(16, {0, 40, 0, 1});
    EXPECT_EQ(process_query_result(e, "x", QK_RTU, &w, 0, 1, 6), 0);
    EXPECT_EQ(e->query_count, count);
    EXPECT_EQ(published(), (std::vector<std::string>{k6("Pump2Speed", "260")}));
    EXPECT_NE(log().find("Write cmd, skip"), std::string::npos);
}

// Data type 103 stores "Dummy" as the value and keeps the bytes after the byte count, e.g. 01 02
// 03 04. It returns 0 and publishes nothing.
TEST_F(QueryResult, PreloadSourceKeepsDataAndIsNeverReported) {
    vt::entry_def s;
    s.datatype = 103;
    cmd_entry *e = make(s);
    rtu_frame f = rtu_reply(3, {4, 1, 2, 3, 4});
    EXPECT_EQ(process_query_result(e, "x", QK_RTU, &f, 0, 1, 6), 0);
    EXPECT_STREQ(e->query_value, "Dummy");
    ASSERT_EQ(e->query_raw_len, 4);
    EXPECT_EQ(memcmp(e->query_raw, "\x01\x02\x03\x04", 4), 0);
    EXPECT_TRUE(published().empty());
    // ASCII keeps the hex characters from the byte count on
    cmd_entry *a = make(s);
    // For ASCII the raw copy starts at the byte count's hex pair, so "020102" is kept as all six
    // characters, not as two decoded bytes.
    ascii_frame af = ascii_reply("03", "020102");
    process_query_result(a, "x", QK_ASCII, &af, 0, 1, 6);
    ASSERT_EQ(a->query_raw_len, 6);
    EXPECT_EQ(memcmp(a->query_raw, "020102", 6), 0);
}

// Group mode 2 chains G2 and G3 onto G1. Report kind 0 with RTU waits for the last member (i ==
// 2), while TCP publishes on the first (i == 0).
TEST_F(QueryResult, GroupModes) {
    // group chains: RTU publishes after the last member, TCP after the first
    report_config rc;
    rc.group_mode = 2;
    report_configure(rc);
    for (int type : {TYPE_RTU, TYPE_TCP}) {
        cmd_list l = cmd_list_new();
        vt::entry_def s;
        s.type = type;
        cmd_entry *m[3];
        const char *names[] = {"G1", "G2", "G3"};
        for (int i = 0; i < 3; i++) {
            s.name = names[i];
            m[i] = vt::add_entry(l, s);
            if (i)
                group_chain_append(m[0], m[i]);
        }
        for (int i = 0; i < 3; i++) {
            if (type == TYPE_RTU) {
                rtu_frame f = rtu_reply(3, {2, 0, static_cast<uint8_t>(i + 1)});
                process_query_result(m[i], "x", QK_RTU, &f, 0, 1, 0);
            } else {
                tcp_frame f = tcp_reply(3, {2, 0, static_cast<uint8_t>(i + 1)});
                process_query_result(m[i], "x", QK_TCP, &f, 0, 1, 0);
            }
            std::vector<std::string> got = published();
            bool expect = type == TYPE_RTU ? i == 2 : i == 0;
            EXPECT_EQ(got.size(), expect ? 1u : 0u) << type << " member " << i;
            if (expect && !got.empty()) {
                // The report starts with "[ { ", four characters, so position 4 shows the report
                // is led by the chain head G1 whichever member's reply triggered it.
                EXPECT_EQ(got[0].find("\"id\": \"G1\""), 4u);
            }
        }
        // output kind 5 has no group layout: nothing
        rtu_frame f = rtu_reply(3, {2, 0, 9});
        tcp_frame t = tcp_reply(3, {2, 0, 9});
        // Kind 5 is sent to the member that would otherwise trigger a report (G3 for RTU, G1 for
        // TCP), so an empty queue shows that the kind, not the member, suppresses it.
        if (type == TYPE_RTU)
            process_query_result(m[2], "x", QK_RTU, &f, 0, 1, 5);
        else
            process_query_result(m[0], "x", QK_TCP, &t, 0, 1, 5);
        EXPECT_TRUE(published().empty());
        cmd_list_free(l);
    }

    // preload chains: only the PRELOAD target's reply publishes, with the
    // dependents' current values
    rc.group_mode = 1;
    report_configure(rc);
    vt::entry_def s;
    s.name = "Src";
    s.datatype = 103;
    cmd_entry *src = make(s);
    s.datatype = 0;
    s.name = "D1";
    cmd_entry *d1 = make(s);
    preload_chain_append(src, d1);
    set_query_value(d1, "77");
    d1->alive = 1;
    rtu_frame f = rtu_reply(3, {2, 0, 5});
    process_query_result(d1, "x", QK_RTU, &f, 0, 1, 0);
    EXPECT_TRUE(published().empty());
    EXPECT_EQ(process_query_result(src, "x", QK_RTU, &f, 0, 1, 0), 1);
    std::vector<std::string> got = published();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].find("[ { \"id\": \"D1\", \"value\": 5, \"timestamp\": "), 0u);
}

// Verify 254 stores the value and returns 1 as a change, yet publishes nothing.
TEST_F(QueryResult, VerifyNeverAloneAndRawMode) {
    vt::entry_def s;
    s.verify = 254;
    cmd_entry *e = make(s);
    rtu_frame f = rtu_reply(3, {2, 0, 5});
    EXPECT_EQ(process_query_result(e, "x", QK_RTU, &f, 0, 1, 6), 1);
    EXPECT_STREQ(e->query_value, "5");
    EXPECT_TRUE(published().empty());

    // With raw_mode on, an ASCII reply is counted but not decoded: the value stays "0", the call
    // returns 0 and the log says "not support now".
    report_config rc;
    rc.raw_mode = 1;
    report_configure(rc);
    s.verify = 0;
    s.type = TYPE_ASCII;
    cmd_entry *a = make(s);
    ascii_frame af = ascii_reply("03", "020005");
    EXPECT_EQ(process_query_result(a, "x", QK_ASCII, &af, 0, 1, 6), 0);
    EXPECT_EQ(a->query_count, 1);
    EXPECT_STREQ(a->query_value, "0");
    EXPECT_TRUE(published().empty());
    EXPECT_NE(log().find("not support now"), std::string::npos);
    // RTU in raw mode: the debug record is dumped, the value still goes on
    s.type = TYPE_RTU;
    cmd_entry *r = make(s);
    EXPECT_EQ(process_query_result(r, "x", QK_RTU, &f, 0, 1, 6), 1);
    EXPECT_STREQ(r->query_value, "5");
    std::string l = log();
    // "type:0" marks the start of the dumped debug record, and its six characters are skipped
    // before the header bytes are compared.
    size_t at = l.find("type:0");
    ASSERT_NE(at, std::string::npos);
    // origin 0, length 28, 0, ",", then 13 time characters
    EXPECT_EQ(l.substr(at + 6, 15), "00 00 1C 00 2C ");
    // start 00 28, port 1, n+3 = 5, unit 7, function 3, n 2, data 00 05
    EXPECT_NE(l.find("00 28 01 00 05 07 03 02 00 05 \n", at), std::string::npos);
}

// Text answers are parsed within the given length: length 2 of "4299" gives 42. An empty answer
// returns 0 but is still counted, so the count reaches 2.
TEST_F(QueryResult, TextAnswers) {
    vt::entry_def s;
    s.type = TYPE_CUST;
    cmd_entry *e = make(s);
    // parsed within its length: the bytes after it are not read
    const char answer[] = {'4', '2', '9', '9'};
    EXPECT_EQ(process_query_result(e, "x", QK_CUST, answer, 2, 1, 6), 1);
    EXPECT_STREQ(e->query_value, "42");
    EXPECT_EQ(process_query_result(e, "x", QK_CUST, "", 0, 1, 6), 0);
    EXPECT_EQ(e->query_count, 2);

    s.datatype = 32;
    cmd_entry *fl = make(s);
    // Data type 32 takes the leading number of "2.5 V" and stores it with six decimals.
    EXPECT_EQ(process_query_result(fl, "x", QK_SNMP, "2.5 V", 5, 1, 6), 1);
    EXPECT_STREQ(fl->query_value, "2.500000");

    s.datatype = 105;
    cmd_entry *t = make(s);
    EXPECT_EQ(process_query_result(t, "x", QK_RAW, "hello", 5, 1, 6), 1);
    EXPECT_STREQ(t->query_value, "hello");

    // published as received, every time
    published();
    // Data type 115 with verify 253 publishes the text exactly as received on every call, even
    // when it repeats, and stores the same text. The comparison below compares its contents, not
    // pointers.
    s.datatype = 115;
    s.verify = 253;
    cmd_entry *asis = make(s);
    const std::string raw = "{\"any\":1}";
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(process_query_result(asis, "x", QK_CUST, raw.data(), static_cast<int>(raw.size()), 1, 6), 1);
    EXPECT_EQ(published(), (std::vector<std::string>{raw, raw}));
    EXPECT_EQ(asis->query_value, raw);
}

TEST_F(QueryResult, OtherKinds) {
    vt::entry_def s;
    s.type = TYPE_META;
    cmd_entry *m = make(s);
    // META: the fixed text is parsed by DATATYPE, not read as bytes
    EXPECT_EQ(process_query_result(m, "x", QK_META, "17", 2, 1, 1), 1);
    EXPECT_STREQ(m->query_value, "17");
    EXPECT_EQ(published(), (std::vector<std::string>{"[ { \"id\": \"PLC07\", \"fieldname\": \"Pump2Speed\", "
                                                     "\"value\": 17, \"data_type\": 0, \"alive\": 1 } ]"}));

    s.type = TYPE_RTU;
    cmd_entry *e = make(s);
    set_query_value(e, "33");
    // QK_INTERNAL ignores the data it is given: the stored "33" is kept and counted, and the call
    // returns 1.
    EXPECT_EQ(process_query_result(e, "x", QK_INTERNAL, "ignored", 7, 1, 6), 1);
    EXPECT_EQ(e->query_count, 1);
    EXPECT_STREQ(e->query_value, "33");
    // QK_REPUBLISH returns 0 but still publishes the stored value, which gives the second "33"
    // report.
    EXPECT_EQ(process_query_result(e, "x", QK_REPUBLISH, nullptr, 0, 1, 6), 0);
    EXPECT_EQ(published(), (std::vector<std::string>{k6("Pump2Speed", "33"), k6("Pump2Speed", "33")}));

    // failure reports: "0" / "0.0" for kinds 0, 1, 4; current value for 6
    EXPECT_EQ(process_query_result(e, "x", QK_FAIL, nullptr, 0, 1, 6), 0);
    EXPECT_EQ(process_query_result(e, "x", QK_FAIL, nullptr, 0, 1, 1), 0);
    for (int kind : {2, 3, 5})
        EXPECT_EQ(process_query_result(e, "x", QK_FAIL, nullptr, 0, 1, kind), 0);
    EXPECT_EQ(published(),
              (std::vector<std::string>{k6("Pump2Speed", "33"),
                                        "[ { \"id\": \"PLC07\", \"fieldname\": \"Pump2Speed\", \"value\": 0, "
                                        "\"data_type\": 0, \"alive\": 1 } ]"}));
    e->alive = 0; // marked dead before the report: nothing
    EXPECT_EQ(process_query_result(e, "x", QK_FAIL, nullptr, 0, 1, 1), 0);
    EXPECT_TRUE(published().empty());

    // missing data
    EXPECT_EQ(process_query_result(e, "x", QK_RTU, nullptr, 0, 1, 6), 1);
    EXPECT_EQ(process_query_result(nullptr, "x", QK_RTU, nullptr, 0, 1, 6), 0);
}

// Report kinds 2 and 7 reject an RTU reply with 0 and keep "3". A META answer under kind 2 returns
// 1, yet the failed report build publishes nothing and is logged.
TEST_F(QueryResult, RefusedOutputKindPublishesNothing) {
    vt::entry_def s;
    cmd_entry *e = make(s);
    set_query_value(e, "3");
    e->alive = 1;
    rtu_frame f = rtu_reply(3, {2, 0, 9});
    for (int kind : {2, 7}) {
        EXPECT_EQ(process_query_result(e, "x", QK_RTU, &f, 0, 1, kind), 0);
        EXPECT_STREQ(e->query_value, "3");
    }
    EXPECT_EQ(process_query_result(e, "x", QK_META, "8", 1, 1, 2), 1);
    EXPECT_TRUE(published().empty());
    EXPECT_NE(log().find("gen_json_my_root fail"), std::string::npos);
}

} // namespace

namespace {
// Byte orders of a 32-bit value as two registers, named by which bytes of the big-endian value
// ABCD arrive first.
enum reg_order { ABCD, DCBA, BADC, CDAB };

// The four bytes of a value given as ABCD, as a device in that order sends them.
std::vector<uint8_t> on_wire(reg_order o, uint32_t abcd) {
    const uint8_t a = static_cast<uint8_t>(abcd >> 24), b = static_cast<uint8_t>(abcd >> 16),
                  c = static_cast<uint8_t>(abcd >> 8), d = static_cast<uint8_t>(abcd);
    switch (o) {
    case DCBA:
        return {d, c, b, a};
    case BADC:
        return {b, a, d, c};
    case CDAB:
        return {c, d, a, b};
    default:
        return {a, b, c, d};
    }
}

// Renders bytes with frame_hex. It is used both to build ASCII frame data and to label failure
// traces.
std::string hex_upper(const std::vector<uint8_t> &b) { return frame_hex(b.data(), b.size()); }
} // namespace

// Every data-type code in every register order, from the data of a read
// answer of each framing to the value text and the report published.
TEST_F(QueryResult, EveryCodeInItsRegisterOrderFromAnswerToReport) {
    struct reading {
        int code;
        std::vector<uint8_t> regs; // data after the byte count, as sent
        const char *text;          // query_value
        const char *report;        // "value" member of the report
    };
    // The two code 107 rows give 1 for 0x0005 and 0 for 0xFFFE, so this code is not a nonzero
    // test: both words are nonzero.
    std::vector<reading> rows = {
        {0, {0xFF, 0xFE}, "-2", "-2"},
        {101, {0xFF, 0xFE}, "-2", "-2"},
        {1, {0xFF, 0xFE}, "65534", "65534"},
        {107, {0x00, 0x05}, "1", "true"},
        {107, {0xFF, 0xFE}, "0", "false"},
    };
    struct numbers {
        uint32_t abcd;
        const char *text, *report;
    };
    const numbers as_signed[] = {{0x12345678, "305419896", "305419896"}, {0xFFFFFFFE, "-2", "-2"}};
    const numbers as_unsigned[] = {{0x12345678, "305419896", "305419896"}, {0xFFFFFFFE, "4294967294", "4294967294"}};
    // The same float is stored with six decimals but reported in its short form, e.g. 0x4148F5C3
    // gives "12.560000" but a report value of 12.56.
    const numbers as_float[] = {{0x4148F5C3, "12.560000", "12.56"}, {0xBFC00000, "-1.500000", "-1.5"}};
    const struct {
        int code;
        reg_order order;
        const numbers *values;
    } codes32[] = {
        {4, ABCD, as_signed},    {5, DCBA, as_signed},    {6, BADC, as_signed},     {7, CDAB, as_signed},
        {108, ABCD, as_signed},  {109, BADC, as_signed},  {8, ABCD, as_unsigned},   {9, DCBA, as_unsigned},
        {16, BADC, as_unsigned}, {17, CDAB, as_unsigned}, {110, ABCD, as_unsigned}, {111, BADC, as_unsigned},
        {32, ABCD, as_float},    {33, DCBA, as_float},    {34, BADC, as_float},     {35, CDAB, as_float},
        {102, ABCD, as_float},   {104, CDAB, as_float},
    };
    // Each code's test values are first placed in that code's register order, so every decode must
    // give back the same ABCD value.
    for (const auto &c : codes32)
        for (int i = 0; i < 2; i++)
            rows.push_back({c.code, on_wire(c.order, c.values[i].abcd), c.values[i].text, c.values[i].report});

    for (int type : {TYPE_RTU, TYPE_ASCII, TYPE_TCP}) {
        for (const reading &r : rows) {
            std::vector<uint8_t> after_fc = {static_cast<uint8_t>(r.regs.size())};
            after_fc.insert(after_fc.end(), r.regs.begin(), r.regs.end());
            vt::entry_def s;
            s.type = type;
            s.datatype = r.code;
            cmd_entry *e = make(s);
            // All three framings are built from the same bytes, but only the one matching the
            // entry's type is passed.
            rtu_frame rf = rtu_reply(3, after_fc);
            tcp_frame tf = tcp_reply(3, after_fc);
            std::string hex = hex_upper(after_fc);
            ascii_frame af = ascii_reply("03", hex.c_str());
            const void *answer = type == TYPE_RTU ? static_cast<const void *>(&rf)
                                 : type == TYPE_TCP ? static_cast<const void *>(&tf)
                                                    : static_cast<const void *>(&af);
            const int kind = type == TYPE_RTU ? QK_RTU : type == TYPE_TCP ? QK_TCP : QK_ASCII;
            SCOPED_TRACE("type " + std::to_string(type) + " code " + std::to_string(r.code) + " data " +
                         hex_upper(r.regs));
            EXPECT_EQ(process_query_result(e, e->fieldname, kind, answer, 0, 1, 6), 1);
            EXPECT_STREQ(e->query_value, r.text);
            EXPECT_EQ(published(), (std::vector<std::string>{k6("Pump2Speed", r.report)}));
        }
    }
}

// ENCODE reports a decoded value in its own type and order.
TEST_F(QueryResult, EncodeOrderOfTheReportedValue) {
    // The value decoded by datatype is reordered into the order of encode before it is stored. For
    // example, 0x12345678 under encode 5 becomes 0x78563412 = 2018915346, and under encode 6
    // becomes 0x34127856 = 873625686.
    const struct {
        int datatype;
        std::vector<uint8_t> regs;
        int encode;
        const char *text;
    } rows[] = {
        {4, {0x12, 0x34, 0x56, 0x78}, 4, "305419896"},
        {4, {0x12, 0x34, 0x56, 0x78}, 108, "305419896"},
        {4, {0x12, 0x34, 0x56, 0x78}, 5, "2018915346"},
        {4, {0x12, 0x34, 0x56, 0x78}, 6, "873625686"},
        {4, {0x12, 0x34, 0x56, 0x78}, 109, "873625686"},
        {4, {0x12, 0x34, 0x56, 0x78}, 7, "1450709556"},
        {4, {0xFF, 0xFF, 0xFF, 0xFE}, 8, "4294967294"},
        {4, {0xFF, 0xFF, 0xFF, 0xFE}, 110, "4294967294"},
        {4, {0xFF, 0xFF, 0xFF, 0xFE}, 9, "4278190079"},
        {4, {0xFF, 0xFF, 0xFF, 0xFE}, 16, "4294967039"},
        {4, {0xFF, 0xFF, 0xFF, 0xFE}, 111, "4294967039"},
        {4, {0xFF, 0xFF, 0xFF, 0xFE}, 17, "4294901759"},
        {32, {0x41, 0x48, 0xF5, 0xC3}, 32, "12.560000"},
        {32, {0x41, 0x48, 0xF5, 0xC3}, 33, "-490.564484"},
        {32, {0x41, 0x48, 0xF5, 0xC3}, 34, "198415.828125"},
        {32, {0x41, 0x48, 0xF5, 0xC3}, 35, "-495030248274526256432280317722624.000000"},
        {35, {0xF5, 0xC3, 0x41, 0x48}, 32, "12.560000"},
        {7, {0x56, 0x78, 0x12, 0x34}, 4, "305419896"},
    };
    for (const auto &r : rows) {
        vt::entry_def s;
        s.datatype = r.datatype;
        s.encode = r.encode;
        cmd_entry *e = make(s);
        std::vector<uint8_t> after_fc = {static_cast<uint8_t>(r.regs.size())};
        after_fc.insert(after_fc.end(), r.regs.begin(), r.regs.end());
        rtu_frame f = rtu_reply(3, after_fc);
        EXPECT_EQ(process_query_result(e, e->fieldname, QK_RTU, &f, 0, 1, 6), 1);
        EXPECT_STREQ(e->query_value, r.text) << "datatype " << r.datatype << " encode " << r.encode;
    }
}
