// libFuzzer target over the end-point inputs other than the XML list. The
// first byte picks the reader, the rest is the file it reads:
//   0 JSON-lines list, 1 trigger link file, 2 preload link file,
//   3 serial-bridge map (then a JSON-lines list resolved through it),
//   4 comma-separated list.
// The link files and the map work on a small list of every TYPE.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/endpoint_inputs.h"
#include "core/log.h"
#include "tests/fuzz/mem_file.h"

namespace {

std::string line(const char *name, const char *type, const char *serial, const char *subscribe,
                 const char *trigger, const char *preload) {
    char buf[600];
    snprintf(buf, sizeof buf,
             "{\"fieldname\":\"%s\",\"TYPE\":\"%s\",\"DEVICEID\":\"1\",\"FUNCCODE\":\"03\",\"ADDRSTART\":\"0\","
             "\"DATALENGTH\":\"1\",\"NODEID\":\"plc1\",\"SERIAL\":\"%s\",\"IP\":\"127.0.0.1\",\"PORT\":\"502\","
             "\"OID\":\"none\",\"CMMSTR_R\":\"public\",\"CMMSTR_W\":\"public\",\"TRIGGER\":\"%s\","
             "\"PRELOAD\":\"%s\",\"VERIFY\":\"0\",\"THRESHOLD\":\"0\",\"DATATYPE\":\"1\",\"ENCODE\":\"255\","
             "\"EXPR\":\"1.0\",\"SUBSCRIBE\":\"%s\",\"POLL\":\"on\"}\n",
             name, type, serial, trigger, preload, subscribe);
    return buf;
}

const std::string &base_list() {
    static const std::string text = line("raw1", "RAW", "port1", "on", "none", "none") +
                                     line("rtu1", "RTU", "port1", "on", "none", "none") +
                                     line("rtu10", "RTU", "port10", "on", "none", "rtu1") +
                                     line("ascii2", "ASCII", "port2", "off", "none", "none") +
                                     line("tcp1", "TCP", "remote", "on", "cust1", "none") +
                                     line("cust1", "CUST", "remote", "off", "none", "none") +
                                     line("snmp1", "SNMP", "remote", "on", "none", "none") +
                                     line("ble1", "BLE", "remote", "on", "none", "none") +
                                     line("meta1", "META", "remote", "on", "none", "tcp1");
    return text;
}

// Walks every entry's chains and links: each must end and point into the
// list.
void check_list(cmd_list l) {
    size_t n = 0;
    for (cmd_entry *e = l->next; e; e = e->next)
        n++;
    auto on_list = [l](const cmd_entry *p) {
        for (cmd_entry *e = l; e; e = e->next)
            if (e == p)
                return true;
        return false;
    };
    for (cmd_entry *e = l->next; e; e = e->next) {
        if ((e->trigger && !on_list(e->trigger)) || (e->preload && !on_list(e->preload)))
            abort();
        size_t steps = 0;
        for (cmd_entry *p = e; p; p = p->preload_next)
            if (++steps > n + 1)
                abort(); // a chain that meets itself
        steps = 0;
        for (cmd_entry *g = e; g; g = g->group_next)
            if (++steps > n + 1)
                abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_level = 0;
    // the readers trace every line on standard output
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static mem_file input("input");
    static mem_file base("base");
    if (size == 0)
        return 0;
    int kind = data[0] % 5;
    static const int filters[] = {255, 0, 1, 2};
    int filter = filters[(data[0] >> 4) & 3];
    const char *path = input.set(data + 1, size - 1);
    cmd_list l = cmd_list_new();
    switch (kind) {
    case 0:
        endpoint_json_load(path, l, ORIGIN_MAIN, filter);
        break;
    case 1:
    case 2:
        endpoint_json_load(base.set(base_list().data(), base_list().size()), l, ORIGIN_MAIN, 255);
        if (kind == 1)
            trigger_file_load(path, l);
        else
            preload_file_load(path, l);
        break;
    case 3: {
        // The map has a fixed path: written only inside the test sandbox.
        if (!getenv("GW_SANDBOX"))
            break;
        if (FILE *f = fopen(COM2IP_CONF, "w")) {
            fwrite(data + 1, 1, size - 1, f);
            fclose(f);
        }
        for (const char *serial : {"port1", "port10", "port2", "remote", ""}) {
            char ip[16] = "", port[8] = "";
            int r = com2ip_lookup(serial, ip, sizeof ip, port, sizeof port);
            if (strnlen(ip, sizeof ip) == sizeof ip || strnlen(port, sizeof port) == sizeof port ||
                (r == 0 && strcmp(ip, "127.0.0.1") != 0))
                abort();
        }
        endpoint_json_load(base.set(base_list().data(), base_list().size()), l, ORIGIN_MAIN, filter);
        break;
    }
    default:
        endpoint_csv_load(path, l);
        break;
    }
    check_list(l);
    endpoint_list_prune(l);
    check_list(l);
    cmd_list_free(l);
    return 0;
}
