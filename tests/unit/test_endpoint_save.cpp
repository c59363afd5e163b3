/*
 * Checks writing end-point lists back to XML and the archive made beside the working copy. The
 * tests cover round trips through endpoint_xml_load, the exact text of one entry, how texts with
 * quotes and brackets survive, filters by origin and IO name, empty lists, failed saves on small
 * or read-only tmpfs mounts, and endpoint_save_all over several channel lists. describe() turns
 * each entry into one text holding every saved field and the names of its links, so two loads
 * compare as vectors of strings. tar is run through spawn_capture to list and read the archive.
 * SetUp installs the com2ip map and removes the working copy and archive, so each test starts
 * without them.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/endpoint_save.h"
#include "core/endpoint_xml.h"
#include "core/log.h"
#include "core/spawn.h"
#include "tests/unit/test_endpoint_helpers.h"

namespace {

// Uses stat, which follows links, unlike the lstat check in the dump tests.
bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Returns the entries other than "." and ".." in readdir order, or nothing when the directory
// cannot be opened.
std::vector<std::string> dir_names(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

std::string archive_listing() {
    std::string out;
    // tar tzf lists member names one per line. An archive with no members gives an empty text.
    spawn_capture({"/bin/tar", "tzf", ENDPOINT_ARCHIVE}, out);
    return out;
}

std::string archive_member() {
    std::string out;
    // xzOf writes the iotcmd.xml member to stdout, so it can be compared with the working copy.
    spawn_capture({"/bin/tar", "xzOf", ENDPOINT_ARCHIVE, "iotcmd.xml"}, out);
    return out;
}

// Everything a save must keep, as one comparable text per entry.
std::string describe(const cmd_entry *e) {
    std::ostringstream s;
    // Null texts print as "(null)", so a null and an empty string stay distinct. Links print as
    // their target's name, or '-' when absent.
    auto t = [](const char *p) { return std::string(p ? p : "(null)"); };
    // Frames are printed in hex over the whole frame_block, so any changed byte shows up.
    s << t(e->fieldname) << "|type=" << e->type << "|q=" << frame_hex(&e->query_frame, sizeof e->query_frame)
      << "|w=" << frame_hex(&e->write_frame, sizeof e->write_frame) << "|" << t(e->nodeid) << "|" << t(e->serial)
      << "|" << t(e->ip) << ":" << e->port << "|" << t(e->oid) << "|" << e->addrstart << "," << e->datalength
      << "[" << e->mask << "]|v" << e->verify << " t" << e->threshold << " d" << e->datatype << " e" << e->encode
      << "|" << t(e->expr) << "|" << t(e->subscribe) << "|" << t(e->onoff) << "|fv=" << t(e->fieldvalue)
      << "|" << t(e->cmmstr_r) << "/" << t(e->cmmstr_w) << "|alias=" << t(e->alias) << "|cmd=" << t(e->cust_cmd)
      << "|trig=" << (e->trigger ? t(e->trigger->fieldname) : "-")
      << "|pre=" << (e->preload ? t(e->preload->fieldname) : "-")
      << "|grp=" << (e->group_next ? t(e->group_next->fieldname) : "-");
    return s.str();
}

std::vector<std::string> describe_all(const test_list &l) {
    std::vector<std::string> out;
    for (cmd_entry *e = l.head->next; e; e = e->next)
        out.push_back(describe(e));
    return out;
}

class EndpointSave : public ::testing::Test {
  protected:
    void SetUp() override {
        log_setup("corvane", "/var/log/iotlog", 0);
        install_com2ip();
        unlink(ENDPOINT_WORKING_COPY);
        unlink(ENDPOINT_ARCHIVE);
    }
};

// An all-zero frame for entries whose frame content the test does not examine.
frame_block zero_frame() {
    frame_block f;
    memset(&f, 0, sizeof f);
    return f;
}

TEST_F(EndpointSave, EveryTypeAndSettingReadsBack) {
    test_list a;
    // all_types.xml holds 12 entries.
    ASSERT_EQ(endpoint_xml_load(fixture("all_types.xml").c_str(), a.head, 0, 255), 12);
    ASSERT_EQ(endpoint_xml_save(ENDPOINT_WORKING_COPY, a.head), 0);
    test_list b;
    ASSERT_EQ(endpoint_xml_load(ENDPOINT_WORKING_COPY, b.head, 0, 255), 12);
    // After save and reload, every field and link of every entry must match.
    EXPECT_EQ(describe_all(a), describe_all(b));
    // CUST text, META value, alias and bit selector are among them
    EXPECT_STREQ(b.find("cust_uptime")->cust_cmd, "cat /proc/uptime > /tmp/up");
    EXPECT_STREQ(b.find("meta_site")->fieldvalue, "Plant 7");
    EXPECT_STREQ(b.find("tcp_temp")->alias, "Temperature");
    EXPECT_EQ(b.find("tcp_flags")->mask, 3);
    // the archive holds the working copy just written
    EXPECT_EQ(archive_listing(), "iotcmd.xml\n");
    EXPECT_EQ(archive_member(), slurp(ENDPOINT_WORKING_COPY));
    // a second save of what was read gives the same file
    std::string first = slurp(ENDPOINT_WORKING_COPY);
    // Saving what was read back must give the same bytes.
    ASSERT_EQ(endpoint_xml_save(ENDPOINT_WORKING_COPY, b.head), 0);
    EXPECT_EQ(slurp(ENDPOINT_WORKING_COPY), first);
}

TEST_F(EndpointSave, ExactLinesOfOneEntry) {
    test_list l;
    frame_block q = zero_frame();
    // ASCII address and code are hex text: "11" is saved as DEVICEID 17, and "10" as FUNCCODE 016,
    // 16 padded to three digits.
    memcpy(q.ascii.addr, "11", 2);
    memcpy(q.ascii.funccode, "10", 2);
    q.ascii.start = ':';
    ASSERT_TRUE(cmd_list_add(l.head, &q, nullptr, "lvl", "none", TYPE_ASCII, "port2", "127.0.0.1", 4005, "none", 125,
                             1, 0, 0, 0, 255, "1.0", -1, "on", "on", nullptr, "public", "public", 0));
    ASSERT_EQ(endpoint_xml_save(ENDPOINT_WORKING_COPY, l.head), 0);
    // Each entry is wrapped in tags made of its quoted name, and every field is written as a
    // quoted STRING element in a fixed order.
    EXPECT_EQ(slurp(ENDPOINT_WORKING_COPY), "<?xml version=\"1.11\" encoding=\"UTF-8\"?>\n"
                                            "<GLOBAL>\n<XML>\n"
                                            "<\"lvl\">\n"
                                            "\t<TYPE type=\"STRING\">\"ASCII\"</TYPE>\n"
                                            "\t<DEVICEID type=\"STRING\">\"17\"</DEVICEID>\n"
                                            "\t<FUNCCODE type=\"STRING\">\"016\"</FUNCCODE>\n"
                                            "\t<ADDRSTART type=\"STRING\">\"125\"</ADDRSTART>\n"
                                            "\t<DATALENGTH type=\"STRING\">\"1\"</DATALENGTH>\n"
                                            "\t<ALIAS type=\"STRING\">\"none\"</ALIAS>\n"
                                            "\t<NODEID type=\"STRING\">\"none\"</NODEID>\n"
                                            "\t<SERIAL type=\"STRING\">\"port2\"</SERIAL>\n"
                                            "\t<IP type=\"STRING\">\"127.0.0.1\"</IP>\n"
                                            "\t<PORT type=\"STRING\">\"4005\"</PORT>\n"
                                            "\t<OID type=\"STRING\">\"none\"</OID>\n"
                                            "\t<CMMSTR_R type=\"STRING\">\"public\"</CMMSTR_R>\n"
                                            "\t<CMMSTR_W type=\"STRING\">\"public\"</CMMSTR_W>\n"
                                            "\t<TRIGGER type=\"STRING\">\"none\"</TRIGGER>\n"
                                            "\t<PRELOAD type=\"STRING\">\"none\"</PRELOAD>\n"
                                            "\t<VERIFY type=\"STRING\">\"0\"</VERIFY>\n"
                                            "\t<THRESHOLD type=\"STRING\">\"0\"</THRESHOLD>\n"
                                            "\t<DATATYPE type=\"STRING\">\"0\"</DATATYPE>\n"
                                            "\t<ENCODE type=\"STRING\">\"255\"</ENCODE>\n"
                                            "\t<EXPR type=\"STRING\">\"1.0\"</EXPR>\n"
                                            "\t<SUBSCRIBE type=\"STRING\">\"on\"</SUBSCRIBE>\n"
                                            "\t<POLL type=\"STRING\">\"on\"</POLL>\n"
                                            "</\"lvl\">\n"
                                            "</XML>\n</GLOBAL>\n");
}

TEST_F(EndpointSave, TextsThatTheFormatCannotCarryStayReadable) {
    test_list l;
    frame_block q = zero_frame();
    // The name, field value and command hold quotes and angle brackets. On reload, every '"' and
    // '<' is gone. The name also loses '>' and spaces ("we<ird> \"name\"" becomes weirdname),
    // while the field value and the command keep '>' and their spaces.
    ASSERT_TRUE(cmd_list_add(l.head, &q, nullptr, "we<ird> \"name\"", "none", TYPE_CUST, "remote", "0.0.0.0", 0,
                             "none", 0, 0, 0, 0, 105, 105, "1.0", -1, "on", "on", "say \"hi\" <now>", "public",
                             "public", 0));
    set_cust_cmd(l.head->next, "echo \"a<b\" > /tmp/x");
    // A second CUST entry with poll off and no command, to check that these read back unchanged.
    ASSERT_TRUE(cmd_list_add(l.head, &q, nullptr, "next", "none", TYPE_CUST, "remote", "0.0.0.0", 0, "none", 0, 0, 0,
                             0, 105, 105, "1.0", -1, "on", "off", nullptr, "public", "public", 0));
    ASSERT_EQ(endpoint_xml_save(ENDPOINT_WORKING_COPY, l.head), 0);
    test_list b;
    ASSERT_EQ(endpoint_xml_load(ENDPOINT_WORKING_COPY, b.head, 0, 255), 2);
    EXPECT_EQ(b.names(), (std::vector<std::string>{"weirdname", "next"}));
    EXPECT_STREQ(b.head->next->cust_cmd, "echo ab > /tmp/x");
    EXPECT_STREQ(b.head->next->fieldvalue, "say hi now>");
    cmd_entry *n = b.find("next");
    EXPECT_STREQ(n->onoff, "off");
    EXPECT_EQ(n->cust_cmd, nullptr); // TRIGGER "none" links nothing
}

TEST_F(EndpointSave, OnlyOriginZeroIsSavedAndNoIoSkipsIoNames) {
    test_list l;
    frame_block q = zero_frame();
    const struct {
        const char *name;
        int origin;
    } rows[] = {{"main", 0}, {"second", 1}, {"builtin", 255}, {"IO_di1", 0}, {"xIO_y", 0}, {"", 0}};
    for (const auto &r : rows)
        ASSERT_TRUE(cmd_list_add(l.head, &q, nullptr, r.name, "none", TYPE_TCP, "remote", "1.2.3.4", 502, "none", 0,
                                 1, 0, 0, 1, 255, "1.0", -1, "on", "on", nullptr, "public", "public", r.origin));
    // endpoint_xml_save keeps only origin 0 entries: "second" (1) and "builtin" (255) are dropped,
    // and the IO names and the empty name stay.
    ASSERT_EQ(endpoint_xml_save(ENDPOINT_WORKING_COPY, l.head), 0);
    test_list a;
    endpoint_xml_load(ENDPOINT_WORKING_COPY, a.head, 0, 255);
    EXPECT_EQ(a.names(), (std::vector<std::string>{"main", "IO_di1", "xIO_y", ""}));

    // endpoint_xml_save_no_io keeps every origin but drops IO_di1 and the empty name. xIO_y stays,
    // so IO_ inside a name does not make it go.
    ASSERT_EQ(endpoint_xml_save_no_io("/tmp/cfg_out.xml", l.head), 0);
    test_list b;
    endpoint_xml_load("/tmp/cfg_out.xml", b.head, 0, 255);
    EXPECT_EQ(b.names(), (std::vector<std::string>{"main", "second", "builtin", "xIO_y"}));
    EXPECT_EQ(endpoint_xml_save_no_io("/tmp/cfg_out.xml", nullptr), -1);
}

TEST_F(EndpointSave, EmptyListRemovesFileAndStillArchives) {
    put_file(ENDPOINT_WORKING_COPY, "old");
    put_file("/tmp/pelgra_list_status.txt", "x");
    test_list l;
    frame_block q = zero_frame();
    // The only entry has origin 255, so nothing is left to save.
    cmd_list_add(l.head, &q, nullptr, "builtin", "none", TYPE_CUST, "remote", "0.0.0.0", 0, "none", 0, 0, 0, 0, 105,
                 255, "1.0", 0, "on", "off", nullptr, "public", "public", 255);
    EXPECT_EQ(endpoint_xml_save(ENDPOINT_WORKING_COPY, l.head), 0);
    // With nothing to save, the working copy and the status file are both removed.
    EXPECT_FALSE(exists(ENDPOINT_WORKING_COPY));
    EXPECT_FALSE(exists("/tmp/pelgra_list_status.txt"));
    ASSERT_TRUE(exists(ENDPOINT_ARCHIVE));
    EXPECT_EQ(archive_listing(), ""); // the archive no longer holds a list
    // The endpoints directory holds only the archive afterwards.
    EXPECT_EQ(dir_names("/etc/config/endpoints"), std::vector<std::string>{"iotcmd.xml.tar.gz"});
}

// Mounts a small tmpfs at dir for one test and takes it away after.
struct small_fs {
    std::string dir;
    // ok is true only when the mount succeeded. Each test asserts it, so a run without mount
    // rights stops there rather than writing into the real directory.
    small_fs(const std::string &d, const char *opts) : dir(d) {
        mkdir(dir.c_str(), 0755);
        ok = mount("gwsmall", dir.c_str(), "tmpfs", 0, opts) == 0;
    }
    // MNT_DETACH unmounts even while the mount is busy; the directory made by the constructor is
    // left in place.
    ~small_fs() { umount2(dir.c_str(), MNT_DETACH); }
    bool ok = false;
};

// Adds n TCP entries with addrstart i. The two hex words in each name come from multiplying by
// fixed constants, so the names differ from one another.
void big_list(test_list &l, int n) {
    frame_block q = zero_frame();
    char name[64];
    for (int i = 0; i < n; i++) {
        // names that do not compress away, so the archive is big too
        snprintf(name, sizeof name, "ep_%08x_%08x", i * 2654435761u, (i + 7) * 40503u * 2246822519u);
        cmd_list_add(l.head, &q, nullptr, name, "none", TYPE_TCP, "remote", "10.0.0.1", 502, "none", i, 1, 0, 0, 1,
                     255, "1.0", -1, "on", "on", nullptr, "public", "public", 0);
    }
}

TEST_F(EndpointSave, FailedSavesKeepOldFileAndArchive) {
    // an archive and a file from an earlier save
    test_list small;
    // port_filter.xml holds 7 entries.
    ASSERT_EQ(endpoint_xml_load(fixture("port_filter.xml").c_str(), small.head, 0, 255), 7);
    ASSERT_EQ(endpoint_xml_save(ENDPOINT_WORKING_COPY, small.head), 0);
    const std::string old_archive = slurp(ENDPOINT_ARCHIVE);
    ASSERT_FALSE(old_archive.empty());

    test_list big;
    // 3000 entries are far more than an 8k tmpfs can take.
    big_list(big, 3000);

    // full disk under the target
    {
        small_fs fs("/tmp/full", "size=8k");
        ASSERT_TRUE(fs.ok);
        put_file("/tmp/full/list.xml", "old list");
        // The save fails with -1, and the old file keeps its text.
        EXPECT_EQ(endpoint_xml_save("/tmp/full/list.xml", big.head), -1);
        EXPECT_EQ(slurp("/tmp/full/list.xml"), "old list");
        EXPECT_EQ(dir_names("/tmp/full"), std::vector<std::string>{"list.xml"}); // no temporary left
        // A failed save of the target leaves the archive as it was.
        EXPECT_EQ(slurp(ENDPOINT_ARCHIVE), old_archive);
    }
    // read-only target directory
    {
        small_fs fs("/tmp/ro", "size=64k");
        ASSERT_TRUE(fs.ok);
        put_file("/tmp/ro/list.xml", "old list");
        // The file is put in place first, then the mount is made read-only, so the save cannot
        // replace it.
        ASSERT_EQ(mount("gwsmall", "/tmp/ro", "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
        EXPECT_EQ(endpoint_xml_save("/tmp/ro/list.xml", big.head), -1);
        EXPECT_EQ(slurp("/tmp/ro/list.xml"), "old list");
        EXPECT_EQ(endpoint_xml_save_no_io("/tmp/ro/list.xml", big.head), -1);
        EXPECT_EQ(slurp("/tmp/ro/list.xml"), "old list");
        EXPECT_EQ(slurp(ENDPOINT_ARCHIVE), old_archive);
    }
    // failures are logged at threshold 1
    log_level = 1;
    put_file("/tmp/corvane.log", "");
    EXPECT_EQ(endpoint_xml_save("/nonexistent-dir/list.xml", big.head), -1);
    EXPECT_NE(slurp("/tmp/corvane.log").find("/nonexistent-dir/list.xml"), std::string::npos);
    remove_file("/tmp/corvane.log");
    log_level = 0;
    EXPECT_EQ(slurp(ENDPOINT_ARCHIVE), old_archive);

    // full disk under the archive: the working copy is written, the old
    // archive stays whole and no partial archive is left beside it
    {
        const std::string keep = old_archive;
        // This time the archive's directory is the small mount, while the working copy still has
        // room.
        small_fs fs("/etc/config/endpoints", "size=8k");
        ASSERT_TRUE(fs.ok);
        put_file(ENDPOINT_ARCHIVE, keep);
        // The save reports -1 because the archive could not be written.
        EXPECT_EQ(endpoint_xml_save(ENDPOINT_WORKING_COPY, big.head), -1);
        EXPECT_EQ(slurp(ENDPOINT_ARCHIVE), keep);
        EXPECT_EQ(dir_names("/etc/config/endpoints"), std::vector<std::string>{"iotcmd.xml.tar.gz"});
        test_list back;
        // The working copy was written whole: all 3000 entries read back.
        EXPECT_EQ(endpoint_xml_load(ENDPOINT_WORKING_COPY, back.head, 0, 255), 3000);
    }
}

TEST_F(EndpointSave, SaveAllWritesAnEndpointOfTwoChannelsOnce) {
    // three channels as an agent in three-channel mode loads them
    test_list ch0, ch1, ch2;
    // The same file is loaded three times, with last argument 0, 1 and 2, one list per channel.
    endpoint_xml_load(fixture("port_filter.xml").c_str(), ch0.head, 0, 0);
    endpoint_xml_load(fixture("port_filter.xml").c_str(), ch1.head, 0, 1);
    endpoint_xml_load(fixture("port_filter.xml").c_str(), ch2.head, 0, 2);
    // tcp_on_port1 is loaded in both channel 0 and channel 1.
    ASSERT_TRUE(ch0.find("tcp_on_port1") && ch1.find("tcp_on_port1"));
    std::vector<cmd_list> lists = {ch0.head, ch1.head, ch2.head};

    ASSERT_EQ(endpoint_save_all(ENDPOINT_WORKING_COPY, lists), 0);
    std::string first = slurp(ENDPOINT_WORKING_COPY);
    test_list back;
    endpoint_xml_load(ENDPOINT_WORKING_COPY, back.head, 0, 255);
    // Each name is written once, even when it is in two lists.
    EXPECT_EQ(back.names(), (std::vector<std::string>{"net_tcp", "tcp_on_port1", "snmp_remote", "rtu_port1",
                                                      "ascii_port2"}));
    // saving again does not grow the file
    ASSERT_EQ(endpoint_save_all(ENDPOINT_WORKING_COPY, lists), 0);
    // A second save with the same lists gives the same bytes, and the archive member matches them.
    EXPECT_EQ(slurp(ENDPOINT_WORKING_COPY), first);
    EXPECT_EQ(archive_member(), first);
    // no shared fixed temporary file
    EXPECT_FALSE(exists("/tmp/save_tmp.xml"));
    // An empty set of lists returns -1.
    EXPECT_EQ(endpoint_save_all(ENDPOINT_WORKING_COPY, {}), -1);
}

TEST_F(EndpointSave, SaveAllKeepsTrueDuplicatesOfTheFile) {
    test_list ch0, ch1;
    endpoint_xml_load(fixture("duplicates.xml").c_str(), ch0.head, 0, 0);
    endpoint_xml_load(fixture("duplicates.xml").c_str(), ch1.head, 0, 1); // all "remote": none
    ASSERT_EQ(endpoint_save_all(ENDPOINT_WORKING_COPY, {ch0.head, ch1.head}), 0);
    test_list back;
    // All 7 entries of the file come back with the names of channel 0, so its duplicate names are
    // kept, not merged.
    EXPECT_EQ(endpoint_xml_load(ENDPOINT_WORKING_COPY, back.head, 0, 255), 7);
    EXPECT_EQ(back.names(), ch0.names());
}

} // namespace
