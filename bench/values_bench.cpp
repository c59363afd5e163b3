// Cost of one reading on the road from answer to publisher queue: value
// formatting, change test, JSON report, publish engine (pid-file tests,
// one queue, syslog record) - against the floor of one msgsnd of the same
// bytes. Both sides also take the message off the queue again (msgrcv),
// so the queue never fills.
//   values_bench [road|floor|all] [iterations]
// Writes a fixed pid-file path and queue 1236, so it runs inside the
// sandbox (started as root outside it, it moves itself in).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "bench_cli.h"
#include "core/cmd_entry.h"
#include "core/log.h"
#include "core/publish.h"
#include "core/query_result.h"
#include "core/savelog.h"

namespace {

struct msgbuf_t {
    long mtype;
    char mtext[1501];
};

int g_qid = -1;
cmd_list g_list;
cmd_entry *g_entry = nullptr;
rtu_frame g_reply;
std::string g_text;

void setup() {
    log_setup("corvane", "/var/log/iotlog", 0);
    int fd = open("/var/run/havrel.pid", O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        close(fd);
    g_qid = msgget(1236, IPC_CREAT | 0666);
    publish_config pc;
    publish_configure(pc);
    savelog_configure(0, nullptr);
    g_list = cmd_list_new();
    frame_block q;
    memset(&q, 0, sizeof q);
    q.rtu.addr = 7;
    q.rtu.funccode = 3;
    q.rtu.data[1] = 40;
    q.rtu.data[3] = 2;
    q.rtu.length = 8;
    g_entry = cmd_list_add(g_list, &q, nullptr, "Pump2Speed", "PLC07", TYPE_RTU, "port1", "127.0.0.1", 502, "none", 40,
                           2, 0, 0, 4, 255, "1.0", -1, "on", "on", nullptr, "public", "private", 0);
    memset(&g_reply, 0, sizeof g_reply);
    g_reply.addr = 7;
    g_reply.funccode = 3;
    g_reply.data[0] = 4;
    g_reply.length = 9;
    g_text = "[ { \"id\": \"PLC07\", \"fieldname\": \"Pump2Speed\", \"value\": 1450, \"data_type\": 4, \"alive\": 1 } ]";
}

void drain_one() {
    msgbuf_t m;
    msgrcv(g_qid, &m, sizeof m.mtext, 0, IPC_NOWAIT);
}

void road(long i) {
    uint32_t v = 1000 + static_cast<uint32_t>(i % 1000); // a new value each time
    g_reply.data[3] = static_cast<uint8_t>(v >> 8);
    g_reply.data[4] = static_cast<uint8_t>(v);
    process_query_result(g_entry, "Pump2Speed", QK_RTU, &g_reply, g_reply.length, 1, 1);
    drain_one();
}

void floor_op(long) {
    msgbuf_t m;
    m.mtype = 1;
    memcpy(m.mtext, g_text.data(), g_text.size());
    msgsnd(g_qid, &m, g_text.size(), IPC_NOWAIT);
    drain_one();
}

double per_second(void (*op)(long), long n) {
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; i++)
        op(i);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return n / s;
}

} // namespace

int main(int argc, char **argv) {
    const char *usage = "values_bench [road|floor|all] [ITERATIONS]\n"
                        "  all (default): readings per second against one msgsnd+msgrcv of the\n"
                        "  same bytes, ITERATIONS (20000) each; road and floor only run one side\n"
                        "  (for callgrind, see bench/values_bench.sh)";
    if (bench_help(argc, argv, usage))
        return 0;
    std::string mode = argc > 1 ? argv[1] : "all";
    long n = argc > 2 ? bench_count(argv[2]) : 20000;
    if ((mode != "road" && mode != "floor" && mode != "all") || n < 0 || argc > 3) {
        fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    bench_need_sandbox(argc, argv, "/var/run/havrel.pid, /var/log and queue 1236");
    setup();
    if (mode == "road") {
        for (long i = 0; i < n; i++)
            road(i);
        cmd_list_free(g_list);
        return 0;
    }
    if (mode == "floor") {
        for (long i = 0; i < n; i++)
            floor_op(i);
        cmd_list_free(g_list);
        return 0;
    }
    per_second(road, n / 10); // warm up
    double r = per_second(road, n);
    double f = per_second(floor_op, n);
    printf("readings per second: %.0f (%.2f us each)\n", r, 1e6 / r);
    printf("floor, msgsnd+msgrcv of the same %zu bytes: %.0f per second (%.2f us each)\n", g_text.size(), f,
           1e6 / f);
    printf("ratio reading/floor: %.1f\n", f / r);
    cmd_list_free(g_list);
    return 0;
}
