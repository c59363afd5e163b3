// What the end-point readers share: the per-end-point value slots, the
// frames and defaults derived from them by TYPE, the port filter and the
// append with its TRIGGER / PRELOAD / NODEID links.
#pragma once
#include <cstddef>

#include "core/cmd_entry.h"

// Longest text a reader keeps from a file (longer ones are cut).
enum { ENDPOINT_TEXT_MAX = 255 };

enum endpoint_slot {
    SLOT_TYPE,
    SLOT_DEVICEID,
    SLOT_FUNCCODE,
    SLOT_ADDRSTART,
    SLOT_DATALENGTH,
    SLOT_NODEID,
    SLOT_SERIAL,
    SLOT_IP,
    SLOT_PORT,
    SLOT_OID,
    SLOT_CMMSTR_R,
    SLOT_CMMSTR_W,
    SLOT_TRIGGER,
    SLOT_PRELOAD,
    SLOT_VERIFY,
    SLOT_THRESHOLD,
    SLOT_DATATYPE,
    SLOT_ENCODE,
    SLOT_EXPR,
    SLOT_SUBSCRIBE,
    SLOT_POLL,
    SLOT_FIELDVALUE,
    SLOT_ALIAS,
    SLOT_COUNT
};

// Child tag of each slot, in slot order.
extern const char *const endpoint_slot_tag[SLOT_COUNT];
// Slot of a child tag, -1 when the tag is none of them.
int endpoint_slot_of(const char *tag);

struct endpoint_slots {
    char text[SLOT_COUNT][ENDPOINT_TEXT_MAX + 1];
};
// Copies text into a slot; false, the slot unchanged, when the text is
// longer than ENDPOINT_TEXT_MAX (never cut) or the slot is none.
bool endpoint_slot_set(endpoint_slots &s, int slot, const char *text);

// TYPE code of a TYPE name (exact); 0 for any other text.
int endpoint_type_code(const char *name);
// TYPE name for the file, null for a code the file cannot name.
const char *endpoint_type_name(int code);

// Optional sign and leading digits (leading blanks skipped), 0 when
// none; clamped to the int32 range.
int endpoint_number(const char *text);

struct endpoint_frames {
    int type;
    int mask;
    bool has_write;
    frame_block read;
    frame_block write;
};

// Puts a function code into a request block of the given TYPE (two hex
// characters for ASCII).
void endpoint_set_funccode(frame_block &f, int type, int fc);

// A read request of the given TYPE (RTU and BLE, ASCII or TCP) for
// device dev: function code fc, start address and quantity, and for TCP
// the transaction id tid; every other byte of the block is zero.
void endpoint_read_frame(frame_block &f, int type, int dev, int fc, int start, int qty, unsigned tid = 0);

// Builds the frames of the slots' TYPE, applies the forced META values and
// the SNMP community defaults and, for serial end-points, the serial-bridge
// look-up (which may rewrite the IP and PORT slots).
// map: the serial-bridge map read once for the whole file (null: read
// at each look-up).
struct com2ip_map;
void endpoint_prepare(endpoint_slots &s, endpoint_frames &f, com2ip_map *map = nullptr);

// Port filter of a channel: 255 all, 0 all but RTU/ASCII, N only "portN".
bool endpoint_filter_pass(int type, const char *serial, int filter);

// Appends entries to a list and links them. Look-ups by name keep the
// list's first-match rule but go through an index, so loading a large
// file stays linear.
struct endpoint_appender;
endpoint_appender *endpoint_appender_new(cmd_list list);
void endpoint_appender_free(endpoint_appender *a);
// cmd_list_add with the slots; fieldvalue only when with_fieldvalue.
cmd_entry *endpoint_append(endpoint_appender *a, const char *name, const endpoint_slots &s,
                           const endpoint_frames &f, int origin, bool with_fieldvalue);
void endpoint_link_trigger(endpoint_appender *a, const char *name, const char *target);
void endpoint_link_preload(endpoint_appender *a, const char *name, const char *serial, const char *target);
void endpoint_link_group(endpoint_appender *a, const char *name, const char *serial, const char *nodeid);

// True for an empty text or "none".
bool endpoint_unset(const char *text);
