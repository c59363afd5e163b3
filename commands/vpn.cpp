#include "commands/vpn.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "commands/handlers.h"
#include "commands/vpn_ids.h"
#include "core/dumps.h"
#include "core/log.h"
#include "core/secret_mask.h"
#include "core/spawn.h"

namespace {

using args = std::vector<std::string>;

bool same(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

std::string cmdline_text(const args &argv) {
    std::string s;
    for (const std::string &a : argv) {
        if (!s.empty())
            s += ' ';
        s += mask_url_userinfo(a);
    }
    return s;
}

int run_tool(const args &argv, int timeout_ms = VPN_TOOL_TIMEOUT_MS) { return spawn_wait(argv, timeout_ms); }

// Runs argv and logs its command line afterwards.
int run_logged(const args &argv, int timeout_ms = VPN_TOOL_TIMEOUT_MS) {
    int rc = run_tool(argv, timeout_ms);
    log_printf(5, "%s\n", cmdline_text(argv).c_str());
    return rc;
}

bool plain_name(const char *s) {
    return s && s[0] && !strchr(s, '/') && strcmp(s, ".") != 0 && strcmp(s, "..") != 0;
}

bool web_url(const char *s) {
    return s && (strncmp(s, "http://", 7) == 0 || strncmp(s, "https://", 8) == 0);
}

// A flag file that is a regular file of our own: an existing one is kept,
// anything else at the path (a planted link) is replaced, never followed.
int flag_create(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (S_ISREG(st.st_mode))
            return 0;
        if (unlink(path) != 0)
            return -1;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

int flag_remove(const char *path) { return unlink(path) == 0 || errno == ENOENT ? 0 : -1; }

// Removes a folder and everything in it; links in it are removed, never
// followed. 0 when the folder is gone.
int remove_tree(const std::string &dir) {
    nftw(
        dir.c_str(),
        [](const char *path, const struct stat *, int kind, struct FTW *) {
            if (kind == FTW_DP)
                rmdir(path);
            else
                unlink(path);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
    struct stat st;
    const bool gone = lstat(dir.c_str(), &st) != 0;
    log_printf(5, "remove %s\n", dir.c_str());
    return gone ? 0 : -1;
}

// Why a bundle is refused before any of it is unpacked (tar would skip a
// member that climbs out of the folder and fail, hiding the reason); empty
// when it may be unpacked.
std::string bundle_refusal(const std::string &archive) {
    std::string why;
    int rc = spawn_lines({"/bin/tar", "-tzf", archive}, [&why](const std::string &name) {
        if (why.empty() && ("/" + name + "/").find("/../") != std::string::npos)
            why = "member " + name + " climbs out of the folder";
    }, false, VPN_TOOL_TIMEOUT_MS);
    if (why.empty() && rc != 0)
        why = "not a readable archive(" + std::to_string(rc) + ")";
    return why;
}

// Replaces path with text through a temporary file and a rename.
int replace_file(const char *path, const char *text) {
    dump_file d;
    if (!dump_open(d, path, 0))
        return -1;
    fputs(text, d.f);
    return dump_close(d);
}

using action = std::function<void(const std::vector<std::string> &)>;

// A command's members, read in this order; the action gets their texts.
struct vpn_command {
    const char *id;
    std::vector<const char *> members;
    int stored; // member whose text the end-point keeps; -1: empty text
    action run;
};

const std::vector<vpn_command> &vpn_commands() {
    static const std::vector<vpn_command> table = {
        {VPN_REGISTER,
         {"url", "clientid", "apikey", "user", "passwd", "pubtopic", "subtopic"},
         -1,
         [](const std::vector<std::string> &v) {
             do_vpn_cmd_register(v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(), v[4].c_str(),
                                 v[5].c_str(), v[6].c_str());
         }},
        {VPN_GETKEY,
         {"commname", "url", "filename", "confname"},
         0,
         [](const std::vector<std::string> &v) {
             do_vpn_cmd_getkey(v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str());
         }},
        {VPN_DISCONNECT, {"commname"}, 0,
         [](const std::vector<std::string> &v) { do_vpn_cmd_disconnect(v[0].c_str()); }},
        {VPN_CONNECT, {"commname"}, 0,
         [](const std::vector<std::string> &v) { do_vpn_cmd_connect(v[0].c_str()); }},
        {VPN_DISCONNECTED, {"commname"}, 0,
         [](const std::vector<std::string> &v) { do_vpn_cmd_disconnect_stat(v[0].c_str()); }},
        {VPN_CONNECTED, {"commname"}, 0,
         [](const std::vector<std::string> &v) { do_vpn_cmd_connect_stat(v[0].c_str()); }},
        {VPN_BIND_READY, {"value"}, 0,
         [](const std::vector<std::string> &v) { do_vpn_cmd_bind_ready(v[0].c_str()); }},
        {VPN_BIND_INFO, {"value"}, 0,
         [](const std::vector<std::string> &v) { do_vpn_cmd_bind_info(v[0].c_str()); }},
        {VPN_PARAMETER,
         {"cli_en", "cli_serverip", "cli_port", "cli_iface", "cli_proto", "cli_cipher", "cli_zo"},
         -1,
         [](const std::vector<std::string> &v) {
             do_vpn_cmd_parameter(v[0].c_str(), v[1].c_str(), v[2].c_str(), v[3].c_str(), v[4].c_str(),
                                  v[5].c_str(), v[6].c_str());
         }},
    };
    return table;
}

// A member's value as text (numbers as their text); false (logged) when
// absent, null, or longer than a command text may be: cutting a URL or a
// password would act on another value.
bool member(json_object *cmd, const char *key, std::string &out) {
    json_object *v;
    if (!json_object_object_get_ex(cmd, key, &v) || !v) {
        log_printf(3, "parse %s error", key);
        return false;
    }
    const char *s = json_object_get_string(v);
    out = s ? s : "";
    if (out.size() > CMD_TEXT_MAX) {
        log_printf(3, "%s too long\n", key);
        return false;
    }
    return true;
}

// The commname text is required but not used.
int remote_access(const char *commname, const char *name, const char *verb) {
    if (!commname)
        return -1;
    log_printf(5, "%s", name);
    return run_tool({VPN_OSTRAV, verb, "remoteaccess"});
}

// The pairing is settled either way: the in-progress flags go.
int pairing_state(const char *commname, const char *name, bool connected) {
    if (!commname)
        return -1;
    log_printf(5, "%s", name);
    if (connected)
        flag_create(PAIR_CONNECTED);
    else
        flag_remove(PAIR_CONNECTED);
    flag_remove(PAIR_CONNECTING);
    return flag_remove(PAIR_DISCONNECTING);
}

} // namespace

cmd_entry *cmd_vpn_dispatch(cmd_list list, json_object *cmd, const char *id) {
    if (!list || !cmd || !id || json_object_get_type(cmd) != json_type_object)
        return nullptr;
    for (const vpn_command &c : vpn_commands()) {
        if (!same(c.id, id))
            continue;
        std::vector<std::string> texts(c.members.size());
        for (size_t i = 0; i < c.members.size(); i++)
            if (!member(cmd, c.members[i], texts[i]))
                return nullptr;
        c.run(texts);
        cmd_entry *e = cmd_list_find(list, id);
        if (!e)
            return nullptr;
        set_query_value(e, c.stored < 0 ? "" : texts[static_cast<size_t>(c.stored)].c_str());
        e->query_count++;
        e->alive = 1;
        if (e->trigger)
            set_fieldvalue(e->trigger, "OK");
        return e;
    }
    return nullptr;
}

void do_vpn_cmd_register(const char *url, const char *clientid, const char *, const char *user, const char *passwd,
                         const char *pubtopic, const char *subtopic) {
    const struct {
        const char *key;
        const char *value;
    } keys[] = {{"corvane_address", url},    {"corvane_clientid", clientid}, {"corvane_usr", user},
                {"corvane_passwd", passwd},  {"corvane_pubtopic", pubtopic}, {"corvane_subtopic", subtopic}};
    // Nothing is logged here: the values include the password.
    for (const auto &k : keys)
        if (k.value)
            run_tool({VPN_RANVEL, "set", "system", k.key, k.value});
    run_tool({VPN_SYS_SERVICE, "restart"});
}

int do_vpn_cmd_getkey(const char *commname, const char *url, const char *filename, const char *confname) {
    if (!commname || !url || !filename || !confname)
        return -1;
    if (!plain_name(filename) || !plain_name(confname)) {
        log_printf(3, "getkey: file name refused\n");
        return -1;
    }
    if (!web_url(url)) {
        log_printf(3, "getkey: url refused\n");
        return -1;
    }
    log_printf(5, "do_vpn_cmd_getkey");

    // Everything of the run stays in a folder of its own: a bundle cannot
    // put files beside the agent's flag files in /tmp, and a failed
    // download leaves nothing that a later run could take for the bundle.
    std::string folder = "/tmp/.vpn_bundle.XXXXXX";
    if (!mkdtemp(&folder[0])) {
        log_printf(3, "getkey: no work folder(%d)\n", errno);
        return -1;
    }
    const std::string archive = folder + "/" + filename;
    const std::string unpacked = folder + "/unpacked";
    const std::string conf = unpacked + "/" + confname;

    int rc = run_logged({VPN_WGET, "-q", "-T", "20", "-t", "2", "-O", archive, "--", url}, VPN_FETCH_TIMEOUT_MS);
    struct stat st;
    if (rc != 0 || stat(archive.c_str(), &st) != 0 || st.st_size == 0) {
        log_printf(3, "getkey: download failed(%d)\n", rc);
        remove_tree(folder);
        return -1;
    }
    // Only the configuration the command names is installed, and only
    // when the bundle holds it as a regular file (never a link).
    if (mkdir(unpacked.c_str(), 0700) != 0) {
        log_printf(3, "getkey: no work folder(%d)\n", errno);
        remove_tree(folder);
        return -1;
    }
    const std::string refused = bundle_refusal(archive);
    if (!refused.empty()) {
        log_printf(3, "getkey: bundle refused, %s\n", refused.c_str());
        remove_tree(folder);
        return -1;
    }
    rc = run_logged({"/bin/tar", "-xzf", archive, "-C", unpacked, "--no-same-owner", "--no-same-permissions"});
    if (rc != 0 || lstat(conf.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        log_printf(3, "getkey: no %s in the bundle(%d)\n", confname, rc);
        remove_tree(folder);
        return -1;
    }
    run_logged({"/bin/mkdir", "-p", VPN_CONF_DIR});
    run_logged({"/bin/cp", "-f", conf, VPN_CONF_SAVED});
    run_logged({"/bin/mv", "-f", conf, VPN_CONF_LIVE});
    return remove_tree(folder);
}

int do_vpn_cmd_disconnect(const char *commname) {
    return remote_access(commname, "do_vpn_cmd_disconnect", "stop");
}

int do_vpn_cmd_connect(const char *commname) { return remote_access(commname, "do_vpn_cmd_connect", "start"); }

int do_vpn_cmd_parameter(const char *cli_en, const char *cli_serverip, const char *cli_port, const char *cli_iface,
                         const char *cli_proto, const char *cli_cipher, const char *cli_zo) {
    const struct {
        const char *key;
        const char *value;
    } keys[] = {{"openvpn_cli_en", cli_en},       {"openvpn_server_ip", cli_serverip},
                {"openvpn_cli_port", cli_port},   {"openvpn_cli_iface", cli_iface},
                {"openvpn_cli_proto", cli_proto}, {"openvpn_cli_cipher", cli_cipher},
                {"openvpn_cli_lzo", cli_zo}};
    for (const auto &k : keys)
        if (k.value)
            run_logged({VPN_RANVEL, "set", "network", k.key, k.value});
    run_tool({VPN_OSTRAV, "renewconf", "client"});
    return run_logged({VPN_OSTRAV, same(cli_en, "on") ? "restart" : "stop", "client"});
}

int do_vpn_cmd_disconnect_stat(const char *commname) {
    return pairing_state(commname, "do_vpn_cmd_disconnect_stat", false);
}

int do_vpn_cmd_connect_stat(const char *commname) {
    return pairing_state(commname, "do_vpn_cmd_connect_stat", true);
}

int do_vpn_cmd_bind_ready(const char *value) {
    if (!value)
        return -1;
    log_printf(5, "do_vpn_cmd_bind_ready");
    return same(value, "true") ? flag_create(BIND_READY) : flag_remove(BIND_READY);
}

int do_vpn_cmd_bind_info(const char *value) {
    if (!value)
        return -1;
    log_printf(5, "do_vpn_cmd_bind_info");
    replace_file(BIND_INFO, value);
    return -1;
}

int is_vpn_reply(const char *id) {
    for (const char *r : vpn_request_ids)
        if (id && std::string(id) == std::string(r) + "_res")
            return 0;
    return -1;
}

int is_status_id(const char *id) {
    for (const char *s : vpn_status_ids)
        if (same(id, s))
            return 0;
    return -1;
}
