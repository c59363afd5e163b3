#include "core/sock_cache.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/log.h"

int connect_server(int fd, const char *ip, int port) {
    if (!ip) return -1;
    if (fd >= 0) return fd;

    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s <= 0) {
        log_printf(1, "connect_server:%s:%d fail\n", ip, port);
        // A socket on descriptor 0 cannot be told from "no socket": drop it.
        if (s == 0) close(s);
        return s;
    }
    timeval tv{};
    tv.tv_sec = SOCK_SEND_TIMEOUT_S;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (port < 0 || port > 65535 || inet_pton(AF_INET, ip, &addr.sin_addr) != 1 ||
        connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        log_printf(5, "sock fail");
        close(s);
        return -1;
    }
    int fl = fcntl(s, F_GETFL, 0);
    if (fl >= 0) fcntl(s, F_SETFL, fl | O_NONBLOCK);

    int off = 0;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
        close(s);
        return -1;
    }
    log_printf(5, "connect_server:%s:%d\n", ip, port);
    return s;
}

sock_entry *sock_entry_get(sock_entry *cache, const char *ip, int port) {
    if (!ip) return nullptr;
    sock_entry *e = sock_list_find(cache, ip, port);
    if (!e) {
        int fd = connect_server(-1, ip, port);
        e = sock_list_add(cache, ip, port, fd);
        if (!e) {
            if (fd > 0) close(fd);
            log_printf(1, "sock_entry is null");
            return nullptr;
        }
    }
    if (e->fd > 0) return e;
    // Always a fresh socket: a failed descriptor is never reused.
    e->fd = connect_server(-1, ip, port);
    if (e->fd > 0) return e;
    log_printf(1, "sock_entry connect fail");
    return nullptr;
}
