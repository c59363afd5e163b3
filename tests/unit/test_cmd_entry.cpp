/*
 * Tests the command-entry list: a head record made by cmd_list_new, records appended by
 * cmd_list_add or built detached by cmd_entry_build, lookups that scan from a given record,
 * setters that reuse or replace text buffers and log replacements, and the trigger, preload and
 * group links between records. The List fixture sets up logging and gives each test a fresh list,
 * freed afterwards. Linked adds records of three origins wired with every kind of link, so that
 * remove, purge and forget can be checked to leave no link to a freed record. Release hooks
 * registered with cmd_entry_add_release_hook are seen running before a record goes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/cmd_entry.h"
#include "core/log.h"
#include "tests/unit/test_util.h"

namespace {

// Gives an all-zero frame_block so query and write frames start from a known state and can be
// compared byte for byte with memcmp.
frame_block zero_frame() {
    frame_block f;
    memset(&f, 0, sizeof f);
    return f;
}

// Only name lacks a default; brace initialisation fills name, nodeid, serial, origin and subscribe
// in that order, so {"dup", "g", "port1", 0, "on"} sets all five.
struct EntryDef {
    const char *name;
    const char *nodeid = "none";
    const char *serial = "remote";
    int origin = ORIGIN_MAIN;
    const char *subscribe = "off";
};

// Passes no write frame and an empty fieldvalue, so every record made here has a zeroed
// write_frame and a null fieldvalue, as the first test shows for such arguments.
cmd_entry *add(cmd_list l, EntryDef s) {
    frame_block q = zero_frame();
    return cmd_list_add(l, &q, nullptr, s.name, s.nodeid, TYPE_TCP, s.serial, "10.0.0.1", 502, "none", 0, 1, 0, 0,
                        1, 255, "1.0", -1, s.subscribe, "on", "", "public", "private", s.origin);
}

// Shorthand for records that differ only by name and origin: nodeid "none", serial "remote",
// subscribe "off".
cmd_entry *add(cmd_list l, const char *name, int origin = ORIGIN_MAIN) {
    EntryDef s;
    s.name = name;
    s.origin = origin;
    return add(l, s);
}

// Starts at the head itself, so every expected vector begins with "header".
std::vector<std::string> names(cmd_list l) {
    std::vector<std::string> out;
    for (cmd_entry *e = l; e; e = e->next)
        out.push_back(e->fieldname);
    return out;
}

// Follows whichever link member is named by the pointer-to-member; the 100-entry cap turns a
// cyclic chain into a failed comparison instead of an endless loop.
std::vector<std::string> chain(cmd_entry *from, cmd_entry *cmd_entry::*next) {
    std::vector<std::string> out;
    for (cmd_entry *e = from; e && out.size() < 100; e = e->*next)
        out.push_back(e->fieldname);
    return out;
}

// Every link of every record of the list must lead to a record still on
// it (ASan also trips on a freed one being followed here).
void expect_links_inside(cmd_list l) {
    std::set<cmd_entry *> on;
    for (cmd_entry *e = l; e; e = e->next)
        on.insert(e);
    for (cmd_entry *e = l; e; e = e->next) {
        for (cmd_entry *p : {e->trigger, e->preload, e->preload_next, e->preload_prev, e->group_next, e->group_prev})
            if (p) {
                EXPECT_TRUE(on.count(p)) << "dangling link from " << e->fieldname;
            }
        // Chains are doubly linked: whatever next points to must point back to this record through
        // prev.
        if (e->preload_next) {
            EXPECT_EQ(e->preload_next->preload_prev, e);
        }
        if (e->group_next) {
            EXPECT_EQ(e->group_next->group_prev, e);
        }
    }
}

struct List : ::testing::Test {
    cmd_list l = nullptr;
    void SetUp() override {
        log_setup("corvane", "/var/log/iotlog", 5);
        l = cmd_list_new();
        // An ASSERT in SetUp ends the test before its body when no list could be made.
        ASSERT_NE(l, nullptr);
    }
    void TearDown() override { cmd_list_free(l); }
};

} // namespace

TEST_F(List, NewHeadAndAddSetsEveryMember) {
    // The head record carries the name "header" and origin 255, and a new list has no first
    // record.
    EXPECT_STREQ(l->fieldname, "header");
    EXPECT_EQ(l->origin, 255);
    EXPECT_EQ(cmd_list_first(l), nullptr);

    frame_block q = zero_frame(), w = zero_frame();
    q.rtu.addr = 7;
    q.rtu.length = 8;
    w.rtu.funccode = 6;
    // Arguments map by position: name, nodeid, type, serial, ip, port, oid, addrstart 10,
    // datalength 2, verify 3, threshold -4, datatype 32, encode 255, expr, mask 3, subscribe,
    // onoff, fieldvalue "42", read and write communities, origin.
    cmd_entry *e = cmd_list_add(l, &q, &w, "temp", "g1", TYPE_RTU, "port1", "127.0.0.1", 4001, "none", 10, 2, 3, -4,
                                32, 255, "0.1", 3, "on", "off", "42", "rd", "wr", ORIGIN_SECOND);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(l->next, e); // directly behind the head
    EXPECT_EQ(e->query_frame.rtu.addr, 7);
    EXPECT_EQ(e->query_frame.rtu.length, 8);
    EXPECT_EQ(e->write_frame.rtu.funccode, 6);
    EXPECT_STREQ(e->fieldname, "temp");
    // alias starts as a copy of the name in a separate buffer, so a later set_fieldname leaves
    // alias as it was.
    EXPECT_STREQ(e->alias, "temp");
    EXPECT_NE(e->alias, e->fieldname); // own buffer
    EXPECT_STREQ(e->fieldvalue, "42");
    EXPECT_STREQ(e->nodeid, "g1");
    EXPECT_EQ(e->type, TYPE_RTU);
    EXPECT_STREQ(e->serial, "port1");
    EXPECT_EQ(e->port, 4001);
    EXPECT_EQ(e->addrstart, 10);
    EXPECT_EQ(e->datalength, 2);
    EXPECT_EQ(e->verify, 3);
    EXPECT_EQ(e->threshold, -4);
    EXPECT_EQ(e->datatype, 32);
    EXPECT_EQ(e->encode, 255);
    EXPECT_STREQ(e->expr, "0.1");
    EXPECT_EQ(e->mask, 3);
    EXPECT_STREQ(e->subscribe, "on");
    EXPECT_STREQ(e->onoff, "off");
    EXPECT_STREQ(e->cmmstr_r, "rd");
    EXPECT_STREQ(e->cmmstr_w, "wr");
    // Defaults not taken from arguments: query_value is the text "0", query_raw and cust_cmd are
    // null, channel and alive are zero.
    EXPECT_STREQ(e->query_value, "0");
    EXPECT_EQ(e->query_raw, nullptr);
    EXPECT_EQ(e->cust_cmd, nullptr);
    EXPECT_EQ(e->origin, ORIGIN_SECOND);
    EXPECT_EQ(e->channel, 0);
    EXPECT_EQ(e->alive, 0);

    // No write block: zero; empty fieldvalue: null; appended at the tail.
    cmd_entry *f = cmd_list_add(l, &q, nullptr, "b", "none", TYPE_TCP, "remote", "1.2.3.4", 502, "none", 0, 1, 0, 0,
                                1, 255, "1.0", -1, "off", "on", "", "public", "public", 0);
    ASSERT_NE(f, nullptr);
    frame_block z = zero_frame();
    EXPECT_EQ(memcmp(&f->write_frame, &z, sizeof z), 0);
    EXPECT_EQ(f->fieldvalue, nullptr);
    EXPECT_EQ(e->next, f);
}

// Each case leaves exactly one required input null, the list and query frame included; each call
// must return null and none may append anything to the list.
TEST_F(List, AddRefusesMissingRequiredTexts) {
    frame_block q = zero_frame();
    const char *t = "x";
    struct Case {
        const char *what;
        cmd_list list;
        const frame_block *q;
        const char *name, *nodeid, *serial, *ip, *oid, *expr, *sub, *onoff, *r, *w;
    } cases[] = {
        {"list", nullptr, &q, t, t, t, t, t, t, t, t, t, t},
        {"query frame", l, nullptr, t, t, t, t, t, t, t, t, t, t},
        {"fieldname", l, &q, nullptr, t, t, t, t, t, t, t, t, t},
        {"nodeid", l, &q, t, nullptr, t, t, t, t, t, t, t, t},
        {"serial", l, &q, t, t, nullptr, t, t, t, t, t, t, t},
        {"ip", l, &q, t, t, t, nullptr, t, t, t, t, t, t},
        {"oid", l, &q, t, t, t, t, nullptr, t, t, t, t, t},
        {"expr", l, &q, t, t, t, t, t, nullptr, t, t, t, t},
        {"subscribe", l, &q, t, t, t, t, t, t, nullptr, t, t, t},
        {"onoff", l, &q, t, t, t, t, t, t, t, nullptr, t, t},
        {"read community", l, &q, t, t, t, t, t, t, t, t, nullptr, t},
        {"write community", l, &q, t, t, t, t, t, t, t, t, t, nullptr},
    };
    for (const Case &c : cases) {
        // The write frame and fieldvalue are null in every case, which shows those two are
        // optional.
        EXPECT_EQ(cmd_list_add(c.list, c.q, nullptr, c.name, c.nodeid, 0, c.serial, c.ip, 0, c.oid, 0, 0, 0, 0, 0,
                               0, c.expr, -1, c.sub, c.onoff, nullptr, c.r, c.w, 0),
                  nullptr)
            << c.what;
    }
    EXPECT_EQ(l->next, nullptr);
}

// cmd_entry_build gives a record on no list, with origin 0 and the same alias and query_value
// defaults as cmd_list_add; such a record is released by freeing its strings with
// cmd_entry_free_strings and then the record itself with free.
TEST(CmdEntryBuild, DetachedRecord) {
    cmd_entry *e = cmd_entry_build("n1_LocSysName", "none", TYPE_SNMP, "remote", "10.1.1.1", 161, "1.3.6", 0, 1, 7,
                                   0, 105, 105, "1.0", 0, "off", "off", "pub", "priv");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->next, nullptr);
    EXPECT_EQ(e->origin, 0);
    EXPECT_STREQ(e->alias, "n1_LocSysName");
    EXPECT_STREQ(e->cmmstr_r, "pub");
    EXPECT_STREQ(e->cmmstr_w, "priv");
    EXPECT_STREQ(e->query_value, "0");
    EXPECT_EQ(e->fieldvalue, nullptr);
    cmd_entry_free_strings(e);
    free(e);
    EXPECT_EQ(cmd_entry_build(nullptr, "none", 5, "remote", "ip", 161, "o", 0, 1, 7, 0, 105, 105, "1.0", 0, "off",
                              "off", "p", "p"),
              nullptr);
}

TEST_F(List, LookupsReturnFirstMatchFromStart) {
    // Three records share name "dup" and nodeid "g": a and c on port1, b on port2, and only c has
    // subscribe "on", so each lookup below can tell a first match from a later one.
    EntryDef s1{"dup", "g", "port1"}, s2{"dup", "g", "port2"}, s3{"dup", "g", "port1", 0, "on"};
    cmd_entry *a = add(l, s1);
    cmd_entry *b = add(l, s2);
    cmd_entry *c = add(l, s3);
    cmd_entry *nn = add(l, "nonode");
    // nn gets a nodeid buffer that is then freed and nulled by hand, so the nodeid lookup for "x"
    // must skip it and find nothing.
    set_nodeid(nn, "x");
    free(nn->nodeid);
    nn->nodeid = nullptr; // a record without nodeid is passed over

    // The scan starts with the record given, so searching from the head can return the head.
    EXPECT_EQ(cmd_list_find(l, "header"), l);
    EXPECT_EQ(cmd_list_find(l, "dup"), a);
    EXPECT_EQ(cmd_list_find(b, "dup"), b); // starts at the record given
    EXPECT_EQ(cmd_list_find(l, "absent"), nullptr);
    EXPECT_EQ(cmd_list_find(nullptr, "dup"), nullptr);
    EXPECT_EQ(cmd_list_find(l, nullptr), nullptr);
    // find_serial needs name and serial both to match, so port2 picks b although a comes first.
    EXPECT_EQ(cmd_list_find_serial(l, "dup", "port2"), b);
    EXPECT_EQ(cmd_list_find_serial(l, "dup", "port1"), a);
    // find_nodeid matches nodeid and serial; a is the first record with "g" on port1.
    EXPECT_EQ(cmd_list_find_nodeid(l, "g", "port1"), a);
    EXPECT_EQ(cmd_list_find_nodeid(l, "x", "remote"), nullptr);
    EXPECT_EQ(cmd_list_find_subscribe(l, "dup", "on"), c);
    // cmd_list_first is the record right after the head.
    EXPECT_EQ(cmd_list_first(l), a);
    EXPECT_EQ(cmd_list_first(nullptr), nullptr);
}

TEST(Setters, ReuseLongEnoughBufferAndLogOnlyWhenReplacing) {
    LogCapture log;
    cmd_list l = cmd_list_new();
    cmd_entry *e = add(l, "abcdef");
    char *buf = e->fieldname;
    // Reuse is decided by the length of the current text, not the buffer size: after "xyz" the
    // buffer holds 3 characters, so "123456" (6) gets a new buffer and the line free
    // fieldname(3,6).
    EXPECT_EQ(set_fieldname(e, "xyz"), 0);
    EXPECT_EQ(e->fieldname, buf); // shorter: same buffer
    EXPECT_STREQ(e->fieldname, "xyz");
    EXPECT_EQ(set_fieldname(e, "123456"), 0); // as long as the buffer, longer than the text
    EXPECT_EQ(log.text(), "free fieldname(3,6)\n");
    EXPECT_STREQ(e->fieldname, "123456");

    // Table of setters: each logs its own member name.
    struct S {
        int (*fn)(cmd_entry *, const char *);
        const char *line;
    } setters[] = {
        {set_nodeid, "free nodeid(4,10)\n"},     {set_serial, "free serial(6,10)\n"},
        {set_ip, "free ip(8,10)\n"},             {set_oid, "free oid(4,10)\n"},
        {set_expr, "free expr(3,10)\n"},         {set_subscribe, "free subscribe(3,10)\n"},
        {set_onoff, "free onoff(2,10)\n"},       {set_cmmstr_r, "free cmmstr_r(6,10)\n"},
        {set_cmmstr_w, "free cmmstr_w(7,10)\n"}, {set_alias, "free alias(6,10)\n"},
    };
    for (const S &s : setters) {
        // The log file is removed before each call so the captured text holds only the line that
        // call writes.
        remove_file("/var/log/iotlog");
        EXPECT_EQ(s.fn(e, "0123456789"), 0);
        EXPECT_EQ(log.text(), s.line);
    }
    // A member that was null: allocated without a log line.
    remove_file("/var/log/iotlog");
    // Setting a member that was null writes no line; a later longer text does, here cust_cmd going
    // from 6 to 13 characters.
    EXPECT_EQ(set_cust_cmd(e, "target"), 0);
    EXPECT_EQ(set_fieldvalue(e, "v"), 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(set_cust_cmd(e, "longer target"), 0);
    EXPECT_EQ(log.text(), "free cust_cmd(6,13)\n");

    remove_file("/var/log/iotlog");
    EXPECT_EQ(set_query_value(e, "12.5"), 0);
    EXPECT_EQ(log.text(), "1509:free query_value(0,4)\n");

    // Below level 5 the line is not written; the text still changes.
    remove_file("/var/log/iotlog");
    log_level = 4;
    EXPECT_EQ(set_query_value(e, "123456"), 0);
    EXPECT_STREQ(e->query_value, "123456");
    EXPECT_EQ(log.text(), "");

    // A null record or a null text returns -1.
    EXPECT_EQ(set_ip(nullptr, "x"), -1);
    EXPECT_EQ(set_ip(e, nullptr), -1);
    cmd_list_free(l);
}

// query_raw is a byte buffer with its length kept in query_raw_len. A new block no longer than the
// recorded length reuses the buffer. After shrinking to 2, a 4-byte block counts as longer, so the
// buffer is replaced and free query_raw(2) is logged, although 4 bytes were first allocated.
TEST(Setters, QueryRawReusesBufferWithRecordedLength) {
    LogCapture log;
    cmd_entry *e = cmd_entry_build("r", "none", 0, "remote", "ip", 1, "none", 0, 1, 0, 0, 100, 255, "1.0", -1, "off",
                                   "on", "p", "p");
    const uint8_t a[] = {1, 2, 3, 4};
    EXPECT_EQ(set_query_raw(e, a, 4), 0);
    uint8_t *buf = e->query_raw;
    EXPECT_EQ(e->query_raw_len, 4);
    EXPECT_EQ(memcmp(e->query_raw, a, 4), 0);
    EXPECT_EQ(set_query_raw(e, a + 2, 2), 0); // shorter: reused
    EXPECT_EQ(e->query_raw, buf);
    EXPECT_EQ(e->query_raw_len, 2);
    EXPECT_EQ(e->query_raw[0], 3);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(set_query_raw(e, a, 4), 0); // longer than the recorded 2
    EXPECT_EQ(log.text(), "free query_raw(2)\n");
    EXPECT_EQ(e->query_raw_len, 4);
    EXPECT_EQ(e->query_raw[3], 4);
    EXPECT_EQ(set_query_raw(e, nullptr, 1), -1);
    EXPECT_EQ(set_query_raw(nullptr, a, 1), -1);
    // cmd_entry_free_strings also frees query_raw and resets its recorded length to zero.
    cmd_entry_free_strings(e);
    EXPECT_EQ(e->query_raw, nullptr);
    EXPECT_EQ(e->query_raw_len, 0);
    free(e);
}

TEST(Setters, AppendQueryValueAndSnmpTarget) {
    cmd_entry *e = cmd_entry_build("r", "none", 0, "remote", "ip", 1, "none", 0, 1, 0, 0, 100, 255, "1.0", -1, "off",
                                   "on", "p", "p");
    // Each step calls append_query_value, then checks the whole text. Mode 1 replaces the text
    // with the bytes up to the first zero ("abc\0zz" gives "abc"). Mode 0 appends after a
    // separator: "abc" plus "de" gives "abc,de", but "[" plus "x" gives "[ x". Mode 2 on an empty
    // text gives the bytes alone.
    struct Step {
        const char *bytes;
        int n, mode;
        const char *want;
    } steps[] = {
        {"abc\0zz", 6, 1, "abc"}, // mode 1: up to a zero byte
        {"de", 2, 0, "abc,de"},  {"[", 1, 1, "["},   {"x", 1, 0, "[ x"},
        {"", 0, 1, ""},          {"y", 1, 2, "y"}, // empty old text: bytes alone
    };
    for (const Step &s : steps) {
        EXPECT_EQ(append_query_value(e, s.bytes, s.n, s.mode), 0);
        EXPECT_STREQ(e->query_value, s.want);
    }
    EXPECT_EQ(append_query_value(nullptr, "a", 1, 1), -1);

    // set_snmp_target sets ip, the port parsed from text, oid and both communities; the value is
    // applied only when one is given.
    EXPECT_EQ(set_snmp_target(e, "10.0.0.9", "1161", "1.3.6.1", "r", "w", nullptr), 0);
    EXPECT_STREQ(e->ip, "10.0.0.9");
    EXPECT_EQ(e->port, 1161);
    EXPECT_STREQ(e->oid, "1.3.6.1");
    EXPECT_STREQ(e->cmmstr_r, "r");
    EXPECT_STREQ(e->cmmstr_w, "w");
    EXPECT_STREQ(e->query_value, "y"); // no value given: unchanged
    // "99999999999" is beyond the int range, so the port is held at INT32_MAX.
    EXPECT_EQ(set_snmp_target(e, "a", "99999999999", "o", "r", "w", "5"), 0);
    EXPECT_EQ(e->port, INT32_MAX); // clamped, not undefined
    EXPECT_STREQ(e->query_value, "5");
    // A null port text fails the call with -1.
    EXPECT_EQ(set_snmp_target(e, "a", nullptr, "o", "r", "w", nullptr), -1);
    cmd_entry_free_strings(e);
    free(e);
}

TEST(SerialPortNumber, Table) {
    cmd_entry *e = cmd_entry_build("r", "none", 0, "x", "ip", 1, "none", 0, 1, 0, 0, 1, 255, "1.0", -1, "off", "on",
                                   "p", "p");
    struct {
        const char *serial;
        // "portN" gives N, "remote" gives 0, and "port" with no digits, any other prefix or an
        // empty serial gives -1.
        int want;
    } cases[] = {{"port1", 1}, {"port12", 12}, {"remote", 0}, {"port", -1}, {"com", -1}, {"", -1}};
    for (auto &c : cases) {
        set_serial(e, c.serial);
        EXPECT_EQ(serial_port_number(e), c.want) << c.serial;
    }
    // The serial is freed and nulled by hand to reach the null-serial case.
    free(e->serial);
    e->serial = nullptr;
    EXPECT_EQ(serial_port_number(e), -1);
    EXPECT_EQ(serial_port_number(nullptr), -1);
    cmd_entry_free_strings(e);
    free(e);
}

TEST_F(List, TriggerLink) {
    cmd_entry *a = add(l, "a");
    cmd_entry *b = add(l, "b");
    // link_trigger finds the record by the first name and stores the second in cust_cmd even when
    // no record has it; trigger is set only when the target exists. An unknown first name returns
    // null.
    EXPECT_EQ(link_trigger(l, "a", "missing"), a);
    EXPECT_STREQ(a->cust_cmd, "missing");
    EXPECT_EQ(a->trigger, nullptr);
    EXPECT_EQ(link_trigger(l, "a", "b"), a);
    EXPECT_STREQ(a->cust_cmd, "b");
    EXPECT_EQ(a->trigger, b);
    EXPECT_EQ(link_trigger(l, "nope", "b"), nullptr);
}

TEST_F(List, PreloadChainInOrderAndRefusesCycles) {
    cmd_entry *src = add(l, "src");
    cmd_entry *d1 = add(l, "d1");
    cmd_entry *d2 = add(l, "d2");
    add(l, "d2"); // same name again
    // link_preload appends the named record to the chain whose head is the second name, in call
    // order; each member's preload points at that head, and preload_chain_head walks back to it.
    EXPECT_EQ(link_preload(l, "d1", "src"), d1);
    EXPECT_EQ(link_preload(l, "d2", "src"), d2);
    EXPECT_EQ(chain(src, &cmd_entry::preload_next), (std::vector<std::string>{"src", "d1", "d2"}));
    EXPECT_EQ(d1->preload, src);
    EXPECT_EQ(preload_chain_head(d2), src);
    EXPECT_EQ(preload_chain_head(src), src);
    EXPECT_EQ(preload_chain_head(nullptr), nullptr);

    // The second "d2" record resolves to the first, which is already a
    // member: refused, the chain stays finite.
    EXPECT_EQ(link_preload(l, "d2", "src"), nullptr);
    // Self-naming preload and joining one's own chain are refused.
    EXPECT_EQ(link_preload(l, "src", "src"), nullptr);
    // These are refused whatever the roles: d2 already belongs to src's chain, and d1 cannot join
    // itself; src gains no preload and the chain keeps its three members.
    EXPECT_EQ(preload_chain_append(d2, src), nullptr);
    EXPECT_EQ(preload_chain_append(d1, d1), nullptr);
    EXPECT_EQ(src->preload, nullptr);
    EXPECT_EQ(chain(src, &cmd_entry::preload_next), (std::vector<std::string>{"src", "d1", "d2"}));
    EXPECT_EQ(preload_chain_append(nullptr, d1), nullptr);
    EXPECT_EQ(link_preload(l, "d1", "missing"), nullptr);
    expect_links_inside(l);
}

TEST_F(List, PreloadSerialPicksBySerial) {
    EntryDef t1{"t", "none", "port1"}, t2{"t", "none", "port2"}, c1{"c", "none", "port2"};
    add(l, t1);
    cmd_entry *tp2 = add(l, t2);
    cmd_entry *c = add(l, c1);
    // Both ends are chosen by name and serial, so c links to the "t" on port2 and not to the first
    // "t". No "c" is on port1, so that call returns null.
    EXPECT_EQ(link_preload_serial(l, "c", "port2", "t", "port2"), c);
    EXPECT_EQ(c->preload, tp2);
    EXPECT_EQ(link_preload_serial(l, "c", "port1", "t", "port2"), nullptr);
    EXPECT_EQ(link_preload_serial(l, nullptr, "port1", "t", "port2"), nullptr);
}

TEST_F(List, GroupChain) {
    EntryDef g1{"g1", "grp", "port1"}, g2{"g2", "grp", "port1"}, g3{"g3", "grp", "port1"};
    cmd_entry *a = add(l, g1);
    cmd_entry *b = add(l, g2);
    cmd_entry *c = add(l, g3);
    // The first of the group is its head: returned, nothing linked.
    EXPECT_EQ(link_group(l, "g1", "port1", "grp", "port1"), a);
    EXPECT_EQ(a->group_next, nullptr);
    EXPECT_EQ(link_group(l, "g2", "port1", "grp", "port1"), b);
    EXPECT_EQ(link_group(l, "g3", "port1", "grp", "port1"), c);
    EXPECT_EQ(chain(a, &cmd_entry::group_next), (std::vector<std::string>{"g1", "g2", "g3"}));
    EXPECT_EQ(group_chain_head(c), a);
    // Appending a record to itself, a head into its own chain, or a present member is refused and
    // leaves the chain as it was.
    EXPECT_EQ(group_chain_append(a, a), nullptr);
    EXPECT_EQ(group_chain_append(c, a), nullptr); // head into its own chain
    EXPECT_EQ(group_chain_append(a, b), nullptr); // already a member
    EXPECT_EQ(chain(a, &cmd_entry::group_next), (std::vector<std::string>{"g1", "g2", "g3"}));
    // No "g2" is on port9, so nothing is linked.
    EXPECT_EQ(link_group(l, "g2", "port9", "grp", "port1"), nullptr);
    expect_links_inside(l);
}

namespace {
// Holds the names passed to the release hook in call order and the list it was last called with.
struct HookLog {
    std::vector<std::string> names;
    cmd_list list = nullptr;
};
void record_hook(cmd_list list, cmd_entry *e, void *ctx) {
    auto *h = static_cast<HookLog *>(ctx);
    h->list = list;
    // The record is still whole when the hook runs.
    h->names.push_back(e->fieldname);
}

// A list with every kind of link: src <- d1, d2 (preload); g1, g2, g3
// (group); t -> src (trigger); built-ins and a second-file record between.
struct Linked : List {
    cmd_entry *src, *d1, *d2, *g1, *g2, *g3, *t, *b1, *s1;
    void SetUp() override {
        List::SetUp();
        b1 = add(l, "builtin", ORIGIN_BUILTIN);
        src = add(l, "src");
        s1 = add(l, "second", ORIGIN_SECOND);
        d1 = add(l, "d1");
        d2 = add(l, "d2", ORIGIN_SECOND);
        g1 = add(l, EntryDef{"g1", "grp", "port1"});
        g2 = add(l, EntryDef{"g2", "grp", "port1", ORIGIN_SECOND});
        g3 = add(l, EntryDef{"g3", "grp", "port1"});
        t = add(l, "t", ORIGIN_SECOND);
        ASSERT_TRUE(link_preload(l, "d1", "src"));
        ASSERT_TRUE(link_preload(l, "d2", "src"));
        ASSERT_TRUE(link_group(l, "g2", "port1", "grp", "port1"));
        ASSERT_TRUE(link_group(l, "g3", "port1", "grp", "port1"));
        ASSERT_TRUE(link_trigger(l, "t", "src"));
        // Set by hand, without cust_cmd, so removal must also clear a trigger not made by
        // link_trigger. List order is header, builtin, src, second, d1, d2, g1, g2, g3, t.
        s1->trigger = d1;
    }
};
} // namespace

TEST_F(Linked, RemoveMiddleMembersSplicesChains) {
    // cmd_list_remove returns the record before the removed one and frees only the removed
    // record's texts; links pointing to it are cleared and its chains spliced around it.
    cmd_entry *prev = cmd_list_remove(l, d1);
    EXPECT_EQ(prev, s1);
    EXPECT_EQ(d1->fieldname, nullptr); // texts freed, record left to us
    free(d1);
    EXPECT_EQ(s1->trigger, nullptr);
    EXPECT_EQ(chain(src, &cmd_entry::preload_next), (std::vector<std::string>{"src", "d2"}));
    EXPECT_EQ(d2->preload_prev, src);

    EXPECT_EQ(cmd_list_remove(l, g2), g1);
    free(g2);
    EXPECT_EQ(chain(g1, &cmd_entry::group_next), (std::vector<std::string>{"g1", "g3"}));
    EXPECT_EQ(group_chain_head(g3), g1);
    expect_links_inside(l);
}

TEST_F(Linked, RemovingChainHeadsPromotesNextMember) {
    // Removing chain heads: t's trigger to src is cleared, d1 and d2 lose their preload head and
    // d1 leads the rest; removing g1 returns d2, the record before it on the list.
    EXPECT_EQ(cmd_list_remove(l, src), b1);
    free(src);
    EXPECT_EQ(t->trigger, nullptr);
    EXPECT_EQ(d1->preload, nullptr);
    EXPECT_EQ(d2->preload, nullptr);
    EXPECT_EQ(d1->preload_prev, nullptr);
    EXPECT_EQ(preload_chain_head(d2), d1);

    EXPECT_EQ(cmd_list_remove(l, g1), d2);
    free(g1);
    EXPECT_EQ(g2->group_prev, nullptr);
    EXPECT_EQ(chain(g2, &cmd_entry::group_next), (std::vector<std::string>{"g2", "g3"}));
    EXPECT_EQ(cmd_list_find_nodeid(l, "grp", "port1"), g2); // the new first of the group is its head
    expect_links_inside(l);
}

TEST_F(Linked, RemoveRefusesHeadAndStrangers) {
    std::vector<std::string> before = names(l);
    // The head, a record of another list and null arguments are all refused, and the list is left
    // unchanged.
    EXPECT_EQ(cmd_list_remove(l, l), nullptr);
    cmd_list other = cmd_list_new();
    cmd_entry *x = add(other, "x");
    EXPECT_EQ(cmd_list_remove(l, x), nullptr);
    EXPECT_STREQ(x->fieldname, "x"); // untouched
    EXPECT_EQ(cmd_list_remove(l, nullptr), nullptr);
    EXPECT_EQ(cmd_list_remove(nullptr, x), nullptr);
    EXPECT_EQ(names(l), before);
    cmd_list_free(other);
}

TEST_F(Linked, PurgeKeepsOtherOriginsAndLeavesNoDanglingLink) {
    HookLog h;
    ASSERT_EQ(cmd_entry_add_release_hook(record_hook, &h), 0);
    // A hook and context pair can be registered only once, and removing it a second time returns
    // -1.
    EXPECT_EQ(cmd_entry_add_release_hook(record_hook, &h), -1); // once per pair
    // Purge removes every default-origin record (src, d1, g1, g3), calling the hook for each in
    // list order. Survivors lose links to them: d2 its preload head, g2 both group links and t its
    // trigger.
    EXPECT_EQ(cmd_list_purge(l), 0);
    EXPECT_EQ(cmd_entry_remove_release_hook(record_hook, &h), 0);
    EXPECT_EQ(cmd_entry_remove_release_hook(record_hook, &h), -1);

    EXPECT_EQ(names(l), (std::vector<std::string>{"header", "builtin", "second", "d2", "g2", "t"}));
    EXPECT_EQ(h.names, (std::vector<std::string>{"src", "d1", "g1", "g3"}));
    EXPECT_EQ(h.list, l);
    EXPECT_EQ(t->trigger, nullptr);
    EXPECT_EQ(d2->preload, nullptr);
    EXPECT_EQ(g2->group_prev, nullptr);
    EXPECT_EQ(g2->group_next, nullptr);
    expect_links_inside(l);

    // Nothing left of origin 0: a second purge changes nothing.
    EXPECT_EQ(cmd_list_purge(l), 0);
    EXPECT_EQ(names(l), (std::vector<std::string>{"header", "builtin", "second", "d2", "g2", "t"}));
    EXPECT_EQ(cmd_list_purge(nullptr), -1);
}

TEST_F(Linked, RemoveCallsHooksBeforeTheRecordGoes) {
    HookLog h;
    ASSERT_EQ(cmd_entry_add_release_hook(record_hook, &h), 0);
    cmd_list_remove(l, g3);
    free(g3);
    // A refused removal calls no hook, and after unregistering, removing t calls none either.
    cmd_list_remove(l, l); // refused: no hook call
    EXPECT_EQ(cmd_entry_remove_release_hook(record_hook, &h), 0);
    cmd_list_remove(l, t);
    free(t);
    EXPECT_EQ(h.names, (std::vector<std::string>{"g3"}));
    EXPECT_EQ(cmd_entry_add_release_hook(nullptr, nullptr), -1);
}

TEST_F(List, ForgetWithoutUnlinking) {
    cmd_entry *a = add(l, "a");
    cmd_entry *b = add(l, "b");
    ASSERT_TRUE(link_preload(l, "b", "a"));
    a->trigger = a;
    // cmd_entry_forget clears links to and from the record, a's trigger to itself included, but
    // leaves the record on the list; a null record does nothing.
    cmd_entry_forget(l, a);
    EXPECT_EQ(a->trigger, nullptr);
    EXPECT_EQ(b->preload, nullptr);
    EXPECT_EQ(b->preload_prev, nullptr);
    EXPECT_EQ(a->preload_next, nullptr);
    EXPECT_EQ(names(l), (std::vector<std::string>{"header", "a", "b"}));
    cmd_entry_forget(l, nullptr); // harmless
}
