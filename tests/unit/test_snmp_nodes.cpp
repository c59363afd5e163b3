// Signed-up SNMP nodes, the discovery and sign-up commands, and the node
// thread's walk over a list that commands change under it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/corvane/channel.h"
#include "agents/corvane/node_thread.h"
#include "agents/corvane/settings.h"
#include "commands/handlers.h"
#include "commands/snmp_discovery.h"
#include "commands/snmp_nodes.h"
#include "core/dumps.h"
#include "tests/unit/test_util.h"

namespace {

node_value command_endpoint(const char *id) {
    node_value v;
    v.p.reset(cmd_entry_build(id, id, TYPE_SNMP, "remote", "127.0.0.1", 1161, "1.3.6.1.2.1.1.3.0", 0, 1, 7, 0,
                              105, 105, "1.0", 0, "on", "off", "pub", "priv"));
    return v;
}

std::vector<std::string> names(node_entry *list) {
    std::vector<std::string> out;
    for (node_entry *n = node_list_first(list); n; n = n->next)
        out.push_back(n->name);
    return out;
}

bool exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// A loopback UDP port that never answers, and SNMP tools that give up fast.
struct SilentAgent {
    int fd;
    int port;
    SilentAgent() {
        fd = bind_loopback(SOCK_DGRAM, &port);
        mkdir("/tmp/snmpconf", 0755);
        put_file("/tmp/snmpconf/snmp.conf", "mibs :\ntimeout 1\nretries 0\n");
        setenv("SNMPCONFPATH", "/tmp/snmpconf", 1);
    }
    ~SilentAgent() { close(fd); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// ------------------------------------------------------------ node lists

TEST(NodeList, BuildAddFindDeleteClear) {
    std::unique_ptr<node_entry> head(node_list_new());
    EXPECT_STREQ(head->name, "header");
    EXPECT_EQ(node_list_clear(head.get()), 0); // head only
    EXPECT_EQ(node_list_first(head.get()), nullptr);

    auto n = node_entry_build("10.1.1.7", "pub", "priv", 161);
    ASSERT_TRUE(n);
    struct {
        cmd_entry *e;
        const char *name, *oid;
    } values[] = {
        {n->LocChassisId, "LocChassisId", "1.0.8802.1.1.2.1.3.2.0"},
        {n->LocSysName, "LocSysName", "1.0.8802.1.1.2.1.3.3.0"},
        {n->LocSysDesc, "LocSysDesc", "1.0.8802.1.1.2.1.3.4.0"},
        {n->SysOID, "SysOID", "1.3.6.1.2.1.1.2.0"},
        {n->RemChassisId, "RemChassisId", "1.0.8802.1.1.2.1.4.1.1.5"},
        {n->RemPortId, "RemPortId", "1.0.8802.1.1.2.1.4.1.1.7"},
        {n->Contact, "Contact", "1.3.6.1.2.1.1.3.0"},
    };
    for (auto &v : values) {
        ASSERT_TRUE(v.e) << v.name;
        EXPECT_STREQ(v.e->fieldname, v.name);
        EXPECT_STREQ(v.e->oid, v.oid);
        EXPECT_STREQ(v.e->ip, "10.1.1.7");
        EXPECT_EQ(v.e->port, 161);
        EXPECT_STREQ(v.e->onoff, "off"); // never in a poll walk
        EXPECT_STREQ(v.e->cmmstr_r, "pub");
        EXPECT_STREQ(v.e->query_value, "0");
    }
    EXPECT_FALSE(node_entry_build(std::string(256, '1').c_str(), "p", "p", 161));

    EXPECT_EQ(node_list_add(head.get(), std::move(n)), 0);
    EXPECT_EQ(node_list_add(head.get(), node_entry_build("10.1.1.8", "p", "p", 161)), 0);
    EXPECT_EQ(node_list_add(head.get(), nullptr), -1);
    EXPECT_EQ(names(head.get()), (std::vector<std::string>{"10.1.1.7", "10.1.1.8"}));
    EXPECT_EQ(node_list_find(head.get(), "header"), head.get());
    EXPECT_EQ(node_list_find(head.get(), "10.1.1.9"), nullptr);

    EXPECT_EQ(node_list_del(head.get(), "10.1.1.9"), -1);
    EXPECT_EQ(node_list_del(head.get(), "header"), -1); // the head is not a node
    EXPECT_EQ(names(head.get()).size(), 2u);
    uint32_t before = head->removals;
    EXPECT_EQ(node_list_del(head.get(), "10.1.1.7"), 0);
    EXPECT_EQ(names(head.get()), (std::vector<std::string>{"10.1.1.8"}));
    EXPECT_NE(head->removals, before);
    EXPECT_EQ(node_list_clear(head.get()), 0);
    EXPECT_TRUE(names(head.get()).empty());
    EXPECT_EQ(node_list_clear(nullptr), -1);
}

TEST(NodeList, LongListFreesWithoutRecursion) {
    std::unique_ptr<node_entry> head(node_list_new());
    node_entry *tail = head.get();
    for (int i = 0; i < 200000; i++) {
        tail->next.p = std::make_unique<node_entry>();
        tail = tail->next;
    }
}

// ------------------------------------------------------- sign-up commands

TEST(SignUp, RefusesBadNamesAndDuplicates) {
    std::unique_ptr<node_entry> head(node_list_new());
    node_value e = command_endpoint("Command_Sing_up");
    struct Case {
        std::string ip;
        int rc;
    } cases[] = {
        {"10.0.0.1", 0},
        {"10.0.0.1", -1}, // already signed up
        {"127.0.0.1:1161", 0},
        {"", -1},
        {"\n", -1}, // a blank kept line
        {"10.0.0.2\r", -1},
        {"10.0.0.\x01" "3", -1},
        {"10.0.0.4\"x", -1},
        {"-Cf", -1},
        {std::string(256, '7'), -1},
    };
    for (auto &c : cases) {
        e->changed = 0;
        EXPECT_EQ(snmp_cmd_dispatch(head.get(), e, "Command_Sing_up", c.ip.c_str()), c.rc) << c.ip;
        EXPECT_STREQ(e->query_value, c.rc == 0 ? "success" : "fail") << c.ip;
        EXPECT_EQ(e->changed, 1);
    }
    EXPECT_EQ(names(head.get()), (std::vector<std::string>{"10.0.0.1", "127.0.0.1:1161"}));
    // The node takes the end-point's port and communities.
    node_entry *n = node_list_first(head.get());
    EXPECT_EQ(n->Contact->port, 1161);
    EXPECT_STREQ(n->SysOID->cmmstr_w, "priv");
    // The receiver hands the end-point's own value text as the argument.
    set_query_value(e, "10.0.0.9");
    EXPECT_EQ(snmp_cmd_dispatch(head.get(), e, "Command_Sing_up", e->query_value), 0);
    EXPECT_EQ(names(head.get()).back(), "10.0.0.9");
    EXPECT_EQ(snmp_cmd_dispatch(nullptr, e, "Command_Sing_up", "10.0.0.5"), -1);
}

TEST(SignUp, OutAndClear) {
    std::unique_ptr<node_entry> head(node_list_new());
    node_value e = command_endpoint("Command_Sing_out");
    node_list_add(head.get(), node_entry_build("10.0.0.1", "p", "p", 161));
    node_list_add(head.get(), node_entry_build("10.0.0.2", "p", "p", 161));
    EXPECT_EQ(snmp_cmd_dispatch(head.get(), e, "Command_Sing_out", "10.0.0.3"), -1);
    EXPECT_STREQ(e->query_value, "fail");
    EXPECT_EQ(snmp_cmd_dispatch(head.get(), e, "Command_Sing_out", "10.0.0.1"), 0);
    EXPECT_STREQ(e->query_value, "success");
    EXPECT_EQ(names(head.get()), (std::vector<std::string>{"10.0.0.2"}));
    EXPECT_EQ(snmp_cmd_dispatch(head.get(), e, "Command_Clear", ""), 0);
    EXPECT_STREQ(e->query_value, "success");
    EXPECT_TRUE(names(head.get()).empty());
    EXPECT_EQ(snmp_cmd_dispatch(nullptr, e, "Command_Clear", ""), -1);
    EXPECT_STREQ(e->query_value, "fail");
    e->changed = 0;
    EXPECT_EQ(snmp_cmd_dispatch(head.get(), e, "Command_Other", ""), -1);
    EXPECT_EQ(e->changed, 0);
}

// -------------------------------------------------------------- discovery

class Discovery : public ::testing::Test {
  protected:
    void SetUp() override {
        snmp_discovery_set_program("/bin/true");
        snmp_interrupt_set_pause_ms(10);
        for (const char *p : {DISCOVERY_LIST_FILE, DISCOVERY_RESULT_FILE, DISCOVERY_PID_FILE,
                              DISCOVERY_INTERRUPT_FILE})
            unlink(p);
    }
    void TearDown() override { SetUp(); }
    node_value e = command_endpoint("Command_Discovery");
};

TEST_F(Discovery, RangeWritesTheAddressList) {
    struct Case {
        const char *range;
        int rc;
        const char *list; // null: count lines only
        const char *reply;
    } cases[] = {
        {"192.168.1.250-192.168.2.1", 0,
         "192.168.1.250\n192.168.1.251\n192.168.1.252\n192.168.1.253\n192.168.1.254\n192.168.2.1\n", "0"},
        {"10.0.0.5-10.0.0.5", 0, "10.0.0.5\n", "0"},
        {"10.0.0.9-10.0.0.5", 0, "", "0"},
        {"10.0.0.1-10.0.0.2-junk", 0, "10.0.0.1\n10.0.0.2\n", "0"},
        {"255.255.255.250-255.255.255.255", 0,
         "255.255.255.250\n255.255.255.251\n255.255.255.252\n255.255.255.253\n255.255.255.254\n", "0"},
        {"10.0.0.0-10.0.255.255", 0, nullptr, "0"}, // 65,536 addresses, the most accepted
        {"10.0.0.0-10.1.0.0", -1, nullptr, "fail"},
        {"0.0.0.0-255.255.255.255", -1, nullptr, "fail"},
        {"10.0.0.1", -1, nullptr, "0"},
        {"10.0.0.1-", -1, nullptr, "0"},
        {"10.0.0.256-10.0.0.3", -1, nullptr, "0"},
        {"10.0.0.1-10.0.0.x", -1, nullptr, "0"},
        {"010.000.000.001-010.000.000.002", -1, nullptr, "0"},
        {" 10.0.0.1-10.0.0.2", -1, nullptr, "0"},
    };
    for (auto &c : cases) {
        unlink(DISCOVERY_LIST_FILE);
        put_file(DISCOVERY_RESULT_FILE, "old\n");
        set_query_value(e, "0");
        e->changed = 0;
        EXPECT_EQ(do_snmp_cmd_discovery(e, c.range), c.rc) << c.range;
        EXPECT_STREQ(e->query_value, c.reply) << c.range;
        EXPECT_EQ(e->changed, strcmp(c.reply, "0") != 0 ? 1 : 0) << c.range;
        if (c.rc == 0) {
            EXPECT_FALSE(exists(DISCOVERY_RESULT_FILE)) << c.range;
            std::string list = slurp(DISCOVERY_LIST_FILE);
            if (c.list)
                EXPECT_EQ(list, c.list) << c.range;
            else // .0 and .255 of each of the 256 blocks skipped
                EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 65536 - 2 * 256) << c.range;
        } else {
            EXPECT_FALSE(exists(DISCOVERY_LIST_FILE)) << c.range;
            EXPECT_TRUE(exists(DISCOVERY_RESULT_FILE)) << c.range;
        }
    }
}

TEST_F(Discovery, BusyPlantedLinkAndMissingProgram) {
    // A run in progress keeps its list.
    put_file(DISCOVERY_PID_FILE, "1\n");
    put_file(DISCOVERY_LIST_FILE, "10.0.0.1\n");
    EXPECT_EQ(do_snmp_cmd_discovery(e, "10.0.0.5-10.0.0.6"), -1);
    EXPECT_STREQ(e->query_value, "busy");
    EXPECT_EQ(slurp(DISCOVERY_LIST_FILE), "10.0.0.1\n");
    unlink(DISCOVERY_PID_FILE);
    unlink(DISCOVERY_LIST_FILE);

    // The list is never written through a planted link.
    put_file("/tmp/victim", "keep");
    ASSERT_EQ(symlink("/tmp/victim", DISCOVERY_LIST_FILE), 0);
    EXPECT_EQ(do_snmp_cmd_discovery(e, "10.0.0.5-10.0.0.6"), -1);
    EXPECT_EQ(slurp("/tmp/victim"), "keep");
    unlink(DISCOVERY_LIST_FILE);
    unlink("/tmp/victim");

    snmp_discovery_set_program("/nonexistent/lunrick");
    EXPECT_EQ(do_snmp_cmd_discovery(e, "10.0.0.5-10.0.0.6"), -1);
}

TEST_F(Discovery, ProgramGetsCommunityAndPortAndIsReaped) {
    put_file("/tmp/args.sh", "#!/bin/sh\necho \"$#:$1:$2\" > /tmp/args.out\n");
    chmod("/tmp/args.sh", 0755);
    snmp_discovery_set_program("/tmp/args.sh");
    set_cmmstr_r(e, "a b;$(x)");
    ASSERT_EQ(do_snmp_cmd_discovery(e, "10.0.0.1-10.0.0.2"), 0);
    for (int i = 0; i < 200 && slurp("/tmp/args.out").empty(); i++)
        usleep(10000);
    EXPECT_EQ(slurp("/tmp/args.out"), "2:a b;$(x):1161\n");
    // Its exit is collected by its own reaper: no child is left to wait for.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; i++) {
        gone = waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        usleep(10000);
    }
    EXPECT_TRUE(gone);
    unlink("/tmp/args.sh");
    unlink("/tmp/args.out");
}

TEST_F(Discovery, CheckReplies) {
    struct Case {
        bool pid, list, res;
        const char *reply;
    } cases[] = {
        {true, true, true, "busy"},         {true, false, false, "busy"},   {false, false, false, "success"},
        {false, true, false, "fail"},       {false, false, true, "fail"},
    };
    for (auto &c : cases) {
        SetUp();
        if (c.pid)
            put_file(DISCOVERY_PID_FILE, "1\n");
        if (c.list)
            put_file(DISCOVERY_LIST_FILE, "");
        if (c.res)
            put_file(DISCOVERY_RESULT_FILE, "");
        e->changed = 0;
        EXPECT_EQ(snmp_cmd_dispatch(nullptr, e, "Discovery_check", "x"), 0);
        EXPECT_STREQ(e->query_value, c.reply);
        EXPECT_EQ(e->changed, 1);
    }
}

TEST_F(Discovery, ResultGoesToTheDiscoveryEndpoint) {
    node_value res = command_endpoint("Command_Discovery_res");
    res->trigger = e;
    set_query_value(res, "10.0.0.1,10.0.0.7");
    EXPECT_EQ(snmp_cmd_dispatch(nullptr, res, "Command_Discovery_res", res->query_value), 0);
    EXPECT_STREQ(e->query_value, "10.0.0.1,10.0.0.7");
    EXPECT_STREQ(res->query_value, "10.0.0.1,10.0.0.7");
    EXPECT_EQ(res->changed, 1);
    EXPECT_EQ(snmp_cmd_dispatch(nullptr, res, "Command_Discovery_res", "none"), 0);
    EXPECT_STREQ(e->query_value, "none");
    res->trigger = nullptr;
}

TEST_F(Discovery, Interrupt) {
    node_value i = command_endpoint("Command_Interrupt");
    // Another command name: refused, no flag file.
    EXPECT_EQ(snmp_cmd_dispatch(nullptr, i, "Command_Interrupt", "Command_Clear"), -1);
    EXPECT_STREQ(i->query_value, "fail");
    EXPECT_FALSE(exists(DISCOVERY_INTERRUPT_FILE));
    i->changed = 0;
    EXPECT_EQ(snmp_cmd_dispatch(nullptr, i, "Command_Interrupt", ""), -1);
    EXPECT_EQ(i->changed, 0);
    // Nothing runs: success at once, the flag left for the program.
    EXPECT_EQ(snmp_cmd_dispatch(nullptr, i, "Command_Interrupt", "Command_Discovery"), 0);
    EXPECT_STREQ(i->query_value, "success");
    EXPECT_TRUE(exists(DISCOVERY_INTERRUPT_FILE));
    unlink(DISCOVERY_INTERRUPT_FILE);
    // A run that does not stop: fail after the checks.
    put_file(DISCOVERY_PID_FILE, "1\n");
    EXPECT_EQ(snmp_cmd_dispatch(nullptr, i, "Command_Interrupt", "Command_Discovery"), -1);
    EXPECT_STREQ(i->query_value, "fail");
    // One that stops while waited for: it ends once asked to (the flag
    // file); a wider wait so a loaded machine still ends it in time.
    unlink(DISCOVERY_INTERRUPT_FILE);
    snmp_interrupt_set_pause_ms(500);
    std::thread stopper([] {
        while (!exists(DISCOVERY_INTERRUPT_FILE))
            usleep(1000);
        unlink(DISCOVERY_PID_FILE);
    });
    EXPECT_EQ(snmp_cmd_dispatch(nullptr, i, "Command_Interrupt", "Command_Discovery"), 0);
    stopper.join();
    snmp_interrupt_set_pause_ms(10);
    EXPECT_STREQ(i->query_value, "success");
    // The flag file is never created through a planted link.
    unlink(DISCOVERY_INTERRUPT_FILE);
    ASSERT_EQ(symlink("/tmp/planted", DISCOVERY_INTERRUPT_FILE), 0);
    snmp_cmd_dispatch(nullptr, i, "Command_Interrupt", "Command_Discovery");
    EXPECT_FALSE(exists("/tmp/planted"));
}

// ------------------------------------------------------------ node thread

class NodeThread : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_defaults(&agent_cfg);
        agent_cfg.snmpagent_mask = 0; // walk without reading
        for (int i = 0; i < 2; i++) {
            ch[i].index = i;
            ch[i].node_list = node_list_new();
        }
        unlink(NODE_ENTRY_INFO_FILE);
        unlink(NODE_IPLIST_FILE);
    }
    void TearDown() override {
        for (auto &c : ch)
            node_list_free(c.node_list);
    }
    void sign_up(const char *ip, int port = 161) {
        node_list_add(ch[0].node_list, node_entry_build(ip, "public", "private", port));
    }
    parm ch[2] = {};
};

TEST_F(NodeThread, WalksTheListAndWritesTheFiles) {
    node_cursor cur;
    node_thread_pass(&ch[0], &cur); // none -> head
    EXPECT_FALSE(exists(NODE_ENTRY_INFO_FILE));
    sign_up("10.0.0.1");
    sign_up("10.0.0.2");
    std::vector<std::string> seen;
    for (int i = 0; i < 8; i++) {
        node_thread_pass(&ch[0], &cur);
        seen.push_back(!cur.node ? "none" : cur.node == ch[0].node_list ? "head" : cur.node->name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "none", "head", "10.0.0.1", "10.0.0.2",
                                              "none", "head"}));
    EXPECT_EQ(slurp(NODE_IPLIST_FILE), "10.0.0.1\n10.0.0.2\n");
    EXPECT_EQ(slurp(NODE_ENTRY_INFO_FILE).substr(0, 17), "\"10.0.0.1\",\"\",\"0\"");

    // Another channel's thread leaves channel 0's files alone.
    node_cursor other;
    node_thread_pass(&ch[1], &other);
    EXPECT_TRUE(exists(NODE_ENTRY_INFO_FILE));
    node_files_write(&ch[1], NODE_IPLIST_FILE, 1);
    EXPECT_EQ(slurp(NODE_IPLIST_FILE), "10.0.0.1\n10.0.0.2\n");

    // An empty list removes both files.
    node_list_clear(ch[0].node_list);
    node_thread_pass(&ch[0], &cur);
    EXPECT_FALSE(exists(NODE_ENTRY_INFO_FILE));
    EXPECT_FALSE(exists(NODE_IPLIST_FILE));
}

// The thread's own passes wait over an empty list with no time bound: a
// sign-up made under the node lock must end the wait, whenever it comes.
TEST_F(NodeThread, UnboundedWaitEndsAtASignUp) {
    for (int pause_us : {0, 50000}) {
        node_list_clear(ch[0].node_list);
        node_cursor cur;
        std::atomic<bool> done{false};
        std::thread walker([&] {
            node_thread_pass(&ch[0], &cur, -1);
            done = true;
        });
        usleep(pause_us);
        {
            std::lock_guard<std::mutex> g(node_mutex[0]);
            sign_up("10.0.0.1");
        }
        walker.join(); // hangs (the test times out) when the wake is lost
        EXPECT_TRUE(done.load());
    }
}

TEST_F(NodeThread, RemovedCursorNodeRestartsAtHead) {
    sign_up("10.0.0.1");
    sign_up("10.0.0.2");
    node_cursor cur;
    node_thread_pass(&ch[0], &cur); // head
    node_thread_pass(&ch[0], &cur); // first node
    ASSERT_STREQ(cur.node->name, "10.0.0.1");
    node_list_del(ch[0].node_list, "10.0.0.1"); // freed under the cursor
    node_thread_pass(&ch[0], &cur);
    EXPECT_EQ(cur.node, ch[0].node_list);
    node_thread_pass(&ch[0], &cur);
    EXPECT_STREQ(cur.node->name, "10.0.0.2");
}

// A node that never answers, and one no route reaches (the tools then
// fail at once with a message of their own, which is no answer either).
TEST_F(NodeThread, UnreachableNodeReportsContactDown) {
    SilentAgent silent;
    for (const std::string &ip : {silent.address(), std::string("10.255.255.1")}) {
        node_list_clear(ch[0].node_list);
        sign_up(ip.c_str());
        node_entry *n = node_list_first(ch[0].node_list);
        for (int32_t mask : {0, 2, 126})
            EXPECT_EQ(poll_lldp_node(n, 0, mask), -1) << ip << " " << mask; // nothing read
        EXPECT_STREQ(n->Contact->query_value, "0");
        EXPECT_EQ(poll_lldp_node(n, 0, 127), 0) << ip;
        EXPECT_EQ(n->Contact->query_value, ip + ",0");
        const std::vector<cmd_entry *> values = {n->LocChassisId, n->LocSysName,    n->LocSysDesc,
                                                 n->SysOID,       n->RemChassisId, n->RemPortId};
        for (cmd_entry *e : values)
            EXPECT_STREQ(e->query_value, "0") << ip << " " << e->fieldname; // not read in that pass
        EXPECT_EQ(poll_lldp_node(n, 0, 127), -1) << ip; // no change
    }
}

// Sign-ups, sign-outs and clears race the node thread's walk; run under
// ASan and TSan a stale cursor shows as a use after free or a race.
TEST_F(NodeThread, CommandsWhileTheThreadPolls) {
    SilentAgent silent;
    node_value up = command_endpoint("Command_Sing_up");
    const std::string a = silent.address();
    const std::string b = "127.0.0.2:" + std::to_string(silent.port);
    auto race = [&](int32_t mask, int rounds, int pause_us) {
        agent_cfg.snmpagent_mask = mask; // before the walker starts
        std::atomic<bool> stop{false};
        std::thread walker([&] {
            node_cursor cur;
            while (!stop.load())
                node_thread_pass(&ch[0], &cur);
        });
        for (int round = 0; round < rounds; round++) {
            {
                std::lock_guard<std::mutex> g(node_mutex[0]);
                do_snmp_cmd_signup(ch[0].node_list, up, a.c_str());
                do_snmp_cmd_signup(ch[0].node_list, up, b.c_str());
            }
            usleep(pause_us);
            {
                std::lock_guard<std::mutex> g(node_mutex[0]);
                if (round % 2)
                    do_snmp_cmd_clear(ch[0].node_list, up);
                else
                    do_snmp_cmd_signout(ch[0].node_list, up, a.c_str());
            }
            usleep(pause_us / 2);
        }
        stop = true;
        walker.join();
    };
    race(0, 200, 7000); // many quick passes: the cursor often names a removed node
    EXPECT_TRUE(names(ch[0].node_list).empty()); // the last round cleared
    race(127, 3, 300000); // removals while a node is being read
    EXPECT_EQ(names(ch[0].node_list), std::vector<std::string>{b}); // the last round signed a out
}

} // namespace
