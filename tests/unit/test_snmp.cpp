// SNMP reads: argument checks that keep values away from the shell, the
// size limit of the pipeline, and the cleaning of tool output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/snmp.h"
#include "tests/unit/test_util.h"

namespace {

TEST(SnmpChecks, OidAndAddressSyntax) {
    struct Case {
        const char *text;
        bool oid, address;
    } cases[] = {
        {"1.3.6.1.2.1.1.5.0", true, true},
        {".1.3.6.1.4.1.99999.2", true, true},
        {"SNMPv2-MIB::sysName.0", true, true},
        {"127.0.0.1:1161", true, true},
        {"udp6:[::1]:161", false, true},
        {"-Cf", false, false},
        {"1.3.6 1", false, false},
        {"1.3.6;reboot", false, false},
        {"1.3.6'x", false, false},
        {"1.3/6", false, false},
        {"$(id)", false, false},
        {"", false, false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.oid, snmp_oid_ok(c.text)) << c.text;
        EXPECT_EQ(c.address, snmp_address_ok(c.text)) << c.text;
    }
    EXPECT_FALSE(snmp_oid_ok(nullptr));
    EXPECT_FALSE(snmp_address_ok(nullptr));
}

TEST(SnmpRead, RefusesBadArgumentsWithoutRunningAnything) {
    char out[64] = "untouched";
    const std::string long_oid = "1." + std::string(240, '1') + ".0";
    struct Case {
        const char *oid, *ip, *community;
    } cases[] = {
        {"1.3.6.1.2.1.1.5.0 ; touch /tmp/x", "127.0.0.1", "public"},
        {"1.3.6.1.2.1.1.5.0", "-Cf", "public"},
        {"1.3.6.1.2.1.1.5.0", "127.0.0.1 /tmp", "public"},
        {"", "127.0.0.1", "public"},
        {nullptr, "127.0.0.1", "public"},
        {"1.3.6.1.2.1.1.5.0", "127.0.0.1", nullptr},
        {long_oid.c_str(), "127.0.0.1", "public"}, // would not fit the command line
    };
    for (auto &c : cases) {
        EXPECT_EQ(-1, snmp_read_value(c.oid, c.ip, 161, 1, c.community, out, sizeof out)) << (c.oid ? c.oid : "");
        EXPECT_EQ(-1, snmp_read_pairs(c.oid, c.ip, 161, 1, c.community, out, sizeof out));
    }
    EXPECT_EQ(-1, snmp_read_value("1.3.6.1.2.1.1.5.0", "127.0.0.1", 161, 1, "public", nullptr, 64));
}

// The tools' time-out message must never come out as a value: the pairs
// filter would turn "Timeout: No Response from ..." into "Timeout::from".
TEST(SnmpRead, SilentAgentIsAFailureForEveryForm) {
    mkdir("/tmp/snmpconf", 0755);
    FILE *f = fopen("/tmp/snmpconf/snmp.conf", "w");
    ASSERT_NE(nullptr, f);
    fputs("mibs :\ntimeout 0.2\nretries 0\n", f);
    fclose(f);
    setenv("SNMPCONFPATH", "/tmp/snmpconf", 1);
    int port;
    int s = bind_loopback(SOCK_DGRAM, &port);
    ASSERT_GE(s, 0);
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    char out[1280];
    for (const char *oid : {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.2.2.1.2"}) {
        EXPECT_EQ(-1, snmp_read_value(oid, addr.c_str(), 161, 1, "public", out, sizeof out)) << oid;
        EXPECT_EQ(-1, snmp_read_pairs(oid, addr.c_str(), 161, 1, "public", out, sizeof out)) << oid;
    }
    // The tool operation alone hands the time-out message on unfiltered,
    // so any caller can still see it.
    int n = snmp_get_pair("1.3.6.1.2.1.1.5.0", addr.c_str(), 161, 1, "public", out, sizeof out);
    EXPECT_GT(n, 0);
    EXPECT_NE(nullptr, strstr(out, "No Response")) << out;
    close(s);
}

TEST(SnmpClean, GetAndWalkForms) {
    struct Case {
        const char *oid, *in, *want;
    } cases[] = {
        {"1.3.6.1.2.1.1.5.0", "\"plant-1\"\n", "plant-1"},
        {"1.3.6.1.2.1.2.2.1.10", "42\r\n", "42"},             // last arc 10: a get
        {"1.3.6.1.2.1.2.2.1.2", "\"lo\"\n\"eth0\"\n\"eth1\"\n", "lo,eth0,eth1"},
        {"1.3.6.1.2.1.2.2.1.2", "a\r\nb", "a,b"},
    };
    for (auto &c : cases) {
        char out[64];
        ASSERT_EQ(0, snmp_clean(c.oid, c.in, int(strlen(c.in)), out)) << c.in;
        EXPECT_STREQ(c.want, out);
        ASSERT_EQ(0, snmp_clean(c.oid, c.in, int(strlen(c.in)), out));
        EXPECT_STREQ(c.want, out);
    }
    char out[8];
    EXPECT_EQ(-1, snmp_clean("", "x", 1, out));
    EXPECT_EQ(-1, strip_ctl_chars("x", 0, out));
    EXPECT_EQ(-1, join_walk_rows(nullptr, 1, out));
}

} // namespace
