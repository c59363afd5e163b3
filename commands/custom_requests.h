// Custom Modbus and raw requests, and the write frames of Modbus
// end-points. Requests are held in an end-point's query_frame (read) and
// write_frame (write); write_pending marks a write frame the next poll of
// the end-point sends instead of the read. A write is made pending only
// when its frame was really filled.
#pragma once
#include <cstdint>
#include <vector>

#include "core/cmd_entry.h"

// Modbus limits of one request.
enum { FC16_REGISTERS_MAX = 123, FC15_COILS_MAX = 1968, RAW_VALUE_MAX = 255 };

// Result of a custom request builder whose write value its data type
// cannot hold: the entry is left as it was and nothing is to be sent.
enum { CUSTOM_REFUSED = -2 };

// Read request of a custom command into query_frame, copied to
// write_frame with the write function code of funccode; the address of
// the device set on the entry. value: the value text; a write funccode
// (5, 6, 16) with a value fills the write frame with the value encoded
// under data_type (whatever encode_type says) and query_value with the
// value as the registers (or coils) then hold it, as a read of them by
// data_type gives it; encode_type shapes only the reports of reads (a
// write's entry takes no ENCODE, so its reply is read by the data type
// too). 0 when the request stands (write_pending tells whether a write is due), CUSTOM_REFUSED (logged,
// nothing changed) for a value the data type cannot encode, -1 for a
// missing argument or a function code other than 1 to 6 and 16. type: a
// framing on a serial line (RTU, ASCII), its device through the serial
// bridge; TCP devices are named by ip and port.
int custom_serial_frame(cmd_entry *e, int type, const char *unit, const char *funccode, const char *start,
                        const char *qty, const char *serial, const char *value, const char *data_type,
                        const char *encode_type);
int custom_tcp_frame(cmd_entry *e, const char *unit, const char *funccode, const char *start, const char *qty,
                     const char *serial, const char *ip, const char *port, const char *value,
                     const char *data_type, const char *encode_type);

