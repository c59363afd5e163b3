/*
 * Tests the JSON report builders: single entries in each output kind, value typing by data code,
 * preload and group chains, buffer-size limits and concurrent use, plus the json_ext bare-text
 * string. Each test gets a fresh cmd_list from SetUp. make() adds an entry with a query value and
 * alive flag, and entry() runs gen_json_entry and checks its result. stamp_free() rewrites
 * millisecond timestamps to "T", so expected texts can be compared literally. preload_source()
 * builds a source with two members, linked forward through the chain and back through each
 * member's preload field, so the preload tests share one layout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <json-c/json.h>

#include "core/json_ext.h"
#include "core/report.h"
#include "test_values_helpers.h"

namespace {

class Report : public ::testing::Test {
  protected:
    void SetUp() override { list = cmd_list_new(); }
    void TearDown() override { cmd_list_free(list); }
    cmd_entry *make(vt::entry_def s, const char *value, int alive = 1) {
        cmd_entry *e = vt::add_entry(list, s);
        set_query_value(e, value);
        e->alive = alive;
        return e;
    }
    // Only for reports expected to succeed or be empty: the returned length must equal strlen of
    // the zero-filled buffer, so the count excludes the terminator and a -1 result fails the
    // check.
    std::string entry(cmd_entry *e, int kind, const char *value = nullptr) {
        char out[REPORT_TEXT_MAX] = {0};
        int n = gen_json_entry(e, out, kind, value);
        EXPECT_EQ(n, static_cast<int>(strlen(out)));
        return out;
    }
    // Replaces the digits of the bare timestamp by "T" after checking it
    // is the current time in seconds followed by 000.
    std::string stamp_free(std::string s, time_t before) {
        // The 13 skipped characters are the length of the label, so pos lands on the first digit.
        // After the replace, the search resumes at the "T", so every timestamp in a group report
        // is handled. Example: "1700000000000" must end in "000", and 1700000000 must lie between
        // before and now.
        for (size_t pos = 0; (pos = s.find("\"timestamp\": ", pos)) != std::string::npos;) {
            pos += 13;
            size_t end = s.find_first_not_of("0123456789", pos);
            std::string ts = s.substr(pos, end - pos);
            EXPECT_EQ(ts.substr(ts.size() - 3), "000");
            long secs = std::stol(ts.substr(0, ts.size() - 3));
            EXPECT_GE(secs, before);
            EXPECT_LE(secs, time(nullptr));
            s.replace(pos, end - pos, "T");
        }
        return s;
    }
    // A preload source "Src" (datatype 103) with members A ("1") and B
    // ("2") linked behind it the way the end-point builder links them.
    struct preload_set {
        cmd_entry *src, *a, *b;
    };
    // The datatype is reset to 0 after the source, so A and B are ordinary values. Both links are
    // set, because the chain alone does not give a member its source.
    preload_set preload_source(const char *src_value) {
        vt::entry_def s;
        s.name = "Src";
        s.datatype = 103;
        preload_set p;
        p.src = make(s, src_value);
        s.datatype = 0;
        s.name = "A";
        p.a = make(s, "1");
        s.name = "B";
        p.b = make(s, "2");
        for (cmd_entry *m : {p.a, p.b}) {
            EXPECT_NE(preload_chain_append(p.src, m), nullptr);
            m->preload = p.src;
        }
        return p;
    }
    cmd_list list = nullptr;
};

// Kinds 1, 4 and 5 give the named layout with fieldname, data_type and alive. Kind 6 gives the
// address layout. Every other kind, including -1, gives id, value and timestamp. Encode 4 is what
// appears as data_type 4.
TEST_F(Report, LayoutsByOutputKind) {
    vt::entry_def s;
    s.encode = 4;
    cmd_entry *e = make(s, "1450");
    const std::string named =
        "[ { \"id\": \"PLC07\", \"fieldname\": \"Pump2Speed\", \"value\": 1450, \"data_type\": 4, \"alive\": 1 } ]";
    for (int kind : {1, 4, 5})
        EXPECT_EQ(entry(e, kind), named) << kind;
    EXPECT_EQ(entry(e, 6), "[ { \"id\": \"Pump2Speed\", \"serial\": \"port1\", \"addrstart\": 40, "
                           "\"deviceId\": \"7\", \"value\": 1450 } ]");
    time_t before = time(nullptr);
    for (int kind : {0, 2, 3, 7, -1})
        EXPECT_EQ(stamp_free(entry(e, kind), before), "[ { \"id\": \"Pump2Speed\", \"value\": 1450, \"timestamp\": T } ]")
            << kind;
    // the given value text replaces query_value
    EXPECT_EQ(stamp_free(entry(e, 0, "0"), before), "[ { \"id\": \"Pump2Speed\", \"value\": 0, \"timestamp\": T } ]");
}

// Address 40 and device 7 come from the read frame for both ASCII and TCP entries, even though
// addrstart is set to 99.
TEST_F(Report, KindSixTakesAddressesFromTheReadFrame) {
    for (int type : {TYPE_ASCII, TYPE_TCP}) {
        vt::entry_def s;
        s.type = type;
        s.addrstart = 99; // the frame's start address wins
        cmd_entry *e = make(s, "3");
        EXPECT_EQ(entry(e, 6), "[ { \"id\": \"Pump2Speed\", \"serial\": \"port1\", \"addrstart\": 40, "
                               "\"deviceId\": \"7\", \"value\": 3 } ]")
            << type;
    }
    // the layout follows TYPE even when the frame holds no hex unit address
    vt::entry_def a;
    a.type = TYPE_ASCII;
    cmd_entry *blank = make(a, "3");
    memset(&blank->query_frame, 0, sizeof blank->query_frame);
    // With the frame zeroed, only the layout prefix and the presence of deviceId are checked,
    // because their values are not fixed.
    std::string r = entry(blank, 6);
    EXPECT_EQ(r.find("[ { \"id\": \"Pump2Speed\", \"serial\": \"port1\", \"addrstart\": "), 0u) << r;
    EXPECT_NE(r.find("\"deviceId\": "), std::string::npos) << r;
    // The log is then read back from /var/log/iotlog, where the SNMP case in kind 6 must leave
    // "nothing" while the report keeps only id and value.
    vt::log_to_file();
    vt::entry_def s;
    s.type = TYPE_SNMP;
    cmd_entry *e = make(s, "3");
    EXPECT_EQ(entry(e, 6), "[ { \"id\": \"Pump2Speed\", \"value\": 3 } ]");
    EXPECT_NE(vt::slurp("/var/log/iotlog").find("nothing"), std::string::npos);
}

// Each row maps a datatype/encode pair and a query text to the JSON value. "-1" under code 9
// prints as 4294967295, an unsigned 32-bit wrap. "1,2,3" yields its leading 1, and a non-number
// yields 0. Code 106 gives hex text and 100 gives a byte array.
TEST_F(Report, ValueTyping) {
    struct row {
        int datatype, encode;
        const char *text, *value;
    };
    const row rows[] = {
        {33, 255, "12.500000", "12.5"},
        {4, 9, "4000000000", "4000000000"},
        {4, 9, "-1", "4294967295"},
        {107, 255, "0", "false"},
        {0, 107, "3", "true"},
        {106, 255, "AB", "\"4142\""},
        {105, 255, "a\"b/c", "\"a\\\"b\\/c\""},
        {0, 255, "1,2,3", "1"},
        {0, 255, "x", "0"},
        {100, 255, "AB", "[ 65, 66 ]"},
    };
    for (const row &r : rows) {
        vt::entry_def s;
        s.datatype = r.datatype;
        s.encode = r.encode;
        cmd_entry *e = make(s, r.text);
        // The reported code is encode unless encode is 255. Example: row {0, 107} reports 107 and
        // the value true, while {107, 255} reports 107 from the datatype.
        int code = r.encode == 255 ? r.datatype : r.encode;
        EXPECT_EQ(entry(e, 5), std::string("[ { \"id\": \"PLC07\", \"fieldname\": \"Pump2Speed\", \"value\": ") +
                                   r.value + ", \"data_type\": " + std::to_string(code) + ", \"alive\": 1 } ]")
            << r.datatype << "/" << r.encode << " " << r.text;
    }
    // a code without a value type leaves the member out
    vt::entry_def s;
    s.datatype = 42;
    cmd_entry *e = make(s, "7");
    EXPECT_EQ(entry(e, 6), "[ { \"id\": \"Pump2Speed\", \"serial\": \"port1\", \"addrstart\": 40, "
                           "\"deviceId\": \"7\" } ]");
    // Called directly, the value adder returns -1 for code 42 and leaves the object with no
    // members.
    json_object *o = json_object_new_object();
    EXPECT_EQ(add_json_value(o, "value", "1", 1, 42), -1);
    EXPECT_EQ(json_object_object_length(o), 0);
    json_object_put(o);
}

// Three entries each yield 0 and an empty buffer in every kind: a dead entry, a preload source
// (datatype 103) and an entry whose query value is null. Only a null entry or a null buffer gives
// -1.
TEST_F(Report, NothingQualifies) {
    vt::entry_def s;
    cmd_entry *dead = make(s, "1", 0);
    s.datatype = 103;
    cmd_entry *source = make(s, "Dummy");
    s.datatype = 0;
    cmd_entry *novalue = make(s, "1");
    free(novalue->query_value);
    novalue->query_value = nullptr;
    for (cmd_entry *e : {dead, source, novalue})
        for (int kind : {0, 1, 4, 5, 6}) {
            char out[REPORT_TEXT_MAX] = {0};
            EXPECT_EQ(gen_json_entry(e, out, kind, nullptr), 0);
            EXPECT_EQ(out[0], '\0');
        }
    char out[16];
    EXPECT_EQ(gen_json_entry(nullptr, out, 0, nullptr), -1);
    EXPECT_EQ(gen_json_entry(dead, nullptr, 0, nullptr), -1);
}

// Member C is appended but not alive, so only A and B appear, in chain order.
TEST_F(Report, PreloadAndGroupChains) {
    cmd_entry *src = preload_source("Dummy").src;
    vt::entry_def s;
    s.name = "C";
    cmd_entry *c = make(s, "3", 0); // not alive: left out
    ASSERT_NE(preload_chain_append(src, c), nullptr);
    char out[REPORT_TEXT_MAX] = {0};
    time_t before = time(nullptr);
    int n = gen_json_preload_group(src, out, 0);
    ASSERT_GT(n, 0);
    std::string text = out;
    EXPECT_EQ(stamp_free(text, before), "[ { \"id\": \"A\", \"value\": 1, \"timestamp\": T }, "
                                        "{ \"id\": \"B\", \"value\": 2, \"timestamp\": T } ]");
    // one time for the whole report
    size_t t1 = text.find("\"timestamp\": "), t2 = text.rfind("\"timestamp\": ");
    // 26 characters span the label and a 13-digit millisecond stamp, so equality shows the first
    // and last members share one time.
    EXPECT_EQ(text.substr(t1, 26), text.substr(t2, 26));
    // Preload groups accept only the default layout; kinds 1, 4, 5 and 6 give -1.
    for (int kind : {1, 4, 5, 6})
        EXPECT_EQ(gen_json_preload_group(src, out, kind), -1);

    // group chain: default layout also for kinds 1 and 4
    cmd_list l2 = cmd_list_new();
    vt::entry_def g;
    g.name = "G1";
    cmd_entry *g1 = vt::add_entry(l2, g);
    g.name = "G2";
    cmd_entry *g2 = vt::add_entry(l2, g);
    set_query_value(g1, "5");
    set_query_value(g2, "6");
    g1->alive = g2->alive = 1;
    ASSERT_NE(group_chain_append(g1, g2), nullptr);
    // Group chains print the default layout for kinds 0, 1 and 4 and refuse 2, 3, 5 and 6.
    for (int kind : {0, 1, 4}) {
        memset(out, 0, sizeof out);
        ASSERT_GT(gen_json_group(g1, out, kind), 0);
        EXPECT_EQ(stamp_free(out, before), "[ { \"id\": \"G1\", \"value\": 5, \"timestamp\": T }, "
                                           "{ \"id\": \"G2\", \"value\": 6, \"timestamp\": T } ]");
    }
    for (int kind : {2, 3, 5, 6})
        EXPECT_EQ(gen_json_group(g1, out, kind), -1) << kind;
    // all members dead: nothing
    g1->alive = g2->alive = 0;
    memset(out, 0, sizeof out);
    EXPECT_EQ(gen_json_group(g1, out, 0), 0);
    EXPECT_EQ(out[0], '\0');
    cmd_list_free(l2);
}

// A 1490-character string in kind 6 makes a 1582-byte report, which does not fit REPORT_TEXT_MAX.
// The builder returns -1, logs the length and leaves the 0x55 sentinel in out untouched rather
// than writing a cut text.
TEST_F(Report, TooLongForTheBufferIsRefusedNotCut) {
    vt::entry_def s;
    s.datatype = 105;
    cmd_entry *e = make(s, std::string(1490, 'x').c_str());
    char out[REPORT_TEXT_MAX];
    memset(out, 0x55, sizeof out);
    vt::log_to_file();
    EXPECT_EQ(gen_json_entry(e, out, 6, nullptr), -1);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x55);
    EXPECT_NE(vt::slurp("/var/log/iotlog").find("report too long(1582), not published"), std::string::npos);
    char big[2560] = {0};
    // The optional fifth argument gives the buffer capacity, so the same entry succeeds with 2560
    // bytes.
    EXPECT_GT(gen_json_entry(e, big, 6, nullptr, sizeof big), 1490);
}

// A bare string is written without quotes in spaced output, yet json_object_get_string still
// returns its text.
TEST(JsonExt, BareTextInsideSpacedOutput) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "timestamp", json_object_new_string_without_quotation("1700000000000"));
    json_object_object_add(o, "s", json_object_new_string("1"));
    EXPECT_STREQ(json_object_to_json_string_ext(o, JSON_C_TO_STRING_SPACED),
                 "{ \"timestamp\": 1700000000000, \"s\": \"1\" }");
    // still a string to the program that built it
    EXPECT_STREQ(json_object_get_string(json_object_object_get(o, "timestamp")), "1700000000000");
    json_object_put(o);
}

// Return values traced: null entry -1, entry outside any preload 1 with either second argument,
// member with second argument 1 gives -1, source with 0 gives 0 and resets its value to "[".
TEST_F(Report, PreloadValueListForRawMode) {
    preload_set p = preload_source("x");
    cmd_entry *src = p.src, *a = p.a, *b = p.b;
    vt::entry_def s;
    s.name = "Plain";
    cmd_entry *plain = make(s, "3");

    EXPECT_EQ(build_preload_value_list(nullptr, 0, 0, "[ ]"), -1);
    EXPECT_EQ(build_preload_value_list(plain, 1, 0, nullptr), 1);
    EXPECT_EQ(build_preload_value_list(a, 1, 0, nullptr), -1);
    EXPECT_EQ(build_preload_value_list(plain, 0, 0, nullptr), 1);
    EXPECT_EQ(build_preload_value_list(src, 0, 0, nullptr), 0);
    EXPECT_STREQ(src->query_value, "[");
    // a has a next member: two more characters go
    EXPECT_EQ(build_preload_value_list(a, 0, 0, "[ { \"id\": \"A\" } ]"), 0);
    EXPECT_EQ(build_preload_value_list(b, 0, 0, "[ { \"id\": \"B\" } ]"), 0);
    EXPECT_STREQ(src->query_value, "[ { \"id\": \"A\",{ \"id\": \"B\" }");
}

// Channels build reports at the same time: each gets its own whole text.
TEST_F(Report, BufferSizeEdges) {
    // each builder: exact fit succeeds, one byte short is refused with out untouched
    cmd_entry *src = preload_source("Dummy").src;
    vt::entry_def s;
    s.name = "G1";
    cmd_entry *g1 = make(s, "5");
    s.name = "G2";
    cmd_entry *g2 = make(s, "6");
    ASSERT_NE(group_chain_append(g1, g2), nullptr);
    struct builder {
        const char *name;
        std::function<int(char *, size_t)> build;
    };
    const builder builders[] = {
        {"entry", [&](char *out, size_t cap) { return gen_json_entry(g1, out, 5, nullptr, cap); }},
        {"group", [&](char *out, size_t cap) { return gen_json_group(g1, out, 0, cap); }},
        {"preload", [&](char *out, size_t cap) { return gen_json_preload_group(src, out, 0, cap); }},
    };
    time_t before = time(nullptr);
    // Every builder gets the same three probes: a capacity of len+1, len and 0.
    for (const builder &b : builders) {
        char full[REPORT_TEXT_MAX] = {0};
        const int len = b.build(full, sizeof full);
        ASSERT_GT(len, 0) << b.name;
        char out[REPORT_TEXT_MAX];
        memset(out, 0x55, sizeof out);
        // len+1 is an exact fit because the terminator needs one byte; the stamp-free texts must
        // then match the full build.
        EXPECT_EQ(b.build(out, static_cast<size_t>(len) + 1), len) << b.name;
        EXPECT_EQ(stamp_free(out, before), stamp_free(full, before)) << b.name;
        memset(out, 0x55, sizeof out);
        // One byte short, and also zero capacity, gives -1 with all of out still 0x55, so a
        // refused build writes nothing at all.
        EXPECT_EQ(b.build(out, static_cast<size_t>(len)), -1) << b.name;
        EXPECT_EQ(b.build(out, 0), -1) << b.name;
        EXPECT_TRUE(std::all_of(out, out + sizeof out, [](char c) { return c == 0x55; })) << b.name;
    }

    // a group chain longer than one queue message: refused whole, not cut
    std::vector<std::string> names;
    // 30 names of 47 or 48 characters, each with value 7, together exceed REPORT_TEXT_MAX.
    for (int i = 0; i < 30; i++)
        names.push_back("Member" + std::to_string(i) + std::string(40, 'm'));
    cmd_entry *head = nullptr;
    for (const std::string &name : names) {
        s.name = name.c_str();
        cmd_entry *e = make(s, "7");
        if (head)
            ASSERT_NE(group_chain_append(head, e), nullptr);
        else
            head = e;
    }
    char out[REPORT_TEXT_MAX];
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(gen_json_group(head, out, 0), -1);
    EXPECT_TRUE(std::all_of(out, out + sizeof out, [](char c) { return c == 0x55; }));
    char big[4096] = {0};
    // With a 4096-byte buffer the whole chain is written, and the last member's presence shows
    // nothing was dropped from the tail.
    ASSERT_GT(gen_json_group(head, big, 0, sizeof big), REPORT_TEXT_MAX);
    EXPECT_NE(std::string(big).find("\"id\": \"" + names.back() + "\""), std::string::npos);
}

// Each thread alternates a long and a short report through its reused
// buffer: a leftover tail of the long one would show in the short one.
TEST_F(Report, ThreadsBuildReportsAtOnce) {
    struct job {
        std::string name, value, want;
        cmd_entry *entry = nullptr;
    };
    // Every entry and expected text is built before any thread starts, so make() and the list are
    // never used concurrently.
    std::vector<std::vector<job>> jobs(4);
    for (int i = 0; i < 4; i++) {
        const std::string tag = std::to_string(i);
        jobs[i].resize(2);
        // Example: thread 3's long job has "Long3" plus 150 x's as its name and 450 'd's as a
        // quoted string value (datatype 105).
        jobs[i][0].name = "Long" + tag + std::string(static_cast<size_t>(i) * 30 + 60, 'x');
        jobs[i][0].value = std::string(static_cast<size_t>(i) * 50 + 300, static_cast<char>('a' + i));
        jobs[i][1].name = "S" + tag;
        jobs[i][1].value = tag;
        for (int k = 0; k < 2; k++) {
            job &j = jobs[i][k];
            vt::entry_def s;
            s.name = j.name.c_str();
            s.datatype = k == 0 ? 105 : 0;
            j.entry = make(s, j.value.c_str());
            const std::string value = k == 0 ? "\"" + j.value + "\"" : j.value;
            j.want = "[ { \"id\": \"PLC07\", \"fieldname\": \"" + j.name + "\", \"value\": " + value +
                     ", \"data_type\": " + std::to_string(s.datatype) + ", \"alive\": 1 } ]";
        }
    }
    // Each thread counts its mismatches only in its own slot, so the counters need no lock and are
    // read after the joins.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&, i] {
            // Odd rounds use the short job: a leftover tail from the long report would make the
            // length or the text differ from want.
            for (int round = 0; round < 2000; round++) {
                const job &j = jobs[i][round % 2];
                char out[REPORT_TEXT_MAX];
                memset(out, 0x55, sizeof out);
                const int n = gen_json_entry(j.entry, out, 5, nullptr);
                if (n != static_cast<int>(j.want.size()) || j.want != out)
                    wrong[i]++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(wrong[i], 0) << i;
}

} // namespace
