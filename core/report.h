// JSON value reports: the texts the agents publish for readings, in the
// layout of the agent's output kind (and its preload and group chains).
#pragma once
#include <cstddef>

#include <json-c/json.h>

#include "core/cmd_entry.h"
#include "core/queue_contract.h"

// A report text fits one queue message with its terminator.
enum { REPORT_TEXT_MAX = QUEUE_TEXT_MAX };

// Adds the member key typed by code from text (length bytes, or up to its
// end when length < 0). -1 (nothing added) when the code has no type.
int add_json_value(json_object *obj, const char *key, const char *text, int length, int code);

// The builders write the report into out (capacity out_cap) and return
// its length: 0 when no end-point qualified (nothing written), -1 for a
// missing argument, a refused layout or a text that does not fit out
// (nothing written, logged at threshold 1).
// value_text: the text to report instead of the entry's query_value.
int gen_json_entry(cmd_entry *entry, char *out, int output_kind, const char *value_text,
                   size_t out_cap = REPORT_TEXT_MAX);
int gen_json_preload_group(cmd_entry *first, char *out, int output_kind, size_t out_cap = REPORT_TEXT_MAX);
int gen_json_group(cmd_entry *first, char *out, int output_kind, size_t out_cap = REPORT_TEXT_MAX);

// Raw-mode list building (not on the reading road): appends a report's
// objects to the PRELOAD target's value text, or restarts a preload
// source's text. 1 for an end-point without a target, -1 for a missing
// entry or (with skip) one that has a target, else 0.
int build_preload_value_list(cmd_entry *entry, int skip, int output_kind, const char *report);

