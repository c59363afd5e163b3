// Device query procedures: send an end-point's request over a connected
// socket, collect the answer, validate it and hand it on for processing.
#pragma once
#include <cstdint>

#include "core/cmd_entry.h"

enum {
    QUERY_BUF_SIZE = 1500,   // frame and answer buffer of each procedure
    RECV_CYCLE_MS = 200,     // longest single wait of a receive loop
    RECV_STOP_RTU = 1,       // end once an RTU answer is complete
    RECV_STOP_ONE_CYCLE = 3, // end after one wait cycle
};


// Receives into buf (room bytes) until the time-out, end of stream or a
// full buffer; stop mode 1 or 3 may end earlier. Bytes received, or -1
// for a missing buffer, a socket <= 0 or a receive error.
int recv_until(int fd, uint8_t *buf, int room, int stop_mode, int timeout_ms);
int recv_until_raw(int fd, uint8_t *buf, int room, int timeout_ms);

// 0 when an answer was accepted (and processed), non-zero otherwise.
int query_rtu(cmd_entry *e, int fd, int timeout_ms, int output_kind);
int query_ascii(cmd_entry *e, int fd, int timeout_ms, int output_kind);
int query_tcp(cmd_entry *e, int fd, int timeout_ms, int output_kind);
int query_raw_tcp(cmd_entry *e, int fd, int timeout_ms, int output_kind);
// The procedure of the end-point's framing (one of the three above).
int query_modbus(cmd_entry *e, int fd, const modbus_backend &b, int timeout_ms, int output_kind);

// Milliseconds of a clock that never jumps.
int64_t mono_ms(void);

// Prints a possibly absent text.
inline const char *nz(const char *s) { return s ? s : "(null)"; }
