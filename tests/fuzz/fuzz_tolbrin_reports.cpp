// libFuzzer target over the value reports tolbrin takes from the agents'
// queue 1239. Input: up to 16 queue messages separated by zero bytes (the
// first byte's low bit: connection up), each handed to handle_report in
// turn, then every device published as DBIRTH or DDATA through a stand-in
// for the MQTT library. What must hold: every device's metric references
// point at records of the metric table whose device is that device, every
// record has its device, table texts keep to 255 characters, a report
// whose id, fieldname, metric name (pubtopic "/" fieldname) or text value
// passes 255 characters changes no table (refused whole, never cut), each device
// is published as one payload (DBIRTH when a birth is pending, else
// DDATA, on the device's topic), and that payload decodes to exactly the
// device's metrics whose first report's data_type the README's table maps
// to a Sparkplug type, each once, with that type (the harness's own copy of
// the README's table, not the code's) and the record's value: a string the
// table's text (the reported one when the report gave a text or a number
// that is no integer; for digits over 255 characters a text that reads
// back as the same number), a number the value its type gives the number the
// last report of that metric gave: an integer type the integer part toward
// zero, a float the float nearest to the digits as reported (an integer
// part outside the type's range and a text that is no number whole are
// left unchecked).
#include <json-c/json.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridges/tolbrin/agentqueue.h"
#include "bridges/tolbrin/nodestate.h"
#include "bridges/tolbrin/payload.h"
#include "bridges/tolbrin/publish.h"
#include "bridges/tolbrin/settings.h"
#include "bridges/tolbrin/tables.h"

namespace {

struct message {
    std::string topic;
    std::vector<uint8_t> bytes;
};

std::vector<message> &sent() {
    static std::vector<message> s;
    return s;
}

int capture(mosquitto *, const char *topic, int len, const void *bytes) {
    if (!topic || strncmp(topic, "spBv1.0/", 8) != 0)
        abort();
    if (len > 0 && bytes)
        sent().push_back({topic, std::vector<uint8_t>(static_cast<const uint8_t *>(bytes),
                                                      static_cast<const uint8_t *>(bytes) + len)});
    return 0;
}

bool fits(const std::string &s) { return s.size() <= 255; }

void check_tables() {
    std::set<const metric_entry *> records;
    for (const metric_entry &m : metrics->records) {
        records.insert(&m);
        if (!fits(m.device_id) || !fits(m.name) || !fits(m.value))
            abort();
        if (!device_find(devices.get(), m.device_id.c_str()))
            abort(); // a record without its device
    }
    for (const device_entry &d : devices->devices)
        for (const metric_entry *m : d.metrics)
            if (!records.count(m) || m->device_id != d.name)
                abort(); // a reference to a removed or foreign record
}

// The Sparkplug type the README's table gives a report's data_type (0:
// none, never published).
uint32_t documented_type(int data_type) {
    switch (data_type) {
    case 0: case 101: return SPB_INT16;
    case 1: return SPB_UINT16;
    case 4: case 5: case 6: case 7: case 108: case 109: return SPB_INT32;
    case 8: case 9: case 16: case 17: case 110: case 111: return SPB_UINT32;
    case 32: case 33: case 34: case 35: case 102: case 104: return SPB_FLOAT;
    case 100: case 103: case 105: case 106: return SPB_STRING;
    case 107: return SPB_BOOLEAN;
    default: return 0;
    }
}

// A report's "value" as the harness reads it.
struct reported {
    enum kind { NONE, INTEGER, REAL, TEXT, OTHER } kind = NONE;
    long double number = 0; // INTEGER (exact: int64 or uint64), REAL
    std::string text;       // TEXT, REAL (the digits as reported)
    std::string digits;     // REAL: the digits whole
    int data_type = 0;      // of the report that made the metric's record
};

reported read_value(const std::string &body) {
    reported r;
    json_object *root = json_tokener_parse(body.c_str());
    json_object *obj = root, *v = nullptr;
    if (root && json_object_is_type(root, json_type_array))
        obj = json_object_array_length(root) ? json_object_array_get_idx(root, 0) : nullptr;
    if (!obj || !json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, "value", &v)) {
        r.kind = reported::OTHER;
    } else {
        switch (json_object_get_type(v)) {
        case json_type_null:
            break;
        case json_type_boolean:
            r.kind = reported::INTEGER;
            r.number = json_object_get_boolean(v) ? 1 : 0;
            break;
        case json_type_int: {
            r.kind = reported::INTEGER;
            const int64_t i = json_object_get_int64(v);
            r.number = i == INT64_MAX ? static_cast<long double>(json_object_get_uint64(v)) : i;
            break;
        }
        case json_type_double:
            r.kind = reported::REAL;
            r.number = json_object_get_double(v);
            r.digits = json_object_get_string(v);
            r.text = r.digits;
            break;
        case json_type_string:
            r.kind = reported::TEXT;
            r.text = json_object_get_string(v);
            break;
        default:
            r.kind = reported::OTHER;
            break;
        }
    }
    json_object *type = nullptr;
    if (obj && json_object_is_type(obj, json_type_object) && json_object_object_get_ex(obj, "data_type", &type))
        r.data_type = json_object_get_int(type);
    json_object_put(root);
    return r;
}

// The text json-c gives a member ("" when absent or null).
std::string member_text(json_object *obj, const char *key) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v))
        return "";
    const char *s = json_object_get_string(v);
    return s ? s : "";
}

// A report holding a name or a text value too long for a table text: the
// table must refuse it whole.
bool overlong(const char *text, size_t n) {
    std::string body(text, n);
    if (n > 3)
        body = body.substr(2, n - 4);
    json_object *root = json_tokener_parse(body.c_str());
    json_object *obj = root;
    if (root && json_object_is_type(root, json_type_array))
        obj = json_object_array_length(root) ? json_object_array_get_idx(root, 0) : nullptr;
    bool over = false;
    if (obj && json_object_is_type(obj, json_type_object)) {
        const std::string field = member_text(obj, "fieldname");
        over = member_text(obj, "id").size() > 255 || field.size() > 255 ||
               settings.pubtopic.size() + 1 + field.size() > 255;
        json_object *v = nullptr;
        if (json_object_object_get_ex(obj, "value", &v)) {
            if (json_object_is_type(v, json_type_array) && json_object_array_length(v) > 0)
                over = over || strlen(json_object_to_json_string(json_object_array_get_idx(v, 0))) > 255;
            else if (json_object_is_type(v, json_type_string) || json_object_is_type(v, json_type_object))
                over = over || strlen(json_object_get_string(v)) > 255;
        }
    }
    json_object_put(root);
    return over;
}

// Everything a report can change in the tables.
std::string table_state() {
    std::string s;
    for (const metric_entry &m : metrics->records)
        s += m.device_id + '\0' + m.name + '\0' + m.value + '\0' + std::to_string(m.datatype) + '\n';
    for (const device_entry &d : devices->devices) {
        s += d.name + '\0' + std::to_string(d.birth_pending);
        for (const metric_entry *m : d.metrics)
            s += '\0' + m->name;
        s += '\n';
    }
    return s;
}

// What each metric (by table name) was last given by a report that the
// table took.
std::map<std::string, reported> &said() {
    static std::map<std::string, reported> s;
    return s;
}

// Mirrors which report the table takes, so that said() follows it.
void note_report(const char *text, size_t n) {
    std::string body(text, n);
    if (n > 3)
        body = body.substr(2, n - 4);
    agent_report r;
    if (parse_agent_data(body.c_str(), r) != 0 || r.id.empty())
        return;
    const std::string name = settings.pubtopic + "/" + r.fieldname;
    if (r.alive && loop_rc == 0 && metric_find(metrics.get(), name.c_str())) {
        // The metric keeps the type its first report gave.
        auto known = said().find(name);
        reported now = read_value(body);
        if (known != said().end())
            now.data_type = known->second.data_type;
        said()[name] = now;
    } else {
        said().erase(name);
    }
}

uint32_t type_of(const metric_entry &m) {
    auto it = said().find(m.name);
    if (it == said().end())
        abort(); // a record no report made
    return documented_type(it->second.data_type);
}

// The number a report gave, when it gave one. A text counts as an
// integer only when it is one whole (its float is taken from the text).
bool number_of(const reported &r, long double &n, bool &integral) {
    if (r.kind == reported::NONE) { // an empty value: 0
        n = 0;
        integral = true;
        return true;
    }
    if (r.kind == reported::INTEGER) {
        n = r.number;
        integral = true;
        return true;
    }
    if (r.kind == reported::REAL) {
        // An integer type takes the integer part toward zero.
        n = r.number;
        integral = std::isfinite(r.number);
        return true;
    }
    if (r.kind != reported::TEXT || r.text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const long long i = strtoll(r.text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0')
        return false;
    n = i;
    integral = true;
    return true;
}

void check_integer(long double n, long double lo, long double hi, long double got, bool integral) {
    const long double want = std::trunc(n);
    if (integral && want >= lo && want <= hi && got != want)
        abort(); // an integer part not carried as reported
}

void check_value(const Metric &p, const metric_entry &m) {
    auto it = said().find(m.name);
    if (it == said().end())
        abort(); // a record no report made
    const reported &r = it->second;
    const uint32_t type = documented_type(r.data_type);
    if (type == SPB_STRING) {
        const char *got = metric_value_string(&p);
        if (!got || m.value != got)
            abort(); // a text not the table's
        if (r.kind == reported::REAL && r.digits.size() > 255) {
            char *end = nullptr;
            const double back = strtod(got, &end);
            const double want = static_cast<double>(r.number);
            if (end == got || *end != '\0' || !(back == want || (std::isnan(back) && std::isnan(want))))
                abort(); // digits too long for the text shown as another number
            return;
        }
        if ((r.kind == reported::TEXT || r.kind == reported::NONE || r.kind == reported::REAL) && r.text != got)
            abort(); // a text not the reported one
        return;
    }
    if (type == SPB_FLOAT && (r.kind == reported::TEXT || r.kind == reported::REAL)) {
        // The float nearest to the number the text or the reported digits
        // write out whole.
        const std::string &digits = r.kind == reported::REAL ? r.digits : r.text;
        char *end = nullptr;
        const float want = strtof(digits.c_str(), &end);
        if (p.which_value != METRIC_FLOAT_VALUE)
            abort();
        if (end && end != digits.c_str() && *end == '\0' &&
            !(p.value.float_value == want || (std::isnan(p.value.float_value) && std::isnan(want))))
            abort();
        return;
    }
    long double n;
    bool integral;
    if (!number_of(r, n, integral))
        return;
    const uint32_t u = metric_value_u32(&p);
    switch (type) {
    case SPB_INT16: check_integer(n, INT16_MIN, INT16_MAX, static_cast<int16_t>(u), integral); break;
    case SPB_UINT16: check_integer(n, 0, UINT16_MAX, static_cast<uint16_t>(u), integral); break;
    case SPB_INT32: check_integer(n, INT32_MIN, INT32_MAX, static_cast<int32_t>(u), integral); break;
    case SPB_UINT32: check_integer(n, 0, UINT32_MAX, u, integral); break;
    case SPB_BOOLEAN:
        if (metric_value_bool(&p) != (n > 0))
            abort();
        break;
    case SPB_FLOAT: {
        // The float nearest to the reported integer (exact in a long double).
        if (p.which_value != METRIC_FLOAT_VALUE)
            abort();
        const float want = static_cast<float>(n);
        const float got = p.value.float_value;
        if (!(got == want || (std::isnan(got) && std::isnan(want))))
            abort(); // a float not the nearest to the reported number
        break;
    }
    default:
        break;
    }
}

// The payload holds each of the device's metrics that the README's table
// gives a Sparkplug type exactly once, with that type and its value.
void check_payload(const message &msg, const device_entry &d, bool birth) {
    const std::string topic_end = "/" + d.name;
    if (msg.topic.find(birth ? "/DBIRTH/" : "/DDATA/") == std::string::npos ||
        msg.topic.size() < topic_end.size() ||
        msg.topic.compare(msg.topic.size() - topic_end.size(), topic_end.size(), topic_end) != 0)
        abort();
    Payload p;
    memset(&p, 0, sizeof p);
    if (!payload_decode(&p, msg.bytes.data(), msg.bytes.size()))
        abort();
    std::map<std::string, const metric_entry *> want;
    for (const metric_entry *m : d.metrics)
        if (type_of(*m) != 0)
            want[m->name] = m;
    if (p.metrics_count != want.size())
        abort(); // a metric left out (or one too many)
    for (pb_size_t i = 0; i < p.metrics_count; i++) {
        auto it = want.find(p.metrics[i].name ? p.metrics[i].name : "");
        if (it == want.end())
            abort(); // a name twice, or one the device does not hold
        const metric_entry &m = *it->second;
        want.erase(it);
        if (p.metrics[i].datatype != type_of(m))
            abort(); // not the type the README gives the report's data_type
        check_value(p.metrics[i], m);
    }
    payload_free(&p);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // tolbrin's log lines go to standard output
    if (!freopen("/dev/null", "w", stdout))
        abort();
    settings.pubtopic = "pub";
    settings.subtopic = "sub";
    settings.groupid = "G1";
    settings.dev_name = "node1";
    settings.account = "gw1";
    metrics = metric_table_new();
    devices = device_table_new();
    mqtt_publish_hook = capture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    loop_rc = data[0] & 1 ? 0 : 1;
    metric_table_clear(metrics.get());
    devices = device_table_new();
    said().clear();
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t left = size - 1;
    for (int n = 0; n < 16 && left > 0; n++) {
        const char *zero = static_cast<const char *>(memchr(text, 0, left));
        size_t len = zero ? size_t(zero - text) : left;
        const bool refused = overlong(text, len);
        const std::string before = refused ? table_state() : std::string();
        handle_report(text, len);
        if (refused && table_state() != before)
            abort(); // a name or value too long for its text taken, cut
        if (!refused)
            note_report(text, len);
        check_tables();
        text += len + (zero ? 1 : 0);
        left -= len + (zero ? 1 : 0);
    }
    int fake_client = 0;
    for (device_entry &d : devices->devices) {
        sent().clear();
        const bool birth = d.birth_pending != 0;
        publish_device(reinterpret_cast<mosquitto *>(&fake_client), &d);
        if (sent().size() != 1)
            abort();
        check_payload(sent()[0], d, birth);
    }
    return 0;
}
