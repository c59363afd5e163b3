// Channel configuration by GW parameter lists: collection over one or
// several commands, the rebuilt block and points, and the receiver's
// offers of one command to three channels.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agents/corvane/channel.h"
#include "agents/corvane/receiver.h"
#include "agents/corvane/settings.h"
#include "commands/gw_config.h"
#include "commands/handlers.h"
#include "core/endpoint_save.h"
#include "core/endpoint_xml.h"
#include "core/frames.h"
#include "tests/unit/test_util.h"

namespace {

// One parameter as the converter prints it; value is pasted into the JSON array unquoted, so a
// text value must carry its own quotes, as GW_428 does below.
struct gw_item {
    std::string id;
    std::string value; // JSON text
};

// The list a converter prints for one TCP slave: eleven items of block ch.
std::vector<gw_item> param_list(int ch, int protocol, int slave, int area, int start, int count, int dtype,
                                int port, const char *ip, int serial_port) {
    // Appends the channel as three digits to a parameter prefix, so prefix "GW_419" with ch 3
    // gives "GW_419003".
    auto id = [ch](const char *p) {
        char b[32];
        snprintf(b, sizeof b, "%s%03d", p, ch);
        return std::string(b);
    };
    // Item order matters to the tests: index 3 is GW_422 (the start address, overwritten by one
    // test), index 9 is GW_428 with the IP quoted as a JSON string, and index 10 is GW_440.
    return {{id("GW_419"), std::to_string(protocol)}, {id("GW_420"), std::to_string(slave)},
            {id("GW_421"), std::to_string(area)},     {id("GW_422"), std::to_string(start)},
            {id("GW_423"), std::to_string(count)},    {id("GW_424"), std::to_string(dtype)},
            {id("GW_425"), "10"},                     {id("GW_426"), "16"},
            {id("GW_427"), std::to_string(port)},     {id("GW_428"), std::string("\"") + ip + "\""},
            {id("GW_440"), std::to_string(serial_port)}};
}

// Builds a JSON array from items with index in [from, to), clamped to the list size; a comma goes
// only before items after the first. For example json_of(items, 0, 5) holds GW_419 to GW_423 and
// json_of(items, 5) the other six; from past the end gives "[]".
std::string json_of(const std::vector<gw_item> &items, size_t from = 0, size_t to = 99) {
    std::string s = "[";
    for (size_t i = from; i < items.size() && i < to; i++)
        s += std::string(i > from ? "," : "") + "{\"id\":\"" + items[i].id + "\",\"value\":" + items[i].value + "}";
    return s + "]";
}

// Field names in list order, following next from the first entry.
std::vector<std::string> names(cmd_list l) {
    std::vector<std::string> out;
    for (cmd_entry *e = cmd_list_first(l); e; e = e->next)
        out.push_back(e->fieldname);
    return out;
}

// Builds the request from a copy of the frame's RTU part and returns its hex without the last two
// bytes; a build of two bytes or fewer gives "".
std::string rtu_hex(const frame_block &f) {
    uint8_t out[1500];
    rtu_frame r = f.rtu;
    int n = build_rtu_request(out, &r);
    return n > 2 ? frame_hex(out, static_cast<size_t>(n - 2)) : ""; // without the CRC
}

// Each test starts from an empty list with channel 255, a reset collection (state that persists
// between gw_channel_config calls) and a com2ip.conf mapping tcp4101 to port1 and tcp4102 to
// port2, which the RTU tests read back as port and serial name.
class GwConfig : public ::testing::Test {
  protected:
    cmd_list list = cmd_list_new();
    void SetUp() override {
        list->channel = 255;
        gw_collect_set(gw_collect{});
        put_file("/tmp/com2ip.conf", "tcp4101:port1\ntcp4102:port2\n");
    }
    void TearDown() override {
        cmd_list_free(list);
        unlink("/tmp/com2ip.conf");
    }
};

// Three-digit suffixes give that number, and two-digit suffixes map as listed (GW_42831 to 0,
// GW_43823 to 31). GW_43824, an unknown parameter or a wrong prefix gives -1.
TEST(GwIds, ChannelAndMatch) {
    const struct {
        const char *id;
        int channel;
    } cases[] = {{"GW_419001", 1}, {"GW_42831", 0},  {"GW_42832", 1},  {"GW_43823", 31}, {"GW_428002", 2},
                 {"GW_440003", 3}, {"GW_425001", 1}, {"GW_43824", -1}, {"GW_999001", -1}, {"XX_419001", -1}};
    for (auto &c : cases)
        EXPECT_EQ(gw_id_channel(c.id), c.channel) << c.id;
    // Matches only when the id's prefix and channel both agree: channel 33 against GW_42632 fails.
    EXPECT_EQ(gw_id_match("GW_42632", "GW_426", 32), 0);
    EXPECT_EQ(gw_id_match("GW_42633", "GW_426", 32), -1);
}

TEST_F(GwConfig, OneCommandBuildsBlockAndPoints) {
    // ten floats from 100 on a TCP device, output kind 6, class 6 names
    auto items = param_list(0, 1, 1, 4, 100, 10, 32, 1502, "10.0.0.5", 0);
    // All eleven items in one command complete the collection, so this single call builds the
    // channel.
    ASSERT_EQ(gw_channel_config(list, json_of(items).c_str(), 6, 6), 0);
    std::vector<std::string> want = {"channel_0"};
    // Float points take two registers each, so the ten names run 100, 102 ... 118.
    for (int a = 100; a < 120; a += 2)
        want.push_back("GW1_400" + std::to_string(a));
    ASSERT_EQ(names(list), want);
    cmd_entry *block = cmd_list_first(list);
    // The block entry is recognised by datatype 103.
    EXPECT_EQ(block->datatype, 103);
    // Ten floats at two registers each give a quantity of 20, which is also the low byte of the
    // quantity in the query frame.
    EXPECT_EQ(block->datalength, 20);
    EXPECT_EQ(block->query_frame.tcp.funccode, 3);
    EXPECT_EQ(block->query_frame.tcp.data[3], 20);
    for (cmd_entry *e = block->next; e; e = e->next) {
        // Every point reads through the block rather than polling on its own.
        EXPECT_EQ(e->preload, block) << e->fieldname;
        EXPECT_EQ(e->write_frame.tcp.funccode, 16) << e->fieldname;
        EXPECT_STREQ(e->ip, "10.0.0.5");
        EXPECT_EQ(e->port, 1502);
        EXPECT_STREQ(e->serial, "remote");
    }
    // The last float starts at 100 + 9 * 2 = 118.
    EXPECT_EQ(cmd_list_find(list, "GW1_400118")->addrstart, 118);
    // A completed build leaves the collection empty, with channel -1.
    EXPECT_EQ(gw_collect_get().channel, -1);
}

TEST_F(GwConfig, RegistersPastTheAddressRangeBuildNothing) {
    // Addresses are 16-bit: a block reaching past 65535 (or a start that
    // does not fit an int) must not wrap into other addresses.
    const struct {
        long long start;
        int count, dtype;
    } cases[] = {{65535, 2, 0}, {65535, 1, 32}, {-1, 1, 0}, {2147483647LL, 3, 0}, {100, 40000, 32}};
    // The cases are 65535 + 2 registers, a two-register float at 65535, a negative start, INT_MAX,
    // and 40000 floats (80000 registers) from 100.
    for (auto &c : cases) {
        auto items = param_list(0, 1, 1, 4, 0, c.count, c.dtype, 1502, "10.0.0.5", 0);
        // Replaces the GW_422 value with the start under test.
        items[3].value = std::to_string(c.start);
        // A refused list must not leave items behind for the next case.
        gw_collect_set(gw_collect{});
        EXPECT_EQ(gw_channel_config(list, json_of(items).c_str(), 6, 6), -1);
        EXPECT_EQ(cmd_list_first(list), nullptr) << c.start << " x " << c.count;
    }
    auto items = param_list(0, 1, 1, 4, 65534, 1, 32, 1502, "10.0.0.5", 0); // the last two registers
    gw_collect_set(gw_collect{});
    gw_channel_config(list, json_of(items).c_str(), 6, 6);
    // 65534 plus two registers ends exactly at 65536, so the float is built.
    EXPECT_NE(cmd_list_find(list, "GW1_465534"), nullptr);
}

TEST_F(GwConfig, RtuNamesFramesAndBridge) {
    // Protocol 0 on channel 3: slave 7, area 0, three values of type 1 from address 8, serial port
    // 1.
    auto items = param_list(3, 0, 7, 0, 8, 3, 1, 4000, "127.0.0.1", 1);
    ASSERT_EQ(gw_channel_config(list, json_of(items).c_str(), 6, 0), 0);
    ASSERT_EQ(names(list), (std::vector<std::string>{"channel_3", "GW7_00008", "GW7_00009", "GW7_00010"}));
    cmd_entry *p = cmd_list_find(list, "GW7_00009");
    // The point reads its own single address 9 with function 1, and its write frame uses function
    // 5.
    EXPECT_EQ(rtu_hex(p->query_frame), "070100090001");
    EXPECT_EQ(rtu_hex(p->write_frame), "070500090001");
    // The block reads all three values from address 8.
    EXPECT_EQ(rtu_hex(cmd_list_first(list)->query_frame), "070100080003");
    // Serial port 1 is resolved through the com2ip.conf line tcp4101:port1, giving both the serial
    // name and port 4101.
    EXPECT_STREQ(p->serial, "port1");
    EXPECT_EQ(p->port, 4101);
}

TEST_F(GwConfig, OutputKindZeroCompletesAtTheEighthItem) {
    // complete at GW_428, before this list's serial port: the one collected
    // earlier (1 at start) is used
    auto items = param_list(1, 0, 1, 4, 0, 1, 1, 4000, "127.0.0.1", 2);
    ASSERT_EQ(gw_channel_config(list, json_of(items).c_str(), 0, 0), 0);
    EXPECT_STREQ(cmd_list_find(list, "GW1_40000")->serial, "port1");
    // GW_440 came after completion: a new collection holding one item
    gw_collect c = gw_collect_get();
    EXPECT_EQ(c.channel, 1);
    // Only bit 8 is set in the new collection's have mask, and it holds serial port 2.
    EXPECT_EQ(c.have, 1u << 8);
    EXPECT_EQ(c.serial_port, 2);
    // other output kinds never complete
    gw_collect_set(gw_collect{});
    // The same complete list under output kind 1 returns -1.
    EXPECT_EQ(gw_channel_config(list, json_of(items).c_str(), 1, 0), -1);
}

TEST_F(GwConfig, CollectionAcrossCommandsAndChannels) {
    auto items = param_list(1, 1, 1, 4, 0, 2, 1, 502, "127.0.0.1", 0);
    // split in two: the second command completes it
    EXPECT_EQ(gw_channel_config(list, json_of(items, 0, 5).c_str(), 6, 0), -1);
    EXPECT_EQ(gw_channel_config(list, json_of(items, 5).c_str(), 6, 0), 0);
    // a repeated parameter counts once
    EXPECT_EQ(gw_channel_config(list, json_of(items, 0, 8).c_str(), 6, 0), -1);
    EXPECT_EQ(gw_channel_config(list, json_of(items, 0, 8).c_str(), 6, 0), -1);
    // items of channel 2 discard the partial channel 1
    auto other = param_list(2, 1, 2, 4, 0, 1, 1, 502, "127.0.0.1", 0);
    // The channel 2 items replace the partial channel 1 collection.
    EXPECT_EQ(gw_channel_config(list, json_of(other, 0, 3).c_str(), 6, 0), -1);
    // The rest of channel 1 arrives without its first eight items, so it starts a new, incomplete
    // channel 1 collection.
    EXPECT_EQ(gw_channel_config(list, json_of(items, 8).c_str(), 6, 0), -1);
    EXPECT_EQ(gw_collect_get().channel, 1);
    // channel_1 and its two points from the earlier build.
    EXPECT_EQ(names(list).size(), 3u); // the first build only
}

TEST_F(GwConfig, FilteredByTheListChannel) {
    // A list of channel 1 refuses these items (serial port 2) without collecting any of them.
    list->channel = 1;
    auto items = param_list(0, 0, 1, 4, 0, 1, 1, 4000, "127.0.0.1", 2);
    EXPECT_EQ(gw_channel_config(list, json_of(items).c_str(), 6, 0), -1);
    EXPECT_TRUE(names(list).empty());
    EXPECT_EQ(gw_collect_get().channel, -1);
    // A channel 2 list accepts the same items; the receiver test also builds serial port 2 in
    // channel index 2.
    list->channel = 2;
    EXPECT_EQ(gw_channel_config(list, json_of(items).c_str(), 6, 0), 0);
}

TEST_F(GwConfig, RebuildReplacesBlockAndLeavesNoLinks) {
    frame_block q{};
    // Same name as the second point the first build creates, added before it.
    cmd_entry *kept = cmd_list_add(list, &q, nullptr, "GW1_40001", "none", TYPE_TCP, "remote", "1.1.1.1", 502,
                                   "none", 1, 1, 0, 0, 1, 255, "1.0", -1, "on", "on", nullptr, "public", "public", 0);
    cmd_entry *watcher = cmd_list_add(list, &q, nullptr, "watcher", "none", TYPE_TCP, "remote", "1.1.1.1", 502,
                                      "none", 1, 1, 0, 0, 1, 255, "1.0", -1, "on", "on", nullptr, "public", "public", 0);
    // Four values from 0: channel_0 and points for addresses 0 to 3.
    auto items = param_list(0, 1, 1, 4, 0, 4, 1, 502, "127.0.0.1", 0);
    ASSERT_EQ(gw_channel_config(list, json_of(items).c_str(), 6, 0), 0);
    // a same-named entry outside the block stays as it was
    EXPECT_EQ(cmd_list_find(list, "GW1_40001"), kept);
    EXPECT_STREQ(kept->ip, "1.1.1.1");
    // Points another entry's trigger at a built point to check that a rebuild clears it.
    watcher->trigger = cmd_list_find(list, "GW1_40002");
    ASSERT_NE(watcher->trigger, nullptr);
    // second configuration: two values from 10
    auto again = param_list(0, 1, 1, 4, 10, 2, 1, 502, "127.0.0.1", 0);
    // The rebuild removes the old block and all its points.
    ASSERT_EQ(gw_channel_config(list, json_of(again).c_str(), 6, 0), 0);
    EXPECT_EQ(names(list),
              (std::vector<std::string>{"GW1_40001", "watcher", "channel_0", "GW1_40010", "GW1_40011"}));
    // The removed point's trigger link is cleared, so no pointer to freed memory remains.
    EXPECT_EQ(watcher->trigger, nullptr);
}

TEST_F(GwConfig, BadElementAfterARebuildKeepsIt) {
    auto items = param_list(0, 1, 1, 4, 0, 1, 1, 502, "127.0.0.1", 0);
    std::string text = json_of(items);
    // Turns the closing bracket into a comma so one more element can be appended.
    text.back() = ',';
    text += R"({"id":"GW_419001"}])"; // no value
    // The element without a value does not undo the build made from the complete items before it.
    EXPECT_EQ(gw_channel_config(list, text.c_str(), 6, 0), 0);
    EXPECT_EQ(names(list).size(), 2u);
    const struct {
        const char *text;
    } refused[] = {{"not json"}, {R"({"id":"GW_419000","value":1})"}, {R"([{"value":1}])"}};
    // Text that is not JSON, a bare object, or an element without an id each return -1.
    for (auto &r : refused)
        EXPECT_EQ(gw_channel_config(list, r.text, 6, 0), -1) << r.text;
    // An IP of 300 characters is refused.
    std::string long_ip = R"([{"id":"GW_428000","value":")" + std::string(300, '1') + "\"}]";
    EXPECT_EQ(gw_channel_config(list, long_ip.c_str(), 6, 0), -1);
}

// The block, preload link, start and quantity of every entry, by name.
std::vector<std::string> layout(cmd_list l) {
    // Used to compare a list with the one read back from its saved XML.
    std::vector<std::string> out;
    for (cmd_entry *e = cmd_list_first(l); e; e = e->next)
        out.push_back(std::string(e->fieldname) + " " + (e->preload ? e->preload->fieldname : "-") + " " +
                      std::to_string(e->addrstart) + "+" + std::to_string(e->datalength));
    return out;
}

// A block holds at most 125 registers for areas 3 and 4 and 2000 for area 0, and is cut only at
// whole values: 70 floats make 62 floats (124 registers) plus 8 (16).
TEST_F(GwConfig, ValuesBeyondOneReadGoInSeveralBlocks) {
    const struct {
        int area, start, count, dtype;
        std::vector<std::string> blocks; // name start+quantity of each block
    } cases[] = {
        {4, 0, 130, 1, {"channel_0 0+125", "channel_0_1 125+5"}},
        {4, 10, 125, 1, {"channel_0 10+125"}},               // fits one read: as before
        {3, 0, 70, 32, {"channel_0 0+124", "channel_0_1 124+16"}}, // whole floats only
        {4, 0, 300, 1, {"channel_0 0+125", "channel_0_1 125+125", "channel_0_2 250+50"}},
        {0, 0, 2100, 1, {"channel_0 0+2000", "channel_0_1 2000+100"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " values of type " + std::to_string(c.dtype));
        auto items = param_list(0, 1, 1, c.area, c.start, c.count, c.dtype, 1502, "10.0.0.5", 0);
        ASSERT_EQ(gw_channel_config(list, json_of(items).c_str(), 6, 6), 0);
        std::vector<std::string> blocks;
        // Registers per value, 1 or 2, set the expected address step between points.
        int points = 0, rpv = register_count(c.dtype);
        for (cmd_entry *e = cmd_list_first(list); e; e = e->next) {
            if (e->datatype == 103) {
                blocks.push_back(std::string(e->fieldname) + " " + std::to_string(e->addrstart) + "+" +
                                 std::to_string(e->datalength));
                // The frame's two-byte quantity equals the block length, so 125 is 0 * 256 + 125.
                EXPECT_EQ(e->query_frame.tcp.data[2] * 256 + e->query_frame.tcp.data[3], e->datalength);
                continue;
            }
            // each point reads from the block holding its registers
            ASSERT_NE(e->preload, nullptr) << e->fieldname;
            // Points are consecutive from the start, with no gap at a block boundary.
            EXPECT_EQ(e->addrstart, c.start + points * rpv);
            EXPECT_GE(e->addrstart, e->preload->addrstart);
            // A point never straddles two blocks.
            EXPECT_LE(e->addrstart + rpv, e->preload->addrstart + e->preload->datalength);
            points++;
        }
        EXPECT_EQ(blocks, c.blocks);
        EXPECT_EQ(points, c.count);
    }
    // a list saved and read back holds the same blocks and links
    std::string xml = "<?xml version=\"1.11\" encoding=\"UTF-8\"?>\n<GLOBAL>\n<XML>\n";
    for (cmd_entry *e = cmd_list_first(list); e; e = e->next)
        endpoint_xml_entry_text(e, xml);
    xml += "</XML>\n</GLOBAL>\n";
    cmd_list again = cmd_list_new();
    // Loading with channel bounds 0 to 255 must yield at least one entry.
    ASSERT_GT(endpoint_xml_load_buffer(xml.data(), xml.size(), again, 0, 255), 0);
    // The preload links survive the save and load by name.
    EXPECT_EQ(layout(again), layout(list));
    cmd_list_free(again);
    // a smaller configuration removes every old block and point
    auto small = param_list(0, 1, 1, 4, 0, 2, 1, 1502, "10.0.0.5", 0);
    // The two values from 0 replace both blocks and all 2100 points.
    ASSERT_EQ(gw_channel_config(list, json_of(small).c_str(), 6, 6), 0);
    EXPECT_EQ(names(list), (std::vector<std::string>{"channel_0", "GW1_400000", "GW1_400001"}));
}

TEST_F(GwConfig, OnlyABuiltChannelCounts) {
    // Type 102 takes two registers, so the second point is at address 2.
    auto items = param_list(0, 1, 1, 4, 0, 2, 102, 1502, "10.0.0.5", 0);
    ASSERT_EQ(gw_channel_config(list, json_of(items).c_str(), 6, 6), 0);
    // a two-register type of the 100 range is written with FC16
    EXPECT_EQ(cmd_list_find(list, "GW1_400002")->write_frame.tcp.funccode, 16);
    const std::vector<std::string> built = names(list);
    // nothing to reach: refused, the built channel stays
    auto no_ip = param_list(0, 1, 1, 4, 0, 1, 1, 1502, "", 0);
    auto unmapped = param_list(0, 0, 1, 4, 0, 1, 1, 0, "", 9);
    auto other = param_list(0, 2, 1, 4, 0, 1, 1, 0, "", 1);
    for (auto *refused : {&no_ip, &unmapped, &other}) {
        gw_collect_set(gw_collect{});
        // Each is refused, and the list still holds the earlier build unchanged.
        EXPECT_EQ(gw_channel_config(list, json_of(*refused).c_str(), 6, 6), -1);
        EXPECT_EQ(names(list), built);
    }
    // no values: the old channel goes, nothing is built
    auto none = param_list(0, 1, 1, 4, 0, 0, 1, 1502, "10.0.0.5", 0);
    // A count of zero returns 1 and removes the old channel without building one.
    EXPECT_EQ(gw_channel_config(list, json_of(none).c_str(), 6, 6), 1);
    EXPECT_TRUE(names(list).empty());
    // Repeating the empty configuration returns -1.
    EXPECT_EQ(gw_channel_config(list, json_of(none).c_str(), 6, 6), -1);
}

// Three channels: a split list is offered to each channel in turn and
// still counts once; it is built in the channel of its serial port.
TEST(GwReceiver, SplitListInThreeChannels) {
    // The receiver reads output kind 6 from the global settings.
    settings_defaults(&agent_cfg);
    agent_cfg.output_kind = 6;
    gw_collect_set(gw_collect{});
    put_file("/tmp/com2ip.conf", "tcp4101:port1\ntcp4102:port2\n");
    // channels_setup must create three channels.
    ASSERT_EQ(channels_setup(1, "", "", false), 3);
    // Cleared so only this command's reload bits are counted.
    reload_mask = 0;
    // Channel 5 with serial port 2.
    auto items = param_list(5, 0, 1, 4, 0, 2, 1, 4000, "127.0.0.1", 2);
    bool saveall = false;
    // The first six items are offered to each channel and complete none of them.
    EXPECT_EQ(receiver_handle(json_of(items, 0, 6).c_str(), &saveall), CMD_UNHANDLED);
    // The remaining items complete the collection shared across channels.
    EXPECT_EQ(receiver_handle(json_of(items, 6).c_str(), &saveall), CMD_CONFIGURED);
    EXPECT_TRUE(saveall);
    // Only channel index 2, the one for serial port 2, is marked for reload.
    EXPECT_EQ(reload_mask.load(), 1u << 2);
    EXPECT_EQ(cmd_list_find(channels[0].poll_list, "channel_5"), nullptr);
    EXPECT_EQ(cmd_list_find(channels[1].poll_list, "channel_5"), nullptr);
    EXPECT_NE(cmd_list_find(channels[2].poll_list, "channel_5"), nullptr);
    // Channels and the conf file are global, so they are torn down here.
    channels_teardown();
    unlink("/tmp/com2ip.conf");
}

} // namespace
