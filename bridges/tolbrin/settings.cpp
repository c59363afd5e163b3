/*
 * Fills a node_settings record from the command line and from a settings file. parse_options walks
 * the arguments with getopt, and its -c option calls load_settings_file at that point, so options
 * before -c can be overwritten by the file and options after it overwrite the file. Each file line
 * goes through a key table to a text or number member. Text values pass set_text, which refuses an
 * over-long value and keeps the old one. node_id and instance_paths then choose names from the
 * finished record by its instance value.
 */
#include "bridges/tolbrin/settings.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "bridges/tolbrin/nodelog.h"
#include "core/queue_contract.h"

node_settings settings;

namespace {

// A value too long for its setting is refused whole: cut, it would name
// another host, account or topic. The setting keeps what it had.
void set_text(std::string &field, std::string value, const char *what)
{
    if (value.size() > SETTING_TEXT_MAX) {
        log_target("%s too long(%zu), refused\n", what, value.size());
        return;
    }
    field = std::move(value);
}

// Only one member pointer of an entry is used, picked by k; the other one is null.
enum class kind { text, number };
struct key_def {
    const char *key;
    kind k;
    std::string node_settings::*text;
    int node_settings::*number;
};

// The search order matters for the substring rule.
const key_def keys[] = {
    {"tolbrin_address", kind::text, &node_settings::address, nullptr},
    {"tolbrin_port", kind::text, &node_settings::port, nullptr},
    {"tolbrin_groupid", kind::text, &node_settings::groupid, nullptr},
    {"tolbrin_clientid", kind::text, &node_settings::clientid, nullptr},
    {"tolbrin_account", kind::text, &node_settings::account, nullptr},
    {"tolbrin_passwd", kind::text, &node_settings::passwd, nullptr},
    {"dev_name", kind::text, &node_settings::dev_name, nullptr},
    {"tolbrin_pubtopic", kind::text, &node_settings::pubtopic, nullptr},
    {"tolbrin_subtopic", kind::text, &node_settings::subtopic, nullptr},
    {"tolbrin_x509", kind::number, nullptr, &node_settings::x509},
    {"tolbrin_ssl_verify", kind::number, nullptr, &node_settings::ssl_verify},
    {"tolbrin_tls_version", kind::text, &node_settings::tls_version, nullptr},
    {"tolbrin_datatype", kind::number, nullptr, &node_settings::instance},
    {"tolbrin_groupmode", kind::number, nullptr, &node_settings::groupmode},
};

const key_def *match_key(const char *line)
{
    // A key that begins the line decides; a key found elsewhere in the line
    // (for instance inside another key's value) only when none begins it.
    for (const key_def &d : keys)
        if (strncmp(line, d.key, strlen(d.key)) == 0)
            return &d;
    // In this second pass the first key in table order that occurs anywhere in the line wins, so
    // the order of the keys table decides between two keys found in one line.
    for (const key_def &d : keys)
        if (strstr(line, d.key))
            return &d;
    return nullptr;
}

void apply_line(node_settings &s, const char *line)
{
    if (line[0] == '#') {
        log_target("skip\n");
        return;
    }
    const key_def *d = match_key(line);
    if (!d)
        return;
    size_t len = strlen(line);
    // Skips the key and one separator character, whatever it is: "tolbrin_port=1883" gives at 13
    // and the value "1883". The offset counts from the start of the line, also for a key found
    // further in by the second pass.
    size_t at = strlen(d->key) + 1;
    // A line that is exactly the key has at one past its length, and its value reads as the empty
    // string.
    const char *value = at <= len ? line + at : "";
    if (d->k == kind::number) {
        s.*(d->number) = read_number(value);
        return;
    }
    std::string text(value);
    // getline has already removed the '\n', so this mostly drops the '\r' of CRLF files. A value
    // of a single character is kept as it is.
    while (text.size() > 1 && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    set_text(s.*(d->text), std::move(text), d->key);
}

}  // namespace

int read_number(const char *text)
{
    // Leading blanks and a sign are accepted and the first non-digit ends the number: "12abc"
    // gives 12 and "abc" gives 0.
    return static_cast<int>(strtol(text, nullptr, 10));
}

int load_settings_file(node_settings &s, const char *path)
{
    // A null or empty path fails before any open and logs nothing.
    if (!path || !*path)
        return -1;
    std::ifstream in(path);
    if (!in)
        return -1;
    // Whole lines: the tail of a long line is never read as a line of its own.
    std::string line;
    // Lines apply in file order, so a later line for the same key overwrites an earlier one,
    // except a refused text, which keeps the earlier value.
    while (std::getline(in, line))
        apply_line(s, line.c_str());
    log_target(" ok");
    return 0;
}

int parse_options(node_settings &s, int argc, char **argv)
{
    // Resets getopt's scan position so that a second call parses from the first argument again.
    optind = 1;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "a:t:i:u:p:c:m:l:g:k:d:")) != -1) {
        switch (c) {
        case 'a': set_text(s.address, optarg, "-a"); break;
        case 't': set_text(s.port, optarg, "-t"); break;
        case 'i': set_text(s.clientid, optarg, "-i"); break;
        case 'u': set_text(s.account, optarg, "-u"); break;
        case 'p': set_text(s.passwd, optarg, "-p"); break;
        case 'g': set_text(s.groupid, optarg, "-g"); break;
        // The result of the load is ignored: an unreadable file leaves the settings as they were
        // and parsing goes on.
        case 'c': load_settings_file(s, optarg); break;
        case 'k': s.keepalive = read_number(optarg); break;
        case 'd': s.instance = read_number(optarg); break;
        case 'm': {
            int m = read_number(optarg);
            // Values below 1, a non-number (0) included, are raised to 1.
            s.m_value = m < 1 ? 1 : m;
            break;
        }
        case 'l': s.l_value = read_number(optarg); break;
        // An unknown option or a missing argument ends parsing at once; options already parsed
        // stay in s.
        default: return -1;
        }
    }
    return 0;
}

void log_settings(const node_settings &s)
{
    log_target("tolbrin_address:%s\n", s.address.c_str());
    log_target("tolbrin_port:%s\n", s.port.c_str());
    log_target("tolbrin_groupid:%s\n", s.groupid.c_str());
    log_target("tolbrin_clientid:%s\n", s.clientid.c_str());
    log_target("tolbrin_account:%s\n", s.account.c_str());
    log_target("tolbrin_pubtopic:%s\n", s.pubtopic.c_str());
    log_target("tolbrin_subtopic:%s\n", s.subtopic.c_str());
    log_target("tolbrin_datatype:%d\n", s.instance);
    log_target("tolbrin_ssl_verify:%d\n", s.ssl_verify);
    log_target("tolbrin_tls_version:%s\n", s.tls_version.c_str());
}

const std::string &node_id(const node_settings &s)
{
    // The reference points into s and stays valid only as long as s does.
    return s.instance == 1 ? s.account : s.clientid;
}

const instance_files &instance_paths(const node_settings &s)
{
    // Function-local statics are built once, so the returned reference stays valid for the whole
    // process.
    static const instance_files first = {
        PIDFILE_TOLBRIN,
        "/tmp/.tolbrin_connected",
        "/tmp/.tolbrin_connect_fail",
        "/tmp/certs-keys/tolbrin",
        "/tmp/certs-keys/tolbrin/ca.crt",
        "/tmp/certs-keys/tolbrin/client.crt",
        "/tmp/certs-keys/tolbrin/client.key",
    };
    static const instance_files second = {
        PIDFILE_TOLBRINIG,
        "/tmp/.tolbrinig_connected",
        "/tmp/.tolbrinig_connect_fail",
        "/tmp/certs-keys/tolbrinig",
        "/tmp/certs-keys/tolbrinig/ca.crt",
        "/tmp/certs-keys/tolbrinig/client.crt",
        "/tmp/certs-keys/tolbrinig/client.key",
    };
    // Only 4 selects the second set; every other value, 0 and 1 included, gets the first.
    return s.instance == 4 ? second : first;
}
