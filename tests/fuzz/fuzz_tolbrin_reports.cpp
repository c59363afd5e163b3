// libFuzzer target over the value reports tolbrin takes from the agents'
// queue 1239. Input: up to 16 queue messages separated by zero bytes (the
// first byte's low bit: connection up), each handed to handle_report in
// turn, then every device published as DBIRTH or DDATA through a stand-in
// for the MQTT library. What must hold: every device's metric references
// point at records of the metric table whose device is that device, every
// record has its device, table texts keep to 255 characters, each device
// is published as one payload, and that payload decodes with every metric
// name in it one of the device's records (no name more often than the
// device holds it; a record may be left out).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::vector<std::vector<uint8_t>> &sent() {
    static std::vector<std::vector<uint8_t>> s;
    return s;
}

int capture(mosquitto *, const char *topic, int len, const void *bytes) {
    if (!topic || strncmp(topic, "spBv1.0/", 8) != 0)
        abort();
    if (len > 0 && bytes)
        sent().emplace_back(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + len);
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

// The metric names of a device payload are among those of its records (in
// any order; a record whose datatype has no conversion stays out).
void check_payload(const std::vector<uint8_t> &bytes, const device_entry &d) {
    Payload p;
    memset(&p, 0, sizeof p);
    if (!payload_decode(&p, bytes.data(), bytes.size()))
        abort();
    std::multiset<std::string> want, got;
    for (const metric_entry *m : d.metrics)
        want.insert(m->name);
    for (pb_size_t i = 0; i < p.metrics_count; i++)
        got.insert(p.metrics[i].name ? p.metrics[i].name : "");
    for (const std::string &g : got)
        if (got.count(g) > want.count(g))
            abort();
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
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t left = size - 1;
    for (int n = 0; n < 16 && left > 0; n++) {
        const char *zero = static_cast<const char *>(memchr(text, 0, left));
        size_t len = zero ? size_t(zero - text) : left;
        handle_report(text, len);
        check_tables();
        text += len + (zero ? 1 : 0);
        left -= len + (zero ? 1 : 0);
    }
    int fake_client = 0;
    for (device_entry &d : devices->devices) {
        sent().clear();
        publish_device(reinterpret_cast<mosquitto *>(&fake_client), &d);
        if (sent().size() != 1)
            abort();
        check_payload(sent()[0], d);
    }
    return 0;
}
