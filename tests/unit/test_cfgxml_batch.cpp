/*
 * Tests the batch-line converter, which turns one comma-separated line into end-point records
 * appended to a list and prints a GW parameter list per slave to the log, and the pelgrane
 * translator, which rewrites lines of another notation into standard batch lines. converter binds
 * a test_list, a batch_context on its head and a LogCapture, so each test adds lines through
 * parse_batch_line and reads back both the records and the printed lines. gw_items parses a
 * printed line with json-c so values keep their JSON type. Preload links are checked by walking
 * preload_next chains from a block, and one pelgrane_state is threaded through calls so block
 * numbers carry across lines.
 */
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/endpoint_save.h"
#include "core/endpoint_xml.h"
#include "tests/unit/test_endpoint_helpers.h"
#include "tools/cfgxml/batch.h"

namespace {

// Block 00, TCP, slave 1, read code 4, write code 6, register 1002, datatype 1, length 1; the last
// three fields give two slaves with three records each, so six records GW1/GW2 × 1002..1004.
const char *const kTcpEndpoints = "00,TCP,1,4,6,1002,1,255,1,remote,192.168.30.1,502,2,1,3";
// Datatype 103 with no record-count field makes a block line: one block per slave, two here, both
// named channel_0, and nothing is printed.
const char *const kRtuPreload = "00,RTU,1,4,6,1002,103,255,16,port1,2,1";

// A list with its batch context, and the GW lists printed while it grows.
struct converter {
    // Records added through c land in this list, after its head.
    test_list l;
    batch_context c;
    // Captures what the log prints while this converter lives.
    LogCapture log{8};
    // The prefix begins every end-point name, e.g. "GW" gives GW1_301002 and "site7_" gives
    // site7_120_100005.
    explicit converter(const char *prefix = "GW") { batch_context_init(c, l.head, prefix); }
    // Returns 0 or -1; on -1, why points at the reason text.
    int add(const char *line, const char **why = nullptr) { return parse_batch_line(c, line, why); }
    // Splits the captured log on '\n'; a last piece without a newline is dropped.
    std::vector<std::string> printed() const {
        std::vector<std::string> out;
        std::string text = log.text();
        for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
            out.push_back(text.substr(pos, nl - pos));
        return out;
    }
};

// The GW list as (id, value text) pairs; values keep their JSON type
// visible: numbers bare, strings quoted.
std::vector<std::pair<std::string, std::string>> gw_items(const std::string &json) {
    std::vector<std::pair<std::string, std::string>> out;
    json_object *doc = json_tokener_parse(json.c_str());
    if (!doc || !json_object_is_type(doc, json_type_array))
        return out;
    for (size_t i = 0; i < json_object_array_length(doc); i++) {
        json_object *o = json_object_array_get_idx(doc, i), *id, *v;
        if (!json_object_object_get_ex(o, "id", &id) || !json_object_object_get_ex(o, "value", &v))
            continue;
        std::string val = json_object_is_type(v, json_type_string) ? "\"" + std::string(json_object_get_string(v)) + "\""
                                                                   : json_object_to_json_string(v);
        out.emplace_back(json_object_get_string(id), val);
    }
    // Both strings were copied into std::string above, because json-c's strings belong to doc and
    // go with it here.
    json_object_put(doc);
    return out;
}

// Reads the big-endian start register from the first two data bytes, e.g. 0x03 0xEA gives 1002;
// rtu_qty reads bytes 2 and 3 the same way.
int rtu_start(const cmd_entry *e) { return e->query_frame.rtu.data[0] << 8 | e->query_frame.rtu.data[1]; }
int rtu_qty(const cmd_entry *e) { return e->query_frame.rtu.data[2] << 8 | e->query_frame.rtu.data[3]; }

// Counts along preload_next starting from head; the chain tests count the block itself, e.g. a
// block and twelve end-points give 13.
int preload_chain_len(const cmd_entry *head) {
    return walk_len(head, [](const cmd_entry *e) { return e->preload_next; });
}

} // namespace

// Records come slave by slave: first slave 1 at 1002..1004, then slave 2.
TEST(CfgxmlBatch, TcpEndpointExampleGivesSixRecordsAndTwoGwLists) {
    converter cv;
    ASSERT_EQ(cv.add(kTcpEndpoints), 0);
    EXPECT_EQ(cv.l.names(), (std::vector<std::string>{"GW1_301002", "GW1_301003", "GW1_301004", "GW2_301002",
                                                      "GW2_301003", "GW2_301004"}));
    int i = 0;
    for (cmd_entry *e = cv.l.head->next; e; e = e->next, i++) {
        // e.g. i = 4 gives slave 2 and address 1002 + 1 = 1003.
        const int slave = i < 3 ? 1 : 2, addr = 1002 + i % 3;
        SCOPED_TRACE(e->fieldname);
        EXPECT_STREQ(e->nodeid, e->fieldname);
        EXPECT_EQ(e->type, TYPE_TCP);
        EXPECT_STREQ(e->serial, "remote");
        EXPECT_STREQ(e->ip, "192.168.30.1");
        EXPECT_EQ(e->port, 502);
        EXPECT_STREQ(e->oid, "none");
        EXPECT_EQ(e->addrstart, addr);
        EXPECT_EQ(e->datalength, 1);
        EXPECT_EQ(e->datatype, 1);
        EXPECT_EQ(e->encode, 255);
        EXPECT_EQ(e->mask, -1);
        EXPECT_STREQ(e->expr, "1.0");
        EXPECT_STREQ(e->subscribe, "on");
        EXPECT_STREQ(e->onoff, "on");
        EXPECT_STREQ(e->cmmstr_r, "public");
        EXPECT_EQ(e->origin, ORIGIN_MAIN);
        EXPECT_EQ(e->preload, nullptr); // no block 0 was given
        // MBAP: transaction and protocol 0, length 6, unit, fc, start, qty
        char want[64];
        // For slave 2 at 1003 this gives "000000000006" "02" "04" "03EB" "0001", compared with the
        // first 12 bytes of the TCP query frame in upper-case hex.
        snprintf(want, sizeof want, "000000000006%02X04%04X0001", slave, addr);
        EXPECT_EQ(frame_hex(&e->query_frame.tcp, 12), want);
        EXPECT_EQ(e->write_frame.tcp.funccode, 6);
        EXPECT_EQ(e->write_frame.tcp.unit_id, slave);
    }
    // One GW list per slave, so the two-slave line prints two.
    std::vector<std::string> lines = cv.printed();
    ASSERT_EQ(lines.size(), 2u);
    // scripts read this line as it stands
    EXPECT_EQ(lines[0], "[ { \"id\": \"GW_419000\", \"value\": 1 }, { \"id\": \"GW_420000\", \"value\": 1 }, "
                        "{ \"id\": \"GW_421000\", \"value\": 3 }, { \"id\": \"GW_422000\", \"value\": 1002 }, "
                        "{ \"id\": \"GW_423000\", \"value\": 3 }, { \"id\": \"GW_424000\", \"value\": 1 }, "
                        "{ \"id\": \"GW_425000\", \"value\": 10 }, { \"id\": \"GW_426000\", \"value\": 6 }, "
                        "{ \"id\": \"GW_427000\", \"value\": 502 }, "
                        "{ \"id\": \"GW_428000\", \"value\": \"192.168.30.1\" }, "
                        "{ \"id\": \"GW_440000\", \"value\": 0 } ]");
    // Parsed, the two lists differ only in the second item, which holds the slave number.
    for (int s = 1; s <= 2; s++) {
        const std::vector<std::pair<std::string, std::string>> want = {
            {"GW_419000", "1"},    {"GW_420000", std::to_string(s)}, {"GW_421000", "3"}, {"GW_422000", "1002"},
            {"GW_423000", "3"},    {"GW_424000", "1"},               {"GW_425000", "10"}, {"GW_426000", "6"},
            {"GW_427000", "502"},  {"GW_428000", "\"192.168.30.1\""}, {"GW_440000", "0"},
        };
        EXPECT_EQ(gw_items(lines[s - 1]), want) << lines[s - 1];
    }
}

TEST(CfgxmlBatch, RtuPreloadExampleGivesTwoBlocksAndPrintsNothing) {
    converter cv;
    ASSERT_EQ(cv.add(kRtuPreload), 0);
    EXPECT_EQ(cv.l.names(), (std::vector<std::string>{"channel_0", "channel_0"}));
    int slave = 1;
    for (cmd_entry *e = cv.l.head->next; e; e = e->next, slave++) {
        EXPECT_EQ(e->type, TYPE_RTU);
        EXPECT_STREQ(e->serial, "port1");
        EXPECT_STREQ(e->ip, "127.0.0.1");
        EXPECT_EQ(e->port, 4000);
        EXPECT_EQ(e->datatype, 103);
        EXPECT_EQ(e->addrstart, 1002);
        EXPECT_EQ(e->datalength, 16);
        EXPECT_EQ(e->query_frame.rtu.addr, slave);
        EXPECT_EQ(e->query_frame.rtu.funccode, 4);
        EXPECT_EQ(e->query_frame.rtu.length, 8);
        EXPECT_EQ(rtu_start(e), 1002);
        EXPECT_EQ(rtu_qty(e), 16);
        EXPECT_EQ(e->write_frame.rtu.funccode, 6);
        // The write frame starts at the same register as the query.
        EXPECT_EQ(rtu_start(e), e->write_frame.rtu.data[0] << 8 | e->write_frame.rtu.data[1]);
    }
    // Block lines print no GW list.
    EXPECT_TRUE(cv.printed().empty());
}

// Slave 26 is "1A", code 3 "03", register 700 "02BC" and length 10 "000A" in the ASCII frame; the
// write frame carries code 16 as "10". The GW ids end in the block number, 003 here.
TEST(CfgxmlBatch, AsciiFramesAreUppercaseHexWithTheirOwnFunctionCodes) {
    converter cv;
    ASSERT_EQ(cv.add("3,ASCII,26,3,16,700,1,255,10,port2,1,1,1"), 0);
    const cmd_entry *e = cv.l.head->next;
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->fieldname, "GW26_400700");
    const ascii_frame &q = e->query_frame.ascii;
    EXPECT_EQ(std::string(1, q.start) + std::string(q.addr, 2) + std::string(q.funccode, 2) +
                  std::string(q.data, static_cast<size_t>(q.length)) + std::string(q.end, 2),
              ":1A0302BC000A\r\n");
    EXPECT_EQ(std::string(e->write_frame.ascii.funccode, 2), "10");
    EXPECT_EQ(std::string(e->write_frame.ascii.data, 8), "02BC000A");
    // GW list of a serial slave: bridge address, port number from Serial
    std::vector<std::pair<std::string, std::string>> items = gw_items(cv.printed().at(0));
    ASSERT_EQ(items.size(), 11u);
    EXPECT_EQ(items[0], std::make_pair(std::string("GW_419003"), std::string("0")));
    EXPECT_EQ(items[2].second, "4");
    EXPECT_EQ(items[8].second, "4000");
    EXPECT_EQ(items[9].second, "\"127.0.0.1\"");
    // The last item takes 2 from the serial name "port2", the rule checked in
    // GwListIsValidJsonWhateverTheAddressText.
    EXPECT_EQ(items[10], std::make_pair(std::string("GW_440003"), std::string("2")));
}

// Three records from register 10: datatypes 0, 1 and 105 step by one register, the others listed
// by two, e.g. datatype 4 gives 10, 12, 14.
TEST(CfgxmlBatch, AddressStepFollowsTheRegisterCountOfTheDataType) {
    struct {
        int datatype;
        std::vector<int> addresses;
    } cases[] = {
        {1, {10, 11, 12}},   {0, {10, 11, 12}},   {4, {10, 12, 14}},   {32, {10, 12, 14}}, {102, {10, 12, 14}},
        {108, {10, 12, 14}}, {109, {10, 12, 14}}, {111, {10, 12, 14}}, {105, {10, 11, 12}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.datatype);
        converter cv;
        std::string line = "0,RTU,1,3,16,10," + std::to_string(c.datatype) + ",255,2,port1,1,1,3";
        ASSERT_EQ(cv.add(line.c_str()), 0);
        std::vector<int> got;
        for (cmd_entry *e = cv.l.head->next; e; e = e->next) {
            got.push_back(e->addrstart);
            // The query frame's start must follow the same step.
            EXPECT_EQ(rtu_start(e), e->addrstart);
        }
        EXPECT_EQ(got, c.addresses);
    }
}

// "16[3]" keeps length 16 and sets mask 3 from the bracket; without a bracket mask stays -1 and
// the query asks for the plain length, 7.
TEST(CfgxmlBatch, LengthFieldCarriesAnOptionalBitIndex) {
    converter cv;
    ASSERT_EQ(cv.add("0,RTU,1,1,5,0,107,255,16[3],port1,1,1,1"), 0);
    ASSERT_EQ(cv.add("0,RTU,2,3,6,0,1,255,7,port1,1,1,1"), 0);
    const cmd_entry *bits = cv.l.find("GW1_000000"), *plain = cv.l.find("GW2_400000");
    ASSERT_TRUE(bits && plain);
    EXPECT_EQ(bits->datalength, 16);
    EXPECT_EQ(bits->mask, 3);
    EXPECT_EQ(rtu_qty(bits), 16);
    EXPECT_EQ(plain->mask, -1);
    EXPECT_EQ(rtu_qty(plain), 7);
}

// Name = prefix + slave 120 + "_" + code digit (code 2 gives 1) + five-digit register 00005.
TEST(CfgxmlBatch, NamePrefixAndSlaveNumberFormName) {
    converter cv("site7_");
    ASSERT_EQ(cv.add("0,TCP,120,2,5,5,1,255,1,remote,10.0.0.9,1502,1,1,1"), 0);
    EXPECT_EQ(cv.l.names(), std::vector<std::string>{"site7_120_100005"});
}

// An end-point links to the first block with the same block number and serial added before it. GW1
// comes before any block and stays unlinked; block 6 never gets a block.
TEST(CfgxmlBatch, EndPointsLinkToTheFirstBlockOfTheirSerial) {
    converter cv;
    ASSERT_EQ(cv.add("5,RTU,1,3,16,0,1,255,1,port1,1,1,1"), 0); // before its block: no link
    ASSERT_EQ(cv.add("5,RTU,1,3,16,0,103,255,4,port1,1,1"), 0);
    ASSERT_EQ(cv.add("5,RTU,1,3,16,0,103,255,4,port2,1,1"), 0);
    ASSERT_EQ(cv.add("5,RTU,2,3,16,0,1,255,1,port1,1,1,2"), 0);
    ASSERT_EQ(cv.add("5,RTU,3,3,16,0,1,255,1,port2,1,1,1"), 0);
    ASSERT_EQ(cv.add("6,RTU,4,3,16,0,1,255,1,port1,1,1,1"), 0); // no block 6

    const cmd_entry *early = cv.l.find("GW1_400000");
    // The early end-point is first in the list, so the two blocks are its second and third
    // records.
    const cmd_entry *b1 = cv.l.head->next->next, *b2 = b1->next;
    ASSERT_STREQ(b1->serial, "port1");
    ASSERT_STREQ(b2->serial, "port2");
    EXPECT_EQ(early->preload, nullptr);
    EXPECT_EQ(cv.l.find("GW2_400000")->preload, b1);
    EXPECT_EQ(cv.l.find("GW2_400001")->preload, b1);
    EXPECT_EQ(cv.l.find("GW3_400000")->preload, b2);
    EXPECT_EQ(cv.l.find("GW4_400000")->preload, nullptr);
    // b1 chains itself and the two records of slave 2 (3), b2 itself and slave 3's record (2).
    EXPECT_EQ(preload_chain_len(b1), 3);
    EXPECT_EQ(preload_chain_len(b2), 2);
}

// Each round adds two blocks and six end-points, 16 records in all. Every end-point, the second
// round's too, links to the very first block, not to the blocks added again, and the chain stays
// finite.
TEST(CfgxmlBatch, SameLinesTwiceDoubleTheRecordsWithoutALoop) {
    converter cv;
    const char *lines[] = {kRtuPreload, "00,RTU,1,4,6,1002,1,255,1,port1,2,1,3"};
    for (int round = 0; round < 2; round++)
        for (const char *l : lines)
            ASSERT_EQ(cv.add(l), 0);
    ASSERT_EQ(cv.l.size(), 2u * (2 + 6));
    const cmd_entry *first_block = cv.l.head->next;
    int linked = 0;
    for (cmd_entry *e = cv.l.head->next; e; e = e->next) {
        if (e->datatype == 103)
            continue;
        EXPECT_EQ(e->preload, first_block) << e->fieldname;
        linked++;
    }
    EXPECT_EQ(linked, 12);
    EXPECT_EQ(preload_chain_len(first_block), 13); // the block and twelve end-points, no loop
    // Two slaves per end-point line, two rounds: four GW lists.
    EXPECT_EQ(cv.printed().size(), 4u);
}

// A list of two blocks and two end-points is saved to XML and loaded back into a fresh list; the
// batch context is then set up again on the loaded list, so new end-points find the loaded block.
TEST(CfgxmlBatch, ExtendingASavedListLinksToItsBlocksWithoutALoop) {
    const char *path = "/tmp/cfgxml_first.xml";
    {
        converter cv;
        ASSERT_EQ(cv.add(kRtuPreload), 0);
        ASSERT_EQ(cv.add("00,RTU,1,4,6,1002,1,255,1,port1,1,1,2"), 0);
        ASSERT_EQ(endpoint_xml_save_no_io(path, cv.l.head), 0);
    }
    converter cv;
    ASSERT_EQ(endpoint_xml_load(path, cv.l.head, 0, 255), 4);
    batch_context_init(cv.c, cv.l.head, "GW");
    ASSERT_EQ(cv.add("00,RTU,1,4,6,1002,1,255,1,port1,1,1,2"), 0);
    ASSERT_EQ(cv.add("00,RTU,3,4,6,1002,1,255,1,port1,1,1,1"), 0);
    EXPECT_EQ(cv.l.names(), (std::vector<std::string>{"channel_0", "channel_0", "GW1_301002", "GW1_301003",
                                                      "GW1_301002", "GW1_301003", "GW3_301002"}));
    const cmd_entry *block = cv.l.head->next;
    for (cmd_entry *e = block->next->next; e; e = e->next)
        EXPECT_EQ(e->preload, block) << e->fieldname;
    // The block plus the two loaded and three new end-points make 6.
    EXPECT_EQ(preload_chain_len(block), 6);
    unlink(path);
}

// Each bad line returns -1 with its reason and adds and prints nothing, so checks end before the
// first record is made. Worked ranges: slave 250 with 2 and 6 in the next fields passes 255; 256
// slaves × 300 records is 76800, over 65536; datatype 4 at 65534 with two records reaches 65536.
TEST(CfgxmlBatch, BadLinesAddAndPrintNothing) {
    struct {
        const char *line, *why;
    } cases[] = {
        {"", "incomplete line"},
        {"00,TCP,1,4,6,1002,1,255,1,remote,192.168.30.1,502,2,1", "incomplete line"}, // no num
        {"00,RTU,1,4,6,1002,103,255,16,port1,2", "incomplete line"},
        {"00,RTU,1,4,6,1002,103,255,16,port1,2,\r\n", "incomplete line"},
        {"00,MODBUS,1,4,6,1002,1,255,1,port1,2,1,3", "unknown protocol"},
        {"00,rtu,1,4,6,1002,1,255,1,port1,2,1,3", "unknown protocol"},
        {"00,RTU,1,4,6,1002,1,255,1,port1,-2,-1,3", "negative count"},
        {"00,RTU,1,4,6,1002,1,255,1,port1,2,1,-3", "negative count"},
        {"00,RTU,1,4,6,1002,1,255,1,port1,1000000,1,1", "slave address outside 0-255"},
        {"00,RTU,250,4,6,1002,1,255,1,port1,2,6,1", "slave address outside 0-255"},
        {"00,RTU,-1,4,6,1002,1,255,1,port1,1,1,1", "slave address outside 0-255"},
        // no records per slave: the slaves would still be walked, 2^31 of them;
        // then the batch-line fuzzer's line (675002092 slaves, num 0)
        {"00,RTU,1,4,6,1002,1,255,1,port1,2147483647,1,0", "slave address outside 0-255"},
        {"00,TCP,1,\xc8\xd3\xc9\xce\xce\xd3,\xcf\x30\xcd,250,100\x12,103,251,4,,701,6,675002092j168.30.3"
         "\xce\xca\x30\x43P,1,\xc8\xd3\xc9\xce\xce\xd3,\xcf\x30\xcd,250,100\x12,103,251,4,,701,6,675002092j168.30.3"
         "\xce\xca\x30\x32,2,1",
         "slave address outside 0-255"},
        {"00,RTU,1,4,6,0,1,255,1,port1,1,1,99999999999", "register address outside 0-65535"},
        {"00,RTU,1,4,6,65534,4,255,2,port1,1,1,2", "register address outside 0-65535"},
        {"00,RTU,1,4,6,-5,1,255,1,port1,1,1,1", "register address outside 0-65535"},
        {"00,RTU,0,4,6,0,1,255,1,port1,256,1,300", "more than 65536 records"},
        {"00,RTU,1,300,6,0,1,255,1,port1,1,1,1", "function code outside 0-255"},
        {"00,RTU,1,4,-6,0,1,255,1,port1,1,1,1", "function code outside 0-255"},
        {"00,RTU,1,4,6,0,103,255,70000,port1,1,1", "length outside 0-65535"},
        {"00,RTU,1,4,6,0,103,255,-1,port1,1,1", "length outside 0-65535"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        converter cv;
        const char *why = nullptr;
        EXPECT_EQ(cv.add(c.line, &why), -1);
        EXPECT_STREQ(why, c.why);
        EXPECT_EQ(cv.l.size(), 0u);
        EXPECT_TRUE(cv.printed().empty());
    }
    // a line longer than 255 characters, though complete, is refused whole
    std::string longer = std::string("00,TCP,1,4,6,1002,1,255,1,remote,") + std::string(230, '7') + ",502,1,1,1";
    converter cv;
    const char *why = nullptr;
    EXPECT_EQ(cv.add(longer.c_str(), &why), -1);
    EXPECT_STREQ(why, "longer than 255 characters");
    EXPECT_EQ(cv.l.size(), 0u);
}

// After skipping the empty fields the line reads 7,RTU,1,4,6,10,0,255,1,port9,1,1,2: "4abc" gives
// code 4 and "x" datatype 0, so two records at 10 and 11 named GW1_3000xx.
TEST(CfgxmlBatch, FieldsAreReadAsTheyStand) {
    converter cv;
    // empty fields are skipped, numbers stop at the first other character,
    // a field without digits counts 0 and extra fields are ignored
    ASSERT_EQ(cv.add("7,,RTU,,,1,4abc,6,10,x,255,1,port9,,1,1,2,extra,fields\r\n"), 0);
    EXPECT_EQ(cv.l.names(), (std::vector<std::string>{"GW1_300010", "GW1_300011"}));
    const cmd_entry *e = cv.l.head->next;
    EXPECT_EQ(e->datatype, 0);
    EXPECT_STREQ(e->serial, "port9");
    // zero counts add nothing
    converter none;
    EXPECT_EQ(none.add("7,RTU,1,4,6,10,1,255,1,port9,0,1,2"), 0);
    EXPECT_EQ(none.add("7,RTU,1,4,6,10,1,255,1,port9,2,0,2"), 0);
    EXPECT_EQ(none.add("7,RTU,1,4,6,10,1,255,1,port9,2,1,0"), 0);
    EXPECT_EQ(none.l.size(), 0u);
    EXPECT_TRUE(none.printed().empty());
}

// batch_line_read returns null when the line is accepted. The quote and backslash in the address
// text are escaped so the list parses back to a"b\c/d, and port 70000 is printed as given.
TEST(CfgxmlBatch, GwListIsValidJsonWhateverTheAddressText) {
    batch_line b;
    ASSERT_EQ(batch_line_read("12,TCP,9,3,16,40,32,255,2,remote,a\"b\\c/d,70000,1,1,4", b), nullptr);
    std::vector<std::pair<std::string, std::string>> items = gw_items(gw_param_list(b, 9));
    ASSERT_EQ(items.size(), 11u);
    EXPECT_EQ(items[0].first, "GW_419012");
    EXPECT_EQ(items[8].second, "70000");
    EXPECT_EQ(items[9].second, "\"a\"b\\c/d\"");
    EXPECT_EQ(gw_param_list(b, 9).find('\n'), std::string::npos);
    // a serial name of four characters or fewer gives port number 0
    ASSERT_EQ(batch_line_read("1,RTU,1,3,6,0,1,255,1,com,1,1,1", b), nullptr);
    EXPECT_EQ(gw_items(gw_param_list(b, 1)).at(10).second, "0");
    ASSERT_EQ(batch_line_read("1,RTU,1,3,6,0,1,255,1,port12,1,1,1", b), nullptr);
    EXPECT_EQ(gw_items(gw_param_list(b, 1)).at(10).second, "12");
}

// --------------------------------------------------------------- pelgrane

namespace {
// Returns whatever pelgrane_translate appended; rc and why are filled only when asked for.
std::string translate(pelgrane_state &st, const char *line, int *rc = nullptr, const char **why = nullptr) {
    std::string out;
    int r = pelgrane_translate(st, line, out, why);
    if (rc)
        *rc = r;
    return out;
}
} // namespace

// Each slave becomes a block line (datatype 103, length = count × registers per value) and an
// end-point line whose last field is the count. e.g. count 3 of datatype 4 gives block length 6
// and one end-point of length 2 repeated 3 times. The area digit picks the code (3→4, 4→3, 0→1);
// the write field is copied as it stands.
TEST(CfgxmlPelgrane, LinesBecomeStandardLinePairs) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"0,0,1,1002,3,3,1,16,port1,1,1\n",
         "000,RTU,1,4,16,1002,103,255,3,port1,1,1\n000,RTU,1,4,16,1002,1,255,1,port1,1,1,3\n"},
        {"0,1,1,1002,3,3,1,16,remote,192.168.18.3,4000,1,1",
         "000,TCP,1,4,16,1002,103,255,3,remote,192.168.18.3,4000,1,1\n"
         "000,TCP,1,4,16,1002,1,255,1,remote,192.168.18.3,4000,1,1,3\n"},
        {"3,0,1,0,3,4,4,16,port2,1,1",
         "003,RTU,1,3,16,0,103,255,6,port2,1,1\n003,RTU,1,3,16,0,4,255,2,port2,1,1,3\n"},
        {"3,0,1,0,3,4,108,16,port2,1,1",
         "003,RTU,1,3,16,0,103,255,6,port2,1,1\n003,RTU,1,3,16,0,108,255,2,port2,1,1,3\n"},
        {"3,0,1,0,10,3,105,16,port2,1,1",
         "003,RTU,1,4,16,0,103,255,10,port2,1,1\n003,RTU,1,4,16,0,105,255,10,port2,1,1,1\n"},
        {"3,0,1,0,2,2,1,x5,port2,1,1", // digit 2 names no area: function code 0
         "003,RTU,1,0,x5,0,103,255,2,port2,1,1\n003,RTU,1,0,x5,0,1,255,1,port2,1,1,2\n"},
        {"9,1,4,0,1,0,107,15,COM1,10.1.1.1,502,2,3", // TCP Serial prints as remote
         "009,TCP,4,1,15,0,103,255,1,remote,10.1.1.1,502,1,1\n009,TCP,4,1,15,0,107,255,1,remote,10.1.1.1,502,1,1,1\n"
         "010,TCP,7,1,15,0,103,255,1,remote,10.1.1.1,502,1,1\n010,TCP,7,1,15,0,107,255,1,remote,10.1.1.1,502,1,1,1\n"},
    };
    for (const auto &c : cases) {
        pelgrane_state st;
        int rc = -2;
        EXPECT_EQ(translate(st, c.in, &rc), c.out) << c.in;
        EXPECT_EQ(rc, 0);
    }
}

// Comment, blank and CRLF-only lines print nothing and leave the counter at -1; the first data
// line's number 5 starts it, and after that every slave takes the next number whatever its line
// says.
TEST(CfgxmlPelgrane, BlocksAreNumberedOverTheWholeRun) {
    pelgrane_state st;
    EXPECT_EQ(translate(st, "; a comment first\n"), "");
    EXPECT_EQ(translate(st, "# another\n"), "");
    EXPECT_EQ(translate(st, "\r\n"), "");
    EXPECT_EQ(st.block_counter, -1);
    std::string out = translate(st, "5,0,1,0,1,3,1,6,port1,2,1");
    out += translate(st, "40,0,7,0,1,3,1,6,port1,2,1"); // its own number has no effect
    std::vector<std::string> blocks;
    // Takes the three-digit block number of each line; out ends in '\n', so the last find lands on
    // its end and the loop stops.
    for (size_t pos = 0; pos < out.size(); pos = out.find('\n', pos) + 1)
        blocks.push_back(out.substr(pos, 3));
    // Two slaves per line, each giving a block and an end-point line under one number, so 5..8
    // appear twice and 9 is next.
    EXPECT_EQ(blocks, (std::vector<std::string>{"005", "005", "006", "006", "007", "007", "008", "008"}));
    EXPECT_EQ(st.block_counter, 9);
}

// Worked limits: count 40000 of datatype 4 needs length 80000; start 65535 with two registers
// reaches 65536.
TEST(CfgxmlPelgrane, BadLinesPrintNothing) {
    struct {
        const char *line, *why;
    } cases[] = {
        {"0,0,1,1002,3,3,1,16,port1,1", "incomplete line"},
        {"0,1,1,1002,3,3,1,16,remote,192.168.18.3,4000,1", "incomplete line"},
        {"0,0,1,1002,-3,3,1,16,port1,1,1", "negative count"},
        {"0,0,1,1002,3,3,1,16,port1,-1,-1", "negative count"},
        {"0,0,1,0,40000,3,4,16,port1,1,1", "length outside 0-65535"},
        {"0,0,1,0,2147483647,3,32,16,port1,1,1", "length outside 0-65535"},
        {"0,0,1,65535,2,3,1,16,port1,1,1", "register address outside 0-65535"},
        {"0,0,1,0,1,3,1,16,port1,2147483647,1", "slave address outside 0-255"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        pelgrane_state st;
        int rc = 0;
        const char *why = nullptr;
        EXPECT_EQ(translate(st, c.line, &rc, &why), "");
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(why, c.why);
    }
}

// The translated lines are fed back through parse_batch_line, each with its newline. Count 4 of
// datatype 32 gives a block of length 8 and end-points at 100, 102, 104 and 106; each slave links
// to its own block, and only the two end-point lines print GW lists.
TEST(CfgxmlPelgrane, PrintedLinesBuildTheListThroughTheStandardNotation) {
    pelgrane_state st;
    std::string out = translate(st, "2,0,1,100,4,4,32,16,port1,2,1");
    converter cv;
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
        ASSERT_EQ(cv.add(out.substr(pos, nl - pos + 1).c_str()), 0);
    EXPECT_EQ(cv.l.names(), (std::vector<std::string>{"channel_2", "GW1_400100", "GW1_400102", "GW1_400104",
                                                      "GW1_400106", "channel_3", "GW2_400100", "GW2_400102",
                                                      "GW2_400104", "GW2_400106"}));
    const cmd_entry *block = cv.l.find("channel_2");
    EXPECT_EQ(block->datalength, 8);
    EXPECT_EQ(rtu_qty(block), 8);
    EXPECT_EQ(cv.l.find("GW1_400106")->preload, block);
    EXPECT_EQ(cv.l.find("GW2_400100")->preload, cv.l.find("channel_3"));
    EXPECT_EQ(cv.printed().size(), 2u);
}

// convert_pelgrane_line sends the translated lines to the log target, not to the caller, so they
// are read from the capture.
TEST(CfgxmlPelgrane, ConvertPrintsToTheLogTarget) {
    LogCapture log(8);
    pelgrane_state st;
    const char *why = nullptr;
    EXPECT_EQ(convert_pelgrane_line(st, "0,0,1,1002,3,3,1,16,port1,1,1\n", &why), 0);
    EXPECT_EQ(log.text(), "000,RTU,1,4,16,1002,103,255,3,port1,1,1\n000,RTU,1,4,16,1002,1,255,1,port1,1,1,3\n");
}
