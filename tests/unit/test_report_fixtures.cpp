// The report fixtures in tests/fixtures/reports are the texts this engine
// puts on a publisher queue; the bridges' tests read the same files. Each
// is regenerated here from end-points through the whole road (reading,
// report, publish, queue) and compared byte for byte, timestamps fixed to
// 1700000000000. GW_UPDATE_FIXTURES=1 rewrites the files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "core/publish.h"
#include "core/query_result.h"
#include "core/savelog.h"
#include "test_values_queue.h"
#include "test_values_helpers.h"

namespace {

std::string fixture_dir() {
    const char *src = getenv("GW_SRC_DIR");
    return std::string(src ? src : ".") + "/tests/fixtures/reports/";
}

std::string fixed_stamps(std::string s) {
    for (size_t pos = 0; (pos = s.find("\"timestamp\": ", pos)) != std::string::npos;) {
        pos += 13;
        size_t end = s.find_first_not_of("0123456789", pos);
        s.replace(pos, end - pos, "1700000000000");
    }
    return s;
}

rtu_frame reply(std::vector<uint8_t> data) {
    rtu_frame f;
    memset(&f, 0, sizeof f);
    f.addr = 7;
    f.funccode = 3;
    f.data[0] = static_cast<uint8_t>(data.size());
    memcpy(f.data + 1, data.data(), data.size());
    f.length = static_cast<int32_t>(data.size()) + 5;
    return f;
}

struct fixture {
    const char *file;
    int output_kind, group_mode, merge_count;
    bool flush;
    // Builds the end-points on list and processes their readings.
    std::function<void(cmd_list, int)> road;
};

void read_u32(cmd_entry *e, uint32_t v, int kind) {
    rtu_frame f = reply({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                         static_cast<uint8_t>(v)});
    process_query_result(e, e->fieldname, QK_RTU, &f, 0, 1, kind);
}

cmd_entry *ep(cmd_list l, const char *name, int datatype, int encode = 255, int type = TYPE_RTU,
              const char *nodeid = "PLC07") {
    vt::entry_def s;
    s.name = name;
    s.datatype = datatype;
    s.encode = encode;
    s.type = type;
    s.nodeid = nodeid;
    return vt::add_entry(l, s);
}

void single(cmd_list l, int kind) { read_u32(ep(l, "Pump2Speed", 4), 1450, kind); }

void two(cmd_list l, int kind) {
    read_u32(ep(l, "Pump2Speed", 4), 1450, kind);
    read_u32(ep(l, "Pump3Speed", 4), 1320, kind);
}

void typed(cmd_list l, int kind) {
    read_u32(ep(l, "Tank1Level", 32), 0x41480000, kind); // 12.5
    rtu_frame b = reply({0, 1});
    cmd_entry *valve = ep(l, "Valve1Open", 107);
    process_query_result(valve, "Valve1Open", QK_RTU, &b, 0, 1, kind);
    read_u32(ep(l, "Meter1Total", 8), 4000000000u, kind);
}

void snmp(cmd_list l, int kind) {
    cmd_entry *e = ep(l, "SysUpTime", 8, 255, TYPE_SNMP, "Switch3");
    process_query_result(e, "SysUpTime", QK_SNMP, "86400", 5, 1, kind);
}

void preload_chain(cmd_list l, int kind) {
    cmd_entry *src = ep(l, "Block1", 103);
    cmd_entry *a = ep(l, "Flow1", 0);
    cmd_entry *b = ep(l, "Flow2", 0);
    preload_chain_append(src, a);
    preload_chain_append(src, b);
    set_query_value(a, "12");
    set_query_value(b, "-3");
    a->alive = b->alive = 1;
    read_u32(src, 0x000C, kind);
}

void group_chain(cmd_list l, int kind) {
    cmd_entry *m[3] = {ep(l, "Temp1", 0), ep(l, "Temp2", 0), ep(l, "Temp3", 0)};
    group_chain_append(m[0], m[1]);
    group_chain_append(m[0], m[2]);
    const int values[] = {21, 22, 23};
    for (int i = 0; i < 3; i++) {
        rtu_frame f = reply({0, static_cast<uint8_t>(values[i])});
        process_query_result(m[i], m[i]->fieldname, QK_RTU, &f, 0, 1, kind);
    }
}

const fixture FIXTURES[] = {
    {"report_kind0.json", 0, 0, 1, false, single},
    {"report_kind1.json", 1, 0, 1, false, single},
    {"report_kind3.json", 3, 0, 1, false, single},
    {"report_kind4.json", 4, 0, 1, false, single},
    {"report_kind5.json", 5, 0, 1, false, single},
    {"report_kind6.json", 6, 0, 1, false, single},
    {"report_kind6_snmp.json", 6, 0, 1, false, snmp},
    {"report_kind5_snmp.json", 5, 0, 1, false, snmp},
    {"report_kind0_group1.json", 0, 1, 1, false, preload_chain},
    {"report_kind0_group2.json", 0, 2, 1, false, group_chain},
    {"report_kind1_group2.json", 1, 2, 1, false, group_chain},
    {"report_kind4_group2.json", 4, 2, 1, false, group_chain},
    {"report_kind1_merge2.json", 1, 0, 2, false, two},
    {"report_kind5_merge3.json", 5, 0, 3, false, typed},
    {"report_kind4_merge2_flush.json", 4, 0, 2, true, single},
    {"report_kind0_merge3_flush.json", 0, 0, 3, true, two},
    {"report_kind6_merge2.json", 6, 0, 2, false, two},
};

class ReportFixtures : public ::testing::TestWithParam<fixture> {
  protected:
    void SetUp() override {
        vt::remove_queue(1236);
        vt::touch("/var/run/havrel.pid");
        savelog_configure(0, nullptr);
    }
};

TEST_P(ReportFixtures, EngineProducesTheFixture) {
    const fixture &f = GetParam();
    publish_config pc;
    pc.merge_count = f.merge_count;
    publish_configure(pc);
    publish_reset();
    report_config rc;
    rc.group_mode = f.group_mode;
    report_configure(rc);
    cmd_list l = cmd_list_new();
    f.road(l, f.output_kind);
    if (f.flush) {
        EXPECT_EQ(publish_msg_send(nullptr, 0, 1), 0);
    }
    cmd_list_free(l);
    report_configure(report_config{});
    std::vector<std::string> got = vt::drain(1236);
    ASSERT_EQ(got.size(), 1u) << f.file;
    std::string text = fixed_stamps(got[0]);
    std::string path = fixture_dir() + f.file;
    if (getenv("GW_UPDATE_FIXTURES")) {
        put_file(path, text);
        return;
    }
    EXPECT_EQ(text, vt::slurp(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(All, ReportFixtures, ::testing::ValuesIn(FIXTURES),
                         [](const ::testing::TestParamInfo<fixture> &i) {
                             std::string n = i.param.file;
                             n = n.substr(0, n.find('.'));
                             for (char &c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

// What the readers downstream rely on: a JSON array of objects; in the
// named layouts (kinds 1, 4, 5 alone) the first object carries
// "fieldname", "data_type" and "alive"; every object has "id".
TEST(ReportContract, FixturesParseAsTheReadersParseThem) {
    for (const fixture &f : FIXTURES) {
        std::string text = vt::slurp(fixture_dir() + f.file);
        ASSERT_FALSE(text.empty()) << f.file;
        EXPECT_LE(text.size(), 1500u) << f.file;
        json_object *root = json_tokener_parse(text.c_str());
        ASSERT_NE(root, nullptr) << f.file;
        ASSERT_TRUE(json_object_is_type(root, json_type_array)) << f.file;
        size_t n = json_object_array_length(root);
        ASSERT_GT(n, 0u);
        for (size_t i = 0; i < n; i++) {
            json_object *o = json_object_array_get_idx(root, i);
            ASSERT_TRUE(json_object_is_type(o, json_type_object)) << f.file;
            json_object *id = nullptr;
            EXPECT_TRUE(json_object_object_get_ex(o, "id", &id) && json_object_is_type(id, json_type_string))
                << f.file;
        }
        json_object *first = json_object_array_get_idx(root, 0);
        bool named = f.group_mode == 0 && (f.output_kind == 1 || f.output_kind == 4 || f.output_kind == 5);
        json_object *v = nullptr;
        EXPECT_EQ(json_object_object_get_ex(first, "fieldname", &v), named) << f.file;
        EXPECT_EQ(json_object_object_get_ex(first, "data_type", &v), named) << f.file;
        if (named) {
            EXPECT_TRUE(json_object_is_type(v, json_type_int));
            ASSERT_TRUE(json_object_object_get_ex(first, "alive", &v)) << f.file;
            EXPECT_EQ(json_object_get_int(v), 1);
        }
        bool stamped = f.output_kind == 0 || f.output_kind == 3 || f.group_mode != 0;
        EXPECT_EQ(json_object_object_get_ex(first, "timestamp", &v), stamped) << f.file;
        if (stamped) {
            EXPECT_TRUE(json_object_is_type(v, json_type_int)) << f.file; // a bare number
        }
        json_object_put(root);
    }
}

} // namespace
