#include "core/preload.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/dumps.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/query.h"
#include "core/query_result.h"
#include "core/savelog.h"

namespace {

enum Framing { F_RTU, F_ASCII, F_TCP };

// Common checks of steps 1 to 4; the preload entry, or null to fail.
cmd_entry *preload_ready(cmd_entry *e, Framing f, long long *offset) {
    if (!e || !e->preload) return nullptr;
    cmd_entry *p = e->preload;
    if (p->query_count <= 0 || p->alive != 1) {
        e->alive = 0;
        if (f == F_RTU) log_printf(5, "preload empty\n");
        return nullptr;
    }
    e->alive = 1;
    log_printf(5, "[name:%s ip:%s port:%d bit:%d]", nz(e->fieldname), nz(e->ip), e->port, e->mask);
    *offset = (long long)e->addrstart - p->addrstart;
    return p;
}

// Whether [start, start + count) lies inside the preload's cache.
bool in_cache(const cmd_entry *p, long long start, long long count) {
    return p->query_raw && start >= 0 && count >= 0 && start + count <= p->query_raw_len;
}

// Two uppercase hex digits of a byte.
void put_hex2(uint8_t *at, unsigned v) {
    static const char digits[] = "0123456789ABCDEF";
    at[0] = uint8_t(digits[(v >> 4) & 0xF]);
    at[1] = uint8_t(digits[v & 0xF]);
}

// Validates an answer built from the cache like a device's answer and
// processes it; 0, or -1 when it does not fit the request.
int answer_from_cache(cmd_entry *e, const modbus_backend &b, const frame_block &req, const uint8_t *buf, int n,
                      bool trace_failure, int output_kind) {
    frame_block ans;
    memset(&ans, 0, sizeof ans);
    if (b.validate(buf, n, &ans, req) != 0) {
        if (trace_failure) log_printf(5, "parse fail\n");
        return -1;
    }
    if (process_query_result(e, e->fieldname, b.kind, &ans, n, 1, output_kind) != 0) save_query_log(e, 1);
    return 0;
}

} // namespace

int query_rtu_preload(cmd_entry *e, int output_kind) {
    long long off = 0;
    cmd_entry *p = preload_ready(e, F_RTU, &off);
    if (!p) return -1;
    int dl = e->datalength;
    uint8_t buf[QUERY_BUF_SIZE] = {};
    frame_block req = e->query_frame; // the entry's own frame stays as it is
    bool bits = req.rtu.funccode == 1 || req.rtu.funccode == 2;
    log_printf(5, "have preload, [%d %d] [%d %d] [%lld]\n", p->addrstart, p->datalength, e->addrstart, dl,
               bits ? off : 2 * off);
    if (off < 0 || dl < 1) return -1;
    int len = rtu_backend.build(buf, req);
    if (len <= 0) return -1;
    int n;
    if (bits) {
        long long idx = off / 8;
        if (!in_cache(p, idx, 1) || dl + 5 > RTU_LENGTH_MAX) return -1;
        int v = (p->query_raw[idx] >> (off % 8)) & 1;
        buf[2] = uint8_t(dl);
        buf[3] = uint8_t(v);
        n = dl + 5;
        log_printf(5, "recv_index:%d\n", n);
        log_hex_dump(buf, n);
    } else {
        long long start = 2 * off, count = 2LL * dl;
        n = len - 3 + 2 * dl;
        if (!in_cache(p, start, count) || count > 255 || n > RTU_LENGTH_MAX || n < RTU_LENGTH_MIN) return -1;
        buf[2] = uint8_t(count);
        memcpy(buf + 3, p->query_raw + start, size_t(count));
    }
    seal_rtu_answer(buf, n);
    return answer_from_cache(e, rtu_backend, req, buf, n, bits, output_kind);
}

int query_ascii_preload(cmd_entry *e, int output_kind) {
    long long off = 0;
    cmd_entry *p = preload_ready(e, F_ASCII, &off);
    if (!p) return -1;
    int dl = e->datalength;
    uint8_t buf[QUERY_BUF_SIZE] = {};
    frame_block req = e->query_frame;
    int fc = hex_pair_to_byte(req.ascii.funccode);
    bool bits = fc == 1 || fc == 2;
    long long shown = bits ? off : 4 * off + 2;
    log_printf(5, "have preload, [%d %d] [%d %d] [%lld]\n", p->addrstart, p->datalength, e->addrstart, dl, shown);
    log_printf(5, "offset:%lld\n", shown);
    if (off < 0 || dl < 1) return -1;
    int len = ascii_backend.build(buf, req);
    if (len <= 0) return -1;
    int n;
    if (bits) {
        long long at = 2 + 2 * (off / 8);
        n = 2 * dl + 11;
        if (!in_cache(p, at, 2) || dl > 255 || n > ASCII_ANSWER_MAX) return -1;
        int byte = hex_pair_to_byte(reinterpret_cast<const char *>(p->query_raw) + at);
        if (byte < 0) return -1;
        int v = (byte >> (off % 8)) & 1;
        put_hex2(buf + 5, unsigned(dl));
        put_hex2(buf + 7, unsigned(v));
        // The bytes behind the value are zeros, not what the request left
        // in the buffer (its LRC and line end are no hex digits).
        for (int i = 9; i < n - 4; i += 2)
            put_hex2(buf + i, 0);
        log_printf(5, "value:%d recv_index:%d\n", v, n);
    } else {
        long long start = 4 * off + 2, count = 4LL * dl;
        n = len - 6 + 4 * dl;
        if (!in_cache(p, start, count) || 2 * dl > 255 || n > ASCII_ANSWER_MAX) return -1;
        put_hex2(buf + 5, unsigned(2 * dl));
        memcpy(buf + 7, p->query_raw + start, size_t(count));
    }
    buf[n - 2] = '\r';
    buf[n - 1] = '\n';
    seal_ascii_answer(reinterpret_cast<char *>(buf), n);
    return answer_from_cache(e, ascii_backend, req, buf, n, false, output_kind);
}

int query_tcp_preload(cmd_entry *e, int output_kind) {
    long long off = 0;
    cmd_entry *p = preload_ready(e, F_TCP, &off);
    if (!p) return -1;
    int dl = e->datalength;
    uint8_t buf[QUERY_BUF_SIZE] = {};
    frame_block req = e->query_frame;
    bool bits = req.tcp.funccode == 1 || req.tcp.funccode == 2;
    log_printf(5, "have preload, [%d %d] [%d %d] [%lld]\n", p->addrstart, p->datalength, e->addrstart, dl,
               bits ? off : 2 * off);
    if (off < 0 || dl < 1) return -1;
    if (tcp_backend.build(buf, req) <= 0) return -1;
    int n;
    if (bits) {
        long long idx = off / 8;
        n = dl + 9;
        if (!in_cache(p, idx, 1) || dl > 255 || n > TCP_ANSWER_MAX) return -1;
        buf[5] = uint8_t(dl + 3);
        buf[8] = uint8_t(dl);
        buf[9] = uint8_t((p->query_raw[idx] >> (off % 8)) & 1);
        log_printf(5, "recv_index:%d\n", n);
        log_hex_dump(buf, n);
    } else {
        long long start = 2 * off, count = 2LL * dl;
        n = int(count) + 9;
        if (!in_cache(p, start, count) || count > 255 || n > TCP_ANSWER_MAX) return -1;
        buf[4] = uint8_t((count + 3) >> 8);
        buf[5] = uint8_t((count + 3) & 0xFF);
        buf[8] = uint8_t(count);
        memcpy(buf + 9, p->query_raw + start, size_t(count));
    }
    return answer_from_cache(e, tcp_backend, req, buf, n, bits, output_kind);
}
