// libFuzzer targets over the answers that arrive as text or bytes from an
// outside program or a raw device, built twice from this file:
//   FUZZ_KIND 0: an SNMP tool's output. First byte: bits 0-1 the read (get
//     or walk, value or pairs, through the read that also weighs the
//     tool's status), bit 2 a failed tool (status 1), bit 3 the 256-byte
//     answer of the node poll instead of the poll thread's 1280 bytes,
//     bits 4-7 and the second byte's bits 4-6 the mask of a signed-up
//     node's poll. Second byte: also data type and layout. The rest is
//     what the pipeline prints; every read of the pass gets it.
//   FUZZ_KIND 1: a raw-TCP answer or a CUST command's output. First byte:
//     bit 0 CUST, bits 1-7 data type, layout and expression. The rest is
//     the answer: for raw TCP it arrives over a socket, in one piece, to
//     an end-point with a request pending. The request must reach the
//     device once, silence must leave the end-point down, and an answer
//     must give the value and change test the direct processing of its
//     bytes gives.
// Both pass the cleaned answer to the query-result processing of an
// end-point, twice (the second time through the change test), and the
// value text stays in bounds. The spawn
// helper is the recording stand-in: the answer is handed back by it and
// no program is started.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/snmp_nodes.h"
#include "core/cmd_entry.h"
#include "core/datatype.h"
#include "core/log.h"
#include "core/query.h"
#include "core/query_result.h"
#include "core/snmp.h"
#include "core/spawn.h"
#include "core/value_format.h"
#include "tests/fuzz/spawn_record.h"

#ifndef FUZZ_KIND
#define FUZZ_KIND 0
#endif

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_level = 0;
    return 0;
}

namespace {

const int32_t kTypes[] = {DT_INT16,  DT_UINT16, DT_INT32_ABCD, DT_UINT32_CDAB, DT_FLOAT_ABCD, DT_RAW,
                          DT_INTEGER, DT_FLOAT, DT_PRELOAD,    DT_STRING,      DT_HEX,        DT_BOOL,
                          DT_DOUBLE, DT_TEXT_ASIS, DT_FLOAT_CDAB_ALT, DT_UINT32_BADC_ALT};
const char *const kExprs[] = {"1.0", "0.1", "-3", "1e300"};
const int kOutputs[] = {0, 1, 3, 4, 5, 6, 2, 9};

struct entry_free {
    void operator()(cmd_entry *e) const {
        cmd_entry_free_strings(e);
        free(e);
    }
};
using entry_ptr = std::unique_ptr<cmd_entry, entry_free>;

entry_ptr endpoint(int32_t type, uint8_t pick, const char *oid) {
    entry_ptr e(cmd_entry_build("fz", "plc1", type, "remote", "127.0.0.1", 161, oid, 0, 1, pick & 1 ? 7 : 0, 0,
                                kTypes[pick % 16], 255, kExprs[(pick >> 4) & 3], 0, "on", "on", "public", "private"));
    if (!e)
        abort();
    return e;
}

void process_twice(cmd_entry *e, int kind, const std::string &answer, int output_kind) {
    for (int i = 0; i < 2; i++) {
        process_query_result(e, e->fieldname, kind, answer.data(), int(answer.size()), 1, output_kind);
        if (!e->query_value || strlen(e->query_value) > 2 * VALUE_TEXT_MAX)
            abort();
    }
}

#if FUZZ_KIND == 0

// The node poll: a failed probe reads nothing else and says so.
void poll_node(const std::string &answer, bool tool_failed, int32_t mask) {
    // A fresh node per input: nothing carries over from an earlier one.
    struct list_free {
        void operator()(node_entry *l) const { node_list_free(l); }
    };
    const std::unique_ptr<node_entry, list_free> list(node_list_new());
    node_list_add(list.get(), node_entry_build("10.0.0.7", "public", "private", 161));
    node_entry *n = node_list_first(list.get());
    const std::vector<cmd_entry *> values = {n->LocChassisId, n->LocSysName,    n->LocSysDesc,
                                             n->SysOID,       n->RemChassisId, n->RemPortId};
    std::vector<std::string> before;
    for (cmd_entry *e : values)
        before.push_back(e->query_value ? e->query_value : "");
    poll_lldp_node(n, 0, mask);
    if (!(mask & NODE_MASK_CONTACT))
        return;
    // The probe's answer is 256 bytes: a longer output is no reading.
    bool down = tool_failed || answer.empty() || answer.size() >= 256 ||
                answer.find("No Response") != std::string::npos;
    std::string contact = n->Contact->query_value ? n->Contact->query_value : "";
    if (contact != std::string("10.0.0.7") + (down ? ",0" : ",1"))
        abort();
    if (!down)
        return;
    size_t i = 0;
    for (cmd_entry *e : values)
        if (before[i++] != (e->query_value ? e->query_value : ""))
            abort(); // read after a failed probe
}

void run(const uint8_t *data, size_t size) {
    if (size < 2)
        return;
    const uint8_t how = data[0], pick = data[1];
    std::string answer(reinterpret_cast<const char *>(data + 2), size - 2);
    const bool failed = how & 4;
    spawn_set_answer(answer, failed ? 1 : 0);

    const bool walk = pick & 2;
    const char *oid = walk ? "1.0.8802.1.1.2.1.4.1.1.5" : "1.3.6.1.2.1.1.5.0";
    std::vector<char> out((how & 8) ? 256 : 1280);
    int n;
    switch (how & 3) {
    case 0: n = snmp_read_value(oid, "10.0.0.7", 161, 1, "public", out.data(), out.size()); break;
    case 1: n = snmp_read_pairs(oid, "10.0.0.7", 161, 1, "public", out.data(), out.size()); break;
    default: n = snmp_read_answered((how & 3) == 3, oid, "10.0.0.7", 1, "public", out.data(), out.size()); break;
    }
    if (n < -1 || n >= int(out.size()) || (n >= 0 && out[size_t(n)] != 0))
        abort();
    if ((how & 3) >= 2 && failed && n != -1)
        abort(); // a failed tool's message taken for a value
    if (n >= 1) {
        std::vector<char> clean(size_t(n) + 1, 'x');
        if (snmp_clean(oid, out.data(), n, clean.data()) != 0 || strnlen(clean.data(), clean.size()) > size_t(n))
            abort();
        entry_ptr e = endpoint(TYPE_SNMP, pick, oid);
        process_twice(e.get(), QK_SNMP, clean.data(), kOutputs[(pick >> 2) & 7]);
    }
    poll_node(answer, failed, (how >> 4) | (pick & 0x70));
}

#else

void run(const uint8_t *data, size_t size) {
    if (size < 1)
        return;
    const uint8_t pick = data[0];
    const int output_kind = kOutputs[(pick >> 1) & 7];
    std::string answer(reinterpret_cast<const char *>(data + 1), size - 1);
    if (pick & 1) {
        // What the poll hands on: the captured output, cut to its bound.
        spawn_set_answer(answer, 0);
        std::string out;
        spawn_shell_capture("/bin/true", out, 1000, 2559);
        entry_ptr e = endpoint(TYPE_CUST, pick >> 1, "");
        if (!out.empty())
            process_twice(e.get(), QK_CUST, out, output_kind);
        return;
    }
    // Raw TCP: the request goes out once and is used up; the answer, cut
    // to what the receive buffer holds, gives the value (and change test)
    // that processing the same bytes directly gives a twin end-point.
    entry_ptr e = endpoint(TYPE_RAW, pick >> 1, "");
    entry_ptr twin = endpoint(TYPE_RAW, pick >> 1, "");
    static const uint8_t kRequest[] = {'?', 'V', '\r', '\n'};
    if (set_query_raw(e.get(), kRequest, sizeof kRequest) != 0)
        abort();
    const std::string kept = answer.substr(0, QUERY_BUF_SIZE - 1);
    for (int round = 0; round < 2; round++) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
            abort();
        if (!answer.empty() && write(sv[1], answer.data(), answer.size()) != ssize_t(answer.size()))
            abort();
        shutdown(sv[1], SHUT_WR); // the device has said all: no wait for more
        const int rc = query_raw_tcp(e.get(), sv[0], 50, output_kind);
        close(sv[0]);
        std::string heard;
        char buf[64];
        for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;)
            heard.append(buf, size_t(n));
        close(sv[1]);
        if (heard != (round == 0 ? std::string(kRequest, kRequest + sizeof kRequest) : std::string()))
            abort(); // the request not sent whole, or sent again
        if (kept.empty()) {
            if (rc == 0 || e->alive)
                abort(); // silence taken for an answer
            continue;
        }
        process_query_result(twin.get(), "fz", QK_RAW, kept.data(), int(kept.size()), 1, output_kind);
        if (rc != 0 || !e->alive || !e->query_value || !twin->query_value ||
            strcmp(e->query_value, twin->query_value) != 0 || e->changed != twin->changed ||
            e->query_count != twin->query_count)
            abort(); // the answer did not arrive whole
        if (strlen(e->query_value) > 2 * VALUE_TEXT_MAX)
            abort();
    }
}

#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    spawn_records().clear();
    run(data, size);
    return 0;
}
