#include <gtest/gtest.h>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

#include "core/dumps.h"
#include "core/endpoint_xml.h"
#include "core/log.h"
#include "tests/unit/test_endpoint_helpers.h"

namespace {

// Uses lstat, so a symlink counts as existing even when its target is gone.
bool exists(const char *p) {
    struct stat st;
    return lstat(p, &st) == 0;
}

TEST(EndpointDumps, HexTexts) {
    const uint8_t b[] = {0x01, 0xAB, 0x7F};
    // Each case gives the byte count, the buffer size and the expected spaced and packed texts. A
    // spaced group i is written only while 3*i+3 < size and a packed one while 2*i+2 < size. So
    // size 6 holds "01 " but not "AB" (6 < 6 fails), size 4 gives packed "01", and size 3 gives an
    // empty spaced text but packed "01"; n 0 gives an empty text.
    struct {
        int n;
        size_t size;
        const char *spaced;
        const char *packed;
    } cases[] = {
        {2, 64, "01 AB", "01AB"}, {3, 64, "01 AB 7F", "01AB7F"}, {2, 6, "01 ", "01AB"},
        {2, 4, "01 ", "01"},      {2, 3, "", "01"},              {0, 8, "", ""},
    };
    for (const auto &c : cases) {
        char out[80];
        // The 'Z' fill lets the check on out[c.size] see any byte written at or past the stated
        // size.
        memset(out, 'Z', sizeof out);
        hex_text_spaced(b, c.n, out, c.size);
        EXPECT_STREQ(out, c.spaced) << c.n << "/" << c.size;
        EXPECT_EQ(out[c.size], 'Z'); // nothing written past out_size
        memset(out, 'Z', sizeof out);
        hex_text(b, c.n, out, c.size);
        EXPECT_STREQ(out, c.packed) << c.n << "/" << c.size;
        EXPECT_EQ(out[c.size], 'Z');
    }
    hex_text(nullptr, 2, nullptr, 0); // nothing happens
}

// The hex texts are built from a table: every byte of the buffer as the
// "%02X"/"%02X " snprintf of each byte left it.
TEST(EndpointDumps, HexTextsAsSnprintfLeftThem) {
    // The bytes cover both nibble extremes (00, 0F, F0, FF) and one mixed value.
    const uint8_t b[] = {0x00, 0x0F, 0xF0, 0xFF, 0x5A};
    for (int n = 0; n <= 5; n++)
        for (size_t size = 1; size <= 18; size++) {
            char want[24], got[24];
            memset(want, 'Z', sizeof want);
            // want starts as an empty string, so n 0 or a size too small for one group matches an
            // output that is just a terminator; the rest stays 'Z'.
            want[0] = '\0';
            // Mirrors the spaced rule: group i is printed only while 3*i+3 < size, and the last
            // byte gets no trailing space. Under that rule the limit size - 3*i always leaves
            // room, so no group is cut.
            for (int i = 0; i < n && 3L * i < long(size) - 3; i++)
                snprintf(want + 3 * i, size - 3 * size_t(i), i == n - 1 ? "%02X" : "%02X ", b[i]);
            memset(got, 'Z', sizeof got);
            hex_text_spaced(b, n, got, size);
            // Whole 24-byte buffers are compared, not C strings, so every byte after the
            // terminator must still be 'Z' as well.
            EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want)) << n << "/" << size;

            memset(want, 'Z', sizeof want);
            want[0] = '\0';
            // Same rule for the packed form: two characters per byte, printed only while 2*i+2 <
            // size.
            for (int i = 0; i < n && 2L * i < long(size) - 2; i++)
                snprintf(want + 2 * i, size - 2 * size_t(i), "%02X", b[i]);
            memset(got, 'Z', sizeof got);
            hex_text(b, n, got, size);
            EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want)) << n << "/" << size;
        }
    // 768 bytes is exactly three characters for each of the 256 byte values.
    char out[3 * 256];
    uint8_t all[256];
    for (int i = 0; i < 256; i++)
        all[i] = static_cast<uint8_t>(i);
    // put_hex_spaced returns the end of what it wrote. Here that must be out + 768, so every byte,
    // the last one included, takes two hex digits and a space.
    EXPECT_EQ(put_hex_spaced(out, all, 256), out + sizeof out);
    for (int i = 0; i < 256; i++) {
        char want[4];
        snprintf(want, sizeof want, "%02X ", i);
        ASSERT_EQ(std::string(out + 3 * i, 3), want) << i;
    }
}

// SetUp sets up the log at level 5 and empties /tmp/corvane.log, which the tests read back.
// TearDown removes that file.
class StatusFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        log_setup("corvane", "/var/log/iotlog", 5);
        put_file("/tmp/corvane.log", "");
    }
    void TearDown() override { remove_file("/tmp/corvane.log"); }
    // Appends one entry through cmd_list_add with the given name, type, datatype and onoff value.
    // The onoff value is the one the status file shows as poll. When q is null the entry gets an
    // all-zero frame, so tests that ignore frames still pass one.
    cmd_entry *add(const char *name, int type, const char *onoff, int datatype, frame_block *q = nullptr) {
        frame_block z;
        memset(&z, 0, sizeof z);
        return cmd_list_add(l.head, q ? q : &z, nullptr, name, "none", type, "port1", "10.0.0.2", 502, "none", 0, 1,
                            0, 0, datatype, 255, "1.0", -1, "on", onoff, nullptr, "public", "public", 0);
    }
    test_list l;
};

TEST_F(StatusFiles, StatusTableBlanksOnlyItsCopy) {
    add("off", TYPE_TCP, "off", 1);
    add("dummy", TYPE_TCP, "on", 103);
    cmd_entry *q = add("quoted", TYPE_TCP, "on", 105);
    // The value holds both quote kinds, a line feed and a carriage return, which must not reach
    // the quoted row raw.
    set_query_value(q, "ab\"cd'e\nf\rg");
    q->query_count = 4;
    q->fail_count = 2;
    // This entry has an empty name, and the expected rows have no line for it.
    add("", TYPE_TCP, "on", 1);
    cmd_entry *n = add("plain", TYPE_TCP, "on", 1);
    free(n->query_value);
    n->query_value = nullptr;

    // The start is head->next because head is the list head, not an entry. A last argument of 0
    // rewrites the file; 1 appends to it, as the check after this shows.
    ASSERT_EQ(write_cmd_list_status(l.head->next, CMD_LIST_STATUS_FILE, 0), 0);
    // Trace of the rows: poll off shows as poll:off, datatype 103 shows Dummy, and the quoted
    // value has each quote, apostrophe, LF and CR turned into a space. Counts 4 and 2 follow it,
    // and a null value prints as null.
    const std::string want = "\"off(port1)\",\"poll:off\",\"0\",\"0\"\n"
                             "\"dummy(port1)\",\"Dummy\",\"0\",\"0\"\n"
                             "\"quoted(port1)\",\"ab cd e f g\",\"4\",\"2\"\n"
                             "\"plain(port1)\",\"null\",\"0\",\"0\"\n";
    EXPECT_EQ(slurp(CMD_LIST_STATUS_FILE), want);
    EXPECT_STREQ(q->query_value, "ab\"cd'e\nf\rg"); // the entry keeps its value
    // "plain" is the last entry, so starting from it appends just its row after the four earlier
    // ones.
    ASSERT_EQ(write_cmd_list_status(l.find("plain"), CMD_LIST_STATUS_FILE, 1), 0);
    EXPECT_EQ(slurp(CMD_LIST_STATUS_FILE), want + "\"plain(port1)\",\"null\",\"0\",\"0\"\n");

    // a symlink planted at the fixed path is not followed: appending
    // refuses, a rewrite replaces the link itself
    unlink(CMD_LIST_STATUS_FILE);
    put_file("/tmp/victim", "keep");
    ASSERT_EQ(symlink("/tmp/victim", CMD_LIST_STATUS_FILE), 0);
    // Appending through the link is refused with -1, and the link's target keeps its text.
    EXPECT_EQ(write_cmd_list_status(l.head->next, CMD_LIST_STATUS_FILE, 1), -1);
    EXPECT_EQ(slurp("/tmp/victim"), "keep");
    EXPECT_EQ(write_cmd_list_status(l.head->next, CMD_LIST_STATUS_FILE, 0), 0);
    EXPECT_EQ(slurp("/tmp/victim"), "keep");
    // lstat, not stat, so the mode checked is that of the name itself and not of anything a link
    // points to.
    struct stat st;
    ASSERT_EQ(lstat(CMD_LIST_STATUS_FILE, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(slurp(CMD_LIST_STATUS_FILE), want);
    unlink(CMD_LIST_STATUS_FILE);
    // A null start returns -1.
    EXPECT_EQ(write_cmd_list_status(nullptr, CMD_LIST_STATUS_FILE, 0), -1);
}

TEST_F(StatusFiles, EntryInfoLinesByType) {
    frame_block rtu, asc, tcp;
    memset(&rtu, 0, sizeof rtu);
    memset(&asc, 0, sizeof asc);
    memset(&tcp, 0, sizeof tcp);
    rtu.rtu.addr = 5;
    rtu.rtu.funccode = 4;
    // For RTU the row prints data[0] and data[1] as one big-endian number: 0x0102 = 258.
    rtu.rtu.data[0] = 0x01;
    rtu.rtu.data[1] = 0x02;
    memcpy(asc.ascii.addr, "11", 2);
    memcpy(asc.ascii.funccode, "03", 2);
    // For ASCII the address and code are copied as text ("11", "03"), and the first four hex
    // characters of data, "007D", give 125.
    memcpy(asc.ascii.data, "007D0001", 8);
    tcp.tcp.unit_id = 9;
    tcp.tcp.funccode = 3;
    tcp.tcp.data[1] = 7;
    add("r", TYPE_RTU, "on", 1, &rtu);
    add("a", TYPE_ASCII, "on", 1, &asc);
    add("t", TYPE_TCP, "on", 1, &tcp);
    add("s", TYPE_SNMP, "on", 1);
    // Each row gives name, IP and port, then addr, funccode and the data value for RTU, ASCII and
    // TCP (TCP data 0x00,0x07 gives 7). The SNMP row stops after the port.
    ASSERT_EQ(write_cmd_entry_info(l.head->next, CMD_ENTRY_INFO_FILE, 0), 0);
    EXPECT_EQ(slurp(CMD_ENTRY_INFO_FILE), "\"r\",\"10.0.0.2\",\"502\",\"5\",\"4\",\"258\"\n"
                                          "\"a\",\"10.0.0.2\",\"502\",\"11\",\"03\",\"125\"\n"
                                          "\"t\",\"10.0.0.2\",\"502\",\"9\",\"3\",\"7\"\n"
                                          "\"s\",\"10.0.0.2\",\"502\"\n");
    // The same row goes to the log, framed above and below by a rule of 46 '=' characters.
    log_cmd_entry(l.find("t"));
    std::string rule(46, '=');
    EXPECT_EQ(slurp("/tmp/corvane.log"), rule + "\n\"t\",\"10.0.0.2\",\"502\",\"9\",\"3\",\"7\"\n" + rule + "\n");
}

TEST_F(StatusFiles, ListDumpAndHexDumpInTheLog) {
    // Each byte is written as two hex digits and a space, the last one too, and a newline ends the
    // line.
    log_hex_dump(reinterpret_cast<const uint8_t *>("\x01\xab"), 2);
    EXPECT_EQ(slurp("/tmp/corvane.log"), "01 AB \n");
    // Longer than a thread's line buffer: still one whole line.
    put_file("/tmp/corvane.log", "");
    // SLOT_SIZE bytes need three times SLOT_SIZE characters, so the text cannot fit one slot, yet
    // it must still come out as one line.
    std::vector<uint8_t> many(line_buffer::SLOT_SIZE, 0xC3);
    log_hex_dump(many.data(), static_cast<int>(many.size()));
    std::string want;
    for (size_t i = 0; i < many.size(); i++)
        want += "C3 ";
    EXPECT_EQ(slurp("/tmp/corvane.log"), want + "\n");
    put_file("/tmp/corvane.log", "");
    // A count of zero still writes the newline.
    log_hex_dump(many.data(), 0);
    EXPECT_EQ(slurp("/tmp/corvane.log"), "\n");
    put_file("/tmp/corvane.log", "");
    test_list f;
    ASSERT_EQ(endpoint_xml_load(fixture("all_types.xml").c_str(), f.head, 0, 255), 12);
    put_file("/tmp/corvane.log", "");
    // Only the first line is checked: the row of rtu_block, with its fields written as name:value
    // pairs.
    log_cmd_list(f.find("rtu_block"));
    std::string out = slurp("/tmp/corvane.log");
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "\"name:rtu_block\",\"query_value:0\",\"query_count:0\",\"preload:none\","
              "\"serial:port1\",\"ip:127.0.0.1\",\"port:0\"\"preload:\"(rtu_value)\"nodeid:\"\n");
}

// A dump is one write: the dumps of several threads never mix inside a
// line.
TEST_F(StatusFiles, HexDumpsOfThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            // Each thread dumps its own byte value (0x11, 0x22, 0x33, 0x44), so a line that mixed
            // threads would hold two different groups.
            std::vector<uint8_t> bytes(40, static_cast<uint8_t>(0x11 * (t + 1)));
            for (int i = 0; i < 100; i++)
                log_hex_dump(bytes.data(), static_cast<int>(bytes.size()));
        });
    for (std::thread &t : threads)
        t.join();
    std::istringstream in(slurp("/tmp/corvane.log"));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        lines++;
        // getline drops the newline, which leaves 40 groups of "XX " = 120 characters; every group
        // must equal the first one.
        ASSERT_EQ(line.size(), 3u * 40) << line;
        for (size_t i = 0; i < line.size(); i += 3)
            ASSERT_EQ(line.compare(i, 3, line.substr(0, 3)), 0) << line;
    }
    // 4 threads times 100 dumps each.
    EXPECT_EQ(lines, 400);
}

// The node record as the node service lays it out.
struct fake_node {
    char name[256];
    // The seven entry pointers are read by write_node_entry_info. A null pointer gives an empty
    // field in the node's row.
    cmd_entry *LocSysName, *LocSysDesc, *LocChassisId, *SysOID, *RemChassisId, *RemPortId, *Contact;
    fake_node *next;
};

TEST_F(StatusFiles, NodeFiles) {
    cmd_entry *c = add("Contact", TYPE_SNMP, "off", 105);
    // Node values have the form "ip,value", and the file keeps the text after the comma, so this
    // shows as 1.
    set_query_value(c, "10.1.1.7,1");
    c->query_count = 3;
    cmd_entry *sys = add("LocSysName", TYPE_SNMP, "off", 105);
    set_query_value(sys, "10.1.1.7,sw-a");
    cmd_entry *shortv = add("SysOID", TYPE_SNMP, "off", 105);
    // "10.1" has no comma, so the SysOID column stays empty.
    set_query_value(shortv, "10.1");
    fake_node n2 = {"10.1.1.8", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    fake_node n1 = {"10.1.1.7", sys, nullptr, nullptr, shortv, nullptr, nullptr, c, &n2};

    ASSERT_EQ(write_node_entry_info(&n1, NODE_ENTRY_INFO_FILE, NODE_IPLIST_FILE, 0), 0);
    // Column order: node name, Contact value, Contact query count, then LocSysName, LocSysDesc,
    // LocChassisId, SysOID, RemChassisId and RemPortId. A node with no Contact shows count 0.
    const std::string want = "\"10.1.1.7\",\"1\",\"3\",\"sw-a\",\"\",\"\",\"\",\"\",\"\"\n"
                             "\"10.1.1.8\",\"\",\"0\",\"\",\"\",\"\",\"\",\"\",\"\"\n";
    EXPECT_EQ(slurp(NODE_ENTRY_INFO_FILE), want);
    EXPECT_EQ(slurp(NODE_IPLIST_FILE), "10.1.1.7\n10.1.1.8\n");

    // no IP list path: the node file is still written
    unlink(NODE_ENTRY_INFO_FILE);
    unlink(NODE_IPLIST_FILE);
    ASSERT_EQ(write_node_entry_info(&n1, NODE_ENTRY_INFO_FILE, "none", 0), 0);
    EXPECT_EQ(slurp(NODE_ENTRY_INFO_FILE), want);
    EXPECT_FALSE(exists(NODE_IPLIST_FILE));
    // Append mode with n2, whose next is null, adds just its one row; a null IP list path is
    // accepted.
    ASSERT_EQ(write_node_entry_info(&n2, NODE_ENTRY_INFO_FILE, nullptr, 1), 0);
    EXPECT_EQ(slurp(NODE_ENTRY_INFO_FILE), want + "\"10.1.1.8\",\"\",\"0\",\"\",\"\",\"\",\"\",\"\",\"\"\n");

    // no node: both files go
    put_file(NODE_IPLIST_FILE, "x");
    EXPECT_EQ(write_node_entry_info(static_cast<fake_node *>(nullptr), NODE_ENTRY_INFO_FILE, NODE_IPLIST_FILE, 0), 0);
    EXPECT_FALSE(exists(NODE_ENTRY_INFO_FILE));
    EXPECT_FALSE(exists(NODE_IPLIST_FILE));
    // A null node file path returns -1.
    EXPECT_EQ(write_node_entry_info(&n1, nullptr, NODE_IPLIST_FILE, 0), -1);

    // a rewrite that cannot be put in place (a folder holds the name)
    // fails and leaves no temporary file behind
    ASSERT_EQ(mkdir(NODE_ENTRY_INFO_FILE, 0755), 0);
    put_file(NODE_ENTRY_INFO_FILE "/keep", "x");
    // The save returns -1, and the file inside the folder keeps its text.
    EXPECT_EQ(write_node_entry_info(&n1, NODE_ENTRY_INFO_FILE, "none", 0), -1);
    EXPECT_EQ(slurp(NODE_ENTRY_INFO_FILE "/keep"), "x");
    DIR *dir = opendir("/tmp");
    ASSERT_NE(dir, nullptr);
    // rfind(..., 0) == 0 is a prefix test: no name in /tmp may start with "node_entry_info.".
    while (dirent *de = readdir(dir))
        EXPECT_NE(std::string(de->d_name).rfind("node_entry_info.", 0), 0u) << de->d_name;
    closedir(dir);
    unlink(NODE_ENTRY_INFO_FILE "/keep");
    rmdir(NODE_ENTRY_INFO_FILE);
}

} // namespace
