#include "core/publish.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>

#include "core/file_watch.h"
#include "core/dumps.h"
#include "core/log.h"
#include "core/queue_contract.h"
#include "core/savelog.h"
#include "core/secret_mask.h"

namespace {

constexpr size_t TARGETS = std::size(publisher_table);
constexpr size_t PER = std::size(publisher_table[0].pidfiles);

// Every publisher's pid files, in table order.
known_files<TARGETS * PER> publisher_pidfiles() {
    known_files<TARGETS * PER> k;
    for (size_t i = 0; i < TARGETS; i++)
        for (size_t j = 0; j < PER; j++)
            k.paths[i * PER + j] = publisher_table[i].pidfiles[j];
    return k;
}

struct engine {
    std::mutex lock;
    publish_config cfg;
    std::string pending; // reports merged so far, without their closing "]"
    int counter = 1;
    bool closed = false; // publish_shutdown() ran
    // Every publisher's pid files, as the watch last answered.
    known_files<TARGETS * PER> pids = publisher_pidfiles();
};

// The last target, outside the engine: read without the lock (exit paths)
// and from signal handlers, so initialised before any code runs.
std::atomic<int> g_last_id{-1};
std::atomic<key_t> g_last_key{0};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

engine &E() {
    static engine e;
    return e;
}

bool is_text_payload(const std::string &s) { return !s.empty() && (s[0] == '[' || s[0] == '{'); }
bool is_mergeable(const char *t, int n) { return n >= 2 && t[0] == '[' && t[n - 1] == ']'; }

// s: the message as logged (a text with its secrets masked); n: the size sent.
void log_payload(const std::string &s, int n) {
    if (is_text_payload(s)) {
        // As "%.*s [size:%d]\n", one log write per message.
        if (log_level.load(std::memory_order_relaxed) < 5)
            return;
        std::string line(s.data(), strnlen(s.data(), s.size()));
        line += " [size:";
        append_decimal(line, n);
        line += "]\n";
        log_text(5, line);
        return;
    }
    log_hex_dump(reinterpret_cast<const uint8_t *>(s.data()), n);
    log_printf(5, " [size:%d]\n", n);
}

// Sends one message to every running target, then writes syslog and the
// save log. Every target is tried even when an earlier one failed.
// Called with the engine lock held.
int deliver(engine &e, const std::string &s) {
    const bool text = is_text_payload(s);
    queue_msg msg;
    msg.mtype = QUEUE_MSG_TYPE;
    memcpy(msg.mtext, s.data(), s.size());
    // Logs, syslog and the save log get the text with its secrets masked;
    // the queues get it as it is.
    const std::string shown = text ? mask_secrets(s.c_str()) : std::string();
    log_payload(text ? shown : s, static_cast<int>(s.size()));

    // Every pid file checked as of one moment, as the watch has it: no
    // system call per message.
    const bool *found = e.pids.ask();

    int result = 0;
    for (size_t i = 0; i < TARGETS; i++) {
        const publisher_entry &t = publisher_table[i];
        bool running = false;
        for (size_t j = 0; j < PER; j++)
            running = running || found[i * PER + j];
        if (!running)
            continue;
        key_t key = t.key;
        if (key == 0)
            key = mqtt_queue_key(e.cfg.zvmode);
        int id = msgget(key, IPC_CREAT | 0666);
        if (id < 0) {
            log_printf(1, "msgid_snd msgget fail\n");
            result = -1;
            continue;
        }
        if (queue_has_room(key, s.size()) != 0) {
            log_printf(1, "msgid_snd msgsnd fail, msg queue full\n");
            result = -1;
            continue;
        }
        // Never wait: a queue that filled up since the check counts as full.
        if (msgsnd(id, &msg, s.size(), IPC_NOWAIT) != 0) {
            if (errno == EAGAIN)
                log_printf(1, "msgid_snd msgsnd fail, msg queue full\n");
            else
                log_printf(1, "msgid_snd msgsnd fail\n");
            result = -1;
            continue;
        }
        g_last_key = key;
        g_last_id = id;
    }

    if (text) {
        log_event("corvane_publish", shown.c_str());
        save_publish_log(shown.data(), static_cast<int>(shown.size()));
    } else {
        std::string hex(2 * s.size() + 1, '\0');
        hex_text(reinterpret_cast<const uint8_t *>(s.data()), static_cast<int>(s.size()), &hex[0], hex.size());
        hex.resize(2 * s.size());
        log_event("corvane_publish", hex.c_str());
        save_publish_log(hex.data(), static_cast<int>(hex.size()));
    }
    return result;
}

// Sends what is pending, closed with " ]".
int flush_pending(engine &e) {
    std::string s = e.pending + " ]";
    e.pending.clear();
    e.counter = 1;
    return deliver(e, s);
}

} // namespace

void publish_configure(const publish_config &cfg) {
    engine &e = E();
    std::lock_guard<std::mutex> lk(e.lock);
    e.cfg = cfg;
    if (e.cfg.merge_count < 1)
        e.cfg.merge_count = 1;
}

int publish_last_queue_id(void) { return g_last_id.load(); }

key_t publish_last_queue_key(void) { return g_last_key.load(); }

void publish_reset(void) {
    engine &e = E();
    std::lock_guard<std::mutex> lk(e.lock);
    e.pending.clear();
    e.counter = 1;
    g_last_id = -1;
    g_last_key = 0;
    e.closed = false;
}

int publish_shutdown(void) {
    engine &e = E();
    std::lock_guard<std::mutex> lk(e.lock);
    e.closed = true;
    return g_last_id.load();
}

int publish_msg_send(const char *text, int length, int flush_flag) {
    engine &e = E();
    std::lock_guard<std::mutex> lk(e.lock);
    if (e.closed)
        return -1;
    if (e.cfg.savelog == 99)
        return 0;
    const bool have_text = text && length > 0;
    if (!have_text) {
        // Only an explicit flush sends what is pending.
        if (!flush_flag || e.pending.empty())
            return -1;
        log_printf(5, "%d:%d\n", e.counter, e.cfg.merge_count);
        return flush_pending(e);
    }
    log_printf(5, "%d:%d\n", e.counter, e.cfg.merge_count);

    const bool binary = !(text[0] == '[' || text[0] == '{');
    const int limit = binary ? PUBLISH_BINARY_MAX : PUBLISH_TEXT_MAX;
    if (length > limit) {
        log_printf(1, "publish text too long(%d), refused\n", length);
        return -1;
    }

    int result = 0;
    if (!is_mergeable(text, length)) {
        // Sent alone, after what is pending.
        if (!e.pending.empty() && flush_pending(e) != 0)
            result = -1;
        if (deliver(e, std::string(text, static_cast<size_t>(length))) != 0)
            result = -1;
        return result;
    }

    // Pending text: "[ { A } , { B } " ... ; a merge must leave room to
    // close it with " ]" (flush) or to append the last report.
    const size_t n = static_cast<size_t>(length);
    if (e.counter < e.cfg.merge_count) {
        if (!e.pending.empty() && e.pending.size() + 1 + (n - 2) + 2 > PUBLISH_TEXT_MAX) {
            if (flush_pending(e) != 0)
                result = -1;
        }
        if (e.pending.empty() && n + 1 > PUBLISH_TEXT_MAX) {
            // Could never be closed within the limit: it goes alone, now.
            if (deliver(e, std::string(text, n)) != 0)
                result = -1;
            return result;
        }
        if (e.pending.empty()) {
            e.pending.assign(text, n - 1);
            e.counter = 1;
        } else {
            e.pending += ',';
            e.pending.append(text + 1, n - 2);
        }
        e.counter++;
        return result;
    }

    if (e.pending.empty()) {
        result = deliver(e, std::string(text, n));
    } else if (e.pending.size() + 1 + (n - 1) <= PUBLISH_TEXT_MAX) {
        std::string s = e.pending + ',';
        s.append(text + 1, n - 1);
        e.pending.clear();
        result = deliver(e, s);
    } else {
        if (flush_pending(e) != 0)
            result = -1;
        if (deliver(e, std::string(text, n)) != 0)
            result = -1;
    }
    e.counter = 1;
    return result;
}
