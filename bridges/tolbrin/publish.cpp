#include "bridges/tolbrin/publish.h"

#include <mosquitto.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bridges/tolbrin/nodelog.h"
#include "bridges/tolbrin/settings.h"
#include "bridges/tolbrin/tables.h"

namespace {

int library_publish(mosquitto *c, const char *topic, int len, const void *bytes)
{
    return mosquitto_publish(c, nullptr, topic, len, bytes, 0, false);
}

// An encoded message and the topic it goes to.
struct outgoing {
    std::string topic;
    std::vector<uint8_t> bytes;
    int len = -1;
};

void encode(Payload *p, outgoing &out)
{
    out.bytes.resize(payload_buffer_size(p));
    out.len = payload_encode(out.bytes.data(), out.bytes.size(), p);
    payload_free(p);
}

int send(mosquitto *c, const outgoing &m)
{
    // A failed encoding hands -1 on, which the library refuses.
    int r = mqtt_publish_hook(c, m.topic.c_str(), m.len, m.len > 0 ? m.bytes.data() : nullptr);
    if (r != 0) {
        int err = errno;
        char text[256];
        if (r == MOSQ_ERR_ERRNO)
            snprintf(text, sizeof text, "publish fail, error(%d), errno(%d)", r, err);
        else
            snprintf(text, sizeof text, "publish fail, error(%d)", r);
        log_event("iotevent", text);
        if (r == MOSQ_ERR_ERRNO) {
            snprintf(text, sizeof text, "%s", strerror(err));
            log_event("iotevent", text);
        }
    }
    log_target("mosquitto_publish(%d):%s\n", r, m.topic.c_str());
    return r;
}

// Needs the table lock.
void build_device(device_entry *d, const char *kind, outgoing &out)
{
    Payload p;
    memset(&p, 0, sizeof p);
    payload_begin(&p);
    for (const metric_entry *m : d->metrics)
        add_table_metric(&p, m);
    out.topic = sparkplug_topic(kind, d->name);
    encode(&p, out);
}

void log_dbirth(const device_entry *d)
{
    // No line end: the publish line follows on the same line.
    log_target("DBIRTH:%s", d->name.c_str());
    for (const metric_entry *m : d->metrics)
        log_target("(%s)", m->name.c_str());
}

// Needs the table lock.
int send_device(mosquitto *c, device_entry *d, bool birth)
{
    outgoing out;
    if (birth)
        log_dbirth(d);
    build_device(d, birth ? "DBIRTH" : "DDATA", out);
    return send(c, out);
}

}  // namespace

mqtt_publish_fn mqtt_publish_hook = library_publish;

std::string sparkplug_topic(const char *kind, const std::string &device)
{
    std::string t = "spBv1.0/" + settings.groupid + "/" + kind + "/" + node_id(settings);
    if (!device.empty() || kind[0] == 'D')
        t += "/" + device;
    return t;
}

namespace {

// A reported real's integer part toward zero, as a 64-bit reading that an
// integer metric then wraps to its width: beyond the range the nearest end
// (unsigned: a negative part is taken modulo 2^64), and 0 for NaN and the
// infinities. These are the values the text of the number gave when it was
// read by strtoll and strtoull.
int64_t real_signed(double d)
{
    if (!std::isfinite(d))
        return 0;
    if (d >= 0x1p63)
        return INT64_MAX;
    if (d < -0x1p63)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}

uint64_t real_unsigned(double d)
{
    if (!std::isfinite(d))
        return 0;
    const double magnitude = std::fabs(d);
    if (magnitude >= 0x1p64)
        return UINT64_MAX;
    const uint64_t u = static_cast<uint64_t>(magnitude);
    return d < 0 ? 0 - u : u;
}

// The metric's integer reading: of a reported real by its value, of any
// other value by its text (an integer's digits are exact).
int64_t signed_value(const metric_entry *m)
{
    return m->real.set ? real_signed(m->real.value) : strtoll(m->value.c_str(), nullptr, 10);
}

uint64_t unsigned_value(const metric_entry *m)
{
    return m->real.set ? real_unsigned(m->real.value) : strtoull(m->value.c_str(), nullptr, 10);
}

template <typename T> bool add_number(Payload *p, const metric_entry *m, T v)
{
    return payload_add_metric(p, m->name.c_str(), false, 0, m->datatype, false, false, false, &v, sizeof v) == 0;
}

}  // namespace

bool add_table_metric(Payload *p, const metric_entry *m)
{
    const char *text = m->value.c_str();
    switch (m->datatype) {
    case SPB_INT16:
        return add_number(p, m, static_cast<int16_t>(signed_value(m)));
    case SPB_INT32:
        return add_number(p, m, static_cast<int32_t>(signed_value(m)));
    case SPB_UINT16:
        return add_number(p, m, static_cast<uint16_t>(unsigned_value(m)));
    case SPB_UINT32:
        return add_number(p, m, static_cast<uint32_t>(unsigned_value(m)));
    case SPB_FLOAT:
        return add_number(p, m, m->real.set ? m->real.nearest_float : strtof(text, nullptr));
    case SPB_DOUBLE:
        return add_number(p, m, m->real.set ? m->real.value : strtod(text, nullptr));
    case SPB_BOOLEAN:
        return add_number(p, m, uint8_t((m->real.set ? m->real.value : strtod(text, nullptr)) > 0 ? 1 : 0));
    case SPB_STRING:
        return payload_add_metric(p, m->name.c_str(), false, 0, m->datatype, false, false, false, text,
                                  m->value.size()) == 0;
    default:
        return false;
    }
}

namespace {

void build_nbirth(outgoing &out)
{
    Payload p;
    memset(&p, 0, sizeof p);
    payload_begin(&p);
    payload_add_metric(&p, "id", false, 0, SPB_STRING, false, false, false, settings.dev_name.c_str(),
                       settings.dev_name.size());
    payload_print(&p);
    out.topic = sparkplug_topic("NBIRTH", "");
    encode(&p, out);
}

}  // namespace

// Every publisher builds and sends under the table lock, which the queue
// thread also holds while it builds and sends DDEATH: a payload that took
// its sequence number first also reaches the broker first.
int publish_nbirth(mosquitto *c)
{
    if (!c)
        return -1;
    outgoing out;
    std::lock_guard<std::mutex> lock(table_mutex);
    build_nbirth(out);
    return send(c, out);
}

int rebirth_node(mosquitto *c)
{
    if (!c)
        return -1;
    outgoing out;
    // No DDEATH may take sequence number 0 between the reset and NBIRTH.
    std::lock_guard<std::mutex> lock(table_mutex);
    payload_seq_reset();
    build_nbirth(out);
    return send(c, out);
}

int publish_dbirth(mosquitto *c, device_entry *d)
{
    if (!c || !d)
        return -1;
    std::lock_guard<std::mutex> lock(table_mutex);
    return send_device(c, d, true);
}

int publish_ddata(mosquitto *c, device_entry *d)
{
    if (!c || !d)
        return -1;
    std::lock_guard<std::mutex> lock(table_mutex);
    return send_device(c, d, false);
}

int publish_device(mosquitto *c, device_entry *d)
{
    if (!c || !d)
        return -1;
    std::lock_guard<std::mutex> lock(table_mutex);
    bool birth = d->birth_pending != 0;
    d->birth_pending = 0;
    return send_device(c, d, birth);
}

int publish_ddeath(mosquitto *c, const metric_entry *m)
{
    if (!c || !m)
        return -1;
    Payload p;
    memset(&p, 0, sizeof p);
    payload_begin(&p);
    outgoing out;
    out.topic = sparkplug_topic("DDEATH", m->device_id);
    encode(&p, out);
    return send(c, out);
}
