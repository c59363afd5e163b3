/* Fast Modbus TCP device for the poll benchmark: libmodbus, one client at
 * a time, 2000 holding registers; prints the number of requests served
 * when it gets SIGTERM. Usage: poll_server PORT */
#include <modbus.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* stop_flag is set only by the SIGTERM handler and checked between connections; served counts
   replies and is read by the SIGUSR1 handler. */
static volatile sig_atomic_t stop_flag = 0;
static volatile long served = 0;
static void on_term(int sig) { (void)sig; stop_flag = 1; }
/* SIGUSR1: "count=N" on standard error, from the handler (write only). */
static void on_usr1(int sig) {
    (void)sig;
    char buf[32];
    int i = sizeof buf;
    long v = served;
    /* Builds the text backwards from the buffer's end with no library call but write; e.g. served
       = 42 puts "42\n" in the last three bytes, "count=" before it, and writes 9 bytes. The i > 7
       bound allows 24 digits and leaves room for the prefix. */
    buf[--i] = '\n';
    do {
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v && i > 7);
    i -= 6;
    __builtin_memcpy(buf + i, "count=", 6);
    ssize_t r = write(2, buf + i, sizeof buf - i);
    (void)r;
}

int main(int argc, char **argv) {
    if (argc > 1 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
        puts("usage: poll_server [PORT]\n"
             "  a Modbus TCP device with 2000 holding registers on 127.0.0.1:PORT (15020)\n"
             "  for the poll benchmark; prints the requests served on SIGTERM");
        return 0;
    }
    char *end = NULL;
    long port = argc > 1 ? strtol(argv[1], &end, 10) : 15020;
    /* end stays NULL when no port is given, so only a given argument is checked: empty text or
       trailing characters fail. */
    if (argc > 2 || (end && (*end || end == argv[1])) || port < 1 || port > 65535) {
        fputs("usage: poll_server [PORT]\n", stderr);
        return 2;
    }
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", (int)port);
    modbus_mapping_t *map = modbus_mapping_new(16, 16, 2000, 2000);
    if (!ctx || !map) {
        if (ctx) modbus_free(ctx);
        if (map) modbus_mapping_free(map);
        return 1;
    }
    /* Register r answers 1000 + r, so a client can tell which register it read. */
    for (int i = 0; i < 2000; i++) map->tab_registers[i] = (uint16_t)(1000 + i);
    struct sigaction sa = {0};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, NULL);
    struct sigaction su = {0};
    su.sa_handler = on_usr1;
    /* Only SIGUSR1 restarts interrupted calls; SIGTERM does not, so a blocked accept or receive
       returns with an error and the loop reaches its stop check. */
    su.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &su, NULL);
    int ls = modbus_tcp_listen(ctx, 4);
    if (ls < 0) {
        fprintf(stderr, "poll_server: cannot listen on 127.0.0.1:%ld\n", port);
        modbus_mapping_free(map);
        modbus_free(ctx);
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    while (!stop_flag) {
        /* One client at a time; a failed accept, including one broken off by SIGTERM, ends the
           serving loop. */
        int s = modbus_tcp_accept(ctx, &ls);
        if (s < 0) break;
        uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
            int n = modbus_receive(ctx, q);
            if (n > 0) {
                modbus_reply(ctx, q, n, map);
                served++;
            } else if (n == -1) {
                break;
            }
        }
        close(s);
    }
    fprintf(stderr, "served=%ld\n", served);
    close(ls);
    modbus_mapping_free(map);
    modbus_free(ctx);
    return 0;
}
