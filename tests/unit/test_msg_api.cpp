// The local datagram message interface: record layout, one record per
// open, size limits and descriptor hygiene.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "commands/msg_api.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Opens a handle at the path msg_api_path gives for a number and closes it on destruction, so a
// failed check inside a test still releases the socket.
struct Participant {
    msg_api_handle h;
    explicit Participant(int number) {
        h.path = msg_api_path(number);
        EXPECT_EQ(msg_api_open(&h), 0) << h.path;
    }
    ~Participant() { msg_api_close(&h); }
};

// A plain socket bound where participant number listens, to see the wire.
int raw_listener(int number) {
    // Unlinks any leftover socket file first, since bind on an existing Unix socket path fails;
    // the zeroed address keeps sun_path terminated as long as the path fits.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = msg_api_path(number);
    unlink(p.c_str());
    memcpy(a.sun_path, p.c_str(), p.size());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

TEST(MsgApi, RecordOnTheWire) {
    int fd = raw_listener(21);
    Participant tx(22);
    // The send returns 1504 for a 5-byte text: every record has a fixed size, laid out as a 4-byte
    // id equal to the sender's descriptor, the text, then zero padding.
    EXPECT_EQ(msg_api_send(&tx.h, 21, "hello", 5), 1504);
    unsigned char buf[2000];
    ASSERT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), 1504);
    int32_t id;
    memcpy(&id, buf, 4);
    EXPECT_EQ(id, tx.h.fd);
    EXPECT_EQ(memcmp(buf + 4, "hello", 5), 0);
    // Offset 9 is 4 id bytes plus 5 text bytes; everything from there to the end must be zero.
    for (int i = 9; i < 1504; i++)
        ASSERT_EQ(buf[i], 0) << i;

    // Over the limit: refused, nothing sent.
    std::string big(1501, 'x');
    // 1501 bytes is over the text limit; the non-blocking recv returning -1 shows no datagram
    // reached the listener.
    EXPECT_EQ(msg_api_send(&tx.h, 21, big.data(), big.size()), -1);
    EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_DONTWAIT), -1);
    close(fd);
}

TEST(MsgApi, RoundTripPrintsAndClosesTheHandle) {
    Participant rx(31), tx(32);
    ASSERT_EQ(msg_api_send(&tx.h, 31, "first", 5), 1504);
    ASSERT_EQ(msg_api_send(&tx.h, 31, "second", 6), 1504);
    msg_api_record rec;
    CaptureStdout();
    // A receive reads one record, prints it and closes the handle's socket, which is why rx.h.fd
    // is -1 afterwards and the queued "second" record is lost with it.
    EXPECT_EQ(msg_api_recv(&rx.h, &rec), 0);
    EXPECT_EQ(GetCapturedStdout(), "id:" + std::to_string(tx.h.fd) + "\nmessage:first\n");
    EXPECT_EQ(rec.id, tx.h.fd);
    EXPECT_STREQ(rec.msg, "first");
    EXPECT_EQ(rx.h.fd, -1);

    // The second record went with the closed socket.
    ASSERT_EQ(msg_api_open(&rx.h), 0);
    ASSERT_EQ(msg_api_send(&tx.h, 31, "third", 5), 1504);
    CaptureStdout();
    EXPECT_EQ(msg_api_recv(&rx.h, &rec), 0);
    GetCapturedStdout();
    EXPECT_STREQ(rec.msg, "third");
}

TEST(MsgApi, FullMessageWithoutZeroIsNotReadPastItsEnd) {
    Participant rx(41), tx(42);
    // A text of exactly MSG_API_TEXT_MAX bytes leaves no room for a terminating zero in the
    // record, so printing must stop at the limit.
    std::string full(MSG_API_TEXT_MAX, 'm');
    ASSERT_EQ(msg_api_send(&tx.h, 41, full.data(), full.size()), 1504);
    msg_api_record rec;
    CaptureStdout();
    EXPECT_EQ(msg_api_recv(&rx.h, &rec), 0);
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("message:" + full + "\n"), std::string::npos);
    // Expected length: 3 for "id:", the id's digits, 1 newline, 8 for "message:", the text, 1
    // newline.
    EXPECT_EQ(out.size(), 3 + std::to_string(tx.h.fd).size() + 1 + 8 + full.size() + 1);
}

TEST(MsgApi, FailedReceivePrintsNothing) {
    msg_api_handle h; // never opened
    msg_api_record rec;
    CaptureStdout();
    EXPECT_EQ(msg_api_recv(&h, &rec), -1);
    EXPECT_EQ(GetCapturedStdout(), "");
    // A handle never opened still reports -1 in fd after the failed receive.
    EXPECT_EQ(h.fd, -1);

    // An empty datagram is no record either.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    Participant rx(51);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, "/tmp/.msg_api_51");
    // A zero-length datagram sent straight to participant 51's socket must be rejected with -1 and
    // print nothing.
    ASSERT_EQ(sendto(fd, "", 0, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    CaptureStdout();
    EXPECT_EQ(msg_api_recv(&rx.h, &rec), -1);
    EXPECT_EQ(GetCapturedStdout(), "");
    close(fd);
}

TEST(MsgApi, FailedOpenForgetsTheDescriptor) {
    // One path in a missing folder and one a byte longer than MSG_API_PATH_MAX; each open must
    // fail and leave fd at -1.
    for (const std::string &path : {std::string("/tmp/no/such/dir"), std::string(MSG_API_PATH_MAX + 1, 'p')}) {
        msg_api_handle h;
        h.path = path;
        EXPECT_EQ(msg_api_open(&h), -1) << path;
        EXPECT_EQ(h.fd, -1) << path;
        // The closed number is reused at once; closing the handle leaves it.
        int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
        msg_api_close(&h);
        EXPECT_NE(fcntl(other, F_GETFD), -1) << path;
        close(other);
    }
    // The longest path that fits binds.
    msg_api_handle h;
    // "/tmp/" is 5 characters, so the whole path is exactly MSG_API_PATH_MAX long.
    h.path = "/tmp/" + std::string(MSG_API_PATH_MAX - 5, 'q');
    EXPECT_EQ(msg_api_open(&h), 0);
    msg_api_close(&h);
    unlink(h.path.c_str());
}

// A missing receiver and a closed handle make send return -1, while a null handle returns 0; open
// and recv on null fail, close on null returns 0.
TEST(MsgApi, SendWithoutReceiverOrSocket) {
    Participant tx(61);
    unlink("/tmp/.msg_api_62");
    EXPECT_EQ(msg_api_send(&tx.h, 62, "x", 1), -1);
    msg_api_handle closed;
    EXPECT_EQ(msg_api_send(&closed, 61, "x", 1), -1);
    EXPECT_EQ(msg_api_send(nullptr, 61, "x", 1), 0);
    EXPECT_EQ(msg_api_open(nullptr), -1);
    EXPECT_EQ(msg_api_recv(nullptr, nullptr), -1);
    EXPECT_EQ(msg_api_close(nullptr), 0);
}

TEST(MsgApi, CloseTakesDescriptorZeroAndIsIdempotent) {
    // Standard input is saved and restored around the test, since descriptor 0 is replaced by a
    // socket.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(dup2(s, 0), 0);
    close(s);
    msg_api_handle h;
    h.fd = 0;
    // Descriptor 0 is a real socket here, so close must treat 0 as open and close it, then set -1
    // so a second close is a no-op.
    EXPECT_EQ(msg_api_close(&h), 0);
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    EXPECT_EQ(h.fd, -1);
    EXPECT_EQ(msg_api_close(&h), 0);
    EXPECT_EQ(h.fd, -1);
    dup2(saved, 0);
    close(saved);
}

} // namespace
