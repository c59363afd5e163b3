// libFuzzer target: any bytes received as NCMD/DCMD through payload_decode,
// then everything the command path does with the result.
#include "payload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Our diagnostics are far too chatty for millions of runs. libFuzzer
    // kept its own FILE* for stderr and sanitizer reports use fd 2 directly.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    FILE *null_err = fopen("/dev/null", "w");
    if (null_err)
        stderr = null_err;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Payload p;
    memset(&p, 0, sizeof p);
    bool ok = payload_decode(&p, data, size);
    unsigned long sink = 0;
    for (pb_size_t i = 0; i < p.metrics_count; i++) {
        const Metric *m = &p.metrics[i];
        sink += metric_value_u32(m) + metric_value_u64(m) + (metric_value_bool(m) ? 1 : 0);
        sink += metric_value_double(m) > 0 ? 1 : 0;
        const char *s = metric_value_string(m);
        sink += s ? strlen(s) : 0;
        sink += m->name ? strlen(m->name) : 0;
    }
    payload_print(&p);
    if (ok) {
        // What we decoded must encode again and decode to the same count.
        std::vector<uint8_t> buf(payload_buffer_size(&p));
        int n = payload_encode(buf.data(), buf.size(), &p);
        if (n < 0)
            abort();
        Payload again;
        memset(&again, 0, sizeof again);
        if (!payload_decode(&again, buf.data(), size_t(n)) ||
            again.metrics_count != p.metrics_count)
            abort();
        payload_free(&again);
    }
    payload_free(&p);
    payload_free(&p);
    return sink == 0xdeadbeef ? 1 : 0;
}
