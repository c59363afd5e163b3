// Diagnostics around Modbus frames: the gatttool line of a BLE end-point
// and a byte-by-byte JSON dump of a frame record.
#pragma once
#include <string>

#include "core/cmd_entry.h"

// Longest gatttool command line that is built.
enum { BLE_CMDLINE_MAX = 255 };

// The gatttool line that would write the end-point's RTU request (its
// write frame when a write is pending, else its read frame) to the
// device; "" for a null entry or a frame that cannot be built.
std::string ble_cmdline(const cmd_entry *e);

// Poll step of a BLE end-point: logs the request bytes and the gatttool
// line. No BLE stack is driven, so the step always fails (-1); the
// time-out and output kind are unused.
int ble_write(cmd_entry *e, int timeout_ms, int output_kind);

// The JSON object of a frame record of TYPE 1, 2 or 3, as text; "" for
// another TYPE or a null frame. Counts read from the frame are clamped to
// the record, so a device's bytes never make the dump read past it.
std::string modbus_frame_json(int type, const frame_block *frame);

// Logs "out[<fieldname>]:<object>" at threshold 5; nothing for a null
// entry or frame or another TYPE.
void dump_modbus_frame_json(int type, const frame_block *frame, const cmd_entry *e);
