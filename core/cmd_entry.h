// The end-point record and its lists.
#pragma once
#include <cstdint>

#include "core/frames.h"

enum cmd_type {
    TYPE_RAW = 0,
    TYPE_RTU = 1,
    TYPE_ASCII = 2,
    TYPE_TCP = 3,
    TYPE_CUST = 4,
    TYPE_SNMP = 5,
    TYPE_VPN = 6,
    TYPE_BLE = 7,
    TYPE_META = 254,
};

enum cmd_origin {
    ORIGIN_MAIN = 0,
    ORIGIN_SECOND = 1,
    ORIGIN_BUILTIN = 255,
};

struct cmd_entry {
    frame_block query_frame;
    frame_block write_frame;
    char *fieldname;
    char *fieldvalue;
    char *nodeid;
    int32_t type;
    char *serial;
    char *ip;
    int32_t port;
    char *oid;
    int32_t addrstart;
    int32_t datalength;
    int32_t verify;
    int32_t threshold;
    int32_t datatype;
    int32_t encode;
    char *expr;
    char *subscribe;
    char *onoff;
    int32_t query_count;
    char *query_value;
    uint8_t *query_raw;
    int32_t query_raw_len;
    int32_t changed;
    int32_t mask;
    char *cust_cmd;
    char *cmmstr_r;
    char *cmmstr_w;
    char *alias;
    cmd_entry *next;
    cmd_entry *trigger;
    cmd_entry *preload;
    cmd_entry *preload_next;
    cmd_entry *preload_prev;
    cmd_entry *group_next;
    cmd_entry *group_prev;
    int32_t write_pending;
    int32_t origin;
    int32_t channel;
    int32_t alive;
    int32_t fail_count;
};

// A list is its head record ("header").
typedef cmd_entry *cmd_list;

// ---------------------------------------------------------------- setters
// Each (entry, text) -> 0, or -1 for a null entry or text, or when memory
// runs out (the member is then null). A buffer whose current text is at
// least as long as the new one is reused; otherwise it is replaced, and
// when an old buffer existed its "free ..." line goes to the log (level 5).
int set_fieldname(cmd_entry *e, const char *text);
int set_fieldvalue(cmd_entry *e, const char *text);
int set_nodeid(cmd_entry *e, const char *text);
int set_serial(cmd_entry *e, const char *text);
int set_ip(cmd_entry *e, const char *text);
int set_oid(cmd_entry *e, const char *text);
int set_expr(cmd_entry *e, const char *text);
int set_subscribe(cmd_entry *e, const char *text);
int set_onoff(cmd_entry *e, const char *text);
int set_query_value(cmd_entry *e, const char *text);
int set_cust_cmd(cmd_entry *e, const char *text);
int set_cmmstr_r(cmd_entry *e, const char *text);
int set_cmmstr_w(cmd_entry *e, const char *text);
int set_alias(cmd_entry *e, const char *text);

// Caches n bytes of the last good answer; -1 for a null entry or bytes,
// a negative n or no memory.
int set_query_raw(cmd_entry *e, const uint8_t *bytes, int n);
// mode 1: query_value becomes the first n bytes (up to a zero byte);
// otherwise they are appended behind " " (after "[") or ",".
int append_query_value(cmd_entry *e, const char *bytes, int n, int mode);
// ip, port (decimal text), oid, communities and, when value is non-null,
// query_value.
int set_snmp_target(cmd_entry *e, const char *ip, const char *port, const char *oid, const char *cmmstr_r,
                    const char *cmmstr_w, const char *value);

// ----------------------------------------------------------- constructors
// New head record: "header", origin 255.
cmd_list cmd_list_new(void);
// Appends a record at the tail; null (nothing added) for a missing
// required argument or no memory. write may be null (zero frame).
cmd_entry *cmd_list_add(cmd_list list, const frame_block *query, const frame_block *write, const char *fieldname,
                        const char *nodeid, int32_t type, const char *serial, const char *ip, int32_t port,
                        const char *oid, int32_t addrstart, int32_t datalength, int32_t verify, int32_t threshold,
                        int32_t datatype, int32_t encode, const char *expr, int32_t mask, const char *subscribe,
                        const char *onoff, const char *fieldvalue, const char *cmmstr_r, const char *cmmstr_w,
                        int32_t origin);
// A record on no list (origin 0, no frames); its owner frees it with
// cmd_entry_free_strings and free().
cmd_entry *cmd_entry_build(const char *fieldname, const char *nodeid, int32_t type, const char *serial,
                           const char *ip, int32_t port, const char *oid, int32_t addrstart, int32_t datalength,
                           int32_t verify, int32_t threshold, int32_t datatype, int32_t encode, const char *expr,
                           int32_t mask, const char *subscribe, const char *onoff, const char *cmmstr_r,
                           const char *cmmstr_w);

// ---------------------------------------------------------------- look-ups
// Each starts at the record given (so a search from the head sees the
// head) and returns the first match or null.
cmd_entry *cmd_list_first(cmd_list head);
cmd_entry *cmd_list_find(cmd_entry *from, const char *fieldname);
cmd_entry *cmd_list_find_serial(cmd_entry *from, const char *fieldname, const char *serial);
cmd_entry *cmd_list_find_nodeid(cmd_entry *from, const char *nodeid, const char *serial);
cmd_entry *cmd_list_find_subscribe(cmd_entry *from, const char *fieldname, const char *subscribe);

// ----------------------------------------------------------------- removal
// Unlinks entry and frees its texts (the caller frees the record); returns
// the record that preceded it, or null when entry is the head or not on
// the list (nothing changes then). No link to it survives: see
// cmd_entry_forget and the release hooks.
cmd_entry *cmd_list_remove(cmd_list head, cmd_entry *entry);
// Removes and frees every entry of origin 0; returns 0 (-1 for null).
int cmd_list_purge(cmd_list head);
int cmd_entry_free_strings(cmd_entry *e);
int cmd_entry_alloc_strings(cmd_entry *e);
// Frees a whole list: every record and the head itself.
void cmd_list_free(cmd_list head);

// Drops every link to entry held by the records of list (trigger,
// preload) and splices entry out of its preload and group chains; a
// chain head that leaves hands the head role to its next member. entry's
// own links are cleared. Does not unlink entry from the list.
void cmd_entry_forget(cmd_list list, cmd_entry *entry);

// Called by cmd_list_remove and cmd_list_purge for each record before it
// goes, after cmd_entry_forget, so that holders of references outside the
// list (trigger queues, cursors) can drop them. Hooks run in the caller's
// thread, under whatever lock it holds, and must not change the list.
typedef void (*cmd_entry_release_fn)(cmd_list list, cmd_entry *entry, void *ctx);
// 0, or -1 for a null fn, a pair already registered or a full registry.
int cmd_entry_add_release_hook(cmd_entry_release_fn fn, void *ctx);
// 0, or -1 when the pair is not registered.
int cmd_entry_remove_release_hook(cmd_entry_release_fn fn, void *ctx);

// ------------------------------------------------------------------- links
cmd_entry *link_trigger(cmd_list list, const char *name, const char *target);
cmd_entry *link_preload(cmd_list list, const char *name, const char *target);
cmd_entry *link_preload_serial(cmd_list list, const char *name, const char *serial, const char *target,
                               const char *target_serial);
// Both appends return the former last member, or null when an argument is
// null, entry is the chain's head or entry already belongs to a chain.
cmd_entry *preload_chain_append(cmd_entry *target, cmd_entry *entry);
cmd_entry *link_group(cmd_list list, const char *name, const char *serial, const char *nodeid,
                      const char *nodeid_serial);
cmd_entry *group_chain_append(cmd_entry *head, cmd_entry *entry);
// The linking step of link_preload and link_group for records already
// found: e gets its preload only when it joins t's chain; e joins h's group
// unless it is h. Each returns e, or null when e or the other is null (or,
// for the preload, e cannot join).
cmd_entry *link_preload_found(cmd_entry *e, cmd_entry *t);
cmd_entry *link_group_found(cmd_entry *e, cmd_entry *h);
cmd_entry *preload_chain_head(cmd_entry *e);
cmd_entry *group_chain_head(cmd_entry *e);

// Number after "port" in serial ("port1" -> 1, "remote" -> 0); -1 for a
// null entry or serial, or one of four characters or fewer.
int serial_port_number(const cmd_entry *e);
