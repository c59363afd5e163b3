#include "core/file_watch.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

enum : signed char { ABSENT = 0, PRESENT = 1, ALWAYS_STAT = -1 };
enum { NAMES_MAX = 256, RETRY_MS = 1000 };

const uint32_t WATCH_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                            IN_MOVE_SELF | IN_ONLYDIR;
enum { LINKS_MAX = 40 }; // as the kernel follows them
const uint32_t NAME_CHANGED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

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

// How an answer was found.
enum answer_source { FOLLOWED, STATTED };

struct watcher {
    std::mutex lock;
    bool started = false;
    bool applier = false; // the thread applying events runs
    int fd = -1;
    // The mount table, one descriptor for the thread and one for the
    // questions: polling one takes its news, so each needs its own.
    int mounts_thread = -1, mounts_asked = -1;
    std::atomic<uint64_t> generation{0};
    std::unordered_map<std::string, folder> folders;
    // One watch per folder inode: two paths of one folder share it.
    std::unordered_map<int, std::vector<std::string>> by_wd;
    // The folders above the watched ones, each with the names of its
    // entries that lead to one: a change of such a name, or of the folder
    // itself, moves what a watched path names, with no event in its folder.
    std::unordered_map<int, std::unordered_set<std::string>> guards;

    void changed() { generation.fetch_add(1, std::memory_order_release); }

    // Every watch dropped and every answer forgotten: what a path names may
    // have changed anywhere along it. Asked again, folders are watched anew.
    void forget_all() {
        for (const auto &b : by_wd) inotify_rm_watch(fd, b.first);
        for (const auto &g : guards)
            if (!by_wd.count(g.first)) inotify_rm_watch(fd, g.first);
        folders.clear();
        by_wd.clear();
        guards.clear();
        changed();
    }

    // A mount or unmount reported by the descriptor p polled.
    static bool mounts_moved(const pollfd &p) { return p.revents & (POLLPRI | POLLERR); }

    void forget(int wd) {
        if (guards.count(wd)) {
            forget_all();
            return;
        }
        auto it = by_wd.find(wd);
        if (it == by_wd.end()) return;
        for (const std::string &d : it->second) {
            folder &f = folders[d];
            f.wd = -1;
            f.names.clear();
        }
        by_wd.erase(it);
        changed();
    }

    void apply(const inotify_event &ev) {
        if (ev.mask & IN_Q_OVERFLOW) {
            // A lost event may have been a folder's on the way.
            forget_all();
            return;
        }
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            if (!(ev.mask & IN_IGNORED)) inotify_rm_watch(fd, ev.wd);
            forget(ev.wd);
            return;
        }
        if (ev.len == 0) return;
        auto g = guards.find(ev.wd);
        if (g != guards.end() && (ev.mask & NAME_CHANGED) && g->second.count(ev.name)) {
            forget_all();
            return;
        }
        auto it = by_wd.find(ev.wd);
        if (it == by_wd.end()) return;
        for (const std::string &d : it->second) {
            auto &names = folders[d].names;
            auto n = names.find(ev.name);
            if (n == names.end()) continue;
            // Attributes leave the answer as it is; a file kept open under
            // the name is opened again.
            if (ev.mask & (IN_DELETE | IN_MOVED_FROM))
                n->second = ABSENT;
            else if (ev.mask & (IN_CREATE | IN_MOVED_TO))
                names.erase(n); // made: what it is (a link?) is learned at the next check
            changed();
        }
    }

    // Reads until the queue was seen empty: a read that leaves room for
    // the largest event took all there was. False when the descriptor
    // failed: a read found an end or an error other than an empty queue.
    bool drain() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0) return errno == EAGAIN || errno == EINTR;
            if (n == 0) return false;
            for (ssize_t off = 0; off + ssize_t(sizeof(inotify_event)) <= n;) {
                const inotify_event *ev = reinterpret_cast<const inotify_event *>(buf + off);
                apply(*ev);
                off += ssize_t(sizeof(inotify_event) + ev->len);
            }
            if (size_t(n) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buf) return true;
        }
    }

    // Resolves dir as the kernel does, one name at a time, watching each
    // folder it passes through for the name it takes there: re-pointing a
    // link on the way, or renaming or replacing any folder on it, is then
    // an event. *resolved: the folder dir names now, with no link in it.
    // False when a folder on the way cannot be watched.
    bool guard_above(const std::string &dir, std::string *resolved) {
        std::vector<std::string> todo; // names still to take, the next last
        auto push_path = [&todo](const std::string &p) {
            for (size_t end = p.size(); end > 0;) {
                const size_t slash = p.rfind('/', end - 1);
                const size_t from = slash == std::string::npos ? 0 : slash + 1;
                if (end > from) todo.push_back(p.substr(from, end - from));
                if (slash == std::string::npos) break;
                end = slash;
            }
        };
        if (dir.empty() || dir[0] != '/') return false;
        push_path(dir);
        std::string at = "/";
        int links = 0;
        while (!todo.empty()) {
            const std::string name = std::move(todo.back());
            todo.pop_back();
            if (name == ".") continue;
            if (name == "..") {
                at.erase(std::max<size_t>(at.rfind('/'), 1));
                continue;
            }
            const int wd = inotify_add_watch(fd, at.c_str(), WATCH_MASK);
            if (wd < 0) return false;
            guards[wd].insert(name);
            const std::string next = at == "/" ? at + name : at + "/" + name;
            struct stat st;
            if (lstat(next.c_str(), &st) != 0) return false;
            if (!S_ISLNK(st.st_mode)) {
                at = next;
                continue;
            }
            char target[PATH_MAX];
            const ssize_t n = readlink(next.c_str(), target, sizeof target);
            if (n <= 0 || size_t(n) >= sizeof target || ++links > LINKS_MAX) return false;
            if (target[0] == '/') at = "/";
            push_path(std::string(target, size_t(n)));
        }
        *resolved = at;
        return true;
    }

    // Applies what the watch and the mount table queued so far: one poll
    // when nothing did.
    void catch_up() {
        pollfd p[2] = {{fd, POLLIN, 0}, {mounts_asked, POLLPRI, 0}};
        int n;
        do n = poll(p, 2, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) return;
        if (mounts_moved(p[1])) forget_all();
        if (p[0].revents) drain();
    }

    folder *watched(const std::string &dir) {
        folder &f = folders[dir];
        if (f.wd >= 0) return &f;
        long long now = now_ms();
        if (now < f.retry_at) return nullptr;
        // The guards first: a change on the way made after them is an event.
        std::string resolved;
        const int wd = guard_above(dir, &resolved) ? inotify_add_watch(fd, resolved.c_str(), WATCH_MASK) : -1;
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

    void start();
};

// Never destroyed: a program that ends with exit() runs static destructors
// while its other threads may still be checking files.
watcher &W() {
    static watcher *w = new watcher;
    return *w;
}

// Applies events as they come, so that a question needs no read, until
// the descriptor fails (rather than spin on it).
void apply_events(watcher *w) {
    pollfd p[2] = {{w->fd, POLLIN, 0}, {w->mounts_thread, POLLPRI, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) || (p[1].revents & POLLNVAL)) break;
        std::lock_guard<std::mutex> g(w->lock);
        if (watcher::mounts_moved(p[1])) w->forget_all();
        if (!w->drain()) break;
    }
    // Nothing applies the events from now on: every answer is a stat()
    // again, and the moved generation makes every cached answer ask anew.
    std::lock_guard<std::mutex> g(w->lock);
    close(w->fd);
    w->fd = -1;
    close(w->mounts_thread);
    close(w->mounts_asked);
    w->mounts_thread = w->mounts_asked = -1;
    w->folders.clear();
    w->by_wd.clear();
    w->guards.clear();
    w->applier = false;
    w->changed();
}

// Called with the lock held.
void watcher::start() {
    if (started) return;
    started = true;
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    // A file system mounted over a folder makes no event in it: without
    // the mount table's news nothing can be followed.
    mounts_thread = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    mounts_asked = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mounts_thread < 0 || mounts_asked < 0) {
        close(fd);
        close(mounts_thread);
        close(mounts_asked);
        fd = mounts_thread = mounts_asked = -1;
        return;
    }
    // The thread takes no signal: the programs wait for theirs in threads
    // of their own.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(apply_events, this).detach();
        applier = true;
    } catch (const std::system_error &) {
        // without it every question reads the events itself
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool stat_only(const char *path, const char *slash) { return !slash || !slash[1] || strstr(path, "/."); }

// Answers one path from what is known; the caller holds the lock. *st
// gets the lstat() of a name learned now (st_nlink 0 otherwise).
bool check_known(watcher &w, const char *path, answer_source *src, struct stat *st) {
    *src = STATTED;
    st->st_nlink = 0;
    const char *slash = strrchr(path, '/');
    // A folder named through "." or ".." can change unseen by its watch.
    if (stat_only(path, slash)) return stat_exists(path);
    const std::string dir = slash == path ? std::string("/") : std::string(path, size_t(slash - path));
    const std::string name(slash + 1);
    folder *f = w.watched(dir);
    if (!f) return stat_exists(path);
    auto it = f->names.find(name);
    if (it != f->names.end() && it->second != ALWAYS_STAT) {
        *src = FOLLOWED;
        return it->second == PRESENT;
    }
    if (it != f->names.end()) return stat_exists(path);

    // Learned after the watch is set: any later change is an event.
    signed char state;
    bool exists;
    if (lstat(path, st) != 0) {
        st->st_nlink = 0;
        exists = false;
        state = errno == ENOENT ? ABSENT : ALWAYS_STAT;
    } else if (S_ISLNK(st->st_mode)) {
        exists = stat_exists(path); // its target may change unseen
        state = ALWAYS_STAT;
    } else {
        exists = true;
        state = PRESENT;
    }
    if (f->names.size() < NAMES_MAX) {
        f->names.emplace(name, state);
        if (state != ALWAYS_STAT) *src = FOLLOWED;
    }
    return exists;
}

// Answers n paths; true when every answer is followed.
bool answer(watcher &w, const char *const *paths, size_t n, bool *out) {
    bool followed = true;
    for (size_t i = 0; i < n; i++) {
        const char *p = paths[i];
        if (!p || !*p) {
            out[i] = false;
        } else if (w.fd < 0) {
            out[i] = stat_exists(p);
            followed = false;
        } else {
            answer_source src;
            struct stat st;
            out[i] = check_known(w, p, &src, &st);
            followed = followed && src == FOLLOWED;
        }
    }
    return followed;
}

} // namespace

void files_exist(const char *const *paths, size_t n, bool *out) {
    watcher &w = W();
    std::lock_guard<std::mutex> g(w.lock);
    w.start();
    // One read of the events answers every path as of this moment.
    if (w.fd >= 0) w.catch_up();
    answer(w, paths, n, out);
}

bool file_exists(const char *path) {
    if (!path || !*path) return false;
    if (stat_only(path, strrchr(path, '/'))) return stat_exists(path);
    bool found = false;
    files_exist(&path, 1, &found);
    return found;
}

bool files_known(const char *const *paths, size_t n, bool *out, uint64_t *generation) {
    watcher &w = W();
    std::lock_guard<std::mutex> g(w.lock);
    w.start();
    // Without the thread nothing would move the generation.
    if (!w.applier && w.fd >= 0) w.catch_up();
    *generation = w.generation.load(std::memory_order_relaxed);
    return answer(w, paths, n, out) && w.applier;
}

uint64_t file_watch_generation() { return W().generation.load(std::memory_order_acquire); }

uint64_t file_watch_settle() {
    watcher &w = W();
    std::lock_guard<std::mutex> g(w.lock);
    w.start();
    // The thread drains under this lock too: once this check finds the
    // queue empty, every event queued before it has been applied. One
    // poll asks the watch and the mount table at once.
    if (w.fd >= 0) w.catch_up();
    return w.generation.load(std::memory_order_relaxed);
}
