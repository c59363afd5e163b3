// VPN commands through the dispatch, against the gateway-tool stand-ins
// (under /usr/sbin in the sandbox, each recording its calls), and the
// flag files they keep. The bundle download is covered by the system test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/dispatch.h"
#include "commands/handlers.h"
#include "commands/vpn.h"
#include "tests/unit/test_util.h"

namespace {

using call = std::vector<std::string>;
using calls = std::vector<call>;

// What a stand-in was asked, one argument list per call.
calls recorded(const char *tool) {
    calls out;
    std::string text = slurp(std::string("/tmp/.platform/") + tool + ".calls");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        json_object *a = json_tokener_parse(line.c_str());
        call c;
        for (size_t i = 0; a && i < json_object_array_length(a); i++)
            c.push_back(json_object_get_string(json_object_array_get_idx(a, i)));
        json_object_put(a);
        out.push_back(c);
    }
    return out;
}

bool exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

bool regular(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

class Vpn : public ::testing::Test {
  public:
    void SetUp() override {
        for (const char *p : {"/tmp/.platform/ranvel.calls", "/tmp/.platform/ostrav.calls",
                              "/tmp/.platform/sys_corvane.calls", PAIR_CONNECTED, PAIR_CONNECTING,
                              PAIR_DISCONNECTING, BIND_READY, BIND_INFO, "/tmp/victim"})
            unlink(p);
        list = cmd_list_new();
    }
    void TearDown() override { cmd_list_free(list); }
    cmd_entry *run(const std::string &text) { return command_dispatch(list, text.c_str()); }
    cmd_entry *add(const char *name) {
        frame_block q;
        memset(&q, 0, sizeof q);
        return cmd_list_add(list, &q, nullptr, name, "none", TYPE_VPN, "remote", "127.0.0.1", 0, "none", 0, 1, 0,
                            0, 1, 255, "1.0", -1, "on", "off", nullptr, "public", "public", 0);
    }
    cmd_list list = nullptr;
};

TEST(VpnIds, Classifiers) {
    struct Case {
        const char *id;
        int command, reply, status;
    };
    const Case cases[] = {
        {"Command_VPN_Register", 0, -1, -1},     {"Command_VPN_Getkey", 0, -1, -1},
        {"Command_VPN_Disconnect", 0, -1, -1},   {"Command_VPN_Connect", 0, -1, -1},
        {"Command_VPN_Disconnected", 0, -1, -1}, {"Command_VPN_Connected", 0, -1, -1},
        {"Command_VPN_BindReady", 0, -1, -1},    {"Command_VPN_BindInfo", 0, -1, -1},
        {"Command_VPN_Parameter", 0, -1, -1},    {"Command_VPN_Register_res", -1, 0, -1},
        {"Command_VPN_Getkey_res", -1, 0, -1},   {"Command_VPN_Disconnect_res", -1, 0, -1},
        {"Command_VPN_Connect_res", -1, 0, -1},  {"Command_VPN_Parameter_res", -1, 0, -1},
        {"Command_mach_wanip", -1, -1, 0},       {"Command_mach_lanip", -1, -1, 0},
        {"Alert_VPN_Connected", -1, -1, 0},      {"Alert_VPN_RequestConn", -1, -1, 0},
        {"Alert_VPN_RequestDis", -1, -1, 0},     {"Command_VPN_BindInfo_res", -1, -1, -1},
        {"Command_VPN_Connec", -1, -1, -1},      {"command_vpn_connect", -1, -1, -1},
        {"Alert_VPN_Connected ", -1, -1, -1},    {"", -1, -1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_vpn_command(c.id), c.command) << c.id;
        EXPECT_EQ(is_vpn_reply(c.id), c.reply) << c.id;
        EXPECT_EQ(is_status_id(c.id), c.status) << c.id;
    }
    EXPECT_EQ(is_vpn_reply(nullptr), -1);
    EXPECT_EQ(is_status_id(nullptr), -1);
}

TEST_F(Vpn, RegisterSetsSystemKeysAndRestartsTheServiceWithoutLoggingSecrets) {
    LogCapture log(9);
    const std::string hostile = R"(p\"w $(id) `id` ;rm -rf /)";
    EXPECT_EQ(run(R"({"id":"Command_VPN_Register","url":"mqtt.example:8883","clientid":"gw-7","apikey":"K3Y-S3CRET",)"
                  R"("user":"op","passwd":")" + hostile + R"(","pubtopic":"up/7","subtopic":"down/7"})"),
              nullptr);
    const std::string passwd = R"(p"w $(id) `id` ;rm -rf /)";
    EXPECT_EQ(recorded("ranvel"), (calls{{"set", "system", "corvane_address", "mqtt.example:8883"},
                                         {"set", "system", "corvane_clientid", "gw-7"},
                                         {"set", "system", "corvane_usr", "op"},
                                         {"set", "system", "corvane_passwd", passwd},
                                         {"set", "system", "corvane_pubtopic", "up/7"},
                                         {"set", "system", "corvane_subtopic", "down/7"}}));
    EXPECT_EQ(recorded("sys_corvane"), (calls{{"restart"}}));
    EXPECT_EQ(log.text().find("K3Y"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("$(id)"), std::string::npos) << log.text();
}

TEST_F(Vpn, MissingMemberRunsNothing) {
    LogCapture log;
    struct Case {
        const char *text;
        const char *error;
    };
    const Case cases[] = {
        {R"({"id":"Command_VPN_Register","url":"u","clientid":"c","user":"u","passwd":"p","pubtopic":"a","subtopic":"b"})",
         "parse apikey error"},
        {R"({"id":"Command_VPN_Register","url":"u","clientid":"c","apikey":"k","user":"u","passwd":null,"pubtopic":"a","subtopic":"b"})",
         "parse passwd error"},
        {R"({"id":"Command_VPN_Parameter","cli_en":"on","cli_serverip":"1.2.3.4","cli_port":"1194","cli_iface":"tun",)"
         R"("cli_proto":"udp","cli_cipher":"AES-256-CBC"})",
         "parse cli_zo error"},
        {R"({"id":"Command_VPN_Connect"})", "parse commname error"},
        {R"({"id":"Command_VPN_Getkey","commname":"c","url":"http://x/b.tgz","filename":"b.tgz"})",
         "parse confname error"},
        {R"({"id":"Command_VPN_BindReady","valu":"true"})", "parse value error"},
    };
    for (const Case &c : cases) {
        log.clear();
        EXPECT_EQ(run(c.text), nullptr);
        EXPECT_NE(log.text().find(c.error), std::string::npos) << c.text << "\n" << log.text();
    }
    EXPECT_TRUE(recorded("ranvel").empty());
    EXPECT_TRUE(recorded("ostrav").empty());
    EXPECT_TRUE(recorded("sys_corvane").empty());
    EXPECT_FALSE(exists(BIND_READY));

    // A text longer than a command text may be is refused, not cut.
    std::string url(300, 'u');
    EXPECT_EQ(run(R"({"id":"Command_VPN_Register","url":")" + url +
                  R"(","clientid":"c","apikey":"k","user":"u","passwd":"p","pubtopic":"a","subtopic":"b"})"),
              nullptr);
    EXPECT_TRUE(recorded("ranvel").empty());
}

TEST_F(Vpn, ParameterEndsWithRestartOnlyForOn) {
    LogCapture log;
    for (const char *en : {"on", "On", "off", "1"}) {
        unlink("/tmp/.platform/ranvel.calls");
        unlink("/tmp/.platform/ostrav.calls");
        run(std::string(R"({"id":"Command_VPN_Parameter","cli_en":")") + en +
            R"(","cli_serverip":"10.8.0.1","cli_port":1194,"cli_iface":"tun0","cli_proto":"udp",)"
            R"("cli_cipher":"AES-256-GCM","cli_zo":"no"})");
        EXPECT_EQ(recorded("ranvel"), (calls{{"set", "network", "openvpn_cli_en", en},
                                             {"set", "network", "openvpn_server_ip", "10.8.0.1"},
                                             {"set", "network", "openvpn_cli_port", "1194"},
                                             {"set", "network", "openvpn_cli_iface", "tun0"},
                                             {"set", "network", "openvpn_cli_proto", "udp"},
                                             {"set", "network", "openvpn_cli_cipher", "AES-256-GCM"},
                                             {"set", "network", "openvpn_cli_lzo", "no"}}))
            << en;
        const char *last = strcmp(en, "on") == 0 ? "restart" : "stop";
        EXPECT_EQ(recorded("ostrav"), (calls{{"renewconf", "client"}, {last, "client"}})) << en;
    }
    EXPECT_NE(log.text().find("/usr/sbin/ranvel set network openvpn_server_ip 10.8.0.1\n"), std::string::npos);
    EXPECT_NE(log.text().find("/usr/sbin/ostrav restart client\n"), std::string::npos);
    EXPECT_EQ(log.text().find("renewconf"), std::string::npos);
}

TEST_F(Vpn, ConnectAndDisconnectDriveRemoteAccess) {
    run(R"({"id":"Command_VPN_Connect","commname":"x"})");
    run(R"({"id":"Command_VPN_Disconnect","commname":5})");
    EXPECT_EQ(recorded("ostrav"), (calls{{"start", "remoteaccess"}, {"stop", "remoteaccess"}}));
}

TEST_F(Vpn, PairingFlags) {
    put_file(PAIR_CONNECTING, "");
    put_file(PAIR_DISCONNECTING, "");
    run(R"({"id":"Command_VPN_Connected","commname":"c"})");
    EXPECT_TRUE(regular(PAIR_CONNECTED));
    EXPECT_FALSE(exists(PAIR_CONNECTING));
    EXPECT_FALSE(exists(PAIR_DISCONNECTING));

    // A second one leaves the flag as it is.
    struct utimbuf old = {1000, 1000};
    ASSERT_EQ(utime(PAIR_CONNECTED, &old), 0);
    run(R"({"id":"Command_VPN_Connected","commname":"c"})");
    struct stat st;
    ASSERT_EQ(stat(PAIR_CONNECTED, &st), 0);
    EXPECT_EQ(st.st_mtime, 1000);

    put_file(PAIR_CONNECTING, "");
    run(R"({"id":"Command_VPN_Disconnected","commname":"c"})");
    EXPECT_FALSE(exists(PAIR_CONNECTED));
    EXPECT_FALSE(exists(PAIR_CONNECTING));

    struct Case {
        const char *value;
        bool flag;
    };
    for (Case c : {Case{"true", true}, Case{"false", false}, Case{"true", true}, Case{"1", false},
                   Case{"TRUE", false}}) {
        run(std::string(R"({"id":"Command_VPN_BindReady","value":")") + c.value + "\"}");
        EXPECT_EQ(regular(BIND_READY), c.flag) << c.value;
    }

    run(R"({"id":"Command_VPN_BindInfo","value":"room 4 \"east\""})");
    EXPECT_EQ(slurp(BIND_INFO), "room 4 \"east\"");
    run(R"({"id":"Command_VPN_BindInfo","value":42})");
    EXPECT_EQ(slurp(BIND_INFO), "42");
}

// Links planted where the flag files go are replaced, never followed.
TEST_F(Vpn, PlantedLinksAreNotFollowed) {
    for (const char *flag : {PAIR_CONNECTED, BIND_READY, BIND_INFO}) {
        for (const char *p : {PAIR_CONNECTED, BIND_READY, BIND_INFO, "/tmp/victim"})
            unlink(p);
        ASSERT_EQ(symlink("/tmp/victim", flag), 0);
        run(R"({"id":"Command_VPN_Connected","commname":"c"})");
        run(R"({"id":"Command_VPN_BindReady","value":"true"})");
        run(R"({"id":"Command_VPN_BindInfo","value":"info"})");
        EXPECT_FALSE(exists("/tmp/victim")) << flag;
        EXPECT_TRUE(regular(flag)) << flag;
    }
    EXPECT_EQ(slurp(BIND_INFO), "info");
    // No temporary file is left behind.
    DIR *d = opendir("/tmp");
    for (dirent *de; (de = readdir(d));)
        EXPECT_NE(strncmp(de->d_name, ".zv_bind_info.", 14), 0) << de->d_name;
    closedir(d);
}

TEST_F(Vpn, GetkeyRefusesBadNamesAndUrlsBeforeAnyDownload) {
    LogCapture log;
    struct Case {
        const char *url, *file, *conf;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1/b.tgz", "", "c.conf"},       {"http://127.0.0.1:1/b.tgz", "b.tgz", ""},
        {"http://127.0.0.1:1/b.tgz", "../b.tgz", "c"},    {"http://127.0.0.1:1/b.tgz", "b.tgz", "/etc/shadow"},
        {"http://127.0.0.1:1/b.tgz", ".", "c"},           {"http://127.0.0.1:1/b.tgz", "b", ".."},
        {"file:///etc/shadow", "b.tgz", "c"},             {"-O/etc/passwd", "b.tgz", "c"},
        {"ftp://127.0.0.1/b.tgz", "b.tgz", "c"},          {"", "b.tgz", "c"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(do_vpn_cmd_getkey("c", c.url, c.file, c.conf), -1) << c.url << " " << c.file << " " << c.conf;
    EXPECT_EQ(do_vpn_cmd_getkey(nullptr, "http://x/", "b", "c"), -1);
    EXPECT_EQ(log.text().find("do_vpn_cmd_getkey"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("wget"), std::string::npos) << log.text();
}

TEST_F(Vpn, FailedDownloadInstallsNothingAndHidesUrlCredentials) {
    LogCapture log;
    put_file("/tmp/c.conf", "planted");
    EXPECT_EQ(do_vpn_cmd_getkey("c", "http://op:S3CRET@127.0.0.1:1/b.tgz", "b.tgz", "c.conf"), -1);
    EXPECT_NE(log.text().find("-- http://***@127.0.0.1:1/b.tgz\n"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("S3CRET"), std::string::npos) << log.text();
    EXPECT_FALSE(exists("/tmp/b.tgz"));
    EXPECT_FALSE(exists(VPN_CONF_LIVE));
    EXPECT_EQ(log.text().find("/bin/tar"), std::string::npos) << log.text();
    unlink("/tmp/c.conf");
}

TEST_F(Vpn, MissingTextsGiveMinusOne) {
    EXPECT_EQ(do_vpn_cmd_connect(nullptr), -1);
    EXPECT_EQ(do_vpn_cmd_disconnect(nullptr), -1);
    EXPECT_EQ(do_vpn_cmd_connect_stat(nullptr), -1);
    EXPECT_EQ(do_vpn_cmd_disconnect_stat(nullptr), -1);
    EXPECT_EQ(do_vpn_cmd_bind_ready(nullptr), -1);
    EXPECT_EQ(do_vpn_cmd_bind_info(nullptr), -1);
    EXPECT_TRUE(recorded("ostrav").empty());
    EXPECT_FALSE(exists(BIND_INFO));
    EXPECT_EQ(cmd_vpn_dispatch(nullptr, nullptr, "Command_VPN_Connect"), nullptr);
}

// Where a list holds an end-point named by the command, it is marked.
TEST_F(Vpn, MarksTheEndPointOfTheCommand) {
    cmd_entry *e = add("Command_VPN_Connect");
    cmd_entry *res = add("Command_VPN_Connect_res");
    e->trigger = res;
    ASSERT_EQ(run(R"({"id":"Command_VPN_Connect","commname":"remote1"})"), e);
    EXPECT_STREQ(e->query_value, "remote1");
    EXPECT_EQ(e->query_count, 1);
    EXPECT_EQ(e->alive, 1);
    EXPECT_STREQ(res->fieldvalue, "OK");

    cmd_entry *p = add("Command_VPN_Parameter");
    set_query_value(p, "old");
    ASSERT_EQ(run(R"({"id":"Command_VPN_Parameter","cli_en":"off","cli_serverip":"a","cli_port":"b",)"
                  R"("cli_iface":"c","cli_proto":"d","cli_cipher":"e","cli_zo":"f"})"),
              p);
    EXPECT_STREQ(p->query_value, "");
    EXPECT_EQ(recorded("ostrav").size(), 3u);
}

} // namespace
