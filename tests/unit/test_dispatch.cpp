// Command dispatch against a small poll list. The handlers of the other
// command sets are replaced by fakes here, so the dispatch alone is tested.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "commands/handlers.h"

namespace {
// State shared between the fakes below and the tests: how often the VPN handler and the write fill
// ran, what the fill returns, and the last value text it received.
int vpn_calls;
int fill_calls;
int fill_result;
std::string fill_value;
} // namespace

namespace {
// When set, the fake cmd_modbus_custom reports a refusal through its refused flag.
bool custom_refuses;
} // namespace
// Returns no entry, and sets *refused only when custom_refuses is on and a flag pointer was
// passed. This lets the dispatch's refusal reporting be checked without a real handler.
cmd_entry *cmd_modbus_custom(cmd_list, json_object *, const char *, bool *refused) {
    if (custom_refuses && refused)
        *refused = true;
    return nullptr;
}
// Raw-frame handler fake: it yields no entry, so that path ends here.
cmd_entry *cmd_raw_frame(cmd_list, json_object *, const char *) { return nullptr; }
// Counts each call and keeps the exact value text, then returns fill_result. A test sets
// fill_result to -1 to make a write frame look unprepared.
int endpoint_write_fill(cmd_entry *, const std::string &value) {
    fill_calls++;
    fill_value = value;
    return fill_result;
}
// Counts runs of the VPN handler, which VpnActionRunsOncePerReceivedCommand checks against one per
// received command.
cmd_entry *cmd_vpn_dispatch(cmd_list, json_object *, const char *) {
    vpn_calls++;
    return nullptr;
}
// SNMP and channel-config fakes: both fail with -1.
int snmp_cmd_dispatch(node_entry *, cmd_entry *, const char *, const char *) { return -1; }
int gw_channel_config(cmd_list, const char *, int, int) { return -1; }

namespace {

cmd_entry *add(cmd_list l, const char *name, int type, const char *serial = "remote", const char *subscribe = "on",
               const char *onoff = "on") {
    frame_block q;
    memset(&q, 0, sizeof q);
    return cmd_list_add(l, &q, nullptr, name, "none", type, serial, "127.0.0.1", 502, "none", 0, 1, 0, 0, 1, 255,
                        "1.0", -1, subscribe, onoff, nullptr, "public", "public", 0);
}

class Dispatch : public ::testing::Test {
  public:
    // Resets the fake state before each test, then builds the list. Two RTU entries share the name
    // t1 on port1 and port2, so serial chooses between them. Command_System and Command_Discovery
    // start with polling off, ro has subscribe off, and Command_RAW is a raw entry named like a
    // command id.
    void SetUp() override {
        vpn_calls = fill_calls = 0;
        fill_result = 0;
        custom_refuses = false;
        list = cmd_list_new();
        raw = add(list, "raw1", TYPE_RAW);
        cust = add(list, "Command_System", TYPE_CUST, "remote", "on", "off");
        snmp = add(list, "Command_Discovery", TYPE_SNMP, "remote", "on", "off");
        rtu1 = add(list, "t1", TYPE_RTU, "port1");
        rtu2 = add(list, "t1", TYPE_RTU, "port2");
        closed = add(list, "ro", TYPE_TCP, "remote", "off");
        named_raw = add(list, "Command_RAW", TYPE_RAW);
    }
    void TearDown() override { cmd_list_free(list); }
    // ctx is optional; tests that read the refused id or rely on once-per-command behaviour pass
    // their own.
    cmd_entry *run(const char *text, dispatch_ctx *ctx = nullptr) { return command_dispatch(list, text, ctx); }

    cmd_list list;
    cmd_entry *raw, *cust, *snmp, *rtu1, *rtu2, *closed, *named_raw;
};

// The cases run in order against one list, so each on case restores what the off case before it
// changed. A t1 without serial reaches rtu1, serial port2 reaches rtu2, and port3 reaches nothing.
TEST_F(Dispatch, PollingSwitch) {
    struct {
        const char *cmd;
        cmd_entry *Dispatch::*want; // null member: no entry
        const char *onoff;          // of the wanted entry afterwards
    } cases[] = {
        {R"({"id":"t1","param":"POLL:off"})", &Dispatch::rtu1, "off"},
        {R"({"id":"t1","param":"POLL:on"})", &Dispatch::rtu1, "on"},
        {R"({"id":"t1","serial":"port2","param":"POLL:off"})", &Dispatch::rtu2, "off"},
        {R"([{"id":"t1","serial":"port2","param":"POLL:on"}])", &Dispatch::rtu2, "on"},
        {R"({"id":"t1","serial":"port3","param":"POLL:off"})", nullptr, nullptr},
        {R"({"id":"t1","param":"SCAN:off"})", nullptr, nullptr},
        {R"({"id":"t1","param":"POLL"})", nullptr, nullptr}, // shorter than its prefix
        {R"({"id":"t1","param":"POLL:"})", nullptr, nullptr},
        {R"({"id":"nosuch","param":"POLL:off"})", nullptr, nullptr},
    };
    for (auto &c : cases) {
        cmd_entry *got = run(c.cmd);
        if (!c.want) {
            EXPECT_EQ(got, nullptr) << c.cmd;
            continue;
        }
        // A pointer to member names the fixture field in the table, and this->* picks up the entry
        // that SetUp created for this test.
        ASSERT_EQ(got, this->*c.want) << c.cmd;
        EXPECT_STREQ(got->onoff, c.onoff) << c.cmd;
    }
    // the refused ones left both entries as they were
    EXPECT_STREQ(rtu1->onoff, "on");
    EXPECT_STREQ(rtu2->onoff, "on");
}

// m1 and m2 are linked to the head blk through link_preload. The head's onoff follows its members:
// it stays on while any member polls, goes off with the last one, and comes back on when one
// returns.
TEST_F(Dispatch, PollingSwitchKeepsPreloadHeadConsistent) {
    cmd_entry *head = add(list, "blk", TYPE_TCP);
    cmd_entry *m1 = add(list, "m1", TYPE_TCP);
    cmd_entry *m2 = add(list, "m2", TYPE_TCP);
    ASSERT_NE(link_preload(list, "m1", "blk"), nullptr);
    ASSERT_NE(link_preload(list, "m2", "blk"), nullptr);
    ASSERT_EQ(run(R"({"id":"m1","param":"POLL:off"})"), m1);
    EXPECT_STREQ(head->onoff, "on"); // m2 still polls
    ASSERT_EQ(run(R"({"id":"m2","param":"POLL:off"})"), m2);
    EXPECT_STREQ(head->onoff, "off"); // last member off: the block goes off
    ASSERT_EQ(run(R"({"id":"m1","param":"POLL:on"})"), m1);
    EXPECT_STREQ(head->onoff, "on");
}

TEST_F(Dispatch, WritesByType) {
    // RAW: string bytes become the raw data to send
    ASSERT_EQ(run(R"({"id":"raw1","value":"AB\u0001"})"), raw);
    ASSERT_EQ(raw->query_raw_len, 3);
    EXPECT_EQ(memcmp(raw->query_raw, "AB\x01", 3), 0);
    // A raw write that is taken sets write_pending, counts one query and marks the entry alive.
    EXPECT_EQ(raw->write_pending, 1);
    EXPECT_EQ(raw->query_count, 1);
    EXPECT_EQ(raw->alive, 1);

    // RAW: an int value is its 4 binary bytes
    ASSERT_EQ(run(R"({"id":"raw1","value":258})"), raw);
    // The expected bytes are the int32_t 258 as held in host memory, so the raw data is that
    // in-memory image of the number.
    int32_t v = 258;
    ASSERT_EQ(raw->query_raw_len, 4);
    EXPECT_EQ(memcmp(raw->query_raw, &v, 4), 0);

    // CUST: a string is the command text, a number its binary bytes
    ASSERT_EQ(run(R"({"id":"Command_System","value":"clearall"})"), cust);
    EXPECT_STREQ(cust->cust_cmd, "clearall");
    EXPECT_EQ(cust->write_pending, 1);
    // The number 65 arrives in cust_cmd as the text "A", the character with that byte value.
    ASSERT_EQ(run(R"({"id":"Command_System","value":65})"), cust);
    EXPECT_STREQ(cust->cust_cmd, "A");

    // SNMP-agent command end-point: the value text is its argument
    ASSERT_EQ(run(R"({"id":"Command_Discovery","value":"10.0.0.1-10.0.0.9"})"), snmp);
    EXPECT_STREQ(snmp->query_value, "10.0.0.1-10.0.0.9");
    // The SNMP command end-point gets the text as its argument but no pending write.
    EXPECT_EQ(snmp->write_pending, 0);

    // Modbus: the write frame fill gets the number in full, not its "%f" text
    fill_result = 0;
    // The fill receives the double as text with up to 17 significant digits. So 1.25e-7 reads as
    // 1.2499999999999999e-07 and 4294967295 keeps all its digits.
    ASSERT_EQ(run(R"({"id":"t1","serial":"port2","value":1.5})"), rtu2);
    EXPECT_EQ(fill_value, "1.5");
    ASSERT_EQ(run(R"({"id":"t1","serial":"port2","value":1.25e-7})"), rtu2);
    EXPECT_EQ(fill_value, "1.2499999999999999e-07");
    ASSERT_EQ(run(R"({"id":"t1","serial":"port2","value":4294967295})"), rtu2);
    EXPECT_EQ(fill_value, "4294967295");
    EXPECT_EQ(rtu2->write_pending, 1);
    // Only rtu2 was written; rtu1, which shares the name, stays untouched.
    EXPECT_EQ(rtu1->write_pending, 0);
}

// A write whose frame was not prepared is refused: the end-point is not
// handed back for polling (its own request would go out instead) and the
// caller learns the id to reply to. Empty values of Modbus end-points too.
TEST_F(Dispatch, WriteNotPreparedIsRefused) {
    // fill_result -1 makes every Modbus fill fail. A boolean true reaches the fill as "1", while
    // an empty string and an array reach it as "". In each case the fill runs exactly once and
    // rtu1 stays unpended, uncounted and not alive.
    fill_result = -1;
    struct refused_case {
        const char *cmd, *fill;
    };
    const refused_case cases[] = {
        {R"({"id":"t1","value":true})", "1"},
        {R"({"id":"t1","value":""})", ""},
        {R"({"id":"t1","value":[1]})", ""},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.cmd);
        // A fresh ctx for each case, so refused_id can only come from this run.
        dispatch_ctx ctx;
        fill_calls = 0;
        fill_value = "unset";
        EXPECT_EQ(run(c.cmd, &ctx), nullptr);
        EXPECT_EQ(fill_calls, 1);
        EXPECT_EQ(fill_value, c.fill);
        EXPECT_EQ(ctx.refused_id, "t1");
        EXPECT_EQ(rtu1->write_pending, 0);
        EXPECT_EQ(rtu1->query_count, 0);
        EXPECT_EQ(rtu1->alive, 0);
    }
    // The Modbus custom fake now reports a refusal, and the dispatch must copy the requested id
    // into ctx even though no entry exists.
    custom_refuses = true;
    dispatch_ctx ctx;
    EXPECT_EQ(run(R"({"id":"Command_MBTCPCust","value":1})", &ctx), nullptr);
    EXPECT_EQ(ctx.refused_id, "Command_MBTCPCust");
    // an accepted write leaves no refusal behind
    fill_result = 0;
    // An accepted write returns the entry and leaves refused_id empty in a fresh ctx.
    dispatch_ctx ok;
    EXPECT_EQ(run(R"({"id":"t1","value":1})", &ok), rtu1);
    EXPECT_EQ(ok.refused_id, "");
}

// The reply is a one-element JSON array in fixed spacing. A quote in the id is escaped, and
// parsing the reply back must return a slash and a newline unchanged.
TEST(WriteRefusedReply, NamesTheIdAsJson) {
    EXPECT_EQ(write_refused_reply("hr5"), R"([ { "id":"hr5", "value":"write refused" } ])");
    EXPECT_EQ(write_refused_reply("a\"b"), R"([ { "id":"a\"b", "value":"write refused" } ])");
    json_object *o = json_tokener_parse(write_refused_reply("x/\n").c_str());
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(json_object_array_get_idx(o, 0), "id")), "x/\n");
    json_object_put(o);
}

// Every text here must yield no entry, and none may leave a pending write or a counted query on
// raw1 or Command_RAW. The port9 case shows that a serial no raw1 entry has is refused even though
// the id matches.
TEST_F(Dispatch, WriteRefusals) {
    const char *refused[] = {
        R"({"id":"ro","value":1})",            // subscribe off
        R"({"id":"raw1"})",                    // neither param nor value
        R"({"id":"raw1","value":[1,null]})",   // null array element
        R"({"id":"nosuch","value":1})",
        R"({"id":"Command_RAW","value":"x"})", // ids come before names
        R"({"value":1})",
        "[]",
        "{not json",
        R"({"id":"raw1","serial":"port9","value":"x"})",
    };
    for (const char *c : refused)
        EXPECT_EQ(run(c), nullptr) << c;
    EXPECT_EQ(raw->write_pending, 0);
    EXPECT_EQ(named_raw->write_pending, 0);
    EXPECT_EQ(raw->query_count, 0);
    // A null list or a null text returns no entry.
    EXPECT_EQ(command_dispatch(nullptr, "{}"), nullptr);
    EXPECT_EQ(command_dispatch(list, nullptr), nullptr);
}

// An array of several numbers still returns the entry, but it gives no text, so nothing is queued
// and no raw data is set.
TEST_F(Dispatch, ValueWithoutTextLeavesEntryUnchanged) {
    ASSERT_EQ(run(R"({"id":"raw1","value":[1,2,3]})"), raw);
    EXPECT_EQ(raw->write_pending, 0);
    EXPECT_EQ(raw->query_count, 0);
    EXPECT_EQ(raw->query_raw_len, 0);
}

// An id of 300 characters and a value of 1600 characters are both refused, and raw1's data stays
// empty.
TEST_F(Dispatch, OverlongTextsAreRefused) {
    std::string id(300, 'a');
    EXPECT_EQ(run(("{\"id\":\"" + id + "\",\"value\":1}").c_str()), nullptr);
    std::string val(1600, 'v');
    EXPECT_EQ(run(("{\"id\":\"raw1\",\"value\":\"" + val + "\"}").c_str()), nullptr);
    EXPECT_EQ(raw->query_raw_len, 0);
}

// Six dispatches sharing one ctx run the VPN handler once, and a new ctx runs it again. The ctx
// thus stands for one received command, so callers need a fresh one per command.
TEST_F(Dispatch, VpnActionRunsOncePerReceivedCommand) {
    const char *cmd = R"({"id":"Command_VPN_Connect","commname":"c"})";
    dispatch_ctx ctx;
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(run(cmd, &ctx), nullptr);
    EXPECT_EQ(vpn_calls, 1);
    dispatch_ctx next;
    run(cmd, &next);
    EXPECT_EQ(vpn_calls, 2);
}

// The custom SNMP command copies ip, port (parsed from its text), oid and both communities onto
// the entry, then queues the value as text and counts one query. Without write_community and value
// the command is refused.
TEST_F(Dispatch, SnmpCustom) {
    cmd_entry *sc = add(list, "Command_SNMPCust", TYPE_SNMP);
    const char *cmd = R"({"id":"Command_SNMPCust","ip":"10.1.1.1","port":"1161","oid":".1.3.6",)"
                      R"("read_community":"r","write_community":"w","value":7})";
    ASSERT_EQ(run(cmd), sc);
    EXPECT_STREQ(sc->ip, "10.1.1.1");
    EXPECT_EQ(sc->port, 1161);
    EXPECT_STREQ(sc->oid, ".1.3.6");
    EXPECT_STREQ(sc->cmmstr_r, "r");
    EXPECT_STREQ(sc->cmmstr_w, "w");
    EXPECT_STREQ(sc->query_value, "7");
    EXPECT_EQ(sc->query_count, 1);
    EXPECT_EQ(run(R"({"id":"Command_SNMPCust","ip":"1","port":"2","oid":"3","read_community":"r"})"), nullptr);
}

// A name that begins another one ("t", "t1", "t10") reaches its own
// end-point only, whichever of them the list holds first.
TEST(DispatchNames, NameThatBeginsAnotherOne) {
    // The names are added in two opposite orders, so matching by prefix would reach a wrong entry
    // in at least one of them.
    const std::vector<std::vector<std::string>> orders = {{"t", "t1", "t10"}, {"t10", "t1", "t"}};
    const struct {
        const char *id;
        const char *want; // null: no end-point
    } cases[] = {
        {"t", "t"}, {"t1", "t1"}, {"t10", "t10"}, {"t100", nullptr}, {"t0", nullptr},
        {"", nullptr}, {"T1", nullptr}, {"t1 ", nullptr},
    };
    for (const auto &names : orders) {
        cmd_list l = cmd_list_new();
        std::map<std::string, cmd_entry *> by_name;
        for (const std::string &n : names)
            by_name[n] = add(l, n.c_str(), TYPE_RAW);
        // For each id, a write and then a POLL:off are sent; only the wanted entry may go off, and
        // it is turned back on so the next case starts with all on. Extended, shortened, empty,
        // upper-case or space-padded ids match nothing.
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string("order ") + names[0] + ", id \"" + c.id + "\"");
            cmd_entry *want = c.want ? by_name[c.want] : nullptr;
            std::string id = c.id;
            EXPECT_EQ(command_dispatch(l, ("{\"id\":\"" + id + "\",\"value\":\"to " + id + "\"}").c_str()), want);
            EXPECT_EQ(command_dispatch(l, ("{\"id\":\"" + id + "\",\"param\":\"POLL:off\"}").c_str()), want);
            for (const auto &kv : by_name)
                EXPECT_STREQ(kv.second->onoff, kv.second == want ? "off" : "on") << kv.first;
            if (want) {
                EXPECT_EQ(command_dispatch(l, ("{\"id\":\"" + id + "\",\"param\":\"POLL:on\"}").c_str()), want);
            }
        }
        // Each end-point holds the write sent to its own name, and only that.
        for (const auto &kv : by_name) {
            // Every case writes "to <id>", so each entry must have counted exactly one write,
            // holding exactly its own text.
            EXPECT_EQ(kv.second->query_count, 1) << kv.first;
            ASSERT_NE(kv.second->query_raw, nullptr) << kv.first;
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(kv.second->query_raw),
                                  static_cast<size_t>(kv.second->query_raw_len)),
                      "to " + kv.first);
        }
        cmd_list_free(l);
    }
}

// Each is_* check returns 0 for an id of its kind and -1 otherwise; is_vpn_command also returns -1
// for null.
TEST(CommandIds, Tests) {
    EXPECT_EQ(is_snmp_cust_cmd("Command_SNMPCust"), 0);
    EXPECT_EQ(is_mb_cust_cmd("Command_MBASCIICust"), 0);
    EXPECT_EQ(is_mb_cust_cmd("Command_MBRTU"), -1);
    EXPECT_EQ(is_node_cmd("Command_Sing_out"), 0);
    EXPECT_EQ(is_node_cmd("Command_Discovery"), -1);
    EXPECT_EQ(is_vpn_command("Command_VPN_BindInfo"), 0);
    EXPECT_EQ(is_vpn_command("Command_VPN_Register_res"), -1);
    EXPECT_EQ(is_vpn_command(nullptr), -1);
}

// Maps a command's serial to a channel: remote gives 0 and port1 gives 1. port2, other names, a
// bare "port", a missing serial, bad JSON or an empty array give -1, while a one-element array is
// read through its element.
TEST(ChannelOf, Table) {
    struct {
        const char *cmd;
        int want;
    } cases[] = {
        {R"({"serial":"remote"})", 0}, {R"({"serial":"port1"})", 1}, {R"({"serial":"port2"})", -1},
        {R"({"id":"x"})", -1},         {R"({"serial":"abc"})", -1},  {R"({"serial":"port"})", -1},
        {R"([{"serial":"port1"}])", 1}, {"not json", -1},            {"[]", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(cmd_channel_of(c.cmd), c.want) << c.cmd;
    EXPECT_EQ(cmd_channel_of(nullptr), -1);
}

// Each array element becomes one byte holding its low 8 bits, so 258 (0x102) is stored as 2 in
// out[1]. A string element, an object, or a 19-character string for 16 bytes of out return -1.
TEST(JsonValueDecode, Types) {
    uint8_t out[16] = {};
    json_object *arr = json_tokener_parse("[1, 258, 3]");
    EXPECT_EQ(json_value_decode(arr, json_type_array, out, sizeof out), 0);
    EXPECT_EQ(out[1], 2);
    json_object *bad = json_tokener_parse("[1, \"x\"]");
    EXPECT_EQ(json_value_decode(bad, json_type_array, out, sizeof out), -1);
    json_object *obj = json_tokener_parse("{}");
    EXPECT_EQ(json_value_decode(obj, json_type_object, out, sizeof out), -1);
    json_object *s = json_object_new_string("0123456789abcdefXYZ");
    EXPECT_EQ(json_value_decode(s, json_type_string, out, sizeof out), -1); // does not fit
    // The parsed and created objects are released with json_object_put.
    json_object_put(arr);
    json_object_put(bad);
    json_object_put(obj);
    json_object_put(s);
}

} // namespace
