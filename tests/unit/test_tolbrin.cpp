// tolbrin's settings, tables, report handling, payload contents and the
// commands it hands to the agent.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <mosquitto.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bridges/tolbrin/agentqueue.h"
#include "bridges/tolbrin/commands.h"
#include "bridges/tolbrin/nodefiles.h"
#include "bridges/tolbrin/nodelog.h"
#include "bridges/tolbrin/nodestate.h"
#include "bridges/tolbrin/payload.h"
#include "bridges/tolbrin/publish.h"
#include "bridges/tolbrin/session.h"
#include "bridges/tolbrin/settings.h"
#include "bridges/tolbrin/tables.h"
#include "core/file_watch.h"
#include "tests/unit/test_tolbrin_node.h"

namespace {

std::string write_tmp(const std::string &text)
{
    static int n = 0;
    // The pid and a per-process counter give every call its own file, so cases and parallel test
    // binaries never read each other's text; the files are left in /tmp.
    std::string path = "/tmp/tolbrin_test_" + std::to_string(getpid()) + "_" + std::to_string(n++);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is handed back.
    std::ofstream(path) << text;
    return path;
}

// Takes args by value so the char pointers below point into strings that live until parse_options
// returns.
int run_options(node_settings &s, std::vector<std::string> args)
{
    // argv[0] is the program name, which option parsers skip.
    args.insert(args.begin(), "tolbrin");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    // argv[argc] must be a null pointer, and argc counts the inserted name but not this
    // terminator.
    argv.push_back(nullptr);
    return parse_options(s, static_cast<int>(args.size()), argv.data());
}

// ------------------------------------------------------------- settings

TEST(TolbrinSettings, FileLines)
{
    struct Case {
        const char *line;
        // A pointer to member lets one loop check a different string field of node_settings in
        // each case.
        std::string node_settings::*field;
        const char *want;
    } cases[] = {
        {"tolbrin_address=10.0.0.5\n", &node_settings::address, "10.0.0.5"},
        {"tolbrin_address=10.0.0.5\r\n", &node_settings::address, "10.0.0.5"},
        // A key that begins the line decides even when the value names another key.
        {"tolbrin_subtopic=tolbrin_address\n", &node_settings::subtopic, "tolbrin_address"},
        {"tolbrin_pubtopic=site/tolbrin_port\n", &node_settings::pubtopic, "site/tolbrin_port"},
        {"dev_name=tolbrin_groupid-box\n", &node_settings::dev_name, "tolbrin_groupid-box"},
        {"tolbrin_passwd=tolbrin_account\n", &node_settings::passwd, "tolbrin_account"},
        // No key at the start: the substring rule, value counted from the line start.
        {" tolbrin_groupid=G7\n", &node_settings::groupid, "=G7"},
        {"tolbrin_clientid\n", &node_settings::clientid, ""},
        {"dev_name=\n", &node_settings::dev_name, ""},
    };
    for (const Case &c : cases) {
        // Every case gets fresh settings and a file of its own, so no case sees another's values.
        node_settings s;
        ASSERT_EQ(load_settings_file(s, write_tmp(c.line).c_str()), 0);
        EXPECT_EQ(s.*(c.field), c.want) << c.line;
    }
}

TEST(TolbrinSettings, CommentsNumbersAndOverrides)
{
    node_settings s;
    // The loader logs to stdout, and the captured text is compared below.
    testing::internal::CaptureStdout();
    int rc = load_settings_file(s, write_tmp("#tolbrin_address=1.1.1.1\n"
                                             "tolbrin_x509=2\n"
                                             "tolbrin_ssl_verify=1\n"
                                             "tolbrin_datatype=4x\n"
                                             "tolbrin_groupmode=abc\n"
                                             "tolbrin_port=1883\n"
                                             "tolbrin_port=8883\n"
                                             " tolbrin_port=1\n"
                                             "unrelated=1\n")
                                       .c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    // The commented line logs "skip"; " ok" comes at the end of the load, and the other lines log
    // nothing.
    EXPECT_EQ(out, "skip\n ok");
    EXPECT_EQ(s.address, "");
    EXPECT_EQ(s.x509, 2);
    EXPECT_EQ(s.ssl_verify, 1);
    // "4x" gives 4, since the digits are read up to the first non-digit; "abc" gives 0 for
    // groupmode.
    EXPECT_EQ(s.instance, 4);
    EXPECT_EQ(s.groupmode, 0);
    EXPECT_EQ(s.port, "=1");  // the one character before the key shifts the value
    // The port lines are applied in order: 1883, then 8883, then " tolbrin_port=1". In that last
    // line the key starts at index 1, but the value is still taken 13 characters ("tolbrin_port=")
    // from the line start. That is index 13, the '=', so port is "=1", and a number read from it
    // is 0.
    EXPECT_EQ(read_number(s.port.c_str()), 0);
}

TEST(TolbrinSettings, MissingFile)
{
    node_settings s;
    testing::internal::CaptureStdout();
    // A missing file and a null path both return -1 without logging anything.
    EXPECT_EQ(load_settings_file(s, "/tmp/no/such/file"), -1);
    EXPECT_EQ(load_settings_file(s, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A value longer than its setting is refused whole with a log line and the
// setting keeps what it had; the exact limit is taken. The file is read in
// whole lines, so the tail of a long line never acts as a line of its own.
TEST(TolbrinSettings, LongValuesRefusedWhole)
{
    // 255 characters is the exact limit and 256 the first refused length. The hidden line is
    // "dev_name=" plus 246 y's plus "tolbrin_address=evil", 275 characters in all, so its dev_name
    // value is 246 + 20 = 266 long. That matches the refusal log, and address keeps "before".
    const std::string fit(255, 'x'), over(256, 'x');
    // Its tail, past the old 255-character read, is a line of its own shape.
    const std::string hidden = "dev_name=" + std::string(246, 'y') + "tolbrin_address=evil\n";
    struct Case {
        // An empty file selects the options path, which logs nothing on success and no " ok".
        std::string file;                       // settings file, or empty
        std::vector<std::string> args;          // options, when no file
        std::string node_settings::*field;
        std::string want;
        std::string log;
    } cases[] = {
        {"dev_name=" + fit + "\n", {}, &node_settings::dev_name, fit, " ok"},
        {"dev_name=" + fit + "\r\n", {}, &node_settings::dev_name, fit, " ok"},
        {"dev_name=" + over + "\n", {}, &node_settings::dev_name, "before", "dev_name too long(256), refused\n ok"},
        {"tolbrin_passwd=" + over, {}, &node_settings::passwd, "before", "tolbrin_passwd too long(256), refused\n ok"},
        {hidden, {}, &node_settings::address, "before", "dev_name too long(266), refused\n ok"},
        {"", {"-a", fit}, &node_settings::address, fit, ""},
        {"", {"-a", over}, &node_settings::address, "before", "-a too long(256), refused\n"},
        {"", {"-p", std::string(400, 'p')}, &node_settings::passwd, "before", "-p too long(400), refused\n"},
    };
    for (const Case &c : cases) {
        node_settings s;
        // The field is preset to "before" so a refused value is seen as an unchanged field.
        s.*(c.field) = "before";
        testing::internal::CaptureStdout();
        if (c.file.empty())
            ASSERT_EQ(run_options(s, c.args), 0);
        else
            ASSERT_EQ(load_settings_file(s, write_tmp(c.file).c_str()), 0);
        // The file length is streamed on failure because the file text itself is too long to read
        // in the output.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log) << c.file.size();
        EXPECT_EQ(s.*(c.field), c.want) << c.file.size();
    }
}

TEST(TolbrinSettings, OptionOrderAroundSettingsFile)
{
    std::string file = write_tmp("tolbrin_address=file-host\ntolbrin_clientid=file-id\n");
    node_settings s;
    testing::internal::CaptureStdout();
    // Options are applied in order around the settings file given by -c. The file's address
    // replaces the earlier -a, and the later -i replaces the file's clientid.
    ASSERT_EQ(run_options(s, {"-a", "cli-host", "-c", file, "-i", "cli-id", "-k", "15", "-m", "0", "-l", "9"}),
              0);
    // The capture must be ended even though its text is not checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.address, "file-host");
    EXPECT_EQ(s.clientid, "cli-id");
    EXPECT_EQ(s.keepalive, 15);
    // The test expects m_value 1 after "-m 0".
    EXPECT_EQ(s.m_value, 1);

    node_settings d;
    // keepalive defaults to 60, and "-k 15" above changed it to 15.
    EXPECT_EQ(d.keepalive, 60);
    // An unknown option makes parsing return -1.
    EXPECT_EQ(run_options(d, {"-x"}), -1);
}

TEST(TolbrinSettings, NodeIdAndInstanceFiles)
{
    node_settings s;
    s.clientid = "client";
    s.account = "acct";
    // Instance 0 names the node by clientid, instance 1 by account, and instance 4 by clientid
    // again. Instance 4 also takes its own "tolbrinig" file names.
    EXPECT_EQ(node_id(s), "client");
    EXPECT_STREQ(instance_paths(s).pid_file, "/var/run/tolbrin.pid");
    s.instance = 1;
    EXPECT_EQ(node_id(s), "acct");
    s.instance = 4;
    EXPECT_EQ(node_id(s), "client");
    EXPECT_STREQ(instance_paths(s).pid_file, "/var/run/tolbrinig.pid");
    EXPECT_STREQ(instance_paths(s).connected_flag, "/tmp/.tolbrinig_connected");
    EXPECT_STREQ(instance_paths(s).ca_file, "/tmp/certs-keys/tolbrinig/ca.crt");
}

TEST(TolbrinSettings, PasswordNeverLogged)
{
    node_settings s;
    s.passwd = "s3cret-pw";
    s.address = "host";
    testing::internal::CaptureStdout();
    // The log carries settings such as "tolbrin_address:host", but the password's text must appear
    // nowhere in it.
    log_settings(s);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("tolbrin_address:host\n"), std::string::npos);
    EXPECT_EQ(out.find("s3cret-pw"), std::string::npos);
}

TEST(TolbrinFiles, ConnectFlagsAlternate)
{
    // The global settings are reset so the flag files below are the default instance's names.
    settings = node_settings();
    unlink("/tmp/.tolbrin_connected");
    unlink("/tmp/.tolbrin_connect_fail");
    // Each call creates one flag and removes the other, so exactly one of the two files exists
    // afterward, whichever state came before.
    set_connect_flag(0);
    EXPECT_EQ(access("/tmp/.tolbrin_connect_fail", F_OK), 0);
    EXPECT_NE(access("/tmp/.tolbrin_connected", F_OK), 0);
    set_connect_flag(1);
    EXPECT_EQ(access("/tmp/.tolbrin_connected", F_OK), 0);
    EXPECT_NE(access("/tmp/.tolbrin_connect_fail", F_OK), 0);
}

TEST(TolbrinLog, TargetSelection)
{
    // A flag change reaches the next line once the watch has it:
    // file_exists() delivers it now.
    unlink("/tmp/tolbrin_log");
    // file_exists() hands the flag's current state to the watch at once, so the next log line uses
    // it without waiting for a change event.
    file_exists("/tmp/tolbrin_log");
    // With neither flag present, no log target is chosen.
    EXPECT_STREQ(log_target_path(), "");
    std::ofstream("/tmp/tolbrin_pts1");
    file_exists("/tmp/tolbrin_pts1");
    EXPECT_STREQ(log_target_path(), "/dev/pts/1");
    // With both flags present, the tolbrin_log flag wins: the lines below go to
    // /var/log/marvishlog, not to the terminal.
    std::ofstream("/tmp/tolbrin_log");
    file_exists("/tmp/tolbrin_log");
    // Removing the file first makes the check below see only this test's lines.
    unlink("/var/log/marvishlog");
    log_target("line %d\n", 1);
    log_target("exit");
    std::ifstream f("/var/log/marvishlog");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The text is written as formatted, with no line end added: "exit" has none.
    EXPECT_EQ(all, "line 1\nexit");
    // The flags are removed so later tests do not log to these targets.
    unlink("/tmp/tolbrin_log");
    unlink("/tmp/tolbrin_pts1");
    file_exists("/tmp/tolbrin_pts1");
}

// ---------------------------------------------------------- report parsing

TEST(TolbrinReports, ParseValueKinds)
{
    // Each case pairs a report's JSON text with the value text parse_agent_data is expected to
    // store.
    struct Case {
        const char *text;
        const char *value;
    } cases[] = {
        {R"({ "id": "P", "fieldname": "f", "value": 1450, "data_type": 4, "alive": 1 })", "1450"},
        {R"({ "id": "P", "fieldname": "f", "value": -7, "data_type": 0, "alive": 1 })", "-7"},
        // Unsigned 32-bit readings above 2147483647 are not clamped.
        {R"({ "id": "P", "fieldname": "f", "value": 4000000000, "data_type": 9, "alive": 1 })", "4000000000"},
        {R"({ "id": "P", "fieldname": "f", "value": 12.5, "data_type": 33, "alive": 1 })", "12.5"},
        // json-c reads an integer above INT64_MAX as unsigned, and one beyond
        // the 64-bit ranges as the nearest end.
        {R"({ "id": "P", "fieldname": "f", "value": 18446744073709551615, "data_type": 9, "alive": 1 })",
         "18446744073709551615"},
        {R"({ "id": "P", "fieldname": "f", "value": 18446744073709551616, "data_type": 9, "alive": 1 })",
         "18446744073709551615"},
        {R"({ "id": "P", "fieldname": "f", "value": 9223372036854775807, "data_type": 4, "alive": 1 })",
         "9223372036854775807"},
        {R"({ "id": "P", "fieldname": "f", "value": -9223372036854775808, "data_type": 4, "alive": 1 })",
         "-9223372036854775808"},
        {R"({ "id": "P", "fieldname": "f", "value": -9223372036854775809, "data_type": 4, "alive": 1 })",
         "-9223372036854775808"},
        // A string's text stays as received, digits and all.
        {R"({ "id": "P", "fieldname": "f", "value": "1.5e-07", "data_type": 105, "alive": 1 })", "1.5e-07"},
        {R"({ "id": "P", "fieldname": "f", "value": false, "data_type": 107, "alive": 1 })", "0"},
        {R"({ "id": "P", "fieldname": "f", "value": true, "data_type": 107, "alive": 1 })", "1"},
        {R"({ "id": "P", "fieldname": "f", "value": null, "data_type": 105, "alive": 1 })", ""},
        {R"({ "id": "P", "fieldname": "f", "value": "4142", "data_type": 106, "alive": 1 })", "4142"},
        {R"({ "id": "P", "fieldname": "f", "value": [ 65, 66 ], "data_type": 100, "alive": 1 })", "65"},
        // Merged reports: the first object decides.
        {R"({ "id": "P", "fieldname": "f", "value": 1, "data_type": 0, "alive": 1 }, { "id": "Q", "fieldname": "g", "value": 2, "data_type": 0, "alive": 1 })",
         "1"},
    };
    for (const Case &c : cases) {
        agent_report r;
        // Every case must parse and must carry id "P", fieldname "f" and alive 1, whatever its
        // value kind.
        ASSERT_EQ(parse_agent_data(c.text, r), 0) << c.text;
        EXPECT_EQ(r.value, c.value) << c.text;
        EXPECT_EQ(r.id, "P");
        EXPECT_EQ(r.fieldname, "f");
        EXPECT_EQ(r.alive, 1);
    }
}

// Each case lacks or breaks one member and expects -1 and exactly one log line naming it. The
// default-layout case lacks both fieldname and alive but logs only the fieldname error, so parsing
// stops at the first failure, with fieldname checked before alive.
TEST(TolbrinReports, ParseErrors)
{
    struct Case {
        const char *text;
        const char *log;
    } cases[] = {
        {"not json", "parse root error\n"},
        {R"({ "id": "P", "fieldname": "f", "data_type": 4, "alive": 1 })", "parse value error\n"},
        {R"({ "id": "P", "fieldname": "f", "value": [ ], "data_type": 4, "alive": 1 })", "parse data error\n"},
        {R"({ "fieldname": "f", "value": 1, "data_type": 4, "alive": 1 })", "parse id error\n"},
        {R"({ "id": "P", "fieldname": "f", "value": 1, "alive": 1 })", "parse type error\n"},
        // The default layout (output kind 0) carries no fieldname.
        {R"({ "id": "Pump", "value": 1, "data_type": 4, "timestamp": 1700000000000 })", "parse fieldname error\n"},
        {R"({ "id": "P", "fieldname": "f", "value": 1, "data_type": 4 })", "parse alive error\n"},
    };
    for (const Case &c : cases) {
        agent_report r;
        testing::internal::CaptureStdout();
        // An empty array value logs "parse data error", not the value error, so an array must hold
        // an element to be read.
        EXPECT_EQ(parse_agent_data(c.text, r), -1) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.log) << c.text;
    }
}

TEST(TolbrinReports, DatatypeMap)
{
    // Maps a report's data_type code to the Sparkplug B datatype number, such as 2 Int16, 3 Int32,
    // 9 Float or 12 String. Pairs such as 4 and 7, 8 and 9, 16 and 17, and 32 and 35 test both
    // ends of a run, while neighbours such as 3, 10, 18 and 36 and any unknown code give 0, which
    // the later tests show is never published.
    struct Case {
        int code;
        uint32_t want;
    } cases[] = {{0, 2},   {1, 6},   {2, 0},   {3, 0},   {4, 3},    {7, 3},   {8, 7},    {9, 7},   {10, 0},
                 {16, 7},  {17, 7},  {18, 0},  {32, 9},  {35, 9},   {36, 0},  {100, 12}, {101, 2}, {102, 9},
                 {103, 12}, {104, 9}, {105, 12}, {106, 12}, {107, 11}, {108, 3}, {109, 3},  {110, 7}, {111, 7},
                 {112, 0}, {114, 0}, {-1, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(sparkplug_datatype(c.code), c.want) << c.code;
}

// ------------------------------------------------------- tables and queue

struct Captured {
    std::string topic;
    std::vector<uint8_t> bytes;
};
// Every payload the code under test hands to the publish hook, in order; the fixture clears it
// before each test.
std::vector<Captured> published;

// Stands in for the MQTT publish call. It copies the bytes so they can still be decoded after the
// call returns, leaves the vector empty for a zero length, and reports success with 0.
int capture_publish(mosquitto *, const char *topic, int len, const void *bytes)
{
    Captured c;
    c.topic = topic;
    if (len > 0)
        c.bytes.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + len);
    published.push_back(c);
    return 0;
}

// A non-null client value for code that requires one; capture_publish never dereferences it.
mosquitto *const fake_client = reinterpret_cast<mosquitto *>(0x1);

class TolbrinTables : public testing::Test {
protected:
    void SetUp() override
    {
        // Fresh tables with topic prefix "plant", group "G" and node "node". That is why metrics
        // are named "plant/<fieldname>" and topics read "spBv1.0/G/<kind>/node[/<device>]".
        tolbrin_node_fresh("plant", "G", "node", capture_publish);
        settings.account = "gwacct";
        // Nothing is pending and the link counts as up, so any state change a test sees comes from
        // its own reports.
        publish_state = STATE_IDLE;
        loop_rc = 0;
        published.clear();
        // Log lines are captured to keep the test output clear. A test that reads them must start
        // a new capture, because TearDown ends one.
        testing::internal::CaptureStdout();
    }
    void TearDown() override
    {
        testing::internal::GetCapturedStdout();
        // The client is cleared and the tables released so the tests outside the fixture start
        // disconnected and with no tables.
        client = nullptr;
        metrics.reset();
        devices.reset();
    }
    // Lists a device's metric names in the order its list holds them.
    static std::vector<std::string> names(const device_entry *d)
    {
        std::vector<std::string> out;
        for (const metric_entry *m : d->metrics)
            out.push_back(m->name);
        return out;
    }
};

TEST_F(TolbrinTables, NewMetricsBuildDevicesAndAskForBirth)
{
    tolbrin_feed("PLC07", "Speed", "1450", 4);
    tolbrin_feed("PLC07", "Temp", "21.5", 33);
    tolbrin_feed("PLC08", "Run", "true", 107);
    // Two devices come from three reports: each new id adds one, and the newest device goes at the
    // back, so PLC07 stays in front.
    ASSERT_EQ(devices->devices.size(), 2u);
    device_entry &d = devices->devices.front();
    EXPECT_EQ(d.name, "PLC07");
    EXPECT_EQ(d.birth_pending, 1);
    EXPECT_EQ(names(&d), (std::vector<std::string>{"plant/Temp", "plant/Speed"}));  // newest first
    // A new metric owes a DBIRTH, so a data pass is requested.
    EXPECT_EQ(publish_state, STATE_DATA);
    metric_entry *m = metric_find(metrics.get(), "plant/Temp");
    ASSERT_NE(m, nullptr);
    // Report code 33 maps to Float (9), and the value is kept as the reported text.
    EXPECT_EQ(m->datatype, 9u);
    EXPECT_EQ(m->value, "21.5");

    // An update changes the value only; a rebirth request is not downgraded.
    publish_state = STATE_REBIRTH;
    // A metric keeps the device of its first report. This update from PLC09 only replaces Speed's
    // value: it adds no PLC09 device and does not move Speed.
    tolbrin_feed("PLC09", "Speed", "7", 0);
    EXPECT_EQ(m->datatype, 9u);
    EXPECT_EQ(metric_find(metrics.get(), "plant/Speed")->value, "7");
    EXPECT_EQ(metric_find(metrics.get(), "plant/Speed")->device_id, "PLC07");
    EXPECT_EQ(devices->devices.size(), 2u);
    // The update would request a data pass, but a pending rebirth stays requested.
    EXPECT_EQ(publish_state, STATE_REBIRTH);
}

TEST_F(TolbrinTables, SystemPointsAndUnpublishableTypes)
{
    // An id starting "Command_mach_" that matches a system point is filed under the account name,
    // so "gwacct" becomes the first device.
    tolbrin_feed("Command_mach_lanip", "lanip", "\"10.0.0.1\"", 105);
    tolbrin_feed("Command_mach_lanipX", "other", "1", 2);
    ASSERT_EQ(devices->devices.size(), 2u);
    EXPECT_EQ(devices->devices.front().name, "gwacct");
    // Report code 2 maps to 0: the metric is kept in the table but has no publishable type.
    EXPECT_EQ(metric_find(metrics.get(), "plant/other")->datatype, 0u);
    std::string out = testing::internal::GetCapturedStdout();
    // The log shows the lanip metric filed under the account's node name.
    EXPECT_NE(out.find("nodename:header\nnodename:gwacct\n(plant/lanip)"), std::string::npos);
    // Capture is restarted so TearDown has one to end.
    testing::internal::CaptureStdout();
}

// The id names the device, the topic's last level: a report without one
// builds no device, publishes no birth and leaves other devices' metrics
// of the same name alone.
TEST_F(TolbrinTables, ReportWithoutDeviceIsDropped)
{
    tolbrin_feed("PLC07", "Speed", "1450", 4);
    // Pending work is cleared so any new request from the reports below would show.
    devices->devices.front().birth_pending = 0;
    publish_state = STATE_IDLE;
    // With an empty account, a system point also ends up with no device id.
    settings.account = "";
    tolbrin_feed("", "Speed", "7", 4);
    tolbrin_feed("", "Level", "7", 4);
    tolbrin_feed("Command_mach_lanip", "lanip", "\"10.0.0.1\"", 105);  // filed under an empty account
    ASSERT_EQ(devices->devices.size(), 1u);
    EXPECT_EQ(devices->devices.front().name, "PLC07");
    // A report with no id does not touch a same-named metric of another device: Speed keeps 1450,
    // not 7.
    EXPECT_EQ(metric_find(metrics.get(), "plant/Speed")->value, "1450");
    EXPECT_EQ(metric_find(metrics.get(), "plant/Level"), nullptr);
    EXPECT_EQ(publish_state, STATE_IDLE);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no device id, report dropped: fieldname:Level\n"), std::string::npos) << out;
    EXPECT_NE(out.find("no device id, report dropped: fieldname:lanip\n"), std::string::npos) << out;
    testing::internal::CaptureStdout();
}

TEST_F(TolbrinTables, DeadMetricRemovesTheRecordFound)
{
    // With a client set, a dead report publishes a DDEATH for its device.
    client = fake_client;
    tolbrin_feed("PLC07", "A", "1", 4);
    tolbrin_feed("PLC07", "B", "2", 4);
    tolbrin_feed("PLC07", "C", "3", 4);
    // The fifth argument 0 marks the report dead: metric B is removed from both the metric table
    // and its device's list.
    tolbrin_feed("PLC07", "B", "0", 4, 0);
    EXPECT_EQ(metric_find(metrics.get(), "plant/B"), nullptr);
    EXPECT_NE(metric_find(metrics.get(), "plant/A"), nullptr);
    EXPECT_NE(metric_find(metrics.get(), "plant/C"), nullptr);
    // Only B is removed; the others keep their newest-first order.
    EXPECT_EQ(names(&devices->devices.front()), (std::vector<std::string>{"plant/C", "plant/A"}));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, "spBv1.0/G/DDEATH/node/PLC07");
    Payload p;
    memset(&p, 0, sizeof p);
    ASSERT_TRUE(payload_decode(&p, published[0].bytes.data(), published[0].bytes.size()));
    // The DDEATH carries no metrics, only a sequence number and a time stamp.
    EXPECT_EQ(p.metrics_count, 0);
    EXPECT_TRUE(p.has_seq);
    EXPECT_TRUE(p.has_timestamp);
    payload_free(&p);

    // Unknown and dead: ignored.
    tolbrin_feed("PLC07", "Z", "0", 4, 0);
    // A dead report for a metric the table lacks changes nothing and publishes nothing.
    EXPECT_EQ(metrics->records.size(), 2u);
    EXPECT_EQ(published.size(), 1u);
}

TEST_F(TolbrinTables, ConnectionDownRemovesWithoutDeath)
{
    client = fake_client;
    tolbrin_feed("PLC07", "A", "1", 4);
    devices->devices.front().birth_pending = 0;
    publish_state = STATE_IDLE;
    // The publish loop's last result says the connection is lost.
    loop_rc = MOSQ_ERR_CONN_LOST;
    tolbrin_feed("PLC07", "A", "5", 4);  // alive, but the link is down
    EXPECT_EQ(metric_find(metrics.get(), "plant/A"), nullptr);
    tolbrin_feed("PLC07", "New", "5", 4);  // unknown: nothing
    EXPECT_EQ(metric_find(metrics.get(), "plant/New"), nullptr);
    // While the link is down, a live report of a known metric removes it and one of an unknown
    // metric is not added. Neither publishes anything nor requests a pass.
    EXPECT_TRUE(published.empty());
    EXPECT_EQ(devices->devices.size(), 1u);  // devices stay
    EXPECT_EQ(publish_state, STATE_IDLE);
}

TEST_F(TolbrinTables, ShortAndBrokenMessages)
{
    // An empty array and an empty text are ignored without adding anything.
    handle_report("[ ]", 3);
    handle_report("", 0);
    std::string merged = "[ { \"id\": \"A\", \"fieldname\": \"f\", \"value\": 1, \"data_type\": 0, \"alive\": 1 }, "
                         "{ \"id\": \"B\", \"fieldname\": \"g\", \"value\": 2, \"data_type\": 0, \"alive\": 1 } ]";
    handle_report(merged.c_str(), merged.size());
    // Of a merged array, only the first object is taken: A's metric plant/f is added and B's
    // plant/g is not.
    EXPECT_EQ(metrics->records.size(), 1u);
    EXPECT_NE(metric_find(metrics.get(), "plant/f"), nullptr);
}

// ---------------------------------------------------------- payload content

std::vector<Metric> decode_metrics(const Captured &c, Payload &p)
{
    // The Metrics returned are read while p lives; each caller frees p afterwards with
    // payload_free.
    memset(&p, 0, sizeof p);
    EXPECT_TRUE(payload_decode(&p, c.bytes.data(), c.bytes.size()));
    return std::vector<Metric>(p.metrics, p.metrics + p.metrics_count);
}

TEST_F(TolbrinTables, MetricValueConversions)
{
    // Each case gives a metric's Sparkplug datatype and text, the value field it should fill and
    // the wanted number.
    struct Case {
        uint32_t datatype;
        const char *text;
        int which;
        uint64_t integer;
        double real;
    } cases[] = {
        {2, "70000", METRIC_INT_VALUE, static_cast<uint32_t>(int16_t(4464)), 0},
        {2, "-2", METRIC_INT_VALUE, static_cast<uint32_t>(-2), 0},
        {3, "-100000", METRIC_INT_VALUE, static_cast<uint32_t>(-100000), 0},
        {6, "65537", METRIC_INT_VALUE, 1, 0},
        {7, "4000000000", METRIC_LONG_VALUE, 4000000000u, 0},
        {9, "12.5", METRIC_FLOAT_VALUE, 0, 12.5},
        {11, "0", METRIC_BOOLEAN_VALUE, 0, 0},
        {11, "abc", METRIC_BOOLEAN_VALUE, 0, 0},
        {11, "1", METRIC_BOOLEAN_VALUE, 1, 0},
        {11, "2", METRIC_BOOLEAN_VALUE, 1, 0},
    };
    // 70000 as Int16 wraps to 70000 - 65536 = 4464. -2 as Int16 is stored sign-extended in the
    // 32-bit int_value. 65537 as UInt16 wraps to 1. UInt32 goes in the 64-bit long_value. A
    // Boolean is true for a nonzero number and false for "0" or text that is not a number.
    for (const Case &c : cases) {
        metric_entry m;
        m.name = "x";
        m.value = c.text;
        m.datatype = c.datatype;
        Payload p;
        memset(&p, 0, sizeof p);
        // payload_begin readies p for metrics before add_table_metric appends one.
        payload_begin(&p);
        ASSERT_TRUE(add_table_metric(&p, &m)) << c.datatype << " " << c.text;
        ASSERT_EQ(p.metrics_count, 1);
        const Metric &got = p.metrics[0];
        EXPECT_EQ(got.which_value, c.which) << c.text;
        EXPECT_EQ(got.datatype, c.datatype);
        if (c.which == METRIC_FLOAT_VALUE)
            EXPECT_FLOAT_EQ(got.value.float_value, c.real);
        else if (c.which == METRIC_BOOLEAN_VALUE)
            EXPECT_EQ(got.value.boolean_value, c.integer != 0) << c.text;
        else if (c.which == METRIC_LONG_VALUE)
            EXPECT_EQ(got.value.long_value, c.integer);
        else
            EXPECT_EQ(got.value.int_value, static_cast<uint32_t>(c.integer)) << c.text;
        payload_free(&p);
    }
    // A metric of datatype 0 is refused, and the payload stays without metrics.
    metric_entry none;
    none.datatype = 0;
    none.value = "1";
    Payload p;
    memset(&p, 0, sizeof p);
    EXPECT_FALSE(add_table_metric(&p, &none));
    EXPECT_EQ(p.metrics_count, 0);
    payload_free(&p);
}

// A metric's value is its last report's: one reported as a real and then
// as an integer publishes the integer, not the real kept from before.
// (Not in the fixture: its captured output would hide the failing case.)
TEST(TolbrinReports, IntegerAfterRealPublishesTheInteger)
{
    // The node is reset by hand because this test runs outside the fixture; its globals are
    // restored at the end.
    tolbrin_node_fresh("plant", "G", "node", capture_publish);
    loop_rc = 0;
    struct Case {
        int code;
        const char *real, *integer;
        double published;
    } cases[] = {
        {4, "7.9", "5", 5},        // Int32
        {1, "-3.5", "2", 2},       // UInt16
        {33, "1.5", "3", 3},       // Float
        {107, "0.5", "0", 0},      // Boolean
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each case gets its own field so no case's metric carries over another's value.
        const std::string field = "r" + std::to_string(n++);
        tolbrin_feed("MIX", field, c.real, c.code);
        // The second report of the same metric replaces the first one's text, so the published
        // value comes from the integer, not from the real kept before it.
        tolbrin_feed("MIX", field, c.integer, c.code);
        const metric_entry *m = metric_find(metrics.get(), ("plant/" + field).c_str());
        ASSERT_NE(m, nullptr);
        Payload p;
        memset(&p, 0, sizeof p);
        payload_begin(&p);
        ASSERT_TRUE(add_table_metric(&p, m)) << c.real;
        // The value is read back as a double from whichever value field the metric's type fills.
        EXPECT_EQ(metric_value_double(&p.metrics[0]), c.published) << c.real << " then " << c.integer;
        payload_free(&p);
    }
    metrics.reset();
    devices.reset();
    publish_state = STATE_IDLE;
}

// A reported number reaches its metric by its value: an integer metric
// takes its integer part toward zero (wrapped to the type's width; beyond
// the 64-bit range the nearest end, NaN and the infinities 0), a Float or
// Double the nearest value of its type to the digits as reported, a String
// those digits. No rounding to six decimals, and no reading of a printed
// double, on the way through the table.
// (Not in the fixture: its captured output would hide the failing case.)
TEST(TolbrinReports, NumbersReachTheirMetricUnrounded)
{
    // The node is reset by hand, and the globals are restored after the loop, as this test runs
    // outside the fixture.
    tolbrin_node_fresh("plant", "G", "node", capture_publish);
    loop_rc = 0;
    struct Case {
        const char *json;  // the report's value
        int code;          // its data_type
        uint32_t datatype; // the metric's type
        float f;           // wanted for a Float
        double d;          // wanted for a Double
        int64_t i;         // wanted for the integer types and Boolean
        const char *s = nullptr; // wanted for a String
    };
    // Numbers written out past the 255 characters a table text holds.
    const std::string e299 = "1" + std::string(299, '0') + ".0", e_300 = "0." + std::string(299, '0') + "1";
    // e299 and e_300 are 302 characters each, and long_half is 303. fits is exactly 255 ("1", 252
    // zeros, ".0"). over is 256 ("-1", 252 zeros, ".5"); a double cannot hold its ".5", so its
    // shorter text is "-1e+252".
    const std::string fits = "1" + std::string(252, '0') + ".0", over = "-1" + std::string(252, '0') + ".5";
    const std::string long_half = "0.5" + std::string(300, '0');
    // Worked cases. "16777217" as Float is 2^24 + 1, which a float cannot hold, so it gives
    // 16777216. "-3.5" as UInt16 takes -3, which is 2^64 - 3 as 64 bits, whose low 16 bits are
    // 65533. "3.4e38" as Int16 becomes INT64_MAX, whose low 16 bits are all ones, so -1. "1e19"
    // fits an unsigned 64-bit value but not a signed one, so UInt32 keeps its low 32 bits, while
    // Int32 gets INT64_MAX's, -1.
    const Case cases[] = {
        {"1.5e-07", 33, SPB_FLOAT, 1.5e-07f, 0, 0},
        {"1.5000000530562829e-07", 102, SPB_FLOAT, 1.5e-07f, 0, 0},  // json-c's text of that float
        {"1.2345e-05", 33, SPB_FLOAT, 1.2345e-05f, 0, 0},
        {"0.1234567", 33, SPB_FLOAT, 0.1234567f, 0, 0},
        {"-0.1234567", 104, SPB_FLOAT, -0.1234567f, 0, 0},
        {"1.401298464324817e-45", 33, SPB_FLOAT, 1.4e-45f, 0, 0},  // the least denormal
        {"1.1754942e-38", 33, SPB_FLOAT, 1.1754942e-38f, 0, 0},
        {"3.4028234663852886e+38", 33, SPB_FLOAT, 3.4028234663852886e+38f, 0, 0},
        {"-3.4028234663852886e+38", 33, SPB_FLOAT, -3.4028234663852886e+38f, 0, 0},
        {"16777217", 33, SPB_FLOAT, 16777216.0f, 0, 0},
        {"18446744073709551615", 33, SPB_FLOAT, 18446744073709551615.0f, 0, 0},
        {"1.5e-07", 33, SPB_DOUBLE, 0, 1.5e-07, 0},
        {"0.12345678901234568", 33, SPB_DOUBLE, 0, 0.12345678901234568, 0},
        {"-123456789.12345679", 33, SPB_DOUBLE, 0, -123456789.12345679, 0},
        {"4.9406564584124654e-324", 33, SPB_DOUBLE, 0, 4.9406564584124654e-324, 0},
        {"1.7976931348623157e+308", 33, SPB_DOUBLE, 0, 1.7976931348623157e+308, 0},
        {"-9223372036854775808", 33, SPB_DOUBLE, 0, -9223372036854775808.0, 0},
        {"-32768", 0, SPB_INT16, 0, 0, -32768},
        {"32767", 0, SPB_INT16, 0, 0, 32767},
        {"0", 1, SPB_UINT16, 0, 0, 0},
        {"65535", 1, SPB_UINT16, 0, 0, 65535},
        {"-2147483648", 4, SPB_INT32, 0, 0, INT32_MIN},
        {"2147483647", 108, SPB_INT32, 0, 0, INT32_MAX},
        {"0", 9, SPB_UINT32, 0, 0, 0},
        {"4294967295", 110, SPB_UINT32, 0, 0, UINT32_MAX},
        {"4294967295.0", 9, SPB_UINT32, 0, 0, UINT32_MAX},
        {"1e-07", 107, SPB_BOOLEAN, 0, 0, 1},  // above 0, however little
        // Below 1 in either direction: 0, not the first digit of an exponent form.
        {"5e-05", 0, SPB_INT16, 0, 0, 0},
        {"-3e-05", 0, SPB_INT16, 0, 0, 0},
        {"-3e-05", 1, SPB_UINT16, 0, 0, 0},
        {"-3e-05", 9, SPB_UINT32, 0, 0, 0},
        {"9.5e-05", 4, SPB_INT32, 0, 0, 0},
        {"-0.0", 4, SPB_INT32, 0, 0, 0},
        {"7.0", 0, SPB_INT16, 0, 0, 7},
        {"-7.9", 4, SPB_INT32, 0, 0, -7},
        {"7.9e0", 1, SPB_UINT16, 0, 0, 7},
        {"-3.5", 1, SPB_UINT16, 0, 0, 65533},  // modulo 2^64, then the width
        {"-3.5", 9, SPB_UINT32, 0, 0, 4294967293},
        // Beyond the width: wrapped; beyond 64 bits: the nearest end.
        {"1e17", 0, SPB_INT16, 0, 0, int16_t(100000000000000000 % 65536)},
        {"1e17", 1, SPB_UINT16, 0, 0, 100000000000000000 % 65536},
        {"1e17", 4, SPB_INT32, 0, 0, int32_t(100000000000000000 % 4294967296)},
        {"1E17", 9, SPB_UINT32, 0, 0, 100000000000000000 % 4294967296},
        {"3.4e38", 0, SPB_INT16, 0, 0, -1},          // INT64_MAX's low bits
        {"3.4e38", 1, SPB_UINT16, 0, 0, 65535},      // UINT64_MAX's
        {"-3.4e38", 4, SPB_INT32, 0, 0, 0},          // INT64_MIN's
        {"-3.4e38", 9, SPB_UINT32, 0, 0, UINT32_MAX}, // strtoull's end for a negative beyond
        {"1e19", 9, SPB_UINT32, 0, 0, uint32_t(10000000000000000000u)},
        {"1e19", 4, SPB_INT32, 0, 0, -1},
        {"Infinity", 0, SPB_INT16, 0, 0, 0},
        {"-Infinity", 9, SPB_UINT32, 0, 0, 0},
        {"NaN", 4, SPB_INT32, 0, 0, 0},
        {"NaN", 107, SPB_BOOLEAN, 0, 0, 0},
        {"-5e-05", 107, SPB_BOOLEAN, 0, 0, 0},
        // The nearest float to the digits, not to a double read from them.
        {"1.0000000596046447", 33, SPB_FLOAT, 1.0f, 0, 0},
        {"1.00000005960464477550", 33, SPB_FLOAT, 1.00000011920928955078125f, 0, 0},
        {"0.1", 33, SPB_FLOAT, 0.1f, 0, 0},
        {"3.5e38", 33, SPB_FLOAT, HUGE_VALF, 0, 0},
        {"0.1", 33, SPB_DOUBLE, 0, 0.1, 0},
        // A String metric shows the digits as reported.
        {"0.1", 105, SPB_STRING, 0, 0, 0, "0.1"},
        {"5e-05", 105, SPB_STRING, 0, 0, 0, "5e-05"},
        {"1.0000000596046447", 105, SPB_STRING, 0, 0, 0, "1.0000000596046447"},
        {"7.0", 105, SPB_STRING, 0, 0, 0, "7.0"},
        {"-1E+2", 105, SPB_STRING, 0, 0, 0, "-1E+2"},
        // Digits too long for the text: a shorter text of the same number,
        // never a cut one (which reads as another); 255 of them are kept.
        {e299.c_str(), 105, SPB_STRING, 0, 0, 0, "1e+299"},
        {e_300.c_str(), 105, SPB_STRING, 0, 0, 0, "1e-300"},
        {long_half.c_str(), 106, SPB_STRING, 0, 0, 0, "0.5"},
        {fits.c_str(), 105, SPB_STRING, 0, 0, 0, fits.c_str()},
        {over.c_str(), 105, SPB_STRING, 0, 0, 0, "-1e+252"},
        {e299.c_str(), 105, SPB_DOUBLE, 0, 1e299, 0},
    };
    // The 1.0000000596046447 pair sits either side of 1 + 2^-24, the midpoint between 1.0f and the
    // next float up. Read into a double, the longer text lands exactly on that midpoint and would
    // round to even, 1.0f; read straight to float it is just above the midpoint and gives the
    // upper float.
    int n = 0;
    for (const Case &c : cases) {
        const std::string field = "n" + std::to_string(n++);
        // Every report is fed live under device "NUM", so each case adds one new metric.
        tolbrin_feed("NUM", field, c.json, c.code);
        metric_entry *m = metric_find(metrics.get(), ("plant/" + field).c_str());
        ASSERT_NE(m, nullptr) << c.json;
        m->datatype = c.datatype;  // a Double metric too, which no report code makes
        Payload p;
        memset(&p, 0, sizeof p);
        payload_begin(&p);
        // Each metric goes into a fresh payload, so p.metrics[0] is always this case's.
        ASSERT_TRUE(add_table_metric(&p, m)) << c.json;
        const Metric &got = p.metrics[0];
        // The value field read depends on the type. Float, Double, Boolean and String have their
        // own fields, UInt32 sits in long_value, UInt16 in int_value as unsigned, and Int16 and
        // Int32 in int_value read back as signed 32-bit.
        switch (c.datatype) {
        case SPB_FLOAT:
            EXPECT_EQ(got.value.float_value, c.f) << c.json << " as " << m->value;
            break;
        case SPB_DOUBLE:
            EXPECT_EQ(got.value.double_value, c.d) << c.json << " as " << m->value;
            break;
        case SPB_BOOLEAN:
            EXPECT_EQ(got.value.boolean_value, c.i != 0) << c.json << " as " << m->value;
            break;
        case SPB_STRING:
            EXPECT_STREQ(got.value.string_value, c.s) << c.json;
            break;
        case SPB_UINT32:
            EXPECT_EQ(got.value.long_value, static_cast<uint64_t>(c.i)) << c.json << " as " << m->value;
            break;
        case SPB_UINT16:
            EXPECT_EQ(got.value.int_value, static_cast<uint32_t>(c.i)) << c.json << " as " << m->value;
            break;
        default:
            EXPECT_EQ(static_cast<int32_t>(got.value.int_value), c.i) << c.json << " as " << m->value;
        }
        payload_free(&p);
    }
    metrics.reset();
    devices.reset();
    publish_state = STATE_IDLE;
}

TEST_F(TolbrinTables, BirthThenDataWithOnlyPublishableMetrics)
{
    // Report code 2 gives datatype 0, so Odd is kept in the table but left out of both payloads.
    tolbrin_feed("PLC07", "Odd", "1", 2);  // datatype 0: kept, never published
    tolbrin_feed("PLC07", "Speed", "1450", 4);
    // The JSON text "\"\"" is an empty string, which is published as "", not dropped.
    tolbrin_feed("PLC07", "Name", "\"\"", 105);
    device_entry *d = &devices->devices.front();
    ASSERT_EQ(d->birth_pending, 1);
    // The sequence restarts so the DBIRTH carries seq 0 and the DDATA after it seq 1.
    payload_seq_reset();
    // The first publish of a device owing a birth sends a DBIRTH and clears the debt; the second
    // sends a DDATA.
    ASSERT_EQ(publish_device(fake_client, d), 0);
    EXPECT_EQ(d->birth_pending, 0);
    ASSERT_EQ(publish_device(fake_client, d), 0);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].topic, "spBv1.0/G/DBIRTH/node/PLC07");
    EXPECT_EQ(published[1].topic, "spBv1.0/G/DDATA/node/PLC07");
    for (size_t i = 0; i < 2; i++) {
        Payload p;
        std::vector<Metric> ms = decode_metrics(published[i], p);
        EXPECT_EQ(p.seq, i);
        ASSERT_EQ(ms.size(), 2u);
        // Both payloads list Name, then Speed: newest first, with the unpublishable Odd skipped.
        EXPECT_STREQ(ms[0].name, "plant/Name");
        EXPECT_STREQ(ms[0].value.string_value, "");
        EXPECT_STREQ(ms[1].name, "plant/Speed");
        EXPECT_EQ(ms[1].value.int_value, 1450u);
        payload_free(&p);
    }
    std::string out = testing::internal::GetCapturedStdout();
    // The log line lists every table metric, Odd included.
    const std::string dbirth_line = "DBIRTH:PLC07(plant/Name)(plant/Speed)(plant/Odd)";
    size_t at = out.find(dbirth_line);
    ASSERT_NE(at, std::string::npos);
    // compare returns nonzero when the character after the line is not "\n".
    EXPECT_NE(out.compare(at + dbirth_line.size(), 1, "\n"), 0) << "the DBIRTH line has no line end of its own";
    testing::internal::CaptureStdout();

    // All metrics gone: DDATA with none.
    client = fake_client;
    // Each dead report removes one metric; with the client set, each also publishes a DDEATH,
    // which the clear below discards.
    for (const char *f : {"Odd", "Speed", "Name"})
        tolbrin_feed("PLC07", f, "0", 4, 0);
    published.clear();
    // A device whose metrics are all gone still gets a DDATA, with an empty metric list.
    publish_ddata(fake_client, d);
    ASSERT_EQ(published.size(), 1u);
    Payload p;
    EXPECT_TRUE(decode_metrics(published[0], p).empty());
    payload_free(&p);
}

TEST_F(TolbrinTables, NbirthCarriesDeviceName)
{
    settings.dev_name = "gw-01";
    // Sequence restarted, then moved past 0 by the payload below, so the NBIRTH's seq 0 shows that
    // a rebirth restarts the count.
    payload_seq_reset();
    Payload earlier;
    memset(&earlier, 0, sizeof earlier);
    payload_begin(&earlier);  // the counter is past 0 before the rebirth
    payload_free(&earlier);
    rebirth_node(fake_client);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, "spBv1.0/G/NBIRTH/node");
    Payload p;
    std::vector<Metric> ms = decode_metrics(published[0], p);
    EXPECT_EQ(p.seq, 0u);
    ASSERT_EQ(ms.size(), 1u);
    // The NBIRTH's only metric is "id", a String (12) holding the settings' dev_name.
    EXPECT_STREQ(ms[0].name, "id");
    EXPECT_EQ(ms[0].datatype, 12u);
    EXPECT_STREQ(ms[0].value.string_value, "gw-01");
    payload_free(&p);
}

// A report that arrives while a pass publishes must not be lost: neither
// the request nor the birth that its new metric owes.
std::thread late_report;

// A publish hook that records the payload and, on the first publish only, sends a report from
// another thread while the pass is still inside its publish. The report adds a new metric, "Late",
// to PLC07.
int report_during_publish(mosquitto *c, const char *topic, int len, const void *bytes)
{
    capture_publish(c, topic, len, bytes);
    // published holds one entry only during the first call, so just one thread is started; it is
    // kept global so the test can join it.
    if (published.size() == 1) {
        // From another thread, as the queue thread would bring it.
        late_report = std::thread([] {
            std::string text = "[ { \"id\": \"PLC07\", \"fieldname\": \"Late\", \"value\": 3, \"data_type\": 4, "
                               "\"alive\": 1 } ]";
            handle_report(text.c_str(), text.size());
        });
    }
    return 0;
}

TEST_F(TolbrinTables, ReportDuringPassIsServedByTheNext)
{
    tolbrin_feed("PLC07", "Speed", "1", 4);
    ASSERT_EQ(publish_state, STATE_DATA);
    // From here on, every publish of the code under test goes through this hook.
    mqtt_publish_hook = report_during_publish;
    publish_pass(fake_client);
    // Joining before the checks makes sure the late report has been handled completely.
    ASSERT_TRUE(late_report.joinable());
    late_report.join();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].topic, "spBv1.0/G/DBIRTH/node/PLC07");
    // The late report's request outlives the pass: the state stays DATA, and PLC07 still owes a
    // birth for the new metric.
    EXPECT_EQ(publish_state, STATE_DATA);
    EXPECT_EQ(devices->devices.front().birth_pending, 1);

    // The second pass sends that birth with both metrics, then finds nothing left and goes idle.
    publish_pass(fake_client);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1].topic, "spBv1.0/G/DBIRTH/node/PLC07");
    Payload p;
    EXPECT_EQ(decode_metrics(published[1], p).size(), 2u);
    payload_free(&p);
    EXPECT_EQ(publish_state, STATE_IDLE);
    EXPECT_EQ(devices->devices.front().birth_pending, 0);

    // A rebirth: NBIRTH with seq 0, then every device's DBIRTH.
    publish_state = STATE_REBIRTH;
    // A rebirth pass sends the NBIRTH with seq 0, then a DBIRTH for every device.
    publish_pass(fake_client);
    ASSERT_EQ(published.size(), 4u);
    EXPECT_EQ(published[2].topic, "spBv1.0/G/NBIRTH/node");
    EXPECT_EQ(published[3].topic, "spBv1.0/G/DBIRTH/node/PLC07");
    EXPECT_EQ(decode_metrics(published[2], p).size(), 1u);
    EXPECT_EQ(p.seq, 0u);
    payload_free(&p);
}

// After a broker outage: the metric the outage removed comes back before
// the rebirth pass. The rebirth leaves the birth it owes in place, so the
// next data pass sends one more DBIRTH and clears it; after that, DDATA.
TEST_F(TolbrinTables, MetricBackBeforeRebirthOwesOneMoreBirth)
{
    tolbrin_feed("PLC07", "A", "1", 4);
    tolbrin_feed("PLC08", "B", "2", 4);
    // All births are marked sent so only the outage and the rebirth create new ones.
    for (device_entry &d : devices->devices)
        d.birth_pending = 0;
    // With the link marked lost, a live report of A removes A.
    loop_rc = MOSQ_ERR_CONN_LOST;
    tolbrin_feed("PLC07", "A", "3", 4);  // alive, but the link is down: removed
    ASSERT_EQ(metric_find(metrics.get(), "plant/A"), nullptr);

    loop_rc = 0;  // connected again; the connect asked for a rebirth
    publish_state = STATE_REBIRTH;
    // A's return adds it again and owes PLC07 a birth, but a pending rebirth stays pending.
    tolbrin_feed("PLC07", "A", "4", 4);
    EXPECT_EQ(publish_state, STATE_REBIRTH);
    // First pass: NBIRTH and a DBIRTH for each device. PLC07's own debt stays in place.
    publish_pass(fake_client);
    tolbrin_feed("PLC07", "A", "5", 4);
    // Second pass: PLC07 settles its debt with one more DBIRTH, while PLC08 sends DDATA.
    publish_pass(fake_client);
    tolbrin_feed("PLC07", "A", "6", 4);
    // Third pass: both devices send DDATA.
    publish_pass(fake_client);

    std::vector<std::string> topics;
    for (const Captured &c : published)
        topics.push_back(c.topic);
    const std::vector<std::string> want = {
        "spBv1.0/G/NBIRTH/node",        "spBv1.0/G/DBIRTH/node/PLC07", "spBv1.0/G/DBIRTH/node/PLC08",
        "spBv1.0/G/DBIRTH/node/PLC07", "spBv1.0/G/DDATA/node/PLC08",  "spBv1.0/G/DDATA/node/PLC07",
        "spBv1.0/G/DDATA/node/PLC08",
    };
    EXPECT_EQ(topics, want);
    EXPECT_EQ(devices->devices.front().birth_pending, 0);
}

// A DDEATH that the queue thread builds while the main thread is between
// building a payload and handing it to the library must not overtake it:
// the broker sees sequence numbers in order.
std::thread death_report;

int death_during_publish(mosquitto *c, const char *topic, int len, const void *bytes)
{
    // Only the first publish starts the death report, and every later call just records.
    if (!death_report.joinable()) {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        // The promise is moved into the thread, and the lambda is mutable so set_value can be
        // called on its own copy.
        death_report = std::thread([done = std::move(done)]() mutable {
            std::string text = "[ { \"id\": \"PLC08\", \"fieldname\": \"B\", \"value\": 0, \"data_type\": 4, "
                               "\"alive\": 0 } ]";
            handle_report(text.c_str(), text.size());
            done.set_value();
        });
        // The wait is bounded so the test does not hang if the dead report waits for this publish.
        // The DDATA is then recorded first, and the DDEATH only after it.
        finished.wait_for(std::chrono::milliseconds(300));
        capture_publish(c, topic, len, bytes);
        return 0;
    }
    return capture_publish(c, topic, len, bytes);
}

TEST_F(TolbrinTables, PayloadsLeaveInSequenceOrder)
{
    client = fake_client;
    tolbrin_feed("PLC07", "A", "1", 4);
    tolbrin_feed("PLC08", "B", "2", 4);
    device_entry *d = &devices->devices.front();
    // PLC07 owes no birth, so publish_ddata sends a DDATA and starts the hook.
    d->birth_pending = 0;
    mqtt_publish_hook = death_during_publish;
    publish_ddata(fake_client, d);
    ASSERT_TRUE(death_report.joinable());
    death_report.join();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].topic, "spBv1.0/G/DDATA/node/PLC07");
    EXPECT_EQ(published[1].topic, "spBv1.0/G/DDEATH/node/PLC08");
    Payload first, second;
    decode_metrics(published[0], first);
    decode_metrics(published[1], second);
    // Consecutive sequence numbers, wrapping after 255 to 0, show that the DDEATH got the next
    // number after the DDATA.
    EXPECT_EQ(second.seq, (first.seq + 1) % 256);
    payload_free(&first);
    payload_free(&second);
}

// ---------------------------------------------------------------- commands

TEST(TolbrinCommands, BuildByDatatype)
{
    // Each case gives a Sparkplug datatype, its command text and the agent JSON expected. Float
    // and Double texts such as "1.500000" come out in shortest form, Boolean "1" and "0" become
    // true and false, and a String's quotes are escaped. The return value is the JSON's length.
    struct Case {
        unsigned datatype;
        const char *text;
        const char *json;
    } cases[] = {
        {1, "-5", R"({ "id": "p", "value": -5 })"},
        {2, "300", R"({ "id": "p", "value": 300 })"},
        {3, "-2147483648", R"({ "id": "p", "value": -2147483648 })"},
        {4, "8589934592", R"({ "id": "p", "value": 8589934592 })"},
        {5, "255", R"({ "id": "p", "value": 255 })"},
        {6, "65535", R"({ "id": "p", "value": 65535 })"},
        {7, "4294967295", R"({ "id": "p", "value": 4294967295 })"},
        {8, "18446744073709551615", R"({ "id": "p", "value": 18446744073709551615 })"},
        {9, "1.500000", R"({ "id": "p", "value": 1.5 })"},
        {10, "-0.250000", R"({ "id": "p", "value": -0.25 })"},
        {11, "1", R"({ "id": "p", "value": true })"},
        {11, "0", R"({ "id": "p", "value": false })"},
        {12, "on \"now\"", R"({ "id": "p", "value": "on \"now\"" })"},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(build_agent_command(out, "p", c.text, c.datatype), static_cast<int>(strlen(c.json)));
        EXPECT_EQ(out, c.json) << c.datatype;
    }
    std::string out;
    // Datatype 0 and anything above 12 (String) build no command and return -1.
    EXPECT_EQ(build_agent_command(out, "p", "1", 0), -1);
    EXPECT_EQ(build_agent_command(out, "p", "1", 13), -1);
}

std::vector<std::string> drain_commands()
{
    std::vector<std::string> out;
    // Opens the agent's command queue, creating it if needed, so draining also works before any
    // send.
    int id = msgget(AGENT_COMMAND_KEY, IPC_CREAT | 0666);
    // The layout msgrcv expects: a long message type, then the text; 2048 bytes is larger than the
    // 1500-byte limit on a command.
    struct {
        long mtype;
        char text[2048];
    } m;
    ssize_t n;
    // Any message type is taken (0), and IPC_NOWAIT ends the loop with -1 once the queue is empty.
    // n is the length of the text alone, which has no terminator.
    while ((n = msgrcv(id, &m, sizeof m.text, 0, IPC_NOWAIT)) >= 0)
        out.emplace_back(m.text, static_cast<size_t>(n));
    return out;
}

TEST(TolbrinCommands, SendLimitsAndFullQueue)
{
    // Empties the queue so only this test's messages are read back.
    drain_commands();
    testing::internal::CaptureStdout();
    std::string text = R"({ "id": "p", "value": 1 })";
    EXPECT_EQ(send_agent_command(text.c_str(), text.size()), 0);
    std::string big(1501, 'x');
    EXPECT_EQ(send_agent_command(big.c_str(), big.size()), -1);
    std::string exact(1500, 'y');
    EXPECT_EQ(send_agent_command(exact.c_str(), exact.size()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // 25 is the length of the small command, and 1501 bytes is refused before it is sent.
    EXPECT_EQ(out, "msgid_snd success:25\nmsgid_snd msgsnd fail\nmsgid_snd success:1500\n");
    EXPECT_EQ(drain_commands(), (std::vector<std::string>{text, exact}));

    // A full queue gives up after the bounded wait instead of blocking.
    int id = msgget(AGENT_COMMAND_KEY, IPC_CREAT | 0666);
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    // With the queue capped at 1500 bytes, one 1500-byte command fills it, so the next send cannot
    // fit.
    ds.msg_qbytes = 1500;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0);
    ASSERT_EQ(send_agent_command(exact.c_str(), exact.size()), 0);
    // The bounded wait is shortened to 300 ms for the check and restored to 3000 below.
    command_send_limit_ms = 300;
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(send_agent_command(text.c_str(), text.size()), -1);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "msgid_snd msgsnd fail\n");
    EXPECT_LT(took, std::chrono::seconds(2));
    command_send_limit_ms = 3000;
    // Removing the queue lets later tests create it afresh with the default size.
    msgctl(id, IPC_RMID, nullptr);
}

TEST(TolbrinCommands, EscapedTextOverLimitIsRefused)
{
    drain_commands();
    // 255 control characters become 1530 bytes of escapes.
    std::string point(255, '\x01');
    std::string out;
    // Each \x01 in the point is written as a six-character escape, so the command grows past the
    // 1500-byte limit.
    int len = build_agent_command(out, point.c_str(), "1", 11);
    ASSERT_GT(len, 1500);
    testing::internal::CaptureStdout();
    send_agent_command(out.c_str(), out.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "msgid_snd msgsnd fail\n");
    // The refused command never reaches the queue.
    EXPECT_TRUE(drain_commands().empty());
}

// A received NCMD/DCMD built with the node's own encoder.
struct MetricCase {
    const char *name;
    uint32_t datatype;
    // Integer value, used for integer types and, when nonzero, for Boolean true.
    uint64_t integer;
    double real;
    const char *text;
    // A nonzero alias makes the metric carry an alias.
    uint64_t alias;
};

// Encodes the specs as one Sparkplug payload, as a received NCMD or DCMD would carry them. An
// encoding failure yields an empty buffer.
std::vector<uint8_t> command_payload(const std::vector<MetricCase> &specs)
{
    Payload p;
    memset(&p, 0, sizeof p);
    payload_begin(&p);
    for (const MetricCase &s : specs) {
        // The value bytes depend on the type: the 8 bytes of integer by default, the real narrowed
        // to float, the real as is, a single 0/1 byte for Boolean, or the string without its
        // terminator.
        const void *v = &s.integer;
        size_t size = sizeof s.integer;
        float f = static_cast<float>(s.real);
        uint8_t b = s.integer != 0;
        if (s.datatype == SPB_FLOAT) {
            v = &f;
            size = sizeof f;
        } else if (s.datatype == SPB_DOUBLE) {
            v = &s.real;
            size = sizeof s.real;
        } else if (s.datatype == SPB_BOOLEAN) {
            v = &b;
            size = 1;
        } else if (s.datatype == SPB_STRING) {
            v = s.text;
            size = strlen(s.text);
        }
        payload_add_metric(&p, s.name, s.alias != 0, s.alias, s.datatype, false, false, false, v, size);
    }
    // payload_buffer_size bounds the encoded size, and the buffer is cut to the bytes actually
    // written.
    std::vector<uint8_t> buf(payload_buffer_size(&p));
    int n = payload_encode(buf.data(), buf.size(), &p);
    payload_free(&p);
    buf.resize(n > 0 ? n : 0);
    return buf;
}

// Hands bytes to the message callback as if they arrived on a DCMD topic, with no client or user
// data. The topic is a writable array because the message's topic field is a non-const char
// pointer.
void deliver(const std::vector<uint8_t> &bytes)
{
    mosquitto_message msg = {};
    char topic[] = "spBv1.0/G/DCMD/node/dev";
    msg.topic = topic;
    msg.payload = const_cast<uint8_t *>(bytes.data());
    msg.payloadlen = static_cast<int>(bytes.size());
    my_message_callback(nullptr, nullptr, &msg);
}

TEST(TolbrinCommands, MetricsBecomeAgentCommands)
{
    settings = node_settings();
    // Only metric names starting "cmd/" become commands, and the text after that prefix is the
    // point sent to the agent.
    settings.subtopic = "cmd";
    publish_state = STATE_IDLE;
    drain_commands();
    testing::internal::CaptureStdout();
    // The list mixes matching metrics, a foreign prefix ("other/"), an aliased one, the bare
    // prefix "cmd" and a Datetime; none of those last four reaches the agent.
    deliver(command_payload({
        {"cmd/pump1", SPB_BOOLEAN, 1, 0, nullptr, 0},
        {"other/pump1", SPB_BOOLEAN, 1, 0, nullptr, 0},
        {"cmd/aliased", SPB_INT16, 5, 0, nullptr, 7},
        {"cmd/i8", SPB_INT8, static_cast<uint8_t>(-3), 0, nullptr, 0},
        {"cmd/i32", SPB_INT32, static_cast<uint32_t>(-70000), 0, nullptr, 0},
        {"cmd/big", SPB_INT64, 0x100000005ull, 0, nullptr, 0},
        {"cmd/u32", SPB_UINT32, 4000000000u, 0, nullptr, 0},
        {"cmd/u64", SPB_UINT64, 18446744073709551615ull, 0, nullptr, 0},
        {"cmd/f", SPB_FLOAT, 0, 2.5, nullptr, 0},
        {"cmd/d", SPB_DOUBLE, 0, -1.25, nullptr, 0},
        {"cmd/s", SPB_STRING, 0, 0, "hello", 0},
        {"cmd", SPB_INT16, 1, 0, nullptr, 0},
        {"cmd/dt", SPB_DATETIME, 5, 0, nullptr, 0},
    }));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("match: pump1 datatype:11\n"), std::string::npos);
    // The metric under the foreign prefix is logged as skipped.
    EXPECT_NE(out.find("skip it\n"), std::string::npos);
    EXPECT_EQ(out.find("match: aliased"), std::string::npos);
    EXPECT_EQ(publish_state, STATE_IDLE);
    // Signed values come back with their sign from the raw stored bits: Int8 253 is sent as -3,
    // and Int32 as -70000. Int64 0x100000005 is sent whole as 4294967301.
    EXPECT_EQ(drain_commands(), (std::vector<std::string>{
                                    R"({ "id": "pump1", "value": true })",
                                    R"({ "id": "i8", "value": -3 })",
                                    R"({ "id": "i32", "value": -70000 })",
                                    R"({ "id": "big", "value": 4294967301 })",
                                    R"({ "id": "u32", "value": 4000000000 })",
                                    R"({ "id": "u64", "value": 18446744073709551615 })",
                                    R"({ "id": "f", "value": 2.5 })",
                                    R"({ "id": "d", "value": -1.25 })",
                                    R"({ "id": "s", "value": "hello" })",
                                }));
}

// The number the agent gets back from the command's text is the one sent:
// no rounding to six decimals, no cut exponent.
TEST(TolbrinCommands, FloatsAndDoublesKeepTheirNumber)
{
    // Each case's command is parsed back with json-c and compared to the number sent. A Float is
    // compared after narrowing both sides to float.
    settings = node_settings();
    settings.subtopic = "cmd";
    drain_commands();
    const struct {
        uint32_t datatype;
        double value;  // a Float's value is this number as a float
    } cases[] = {
        {SPB_FLOAT, 1e-7},     {SPB_FLOAT, 0.1},    {SPB_FLOAT, -123456.789},
        {SPB_FLOAT, 3.4028234663852886e38},     {SPB_FLOAT, 1.4e-45},
        {SPB_DOUBLE, 1e300},   {SPB_DOUBLE, 1e-7},  {SPB_DOUBLE, 0.1},
        {SPB_DOUBLE, -1.0000000000000002},      {SPB_DOUBLE, 1.7976931348623157e308},
        {SPB_DOUBLE, 4.9406564584124654e-324},  {SPB_DOUBLE, 123456789.12345679},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        // Each delivery sends exactly one command, so the drain below must return one.
        deliver(command_payload({{"cmd/x", c.datatype, 0, c.value, nullptr, 0}}));
        testing::internal::GetCapturedStdout();
        std::vector<std::string> got = drain_commands();
        ASSERT_EQ(got.size(), 1u) << c.value;
        json_object *root = json_tokener_parse(got[0].c_str());
        json_object *v = nullptr;
        ASSERT_TRUE(root && json_object_object_get_ex(root, "value", &v)) << got[0];
        const double back = json_object_get_double(v);
        if (c.datatype == SPB_FLOAT)
            EXPECT_EQ(static_cast<float>(back), static_cast<float>(c.value)) << got[0];
        else
            EXPECT_EQ(back, c.value) << got[0];
        json_object_put(root);
    }
}

TEST(TolbrinCommands, RebirthStopsTheMessage)
{
    settings = node_settings();
    // With an empty prefix, every metric name but the rebirth request becomes a command.
    settings.subtopic = "";
    drain_commands();
    struct Case {
        const char *name;
        uint32_t datatype;
        uint64_t value;
        int state;
        size_t commands;
    } cases[] = {
        {"Node Control/Rebirth", SPB_BOOLEAN, 1, STATE_REBIRTH, 0},
        {"Node Control/Rebirth/now", SPB_BOOLEAN, 1, STATE_REBIRTH, 0},
        {"Node Control/Rebirth", SPB_INT16, 1, STATE_REBIRTH, 0},
        // False is an ordinary command metric with an empty prefix.
        {"Node Control/Rebirth", SPB_BOOLEAN, 0, STATE_IDLE, 2},
    };
    for (const Case &c : cases) {
        publish_state = STATE_IDLE;
        testing::internal::CaptureStdout();
        // The second metric shows whether handling continued past the first.
        deliver(command_payload({{c.name, c.datatype, c.value, 0, nullptr, 0},
                                 {"xlater", SPB_INT16, 4, 0, nullptr, 0}}));
        std::string out = testing::internal::GetCapturedStdout();
        // A true Boolean, a 1 in another type, or a longer name under "Node Control/Rebirth"
        // requests a rebirth and stops the message, so no command is sent.
        EXPECT_EQ(publish_state, c.state) << c.name;
        std::vector<std::string> cmds = drain_commands();
        EXPECT_EQ(cmds.size(), c.commands) << c.name;
        if (c.commands) {
            // A false rebirth metric is an ordinary command. With the prefix empty, its point is
            // the name without its first character, and the slash is written as \/.
            EXPECT_EQ(cmds[0], R"({ "id": "ode Control\/Rebirth", "value": false })");
        }
        // "==> Rebirth" is logged only when a rebirth is requested.
        EXPECT_EQ(out.find("==> Rebirth") != std::string::npos, c.state == STATE_REBIRTH);
    }
}

TEST(TolbrinCommands, UndecodablePayloadKeepsEarlierMetrics)
{
    settings = node_settings();
    settings.subtopic = "cmd";
    drain_commands();
    std::vector<uint8_t> bytes = command_payload({{"cmd/a", SPB_INT16, 9, 0, nullptr, 0}});
    // 0x18 is protobuf field 3 in varint form, and 0x80 has the continuation bit set with no byte
    // after it, so decoding fails only after the metric.
    bytes.push_back(0x18);  // seq key with its varint cut off
    bytes.push_back(0x80);
    testing::internal::CaptureStdout();
    deliver(bytes);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to decode the payload"), std::string::npos);
    // The metric decoded before the failure still reaches the agent.
    EXPECT_EQ(drain_commands(), (std::vector<std::string>{R"({ "id": "a", "value": 9 })"}));

    testing::internal::CaptureStdout();
    // An empty payload is logged with "(null)" in place of its content.
    deliver({});
    EXPECT_NE(testing::internal::GetCapturedStdout().find("(my_message_callback)spBv1.0/G/DCMD/node/dev (null)"),
              std::string::npos);
}

// A string longer than a command carries is refused whole, never cut: a
// URL cut before its "@" would show its password unmasked, and be run.
TEST(TolbrinCommands, StringOverCommandLimitIsRefusedWhole)
{
    settings = node_settings();
    settings.subtopic = "cmd";
    drain_commands();
    // 300 characters put the URL well past the limit, and its "kkkk" run would show in any log
    // line that printed the value.
    const std::string password(300, 'k');
    const struct {
        std::string value;
        bool sent;
    } cases[] = {
        {std::string(255, 'a'), true},
        {std::string(256, 'b'), false},
        {"upgradefw=http://admin:" + password + "@127.0.0.1/fw.bin", false},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        // the metric after it is still handled
        deliver(command_payload({{"cmd/s", SPB_STRING, 0, 0, c.value.c_str(), 0},
                                 {"cmd/next", SPB_INT16, 1, 0, nullptr, 0}}));
        const std::string out = testing::internal::GetCapturedStdout();
        std::vector<std::string> want;
        if (c.sent)
            want.push_back(R"({ "id": "s", "value": ")" + c.value + R"(" })");
        want.push_back(R"({ "id": "next", "value": 1 })");
        EXPECT_EQ(drain_commands(), want) << c.value.size();
        // A refused string logs only its length, never its text, so the password cannot appear in
        // the output.
        const std::string refusal = "command value too long(" + std::to_string(c.value.size()) + "), refused\n";
        EXPECT_EQ(out.find(refusal) != std::string::npos, !c.sent) << out;
        EXPECT_EQ(out.find("kkkk"), std::string::npos) << out;
    }
}

// A name or value too long for its table text is refused whole, never cut
// into another one: a report changes no table and publishes nothing, a
// command reaches no agent; one log line gives the length. Exactly 255
// characters go through whole.
// (Not in the fixture: its captured output would hide the failing case.)
TEST(TolbrinReports, OverlongNamesAndValuesAreRefusedWhole)
{
    // A lone double quote, used to write JSON string values.
    const std::string s = std::string(1, '"');
    const struct {
        const char *what;
        // "plant/" takes 6 characters, so a fieldname of 249 fills the 255-character metric name
        // exactly. A fieldname of 255 passes its own check but makes a 261-character name, which
        // is refused there.
        std::string id, field, value;  // a report "plant/<field>", or, with
        std::string point;             // a point, a DCMD metric "cmd/<point>"
        std::string want;  // published (topic, metric=value) or sent; "" none
        std::string refusal;
    } cases[] = {
        {"id 255", std::string(255, 'i'), "f", s + "v" + s, "",
         "spBv1.0/G/DBIRTH/node/" + std::string(255, 'i') + " plant/f=v", ""},
        {"id 256", std::string(256, 'i'), "f", s + "v" + s, "", "", "report id too long(256), refused"},
        // "plant/" leaves 249 characters for the fieldname in the metric name
        {"metric name 255", "D", std::string(249, 'n'), s + "v" + s, "",
         "spBv1.0/G/DBIRTH/node/D plant/" + std::string(249, 'n') + "=v", ""},
        {"metric name 256", "D", std::string(250, 'n'), s + "v" + s, "", "", "metric name too long(256), refused"},
        {"fieldname 255", "D", std::string(255, 'n'), s + "v" + s, "", "", "metric name too long(261), refused"},
        {"fieldname 256", "D", std::string(256, 'n'), s + "v" + s, "", "", "report fieldname too long(256), refused"},
        {"value 255", "D", "f", s + std::string(255, 'w') + s, "",
         "spBv1.0/G/DBIRTH/node/D plant/f=" + std::string(255, 'w'), ""},
        {"value 256", "D", "f", s + std::string(256, 'w') + s, "", "", "report value too long(256), refused"},
        // an array's first element as its JSON text, quotes and all
        {"array element 255", "D", "f", "[ " + s + std::string(253, 'w') + s + ", 1 ]", "",
         "spBv1.0/G/DBIRTH/node/D plant/f=" + s + std::string(253, 'w') + s, ""},
        {"array element 256", "D", "f", "[ " + s + std::string(254, 'w') + s + " ]", "", "",
         "report value too long(256), refused"},
        {"point 255", "", "", "", std::string(255, 'p'), R"({ "id": ")" + std::string(255, 'p') + R"(", "value": 1 })",
         ""},
        {"point 256", "", "", "", std::string(256, 'p'), "", "command point too long(256), refused"},
    };
    for (const auto &c : cases) {
        // Each case starts from a fresh node with the "cmd" prefix and an empty queue.
        tolbrin_node_fresh("plant", "G", "node", capture_publish);
        settings.subtopic = "cmd";
        loop_rc = 0;
        published.clear();
        drain_commands();
        testing::internal::CaptureStdout();
        std::vector<std::string> got;
        if (c.point.empty()) {
            // Every report is sent as code 105, a String, so the value's text is what gets
            // published.
            tolbrin_feed(c.id, c.field, c.value, 105);
            // Publishing each device turns an accepted report into a DBIRTH that can be checked.
            for (device_entry &d : devices->devices)
                publish_device(fake_client, &d);
            for (const Captured &m : published) {
                Payload p;
                for (const Metric &metric : decode_metrics(m, p)) {
                    // metric_value_string may give no text, shown here as "(no text)".
                    const char *text = metric_value_string(&metric);
                    got.push_back(m.topic + " " + metric.name + "=" + (text ? text : "(no text)"));
                }
                payload_free(&p);
            }
        } else {
            deliver(command_payload({{("cmd/" + c.point).c_str(), SPB_INT16, 1, 0, nullptr, 0}}));
            got = drain_commands();
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.want.empty() ? std::vector<std::string>() : std::vector<std::string>{c.want}) << c.what;
        // A refused report must leave both the metric and the device tables empty.
        if (c.want.empty() && c.point.empty()) {
            EXPECT_TRUE(metrics->records.empty() && devices->devices.empty()) << c.what;
        }
        // the one refusal line, and none where the text fits
        const size_t at = out.find("too long(");
        EXPECT_EQ(at == std::string::npos, c.refusal.empty()) << c.what << ": " << out;
        if (!c.refusal.empty()) {
            EXPECT_NE(out.find(c.refusal + "\n"), std::string::npos) << c.what << ": " << out;
            EXPECT_EQ(out.find("too long(", at + 1), std::string::npos) << c.what << ": " << out;
        }
    }
    // The shared globals are restored because this test runs outside the fixture.
    metrics.reset();
    devices.reset();
    publish_state = STATE_IDLE;
    settings = node_settings();
}

}  // namespace
