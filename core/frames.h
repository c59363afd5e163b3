// Modbus RTU, ASCII and TCP frame records, checksums, builders and
// answer validators.
#pragma once
#include <cstddef>
#include <cstdint>

struct rtu_frame {
    uint8_t addr;
    uint8_t funccode;
    uint8_t data[255];
    uint8_t crc[2];
    int32_t length; // wire bytes, address to CRC inclusive
};

struct ascii_frame {
    char start;
    char addr[2];
    char funccode[2];
    char data[256];
    char lrc[2];
    char end[2];
    int32_t length; // characters in data
};

struct tcp_frame {
    uint8_t transaction_id[2];
    uint8_t protocol_id[2];
    uint8_t length[2]; // big-endian: unit id + function code + data
    uint8_t unit_id;
    uint8_t funccode;
    uint8_t data[256];
    int32_t recv_length;
};

// The request block of a cmd_entry: which record it holds follows its TYPE.
union frame_block {
    rtu_frame rtu;
    ascii_frame ascii;
    tcp_frame tcp;
};

// What the records can hold. Builders refuse lengths outside these
// bounds; validators refuse answers longer than their record.
enum {
    RTU_LENGTH_MIN = 4,         // address, function code, CRC
    RTU_LENGTH_MAX = 259,       // ... plus 255 data bytes
    ASCII_DATA_MAX = 256,       // data characters of a request
    ASCII_ANSWER_MAX = 265,     // ":" to CR LF
    TCP_LENGTH_MIN = 2,         // unit id, function code
    TCP_LENGTH_MAX = 258,       // ... plus 256 data bytes
    TCP_ANSWER_MAX = 264,       // MBAP header, function code, 256 data bytes
};

// CRC-16/MODBUS, table-driven; start with 0xFFFF, no final XOR.
uint16_t crc16_modbus(uint16_t crc, const uint8_t *bytes, size_t count);
// Two hex characters to their value; only 0-9 and A-F give hex values.
int hex_pair_to_byte(const char *two);
// Modbus ASCII LRC over count hex characters; -1 when count is odd.
int calc_lrc(int start, const char *hex, int count);
int is_multi_register_type(int code);
int register_count(int code);

// Write the request's wire bytes to out (at least 1500 bytes) and return
// their number, or -1. build_rtu_request stores the CRC in the record.
int build_rtu_request(uint8_t *out, rtu_frame *f);
int build_ascii_request(uint8_t *out, const ascii_frame *f);
int build_tcp_request(uint8_t *out, const tcp_frame *f);

// Check an answer of n bytes against its request and copy it into rec.
// An RTU answer must end in its CRC, an ASCII answer carry its LRC.
int parse_rtu_response(const uint8_t *ans, int n, rtu_frame *rec, const rtu_frame *req);
int parse_ascii_response(const char *ans, int n, ascii_frame *rec, const ascii_frame *req, int trace);
int parse_tcp_response(const uint8_t *ans, int n, tcp_frame *rec, const tcp_frame *req);

// Give an answer made here (not received) the checksum its validator
// wants: the CRC in the last two of n bytes, the LRC pair before the two
// end characters of n.
void seal_rtu_answer(uint8_t *bytes, int n);
void seal_ascii_answer(char *text, int n);

int copy_rtu_frame(const rtu_frame *from, rtu_frame *to);
int copy_ascii_frame(const ascii_frame *from, ascii_frame *to);
int copy_tcp_frame(const tcp_frame *from, tcp_frame *to);
int rtu_frame_to_tcp(const rtu_frame *rtu, tcp_frame *out);
// Read a frame without a request to compare with.
int parse_rtu_frame(const uint8_t *bytes, int n, rtu_frame *out);
int parse_ascii_frame(const char *text, int n, ascii_frame *out);
