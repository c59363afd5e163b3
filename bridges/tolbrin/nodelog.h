// tolbrin's own logging: log-target selection (no level gate) and the
// syslog event writer.
#pragma once

// Writes one line (or part of one), printf style, to the current target:
// "/var/log/marvishlog" when "/tmp/tolbrin_log" exists, else the console,
// a pts, or standard output, with one write. The log file stays open
// while its name is unchanged.
void log_target(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Path the next line would go to ("" means standard output).
const char *log_target_path();

// Syslog record "tag: text" (LOG_INFO, ident "iotevent"); text unchanged.
void log_event(const char *tag, const char *text);
