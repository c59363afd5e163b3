// Node settings: command line, settings file, instance file names.
#pragma once
#include <string>

// One text setting holds at most this many characters.
enum { SETTING_TEXT_MAX = 255 };

struct node_settings {
    std::string address;
    std::string port;
    std::string clientid;
    std::string account;
    std::string passwd;
    std::string groupid;
    std::string dev_name;
    std::string pubtopic;
    std::string subtopic;
    std::string tls_version;
    int x509 = 0;
    int ssl_verify = 0;
    int instance = 0;  // "tolbrin_datatype", -d: 1 node id from the account, 4 second instance
    int groupmode = 0;
    int keepalive = 60;
    int m_value = 0;  // -m: accepted, nothing depends on it
    int l_value = 0;  // -l: accepted, nothing depends on it
};

// The process-wide record: filled at start-up, read-only afterwards.
extern node_settings settings;

// Reads a settings file into s; 0 after the whole file, -1 when the path is
// missing or cannot be opened. Logs " ok" on success.
int load_settings_file(node_settings &s, const char *path);

// Parses the command line into s in order; -c loads the file in place.
// Returns 0, or -1 on an option outside the option string.
int parse_options(node_settings &s, int argc, char **argv);

// Writes the settings (never the password) to the log target.
void log_settings(const node_settings &s);

// Sparkplug edge-node id: account when instance is 1, else clientid.
const std::string &node_id(const node_settings &s);

// Per-instance file names (second instance when instance is 4).
struct instance_files {
    const char *pid_file;
    const char *connected_flag;
    const char *connect_fail_flag;
    const char *tls_dir;
    const char *ca_file;
    const char *client_cert;
    const char *client_key;
};
const instance_files &instance_paths(const node_settings &s);

// Leading decimal number of a text (anything else reads as 0).
int read_number(const char *text);
