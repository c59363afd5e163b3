// Time of the secret masker on the shapes that once made it quadratic,
// beside a plain text, at 10 KB, 100 KB and 1 MB: each size's time and its
// growth over the size ten times smaller. Linear is about 10x per tenfold.
//   bench_mask [max_kb] [budget_s]
// A shape whose run took longer than the budget (default 10 s) is not run
// at the larger sizes; max_kb (default 1024) caps the sizes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_cli.h"
#include "bench_measure.h"
#include "core/secret_mask.h"

namespace {

struct shape {
    const char *name;
    const char *head, *unit, *tail;
};

// head + unit repeated to the size + tail. The quote shapes need a far
// comment end followed by a token that closes no string, so that every
// quote looks past the comment.
const shape shapes[] = {
    {"plain text", "passwd ", "reading 1450 ok, next poll in 5 s; ", ""},
    {"plain commands", "", R"({"id":"Command_System","value":"upgradefw=http://op:pw@10.0.0.9/fw.bin"},)", ""},
    {"quote then /* far end", "[\"@", "x\"/*", "*/x"},
    {"quote then // far end", "[\"@", "x\"//", "\nx"},
    {"\"passwd\"/* repeated", "", "\"passwd\"/*", ""},
    {"{\"passwd\":1} repeated", "", "{\"passwd\":1}", ""},
};

std::string build(const shape &sh, size_t size) {
    std::string s = sh.head;
    const std::string unit = sh.unit;
    while (s.size() + unit.size() <= size)
        s += unit;
    return s + sh.tail;
}

// Best of several runs, in ms: as many as fit in a fifth of a second.
double time_ms(const std::string &text) {
    double best = -1, spent = 0;
    volatile size_t sink = 0;
    for (int i = 0; i < 1000 && (i < 1 || spent < 2e8); i++) {
        const double t0 = now_ns();
        sink = sink + mask_secrets(text.c_str()).size();
        const double t = now_ns() - t0;
        spent += t;
        best = best < 0 || t < best ? t : best;
    }
    return best / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    const char *usage = "bench_mask [max_kb] [budget_s]\n"
                        "  time of the secret masker per shape at 10 KB, 100 KB and 1 MB, and the growth per tenfold";
    if (bench_help(argc, argv, usage))
        return 0;
    const long max_kb = argc > 1 ? bench_count(argv[1]) : 1024;
    const long budget_s = argc > 2 ? bench_count(argv[2]) : 10;
    if (argc > 3 || max_kb < 0 || budget_s < 0) {
        fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    const size_t sizes[] = {10 * 1024, 100 * 1024, 1024 * 1024};
    printf("%-24s %12s %12s %12s %9s %9s   %s\n", "shape", "10 KB ms", "100 KB ms", "1 MB ms", "x 100KB", "x 1MB",
           "target");
    for (const shape &sh : shapes) {
        double ms[3] = {-1, -1, -1};
        for (int i = 0; i < 3; i++) {
            if (sizes[i] > static_cast<size_t>(max_kb) * 1024 || (i > 0 && (ms[i - 1] < 0 || ms[i - 1] > budget_s * 1e3)))
                break;
            ms[i] = time_ms(build(sh, sizes[i]));
        }
        printf("%-24s", sh.name);
        for (double m : ms)
            m < 0 ? printf(" %12s", "skipped") : printf(" %12.3f", m);
        for (int i = 1; i < 3; i++)
            ms[i] < 0 ? printf(" %9s", "-") : printf(" %8.1fx", ms[i] / ms[i - 1]);
        printf("   linear: ~10x per tenfold\n");
    }
    return 0;
}
