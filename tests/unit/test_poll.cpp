// The poll thread's walk: order, triggers, retry policies, reloads,
// failure reports and removal of end-points while the walk runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/corvane/channel.h"
#include "agents/corvane/poll.h"
#include "core/cmd_entry.h"
#include "core/log.h"
#include "core/query.h"
#include "tests/unit/test_util.h"

namespace {

int closed_port() {
    int port;
    int fd = bind_loopback(SOCK_STREAM, &port);
    if (fd >= 0)
        close(fd);
    return port;
}

// The walk's clock in these tests: it moves only when a test moves it.
int64_t walk_now_ms = 1000000;
int64_t walk_clock() { return walk_now_ms; }

struct Walk : ::testing::Test {
    parm *ch = nullptr;
    poll_state st;
    int dead_port = closed_port();

    void SetUp() override {
        log_level = 0;
        poll_settings = poll_config{};
        poll_settings.interval = 0;
        poll_settings.waittime = 0;
        poll_settings.timeout = 500;
        reload_mask = 0;
        ASSERT_EQ(1, channels_setup(0, nullptr, nullptr, false));
        ch = &channels[0];
    }
    void TearDown() override {
        poll_state_release(&st);
        channels_teardown();
    }

    void start(poll_clock clock = walk_clock) {
        poll_state_init(&st, ch, clock);
        st.due_ms = 0;
    }

    cmd_entry *meta(const char *name, const char *onoff = "on", int origin = 0) {
        frame_block q{};
        return cmd_list_add(ch->poll_list, &q, nullptr, name, "none", TYPE_META, "remote", "0.0.0.0", 0, "none", 0,
                            0, 0, 0, 105, 255, "1.0", -1, "off", onoff, name, "public", "public", origin);
    }
    // A TCP device that refuses every connection.
    cmd_entry *dead(const char *name) {
        frame_block q{};
        q.tcp.length[1] = 6;
        q.tcp.unit_id = 1;
        q.tcp.funccode = 3;
        q.tcp.data[3] = 1;
        return cmd_list_add(ch->poll_list, &q, nullptr, name, "none", TYPE_TCP, "remote", "127.0.0.1", dead_port,
                            "none", 0, 1, 0, 0, 1, 255, "1.0", -1, "off", "on", nullptr, "public", "public", 0);
    }

    cmd_entry *ble(const char *name) {
        frame_block q{};
        return cmd_list_add(ch->poll_list, &q, nullptr, name, "none", TYPE_BLE, "remote", "00:11:22:33:44:55", 0,
                            "none", 0, 0, 0, 0, 100, 255, "1.0", -1, "off", "on", nullptr, "public", "public", 0);
    }

    // Loops until one end-point was polled, a millisecond passing after
    // each loop without a step; its name.
    std::string step() {
        for (int i = 0; i < 2000; i++) {
            poll_outcome o = poll_loop_once(&st);
            if (o == POLL_STEPPED) return st.last ? st.last->fieldname : "(removed)";
            if (o == POLL_RELOADED) return "(reload)";
            walk_now_ms++;
        }
        return "(none)";
    }
    std::string steps(int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += (i ? " " : "") + step();
        return s;
    }
};

TEST_F(Walk, EnabledEntriesInListOrderDisabledOnesSkipped) {
    meta("A");
    meta("B", "off");
    meta("C");
    start();
    uint32_t before = poll_counter.load();
    EXPECT_EQ("A C A C", steps(4));
    EXPECT_EQ(before + 4, poll_counter.load());
    EXPECT_STREQ("A", cmd_list_find(ch->poll_list, "A")->query_value);
}

// A run of disabled entries is passed in one wait as long as one paced
// loop per entry; a loop that comes sooner (a command woke the thread)
// finds the cursor where those loops would be, so an entry of the run
// switched on meanwhile is still polled in this round.
TEST_F(Walk, RunOfDisabledEntriesPassedInOneWaitAsPacedLoopsWould) {
    poll_settings.waittime = 1; // the 3 ms pace
    ASSERT_EQ(3, poll_pause_before_ms(poll_settings));
    enum { RUN = 40 }; // D last: 120 ms of loops
    meta("A");
    std::vector<std::string> names;
    for (int i = 0; i + 1 < RUN; i++) names.push_back("x" + std::to_string(i));
    for (const std::string &n : names) meta(n.c_str(), "off");
    cmd_entry *d = meta("D", "off");
    meta("G");
    start();
    EXPECT_EQ("A", step());
    auto run_ahead = [&] {
        walk_now_ms += 3; // past A's due time
        ASSERT_EQ(POLL_IDLE, poll_loop_once(&st));
        ASSERT_STREQ("G", st.cursor->fieldname);
        EXPECT_EQ(walk_now_ms + RUN * 3, st.idle_until_ms);
    };
    run_ahead();
    set_onoff(d, "on");
    EXPECT_EQ("D G A", steps(3));
    // Left to wait, the run counts as passed.
    set_onoff(d, "off");
    run_ahead();
    walk_now_ms = st.idle_until_ms;
    EXPECT_EQ(POLL_STEPPED, poll_loop_once(&st));
    ASSERT_TRUE(st.last);
    EXPECT_STREQ("G", st.last->fieldname);
}

TEST_F(Walk, EmptyListTakesNoStep) {
    start();
    for (int i = 0; i < 50; i++) EXPECT_NE(POLL_STEPPED, poll_loop_once(&st));
    EXPECT_EQ(ch->poll_list, st.cursor);
}

TEST_F(Walk, TriggeredEntryGoesFirstEvenWhenDisabledThenTheWalkResumes) {
    meta("A");
    cmd_entry *b = meta("B", "off");
    meta("C");
    start();
    EXPECT_EQ("A", step());
    trigger_queue_push(ch->trigger_queue, b);
    trigger_queue_push(ch->trigger_queue, b);
    EXPECT_EQ("B B C A", steps(4));
}

// The walk position kept over a trigger run may sit past every enabled
// entry: the partial round that follows its return steps nothing, and must
// not stop the walk as a whole round without a step would.
TEST_F(Walk, TriggerOnTheLastEntryKeepsTheWalkGoing) {
    meta("A");
    cmd_entry *b = meta("B", "off");
    start();
    EXPECT_EQ("A", step());
    trigger_queue_push(ch->trigger_queue, b);
    EXPECT_EQ("B A A", steps(3));
}

TEST_F(Walk, RetryPolicies) {
    struct Case {
        int retry;
        const char *want;
    } cases[] = {
        {-1, "F F F F F"},
        {0, "F G F G F"},
        {3, "F F F G F F F G"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.retry);
        cmd_list_purge(ch->poll_list);
        poll_state_release(&st);
        poll_settings.retry = c.retry;
        dead("F");
        meta("G");
        start();
        int n = int(std::count(c.want, c.want + strlen(c.want), ' ')) + 1;
        EXPECT_EQ(c.want, steps(n));
    }
}

TEST_F(Walk, FailedStepIsReportedOnTheEntry) {
    cmd_entry *f = dead("F");
    f->alive = 1;
    start();
    EXPECT_EQ("F", step());
    EXPECT_STREQ("query fail.", f->query_value);
    EXPECT_EQ(0, f->alive);
    EXPECT_EQ(1, f->fail_count);

    // Output kind 5 with retry -1 marks the value NaN and publishes nothing.
    poll_settings.output_kind = 5;
    poll_settings.retry = -1;
    EXPECT_EQ("F", step());
    EXPECT_STREQ("NaN", f->query_value);
    EXPECT_EQ(2, f->fail_count);
}

TEST_F(Walk, ReloadBitRestartsTheWalkFromTheTop) {
    meta("A");
    meta("B");
    start();
    EXPECT_EQ("A", step());
    reload_mask.fetch_or(1u);
    EXPECT_EQ("(reload)", step());
    EXPECT_EQ(0u, reload_mask.load());
    EXPECT_EQ("A B", steps(2));
}

TEST_F(Walk, NullTextsDoNotBreakAStep) {
    cmd_entry *m = meta("M");
    free(m->fieldvalue);
    m->fieldvalue = nullptr;
    frame_block q{};
    cmd_entry *c = cmd_list_add(ch->poll_list, &q, nullptr, "C", "none", TYPE_CUST, "remote", "0.0.0.0", 0, "none",
                                0, 0, 0, 0, 0, 255, "1.0", -1, "off", "on", nullptr, "public", "public", 0);
    ASSERT_EQ(nullptr, c->cust_cmd);
    start();
    EXPECT_EQ("M C", steps(2));
    EXPECT_EQ(0, c->alive);
}

// A program that skips BLE end-points passes over them like disabled
// ones, whatever the retry policy; one that writes them polls and reports.
TEST_F(Walk, BleEndpointsSkippedUnderEveryRetryPolicy) {
    struct Case {
        bool skip;
        int retry;
        const char *want;
    } cases[] = {
        {true, -1, "A A A A"},
        {true, 0, "A A A A"},
        {true, 3, "A A A A"},
        {false, 0, "B A B A"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.skip) + " " + std::to_string(c.retry));
        cmd_list_purge(ch->poll_list);
        poll_state_release(&st);
        poll_settings.retry = c.retry;
        poll_settings.variant.skip_ble = c.skip;
        cmd_entry *b = ble("B");
        meta("A");
        start();
        EXPECT_EQ(c.want, steps(4));
        // A command naming it queues it: still nothing is polled.
        trigger_queue_push(ch->trigger_queue, b);
        EXPECT_EQ(c.skip ? "A" : "B", step());
        if (c.skip) {
            EXPECT_EQ(0, b->alive);
            EXPECT_EQ(0, b->fail_count);
        } else {
            EXPECT_STREQ("query fail.", b->query_value);
            EXPECT_EQ(3, b->fail_count);
        }
    }
}

TEST_F(Walk, FailedKind5StepKeepsItsTextWhenTheProgramSaysSo) {
    cmd_entry *f = dead("F");
    poll_settings.output_kind = 5;
    poll_settings.retry = -1;
    poll_settings.variant.kind5_nan = false;
    start();
    EXPECT_EQ("F", step());
    EXPECT_STREQ("query fail.", f->query_value);
    EXPECT_EQ(1, f->fail_count);
}

TEST(PollPauses, AroundOneLoop) {
    struct Case {
        bool only_with_wait;
        int waittime;
        poll_outcome done;
        int before, after;
    } cases[] = {
        {false, 0, POLL_STEPPED, 3, 0},    // the 3 ms pause always
        {false, 0, POLL_IDLE, 3, 0},
        {false, 0, POLL_RELOADED, 3, 5000},
        {true, 50, POLL_IDLE, 3, 0},       // positive wait time: as above
        {true, 0, POLL_STEPPED, 0, 0},     // due steps run back to back
        {true, 0, POLL_IDLE, 0, 1},        // nothing due: never spin on the locks
        {true, -5, POLL_IDLE, 0, 1},
        {true, 0, POLL_RELOADED, 0, 5000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.only_with_wait) + " " + std::to_string(c.waittime) + " " +
                     std::to_string(c.done));
        poll_config cfg;
        cfg.waittime = c.waittime;
        cfg.variant.pause_only_with_wait = c.only_with_wait;
        EXPECT_EQ(c.before, poll_pause_before_ms(cfg));
        EXPECT_EQ(c.after, poll_pause_after_ms(cfg, c.done));
    }
}

// A purge under the poll mutex while the walk runs in its own thread: the
// cursor, the saved cursor and queued triggers must never keep a removed
// entry (ASan and TSan builds catch a stale use).
TEST_F(Walk, PurgeWhileTheThreadWalks) {
    meta("keep", "on", ORIGIN_BUILTIN);
    start(mono_ms);
    std::atomic<bool> stop{false};
    std::thread walker([&] {
        while (!stop.load()) {
            poll_loop_once(&st);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 300; round++) {
        {
            std::lock_guard<std::mutex> g(poll_mutex[0]);
            for (int i = 0; i < 5; i++) {
                cmd_entry *e = meta(("tmp" + std::to_string(i)).c_str(), i % 2 ? "on" : "off");
                if (i % 2 == 0) trigger_queue_push(ch->trigger_queue, e);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::lock_guard<std::mutex> g(poll_mutex[0]);
        cmd_list_purge(ch->poll_list);
        EXPECT_EQ(nullptr, trigger_queue_first(ch->trigger_queue));
        EXPECT_TRUE(st.cursor == nullptr || st.cursor == ch->poll_list || st.cursor->origin == ORIGIN_BUILTIN);
        EXPECT_TRUE(st.saved == nullptr || st.saved == ch->poll_list || st.saved->origin == ORIGIN_BUILTIN);
    }
    stop = true;
    walker.join();
    EXPECT_GT(poll_counter.load(), 0u);
}

} // namespace

// The idle wait ends at its time, at a wake rung while it waits, and at
// once for a wake rung before it began; a wake of another channel does not
// end it.
TEST(IdleWait, EndsAtItsTimeOrAtAWake) {
    const int ch = CHANNEL_MAX - 1;
    uint64_t seen = 0;
    poll_idle_wait(ch, &seen, 0); // takes the current count
    int64_t t0 = mono_ms();
    EXPECT_FALSE(poll_idle_wait(ch, &seen, t0 + 30));
    EXPECT_GE(mono_ms(), t0 + 30);

    poll_wake(ch);
    t0 = mono_ms();
    EXPECT_TRUE(poll_idle_wait(ch, &seen, t0 + 10000));
    EXPECT_LT(mono_ms(), t0 + 5000);
    EXPECT_FALSE(poll_idle_wait(ch, &seen, mono_ms())); // the wake was taken

    std::atomic<bool> woke_other{false};
    std::thread ringer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        poll_wake(0);
        woke_other = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        poll_wake(-1);
    });
    t0 = mono_ms();
    EXPECT_TRUE(poll_idle_wait(ch, &seen, -1)); // no time limit: the wake ends it
    EXPECT_TRUE(woke_other.load());
    EXPECT_LT(mono_ms(), t0 + 5000);
    ringer.join();
}

namespace {

// True once thread tid sleeps on a futex (the condition variable's wait:
// nothing else in the waiter can block), within 10 s.
bool asleep_on_futex(pid_t tid) {
    for (int i = 0; i < 1000; i++) {
        if (task_sleeps_in(tid, "futex")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One channel's wait, in a thread of its own, with a long time limit.
struct Waiter {
    int channel, limit_ms;
    uint64_t seen = 0;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    bool woken = false;
    int64_t limit = 0, ended = 0;
    std::thread t;

    Waiter(int c, int wait_ms) : channel(c), limit_ms(wait_ms) {
        poll_idle_wait(channel, &seen, 0); // wakes rung before do not count
        t = std::thread([this] {
            tid = gettid();
            limit = mono_ms() + limit_ms;
            woken = poll_idle_wait(channel, &seen, limit);
            ended = mono_ms();
            done = true;
        });
    }
    ~Waiter() {
        if (t.joinable()) t.join();
    }
    bool asleep() {
        while (!tid.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return asleep_on_futex(tid.load());
    }
    // Woken before its limit: ended by a wake, not by the time.
    bool woken_by_a_wake() {
        t.join();
        return woken && ended < limit;
    }
};

} // namespace

// A wake of one channel, rung while that channel's thread sleeps, ends its
// wait; it neither rings nor ends the wait of any other channel. The
// program wakes every channel at once, so only these single wakes show a
// wake rung for one channel reaching another.
TEST(IdleWait, AWakeEndsTheWaitOfItsOwnChannelAlone) {
    for (int c = 0; c < CHANNEL_MAX; c++) {
        const int other = (c + 1) % CHANNEL_MAX;
        // The other outlasts the first's limit: when a wrong wake leaves
        // the first to sleep to its limit, the other is still waiting.
        Waiter own(c, 10000), next(other, 20000);
        ASSERT_TRUE(own.asleep()) << c;
        ASSERT_TRUE(next.asleep()) << other;
        uint64_t other_seen = 0;
        poll_idle_wait(other, &other_seen, 0);

        poll_wake(c);
        EXPECT_TRUE(own.woken_by_a_wake()) << "channel " << c << " slept through its own wake";
        EXPECT_FALSE(poll_idle_wait(other, &other_seen, 0)) << "a wake of " << c << " rang " << other;
        EXPECT_FALSE(next.done.load()) << "a wake of " << c << " ended the wait of " << other;

        poll_wake(other);
        EXPECT_TRUE(next.woken_by_a_wake()) << other;
    }
}
