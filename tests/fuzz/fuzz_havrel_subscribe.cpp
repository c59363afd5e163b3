// libFuzzer target over havrel's subscription file reader and its handling
// of CoAP answers. Input: the subscription file, then, after each zero
// byte, one coap-client answer, handed in turn to the entries of the list.
// The lines "sent" are recorded by a stand-in for queue 1235 that refuses
// now and then; nothing reaches a real queue. What must hold: entries keep
// their texts terminated and in bounds, every line sent is one answer line
// without its line end and fits a message, and a line is skipped exactly
// when its id's entry last forwarded the same value.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bridges/havrel/publish.h"
#include "bridges/havrel/subscribe.h"
#include "tests/fuzz/mem_file.h"

namespace {

bool terminated(const char (&text)[CONTAINER_TEXT_MAX + 1]) {
    return memchr(text, 0, sizeof text) != nullptr;
}

// The lines of an answer that may be forwarded: each up to and with its
// line feed, kept when it begins with "{" and fits a message once its line
// end is gone.
struct expected_line {
    std::string text;
    bool parsed;
    std::string id, value;
};

std::vector<expected_line> candidate_lines(const std::string &answer) {
    std::vector<expected_line> out;
    size_t from = 0;
    while (from < answer.size()) {
        size_t nl = answer.find('\n', from);
        size_t end = nl == std::string::npos ? answer.size() : nl + 1;
        std::string line = answer.substr(from, end - from);
        from = end;
        if (line[0] != '{')
            continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.size() > QUEUE_TEXT_MAX)
            continue;
        expected_line e{line, false, "", ""};
        e.parsed = parse_id_value(line.c_str(), e.id, e.value) == 0;
        out.push_back(e);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // havrel's own log lines go to standard output
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static mem_file file("coapsubscribe");
    const char *text = reinterpret_cast<const char *>(data);
    const char *zero = static_cast<const char *>(memchr(text, 0, size));
    size_t conf_size = zero ? size_t(zero - text) : size;

    subscribe_entry *list = subscribe_list_new();
    if (!list)
        abort();
    if (load_subscribe_conf(list, file.set(data, conf_size)) != 0)
        abort();
    size_t entries = 0;
    for (subscribe_entry *e = subscribe_list_next(list); e; e = subscribe_list_next(e), entries++) {
        if (!terminated(e->key) || !terminated(e->uri) || e->value[0])
            abort();
        if (strchr(e->key, ',') || strchr(e->key, '\n') || strchr(e->uri, '\n'))
            abort();
    }

    subscribe_state st;
    st.list = list;
    std::map<std::string, std::string> last_sent; // id of an entry -> value forwarded
    subscribe_entry fallback{};
    strcpy(fallback.key, "none");
    subscribe_entry *entry = subscribe_list_next(list);
    int calls = 0;
    size_t at = conf_size;
    while (at < size) {
        size_t from = at + 1;
        const char *next = static_cast<const char *>(memchr(text + from, 0, size - from));
        size_t to = next ? size_t(next - text) : size;
        std::string answer(text + from, to - from);
        at = to;

        std::vector<expected_line> want = candidate_lines(answer);
        size_t seen = 0;
        bool no_queue = false;
        auto repeat = [&](const expected_line &w) {
            if (!w.parsed || !subscribe_list_find(list->next, w.id.c_str()))
                return false;
            auto last = last_sent.find(w.id);
            return last != last_sent.end() && last->second == w.value;
        };
        forward_answer(st, entry ? *entry : fallback, answer, [&](const std::string &line) {
            if (line.size() > QUEUE_TEXT_MAX || line.empty() || line[0] != '{' ||
                line.find('\n') != std::string::npos)
                abort();
            // the line sent is the next candidate that repeats nothing
            while (seen < want.size() && repeat(want[seen]))
                seen++;
            if (seen == want.size() || line != want[seen].text)
                abort();
            seen++;
            int n = ++calls;
            send_result r = n % 11 == 0 ? SEND_NO_QUEUE : n % 5 == 0 ? SEND_FAILED : SEND_OK;
            no_queue = r == SEND_NO_QUEUE;
            if (r == SEND_OK) {
                const expected_line &w = want[seen - 1];
                if (w.parsed && subscribe_list_find(list->next, w.id.c_str())) {
                    if (w.value.size() <= HAVREL_TEXT_MAX && w.value.find('\0') == std::string::npos)
                        last_sent[w.id] = w.value;
                    else
                        last_sent.erase(w.id);
                }
            }
            return r;
        });
        // what is left unsent must all be repeats
        for (; !no_queue && seen < want.size(); seen++)
            if (!repeat(want[seen]))
                abort(); // a new value not sent
        for (subscribe_entry *e = subscribe_list_next(list); e; e = subscribe_list_next(e))
            if (!terminated(e->value))
                abort();
        entry = entry ? subscribe_list_next(entry) : nullptr;
        if (!entry)
            entry = subscribe_list_next(list);
    }
    subscribe_list_free(list);
    return 0;
}
