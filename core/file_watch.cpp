#include "core/file_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

enum : signed char { ABSENT = 0, PRESENT = 1, ALWAYS_STAT = -1 };
enum { NAMES_MAX = 256, RETRY_MS = 1000 };

const uint32_t WATCH_MASK =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool stat_exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

struct folder {
    int wd = -1;
    long long retry_at = 0;
    std::unordered_map<std::string, signed char> names; // what is known of each checked name
};

struct watcher {
    std::mutex lock;
    bool started = false;
    int fd = -1;
    std::unordered_map<std::string, folder> folders;
    // One watch per folder inode: two paths of one folder share it.
    std::unordered_map<int, std::vector<std::string>> by_wd;

    void forget(int wd) {
        auto it = by_wd.find(wd);
        if (it == by_wd.end()) return;
        for (const std::string &d : it->second) {
            folder &f = folders[d];
            f.wd = -1;
            f.names.clear();
        }
        by_wd.erase(it);
    }

    void apply(const inotify_event &ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            for (auto &f : folders) f.second.names.clear();
            return;
        }
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            if (!(ev.mask & IN_IGNORED)) inotify_rm_watch(fd, ev.wd);
            forget(ev.wd);
            return;
        }
        if (ev.len == 0) return;
        auto it = by_wd.find(ev.wd);
        if (it == by_wd.end()) return;
        for (const std::string &d : it->second) {
            auto &names = folders[d].names;
            auto n = names.find(ev.name);
            if (n == names.end()) continue;
            if (ev.mask & (IN_DELETE | IN_MOVED_FROM))
                n->second = ABSENT;
            else
                names.erase(n); // made: what it is (a link?) is learned at the next check
        }
    }

    void drain() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return;
            for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
                const inotify_event *ev = reinterpret_cast<const inotify_event *>(buf + off);
                apply(*ev);
                off += ssize_t(sizeof(inotify_event) + ev->len);
            }
        }
    }

    folder *watched(const std::string &dir) {
        folder &f = folders[dir];
        if (f.wd >= 0) return &f;
        long long now = now_ms();
        if (now < f.retry_at) return nullptr;
        int wd = inotify_add_watch(fd, dir.c_str(), WATCH_MASK);
        if (wd < 0) {
            f.retry_at = now + RETRY_MS;
            return nullptr;
        }
        f.wd = wd;
        f.names.clear();
        auto &dirs = by_wd[wd];
        bool known = false;
        for (const std::string &d : dirs) known = known || d == dir;
        if (!known) dirs.push_back(dir);
        return &f;
    }
};

// Never destroyed: a program that ends with exit() runs static destructors
// while its other threads may still be checking files.
watcher &W() {
    static watcher *w = new watcher;
    return *w;
}

} // namespace

namespace {

bool stat_only(const char *path, const char *slash) { return !slash || !slash[1] || strstr(path, "/."); }

// Answers one path from what is known; the caller holds the lock and has
// drained the events.
bool check_known(watcher &w, const char *path) {
    const char *slash = strrchr(path, '/');
    // A folder named through "." or ".." can change unseen by its watch.
    if (stat_only(path, slash)) return stat_exists(path);
    const std::string dir = slash == path ? std::string("/") : std::string(path, size_t(slash - path));
    const std::string name(slash + 1);
    folder *f = w.watched(dir);
    if (!f) return stat_exists(path);
    auto it = f->names.find(name);
    if (it != f->names.end() && it->second != ALWAYS_STAT) return it->second == PRESENT;
    if (it != f->names.end()) return stat_exists(path);

    // Learned after the watch is set: any later change is an event.
    struct stat st;
    signed char state;
    bool exists;
    if (lstat(path, &st) != 0) {
        exists = false;
        state = errno == ENOENT ? ABSENT : ALWAYS_STAT;
    } else if (S_ISLNK(st.st_mode)) {
        exists = stat_exists(path); // its target may change unseen
        state = ALWAYS_STAT;
    } else {
        exists = true;
        state = PRESENT;
    }
    if (f->names.size() < NAMES_MAX) f->names.emplace(name, state);
    return exists;
}

} // namespace

void files_exist(const char *const *paths, size_t n, bool *out) {
    watcher &w = W();
    std::lock_guard<std::mutex> g(w.lock);
    if (!w.started) {
        w.started = true;
        w.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    // One read of the events answers every path as of this moment.
    if (w.fd >= 0) w.drain();
    for (size_t i = 0; i < n; i++) {
        const char *p = paths[i];
        if (!p || !*p)
            out[i] = false;
        else
            out[i] = w.fd < 0 ? stat_exists(p) : check_known(w, p);
    }
}

bool file_exists(const char *path) {
    if (!path || !*path) return false;
    if (stat_only(path, strrchr(path, '/'))) return stat_exists(path);
    bool found = false;
    files_exist(&path, 1, &found);
    return found;
}
