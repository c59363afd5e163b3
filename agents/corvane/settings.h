// Agent settings: defaults, the options and the settings file of
// "corvane_" key=value lines, applied in command-line order.
#pragma once
#include <cstdint>

enum { SETTING_TEXT_MAX = 255 }; // characters a text setting holds
typedef char setting_text[SETTING_TEXT_MAX + 1];

struct agent_settings {
    setting_text cmd_file;                    // -c, main end-point file (origin 0)
    int32_t interval;                         // -i, ms pause at each poll cycle start
    int32_t waittime;                         // -t, ms between polled end-points
    int32_t timeout;                          // ms answer time-out (at least 500)
    int32_t savelog;                          // -l
    int32_t output_kind;                      // -d, "corvane_datatype": layout of value reports
    int32_t rawmode;
    int32_t groupmode;
    setting_text agent;
    int32_t queuecount;                       // -m, merge count (at least 1)
    int32_t retry;
    int32_t snmpagent_en;
    setting_text snmpagent_cmmstr_r;
    setting_text snmpagent_cmmstr_w;
    int32_t snmpagent_port;
    int32_t snmpagent_keepip;
    setting_text snmpagent_iplist;            // -p
    int32_t snmpagent_mask;
    setting_text meta;                        // -a, second end-point file (origin 1)
    int32_t synctime;
    int32_t zvmode;
    int32_t sync;                             // 0: one channel; else three
    int32_t class_id;                         // "corvane_class"
    setting_text custom;
    setting_text interid;
    setting_text appname;
    setting_text gateway_id;
    setting_text field;
    int32_t json_lines;                       // -j: end-point files are JSON lines
};

// The program's settings: written by the main thread before any worker
// thread starts, read-only afterwards.
extern agent_settings agent_cfg;

// Number of keys in the full settings table, and the share of it that
// the running program reads (the first N keys).
enum { SETTINGS_KEYS_ALL = 28 };
extern int agent_settings_keys;

void settings_defaults(agent_settings *s);

// Reads a settings file into agent_cfg (keys: the program's share of the
// table). 0 after the last line; -1 for a null path or an unreadable file
// (nothing changes).
int load_settings_file(const char *path);
int load_settings_file_into(agent_settings *s, const char *path, int nkeys);
// Applies one line (without or with its line end) of a settings file.
void settings_apply_line(agent_settings *s, const char *line, int nkeys);

// Applies the options in command-line order (getopt with optstring; -C
// reads a settings file at that point). 0 when all applied, 1 after -v
// (the version line is printed), -1 for an unknown option or a missing
// argument: the caller then takes the exit path.
int settings_parse_options(agent_settings *s, int argc, char **argv, const char *optstring, const char *version,
                           int nkeys);

// The settings dump at threshold 5, in table order, without
// "corvane_interid".
void settings_dump(const agent_settings *s, int nkeys);
