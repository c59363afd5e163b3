/*
 * Reads "id,uri" lines into the subscription list, then cycles through that list: each resource is
 * fetched with a coap-client GET, and every JSON object line of the answer goes to queue 1235.
 * subscribe_state records, per entry, whether its value field holds the last value forwarded, so a
 * repeated value is skipped. An entry's value is recorded only after its send succeeded.
 */
#include "bridges/havrel/subscribe.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "bridges/havrel/lifecycle.h"
#include "bridges/havrel/publish.h"
#include "core/log.h"
#include "core/secret_mask.h"
#include "core/spawn.h"

namespace {

// coap-client waits 90 s for an answer by default; this only backs it up.
const int GET_TIMEOUT_MS = 100000;
const size_t ANSWER_MAX = 64 * 1024;

// Waits while the queue is full, as the agent's own senders do, but gives
// up when the bridge is asked to stop.
bool send_command(int qid, const std::string &line) {
    // msgsnd sends exactly line.size() bytes with no terminator. forward_answer keeps its lines
    // within QUEUE_TEXT_MAX before they get here.
    queue_msg msg{};
    msg.mtype = 1;
    memcpy(msg.mtext, line.data(), line.size());
    // A non-blocking send retried every 50 ms lets a stop request be noticed. Any error other than
    // EAGAIN (queue full), or a false from havrel_pause, ends the wait with false.
    while (msgsnd(qid, &msg, line.size(), IPC_NOWAIT) != 0) {
        if (errno != EAGAIN || !havrel_pause(50000))
            return false;
    }
    return true;
}

} // namespace

int load_subscribe_conf(subscribe_entry *list, const char *path) {
    std::ifstream in(path);
    // A null list or an unreadable file gives -1. An empty file gives 0 and adds nothing.
    if (!list || !in)
        return -1;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        size_t comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        std::string id = line.substr(0, comma), uri = line.substr(comma + 1);
        if (subscribe_list_add(list, id.c_str(), uri.c_str()) != 0)
            havrel_log("subscribe line skipped:%s\n", mask_secrets(line.c_str()).c_str());
    }
    return 0;
}

send_result send_to_agent(const std::string &line) {
    int qid = msgget(AGENT_INBOX_KEY, IPC_CREAT | 0666);
    if (qid < 0)
        return SEND_NO_QUEUE;
    return send_command(qid, line) ? SEND_OK : SEND_FAILED;
}

void forward_answer(subscribe_state &st, const subscribe_entry &entry, const std::string &out,
                    const line_sender &send) {
    size_t from = 0;
    while (from < out.size()) {
        size_t nl = out.find('\n', from);
        size_t end = nl == std::string::npos ? out.size() : nl + 1;
        std::string line = out.substr(from, end - from);
        from = end;
        // The line cannot be empty here, since from < out.size(). Lines not opening with '{' are
        // passed over.
        if (line[0] != '{')
            continue;
        havrel_log("subtopic res:%s %d\n", mask_secrets(line.c_str()).c_str(), int(line.size()));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.size() > QUEUE_TEXT_MAX) {
            havrel_log("subtopic line too long, dropped\n");
            continue;
        }

        std::string id, value;
        subscribe_entry *known = nullptr;
        // A line that fails to parse is still forwarded; it simply takes no part in skipping
        // repeats.
        if (parse_id_value(line.c_str(), id, value) == 0) {
            havrel_log("parse->id:%s value:%s ok\n", id.c_str(), mask_secrets(value.c_str()).c_str());
            // The search starts after st.list, as subscribe_thread's first entry does.
            known = subscribe_list_find(st.list ? st.list->next : nullptr, id.c_str());
            // Only an entry with a recorded value can be skipped, so the first value of an id
            // always goes out, even an empty one.
            if (known && st.has_value.count(known) && value == known->value) {
                havrel_log("skip\n");
                continue;
            }
        }

        send_result sent = send(line);
        // Without a queue no later line can go either, so the rest of the answer is given up. A
        // failed send loses only this line.
        if (sent == SEND_NO_QUEUE) {
            havrel_log("msgid_snd msgget fail\n");
            break;
        }
        if (sent != SEND_OK) {
            havrel_log("msgid_snd msgsnd fail\n");
            log_event("havrel", ("sync subtopic:" + std::string(entry.key) + " fail").c_str());
            continue;
        }
        const std::string shown = mask_secrets(line.c_str());
        havrel_log("msgid_snd success:%s %d\n", shown.c_str(), int(line.size()));
        log_event("havrel", ("sync subtopic:" + shown + " ok").c_str());
        // Kept only once sent, so a failed send is tried again next pass.
        // A value the field cannot hold whole (too long, or a zero byte
        // from "\u0000" that would cut it) is not kept: the next one is new.
        if (known && value.size() <= HAVREL_TEXT_MAX && value.find('\0') == std::string::npos) {
            memcpy(known->value, value.c_str(), value.size() + 1);
            st.has_value.insert(known);
        } else if (known) {
            st.has_value.erase(known);
        }
    }
}

int poll_subscription(subscribe_state &st, subscribe_entry *entry, const havrel_settings &) {
    if (!entry || !entry->uri[0])
        return -1;
    std::string out;
    int rc = spawn_capture({HAVREL_COAP_CLIENT, "-m", "get", entry->uri}, out, false, GET_TIMEOUT_MS, ANSWER_MAX);
    // Only a negative result counts as failure: output from a nonzero exit is still forwarded.
    if (rc < 0)
        return -1;
    forward_answer(st, *entry, out, send_to_agent);
    return 0;
}

int run_subtopic_script(const havrel_settings &s, const std::string &topic) {
    // A nonzero exit status still gives 0; only a script that could not be run gives -1.
    return run_uri_script(s, "subtopic", topic, 2559, nullptr) < 0 ? -1 : 0;
}

void subscribe_thread(subscribe_entry *list) {
    subscribe_state st;
    st.list = list;
    subscribe_entry *entry = subscribe_list_next(list);
    while (!havrel_stopping()) {
        if (entry) {
            havrel_log("entry:%s\n", mask_secrets(entry->uri).c_str());
            poll_subscription(st, entry, settings);
            entry = subscribe_list_next(entry);
            // The pause follows each entry, whether its poll succeeded or not.
            havrel_pause(settings.wait_us);
        } else {
            entry = subscribe_list_next(list);
            havrel_log("recycle to head\n");
            // The second pause is skipped when the first one returned false.
            if (havrel_pause(settings.interval_us))
                havrel_pause(settings.wait_us);
        }
    }
}
