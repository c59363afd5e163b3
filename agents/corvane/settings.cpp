/*
 * Fills an agent_settings record and logs it. settings_defaults clears the record and sets the
 * defaults, so it must run before any loading. After that, lines of a key=value file and
 * command-line options overwrite single fields in the order they are read, so a later value
 * replaces an earlier one. One table maps each key to either a number field with a clamping rule
 * or a text field. The nkeys count limits matching and dumping to a leading share of that table.
 */
#include "agents/corvane/settings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <getopt.h>
#include <unistd.h>

#include "core/log.h"
#include "core/process_util.h"
#include "core/secret_mask.h"

agent_settings agent_cfg;
// How many leading entries of kKeys are matched and dumped; all of them unless a program sets
// fewer.
int agent_settings_keys = SETTINGS_KEYS_ALL;

namespace {

// R_NEG_ZERO turns a negative value into 0, R_MIN_500 raises anything below 500 to 500, and
// R_MIN_1 raises anything below 1 to 1.
enum rule { R_NONE, R_NEG_ZERO, R_MIN_500, R_MIN_1 };

// In every table entry exactly one of num and text is set; settings_apply_line picks the number or
// the text path by num.
struct key_def {
    const char *key;  // as matched in the file ("=" included for two keys)
    const char *dump; // as shown in the dump, null: not dumped
    int32_t agent_settings::*num;
    setting_text agent_settings::*text;
    rule r;
    bool secret = false; // a credential: the dump shows it masked
};

// In the order the file matches its keys: "corvane_synctime" must come
// before "corvane_sync". The first 24 are the share of the second agent.
const key_def kKeys[SETTINGS_KEYS_ALL] = {
    {"corvane_cmd_file", "corvane_cmd_file", nullptr, &agent_settings::cmd_file, R_NONE},
    {"corvane_interval", "corvane_interval", &agent_settings::interval, nullptr, R_NEG_ZERO},
    {"corvane_waittime", "corvane_waittime", &agent_settings::waittime, nullptr, R_NEG_ZERO},
    {"corvane_timeout", "corvane_timeout", &agent_settings::timeout, nullptr, R_MIN_500},
    {"corvane_savelog", "corvane_savelog", &agent_settings::savelog, nullptr, R_NONE},
    {"corvane_datatype", "corvane_datatype", &agent_settings::output_kind, nullptr, R_NONE},
    {"corvane_rawmode", "corvane_rawmode", &agent_settings::rawmode, nullptr, R_NONE},
    {"corvane_groupmode", "corvane_groupmode", &agent_settings::groupmode, nullptr, R_NONE},
    {"corvane_agent", "corvane_agent", nullptr, &agent_settings::agent, R_NONE},
    {"corvane_queuecount", "corvane_queuecount", &agent_settings::queuecount, nullptr, R_MIN_1},
    {"corvane_retry", "corvane_retry", &agent_settings::retry, nullptr, R_NONE},
    {"corvane_snmpagent_en", "corvane_snmpagent_en", &agent_settings::snmpagent_en, nullptr, R_NONE},
    {"corvane_snmpagent_cmmstr_r", "corvane_snmpagent_cmmstr_r", nullptr, &agent_settings::snmpagent_cmmstr_r,
     R_NONE, true},
    {"corvane_snmpagent_cmmstr_w", "corvane_snmpagent_cmmstr_w", nullptr, &agent_settings::snmpagent_cmmstr_w,
     R_NONE, true},
    {"corvane_snmpagent_port", "corvane_snmpagent_port", &agent_settings::snmpagent_port, nullptr, R_NONE},
    {"corvane_snmpagent_keepip", "corvane_snmpagent_keepip", &agent_settings::snmpagent_keepip, nullptr, R_NONE},
    {"corvane_snmpagent_iplist", "corvane_snmpagent_iplist", nullptr, &agent_settings::snmpagent_iplist, R_NONE},
    {"corvane_snmpagent_mask", "corvane_snmpagent_mask", &agent_settings::snmpagent_mask, nullptr, R_NONE},
    {"corvane_meta", "corvane_meta", nullptr, &agent_settings::meta, R_NONE},
    {"corvane_synctime", "corvane_synctime", &agent_settings::synctime, nullptr, R_NONE},
    {"corvane_zvmode", "corvane_zvmode", &agent_settings::zvmode, nullptr, R_NONE},
    {"corvane_sync", "corvane_sync", &agent_settings::sync, nullptr, R_NONE},
    {"corvane_class", "corvane_class", &agent_settings::class_id, nullptr, R_NONE},
    {"corvane_custom", "corvane_custom", nullptr, &agent_settings::custom, R_NONE},
    {"corvane_interid", nullptr, nullptr, &agent_settings::interid, R_NONE},
    {"corvane_appname", "corvane_appname", nullptr, &agent_settings::appname, R_NONE},
    {"corvane_gateway_id=", "corvane_gateway_id", nullptr, &agent_settings::gateway_id, R_NONE},
    {"corvane_field=", "corvane_field", nullptr, &agent_settings::field, R_NONE},
};


// Used only for built-in defaults; snprintf cuts the text to the field's size and always ends it
// with a terminator.
void copy_text(setting_text &dst, const char *src) {
    snprintf(dst, sizeof dst, "%s", src);
}

// An outside value too long for its field is refused whole: cut, a path or
// community would name another one. The field keeps what it had.
void set_text(setting_text &dst, const char *src, const char *what) {
    size_t n = strlen(src);
    if (n > SETTING_TEXT_MAX) {
        log_printf(1, "%s too long(%zu), refused\n", what, n);
        return;
    }
    // The n + 1 bytes include the terminator; the length check above keeps them inside the field.
    memcpy(dst, src, n + 1);
}

// Keeps nkeys within 0..SETTINGS_KEYS_ALL. A count of -3 becomes 0, so nothing is matched or
// dumped, and 99 becomes the whole table.
int clamp_keys(int nkeys) { return nkeys < 0 ? 0 : nkeys > SETTINGS_KEYS_ALL ? SETTINGS_KEYS_ALL : nkeys; }

} // namespace

void settings_defaults(agent_settings *s) {
    memset(s, 0, sizeof *s);
    s->interval = 1000;
    s->waittime = 1000;
    s->timeout = 3000;
    s->queuecount = 1;
    copy_text(s->snmpagent_cmmstr_r, "public");
    copy_text(s->snmpagent_cmmstr_w, "public");
    s->snmpagent_port = 161;
    s->synctime = 15;
}

void settings_apply_line(agent_settings *s, const char *raw, int nkeys) {
    if (!s || !raw)
        return;
    std::string text(raw);
    // Strips line endings so that a value read from a CRLF file does not keep its '\r'.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const char *line = text.c_str();
    size_t len = text.size();
    nkeys = clamp_keys(nkeys);
    for (int i = 0; i < nkeys; i++) {
        const key_def &k = kKeys[i];
        // strstr finds the key anywhere in the line, and only the first matching entry is applied.
        // This is why table order decides between keys where one is the prefix of another.
        if (!strstr(line, k.key))
            continue;
        // The value is taken by position: right behind the key and its
        // "=", counted from the start of the line (the two keys that
        // carry their "=" start right behind it). A key-only line has no
        // value: empty, so 0 for a number.
        size_t klen = strlen(k.key);
        // Example: "corvane_interval=250" gives klen 16 and start 17, so value is "250". For
        // "corvane_gateway_id=" klen is 19 and start is also 19.
        size_t start = k.key[klen - 1] == '=' ? klen : klen + 1;
        // A line exactly as long as its key ("corvane_interval", length 16, start 17) falls into
        // the empty-string case rather than reading past the text.
        const char *value = start <= len ? line + start : "";
        if (k.num) {
            int32_t v = parse_int32(value);
            switch (k.r) {
            case R_NEG_ZERO:
                if (v < 0)
                    v = 0;
                break;
            // Example: "corvane_timeout=100" stores 500, while "corvane_timeout=4000" is kept as
            // it is.
            case R_MIN_500:
                if (v < 500)
                    v = 500;
                break;
            case R_MIN_1:
                if (v < 1)
                    v = 1;
                break;
            case R_NONE:
                break;
            }
            s->*k.num = v;
        } else {
            // The refusal log names the key by its dump name, so "corvane_field=" is logged as
            // "corvane_field".
            set_text(s->*k.text, value, k.dump ? k.dump : k.key);
        }
        // One line sets at most one field.
        return;
    }
}

int load_settings_file_into(agent_settings *s, const char *path, int nkeys) {
    if (!s || !path)
        return -1;
    // Returns -1 for a null argument or a file that cannot be opened, and 0 otherwise, even when
    // no line matched.
    std::ifstream in(path);
    if (!in)
        return -1;
    // Whole lines: the tail of a long line is never read as a line of its own.
    std::string line;
    while (std::getline(in, line)) {
        // For an empty line, line[0] is the string's terminating '\0', so the line goes on to
        // settings_apply_line and matches no key.
        if (line[0] == '#') {
            log_printf(1, "skip");
            continue;
        }
        settings_apply_line(s, line.c_str(), nkeys);
    }
    return 0;
}

int load_settings_file(const char *path) {
    return load_settings_file_into(&agent_cfg, path, agent_settings_keys);
}

int settings_parse_options(agent_settings *s, int argc, char **argv, const char *optstring, const char *version,
                           int nkeys) {
    // Resetting optind lets the options be parsed again within the same process.
    optind = 1;
    int c;
    // Options are applied in argv order. The lines of a -C file therefore replace options given
    // before it and are replaced by options given after it.
    while ((c = getopt(argc, argv, optstring)) != -1) {
        switch (c) {
        case 'c':
            set_text(s->cmd_file, optarg, "-c");
            break;
        case 'i':
            s->interval = parse_int32(optarg);
            break;
        case 't':
            s->waittime = parse_int32(optarg);
            break;
        case 'm':
            s->queuecount = parse_int32(optarg);
            // Same floor as R_MIN_1 for the file's queuecount key.
            if (s->queuecount < 1)
                s->queuecount = 1;
            break;
        case 'l':
            s->savelog = parse_int32(optarg);
            break;
        case 'd':
            s->output_kind = parse_int32(optarg);
            break;
        case 'p':
            set_text(s->snmpagent_iplist, optarg, "-p");
            break;
        case 'a':
            set_text(s->meta, optarg, "-a");
            break;
        case 'C':
            if (load_settings_file_into(s, optarg, nkeys) == 0)
                log_printf(1, " ok");
            break;
        case 'j':
            s->json_lines = 1;
            break;
        case 'v':
            printf("version: %s\n", version);
            fflush(stdout);
            // 1 tells the caller that only the version was asked for; -1 below means an option
            // outside optstring or one missing its argument.
            return 1;
        default:
            return -1;
        }
    }
    return 0;
}

void settings_dump(const agent_settings *s, int nkeys) {
    nkeys = clamp_keys(nkeys);
    log_printf(5, "=========================\n");
    for (int i = 0; i < nkeys; i++) {
        const key_def &k = kKeys[i];
        // Entries without a dump name, such as corvane_interid, are not shown.
        if (!k.dump)
            continue;
        if (k.num)
            log_printf(5, "%s:%d\n", k.dump, s->*k.num);
        else if (k.secret)
            log_printf(5, "%s:%s\n", k.dump, mask_credential(s->*k.text));
        else
            log_printf(5, "%s:%s\n", k.dump, s->*k.text);
    }
    log_printf(5, "=========================\n");
}
