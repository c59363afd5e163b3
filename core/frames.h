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

uint16_t crc16_modbus(uint16_t crc, const uint8_t *bytes, size_t count);
int hex_pair_to_byte(const char *two);
int calc_lrc(int start, const char *hex, int count);
int is_multi_register_type(int code);
int register_count(int code);

int build_rtu_request(uint8_t *out, rtu_frame *f);
int build_ascii_request(uint8_t *out, const ascii_frame *f);
int build_tcp_request(uint8_t *out, const tcp_frame *f);

int parse_rtu_response(const uint8_t *ans, int n, rtu_frame *rec, const rtu_frame *req);
int parse_ascii_response(const char *ans, int n, ascii_frame *rec, const ascii_frame *req, int trace);
int parse_tcp_response(const uint8_t *ans, int n, tcp_frame *rec, const tcp_frame *req);

int copy_rtu_frame(const rtu_frame *from, rtu_frame *to);
int copy_ascii_frame(const ascii_frame *from, ascii_frame *to);
int copy_tcp_frame(const tcp_frame *from, tcp_frame *to);
int rtu_frame_to_tcp(const rtu_frame *rtu, tcp_frame *out);
int parse_rtu_frame(const uint8_t *bytes, int n, rtu_frame *out);
int parse_ascii_frame(const char *text, int n, ascii_frame *out);
