// libFuzzer target over the agent's command path: the text of one queue
// message goes through the receiver's text handling (channel choice,
// secret masking) and command_dispatch over a poll list holding one
// end-point of every TYPE and over an SNMP-agent list, then to the
// channel configuration, as the receiver offers it. The poll list holds
// the custom Modbus end-points of all three framings (RTU and ASCII on
// serial ports, TCP remote), so custom requests reach each builder; the
// end-point one returns is of its framing, with a read as its query. The
// spawn helper is the recording stand-in: nothing outside is ever started.
#include <json-c/json.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "commands/handlers.h"
#include "core/endpoint_build.h"
#include "core/endpoint_inputs.h"
#include "core/log.h"
#include "core/queue_contract.h"
#include "core/secret_mask.h"
#include "tests/fuzz/spawn_record.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_level = 0;
    return 0;
}

namespace {

struct ep {
    const char *name, *type, *dev, *fc, *addr, *len, *serial, *subscribe, *poll;
    int origin;
};

// One end-point of every TYPE (the VPN one is re-typed below: the file
// format has no name for it), the built-in system end-point and a
// preload pair so that the polling switch walks a chain.
const ep kPoll[] = {
    {"raw1", "RAW", "1", "03", "0", "1", "port1", "on", "on", ORIGIN_MAIN},
    {"rtu1", "RTU", "1", "03", "0", "2", "port1", "on", "on", ORIGIN_MAIN},
    {"rtu_coil", "RTU", "1", "01", "0", "8", "port1", "on", "off", ORIGIN_MAIN},
    {"ascii1", "ASCII", "2", "04", "10", "1", "port2", "on", "on", ORIGIN_MAIN},
    {"tcp1", "TCP", "17", "03", "100", "2", "remote", "on", "on", ORIGIN_MAIN},
    {"tcp1", "TCP", "17", "03", "100", "2", "port1", "on", "on", ORIGIN_SECOND},
    {"Command_System", "CUST", "0", "0", "0", "0", "remote", "on", "off", ORIGIN_BUILTIN},
    {"cust1", "CUST", "0", "0", "0", "0", "remote", "on", "on", ORIGIN_MAIN},
    {"snmp1", "SNMP", "0", "0", "0", "0", "remote", "on", "on", ORIGIN_MAIN},
    {"vpn1", "RAW", "0", "0", "0", "0", "remote", "on", "on", ORIGIN_MAIN},
    {"ble1", "BLE", "0", "0", "0", "0", "remote", "on", "on", ORIGIN_MAIN},
    {"meta1", "META", "0", "0", "0", "0", "remote", "on", "on", ORIGIN_SECOND},
    {"Command_RAW", "RAW", "0", "0", "0", "0", "remote", "on", "off", ORIGIN_BUILTIN},
    {"Command_MBRTUCust", "RTU", "1", "03", "0", "1", "port1", "on", "off", ORIGIN_BUILTIN},
    {"Command_MBASCIICust", "ASCII", "1", "03", "0", "1", "port2", "on", "off", ORIGIN_BUILTIN},
    {"Command_MBTCPCust", "TCP", "1", "03", "0", "1", "remote", "on", "off", ORIGIN_BUILTIN},
    {"Command_SNMPCust", "SNMP", "0", "0", "0", "0", "remote", "on", "off", ORIGIN_BUILTIN},
    {"ro", "TCP", "17", "03", "0", "1", "remote", "off", "on", ORIGIN_MAIN},
};
const ep kAgent[] = {
    {"Command_Discovery", "SNMP", "0", "0", "0", "0", "remote", "on", "off", ORIGIN_BUILTIN},
    {"Command_Sing_up", "SNMP", "0", "0", "0", "0", "remote", "on", "off", ORIGIN_BUILTIN},
    {"Command_Sing_out", "SNMP", "0", "0", "0", "0", "remote", "on", "off", ORIGIN_BUILTIN},
    {"Command_Clear", "SNMP", "0", "0", "0", "0", "remote", "on", "off", ORIGIN_BUILTIN},
    {"Command_Interrupt", "SNMP", "0", "0", "0", "0", "remote", "on", "off", ORIGIN_BUILTIN},
};

template <size_t N> cmd_list build(const ep (&eps)[N], int channel) {
    cmd_list l = cmd_list_new();
    l->channel = channel;
    endpoint_appender *app = endpoint_appender_new(l);
    for (const ep &d : eps) {
        endpoint_slots s;
        memset(&s, 0, sizeof s);
        const char *texts[SLOT_COUNT] = {};
        texts[SLOT_TYPE] = d.type;
        texts[SLOT_DEVICEID] = d.dev;
        texts[SLOT_FUNCCODE] = d.fc;
        texts[SLOT_ADDRSTART] = d.addr;
        texts[SLOT_DATALENGTH] = d.len;
        texts[SLOT_NODEID] = "plc1";
        texts[SLOT_SERIAL] = d.serial;
        texts[SLOT_IP] = "127.0.0.1";
        texts[SLOT_PORT] = "502";
        texts[SLOT_OID] = "1.3.6.1.2.1.1.5.0";
        texts[SLOT_TRIGGER] = "none";
        texts[SLOT_PRELOAD] = "none";
        texts[SLOT_DATATYPE] = "1";
        texts[SLOT_ENCODE] = "255";
        texts[SLOT_EXPR] = "1.0";
        texts[SLOT_SUBSCRIBE] = d.subscribe;
        texts[SLOT_POLL] = d.poll;
        for (int i = 0; i < SLOT_COUNT; i++)
            endpoint_slot_set(s, i, texts[i] ? texts[i] : "");
        // No serial-bridge map: no file is read for each input.
        static com2ip_map no_map = [] {
            com2ip_map m;
            m.loaded = true;
            return m;
        }();
        endpoint_frames fr;
        endpoint_prepare(s, fr, &no_map);
        if (strcmp(d.name, "vpn1") == 0)
            fr.type = TYPE_VPN;
        endpoint_append(app, d.name, s, fr, d.origin, false);
    }
    endpoint_link_preload(app, "rtu_coil", "port1", "rtu1");
    endpoint_link_trigger(app, "tcp1", "cust1");
    endpoint_appender_free(app);
    return l;
}

bool on_list(cmd_list l, const cmd_entry *e) {
    for (cmd_entry *p = l; p; p = p->next)
        if (p == e)
            return true;
    return false;
}

// A custom Modbus request loads the built-in end-point of its own framing,
// with a read (function 1 to 4) as its query.
void check_custom(const cmd_entry *e) {
    static const struct {
        const char *id;
        int type;
    } kCustom[] = {
        {"Command_MBRTUCust", TYPE_RTU}, {"Command_MBASCIICust", TYPE_ASCII}, {"Command_MBTCPCust", TYPE_TCP}};
    for (const auto &c : kCustom) {
        if (strcmp(e->fieldname, c.id) != 0)
            continue;
        const int fc = frame_backend_of(e->type).function(e->query_frame);
        if (e->type != c.type || fc < 1 || fc > 4)
            abort();
    }
}

bool is_secret_key(const char *k) {
    static const char *const keys[] = {"passwd",          "password", "apikey",  "read_community",
                                       "write_community", "cmmstr_r", "cmmstr_w"};
    return std::any_of(std::begin(keys), std::end(keys), [k](const char *key) { return strcasecmp(k, key) == 0; });
}

size_t occurrences(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

// The passwords of the URLs of a value as a downloader reads them (wget):
// the authority runs from the "//" to the first '/', '?' or '#', the user
// information to its first '@', the password from the first ':' in it;
// any other character belongs to it.
void url_passwords(const std::string &v, std::vector<std::string> &secrets) {
    for (size_t sep = v.find("://"); sep != std::string::npos; sep = v.find("://", sep + 3)) {
        const size_t host = sep + 3, end = std::min(v.find_first_of("/?#", host), v.size());
        const size_t at = v.find('@', host);
        if (at == std::string::npos || at >= end)
            continue;
        const size_t colon = v.find(':', host);
        if (colon != std::string::npos && colon < at)
            secrets.push_back(v.substr(colon + 1, at - colon - 1));
    }
}

// Every decoded key and string value of a document, and the string values
// of its secret members and the passwords of its URLs.
void collect(json_object *o, std::vector<std::string> &all, std::vector<std::string> &secrets, int depth) {
    if (depth > 32)
        return;
    if (json_object_is_type(o, json_type_array)) {
        for (size_t i = 0; i < json_object_array_length(o); i++)
            collect(json_object_array_get_idx(o, i), all, secrets, depth + 1);
        return;
    }
    if (json_object_is_type(o, json_type_string)) {
        all.emplace_back(json_object_get_string(o), static_cast<size_t>(json_object_get_string_len(o)));
        return;
    }
    if (!json_object_is_type(o, json_type_object))
        return;
    json_object_object_foreach(o, key, val) {
        all.push_back(key);
        if (is_secret_key(key) && json_object_is_type(val, json_type_string))
            secrets.push_back(json_object_get_string(val));
        if (json_object_is_type(val, json_type_string))
            url_passwords(json_object_get_string(val), secrets);
        collect(val, all, secrets, depth + 1);
    }
}

// A secret the reader takes from the text must be gone from what is
// logged. Checked where it cannot be mistaken: each run of four letters
// and digits or more of a secret (the whole of one made of them; the parts
// of a password holding blanks or quotes) found once in the text and once
// in the whole document.
void check_mask(json_object *doc, const std::string &text, const std::string &masked) {
    std::vector<std::string> all, secrets;
    collect(doc, all, secrets, 0);
    auto alnum = [](char c) { return isalnum(static_cast<unsigned char>(c)) != 0; };
    for (const std::string &secret : secrets) {
        for (auto from = std::find_if(secret.begin(), secret.end(), alnum); from != secret.end();) {
            auto to = std::find_if_not(from, secret.end(), alnum);
            const std::string v(from, to);
            from = std::find_if(to, secret.end(), alnum);
            if (v.size() < 4)
                continue;
            size_t decoded = 0;
            for (const std::string &a : all)
                decoded += occurrences(a, v);
            if (decoded == 1 && occurrences(text, v) == 1 && masked.find(v) != std::string::npos)
                abort(); // a secret left in what is logged
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The receiver hands on a queue message of at most QUEUE_TEXT_MAX bytes,
    // zero-terminated.
    std::string text(reinterpret_cast<const char *>(data), std::min(size, size_t(QUEUE_TEXT_MAX)));
    text = text.c_str();
    spawn_records().clear();

    int ch = cmd_channel_of(text.c_str());
    if (ch < -1 || ch > 1)
        abort();
    std::string masked = mask_secrets(text.c_str());
    if (json_object *doc = json_tokener_parse(text.c_str())) {
        check_mask(doc, text, masked);
        json_object_put(doc);
    }

    cmd_list poll = build(kPoll, ch == 1 ? 1 : 255);
    cmd_list agent = build(kAgent, 255);
    dispatch_ctx ctx;
    cmd_entry *e = command_dispatch(poll, text.c_str(), &ctx);
    if (e && !on_list(poll, e))
        abort();
    if (e)
        check_custom(e);
    if (!e) {
        cmd_entry *a = command_dispatch(agent, text.c_str(), &ctx);
        if (a && !on_list(agent, a))
            abort();
        if (a)
            snmp_cmd_dispatch(nullptr, a, a->fieldname, a->query_value ? a->query_value : "");
        else
            gw_channel_config(poll, text.c_str(), size & 1 ? 6 : 0, 0);
    }
    // A second offer of the same command (the next channel) must be safe.
    command_dispatch(poll, text.c_str(), &ctx);
    cmd_list_free(agent);
    cmd_list_free(poll);
    return 0;
}
