// Save logs: published payloads and Modbus query outcomes, kept in
// "/var/log/save_log" and in one file per day in the save folder.
#pragma once
#include "core/cmd_entry.h"

// Default save folder; "last_date" lives in its parent.
#define SAVELOG_DEFAULT_DIR "/var/log/save"

// "corvane_savelog" (0: no daily files; 99 also stops publishing) and
// the save folder (absolute; null keeps the current one).
void savelog_configure(int savelog, const char *save_dir);

// One payload line in the daily file (texts beginning "[" as they are,
// anything else as "%02X " bytes).
void save_publish_log(const char *text, int length);
// One query-outcome line for RTU, ASCII and TCP end-points.
void save_query_log(const cmd_entry *entry, int ok);
// Current UTC time as %Y-%m-%dT%H:%M:%SZ into out (at least 256 bytes).
int get_utc_timestamp(char *out);
