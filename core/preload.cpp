#include "core/preload.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/dumps.h"
#include "core/log.h"
#include "core/query.h"
#include "core/query_result.h"
#include "core/savelog.h"

namespace {

// Common checks of steps 1 to 4; the preload entry, or null to fail.
cmd_entry *preload_ready(cmd_entry *e, long long *offset) {
    if (!e || !e->preload) return nullptr;
    cmd_entry *p = e->preload;
    if (p->query_count <= 0 || p->alive != 1) {
        e->alive = 0;
        log_printf(5, "preload empty\n");
        return nullptr;
    }
    e->alive = 1;
    log_printf(5, "[name:%s ip:%s port:%d bit:%d]", nz(e->fieldname), nz(e->ip), e->port, e->mask);
    *offset = (long long)e->addrstart - p->addrstart;
    return p;
}

} // namespace

int query_preload(cmd_entry *e, const modbus_backend &b, int output_kind) {
    long long off = 0;
    cmd_entry *p = preload_ready(e, &off);
    if (!p) return -1;
    const int dl = e->datalength;
    frame_block req = e->query_frame; // the entry's own frame stays as it is
    const int fc = b.function(req);
    const bool bits = fc_reads_bits(fc);
    log_printf(5, "have preload, [%d %d] [%d %d] [%lld]\n", p->addrstart, p->datalength, e->addrstart, dl,
               bits ? off : 2 * off);
    if (off < 0 || dl < 1) return -1;
    uint8_t buf[QUERY_BUF_SIZE] = {};
    if (b.build(buf, req) <= 0) return -1;

    // The answer's function code, byte count and data, from the cache.
    uint8_t pdu[2 + 255] = {};
    pdu[0] = uint8_t(fc);
    int count;
    if (bits) {
        // The one bit the end-point reads; the bytes behind it are zeros.
        uint8_t byte = 0;
        if (dl > 255 || !b.kept_bytes(p->query_raw, p->query_raw_len, off / 8, 1, &byte)) return -1;
        count = dl;
        pdu[2] = uint8_t((byte >> (off % 8)) & 1);
    } else {
        count = 2 * dl;
        if (dl > 127 || !b.kept_bytes(p->query_raw, p->query_raw_len, 2 * off, count, pdu + 2)) return -1;
    }
    pdu[1] = uint8_t(count);
    const int n = b.wrap(req, pdu, count + 2, buf);
    if (n < 0) return -1;
    log_printf(5, "recv_index:%d\n", n);
    log_hex_dump(buf, n);

    // Validated like a device's answer, then processed.
    frame_block ans;
    memset(&ans, 0, sizeof ans);
    if (b.validate(buf, n, &ans, req) != 0) {
        log_printf(5, "parse fail\n");
        return -1;
    }
    if (process_query_result(e, e->fieldname, b.kind, &ans, n, 1, output_kind) != 0) save_query_log(e, 1);
    return 0;
}

