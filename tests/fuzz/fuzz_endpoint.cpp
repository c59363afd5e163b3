// libFuzzer target over the end-point XML reader. Every input is read with
// a port filter taken from its first byte; whatever list comes out is
// written back in the file format and read again. Every link walk must
// end, and the list must come back whole: as many entries, in order, each
// with the fields the writer keeps. What a save changes, and so what is
// compared after it:
// - names and TRIGGER names lose quotes, angle brackets and white space;
//   a name the reader gave (at most 255 characters) comes back whole, its
//   quotes having room in the tag;
// - values lose double quotes, "<", tabs and line ends (a value the
//   reader gave has none of them); an empty value reads back as " ";
//   FIELDVALUE is written only when there is one;
// - an ALIAS equal to the name, or empty once cleaned, becomes the name;
// - a negative bit selector is not written (no bit selector);
// - a serial-bridged end-point (a serial Modbus one, or RAW off "remote")
//   has its IP and PORT looked up again;
// - links: PRELOAD and TRIGGER targets are written by name, so the entry
//   read back links to a target of the same (cleaned) name, but only to
//   one before it (the reader links as it goes; a link to a later entry
//   comes only from a repeated name); a group (NODEID) is compared where
//   its NODEID is a real one;
// - names, or SERIALs, that differ only in what the save drops (a name of
//   a lone quote and an empty one; a missing SERIAL and an empty one)
//   read back as one repeated name or SERIAL: what the reader links by
//   them (TRIGGER by name; PRELOAD and NODEID by name or NODEID with the
//   SERIAL) then goes to the first entry that has them, so those links
//   are not compared for such entries.
// The Modbus read request is rebuilt from the saved device, function,
// start and length and must equal the first one byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/endpoint_build.h"
#include "core/endpoint_inputs.h"
#include "core/endpoint_save.h"
#include "core/endpoint_xml.h"
#include "core/log.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_level = 0;
    // inside the sandbox a bridge map makes serial end-points resolve
    if (getenv("GW_SANDBOX"))
        if (FILE *f = fopen(COM2IP_CONF, "w")) {
            fputs("tcp4001:port1\ntcp4002:port10\ntty4003:port2\n", f);
            fclose(f);
        }
    return 0;
}

namespace {

std::vector<cmd_entry *> entries(cmd_list l) {
    std::vector<cmd_entry *> v;
    for (cmd_entry *e = l->next; e; e = e->next) {
        v.push_back(e);
        int steps = 0;
        for (cmd_entry *p = e; p && steps < 100000; p = p->preload_next)
            steps++;
        for (cmd_entry *g = e; g && steps < 200000; g = g->group_next)
            steps++;
        if (steps >= 100000)
            abort(); // a chain that meets itself
    }
    return v;
}

std::string text(const char *s) { return s ? s : ""; }

std::string without(const char *s, const char *drop) {
    std::string out;
    for (const char *p = s ? s : ""; *p; p++)
        if (!strchr(drop, *p))
            out += *p;
    return out;
}

// A name as written and read back.
std::string saved_name(const char *s) { return without(s, "\"<> \t\r\n"); }

// A name longer than the reader keeps is refused, never read back cut.
bool long_name(const char *s) { return saved_name(s).size() > ENDPOINT_TEXT_MAX; }

// A value as written and read back.
std::string saved_value(const char *s) {
    std::string v = without(s, "\"<\t\r\n");
    return v.empty() ? " " : v;
}

bool bridged(const cmd_entry *e) {
    const modbus_backend *b = modbus_backend_of(e->type);
    return (b && b->serial) || (e->type == TYPE_RAW && text(e->serial) != "remote");
}

bool is_modbus(int type) { return type == TYPE_BLE || modbus_backend_of(type); }

bool real_nodeid(const char *s) { return !endpoint_unset(s) && strcmp(s, " ") != 0; }

// Whether t comes after e on their list.
bool later(const cmd_entry *t, const cmd_entry *e) {
    for (const cmd_entry *p = e->next; p; p = p->next)
        if (p == t)
            return true;
    return false;
}

[[noreturn]] void lost(const char *what, size_t i) {
    fprintf(stderr, "entry %zu: %s not read back as saved\n", i, what);
    abort();
}

// The texts that the save makes equal although they differed before.
class merged_texts {
  public:
    merged_texts(const std::vector<cmd_entry *> &list, char *cmd_entry::*field,
                 std::string (*saved)(const char *)) {
        std::map<std::string, std::set<std::string>> was;
        for (const cmd_entry *e : list)
            was[saved(e->*field)].insert(text(e->*field));
        for (const auto &w : was)
            if (w.second.size() > 1)
                merged_.insert(w.first);
    }
    bool has(const std::string &saved) const { return merged_.count(saved) != 0; }

  private:
    std::set<std::string> merged_;
};

void compare(cmd_entry *a, cmd_entry *b, size_t i, const merged_texts &names, const merged_texts &serials) {
    if (!long_name(a->fieldname) && text(b->fieldname) != saved_name(a->fieldname))
        lost("name", i);
    if (b->type != a->type)
        lost("TYPE", i);
    if (is_modbus(a->type) && memcmp(&a->query_frame, &b->query_frame, sizeof a->query_frame) != 0)
        lost("DEVICEID/FUNCCODE/ADDRSTART/DATALENGTH request", i);
    if (b->addrstart != a->addrstart || b->datalength != a->datalength)
        lost("ADDRSTART/DATALENGTH", i);
    if (b->mask != (is_modbus(a->type) && a->mask >= 0 ? a->mask : -1))
        lost("bit selector", i);
    if (b->verify != a->verify || b->threshold != a->threshold || b->datatype != a->datatype ||
        b->encode != a->encode)
        lost("VERIFY/THRESHOLD/DATATYPE/ENCODE", i);

    const struct {
        const char *what, *was, *now;
    } values[] = {
        {"NODEID", a->nodeid, b->nodeid},       {"SERIAL", a->serial, b->serial},
        {"OID", a->oid, b->oid},                {"CMMSTR_R", a->cmmstr_r, b->cmmstr_r},
        {"CMMSTR_W", a->cmmstr_w, b->cmmstr_w}, {"EXPR", a->expr, b->expr},
        {"SUBSCRIBE", a->subscribe, b->subscribe}, {"POLL", a->onoff, b->onoff},
    };
    for (const auto &v : values)
        if (text(v.now) != saved_value(v.was))
            lost(v.what, i);
    // FIELDVALUE is written only when there is one.
    if (text(b->fieldvalue) != (text(a->fieldvalue).empty() ? "" : saved_value(a->fieldvalue)))
        lost("FIELDVALUE", i);

    std::string ip = saved_value(a->ip), port = std::to_string(a->port);
    if (bridged(a)) {
        char bip[ENDPOINT_TEXT_MAX + 1] = "", bport[ENDPOINT_TEXT_MAX + 1];
        snprintf(bport, sizeof bport, "%s", port.c_str());
        if (com2ip_lookup(saved_value(a->serial).c_str(), bip, sizeof bip, bport, sizeof bport) == 0) {
            ip = bip;
            port = std::to_string(endpoint_number(bport));
        }
    }
    if (text(b->ip) != ip || std::to_string(b->port) != port)
        lost("IP/PORT", i);

    std::string alias = without(a->alias, "\"<\t\r\n");
    if (text(a->alias).empty() || text(a->alias) == text(a->fieldname) || alias.empty())
        alias = long_name(a->fieldname) ? text(b->fieldname) : saved_name(a->fieldname);
    if (text(b->alias) != alias)
        lost("ALIAS", i);

    // Links by a name or SERIAL the save merged with another go to the
    // first entry that has it.
    if (names.has(saved_name(a->fieldname)))
        return;
    const bool serial_merged = serials.has(saved_value(a->serial));

    // TRIGGER: a CUST end-point's command text, else a name.
    std::string trig;
    if (!text(a->cust_cmd).empty())
        trig = without(a->cust_cmd, a->type == TYPE_CUST ? "\"<\t\r\n" : "\"<> \t\r\n");
    if (text(b->cust_cmd) != (endpoint_unset(trig.c_str()) ? "" : trig))
        lost("TRIGGER", i);
    // A link to a later entry (only a repeated name makes one) is not kept.
    if (a->trigger && !later(a->trigger, a) && !long_name(a->trigger->fieldname) &&
        (!b->trigger || text(b->trigger->fieldname) != saved_name(a->trigger->fieldname)))
        lost("TRIGGER link", i);
    if (serial_merged)
        return;
    if (!(a->preload && (later(a->preload, a) || long_name(a->preload->fieldname))) &&
        (!a->preload != !b->preload ||
         (a->preload && text(b->preload->fieldname) != saved_name(a->preload->fieldname))))
        lost("PRELOAD link", i);
    if (real_nodeid(a->nodeid) && !long_name(group_chain_head(a)->fieldname) &&
        text(group_chain_head(b)->fieldname) != saved_name(group_chain_head(a)->fieldname))
        lost("NODEID group", i);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int filters[] = {255, 0, 1, 2};
    int filter = size ? filters[data[0] & 3] : 255;
    cmd_list l = cmd_list_new();
    endpoint_xml_load_buffer(reinterpret_cast<const char *>(data), size, l, 0, filter);
    std::vector<cmd_entry *> was = entries(l);

    std::string saved = "<?xml version=\"1.11\" encoding=\"UTF-8\"?>\n<GLOBAL>\n<XML>\n";
    for (const cmd_entry *e : was)
        endpoint_xml_entry_text(e, saved);
    saved += "</XML>\n</GLOBAL>\n";
    cmd_list back = cmd_list_new();
    endpoint_xml_load_buffer(saved.data(), saved.size(), back, 0, 255);
    std::vector<cmd_entry *> now = entries(back);
    if (now.size() != was.size())
        abort(); // a saved list must read back whole
    const merged_texts names(was, &cmd_entry::fieldname, saved_name);
    const merged_texts serials(was, &cmd_entry::serial, saved_value);
    for (size_t i = 0; i < was.size(); i++)
        compare(was[i], now[i], i, names, serials);
    cmd_list_free(back);
    cmd_list_free(l);
    return 0;
}
