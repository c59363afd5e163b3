// Test helper: prints the wire bytes of our Modbus requests and checks
// answer bytes with our validators, so that another Modbus implementation
// can decode the one and produce the other.
//
//   frame_tool build rtu|ascii|tcp ADDR FC DATAHEX [TID]
//       prints the request as hex (ASCII: hex of its characters)
//   frame_tool check rtu|ascii|tcp ADDR FC DATAHEX ANSWERHEX
//       prints "ok DATA" (the answer record's data; ASCII: its characters)
//       and exits 0, or prints "refused" and exits 1
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/frames.h"
#include "core/log.h"
#include "tests/unit/test_util.h"

namespace {

// What this tool prints is lower-case hex.
std::string hex(const uint8_t *b, size_t n) { return frame_hex(b, n, true); }

struct request {
    rtu_frame rtu{};
    ascii_frame ascii{};
    tcp_frame tcp{};
};

request make_request(int addr, int fc, const std::vector<uint8_t> &data, int tid) {
    request r;
    r.rtu.addr = static_cast<uint8_t>(addr);
    r.rtu.funccode = static_cast<uint8_t>(fc);
    memcpy(r.rtu.data, data.data(), std::min<size_t>(data.size(), sizeof r.rtu.data));
    r.rtu.length = static_cast<int32_t>(data.size()) + 4;

    char two[3];
    r.ascii.start = ':';
    snprintf(two, sizeof two, "%02X", addr);
    memcpy(r.ascii.addr, two, 2);
    snprintf(two, sizeof two, "%02X", fc);
    memcpy(r.ascii.funccode, two, 2);
    const std::string text = frame_hex(data.data(), data.size());
    memcpy(r.ascii.data, text.data(), std::min(text.size(), sizeof r.ascii.data));
    r.ascii.end[0] = '\r';
    r.ascii.end[1] = '\n';
    r.ascii.length = static_cast<int32_t>(text.size());

    r.tcp.transaction_id[0] = static_cast<uint8_t>(tid >> 8);
    r.tcp.transaction_id[1] = static_cast<uint8_t>(tid);
    size_t len = data.size() + 2;
    r.tcp.length[0] = static_cast<uint8_t>(len >> 8);
    r.tcp.length[1] = static_cast<uint8_t>(len);
    r.tcp.unit_id = static_cast<uint8_t>(addr);
    r.tcp.funccode = static_cast<uint8_t>(fc);
    memcpy(r.tcp.data, data.data(), std::min<size_t>(data.size(), sizeof r.tcp.data));
    return r;
}

int usage() {
    fprintf(stderr, "usage: frame_tool build|check rtu|ascii|tcp ADDR FC DATAHEX [TID|ANSWERHEX]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 6)
        return usage();
    log_level = 0; // traces would mix with the output
    std::string op = argv[1], kind = argv[2];
    int addr = atoi(argv[3]), fc = atoi(argv[4]);
    std::vector<uint8_t> data = unhex(argv[5]);
    request r = make_request(addr, fc, data, op == "build" && argc > 6 ? atoi(argv[6]) : 0);
    uint8_t out[1500];

    if (op == "build") {
        int n = kind == "rtu" ? build_rtu_request(out, &r.rtu)
                : kind == "ascii" ? build_ascii_request(out, &r.ascii)
                : kind == "tcp" ? build_tcp_request(out, &r.tcp)
                : -2;
        if (n == -2)
            return usage();
        if (n < 0) {
            puts("refused");
            return 1;
        }
        printf("%s\n", hex(out, static_cast<size_t>(n)).c_str());
        return 0;
    }
    if (op != "check" || argc < 7)
        return usage();
    std::vector<uint8_t> ans = unhex(argv[6]);
    int n = static_cast<int>(ans.size());
    std::string got;
    int rc;
    if (kind == "rtu") {
        rtu_frame rec{};
        rc = parse_rtu_response(ans.data(), n, &rec, &r.rtu);
        if (rc == 0)
            got = hex(rec.data, static_cast<size_t>(rec.length - 4));
    } else if (kind == "ascii") {
        ascii_frame rec{};
        rc = parse_ascii_response(reinterpret_cast<const char *>(ans.data()), n, &rec, &r.ascii, 1);
        if (rc == 0)
            got.assign(rec.data, static_cast<size_t>(rec.length));
    } else if (kind == "tcp") {
        tcp_frame rec{};
        rc = parse_tcp_response(ans.data(), n, &rec, &r.tcp);
        if (rc == 0)
            got = hex(rec.data, static_cast<size_t>(rec.recv_length - 8));
    } else {
        return usage();
    }
    if (rc != 0) {
        puts("refused");
        return 1;
    }
    printf("ok %s\n", got.c_str());
    return 0;
}
