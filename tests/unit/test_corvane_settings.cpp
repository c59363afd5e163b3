/*
 * Tests for the agent's settings: the default values, applying single key=value lines, loading a
 * settings file, command-line options and the version flag, refusing texts that are too long, and
 * the log dump. Every case starts from freshly defaulted settings. Text and numeric fields are
 * checked through tables of pointers to members. Tests that check the log first call log_setup,
 * empty /tmp/corvane.log with put_file, and then read it back with slurp, so each assertion sees
 * only what that step logged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "agents/corvane/settings.h"
#include "core/log.h"
#include "tests/unit/test_util.h"

namespace {

// Each case builds its own defaulted copy, so one case's changes never reach the next.
agent_settings fresh() {
    agent_settings s;
    settings_defaults(&s);
    return s;
}

// getopt wants mutable argv.
int parse(agent_settings *s, std::vector<std::string> args) {
    // The option parser skips argv[0], so a program name goes first; args is taken by value, so
    // the char pointers below stay valid until the call returns.
    args.insert(args.begin(), "corvane");
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    // argv ends with a null pointer, as getopt expects.
    argv.push_back(nullptr);
    // A letter followed by a colon takes an argument; j and v take none. "1.11" is the text -v
    // prints, as VersionAndBadOptions checks.
    return settings_parse_options(s, static_cast<int>(args.size()), argv.data(), "c:i:t:m:l:d:p:a:C:jv", "1.11",
                                  SETTINGS_KEYS_ALL);
}

} // namespace

TEST(Settings, Defaults) {
    agent_settings s = fresh();
    EXPECT_STREQ(s.cmd_file, "");
    EXPECT_EQ(s.interval, 1000);
    EXPECT_EQ(s.waittime, 1000);
    EXPECT_EQ(s.timeout, 3000);
    EXPECT_EQ(s.queuecount, 1);
    EXPECT_STREQ(s.snmpagent_cmmstr_r, "public");
    EXPECT_STREQ(s.snmpagent_cmmstr_w, "public");
    EXPECT_EQ(s.snmpagent_port, 161);
    EXPECT_EQ(s.synctime, 15);
    EXPECT_EQ(s.sync, 0);
}

// The numeric cases show how lines are handled. Negative interval and waittime become 0, and a
// timeout under 500 becomes 500 (100 gives 500, 700 stays). A queuecount of 0 becomes 1. Leading
// blanks and trailing junk are skipped in the number, so "  -12abc" gives -12. Values past int32
// saturate at INT32_MAX or INT32_MIN. A key with no "=" stores 0.
TEST(Settings, LineRules) {
    struct Case {
        const char *line;
        int32_t agent_settings::*num;
        int32_t want;
    } nums[] = {
        {"corvane_interval=5000\r\n", &agent_settings::interval, 5000},
        {"corvane_interval=-5", &agent_settings::interval, 0},
        {"corvane_waittime=-1\n", &agent_settings::waittime, 0},
        {"corvane_timeout=100", &agent_settings::timeout, 500},
        {"corvane_timeout=700", &agent_settings::timeout, 700},
        {"corvane_queuecount=0", &agent_settings::queuecount, 1},
        {"corvane_savelog=  -12abc", &agent_settings::savelog, -12},
        {"corvane_datatype=x", &agent_settings::output_kind, 0},
        {"corvane_retry=99999999999", &agent_settings::retry, INT32_MAX},
        {"corvane_retry=-99999999999", &agent_settings::retry, INT32_MIN},
        {"corvane_synctime=30", &agent_settings::synctime, 30},
        {"corvane_sync=1", &agent_settings::sync, 1},
        {"corvane_class=2", &agent_settings::class_id, 2},
        {"corvane_zvmode=2\r\r\n", &agent_settings::zvmode, 2},
        {"  corvane_interval=5000", &agent_settings::interval, 0}, // value read by position
        {"corvane_interval", &agent_settings::interval, 0},        // key only: empty value
        {"corvane_snmpagent_port=1161", &agent_settings::snmpagent_port, 1161},
        {"corvane_snmpagent_en=1", &agent_settings::snmpagent_en, 1},
        {"corvane_snmpagent_mask=7", &agent_settings::snmpagent_mask, 7},
        {"corvane_snmpagent_keepip=1", &agent_settings::snmpagent_keepip, 1},
    };
    // Each case names its field through a pointer to member, so one loop covers every numeric key.
    for (const Case &c : nums) {
        agent_settings s = fresh();
        settings_apply_line(&s, c.line, SETTINGS_KEYS_ALL);
        EXPECT_EQ(s.*c.num, c.want) << c.line;
    }

    // "corvane_synctime" is matched before "corvane_sync".
    agent_settings s = fresh();
    // If "corvane_sync" were tried first as a prefix, this line would set sync instead of
    // synctime.
    settings_apply_line(&s, "corvane_synctime=30", SETTINGS_KEYS_ALL);
    EXPECT_EQ(s.sync, 0);

    struct TextCase {
        const char *line;
        setting_text agent_settings::*text;
        const char *want;
    } texts[] = {
        {"corvane_agent=ab c\r\n", &agent_settings::agent, "ab c"},
        {"corvane_agent=\r\n", &agent_settings::agent, ""},
        {"corvane_agent=\n", &agent_settings::agent, ""},
        {"corvane_agent", &agent_settings::agent, ""},
        {"corvane_cmd_file=/tmp/a.xml", &agent_settings::cmd_file, "/tmp/a.xml"},
        {"corvane_meta=/tmp/m.xml\n", &agent_settings::meta, "/tmp/m.xml"},
        {"corvane_gateway_id=gw1", &agent_settings::gateway_id, "gw1"},
        {"corvane_field=f=2", &agent_settings::field, "f=2"},
        {"corvane_snmpagent_cmmstr_r=priv", &agent_settings::snmpagent_cmmstr_r, "priv"},
        {"corvane_snmpagent_iplist=/tmp/ips", &agent_settings::snmpagent_iplist, "/tmp/ips"},
        {"corvane_interid=77", &agent_settings::interid, "77"},
        {"corvane_custom=c", &agent_settings::custom, "c"},
        {"corvane_appname=app", &agent_settings::appname, "app"},
    };
    // Every case sets agent to "old" first, so the empty-value cases show that a blank value
    // overwrites the field rather than being skipped.
    for (const TextCase &c : texts) {
        agent_settings t = fresh();
        snprintf(t.agent, sizeof t.agent, "old");
        settings_apply_line(&t, c.line, SETTINGS_KEYS_ALL);
        EXPECT_STREQ(t.*c.text, c.want) << c.line;
    }

    // A line without any key, and keys beyond the program's share, change
    // nothing.
    agent_settings u = fresh();
    settings_apply_line(&u, "something=1", SETTINGS_KEYS_ALL);
    settings_apply_line(&u, "corvane_appname=x", 24);
    agent_settings d = fresh();
    EXPECT_EQ(memcmp(&u, &d, sizeof u), 0);
}

// The file mixes CRLF and LF endings, a blank line and a comment line that contains a key. Its
// last line holds only a key and has no newline, yet it still clears appname from "before" to "".
TEST(Settings, FileWithCommentsAndKeyOnlyLastLine) {
    log_setup("corvane", "/var/log/iotlog", 5);
    put_file("/tmp/corvane.log", "");
    put_file("/tmp/s.conf", "# comment corvane_interval=1\r\n"
                            "corvane_interval=5000\r\n"
                            "\n"
                            "corvane_agent=a1\n"
                            "corvane_custom=\r\n"
                            "corvane_sync=1\n"
                            "corvane_appname");
    agent_settings s = fresh();
    snprintf(s.appname, sizeof s.appname, "before");
    ASSERT_EQ(load_settings_file_into(&s, "/tmp/s.conf", SETTINGS_KEYS_ALL), 0);
    EXPECT_EQ(s.interval, 5000);
    EXPECT_EQ(s.sync, 1);
    EXPECT_STREQ(s.agent, "a1");
    EXPECT_STREQ(s.custom, "");
    EXPECT_STREQ(s.appname, "");
    // The whole log is the single word "skip", with no newline.
    EXPECT_EQ(slurp("/tmp/corvane.log"), "skip");
    remove_file("/tmp/corvane.log");

    agent_settings t = fresh();
    // A missing file and a null path both return -1 and leave the defaults untouched.
    EXPECT_EQ(load_settings_file_into(&t, "/tmp/absent.conf", SETTINGS_KEYS_ALL), -1);
    EXPECT_EQ(load_settings_file_into(&t, nullptr, SETTINGS_KEYS_ALL), -1);
    EXPECT_EQ(t.interval, 1000);
}

// -C loads its file at the point where it appears on the command line, so whichever comes later of
// -C and -i decides interval.
TEST(Settings, OptionsApplyInCommandLineOrder) {
    put_file("/tmp/i.conf", "corvane_interval=5000\ncorvane_queuecount=0\n");
    agent_settings s = fresh();
    EXPECT_EQ(parse(&s, {"-C", "/tmp/i.conf", "-i", "200"}), 0);
    EXPECT_EQ(s.interval, 200);
    s = fresh();
    EXPECT_EQ(parse(&s, {"-i", "200", "-C", "/tmp/i.conf"}), 0);
    EXPECT_EQ(s.interval, 5000);
    // The file's queuecount=0 goes through the line rules and is raised to 1.
    EXPECT_EQ(s.queuecount, 1);

    // -C of a file that does not exist still lets parsing return 0.
    s = fresh();
    EXPECT_EQ(parse(&s, {"-i", "-5", "-t", "-7", "-m", "0", "-l", "3", "-d", "6", "-p", "/tmp/ips", "-a", "/m.xml",
                         "-c", "/c.xml", "-j", "-C", "/tmp/none.conf"}),
              0);
    EXPECT_EQ(s.interval, -5); // options are stored unchanged
    // -t sets waittime.
    EXPECT_EQ(s.waittime, -7);
    EXPECT_EQ(s.queuecount, 1);
    EXPECT_EQ(s.savelog, 3);
    EXPECT_EQ(s.output_kind, 6);
    EXPECT_STREQ(s.snmpagent_iplist, "/tmp/ips");
    EXPECT_STREQ(s.meta, "/m.xml");
    EXPECT_STREQ(s.cmd_file, "/c.xml");
    EXPECT_EQ(s.json_lines, 1);
}

// A text too long for its field is refused whole with a log line and the
// setting keeps what it had; the exact limit is taken. The file is read in
// whole lines, so the tail of a long line never acts as a line of its own.
TEST(Settings, LongTextsRefusedWhole) {
    // fit is 255 characters and is accepted; over is 256 and is refused. In hidden, the cmd_file
    // value is 240 + 17 = 257 characters. Because the line is read whole, it is refused with
    // length 257, and its "corvane_meta=evil" tail never sets meta.
    log_setup("corvane", "/var/log/iotlog", 5);
    const std::string fit(255, 'x'), over(256, 'x');
    // Its tail, past the old 255-character read, is a line of its own shape.
    const std::string hidden = "corvane_cmd_file=" + std::string(240, 'y') + "corvane_meta=evil\n";
    struct Case {
        // An empty file string means the case runs parse on args instead of loading a file.
        std::string file;              // settings file, or empty
        std::vector<std::string> args; // options, when no file
        setting_text agent_settings::*field;
        std::string want;
        std::string log;
    } cases[] = {
        {"corvane_agent=" + fit + "\r\n", {}, &agent_settings::agent, fit, ""},
        {"corvane_agent=" + over + "\n", {}, &agent_settings::agent, "before", "corvane_agent too long(256), refused\n"},
        {"corvane_field=" + over, {}, &agent_settings::field, "before", "corvane_field too long(256), refused\n"},
        {hidden, {}, &agent_settings::meta, "before", "corvane_cmd_file too long(257), refused\n"},
        {"", {"-c", fit}, &agent_settings::cmd_file, fit, ""},
        {"", {"-c", over}, &agent_settings::cmd_file, "before", "-c too long(256), refused\n"},
        {"", {"-a", over}, &agent_settings::meta, "before", "-a too long(256), refused\n"},
        {"", {"-p", std::string(400, 'p')}, &agent_settings::snmpagent_iplist, "before", "-p too long(400), refused\n"},
    };
    for (const Case &c : cases) {
        put_file("/tmp/corvane.log", "");
        agent_settings s = fresh();
        // Each case puts "before" in its field, so a refused text is seen to leave the old value
        // in place.
        snprintf(s.*c.field, sizeof(setting_text), "before");
        if (c.file.empty()) {
            EXPECT_EQ(parse(&s, c.args), 0);
        } else {
            put_file("/tmp/long.conf", c.file);
            ASSERT_EQ(load_settings_file_into(&s, "/tmp/long.conf", SETTINGS_KEYS_ALL), 0);
        }
        // The file size is streamed into the failure message because the long file texts are too
        // big to print usefully.
        EXPECT_EQ(std::string(s.*c.field), c.want) << c.file.size();
        EXPECT_EQ(slurp("/tmp/corvane.log"), c.log) << c.file.size();
    }
    remove_file("/tmp/corvane.log");
}

// -v prints the version and returns 1 at once, so the second -i is never applied. An unknown
// option, or -c with no argument, returns -1.
TEST(Settings, VersionAndBadOptions) {
    agent_settings s = fresh();
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(&s, {"-i", "5", "-v", "-i", "7"}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "version: 1.11\n");
    EXPECT_EQ(s.interval, 5); // stops at -v
    EXPECT_EQ(parse(&s, {"-x"}), -1);
    EXPECT_EQ(parse(&s, {"-c"}), -1); // missing argument
}

// gateway_id and interid are set so the dump shows one ordinary text and proves that interid is
// left out entirely.
TEST(Settings, DumpText) {
    log_setup("corvane", "/var/log/iotlog", 5);
    put_file("/tmp/corvane.log", "");
    agent_settings s = fresh();
    settings_apply_line(&s, "corvane_gateway_id=gw7", SETTINGS_KEYS_ALL);
    settings_apply_line(&s, "corvane_interid=secret", SETTINGS_KEYS_ALL);
    settings_dump(&s, SETTINGS_KEYS_ALL);
    std::string d = slurp("/tmp/corvane.log");
    std::vector<std::string> lines;
    std::stringstream ss(d);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l);
    // 29 lines are 27 key lines between two separator lines.
    ASSERT_EQ(lines.size(), 29u);
    EXPECT_EQ(lines.front(), "=========================");
    EXPECT_EQ(lines.back(), "=========================");
    EXPECT_EQ(lines[1], "corvane_cmd_file:");
    EXPECT_EQ(lines[2], "corvane_interval:1000");
    // The read community string is printed as *** and never in clear.
    EXPECT_EQ(lines[13], "corvane_snmpagent_cmmstr_r:***"); // a community is a credential
    EXPECT_EQ(lines[20], "corvane_synctime:15");
    EXPECT_EQ(lines[22], "corvane_sync:0");
    EXPECT_EQ(lines[25], "corvane_appname:");
    EXPECT_EQ(lines[26], "corvane_gateway_id:gw7");
    EXPECT_EQ(lines[27], "corvane_field:");
    EXPECT_EQ(d.find("interid"), std::string::npos);

    // Below level 5 nothing is written; the second agent's share is 24.
    put_file("/tmp/corvane.log", "");
    log_level = 4;
    settings_dump(&s, SETTINGS_KEYS_ALL);
    EXPECT_EQ(slurp("/tmp/corvane.log"), "");
    log_level = 5;
    settings_dump(&s, 24);
    std::string d24 = slurp("/tmp/corvane.log");
    // 26 newlines are the 24 keys of that share plus the two separators.
    EXPECT_EQ(std::count(d24.begin(), d24.end(), '\n'), 26);
    remove_file("/tmp/corvane.log");
}
