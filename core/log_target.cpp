#include "core/log_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/file_watch.h"

namespace {

// The last choices of a thread: a program asks with one or two names.
// Trivially destructible: lines may still be written while exit() runs.
struct choice {
    char prog[64];
    bool dot_log = false;
    bool valid = false;
    uint64_t generation = 0;
    log_flag_target target = LOG_TO_STDOUT;
};
thread_local choice recent[2];
thread_local unsigned recent_next = 0;

log_flag_target choose(const char *prog, bool dot_log, bool *followed, uint64_t *generation) {
    static const struct {
        const char *dir, *suffix;
        log_flag_target target;
    } flags[] = {
        {"/tmp/", "_log", LOG_TO_FILE},     {"/tmp/", "_console", LOG_TO_CONSOLE},
        {"/mnt/config/config/", "_console", LOG_TO_CONSOLE}, {"/tmp/", "_pts0", LOG_TO_PTS0},
        {"/tmp/", "_pts1", LOG_TO_PTS1},    {"/tmp/", "_pts2", LOG_TO_PTS2},
        {"/tmp/", ".log", LOG_TO_DOT_LOG},
    };
    constexpr size_t N = sizeof flags / sizeof flags[0];
    std::string names[N];
    const char *paths[N];
    bool found[N];
    const size_t n = dot_log ? N : N - 1;
    for (size_t i = 0; i < n; i++) {
        names[i] = std::string(flags[i].dir) + prog + flags[i].suffix;
        paths[i] = names[i].c_str();
    }
    // All as of one moment.
    *followed = files_known(paths, n, found, generation);
    for (size_t i = 0; i < n; i++)
        if (found[i])
            return flags[i].target;
    return LOG_TO_STDOUT;
}

// An appended log file kept open; closed when the last text written
// through it is done.
struct open_file {
    int fd;
    explicit open_file(int f) : fd(f) {}
    open_file(const open_file &) = delete;
    open_file &operator=(const open_file &) = delete;
    ~open_file() { close(fd); }
};

struct held_file {
    std::string path;
    std::shared_ptr<open_file> file;
    uint64_t generation;
};

enum { HELD_MAX = 8 };

struct held_files {
    std::mutex lock;
    std::vector<held_file> files;
};

// Never destroyed: other threads may still write lines while exit() runs
// the static destructors.
held_files &H() {
    static held_files *h = new held_files;
    return *h;
}

// The open file for an appended path: the held one while the watch reports
// no change to its name, else opened now (and held when the watch follows
// the name of the file opened). Null when it cannot be opened.
std::shared_ptr<open_file> appended(const char *path) {
    const uint64_t now = file_watch_generation();
    held_files &h = H();
    std::lock_guard<std::mutex> g(h.lock);
    for (size_t i = 0; i < h.files.size(); i++) {
        if (h.files[i].path != path)
            continue;
        if (h.files[i].generation == now)
            return h.files[i].file;
        h.files.erase(h.files.begin() + long(i));
        break;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    auto file = std::make_shared<open_file>(fd);
    // Followed after the open: a file it made is no change to come. Held
    // only when the name still leads to the file opened.
    struct stat named, opened;
    uint64_t generation;
    if (file_watch_follow(path, &named, &generation) && fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
        if (h.files.size() >= HELD_MAX)
            h.files.erase(h.files.begin());
        h.files.push_back({path, file, generation});
    }
    return file;
}

void write_all(int fd, const std::string &text) {
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = write(fd, text.data() + off, text.size() - off);
        if (w <= 0)
            break;
        off += static_cast<size_t>(w);
    }
}

} // namespace

log_flag_target log_flag_choose(const char *prog, bool dot_log) {
    const uint64_t now = file_watch_generation();
    for (const choice &c : recent)
        if (c.valid && c.generation == now && c.dot_log == dot_log && strcmp(c.prog, prog) == 0)
            return c.target;
    bool followed;
    uint64_t generation;
    const log_flag_target t = choose(prog, dot_log, &followed, &generation);
    if (followed && strlen(prog) < sizeof recent[0].prog) {
        choice &c = recent[recent_next++ % 2];
        memcpy(c.prog, prog, strlen(prog) + 1);
        c.dot_log = dot_log;
        c.valid = true;
        c.generation = generation;
        c.target = t;
    }
    return t;
}

std::string string_vprintf(const char *fmt, va_list ap) {
    char small[512];
    va_list ap2;
    va_copy(ap2, ap);
    int len = vsnprintf(small, sizeof small, fmt, ap);
    std::string text;
    if (len >= 0 && static_cast<size_t>(len) < sizeof small) {
        text.assign(small, static_cast<size_t>(len));
    } else if (len >= 0) {
        text.resize(static_cast<size_t>(len) + 1);
        vsnprintf(&text[0], text.size(), fmt, ap2);
        text.resize(static_cast<size_t>(len));
    }
    va_end(ap2);
    return text;
}

void string_appendf(std::string &text, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    text += string_vprintf(fmt, ap);
    va_end(ap);
}

void append_decimal(std::string &text, long v, int width, char pad) {
    char buf[48];
    char *end = buf + sizeof buf, *p = end;
    unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    const int len = int(end - p) + (v < 0 ? 1 : 0);
    const int fill = width > len ? width - len : 0;
    if (pad != '0')
        text.append(static_cast<size_t>(fill), ' ');
    if (v < 0)
        text += '-';
    if (pad == '0')
        text.append(static_cast<size_t>(fill), '0');
    text.append(p, static_cast<size_t>(end - p));
}

namespace {

// What a thread keeps while it holds its texts. Trivially destructible
// and of fixed size (a text that does not fit is written out instead):
// lines may still be written while exit() runs.
struct held_texts {
    int depth;
    bool append;
    size_t path_len;
    char path[256];
    size_t len;
    char text[4096];
};
thread_local held_texts held;

void write_now(const char *path, bool append, const std::string &text);

void flush_held(held_texts &h) {
    if (h.len == 0)
        return;
    const std::string text(h.text, h.len);
    h.len = 0;
    write_now(h.path, h.append, text);
}

// Kept when the thread holds and the target is one written in place.
bool keep(const char *path, bool append, const std::string &text) {
    held_texts &h = held;
    if (h.depth <= 0)
        return false;
    const size_t path_len = path ? strlen(path) : 0;
    const bool same = h.append == append && h.path_len == path_len && memcmp(h.path, path, path_len) == 0;
    if (h.len > 0 && !same)
        flush_held(h); // the order across targets stays
    if ((path_len > 0 && !append) || path_len >= sizeof h.path)
        return false;
    if (h.len + text.size() > sizeof h.text)
        flush_held(h);
    if (text.size() > sizeof h.text)
        return false;
    if (h.len == 0) {
        memcpy(h.path, path ? path : "", path_len + 1);
        h.path_len = path_len;
        h.append = append;
    }
    memcpy(h.text + h.len, text.data(), text.size());
    h.len += text.size();
    return true;
}

} // namespace

log_hold::log_hold() { held.depth++; }

log_hold::~log_hold() {
    if (--held.depth == 0)
        flush_held(held);
}

void log_hold_flush() {
    if (held.len > 0)
        flush_held(held);
}

void log_target_write(const char *path, bool append, const std::string &text) {
    if (held.depth > 0 && keep(path, append, text))
        return;
    write_now(path, append, text);
}

namespace {

void write_now(const char *path, bool append, const std::string &text) {
    if (!path || path[0] == '\0') {
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
        return;
    }
    if (append) {
        if (std::shared_ptr<open_file> f = appended(path))
            write_all(f->fd, text);
        return;
    }
    int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return; // the line is lost without notice
    write_all(fd, text);
    close(fd);
}

} // namespace
