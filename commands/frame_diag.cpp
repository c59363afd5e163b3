/*
 * Builds diagnostic output for Modbus frames without touching any device. For a BLE end-point, it
 * builds the RTU request from a copy of the entry's current frame and renders it as hex in a
 * gatttool command line. It also renders a frame record as a JSON object through the Modbus
 * backend for its type.
 */
#include "commands/frame_diag.h"

#include <cstdio>

#include "core/dumps.h"
#include "core/log.h"
#include "core/queue_contract.h"

namespace {

// The RTU request bytes of a BLE end-point, CRC included; -1 when its
// frame cannot be built. A copy is built: the entry stays untouched.
int ble_request(const cmd_entry *e, uint8_t *out) {
    // A pending write is shown in place of the read, matching what the next poll would send.
    rtu_frame f = e->write_pending ? e->write_frame.rtu : e->query_frame.rtu;
    return build_rtu_request(out, &f);
}

std::string cmdline_of(const cmd_entry *e, const uint8_t *bytes, int n) {
    std::string line = "/usr/bin/gatttool -i ";
    line += e->serial ? e->serial : "";
    line += " -b ";
    line += e->ip ? e->ip : "";
    line += " --char-write-req -a 0x001e -n ";
    // Two hex digits per request byte plus a terminator.
    char hex[2 * RTU_LENGTH_MAX + 1];
    hex_text(bytes, n, hex, sizeof hex);
    line += hex;
    // The line is cut to BLE_CMDLINE_MAX characters, which can drop the tail of the hex.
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
    // The bytes and the line are only logged. The -1 that follows keeps the poll treating this
    // step as failed.
    log_hex_dump(bytes, n);
    log_printf(5, "%s\n", cmdline_of(e, bytes, n).c_str());
    return -1;
}

std::string modbus_frame_json(int type, const frame_block *frame) {
    const modbus_backend *b = modbus_backend_of(type);
    if (!frame || !b)
        return std::string();
    // The backend's JSON is wrapped under its dump key, giving {"<dump_key>":<frame>}.
    return std::string("{\"") + b->dump_key + "\":" + b->json(*frame) + "}";
}

void dump_modbus_frame_json(int type, const frame_block *frame, const cmd_entry *e) {
    // The type is checked before the text is built, so "null" is logged only when the backend
    // produced empty text.
    if (!e || !frame || !modbus_backend_of(type))
        return;
    std::string text = modbus_frame_json(type, frame);
    if (text.empty())
        log_printf(5, "null");
    else
        log_printf(5, "out[%s]:%s", e->fieldname ? e->fieldname : "", text.c_str());
}
