#include "commands/custom_requests.h"

#include <json-c/json.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "commands/handlers.h"
#include "core/datatype.h"
#include "core/endpoint_build.h"
#include "core/endpoint_inputs.h"
#include "core/log.h"
#include "core/value_format.h"

namespace {

const char TYPE_ERROR[] = "Write type error, ignore.\n";

long long number(const char *text, int base = 10) { return text ? strtoll(text, nullptr, base) : 0; }

void put16(std::vector<uint8_t> &out, unsigned v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Two big-endian bytes of a request at byte offset at of its data.
int frame_u16(const frame_block &f, int type, int at) {
    const modbus_backend &b = frame_backend_of(type);
    int hi = b.data_byte(f, at), lo = b.data_byte(f, at + 1);
    return hi < 0 || lo < 0 ? 0 : (hi << 8) | lo;
}

// What follows the function code in a write request; false (logged) when
// the value cannot be encoded or the quantity is outside Modbus limits.
// Values are checked and encoded by the data type's rule (core/datatype).
// written: the value as the device will hold it, read back by the type.
bool write_pdu(int fc, int start, int datatype, int n, std::string_view value, std::vector<uint8_t> &pdu,
               std::string *written = nullptr) {
    pdu.clear();
    put16(pdu, static_cast<unsigned>(start));
    std::vector<uint8_t> regs;
    double v = 0;
    std::string shown;
    bool encoded = false;
    switch (fc) {
    case 5:
        if (!datatype_write_number(datatype, value, &v))
            break;
        put16(pdu, v > 0 ? 0xFF00 : 0x0000);
        shown = coil_read_text(datatype, {static_cast<uint8_t>(v > 0 ? 1 : 0)});
        encoded = true;
        break;
    case 6:
    case 16:
        if (fc == 16 && (n < 1 || n > FC16_REGISTERS_MAX))
            break;
        if (!datatype_encode_write(datatype, value, fc == 6 ? 1 : n, regs))
            break;
        if (fc == 16) {
            put16(pdu, static_cast<unsigned>(n));
            pdu.push_back(static_cast<uint8_t>(2 * n));
        }
        pdu.insert(pdu.end(), regs.begin(), regs.end());
        // The registers as a read of the type gives them back.
        shown = register_read_text(datatype, regs);
        encoded = true;
        break;
    case 15: {
        // A whole number of 64 bits at most: beyond, no conversion holds it.
        if (n < 1 || n > FC15_COILS_MAX || !datatype_write_number(datatype, value, &v) || v != std::floor(v) ||
            v < -0x1p63 || v >= 0x1p63)
            break;
        // Coil i takes bit i of the value.
        auto bits = static_cast<unsigned long long>(static_cast<long long>(v));
        if (n < 64)
            bits &= (1ull << n) - 1;
        std::vector<uint8_t> states;
        for (int i = 0; i < (n + 7) / 8; i++)
            states.push_back(i < 8 ? static_cast<uint8_t>(bits >> (8 * i)) : 0);
        put16(pdu, static_cast<unsigned>(n));
        pdu.push_back(static_cast<uint8_t>(states.size()));
        pdu.insert(pdu.end(), states.begin(), states.end());
        // The coils as a read of them by the type gives them back.
        shown = coil_read_text(datatype, states);
        encoded = true;
        break;
    }
    default:
        break;
    }
    if (!encoded) {
        log_printf(3, TYPE_ERROR);
        return false;
    }
    if (written)
        *written = shown;
    return true;
}

// Puts a write request into a write frame; false when it does not fit the
// frame of that TYPE (nothing changes then).
bool place_write(frame_block &f, int type, int fc, const std::vector<uint8_t> &pdu) {
    const int n = pdu.size() <= 256 ? static_cast<int>(pdu.size()) : -1;
    return frame_backend_of(type).set_pdu(f, fc, pdu.data(), n);
}

// Fills write frame f with function code fc (5, 6, 15, 16) and the value
// text under the data type, keeping the start address already in the
// frame; false (logged, frame unchanged) when the value cannot be encoded
// or the quantity is outside the Modbus limits. FC15 and FC16 write n
// coils or registers.
bool fill_write(frame_block &f, int type, int fc, int n, int datatype, std::string_view value,
                std::string *written = nullptr) {
    std::vector<uint8_t> pdu;
    if (!write_pdu(fc, frame_u16(f, type, 0), datatype, n, value, pdu, written))
        return false;
    if (!place_write(f, type, fc, pdu)) {
        log_printf(3, TYPE_ERROR);
        return false;
    }
    return true;
}

// Read function code of a custom funccode, -1 when it is not supported.
int custom_read_fc(int f) {
    switch (f) {
    case 1: case 2: case 3: case 4: return f;
    case 5: return 1;
    case 6: case 16: return 3;
    default: return -1;
    }
}

int custom_funccode(int type, const char *text) { return static_cast<int>(number(text, type == TYPE_ASCII ? 16 : 10)); }

// The request of a custom command, the same for all three framings. A
// write is encoded before the entry changes: a value its data type cannot
// hold leaves the entry as it was (CUSTOM_REFUSED).
int custom_frame(cmd_entry *e, int type, const char *unit, const char *funccode, const char *start,
                 const char *qty, const char *value, const char *data_type, const char *encode_type) {
    if (!e || !unit || !funccode || !start || !qty || !value || !data_type || !encode_type)
        return -1;
    const int f = custom_funccode(type, funccode);
    const int rfc = custom_read_fc(f);
    if (rfc < 0)
        return -1;
    const int dev = static_cast<int>(number(unit)), addr = static_cast<int>(number(start)),
              count = static_cast<int>(number(qty));
    const auto datatype = static_cast<int32_t>(number(data_type));
    frame_block read, write;
    endpoint_read_frame(read, type, dev, rfc, addr, count, static_cast<unsigned>(e->query_count + 1));
    write = read;
    const int wfc = datatype_write_function(f, datatype);
    endpoint_set_funccode(write, type, wfc);
    // A single write of a wider value carries all of its registers.
    int datalength = e->datalength;
    if (f == 16)
        datalength = count;
    else if (fc_is_multiple_write(wfc))
        datalength = datatype_of(datatype).registers;
    // Without a value there is nothing to write: the request only reads.
    // The value is written whole under the data type, whatever the
    // encode type says (that one shapes the reports of reads).
    const bool writes = (f == 5 || f == 6 || f == 16) && value[0];
    std::string written = value;
    if (writes && !fill_write(write, type, wfc, datalength, datatype, value, &written))
        return CUSTOM_REFUSED;
    e->query_frame = read;
    e->write_frame = write;
    e->datatype = datatype;
    // The reply to a write is the registers read back by the data type.
    e->encode = writes ? DT_ENCODE_NONE : static_cast<int32_t>(number(encode_type));
    e->datalength = datalength;
    e->write_pending = writes ? 1 : 0;
    set_query_value(e, written.c_str());
    return 0;
}

int set_address(cmd_entry *e, const char *serial, const char *ip, int port) {
    if (set_serial(e, serial) != 0 || set_ip(e, ip) != 0)
        return -1;
    e->port = port;
    return 0;
}

// Device address of a serial port through the serial-bridge map: empty
// and 0 when the map does not name it.
int bridge_address(cmd_entry *e, const char *serial) {
    char ip[64] = "", port[32] = "";
    if (com2ip_lookup(serial, ip, sizeof ip, port, sizeof port) != 0) {
        ip[0] = '\0';
        port[0] = '\0';
    }
    return set_address(e, serial, ip, static_cast<int>(number(port)));
}

bool same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// The text of a custom command's "value": empty when absent or of a type
// without a text.
std::string custom_value_text(json_object *cmd) {
    json_object *v;
    if (!json_object_object_get_ex(cmd, "value", &v))
        return std::string();
    switch (json_object_get_type(v)) {
    case json_type_boolean:
        return json_object_get_boolean(v) ? "1" : "0";
    case json_type_double:
    case json_type_int:
        return json_number_text(v);
    case json_type_string:
        return std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
    default:
        return std::string();
    }
}

} // namespace

int custom_serial_frame(cmd_entry *e, int type, const char *unit, const char *funccode, const char *start,
                        const char *qty, const char *serial, const char *value, const char *data_type,
                        const char *encode_type) {
    if (!serial)
        return -1;
    const int r = custom_frame(e, type, unit, funccode, start, qty, value, data_type, encode_type);
    return r != 0 ? r : bridge_address(e, serial);
}

int custom_tcp_frame(cmd_entry *e, const char *unit, const char *funccode, const char *start, const char *qty,
                     const char *serial, const char *ip, const char *port, const char *value,
                     const char *data_type, const char *encode_type) {
    if (!serial || !ip || !port)
        return -1;
    const int r = custom_frame(e, TYPE_TCP, unit, funccode, start, qty, value, data_type, encode_type);
    if (r != 0)
        return r;
    char bip[64] = "", bport[32] = "";
    if (strcmp(serial, "remote") != 0 && com2ip_lookup(serial, bip, sizeof bip, bport, sizeof bport) == 0)
        return set_address(e, serial, bip, static_cast<int>(number(bport)));
    return set_address(e, serial, ip, static_cast<int>(number(port)));
}

cmd_entry *cmd_modbus_custom(cmd_list list, json_object *cmd, const char *id, bool *refused) {
    if (!list || !cmd || !id)
        return nullptr;
    const int type = same(id, "Command_MBRTUCust") ? TYPE_RTU : same(id, "Command_MBASCIICust") ? TYPE_ASCII : TYPE_TCP;
    static const struct {
        const char *key, *log;
    } keys[] = {
        {"deviceId", "deviceid"}, {"funccode", "funccode"},   {"addrstart", "addrstart"},
        {"length", "length"},     {"serial", "serial"},       {"data_type", "data_type"},
        {"encode_type", "encode_type"}, {"ip", "ip"},         {"port", "port"},
    };
    const bool on_serial = modbus_backend_of(type)->serial; // else: its ip and port
    const size_t nkeys = on_serial ? 7 : 9;
    std::string v[9];
    for (size_t i = 0; i < nkeys; i++) {
        if (!command_member_text(cmd, keys[i].key, v[i])) {
            log_printf(3, "parse %s error", keys[i].log);
            return nullptr;
        }
    }
    const std::string &unit = v[0], &fc = v[1], &start = v[2], &qty = v[3], &serial = v[4], &dtype = v[5],
                      &etype = v[6];
    if (custom_read_fc(custom_funccode(type, fc.c_str())) < 0) {
        log_printf(3, "funccode %s not supported\n", fc.c_str());
        return nullptr;
    }
    const std::string text = custom_value_text(cmd);
    if (text.size() > CMD_TEXT_MAX) {
        log_printf(3, "value too long\n");
        return nullptr;
    }
    // The builders read the value up to a NUL: a write of such a text is
    // refused here.
    const int f = custom_funccode(type, fc.c_str());
    const bool refused_text = (f == 5 || f == 6 || f == 16) && !text.empty() && !datatype_write_text_ok(text);
    for (cmd_entry *e = cmd_list_first(list); e; e = e->next) {
        if (!same(e->fieldname, id) || !same(e->serial, serial.c_str()))
            continue;
        if (refused_text)
            log_printf(3, TYPE_ERROR);
        int r = refused_text ? CUSTOM_REFUSED
                : on_serial  ? custom_serial_frame(e, type, unit.c_str(), fc.c_str(), start.c_str(), qty.c_str(),
                                                   serial.c_str(), text.c_str(), dtype.c_str(), etype.c_str())
                             : custom_tcp_frame(e, unit.c_str(), fc.c_str(), start.c_str(), qty.c_str(),
                                                serial.c_str(), v[7].c_str(), v[8].c_str(), text.c_str(),
                                                dtype.c_str(), etype.c_str());
        if (r == CUSTOM_REFUSED) {
            if (refused)
                *refused = true;
            return nullptr;
        }
        if (r == 0) {
            e->mask = -1;
            e->addrstart = static_cast<int32_t>(number(start.c_str()));
            e->query_count++;
            e->alive = 1;
            return e;
        }
    }
    return nullptr;
}

cmd_entry *cmd_raw_frame(cmd_list list, json_object *cmd, const char *id) {
    if (!list || !cmd || !id)
        return nullptr;
    std::string serial, ignored;
    if (!command_member_text(cmd, "serial", serial)) {
        log_printf(3, "parse serial error");
        return nullptr;
    }
    if (serial == "remote") {
        for (const char *k : {"ip", "port"}) {
            if (!command_member_text(cmd, k, ignored)) {
                log_printf(3, "parse %s error", k);
                return nullptr;
            }
        }
    }
    json_object *value;
    if (!json_object_object_get_ex(cmd, "value", &value)) {
        log_printf(3, "parse value error");
        return nullptr;
    }
    std::string bytes;
    switch (json_object_get_type(value)) {
    case json_type_double: {
        double d = json_object_get_double(value);
        bytes.assign(reinterpret_cast<const char *>(&d), sizeof d);
        break;
    }
    case json_type_int: {
        int32_t i = json_object_get_int(value);
        bytes.assign(reinterpret_cast<const char *>(&i), sizeof i);
        break;
    }
    case json_type_string:
        bytes.assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
        break;
    case json_type_array:
        for (size_t i = 0; i < json_object_array_length(value); i++) {
            json_object *el = json_object_array_get_idx(value, i);
            if (!el) {
                log_printf(3, "parse data error");
                return nullptr;
            }
            if (json_object_get_type(el) == json_type_int)
                bytes.push_back(static_cast<char>(json_object_get_int(el) & 0xff));
            else if (json_object_get_type(el) == json_type_string)
                bytes.append(json_object_get_string(el), static_cast<size_t>(json_object_get_string_len(el)));
        }
        break;
    case json_type_null:
    case json_type_boolean:
        return nullptr;
    default:
        break;
    }
    if (bytes.size() > RAW_VALUE_MAX) {
        log_printf(3, "value too long\n");
        return nullptr;
    }
    cmd_entry *e = cmd_list_find(cmd_list_first(list), id);
    if (!e || set_query_raw(e, reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<int>(bytes.size())) != 0)
        return nullptr;
    return e;
}

int endpoint_write_fill(cmd_entry *e, const std::string &value_text) {
    if (!e)
        return -1;
    const int type = e->type;
    const modbus_backend *b = modbus_backend_of(type);
    if (!b)
        return -1;
    const int fc = b->function(e->write_frame);
    if (!fc_is_write(fc)) {
        log_printf(3, "%s: no write function\n", e->fieldname);
        return -1;
    }
    std::string value = value_text;
    const cmd_entry *t = e->trigger;
    if (t && t->mask != -1 && fc == FC_WRITE_SINGLE_REGISTER) {
        // A bit of a register: the other bits come from the last answer
        // of the register's end-point; without one the write would clear
        // them on the device.
        const int n = frame_u16(t->write_frame, type, 2);
        log_printf(5, "length:%d bitset:%02X", n, t->mask);
        uint8_t regs[8];
        if (n < 1 || n > 4 || !b->kept_bytes(t->query_raw, t->query_raw_len, 0, 2 * n, regs)) {
            log_printf(1, "%s: bit write refused, no register value yet\n", e->fieldname);
            return -1;
        }
        unsigned long long folded = 0;
        std::string trace;
        for (int i = 0; i < 2 * n; i++) {
            string_appendf(trace, "%02X", regs[i]);
            folded = (folded << 8) | regs[i];
        }
        string_appendf(trace, " tmp_value:%02X value:%s", static_cast<unsigned>(folded), value.c_str());
        log_printf(5, "%s", trace.c_str());
        double on = 0;
        if (!datatype_write_number(e->datatype, value, &on)) {
            log_printf(3, TYPE_ERROR);
            return -1;
        }
        const unsigned long long mask = static_cast<unsigned long long>(t->mask);
        folded = on > 0 ? (folded | mask) : (folded & ~mask);
        value = std::to_string(folded);
        log_printf(5, "value:%s", value.c_str());
    }
    // A multiple write made from a single-write FUNCCODE carries the value's
    // registers; an explicit FC15 or FC16 its DATALENGTH.
    const int read_fc = b->function(e->query_frame);
    const int n = datatype_multi_register(e->datatype) && !fc_is_multiple_write(read_fc)
                      ? datatype_of(e->datatype).registers
                      : e->datalength;
    return fill_write(e->write_frame, type, fc, n, e->datatype, value) ? 0 : -1;
}
