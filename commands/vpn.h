// VPN registration and pairing: the nine "Command_VPN_" commands, their
// actions through the gateway's tools, and the reply/status id tests.
#pragma once
#include "core/cmd_entry.h"

struct json_object;

// Tools and files the actions use.
#define VPN_RANVEL "/usr/sbin/ranvel"
#define VPN_SYS_SERVICE "/usr/sbin/sys_corvane"
#define VPN_OSTRAV "/usr/sbin/ostrav"
#define VPN_WGET "/usr/bin/wget"
#define VPN_CONF_DIR "/mnt/config/config/norvista"
#define VPN_CONF_SAVED VPN_CONF_DIR "/openvpn_client.conf"
#define VPN_CONF_LIVE "/etc/openvpn/openvpn_client.conf"
#define PAIR_CONNECTED "/tmp/.pair_connected"
#define PAIR_CONNECTING "/tmp/.pair_connecting"
#define PAIR_DISCONNECTING "/tmp/.pair_disconnecting"
#define BIND_READY "/tmp/.zv_bind_ready"
#define BIND_INFO "/tmp/.zv_bind_info"

// Time bounds: the receiver holds a poll mutex while an action runs.
enum { VPN_TOOL_TIMEOUT_MS = 30000, VPN_FETCH_TIMEOUT_MS = 120000 };

// (cmd_vpn_dispatch is declared in commands/handlers.h.)

// Secrets ("passwd", "apikey") are never logged; "apikey" is stored nowhere.
void do_vpn_cmd_register(const char *url, const char *clientid, const char *apikey, const char *user,
                         const char *passwd, const char *pubtopic, const char *subtopic);
// Downloads the bundle at url (http or https only) into a temporary file,
// and only when that worked and gave a non-empty file unpacks it in /tmp
// as filename and installs confname from it. filename and confname must be
// plain, non-empty file names. Status of the last step, or -1.
int do_vpn_cmd_getkey(const char *commname, const char *url, const char *filename, const char *confname);
int do_vpn_cmd_disconnect(const char *commname);
int do_vpn_cmd_connect(const char *commname);
int do_vpn_cmd_parameter(const char *cli_en, const char *cli_serverip, const char *cli_port, const char *cli_iface,
                         const char *cli_proto, const char *cli_cipher, const char *cli_zo);
int do_vpn_cmd_disconnect_stat(const char *commname);
int do_vpn_cmd_connect_stat(const char *commname);
int do_vpn_cmd_bind_ready(const char *value);
// Replaces the bind-information file; gives -1 in every case.
int do_vpn_cmd_bind_info(const char *value);

// 0 for a VPN reply id / a status id, else -1 (whole id compared).
int is_vpn_reply(const char *id);
int is_status_id(const char *id);
