// Helpers shared by the end-point file tests (they run in the sandbox).
#pragma once
#include <set>
#include <string>
#include <vector>

#include "core/cmd_entry.h"
#include "tests/unit/test_util.h"

#ifndef GW_ENDPOINT_FIXTURES
#error "GW_ENDPOINT_FIXTURES must name tests/fixtures/endpoints"
#endif

inline std::string fixture(const std::string &name) { return std::string(GW_ENDPOINT_FIXTURES) + "/" + name; }

inline void install_com2ip() { put_file("/tmp/com2ip.conf", slurp(fixture("com2ip.conf"))); }

// Owns a list for the length of a test.
struct test_list {
    cmd_list head = cmd_list_new();
    ~test_list() { cmd_list_free(head); }
    test_list() = default;
    test_list(const test_list &) = delete;
    test_list &operator=(const test_list &) = delete;
    cmd_entry *find(const char *name) const { return cmd_list_find(head->next, name); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (cmd_entry *e = head->next; e; e = e->next)
            out.push_back(e->fieldname);
        return out;
    }
    size_t size() const { return names().size(); }
};

// Number of steps a link walk takes, capped: a cap hit means a loop.
template <class F> int walk_len(const cmd_entry *e, F next, int cap = 1000) {
    int n = 0;
    while (e && n < cap) {
        e = next(e);
        n++;
    }
    return n;
}
