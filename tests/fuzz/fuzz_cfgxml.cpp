// libFuzzer target over the batch-line readers of cfgxml. Every input line
// is read in both notations: as a standard line it adds records to one list
// shared by the whole input (so blocks, duplicates and links accumulate),
// and as a pelgrane line its printed standard lines must all be accepted
// by the standard reader. At the end every preload chain must end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "tools/cfgxml/batch.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_level = 0; // GW lists are built but not printed
    return 0;
}

namespace {
// Past this many records in the list, lines are only read: the adding path
// is the same for every record, and each run stays fast.
const long long kAddLimit = 512;

void add(batch_context &c, const std::string &line, long long &records) {
    batch_line b;
    if (batch_line_read(line.c_str(), b) == nullptr) {
        long long n = static_cast<long long>(b.id_inc > 0 ? b.id_num : 0) * (b.preload ? 1 : b.num);
        if (records + n > kAddLimit)
            return;
        records += n;
    }
    const char *why = nullptr;
    parse_batch_line(c, line.c_str(), &why);
}

void check_chains(cmd_list l) {
    long long records = 0;
    for (cmd_entry *e = l->next; e; e = e->next)
        records++;
    for (cmd_entry *e = l->next; e; e = e->next) {
        long long steps = 0;
        for (cmd_entry *p = e; p; p = p->preload_next)
            if (++steps > records + 1)
                abort(); // a chain that meets itself
        if (e->preload && e->preload->datatype != 103)
            abort(); // end-points link only to blocks
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    cmd_list list = cmd_list_new();
    batch_context c;
    batch_context_init(c, list, "GW");
    pelgrane_state st;
    long long records = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        line = line.c_str(); // the readers see C texts

        add(c, line, records);
        std::string out;
        const char *why = nullptr;
        if (pelgrane_translate(st, line.c_str(), out, &why) != 0 && !out.empty())
            abort(); // a refused line prints nothing
        for (size_t p = 0, e; (e = out.find('\n', p)) != std::string::npos; p = e + 1) {
            std::string printed = out.substr(p, e - p + 1);
            if (printed.size() > BATCH_TEXT_MAX + 1)
                continue; // too long to read back, refused as such
            batch_line b;
            if (const char *bad = batch_line_read(printed.c_str(), b)) {
                fprintf(stderr, "printed line refused (%s): %s", bad, printed.c_str());
                abort();
            }
            add(c, printed, records);
        }
    }
    check_chains(list);
    cmd_list_free(list);
    return 0;
}
