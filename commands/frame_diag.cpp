#include "commands/frame_diag.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "core/dumps.h"
#include "core/log.h"
#include "core/queue_contract.h"

namespace {

struct json_put {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

json_object *byte_array(const uint8_t *bytes, int n) {
    json_object *a = json_object_new_array();
    for (int i = 0; i < n; i++)
        json_object_array_add(a, json_object_new_int(bytes[i]));
    return a;
}

json_object *char_array(const char *chars, int n) {
    return byte_array(reinterpret_cast<const uint8_t *>(chars), n);
}

int clamp(int n, int max) { return std::min(std::max(n, 0), max); }

json_object *rtu_object(const rtu_frame &f) {
    json_object *o = json_object_new_object();
    json_object_object_add(o, "addr", json_object_new_int(f.addr));
    json_object_object_add(o, "funccode", json_object_new_int(f.funccode));
    json_object_object_add(o, "data", byte_array(f.data, clamp(f.length - 4, int(sizeof f.data))));
    json_object_object_add(o, "crc", byte_array(f.crc, 2));
    return o;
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

namespace {

// The RTU request bytes of a BLE end-point, CRC included; -1 when its
// frame cannot be built. A copy is built: the entry stays untouched.
int ble_request(const cmd_entry *e, uint8_t *out) {
    rtu_frame f = e->write_pending ? e->write_frame.rtu : e->query_frame.rtu;
    return build_rtu_request(out, &f);
}

std::string cmdline_of(const cmd_entry *e, const uint8_t *bytes, int n) {
    std::string line = "/usr/bin/gatttool -i ";
    line += e->serial ? e->serial : "";
    line += " -b ";
    line += e->ip ? e->ip : "";
    line += " --char-write-req -a 0x001e -n ";
    char hex[2 * RTU_LENGTH_MAX + 1];
    hex_text(bytes, n, hex, sizeof hex);
    line += hex;
    if (line.size() > BLE_CMDLINE_MAX)
        line.resize(BLE_CMDLINE_MAX);
    return line;
}

} // namespace

std::string ble_cmdline(const cmd_entry *e) {
    uint8_t bytes[QUEUE_TEXT_MAX];
    int n = e ? ble_request(e, bytes) : -1;
    return n < 0 ? std::string() : cmdline_of(e, bytes, n);
}

int ble_write(cmd_entry *e, int, int) {
    uint8_t bytes[QUEUE_TEXT_MAX];
    int n = e ? ble_request(e, bytes) : -1;
    if (n < 0)
        return -1;
    log_hex_dump(bytes, n);
    log_printf(5, "%s\n", cmdline_of(e, bytes, n).c_str());
    return -1;
}

std::string modbus_frame_json(int type, const frame_block *frame) {
    if (!frame)
        return std::string();
    const char *key;
    json_object *body;
    switch (type) {
    case TYPE_RTU:
        key = "MODBUSRTU";
        body = rtu_object(frame->rtu);
        break;
    case TYPE_ASCII:
        key = "MODBUSASCII";
        body = ascii_object(frame->ascii);
        break;
    case TYPE_TCP:
        key = "MODBUSTCP";
        body = tcp_object(frame->tcp);
        break;
    default:
        return std::string();
    }
    json_ptr top(json_object_new_object());
    json_object_object_add(top.get(), key, body);
    const char *text = json_object_to_json_string_ext(top.get(), JSON_C_TO_STRING_PLAIN);
    return text ? text : "";
}

void dump_modbus_frame_json(int type, const frame_block *frame, const cmd_entry *e) {
    if (!e || !frame || (type != TYPE_RTU && type != TYPE_ASCII && type != TYPE_TCP))
        return;
    std::string text = modbus_frame_json(type, frame);
    if (text.empty())
        log_printf(5, "null");
    else
        log_printf(5, "out[%s]:%s", e->fieldname ? e->fieldname : "", text.c_str());
}
