/* The floor: a bare libmodbus client reading one register per request in a
 * loop, optionally pausing between reads as a paced poller does; prints CPU
 * microseconds per read. Usage: poll_client PORT READS [PAUSE_US] */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

static double cpu_us(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

static const char usage[] = "usage: poll_client [PORT [READS [PAUSE_US]]]\n"
                            "  reads one register per request from 127.0.0.1:PORT (15020), READS (20000)\n"
                            "  times, sleeping PAUSE_US (0) microseconds after each read, and prints\n"
                            "  CPU microseconds per read and the resident memory\n";

/* A decimal number from lo to hi, or -1. */
static long number(const char *text, long lo, long hi) {
    char *end;
    long v = strtol(text, &end, 10);
    return (*text && !*end && v >= lo && v <= hi) ? v : -1;
}

int main(int argc, char **argv) {
    if (argc > 1 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
        fputs(usage, stdout);
        return 0;
    }
    int port = argc > 1 ? (int)number(argv[1], 1, 65535) : 15020;
    long reads = argc > 2 ? number(argv[2], 1, 1000000000L) : 20000;
    long pause_us = argc > 3 ? number(argv[3], 0, 10000000L) : 0;
    if (port < 0 || reads < 0 || pause_us < 0 || argc > 4) {
        fputs(usage, stderr);
        return 2;
    }
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    if (!ctx) return 1;
    if (modbus_connect(ctx) != 0) {
        fprintf(stderr, "poll_client: no device on 127.0.0.1:%d\n", port);
        modbus_free(ctx);
        return 1;
    }
    uint16_t v;
    double t0 = cpu_us();
    for (long i = 0; i < reads; i++) {
        if (pause_us > 0) {
            struct timespec ts = {pause_us / 1000000L, (pause_us % 1000000L) * 1000L};
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        }
        if (modbus_read_registers(ctx, (int)(i % 1000), 1, &v) != 1) {
            fprintf(stderr, "poll_client: read %ld failed: %s\n", i, modbus_strerror(errno));
            modbus_close(ctx);
            modbus_free(ctx);
            return 1;
        }
    }
    double t1 = cpu_us();
    if (pause_us > 0)
        printf("bare libmodbus, %ld us pause: %.1f us CPU per read (%ld reads)\n", pause_us, (t1 - t0) / reads, reads);
    else
        printf("bare libmodbus: %.1f us CPU per read (%ld reads)\n", (t1 - t0) / reads, reads);
    /* VmRSS, not ru_maxrss: the latter survives exec and would report
     * the launching interpreter's peak. */
    FILE *f = fopen("/proc/self/status", "r");
    char line[128];
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0) printf("bare libmodbus: RSS %ld kB\n", atol(line + 6));
    if (f) fclose(f);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
