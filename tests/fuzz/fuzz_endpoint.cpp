// libFuzzer target over the end-point XML reader. Every input is read with
// a port filter taken from its first byte; whatever list comes out is
// written back in the file format and must read back into as many
// entries, and every link walk must end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/endpoint_save.h"
#include "core/endpoint_xml.h"
#include "core/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_level = 0;
    // inside the sandbox a bridge map makes serial end-points resolve
    if (getenv("GW_SANDBOX"))
        if (FILE *f = fopen("/tmp/com2ip.conf", "w")) {
            fputs("tcp4001:port1\ntcp4002:port10\ntty4003:port2\n", f);
            fclose(f);
        }
    return 0;
}

namespace {
size_t count(cmd_list l) {
    size_t n = 0;
    for (cmd_entry *e = l->next; e; e = e->next) {
        n++;
        int steps = 0;
        for (cmd_entry *p = e; p && steps < 100000; p = p->preload_next)
            steps++;
        for (cmd_entry *g = e; g && steps < 200000; g = g->group_next)
            steps++;
        if (steps >= 100000)
            abort(); // a chain that meets itself
    }
    return n;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int filters[] = {255, 0, 1, 2};
    int filter = size ? filters[data[0] & 3] : 255;
    cmd_list l = cmd_list_new();
    endpoint_xml_load_buffer(reinterpret_cast<const char *>(data), size, l, 0, filter);
    size_t n = count(l);

    std::string text = "<?xml version=\"1.11\" encoding=\"UTF-8\"?>\n<GLOBAL>\n<XML>\n";
    for (cmd_entry *e = l->next; e; e = e->next)
        endpoint_xml_entry_text(e, text);
    text += "</XML>\n</GLOBAL>\n";
    cmd_list back = cmd_list_new();
    endpoint_xml_load_buffer(text.data(), text.size(), back, 0, 255);
    if (count(back) != n)
        abort(); // a saved list must read back whole
    cmd_list_free(back);
    cmd_list_free(l);
    return 0;
}
