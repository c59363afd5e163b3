// Built-in command end-points of the channels and the system verbs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agents/corvane/builtins.h"
#include "agents/corvane/channel.h"
#include "agents/corvane/settings.h"
#include "commands/dispatch.h"
#include "commands/snmp_nodes.h"
#include "commands/system_verbs.h"
#include "core/publish.h"
#include "tests/unit/test_util.h"
#include "tests/unit/test_values_queue.h"

namespace {

// SetUp creates the pid file and removes this queue, and TearDown removes both again, so
// vt::drain(PUBQ) in a test returns only the messages that test caused.
const key_t PUBQ = 1236; // havrel's queue, served while its pid file exists

// Walks the list from cmd_list_first along next and keeps list order, so the tests compare order
// as well as content; with_serial turns an entry into "fieldname/serial", e.g.
// "Command_RAW/remote".
std::vector<std::string> names(cmd_list l, bool with_serial = false) {
    std::vector<std::string> out;
    for (cmd_entry *e = cmd_list_first(l); e; e = e->next)
        out.push_back(std::string(e->fieldname) + (with_serial ? std::string("/") + e->serial : ""));
    return out;
}

// Builds the whole reply text a system verb publishes, e.g. reply("systemcall ok") gives [ {
// "id":"Command_System", "value":"systemcall ok" } ]; drained messages are compared as whole
// strings, so spacing counts.
std::string reply(const char *status) {
    return std::string("[ { \"id\":\"Command_System\", \"value\":\"") + status + "\" } ]";
}

// Only the builtin_cmds hook is set here; KeptNodeList adds the node-list hooks on top of this.
channel_services with_builtins() {
    channel_services s;
    s.builtin_cmds = channel_add_builtins;
    return s;
}

class Builtins : public ::testing::Test {
  protected:
    // agent_cfg is reset first because several tests change its snmpagent fields before calling
    // channels_setup.
    void SetUp() override {
        settings_defaults(&agent_cfg);
        put_file("/var/run/havrel.pid", "");
        publish_reset();
        vt::remove_queue(PUBQ);
    }
    // channels_teardown runs here even after tests that already tore down, so each test starts
    // with no channels.
    void TearDown() override {
        channels_teardown();
        unlink("/var/run/havrel.pid");
        vt::remove_queue(PUBQ);
    }
};

// With sync 0 one channel holds every built-in; with sync 1 channel 0 keeps the remote entries and
// each port gets its own channel, which repeats the system entries ahead of its port entries.
// Enabling the SNMP agent adds Command_SNMPCust/remote both first and after the remote entries,
// and fills only channel 0's snmpagent_list.
TEST_F(Builtins, ListsByChannelCountAndSnmpAgent) {
    const std::vector<std::string> sys = {"Command_System/remote", "Command_Version/remote"};
    const std::vector<std::string> remote = {"Command_MBTCPCust/remote", "Command_RAW/remote"};
    const std::vector<std::string> port1 = {"Command_MBRTUCust/port1", "Command_MBASCIICust/port1"};
    const std::vector<std::string> port2 = {"Command_MBRTUCust/port2", "Command_MBASCIICust/port2"};
    // Joins the name groups in the order given.
    auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<std::string> snmp = {"Command_SNMPCust/remote"};
    const std::vector<std::string> base = {"Command_RAW/remote", "Command_Contact/remote"};
    const std::vector<std::string> discovery = {"Command_Discovery", "Command_Discovery_res", "Discovery_check",
                                                "Command_Sing_up",   "Command_Sing_out",      "Command_Clear",
                                                "Command_Interrupt"};
    // lists[i] is the expected poll list of channel i, so the number of lists is the channel count
    // channels_setup must return.
    struct {
        int sync, snmp_en;
        std::vector<std::vector<std::string>> lists;
    } cases[] = {
        {0, 0, {cat({base, sys, remote, port1, port2})}},
        {0, 1, {cat({snmp, base, sys, remote, snmp, port1, port2})}},
        {1, 0, {cat({base, sys, remote}), cat({sys, port1}), cat({sys, port2})}},
        {1, 1, {cat({snmp, base, sys, remote, snmp}), cat({sys, port1}), cat({sys, port2})}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE("sync " + std::to_string(c.sync) + " snmp " + std::to_string(c.snmp_en));
        agent_cfg.snmpagent_en = c.snmp_en;
        // ASSERT, not EXPECT: the loops below index channels by this count.
        ASSERT_EQ(channels_setup(c.sync, "", "", false, with_builtins()), static_cast<int>(c.lists.size()));
        for (size_t i = 0; i < c.lists.size(); i++)
            EXPECT_EQ(names(channels[i].poll_list, true), c.lists[i]) << "channel " << i;
        // snmpagent_list is compared without serials.
        EXPECT_EQ(names(channels[0].snmpagent_list), c.snmp_en ? discovery : std::vector<std::string>{});
        for (size_t i = 1; i < c.lists.size(); i++)
            EXPECT_TRUE(names(channels[i].snmpagent_list).empty());
        // Torn down per case so the next channels_setup starts from no channels.
        channels_teardown();
    }
}

// The community set before channels_setup must reach every built-in entry, and the SNMP port must
// reach Command_SNMPCust.
TEST_F(Builtins, EntryValues) {
    agent_cfg.snmpagent_en = 1;
    agent_cfg.snmpagent_port = 1161;
    snprintf(agent_cfg.snmpagent_cmmstr_r, sizeof agent_cfg.snmpagent_cmmstr_r, "rcomm");
    channels_setup(0, "", "", false, with_builtins());
    cmd_list l = channels[0].poll_list;
    for (cmd_entry *e = cmd_list_first(l); e; e = e->next) {
        EXPECT_EQ(e->origin, ORIGIN_BUILTIN) << e->fieldname;
        EXPECT_STREQ(e->onoff, "off") << e->fieldname; // never walked
        EXPECT_STREQ(e->nodeid, e->fieldname);
        EXPECT_STREQ(e->cmmstr_r, "rcomm");
    }
    cmd_entry *ver = cmd_list_find(l, "Command_Version");
    EXPECT_STREQ(ver->cust_cmd, "/usr/sbin/ranvel get system fw_version | tr -d '\n'");
    EXPECT_STREQ(ver->fieldvalue, " ");
    EXPECT_STREQ(cmd_list_find(l, "Command_Contact")->fieldvalue, "1");
    EXPECT_EQ(cmd_list_find(l, "Command_SNMPCust")->port, 1161);
    // Command_Discovery_res names Command_Discovery both through its trigger pointer and in its
    // cust_cmd text.
    cmd_entry *res = cmd_list_find(channels[0].snmpagent_list, "Command_Discovery_res");
    EXPECT_EQ(res->trigger, cmd_list_find(channels[0].snmpagent_list, "Command_Discovery"));
    EXPECT_STREQ(res->cust_cmd, "Command_Discovery");
}

// A write to Command_Version is dispatched to that entry but leaves its command at FW_VERSION_CMD
// with no write pending, while the same shape of write to Command_System stores the verb as its
// cust_cmd.
TEST_F(Builtins, VersionCommandIsNeverReplacedByAWrite) {
    channels_setup(0, "", "", false, with_builtins());
    cmd_list l = channels[0].poll_list;
    cmd_entry *ver = cmd_list_find(l, "Command_Version");
    ASSERT_EQ(command_dispatch(l, R"({"id":"Command_Version","value":"touch /tmp/pwned"})"), ver);
    EXPECT_STREQ(ver->cust_cmd, FW_VERSION_CMD);
    EXPECT_EQ(ver->write_pending, 0);
    // the system end-point takes its verb
    cmd_entry *sys = cmd_list_find(l, "Command_System");
    ASSERT_EQ(command_dispatch(l, R"({"id":"Command_System","value":"clearall"})"), sys);
    EXPECT_STREQ(sys->cust_cmd, "clearall");
}

// clearall removes end-points of ORIGIN_MAIN and keeps built-ins and ORIGIN_SECOND ones: after it
// the list is the built-ins followed by meta_ep, and file_ep is gone.
TEST_F(Builtins, ClearallKeepsBuiltinsAndSecondFile) {
    channels_setup(0, "", "", false, with_builtins());
    cmd_list l = channels[0].poll_list;
    const std::vector<std::string> before = names(l);
    EXPECT_EQ(system_command(l, "clearall"), 0); // only built-ins: unchanged
    EXPECT_EQ(names(l), before);
    // One zeroed frame_block is handed to both adds.
    frame_block q{};
    cmd_list_add(l, &q, nullptr, "file_ep", "n", TYPE_TCP, "remote", "127.0.0.1", 502, "none", 0, 1, 0, 0, 1, 255,
                 "1.0", -1, "on", "on", nullptr, "public", "public", ORIGIN_MAIN);
    cmd_list_add(l, &q, nullptr, "meta_ep", "n", TYPE_META, "remote", "127.0.0.1", 0, "none", 0, 1, 0, 0, 105, 255,
                 "1.0", -1, "on", "on", "x", "public", "public", ORIGIN_SECOND);
    EXPECT_EQ(system_command(l, "clearall"), 0);
    std::vector<std::string> want = before;
    want.push_back("meta_ep");
    EXPECT_EQ(names(l), want);
    EXPECT_TRUE(vt::drain(PUBQ).empty()); // clearall sends no reply of its own
}

// result 0 means the call must return exactly 0, 1 means any positive value, and -1 means the verb
// is refused; a refused verb publishes no reply, and a systemcall form publishes exactly one. An
// empty command after "systemcall=" still counts as ok, and the capitalised "Clearall" is refused.
TEST_F(Builtins, SystemcallRepliesAndStatus) {
    struct {
        const char *verb;
        int result; // 0 ok, 1 non-zero
        const char *reply;
    } cases[] = {
        {"systemcall=touch /tmp/verb_ran", 0, "systemcall ok"},
        {"systemcall=exit 1", 1, "systemcall fail"},
        {"systemcall=kill -9 $$", 1, "systemcall fail"}, // shell killed by a signal
        {"systemcall=", 0, "systemcall ok"},
        {"systemcall", -1, nullptr},
        {"upgradefw", -1, nullptr},
        {"saveall", -1, nullptr},
        {"Clearall", -1, nullptr},
    };
    for (auto &c : cases) {
        int r = system_command(nullptr, c.verb);
        // The positive value is not pinned, since a shell that exits 1 and one killed by a signal
        // need not give the same number.
        if (c.result == 1)
            EXPECT_GT(r, 0) << c.verb;
        else
            EXPECT_EQ(r, c.result) << c.verb;
        std::vector<std::string> want;
        if (c.reply)
            want.push_back(reply(c.reply));
        EXPECT_EQ(vt::drain(PUBQ), want) << c.verb;
    }
    // The first case's file shows that its command really ran.
    EXPECT_EQ(access("/tmp/verb_ran", F_OK), 0);
}

// A 300-character argument tail is refused with -1 for both systemcall and upgradefw, and nothing
// is published, so neither the command runs nor a reply goes out.
TEST_F(Builtins, OverLongVerbArgumentIsRefused) {
    std::string verb = "systemcall=touch /tmp/long_" + std::string(300, 'x');
    EXPECT_EQ(system_command(nullptr, verb.c_str()), -1);
    EXPECT_TRUE(vt::drain(PUBQ).empty());
    verb = "upgradefw=http://127.0.0.1/" + std::string(300, 'x');
    EXPECT_EQ(system_command(nullptr, verb.c_str()), -1);
    EXPECT_TRUE(vt::drain(PUBQ).empty());
}

// The keep file holds two addresses, a blank line and a CRLF ending. After the first load
// Command_Sing_up shows "success"; loading the same file again still returns 0 but shows "fail",
// since each address is already there; once the file is gone the load returns -1.
TEST_F(Builtins, KeptNodeList) {
    agent_cfg.snmpagent_en = 1;
    snprintf(agent_cfg.snmpagent_iplist, sizeof agent_cfg.snmpagent_iplist, "/tmp/keep_ips");
    put_file("/tmp/keep_ips", "10.0.0.1\n\n10.0.0.2\r\n");
    EXPECT_EQ(load_keep_iplist(&channels[0], agent_cfg), -1); // channel 0 has no sign-up end-point yet
    channel_services s = with_builtins();
    s.node_list_new = node_list_new;
    s.node_list_free = node_list_free;
    channels_setup(0, "", "", false, s);
    EXPECT_EQ(load_keep_iplist(&channels[0], agent_cfg), 0);
    // Both addresses signed up, line ends removed; the blank line failed.
    std::vector<std::string> nodes;
    // Collects the signed-up node names in list order.
    for (node_entry *n = node_list_first(channels[0].node_list); n; n = n->next)
        nodes.push_back(n->name);
    EXPECT_EQ(nodes, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_STREQ(cmd_list_find(channels[0].snmpagent_list, "Command_Sing_up")->query_value, "success");
    EXPECT_EQ(load_keep_iplist(&channels[0], agent_cfg), 0); // again: each one is already there
    EXPECT_STREQ(cmd_list_find(channels[0].snmpagent_list, "Command_Sing_up")->query_value, "fail");
    unlink("/tmp/keep_ips");
    EXPECT_EQ(load_keep_iplist(&channels[0], agent_cfg), -1);
}

} // namespace
