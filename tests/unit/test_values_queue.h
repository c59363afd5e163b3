// Queue and syslog helpers for tests that run inside the sandbox.
#pragma once
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace vt {

// Every message now on the queue (type 1), oldest first.
inline std::vector<std::string> drain(key_t key) {
    std::vector<std::string> out;
    int id = msgget(key, 0666);
    if (id < 0)
        return out;
    struct {
        long mtype;
        char mtext[8192];
    } m;
    for (;;) {
        ssize_t n = msgrcv(id, &m, sizeof m.mtext, 0, IPC_NOWAIT);
        if (n < 0)
            break;
        out.emplace_back(m.mtext, static_cast<size_t>(n));
    }
    return out;
}

inline void remove_queue(key_t key) {
    int id = msgget(key, 0666);
    if (id >= 0)
        msgctl(id, IPC_RMID, nullptr);
}

// Lowers a queue's byte limit so that it is "full" for bigger texts.
inline void limit_queue(key_t key, int bytes) {
    int id = msgget(key, IPC_CREAT | 0666);
    struct msqid_ds ds;
    msgctl(id, IPC_STAT, &ds);
    ds.msg_qbytes = static_cast<msglen_t>(bytes);
    msgctl(id, IPC_SET, &ds);
}

// Receives syslog records on /dev/log (the sandbox has no syslog daemon).
class syslog_listener {
  public:
    syslog_listener() {
        unlink("/dev/log");
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, "/dev/log");
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        chmod("/dev/log", 0666);
    }
    ~syslog_listener() {
        close(fd_);
        unlink("/dev/log");
    }
    // Records that arrived so far (waits briefly for stragglers).
    std::vector<std::string> records(int wait_ms = 50) {
        std::vector<std::string> out;
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, wait_ms) > 0) {
            char buf[8192];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }

  private:
    int fd_ = -1;
};

} // namespace vt
