// libFuzzer target over the value reports havrel takes from queue 1236.
// Input: up to 8 records separated by zero bytes, sent to the queue of the
// sandbox's own IPC namespace, then drained and forwarded by publish_pass
// until none is left. The URI script and coap-client are the recording
// spawn stand-in (the script "prints" one URI). What must hold: a record
// over a message's length is dropped, nothing stays on the queue, and each
// forward sends a payload file directly in /tmp whose text is one of the
// records, whole. The files are removed after each input.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridges/havrel/publish.h"
#include "bridges/havrel/settings.h"
#include "core/queue_contract.h"
#include "tests/fuzz/spawn_record.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The payload file named by a recorded coap-client call: the argument
// after "-f".
std::string payload_path(const std::vector<std::string> &argv) {
    for (size_t i = 1; i + 1 < argv.size(); i++)
        if (argv[i] == "-f")
            return argv[i + 1];
    abort();
}

msgqnum_t waiting(int queue) {
    struct msqid_ds ds;
    if (msgctl(queue, IPC_STAT, &ds) != 0)
        abort();
    return ds.msg_qnum;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The queue has a fixed key and the payload files lie in /tmp: used
    // only inside the test sandbox.
    if (!getenv("GW_SANDBOX")) {
        fputs("run inside the test sandbox (tests/sandbox/sandbox.sh)\n", stderr);
        abort();
    }
    // havrel's own log lines go to standard output
    if (!freopen("/dev/null", "w", stdout))
        abort();
    spawn_set_answer("coap://127.0.0.1/values\n", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int queue = msgget(HAVREL_QUEUE_KEY, IPC_CREAT | 0666);
    if (queue < 0)
        abort();
    spawn_records().clear();
    std::set<std::string> records;
    const char *text = reinterpret_cast<const char *>(data);
    size_t left = size;
    for (int n = 0; n < 8 && left > 0; n++) {
        const char *zero = static_cast<const char *>(memchr(text, 0, left));
        size_t len = zero ? size_t(zero - text) : left;
        std::vector<char> msg(sizeof(long) + len);
        long type = QUEUE_MSG_TYPE;
        memcpy(msg.data(), &type, sizeof type);
        memcpy(msg.data() + sizeof type, text, len);
        if (msgsnd(queue, msg.data(), len, IPC_NOWAIT) == 0 && len <= QUEUE_TEXT_MAX)
            records.insert(std::string(text, len));
        text += len + (zero ? 1 : 0);
        left -= len + (zero ? 1 : 0);
    }

    publish_state st;
    st.fifo = msg_fifo_new();
    for (int pass = 0; pass < 32; pass++) {
        publish_pass(st, settings);
        if (st.forward.valid())
            st.forward.wait();
        else if (st.count == 0 && waiting(queue) == 0)
            break;
    }
    if (st.forward.valid())
        st.forward.get();
    msg_fifo_free(st.fifo);
    if (waiting(queue) != 0)
        abort(); // a record left behind

    std::set<std::string> paths; // the same id twice writes one file
    for (const std::vector<std::string> &argv : spawn_records())
        if (argv[0] == HAVREL_COAP_CLIENT)
            paths.insert(payload_path(argv));
    for (const std::string &path : paths) {
        if (path.rfind("/tmp/.", 0) != 0 || path.find('/', 5) != std::string::npos)
            abort(); // a payload file outside /tmp
        if (!records.count(slurp(path)))
            abort(); // not a record, whole
        unlink(path.c_str());
    }
    return 0;
}
