#include "core/frames.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/datatype.h"
#include "core/log.h"

namespace {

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

constexpr int TRACE_LEVEL = 5;

bool tracing() { return log_level.load(std::memory_order_relaxed) >= TRACE_LEVEL; }

// Collects one trace in a bounded buffer so the log target is opened once
// per frame rather than once per byte.
class trace_text {
public:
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
    void flush() { log_printf(TRACE_LEVEL, "%s", buf_); }

private:
    char buf_[4096] = {0};
    size_t used_ = 0;
};

unsigned uc(char c) { return static_cast<unsigned char>(c); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int be16(const uint8_t *p) { return (p[0] << 8) | p[1]; }

} // namespace

uint16_t crc16_modbus(uint16_t crc, const uint8_t *bytes, size_t count) {
    if (!bytes)
        return crc;
    for (size_t i = 0; i < count; i++)
        crc = static_cast<uint16_t>(crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

int hex_pair_to_byte(const char *two) {
    if (!two)
        return -1;
    auto digit = [](char c) { return uc(c) > 64 ? static_cast<int>(uc(c)) - 55 : static_cast<int>(uc(c)) - 48; };
    return 16 * digit(two[0]) + digit(two[1]);
}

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
    int lrc = calc_lrc(0, reinterpret_cast<const char *>(out + 1), 4 + f->length);
    char pair[3];
    snprintf(pair, sizeof pair, "%02X", lrc & 0xFF);
    out[n++] = static_cast<uint8_t>(pair[0]);
    out[n++] = static_cast<uint8_t>(pair[1]);
    out[n++] = static_cast<uint8_t>(f->end[0]);
    out[n++] = static_cast<uint8_t>(f->end[1]);
    return n;
}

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

int parse_rtu_response(const uint8_t *ans, int n, rtu_frame *rec, const rtu_frame *req) {
    if (!ans || !rec || !req || n <= 3)
        return -1;
    // Longer answers do not fit the record (a byte count of 0xFF would
    // write one data byte past it).
    if (n > RTU_LENGTH_MAX)
        return -1;
    if (ans[0] != req->addr || ans[1] != req->funccode)
        return -1;
    switch (req->funccode) {
    case 1: case 2: case 3: case 4:
        if (ans[2] != n - 5)
            return -1;
        break;
    case 5: case 6: case 15: case 16:
        if (n != 8)
            return -1;
        break;
    default:
        break;
    }
    bool tr = tracing();
    trace_text t;
    rec->addr = ans[0];
    rec->funccode = ans[1];
    if (tr)
        t.add("[addr:%02x][funccode:%02x]", rec->addr, rec->funccode);
    switch (rec->funccode) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 15: case 16:
        break;
    default:
        if (tr)
            t.flush();
        return -1;
    }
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
    if (ans[0] != req->start || memcmp(ans + 1, req->addr, 2) != 0 || memcmp(ans + 3, req->funccode, 2) != 0)
        return -1;
    // Reads must carry all the data their byte count claims.
    int fc = hex_pair_to_byte(req->funccode);
    if (fc >= 1 && fc <= 4) {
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
    rec->length = n - 9;
    // The LRC covers address, function code and data; a disturbed
    // character must not become a reading.
    // A character that is no hex digit has no value the LRC could vouch
    // for: the answer is refused like one with a wrong LRC.
    const char *bad = std::find_if_not(ans + 1, ans + n - 2, is_hex_digit);
    const bool hex_ok = bad == ans + n - 2;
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

void seal_rtu_answer(uint8_t *bytes, int n) {
    if (!bytes || n < RTU_LENGTH_MIN)
        return;
    uint16_t crc = crc16_modbus(0xFFFF, bytes, static_cast<size_t>(n - 2));
    bytes[n - 2] = static_cast<uint8_t>(crc & 0xFF);
    bytes[n - 1] = static_cast<uint8_t>(crc >> 8);
}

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
