#include "core/query.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/dumps.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/query_result.h"
#include "core/savelog.h"

int64_t mono_ms(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// An RTU answer is complete once its function code's length is in.
bool rtu_complete(const uint8_t *buf, int got) {
    if (got < 2) return false;
    int fc = buf[1];
    if (fc == 5 || fc == 6 || fc == 15 || fc == 16) return got >= 8;
    if (fc >= 1 && fc <= 4) return got >= 3 && got >= buf[2] + 5;
    return false;
}

// One loop for both receives. Ends at the deadline, at end of stream and
// when the buffer is full, so it never spins on a closed peer.
int recv_loop(int fd, uint8_t *buf, int room, int stop_mode, int timeout_ms) {
    if (!buf || fd <= 0) return -1;
    if (room <= 0) return 0;
    const int64_t deadline = mono_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    int got = 0;
    for (;;) {
        int64_t left = deadline - mono_ms();
        if (left < 0) left = 0;
        int64_t wait = left < int64_t(RECV_CYCLE_MS) ? left : int64_t(RECV_CYCLE_MS);
        // poll, not select: an fd_set cannot hold descriptors from
        // FD_SETSIZE on, and a channel with many devices can reach them.
        pollfd pfd{fd, POLLIN, 0};
        int r = poll(&pfd, 1, int(wait));
        if (r < 0 && errno != EINTR) return -1;
        if (r > 0 && (pfd.revents & POLLNVAL)) return -1;
        if (r > 0 && (pfd.revents & (POLLIN | POLLERR | POLLHUP))) {
            ssize_t n = recv(fd, buf + got, size_t(room - got), 0);
            if (n > 0) {
                got += int(n);
            } else if (n == 0) {
                return got; // peer closed: nothing more will come
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                return -1;
            }
        }
        if (got >= room) return got;
        if (mono_ms() >= deadline) return got;
        if (stop_mode == RECV_STOP_ONE_CYCLE) return got;
        if (stop_mode == RECV_STOP_RTU && rtu_complete(buf, got)) return got;
    }
}

int send_all_once(int fd, const void *buf, int n) {
    return int(send(fd, buf, size_t(n), MSG_NOSIGNAL));
}

void pause_ms(int ms) {
    if (ms <= 0) return;
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Value text, event and save-log line of a recorded failure.
void record_failure(cmd_entry *e, const char *value, const char *event_fmt) {
    e->alive = 0;
    set_query_value(e, value);
    char text[256];
    snprintf(text, sizeof text, event_fmt, nz(e->fieldname));
    log_event("corvane", text);
    save_query_log(e, 0);
}

void accepted(cmd_entry *e, int kind, const void *data, int n, int output_kind) {
    e->alive = 1;
    if (process_query_result(e, e->fieldname, kind, data, n, 1, output_kind) != 0) save_query_log(e, 1);
}

} // namespace

int recv_until(int fd, uint8_t *buf, int room, int stop_mode, int timeout_ms) {
    return recv_loop(fd, buf, room, stop_mode, timeout_ms);
}

int recv_until_raw(int fd, uint8_t *buf, int room, int timeout_ms) {
    return recv_loop(fd, buf, room, 0, timeout_ms);
}

int query_rtu(cmd_entry *e, int fd, int timeout_ms, int output_kind) {
    if (!e) return -1;
    uint8_t buf[QUERY_BUF_SIZE] = {};
    rtu_frame req = e->write_pending ? e->write_frame.rtu : e->query_frame.rtu;
    e->write_pending = 0;

    int len = build_rtu_request(buf, &req);
    if (len <= 0) {
        record_failure(e, "query fail.", "%s query fail, data error.");
        return -1;
    }
    log_hex_dump(buf, len);
    int ret = send_all_once(fd, buf, len);
    log_printf(5, "[send_size:%d ret:%d]", len, ret);

    memset(buf, 0, sizeof buf);
    int got = recv_until(fd, buf, sizeof buf, RECV_STOP_RTU, timeout_ms);
    if (got < 1) {
        log_printf(5, "%s query fail, no response.\n", nz(e->fieldname));
        record_failure(e, "no response.", "%s query fail, no response.");
        return -1;
    }
    log_printf(5, "[recv_index:%d]", got);
    log_hex_dump(buf, got);
    rtu_frame ans{};
    if (parse_rtu_response(buf, got, &ans, &req) != 0) {
        log_printf(5, "%s query fail, data error.\n", nz(e->fieldname));
        record_failure(e, "query fail.", "%s query fail, data error.");
        return -1;
    }
    accepted(e, 1, &ans, got, output_kind);
    return 0;
}

int query_ascii(cmd_entry *e, int fd, int timeout_ms, int output_kind) {
    if (!e) return -1;
    uint8_t buf[QUERY_BUF_SIZE] = {};
    ascii_frame req = e->write_pending ? e->write_frame.ascii : e->query_frame.ascii;
    e->write_pending = 0;

    int len = build_ascii_request(buf, &req);
    int ret = len > 0 ? send_all_once(fd, buf, len) : -1;
    log_printf(5, "send_size:%d\n", ret);

    memset(buf, 0, sizeof buf);
    int total = 0;
    for (int attempt = 1; attempt <= 3; attempt++) {
        int got = recv_until(fd, buf + total, int(sizeof buf) - 1 - total, RECV_STOP_RTU, timeout_ms);
        if (got < 1) {
            if (attempt == 3) {
                log_printf(5, "%s query fail, no response.\n", nz(e->fieldname));
                record_failure(e, "no response.", "%s query fail, no response.");
                return ret;
            }
        } else {
            log_printf(5, "recv_index:%d\n", got);
            total += got;
            ascii_frame ans{};
            if (parse_ascii_response(reinterpret_cast<const char *>(buf), total, &ans, &req, 1) == 0) {
                accepted(e, 2, &ans, total, output_kind);
                return 0;
            }
            if (attempt == 3) {
                log_printf(5, "%s query fail, data error.\n", nz(e->fieldname));
                record_failure(e, "query fail.", "%s query fail, data error.");
                return ret;
            }
        }
        log_printf(5, "retry:%d\n", 4 - attempt);
        pause_ms(timeout_ms);
    }
    return ret;
}

int query_tcp(cmd_entry *e, int fd, int timeout_ms, int output_kind) {
    if (!e) return -1;
    log_printf(5, "[name:%s ip:%s port:%d]", nz(e->fieldname), nz(e->ip), e->port);
    uint16_t tid = uint16_t(e->query_count + 1);
    e->query_frame.tcp.transaction_id[0] = uint8_t(tid >> 8);
    e->query_frame.tcp.transaction_id[1] = uint8_t(tid & 0xFF);

    uint8_t buf[QUERY_BUF_SIZE] = {};
    tcp_frame req = e->write_pending ? e->write_frame.tcp : e->query_frame.tcp;
    e->write_pending = 0;
    int len = build_tcp_request(buf, &req);
    log_printf(5, "tcp send_size:%d\n", len);
    int ret = -1;
    if (len > 0) {
        log_hex_dump(buf, len);
        ret = send_all_once(fd, buf, len);
    }
    memset(buf, 0, sizeof buf);

    int total = 0;
    for (int attempt = 1; attempt <= 3; attempt++) {
        int got = recv_until(fd, buf + total, int(sizeof buf) - total, RECV_STOP_ONE_CYCLE, timeout_ms);
        if (got < 1) {
            if (attempt == 3) return -1;
            continue;
        }
        log_printf(5, "recv_index:%d\n", got);
        log_hex_dump(buf + total, got);
        total += got;
        tcp_frame ans{};
        if (parse_tcp_response(buf, total, &ans, &req) == 0) {
            accepted(e, 3, &ans, total, output_kind);
            return 0;
        }
        if (attempt == 3) {
            log_printf(5, "%s query fail, data error.\n", nz(e->fieldname));
            record_failure(e, "query fail.", "%s query fail, data error.");
            return ret;
        }
        log_printf(5, "retry:%d ", 4 - attempt);
        pause_ms(timeout_ms);
    }
    return ret;
}

int query_raw_tcp(cmd_entry *e, int fd, int timeout_ms, int output_kind) {
    if (!e) return -1;
    log_printf(5, "[name:%s ip:%s port:%d]", nz(e->fieldname), nz(e->ip), e->port);
    int ret = -1;
    if (e->query_raw && e->query_raw_len >= 1 && e->query_raw_len <= 255) {
        ret = send_all_once(fd, e->query_raw, e->query_raw_len);
        log_printf(5, "send:%d\n", ret);
        if (ret > 0) {
            int left = e->query_raw_len - ret;
            if (left > 0) memmove(e->query_raw, e->query_raw + ret, size_t(left));
            e->query_raw_len = left > 0 ? left : 0;
            e->query_raw[e->query_raw_len] = 0;
        }
    }
    uint8_t buf[QUERY_BUF_SIZE] = {};
    int total = 0;
    for (int attempt = 1; attempt <= 3; attempt++) {
        int got = recv_until_raw(fd, buf + total, int(sizeof buf) - 1 - total, timeout_ms);
        if (got > 0) {
            log_printf(5, "recv_index:%d\n", got);
            total += got;
        }
    }
    if (total < 1) {
        e->alive = 0;
        return ret;
    }
    accepted(e, 0, buf, total, output_kind);
    return 0;
}
