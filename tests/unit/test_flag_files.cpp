// Flag files at SIGUSR1 and the queue overflow check, called directly.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <string>

#include "agents/corvane/channel.h"
#include "agents/corvane/receiver.h"
#include "agents/corvane/signals.h"
#include "core/log.h"
#include "tests/unit/test_util.h"

namespace {

// Each test starts and ends with the pause gate open, because the gate is state shared by the
// whole process: a test that stops while it is closed would hand a closed gate to the next test.
// TearDown also removes the level file, since the Level test keeps it on purpose.
class FlagFiles : public ::testing::Test {
  public:
    void SetUp() override { pause_gate_open(); }
    void TearDown() override {
        unlink("/tmp/corvane_level");
        pause_gate_open();
    }
    // Collects the log output for as long as the fixture lives; Level and InboxOverflow read it
    // back through text() and reset it with clear().
    LogCapture log;
};

TEST_F(FlagFiles, LockAndUnlock) {
    put_file("/tmp/corvane_lock", "");
    handle_flag_files();
    EXPECT_TRUE(pause_gate_is_closed());
    EXPECT_NE(access("/tmp/corvane_lock", F_OK), 0);
    put_file("/tmp/corvane_lock", "");
    handle_flag_files(); // twice: still one closed gate
    put_file("/tmp/corvane_unlock", "");
    handle_flag_files();
    EXPECT_FALSE(pause_gate_is_closed());

    put_file("/tmp/corvane_lock", "");
    put_file("/tmp/corvane_unlock", "");
    handle_flag_files(); // both at once: open, both gone
    EXPECT_FALSE(pause_gate_is_closed());
    EXPECT_NE(access("/tmp/corvane_lock", F_OK), 0);
    EXPECT_NE(access("/tmp/corvane_unlock", F_OK), 0);
}

TEST_F(FlagFiles, Level) {
    put_file("/tmp/corvane_level", "3\n");
    handle_flag_files();
    EXPECT_EQ(log_level.load(), 3);
    EXPECT_EQ(access("/tmp/corvane_level", F_OK), 0); // kept
    EXPECT_NE(log.text().find("change level:3\n"), std::string::npos);

    log.clear();
    put_file("/tmp/corvane_level", "0");
    handle_flag_files();
    EXPECT_EQ(log_level.load(), 0);
    EXPECT_EQ(log.text(), ""); // below its own threshold

    put_file("/tmp/corvane_level", "");
    handle_flag_files(); // nothing read: unchanged
    EXPECT_EQ(log_level.load(), 0);
}

// The queue under key 1235 is filled first with 50 messages, then with 51. Only the 51 run expects
// the clean flag to remove the queue and drop the receiver's inbox id, so 50 queued messages are
// left alone.
TEST_F(FlagFiles, InboxOverflow) {
    for (int count : {50, 51}) {
        int id = msgget(1235, IPC_CREAT | 0666);
        ASSERT_GE(id, 0);
        // Calling the receiver first makes it open its inbox, so the next line can compare its id
        // with the one msgget returned.
        EXPECT_LT(receive_cmd_queue(), 1); // the receiver opens it: nothing to take yet
        ASSERT_EQ(receiver_inbox_id(), id);
        struct {
            long mtype;
            char text[4];
        } m = {1, "cmd"};
        for (int i = 0; i < count; i++)
            ASSERT_EQ(msgsnd(id, &m, 3, IPC_NOWAIT), 0);
        put_file("/tmp/corvane_cleanmsq", "");
        handle_flag_files();
        EXPECT_NE(access("/tmp/corvane_cleanmsq", F_OK), 0);
        bool removed = msgget(1235, 0666) < 0;
        EXPECT_EQ(removed, count > 50) << count;
        EXPECT_EQ(receiver_inbox_id() < 0, count > 50) << count;
        // In the 50 round the queue survives, so it is removed here and the 51 round starts from
        // an empty queue.
        if (!removed)
            msgctl(id, IPC_RMID, nullptr);
    }
    EXPECT_NE(log.text().find("rcv queue full, clean it"), std::string::npos);
    receiver_inbox_forget();
}

} // namespace
