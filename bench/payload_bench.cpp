// Encode and decode cost of a 50-metric DDATA payload: our nanopb code
// (with its diagnostic prints, stdout sent to /dev/null) side by side with
// the C++ protobuf runtime on the same payload. Not a test: prints figures.
#include "payload.h"
#include "payload_bench.h"
#include "bench_cli.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Cycles the seven datatypes by i % 7, so each appears seven or eight times; e.g. i = 9 picks
// types[2], SPB_INT32, with u holding -1234560 as a 32-bit pattern. member chooses the protobuf
// value field both runtimes fill.
std::vector<BenchMetric> make_metrics()
{
    // The mix a DDATA of tolbrin carries (report data types mapped).
    static const uint32_t types[] = {SPB_INT16, SPB_UINT16, SPB_INT32, SPB_UINT32,
                                     SPB_FLOAT, SPB_BOOLEAN, SPB_STRING};
    std::vector<BenchMetric> v;
    for (int i = 0; i < 50; i++) {
        BenchMetric b;
        b.name = "factory/line1/field_" + std::to_string(i);
        b.datatype = types[i % 7];
        b.timestamp = 1765000000000ull + uint64_t(i);
        b.u = 0;
        b.d = 0;
        switch (b.datatype) {
        // Negative values are kept as their 32-bit two's-complement pattern, e.g. i = 0 stores
        // -100 as 0xFFFFFF9C, which build_ours narrows back to int16.
        case SPB_INT16: b.member = 10; b.u = uint32_t(int32_t(-100 - i)); break;
        case SPB_UINT16: b.member = 10; b.u = 60000u + uint32_t(i); break;
        case SPB_INT32: b.member = 10; b.u = uint32_t(-123456 * (i + 1)); break;
        case SPB_UINT32: b.member = 11; b.u = 4000000000u + uint32_t(i); break;
        case SPB_FLOAT: b.member = 12; b.d = float(21.5 + i); break;
        case SPB_BOOLEAN: b.member = 14; b.u = uint64_t(i & 1); break;
        default: b.member = 15; b.s = "status " + std::to_string(i) + " ok"; break;
        }
        v.push_back(b);
    }
    return v;
}

// Our payload with exactly the same field values (timestamps fixed after
// building, so both sides encode identical bytes).
void build_ours(Payload *p, const std::vector<BenchMetric> &metrics)
{
    // Resetting before payload_begin gives each build the same sequence state; main passes a seq
    // of 0 to cpp_build for the other side.
    payload_seq_reset();
    payload_begin(p);
    // Replaces the begin-time timestamp with the fixed value main also hands to cpp_build, so the
    // two encodings can agree byte for byte.
    p->timestamp = 1765000000000ull;
    for (const BenchMetric &b : metrics) {
        // Every narrowing is computed up front; the switch then points v at the one the datatype
        // needs and sets n to its byte size, with strings passed without their terminator.
        int16_t i16 = int16_t(int32_t(b.u));
        uint16_t u16 = uint16_t(b.u);
        int32_t i32 = int32_t(b.u);
        uint32_t u32 = uint32_t(b.u);
        float f = float(b.d);
        uint8_t bo = uint8_t(b.u);
        const void *v = nullptr;
        size_t n = 0;
        switch (b.datatype) {
        case SPB_INT16: v = &i16; n = 2; break;
        case SPB_UINT16: v = &u16; n = 2; break;
        case SPB_INT32: v = &i32; n = 4; break;
        case SPB_UINT32: v = &u32; n = 4; break;
        case SPB_FLOAT: v = &f; n = 4; break;
        case SPB_BOOLEAN: v = &bo; n = 1; break;
        default: v = b.s.c_str(); n = b.s.size(); break;
        }
        payload_add_metric(p, b.name.c_str(), false, 0, b.datatype, false, false, false, v, n);
        // The metric just appended sits at metrics_count - 1; its timestamp is overwritten with
        // the same per-metric value cpp_build sets.
        p->metrics[p->metrics_count - 1].timestamp = b.timestamp;
    }
}

// Runs fn iters times in each of five rounds and keeps the fastest round's average, so a round
// slowed by scheduling does not count.
double ns_per_op(int iters, const std::function<void()> &fn)
{
    double best = 1e300;
    for (int round = 0; round < 5; round++) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < iters; i++)
            fn();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / iters);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    const char *usage = "bench_payload [ITERATIONS]\n"
                        "  encode and decode cost of a 50-metric DDATA payload, ours against the\n"
                        "  C++ protobuf runtime, best of runs of ITERATIONS (20000) each";
    if (bench_help(argc, argv, usage))
        return 0;
    int iters = argc > 1 ? int(bench_count(argv[1])) : 20000;
    if (iters < 0 || argc > 2) {
        fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    // Keep the terminal for the figures; our diagnostics go to /dev/null.
    FILE *report = fdopen(dup(1), "w");
    // fd 1 was duplicated before freopen, so report still reaches the original output after stdout
    // points at /dev/null.
    if (!report || !freopen("/dev/null", "w", stdout))
        return 1;

    std::vector<BenchMetric> metrics = make_metrics();
    Payload ours;
    build_ours(&ours, metrics);
    // Same payload timestamp and seq 0 as our side; the returned message is owned here and freed
    // by cpp_free at the end.
    void *cpp = cpp_build(metrics, 1765000000000ull, 0);

    std::vector<uint8_t> buf(payload_buffer_size(&ours));
    int n = payload_encode(buf.data(), buf.size(), &ours);
    // A negative encode result leaves ours_wire empty, which then reports as DIFFERENT bytes.
    std::string ours_wire(reinterpret_cast<char *>(buf.data()), size_t(n > 0 ? n : 0));
    std::string cpp_wire;
    cpp_encode(cpp, cpp_wire);

    Payload check;
    memset(&check, 0, sizeof check);
    // Cross-check: our decoder reads the C++ runtime's bytes; ours_count is -1 on failure,
    // otherwise the metrics found, 50 when all came through.
    bool ok = payload_decode(&check, reinterpret_cast<const uint8_t *>(cpp_wire.data()),
                             cpp_wire.size());
    int ours_count = ok ? int(check.metrics_count) : -1;
    payload_free(&check);

    double enc_ours = ns_per_op(iters, [&] {
        // Each encode timing includes allocating a fresh buffer of payload_buffer_size bytes; a
        // failed encode aborts.
        std::vector<uint8_t> b(payload_buffer_size(&ours));
        if (payload_encode(b.data(), b.size(), &ours) < 0)
            abort();
    });
    double enc_cpp = ns_per_op(iters, [&] {
        // A new string per call, so the C++ side's allocation is timed as well.
        std::string out;
        cpp_encode(cpp, out);
    });
    double dec_ours = ns_per_op(iters, [&] {
        Payload p;
        memset(&p, 0, sizeof p);
        if (!payload_decode(&p, reinterpret_cast<const uint8_t *>(ours_wire.data()),
                            ours_wire.size()))
            abort();
        // Freeing is inside the timed call, so release cost counts toward decode.
        payload_free(&p);
    });
    // Where our time goes: the sizing pass alone, and nanopb's own
    // descriptor decode without any of our diagnostics.
    double size_only = ns_per_op(iters, [&] {
        size_t sz;
        // Runs the field descriptors without writing output, isolating the sizing pass of our
        // encode.
        if (!pb_get_encoded_size(&sz, org_eclipse_tahu_protobuf_Payload_fields, &ours))
            abort();
    });
    double dec_plain = ns_per_op(iters, [&] {
        Payload p;
        memset(&p, 0, sizeof p);
        // Plain nanopb decode over our bytes, with pb_release freeing what it allocated.
        pb_istream_t s = pb_istream_from_buffer(
            reinterpret_cast<const pb_byte_t *>(ours_wire.data()), ours_wire.size());
        if (!pb_decode(&s, org_eclipse_tahu_protobuf_Payload_fields, &p))
            abort();
        pb_release(org_eclipse_tahu_protobuf_Payload_fields, &p);
    });
    double dec_cpp = ns_per_op(iters, [&] {
        // The C++ parse of our bytes must find all 50 metrics; -1 or any other count aborts.
        if (cpp_decode(ours_wire) != 50)
            abort();
    });

    fprintf(report, "50-metric DDATA payload: %zu bytes (nanopb) / %zu bytes (C++ runtime), %s\n",
            ours_wire.size(), cpp_wire.size(),
            ours_wire == cpp_wire ? "identical bytes" : "DIFFERENT bytes");
    fprintf(report, "our decoder on the C++ runtime's bytes: %d metrics\n", ours_count);
    fprintf(report, "%-22s %12s %12s %8s\n", "per payload", "nanopb ns", "C++ ns", "ratio");
    fprintf(report, "%-22s %12.0f %12.0f %8.2f\n", "encode", enc_ours, enc_cpp, enc_ours / enc_cpp);
    fprintf(report, "%-22s %12.0f %12.0f %8.2f\n", "decode", dec_ours, dec_cpp, dec_ours / dec_cpp);
    // The ratio of sums can meet the target even when one direction is slower: 3000 + 5000 against
    // 4000 + 4000 gives 1.00.
    fprintf(report, "%-22s %12.0f %12.0f %8.2f  (target <= 1.00)\n", "encode + decode",
            enc_ours + dec_ours, enc_cpp + dec_cpp, (enc_ours + dec_ours) / (enc_cpp + dec_cpp));
    fprintf(report, "breakdown: sizing pass (pb_get_encoded_size) %.0f ns of the encode;\n"
                    "           nanopb descriptor decode without diagnostics %.0f ns (%.2f x C++)\n",
            size_only, dec_plain, dec_plain / dec_cpp);
    // Closing report flushes the figures to the saved descriptor.
    fclose(report);
    payload_free(&ours);
    cpp_free(cpp);
    return 0;
}
