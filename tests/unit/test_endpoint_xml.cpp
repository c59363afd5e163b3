/*
 * Tests that end-point definitions, read from fixture files by endpoint_xml_load or from memory by
 * endpoint_xml_load_buffer, become a list of cmd_entry records whose count is the return value.
 * Entries are reached from l.head->next and looked up by field name through the helper test_list.
 * The tests check the Modbus frames built for each type, the trigger, preload and NODEID group
 * links resolved between entries, and how tags omitted by one end-point carry over to the next.
 * They also cover port filtering, text length limits, the serial bridge address, malformed input
 * and the two-file start-up load.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <unistd.h>

#include "core/dumps.h"
#include "core/endpoint_xml.h"
#include "core/log.h"
#include "tests/unit/test_endpoint_helpers.h"

namespace {

// Every test starts with log_setup at level 0 and install_com2ip. Tests that read the log raise
// the level themselves and set it again afterwards.
class EndpointXml : public ::testing::Test {
  protected:
    void SetUp() override {
        log_setup("corvane", "/var/log/iotlog", 0); // keep the "#" marks out of the output
        install_com2ip();
    }
};

TEST_F(EndpointXml, EveryTypeBuildsItsFramesAndLinks) {
    test_list l;
    // The last two arguments are the origin, stored in every entry's origin field as checked
    // below, and the port filter, where 255 lets every channel through.
    ASSERT_EQ(endpoint_xml_load(fixture("all_types.xml").c_str(), l.head, 0, 255), 12);
    ASSERT_EQ(l.size(), 12u);

    cmd_entry *t = l.find("tcp_temp");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->type, TYPE_TCP);
    // MBAP header and request: tid 0, pid 0, length 6, unit 17, fc 3, start 100, qty 2
    EXPECT_EQ(frame_hex(&t->query_frame.tcp, 12), "000000000006110300640002");
    EXPECT_EQ(t->write_frame.tcp.funccode, 16); // int32 is multi-register
    EXPECT_STREQ(t->alias, "Temperature");
    EXPECT_EQ(t->threshold, -5);
    // A mask of -1 means no bit selector, as the SNMP case at the end of InlineQuirks states.
    EXPECT_EQ(t->mask, -1);
    EXPECT_EQ(t->origin, 0);

    cmd_entry *flags = l.find("tcp_flags");
    EXPECT_EQ(flags->datalength, 1);
    // A one-register end-point with a bit mask of 3 writes with function code 6, a single register
    // write. The wider int32 above uses 16 and the coil uses 5.
    EXPECT_EQ(flags->mask, 3);
    EXPECT_EQ(flags->write_frame.tcp.funccode, 6);
    EXPECT_STREQ(flags->alias, "tcp_flags");

    cmd_entry *coil = l.find("tcp_coil");
    EXPECT_EQ(coil->write_frame.tcp.funccode, 5);
    // The TRIGGER text is kept in cust_cmd and is also resolved to a pointer to the entry of that
    // name.
    EXPECT_EQ(coil->trigger, t);
    EXPECT_STREQ(coil->cust_cmd, "tcp_temp");
    // NODEID group: first of the group heads the chain
    EXPECT_EQ(t->group_next, flags);
    // The group chain is doubly linked in list order: t to flags to coil, with coil->group_prev
    // pointing back to flags.
    EXPECT_EQ(flags->group_next, coil);
    EXPECT_EQ(coil->group_prev, flags);

    cmd_entry *block = l.find("rtu_block");
    EXPECT_EQ(block->type, TYPE_RTU);
    // The RTU request bytes are unit 5, function 4, start 0 and quantity 10. A length of 8 matches
    // those six bytes plus the two-byte CRC of an RTU request.
    EXPECT_EQ(frame_hex(&block->query_frame.rtu, 6), "05040000000A");
    EXPECT_EQ(block->query_frame.rtu.length, 8);
    EXPECT_EQ(block->write_frame.rtu.funccode, 6);
    // The serial RTU end-point gets the loopback address and port 4001 in place of any address
    // given in the fixture.
    EXPECT_STREQ(block->ip, "127.0.0.1"); // serial bridge
    EXPECT_EQ(block->port, 4001);

    cmd_entry *value = l.find("rtu_value");
    // The preload link is two-way: value->preload points at block, and block->preload_next points
    // back at value.
    EXPECT_EQ(value->preload, block);
    EXPECT_EQ(block->preload_next, value);
    EXPECT_EQ(value->write_frame.rtu.funccode, 16); // float32

    cmd_entry *a = l.find("ascii_level");
    // The ASCII frame stores hex characters rather than bytes: address "11", function "03", and
    // data "007D0001", which is start 0x7D (125) and quantity 1, all between ':' and CR LF.
    const ascii_frame &af = a->query_frame.ascii;
    EXPECT_EQ(af.start, ':');
    EXPECT_EQ(std::string(af.addr, 2), "11");
    EXPECT_EQ(std::string(af.funccode, 2), "03");
    EXPECT_EQ(std::string(af.data, 8), "007D0001");
    EXPECT_EQ(std::string(af.end, 2), "\r\n");
    EXPECT_EQ(af.length, 8);
    EXPECT_EQ(std::string(a->write_frame.ascii.funccode, 2), "06");
    EXPECT_EQ(a->port, 4005);

    cmd_entry *raw = l.find("raw_scale");
    EXPECT_EQ(raw->type, TYPE_RAW);
    // A RAW end-point whose serial is "remote" keeps its own port, and its query frame stays all
    // zero. The all-zero memset block is the value compared against.
    EXPECT_EQ(raw->port, 4000); // "remote": no bridge
    frame_block zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&raw->query_frame, &zero, sizeof zero), 0);
    EXPECT_EQ(l.find("raw_serial")->port, 4002); // port10, not port1's line

    cmd_entry *cust = l.find("cust_uptime");
    EXPECT_EQ(cust->type, TYPE_CUST);
    // For CUST entries cust_cmd holds the command line verbatim, while for the coil above the same
    // field holds its TRIGGER text.
    EXPECT_STREQ(cust->cust_cmd, "cat /proc/uptime > /tmp/up");
    EXPECT_STREQ(cust->onoff, "off");

    cmd_entry *snmp = l.find("snmp_uptime");
    EXPECT_EQ(snmp->type, TYPE_SNMP);
    EXPECT_STREQ(snmp->oid, ".1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(snmp->mask, -1);

    cmd_entry *ble = l.find("ble_switch");
    EXPECT_EQ(ble->type, TYPE_BLE);
    // BLE uses the RTU frame layout: unit 2, function 3, start 1, quantity 1.
    EXPECT_EQ(frame_hex(&ble->query_frame.rtu, 6), "020300010001");
    EXPECT_EQ(ble->write_frame.rtu.funccode, 6);
    EXPECT_STREQ(ble->ip, "0.0.0.0");

    cmd_entry *meta = l.find("meta_site");
    EXPECT_EQ(meta->type, TYPE_META);
    EXPECT_STREQ(meta->fieldvalue, "Plant 7");
    EXPECT_STREQ(meta->ip, "0.0.0.0");
    EXPECT_EQ(meta->datatype, 105);
    EXPECT_STREQ(meta->nodeid, "none");
}

TEST_F(EndpointXml, OmittedTagsCarryOverAndMetaForcesSlots) {
    test_list l;
    // Origin 1 is passed here, so every entry from this file reports origin 1.
    ASSERT_EQ(endpoint_xml_load(fixture("carry_over.xml").c_str(), l.head, 1, 255), 4);
    cmd_entry *first = l.find("first"), *second = l.find("second");
    EXPECT_EQ(second->type, TYPE_TCP);
    EXPECT_STREQ(second->ip, "192.168.1.9");
    EXPECT_EQ(second->port, 1502);
    EXPECT_EQ(second->addrstart, 8);
    // "second" gets unit 9 from the carried values and start 8 from its addrstart. The frame,
    // unit_id and data[1] all agree on these.
    EXPECT_EQ(frame_hex(&second->query_frame.tcp, 12), "000000000006090400080002");
    EXPECT_EQ(second->query_frame.tcp.unit_id, 9);
    EXPECT_EQ(second->query_frame.tcp.data[1], 8);
    EXPECT_EQ(first->group_next, second); // same carried NODEID "dev9"
    EXPECT_EQ(second->origin, 1);

    // after_meta follows a META end-point and inherits its forced slot values. Because of that it
    // has no group predecessor.
    cmd_entry *after = l.find("after_meta");
    EXPECT_STREQ(after->nodeid, "none");
    EXPECT_STREQ(after->ip, "0.0.0.0");
    EXPECT_EQ(after->datatype, 105);
    EXPECT_STREQ(after->fieldvalue, "x");
    EXPECT_EQ(after->group_prev, nullptr);
}

// Each filter reloads the same fixture, and names() compares list order. tcp_on_port1 passes both
// filter 0 and filter 1. rtu_remote passes only 255, and filter 7 matches nothing, so the load
// returns 0.
TEST_F(EndpointXml, PortFilterOfEachChannel) {
    struct {
        int filter;
        std::vector<std::string> names;
    } cases[] = {
        {255, {"net_tcp", "tcp_on_port1", "rtu_remote", "rtu_port1", "ascii_port2", "rtu_port12", "snmp_remote"}},
        {0, {"net_tcp", "tcp_on_port1", "snmp_remote"}},
        {1, {"tcp_on_port1", "rtu_port1"}},
        {2, {"ascii_port2"}},
        {12, {"rtu_port12"}},
        {7, {}},
    };
    for (const auto &c : cases) {
        test_list l;
        int n = endpoint_xml_load(fixture("port_filter.xml").c_str(), l.head, 0, c.filter);
        EXPECT_EQ(n, static_cast<int>(c.names.size())) << "filter " << c.filter;
        EXPECT_EQ(l.names(), c.names) << "filter " << c.filter;
    }
}

TEST_F(EndpointXml, DuplicatesAndSelfLinksCannotLoop) {
    test_list l;
    ASSERT_EQ(endpoint_xml_load(fixture("duplicates.xml").c_str(), l.head, 0, 255), 7);
    // Walking each of the four chains must stop in under 1000 steps, so no chain is a cycle. No
    // entry may be its own preload or group successor.
    for (cmd_entry *e = l.head->next; e; e = e->next) {
        EXPECT_LT(walk_len(e, [](const cmd_entry *x) { return x->preload_next; }), 1000) << e->fieldname;
        EXPECT_LT(walk_len(e, [](const cmd_entry *x) { return x->preload_prev; }), 1000) << e->fieldname;
        EXPECT_LT(walk_len(e, [](const cmd_entry *x) { return x->group_next; }), 1000) << e->fieldname;
        EXPECT_LT(walk_len(e, [](const cmd_entry *x) { return x->group_prev; }), 1000) << e->fieldname;
        EXPECT_NE(e->preload, e) << e->fieldname;
        EXPECT_NE(e->group_next, e) << e->fieldname;
    }
    cmd_entry *dup = l.find("dup");
    cmd_entry *member = l.find("member");
    // Although names repeat in this fixture, dup and member link only to each other, and each
    // chain ends at member.
    EXPECT_EQ(member->preload, dup);
    EXPECT_EQ(dup->preload_next, member);
    EXPECT_EQ(member->preload_next, nullptr);
    EXPECT_EQ(dup->group_next, member);
    EXPECT_EQ(member->group_next, nullptr);
    EXPECT_EQ(l.find("self")->preload, nullptr);
    EXPECT_EQ(l.find("later_src_user")->preload, nullptr); // source stands later
    // the list dump walks every chain
    log_level = 5;
    remove_file("/tmp/corvane.log");
    put_file("/tmp/corvane.log", "");
    log_cmd_list(l.head->next);
    EXPECT_NE(slurp("/tmp/corvane.log").find("\"name:member\""), std::string::npos);
    remove_file("/tmp/corvane.log");
    log_level = 0;
}

TEST_F(EndpointXml, RepeatedNameTriggerMovesTextAndLinkTogether) {
    // A repeated name's TRIGGER goes to the first end-point of that name:
    // its text and its link change together (a save keeps only the text).
    const std::string x = "<GLOBAL><XML><\"t\"><TYPE type=\"STRING\">\"TCP\"</TYPE></\"t\">"
                          "<\"a\"><TRIGGER type=\"STRING\">\"t\"</TRIGGER></\"a\">"
                          "<\"a\"><TRIGGER type=\"STRING\">\"nothing\"</TRIGGER></\"a\">"
                          "<\"b\"><TRIGGER type=\"STRING\">\"t\"</TRIGGER></\"b\">"
                          "<\"b\"><TRIGGER type=\"STRING\">\"a\"</TRIGGER></\"b\"></XML></GLOBAL>";
    test_list l;
    // All five blocks load. a's second TRIGGER "nothing" goes to the first a: it replaces the text
    // "t" and clears the link, because no entry is named "nothing". b's second TRIGGER "a"
    // likewise replaces "t" and links to a.
    ASSERT_EQ(endpoint_xml_load_buffer(x.data(), x.size(), l.head, 0, 255), 5);
    cmd_entry *a = l.find("a"), *b = l.find("b");
    EXPECT_STREQ(a->cust_cmd, "nothing");
    EXPECT_EQ(a->trigger, nullptr);
    EXPECT_STREQ(b->cust_cmd, "a");
    EXPECT_EQ(b->trigger, a);
}

TEST_F(EndpointXml, MalformedFiles) {
    {
        test_list l;
        // Only the end-point completed before the file is cut off is kept.
        EXPECT_EQ(endpoint_xml_load(fixture("truncated.xml").c_str(), l.head, 0, 255), 1);
        EXPECT_EQ(l.names(), std::vector<std::string>{"complete"});
    }
    {
        test_list l;
        // Its over-long name and OID refuse the first end-point whole.
        ASSERT_EQ(endpoint_xml_load(fixture("huge.xml").c_str(), l.head, 0, 255), 1);
        EXPECT_EQ(l.names(), std::vector<std::string>{"after_huge"});
    }
    {
        test_list l;
        // An unknown TYPE still loads. It gets type code 0 and an all-zero query frame.
        ASSERT_EQ(endpoint_xml_load(fixture("unknown_type.xml").c_str(), l.head, 0, 255), 2);
        cmd_entry *odd = l.find("odd_type");
        EXPECT_EQ(odd->type, 0);
        frame_block zero;
        memset(&zero, 0, sizeof zero);
        EXPECT_EQ(memcmp(&odd->query_frame, &zero, sizeof zero), 0);
        cmd_entry *ia = l.find("intattr"); // blanks leave names
        ASSERT_TRUE(ia);
        EXPECT_EQ(ia->type, 0);           // INTEGER child passed over: TYPE carried
        EXPECT_STREQ(ia->oid, " ");        // "" stores one blank
        EXPECT_STREQ(ia->expr, "2 . 5");   // values keep blanks
    }
    {
        test_list l; // an empty list is no end-point at all
        EXPECT_EQ(endpoint_xml_load(fixture("empty_list.xml").c_str(), l.head, 0, 255), 0);
        EXPECT_EQ(l.size(), 0u);
    }
    test_list l;
    // A missing path, an empty path and a null list head each load nothing and return 0.
    EXPECT_EQ(endpoint_xml_load("/nonexistent/x.xml", l.head, 0, 255), 0);
    EXPECT_EQ(endpoint_xml_load("", l.head, 0, 255), 0);
    EXPECT_EQ(endpoint_xml_load(fixture("all_types.xml").c_str(), nullptr, 0, 255), 0);
}

TEST_F(EndpointXml, InlineQuirks) {
    struct {
        const char *text;
        const char *name;
        const char *member_check; // "cmmstr" / "mask" / "unquoted"
    } cases[] = {
        // first SNMP with no community tags anywhere: both default to "public"
        {"<GLOBAL><XML><\"s\"><TYPE type=\"STRING\">\"SNMP\"</TYPE><DATALENGTH type=\"STRING\">\"1[3]\"</DATALENGTH>"
         "</\"s\"></XML></GLOBAL>",
         "s", "cmmstr"},
        // a name without quotes is read the same way
        {"<GLOBAL><XML><plain><TYPE type=\"STRING\">\"TCP\"</TYPE></plain></XML></GLOBAL>", "plain", "unquoted"},
    };
    for (const auto &c : cases) {
        test_list l;
        // member_check picks which fields to check for each inline text.
        ASSERT_EQ(endpoint_xml_load_buffer(c.text, strlen(c.text), l.head, 0, 255), 1) << c.text;
        cmd_entry *e = l.find(c.name);
        ASSERT_TRUE(e) << c.text;
        if (!strcmp(c.member_check, "cmmstr")) {
            // With no community tags anywhere, both read and write default to "public". DATALENGTH
            // "1[3]" yields datalength 1.
            EXPECT_STREQ(e->cmmstr_r, "public");
            EXPECT_STREQ(e->cmmstr_w, "public");
            EXPECT_EQ(e->datalength, 1);
            EXPECT_EQ(e->mask, -1); // no bit selector outside Modbus
        } else {
            EXPECT_EQ(e->type, TYPE_TCP);
        }
    }
}

// A text longer than its buffer is never cut into another one: its
// end-point is refused with a log line and a carried-over slot keeps the
// text it had. The exact limit is taken.
TEST_F(EndpointXml, TextsTooLongRefuseTheirEndpoint) {
    auto xml = [](const std::string &name, const std::string &ip) {
        return "<\"" + name + "\"><TYPE type=\"STRING\">\"TCP\"</TYPE><IP type=\"STRING\">\"" + ip +
               "\"</IP></\"" + name + "\">";
    };
    // 255 characters is the largest accepted size. 256 is refused, both for a name and for an IP.
    const std::string n255(255, 'n'), n256(256, 'n'), ip255(255, '1'), ip256(256, '1');
    const std::string bare256 = "<" + n256 + "><TYPE type=\"STRING\">\"TCP\"</TYPE></" + n256 + ">";
    struct Case {
        std::string endpoint;
        std::vector<std::string> names;
        std::string ip_of_next; // the next end-point names no IP: it carries one over
        std::string log;
    } cases[] = {
        {xml("a", ip255), {"a", "next"}, ip255, ""},
        {xml("a", ip256), {"next"}, "10.0.0.1", "end-point text too long(256), refused\n"},
        {xml(n255, "10.0.0.9"), {n255, "next"}, "10.0.0.9", ""}, // its quotes do not count
        {xml(n256, "10.0.0.9"), {"next"}, "10.0.0.9", "end-point text too long(258), refused\n"},
        {bare256, {"next"}, "10.0.0.1", "end-point text too long(256), refused\n"},
    };
    for (const Case &c : cases) {
        const std::string x = "<GLOBAL><XML>" + xml("first", "10.0.0.1") + c.endpoint +
                              "<\"next\"><TYPE type=\"STRING\">\"TCP\"</TYPE></\"next\"></XML></GLOBAL>";
        // Each case empties the log and sets level 5, so each search sees only that load's lines.
        put_file("/tmp/corvane.log", "");
        log_setup("corvane", "/var/log/iotlog", 5);
        test_list l;
        endpoint_xml_load_buffer(x.data(), x.size(), l.head, 0, 255);
        std::vector<std::string> want = {"first"};
        want.insert(want.end(), c.names.begin(), c.names.end());
        EXPECT_EQ(l.names(), want) << c.endpoint.size();
        ASSERT_TRUE(l.find("next"));
        EXPECT_EQ(std::string(l.find("next")->ip), c.ip_of_next) << c.endpoint.size();
        std::string log = slurp("/tmp/corvane.log");
        // With no expected line, the check asserts that "too long" is absent. Otherwise it asserts
        // that the exact line is present.
        EXPECT_EQ(log.find(c.log.empty() ? "too long" : c.log.c_str()) != std::string::npos, !c.log.empty()) << log;
    }
    remove_file("/tmp/corvane.log");
}

TEST_F(EndpointXml, OnlySerialModbusAndRawGoThroughTheBridge) {
    struct {
        const char *type, *serial, *ip;
        int port;
    } cases[] = {
        {"RTU", "port1", "127.0.0.1", 4001},  {"ASCII", "port1", "127.0.0.1", 4001},
        {"RAW", "port1", "127.0.0.1", 4001},  {"RAW", "remote", "10.0.0.5", 7000},
        {"TCP", "port1", "10.0.0.5", 7000},   {"SNMP", "port1", "10.0.0.5", 7000},
        {"BLE", "port1", "10.0.0.5", 7000},   {"MODBUS", "port1", "10.0.0.5", 7000}, // unknown name: code 0, no bridge
    };
    for (const auto &c : cases) {
        std::string x = std::string("<GLOBAL><XML><\"e\"><TYPE type=\"STRING\">\"") + c.type +
                        "\"</TYPE><SERIAL type=\"STRING\">\"" + c.serial +
                        "\"</SERIAL><IP type=\"STRING\">\"10.0.0.5\"</IP><PORT type=\"STRING\">\"7000\"</PORT>"
                        "</\"e\"><\"next\"><POLL type=\"STRING\">\"on\"</POLL></\"next\"></XML></GLOBAL>";
        test_list l;
        ASSERT_EQ(endpoint_xml_load_buffer(x.data(), x.size(), l.head, 0, 255), 2) << c.type;
        EXPECT_STREQ(l.find("e")->ip, c.ip) << c.type << " " << c.serial;
        EXPECT_EQ(l.find("e")->port, c.port) << c.type << " " << c.serial;
        // the slots carry the (possibly bridged) address over to the next end-point
        EXPECT_STREQ(l.find("next")->ip, c.ip) << c.type << " " << c.serial;
    }
}

TEST_F(EndpointXml, StartUpLoadsMainThenSecondFile) {
    test_list l;
    int n = endpoint_files_load(l.head, fixture("port_filter.xml").c_str(), fixture("carry_over.xml").c_str(), 0);
    // port_filter.xml loads with filter 0, which gives its 3 network entries at origin 0. The
    // second file's 4 entries are added at origin 1.
    EXPECT_EQ(n, 3 + 4);
    EXPECT_EQ(l.find("net_tcp")->origin, 0);
    EXPECT_EQ(l.find("first")->origin, 1);
    test_list m;
    // A null second file still loads all 7 main entries, while a null main file with an empty
    // second path loads nothing.
    EXPECT_EQ(endpoint_files_load(m.head, fixture("port_filter.xml").c_str(), nullptr, 255), 7);
    EXPECT_EQ(endpoint_files_load(m.head, nullptr, "", 255), 0);
}

} // namespace
