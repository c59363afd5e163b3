// libFuzzer target over tolbrin's NCMD/DCMD handling after the payload
// has been decoded: the metrics become JSON commands on the agent's queue.
// First byte: bit 0 set, the rest describes metrics that are encoded into
// a payload first (so the command path is reached past the decoder);
// clear, the rest is the received payload itself. A metric description
// is: one byte of name choice and datatype, one byte of length, a name
// tail of that length, one byte of value length and the value bytes.
// The commands land on queue 1235 of the sandbox's own IPC namespace and
// are taken off after each input. What must hold: each command fits a
// message, is a JSON object with a text "id" and a "value", and nothing
// stays on the queue. Runs only inside the test sandbox.
#include <json-c/json.h>
#include <mosquitto.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridges/tolbrin/commands.h"
#include "bridges/tolbrin/payload.h"
#include "bridges/tolbrin/settings.h"
#include "core/queue_contract.h"

namespace {

struct reader {
    const uint8_t *p;
    size_t left;
    uint8_t byte() {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
    std::string text(size_t n) {
        n = n < left ? n : left;
        std::string s(reinterpret_cast<const char *>(p), n);
        p += n;
        left -= n;
        return s;
    }
};

// Up to 8 metrics described by the input, encoded as the broker would
// deliver them.
std::vector<uint8_t> build_payload(reader &in) {
    Payload p;
    memset(&p, 0, sizeof p);
    payload_begin(&p);
    for (int i = 0; i < 8 && in.left > 0; i++) {
        uint8_t how = in.byte();
        std::string tail = in.text(in.byte() % 64);
        std::string name = how & 0x80 ? "Node Control/Rebirth" : how & 0x40 ? tail : "sub/" + tail;
        uint32_t datatype = how % 20;
        std::string value = in.text(in.byte() % 40);
        if (datatype == SPB_TEMPLATE || datatype == SPB_DATASET || datatype == SPB_BYTES || datatype == SPB_FILE)
            continue; // no command carries them
        bool text = datatype == SPB_STRING || datatype == SPB_TEXT || datatype == SPB_UUID;
        if (text)
            value = value.c_str();
        else
            value.resize(8, '\0');
        payload_add_metric(&p, name.c_str(), how & 0x20, how & 0x10, datatype, false, false, false, value.c_str(),
                           text ? value.size() + 1 : 8);
    }
    std::vector<uint8_t> bytes(payload_buffer_size(&p));
    int n = payload_encode(bytes.data(), bytes.size(), &p);
    payload_free(&p);
    bytes.resize(n > 0 ? size_t(n) : 0);
    return bytes;
}

void check_commands(int id) {
    queue_msg msg;
    for (;;) {
        memset(&msg, 0, sizeof msg);
        ssize_t n = msgrcv(id, &msg, QUEUE_TEXT_MAX, 0, IPC_NOWAIT);
        if (n < 0) {
            // E2BIG: a command over a message's length
            if (errno != ENOMSG)
                abort();
            break;
        }
        json_tokener *tok = json_tokener_new();
        json_object *o = json_tokener_parse_ex(tok, msg.mtext, int(n));
        bool whole = json_tokener_get_error(tok) == json_tokener_success && json_tokener_get_parse_end(tok) == size_t(n);
        json_tokener_free(tok);
        json_object *cid = nullptr, *value = nullptr;
        if (!o || !whole || !json_object_object_get_ex(o, "id", &cid) || !json_object_is_type(cid, json_type_string) ||
            !json_object_object_get_ex(o, "value", &value))
            abort();
        json_object_put(o);
    }
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0 || ds.msg_qnum != 0)
        abort(); // a command left behind
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The command queue has a fixed key: used only inside the test sandbox.
    if (!getenv("GW_SANDBOX")) {
        fputs("run inside the test sandbox (tests/sandbox/sandbox.sh)\n", stderr);
        abort();
    }
    // tolbrin's log lines go to standard output
    if (!freopen("/dev/null", "w", stdout))
        abort();
    settings.subtopic = "sub";
    command_send_limit_ms = 0; // a full queue is not waited for
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int queue = msgget(AGENT_COMMAND_KEY, IPC_CREAT | 0666);
    if (queue < 0)
        abort();
    if (size < 1)
        return 0;
    reader in{data + 1, size - 1};
    std::vector<uint8_t> bytes = data[0] & 1 ? build_payload(in) : std::vector<uint8_t>(in.p, in.p + in.left);
    mosquitto_message msg;
    memset(&msg, 0, sizeof msg);
    char topic[] = "spBv1.0/G1/DCMD/node1/dev";
    msg.topic = topic;
    msg.payload = bytes.data();
    msg.payloadlen = int(bytes.size());
    my_message_callback(nullptr, nullptr, &msg);
    check_commands(queue);
    return 0;
}
