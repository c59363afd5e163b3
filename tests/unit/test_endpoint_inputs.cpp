/*
 * Checks how end-point lists and their link files are read: the serial-to-TCP map lookup, the
 * JSON-lines and CSV loaders, trigger and preload link files, and the pruning of nameless entries.
 * Each test writes its input file, loads it into a test_list that owns the entries and frees them
 * at the end, and then checks the entries' names, fields and links. Where the loaders report
 * problems on stdout, gtest captures that output so the messages can be matched. The fixture sets
 * up logging at level 0 before each test.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <unistd.h>

#include "core/endpoint_inputs.h"
#include "core/log.h"
#include "tests/unit/test_endpoint_helpers.h"

namespace {

class EndpointInputs : public ::testing::Test {
  protected:
    void SetUp() override { log_setup("corvane", "/var/log/iotlog", 0); }
};

TEST_F(EndpointInputs, Com2ipMatchesWholePortNames) {
    // Each case gives the map text (null for no file), the serial name, the port text before the
    // call, the expected return and the port after. Map lines look like "tcpPORT:serial". The
    // serial must match whole, so port1 does not pick port10, and a later match replaces an
    // earlier one. A "tty" line or one with a third ':' field never matches. With no match, a
    // non-empty port text is kept with rc 0 and an empty one gives -1. A line with no ':' is
    // matched as a whole name. "ab:port1" gives port "0".
    struct {
        const char *map; // null: no file
        const char *serial;
        const char *port_before;
        int rc;
        const char *port_after;
    } cases[] = {
        {"tcp4001:port1\ntcp4002:port10\n", "port1", "", 0, "4001"},
        {"tcp4002:port10\ntcp4001:port1\n", "port1", "", 0, "4001"},
        {"tcp4001:port1\ntcp4002:port10\n", "port10", "", 0, "4002"},
        {"tcp4001:port1\ntcp4009:port1\n", "port1", "", 0, "4009"},   // the last one wins
        {"tty4003:port1\n", "port1", "", -1, ""},                      // "tty" lines never count
        {"tcp4001:port1:tty\ntcp4005:port2\n", "port1", "", -1, ""},
        {"tcp4001:port1\n", "port3", "502", 0, "502"},                 // no line: text kept
        {"tcp4001:port1\n", "port3", "", -1, ""},
        {nullptr, "port1", "77", 0, "77"},
        {"tcp4001\n", "tcp4001", "", 0, "4001"},                       // no ':' -> whole line
        {"ab:port1\n", "port1", "", 0, "0"},
    };
    for (const auto &c : cases) {
        // The file is removed first, so the no-map case really has none.
        unlink(COM2IP_CONF);
        if (c.map)
            put_file(COM2IP_CONF, c.map);
        char ip[32] = "0.0.0.0";
        char port[32];
        snprintf(port, sizeof port, "%s", c.port_before);
        int rc = com2ip_lookup(c.serial, ip, sizeof ip, port, sizeof port);
        EXPECT_EQ(rc, c.rc) << c.serial << " in " << (c.map ? c.map : "(none)");
        EXPECT_STREQ(port, c.port_after) << c.serial;
        EXPECT_STREQ(ip, c.rc == 0 ? "127.0.0.1" : "0.0.0.0") << c.serial;
    }
    // an overlong line is cut, not overflowed; a small out buffer is respected
    put_file(COM2IP_CONF, std::string(4000, 'x') + "port1\ntcp4001:port1\n");
    char ip[4], port[3] = "";
    EXPECT_EQ(com2ip_lookup("port1", ip, sizeof ip, port, sizeof port), 0);
    EXPECT_STREQ(port, "40");
    EXPECT_STREQ(ip, "127");
    // A null serial or a null IP buffer returns -1.
    EXPECT_EQ(com2ip_lookup(nullptr, ip, sizeof ip, port, sizeof port), -1);
    EXPECT_EQ(com2ip_lookup("port1", nullptr, 4, port, sizeof port), -1);
}

// Builds one JSON end-point line. extra is added just before the closing brace. with_oid false
// drops the OID key, which the loader reports as "parse OID error".
std::string json_line(const std::string &name, const std::string &type, const std::string &serial,
                      const std::string &extra = "", bool with_oid = true) {
    std::string s = "{\"fieldname\":\"" + name + "\",\"TYPE\":\"" + type +
                    "\",\"DEVICEID\":1,\"FUNCCODE\":\"03\",\"ADDRSTART\":4,\"DATALENGTH\":\"2[1]\","
                    "\"NODEID\":\"none\",\"SERIAL\":\"" + serial + "\",\"IP\":\"10.0.0.5\",\"PORT\":502,";
    if (with_oid)
        s += "\"OID\":\".1.3.6\",";
    s += "\"CMMSTR_R\":\"\",\"CMMSTR_W\":\"\",\"VERIFY\":0,\"THRESHOLD\":0,\"DATATYPE\":4,"
         "\"ENCODE\":255,\"EXPR\":\"1.0\",\"SUBSCRIBE\":\"on\",\"POLL\":\"on\"" + extra + "}";
    return s;
}

TEST_F(EndpointInputs, JsonLinesList) {
    unlink(COM2IP_CONF);
    put_file(COM2IP_CONF, "tcp4001:port1\n");
    // Between the '[' and ']' lines the file holds a good TCP entry, one without OID, a broken
    // line, an SNMP entry triggered by "a", an RTU entry on port1 and a TCP entry preloaded from
    // "a".
    std::string file = "[\n";
    file += json_line("a", "TCP", "remote", ",\"TRIGGER\":\"none\",\"PRELOAD\":\"none\"") + "\n";
    file += json_line("noid", "TCP", "remote", ",\"TRIGGER\":\"none\",\"PRELOAD\":\"none\"", false) + "\n";
    file += "{not json\n";
    file += json_line("s", "SNMP", "remote", ",\"TRIGGER\":\"a\",\"PRELOAD\":\"none\"") + "\n";
    file += json_line("r", "RTU", "port1", ",\"TRIGGER\":\"none\",\"PRELOAD\":\"none\"") + "\n";
    file += json_line("u", "TCP", "remote", ",\"TRIGGER\":\"none\",\"PRELOAD\":\"a\"") + "\n";
    file += "]\n";
    put_file("/tmp/eps.json", file);

    // Filter 255 keeps every entry. Filter 0 passes over the RTU entry on port1, yet both runs
    // return 4.
    for (int filter : {255, 0}) {
        test_list l;
        testing::internal::CaptureStdout();
        int n = endpoint_json_load("/tmp/eps.json", l.head, 0, filter);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(n, 4) << filter; // the RTU line counts even when passed over
        EXPECT_NE(out.find("parse OID error\n"), std::string::npos);
        EXPECT_NE(out.find("format error\n"), std::string::npos);
        // The lone '[' line shows up in the output as "buffer:[" followed by an empty line.
        EXPECT_NE(out.find("buffer:[\n\n"), std::string::npos);
        // TRIGGER "a" names an entry loaded earlier, so no trigger parse error is printed.
        EXPECT_EQ(out.find("parse TRIGGER"), std::string::npos);
        if (filter == 0) {
            EXPECT_EQ(l.names(), (std::vector<std::string>{"a", "s", "u"}));
            continue;
        }
        EXPECT_EQ(l.names(), (std::vector<std::string>{"a", "s", "r", "u"}));
        cmd_entry *a = l.find("a");
        EXPECT_EQ(a->port, 502);
        // DATALENGTH "2[1]" splits into length 2 and mask 1.
        EXPECT_EQ(a->datalength, 2);
        EXPECT_EQ(a->mask, 1);
        // FUNCCODE "03" gives the TCP write frame function code 16.
        EXPECT_EQ(a->write_frame.tcp.funccode, 16);
        EXPECT_STREQ(a->cmmstr_r, ""); // empty stays empty outside SNMP
        cmd_entry *s = l.find("s");
        // An SNMP entry with empty communities gets "public" for both.
        EXPECT_STREQ(s->cmmstr_r, "public");
        EXPECT_STREQ(s->cmmstr_w, "public");
        EXPECT_EQ(s->trigger, a);
        cmd_entry *r = l.find("r");
        EXPECT_EQ(r->port, 4001);
        EXPECT_STREQ(r->ip, "127.0.0.1");
        EXPECT_EQ(l.find("u")->preload, a);
    }
    test_list l;
    // A missing file or a null head loads nothing and returns 0.
    EXPECT_EQ(endpoint_json_load("/tmp/none.json", l.head, 0, 255), 0);
    EXPECT_EQ(endpoint_json_load("/tmp/eps.json", nullptr, 0, 255), 0);
}

TEST_F(EndpointInputs, JsonLineCommunitiesAreMaskedInTheTrace) {
    std::string line = json_line("s", "SNMP", "remote", ",\"TRIGGER\":\"none\",\"PRELOAD\":\"none\"");
    const std::string empty = "\"CMMSTR_R\":\"\",\"CMMSTR_W\":\"\"";
    // Non-empty communities replace the empty ones, so the trace can show whether they are masked.
    line.replace(line.find(empty), empty.size(), "\"CMMSTR_R\":\"R3ad\",\"CMMSTR_W\":\"Wr1te\"");
    put_file("/tmp/eps.json", line + "\n");
    test_list l;
    testing::internal::CaptureStdout();
    endpoint_json_load("/tmp/eps.json", l.head, 0, 255);
    std::string out = testing::internal::GetCapturedStdout();
    // The printed line must show *** for both communities, while the loaded entry still holds the
    // real texts.
    EXPECT_NE(out.find("\"CMMSTR_R\":\"***\",\"CMMSTR_W\":\"***\""), std::string::npos) << out;
    ASSERT_EQ(l.size(), 1u);
    EXPECT_STREQ(l.head->next->cmmstr_r, "R3ad");
    EXPECT_STREQ(l.head->next->cmmstr_w, "Wr1te");
}

// A text longer than its slot refuses its line whole, with a log line; the
// exact limit is taken and the next line is read as before.
TEST_F(EndpointInputs, JsonTextsTooLongAreRefusedWhole) {
    const std::string none = ",\"TRIGGER\":\"none\",\"PRELOAD\":\"none\"";
    auto with_ip = [&](const std::string &ip) {
        std::string line = json_line("e", "TCP", "remote", none);
        line.replace(line.find("10.0.0.5"), 8, ip);
        return line;
    };
    struct Case {
        std::string line;
        std::vector<std::string> names;
        std::string log; // "" : no refusal logged
    } cases[] = {
        {json_line(std::string(255, 'n'), "TCP", "remote", none), {std::string(255, 'n'), "ok"}, ""},
        {json_line(std::string(256, 'n'), "TCP", "remote", none), {"ok"}, "fieldname too long(256), refused\n"},
        {with_ip(std::string(255, '1')), {"e", "ok"}, ""},
        {with_ip("10.0.0.5" + std::string(248, '1')), {"ok"}, "IP too long(256), refused\n"},
        // A line past the read size arrives in chunks that are not JSON.
        {json_line(std::string(3000, 'q'), "TCP", "remote", none), {"ok"}, ""},
    };
    for (const Case &c : cases) {
        put_file("/tmp/big.json", c.line + "\n" + json_line("ok", "TCP", "remote", none) + "\n");
        test_list l;
        testing::internal::CaptureStdout();
        endpoint_json_load("/tmp/big.json", l.head, 0, 255);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(l.names(), c.names) << c.line.size();
        // When no message is expected, no "too long" text may appear at all; otherwise that exact
        // refusal line must appear.
        EXPECT_EQ(out.find(c.log.empty() ? "too long" : c.log.c_str()) != std::string::npos, !c.log.empty()) << out;
        if (cmd_entry *e = l.find("e")) {
            // An accepted 255-character IP comes through whole.
            EXPECT_EQ(std::string(e->ip), std::string(255, '1'));
        }
    }
}

TEST_F(EndpointInputs, CsvList) {
    unlink(COM2IP_CONF);
    put_file("/tmp/eps.csv",
             "# comment\n"
             "RTU,7,3,10,2,r1,none,port1,0.0.0.0,0,none,x,x,none,none,0,0,4,255,1.0,on,on,fv,x\n"
             "TCP,1,4,0,1,t1,none,remote,10.0.0.1,502,none,x,x,r1,none,0,0,1,255,1.0,on,on,fv,x\n"
             "META,1,3,0,1,m1,none,remote,1.1.1.1,0,none,x,x,none,r1,0,0,1,255,1.0,on,on,fv,x\n"
             "TCP,1,3,0,1,short,none,remote\n");
    test_list l;
    // The short last row is not added, and the call returns -1; the three full rows stay in the
    // list.
    EXPECT_EQ(endpoint_csv_load("/tmp/eps.csv", l.head), -1);
    EXPECT_EQ(l.names(), (std::vector<std::string>{"r1", "t1", "m1"}));
    cmd_entry *r1 = l.find("r1");
    // The RTU columns 7, 3, 10, 2 become the query frame 07 03 000A 0002: device 7, code 3, start
    // 10, length 2.
    EXPECT_EQ(frame_hex(&r1->query_frame.rtu, 6), "0703000A0002");
    EXPECT_EQ(r1->write_frame.rtu.funccode, 6); // only codes 1 and 3 get a write frame here
    // The length column here is a plain 2, and mask comes out as -1.
    EXPECT_EQ(r1->mask, -1);
    EXPECT_STREQ(r1->cmmstr_r, "public");
    EXPECT_STREQ(r1->fieldvalue, "fv");
    cmd_entry *t1 = l.find("t1");
    EXPECT_EQ(t1->write_frame.tcp.funccode, 0);
    // t1's trigger column names r1, which links it to that entry.
    EXPECT_EQ(t1->trigger, r1);
    cmd_entry *m1 = l.find("m1");
    EXPECT_EQ(m1->type, 0); // META is not a type of this format
    // m1's preload column names r1.
    EXPECT_EQ(m1->preload, r1);
}

TEST_F(EndpointInputs, LinkFiles) {
    unlink("/tmp/links.conf");
    // Each append adds a "name,name" pair, with a newline only between pairs, so two appends give
    // "a,b\nc,d" with no newline at the end.
    EXPECT_EQ(link_file_append("/tmp/links.conf", "a", "b"), 0);
    EXPECT_EQ(link_file_append("/tmp/links.conf", "c", "d"), 0);
    EXPECT_EQ(slurp("/tmp/links.conf"), "a,b\nc,d");
    // A null name returns -1.
    EXPECT_EQ(link_file_append("/tmp/links.conf", nullptr, "d"), -1);
    unlink("/tmp/iotpreload.conf");
    // preload_file_append writes to the fixed path /tmp/iotpreload.conf.
    EXPECT_EQ(preload_file_append("x", "y"), 0);
    EXPECT_EQ(slurp("/tmp/iotpreload.conf"), "x,y");

    test_list l;
    frame_block q;
    memset(&q, 0, sizeof q);
    const struct {
        const char *name;
        int type;
        const char *sub;
    } rows[] = {{"src", TYPE_TCP, "on"}, {"dst_off", TYPE_TCP, "off"}, {"dst_on", TYPE_TCP, "on"},
                {"cust", TYPE_CUST, "off"}, {"plain_off", TYPE_TCP, "off"}};
    for (const auto &r : rows)
        cmd_list_add(l.head, &q, nullptr, r.name, "none", r.type, "remote", "1.1.1.1", 1, "none", 0, 1, 0, 0, 1, 255,
                     "1.0", -1, r.sub, "on", nullptr, "public", "public", 0);
    // "# c" is a comment line. src gets dst_off as trigger, and dst_on may trigger itself. The
    // CUST entry keeps the target name as cust_cmd and gets no trigger. plain_off, which is not
    // CUST, gets no cust_cmd.
    put_file("/tmp/trig.conf", "# c\nsrc,dst_off\ndst_on,dst_on\ncust,dst_off\nplain_off,dst_off\n");
    EXPECT_EQ(trigger_file_load("/tmp/trig.conf", l.head), 0);
    EXPECT_EQ(l.find("src")->trigger, l.find("dst_off"));
    EXPECT_EQ(l.find("dst_on")->trigger, l.find("dst_on"));
    EXPECT_STREQ(l.find("cust")->cust_cmd, "dst_off");
    EXPECT_EQ(l.find("cust")->trigger, nullptr);
    EXPECT_EQ(l.find("plain_off")->cust_cmd, nullptr);

    // "missing" names no entry, yet the load still returns 0 and the good line is applied.
    put_file("/tmp/pre.conf", "dst_on,src\nmissing,src\n");
    EXPECT_EQ(preload_file_load("/tmp/pre.conf", l.head), 0);
    EXPECT_EQ(l.find("dst_on")->preload, l.find("src"));
    // A missing file or a null head returns -1.
    EXPECT_EQ(trigger_file_load("/tmp/none.conf", l.head), -1);
    EXPECT_EQ(preload_file_load("/tmp/pre.conf", nullptr), -1);

    // prune: entries with an empty name leave
    cmd_list_add(l.head, &q, nullptr, "", "none", TYPE_TCP, "remote", "1.1.1.1", 1, "none", 0, 1, 0, 0, 1, 255, "1.0",
                 -1, "on", "on", nullptr, "public", "public", 0);
    // Returns the number removed: only the empty-named entry goes, leaving the five rows.
    EXPECT_EQ(endpoint_list_prune(l.head), 1);
    EXPECT_EQ(l.size(), 5u);
    EXPECT_EQ(endpoint_list_prune(nullptr), -1);
}

} // namespace
