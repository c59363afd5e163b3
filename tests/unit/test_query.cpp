// Device queries over a socket pair with a scripted peer, the socket
// cache against real listeners, and preload decoding from cached data.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cmd_entry.h"
#include "core/containers.h"
#include "core/log.h"
#include "core/preload.h"
#include "core/query.h"
#include "core/sock_cache.h"
#include "tests/unit/test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One scripted exchange: read the request, wait, answer in chunks, then
// optionally close.
struct Script {
    // Brace lists in the tests give these four fields in this order: delay_ms, chunks, gap_ms,
    // close_after.
    int delay_ms = 0;
    std::vector<Bytes> chunks;
    int gap_ms = 0;
    bool close_after = false;
};

// Holds a connected socket pair: ours_ goes to the code under test, and theirs_ is driven by a
// thread that plays the script once.
class Peer {
  public:
    explicit Peer(Script s) : script_(std::move(s)) {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        ours_ = sv[0];
        theirs_ = sv[1];
        t_ = std::thread([this] { run(); });
    }
    // Joins before closing, so the script thread never writes to a closed descriptor; theirs_ is
    // already -1 when the script closed it.
    ~Peer() {
        t_.join();
        close(ours_);
        if (theirs_ >= 0) close(theirs_);
    }
    int fd() const { return ours_; }
    // Joining first makes req_ complete; the empty thread left in t_ keeps the destructor's join
    // valid, and a second call returns the same bytes.
    Bytes request() {
        t_.join();
        t_ = std::thread([] {});
        return req_;
    }

  private:
    void run() {
        pollfd p{theirs_, POLLIN, 0};
        // Waits up to 2 s for the request and keeps what a single recv returns; the answer follows
        // even when nothing arrived.
        if (poll(&p, 1, 2000) == 1) {
            uint8_t b[1500];
            ssize_t n = recv(theirs_, b, sizeof b, 0);
            if (n > 0) req_.assign(b, b + n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(script_.delay_ms));
        for (size_t i = 0; i < script_.chunks.size(); i++) {
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(script_.gap_ms));
            // MSG_NOSIGNAL keeps a send to a closed end from raising SIGPIPE in the test process.
            send(theirs_, script_.chunks[i].data(), script_.chunks[i].size(), MSG_NOSIGNAL);
        }
        // Closing gives the reader end of stream, which ends its wait before the time limit.
        if (script_.close_after) {
            close(theirs_);
            theirs_ = -1;
        }
    }
    Script script_;
    int ours_ = -1, theirs_ = -1;
    Bytes req_;
    std::thread t_;
};

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

struct Fixture : ::testing::Test {
    cmd_list list = cmd_list_new();
    void TearDown() override { cmd_list_free(list); }

    // Builds the read request for the type with unit 1, function fc, and start address and count
    // stored big-endian; e.g. address 102, count 1 gives data bytes 0x00 0x66 0x00 0x01.
    cmd_entry *add(int type, int fc, int addr, int count, int datatype = 1, const char *serial = "port1") {
        frame_block q{};
        if (type == TYPE_RTU) {
            q.rtu.addr = 1;
            q.rtu.funccode = uint8_t(fc);
            uint8_t d[4] = {uint8_t(addr >> 8), uint8_t(addr), uint8_t(count >> 8), uint8_t(count)};
            memcpy(q.rtu.data, d, 4);
            // 8 bytes: unit, function, four data bytes and two CRC bytes.
            q.rtu.length = 8;
        } else if (type == TYPE_TCP) {
            // MBAP length field 6 counts the unit, the function and four data bytes.
            q.tcp.length[1] = 6;
            q.tcp.unit_id = 1;
            q.tcp.funccode = uint8_t(fc);
            uint8_t d[4] = {uint8_t(addr >> 8), uint8_t(addr), uint8_t(count >> 8), uint8_t(count)};
            memcpy(q.tcp.data, d, 4);
        } else if (type == TYPE_ASCII) {
            q.ascii.start = ':';
            char buf[16];
            // Hex text "01", then two function digits, four address digits and four count digits;
            // function 3, address 0, count 1 gives "010300000001", cut into the ASCII frame's
            // fields.
            snprintf(buf, sizeof buf, "01%02X%04X%04X", fc & 0xFF, addr & 0xFFFF, count & 0xFFFF);
            memcpy(q.ascii.addr, buf, 2);
            memcpy(q.ascii.funccode, buf + 2, 2);
            memcpy(q.ascii.data, buf + 4, 8);
            q.ascii.length = 8;
            q.ascii.end[0] = '\r';
            q.ascii.end[1] = '\n';
        }
        cmd_entry *e = cmd_list_add(list, &q, nullptr, "E", "none", type, serial, "127.0.0.1", 502, "none", addr,
                                    count, 0, 0, datatype, 255, "1.0", -1, "off", "on", nullptr, "public", "public",
                                    0);
        EXPECT_NE(nullptr, e);
        return e;
    }
};

// Whole milliseconds on the steady clock since t0, used to prove that a call did not wait out its
// limit.
long ms_since(std::chrono::steady_clock::time_point t0) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// ------------------------------------------------------------- receive loops

TEST(RecvUntil, EndsAtEndOfStreamAndFullBufferWithoutWaitingForTheDeadline) {
    {
        // The peer sends "abc" and closes; the raw loop returns those 3 bytes at end of stream,
        // far inside its 3 s limit.
        Peer p({0, {text("abc")}, 0, true});
        send(p.fd(), "x", 1, 0);
        uint8_t b[100];
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(3, recv_until_raw(p.fd(), b, sizeof b, 3000));
        EXPECT_LT(ms_since(t0), 1500); // the closed peer ends the loop
    }
    {
        // A 4-byte buffer fills from the 10 bytes sent, and the loop returns 4 without waiting for
        // the deadline.
        Peer p({0, {text("0123456789")}, 0, false});
        uint8_t b[4];
        send(p.fd(), "x", 1, 0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(4, recv_until(p.fd(), b, 4, 0, 3000));
        EXPECT_LT(ms_since(t0), 1500);
    }
}

// A busy gateway can hold descriptors past FD_SETSIZE; the wait must
// still work there (and never write outside a fixed-size set).
TEST(RecvUntil, WorksOnADescriptorAboveTheSelectLimit) {
    // Raises the soft open-file limit above FD_SETSIZE + 100 when needed, skips when the hard
    // limit forbids it, and restores the old limits at the end.
    rlimit rl{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    const int high = FD_SETSIZE + 100;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= rlim_t(high)) GTEST_SKIP() << "descriptor limit too low";
    rlimit raised = rl;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur <= rlim_t(high)) raised.rlim_cur = rlim_t(high) + 1;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    Bytes ans = with_crc({1, 3, 2, 0x04, 0xD2});
    {
        Peer p({0, {ans}, 0, false});
        // dup2 puts the peer's socket at a number above FD_SETSIZE, where a fixed fd_set could not
        // hold it.
        ASSERT_EQ(high, dup2(p.fd(), high));
        send(high, "x", 1, 0);
        uint8_t b[100];
        // 7 bytes: unit, function, byte count 2, two data bytes and two CRC bytes.
        EXPECT_EQ(7, recv_until(high, b, sizeof b, RECV_STOP_RTU, 2000));
        EXPECT_EQ(0, memcmp(b, ans.data(), ans.size()));
        close(high);
    }
    setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(RecvUntil, RefusesMissingBufferAndBadSocket) {
    uint8_t b[4];
    // Descriptor 0, descriptor -1 and a null buffer are each refused with -1 before any wait.
    EXPECT_EQ(-1, recv_until(0, b, 4, 0, 10));
    EXPECT_EQ(-1, recv_until(-1, b, 4, 0, 10));
    EXPECT_EQ(-1, recv_until(5, nullptr, 4, 0, 10));
}

TEST(RecvUntil, RtuStopModeEndsOnceTheFrameIsComplete) {
    Bytes ans = with_crc({1, 3, 2, 0x04, 0xD2});
    // The answer is cut after 3 bytes with a 100 ms gap; RTU stop mode joins both parts and stops
    // at 7 bytes, once the frame is whole.
    Peer p({0, {Bytes(ans.begin(), ans.begin() + 3), Bytes(ans.begin() + 3, ans.end())}, 100, false});
    send(p.fd(), "x", 1, 0);
    uint8_t b[100];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(7, recv_until(p.fd(), b, sizeof b, RECV_STOP_RTU, 3000));
    EXPECT_LT(ms_since(t0), 1500);
}

// ------------------------------------------------------------------- RTU

TEST_F(Fixture, RtuAcceptedAnswerIsProcessed) {
    // One register at address 0; the answer's data 0x04D2 is 1234, shown as "1234" for data type
    // 1, and query_count rises from 0 to 1.
    cmd_entry *e = add(TYPE_RTU, 3, 0, 1);
    Peer p({0, {with_crc({1, 3, 2, 0x04, 0xD2})}, 0, false});
    EXPECT_EQ(0, query_rtu(e, p.fd(), 1000, 0));
    EXPECT_EQ((Bytes{1, 3, 0, 0, 0, 1, 0x84, 0x0A}), p.request());
    EXPECT_STREQ("1234", e->query_value);
    EXPECT_EQ(1, e->alive);
    EXPECT_EQ(1, e->query_count);
}

TEST_F(Fixture, RtuSplitAnswerIsJoined) {
    cmd_entry *e = add(TYPE_RTU, 3, 0, 1);
    Bytes a = with_crc({1, 3, 2, 0x04, 0xD2});
    // Cut after 2 bytes, with the second part 250 ms later, still inside the 1000 ms limit.
    Peer p({0, {Bytes(a.begin(), a.begin() + 2), Bytes(a.begin() + 2, a.end())}, 250, false});
    EXPECT_EQ(0, query_rtu(e, p.fd(), 1000, 0));
    EXPECT_STREQ("1234", e->query_value);
}

// Each failure leaves alive 0 and query_count 0. A silent peer gives "no response."; a peer that
// closes gives the same, but within 400 ms; an exception (function 0x83), a wrong unit or a byte
// count of 4 over two data bytes give "query fail.".
TEST_F(Fixture, RtuFailuresByKind) {
    struct Case {
        const char *what;
        Script script;
        const char *value;
        long max_ms;
    } cases[] = {
        {"silent", {0, {}, 0, false}, "no response.", 2000},
        {"closed", {0, {}, 0, true}, "no response.", 400},
        {"exception", {0, {with_crc({1, 0x83, 2})}, 0, false}, "query fail.", 2000},
        {"wrong unit", {0, {with_crc({2, 3, 2, 0x04, 0xD2})}, 0, false}, "query fail.", 2000},
        {"short count", {0, {with_crc({1, 3, 4, 0x04, 0xD2})}, 0, false}, "query fail.", 2000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        cmd_entry *e = add(TYPE_RTU, 3, 0, 1);
        // Set to 1 first, so the 0 checked afterwards shows the failure cleared it.
        e->alive = 1;
        Peer p(c.script);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, query_rtu(e, p.fd(), 300, 0));
        EXPECT_LT(ms_since(t0), c.max_ms);
        EXPECT_STREQ(c.value, e->query_value);
        EXPECT_EQ(0, e->alive);
        EXPECT_EQ(0, e->query_count);
    }
}

TEST_F(Fixture, PendingWriteIsSentOnceAndCleared) {
    cmd_entry *e = add(TYPE_RTU, 3, 0, 1);
    // Function 6 writing 7 to register 5; the first bytes the peer reads equal this frame, so the
    // write goes out in place of the read request, and write_pending is 0 afterwards.
    e->write_frame.rtu.addr = 1;
    e->write_frame.rtu.funccode = 6;
    uint8_t d[4] = {0, 5, 0, 7};
    memcpy(e->write_frame.rtu.data, d, 4);
    e->write_frame.rtu.length = 8;
    e->write_pending = 1;
    Bytes echo = with_crc({1, 6, 0, 5, 0, 7});
    Peer p({0, {echo}, 0, false});
    EXPECT_EQ(0, query_rtu(e, p.fd(), 500, 0));
    EXPECT_EQ(echo, p.request());
    EXPECT_EQ(0, e->write_pending);
}

// ------------------------------------------------------------- Modbus TCP

Bytes tcp_answer(uint8_t unit, Bytes pdu, uint16_t tid = 1) {
    // MBAP header: transaction id big-endian in bytes 0-1, protocol id 0 in 2-3, length in 4-5
    // counting the unit plus the PDU, unit in 6; PDU {3, 2, 0x04, 0xD2} gives length 5.
    Bytes b(7 + pdu.size(), 0);
    b[0] = uint8_t(tid >> 8);
    b[1] = uint8_t(tid);
    b[5] = uint8_t(pdu.size() + 1);
    b[6] = unit;
    for (size_t i = 0; i < pdu.size(); i++) b[7 + i] = pdu[i];
    return b;
}

TEST_F(Fixture, TcpAcceptedLateAndSplit) {
    struct Case {
        const char *what;
        Script script;
    } cases[] = {
        {"direct", {0, {tcp_answer(1, {3, 2, 0x04, 0xD2})}, 0, false}},
        {"late, second cycle", {300, {tcp_answer(1, {3, 2, 0x04, 0xD2})}, 0, false}},
        {"split", {0, {Bytes{0, 1, 0, 0, 0, 5, 1, 3}, Bytes{2, 0x04, 0xD2}}, 0, false}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        cmd_entry *e = add(TYPE_TCP, 3, 0, 1);
        // query_count 0x1233 makes the request's transaction id 0x1234.
        e->query_count = 0x1233;
        Peer p(c.script);
        EXPECT_EQ(0, query_tcp(e, p.fd(), 3000, 0));
        Bytes req = p.request();
        // 12 bytes: 7 header bytes, the function and four data bytes.
        ASSERT_EQ(12u, req.size());
        EXPECT_EQ(0x12, req[0]); // transaction id = query_count + 1
        EXPECT_EQ(0x34, req[1]);
        EXPECT_STREQ("1234", e->query_value);
    }
}

// A silent device leaves query_value at "0" and alive at 1, and the call ends within 1500 ms
// although its limit is 3000.
TEST_F(Fixture, TcpSilenceRecordsNothingAndTakesThreeShortCycles) {
    cmd_entry *e = add(TYPE_TCP, 3, 0, 1);
    e->alive = 1;
    Peer p({0, {}, 0, false});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, query_tcp(e, p.fd(), 3000, 0));
    EXPECT_LT(ms_since(t0), 1500);
    EXPECT_STREQ("0", e->query_value);
    EXPECT_EQ(1, e->alive);
}

// A device that does not answer: the line written after the send is in
// the log while the step still waits for the answer.
TEST_F(Fixture, SentLineIsOutWhileTheDeviceIsAwaited) {
    LogCapture cap;
    cmd_entry *e = add(TYPE_RTU, 3, 0, 1);
    // The device end stays silent; closing it once the line is seen ends
    // the step's wait well before its time-out.
    int sv[2];
    // The device end stays silent; closing it after the log line is seen ends the step's wait.
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    std::thread step([&] {
        query_rtu(e, sv[0], 10000, 0);
    });
    bool seen = false;
    auto t0 = std::chrono::steady_clock::now();
    while (!seen && ms_since(t0) < 8000) {
        // "send_size:8 ret:8" means all 8 bytes of the RTU request were written.
        seen = cap.text().find("[send_size:8 ret:8]") != std::string::npos;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const long waited = ms_since(t0);
    close(sv[1]);
    step.join();
    close(sv[0]);
    EXPECT_TRUE(seen) << "the send line is not out while the device is awaited";
    EXPECT_LT(waited, 8000);
}

TEST_F(Fixture, TcpRefusedAnswersAreDataErrors) {
    // The device keeps repeating its refused answer, so every attempt,
    // the last one included, receives it however late it runs.
    for (Bytes ans : {tcp_answer(1, {0x83, 2}), tcp_answer(9, {3, 2, 0x04, 0xD2})}) {
        cmd_entry *e = add(TYPE_TCP, 3, 0, 1);
        Peer p({0, std::vector<Bytes>(50, ans), 20, false});
        EXPECT_NE(0, query_tcp(e, p.fd(), 100, 0));
        EXPECT_STREQ("query fail.", e->query_value);
        EXPECT_EQ(0, e->alive);
    }
}

// ----------------------------------------------------------- Modbus ASCII

TEST_F(Fixture, AsciiAcceptedAndRefused) {
    cmd_entry *e = add(TYPE_ASCII, 3, 0, 1);
    // Unit 01, function 03, byte count 02, data 04D2, then the LRC and CR LF; the value is again
    // 1234.
    Peer ok({0, {text(":01030204D224\r\n")}, 0, false});
    EXPECT_EQ(0, query_ascii(e, ok.fd(), 200, 0));
    EXPECT_EQ(text(":010300000001FB\r\n"), ok.request());
    EXPECT_STREQ("1234", e->query_value);

    cmd_entry *bad = add(TYPE_ASCII, 3, 0, 1);
    // The peer sends one refusal and then stays silent for the later attempts.
    Peer ex({0, {text(":018302\r\n")}, 0, false});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(0, query_ascii(bad, ex.fd(), 100, 0));
    // The whole refused frame ends the first attempt; two silent attempts
    // and two pauses follow.
    EXPECT_GE(ms_since(t0), 350);
    // The last attempt heard nothing, so the failure is a missing answer.
    EXPECT_STREQ("no response.", bad->query_value);
    EXPECT_EQ(0, bad->alive);
}

// complete() needs a ':' with a CR LF after it; a CR LF before the first ':' does not count, and
// text with no ':' never completes.
TEST(AsciiBackend, CompleteOnceTheTextHoldsAWholeFrame) {
    struct Case {
        const char *text;
        bool complete;
    } cases[] = {
        {"", false},
        {":01030204D2", false},
        {":01030204D224\r", false},
        {":01030204D224\r\n", true},
        {"\r\n:0103", false},          // line end before the frame starts
        {"xx:01030204D224\r\n", true},  // noise ahead is the validator's to refuse
        {":\r\n", true},
        {"01030204D224\r\n", false},    // no start character
    };
    for (const Case &c : cases) {
        const std::string t = c.text;
        EXPECT_EQ(c.complete, ascii_backend.complete(reinterpret_cast<const uint8_t *>(t.data()), int(t.size())))
            << t;
    }
}

// An answer that arrives at once is read at once, also when it comes in
// parts; before, every reading waited out the whole time-out.
TEST_F(Fixture, AsciiAnswerEndsTheAttemptWithoutWaitingForTheTimeOut) {
    for (int parts : {1, 2}) {
        cmd_entry *e = add(TYPE_ASCII, 3, 0, 1);
        const std::string ans = ":01030204D224\r\n";
        Script s{0, {text(ans)}, 0, false};
        // Two parts: the first 6 characters, then the rest 50 ms later; each run must end well
        // before the 3000 ms limit.
        if (parts == 2) s = {0, {text(ans.substr(0, 6)), text(ans.substr(6))}, 50, false};
        Peer p(s);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(0, query_ascii(e, p.fd(), 3000, 0));
        EXPECT_LT(ms_since(t0), 1500) << parts;
        EXPECT_STREQ("1234", e->query_value);
    }
}

// ---------------------------------------------------------------- raw TCP

TEST_F(Fixture, RawSendsPendingBytesAndProcessesTheText) {
    // A raw entry with function 0, data type 0 and "remote"; set_query_raw holds the bytes to
    // send, and the answer's text is stored without its trailing newline.
    cmd_entry *e = add(TYPE_RAW, 0, 0, 1, 0, "remote");
    const uint8_t cmd[] = {'R', 'D', '\n'};
    set_query_raw(e, cmd, 3);
    Peer p({0, {text("42\n")}, 0, true});
    EXPECT_EQ(0, query_raw_tcp(e, p.fd(), 200, 0));
    EXPECT_EQ(text("RD\n"), p.request());
    EXPECT_EQ(0, e->query_raw_len); // sent bytes are no longer pending
    EXPECT_STREQ("42", e->query_value);

    // No pending bytes and a silent peer: -1 by the 50 ms limit and alive 0.
    cmd_entry *quiet = add(TYPE_RAW, 0, 0, 1, 0, "remote");
    Peer q({0, {}, 0, false});
    EXPECT_EQ(-1, query_raw_tcp(quiet, q.fd(), 50, 0)); // nothing sent, nothing received
    EXPECT_EQ(0, quiet->alive);
}

// ------------------------------------------------------------ socket cache

struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        // Listens on a free loopback port until destruction, so the cache has something to connect
        // to.
        fd = bind_loopback(SOCK_STREAM, &port);
        listen(fd, 8);
    }
    ~Listener() { close(fd); }
};

TEST(SockCache, SharesOneConnectionPerAddressAndPortAndReconnectsAfterClose) {
    Listener a, b;
    sock_entry *cache = sock_list_new();
    // The same address and port return the same entry; another port returns another entry with its
    // own descriptor.
    sock_entry *s1 = sock_entry_get(cache, "127.0.0.1", a.port);
    ASSERT_NE(nullptr, s1);
    EXPECT_GT(s1->fd, 0);
    EXPECT_EQ(s1, sock_entry_get(cache, "127.0.0.1", a.port));
    sock_entry *s2 = sock_entry_get(cache, "127.0.0.1", b.port);
    ASSERT_NE(nullptr, s2);
    EXPECT_NE(s1, s2);
    EXPECT_NE(s1->fd, s2->fd);

    int old = s1->fd;
    // After a close the fd is -1, and the next get reconnects within the same entry.
    sock_entry_close(s1);
    EXPECT_EQ(-1, s1->fd);
    sock_entry *again = sock_entry_get(cache, "127.0.0.1", a.port);
    ASSERT_EQ(s1, again);
    EXPECT_GT(again->fd, 0);
    (void)old;
    sock_list_free(cache);
}

TEST(SockCache, RefusedAndBadAddressesGiveNoConnection) {
    sock_entry *cache = sock_list_new();
    int port;
    {
        // The listener closes at the end of the block, so its port refuses connections.
        Listener gone;
        port = gone.port;
    }
    EXPECT_EQ(nullptr, sock_entry_get(cache, "127.0.0.1", port));
    sock_entry *kept = sock_list_find(cache, "127.0.0.1", port);
    // The failed entry stays in the cache with a descriptor of 0 or less.
    ASSERT_NE(nullptr, kept); // the entry stays with its failed descriptor
    EXPECT_LE(kept->fd, 0);
    // connect_server refuses a name, trailing junk, an empty text, an octet above 255 and a null
    // address, each with -1.
    for (const char *bad : {"localhost", "127.0.0.1x", "", "999.1.1.1"})
        EXPECT_EQ(-1, connect_server(-1, bad, port)) << bad;
    EXPECT_EQ(-1, connect_server(-1, nullptr, port));
    EXPECT_EQ(7, connect_server(7, "127.0.0.1", port)); // an open descriptor is kept
    sock_list_free(cache);
}

// ---------------------------------------------------------------- preload

struct PreloadCase : Fixture {
    cmd_entry *src = nullptr;
    // Makes the source entry whose stored answer (query_raw) preload entries read: 16 items from
    // addr, alive and answered once.
    void make_source(int type, int addr, const Bytes &cache) {
        src = add(type, 3, addr, 16);
        set_query_raw(src, cache.data(), int(cache.size()));
        src->query_count = 1;
        src->alive = 1;
    }
};

TEST_F(PreloadCase, BitOfTheSecondCachedByte) {
    for (int type : {TYPE_RTU, TYPE_TCP}) {
        // Cached data bytes 00 04 00 from address 0; coil 10 is bit 10 % 8 = 2 of byte 10 / 8 = 1,
        // and 0x04 has bit 2 set, hence "1"; the request frame stays unchanged.
        make_source(type, 0, {0x00, 0x04, 0x00});
        cmd_entry *e = add(type, 1, 10, 1, 1);
        e->preload = src;
        frame_block before = e->query_frame;
        int r = query_preload(e, *modbus_backend_of(type), 0);
        EXPECT_EQ(0, r) << type;
        EXPECT_STREQ("1", e->query_value) << type;
        EXPECT_EQ(0, memcmp(&before, &e->query_frame, sizeof before));
    }
    // ASCII caches hex text from the byte-count pair on. The answer built
    // for more coils is longer than the request: all of it must be hex.
    for (int coils : {1, 5, 8, 100}) {
        // "03" is the byte count and "000400" the same three data bytes as text, so coil 10 again
        // reads 1 for every coil count tried.
        make_source(TYPE_ASCII, 0, text("03000400"));
        cmd_entry *e = add(TYPE_ASCII, 1, 10, coils, 1);
        e->preload = src;
        EXPECT_EQ(0, query_preload(e, ascii_backend, 0)) << coils;
        EXPECT_EQ(1, e->alive) << coils;
        EXPECT_STREQ("1", e->query_value) << coils;
    }
}

TEST_F(PreloadCase, RegistersAtTheirOffset) {
    // Four registers from address 100: 0x0001, 0x0002, 0x04D2, 0x162E; address 102 is offset 2,
    // bytes 4-5, which read 1234.
    Bytes regs = {0, 1, 0, 2, 0x04, 0xD2, 0x16, 0x2E};
    for (int type : {TYPE_RTU, TYPE_TCP}) {
        make_source(type, 100, regs);
        cmd_entry *e = add(type, 3, 102, 1, 1);
        e->preload = src;
        int r = query_preload(e, *modbus_backend_of(type), 0);
        EXPECT_EQ(0, r);
        EXPECT_STREQ("1234", e->query_value);
    }
    // Byte count 08, then the same eight bytes as hex text.
    make_source(TYPE_ASCII, 100, text("080001000204D2162E"));
    cmd_entry *e = add(TYPE_ASCII, 3, 102, 1, 1);
    e->preload = src;
    EXPECT_EQ(0, query_preload(e, ascii_backend, 0));
    EXPECT_STREQ("1234", e->query_value);
}

// The source holds four registers (8 bytes, 64 bits) from address 100, so address 98, registers
// 103-104, coil 180 (offset 80), the 0x7FFFFFF0 address, a count of 100000, a missing cache and a
// dead source each give -1 and leave the value "0".
TEST_F(PreloadCase, RefusesDataOutsideTheCacheOrNoGoodAnswer) {
    struct Case {
        const char *what;
        int addr, count, fc;
        bool no_cache, not_alive;
    } cases[] = {
        {"before the block", 98, 1, 3, false, false},
        {"past the cache", 103, 2, 3, false, false},
        {"bit past the cache", 100 + 80, 1, 1, false, false},
        {"far past (overflow)", 0x7FFFFFF0, 1, 3, false, false},
        {"huge count", 100, 100000, 3, false, false},
        {"no cache", 100, 1, 3, true, false},
        {"preload not alive", 100, 1, 3, false, true},
    };
    for (int type : {TYPE_RTU, TYPE_ASCII, TYPE_TCP}) {
        for (auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " type " + std::to_string(type));
            make_source(type, 100, type == TYPE_ASCII ? text("080001000204D2162E") : Bytes{0, 1, 0, 2, 4, 5, 6, 7});
            if (c.no_cache) {
                free(src->query_raw);
                src->query_raw = nullptr;
                src->query_raw_len = 0;
            }
            if (c.not_alive) src->alive = 0;
            cmd_entry *e = add(type, c.fc, c.addr, c.count, 1);
            e->preload = src;
            int r = query_preload(e, *modbus_backend_of(type), 0);
            EXPECT_EQ(-1, r);
            EXPECT_STREQ("0", e->query_value);
            if (c.not_alive) {
                EXPECT_EQ(0, e->alive);
            }
        }
    }
    // An entry with no preload source, and a null entry, also give -1.
    cmd_entry *lone = add(TYPE_RTU, 3, 0, 1);
    EXPECT_EQ(-1, query_preload(lone, rtu_backend, 0));
    EXPECT_EQ(-1, query_preload(nullptr, rtu_backend, 0));
}

} // namespace
