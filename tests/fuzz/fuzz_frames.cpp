// libFuzzer target over the Modbus answer validators. Built three times:
// FUZZ_KIND 0 RTU, 1 ASCII, 2 TCP. The first bytes make the request, the
// rest is the answer; accepted answers must stay within their record.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/frames.h"
#include "core/log.h"

#ifndef FUZZ_KIND
// With no FUZZ_KIND from the build, this file builds the RTU target.
#define FUZZ_KIND 0
#endif

// Traps instead of returning so the fuzzer records a crash at the broken invariant; the do-while
// form lets it stand as the body of an unbraced if.
#define REQUIRE(c)                                                                                                     \
    do {                                                                                                               \
        if (!(c)) {                                                                                                    \
            fprintf(stderr, "invariant failed: %s\n", #c);                                                             \
            __builtin_trap();                                                                                          \
        }                                                                                                              \
    } while (0)

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Traces on, written to /dev/null, so their code runs too.
    log_setup("fuzzframes", "/dev/null", 5);
    // Creates the file if it is missing and closes it at once; nothing is written to it.
    int fd = open("/tmp/fuzzframes_log", O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        close(fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t size) {
    // The first three bytes are the request fields, so a shorter input has no answer to test.
    if (size < 3)
        return 0;
    const uint8_t *ans = d + 3;
    int n = static_cast<int>(size - 3);
    // Shared by every input; each build call writes into it from the start.
    static uint8_t out[1500];
#if FUZZ_KIND == 0
    rtu_frame req{};
    req.addr = d[0];
    req.funccode = d[1];
    // Request length runs from 4 to 259, e.g. d[2] = 0 gives 4.
    req.length = d[2] + 4;
    // The answer bytes also fill the request data, at most 255 of them.
    memcpy(req.data, ans, n < 255 ? static_cast<size_t>(n) : 255);
    int b = build_rtu_request(out, &req);
    // Build either refuses with -1 or returns a length inside the RTU bounds.
    REQUIRE(b == -1 || (b >= RTU_LENGTH_MIN && b <= RTU_LENGTH_MAX));
    rtu_frame rec{};
    if (parse_rtu_response(ans, n, &rec, &req) == 0) {
        REQUIRE(rec.length == n && n <= RTU_LENGTH_MAX);
        REQUIRE(rec.addr == req.addr && rec.funccode == req.funccode);
        // For read functions 1 to 4, the byte count in data[0] covers all but address, function,
        // count and the two CRC bytes, e.g. n = 7 needs a count of 2.
        if (req.funccode >= 1 && req.funccode <= 4)
            REQUIRE(rec.data[0] == n - 5);
    }
    rtu_frame raw{};
    if (parse_rtu_frame(ans, n, &raw) == 0)
        REQUIRE(raw.length == n);
#elif FUZZ_KIND == 1
    ascii_frame req{};
    req.start = ':';
    char pair[3];
    snprintf(pair, sizeof pair, "%02X", d[0]);
    memcpy(req.addr, pair, 2);
    // The function code stays below 20 and is written as two hex digits.
    snprintf(pair, sizeof pair, "%02X", d[1] % 20);
    memcpy(req.funccode, pair, 2);
    req.length = d[2];
    memcpy(req.data, ans, n < 256 ? static_cast<size_t>(n) : 256);
    req.end[0] = '\r';
    req.end[1] = '\n';
    int b = build_ascii_request(out, &req);
    // Nine characters are the frame: colon, address, function, LRC, CR and LF.
    REQUIRE(b == -1 || (b >= 9 && b <= 9 + ASCII_DATA_MAX));
    ascii_frame rec{};
    const char *text = reinterpret_cast<const char *>(ans);
    if (parse_ascii_response(text, n, &rec, &req, d[0] & 1) == 0) {
        REQUIRE(rec.length == n - 9 && rec.length >= 0 && rec.length <= ASCII_DATA_MAX);
        int f = hex_pair_to_byte(req.funccode);
        if (f >= 1 && f <= 4)
            REQUIRE(2 * (hex_pair_to_byte(rec.data) + 1) <= rec.length);
    }
    ascii_frame raw{};
    if (parse_ascii_frame(text, n, &raw) == 0)
        REQUIRE(raw.length == n);
    // The result is unused; the call only runs the LRC over arbitrary text.
    calc_lrc(d[0], text, n);
#else
    tcp_frame req{};
    req.transaction_id[1] = d[0];
    req.unit_id = d[0];
    req.funccode = d[1];
    // Written big-endian, e.g. d[2] = 255 gives 257, bytes 0x01 0x01.
    int len = d[2] + 2;
    req.length[0] = static_cast<uint8_t>(len >> 8);
    req.length[1] = static_cast<uint8_t>(len);
    memcpy(req.data, ans, n < 256 ? static_cast<size_t>(n) : 256);
    int b = build_tcp_request(out, &req);
    REQUIRE(b == -1 || (b >= 8 && b <= 6 + TCP_LENGTH_MAX));
    tcp_frame rec{};
    if (parse_tcp_response(ans, n, &rec, &req) == 0) {
        REQUIRE(rec.recv_length == n && n <= TCP_ANSWER_MAX);
        // The length field counts every byte after the first six.
        REQUIRE(((rec.length[0] << 8) | rec.length[1]) == n - 6);
    }
    rtu_frame r{};
    r.length = d[2] + 4;
    tcp_frame t{};
    // A converted request must build to four bytes more than its RTU length, e.g. 4 gives 8.
    if (rtu_frame_to_tcp(&r, &t) == 0)
        REQUIRE(build_tcp_request(out, &t) == r.length + 4);
#endif
    return 0;
}
