// The command receiver against channels set up by hand: list verbs,
// channel order, the inbox receive and the batch.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "agents/corvane/channel.h"
#include "agents/corvane/receiver.h"
#include "agents/corvane/settings.h"
#include "tests/unit/test_util.h"

namespace {

const char CMD_FILE[] = "/tmp/recv_test.xml";

cmd_entry *add(cmd_list l, const char *name, int type, const char *serial = "remote", int origin = 0) {
    frame_block q;
    memset(&q, 0, sizeof q);
    return cmd_list_add(l, &q, nullptr, name, "none", type, serial, "127.0.0.1", 502, "none", 0, 1, 0, 0, 1, 255,
                        "1.0", -1, "on", "off", nullptr, "public", "public", origin);
}

msglen_t queue_bytes(int id) {
    struct msqid_ds ds;
    return msgctl(id, IPC_STAT, &ds) == 0 ? ds.msg_qbytes : 0;
}

// Whether this process may raise a queue's byte limit above the system's
// default (a sandbox without CAP_SYS_RESOURCE may not).
bool can_raise_limit() {
    int id = msgget(IPC_PRIVATE, 0600);
    struct msqid_ds ds;
    bool ok = id >= 0 && msgctl(id, IPC_STAT, &ds) == 0;
    if (ok) {
        ds.msg_qbytes = 65535;
        ok = msgctl(id, IPC_SET, &ds) == 0;
    }
    if (id >= 0)
        msgctl(id, IPC_RMID, nullptr);
    return ok;
}

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        n++;
    return n;
}

// The receiver set the byte limit of queue id, the tries-th time it tried:
// where raising it is not allowed, its failed tries are logged instead.
void expect_limit_set(int id, const LogCapture &log, size_t tries) {
    if (can_raise_limit())
        EXPECT_EQ(queue_bytes(id), 65535u);
    else
        EXPECT_EQ(count(log.text(), "queue 1235 set size fail"), tries);
}

int queued(int c) {
    int n = 0;
    for (trigger_queue *t = channels[c].trigger_queue->next; t; t = t->next)
        n++;
    return n;
}

class Receiver : public ::testing::Test {
  public:
    void setup(int n) {
        for (int i = 0; i < n; i++) {
            parm *ch = &channels[i];
            ch->index = i;
            ch->poll_list = cmd_list_new();
            ch->poll_list->channel = n == 1 ? CHANNEL_ALL_PORTS : i;
            ch->snmpagent_list = cmd_list_new();
            ch->trigger_queue = trigger_queue_new(ch->poll_list);
        }
        channel_count = n;
        cmd_fifo = msg_fifo_new();
        snprintf(agent_cfg.cmd_file, sizeof agent_cfg.cmd_file, "%s", CMD_FILE);
    }
    void TearDown() override {
        for (parm &ch : channels) {
            trigger_queue_free(ch.trigger_queue);
            cmd_list_free(ch.poll_list);
            cmd_list_free(ch.snmpagent_list);
            ch = parm{};
        }
        channel_count = 0;
        msg_fifo_free(cmd_fifo);
        cmd_fifo = nullptr;
        unlink(CMD_FILE);
    }
    void push(const std::string &text) {
        queue_msg m{};
        m.mtype = 1;
        memcpy(m.mtext, text.data(), text.size());
        msg_fifo_push(cmd_fifo, &m);
    }
};

TEST_F(Receiver, ListVerbsOnlyForTheSystemEndPoint) {
    setup(1);
    cmd_list l = channels[0].poll_list;
    cmd_entry *sys = add(l, "Command_System", TYPE_CUST, "remote", ORIGIN_BUILTIN);
    cmd_entry *other = add(l, "my_script", TYPE_CUST);
    struct {
        const char *cmd;
        bool file_removed;
        bool saveall;
        cmd_outcome outcome;
    } cases[] = {
        {R"({"id":"my_script","value":"clearall"})", false, false, CMD_HANDLED},
        {R"({"id":"my_script","value":"saveall"})", false, false, CMD_HANDLED},
        {R"({"id":"Command_System","value":"saveall"})", false, true, CMD_HANDLED},
        // offered on to the SNMP-agent list and the channel configuration
        {R"({"id":"Command_System","value":"clearall"})", true, false, CMD_UNHANDLED},
    };
    for (auto &c : cases) {
        std::ofstream(CMD_FILE) << "x";
        bool saveall = false;
        EXPECT_EQ(receiver_handle(c.cmd, &saveall), c.outcome) << c.cmd;
        EXPECT_EQ(access(CMD_FILE, F_OK) != 0, c.file_removed) << c.cmd;
        EXPECT_EQ(saveall, c.saveall) << c.cmd;
    }
    EXPECT_EQ(queued(0), 4);
    EXPECT_STREQ(sys->cust_cmd, "clearall");
    EXPECT_STREQ(other->cust_cmd, "saveall");
}

TEST_F(Receiver, ListVerbsIgnoredOnAFileEndPointOfTheSameName) {
    setup(1);
    add(channels[0].poll_list, "Command_System", TYPE_CUST, "remote", ORIGIN_MAIN);
    for (const char *verb : {"clearall", "saveall"}) {
        put_file(CMD_FILE, "x");
        bool saveall = false;
        std::string cmd = std::string(R"({"id":"Command_System","value":")") + verb + "\"}";
        EXPECT_EQ(receiver_handle(cmd.c_str(), &saveall), CMD_HANDLED) << verb;
        EXPECT_EQ(access(CMD_FILE, F_OK), 0) << verb;
        EXPECT_FALSE(saveall) << verb;
    }
}

TEST_F(Receiver, CustomEndPointWithoutCommand) {
    setup(1);
    cmd_entry *e = add(channels[0].poll_list, "Command_System", TYPE_CUST);
    ASSERT_EQ(e->cust_cmd, nullptr);
    bool saveall = false;
    EXPECT_EQ(receiver_handle(R"({"id":"Command_System","param":"POLL:on"})", &saveall), CMD_HANDLED);
    EXPECT_FALSE(saveall);
    EXPECT_EQ(queued(0), 1);
}

// A write refused for its value is answered and handled there: nothing is
// queued on its channel and no later channel is offered the command.
TEST_F(Receiver, RefusedWriteQueuesNothing) {
    setup(2);
    cmd_entry *first = add(channels[0].poll_list, "hr", TYPE_TCP); // no write function: refused
    cmd_entry *second = add(channels[1].poll_list, "hr", TYPE_CUST);
    bool saveall = false;
    EXPECT_EQ(receiver_handle(R"({"id":"hr","value":5})", &saveall), CMD_HANDLED);
    EXPECT_EQ(queued(0), 0);
    EXPECT_EQ(queued(1), 0);
    EXPECT_EQ(first->query_count, 0);
    EXPECT_EQ(first->write_pending, 0);
    EXPECT_EQ(second->query_count, 0);
    EXPECT_FALSE(saveall);
}

TEST_F(Receiver, ChannelOrder) {
    setup(3);
    add(channels[2].poll_list, "t", TYPE_RTU, "port2");
    add(channels[0].poll_list, "r", TYPE_TCP);
    bool saveall = false;
    // port2 gives no start channel: 0, 1, then 2 takes it
    EXPECT_EQ(receiver_handle(R"({"id":"t","serial":"port2","param":"POLL:on"})", &saveall), CMD_HANDLED);
    EXPECT_EQ(queued(2), 1);
    // port1 starts at channel 1: channel 0 is not tried
    EXPECT_EQ(receiver_handle(R"({"id":"r","serial":"port1","param":"POLL:on"})", &saveall), CMD_UNHANDLED);
    EXPECT_EQ(receiver_handle(R"({"id":"r","serial":"remote","param":"POLL:on"})", &saveall), CMD_HANDLED);
    EXPECT_EQ(queued(0), 1);
}

TEST_F(Receiver, SingleChannelAlwaysStartsAtZero) {
    setup(1);
    add(channels[0].poll_list, "c1", TYPE_RTU, "port1");
    bool saveall = false;
    EXPECT_EQ(receiver_handle(R"({"id":"c1","serial":"port1","param":"POLL:on"})", &saveall), CMD_HANDLED);
}

TEST_F(Receiver, BatchEndsAtAHandledCommandAndSaves) {
    setup(1);
    add(channels[0].poll_list, "Command_System", TYPE_CUST, "remote", ORIGIN_BUILTIN);
    add(channels[0].poll_list, "kept_ep", TYPE_TCP);
    push("{not json");
    push(R"({"id":"Command_System","value":"saveall"})");
    push(R"({"id":"kept_ep","param":"POLL:on"})");
    receiver_batch();
    // the refused one and the save-all were taken, the third waits
    EXPECT_EQ(msg_fifo_empty(cmd_fifo), 0);
    std::string saved = slurp(CMD_FILE);
    EXPECT_NE(saved.find("kept_ep"), std::string::npos);
    EXPECT_EQ(saved.find("Command_System"), std::string::npos); // built-ins are never saved
    receiver_batch();
    EXPECT_NE(msg_fifo_empty(cmd_fifo), 0);
}

TEST_F(Receiver, InboxReceive) {
    setup(1);
    LogCapture log;
    int id = msgget(1235, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    struct {
        long mtype;
        char text[2100];
    } m;
    m.mtype = 1;
    // over-long, then exactly 1500 bytes
    memset(m.text, 'x', sizeof m.text);
    ASSERT_EQ(msgsnd(id, &m, 2000, 0), 0);
    memset(m.text, 'y', 1500);
    ASSERT_EQ(msgsnd(id, &m, 1500, 0), 0);

    EXPECT_EQ(receive_cmd_queue(), 0); // dropped, not left at the head
    EXPECT_EQ(receiver_inbox_id(), id);
    expect_limit_set(id, log, 1);
    EXPECT_EQ(receive_cmd_queue(), 1500);
    EXPECT_LT(receive_cmd_queue(), 1);
    expect_limit_set(id, log, 1); // the same queue: not set again
    queue_msg got;
    ASSERT_EQ(msg_fifo_pop(cmd_fifo, &got), 0);
    EXPECT_EQ(strlen(got.mtext), 1500u);
    EXPECT_EQ(msg_fifo_empty(cmd_fifo), -1);

    // a removed inbox is made again and its id noted
    ASSERT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
    EXPECT_LT(receive_cmd_queue(), 1);
    int id2 = msgget(1235, 0666);
    EXPECT_GE(id2, 0);
    EXPECT_EQ(receiver_inbox_id(), id2);
    expect_limit_set(id2, log, 2); // its byte limit set again
    msgctl(id2, IPC_RMID, nullptr);
}

} // namespace
