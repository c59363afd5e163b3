/*
 * Keeps end-point records in singly linked lists whose first record is a "header" head, and layers
 * two doubly linked side chains (preload and group) plus trigger and preload pointers on the same
 * records. Texts live in heap buffers handled by one shared setter rule. Records are made by
 * cmd_list_add or cmd_entry_build, found by the find walks, linked by the link calls and taken out
 * through cmd_list_remove or cmd_list_purge. Removal runs cmd_entry_forget and then the registered
 * release hooks before a record is unlinked, so no pointer from the list or a chain is left to it.
 * The hook registry is the state shared across threads, guarded by one mutex.
 */
#include "core/cmd_entry.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/process_util.h"
#include "core/secret_mask.h"

namespace {

// Shared rule of the text setters. query_value_form selects the query_value
// form of the log line (old text instead of its length).
int set_text(char **member, const char *text, const char *name, bool query_value_form) {
    // n is the new length. The buffer size is not stored, so the old text's strlen is the only
    // known lower bound on it and decides reuse. Example: "abcdef" replaced by "xyz" reuses the
    // 7-byte buffer, while "xyz" replaced by "abcdef" allocates 7 new bytes.
    size_t n = strlen(text);
    if (*member && strlen(*member) >= n) {
        memmove(*member, text, n + 1);
        return 0;
    }
    // calloc zeroes the new buffer, so the n copied bytes are already followed by a terminator. If
    // allocation fails, the old buffer is still freed below, the member ends up null and -1 is
    // returned.
    char *fresh = static_cast<char *>(calloc(n + 1, 1));
    if (fresh)
        memcpy(fresh, text, n);
    if (*member) {
        // A log line is written only when an old buffer is replaced. The query_value form prints
        // the old text passed through mask_secrets; the other form prints the old length. Both
        // forms also print the new length.
        if (query_value_form)
            log_printf(5, "%d:free query_value(%s,%d)\n", 1509, mask_secrets(*member).c_str(), static_cast<int>(n));
        else
            log_printf(5, "free %s(%d,%d)\n", name, static_cast<int>(strlen(*member)), static_cast<int>(n));
        free(*member);
    }
    *member = fresh;
    return fresh ? 0 : -1;
}

// A null on either side never matches, so records with an unset text are skipped by every look-up.
bool text_eq(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// One registered callback with its context; the (fn, ctx) pair is the identity used for duplicate
// checks and removal.
struct release_hook {
    cmd_entry_release_fn fn;
    void *ctx;
};
// Fixed registry capacity: registration fails once 16 hooks are present.
constexpr int kMaxHooks = 16;
std::mutex g_hook_lock;
release_hook g_hooks[kMaxHooks];
int g_hook_count = 0;

void run_release_hooks(cmd_list list, cmd_entry *entry) {
    // Hooks are copied under the lock and called after it is released. A hook can therefore
    // register or remove hooks without locking the non-recursive mutex twice, and a concurrent
    // change does not alter the set being run.
    release_hook copy[kMaxHooks];
    int n;
    {
        std::lock_guard<std::mutex> g(g_hook_lock);
        n = g_hook_count;
        for (int i = 0; i < n; i++)
            copy[i] = g_hooks[i];
    }
    for (int i = 0; i < n; i++)
        copy[i].fn(list, entry, copy[i].ctx);
}

// Everything that must happen before a record leaves its list.
void release_entry(cmd_list list, cmd_entry *entry) {
    // Runs while entry is still on list but after its links are gone, so a hook can still reach
    // entry by walking the list yet finds no chain or pointer leading to it.
    cmd_entry_forget(list, entry);
    run_release_hooks(list, entry);
}

// Takes e out of a doubly linked chain; its successor inherits e's place
// (and so becomes head when e was head).
void splice(cmd_entry *e, cmd_entry *cmd_entry::*prev, cmd_entry *cmd_entry::*next) {
    // Works on either chain through member pointers. Example: with A<->B<->C and e=B, the chain
    // becomes A<->C. With e=A, B's prev becomes null, so B is now the first member.
    cmd_entry *p = e->*prev;
    cmd_entry *n = e->*next;
    if (p)
        p->*next = n;
    if (n)
        n->*prev = p;
    e->*prev = nullptr;
    e->*next = nullptr;
}

// Appends entry at the end of the chain that head belongs to. head may be any member, since the
// last one is found by walking. Example: with chain A<->B, head A or B and entry C, last is B, so
// B->next=C and C->prev=B, and B is returned.
cmd_entry *chain_append(cmd_entry *head, cmd_entry *entry, cmd_entry *cmd_entry::*prev,
                        cmd_entry *cmd_entry::*next) {
    if (!head || !entry || head == entry)
        return nullptr;
    // A record already in a chain (as member or as head with members) is
    // never linked again: that is how a walk could meet itself.
    if (entry->*prev || entry->*next)
        return nullptr;
    cmd_entry *first = head;
    // Walks back to the chain's first member, and an entry equal to it is refused.
    while (first->*prev)
        first = first->*prev;
    if (first == entry)
        return nullptr;
    cmd_entry *last = head;
    while (last->*next)
        last = last->*next;
    last->*next = entry;
    entry->*prev = last;
    return last;
}

} // namespace

// ---------------------------------------------------------------- setters

#define GW_TEXT_SETTER(member)                                                                                    \
    int set_##member(cmd_entry *e, const char *text) {                                                            \
        if (!e || !text)                                                                                          \
            return -1;                                                                                            \
        return set_text(&e->member, text, #member, false);                                                       \
    }

// Each expansion defines set_<member>, which returns -1 for a null entry or text and otherwise
// applies set_text with the member's name for the log line.
GW_TEXT_SETTER(fieldname)
GW_TEXT_SETTER(fieldvalue)
GW_TEXT_SETTER(nodeid)
GW_TEXT_SETTER(serial)
GW_TEXT_SETTER(ip)
GW_TEXT_SETTER(oid)
GW_TEXT_SETTER(expr)
GW_TEXT_SETTER(subscribe)
GW_TEXT_SETTER(onoff)
GW_TEXT_SETTER(cust_cmd)
GW_TEXT_SETTER(cmmstr_r)
GW_TEXT_SETTER(cmmstr_w)
GW_TEXT_SETTER(alias)
#undef GW_TEXT_SETTER

int set_query_value(cmd_entry *e, const char *text) {
    if (!e || !text)
        return -1;
    // Same rule as the other setters, but the log line shows the masked old text rather than its
    // length.
    return set_text(&e->query_value, text, "query_value", true);
}

int set_query_raw(cmd_entry *e, const uint8_t *bytes, int n) {
    if (!e || !bytes || n < 0)
        return -1;
    // Reuse is decided against the stored length, not the allocated size. After a shorter copy, a
    // later longer one reallocates even if the old buffer would hold it. Example: lengths 10, then
    // 4, then 8; the third call allocates.
    if (e->query_raw && n <= e->query_raw_len) {
        if (n > 0)
            memmove(e->query_raw, bytes, static_cast<size_t>(n));
        e->query_raw_len = n;
        return 0;
    }
    if (e->query_raw) {
        log_printf(5, "free query_raw(%d)\n", e->query_raw_len);
        free(e->query_raw);
        e->query_raw = nullptr;
    }
    // One spare zeroed byte is allocated, so even n == 0 yields a non-null buffer, and the cached
    // bytes are always followed by a zero.
    e->query_raw = static_cast<uint8_t *>(calloc(static_cast<size_t>(n) + 1, 1));
    if (!e->query_raw) {
        e->query_raw_len = 0;
        return -1;
    }
    if (n > 0)
        memcpy(e->query_raw, bytes, static_cast<size_t>(n));
    e->query_raw_len = n;
    return 0;
}

int append_query_value(cmd_entry *e, const char *bytes, int n, int mode) {
    if (!e || !bytes || n < 0)
        return -1;
    // Only the bytes before the first zero byte, and at most n of them, are used.
    size_t len = strnlen(bytes, static_cast<size_t>(n));
    std::string add(bytes, len);
    if (mode == 1)
        return set_query_value(e, add.c_str());
    const char *old = e->query_value;
    if (!old || !*old)
        return set_query_value(e, add.c_str());
    std::string joined(old);
    // Example: "[" plus "5" gives "[ 5", then "[ 5" plus "6" gives "[ 5,6". A fresh record's "0"
    // plus "7" gives "0,7". A null or empty old value was simply replaced above.
    joined += joined.back() == '[' ? " " : ",";
    joined += add;
    return set_query_value(e, joined.c_str());
}

int set_snmp_target(cmd_entry *e, const char *ip, const char *port, const char *oid, const char *cmmstr_r,
                    const char *cmmstr_w, const char *value) {
    if (!e || !ip || !port || !oid || !cmmstr_r || !cmmstr_w)
        return -1;
    // Failures are OR-ed together and every setter still runs, so some members may already be
    // updated when -1 is returned. port is parsed with parse_int32 and not range-checked.
    int rc = 0;
    rc |= set_ip(e, ip);
    e->port = parse_int32(port);
    rc |= set_oid(e, oid);
    rc |= set_cmmstr_r(e, cmmstr_r);
    rc |= set_cmmstr_w(e, cmmstr_w);
    if (value)
        rc |= set_query_value(e, value);
    return rc ? -1 : 0;
}

// ----------------------------------------------------------- constructors

cmd_list cmd_list_new(void) {
    // calloc leaves every link, number and frame zero, so only the name and origin need setting.
    // The record is freed again if naming fails.
    cmd_entry *h = static_cast<cmd_entry *>(calloc(1, sizeof(cmd_entry)));
    if (!h)
        return nullptr;
    if (set_fieldname(h, "header") != 0) {
        free(h);
        return nullptr;
    }
    // Marks the head as built-in, distinct from the origins 0 and 1 of ordinary records.
    h->origin = ORIGIN_BUILTIN;
    return h;
}

namespace {
// Members that cmd_list_add and cmd_entry_build set alike; false when
// memory ran out.
bool fill_common(cmd_entry *e, const char *fieldname, const char *nodeid, int32_t type, const char *serial,
                 const char *ip, int32_t port, const char *oid, int32_t addrstart, int32_t datalength,
                 int32_t verify, int32_t threshold, int32_t datatype, int32_t encode, const char *expr,
                 int32_t mask, const char *subscribe, const char *onoff, const char *cmmstr_r,
                 const char *cmmstr_w) {
    // Each text setter's -1 is OR-ed into rc, and all fields are written even after a failure; the
    // caller frees whatever was allocated. query_value starts as "0", alias copies fieldname, and
    // query_count, alive and fail_count start at zero.
    int rc = 0;
    rc |= set_fieldname(e, fieldname);
    rc |= set_nodeid(e, nodeid);
    e->type = type;
    rc |= set_serial(e, serial);
    rc |= set_ip(e, ip);
    e->port = port;
    rc |= set_oid(e, oid);
    e->addrstart = addrstart;
    e->datalength = datalength;
    e->verify = verify;
    e->threshold = threshold;
    e->datatype = datatype;
    e->encode = encode;
    rc |= set_expr(e, expr);
    rc |= set_subscribe(e, subscribe);
    rc |= set_onoff(e, onoff);
    e->mask = mask;
    e->query_count = 0;
    rc |= set_query_value(e, "0");
    rc |= set_cmmstr_r(e, cmmstr_r);
    rc |= set_cmmstr_w(e, cmmstr_w);
    rc |= set_alias(e, fieldname);
    e->alive = 0;
    e->fail_count = 0;
    return rc == 0;
}
} // namespace

cmd_entry *cmd_list_add(cmd_list list, const frame_block *query, const frame_block *write, const char *fieldname,
                        const char *nodeid, int32_t type, const char *serial, const char *ip, int32_t port,
                        const char *oid, int32_t addrstart, int32_t datalength, int32_t verify, int32_t threshold,
                        int32_t datatype, int32_t encode, const char *expr, int32_t mask, const char *subscribe,
                        const char *onoff, const char *fieldvalue, const char *cmmstr_r, const char *cmmstr_w,
                        int32_t origin) {
    if (!list || !query || !fieldname || !nodeid || !serial || !ip || !subscribe || !onoff || !oid || !expr ||
        !cmmstr_r || !cmmstr_w)
        return nullptr;
    // The tail is found first, but the new record is linked only after every setter has succeeded,
    // so a failure leaves the list unchanged.
    cmd_entry *last = list;
    while (last->next)
        last = last->next;
    cmd_entry *e = static_cast<cmd_entry *>(calloc(1, sizeof(cmd_entry)));
    if (!e)
        return nullptr;
    // Frames are copied by value. Without write, the write frame keeps the zeros from calloc.
    e->query_frame = *query;
    if (write)
        e->write_frame = *write;
    bool ok = fill_common(e, fieldname, nodeid, type, serial, ip, port, oid, addrstart, datalength, verify,
                          threshold, datatype, encode, expr, mask, subscribe, onoff, cmmstr_r, cmmstr_w);
    // A null or empty fieldvalue leaves the member null instead of allocating an empty text.
    if (ok && fieldvalue && *fieldvalue)
        ok = set_fieldvalue(e, fieldvalue) == 0;
    if (!ok) {
        cmd_entry_free_strings(e);
        free(e);
        return nullptr;
    }
    last->next = e;
    // origin is taken from the caller without a check.
    e->origin = origin;
    return e;
}

cmd_entry *cmd_entry_build(const char *fieldname, const char *nodeid, int32_t type, const char *serial,
                           const char *ip, int32_t port, const char *oid, int32_t addrstart, int32_t datalength,
                           int32_t verify, int32_t threshold, int32_t datatype, int32_t encode, const char *expr,
                           int32_t mask, const char *subscribe, const char *onoff, const char *cmmstr_r,
                           const char *cmmstr_w) {
    if (!fieldname || !nodeid || !serial || !ip || !subscribe || !onoff || !oid || !expr || !cmmstr_r ||
        !cmmstr_w)
        return nullptr;
    // Filled like a cmd_list_add record, but no frames are copied and next stays null, so the
    // record is on no list until a caller links it.
    cmd_entry *e = static_cast<cmd_entry *>(calloc(1, sizeof(cmd_entry)));
    if (!e)
        return nullptr;
    if (!fill_common(e, fieldname, nodeid, type, serial, ip, port, oid, addrstart, datalength, verify, threshold,
                     datatype, encode, expr, mask, subscribe, onoff, cmmstr_r, cmmstr_w)) {
        cmd_entry_free_strings(e);
        free(e);
        return nullptr;
    }
    e->origin = ORIGIN_MAIN;
    return e;
}

// ---------------------------------------------------------------- look-ups

cmd_entry *cmd_list_first(cmd_list head) { return head ? head->next : nullptr; }

namespace {
// First record from `from` on that matches; null for a null first key.
template <typename Pred> cmd_entry *find_first(cmd_entry *from, const char *key, Pred match) {
    // Only the first key is tested for null. A null second key (serial or subscribe) makes text_eq
    // false for every record, so nothing is found.
    if (!key)
        return nullptr;
    for (cmd_entry *e = from; e; e = e->next)
        if (match(e))
            return e;
    return nullptr;
}
} // namespace

cmd_entry *cmd_list_find(cmd_entry *from, const char *fieldname) {
    return find_first(from, fieldname, [&](const cmd_entry *e) { return text_eq(e->fieldname, fieldname); });
}

// Both fieldname and serial must match exactly. Passing a found record's next continues the search
// to the following match.
cmd_entry *cmd_list_find_serial(cmd_entry *from, const char *fieldname, const char *serial) {
    return find_first(from, fieldname, [&](const cmd_entry *e) {
        return text_eq(e->fieldname, fieldname) && text_eq(e->serial, serial);
    });
}

cmd_entry *cmd_list_find_nodeid(cmd_entry *from, const char *nodeid, const char *serial) {
    // Entries without a nodeid are passed over (text_eq is false for them).
    return find_first(from, nodeid,
                      [&](const cmd_entry *e) { return text_eq(e->nodeid, nodeid) && text_eq(e->serial, serial); });
}

cmd_entry *cmd_list_find_subscribe(cmd_entry *from, const char *fieldname, const char *subscribe) {
    return find_first(from, fieldname, [&](const cmd_entry *e) {
        return text_eq(e->fieldname, fieldname) && text_eq(e->subscribe, subscribe);
    });
}

// ----------------------------------------------------------------- removal

void cmd_entry_forget(cmd_list list, cmd_entry *entry) {
    // The walk visits every record of list except entry and clears any trigger or preload pointing
    // at it. Records on other lists are not visited.
    if (!entry)
        return;
    for (cmd_entry *e = list; e; e = e->next) {
        if (e == entry)
            continue;
        if (e->trigger == entry)
            e->trigger = nullptr;
        if (e->preload == entry)
            e->preload = nullptr;
    }
    // Entry then leaves both chains. If it headed a preload chain, the members' preload pointers
    // were cleared above, but their chain links remain and the next member becomes first.
    splice(entry, &cmd_entry::preload_prev, &cmd_entry::preload_next);
    splice(entry, &cmd_entry::group_prev, &cmd_entry::group_next);
    entry->trigger = nullptr;
    entry->preload = nullptr;
}

cmd_entry *cmd_list_remove(cmd_list head, cmd_entry *entry) {
    // The head is refused; cmd_list_free is what releases it.
    if (!head || !entry || entry == head)
        return nullptr;
    cmd_entry *prev = head;
    while (prev->next && prev->next != entry)
        prev = prev->next;
    if (prev->next != entry)
        return nullptr;
    // Hooks run while entry is still linked from prev. Only afterwards is entry unlinked and its
    // texts freed; the record memory itself is left to the caller.
    release_entry(head, entry);
    prev->next = entry->next;
    entry->next = nullptr;
    cmd_entry_free_strings(entry);
    return prev;
}

int cmd_list_purge(cmd_list head) {
    if (!head)
        return -1;
    cmd_entry *prev = head;
    // prev advances only past kept records. After a removal it stays put, so the record that moved
    // into prev->next is examined next. Only origin 0 records go; origin 1 and 255 records stay.
    while (prev->next) {
        cmd_entry *e = prev->next;
        if (e->origin != ORIGIN_MAIN) {
            prev = e;
            continue;
        }
        release_entry(head, e);
        prev->next = e->next;
        cmd_entry_free_strings(e);
        free(e);
    }
    return 0;
}

int cmd_entry_free_strings(cmd_entry *e) {
    if (!e)
        return -1;
    // Every heap text, alias included, is freed and set to null, so the record can be freed or
    // refilled through the setters. A second call only frees null pointers.
    char **texts[] = {&e->fieldname, &e->fieldvalue, &e->nodeid,   &e->serial,    &e->ip,
                      &e->oid,       &e->expr,       &e->subscribe, &e->onoff,    &e->query_value,
                      &e->cust_cmd,  &e->cmmstr_r,   &e->cmmstr_w,  &e->alias};
    for (char **t : texts) {
        free(*t);
        *t = nullptr;
    }
    free(e->query_raw);
    e->query_raw = nullptr;
    e->query_raw_len = 0;
    return 0;
}

int cmd_entry_alloc_strings(cmd_entry *e) {
    if (!e)
        return -1;
    // Zero-filled rather than undefined: a setter or a reader may look at
    // the text before anything is written into it.
    char **texts[] = {&e->fieldname, &e->fieldvalue,  &e->nodeid,   &e->serial,   &e->ip,
                      &e->oid,       &e->expr,        &e->subscribe, &e->onoff,   &e->query_value,
                      &e->cust_cmd,  &e->cmmstr_r,    &e->cmmstr_w};
    // Each listed text (alias is not among them) becomes 257 zero bytes. A zero-filled buffer has
    // strlen 0, so the next non-empty set allocates anew rather than reusing it. A failed calloc
    // sets rc to -1, but the loop continues.
    int rc = 0;
    for (char **t : texts) {
        free(*t);
        *t = static_cast<char *>(calloc(257, 1));
        if (!*t)
            rc = -1;
    }
    free(e->query_raw);
    // query_raw gets 257 bytes but a length of 0, so set_query_raw reuses this buffer only for an
    // empty copy.
    e->query_raw = static_cast<uint8_t *>(calloc(257, 1));
    e->query_raw_len = 0;
    if (!e->query_raw)
        rc = -1;
    return rc;
}

void cmd_list_free(cmd_list head) {
    // Walks from the head itself and frees texts and records without cmd_entry_forget or release
    // hooks, so no hook is told.
    cmd_entry *e = head;
    while (e) {
        cmd_entry *n = e->next;
        cmd_entry_free_strings(e);
        free(e);
        e = n;
    }
}

int cmd_entry_add_release_hook(cmd_entry_release_fn fn, void *ctx) {
    if (!fn)
        return -1;
    std::lock_guard<std::mutex> g(g_hook_lock);
    // An exact duplicate is rejected before capacity is checked; both cases return the same -1.
    for (int i = 0; i < g_hook_count; i++)
        if (g_hooks[i].fn == fn && g_hooks[i].ctx == ctx)
            return -1;
    if (g_hook_count >= kMaxHooks)
        return -1;
    g_hooks[g_hook_count++] = {fn, ctx};
    return 0;
}

int cmd_entry_remove_release_hook(cmd_entry_release_fn fn, void *ctx) {
    std::lock_guard<std::mutex> g(g_hook_lock);
    for (int i = 0; i < g_hook_count; i++) {
        if (g_hooks[i].fn == fn && g_hooks[i].ctx == ctx) {
            // Later hooks shift down one place, which keeps the registration order that
            // run_release_hooks calls them in.
            for (int j = i + 1; j < g_hook_count; j++)
                g_hooks[j - 1] = g_hooks[j];
            g_hook_count--;
            return 0;
        }
    }
    return -1;
}

// ------------------------------------------------------------------- links

cmd_entry *link_trigger(cmd_list list, const char *name, const char *target) {
    if (!list || !name || !target)
        return nullptr;
    // Both names are looked up from the head, so the first record carrying each name wins.
    cmd_entry *e = cmd_list_find(list, name);
    if (!e)
        return nullptr;
    cmd_entry *t = cmd_list_find(list, target);
    // cust_cmd records the target name even when no record carries it yet. The trigger pointer is
    // set only when one does, and the setter's result is not checked.
    set_cust_cmd(e, target);
    if (t)
        e->trigger = t;
    return e;
}

cmd_entry *link_preload_found(cmd_entry *e, cmd_entry *t) {
    if (!e || !t)
        return nullptr;
    // Only a record that joins the chain gets the link, so preload and
    // chain membership never disagree.
    if (!preload_chain_append(t, e))
        return nullptr;
    // Set only after a successful append, so a failed join leaves preload unchanged.
    e->preload = t;
    return e;
}

cmd_entry *link_preload(cmd_list list, const char *name, const char *target) {
    if (!list || !name || !target)
        return nullptr;
    return link_preload_found(cmd_list_find(list, name), cmd_list_find(list, target));
}

cmd_entry *link_preload_serial(cmd_list list, const char *name, const char *serial, const char *target,
                               const char *target_serial) {
    if (!list || !name || !target)
        return nullptr;
    // A null serial falls back to a name-only search on that side.
    cmd_entry *e = serial ? cmd_list_find_serial(list, name, serial) : cmd_list_find(list, name);
    cmd_entry *t = target_serial ? cmd_list_find_serial(list, target, target_serial) : cmd_list_find(list, target);
    return link_preload_found(e, t);
}

cmd_entry *preload_chain_append(cmd_entry *target, cmd_entry *entry) {
    return chain_append(target, entry, &cmd_entry::preload_prev, &cmd_entry::preload_next);
}

cmd_entry *link_group(cmd_list list, const char *name, const char *serial, const char *nodeid,
                      const char *nodeid_serial) {
    if (!list || !name || !nodeid)
        return nullptr;
    return link_group_found(cmd_list_find_serial(list, name, serial),
                            cmd_list_find_nodeid(list, nodeid, nodeid_serial));
}

cmd_entry *link_group_found(cmd_entry *e, cmd_entry *h) {
    if (!e || !h)
        return nullptr;
    // A record naming itself as group head is left alone. The append's result is not checked, so e
    // is returned even when it was already in a chain and did not join.
    if (e != h)
        group_chain_append(h, e);
    return e;
}

cmd_entry *group_chain_append(cmd_entry *head, cmd_entry *entry) {
    return chain_append(head, entry, &cmd_entry::group_prev, &cmd_entry::group_next);
}

cmd_entry *preload_chain_head(cmd_entry *e) {
    if (!e)
        return nullptr;
    // Follows prev links to the first member; a record in no chain is its own head.
    while (e->preload_prev)
        e = e->preload_prev;
    return e;
}

cmd_entry *group_chain_head(cmd_entry *e) {
    if (!e)
        return nullptr;
    while (e->group_prev)
        e = e->group_prev;
    return e;
}

int serial_port_number(const cmd_entry *e) {
    // A null serial, or one of four characters or fewer, gives -1. Otherwise the text after the
    // first four characters is parsed with parse_int32.
    if (!e || !e->serial || strlen(e->serial) <= 4)
        return -1;
    return parse_int32(e->serial + 4);
}
