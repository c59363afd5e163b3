// Modbus RTU, ASCII and TCP frame records, checksums, builders and
// answer validators, and the backend table that holds all a caller may
// ask of a framing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Modbus function codes.
enum modbus_fc {
    FC_READ_COILS = 1,
    FC_READ_DISCRETE_INPUTS = 2,
    FC_READ_HOLDING_REGISTERS = 3,
    FC_READ_INPUT_REGISTERS = 4,
    FC_WRITE_SINGLE_COIL = 5,
    FC_WRITE_SINGLE_REGISTER = 6,
    FC_WRITE_MULTIPLE_COILS = 15,
    FC_WRITE_MULTIPLE_REGISTERS = 16,
};
inline bool fc_is_read(int fc) { return fc >= FC_READ_COILS && fc <= FC_READ_INPUT_REGISTERS; }
// Coils and discrete inputs: one bit per value.
inline bool fc_reads_bits(int fc) { return fc == FC_READ_COILS || fc == FC_READ_DISCRETE_INPUTS; }
inline bool fc_is_single_write(int fc) { return fc == FC_WRITE_SINGLE_COIL || fc == FC_WRITE_SINGLE_REGISTER; }
inline bool fc_is_multiple_write(int fc) {
    return fc == FC_WRITE_MULTIPLE_COILS || fc == FC_WRITE_MULTIPLE_REGISTERS;
}
inline bool fc_is_write(int fc) { return fc_is_single_write(fc) || fc_is_multiple_write(fc); }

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

// Two uppercase hex characters of v: the first two of its "%02X" text (a
// value above 0xFF keeps its leading digits).
void hex_pair(char out[2], unsigned v);

// An answer as the value path reads it: the function code, then the data
// in bytes whatever the framing sent.
struct modbus_answer {
    int fc = 0;
    bool bad = false;   // a read whose byte count passes its data
    uint8_t data[256];  // reads: the data behind the byte count; echoes: the bytes after the first
    int n = 0;
    // The data as received: what byte values (raw, text, hex) show.
    const uint8_t *shown = nullptr;
    int shown_n = 0;
    // What a read keeps for the end-points that name this one as PRELOAD.
    const uint8_t *kept = nullptr;
    int kept_n = 0;
};

struct cmd_entry;

// One Modbus framing: how its requests are built and read, when an answer
// is complete, whether it fits its request and what it holds. Callers ask
// the backend instead of telling framings apart; a new framing is one more
// of these (and its record in frame_block).
struct modbus_backend {
    int type;             // TYPE code of its end-points
    int kind;             // query kind of process_query_result
    const char *dump_key; // key of the frame's JSON dump
    bool serial;          // on a serial line, through the serial bridge
    // The answer's values are its hex characters: byte values show them as
    // received, masked 16-bit values and flags stay unsigned and no raw
    // record is written.
    bool hex_values;
    // A hex value is its bytes up to the first zero, and a byte value
    // always passes; a group chain publishes at its last member.
    bool binary_hex;

    // What a request holds. data_byte: byte i of the data after the function
    // code as stored (ASCII: its hex pair, any value hex_pair_to_byte gives).
    int (*unit)(const frame_block &req);
    int (*function)(const frame_block &req);
    int (*data_byte)(const frame_block &req, int i);
    void (*set_function)(frame_block &req, int fc);
    // A read request: every other byte of the block zero.
    void (*read_request)(frame_block &req, int unit, int fc, int start, int qty, unsigned tid);
    // Puts function code fc and the data behind it into req, keeping its
    // header; false (req unchanged) when they do not fit the record.
    bool (*set_pdu)(frame_block &req, int fc, const uint8_t *data, int n);

    // Wire bytes of the request into out (at least 1500 bytes), or <= 0;
    // RTU stores its CRC in req.
    int (*build)(uint8_t *out, frame_block &req);
    bool (*complete)(const uint8_t *buf, int got); // null: never before the deadline
    // 0 when an answer of n bytes fits req (then copied into ans).
    int (*validate)(const uint8_t *buf, int n, frame_block *ans, const frame_block &req);
    // The wire bytes of an answer to req carrying pdu (function code, data)
    // with its header and checksum; -1 when it does not fit the record.
    int (*wrap)(const frame_block &req, const uint8_t *pdu, int n, uint8_t *out);
    // Reads an answer record (the record of this framing).
    void (*answer)(const void *rec, modbus_answer &out);
    // Bytes [start, start + count) of what an answer kept; false when
    // they are not all there.
    bool (*kept_bytes)(const uint8_t *kept, int kept_n, long long start, long long count, uint8_t *out);

    // The poll procedure of its end-points: 0 when an answer was accepted.
    int (*query)(cmd_entry *e, int fd, int timeout_ms, int output_kind);

    // ,"unit","function","start" of the request as the entry dumps show it.
    std::string (*info)(const frame_block &req);
    // The record as a JSON object text.
    std::string (*json)(const frame_block &f);
};
extern const modbus_backend rtu_backend;
extern const modbus_backend ascii_backend;
extern const modbus_backend tcp_backend;

// The backend of a Modbus TYPE (RTU, ASCII, TCP); null for any other.
const modbus_backend *modbus_backend_of(int type);
// The backend whose records an end-point of this TYPE keeps: also RTU for
// BLE (its requests are RTU frames) and for any TYPE without frames.
const modbus_backend &frame_backend_of(int type);
