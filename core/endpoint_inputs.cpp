/*
 * Reads end-point definitions from JSON-lines and comma-separated files into a cmd_list, resolves
 * serial ports through the gateway's serial-bridge map, and reads and writes two-name link files
 * that set trigger and preload pointers. The JSON reader fills endpoint_slots per line and runs
 * endpoint_prepare with one com2ip_map shared by the whole file. It then filters by port and
 * appends through an endpoint_appender, so name look-ups stay indexed. The CSV reader builds the
 * write frame itself and links through the list's own look-ups. endpoint_list_prune then drops
 * nameless entries that follow the head.
 */
#include "core/endpoint_inputs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <json-c/json.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/endpoint_build.h"
#include "core/log.h"
#include "core/process_util.h"
#include "core/secret_mask.h"

namespace {
// Reads one line of at most cap-1 characters into buf (line end kept when
// it fits); the rest of a longer line is skipped. False at end of file.
bool read_line_cut(FILE *f, char *buf, size_t cap) {
    if (!fgets(buf, static_cast<int>(cap), f))
        return false;
    size_t len = strlen(buf);
    // fgets filling the buffer without a newline means the line went on. The rest, up to the next
    // newline, is read and dropped so the next call starts on a fresh line. Example: with cap 256,
    // a 300-character line keeps its first 255 characters.
    if (len == cap - 1 && buf[len - 1] != '\n') {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

void cut_line_end(char *s) {
    size_t len = strlen(s);
    while (len && (s[len - 1] == '\n' || s[len - 1] == '\r'))
        s[--len] = '\0';
}

// Fields split at commas; empty fields vanish, line ends cut from each.
std::vector<std::string> split_fields(const char *line) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = line;; p++) {
        if (*p == ',' || *p == '\0') {
            std::string f;
            for (char c : cur)
                if (c != '\n' && c != '\r')
                    f += c;
            // Dropping empty fields shifts every later field down, so a line with an empty field
            // has fewer fields and fails the 24-field check in endpoint_csv_load.
            if (!f.empty())
                out.push_back(f);
            cur.clear();
            if (*p == '\0')
                break;
        } else {
            cur += *p;
        }
    }
    return out;
}

// The port name stands in the line as a whole token: not followed by a
// digit, so "port1" does not match a line that names "port10".
bool names_port(const char *line, const char *serial) {
    size_t n = strlen(serial);
    // Example: for serial "port1" in "port10,port1", the first hit is followed by '0' and passed
    // over. The second is followed by the terminator, which is not a digit, and matches.
    for (const char *p = strstr(line, serial); p; p = strstr(p + 1, serial)) {
        char after = p[n];
        if (after < '0' || after > '9')
            return true;
        if (!*p)
            break;
    }
    return false;
}
} // namespace

void com2ip_map::load() {
    if (loaded)
        return;
    // Set before the file is opened, so a missing file is not retried and the map stays empty.
    loaded = true;
    lines.clear();
    if (FILE *f = fopen(COM2IP_CONF, "r")) {
        char line[ENDPOINT_TEXT_MAX + 1];
        while (read_line_cut(f, line, sizeof line)) {
            cut_line_end(line);
            if (!strstr(line, "tty"))
                lines.push_back(line);
        }
        fclose(f);
    }
}

int com2ip_map::lookup(const char *serial, char *ip_out, size_t ip_size, char *port_out, size_t port_size) {
    if (!serial || !ip_out || !port_out || ip_size == 0 || port_size == 0)
        return -1;
    load();
    // Every matching line overwrites port_out, so the last match wins. The port is the number from
    // the fourth character of the text before the first ':', or of the whole line when there is no
    // ':'. For example, "abc5020:x" gives 5020, and a text shorter than three characters gives 0.
    for (const std::string &l : lines) {
        if (!names_port(l.c_str(), serial))
            continue;
        std::string before = l.substr(0, l.find(':'));
        int port = before.size() >= 3 ? endpoint_number(before.c_str() + 3) : 0;
        snprintf(port_out, port_size, "%d", port);
    }
    if (!port_out[0])
        return -1;
    // The address is always the local one; only the port comes from the map.
    snprintf(ip_out, ip_size, "%s", "127.0.0.1");
    return 0;
}

int com2ip_lookup(const char *serial, char *ip_out, size_t ip_size, char *port_out, size_t port_size) {
    // A fresh map per call, so the file is read on every look-up.
    com2ip_map m;
    return m.lookup(serial, ip_out, ip_size, port_out, port_size);
}

int endpoint_json_load(const char *path, cmd_list list, int origin, int port_filter) {
    if (!list || !path || !path[0])
        return 0;
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    // Each of the 22 keys must be present: the first missing one ends that line. FIELDVALUE and
    // ALIAS are not read from this format.
    static const struct {
        const char *key;
        int slot; // -1: the name
    } keys[] = {
        {"fieldname", -1},        {"TYPE", SLOT_TYPE},         {"DEVICEID", SLOT_DEVICEID},
        {"FUNCCODE", SLOT_FUNCCODE}, {"ADDRSTART", SLOT_ADDRSTART}, {"DATALENGTH", SLOT_DATALENGTH},
        {"NODEID", SLOT_NODEID},  {"SERIAL", SLOT_SERIAL},     {"IP", SLOT_IP},
        {"PORT", SLOT_PORT},      {"OID", SLOT_OID},           {"CMMSTR_R", SLOT_CMMSTR_R},
        {"CMMSTR_W", SLOT_CMMSTR_W}, {"TRIGGER", SLOT_TRIGGER}, {"PRELOAD", SLOT_PRELOAD},
        {"VERIFY", SLOT_VERIFY},  {"THRESHOLD", SLOT_THRESHOLD}, {"DATATYPE", SLOT_DATATYPE},
        {"ENCODE", SLOT_ENCODE},  {"EXPR", SLOT_EXPR},         {"SUBSCRIBE", SLOT_SUBSCRIBE},
        {"POLL", SLOT_POLL},
    };
    endpoint_appender *app = endpoint_appender_new(list);
    // One map for the whole file, so the bridge file is read at most once however many serial
    // end-points the list has.
    com2ip_map map;
    int count = 0;
    char line[2560]; // longer lines are read in chunks
    // Each fgets chunk is parsed on its own. An object longer than 2559 characters, or one spread
    // over lines, fails as a format error and its pieces are skipped.
    while (fgets(line, sizeof line, f)) {
        printf("buffer:%s\n", mask_secrets(line).c_str()); // the communities are credentials
        fflush(stdout);
        if (line[0] == '[' || line[0] == ']')
            continue;
        json_object *obj = json_tokener_parse(line);
        if (!obj) {
            printf("format error\n");
            fflush(stdout);
            continue;
        }
        endpoint_slots slots;
        memset(&slots, 0, sizeof slots);
        char name[ENDPOINT_TEXT_MAX + 1] = {0};
        bool complete = true;
        for (const auto &k : keys) {
            json_object *v = nullptr;
            if (!json_object_object_get_ex(obj, k.key, &v) || !v) {
                printf("parse %s error\n", k.key);
                fflush(stdout);
                complete = false;
                break;
            }
            // json_object_get_string also gives the JSON text of non-string values, so numbers may
            // be written with or without quotes.
            const char *text = json_object_get_string(v);
            size_t n = text ? strlen(text) : 0;
            if (k.slot >= 0 ? !endpoint_slot_set(slots, k.slot, text) : n > ENDPOINT_TEXT_MAX) {
                // The line is refused whole: a cut text names another end-point.
                printf("%s too long(%zu), refused\n", k.key, n);
                fflush(stdout);
                complete = false;
                break;
            }
            // n is at most 255 here, so copying n+1 bytes fits the name buffer with its
            // terminator. An empty fieldname leaves name empty.
            if (k.slot < 0 && n)
                memcpy(name, text, n + 1);
        }
        json_object_put(obj);
        if (!complete)
            continue;
        count++;
        endpoint_frames fr;
        endpoint_prepare(slots, fr, &map);
        const char *serial = slots.text[SLOT_SERIAL];
        // The filter sees the TYPE code and serial as endpoint_prepare left them, so a META line
        // is judged by its forced "remote".
        if (!endpoint_filter_pass(fr.type, serial, port_filter))
            continue;
        log_printf(1, "#");
        endpoint_append(app, name, slots, fr, origin, false);
        // The links are made after the append, so a TRIGGER or PRELOAD can name the line's own
        // record; other targets must already be in the list.
        if (!endpoint_unset(slots.text[SLOT_TRIGGER]))
            endpoint_link_trigger(app, name, slots.text[SLOT_TRIGGER]);
        if (!endpoint_unset(slots.text[SLOT_PRELOAD]))
            endpoint_link_preload(app, name, serial, slots.text[SLOT_PRELOAD]);
    }
    endpoint_appender_free(app);
    fclose(f);
    return count;
}

int endpoint_csv_load(const char *path, cmd_list list) {
    if (!path || !list)
        return -1;
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    // Field index of each slot in a line; -1 not in the line.
    static const int field_slot[24] = {SLOT_TYPE,     SLOT_DEVICEID,  SLOT_FUNCCODE, SLOT_ADDRSTART,
                                       SLOT_DATALENGTH, -1 /* name */, SLOT_NODEID,   SLOT_SERIAL,
                                       SLOT_IP,       SLOT_PORT,      SLOT_OID,      -2,
                                       -2,            SLOT_TRIGGER,   SLOT_PRELOAD,  SLOT_VERIFY,
                                       SLOT_THRESHOLD, SLOT_DATATYPE, SLOT_ENCODE,   SLOT_EXPR,
                                       SLOT_SUBSCRIBE, SLOT_POLL,     SLOT_FIELDVALUE, -2};
    char line[ENDPOINT_TEXT_MAX + 1];
    // Lines longer than 255 characters lose their tail here and then usually fail the 24-field
    // check.
    while (read_line_cut(f, line, sizeof line)) {
        if (line[0] == '#') {
            log_printf(5, "skip\n");
            continue;
        }
        std::vector<std::string> fields = split_fields(line);
        // In field_slot, -1 marks the name and -2 a field that is dropped.
        if (fields.size() != 24)
            continue;
        endpoint_slots s;
        memset(&s, 0, sizeof s);
        std::string name;
        for (int i = 0; i < 24; i++) {
            if (field_slot[i] == -1)
                name = fields[i];
            else if (field_slot[i] >= 0)
                endpoint_slot_set(s, field_slot[i], fields[i].c_str());
        }
        endpoint_frames fr;
        memset(&fr, 0, sizeof fr);
        const char *tn = s.text[SLOT_TYPE];
        if (strcmp(tn, "RTU") == 0 || strcmp(tn, "ASCII") == 0 || strcmp(tn, "TCP") == 0) {
            // Runs without a map, so each serial end-point rereads the bridge file. The write
            // frame is then rebuilt from the read code: 1 writes with 5, 3 with 6, and any other
            // code has no write.
            endpoint_prepare(s, fr);
            // This format knows only the single writes of codes 1 and 3.
            int fc = endpoint_number(s.text[SLOT_FUNCCODE]);
            fr.has_write = fc == 1 || fc == 3;
            fr.write = fr.read;
            endpoint_set_funccode(fr.write, fr.type, fc == 1 ? 5 : 6);
        } else if (strcmp(tn, "CUST") == 0) {
            // This branch and the two after it skip endpoint_prepare. They keep zeroed frames and
            // get no META or bridge handling, and an unknown name is stored as RAW.
            fr.type = TYPE_CUST;
        } else if (strcmp(tn, "SNMP") == 0) {
            fr.type = TYPE_SNMP;
        } else {
            fr.type = TYPE_RAW;
        }
        // The mask is always -1 and both communities are "public" in this format, whatever
        // endpoint_prepare computed.
        fr.mask = -1;
        const char *fv = s.text[SLOT_FIELDVALUE];
        cmd_list_add(list, &fr.read, fr.has_write ? &fr.write : nullptr, name.c_str(), s.text[SLOT_NODEID],
                     fr.type, s.text[SLOT_SERIAL], s.text[SLOT_IP], endpoint_number(s.text[SLOT_PORT]),
                     s.text[SLOT_OID], endpoint_number(s.text[SLOT_ADDRSTART]),
                     endpoint_number(s.text[SLOT_DATALENGTH]), endpoint_number(s.text[SLOT_VERIFY]),
                     endpoint_number(s.text[SLOT_THRESHOLD]), endpoint_number(s.text[SLOT_DATATYPE]),
                     endpoint_number(s.text[SLOT_ENCODE]), s.text[SLOT_EXPR], -1, s.text[SLOT_SUBSCRIBE],
                     s.text[SLOT_POLL], fv, "public", "public", ORIGIN_MAIN);
        if (!endpoint_unset(s.text[SLOT_TRIGGER]))
            link_trigger(list, name.c_str(), s.text[SLOT_TRIGGER]);
        if (!endpoint_unset(s.text[SLOT_PRELOAD]))
            link_preload(list, name.c_str(), s.text[SLOT_PRELOAD]);
    }
    fclose(f);
    return -1;
}

int link_file_append(const char *path, const char *first, const char *second) {
    if (!path || !first || !second)
        return -1;
    struct stat st;
    // stat before open decides the separator: when the file already exists, a newline goes before
    // the pair, so entries never end with a newline. Example: "a","b" writes "\na,b" to an
    // existing file and "a,b" when stat fails.
    bool existed = stat(path, &st) == 0;
    int fd = open_nofollow(path, O_APPEND);
    if (fd < 0)
        return -1;
    std::string text = existed ? "\n" : "";
    text += first;
    text += ',';
    text += second;
    ssize_t w = write(fd, text.data(), text.size());
    int rc = close(fd);
    // Returns 0 only when one write call wrote every byte and close succeeded.
    return (w == static_cast<ssize_t>(text.size()) && rc == 0) ? 0 : -1;
}

int preload_file_append(const char *first, const char *second) {
    return link_file_append("/tmp/iotpreload.conf", first, second);
}

namespace {
// First two comma-separated fields of a link-file line.
bool two_names(const char *line, std::string &a, std::string &b) {
    std::vector<std::string> f = split_fields(line);
    if (f.size() < 2)
        return false;
    a = f[0];
    b = f[1];
    // split_fields has already dropped empty fields, so "a,,b" yields a and b.
    return !a.empty() && !b.empty();
}
} // namespace

namespace {
// Reads a link file line by line: "#" lines trace "skip", others trace
// their text with trace_fmt and hand their two names to use.
template <class F> int for_each_link_line(const char *path, cmd_list list, const char *trace_fmt, F use) {
    if (!path || !list)
        return -1;
    FILE *f = fopen(path, "r");
    if (!f)
        return -1;
    char line[ENDPOINT_TEXT_MAX + 1];
    while (read_line_cut(f, line, sizeof line)) {
        if (line[0] == '#') {
            log_printf(5, "skip\n");
            continue;
        }
        log_printf(5, trace_fmt, line);
        std::string first, second;
        if (two_names(line, first, second))
            use(first, second);
    }
    fclose(f);
    return 0;
}
} // namespace

int trigger_file_load(const char *path, cmd_list list) {
    return for_each_link_line(path, list, "trigger read: %s\n", [list](const std::string &src, const std::string &dst) {
        // When the look-up for src with "on" finds an entry, its trigger goes to the entry found
        // for dst with "off", or failing that for dst with "on".
        cmd_entry *s_on = cmd_list_find_subscribe(list, src.c_str(), "on");
        cmd_entry *t = s_on ? cmd_list_find_subscribe(list, dst.c_str(), "off") : nullptr;
        if (s_on && !t)
            t = cmd_list_find_subscribe(list, dst.c_str(), "on");
        if (s_on && t) {
            s_on->trigger = t;
            log_printf(5, "src:%s(%s) trigger:%s(%s)\n", s_on->fieldname, s_on->subscribe, t->fieldname,
                       t->subscribe);
            return;
        }
        // Otherwise, when src has an "off" entry of type CUST and dst has an "off" entry, src's
        // cust command is set to dst's name and no trigger pointer changes.
        cmd_entry *t_off = cmd_list_find_subscribe(list, dst.c_str(), "off");
        cmd_entry *s_off = cmd_list_find_subscribe(list, src.c_str(), "off");
        if (t_off && s_off && s_off->type == TYPE_CUST) {
            set_cust_cmd(s_off, t_off->fieldname);
            log_printf(5, "src:%s(%s) trigger:%s\n", s_off->fieldname, s_off->subscribe,
                       s_off->cust_cmd ? s_off->cust_cmd : "");
        }
    });
}

int preload_file_load(const char *path, cmd_list list) {
    return for_each_link_line(path, list, "read: %s\n", [list](const std::string &child, const std::string &parent) {
        cmd_entry *c = cmd_list_find(list, child.c_str());
        cmd_entry *p = cmd_list_find(list, parent.c_str());
        // The first name gets a preload pointer to the second; a line naming an unknown entry
        // changes nothing.
        if (c && p)
            c->preload = p;
    });
}

int endpoint_list_prune(cmd_list list) {
    if (!list)
        return -1;
    int removed = 0;
    cmd_entry *prev = list;
    // The head itself is never tested. After a removal prev stays put, so the entry that moved up
    // is checked next.
    while (prev && prev->next) {
        cmd_entry *e = prev->next;
        if (e->fieldname && e->fieldname[0]) {
            prev = e;
            continue;
        }
        cmd_list_remove(list, e);
        free(e);
        removed++;
    }
    return removed;
}
