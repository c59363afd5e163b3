// Log-target selection, log lines and syslog events.
#pragma once
#include <sys/types.h>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <atomic>

#include "core/log_target.h"

// Current level; a line of threshold N is written when log_level >= N.
extern std::atomic<int> log_level;

// Names the flag files ("/tmp/<prog>_log", ...) and the log file of the
// program linking the library, and sets the initial level.
void log_setup(const char *prog, const char *logfile, int level);
const char *log_prog_name();

// True when a line of this threshold is written: a caller that must build
// its text first (a masked copy) asks before it does.
inline bool log_wants(int threshold) { return log_level.load(std::memory_order_relaxed) >= threshold; }

// One log line (or a fragment of one) of the given threshold, printf style.
void log_printf(int threshold, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// A line (or fragment) already built, written as log_printf("%s", ...)
// would write it: for long texts, without the cost of a format.
void log_text(int threshold, const char *text, size_t n);
inline void log_text(int threshold, const std::string &text) { log_text(threshold, text.data(), text.size()); }

// Formats fmt/ap and writes the text as log_target_write does; an empty
// text or a format error writes nothing.
void log_vwrite_target(const char *path, bool append, log_moment at, const char *fmt, va_list ap);

// Path the next line would go to ("" means standard output).
const char *log_target_path(char *buf, size_t n);

// Syslog record "tag: text" under ident "iotevent"; blanks CR, LF and
// quotes in a copy of text. Not gated by the level.
int log_event(const char *tag, const char *text);
