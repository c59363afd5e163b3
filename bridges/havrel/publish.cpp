#include "bridges/havrel/publish.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <json-c/json.h>
#include <thread>
#include <vector>

#include "bridges/havrel/lifecycle.h"
#include "core/dumps.h"
#include "core/log.h"
#include "core/secret_mask.h"
#include "core/spawn.h"

namespace {

// Outside programs are bounded so a hung one cannot stall the bridge.
const int SCRIPT_TIMEOUT_MS = 10000;

std::string json_text(json_object *o) {
    if (json_object_get_type(o) == json_type_string)
        return std::string(json_object_get_string(o), size_t(json_object_get_string_len(o)));
    return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN);
}

bool bad_file_name(const std::string &id) {
    return id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
           id.find('\0') != std::string::npos || id.size() > HAVREL_TEXT_MAX;
}

// Whole text to path through a temporary file and rename: a link planted
// at the path is replaced, never followed.
bool write_payload(const std::string &path, const char *text) {
    dump_file d;
    if (!dump_open(d, path.c_str(), 0))
        return false;
    fputs(text, d.f);
    return dump_close(d) == 0;
}

// "/tmp/.<id>" while it and its temporary (".XXXXXX" added) fit a file
// name; a longer id gets a name from its hash, so no id is too long.
std::string payload_path(const std::string &id) {
    const size_t temp_suffix = 7, name_max = 255;
    if (1 + id.size() + temp_suffix <= name_max)
        return "/tmp/." + id;
    // Forwards run one at a time and each writes its file first: ids that
    // share a hash never mix.
    char hex[2 * sizeof(size_t) + 1];
    snprintf(hex, sizeof hex, "%0*zx", int(2 * sizeof(size_t)), std::hash<std::string>{}(id));
    return std::string("/tmp/.havrel-") + hex;
}

// A line coap-client writes for an error answer: the code, class 4 or 5
// ("4.04"), then a blank and the answer's payload, if any.
bool error_answer_line(const std::string &line) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return line.size() >= 4 && (line[0] == '4' || line[0] == '5') && line[1] == '.' && digit(line[2]) &&
           digit(line[3]) && (line.size() == 4 || line[4] == ' ');
}

std::string command_line(const std::vector<std::string> &argv) {
    std::string line;
    for (const std::string &a : argv)
        line += (line.empty() ? "" : " ") + a;
    return line;
}

} // namespace

bool coap_delivered(int status, const std::string &out, long long elapsed_ms, long long wait_s) {
    if (status != 0)
        return false;
    // No output tells a success answer; only an exit before the wait ran
    // out does. The time counts from before the spawn, so it is never
    // shorter than coap-client's wait, however late this thread runs
    // again: a wait that ran out is never taken for an answer.
    // With -B 0 it keeps resending for over a minute; the spawn bound ends
    // it first (status -1).
    if (wait_s > 0 && elapsed_ms >= wait_s * 1000)
        return false;
    // Error output comes joined with the answer's payload: a payload line
    // shaped like an error code would count as one.
    size_t from = 0;
    while (from < out.size()) {
        size_t end = out.find('\n', from);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(from, end - from);
        // A refusal ("ICMP: Connection refused") is no verdict: it resends
        // until an answer comes or the wait runs out.
        if (error_answer_line(line) || line.find("cannot send CoAP pdu") != std::string::npos)
            return false;
        from = end + 1;
    }
    return true;
}

int run_uri_script(const havrel_settings &s, const char *verb, const std::string &name, size_t line_max,
                   std::string *last_line) {
    int rc = spawn_lines(
        {HAVREL_URI_SCRIPT, verb, s.coap_address, std::to_string(s.coap_port), s.coap_key, s.coap_clientid, name},
        [&](const std::string &raw) {
            std::string line = raw.substr(0, line_max);
            havrel_log("res:%s\n", mask_secrets(mask_key(line, s.coap_key).c_str()).c_str());
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                line.pop_back();
            if (last_line)
                *last_line = line;
        },
        false, SCRIPT_TIMEOUT_MS);
    return rc;
}

int receive_publish_queue(publish_state &st) {
    int id = msgget(HAVREL_QUEUE_KEY, IPC_CREAT | 0666);
    if (id < 0) {
        havrel_log("msgid_rcv msgget fail\n");
        return -1;
    }
    queue_msg msg{};
    ssize_t n = msgrcv(id, &msg, QUEUE_TEXT_MAX, 1, IPC_NOWAIT);
    if (n < 0 && errno == E2BIG) {
        // Longer than any report: taken off the queue, or it would hold
        // back every report behind it.
        if (msgrcv(id, &msg, QUEUE_TEXT_MAX, 1, IPC_NOWAIT | MSG_NOERROR) >= 0)
            havrel_log("recv msg over %d bytes, dropped\n", int(QUEUE_TEXT_MAX));
        return 0;
    }
    if (n <= 0)
        return 0;
    msg.mtext[n] = '\0';
    if (st.count >= st.max) {
        queue_msg old;
        if (msg_fifo_pop(st.fifo, &old) == 0) {
            st.count--;
            havrel_log("fifo full, drop oldest:%s\n", mask_secrets(old.mtext).c_str());
        }
    }
    if (msg_fifo_push(st.fifo, &msg) == 0)
        st.count++;
    else
        havrel_log("fifo push fail, drop:%s\n", mask_secrets(msg.mtext).c_str());
    return int(n);
}

int parse_id_value(const char *text, std::string &id, std::string &value) {
    std::string copy(text ? text : "");
    if (copy.size() > QUEUE_TEXT_MAX)
        copy.resize(QUEUE_TEXT_MAX);
    if (!copy.empty() && copy[0] == '[') {
        copy[0] = ' ';
        size_t last = copy.rfind(']');
        if (last != std::string::npos && last > 0)
            copy[last] = ' ';
    }
    // The first complete value counts; merged reports after it are ignored.
    json_tokener *tok = json_tokener_new();
    json_object *root = tok ? json_tokener_parse_ex(tok, copy.c_str(), int(copy.size())) : nullptr;
    if (tok)
        json_tokener_free(tok);
    if (!root) {
        havrel_log("parse root error\n");
        return -1;
    }
    json_object *o_id = nullptr, *o_value = nullptr;
    int rc = -1;
    if (!json_object_is_type(root, json_type_object) || !json_object_object_get_ex(root, "id", &o_id)) {
        havrel_log("parse id error\n");
    } else if (!json_object_object_get_ex(root, "value", &o_value)) {
        havrel_log("parse value error\n");
    } else {
        id = json_text(o_id);
        value = json_text(o_value);
        if (bad_file_name(id))
            havrel_log("parse id error\n");
        else
            rc = 0;
    }
    json_object_put(root);
    return rc;
}

bool send_payload(const havrel_settings &s, const std::string &uri, const std::string &path, std::string *shown) {
    std::vector<std::string> argv = {
        HAVREL_COAP_CLIENT, "-m", s.coap_method, uri, "-f", path, "-B", std::to_string(wait_seconds(s))};
    std::string out;
    // coap-client gives up by itself after -B seconds; the bound is a backstop.
    auto started = std::chrono::steady_clock::now();
    int status = spawn_capture(argv, out, true, int(wait_seconds(s) * 1000) + SCRIPT_TIMEOUT_MS, 64 * 1024);
    long long elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (shown)
        *shown = mask_secrets(mask_key(command_line(argv), s.coap_key).c_str());
    return coap_delivered(status, out, elapsed_ms, wait_seconds(s));
}

int publish_message(const havrel_settings &s, const std::string &id, const std::string &value, const char *text) {
    std::string path = payload_path(id);
    if (!write_payload(path, text)) {
        havrel_log("payload file %s write fail (%s), id:%s dropped\n", path.c_str(), strerror(errno), id.c_str());
        return -1;
    }

    std::string uri;
    int rc = run_uri_script(s, "coappubtopic", id, 1279, &uri);
    if (rc != 0 || uri.empty()) {
        havrel_log("uri script fail:%d\n", rc);
        return -1;
    }

    std::string shown;
    bool delivered = send_payload(s, uri, path, &shown);
    std::string note = "pubtopic id:" + id + " value:" + mask_secrets(value.c_str()) + (delivered ? " ok" : " fail");
    log_event("havrel", note.c_str());
    havrel_log("cmd:%s\n", shown.c_str());
    return 0;
}

void publish_pass(publish_state &st, const havrel_settings &s) {
    // Bounded, so a sender faster than us cannot hold the pass for ever.
    for (size_t i = 0; i < st.max && receive_publish_queue(st) > 0; i++) {
    }
    // One forward at a time, in order; queue 1236 is drained meanwhile.
    if (st.forward.valid()) {
        if (st.forward.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return;
        st.forward.get();
    }
    if (st.count == 0 || msg_fifo_empty(st.fifo) != 0)
        return;
    queue_msg msg;
    if (msg_fifo_pop(st.fifo, &msg) != 0)
        return;
    st.count--;
    havrel_log("handle msg:%s\n", mask_secrets(msg.mtext).c_str());
    std::string id, value;
    if (parse_id_value(msg.mtext, id, value) != 0)
        return;
    havrel_log("id:%s value:%s ok\n", id.c_str(), mask_secrets(value.c_str()).c_str());
    std::string text = msg.mtext;
    // A detached thread, not std::async: the exit may leave while a
    // forward still runs, and an async thread that ended meanwhile would
    // be left unjoined.
    std::promise<int> done;
    st.forward = done.get_future();
    std::thread([s, id, value, text, done = std::move(done)]() mutable {
        done.set_value(publish_message(s, id, value, text.c_str()));
    }).detach();
}

void publish_thread() {
    publish_state st;
    st.fifo = msg_fifo_new();
    while (!havrel_stopping()) {
        publish_pass(st, settings);
        havrel_pause(100000);
    }
    if (st.forward.valid())
        st.forward.wait();
    msg_fifo_free(st.fifo);
}
