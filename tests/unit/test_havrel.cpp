/*
 * Tests the havrel bridge from its command line to its queues. Options become havrel_settings and
 * refused lines get a reason; id and value are pulled from JSON reports; coap-client runs are
 * judged from their exit status, output and run time; and real sends go to a silent socket and to
 * a spawned coap-server. Subscribe lines are loaded, and answers are forwarded with a per-id
 * change test; reports are drained from a System V queue into a bounded FIFO; and own and library
 * log lines are routed to separate files. The queue tests create and remove the queue at
 * HAVREL_QUEUE_KEY, and several tests write fixed paths under /tmp and /var/log.
 */
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "bridges/havrel/publish.h"
#include "bridges/havrel/settings.h"
#include "bridges/havrel/subscribe.h"
#include "core/spawn.h"
#include "test_util.h"

namespace {

// args is a copy that lives for the whole call, so argv can point into its strings.
options_result parse(std::vector<std::string> args, havrel_settings &s, std::string &why) {
    // The program name is argv[0], so FULL gives an argc of 15.
    args.insert(args.begin(), "havrel");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    // argv ends in a null pointer; argc counts only the real arguments.
    argv.push_back(nullptr);
    return parse_options(int(args.size()), argv.data(), s, why);
}

// Seven options with values. Index 3 is the port, 7 the -c value, 11 the -t value and 12 the -m
// letter, and the tests edit these positions.
const std::vector<std::string> FULL = {"-a", "10.0.0.1", "-p", "5684", "-k", "K", "-c", "cid",
                                       "-i", "1000", "-t", "3000", "-m", "put"};

TEST(HavrelOptions, FullLineSetsEverySetting) {
    havrel_settings s;
    std::string why;
    std::vector<std::string> args = FULL;
    args.insert(args.end(), {"-s", "500"});
    ASSERT_EQ(parse(args, s, why), OPTIONS_OK) << why;
    EXPECT_EQ(s.coap_address, "10.0.0.1");
    EXPECT_EQ(s.coap_port, 5684);
    EXPECT_EQ(s.coap_key, "K");
    EXPECT_EQ(s.coap_clientid, "cid");
    EXPECT_EQ(s.coap_method, "put");
    // -s and -t are given in milliseconds: 500 becomes 500000 us.
    EXPECT_EQ(s.interval_us, 500000);
    EXPECT_EQ(s.wait_us, 3000000);
    // 3000000 us gives 3 seconds.
    EXPECT_EQ(wait_seconds(s), 3);
}

TEST(HavrelOptions, WaitSecondsRoundDown) {
    havrel_settings s;
    std::string why;
    std::vector<std::string> args = FULL;
    // Sets the -t value to 500 ms, which rounds down to 0 whole seconds.
    args[11] = "500";
    ASSERT_EQ(parse(args, s, why), OPTIONS_OK);
    EXPECT_EQ(s.wait_us, 500000);
    EXPECT_EQ(wait_seconds(s), 0);
}

TEST(HavrelOptions, RefusedLines) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        options_result want;
    };
    // The first twelve arguments: too few, refused before any option is read.
    std::vector<std::string> twelve(FULL.begin(), FULL.begin() + 12);
    std::vector<std::string> unknown = FULL, no_value = FULL, port = FULL, port0 = FULL, time = FULL,
                             longtext = FULL;
    unknown.push_back("-x");
    no_value.push_back("-s");
    port[3] = "56x";
    port0[3] = "0";
    time[11] = "-5";
    longtext[7] = std::string(256, 'c');
    const Case cases[] = {
        {"twelve arguments", twelve, OPTIONS_ARG_FAIL}, {"no arguments", {}, OPTIONS_ARG_FAIL},
        {"unknown option", unknown, OPTIONS_BAD},       {"option without value", no_value, OPTIONS_BAD},
        {"port not a number", port, OPTIONS_BAD},       {"port 0", port0, OPTIONS_BAD},
        {"negative time", time, OPTIONS_BAD},           {"text over 255", longtext, OPTIONS_BAD},
    };
    for (const Case &c : cases) {
        havrel_settings s;
        std::string why;
        EXPECT_EQ(parse(c.args, s, why), c.want) << c.what;
    }
    longtext[7] = std::string(255, 'c');
    havrel_settings s;
    std::string why;
    EXPECT_EQ(parse(longtext, s, why), OPTIONS_OK) << "255 characters fit";
}

TEST(HavrelOptions, AddressPortAndMethodRequired) {
    // Each line keeps 13 or more arguments, so only the missing option counts.
    struct Case {
        size_t at;         // index of the option letter in FULL
        const char *value; // nullptr: the option is left out
        const char *why;
    };
    const Case cases[] = {
        {0, nullptr, "missing option -a"}, {2, nullptr, "missing option -p"}, {12, nullptr, "missing option -m"},
        {0, "", "missing option -a"},      {12, "", "missing option -m"},
    };
    // Replacing an option letter and its value with "-i 1" keeps the argument count while removing
    // that option; an empty value is reported as missing too.
    for (const Case &c : cases) {
        std::vector<std::string> args = FULL;
        if (c.value) {
            args[c.at + 1] = c.value;
        } else {
            args[c.at] = "-i";
            args[c.at + 1] = "1";
        }
        havrel_settings s;
        std::string why;
        EXPECT_EQ(parse(args, s, why), OPTIONS_BAD) << c.why;
        // The reason text must name the missing option exactly.
        EXPECT_EQ(why, c.why);
    }
}

TEST(HavrelMask, KeyReplacedEverywhere) {
    // Every occurrence of the key is masked, in the path and in the query alike.
    EXPECT_EQ(mask_key("coap://h/k1?key=k1", "k1"), "coap://h/***?key=***");
    EXPECT_EQ(mask_key("no key here", "k1"), "no key here");
    // An empty key leaves the text untouched.
    EXPECT_EQ(mask_key("empty key", ""), "empty key");
}

TEST(HavrelParse, IdAndValueOfTheFirstObject) {
    struct Case {
        const char *text;
        int rc;
        const char *id;
        const char *value;
    };
    // Only the first object counts; a numeric id and an object value come back as their JSON text,
    // and a text value loses its quotes. The cases refuse ids ".", "..", "../x" and "", a missing
    // id or value, and arrays without objects.
    const Case cases[] = {
        {R"([ { "id": "T1", "value": 22.5 } ])", 0, "T1", "22.5"},
        {R"([ { "id": "A", "value": 1 } , { "id": "B", "value": 2 } , { "id": "C", "value": 3 } ])", 0, "A",
         "1"},
        {R"({"id":7,"value":{"x":[1,2]}})", 0, "7", R"({"x":[1,2]})"},
        {R"({"id":"T1","value":true})", 0, "T1", "true"},
        // brackets inside a text that does not begin with "[" stay
        {R"({"id":"T1","value":"[a]"})", 0, "T1", "[a]"},
        {R"([ {"id":"T1","value":"[a]"} ])", 0, "T1", "[a]"},
        {"not json", -1, "", ""},
        {R"({"id":"T1","val)", -1, "", ""},
        {R"([ { "value": 1 } ])", -1, "", ""},
        {R"([ { "id": "T1" } ])", -1, "", ""},
        {R"({"id":"../x","value":1})", -1, "", ""},
        {R"({"id":"..","value":1})", -1, "", ""},
        {R"({"id":".","value":1})", -1, "", ""},
        {R"({"id":"","value":1})", -1, "", ""},
        {"[ 1, 2 ]", -1, "", ""},
    };
    for (const Case &c : cases) {
        std::string id, value;
        ASSERT_EQ(parse_id_value(c.text, id, value), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(id, c.id) << c.text;
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(HavrelParse, FullSizeMessage) {
    std::string head = R"([ { "id": "big", "value": ")";
    std::string tail = R"(" } ])";
    // Pads the value so the whole text is exactly QUEUE_TEXT_MAX characters.
    std::string text = head + std::string(QUEUE_TEXT_MAX - head.size() - tail.size(), 'v') + tail;
    ASSERT_EQ(text.size(), size_t(QUEUE_TEXT_MAX));
    std::string id, value;
    ASSERT_EQ(parse_id_value(text.c_str(), id, value), 0);
    EXPECT_EQ(id, "big");
    // The value comes back whole, not cut.
    EXPECT_EQ(value.size(), QUEUE_TEXT_MAX - head.size() - tail.size());
}

// What libcoap's coap-client (exit status 0 in every case but the last
// ones) printed for a PUT with -B 2 or 3, and how long it ran. Refused,
// it resends 2 to 3 s after the first send.
TEST(HavrelPublish, DeliveredOnlyOnASuccessAnswer) {
    // A log line coap-client prints when the target port refuses.
    const std::string refused = "Dec 15 13:48:51.623 WARN ** 127.0.0.1:43397 <-> 127.0.0.1:5999 UDP : "
                                "coap_network_read: ICMP: Connection refused\n";
    struct Case {
        const char *what;
        int status;
        std::string out;
        long long run_ms, wait_s;
        bool delivered;
    };
    // The cases separate on a few things: a line beginning with a 4.xx or 5.xx code fails, and so
    // does an error such as RST. A nonzero status or -1 fails too, and so does a run of at least
    // wait_s * 1000 ms; 2000 ms at a 2 s wait is already too long. A code inside a line ("value
    // 4.04 here") does not count, and an earlier refused line does not stop a later success (2984
    // ms at 3 s).
    const Case cases[] = {
        {"2.04 without payload", 0, "", 66, 2, true},
        {"2.04 with payload", 0, "stored\n", 66, 2, true},
        {"an answer with -B 0", 0, "", 50, 0, true},
        {"no answer: nothing printed, the wait run out", 0, "", 2009, 2, false},
        {"just at the wait", 0, "", 2000, 2, false},
        {"refused, the wait run out", 0, refused, 2060, 2, false},
        {"refused twice, the wait run out", 0, refused + refused, 3092, 3, false},
        {"refused, then the resend answered 2.04", 0, refused, 2984, 3, true},
        {"refused at every resend, given up within -B 150", 0,
         refused + refused + refused + refused + refused + "Dec 15 19:06:28.553 ERR  cannot send CoAP pdu\n", 78640,
         150, false},
        {"4.04", 0, "4.04 Not Found\n", 49, 2, false},
        {"4.05 after a log line", 0, refused + "4.05 Method Not Allowed\n", 97, 2, false},
        {"5.03 with payload", 0, "5.03 Busy now\n", 80, 2, false},
        {"5.00 without payload or line end", 0, "5.00", 80, 2, false},
        {"reset", 0, "Dec 15 13:51:26.368 ERR  cannot send CoAP pdu\nDec 15 13:51:26.368 ALRT got RST\n", 163, 2,
         false},
        {"a 2.05 payload only mentioning a code", 0, "value 4.04 here\n4.0x\n", 60, 2, true},
        {"no URI", 1, "Dec 15 13:51:14.835 ERR  invalid CoAP URI\n", 137, 2, false},
        {"killed at the bound", -1, "", 12000, 2, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(coap_delivered(c.status, c.out, c.run_ms, c.wait_s), c.delivered) << c.what;
}

// libcoap's example server on a loopback port; -d lets a PUT create the
// resource a later GET reads back.
struct CoapServer {
    // UDP port the server listens on, chosen by binding a free loopback port and closing it so the
    // server can take it.
    int port = 0;
    int pid = -1;
    CoapServer() {
        int fd = bind_loopback(SOCK_DGRAM, &port);
        close(fd);
        // The first executable coap-server variant in /usr/bin is started; pid stays -1 if none is
        // found.
        for (const char *name : {"coap-server", "coap-server-openssl", "coap-server-gnutls", "coap-server-notls"}) {
            std::string path = std::string("/usr/bin/") + name;
            if (access(path.c_str(), X_OK) == 0) {
                pid = spawn_background({path, "-A", "127.0.0.1", "-p", std::to_string(port), "-d", "50"},
                                       "/dev/null");
                break;
            }
        }
        // Up once it answers (bounded: a server that never comes up fails
        // the checks below).
        for (int i = 0; pid > 0 && i < 200 && get("/.well-known/core").empty(); i++)
            usleep(50000);
    }
    // Stops the server only if one was spawned.
    ~CoapServer() {
        if (pid > 0)
            kill(pid, SIGTERM);
    }
    std::string uri(const std::string &path) const { return "coap://127.0.0.1:" + std::to_string(port) + path; }
    std::string get(const std::string &path) const {
        std::string out;
        // Uses the bridge's coap-client with a 2 s wait and 10000 passed as the bound to
        // spawn_capture.
        spawn_capture({HAVREL_COAP_CLIENT, "-m", "get", "-B", "2", uri(path)}, out, false, 10000);
        return out;
    }
};

// Runs after each spawn to delay the caller by 300 ms.
void hold_after_spawn() { usleep(300000); }

// The forwarding thread gets the CPU back well after coap-client started:
// the time still counts its whole wait, so a silent server is never "ok",
// and an answer within the wait still is.
TEST(HavrelPublish, VerdictWhenTheCallerRunsLateAfterTheSpawn) {
    const std::string payload = "[ { \"id\": \"L1\", \"value\": 1 } ]";
    put_file("/tmp/.L1", payload);
    havrel_settings s;
    s.coap_method = "put";
    s.coap_key = "k";

    // Bound but never read, so every request to it goes unanswered.
    int silent_port = 0;
    int silent = bind_loopback(SOCK_DGRAM, &silent_port);
    ASSERT_GE(silent, 0);
    spawn_set_started_hook(hold_after_spawn);
    // A 1 s wait; the 300 ms delay must not make the silent server look answered.
    s.wait_us = 1000000;
    EXPECT_FALSE(send_payload(s, "coap://127.0.0.1:" + std::to_string(silent_port) + "/c1/L1", "/tmp/.L1"))
        << "silent server";
    close(silent);

    // The hook is removed so the server start and its readiness probes run without the delay.
    spawn_set_started_hook(nullptr);
    CoapServer server;
    ASSERT_FALSE(server.get("/.well-known/core").empty()) << "coap-server not up";
    spawn_set_started_hook(hold_after_spawn);
    // A 5 s wait leaves room for the answer after the 300 ms delay.
    s.wait_us = 5000000;
    EXPECT_TRUE(send_payload(s, server.uri("/c1/L1"), "/tmp/.L1")) << "answering server";
    spawn_set_started_hook(nullptr);
    std::string held = server.get("/c1/L1");
    // coap-client output ends in line breaks, which are stripped before comparing with the stored
    // payload.
    while (!held.empty() && held.back() == '\n')
        held.pop_back();
    EXPECT_EQ(held, payload);
}

TEST(HavrelSubscribeConf, Lines) {
    // The lines are: one with CRLF, one without a comma, a URI holding a comma, an empty line, a
    // 300-character URI, and an empty key without a final newline.
    put_file("/tmp/subs.conf", "T1,coap://10.0.0.1/t1\r\n"
                               "no comma here\n"
                               "T2,coap://10.0.0.1/a,b\n"
                               "\n"
                               "T3," + std::string(300, 'u') + "\n"
                               ",coap://10.0.0.1/empty-id");
    subscribe_entry *list = subscribe_list_new();
    // The return is 0 although some lines are skipped.
    ASSERT_EQ(load_subscribe_conf(list, "/tmp/subs.conf"), 0);
    std::vector<std::pair<std::string, std::string>> got;
    for (subscribe_entry *e = subscribe_list_next(list); e; e = subscribe_list_next(e)) {
        got.emplace_back(e->key, e->uri);
        // A loaded entry starts with an empty last value.
        EXPECT_STREQ(e->value, "");
    }
    // The CR is trimmed, only the first comma splits, an empty key is accepted, and the
    // comma-less, empty and over-long lines are dropped.
    std::vector<std::pair<std::string, std::string>> want = {
        {"T1", "coap://10.0.0.1/t1"}, {"T2", "coap://10.0.0.1/a,b"}, {"", "coap://10.0.0.1/empty-id"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(load_subscribe_conf(list, "/tmp/no-such.conf"), -1);
    subscribe_list_free(list);
}

// Answers handed in turn to the forwarding, with what the queue does to
// each line sent: a line is skipped only when its id's entry last
// forwarded the same value.
TEST(HavrelSubscribeAnswer, ChangeTestAndSendFailures) {
    struct Pass {
        const char *what;
        std::string answer;
        // Results handed back for the first sends of a pass; later sends get SEND_OK.
        std::vector<send_result> queue; // one per send, then SEND_OK
        std::vector<std::string> sent;
    };
    const std::string t5 = R"({"id":"T1","value":5})", t6 = R"({"id":"T1","value":6})";
    const std::string other = R"({"id":"X9","value":1})", junk = "{ not json";
    const std::string zero = R"({"id":"T1","value":"a\u0000b"})", prefix = R"({"id":"T1","value":"a"})";
    const Pass passes[] = {
        {"new value, other lines ignored", "v:1 (Content)\n" + t5 + "\r\n", {}, {t5}},
        {"repeat skipped, change sent", t5 + "\n" + t6 + "\n", {}, {t6}},
        {"unknown id and no JSON sent every pass", other + "\n" + junk + "\n" + t6, {}, {other, junk}},
        {"failed send not kept", t5, {SEND_FAILED}, {t5}},
        {"so tried again", t5, {}, {t5}},
        {"no queue drops the rest", t6 + "\n" + other, {SEND_NO_QUEUE}, {t6}},
        {"a value cut by a zero byte is not kept", zero, {}, {zero}},
        {"so its prefix is new", prefix, {}, {prefix}},
        {"and the zero byte value too", zero + "\n" + zero, {}, {zero, zero}},
    };
    // The passes share st and the T1 entry, so each result depends on the values earlier passes
    // kept.
    subscribe_entry *list = subscribe_list_new();
    ASSERT_EQ(subscribe_list_add(list, "T1", "coap://10.0.0.1/t1"), 0);
    subscribe_state st;
    st.list = list;
    for (const Pass &p : passes) {
        std::vector<std::string> sent;
        // Collects each line the forwarding sends and answers with the pass's scripted result.
        forward_answer(st, *list->next, p.answer, [&](const std::string &line) {
            sent.push_back(line);
            return sent.size() <= p.queue.size() ? p.queue[sent.size() - 1] : SEND_OK;
        });
        EXPECT_EQ(sent, p.sent) << p.what;
    }
    subscribe_list_free(list);
}

// Reports arriving faster than they are forwarded: the FIFO keeps the
// newest up to its bound and queue 1236 is emptied on every pass.
TEST(HavrelFifo, BoundedDrainKeepsTheNewest) {
    // Six short messages sent without a terminator, since n excludes it.
    int qid = msgget(HAVREL_QUEUE_KEY, IPC_CREAT | 0666);
    ASSERT_GE(qid, 0);
    for (int i = 0; i < 6; i++) {
        queue_msg m{};
        m.mtype = 1;
        int n = snprintf(m.mtext, sizeof m.mtext, "msg%d", i);
        ASSERT_EQ(msgsnd(qid, &m, size_t(n), IPC_NOWAIT), 0);
    }
    publish_state st;
    st.fifo = msg_fifo_new();
    // The FIFO keeps at most four messages.
    st.max = 4;
    int received = 0;
    // Returns a positive count per message taken, so all six are received even though two are then
    // dropped.
    while (receive_publish_queue(st) > 0)
        received++;
    EXPECT_EQ(received, 6);
    EXPECT_EQ(st.count, 4u);
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(qid, IPC_STAT, &ds), 0);
    // The queue is emptied in this pass, not just up to the FIFO bound.
    EXPECT_EQ(ds.msg_qnum, 0u);
    std::vector<std::string> left;
    queue_msg out;
    while (msg_fifo_pop(st.fifo, &out) == 0)
        left.push_back(out.mtext);
    // The two oldest were dropped, leaving the newest four in order.
    EXPECT_EQ(left, (std::vector<std::string>{"msg2", "msg3", "msg4", "msg5"}));
    msg_fifo_free(st.fifo);
    // Removes the queue so later runs start empty.
    msgctl(qid, IPC_RMID, nullptr);
}

TEST(HavrelFifo, FullSizeMessageKeptWhole) {
    int qid = msgget(HAVREL_QUEUE_KEY, IPC_CREAT | 0666);
    ASSERT_GE(qid, 0);
    queue_msg m{};
    m.mtype = 1;
    // Fills the whole text with no terminator.
    memset(m.mtext, 'x', QUEUE_TEXT_MAX);
    ASSERT_EQ(msgsnd(qid, &m, QUEUE_TEXT_MAX, IPC_NOWAIT), 0);
    publish_state st;
    st.fifo = msg_fifo_new();
    // The full QUEUE_TEXT_MAX bytes are received.
    EXPECT_EQ(receive_publish_queue(st), QUEUE_TEXT_MAX);
    queue_msg out;
    ASSERT_EQ(msg_fifo_pop(st.fifo, &out), 0);
    // The popped text is terminated after all QUEUE_TEXT_MAX bytes, so nothing is cut.
    EXPECT_EQ(strlen(out.mtext), size_t(QUEUE_TEXT_MAX));
    msg_fifo_free(st.fifo);
    msgctl(qid, IPC_RMID, nullptr);
}

} // namespace

namespace {

// The bridge's own lines have no level and their own file; the library's
// lines keep theirs.
TEST(HavrelLog, OwnAndLibraryLinesGoToTheirFiles) {
    // Library lines go to /var/log/coaplog, starting at level 0.
    log_setup("havrel", "/var/log/coaplog", 0);
    put_file("/tmp/havrel_log", "");
    // Both logs are removed first so each file holds only this test's lines.
    remove_file("/var/log/iotlog");
    remove_file("/var/log/coaplog");
    // The bridge's own line goes to /var/log/iotlog without a level prefix.
    havrel_log("own %d\n", 1);
    log_printf(1, "library\n");
    // Of the two library calls, one at level 1 before this and one at level 5 after it, coaplog
    // must hold exactly one line.
    log_level = 5;
    log_printf(5, "library\n");
    EXPECT_EQ(slurp("/var/log/iotlog"), "own 1\n");
    EXPECT_EQ(slurp("/var/log/coaplog"), "library\n");
    remove_file("/tmp/havrel_log");
}

} // namespace
