// Batch lines of the end-point list converter: the standard notation, whose
// lines add Modbus records to a list, and the pelgrane notation, whose lines
// become standard lines.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/cmd_entry.h"

enum {
    BATCH_TEXT_MAX = 255,  // a line, and every text option
    BATCH_PREFIX_MAX = 63, // the name prefix
    // What the frames can carry: an address byte, 16-bit register
    // addresses and quantities, a function-code byte.
    BATCH_SLAVE_MAX = 255,
    BATCH_REGISTER_MAX = 65535,
    BATCH_FUNCCODE_MAX = 255,
    // Records one line may add: a whole register space.
    BATCH_RECORDS_MAX = 65536,
};

// One standard line, as read.
struct batch_line {
    int block = 0;
    int type = 0; // TYPE_RTU, TYPE_ASCII or TYPE_TCP
    int slave_id = 0;
    int funccode_r = 0;
    int funccode_w = 0;
    int start_address = 0;
    int datatype = 0;
    int encode = 0;
    int length = 0;
    int mask = -1;
    std::string serial; // "remote" for TCP
    std::string ip;     // "127.0.0.1" for RTU and ASCII
    int port = 0;       // 4000 for RTU and ASCII
    int id_num = 0;
    int id_inc = 0;
    int num = 1; // records per slave; 1 on a preload line
    bool preload = false;
};

// Fields of a line: split at commas, empty fields skipped, a trailing line
// end (LF or CR LF) dropped first.
std::vector<std::string> batch_fields(const char *text);

// Reads one standard line and checks that its records fit their frames.
// Returns null when the line is good, else why it is refused.
const char *batch_line_read(const char *text, batch_line &out);

// Register area digit of a read function code (1->0, 2->1, 3->4, 4->3).
int ref_digit(int funccode_r);

// The GW parameter list that configures slave's channel in an agent: a
// JSON array on one line, without line end.
std::string gw_param_list(const batch_line &b, int slave);

// What the standard lines of one run share: the list, the name prefix and
// the first "channel_%d" record of each block and serial, found without a
// walk of the list.
struct batch_context {
    cmd_list list = nullptr;
    cmd_entry *tail = nullptr;
    std::string name_prefix = "GW";
    std::map<std::pair<std::string, std::string>, cmd_entry *> blocks;
};
// Indexes what the list holds already; call after loading it.
void batch_context_init(batch_context &c, cmd_list list, const char *name_prefix);

// Adds the records of one standard line to the list and prints the GW
// parameter list of each slave of an end-point line. 0, or -1 when the line
// is refused (nothing added, nothing printed; *why tells the reason).
int parse_batch_line(batch_context &c, const char *text, const char **why);

// Block numbering of a run of pelgrane lines.
struct pelgrane_state {
    long long block_counter = -1;
};

// The standard lines of one pelgrane line (a preload line and an end-point
// line per slave), appended to out. 0 (also for a comment or blank line,
// which add nothing), or -1 when the line is refused (*why).
int pelgrane_translate(pelgrane_state &st, const char *text, std::string &out, const char **why);
// pelgrane_translate, with the lines printed to the log target.
int convert_pelgrane_line(pelgrane_state &st, const char *text, const char **why);
