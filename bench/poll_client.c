/* The floor: a bare libmodbus client reading one register per request in a
 * loop; prints CPU microseconds per read. Usage: poll_client PORT READS */
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

static double cpu_us(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

int main(int argc, char **argv) {
    int port = argc > 1 ? atoi(argv[1]) : 15020;
    long reads = argc > 2 ? atol(argv[2]) : 20000;
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", port);
    if (!ctx || modbus_connect(ctx) != 0) return 1;
    uint16_t v;
    double t0 = cpu_us();
    for (long i = 0; i < reads; i++) {
        if (modbus_read_registers(ctx, (int)(i % 1000), 1, &v) != 1) return 1;
    }
    double t1 = cpu_us();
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
