/*
 * Turns a JSON array of GW parameter elements into Modbus poll entries. gw_channel_config maps
 * each element's id to a parameter and a channel, stores the value in the one file-wide collection
 * and sets that parameter's bit. When enough bits are set, it hands a snapshot to gw_channel_build
 * and clears the collection. The collection survives between calls, so a channel can arrive over
 * several commands. gw_channel_build drops the channel's old preload blocks and their points, then
 * adds blocks sized to one read and one point per value, each linked to its block.
 */
#include "commands/gw_config.h"

#include <json-c/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/custom_requests.h"
#include "commands/dispatch.h"
#include "commands/handlers.h"
#include "core/datatype.h"
#include "core/endpoint_build.h"
#include "core/endpoint_inputs.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/output_kind.h"

namespace {

// Parameters an element can set. The bit 1u << p in gw_collect::have marks each of P_PROTOCOL
// through P_SERIAL, so a complete set has nine bits; P_IGNORED is never recorded.
enum param {
    P_PROTOCOL,
    P_SLAVE,
    P_AREA,
    P_START,
    P_COUNT,
    P_TYPE,
    P_PORT,
    P_ADDRESS,
    P_SERIAL,
    P_IGNORED,
};

// Ids GW_<n> with n from RANGE_FIRST to RANGE_LAST set an address, and each RANGE_PER_CHANNEL
// consecutive numbers belong to one channel: GW_42831 is channel 0, GW_42832 channel 1.
const int RANGE_FIRST = 42800, RANGE_LAST = 43823, RANGE_PER_CHANNEL = 32;

// The single collection shared by gw_channel_config, gw_offer_begin and gw_collect_get/set;
// nothing resets it between calls.
gw_collect collect;

bool prefixed(const char *id, const char *prefix) { return strncmp(id, prefix, strlen(prefix)) == 0; }

// Counts set bits by clearing the lowest one each round: 0b1011 becomes 0b1010, then 0b1000, then
// 0, giving 3.
int count_of(unsigned have) {
    int n = 0;
    for (; have; have &= have - 1)
        n++;
    return n;
}

// The number in the id after its "GW_" when it lies in the address range.
bool in_address_range(const char *id) {
    if (!prefixed(id, "GW_"))
        return false;
    char *end;
    long n = strtol(id + 3, &end, 10);
    return end != id + 3 && n >= RANGE_FIRST && n <= RANGE_LAST;
}

// Which parameter an id sets, in the order the ids are tested.
param param_of(const char *id) {
    if (in_address_range(id))
        return P_ADDRESS;
    static const struct {
        const char *prefix;
        param p;
    } table[] = {
        {"GW_419", P_PROTOCOL}, {"GW_420", P_SLAVE}, {"GW_421", P_AREA}, {"GW_422", P_START},
        {"GW_423", P_COUNT},    {"GW_424", P_TYPE},
    };
    for (const auto &t : table)
        if (prefixed(id, t.prefix))
            return t.p;
    // The nine-character form GW_428xxx names an address; other GW_428 ids fall through to
    // P_IGNORED unless the range test took them.
    if (prefixed(id, "GW_428") && strlen(id) == 9)
        return P_ADDRESS;
    if (prefixed(id, "GW_427"))
        return P_PORT;
    if (prefixed(id, "GW_425") || prefixed(id, "GW_426"))
        return P_IGNORED;
    if (prefixed(id, "GW_440"))
        return P_SERIAL;
    return P_IGNORED;
}

// Reference digit of a register area in point names, and its read code.
int area_digit(int area) { return area == 0 || area == 1 || area == 3 ? area : 4; }
int area_read_fc(int area) {
    return area == 0   ? FC_READ_COILS
           : area == 1 ? FC_READ_DISCRETE_INPUTS
           : area == 3 ? FC_READ_INPUT_REGISTERS
                       : FC_READ_HOLDING_REGISTERS;
}

// Most registers (or coils) one read carries.
int read_limit(int read_fc) { return fc_reads_bits(read_fc) ? 2000 : 125; }

// Name of block b of a channel: the first is "channel_<n>", later ones
// "channel_<n>_<b>", a name no channel's first block can have.
std::string block_name(int channel, int b) {
    char name[48];
    if (b == 0)
        snprintf(name, sizeof name, "channel_%d", channel);
    else
        snprintf(name, sizeof name, "channel_%d_%d", channel, b);
    return name;
}

// Removes the channel's blocks and every entry reading from them; false
// when there was none.
bool remove_blocks(cmd_list list, int channel) {
    // Block names are tried in order from channel_<n>, and the search stops at the first name not
    // found, so a block after a gap in the numbering is left in place.
    std::vector<cmd_entry *> blocks;
    for (int b = 0;; b++) {
        cmd_entry *block = cmd_list_find(cmd_list_first(list), block_name(channel, b).c_str());
        if (!block)
            break;
        blocks.push_back(block);
    }
    std::vector<cmd_entry *> gone;
    for (cmd_entry *e = cmd_list_first(list); e; e = e->next)
        for (cmd_entry *block : blocks)
            if (e->preload == block)
                gone.push_back(e);
    gone.insert(gone.end(), blocks.begin(), blocks.end());
    // Removal drops every link, queued trigger and poll cursor naming them.
    for (cmd_entry *e : gone) {
        cmd_list_remove(list, e);
        free(e);
    }
    return !blocks.empty();
}

// Stores one element's value; false when it cannot be taken.
bool store(param p, json_object *value) {
    // Every parameter except the address is read with json_object_get_int. The address is taken as
    // a string of at most CMD_TEXT_MAX characters; a longer one refuses the element.
    const int v = json_object_get_int(value);
    switch (p) {
    case P_PROTOCOL: collect.protocol = v; break;
    case P_SLAVE: collect.slave = v; break;
    case P_AREA: collect.area = v; break;
    case P_START: collect.start = v; break;
    case P_COUNT: collect.count = v; break;
    case P_TYPE: collect.datatype = v; break;
    case P_PORT: collect.tcp_port = v; break;
    case P_SERIAL: collect.serial_port = v; break;
    case P_ADDRESS: {
        const char *s = json_object_get_string(value);
        if (!s || strlen(s) > CMD_TEXT_MAX) {
            log_printf(3, "modbus ip too long\n");
            return false;
        }
        collect.tcp_ip = s;
        break;
    }
    case P_IGNORED: break;
    }
    return true;
}

} // namespace

gw_collect gw_collect_get(void) { return collect; }
void gw_collect_set(const gw_collect &state) { collect = state; }

void gw_offer_begin(gw_offer &offer) {
    // On the second and later offers the collection is put back to the saved snapshot, so
    // parameters stored by an earlier offer are not counted twice.
    if (offer.offered) {
        collect = offer.before;
    } else {
        offer.before = collect;
        offer.offered = true;
    }
}

int gw_id_channel(const char *id) {
    if (!id)
        return -1;
    if (in_address_range(id))
        return (static_cast<int>(strtol(id + 3, nullptr, 10)) - RANGE_FIRST) / RANGE_PER_CHANNEL;
    static const char *const prefixes[] = {"GW_419", "GW_420", "GW_421", "GW_422", "GW_423",
                                           "GW_424", "GW_425", "GW_426", "GW_427", "GW_440"};
    // Other ids carry the channel in the digits after their six-character prefix: GW_42103 gives
    // 3, and GW_428005 gives 5.
    bool ok = prefixed(id, "GW_428") && strlen(id) == 9;
    for (const char *p : prefixes)
        ok = ok || prefixed(id, p);
    return ok ? static_cast<int>(strtol(id + 6, nullptr, 10)) : -1;
}

int gw_id_match(const char *id, const char *prefix, int number) {
    if (!id || !prefix)
        return -1;
    char want[64];
    // Prefix GW_419 with number 3 makes GW_41903. A three-digit number makes nine characters and
    // never matches. Only id's first eight characters are compared.
    snprintf(want, sizeof want, "%s%02d", prefix, number);
    return strlen(want) == 8 && strncmp(id, want, 8) == 0 ? 0 : -1;
}

int gw_channel_build(cmd_list list, int cls, int protocol, int slave, int area, int start, int count,
                     int datatype, int channel, const char *tcp_ip, int tcp_port, int serial_port) {
    if (!list)
        return -1;
    // Register addresses are 16-bit: a block reaching past them would make
    // addresses (and names) wrap.
    const long long last = static_cast<long long>(start) +
                           static_cast<long long>(register_count(datatype)) * (count > 0 ? count : 0) - 1;
    // The bound is worked in 64 bits so a large count cannot overflow int. For example, start
    // 65500 with 2 registers per value and count 20 gives last 65539, and the channel is refused.
    if (start < 0 || last > 65535) {
        log_printf(1, "channel %d: registers %d x %d from %d outside 0..65535, not built\n", channel, count,
                   register_count(datatype), start);
        return -1;
    }
    const int type = protocol == 0 ? TYPE_RTU : protocol == 1 ? TYPE_TCP : TYPE_RAW;
    char serial[32], ip[256] = "", port[32] = "0";
    if (type == TYPE_RTU) {
        snprintf(serial, sizeof serial, "port%d", serial_port);
        port[0] = '\0';
        // The serial port is looked up as port<N> in the bridge map, which supplies the ip and
        // port text. When the lookup fails, ip is cleared and the port reset to 0.
        if (com2ip_lookup(serial, ip, sizeof ip, port, sizeof port) != 0) {
            ip[0] = '\0';
            snprintf(port, sizeof port, "0");
        }
    } else if (type == TYPE_TCP) {
        snprintf(serial, sizeof serial, "remote");
        snprintf(ip, sizeof ip, "%s", tcp_ip ? tcp_ip : "");
        snprintf(port, sizeof port, "%d", tcp_port);
    }
    // Points that could never be polled are not built.
    if (count > 0 && !ip[0]) {
        if (type == TYPE_RTU)
            log_printf(1, "channel %d: %s not in the serial bridge map, not built\n", channel, serial);
        else if (type == TYPE_TCP)
            log_printf(1, "channel %d: no Modbus TCP address, not built\n", channel);
        else
            log_printf(1, "channel %d: protocol %d is neither Modbus RTU nor TCP, not built\n", channel, protocol);
        return -1;
    }
    // Every check that can refuse runs before this removal, so a -1 from them leaves the list
    // untouched. A count of zero or less needs no device address and only removes.
    const bool removed = remove_blocks(list, channel);
    if (count <= 0) {
        log_printf(1, "channel %d: no values, not built\n", channel);
        return removed ? 1 : -1;
    }
    const int rpv = register_count(datatype);
    const int read_fc = area_read_fc(area);
    const int write_fc = datatype_write_function(read_fc, datatype);
    const int port_number = static_cast<int>(strtol(port, nullptr, 10));
    // Values per block: as many whole values as one read carries.
    const int per_block = read_limit(read_fc) / rpv;

    // Read request of qty registers from addr, and its write twin.
    auto frames = [&](int addr, int qty, frame_block &read, frame_block &write) {
        endpoint_read_frame(read, type, slave, read_fc, addr, qty);
        write = read;
        endpoint_set_funccode(write, type, write_fc);
    };

    cmd_entry *block = nullptr;
    for (int i = 0; i < count; i++) {
        const int addr = start + i * rpv;
        char name[64];
        // cls 6 writes the address in five digits, others in four: slave 1, area 3 and address 40
        // give GW1_300040 or GW1_30040.
        snprintf(name, sizeof name, cls == 6 ? "GW%d_%d%05d" : "GW%d_%d%04d", slave, area_digit(area), addr);
        log_printf(5, "Add===>: fieldname:%s", name);
        if (type == TYPE_TCP)
            log_printf(5, "modbus tcp ip is %s, port is %s", ip, port);
        frame_block read, write;
        // A new block starts every per_block values. With holding registers and 2 registers per
        // value, per_block is 125 / 2 = 62, so count 100 gives channel_<n> reading 124 registers
        // and channel_<n>_1 reading 2 * 38 = 76.
        if (i % per_block == 0) {
            const int qty = rpv * std::min(per_block, count - i);
            frames(addr, qty, read, write);
            block = cmd_list_add(list, &read, &write, block_name(channel, i / per_block).c_str(), "none", type,
                                 serial, ip, port_number, "none", addr, qty, 0, 0, DT_PRELOAD, DT_ENCODE_NONE,
                                 "1.0", -1, "on", "on", "none", "public", "public", ORIGIN_MAIN);
        }
        // A point already listed under this name and serial is not added again or linked to the
        // new block; the block itself was still created above.
        if (cmd_list_find_serial(cmd_list_first(list), name, serial))
            continue;
        frames(addr, rpv, read, write);
        cmd_entry *e = cmd_list_add(list, &read, &write, name, "none", type, serial, ip, port_number, "none", addr,
                                    rpv, 0, 0, datatype, DT_ENCODE_NONE, "1.0", -1, "on", "on", "none", "public",
                                    "public", ORIGIN_MAIN);
        if (e && block)
            link_preload_found(e, block);
    }
    return 0;
}

int gw_channel_config(cmd_list list, const char *text, int output_kind, int cls) {
    if (!list || !text)
        return -1;
    json_object *root = json_tokener_parse(text);
    if (!root) {
        log_printf(3, "parse token error");
        return -1;
    }
    if (json_object_get_type(root) != json_type_array) {
        json_object_put(root);
        return -1;
    }
    const size_t n = json_object_array_length(root);
    log_printf(5, "data_length:%d", static_cast<int>(n));
    int result = -1;
    for (size_t i = 0; i < n; i++) {
        json_object *el = json_object_array_get_idx(root, i);
        std::string id;
        // A missing id or value, or a value that store refuses, ends the whole array; channels
        // built from earlier elements stay built.
        if (!command_member_text(el, "id", id))
            break;
        json_object *value;
        if (!json_object_object_get_ex(el, "value", &value)) {
            log_printf(3, "parse value error");
            break;
        }
        const param p = param_of(id.c_str());
        if (p != P_IGNORED) {
            const int ch = gw_id_channel(id.c_str());
            // An element for another channel discards the bits collected so far; the field values
            // stay in collect until overwritten.
            if (ch != collect.channel) {
                collect.channel = ch;
                collect.have = 0;
            }
            if (!store(p, value))
                break;
            if (p == P_SERIAL) {
                log_printf(5, "parse_serial_port:%d", collect.serial_port);
                log_printf(5, "channel_data_flag:%d", count_of(collect.have));
                log_printf(5, "filter:%d", list->channel);
            }
            collect.have |= 1u << p;
        }
        const int got = count_of(collect.have);
        // A channel is complete at eight distinct parameters for OUTPUT_PLAIN and all nine for
        // OUTPUT_DEVICE; any other output kind never completes one.
        if (!((output_kind == OUTPUT_PLAIN && got == 8) || (output_kind == OUTPUT_DEVICE && got == 9)))
            continue;
        const gw_collect c = collect;
        // A list channel of 255 accepts every collection; otherwise only one whose serial port
        // equals it is built. Either way the collection is cleared below.
        if (list->channel == 255 || list->channel == c.serial_port) {
            log_printf(5,
                       "\n==>protocal:%d, id:%d, func:%d, start:%d, len:%d, type:%d, channel:%d, modbus ip:%s, "
                       "modbus port:%d, serial port:%d\n",
                       c.protocol, c.slave, c.area, c.start, c.count, c.datatype, c.channel, c.tcp_ip.c_str(),
                       c.tcp_port, c.serial_port);
            const int built = gw_channel_build(list, cls, c.protocol, c.slave, c.area, c.start, c.count, c.datatype,
                                               c.channel, c.tcp_ip.c_str(), c.tcp_port, c.serial_port);
            // Once any channel is built, result stays 0. A 1 only replaces -1, and a failed build
            // never changes result.
            if (built == 0 || (built == 1 && result != 0))
                result = built;
        }
        collect.channel = -1;
        collect.have = 0;
    }
    json_object_put(root);
    // A channel rebuilt before a bad element stays rebuilt.
    return result;
}
