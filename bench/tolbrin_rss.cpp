// Resident memory of the edge node's tables and publishing with 1,000
// metrics (20 devices of 50), through the real report and encode paths.
// Prints the figures; not a test. Target: at most 4 MB resident.
#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_cli.h"
#include "bridges/tolbrin/agentqueue.h"
#include "bridges/tolbrin/nodestate.h"
#include "bridges/tolbrin/publish.h"
#include "bridges/tolbrin/settings.h"
#include "bridges/tolbrin/tables.h"
#include "tests/unit/test_tolbrin_node.h"

namespace {

long status_kb(const char *key)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    size_t n = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, n) == 0)
            kb = atol(line + n + 1);
    fclose(f);
    return kb;
}

size_t published_bytes = 0;
int discard(mosquitto *, const char *, int len, const void *)
{
    published_bytes += len > 0 ? static_cast<size_t>(len) : 0;
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *usage = "bench_tolbrin_rss\n  resident memory of tolbrin's tables with 1000 metrics (takes no arguments)";
    if (bench_help(argc, argv, usage))
        return 0;
    if (argc > 1) {
        fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    // Its log lines follow the flag files in /tmp (one of them appends to /var/log).
    bench_need_sandbox(argc, argv, "its log where /tmp's flag files point (/var/log)");
    mosquitto_lib_init();
    mosquitto *c = mosquitto_new("bench", true, nullptr);
    tolbrin_node_fresh("plant", "G1", "node1", discard);
    long before = status_kb("VmRSS:");

    // The node's diagnostics go to standard output; keep them out of the way.
    fflush(stdout);
    int saved = dup(1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    static const int codes[] = {0, 1, 4, 9, 33, 105, 107};
    for (int d = 0; d < 20; d++) {
        for (int m = 0; m < 50; m++) {
            int code = codes[m % 7];
            std::string value = code == 105 ? "\"text-value-" + std::to_string(m) + "\"" : std::to_string(m * 7);
            tolbrin_feed("Device" + std::to_string(d), "Point" + std::to_string(d) + "_" + std::to_string(m), value,
                         code);
        }
    }
    for (device_entry &d : devices->devices) {
        publish_device(c, &d);  // DBIRTH
        publish_device(c, &d);  // DDATA
    }
    fflush(stdout);
    dup2(saved, 1);
    close(devnull);

    long after = status_kb("VmRSS:");
    fprintf(stderr,
            "tolbrin 1000 metrics: VmRSS %ld kB (before tables %ld kB, growth %ld kB), VmHWM %ld kB, "
            "RssAnon %ld kB, RssFile %ld kB, %zu bytes published; target <= 4096 kB\n",
            after, before, after - before, status_kb("VmHWM:"), status_kb("RssAnon:"), status_kb("RssFile:"),
            published_bytes);
    printf("metrics=%zu devices=%zu\n", metrics->records.size(), devices->devices.size());
    mosquitto_destroy(c);
    mosquitto_lib_cleanup();
    return 0;
}
