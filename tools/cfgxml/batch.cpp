#include "tools/cfgxml/batch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <json-c/json.h>

#include "core/datatype.h"
#include "core/endpoint_build.h"
#include "core/frames.h"
#include "core/log.h"
#include "core/process_util.h"

namespace {

// The line without its line end; false when it is too long to be a line.
bool line_text(const char *text, std::string &out) {
    out = text ? text : "";
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    if (!out.empty() && out.back() == '\r')
        out.pop_back();
    return out.size() <= BATCH_TEXT_MAX;
}

// Reads fields in order; running past the last one marks the line incomplete.
struct field_reader {
    const std::vector<std::string> &f;
    size_t i = 0;
    bool short_line = false;
    const std::string &text() {
        static const std::string none;
        if (i < f.size())
            return f[i++];
        short_line = true;
        return none;
    }
    int number() { return parse_int32(text().c_str()); }
};

// Slaves a line walks: from first while below first + count * step.
long long slave_count(int count, int step) { return count > 0 && step > 0 ? count : 0; }

// Why a line whose slaves and register addresses these are cannot be
// built, or null.
const char *check_ranges(int first_slave, long long slaves, int step, int start, long long per_slave, int size) {
    if (slaves <= 0)
        return nullptr;
    // The slaves are walked even when each gets no record.
    if (first_slave < 0 || first_slave + (slaves - 1) * step > BATCH_SLAVE_MAX)
        return "slave address outside 0-255";
    if (per_slave <= 0)
        return nullptr;
    if (start < 0 || start + (per_slave - 1) * size > BATCH_REGISTER_MAX)
        return "register address outside 0-65535";
    if (slaves * per_slave > BATCH_RECORDS_MAX)
        return "more than 65536 records";
    return nullptr;
}

// Read function codes and the digit of their register area, both ways.
const struct {
    int funccode, digit;
} kAreas[] = {{1, 0}, {2, 1}, {3, 4}, {4, 3}};

int pelgrane_funccode(int digit) {
    for (const auto &a : kAreas)
        if (a.digit == digit)
            return a.funccode;
    return 0;
}

} // namespace

std::vector<std::string> batch_fields(const char *text) {
    std::string line;
    line_text(text, line);
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t comma = line.find(',', pos);
        if (comma == std::string::npos)
            comma = line.size();
        if (comma > pos)
            out.push_back(line.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return out;
}

int ref_digit(int funccode_r) {
    for (const auto &a : kAreas)
        if (a.funccode == funccode_r)
            return a.digit;
    return 0;
}


const char *batch_line_read(const char *text, batch_line &b) {
    b = batch_line();
    std::string line;
    if (!line_text(text, line))
        return "longer than 255 characters";
    std::vector<std::string> fields = batch_fields(line.c_str());
    field_reader r{fields};
    b.block = r.number();
    const std::string proto = r.text();
    b.type = proto == "RTU" ? TYPE_RTU : proto == "ASCII" ? TYPE_ASCII : proto == "TCP" ? TYPE_TCP : 0;
    if (!b.type && !r.short_line)
        return "unknown protocol";
    b.slave_id = r.number();
    b.funccode_r = r.number();
    b.funccode_w = r.number();
    b.start_address = r.number();
    b.datatype = r.number();
    b.preload = b.datatype == DT_PRELOAD;
    b.encode = r.number();
    const std::string &length = r.text();
    b.length = parse_int32(length.c_str());
    size_t bracket = length.find('[');
    b.mask = bracket == std::string::npos ? -1 : parse_int32(length.c_str() + bracket + 1);
    b.serial = r.text();
    if (b.type == TYPE_TCP) {
        b.serial = "remote";
        b.ip = r.text();
        b.port = r.number();
    } else {
        b.ip = "127.0.0.1";
        b.port = 4000;
    }
    b.id_num = r.number();
    b.id_inc = r.number();
    b.num = b.preload ? 1 : r.number();
    if (r.short_line)
        return "incomplete line";

    if (b.id_num < 0 || b.id_inc < 0 || b.num < 0)
        return "negative count";
    if (b.funccode_r < 0 || b.funccode_r > BATCH_FUNCCODE_MAX || b.funccode_w < 0 ||
        b.funccode_w > BATCH_FUNCCODE_MAX)
        return "function code outside 0-255";
    if (b.length < 0 || b.length > BATCH_REGISTER_MAX)
        return "length outside 0-65535";
    return check_ranges(b.slave_id, slave_count(b.id_num, b.id_inc), b.id_inc, b.start_address, b.num,
                        register_count(b.datatype));
}

std::string gw_param_list(const batch_line &b, int slave) {
    // The serial port number follows the first four characters ("port1").
    const int serial_port = b.serial.size() > 4 ? parse_int32(b.serial.c_str() + 4) : 0;
    // Only the address is a text; json-c quotes and escapes it.
    json_object *ip = json_object_new_string(b.ip.c_str());
    const std::string ip_json = json_object_to_json_string_ext(ip, JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(ip);
    const std::pair<const char *, std::string> items[] = {
        {"GW_419", std::to_string(b.type == TYPE_TCP ? 1 : 0)},
        {"GW_420", std::to_string(slave)},
        {"GW_421", std::to_string(ref_digit(b.funccode_r))},
        {"GW_422", std::to_string(b.start_address)},
        {"GW_423", std::to_string(b.num)},
        {"GW_424", std::to_string(b.datatype)},
        {"GW_425", "10"},
        {"GW_426", std::to_string(b.funccode_w)},
        {"GW_427", std::to_string(b.port)},
        {"GW_428", ip_json},
        {"GW_440", std::to_string(serial_port)},
    };
    // json-c's spaced layout, on one line
    std::string out = "[";
    char id[64];
    for (const auto &item : items) {
        snprintf(id, sizeof id, "%s%03d", item.first, b.block);
        out += out.size() > 1 ? ", { \"id\": \"" : " { \"id\": \"";
        out += id;
        out += "\", \"value\": " + item.second + " }";
    }
    out += " ]";
    return out;
}

void batch_context_init(batch_context &c, cmd_list list, const char *name_prefix) {
    c.list = list;
    c.tail = list;
    c.name_prefix = name_prefix ? name_prefix : "GW";
    c.blocks.clear();
    for (cmd_entry *e = list ? list->next : nullptr; e; e = e->next) {
        c.tail = e;
        if (e->fieldname && e->serial && strncmp(e->fieldname, "channel_", 8) == 0)
            c.blocks.emplace(std::make_pair(std::string(e->fieldname), std::string(e->serial)), e);
    }
}

int parse_batch_line(batch_context &c, const char *text, const char **why) {
    const char *unused;
    why = why ? why : &unused;
    batch_line b;
    if ((*why = batch_line_read(text, b)) != nullptr)
        return -1;
    if (!c.list || !c.tail) {
        *why = "no list";
        return -1;
    }
    const std::string block_name = "channel_" + std::to_string(b.block);
    const auto block_key = std::make_pair(block_name, b.serial);
    const long long slaves = slave_count(b.id_num, b.id_inc);
    const int step = register_count(b.datatype);
    const int digit = ref_digit(b.funccode_r);
    for (long long k = 0; k < slaves; k++) {
        const int s = static_cast<int>(b.slave_id + k * b.id_inc);
        for (int j = 0; j < b.num; j++) {
            const int a = b.start_address + j * step;
            frame_block read, write;
            endpoint_read_frame(read, b.type, s, b.funccode_r, a, b.length);
            write = read;
            endpoint_set_funccode(write, b.type, b.funccode_w);
            std::string name = block_name;
            if (!b.preload) {
                char buf[128];
                snprintf(buf, sizeof buf, "%s%d_%d%05d", c.name_prefix.c_str(), s, digit, a);
                name = buf;
                if (j == 0 && log_level.load(std::memory_order_relaxed) >= 1)
                    log_printf(1, "%s\n", gw_param_list(b, s).c_str());
            }
            cmd_entry *e = cmd_list_add(c.tail, &read, &write, name.c_str(), name.c_str(), b.type, b.serial.c_str(),
                                        b.ip.c_str(), b.port, "none", a, b.length, 0, 0, b.datatype, b.encode, "1.0",
                                        b.mask, "on", "on", "", "public", "public", ORIGIN_MAIN);
            if (!e) {
                *why = "out of memory";
                return -1;
            }
            c.tail = e;
            if (b.preload) {
                c.blocks.emplace(block_key, e);
                continue;
            }
            // Only the record just added is linked: it is in no chain yet,
            // so the same line given twice cannot close a loop.
            auto t = c.blocks.find(block_key);
            if (t != c.blocks.end())
                link_preload_found(e, t->second);
        }
    }
    return 0;
}

int pelgrane_translate(pelgrane_state &st, const char *text, std::string &out, const char **why) {
    const char *unused;
    why = why ? why : &unused;
    *why = nullptr;
    if (!text || text[0] == '#' || text[0] == ';')
        return 0;
    std::string line;
    if (!line_text(text, line)) {
        *why = "longer than 255 characters";
        return -1;
    }
    std::vector<std::string> fields = batch_fields(line.c_str());
    if (fields.empty())
        return 0;
    field_reader r{fields};
    const int chnnel = r.number();
    if (st.block_counter == -1)
        st.block_counter = chnnel;
    const bool tcp = r.number() != 0;
    const int slave_id = r.number();
    const int start = r.number();
    const int num = r.number();
    const int fc = pelgrane_funccode(r.number());
    const int datatype = r.number();
    const std::string fc_w = r.text();
    std::string serial = r.text(), ip, port;
    if (tcp) {
        serial = "remote";
        ip = r.text();
        port = r.text();
    }
    const int id_num = r.number();
    const int id_inc = r.number();
    if (r.short_line) {
        *why = "incomplete line";
        return -1;
    }
    if (num < 0 || id_num < 0 || id_inc < 0) {
        *why = "negative count";
        return -1;
    }
    // Printed as written, but read back as a number by the standard notation.
    const int fc_w_number = parse_int32(fc_w.c_str());
    if (fc_w_number < 0 || fc_w_number > BATCH_FUNCCODE_MAX) {
        *why = "function code outside 0-255";
        return -1;
    }
    const bool whole = datatype_spans_range(datatype) == 1;
    const long long value_size = whole ? num : register_count(datatype);
    const long long value_count = whole ? 1 : num;
    if (value_size * value_count > BATCH_REGISTER_MAX) {
        *why = "length outside 0-65535";
        return -1;
    }
    const long long slaves = slave_count(id_num, id_inc);
    // Read back, the preload line is one record and the end-point line one
    // record per value.
    if ((*why = check_ranges(slave_id, slaves, id_inc, start, std::max(value_count, 1LL),
                             static_cast<int>(value_size > 0 ? value_size : 1))) != nullptr)
        return -1;
    const char *proto = tcp ? "TCP" : "RTU";
    for (long long k = 0; k < slaves; k++) {
        const long long s = slave_id + k * id_inc;
        char head[160];
        std::string tail = tcp ? "remote," + ip + "," + port + ",1,1" : serial + ",1,1";
        snprintf(head, sizeof head, "%03lld,%s,%lld,%d,", st.block_counter, proto, s, fc);
        out += head + fc_w;
        snprintf(head, sizeof head, ",%d,103,255,%lld,", start, value_count * value_size);
        out += head + tail + "\n";
        snprintf(head, sizeof head, "%03lld,%s,%lld,%d,", st.block_counter, proto, s, fc);
        out += head + fc_w;
        snprintf(head, sizeof head, ",%d,%d,255,%lld,", start, datatype, value_size);
        out += head + tail + "," + std::to_string(value_count) + "\n";
        st.block_counter++;
    }
    return 0;
}

int convert_pelgrane_line(pelgrane_state &st, const char *text, const char **why) {
    std::string out;
    int rc = pelgrane_translate(st, text, out, why);
    if (!out.empty())
        log_printf(1, "%s", out.c_str());
    return rc;
}
