/*
 * Turns one end-point's text slots into the request frames and defaults its TYPE calls for, then
 * appends the result to a cmd_list with indexed name look-ups. A reader fills endpoint_slots
 * through endpoint_slot_of and endpoint_slot_set and calls endpoint_prepare. That call may rewrite
 * slots (forced META values, SNMP communities, bridged IP and PORT) and builds the read and write
 * blocks. The reader then checks endpoint_filter_pass. endpoint_append adds the entry through an
 * endpoint_appender, whose maps keep the first record for each key, and the link calls resolve
 * TRIGGER, PRELOAD and NODEID names against those maps.
 */
#include "core/endpoint_build.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "core/datatype.h"
#include "core/dumps.h"
#include "core/endpoint_inputs.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/process_util.h"

// Indexed by endpoint_slot, so each tag must stay at the position of its enum member;
// endpoint_slot_of returns that index.
const char *const endpoint_slot_tag[SLOT_COUNT] = {
    "TYPE",     "DEVICEID", "FUNCCODE",  "ADDRSTART", "DATALENGTH", "NODEID",   "SERIAL", "IP",
    "PORT",     "OID",      "CMMSTR_R",  "CMMSTR_W",  "TRIGGER",    "PRELOAD",  "VERIFY", "THRESHOLD",
    "DATATYPE", "ENCODE",   "EXPR",      "SUBSCRIBE", "POLL",       "FIELDVALUE", "ALIAS",
};

int endpoint_slot_of(const char *tag) {
    if (!tag)
        return -1;
    // The static lambda measures the tag lengths once, on the first call. Later calls compare the
    // length before memcmp, so only an exact, whole-tag match counts: "IP" never matches "IPX".
    static size_t len[SLOT_COUNT];
    static bool ready = [] {
        for (int i = 0; i < SLOT_COUNT; i++)
            len[i] = strlen(endpoint_slot_tag[i]);
        return true;
    }();
    (void)ready;
    size_t n = strlen(tag);
    for (int i = 0; i < SLOT_COUNT; i++)
        if (len[i] == n && memcmp(tag, endpoint_slot_tag[i], n) == 0)
            return i;
    return -1;
}

bool endpoint_slot_set(endpoint_slots &s, int slot, const char *text) {
    if (slot < 0 || slot >= SLOT_COUNT)
        return false;
    // strnlen stops one past the limit, so a long text costs at most 256 reads, and a null text
    // stores an empty slot. Example: 255 characters fit with the terminator in the 256-byte slot;
    // 256 are refused and the slot keeps its old text.
    size_t n = text ? strnlen(text, ENDPOINT_TEXT_MAX + 1) : 0;
    if (n > ENDPOINT_TEXT_MAX)
        return false; // cut, it would name another host, register or end-point
    if (n)
        memcpy(s.text[slot], text, n);
    s.text[slot][n] = '\0';
    return true;
}

namespace {
struct type_name {
    int code;
    const char *name;
};
const type_name kTypes[] = {
    {TYPE_RAW, "RAW"}, {TYPE_RTU, "RTU"}, {TYPE_ASCII, "ASCII"}, {TYPE_TCP, "TCP"},
    {TYPE_CUST, "CUST"}, {TYPE_SNMP, "SNMP"}, {TYPE_BLE, "BLE"}, {TYPE_META, "META"},
};
} // namespace

int endpoint_type_code(const char *name) {
    if (!name)
        return TYPE_RAW;
    for (const auto &t : kTypes)
        if (strcmp(name, t.name) == 0)
            return t.code;
    // Unknown names fall back to the RAW code, and endpoint_prepare tells them apart from a real
    // "RAW" by comparing the text.
    return TYPE_RAW;
}

const char *endpoint_type_name(int code) {
    for (const auto &t : kTypes)
        if (t.code == code)
            return t.name;
    return nullptr;
}

int endpoint_number(const char *text) { return text ? parse_int32(text) : 0; }

bool endpoint_unset(const char *text) { return !text || !text[0] || strcmp(text, "none") == 0; }

namespace {
// Write function code for a read function code, 0 for none.
int write_code(int type, int fc, int datatype) {
    // BLE has its own rule: read code 1 pairs with single write 5, read code 3 with 6, and
    // anything else has no write. Every other type defers to the data type's write code.
    if (type == TYPE_BLE) {
        if (fc == 1)
            return 5;
        if (fc == 3)
            return 6;
        return 0;
    }
    return datatype_write_function(fc, datatype);
}

int mask_of(const char *datalength) {
    // The quantity is DATALENGTH's leading number and the mask is the number after '['. Example:
    // "8[2]" gives quantity 8 and mask 2, while "8" has no bracket and gives mask -1.
    const char *b = strchr(datalength, '[');
    return b ? endpoint_number(b + 1) : -1;
}

void bridge(endpoint_slots &s, com2ip_map *map) {
    // The look-up writes straight into the IP and PORT slots, bounded by their 256-byte size. With
    // a map the bridge file is read once per reader; without one, each call reads it again.
    char *ip = s.text[SLOT_IP], *port = s.text[SLOT_PORT];
    if (map)
        map->lookup(s.text[SLOT_SERIAL], ip, sizeof s.text[SLOT_IP], port, sizeof s.text[SLOT_PORT]);
    else
        com2ip_lookup(s.text[SLOT_SERIAL], ip, sizeof s.text[SLOT_IP], port, sizeof s.text[SLOT_PORT]);
}
} // namespace

void endpoint_set_funccode(frame_block &f, int type, int fc) { frame_backend_of(type).set_function(f, fc); }

void endpoint_read_frame(frame_block &f, int type, int dev, int fc, int start, int qty, unsigned tid) {
    frame_backend_of(type).read_request(f, dev, fc, start, qty, tid);
}

void endpoint_prepare(endpoint_slots &s, endpoint_frames &f, com2ip_map *map) {
    // Zeroing leaves has_write false and both blocks empty for every TYPE that returns early, so
    // callers can pass them on unchanged.
    memset(&f, 0, sizeof f);
    f.type = endpoint_type_code(s.text[SLOT_TYPE]);
    f.mask = -1;

    // META end-points get fixed values in place of whatever the file held, and no frames.
    if (f.type == TYPE_META) {
        static const struct {
            int slot;
            const char *text;
        } forced[] = {
            {SLOT_NODEID, "none"}, {SLOT_SERIAL, "remote"}, {SLOT_IP, "0.0.0.0"}, {SLOT_PORT, "0"},
            {SLOT_OID, "none"},    {SLOT_ADDRSTART, "0"},   {SLOT_DATALENGTH, "0"}, {SLOT_VERIFY, "0"},
            {SLOT_THRESHOLD, "0"}, {SLOT_DATATYPE, "105"},  {SLOT_EXPR, "1.0"},   {SLOT_TRIGGER, "none"},
            {SLOT_PRELOAD, "none"},
        };
        for (const auto &v : forced)
            endpoint_slot_set(s, v.slot, v.text);
        return;
    }
    if (f.type == TYPE_SNMP) {
        if (!s.text[SLOT_CMMSTR_R][0])
            endpoint_slot_set(s, SLOT_CMMSTR_R, "public");
        if (!s.text[SLOT_CMMSTR_W][0])
            endpoint_slot_set(s, SLOT_CMMSTR_W, "public");
        return;
    }
    if (f.type == TYPE_RAW) {
        // Only a real RAW end-point on a serial port goes through the
        // bridge; an unknown TYPE name also gives code 0 but keeps its
        // IP and PORT (and so leaves the carried-over slots alone).
        if (strcmp(s.text[SLOT_TYPE], "RAW") == 0 && strcmp(s.text[SLOT_SERIAL], "remote") != 0)
            bridge(s, map);
        return;
    }
    // CUST and any other code stop here with no frames.
    if (f.type != TYPE_RTU && f.type != TYPE_ASCII && f.type != TYPE_TCP && f.type != TYPE_BLE)
        return;

    f.mask = mask_of(s.text[SLOT_DATALENGTH]);
    int dev = endpoint_number(s.text[SLOT_DEVICEID]);
    int fc = endpoint_number(s.text[SLOT_FUNCCODE]);
    int start = endpoint_number(s.text[SLOT_ADDRSTART]);
    int qty = endpoint_number(s.text[SLOT_DATALENGTH]);
    int wfc = write_code(f.type, fc, endpoint_number(s.text[SLOT_DATATYPE]));
    f.has_write = wfc != 0;

    endpoint_read_frame(f.read, f.type, dev, fc, start, qty);
    // The write block starts as a copy of the read block, so it carries the same device, address
    // and quantity; only its function code is replaced.
    if (f.has_write) {
        f.write = f.read;
        endpoint_set_funccode(f.write, f.type, wfc);
    }
    // The bridge runs after the frames are built, so it changes only the IP and PORT slots, not
    // the request. It runs only for a backend flagged serial; a null backend skips it.
    const modbus_backend *b = modbus_backend_of(f.type);
    if (b && b->serial)
        bridge(s, map);
}

bool endpoint_filter_pass(int type, const char *serial, int filter) {
    // 255 passes everything. 0 passes every TYPE whose backend is not flagged serial, including a
    // TYPE with no backend. Any other N passes only a serial equal to "portN": filter 2 builds
    // "port2", which passes "port2" but not "port20" or a null serial.
    if (filter == 255)
        return true;
    if (filter == 0) {
        const modbus_backend *b = modbus_backend_of(type);
        return !(b && b->serial);
    }
    char want[32];
    snprintf(want, sizeof want, "port%d", filter);
    return serial && strcmp(serial, want) == 0;
}

// ---------------------------------------------------------------------------
// Appending with first-match indexes.

namespace {
// The views point into the entries' own strings, so the entries must outlive the appender and keep
// those strings unchanged.
struct pair_key {
    std::string_view a, b;
    bool operator==(const pair_key &o) const { return a == o.a && b == o.b; }
};
struct pair_hash {
    // Mixes the second hash with shifts of the first, so swapped pairs such as (a, b) and (b, a)
    // usually hash apart.
    size_t operator()(const pair_key &k) const {
        size_t h = std::hash<std::string_view>()(k.a);
        return h ^ (std::hash<std::string_view>()(k.b) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};
} // namespace

struct endpoint_appender {
    cmd_list head = nullptr;
    cmd_entry *tail = nullptr;
    // First record (the head included) with a name; with name and serial;
    // with nodeid and serial (records without a nodeid are passed over).
    std::unordered_map<std::string_view, cmd_entry *> by_name;
    std::unordered_map<pair_key, cmd_entry *, pair_hash> by_name_serial;
    std::unordered_map<pair_key, cmd_entry *, pair_hash> by_nodeid_serial;

    // emplace leaves an existing key alone, so each map keeps the earliest record, matching a
    // front-to-back list search. Records without a name are not indexed at all.
    void index(cmd_entry *e) {
        if (!e->fieldname)
            return;
        by_name.emplace(e->fieldname, e);
        if (e->serial) {
            by_name_serial.emplace(pair_key{e->fieldname, e->serial}, e);
            if (e->nodeid)
                by_nodeid_serial.emplace(pair_key{e->nodeid, e->serial}, e);
        }
    }
    cmd_entry *find(const char *name) const {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : it->second;
    }
    static cmd_entry *find_pair(const std::unordered_map<pair_key, cmd_entry *, pair_hash> &m, const char *a,
                                const char *b) {
        auto it = m.find(pair_key{a, b});
        return it == m.end() ? nullptr : it->second;
    }
    cmd_entry *find_serial(const char *name, const char *serial) const {
        return find_pair(by_name_serial, name, serial);
    }
    cmd_entry *find_nodeid(const char *nodeid, const char *serial) const {
        return find_pair(by_nodeid_serial, nodeid, serial);
    }
};

// A null list gives a null appender, and every endpoint_* call below returns at once for it. The
// walk indexes each existing record in list order and leaves tail on the last one.
endpoint_appender *endpoint_appender_new(cmd_list list) {
    if (!list)
        return nullptr;
    auto *a = new endpoint_appender;
    a->head = list;
    for (cmd_entry *e = list; e; e = e->next) {
        a->index(e);
        a->tail = e;
    }
    return a;
}

void endpoint_appender_free(endpoint_appender *a) { delete a; }

cmd_entry *endpoint_append(endpoint_appender *a, const char *name, const endpoint_slots &s,
                           const endpoint_frames &f, int origin, bool with_fieldvalue) {
    if (!a || !name)
        return nullptr;
    // Given the tail, the append finds the end at once.
    cmd_entry *e = cmd_list_add(
        a->tail, &f.read, f.has_write ? &f.write : nullptr, name, s.text[SLOT_NODEID], f.type,
        s.text[SLOT_SERIAL], s.text[SLOT_IP], endpoint_number(s.text[SLOT_PORT]), s.text[SLOT_OID],
        endpoint_number(s.text[SLOT_ADDRSTART]), endpoint_number(s.text[SLOT_DATALENGTH]),
        endpoint_number(s.text[SLOT_VERIFY]), endpoint_number(s.text[SLOT_THRESHOLD]),
        endpoint_number(s.text[SLOT_DATATYPE]), endpoint_number(s.text[SLOT_ENCODE]), s.text[SLOT_EXPR], f.mask,
        s.text[SLOT_SUBSCRIBE], s.text[SLOT_POLL], with_fieldvalue ? s.text[SLOT_FIELDVALUE] : nullptr,
        s.text[SLOT_CMMSTR_R], s.text[SLOT_CMMSTR_W], origin);
    // A failed add leaves tail and the maps as they were. A successful one becomes the new tail
    // and is indexed, but a repeated name still resolves to the earlier record.
    if (e) {
        a->tail = e;
        a->index(e);
    }
    return e;
}

void endpoint_link_trigger(endpoint_appender *a, const char *name, const char *target) {
    if (!a || !name || !target)
        return;
    // For a repeated name this finds the first record, not necessarily the one just appended.
    cmd_entry *e = a->find(name);
    if (!e)
        return;
    // The link follows the TRIGGER text it is saved as: a repeated name
    // whose TRIGGER names nothing drops the link of an earlier one.
    set_cust_cmd(e, target);
    // Points at the first record named target, or null when none exists yet, so a target appended
    // later is not linked by this call.
    e->trigger = a->find(target);
}

void endpoint_link_preload(endpoint_appender *a, const char *name, const char *serial, const char *target) {
    if (!a || !name || !serial || !target)
        return;
    // A duplicate or self-naming PRELOAD cannot make a loop: only a record
    // that joins the chain gets the link.
    link_preload_found(a->find_serial(name, serial), a->find_serial(target, serial));
}

void endpoint_link_group(endpoint_appender *a, const char *name, const char *serial, const char *nodeid) {
    if (!a || !name || !serial || !nodeid)
        return;
    // The member is found by name and serial and its partner by nodeid and serial. Both look-ups
    // use the same serial, so records on different ports are never paired here.
    link_group_found(a->find_serial(name, serial), a->find_nodeid(nodeid, serial));
}
