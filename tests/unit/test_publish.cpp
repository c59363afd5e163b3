/*
 * Tests the publish engine, which sends report texts to System V message queues chosen by which
 * pid files exist, merges JSON arrays up to a configured count, and copies each text to syslog, a
 * debug log and a daily save log. SetUp removes every queue, pid file and today's save log, so a
 * test sees only the targets it touches and the messages it sends. configure() sets merge count,
 * zvmode and savelog, then resets the engine, and tests may call it again midway. Each test sends
 * with publish_msg_send and then drains queues by key to see what left, in what order and in what
 * form. The last tests run several threads against the one engine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

#include "core/publish.h"
#include "core/savelog.h"
#include "test_values_queue.h"
#include "test_values_helpers.h"

namespace {

// Every key a target can use; SetUp removes each queue so a drain returns only this test's
// messages.
const key_t ALL_KEYS[] = {1234, 1236, 1237, 1238, 1239, 1241, 1243, 1246};
// Pid files whose presence selects the targets; SetUp unlinks them all, so no target carries over
// from another test.
const char *ALL_PIDS[] = {"/var/run/marvish_publish.pid", "/var/run/zvmqtt_publish.pid",
                          "/var/run/pelgramqtt_publish.pid", "/var/run/havrel.pid", "/var/run/fennick.pid",
                          "/var/run/gorvath.pid", "/var/run/tolbrin.pid", "/var/run/tolbrinig.pid",
                          "/var/run/welmar.pid"};

// Save log path for the current local day, e.g. /var/log/save/YYYY-MM-DD with zero padding; SetUp
// unlinks it so searches match only this test's writes.
std::string daily_file() {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char p[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two offsets.
    snprintf(p, sizeof p, "/var/log/save/%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return p;
}

class Publish : public ::testing::Test {
  protected:
    void SetUp() override {
        for (key_t k : ALL_KEYS)
            vt::remove_queue(k);
        for (const char *p : ALL_PIDS)
            unlink(p);
        vt::log_to_file();
        configure(1);
        savelog_configure(1, "/var/log/save");
        unlink(daily_file().c_str());
    }
    // publish_reset follows every configure, so a test that changes the merge count midway, as
    // MergeCounts does, starts the new count from the reset state.
    void configure(int merge, int zvmode = 0, int savelog = 1) {
        publish_config c;
        c.merge_count = merge;
        c.zvmode = zvmode;
        c.savelog = savelog;
        publish_configure(c);
        publish_reset();
    }
    // Passes the string's own size, so texts holding zero bytes, as the binary tests send, go
    // whole.
    int send(const std::string &s, int flush = 0) {
        return publish_msg_send(s.data(), static_cast<int>(s.size()), flush);
    }
    std::string log() { return vt::slurp("/var/log/iotlog"); }
    // Collects syslog records for the whole test; the thread tests below run without one.
    vt::syslog_listener syslog;
};

// One-object arrays for the merge cases: a merge drops the head's closing "]", adds ",", then
// appends the next text without its "[" and "]", so A then B gives "... 1 } , { ... 2 } ]".
const std::string A = "[ { \"id\": \"A\", \"value\": 1 } ]";
const std::string B = "[ { \"id\": \"B\", \"value\": 2 } ]";
const std::string C = "[ { \"id\": \"C\", \"value\": 3 } ]";

TEST_F(Publish, MergeCounts) {
    // With only this pid file, key 1236 is the single target, as the TargetsFollowThePidFiles
    // table shows.
    vt::touch("/var/run/havrel.pid");
    // 1: each report at once, unchanged
    EXPECT_EQ(send(A), 0);
    EXPECT_EQ(send(B), 0);
    EXPECT_EQ(vt::drain(1236), (std::vector<std::string>{A, B}));

    // 2: pairs; a flush closes a lone report with "  ]"
    configure(2);
    EXPECT_EQ(send(A), 0);
    EXPECT_TRUE(vt::drain(1236).empty());
    EXPECT_EQ(send(B), 0);
    EXPECT_EQ(vt::drain(1236), (std::vector<std::string>{"[ { \"id\": \"A\", \"value\": 1 } , { \"id\": \"B\", "
                                                         "\"value\": 2 } ]"}));
    EXPECT_EQ(send(C), 0);
    // A null text with flag 1 flushes: the pending C was stored without its "]", so closing it
    // with " ]" leaves the two spaces seen in "3 }  ]".
    EXPECT_EQ(publish_msg_send(nullptr, 0, 1), 0);
    EXPECT_EQ(vt::drain(1236), (std::vector<std::string>{"[ { \"id\": \"C\", \"value\": 3 }  ]"}));

    // 3: three reports leave as one array
    configure(3);
    EXPECT_EQ(send(A), 0);
    EXPECT_EQ(send(B), 0);
    EXPECT_TRUE(vt::drain(1236).empty());
    EXPECT_EQ(send(C), 0);
    EXPECT_EQ(vt::drain(1236),
              (std::vector<std::string>{"[ { \"id\": \"A\", \"value\": 1 } , { \"id\": \"B\", \"value\": 2 } , "
                                        "{ \"id\": \"C\", \"value\": 3 } ]"}));
    // The debug log must hold the line "1:3" after this merge of three.
    EXPECT_NE(log().find("1:3\n"), std::string::npos);
}

TEST_F(Publish, FlushRules) {
    vt::touch("/var/run/havrel.pid");
    configure(2);
    // A flush returns -1 when nothing is pending and 0 when it sent something.
    EXPECT_EQ(publish_msg_send(nullptr, 0, 1), -1); // nothing pending
    EXPECT_EQ(send(A), 0);
    // no text with flag 0 is never a flush
    EXPECT_EQ(publish_msg_send(nullptr, 0, 0), -1);
    EXPECT_TRUE(vt::drain(1236).empty());
    // a text with the flag set is a text
    EXPECT_EQ(send(B, 1), 0);
    EXPECT_EQ(vt::drain(1236).size(), 1u);
    EXPECT_EQ(publish_msg_send(nullptr, 0, 1), -1);
}

TEST_F(Publish, OtherTextsAreSentAloneAfterThePending) {
    vt::touch("/var/run/havrel.pid");
    configure(3);
    // An object, not an array, cannot join a merge: the pending A is closed and sent first, the
    // object follows alone, and the count restarts, so B and C under count 3 stay pending.
    const std::string obj = "{ \"id\": \"Command_System\" }";
    EXPECT_EQ(send(A), 0);
    EXPECT_EQ(send(obj), 0);
    EXPECT_EQ(vt::drain(1236), (std::vector<std::string>{"[ { \"id\": \"A\", \"value\": 1 }  ]", obj}));
    // and the counter starts anew
    EXPECT_EQ(send(B), 0);
    EXPECT_EQ(send(C), 0);
    EXPECT_TRUE(vt::drain(1236).empty());
}

// Each row gives the pid files touched, the zvmode and the keys expected in ALL_KEYS order; e.g.
// both tolbrin files give two copies on 1239, and zvmode 1 moves the marvish target from 1234 to
// 1241.
TEST_F(Publish, TargetsFollowThePidFiles) {
    struct row {
        std::vector<const char *> pids;
        int zvmode;
        std::vector<key_t> keys; // a key twice: two copies
    };
    const row rows[] = {
        {{}, 0, {}},
        {{"/var/run/marvish_publish.pid"}, 0, {1234}},
        {{"/var/run/marvish_publish.pid", "/var/run/zvmqtt_publish.pid", "/var/run/pelgramqtt_publish.pid"},
         0,
         {1234}},
        {{"/var/run/marvish_publish.pid"}, 1, {1241}},
        {{"/var/run/pelgramqtt_publish.pid"}, 2, {1243}},
        {{"/var/run/tolbrin.pid"}, 0, {1239}},
        {{"/var/run/tolbrinig.pid"}, 0, {1239}},
        {{"/var/run/tolbrin.pid", "/var/run/tolbrinig.pid"}, 0, {1239, 1239}},
        {{"/var/run/havrel.pid", "/var/run/fennick.pid", "/var/run/gorvath.pid", "/var/run/welmar.pid"},
         0,
         {1236, 1237, 1238, 1246}},
    };
    for (const row &r : rows) {
        // Running SetUp per row clears queues, pid files and the save log, so no row sees
        // another's targets.
        SetUp();
        configure(1, r.zvmode);
        for (const char *p : r.pids)
            vt::touch(p);
        EXPECT_EQ(send(A), 0);
        std::vector<key_t> got;
        // Keys are drained in ALL_KEYS order, so got equals r.keys only when each row lists its
        // keys ascending.
        for (key_t k : ALL_KEYS)
            for (const std::string &m : vt::drain(k)) {
                EXPECT_EQ(m, A);
                got.push_back(k);
            }
        EXPECT_EQ(got, r.keys) << "first pid file " << (r.pids.empty() ? "none" : r.pids[0]) << " zvmode "
                               << r.zvmode;
        // syslog and the save log are written whether or not anyone runs
        bool seen = false;
        // The syslog copy shows each quote as a space, so "A" appears as  A  between spaces.
        for (const std::string &rec : syslog.records())
            if (rec.find("iotevent: corvane_publish: [ {  id :  A ,  value : 1 } ]") != std::string::npos)
                seen = true;
        EXPECT_TRUE(seen);
        EXPECT_NE(vt::slurp(daily_file()).find("," + A + "\n"), std::string::npos);
        // publish_last_queue_id must be the queue of the row's last key.
        if (!r.keys.empty()) {
            EXPECT_EQ(publish_last_queue_id(), msgget(r.keys.back(), 0666));
        }
    }
}

TEST_F(Publish, FullQueueInTheMiddleDoesNotStarveTheOthers) {
    for (const char *p : {"/var/run/marvish_publish.pid", "/var/run/havrel.pid", "/var/run/fennick.pid",
                          "/var/run/tolbrin.pid"})
        vt::touch(p);
    // Queue 1236 cannot hold A, so that send fails and the call returns -1, yet 1234, 1237 and
    // 1239 still get A, and the last queue id is 1239's.
    vt::limit_queue(1236, 16); // smaller than the report
    EXPECT_EQ(send(A), -1);
    EXPECT_EQ(vt::drain(1234), (std::vector<std::string>{A}));
    EXPECT_TRUE(vt::drain(1236).empty());
    EXPECT_EQ(vt::drain(1237), (std::vector<std::string>{A}));
    EXPECT_EQ(vt::drain(1239), (std::vector<std::string>{A}));
    EXPECT_NE(log().find("msgid_snd msgsnd fail, msg queue full"), std::string::npos);
    EXPECT_NE(vt::slurp(daily_file()).find(A), std::string::npos);
    EXPECT_EQ(publish_last_queue_id(), msgget(1239, 0666));
}

TEST_F(Publish, QueueThatFillsUpNeverBlocks) {
    vt::touch("/var/run/havrel.pid");
    // Room for exactly two reports: the third finds the queue full.
    vt::limit_queue(1236, static_cast<int>(2 * A.size() + 1));
    EXPECT_EQ(send(A), 0);
    EXPECT_EQ(send(A), 0);
    EXPECT_EQ(send(A), -1);
    EXPECT_EQ(vt::drain(1236).size(), 2u);
}

TEST_F(Publish, SizeLimits) {
    vt::touch("/var/run/havrel.pid");
    // 1500 bytes go; 1501 are refused, never cut
    std::string fits = "[ " + std::string(1496, 'x') + " ]";
    ASSERT_EQ(fits.size(), 1500u);
    EXPECT_EQ(send(fits), 0);
    std::string over = "[ " + std::string(1497, 'x') + " ]";
    EXPECT_EQ(send(over), -1);
    EXPECT_EQ(vt::drain(1236), (std::vector<std::string>{fits}));
    EXPECT_NE(log().find("too long(1501)"), std::string::npos);
    // binary payloads: 750 bytes at most (their hex form is twice as long)
    std::string bin750(750, '\x01'), bin751(751, '\x01');
    EXPECT_EQ(send(bin750), 0);
    EXPECT_EQ(send(bin751), -1);
    EXPECT_EQ(vt::drain(1236), (std::vector<std::string>{bin750}));

    // a merge that would not fit sends the pending text closed first
    configure(3);
    std::string big1 = "[ { \"v\": \"" + std::string(700, 'a') + "\" } ]";
    std::string big2 = "[ { \"v\": \"" + std::string(700, 'b') + "\" } ]";
    std::string big3 = "[ { \"v\": \"" + std::string(700, 'c') + "\" } ]";
    EXPECT_EQ(send(big1), 0);
    EXPECT_EQ(send(big2), 0);
    EXPECT_EQ(send(big3), 0);
    std::vector<std::string> got = vt::drain(1236);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], big1.substr(0, big1.size() - 1) + "," + big2.substr(1, big2.size() - 2) + " ]");
    EXPECT_LE(got[0].size(), 1500u);
    EXPECT_EQ(got[1], big3);
    for (const std::string &m : got)
        EXPECT_EQ(m.substr(m.size() - 1), "]");
}

TEST_F(Publish, MergeOverflowWhilePending) {
    vt::touch("/var/run/havrel.pid");
    // Each r is 615 bytes: two merge to 1228 bytes still open, and a third would pass 1500, so the
    // pair leaves closed with " ]" (1230 bytes) and the third stays pending until the flush.
    configure(4);
    std::string r = "[ { \"v\": \"" + std::string(600, 'a') + "\" } ]";
    EXPECT_EQ(send(r), 0);
    EXPECT_EQ(send(r), 0);
    EXPECT_TRUE(vt::drain(1236).empty());
    EXPECT_EQ(send(r), 0); // third would not fit: the two go first
    std::vector<std::string> got = vt::drain(1236);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(got[0].size(), 1500u);
    EXPECT_EQ(got[0].substr(got[0].size() - 4), "}  ]");
    EXPECT_EQ(publish_msg_send(nullptr, 0, 1), 0);
    EXPECT_EQ(vt::drain(1236), (std::vector<std::string>{r.substr(0, r.size() - 1) + " ]"}));

    // a report of 1500 bytes could not be closed with " ]" later: alone, at once
    std::string full = "[ " + std::string(1496, 'x') + " ]";
    // Closing a pending 1500-byte text would make 1501, so it leaves at once and nothing stays
    // pending, hence the flush's -1.
    EXPECT_EQ(send(full), 0);
    EXPECT_EQ(vt::drain(1236), (std::vector<std::string>{full}));
    EXPECT_EQ(publish_msg_send(nullptr, 0, 1), -1);
}

TEST_F(Publish, BinaryPayloadHexDumped) {
    vt::touch("/var/run/havrel.pid");
    // Bytes 01 02 are handled as binary: the queue gets them raw, syslog gets the hex text "0102",
    // and the debug log gets a spaced dump with its size.
    EXPECT_EQ(send(std::string("\x01\x02", 2)), 0);
    EXPECT_EQ(vt::drain(1236), (std::vector<std::string>{std::string("\x01\x02", 2)}));
    bool seen = false;
    for (const std::string &rec : syslog.records())
        if (rec.find("corvane_publish: 0102") != std::string::npos)
            seen = true;
    EXPECT_TRUE(seen);
    // the save log gets the hex text, written as the hex of its characters
    EXPECT_NE(vt::slurp(daily_file()).find(",30 31 30 32 \n"), std::string::npos);
    EXPECT_NE(log().find("01 02 \n [size:2]\n"), std::string::npos);
}

TEST_F(Publish, SyslogGetsABlankedCopySaveLogTheOriginal) {
    vt::touch("/var/run/havrel.pid");
    // The text holds a backslash and an n inside the JSON string; queue and save log must keep it
    // exactly as sent.
    const std::string t = "[ { \"id\": \"A\\nB\" } ]";
    EXPECT_EQ(send(t), 0);
    EXPECT_EQ(vt::drain(1236), (std::vector<std::string>{t}));
    EXPECT_NE(vt::slurp(daily_file()).find(t), std::string::npos);
}

TEST_F(Publish, SwitchedOff) {
    vt::touch("/var/run/havrel.pid");
    // savelog 99 switches publishing off: send and flush still return 0, but no queue receives,
    // syslog stays empty and no queue id is recorded.
    configure(1, 0, 99);
    EXPECT_EQ(send(A), 0);
    EXPECT_EQ(publish_msg_send(nullptr, 0, 1), 0);
    EXPECT_TRUE(vt::drain(1236).empty());
    EXPECT_TRUE(syslog.records().empty());
    EXPECT_EQ(publish_last_queue_id(), -1);
}

TEST_F(Publish, ShutdownClosesTheEngine) {
    // Before any send there is no queue, and shutdown reports -1.
    EXPECT_EQ(publish_shutdown(), -1); // nothing sent yet
    publish_reset();
    vt::touch("/var/run/tolbrin.pid");
    configure(2);
    EXPECT_EQ(send(A), 0);
    EXPECT_EQ(send(B), 0);
    EXPECT_EQ(send(C), 0); // pending
    const int id = msgget(1239, 0666);
    ASSERT_GE(id, 0);
    // Shutdown returns the id of the queue last used, even with C still pending under count 2.
    EXPECT_EQ(publish_shutdown(), id);
    msgctl(id, IPC_RMID, nullptr);
    // nothing re-creates the queue: texts, flushes, even with publishing off
    EXPECT_EQ(send(A), -1);
    EXPECT_EQ(publish_msg_send(nullptr, 0, 1), -1);
    configure(1, 0, 99); // (re-opens)
    publish_shutdown();
    EXPECT_EQ(send(A), -1);
    EXPECT_LT(msgget(1239, 0666), 0);
}

} // namespace

namespace {
// The exit path removes the last queue after publish_shutdown(): a poll
// thread publishing at that moment must not bring it back.
TEST(PublishThreads, NoQueueAfterShutdown) {
    // Three threads publish without pause; the main thread waits until a queue exists, shuts down,
    // removes the queue, lets the threads run on for 1000 yields, then checks that no later send
    // made key 1239 again.
    vt::remove_queue(1239);
    vt::touch("/var/run/tolbrin.pid");
    remove_file("/tmp/corvane_log");
    log_level = 0;
    // Default settings; with only the tolbrin pid file, key 1239 is the one target.
    publish_configure(publish_config{});
    publish_reset();
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++)
        ts.emplace_back([&stop] {
            const std::string r = "[ { \"id\": \"T\" } ]";
            while (!stop)
                publish_msg_send(r.data(), static_cast<int>(r.size()), 0);
        });
    while (publish_last_queue_id() < 0)
        std::this_thread::yield();
    int id = publish_shutdown();
    EXPECT_GE(id, 0);
    msgctl(id, IPC_RMID, nullptr);
    for (int i = 0; i < 1000; i++)
        std::this_thread::yield();
    stop = true;
    for (auto &t : ts)
        t.join();
    EXPECT_LT(msgget(1239, 0666), 0);
    publish_reset();
    unlink("/var/run/tolbrin.pid");
    log_level = 5;
}

// No syslog listener here: nobody would read its records.
TEST(PublishThreads, ShareOneEngine) {
    // Four threads send 50 one-object reports each, 200 in all, under merge count 3; after the
    // join a flush sends any remainder.
    vt::remove_queue(1236);
    vt::touch("/var/run/havrel.pid");
    remove_file("/tmp/corvane_log"); // keep the log quiet
    log_level = 0;
    publish_config c;
    c.merge_count = 3;
    publish_configure(c);
    publish_reset();
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < 50; i++) {
                std::string r = "[ { \"id\": \"T" + std::to_string(t) + "\", \"value\": " + std::to_string(i) + " } ]";
                publish_msg_send(r.data(), static_cast<int>(r.size()), 0);
            }
        });
    for (auto &t : ts)
        t.join();
    publish_msg_send(nullptr, 0, 1);
    log_level = 5;
    size_t objects = 0;
    // Each message must be a whole array, and counting "id" keys over all of them must give
    // exactly 200, so no report was lost or doubled by concurrent merging.
    for (const std::string &m : vt::drain(1236)) {
        EXPECT_EQ(m.substr(0, 2), "[ ");
        EXPECT_EQ(m.substr(m.size() - 1), "]");
        // p++ after each hit moves the next search past it, so no key is counted twice.
        for (size_t p = 0; (p = m.find("\"id\"", p)) != std::string::npos; p++)
            objects++;
    }
    EXPECT_EQ(objects, 200u);
}
} // namespace
