/*
 * Turns a JSON command text into an action on one entry of a command list. command_dispatch parses
 * the text, takes the command object and routes it by its "id" in a fixed order: the SNMP custom
 * target, the Modbus custom requests, the raw frame, the VPN actions, then a polling switch when a
 * "param" is present, and otherwise a write of "value" to the named end-point. The dispatch_ctx
 * passed in carries two things across the calls made for one command: a VPN action runs only once,
 * and the id of a write refused for its value is recorded so the caller can reply with
 * write_refused_reply.
 */
#include "commands/dispatch.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "commands/handlers.h"
#include "commands/vpn_ids.h"
#include "core/json_ext.h"
#include "core/log.h"

namespace {

// Length of "POLL:", ahead of the new state in a param.
constexpr size_t POLL_PREFIX_LEN = sizeof "POLL:" - 1;

// The command object of a document: element 0 of a non-empty array.
json_object *command_object(json_object *root) {
    // An object is used as it stands; an empty array is also returned as is, so the member lookups
    // that follow fail on it.
    if (json_object_get_type(root) != json_type_array)
        return root;
    size_t n = json_object_array_length(root);
    log_printf(5, "data_length:%d", static_cast<int>(n));
    return n >= 1 ? json_object_array_get_idx(root, 0) : root;
}

// Member key as text into out; false when missing or too long.
bool member_text(json_object *obj, const char *key, std::string &out, bool *too_long = nullptr) {
    json_object *v;
    // Only an object can hold members; any other JSON type counts as missing.
    if (json_object_get_type(obj) != json_type_object || !json_object_object_get_ex(obj, key, &v))
        return false;
    const char *s = json_object_get_string(v);
    out = s ? s : "";
    // The limit is CMD_TEXT_MAX characters inclusive, so a 255-character value is accepted and a
    // 256-character one is refused.
    if (out.size() > CMD_TEXT_MAX) {
        log_printf(3, "%s too long\n", key);
        // too_long lets a caller tell a refused member from a missing one; both return false.
        if (too_long)
            *too_long = true;
        return false;
    }
    return true;
}

// A null on either side never matches, not even another null.
bool same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// The value of a write in its forms: text, bytes, and the text a register
// write encodes (a number in full, not the "%f" text).
struct write_value {
    // The text form, used by SNMP, VPN and the empty-value test.
    std::string text;
    // The raw bytes, sent by raw and custom end-points.
    std::string bytes;
    // The text a Modbus register write encodes; it falls back to text when not set.
    std::string exact;
};

// Fills v from a JSON value by type; false (logged) when refused.
bool derive_value(json_object *value, write_value &v) {
    switch (json_object_get_type(value)) {
    case json_type_boolean: {
        // A boolean is carried as a 4-byte int32 in host byte order, so true gives "1" and the
        // bytes 01 00 00 00 on a little-endian host.
        int32_t b = json_object_get_boolean(value) ? 1 : 0;
        v.text = std::to_string(b);
        v.bytes.assign(reinterpret_cast<const char *>(&b), sizeof b);
        break;
    }
    case json_type_double: {
        double d = json_object_get_double(value);
        char buf[CMD_VALUE_MAX];
        // The "%f" text has six decimals, so 1.5 gives "1.500000". The exact form keeps the number
        // at full precision for register writes.
        int n = snprintf(buf, sizeof buf, "%f", d);
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
            log_printf(3, "value too long\n");
            return false;
        }
        v.text = buf;
        v.bytes.assign(reinterpret_cast<const char *>(&d), sizeof d);
        v.exact = json_number_text(value);
        break;
    }
    case json_type_int: {
        int32_t i = json_object_get_int(value);
        v.text = std::to_string(i);
        v.bytes.assign(reinterpret_cast<const char *>(&i), sizeof i);
        v.exact = json_number_text(value);
        break;
    }
    case json_type_string:
        v.text.assign(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)));
        v.bytes = v.text;
        break;
    case json_type_object: {
        // Its JSON text, handled as a string value.
        v.text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
        v.bytes = v.text;
        break;
    }
    case json_type_array: {
        size_t n = json_object_array_length(value);
        for (size_t i = 0; i < n; i++) {
            json_object *el = json_object_array_get_idx(value, i);
            if (!el) {
                log_printf(3, "parse data error");
                return false;
            }
            // Integer elements add their low byte, so 258 adds 0x02. String elements append their
            // bytes, and text keeps only the last string seen. Elements of any other type are
            // skipped.
            if (json_object_get_type(el) == json_type_int) {
                v.bytes.push_back(static_cast<char>(json_object_get_int(el) & 0xff));
            } else if (json_object_get_type(el) == json_type_string) {
                v.text.assign(json_object_get_string(el), static_cast<size_t>(json_object_get_string_len(el)));
                v.bytes.append(v.text);
            }
        }
        break;
    }
    default:
        break;
    }
    // text must leave room for a terminator, so it may hold at most CMD_VALUE_MAX - 1 characters,
    // while bytes may fill all CMD_VALUE_MAX.
    if (v.text.size() >= CMD_VALUE_MAX || v.bytes.size() > CMD_VALUE_MAX) {
        log_printf(3, "value too long\n");
        return false;
    }
    if (v.exact.empty())
        v.exact = v.text;
    return true;
}

// Sets the polling state of the first entry matching id (and serial when given) from a param such
// as "POLL:on", where "on" is taken from after the five-character prefix. It keeps the head of
// that entry's preload chain consistent. It returns the entry, or null when there is no match or
// the state is rejected.
cmd_entry *polling_switch(cmd_list list, const std::string &id, const std::string *serial,
                          const std::string &param) {
    // "POLL" may appear anywhere in the param, but the state is always read from offset 5.
    if (param.find("POLL") == std::string::npos)
        return nullptr;
    // The new state follows the prefix; a param without one is refused.
    if (param.size() <= POLL_PREFIX_LEN) {
        log_printf(3, "parse param error");
        return nullptr;
    }
    for (cmd_entry *e = list; e; e = e->next) {
        if (!same(e->fieldname, id.c_str()) || (serial && !same(e->serial, serial->c_str())))
            continue;
        if (set_onoff(e, param.c_str() + POLL_PREFIX_LEN) != 0)
            return nullptr;
        log_printf(5, "changed %s %s:%s", e->fieldname, "POLL", e->onoff);
        cmd_entry *head = preload_chain_head(e);
        // Turning a member on also turns its head on. Turning a member off turns the head off only
        // when no entry linked after the head is still on.
        if (head && head != e) {
            bool on = same(e->onoff, "on");
            if (on && !same(head->onoff, "on")) {
                set_onoff(head, "on");
            } else if (!on && same(head->onoff, "on")) {
                bool any = false;
                for (cmd_entry *m = head->preload_next; m && !any; m = m->preload_next)
                    any = same(m->onoff, "on");
                if (!any)
                    set_onoff(head, "off");
            }
        }
        return e;
    }
    return nullptr;
}

// A Modbus end-point's write: a value its type cannot encode is refused
// with nothing changed and nothing to send (*refused set, null returned).
cmd_entry *endpoint_write(cmd_list list, const std::string &id, const std::string *serial, json_object *value,
                          bool *refused) {
    // The value is checked and converted before any entry is looked up, so a value that is too
    // long changes nothing.
    write_value v;
    if (!derive_value(value, v))
        return nullptr;
    cmd_entry *e = list;
    for (; e; e = e->next) {
        // Only a subscribed entry takes a write, and the first match is used.
        if (same(e->fieldname, id.c_str()) && same(e->subscribe, "on") &&
            (!serial || same(e->serial, serial->c_str())))
            break;
    }
    if (!e)
        return nullptr;
    log_printf(5, "find it:%s(%s)", id.c_str(), e->subscribe);
    // An SNMP-agent command's argument is its own value, even an empty one:
    // the text left by an earlier reply must not stand in for it.
    if (e->type == TYPE_SNMP)
        set_query_value(e, v.text.c_str());
    const bool modbus = e->type == TYPE_RTU || e->type == TYPE_ASCII || e->type == TYPE_TCP;
    // For a non-Modbus entry with empty text, the entry is returned untouched: it is not made
    // pending and not counted. Modbus entries go on, so their encoder decides.
    if (v.text.empty() && !modbus)
        return e;
    bool pending = false;
    switch (e->type) {
    case TYPE_RAW:
        // The write is pending only when set_query_raw accepted the bytes.
        pending = set_query_raw(e, reinterpret_cast<const uint8_t *>(v.bytes.data()),
                                static_cast<int>(v.bytes.size())) == 0;
        break;
    case TYPE_RTU:
    case TYPE_ASCII:
    case TYPE_TCP:
        // Only a write frame that was really prepared may be sent; without
        // one the end-point is not polled out of turn either (its own
        // request may be a write too).
        if (endpoint_write_fill(e, v.exact) != 0) {
            *refused = true;
            return nullptr;
        }
        pending = true;
        break;
    case TYPE_CUST:
        // A built-in query keeps its fixed command; the write only queues it.
        if (e->origin == ORIGIN_BUILTIN && same(e->fieldname, "Command_Version"))
            break;
        // The bytes taken as a text: up to the first zero byte.
        pending = set_cust_cmd(e, std::string(v.bytes.c_str()).c_str()) == 0;
        break;
    case TYPE_SNMP:
        break;
    case TYPE_VPN:
        set_query_value(e, v.text.c_str());
        break;
    default:
        break;
    }
    if (pending)
        e->write_pending = 1;
    // Every write that reaches here is counted and marks the entry alive, whether or not a frame
    // became pending.
    e->query_count++;
    e->alive = 1;
    return e;
}

} // namespace

bool command_member_text(json_object *cmd, const char *key, std::string &out) { return member_text(cmd, key, out); }

// Like the other id tests, this returns 0 for a match and -1 otherwise, so callers compare with 0.
int is_snmp_cust_cmd(const char *id) { return same(id, "Command_SNMPCust") ? 0 : -1; }

int is_mb_cust_cmd(const char *id) {
    return same(id, "Command_MBRTUCust") || same(id, "Command_MBASCIICust") || same(id, "Command_MBTCPCust") ? 0
                                                                                                              : -1;
}

int is_node_cmd(const char *id) {
    return same(id, "Command_Sing_up") || same(id, "Command_Sing_out") || same(id, "Command_Clear") ? 0 : -1;
}

int is_vpn_command(const char *id) {
    for (const char *v : vpn_command_ids)
        if (same(id, v))
            return 0;
    return -1;
}

cmd_entry *command_dispatch(cmd_list list, const char *text, dispatch_ctx *ctx) {
    if (!list || !text)
        return nullptr;
    // json_owner releases the parsed document when the function returns, so no json_object from it
    // may be kept past this call.
    json_owner doc(json_tokener_parse(text));
    if (!doc) {
        log_printf(3, "parse token error");
        return nullptr;
    }
    json_object *cmd = command_object(doc.get());
    std::string id;
    if (!member_text(cmd, "id", id))
        return nullptr;
    // The order of these tests decides routing: custom, raw and VPN ids are handled before the
    // generic param/value path is tried.
    if (is_snmp_cust_cmd(id.c_str()) == 0)
        return cmd_snmp_custom(list, cmd, id.c_str());
    bool refused = false;
    if (is_mb_cust_cmd(id.c_str()) == 0) {
        cmd_entry *e = cmd_modbus_custom(list, cmd, id.c_str(), &refused);
        if (refused && ctx)
            ctx->refused_id = id;
        return e;
    }
    if (id == "Command_RAW")
        return cmd_raw_frame(list, cmd, id.c_str());
    if (is_vpn_command(id.c_str()) == 0) {
        // The VPN action runs at most once per ctx. With a null ctx it runs on every call.
        if (ctx && ctx->vpn_done)
            return nullptr;
        if (ctx)
            ctx->vpn_done = true;
        return cmd_vpn_dispatch(list, cmd, id.c_str());
    }

    std::string serial, param, ignored;
    bool too_long = false;
    // These members are read only so that an over-long one is logged. Their result does not affect
    // the dispatch.
    member_text(cmd, "deviceId", ignored);
    member_text(cmd, "time", ignored);
    bool has_serial = member_text(cmd, "serial", serial, &too_long);
    bool has_param = member_text(cmd, "param", param, &too_long);
    // An over-long serial or param refuses the whole command, because a truncated one could match
    // the wrong entry.
    if (too_long)
        return nullptr;
    // A command carrying param is never treated as a write, even if it also has a value.
    if (has_param)
        return polling_switch(list, id, has_serial ? &serial : nullptr, param);
    json_object *value;
    if (!json_object_object_get_ex(cmd, "value", &value)) {
        log_printf(3, "parse value error");
        return nullptr;
    }
    cmd_entry *e = endpoint_write(list, id, has_serial ? &serial : nullptr, value, &refused);
    if (refused && ctx)
        ctx->refused_id = id;
    return e;
}

std::string write_refused_reply(const std::string &id) {
    // The id is serialized through json-c, so quotes or backslashes in it come out escaped in the
    // reply.
    json_owner name(json_object_new_string_len(id.data(), static_cast<int>(id.size())));
    return std::string("[ { \"id\":") + json_object_to_json_string_ext(name.get(), JSON_C_TO_STRING_PLAIN) +
           ", \"value\":\"" + WRITE_REFUSED + "\" } ]";
}

int cmd_channel_of(const char *text) {
    if (!text)
        return -1;
    json_owner doc(json_tokener_parse(text));
    if (!doc) {
        log_printf(3, "parse token error");
        return -1;
    }
    json_object *cmd = command_object(doc.get());
    std::string serial;
    if (!member_text(cmd, "serial", serial))
        return -1;
    // For example, a serial of "abcd1" parses "1" and gives 1, while "abcd0" or "abcdx" gives -1.
    if (serial == "remote")
        return 0;
    if (serial.size() <= 4)
        return -1;
    return strtol(serial.c_str() + 4, nullptr, 10) == 1 ? 1 : -1;
}

cmd_entry *cmd_snmp_custom(cmd_list list, json_object *cmd, const char *id) {
    if (!list || !cmd || !id)
        return nullptr;
    // All five members are required. They are stored in vals in this order, so vals[0] is ip and
    // vals[2] is oid.
    static const char *const keys[] = {"ip", "port", "oid", "read_community", "write_community"};
    std::string vals[5];
    for (int i = 0; i < 5; i++) {
        if (!member_text(cmd, keys[i], vals[i])) {
            log_printf(3, "parse %s error", keys[i]);
            return nullptr;
        }
    }
    // An address or OID that a tool would read as an option is refused.
    if (vals[0][0] == '-' || vals[2][0] == '-') {
        log_printf(3, "snmp custom: refused ip/oid\n");
        return nullptr;
    }
    std::string value;
    bool has_value = false;
    json_object *v;
    if (json_object_object_get_ex(cmd, "value", &v)) {
        char buf[64];
        switch (json_object_get_type(v)) {
        // A value of any other type, or a string of CMD_VALUE_MAX characters or more, passes null,
        // meaning no value.
        case json_type_double:
            snprintf(buf, sizeof buf, "%f", json_object_get_double(v));
            value = buf;
            has_value = true;
            break;
        case json_type_int:
            value = std::to_string(json_object_get_int(v));
            has_value = true;
            break;
        case json_type_string:
            value = json_object_get_string(v);
            has_value = value.size() < CMD_VALUE_MAX;
            break;
        default:
            break;
        }
    }
    for (cmd_entry *e = list; e; e = e->next) {
        if (!same(e->fieldname, id))
            continue;
        // An entry that rejects the target is skipped and the next entry with the same name is
        // tried.
        if (set_snmp_target(e, vals[0].c_str(), vals[1].c_str(), vals[2].c_str(), vals[3].c_str(),
                            vals[4].c_str(), has_value ? value.c_str() : nullptr) == 0) {
            e->query_count++;
            e->alive = 1;
            return e;
        }
    }
    return nullptr;
}

int json_value_decode(json_object *value, int json_type, uint8_t *out, size_t out_size) {
    if (!out)
        return -1;
    auto put = [&](const void *p, size_t n) {
        if (n > out_size)
            return -1;
        memcpy(out, p, n);
        return 0;
    };
    switch (json_type) {
    case json_type_boolean: {
        // Unlike derive_value, a boolean is one byte here.
        uint8_t b = json_object_get_boolean(value) ? 1 : 0;
        return put(&b, 1);
    }
    case json_type_double: {
        double d = json_object_get_double(value);
        return put(&d, sizeof d);
    }
    case json_type_int: {
        int32_t i = json_object_get_int(value);
        return put(&i, sizeof i);
    }
    case json_type_string: {
        const char *s = json_object_get_string(value);
        // The string is copied with its terminating NUL, so "ab" needs 3 bytes of room.
        return put(s, strlen(s) + 1);
    }
    case json_type_array: {
        size_t n = json_object_array_length(value);
        for (size_t i = 0; i < n; i++) {
            json_object *el = json_object_array_get_idx(value, i);
            if (!el) {
                log_printf(3, "%d:parse data error", 2880);
                return -1;
            }
            if (json_object_get_type(el) != json_type_int) {
                log_printf(3, "%d:parse data error", 2889);
                return -1;
            }
            // Each integer element gives one byte, its low byte. An empty array writes nothing and
            // still returns 0.
            if (i >= out_size)
                return -1;
            out[i] = static_cast<uint8_t>(json_object_get_int(el) & 0xff);
        }
        return 0;
    }
    case json_type_object:
        log_printf(3, "%d:parse data error", 2912);
        return -1;
    default:
        return -1;
    }
}

std::string json_number_text(json_object *v) {
    if (json_object_get_type(v) == json_type_int)
        return std::to_string(json_object_get_int64(v));
    char buf[64];
    // "%.17g" is enough digits for any double to read back as the same value, so 0.1 gives
    // "0.10000000000000001".
    snprintf(buf, sizeof buf, "%.17g", json_object_get_double(v));
    return buf;
}
