// Load time and resident memory of an end-point file of 10,000 end-points,
// against the floor of a plain read of the same bytes in the same run.
// Writes /tmp/com2ip.conf and a file in /tmp, so it runs inside the sandbox
// (started as root outside it, it moves itself in):
//   bench_endpoint_load [count [log level]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <unistd.h>

#include "bench/bench_measure.h"
#include "bench_cli.h"
#include "core/cmd_entry.h"
#include "core/endpoint_xml.h"
#include "core/log.h"

namespace {
std::string ep(int i) {
    // 1000 devices of 10 end-points: a block read first, the rest decode
    // its cached answer (PRELOAD) and share the device's NODEID group.
    int dev = i / 10, k = i % 10;
    // Devices 0, 5, 10 and so on are serial; among those, odd numbers go to port1 and even numbers
    // to port2.
    bool serial = dev % 5 == 0;
    char name[64], node[32], pre[64];
    snprintf(name, sizeof name, "dev%04d_reg%02d", dev, k);
    snprintf(node, sizeof node, "dev%04d", dev);
    snprintf(pre, sizeof pre, "dev%04d_reg00", dev);
    // Every field has the same form: a tab, the tag with type "STRING", then the value inside
    // double quotes.
    auto line = [](const char *tag, const std::string &v) {
        return std::string("\t<") + tag + " type=\"STRING\">\"" + v + "\"</" + tag + ">\n";
    };
    // The element is opened and closed by its quoted name, so each of the 10,000 names must
    // differ.
    std::string s = "<\"" + std::string(name) + "\">\n";
    s += line("TYPE", serial ? "RTU" : "TCP");
    s += line("DEVICEID", std::to_string(dev % 247 + 1));
    s += line("FUNCCODE", "03");
    // The block read covers registers 0 to 19. Register k reads 2 registers at 2k, and k = 9 reads
    // 18 and 19, so every read lies inside the block.
    s += line("ADDRSTART", std::to_string(k == 0 ? 0 : 2 * k));
    s += line("DATALENGTH", k == 0 ? "20" : "2");
    s += line("ALIAS", "none");
    s += line("NODEID", node);
    s += line("SERIAL", serial ? (dev % 2 ? "port1" : "port2") : "remote");
    // A device's number is split into the last two octets: device 300 gets 192.168.1.50.
    s += line("IP", serial ? "0.0.0.0" : "192.168." + std::to_string(dev / 250) + "." + std::to_string(dev % 250));
    s += line("PORT", serial ? "0" : "502");
    s += line("OID", "none");
    s += line("CMMSTR_R", "public");
    s += line("CMMSTR_W", "public");
    s += line("TRIGGER", "none");
    s += line("PRELOAD", k == 0 ? "none" : pre);
    s += line("VERIFY", "1");
    s += line("THRESHOLD", "0");
    s += line("DATATYPE", k == 0 ? "103" : "32");
    s += line("ENCODE", "255");
    s += line("EXPR", "1.0");
    s += line("SUBSCRIBE", "on");
    s += line("POLL", "on");
    s += "</\"" + std::string(name) + "\">\n";
    return s;
}

// The bytes are summed so the read loop has a result that is later printed. If the open fails, fd
// is -1, the loop ends at once and the sum is 0.
unsigned plain_read(const char *path) {
    int fd = open(path, O_RDONLY);
    static char buf[65536];
    unsigned sum = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; i++)
            sum += static_cast<unsigned char>(buf[i]);
    close(fd);
    return sum;
}
} // namespace

int main(int argc, char **argv) {
    const char *usage = "bench_endpoint_load [COUNT [LOG_LEVEL]]\n"
                        "  load time and resident memory of an end-point file of COUNT (10000)\n"
                        "  end-points; LOG_LEVEL 1 or more also writes the reader's marks";
    if (bench_help(argc, argv, usage))
        return 0;
    // bench_count gives -1 for bad text, and the check below rejects it.
    int count = argc > 1 ? int(bench_count(argv[1])) : 10000;
    // level 1 or more writes the readers' "#" marks (to standard output)
    int level = argc > 2 ? int(bench_count(argv[2])) : 0;
    // bench_count rejects "0" because its range starts at 1. A literal "0" level is let through by
    // the strcmp and turned back into 0 below.
    if (count < 0 || (argc > 2 && strcmp(argv[2], "0") != 0 && level < 0) || argc > 3) {
        fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    if (level < 0)
        level = 0;
    // This runs before anything is written to /tmp. Outside the sandbox it re-runs the program or
    // exits.
    bench_need_sandbox(argc, argv, "/tmp/com2ip.conf and /tmp/bench_endpoints.xml");
    const char *path = "/tmp/bench_endpoints.xml";
    log_setup("corvane", "/var/log/iotlog", level);
    // If this file cannot be opened, the step is skipped silently and the benchmark goes on.
    FILE *m = fopen("/tmp/com2ip.conf", "w");
    if (m) {
        fputs("tcp4001:port1\ntcp4002:port2\n", m);
        fclose(m);
    }
    std::string text = "<?xml version=\"1.11\" encoding=\"UTF-8\"?>\n<GLOBAL>\n<XML>\n";
    for (int i = 0; i < count; i++)
        text += ep(i);
    text += "</XML>\n</GLOBAL>\n";
    FILE *f = fopen(path, "w");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) {
        perror(path);
        return 1;
    }
    fclose(f);
    const double bytes = static_cast<double>(text.size());
    // The generated text is freed and the heap trimmed, so the memory baseline taken below does
    // not include it.
    text = std::string();
    malloc_trim(0);

    // memory: one load into a fresh list
    long rss0 = rss_kb();
    size_t heap0 = mallinfo2().uordblks;
    cmd_list l = cmd_list_new();
    int got = endpoint_xml_load(path, l, 0, 255);
    long rss1 = rss_kb();
    size_t heap1 = mallinfo2().uordblks;
    cmd_list_free(l);
    // A short load would make the per-end-point figures wrong, so it ends the run with status 1.
    if (got != count) {
        fprintf(stderr, "loaded %d of %d\n", got, count);
        return 1;
    }

    const int runs = 7;
    double floor_ns = 1e300, load_ns = 1e300;
    unsigned sink = 0;
    // Each run times the plain read and then the load. The minimum keeps the least disturbed of
    // the seven runs.
    for (int r = 0; r < runs; r++) {
        double t0 = now_ns();
        sink += plain_read(path);
        floor_ns = std::min(floor_ns, now_ns() - t0);
        cmd_list list = cmd_list_new();
        t0 = now_ns();
        endpoint_xml_load(path, list, 0, 255);
        load_ns = std::min(load_ns, now_ns() - t0);
        cmd_list_free(list);
    }
    fflush(stdout);
    // At level 1 or more the loader's marks leave the line unfinished.
    if (level > 0)
        printf("\n");
    printf("log level %d\n", level);
    printf("file: %d end-points, %.0f bytes (%.0f bytes per end-point)\n", count, bytes, bytes / count);
    printf("plain read (floor): %.2f ms, %.3f ns/byte\n", floor_ns / 1e6, floor_ns / bytes);
    printf("load: %.2f ms, %.3f ns/byte, %.0f ns/end-point, %.1fx the floor (best of %d)\n", load_ns / 1e6,
           load_ns / bytes, load_ns / count, load_ns / floor_ns, runs);
    printf("resident: %.0f bytes/end-point (heap in use %.0f bytes/end-point)\n",
           (rss1 - rss0) * 1024.0 / count, static_cast<double>(heap1 - heap0) / count);
    // Printing sink & 1 makes use of the read sums.
    printf("targets: <= 10 ns/byte, <= 1536 bytes resident per end-point  [%u]\n", sink & 1);
    // Only the XML file is removed. /tmp/com2ip.conf stays.
    unlink(path);
    return 0;
}
