// Time and resident memory to convert 10,000 batch lines into an end-point
// list, beside the XML load of the same list in the same run. Writes a file
// in /tmp, so it runs inside the sandbox (started as root outside it, it
// moves itself in):
//   bench_cfgxml_convert [lines]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_measure.h"
#include "bench_cli.h"
#include "core/cmd_entry.h"
#include "core/endpoint_save.h"
#include "core/endpoint_xml.h"
#include "core/log.h"
#include "tools/cfgxml/batch.h"

namespace {
// 1000 devices of ten lines each: a preload block of 18 registers, then nine
// end-point lines of one float each; every fifth device is on a serial port.
std::vector<std::string> batch_lines(int count) {
    std::vector<std::string> out;
    char buf[160];
    for (int i = 0; i < count; i++) {
        int dev = i / 10, k = i % 10;
        bool serial = dev % 5 == 0;
        int slave = dev % 247 + 1;
        char tail[64];
        if (serial)
            snprintf(tail, sizeof tail, "%s", dev % 2 ? "port1" : "port2");
        else
            snprintf(tail, sizeof tail, "remote,192.168.%d.%d,502", dev / 250, dev % 250);
        if (k == 0)
            snprintf(buf, sizeof buf, "%d,%s,%d,3,16,0,103,255,18,%s,1,1\n", dev, serial ? "RTU" : "TCP", slave, tail);
        else
            snprintf(buf, sizeof buf, "%d,%s,%d,3,16,%d,32,255,2,%s,1,1,1\n", dev, serial ? "RTU" : "TCP", slave,
                     2 * (k - 1), tail);
        out.push_back(buf);
    }
    return out;
}

cmd_list convert(const std::vector<std::string> &lines) {
    cmd_list l = cmd_list_new();
    batch_context c;
    batch_context_init(c, l, "GW");
    for (const std::string &s : lines)
        if (parse_batch_line(c, s.c_str(), nullptr) != 0)
            abort();
    return l;
}

size_t entries(cmd_list l) {
    size_t n = 0;
    for (cmd_entry *e = l->next; e; e = e->next)
        n++;
    return n;
}
} // namespace

int main(int argc, char **argv) {
    const char *usage = "bench_cfgxml_convert [LINES]\n"
                        "  time and resident memory to convert LINES (10000) batch lines into an\n"
                        "  end-point list, beside the XML load of the same list";
    if (bench_help(argc, argv, usage))
        return 0;
    const int count = argc > 1 ? int(bench_count(argv[1])) : 10000;
    if (count < 1 || argc > 2) {
        fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    bench_need_sandbox(argc, argv, "/tmp/bench_cfgxml.xml");
    const char *path = "/tmp/bench_cfgxml.xml";
    // The tool's own level: every GW list is printed. The lists go to
    // /dev/null here so that the figures hold no terminal.
    log_setup("corvane", "/var/log/iotlog", 8);
    fflush(stdout);
    const int out_fd = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (out_fd < 0 || null_fd < 0)
        return 1;
    const std::vector<std::string> lines = batch_lines(count);
    size_t bytes = 0;
    for (const std::string &s : lines)
        bytes += s.size();
    malloc_trim(0);

    dup2(null_fd, 1);
    // memory: one conversion, then one load of what it wrote
    long rss0 = rss_kb();
    size_t heap0 = mallinfo2().uordblks;
    cmd_list l = convert(lines);
    long rss1 = rss_kb();
    size_t heap1 = mallinfo2().uordblks;
    const size_t records = entries(l);
    const int saved = endpoint_xml_save_no_io(path, l);
    cmd_list_free(l);
    malloc_trim(0);
    long rss2 = rss_kb();
    size_t heap2 = mallinfo2().uordblks;
    l = cmd_list_new();
    const int loaded = endpoint_xml_load(path, l, 0, 255);
    long rss3 = rss_kb();
    size_t heap3 = mallinfo2().uordblks;
    cmd_list_free(l);

    // Best of seven, at the tool's level 8 and at level 0 (nothing printed:
    // what is left without the log target's flag-file checks).
    const int runs = 7;
    double convert_ns[2] = {1e300, 1e300}, load_ns[2] = {1e300, 1e300}, save_ns = 1e300;
    for (int r = 0; r < 2 * runs; r++) {
        const int quiet = r % 2;
        log_level = quiet ? 0 : 8;
        double t0 = now_ns();
        l = convert(lines);
        convert_ns[quiet] = std::min(convert_ns[quiet], now_ns() - t0);
        t0 = now_ns();
        endpoint_xml_save_no_io(path, l);
        save_ns = std::min(save_ns, now_ns() - t0);
        cmd_list_free(l);
        l = cmd_list_new();
        t0 = now_ns();
        endpoint_xml_load(path, l, 0, 255);
        load_ns[quiet] = std::min(load_ns[quiet], now_ns() - t0);
        cmd_list_free(l);
    }
    fflush(stdout);
    dup2(out_fd, 1);
    if (saved != 0 || loaded != static_cast<int>(records)) {
        fprintf(stderr, "saved %d, loaded %d of %zu records\n", saved, loaded, records);
        return 1;
    }
    const double n = static_cast<double>(records);
    printf("batch: %d lines, %zu bytes -> %zu records (stdout on /dev/null)\n", count, bytes, records);
    const char *level[2] = {"level 8, GW lists and \"#\" marks printed", "level 0, nothing printed"};
    for (int q = 0; q < 2; q++) {
        printf("%s (best of %d):\n", level[q], runs);
        printf("  convert: %.2f ms, %.0f ns/line, %.0f ns/record\n", convert_ns[q] / 1e6, convert_ns[q] / count,
               convert_ns[q] / n);
        printf("  xml load of the same list: %.2f ms, %.0f ns/record; convert is %.2fx the load\n",
               load_ns[q] / 1e6, load_ns[q] / n, convert_ns[q] / load_ns[q]);
    }
    printf("save (-o): %.2f ms, %.0f ns/record\n", save_ns / 1e6, save_ns / n);
    printf("resident after convert: %.0f bytes/record (heap %.0f bytes/record)\n", (rss1 - rss0) * 1024.0 / n,
           static_cast<double>(heap1 - heap0) / n);
    printf("resident after xml load: %.0f bytes/record (heap %.0f bytes/record)\n", (rss3 - rss2) * 1024.0 / n,
           static_cast<double>(heap3 - heap2) / n);
    printf("targets: convert <= the xml load of the same list, <= 1536 bytes resident per record\n");
    unlink(path);
    return 0;
}
