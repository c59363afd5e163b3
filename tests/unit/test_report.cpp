#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <clocale>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <locale.h>

#include <json-c/json.h>

#include "core/datatype.h"
#include "core/json_ext.h"
#include "core/report.h"
#include "core/value_format.h"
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
    std::string entry(cmd_entry *e, int kind, const char *value = nullptr) {
        char out[REPORT_TEXT_MAX] = {0};
        int n = gen_json_entry(e, out, kind, value);
        EXPECT_EQ(n, static_cast<int>(strlen(out)));
        return out;
    }
    // Replaces the digits of the bare timestamp by "T" after checking it
    // is the current time in seconds followed by 000.
    std::string stamp_free(std::string s, time_t before) {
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
    std::string r = entry(blank, 6);
    EXPECT_EQ(r.find("[ { \"id\": \"Pump2Speed\", \"serial\": \"port1\", \"addrstart\": "), 0u) << r;
    EXPECT_NE(r.find("\"deviceId\": "), std::string::npos) << r;
    vt::log_to_file();
    vt::entry_def s;
    s.type = TYPE_SNMP;
    cmd_entry *e = make(s, "3");
    EXPECT_EQ(entry(e, 6), "[ { \"id\": \"Pump2Speed\", \"value\": 3 } ]");
    EXPECT_NE(vt::slurp("/var/log/iotlog").find("nothing"), std::string::npos);
}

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
    std::string text;
    json_text_list o = json_text_object(text);
    EXPECT_EQ(add_json_value(o, "value", "1", 1, 42), -1);
    EXPECT_EQ(text, "{");
    EXPECT_TRUE(o.empty);
}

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
    EXPECT_EQ(text.substr(t1, 26), text.substr(t2, 26));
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
    EXPECT_GT(gen_json_entry(e, big, 6, nullptr, sizeof big), 1490);
}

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

// The reports as json-c builds and serialises them: the oracle the
// text writers must match byte for byte.
namespace oracle {

std::string spaced(json_object *o) {
    size_t len = 0;
    const char *s = json_object_to_json_string_length(o, JSON_C_TO_STRING_SPACED, &len);
    std::string r(s, len);
    json_object_put(o);
    return r;
}

int report_code(const cmd_entry *e) { return e->encode == 255 ? e->datatype : e->encode; }

bool qualifies(const cmd_entry *e) { return e->query_value && e->datatype != 103 && e->alive == 1; }

void add_value(json_object *obj, const char *text, int code) {
    std::string t(text);
    json_object *v = nullptr;
    const datatype_kind k = datatype_of(code).value;
    if (datatype_is_floating(code)) {
        v = json_object_new_double(strtod(t.c_str(), nullptr));
    } else if (k == DK_INT16 || k == DK_UINT16 || k == DK_INT32) {
        v = json_object_new_int64(value_text_int(t.c_str()));
    } else if (k == DK_UINT32) {
        v = json_object_new_int64(static_cast<uint32_t>(strtoll(t.c_str(), nullptr, 10)));
    } else if (k == DK_RAW) {
        v = json_object_new_array();
        for (unsigned char c : t)
            json_object_array_add(v, json_object_new_int(c));
    } else if (k == DK_TEXT) {
        v = json_object_new_string_len(t.data(), static_cast<int>(t.size()));
    } else if (k == DK_HEX) {
        std::string h;
        char pair[3];
        for (size_t i = 0; i < t.size() && h.size() < REPORT_TEXT_MAX; i++) {
            snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(t[i]));
            h += pair;
        }
        v = json_object_new_string(h.c_str());
    } else if (k == DK_BOOL) {
        v = json_object_new_boolean(value_text_int(t.c_str()) != 0);
    } else {
        return;
    }
    json_object_object_add(obj, "value", v);
}

json_object *default_object(const cmd_entry *e, const char *value, const std::string &ts) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "id", json_object_new_string(e->alias));
    add_value(o, value, report_code(e));
    json_object_object_add(o, "timestamp", json_object_new_string_without_quotation(ts.c_str()));
    return o;
}

std::string stamp(time_t t) { return std::to_string(static_cast<long>(t)) + "000"; }

// The report text, "" when nothing qualifies.
std::string entry(const cmd_entry *e, int kind, const char *value, time_t now) {
    if (!qualifies(e))
        return "";
    const char *val = value ? value : e->query_value;
    const int code = report_code(e);
    json_object *o = json_object_new_object();
    if (kind == 1 || kind == 4 || kind == 5) {
        json_object_object_add(o, "id", json_object_new_string(e->nodeid));
        json_object_object_add(o, "fieldname", json_object_new_string(e->alias));
        add_value(o, val, code);
        json_object_object_add(o, "data_type", json_object_new_int(code));
        json_object_object_add(o, "alive", json_object_new_int(1));
    } else if (kind == 6) {
        json_object_object_add(o, "id", json_object_new_string(e->alias));
        if (const modbus_backend *b = modbus_backend_of(e->type)) {
            const frame_block &f = e->query_frame;
            json_object_object_add(o, "serial", json_object_new_string(e->serial));
            json_object_object_add(o, "addrstart", json_object_new_int(e->addrstart));
            json_object_object_add(
                o, "addrstart", json_object_new_int((b->data_byte(f, 0) & 0xFF) << 8 | (b->data_byte(f, 1) & 0xFF)));
            json_object_object_add(o, "deviceId", json_object_new_string(std::to_string(b->unit(f) & 0xFF).c_str()));
        }
        add_value(o, val, code);
    } else {
        json_object_put(o);
        o = default_object(e, val, stamp(now));
    }
    json_object *arr = json_object_new_array();
    json_object_array_add(arr, o);
    return spaced(arr);
}

std::string chain(const cmd_entry *first, bool group, time_t now) {
    json_object *arr = json_object_new_array();
    for (const cmd_entry *e = first; e; e = group ? e->group_next : e->preload_next)
        if (qualifies(e))
            json_object_array_add(arr, default_object(e, e->query_value, stamp(now)));
    if (json_object_array_length(arr) == 0) {
        json_object_put(arr);
        return "";
    }
    return spaced(arr);
}

} // namespace oracle

// Bytes that exercise every escape and pass-through rule.
std::string every_byte(unsigned char from) {
    std::string s;
    for (int c = from; c < 256; c++)
        s += static_cast<char>(c);
    return s;
}

TEST(JsonText, StringsIntsAndDoublesAsJsonC) {
    std::mt19937_64 rng(7);
    std::vector<std::string> texts = {"", every_byte(0), every_byte(1), std::string("a\0b\0", 4), "/\\\"/"};
    for (int c = 0; c < 256; c++)
        texts.push_back(std::string("x") + static_cast<char>(c) + "y");
    for (int i = 0; i < 2000; i++) {
        std::string s(rng() % 40, '\0');
        for (char &c : s)
            c = static_cast<char>(rng() % 4 ? rng() % 256 : "\"\\/\n\x1f\x7f"[rng() % 6]);
        texts.push_back(s);
    }
    for (const std::string &t : texts) {
        std::string mine;
        json_text_string(mine, t.data(), t.size());
        ASSERT_EQ(mine, oracle::spaced(json_object_new_string_len(t.data(), static_cast<int>(t.size()))));
    }

    // keys, in an object of one and of two members; long keys too
    for (size_t i = 0; i < texts.size(); i += 7) {
        std::string key = texts[i].c_str();
        if (i % 2)
            key += std::string(40 + i % 20, 'k');
        std::string mine;
        json_text_list o = json_text_object(mine);
        json_text_key(o, "a");
        json_text_int(mine, 1);
        json_text_key(o, key.c_str());
        json_text_bool(mine, i % 3 == 0);
        json_text_end_object(o);
        json_object *j = json_object_new_object();
        json_object_object_add(j, "a", json_object_new_int(1));
        json_object_object_add(j, key.c_str(), json_object_new_boolean(i % 3 == 0));
        ASSERT_EQ(mine, oracle::spaced(j));
    }
    std::string empty;
    json_text_list eo = json_text_object(empty);
    json_text_end_object(eo);
    json_text_list ea = json_text_array(empty);
    json_text_end_array(ea);
    EXPECT_EQ(empty, oracle::spaced(json_object_new_object()) + oracle::spaced(json_object_new_array()));

    std::vector<int64_t> ints = {0, 1, -1, INT32_MAX, INT32_MIN, UINT32_MAX, INT64_MAX, INT64_MIN, 255, -255};
    for (int i = 0; i < 1000; i++)
        ints.push_back(static_cast<int64_t>(rng()) >> (rng() % 64));
    for (int64_t v : ints) {
        std::string mine;
        json_text_int(mine, v);
        ASSERT_EQ(mine, oracle::spaced(json_object_new_int64(v)));
    }

    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> doubles = {0.0, -0.0, 1.0, -1.0, 12.5, 0.1, 1e16, 1e17, 123456789012345678.0, 1e21, 1e22,
                                   1e-5, 1e-4, 1e300, -1e-300, std::numeric_limits<double>::denorm_min(),
                                   -std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                                   std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                                   std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                                   inf, -inf, 4294967295.0, 2147483648.0, 3.4028234663852886e38};
    for (int e = -330; e <= 310; e++) {
        doubles.push_back(std::pow(10.0, e));
        doubles.push_back(-1.5 * std::pow(10.0, e));
    }
    for (int i = 0; i < 4000; i++) {
        uint64_t bits = rng();
        double d;
        memcpy(&d, &bits, sizeof d);
        doubles.push_back(d);
        doubles.push_back(static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000));
        doubles.push_back(static_cast<float>(d));
    }
    for (double v : doubles) {
        std::string mine;
        json_text_double(mine, v);
        ASSERT_EQ(mine, oracle::spaced(json_object_new_double(v))) << v;
    }
}

// A locale with a decimal comma (when the system has one): the point
// still separates the decimals, as json-c writes it.
TEST(JsonText, DoublesUnderADecimalCommaLocale) {
    locale_t comma = nullptr;
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"})
        if ((comma = newlocale(LC_NUMERIC_MASK, name, nullptr)))
            break;
    if (!comma)
        GTEST_SKIP() << "no locale with a decimal comma installed";
    locale_t was = uselocale(comma);
    char probe[16];
    snprintf(probe, sizeof probe, "%.1f", 1.5);
    for (double v : {1.5, -0.25, 1e-7, 3.0, 1e300, 123456.789, -0.0}) {
        std::string mine;
        json_text_double(mine, v);
        EXPECT_EQ(mine, oracle::spaced(json_object_new_double(v))) << v;
        EXPECT_EQ(mine.find(','), std::string::npos) << mine;
    }
    uselocale(was);
    freelocale(comma);
    EXPECT_STREQ(probe, "1,5");
}

// Every code and output kind, texts with every byte, numbers at the type
// bounds and lengths around the buffer limits: the same bytes (or the
// same refusal) as json-c gives.
class ReportOracle : public Report {
  protected:
    // Compares one report; builds the oracle again when the second ticked.
    void compare(cmd_entry *e, int kind, const char *value, size_t cap) {
        std::vector<char> out(cap + 1, '\x55');
        time_t before = time(nullptr);
        int n = gen_json_entry(e, out.data(), kind, value, cap);
        time_t after = time(nullptr);
        std::string want = oracle::entry(e, kind, value, before);
        std::string got = n > 0 ? std::string(out.data(), static_cast<size_t>(n)) : "";
        if (after != before && got != want)
            want = oracle::entry(e, kind, value, after);
        expect_result(n, out, got, want, cap);
        checked++;
    }
    void expect_result(int n, const std::vector<char> &out, const std::string &got, const std::string &want,
                       size_t cap) {
        if (want.empty()) {
            ASSERT_EQ(n, 0);
            ASSERT_EQ(out[0], '\x55');
        } else if (want.size() > cap - 1) {
            ASSERT_EQ(n, -1) << want;
            ASSERT_EQ(out[0], '\x55');
        } else {
            ASSERT_EQ(got, want);
            ASSERT_EQ(out[static_cast<size_t>(n)], '\0');
        }
    }
    int checked = 0;
};

TEST_F(ReportOracle, EntriesMatchJsonC) {
    std::mt19937_64 rng(11);
    std::vector<std::string> values = {"0", "1", "-1", "12.500000", "0.0", "-0.0", "2147483647", "2147483648",
                                       "-2147483648", "-2147483649", "4294967295", "4294967296", "4000000000",
                                       "99999999999999999999", "-99999999999999999999", "1e308", "1e309", "-1e309",
                                       "4.9e-324", "2.2250738585072014e-308", "1e-320", "nan", "-nan", "inf",
                                       "-inf", "1e16", "123456789012345678", "0.1", "1e-5", "3.14159",
                                       "1,2,3", "x", "", " 7", "+5", "0x1F", "AB", every_byte(1), every_byte(0x7f)};
    for (int c = 1; c < 256; c++)
        values.push_back(std::string("v") + static_cast<char>(c) + "\"w");
    for (int i = 0; i < 300; i++) {
        std::string s(rng() % 24 + 1, '\0');
        for (char &c : s)
            c = static_cast<char>(rng() % 255 + 1);
        values.push_back(s);
        values.push_back(std::to_string(static_cast<int64_t>(rng()) >> (rng() % 64)));
        char d[64];
        uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, sizeof v);
        snprintf(d, sizeof d, "%.17g", v);
        values.push_back(d);
    }
    const int types[] = {TYPE_RTU, TYPE_ASCII, TYPE_TCP, TYPE_SNMP, TYPE_CUST, TYPE_RAW};
    const std::string names[] = {"Pump2Speed", every_byte(1), "\x7f\x80\xff/\"\\\t"};
    // every code, by DATATYPE and by ENCODE, in every layout
    for (int code = 0; code < 256; code++) {
        for (int by_encode = 0; by_encode < 2; by_encode++) {
            if (by_encode && code == 255)
                continue;
            vt::entry_def s;
            s.datatype = by_encode ? 0 : code;
            s.encode = by_encode ? code : 255;
            s.type = types[code % 6];
            const std::string &name = names[code % 3];
            s.name = name.c_str();
            s.nodeid = names[(code + 1) % 3].c_str();
            s.serial = names[(code + 2) % 3].c_str();
            s.addrstart = code * 37;
            cmd_entry *e = make(s, "1");
            // each code takes every fourth text; the codes of a kind share them all
            for (size_t v = static_cast<size_t>(code % 4); v < values.size(); v += 4) {
                int kind = static_cast<int>(v % 9) - 1;
                set_query_value(e, values[v].c_str());
                compare(e, kind, nullptr, REPORT_TEXT_MAX);
                compare(e, static_cast<int>(rng() % 9) - 1, values[(v * 7) % values.size()].c_str(),
                        REPORT_TEXT_MAX);
            }
            if (HasFatalFailure())
                return;
        }
    }
    // random read frames behind layout 6
    for (int type : {TYPE_RTU, TYPE_ASCII, TYPE_TCP}) {
        vt::entry_def s;
        s.type = type;
        cmd_entry *e = make(s, "5");
        for (int i = 0; i < 500; i++) {
            auto *bytes = reinterpret_cast<unsigned char *>(&e->query_frame);
            for (size_t k = 0; k < sizeof e->query_frame; k++)
                bytes[k] = static_cast<unsigned char>(rng() % 4 ? rng() : "0123456789ABCDEF"[rng() % 16]);
            compare(e, 6, nullptr, REPORT_TEXT_MAX);
        }
    }
    // lengths around the limits of both buffer sizes, and every text kind
    for (int code : {100, 105, 106}) {
        for (size_t cap : {static_cast<size_t>(REPORT_TEXT_MAX), static_cast<size_t>(2560)}) {
            vt::entry_def s;
            s.datatype = code;
            cmd_entry *e = make(s, "1");
            for (size_t len = 0; len < 2600; len += (len < 200 || (len > 1300 && len < 1520) ||
                                                     (len > 2400 && len < 2560))
                                                        ? 1
                                                        : 37) {
                std::string t(len, 'q');
                for (size_t k = 0; k < len; k += 97)
                    t[k] = static_cast<char>(rng() % 255 + 1);
                set_query_value(e, t.c_str());
                for (int kind : {0, 5, 6})
                    compare(e, kind, nullptr, cap);
            }
        }
    }
    EXPECT_GT(checked, 200000);
}

TEST_F(ReportOracle, ChainsMatchJsonC) {
    std::mt19937_64 rng(13);
    const int codes[] = {0, 4, 9, 33, 100, 105, 106, 107, 42, 103};
    for (int round = 0; round < 300; round++) {
        cmd_list l = cmd_list_new();
        std::vector<cmd_entry *> members;
        std::vector<std::string> names;
        int count = static_cast<int>(rng() % 6) + 1;
        for (int i = 0; i < count; i++) {
            std::string name = "M" + std::to_string(i);
            name += static_cast<char>(rng() % 255 + 1);
            vt::entry_def s;
            s.name = name.c_str();
            s.datatype = codes[rng() % 10];
            cmd_entry *e = vt::add_entry(l, s);
            std::string v = std::to_string(static_cast<int64_t>(rng()) >> (rng() % 64));
            if (rng() % 3 == 0)
                v += static_cast<char>(rng() % 255 + 1);
            set_query_value(e, v.c_str());
            e->alive = rng() % 4 ? 1 : 0;
            if (!members.empty()) {
                ASSERT_NE(group_chain_append(members.front(), e), nullptr);
                ASSERT_NE(preload_chain_append(members.front(), e), nullptr);
            }
            members.push_back(e);
        }
        for (bool group : {false, true}) {
            for (size_t cap : {static_cast<size_t>(REPORT_TEXT_MAX), static_cast<size_t>(40)}) {
                std::vector<char> out(cap + 1, '\x55');
                time_t before = time(nullptr);
                int n = group ? gen_json_group(members.front(), out.data(), 0, cap)
                              : gen_json_preload_group(members.front(), out.data(), 0, cap);
                time_t after = time(nullptr);
                std::string got = n > 0 ? std::string(out.data(), static_cast<size_t>(n)) : "";
                std::string want = oracle::chain(members.front(), group, before);
                if (after != before && got != want)
                    want = oracle::chain(members.front(), group, after);
                expect_result(n, out, got, want, cap);
            }
        }
        cmd_list_free(l);
        if (HasFatalFailure())
            return;
    }
}

} // namespace
