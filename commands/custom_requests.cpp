#include "commands/custom_requests.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/dispatch.h"
#include "commands/handlers.h"
#include "core/datatype.h"
#include "core/endpoint_build.h"
#include "core/endpoint_inputs.h"
#include "core/log.h"

namespace {

const char TYPE_ERROR[] = "Write type error, ignore.\n";

long long number(const char *text, int base = 10) { return text ? strtoll(text, nullptr, base) : 0; }

void put16(std::vector<uint8_t> &out, unsigned v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void hex2(char *out, unsigned v) {
    static const char digits[] = "0123456789ABCDEF";
    out[0] = digits[(v >> 4) & 0xF];
    out[1] = digits[v & 0xF];
}

// Two big-endian bytes of a request at byte offset at of its data (ASCII:
// of the hex characters).
int frame_u16(const frame_block &f, int type, int at) {
    if (type == TYPE_ASCII) {
        int hi = hex_pair_to_byte(f.ascii.data + 2 * at), lo = hex_pair_to_byte(f.ascii.data + 2 * at + 2);
        return hi < 0 || lo < 0 ? 0 : (hi << 8) | lo;
    }
    const uint8_t *d = type == TYPE_TCP ? f.tcp.data : f.rtu.data;
    return (d[at] << 8) | d[at + 1];
}

int frame_funccode(const frame_block &f, int type) {
    if (type == TYPE_ASCII)
        return hex_pair_to_byte(f.ascii.funccode);
    return type == TYPE_TCP ? f.tcp.funccode : f.rtu.funccode;
}

// What follows the function code in a write request; false (logged) when
// the value cannot be encoded or the quantity is outside Modbus limits.
bool write_pdu(int fc, int start, int datatype, int n, const char *value, std::vector<uint8_t> &pdu) {
    pdu.clear();
    put16(pdu, static_cast<unsigned>(start));
    switch (fc) {
    case 5:
        put16(pdu, number(value) > 0 ? 0xFF00 : 0x0000);
        return true;
    case 6:
        put16(pdu, static_cast<uint16_t>(number(value)));
        return true;
    case 15: {
        if (n < 1 || n > FC15_COILS_MAX)
            break;
        // Coil i takes bit i of the value.
        const unsigned long long bits = static_cast<unsigned long long>(number(value));
        put16(pdu, static_cast<unsigned>(n));
        pdu.push_back(static_cast<uint8_t>((n + 7) / 8));
        for (int i = 0; i < (n + 7) / 8; i++)
            pdu.push_back(i < 8 ? static_cast<uint8_t>(bits >> (8 * i)) : 0);
        if (n % 8)
            pdu.back() &= static_cast<uint8_t>((1u << (n % 8)) - 1);
        return true;
    }
    case 16: {
        std::vector<uint8_t> data = fc16_data(datatype, n, value);
        if (data.empty())
            return false;
        put16(pdu, static_cast<unsigned>(n));
        pdu.push_back(static_cast<uint8_t>(2 * n));
        pdu.insert(pdu.end(), data.begin(), data.end());
        return true;
    }
    default:
        break;
    }
    log_printf(3, TYPE_ERROR);
    return false;
}

// Puts a write request into the entry's write frame; false when it does
// not fit the frame of that TYPE (nothing changes then).
bool place_write(cmd_entry *e, int type, int fc, const std::vector<uint8_t> &pdu) {
    frame_block &w = e->write_frame;
    const size_t n = pdu.size();
    if (type == TYPE_ASCII) {
        if (2 * n > ASCII_DATA_MAX)
            return false;
        hex2(w.ascii.funccode, static_cast<unsigned>(fc));
        for (size_t i = 0; i < n; i++)
            hex2(w.ascii.data + 2 * i, pdu[i]);
        w.ascii.length = static_cast<int32_t>(2 * n);
    } else if (type == TYPE_TCP) {
        if (n > sizeof w.tcp.data)
            return false;
        w.tcp.funccode = static_cast<uint8_t>(fc);
        memcpy(w.tcp.data, pdu.data(), n);
        w.tcp.length[0] = static_cast<uint8_t>((n + 2) >> 8);
        w.tcp.length[1] = static_cast<uint8_t>(n + 2);
    } else {
        if (n > sizeof w.rtu.data)
            return false;
        w.rtu.funccode = static_cast<uint8_t>(fc);
        memcpy(w.rtu.data, pdu.data(), n);
        w.rtu.length = static_cast<int32_t>(n + 4);
    }
    return true;
}

// Fills the write frame with function code fc (5, 6, 15, 16) and the value
// text, keeping the start address already in the frame; 0, or -1 (logged,
// frame unchanged) when the value cannot be encoded or the quantity is
// outside the Modbus limits. FC15 and FC16 take the entry's datalength.
int fill_write(cmd_entry *e, int type, int fc, const char *value) {
    if (!e || !value)
        return -1;
    std::vector<uint8_t> pdu;
    if (!write_pdu(fc, frame_u16(e->write_frame, type, 0), e->datatype, e->datalength, value, pdu))
        return -1;
    if (!place_write(e, type, fc, pdu)) {
        log_printf(3, TYPE_ERROR);
        return -1;
    }
    return 0;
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

int custom_write_fc(int f) {
    switch (f) {
    case 1: case 2: case 5: return 5;
    case 3: case 4: case 6: return 6;
    default: return 16;
    }
}

int custom_funccode(int type, const char *text) { return static_cast<int>(number(text, type == TYPE_ASCII ? 16 : 10)); }

// The request of a custom command, the same for all three framings.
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
    const frame_block q = modbus_read_request(type, dev, rfc, addr, count, static_cast<unsigned>(e->query_count + 1));
    e->query_frame = q;
    e->write_frame = q;
    endpoint_set_funccode(e->write_frame, type, custom_write_fc(f));
    e->datatype = static_cast<int32_t>(number(data_type));
    e->encode = static_cast<int32_t>(number(encode_type));
    if (f == 16)
        e->datalength = count;
    // Without a value there is nothing to write: the request only reads.
    e->write_pending = 0;
    if ((f == 5 || f == 6 || f == 16) && value[0])
        e->write_pending = fill_write(e, type, custom_write_fc(f), value) == 0 ? 1 : 0;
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
    char buf[64];
    switch (json_object_get_type(v)) {
    case json_type_boolean:
        return json_object_get_boolean(v) ? "1" : "0";
    case json_type_double:
        snprintf(buf, sizeof buf, "%f", json_object_get_double(v));
        return buf;
    case json_type_int:
        return std::to_string(json_object_get_int(v));
    case json_type_string:
        return json_object_get_string(v);
    default:
        return std::string();
    }
}

} // namespace

frame_block modbus_read_request(int type, int unit, int fc, int start, int qty, unsigned tid) {
    frame_block q{};
    std::vector<uint8_t> sq;
    put16(sq, static_cast<unsigned>(start));
    put16(sq, static_cast<unsigned>(qty));
    if (type == TYPE_ASCII) {
        q.ascii.start = ':';
        hex2(q.ascii.addr, static_cast<unsigned>(unit));
        hex2(q.ascii.funccode, static_cast<unsigned>(fc));
        for (int i = 0; i < 4; i++)
            hex2(q.ascii.data + 2 * i, sq[static_cast<size_t>(i)]);
        q.ascii.end[0] = '\r';
        q.ascii.end[1] = '\n';
        q.ascii.length = 8;
    } else if (type == TYPE_TCP) {
        q.tcp.transaction_id[0] = static_cast<uint8_t>(tid >> 8);
        q.tcp.transaction_id[1] = static_cast<uint8_t>(tid);
        q.tcp.length[1] = 6;
        q.tcp.unit_id = static_cast<uint8_t>(unit);
        q.tcp.funccode = static_cast<uint8_t>(fc);
        memcpy(q.tcp.data, sq.data(), 4);
    } else {
        q.rtu.addr = static_cast<uint8_t>(unit);
        q.rtu.funccode = static_cast<uint8_t>(fc);
        memcpy(q.rtu.data, sq.data(), 4);
        q.rtu.length = 8;
    }
    return q;
}

std::vector<uint8_t> fc16_data(int datatype, int n, const char *value) {
    std::vector<uint8_t> out;
    if (!value || n < 1 || n > FC16_REGISTERS_MAX) {
        log_printf(3, TYPE_ERROR);
        return out;
    }
    uint8_t four[4];
    if (n == 1) {
        put16(out, static_cast<uint16_t>(number(value)));
    } else if (n == 2 && datatype_encode32(datatype, value, four) == 0) {
        out.assign(four, four + 4);
    } else if (datatype == DT_RAW) {
        out.assign(static_cast<size_t>(2 * n), 0);
        memcpy(out.data(), value, std::min(strlen(value), out.size()));
    } else {
        log_printf(3, TYPE_ERROR);
    }
    return out;
}

int custom_rtu_frame(cmd_entry *e, const char *unit, const char *funccode, const char *start, const char *qty,
                     const char *serial, const char *value, const char *data_type, const char *encode_type) {
    if (!serial || custom_frame(e, TYPE_RTU, unit, funccode, start, qty, value, data_type, encode_type) != 0)
        return -1;
    return bridge_address(e, serial);
}

int custom_ascii_frame(cmd_entry *e, const char *unit, const char *funccode, const char *start, const char *qty,
                       const char *serial, const char *value, const char *data_type, const char *encode_type) {
    if (!serial || custom_frame(e, TYPE_ASCII, unit, funccode, start, qty, value, data_type, encode_type) != 0)
        return -1;
    return bridge_address(e, serial);
}

int custom_tcp_frame(cmd_entry *e, const char *unit, const char *funccode, const char *start, const char *qty,
                     const char *serial, const char *ip, const char *port, const char *value,
                     const char *data_type, const char *encode_type) {
    if (!serial || !ip || !port ||
        custom_frame(e, TYPE_TCP, unit, funccode, start, qty, value, data_type, encode_type) != 0)
        return -1;
    char bip[64] = "", bport[32] = "";
    if (strcmp(serial, "remote") != 0 && com2ip_lookup(serial, bip, sizeof bip, bport, sizeof bport) == 0)
        return set_address(e, serial, bip, static_cast<int>(number(bport)));
    return set_address(e, serial, ip, static_cast<int>(number(port)));
}

cmd_entry *cmd_modbus_custom(cmd_list list, json_object *cmd, const char *id) {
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
    const size_t nkeys = type == TYPE_TCP ? 9 : 7;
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
    for (cmd_entry *e = cmd_list_first(list); e; e = e->next) {
        if (!same(e->fieldname, id) || !same(e->serial, serial.c_str()))
            continue;
        const int encode = static_cast<int>(number(etype.c_str()));
        e->mask = -1;
        e->addrstart = static_cast<int32_t>(number(start.c_str()));
        set_query_value(e, text.c_str());
        // The value rendered by the encode type; a code that cannot render
        // it leaves nothing to write.
        char rendered[CMD_VALUE_MAX] = "";
        if (!text.empty() && format_value_by_type(encode, text.c_str(), rendered, sizeof rendered) != 0) {
            log_printf(3, TYPE_ERROR);
            rendered[0] = '\0';
        }
        int r = type == TYPE_TCP
                    ? custom_tcp_frame(e, unit.c_str(), fc.c_str(), start.c_str(), qty.c_str(), serial.c_str(),
                                       v[7].c_str(), v[8].c_str(), rendered, dtype.c_str(), etype.c_str())
                : type == TYPE_ASCII
                    ? custom_ascii_frame(e, unit.c_str(), fc.c_str(), start.c_str(), qty.c_str(), serial.c_str(),
                                         rendered, dtype.c_str(), etype.c_str())
                    : custom_rtu_frame(e, unit.c_str(), fc.c_str(), start.c_str(), qty.c_str(), serial.c_str(),
                                       rendered, dtype.c_str(), etype.c_str());
        if (r == 0) {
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

int endpoint_write_fill(cmd_entry *e, const char *value_text) {
    if (!e || !value_text)
        return -1;
    const int type = e->type;
    if (type != TYPE_RTU && type != TYPE_ASCII && type != TYPE_TCP)
        return -1;
    const int fc = frame_funccode(e->write_frame, type);
    if (fc != 5 && fc != 6 && fc != 15 && fc != 16) {
        log_printf(3, "%s: no write function\n", e->fieldname);
        return -1;
    }
    std::string value = value_text;
    const cmd_entry *t = e->trigger;
    if (t && t->mask != -1 && fc == 6) {
        // A bit of a register: the other bits come from the last answer
        // of the register's end-point; without one the write would clear
        // them on the device.
        const int n = frame_u16(t->write_frame, type, 2);
        log_printf(5, "length:%d bitset:%02X", n, t->mask);
        std::vector<uint8_t> regs;
        if (type == TYPE_ASCII) {
            // The kept answer is hex text: byte count, then the data.
            for (int i = 0; t->query_raw && 2 + 2 * i + 1 < t->query_raw_len && i < 2 * n; i++) {
                int b = hex_pair_to_byte(reinterpret_cast<const char *>(t->query_raw) + 2 + 2 * i);
                if (b < 0)
                    break;
                regs.push_back(static_cast<uint8_t>(b));
            }
        } else if (t->query_raw) {
            regs.assign(t->query_raw, t->query_raw + std::min(t->query_raw_len, 2 * n));
        }
        if (n < 1 || n > 4 || static_cast<int>(regs.size()) < 2 * n) {
            log_printf(1, "%s: bit write refused, no register value yet\n", e->fieldname);
            return -1;
        }
        unsigned long long folded = 0;
        std::string trace;
        for (uint8_t b : regs) {
            string_appendf(trace, "%02X", b);
            folded = (folded << 8) | b;
        }
        string_appendf(trace, " tmp_value:%02X value:%s", static_cast<unsigned>(folded), value.c_str());
        log_printf(5, "%s", trace.c_str());
        const unsigned long long mask = static_cast<unsigned long long>(t->mask);
        folded = number(value.c_str()) > 0 ? (folded | mask) : (folded & ~mask);
        value = std::to_string(folded);
        log_printf(5, "value:%s", value.c_str());
    }
    return fill_write(e, type, fc, value.c_str());
}
