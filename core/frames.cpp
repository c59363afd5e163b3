/*
 * Builds, checks and decodes Modbus frames in three encodings: RTU (binary with a CRC), ASCII (hex
 * text with an LRC) and TCP (an MBAP header with no checksum). Each encoding is exposed as a
 * modbus_backend table of functions over the shared frame_block. A request is filled by
 * read_request or set_pdu and serialized by a build_*_request function. Incoming bytes are tested
 * for completeness (RTU and ASCII only), then parsed against the request; answer() turns the
 * parsed frame into a modbus_answer and kept() reads bytes back out of it. wrap() and the seal
 * functions go the other way, building an answer frame around a PDU.
 */
#include "core/frames.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <json-c/json.h>

#include "core/cmd_entry.h"
#include "core/datatype.h"
#include "core/log.h"
#include "core/query.h"
#include "core/query_result.h"

namespace {

// Entry i is the register after eight right shifts of byte i, XORing 0xA001 each time a 1 falls
// out. crc16_modbus then needs one lookup per byte instead of eight shifts, and the table is built
// at compile time.
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint16_t, 256> crc_table = make_crc_table();

// Frame dumps are written only at this log level or above; tracing() is read once per parse, so a
// quieter log skips all formatting.
constexpr int TRACE_LEVEL = 5;

bool tracing() { return log_level.load(std::memory_order_relaxed) >= TRACE_LEVEL; }

// Collects one trace in a bounded buffer so the log target is opened once
// per frame rather than once per byte.
class trace_text {
public:
    // Text past the buffer is dropped silently. vsnprintf returns the length it wanted, not what
    // fit, so used_ is clamped to sizeof buf_ - 1. With 10 bytes left and 20 wanted, used_ becomes
    // 4095 and every later add returns at once.
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (used_ >= sizeof buf_ - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        int w = vsnprintf(buf_ + used_, sizeof buf_ - used_, fmt, ap);
        va_end(ap);
        if (w > 0)
            used_ = std::min(sizeof buf_ - 1, used_ + static_cast<size_t>(w));
    }
    // The dump goes out in one log_printf; buf_ starts zeroed, so flushing before any add logs an
    // empty string.
    void flush() { log_printf(TRACE_LEVEL, "%s", buf_); }

private:
    char buf_[4096] = {0};
    size_t used_ = 0;
};

// Going through unsigned char keeps bytes above 0x7F from sign-extending, so "%02X" prints two
// digits.
unsigned uc(char c) { return static_cast<unsigned char>(c); }

// Only uppercase A–F count, matching what hex_pair writes; lowercase hex is refused.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Big-endian, so {0x01, 0x02} gives 258.
int be16(const uint8_t *p) { return (p[0] << 8) | p[1]; }

} // namespace

// Continues a running CRC, so callers start from 0xFFFF and may feed the bytes in pieces; a null
// buffer returns crc unchanged.
uint16_t crc16_modbus(uint16_t crc, const uint8_t *bytes, size_t count) {
    if (!bytes)
        return crc;
    for (size_t i = 0; i < count; i++)
        crc = static_cast<uint16_t>(crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

// The characters are not checked: codes above 64 count as c - 55 and all others as c - 48. For
// example "1F" gives 16*1 + 15 = 31. Callers that must refuse non-hex text test it with
// is_hex_digit first. A null pointer gives -1.
int hex_pair_to_byte(const char *two) {
    if (!two)
        return -1;
    auto digit = [](char c) { return uc(c) > 64 ? static_cast<int>(uc(c)) - 55 : static_cast<int>(uc(c)) - 48; };
    return 16 * digit(two[0]) + digit(two[1]);
}

// Adds the byte value of each hex pair to start and returns the two's complement of the low byte.
// For example "0103" sums to 4 and gives (-4) & 0xFF = 0xFC, so sum + LRC is 0 mod 256. An odd or
// negative count gives -1.
int calc_lrc(int start, const char *hex, int count) {
    if (!hex || count < 0 || count % 2 != 0)
        return -1;
    int sum = start;
    for (int i = 0; i < count; i += 2)
        sum += hex_pair_to_byte(hex + i);
    return (-sum) & 0xFF;
}

int is_multi_register_type(int code) { return datatype_multi_register(code) ? 1 : 0; }

int register_count(int code) { return datatype_of(code).registers; }

// length counts the address, function code, data and two CRC bytes, so the data is length - 4. A
// read request of length 8 carries 4 data bytes and comes out as 8 bytes. The CRC goes on the wire
// low byte first, but f->crc keeps it high byte first.
int build_rtu_request(uint8_t *out, rtu_frame *f) {
    if (!out || !f || f->length < RTU_LENGTH_MIN || f->length > RTU_LENGTH_MAX)
        return -1;
    int n = 0;
    out[n++] = f->addr;
    out[n++] = f->funccode;
    memcpy(out + n, f->data, static_cast<size_t>(f->length - 4));
    n += f->length - 4;
    uint16_t crc = crc16_modbus(0xFFFF, out, static_cast<size_t>(n));
    out[n++] = static_cast<uint8_t>(crc & 0xFF);
    out[n++] = static_cast<uint8_t>(crc >> 8);
    f->crc[0] = static_cast<uint8_t>(crc >> 8);
    f->crc[1] = static_cast<uint8_t>(crc & 0xFF);
    return f->length;
}

// f->length counts hex data characters only; the output adds ":", address, function code, LRC and
// CR LF, so it returns length + 9. A read request with length 8 gives 17 characters.
int build_ascii_request(uint8_t *out, const ascii_frame *f) {
    if (!out || !f || f->length < 0 || f->length > ASCII_DATA_MAX || f->length % 2 != 0)
        return -1;
    int n = 0;
    out[n++] = static_cast<uint8_t>(f->start);
    memcpy(out + n, f->addr, 2);
    n += 2;
    memcpy(out + n, f->funccode, 2);
    n += 2;
    memcpy(out + n, f->data, static_cast<size_t>(f->length));
    n += f->length;
    log_printf(TRACE_LEVEL, "index:%d\n", n);
    // The LRC covers the 4 address and function code characters plus the data, read pairwise from
    // the text just written.
    int lrc = calc_lrc(0, reinterpret_cast<const char *>(out + 1), 4 + f->length);
    char pair[3];
    // Uppercase, so the receiving side's is_hex_digit accepts it.
    snprintf(pair, sizeof pair, "%02X", lrc & 0xFF);
    out[n++] = static_cast<uint8_t>(pair[0]);
    out[n++] = static_cast<uint8_t>(pair[1]);
    out[n++] = static_cast<uint8_t>(f->end[0]);
    out[n++] = static_cast<uint8_t>(f->end[1]);
    return n;
}

// The MBAP length is taken from the frame, not computed. It counts unit id, function code and
// data, so the data is len - 2 bytes and the frame is 6 + len bytes: length 6 gives 4 data bytes
// and 12 bytes out.
int build_tcp_request(uint8_t *out, const tcp_frame *f) {
    if (!out || !f)
        return -1;
    int len = be16(f->length);
    if (len < TCP_LENGTH_MIN || len > TCP_LENGTH_MAX)
        return -1;
    memcpy(out, f->transaction_id, 2);
    memcpy(out + 2, f->protocol_id, 2);
    memcpy(out + 4, f->length, 2);
    out[6] = f->unit_id;
    out[7] = f->funccode;
    memcpy(out + 8, f->data, static_cast<size_t>(len - 2));
    return 6 + len;
}

// Refuses, in order: a size out of range, an address or function code unlike the request's, and a
// byte count or size that does not fit the function code. Returns 0 only when the CRC also
// matches.
int parse_rtu_response(const uint8_t *ans, int n, rtu_frame *rec, const rtu_frame *req) {
    if (!ans || !rec || !req || n <= 3)
        return -1;
    // Longer answers do not fit the record (a byte count of 0xFF would
    // write one data byte past it).
    if (n > RTU_LENGTH_MAX)
        return -1;
    if (ans[0] != req->addr || ans[1] != req->funccode)
        return -1;
    // A read answer is address, function code, byte count, the data and two CRC bytes; for example
    // n = 9 must claim 4 data bytes.
    if (fc_is_read(req->funccode) && ans[2] != n - 5)
        return -1;
    if (fc_is_write(req->funccode) && n != 8)
        return -1;
    bool tr = tracing();
    trace_text t;
    rec->addr = ans[0];
    rec->funccode = ans[1];
    if (tr)
        t.add("[addr:%02x][funccode:%02x]", rec->addr, rec->funccode);
    // A function code that is neither read nor write is refused before anything is copied into the
    // record.
    if (!fc_is_read(rec->funccode) && !fc_is_write(rec->funccode)) {
        if (tr)
            t.flush();
        return -1;
    }
    // For reads the byte count comes along as data[0], ahead of the values.
    memcpy(rec->data, ans + 2, static_cast<size_t>(n - 4));
    rec->crc[0] = ans[n - 2];
    rec->crc[1] = ans[n - 1];
    rec->length = n;
    // A byte disturbed on the line must not become a reading.
    const uint16_t want = crc16_modbus(0xFFFF, ans, static_cast<size_t>(n - 2));
    const bool crc_ok = ans[n - 2] == (want & 0xFF) && ans[n - 1] == (want >> 8);
    if (tr) {
        for (int i = 0; i < n - 4; i++)
            t.add("%02x ", rec->data[i]);
        t.add("[crc:%02x %02x][length:%d]\n", rec->crc[0], rec->crc[1], rec->length);
        if (!crc_ok)
            t.add("crc error, expected %02x %02x\n", want & 0xFF, want >> 8);
        t.flush();
    }
    return crc_ok ? 0 : -1;
}

int parse_ascii_response(const char *ans, int n, ascii_frame *rec, const ascii_frame *req, int trace) {
    if (!ans || !rec || !req || n <= 3)
        return -1;
    // Shorter than ":", address, function code, LRC and CR LF would leave a
    // negative data length; longer does not fit the record.
    if (n < 9 || n > ASCII_ANSWER_MAX)
        return -1;
    // The address and function code are compared as characters, so the answer must match the
    // request's spelling of them.
    if (ans[0] != req->start || memcmp(ans + 1, req->addr, 2) != 0 || memcmp(ans + 3, req->funccode, 2) != 0)
        return -1;
    // Reads must carry all the data their byte count claims.
    if (fc_is_read(hex_pair_to_byte(req->funccode))) {
        // n - 9 is the hex data length, byte-count pair included, so it must hold 2 * (count + 1)
        // characters. A count of 4 needs n of at least 19.
        int count = hex_pair_to_byte(ans + 5);
        if (count < 0 || n - 9 < 2 * (count + 1))
            return -1;
    }
    // The answer fills the record from its start: what passes the data
    // field runs on into lrc and end, which then take the last four.
    rec->start = ans[0];
    memcpy(rec->addr, ans + 1, 2);
    memcpy(rec->funccode, ans + 3, 2);
    int rest = n - 5;
    memcpy(rec->data, ans + 5, static_cast<size_t>(rest < ASCII_DATA_MAX ? rest : ASCII_DATA_MAX));
    memcpy(rec->lrc, ans + n - 4, 2);
    memcpy(rec->end, ans + n - 2, 2);
    // Nine characters are framing: ":", two address, two function code, two LRC and CR LF.
    rec->length = n - 9;
    // The LRC covers address, function code and data; a disturbed
    // character must not become a reading.
    // A character that is no hex digit has no value the LRC could vouch
    // for: the answer is refused like one with a wrong LRC.
    const char *bad = std::find_if_not(ans + 1, ans + n - 2, is_hex_digit);
    const bool hex_ok = bad == ans + n - 2;
    // n - 5 characters cover address, function code and data. When n is odd this count is odd,
    // calc_lrc gives -1 and the answer is refused.
    const int want = calc_lrc(0, ans + 1, n - 5);
    const bool lrc_ok = hex_ok && want >= 0 && hex_pair_to_byte(ans + n - 4) == want;
    if (tracing()) {
        trace_text t;
        t.add("start:%02X\n", uc(rec->start));
        t.add("addr:%02X %02X\n", uc(rec->addr[0]), uc(rec->addr[1]));
        t.add("funccode:%02X %02X\n", uc(rec->funccode[0]), uc(rec->funccode[1]));
        for (int i = 5; i < n; i++)
            t.add("%02X ", uc(ans[i]));
        if (trace) {
            t.add("data:[");
            for (int i = 0; i < rec->length; i++)
                t.add("%02X ", uc(rec->data[i]));
            t.add("]\n");
        }
        // Shows the first two data characters, which for a read are the byte-count pair.
        t.add("response->length:%c%c\n", rec->data[0], rec->data[1]);
        t.add("lrc:%02X %02X\n", uc(rec->lrc[0]), uc(rec->lrc[1]));
        t.add("end:%02X %02X\n", uc(rec->end[0]), uc(rec->end[1]));
        t.add("\nlength:%d\n", rec->length);
        if (!hex_ok)
            t.add("not a hex digit at %d: %02X\n", int(bad - ans), uc(*bad));
        else if (!lrc_ok)
            t.add("lrc error, expected %02X\n", want & 0xFF);
        t.flush();
    }
    return lrc_ok ? 0 : -1;
}

// The MBAP length must equal n - 6, and the unit id and function code must match the request; the
// transaction id is not compared. recv_length keeps the full size received.
int parse_tcp_response(const uint8_t *ans, int n, tcp_frame *rec, const tcp_frame *req) {
    if (!ans || !rec || !req || n <= 7)
        return -1;
    if (n > TCP_ANSWER_MAX)
        return -1;
    if (be16(ans + 4) != n - 6 || ans[6] != req->unit_id || ans[7] != req->funccode)
        return -1;
    memcpy(rec->transaction_id, ans, 2);
    memcpy(rec->protocol_id, ans + 2, 2);
    memcpy(rec->length, ans + 4, 2);
    rec->unit_id = ans[6];
    rec->funccode = ans[7];
    memcpy(rec->data, ans + 8, static_cast<size_t>(n - 8));
    rec->recv_length = n;
    return 0;
}

// Overwrites the last two bytes with the CRC of all before them, low byte first; a frame shorter
// than RTU_LENGTH_MIN is left alone.
void seal_rtu_answer(uint8_t *bytes, int n) {
    if (!bytes || n < RTU_LENGTH_MIN)
        return;
    uint16_t crc = crc16_modbus(0xFFFF, bytes, static_cast<size_t>(n - 2));
    bytes[n - 2] = static_cast<uint8_t>(crc & 0xFF);
    bytes[n - 1] = static_cast<uint8_t>(crc >> 8);
}

// Writes the LRC of characters 1 to n - 5 as two uppercase digits into the slots just before CR
// LF. For n = 17 that covers 12 characters. The text is unchanged when the count is odd and no LRC
// can be computed.
void seal_ascii_answer(char *text, int n) {
    if (!text || n < 9)
        return;
    int lrc = calc_lrc(0, text + 1, n - 5);
    if (lrc < 0)
        return;
    static const char digits[] = "0123456789ABCDEF";
    text[n - 4] = digits[lrc >> 4];
    text[n - 3] = digits[lrc & 0xF];
}

// The whole data array is copied whatever the length.
int copy_rtu_frame(const rtu_frame *from, rtu_frame *to) {
    if (!from || !to)
        return -1;
    to->addr = from->addr;
    to->funccode = from->funccode;
    memcpy(to->data, from->data, sizeof to->data);
    memcpy(to->crc, from->crc, sizeof to->crc);
    to->length = from->length;
    return 0;
}

int copy_ascii_frame(const ascii_frame *from, ascii_frame *to) {
    if (!from || !to)
        return -1;
    *to = *from;
    return 0;
}

int copy_tcp_frame(const tcp_frame *from, tcp_frame *to) {
    if (!from || !to)
        return -1;
    memcpy(to->transaction_id, from->transaction_id, 2);
    memcpy(to->protocol_id, from->protocol_id, 2);
    memcpy(to->length, from->length, 2);
    to->unit_id = from->unit_id;
    to->funccode = from->funccode;
    memcpy(to->data, from->data, 255);
    return 0;
}

// out is cleared first, so a length out of range still leaves it zeroed. The MBAP length is the
// RTU length minus the CRC: 8 becomes 6. The transaction and protocol ids stay zero.
int rtu_frame_to_tcp(const rtu_frame *rtu, tcp_frame *out) {
    if (!rtu || !out)
        return -1;
    memset(out, 0, sizeof *out);
    if (rtu->length < RTU_LENGTH_MIN || rtu->length > RTU_LENGTH_MAX)
        return -1;
    int len = rtu->length - 2;
    out->length[0] = static_cast<uint8_t>(len >> 8);
    out->length[1] = static_cast<uint8_t>(len & 0xFF);
    out->unit_id = rtu->addr;
    out->funccode = rtu->funccode;
    memcpy(out->data, rtu->data, 255);
    return 0;
}

// Only splits the bytes into fields; no CRC, address or function code is checked.
int parse_rtu_frame(const uint8_t *bytes, int n, rtu_frame *out) {
    if (!bytes || !out || n <= 3 || n > RTU_LENGTH_MAX)
        return -1;
    out->addr = bytes[0];
    out->funccode = bytes[1];
    memcpy(out->data, bytes + 2, static_cast<size_t>(n - 4));
    out->crc[0] = bytes[n - 2];
    out->crc[1] = bytes[n - 1];
    out->length = n;
    if (tracing()) {
        trace_text t;
        t.add("addr:%02x\nfunccode:%02x\n", out->addr, out->funccode);
        for (int i = 0; i < n - 4; i++)
            t.add("%02x ", out->data[i]);
        t.add("crc:%02x %02x\nlength:%d\n", out->crc[0], out->crc[1], out->length);
        t.flush();
    }
    return 0;
}

// Here length stores the whole frame size n, where parse_ascii_response stores n - 9. When n is 4
// to 9, count is at most 0 and no data is copied; at n = 4 the second function code character is
// 0.
int parse_ascii_frame(const char *text, int n, ascii_frame *out) {
    if (!text || !out || n <= 3 || n > ASCII_ANSWER_MAX)
        return -1;
    out->start = text[0];
    out->addr[0] = text[1];
    out->addr[1] = text[2];
    out->funccode[0] = text[3];
    out->funccode[1] = n > 4 ? text[4] : 0;
    int count = n - 9;
    if (count > 0)
        memcpy(out->data, text + 5, static_cast<size_t>(count));
    memcpy(out->lrc, text + n - 4, 2);
    memcpy(out->end, text + n - 2, 2);
    out->length = n;
    if (tracing()) {
        trace_text t;
        t.add("start:%c\naddr:%c%c\nfunccode:%c%c\n", out->start, out->addr[0], out->addr[1],
              out->funccode[0], out->funccode[1]);
        for (int i = 0; i < count; i++)
            t.add("%c", out->data[i]);
        t.add("\nlrc[%d]:%02x", n - 4, uc(text[n - 4]));
        t.add("\nlrc[%d]:%02x", n - 3, uc(text[n - 3]));
        t.add("\nend[%d]:%02x", n - 2, uc(text[n - 2]));
        t.add("\nend[%d]:%02x", n - 1, uc(text[n - 1]));
        t.add("lrc:%02x %02x\nend:%02x %02x\nlength:%d\n", uc(out->lrc[0]), uc(out->lrc[1]),
              uc(out->end[0]), uc(out->end[1]), out->length);
        t.flush();
    }
    return 0;
}

// Two uppercase digits with no terminator. A value above 0xFF prints more digits and only the
// first two are kept: 0x1AB gives "1A".
void hex_pair(char out[2], unsigned v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02X", v);
    out[0] = buf[0];
    out[1] = buf[1];
}

namespace {

// An RTU answer is complete once its function code's length is in.
bool rtu_complete(const uint8_t *buf, int got) {
    // A write answer is complete at 8 bytes and a read at its byte count + 5, so a count of 4
    // completes at 9 bytes. Any other function code returns false.
    if (got < 2)
        return false;
    int fc = buf[1];
    if (fc_is_write(fc))
        return got >= 8;
    if (fc_is_read(fc))
        return got >= 3 && got >= buf[2] + 5;
    return false;
}

// An ASCII answer is complete once the text holds a whole frame: a ":"
// and, after it, CR LF.
bool ascii_complete(const uint8_t *buf, int got) {
    // A CR LF before the first ":" does not count; the pair is searched for only after it.
    const void *start = memchr(buf, ':', static_cast<size_t>(got));
    if (!start)
        return false;
    const uint8_t *p = static_cast<const uint8_t *>(start) + 1;
    const uint8_t *end = buf + got;
    for (; p + 1 < end; p++)
        if (p[0] == '\r' && p[1] == '\n')
            return true;
    return false;
}

// Big-endian start address and quantity: the data of a read request.
void put_start_qty(uint8_t *data, int start, int qty) {
    // Each value is cut to 16 bits: start 0x0102 with qty 10 gives 01 02 00 0A.
    data[0] = static_cast<uint8_t>(start >> 8);
    data[1] = static_cast<uint8_t>(start);
    data[2] = static_cast<uint8_t>(qty >> 8);
    data[3] = static_cast<uint8_t>(qty);
}

// A comma-led text of three quoted decimals, for example ,"1","3","256".
std::string binary_info(int unit, int fc, int start) {
    char buf[96];
    snprintf(buf, sizeof buf, ",\"%d\",\"%d\",\"%d\"", unit, fc, start);
    return buf;
}

// Returns a new array owned by the caller, one int per byte.
json_object *byte_array(const uint8_t *bytes, int n) {
    json_object *a = json_object_new_array();
    for (int i = 0; i < n; i++)
        json_object_array_add(a, json_object_new_int(bytes[i]));
    return a;
}

json_object *char_array(const char *chars, int n) { return byte_array(reinterpret_cast<const uint8_t *>(chars), n); }

// Forces n into [0, max]: -3 gives 0, and 300 with max 255 gives 255.
int clamp(int n, int max) { return std::min(std::max(n, 0), max); }

// Releases o after serializing it, so callers pass a fresh object and never touch it again.
std::string json_text(json_object *o) {
    const char *text = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
    std::string s = text ? text : "";
    json_object_put(o);
    return s;
}

// The data of a binary answer: behind the byte count for reads, behind
// the first byte otherwise; avail bytes follow the function code.
void binary_answer(int fc, const uint8_t *after_fc, int avail, modbus_answer &out) {
    if (avail < 0)
        avail = 0;
    out.fc = fc;
    const bool read = fc_is_read(fc);
    const int bc = avail >= 1 ? after_fc[0] : 0;
    // Marks bad when the byte count claims more than is present. With after_fc = {4, a, b, c, d}
    // and avail 5, the count 4 fits in 4 and the data is a to d; with avail 4 the answer is bad.
    if (read && (avail < 1 || bc > avail - 1)) {
        out.bad = true;
        return;
    }
    const uint8_t *d = after_fc + 1;
    int dn = read ? bc : avail - 1;
    if (dn < 0)
        dn = 0;
    memcpy(out.data, d, static_cast<size_t>(dn));
    out.n = dn;
    out.shown = d;
    out.shown_n = dn;
    out.kept = d;
    out.kept_n = dn;
}

// start + count must lie within kept_n: with kept_n 4, start 2 and count 2 pass, but count 3 is
// refused.
bool binary_kept(const uint8_t *kept, int kept_n, long long start, long long count, uint8_t *out) {
    if (!kept || start < 0 || count < 0 || start + count > kept_n)
        return false;
    memcpy(out, kept + start, static_cast<size_t>(count));
    return true;
}

// ---------------------------------------------------------------- RTU

int rtu_data_byte(const frame_block &f, int i) { return f.rtu.data[i]; }

// Length 8 covers address, function code, four data bytes and CRC; the last parameter, TCP's
// transaction id, is unused here.
void rtu_read_request(frame_block &f, int unit, int fc, int start, int qty, unsigned) {
    memset(&f, 0, sizeof f);
    f.rtu.addr = static_cast<uint8_t>(unit);
    f.rtu.funccode = static_cast<uint8_t>(fc);
    put_start_qty(f.rtu.data, start, qty);
    f.rtu.length = 8;
}

// The address stays as it was; length is n + 4 for address, function code and CRC.
bool rtu_set_pdu(frame_block &f, int fc, const uint8_t *data, int n) {
    if (n < 0 || n > static_cast<int>(sizeof f.rtu.data))
        return false;
    f.rtu.funccode = static_cast<uint8_t>(fc);
    memcpy(f.rtu.data, data, static_cast<size_t>(n));
    f.rtu.length = n + 4;
    return true;
}

// The PDU begins with the function code, so the frame is address + n + 2 CRC bytes, that is n + 3.
int rtu_wrap(const frame_block &req, const uint8_t *pdu, int n, uint8_t *out) {
    if (n < 1 || n + 3 > RTU_LENGTH_MAX)
        return -1;
    out[0] = req.rtu.addr;
    memcpy(out + 1, pdu, static_cast<size_t>(n));
    seal_rtu_answer(out, n + 3);
    return n + 3;
}

void rtu_answer(const void *rec, modbus_answer &out) {
    const rtu_frame &f = *static_cast<const rtu_frame *>(rec);
    // Capped at 255, so a record length of 260 still reads no more than the data array holds.
    binary_answer(f.funccode, f.data, std::min(f.length - 4, 255), out); // address, function code, CRC
}

json_object *rtu_object(const rtu_frame &f) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "addr", json_object_new_int(f.addr));
    json_object_object_add(o, "funccode", json_object_new_int(f.funccode));
    json_object_object_add(o, "data", byte_array(f.data, clamp(f.length - 4, int(sizeof f.data))));
    json_object_object_add(o, "crc", byte_array(f.crc, 2));
    return o;
}

// ---------------------------------------------------------------- ASCII

int ascii_data_byte(const frame_block &f, int i) { return hex_pair_to_byte(f.ascii.data + 2 * i); }

// length counts 8 hex characters for the 4 data bytes. The LRC stays zero here;
// build_ascii_request computes it.
void ascii_read_request(frame_block &f, int unit, int fc, int start, int qty, unsigned) {
    memset(&f, 0, sizeof f);
    ascii_frame &a = f.ascii;
    a.start = ':';
    hex_pair(a.addr, static_cast<unsigned>(unit));
    hex_pair(a.funccode, static_cast<unsigned>(fc));
    uint8_t bytes[4];
    put_start_qty(bytes, start, qty);
    for (int i = 0; i < 4; i++)
        hex_pair(a.data + 2 * i, bytes[i]);
    a.end[0] = '\r';
    a.end[1] = '\n';
    a.length = 8;
}

// length becomes 2n hex characters; five bytes give 10.
bool ascii_set_pdu(frame_block &f, int fc, const uint8_t *data, int n) {
    if (n < 0 || 2 * n > ASCII_DATA_MAX)
        return false;
    hex_pair(f.ascii.funccode, static_cast<unsigned>(fc));
    for (int i = 0; i < n; i++)
        hex_pair(f.ascii.data + 2 * i, data[i]);
    f.ascii.length = 2 * n;
    return true;
}

int ascii_wrap(const frame_block &req, const uint8_t *pdu, int n, uint8_t *out) {
    // For example a 3-byte PDU, function code included, gives 1 + 2 + 6 + 2 + 2 = 13 characters.
    // The LRC slots are filled by seal_ascii_answer after CR LF is placed.
    const int len = 2 * n + 7; // ":", address, the pdu in hex, LRC, CR LF
    if (n < 1 || len > ASCII_ANSWER_MAX)
        return -1;
    out[0] = ':';
    memcpy(out + 1, req.ascii.addr, 2);
    char *text = reinterpret_cast<char *>(out);
    for (int i = 0; i < n; i++)
        hex_pair(text + 3 + 2 * i, pdu[i]);
    out[len - 2] = '\r';
    out[len - 1] = '\n';
    seal_ascii_answer(text, len);
    return len;
}

// Hex characters to bytes, pair by pair; a missing or zero character
// reads as "0".
void hex_to_bytes(const char *hex, int chars, uint8_t *out, int bytes) {
    // An odd count gets a "0" appended to its last pair: "A" reads as 0xA0.
    for (int i = 0; i < bytes; i++) {
        char pair[2];
        for (int k = 0; k < 2; k++) {
            const int at = 2 * i + k;
            pair[k] = at < chars && hex[at] ? hex[at] : '0';
        }
        out[i] = static_cast<uint8_t>(hex_pair_to_byte(pair));
    }
}

void ascii_answer(const void *rec, modbus_answer &out) {
    const ascii_frame &f = *static_cast<const ascii_frame *>(rec);
    const char *after_fc = f.data;
    int avail = std::min(f.length, 256);
    if (avail < 0)
        avail = 0;
    out.fc = hex_pair_to_byte(f.funccode);
    const bool read = fc_is_read(out.fc);
    const int bc = avail >= 2 ? hex_pair_to_byte(after_fc) : 0;
    // For example "04" plus 8 characters gives avail 10, and 2 + 2*4 = 10 fits; a count of 5 would
    // need 12 and is bad.
    if (read && (avail < 2 || bc < 0 || 2 + 2 * bc > avail)) { // bc < 0: not a hex pair
        out.bad = true;
        return;
    }
    const char *d = after_fc + 2;
    int dn = read ? 2 * bc : avail - 2;
    if (dn < 0)
        dn = 0;
    // Rounding up gives an odd trailing character its own byte.
    out.n = (dn + 1) / 2;
    hex_to_bytes(d, dn, out.data, out.n);
    out.shown = reinterpret_cast<const uint8_t *>(d);
    out.shown_n = dn;
    // The hex characters from the byte count on.
    out.kept = reinterpret_cast<const uint8_t *>(after_fc);
    out.kept_n = dn + 2;
}

// start and count are in bytes; the pair for byte i sits at 2 + 2i characters. A pair whose value
// falls outside 0 to 255 refuses the whole read.
bool ascii_kept(const uint8_t *kept, int kept_n, long long start, long long count, uint8_t *out) {
    const long long at = 2 + 2 * start; // behind the byte-count pair
    if (!kept || start < 0 || count < 0 || at + 2 * count > kept_n)
        return false;
    for (long long i = 0; i < count; i++) {
        int b = hex_pair_to_byte(reinterpret_cast<const char *>(kept) + at + 2 * i);
        if (b < 0 || b > 0xFF)
            return false;
        out[i] = static_cast<uint8_t>(b);
    }
    return true;
}

std::string ascii_info(const frame_block &f) {
    const ascii_frame &a = f.ascii;
    // The start address is the first two data pairs, high then low: "0102" gives 258.
    int start = hex_pair_to_byte(a.data) * 256 + hex_pair_to_byte(a.data + 2);
    char buf[96];
    snprintf(buf, sizeof buf, ",\"%c%c\",\"%c%c\",\"%d\"", a.addr[0], a.addr[1], a.funccode[0], a.funccode[1], start);
    return buf;
}

json_object *ascii_object(const ascii_frame &f) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "start", json_object_new_int(static_cast<uint8_t>(f.start)));
    json_object_object_add(o, "addr", char_array(f.addr, 2));
    json_object_object_add(o, "funccode", char_array(f.funccode, 2));
    json_object_object_add(o, "data", char_array(f.data, clamp(f.length, int(sizeof f.data))));
    json_object_object_add(o, "lrc", char_array(f.lrc, 2));
    json_object_object_add(o, "end", char_array(f.end, 2));
    return o;
}

// ---------------------------------------------------------------- TCP

int tcp_data_byte(const frame_block &f, int i) { return f.tcp.data[i]; }

// length[1] = 6 counts unit id, function code and the four data bytes; the protocol id stays zero
// from the memset.
void tcp_read_request(frame_block &f, int unit, int fc, int start, int qty, unsigned tid) {
    memset(&f, 0, sizeof f);
    tcp_frame &t = f.tcp;
    t.transaction_id[0] = static_cast<uint8_t>(tid >> 8);
    t.transaction_id[1] = static_cast<uint8_t>(tid);
    t.length[1] = 6;
    t.unit_id = static_cast<uint8_t>(unit);
    t.funccode = static_cast<uint8_t>(fc);
    put_start_qty(t.data, start, qty);
}

// The MBAP length is n + 2 for unit id, function code and data, written big-endian.
bool tcp_set_pdu(frame_block &f, int fc, const uint8_t *data, int n) {
    if (n < 0 || n > static_cast<int>(sizeof f.tcp.data))
        return false;
    f.tcp.funccode = static_cast<uint8_t>(fc);
    memcpy(f.tcp.data, data, static_cast<size_t>(n));
    f.tcp.length[0] = static_cast<uint8_t>((n + 2) >> 8);
    f.tcp.length[1] = static_cast<uint8_t>(n + 2);
    return true;
}

int tcp_wrap(const frame_block &req, const uint8_t *pdu, int n, uint8_t *out) {
    // The PDU begins with the function code. The frame is a 6-byte header, the unit id and the n
    // PDU bytes, and the header length counts n + 1.
    const int len = n + 7; // MBAP header
    if (n < 1 || len > TCP_ANSWER_MAX)
        return -1;
    memcpy(out, req.tcp.transaction_id, 2);
    memcpy(out + 2, req.tcp.protocol_id, 2);
    out[4] = static_cast<uint8_t>((n + 1) >> 8);
    out[5] = static_cast<uint8_t>(n + 1);
    out[6] = req.tcp.unit_id;
    memcpy(out + 7, pdu, static_cast<size_t>(n));
    return len;
}

void tcp_answer(const void *rec, modbus_answer &out) {
    const tcp_frame &f = *static_cast<const tcp_frame *>(rec);
    // recv_length minus the 7 header bytes and the function code, capped at 256.
    binary_answer(f.funccode, f.data, std::min(f.recv_length - 8, 256), out); // MBAP header and function code
}

json_object *tcp_object(const tcp_frame &f) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "tranid", byte_array(f.transaction_id, 2));
    json_object_object_add(o, "protoid", byte_array(f.protocol_id, 2));
    json_object_object_add(o, "length", byte_array(f.length, 2));
    json_object_object_add(o, "addr", json_object_new_int(f.unit_id));
    json_object_object_add(o, "funccode", json_object_new_int(f.funccode));
    // The data count is taken from the low length byte alone (it counts the
    // unit id and function code too); the reported length is both bytes.
    json_object_object_add(o, "data", byte_array(f.data, clamp(f.length[1] - 2, int(sizeof f.data))));
    json_object_object_add(o, "response_length", json_object_new_int(f.length[0] << 8 | f.length[1]));
    return o;
}

} // namespace

// The initializer is positional, so its order has to follow modbus_backend's declaration, flags
// included.
const modbus_backend rtu_backend = {
    TYPE_RTU,
    QK_RTU,
    "MODBUSRTU",
    true,
    false,
    true,
    [](const frame_block &f) -> int { return f.rtu.addr; },
    [](const frame_block &f) -> int { return f.rtu.funccode; },
    rtu_data_byte,
    [](frame_block &f, int fc) { f.rtu.funccode = static_cast<uint8_t>(fc); },
    rtu_read_request,
    rtu_set_pdu,
    [](uint8_t *out, frame_block &req) { return build_rtu_request(out, &req.rtu); },
    rtu_complete,
    [](const uint8_t *buf, int n, frame_block *ans, const frame_block &req) {
        return parse_rtu_response(buf, n, &ans->rtu, &req.rtu);
    },
    rtu_wrap,
    rtu_answer,
    binary_kept,
    query_rtu,
    [](const frame_block &f) { return binary_info(f.rtu.addr, f.rtu.funccode, f.rtu.data[0] << 8 | f.rtu.data[1]); },
    [](const frame_block &f) { return json_text(rtu_object(f.rtu)); },
};

const modbus_backend ascii_backend = {
    TYPE_ASCII,
    QK_ASCII,
    "MODBUSASCII",
    true,
    true,
    false,
    [](const frame_block &f) { return hex_pair_to_byte(f.ascii.addr); },
    [](const frame_block &f) { return hex_pair_to_byte(f.ascii.funccode); },
    ascii_data_byte,
    [](frame_block &f, int fc) { hex_pair(f.ascii.funccode, static_cast<unsigned>(fc)); },
    ascii_read_request,
    ascii_set_pdu,
    [](uint8_t *out, frame_block &req) { return build_ascii_request(out, &req.ascii); },
    ascii_complete,
    [](const uint8_t *buf, int n, frame_block *ans, const frame_block &req) {
        // Trace flag 1 adds the decoded data characters to the dump.
        return parse_ascii_response(reinterpret_cast<const char *>(buf), n, &ans->ascii, &req.ascii, 1);
    },
    ascii_wrap,
    ascii_answer,
    ascii_kept,
    query_ascii,
    ascii_info,
    [](const frame_block &f) { return json_text(ascii_object(f.ascii)); },
};

// The completeness slot is null, so a caller must check it before calling.
const modbus_backend tcp_backend = {
    TYPE_TCP,
    QK_TCP,
    "MODBUSTCP",
    false,
    false,
    false,
    [](const frame_block &f) -> int { return f.tcp.unit_id; },
    [](const frame_block &f) -> int { return f.tcp.funccode; },
    tcp_data_byte,
    [](frame_block &f, int fc) { f.tcp.funccode = static_cast<uint8_t>(fc); },
    tcp_read_request,
    tcp_set_pdu,
    [](uint8_t *out, frame_block &req) { return build_tcp_request(out, &req.tcp); },
    nullptr,
    [](const uint8_t *buf, int n, frame_block *ans, const frame_block &req) {
        return parse_tcp_response(buf, n, &ans->tcp, &req.tcp);
    },
    tcp_wrap,
    tcp_answer,
    binary_kept,
    query_tcp,
    [](const frame_block &f) { return binary_info(f.tcp.unit_id, f.tcp.funccode, f.tcp.data[0] << 8 | f.tcp.data[1]); },
    [](const frame_block &f) { return json_text(tcp_object(f.tcp)); },
};

// Linear search over the three tables; an unknown type gives null.
const modbus_backend *modbus_backend_of(int type) {
    for (const modbus_backend *b : {&rtu_backend, &ascii_backend, &tcp_backend})
        if (b->type == type)
            return b;
    return nullptr;
}

// An unknown type falls back to RTU rather than null, so callers always get a table.
const modbus_backend &frame_backend_of(int type) {
    const modbus_backend *b = modbus_backend_of(type);
    return b ? *b : rtu_backend;
}
