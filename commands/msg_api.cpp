/*
 * Lets local processes exchange fixed-size records over Unix datagram sockets. msg_api_open binds
 * the handle's socket at its path. msg_api_recv takes one record and then closes the handle, so a
 * receiver opens again before each wait. msg_api_send connects the handle's socket to the path
 * msg_api_path builds for a participant number and sends one zero-padded record.
 */
#include "commands/msg_api.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool fill_addr(sockaddr_un *a, const std::string &path) {
    memset(a, 0, sizeof *a);
    a->sun_family = AF_UNIX;
    // Paths that would fill sun_path are refused, so the zeroed buffer always keeps a terminating
    // zero.
    if (path.size() > MSG_API_PATH_MAX || path.size() >= sizeof a->sun_path)
        return false;
    memcpy(a->sun_path, path.data(), path.size());
    return true;
}

} // namespace

std::string msg_api_path(int number) { return "/tmp/.msg_api_" + std::to_string(number); }

int msg_api_open(msg_api_handle *h) {
    if (!h)
        return -1;
    sockaddr_un a;
    if (!fill_addr(&a, h->path)) {
        h->fd = -1;
        return -1;
    }
    // A file left at the path by an earlier bind would make bind fail, so it is removed first.
    unlink(h->path.c_str());
    h->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (h->fd < 0)
        return -1;
    if (bind(h->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // Forget the number: it may be reused by the time anyone closes.
        close(h->fd);
        h->fd = -1;
        return -1;
    }
    return 0;
}

int msg_api_recv(msg_api_handle *h, msg_api_record *rec) {
    if (!h || !rec)
        return -1;
    memset(rec, 0, sizeof *rec);
    ssize_t n;
    // Receives interrupted by a signal are retried rather than reported as failures.
    do
        n = recv(h->fd, rec, sizeof *rec, 0);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        // The message need not hold a zero byte: print at most its bytes.
        printf("id:%ld\n", static_cast<long>(rec->id));
        printf("message:%.*s\n", static_cast<int>(strnlen(rec->msg, sizeof rec->msg)), rec->msg);
        fflush(stdout);
    }
    msg_api_close(h);
    return n > 0 ? 0 : -1;
}

int msg_api_send(msg_api_handle *h, int number, const void *msg, size_t len) {
    if (!h)
        return 0;
    if (len > MSG_API_TEXT_MAX || (!msg && len > 0))
        return -1;
    sockaddr_un a;
    if (!fill_addr(&a, msg_api_path(number)) ||
        connect(h->fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return -1;
    msg_api_record rec;
    memset(&rec, 0, sizeof rec);
    rec.id = h->fd;
    if (len > 0)
        memcpy(rec.msg, msg, len);
    ssize_t n;
    do
        n = send(h->fd, &rec, sizeof rec, 0);
    while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int msg_api_close(msg_api_handle *h) {
    if (!h)
        return 0;
    if (h->fd >= 0)
        close(h->fd);
    h->fd = -1;
    return 0;
}
