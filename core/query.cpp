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

using complete_fn = bool (*)(const uint8_t *buf, int got);

// The one receive loop. Ends at the deadline, at end of stream and when
// the buffer is full, so it never spins on a closed peer; also after one
// wait cycle (one_cycle) or once complete says the answer is in. The
// prior bytes before buf (parts of earlier attempts) count towards
// completeness once this call has received something.
int recv_loop(int fd, uint8_t *buf, int room, complete_fn complete, bool one_cycle, int timeout_ms,
              int prior = 0) {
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
        if (one_cycle) return got;
        if (complete && got > 0 && complete(buf - prior, prior + got)) return got;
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

// How a procedure collects its answer: the attempts, what each waits for,
// and what it logs. Parts of an answer carry over from attempt to attempt.
struct attempt_policy {
    int attempts;
    bool one_cycle;            // an attempt is one wait cycle, not the whole time-out
    bool pause_after_silence;  // pause of the time-out after an attempt that received nothing
                               // (there is always one after a part answer that did not validate)
    bool silence_recorded;     // a silent last attempt records "no response."
    int reserve;               // bytes of the buffer kept free (a terminator)
    const char *recv_fmt;      // log of each receive (its byte count)
    bool dump_received;        // hex dump of each receive
    const char *retry_fmt;     // log before the next attempt (attempts left)
};

// RTU: one attempt of the whole time-out, ended by a complete answer.
const attempt_policy rtu_policy = {1, false, false, true, 0, "[recv_index:%d]", true, nullptr};
// ASCII: three attempts of the whole time-out, the time-out apart.
const attempt_policy ascii_policy = {3, false, true, true, 1, "recv_index:%d\n", false, "retry:%d\n"};
// TCP: three attempts of one wait cycle; a pause only after a bad answer.
const attempt_policy tcp_policy = {3, true, false, false, 0, "recv_index:%d\n", true, "retry:%d "};

enum receive_result { RECEIVED_OK, RECEIVED_NOTHING, RECEIVED_BAD };

// The one receive path of the Modbus procedures: collects the answer to
// req in buf under the policy, validates it with the backend and hands an
// accepted answer on.
receive_result receive_answer(cmd_entry *e, int fd, const modbus_backend &b, const attempt_policy &p,
                              const frame_block &req, uint8_t *buf, int size, int timeout_ms, int output_kind) {
    int total = 0;
    for (int attempt = 1; attempt <= p.attempts; attempt++) {
        const bool last = attempt == p.attempts;
        int got = recv_loop(fd, buf + total, size - p.reserve - total, b.complete, p.one_cycle, timeout_ms, total);
        if (got < 1) {
            if (last) {
                if (!p.silence_recorded) return RECEIVED_NOTHING;
                log_printf(5, "%s query fail, no response.\n", nz(e->fieldname));
                record_failure(e, "no response.", "%s query fail, no response.");
                return RECEIVED_NOTHING;
            }
            if (!p.pause_after_silence) continue;
        } else {
            log_printf(5, p.recv_fmt, got);
            if (p.dump_received) log_hex_dump(buf + total, got);
            total += got;
            frame_block ans;
            memset(&ans, 0, sizeof ans);
            if (b.validate(buf, total, &ans, req) == 0) {
                accepted(e, b.kind, &ans, total, output_kind);
                return RECEIVED_OK;
            }
            if (last) {
                log_printf(5, "%s query fail, data error.\n", nz(e->fieldname));
                record_failure(e, "query fail.", "%s query fail, data error.");
                return RECEIVED_BAD;
            }
        }
        log_printf(5, p.retry_fmt, p.attempts + 1 - attempt);
        pause_ms(timeout_ms);
    }
    return RECEIVED_NOTHING;
}

} // namespace

int recv_until(int fd, uint8_t *buf, int room, int stop_mode, int timeout_ms) {
    return recv_loop(fd, buf, room, stop_mode == RECV_STOP_RTU ? rtu_backend.complete : nullptr,
                     stop_mode == RECV_STOP_ONE_CYCLE, timeout_ms);
}

int recv_until_raw(int fd, uint8_t *buf, int room, int timeout_ms) {
    return recv_loop(fd, buf, room, nullptr, false, timeout_ms);
}

// The request of an end-point: its pending write, else its read.
static frame_block take_request(cmd_entry *e) {
    frame_block req = e->write_pending ? e->write_frame : e->query_frame;
    e->write_pending = 0;
    return req;
}

int query_rtu(cmd_entry *e, int fd, int timeout_ms, int output_kind) {
    if (!e) return -1;
    uint8_t buf[QUERY_BUF_SIZE] = {};
    frame_block req = take_request(e);
    int len = rtu_backend.build(buf, req);
    if (len <= 0) {
        record_failure(e, "query fail.", "%s query fail, data error.");
        return -1;
    }
    log_hex_dump(buf, len);
    int ret = send_all_once(fd, buf, len);
    log_printf(5, "[send_size:%d ret:%d]", len, ret);
    memset(buf, 0, sizeof buf);
    return receive_answer(e, fd, rtu_backend, rtu_policy, req, buf, sizeof buf, timeout_ms, output_kind) == RECEIVED_OK
               ? 0
               : -1;
}

int query_ascii(cmd_entry *e, int fd, int timeout_ms, int output_kind) {
    if (!e) return -1;
    uint8_t buf[QUERY_BUF_SIZE] = {};
    frame_block req = take_request(e);
    int len = ascii_backend.build(buf, req);
    int ret = len > 0 ? send_all_once(fd, buf, len) : -1;
    log_printf(5, "send_size:%d\n", ret);
    memset(buf, 0, sizeof buf);
    return receive_answer(e, fd, ascii_backend, ascii_policy, req, buf, sizeof buf, timeout_ms, output_kind) ==
                   RECEIVED_OK
               ? 0
               : ret;
}

int query_tcp(cmd_entry *e, int fd, int timeout_ms, int output_kind) {
    if (!e) return -1;
    log_printf(5, "[name:%s ip:%s port:%d]", nz(e->fieldname), nz(e->ip), e->port);
    uint16_t tid = uint16_t(e->query_count + 1);
    e->query_frame.tcp.transaction_id[0] = uint8_t(tid >> 8);
    e->query_frame.tcp.transaction_id[1] = uint8_t(tid & 0xFF);

    uint8_t buf[QUERY_BUF_SIZE] = {};
    frame_block req = take_request(e);
    int len = tcp_backend.build(buf, req);
    log_printf(5, "tcp send_size:%d\n", len);
    int ret = -1;
    if (len > 0) {
        log_hex_dump(buf, len);
        ret = send_all_once(fd, buf, len);
    }
    memset(buf, 0, sizeof buf);
    switch (receive_answer(e, fd, tcp_backend, tcp_policy, req, buf, sizeof buf, timeout_ms, output_kind)) {
    case RECEIVED_OK: return 0;
    case RECEIVED_NOTHING: return -1;
    default: return ret;
    }
}

int query_modbus(cmd_entry *e, int fd, const modbus_backend &b, int timeout_ms, int output_kind) {
    return b.query(e, fd, timeout_ms, output_kind);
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
