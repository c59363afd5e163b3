// Serves an end-point from the data its preload end-point kept from its
// last good answer: a made-up answer in the end-point's own framing goes
// through the same validation and processing as a device answer.
#pragma once
#include "core/cmd_entry.h"

// 0 for a good step, -1 otherwise (no preload, no good answer yet, data
// outside the cache, or an answer that would not fit its frame record).
int query_preload(cmd_entry *e, const modbus_backend &b, int output_kind);
