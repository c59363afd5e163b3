/*
 * Turns the agent's JSON value reports into agent_report records and keeps two linked tables:
 * metric records in a std::list, and device entries whose lists hold pointers to those records. A
 * std::list keeps each record at one address until it is removed or the table is cleared, which is
 * what lets a device point at it. Removing or clearing records without first dropping the matching
 * device references leaves pointers that device_remove_metric_ref and dump_devices would still
 * read. Each table function that takes a table or an entry returns null or -1, or does nothing,
 * when given null.
 */
#include "bridges/tolbrin/tables.h"

#include <json-c/json.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bridges/tolbrin/nodelog.h"
#include "bridges/tolbrin/payload.h"
#include "bridges/tolbrin/settings.h"
#include "core/datatype.h"
#include "core/log_target.h"

std::mutex table_mutex;
std::unique_ptr<metric_table> metrics;
std::unique_ptr<device_table> devices;

bool table_text_fits(const std::string &text, const char *what)
{
    if (text.size() <= SETTING_TEXT_MAX)
        return true;
    log_target("%s too long(%zu), refused\n", what, text.size());
    return false;
}

std::unique_ptr<metric_table> metric_table_new()
{
    // With nothrow new a failed allocation gives an empty pointer instead of an exception.
    return std::unique_ptr<metric_table>(new (std::nothrow) metric_table);
}

std::unique_ptr<device_table> device_table_new()
{
    return std::unique_ptr<device_table>(new (std::nothrow) device_table);
}

metric_entry *metric_append(metric_table *t, const char *device_id)
{
    if (!t || !device_id)
        return nullptr;
    try {
        t->records.emplace_back();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    // Only the device id is set; the name, value and datatype are left for the caller to fill.
    metric_entry &m = t->records.back();
    m.device_id = device_id;
    return &m;
}

metric_entry *metric_find(metric_table *t, const char *name)
{
    if (!t || !name)
        return nullptr;
    // Names are not checked for duplicates on append, so with two records of the same name the
    // older one is found.
    for (metric_entry &m : t->records)
        if (m.name == name)
            return &m;
    return nullptr;
}

int metric_remove(metric_table *t, metric_entry *m)
{
    if (!t || !m)
        return -1;
    for (auto it = t->records.begin(); it != t->records.end(); ++it) {
        // Compares addresses, not names, so exactly the given record goes even when another record
        // has the same name.
        if (&*it == m) {
            t->records.erase(it);
            return 0;
        }
    }
    return -1;
}

void metric_table_clear(metric_table *t)
{
    // The records' pointers held by device entries are not removed here.
    if (t)
        t->records.clear();
}

device_entry *device_find(device_table *t, const char *name)
{
    if (!t || !name)
        return nullptr;
    for (device_entry &d : t->devices)
        if (d.name == name)
            return &d;
    return nullptr;
}

device_entry *device_find_or_add(device_table *t, metric_entry *m)
{
    if (!t || !m)
        return nullptr;
    device_entry *d = device_find(t, m->device_id.c_str());
    if (!d) {
        try {
            // A device created here stays in the table even when adding the reference below fails.
            t->devices.emplace_back();
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        d = &t->devices.back();
        d->name = m->device_id;
    }
    return device_add_metric_ref(d, m);
}

device_entry *device_add_metric_ref(device_entry *d, metric_entry *m)
{
    if (!d || !m)
        return nullptr;
    // Duplicates are judged by metric name: when a reference of that name exists, the old pointer
    // stays and m is not added, even if m is a different record.
    for (const metric_entry *r : d->metrics)
        if (r->name == m->name)
            return d;
    try {
        // Added at the front, so a device lists its newest metric first.
        d->metrics.push_front(m);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return d;
}

void device_remove_metric_ref(device_entry *d, const metric_entry *m)
{
    if (!d || !m)
        return;
    for (auto it = d->metrics.begin(); it != d->metrics.end(); ++it) {
        // Matches by name, and the add above keeps names unique per device, so at most one
        // reference goes.
        if ((*it)->name == m->name) {
            d->metrics.erase(it);
            return;
        }
    }
}

void dump_devices(const device_table *t)
{
    if (!t)
        return;
    log_target("\n=======================================\n");
    log_target("nodename:header\n");  // the head record carries no metrics
    for (const device_entry &d : t->devices) {
        log_target("nodename:%s\n", d.name.c_str());
        for (const metric_entry *m : d.metrics)
            log_target("(%s)", m->name.c_str());
    }
    log_target("\n=======================================\n");
}

uint32_t sparkplug_datatype(int code)
{
    switch (datatype_of(code).value) {
    case DK_INT16: return SPB_INT16;
    case DK_UINT16: return SPB_UINT16;
    case DK_INT32: return SPB_INT32;
    case DK_UINT32: return SPB_UINT32;
    case DK_FLOAT32: return SPB_FLOAT;
    case DK_RAW: case DK_PRELOAD: case DK_TEXT: case DK_HEX: return SPB_STRING;
    case DK_BOOL: return SPB_BOOLEAN;
    default: return SPB_UNKNOWN;
    }
}

bool is_system_point(const char *id)
{
    return id && (strcmp(id, "Command_mach_wanip") == 0 || strcmp(id, "Command_mach_lanip") == 0 ||
                  strcmp(id, "Alert_VPN_Connected") == 0);
}

namespace {

// Integers keep their full reading: json-c holds one above INT64_MAX as
// unsigned (its signed reading stops at INT64_MAX there), and one beyond
// the 64-bit ranges as the nearest end.
std::string integer_text(json_object *v)
{
    char buf[32];
    int64_t i = json_object_get_int64(v);
    // json-c reads a value past INT64_MAX as INT64_MAX: 18446744073709551615 gives INT64_MAX here,
    // and the unsigned reading prints the full digits. INT64_MAX itself prints the same through
    // either branch.
    if (i == INT64_MAX)
        snprintf(buf, sizeof buf, "%" PRIu64, json_object_get_uint64(v));
    else
        snprintf(buf, sizeof buf, "%" PRId64, i);
    return buf;
}

std::string shortest_text(double d)
{
    char buf[32];  // the longest shortest form of a double is 24 characters
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string json_text(json_object *v)
{
    const char *s = json_object_get_string(v);
    // json_object_get_string gives null for a JSON null, and building a std::string from null is
    // not allowed.
    return s ? s : "";
}

// 0, or -1 after its line on the log target.
int value_text(json_object *v, std::string &out, reported_real &real)
{
    // Cleared first so that only a double report leaves the real number set; nothing carries over
    // from an earlier report in out.
    real = reported_real();
    switch (json_object_get_type(v)) {
    case json_type_null:
        out.clear();
        return 0;
    case json_type_boolean:
        out = json_object_get_boolean(v) ? "1" : "0";
        return 0;
    case json_type_double: {
        // json-c keeps the digits it read: they are the text a String
        // metric shows, and the float nearest to them is a Float metric's.
        const char *digits = json_object_get_string(v);
        real.set = true;
        real.value = json_object_get_double(v);
        // Digits too long for the text would be cut into another number:
        // the shortest text that reads back as the same double instead.
        out = strlen(digits) <= SETTING_TEXT_MAX ? std::string(digits) : shortest_text(real.value);
        char *end = nullptr;
        real.nearest_float = strtof(digits, &end);
        // When strtof does not use all of the digits, the float comes from the double instead. For
        // "0.1" strtof gives the float nearest 0.1 directly.
        if (end == digits || *end != '\0')
            real.nearest_float = static_cast<float>(real.value);
        // No length check is needed: the text is at most SETTING_TEXT_MAX digits or a shortest
        // form of at most 24 characters.
        return 0;
    }
    case json_type_int:
        // A 64-bit integer is at most 20 characters, so it always fits a table text.
        out = integer_text(v);
        return 0;
    case json_type_array:
        if (json_object_array_length(v) == 0) {
            log_target("parse data error\n");
            return -1;
        }
        // Only the first element counts, as JSON text: [5,6] gives "5", and ["a"] keeps its
        // quotes.
        out = json_object_to_json_string(json_object_array_get_idx(v, 0));
        break;
    default:  // string, object
        // For an object json-c gives its JSON text, which may be long, so it goes through the
        // length check below.
        out = json_text(v);
        break;
    }
    return table_text_fits(out, "report value") ? 0 : -1;
}

}  // namespace

int parse_agent_data(const char *text, agent_report &out)
{
    json_object *root = json_tokener_parse(text);
    if (!root) {
        log_target("parse root error\n");
        return -1;
    }
    // The caller strips "[ " and " ]"; several objects then parse as the
    // first one only (json-c stops after a complete value).
    json_object *obj = root;
    if (json_object_is_type(root, json_type_array))
        obj = json_object_array_length(root) ? json_object_array_get_idx(root, 0) : nullptr;
    json_object *id = nullptr, *value = nullptr, *type = nullptr, *field = nullptr, *alive = nullptr;
    int rc = -1;
    if (!obj || !json_object_is_type(obj, json_type_object) ||
        !json_object_object_get_ex(obj, "value", &value)) {
        log_target("parse value error\n");
    } else if (value_text(value, out.value, out.real) != 0) {
        // its line is on the log already
    } else if (!json_object_object_get_ex(obj, "id", &id)) {
        log_target("parse id error\n");
    } else if (!json_object_object_get_ex(obj, "data_type", &type)) {
        log_target("parse type error\n");
    } else if (!json_object_object_get_ex(obj, "fieldname", &field)) {
        log_target("parse fieldname error\n");
    } else if (!json_object_object_get_ex(obj, "alive", &alive)) {
        log_target("parse alive error\n");
    } else {
        // Cut, two long names would be one device or one metric.
        out.id = json_text(id);
        out.fieldname = json_text(field);
        out.data_type = json_object_get_int(type);
        out.alive = json_object_get_int(alive);
        // out.id and out.fieldname are already assigned when one of them is refused; only rc says
        // whether out is usable.
        if (table_text_fits(out.id, "report id") && table_text_fits(out.fieldname, "report fieldname"))
            rc = 0;
    }
    // Releases root and everything reached from it, so each text has to be copied into out before
    // this line.
    json_object_put(root);
    return rc;
}
