#include "core/log_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdio_ext.h>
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

// The flag files in their order; the ".log" one, last, only where asked.
const struct {
    const char *dir, *suffix;
    log_flag_target target;
} FLAGS[] = {
    {"/tmp/", "_log", LOG_TO_FILE},     {"/tmp/", "_console", LOG_TO_CONSOLE},
    {"/mnt/config/config/", "_console", LOG_TO_CONSOLE}, {"/tmp/", "_pts0", LOG_TO_PTS0},
    {"/tmp/", "_pts1", LOG_TO_PTS1},    {"/tmp/", "_pts2", LOG_TO_PTS2},
    {"/tmp/", ".log", LOG_TO_DOT_LOG},
};
constexpr size_t FLAG_COUNT = sizeof FLAGS / sizeof FLAGS[0];

log_flag_target choose(const char *prog, bool dot_log, bool *followed, uint64_t *generation) {
    std::string names[FLAG_COUNT];
    const char *paths[FLAG_COUNT];
    bool found[FLAG_COUNT];
    const size_t n = dot_log ? FLAG_COUNT : FLAG_COUNT - 1;
    for (size_t i = 0; i < n; i++) {
        names[i] = std::string(FLAGS[i].dir) + prog + FLAGS[i].suffix;
        paths[i] = names[i].c_str();
    }
    // All as of one moment.
    *followed = files_known(paths, n, found, generation);
    for (size_t i = 0; i < n; i++)
        if (found[i])
            return FLAGS[i].target;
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

struct kept_file {
    std::string path;
    std::shared_ptr<open_file> file;
    dev_t dev;
    ino_t ino;
    // The name was found to lead to the file at this generation of the
    // file watch, which follows it: until the watch moves, it still does.
    bool followed;
    uint64_t generation;
};

enum { HELD_MAX = 8 };

struct kept_files {
    std::mutex lock;
    std::vector<kept_file> files;
};

// Never destroyed: other threads may still write lines while exit() runs
// the static destructors.
kept_files &H() {
    static kept_files *h = new kept_files;
    return *h;
}

// Makes the watch follow path; true when it does and the name exists.
// *generation: the watch as of before the check.
bool follow(const char *path, uint64_t *generation) {
    bool exists = false;
    return files_known(&path, 1, &exists, generation) && exists;
}

// The open file for an appended path: the kept one while the name still
// leads to it, else opened now; null when it cannot be opened. While the
// watch follows the name and has not moved since it was checked, that
// costs no system call; else one lstat tells (a file removed, renamed
// away or replaced, or a link put in its place, is seen at once).
std::shared_ptr<open_file> appended(const char *path, log_moment at, bool create) {
    kept_files &h = H();
    std::lock_guard<std::mutex> g(h.lock);
    kept_file *kept = nullptr;
    for (kept_file &f : h.files)
        if (f.path == path)
            kept = &f;
    if (kept && kept->followed && kept->generation == at.generation)
        return kept->file;
    uint64_t generation = 0;
    const bool followed = follow(path, &generation);
    struct stat named;
    const bool is_named = lstat(path, &named) == 0;
    if (kept && is_named && kept->dev == named.st_dev && kept->ino == named.st_ino) {
        kept->followed = followed;
        kept->generation = generation;
        return kept->file;
    }
    if (kept)
        h.files.erase(h.files.begin() + (kept - h.files.data()));
    int fd = open(path, O_WRONLY | (create ? O_CREAT : 0) | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    auto file = std::make_shared<open_file>(fd);
    struct stat opened;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        if (h.files.size() >= HELD_MAX)
            h.files.erase(h.files.begin());
        // Made by this open: the watch learns it again (its creation moved
        // the generation past the one taken before).
        h.files.push_back({path, file, opened.st_dev, opened.st_ino, followed, generation});
    }
    return file;
}

void write_all(int fd, const char *text, size_t n) {
    size_t off = 0;
    while (off < n) {
        ssize_t w = write(fd, text + off, n - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        off += static_cast<size_t>(w);
    }
}

// The thread's buffers for line_buffer. Trivially destructible, like the
// choices above.
struct thread_slots {
    enum { COUNT = 2 };
    char buf[COUNT][line_buffer::SLOT_SIZE];
    bool taken[COUNT];
};
thread_local thread_slots slots;

// The second last converted by local_time on this thread and the zone
// it was converted in (zero, so not valid, at first).
struct local_second {
    bool valid;
    time_t t;
    long zone_offset;
    int zone_dst;
    const char *zone_names[2];
    struct tm tm;
};
thread_local local_second last_local;

} // namespace

log_moment log_moment_now() { return {file_watch_settle()}; }

log_flag_target log_flag_choose(const char *prog, bool dot_log, log_moment at) {
    for (const choice &c : recent)
        if (c.valid && c.generation == at.generation && c.dot_log == dot_log && strcmp(c.prog, prog) == 0)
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
    line_buffer line;
    const int len = line_vformat(line, fmt, ap);
    return len > 0 ? std::string(line.data(), static_cast<size_t>(len)) : std::string();
}

void string_appendf(std::string &text, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    text += string_vprintf(fmt, ap);
    va_end(ap);
}

void append_decimal(std::string &text, long long v, int width, char pad) {
    char buf[DECIMAL_MAX];
    char *p = buf;
    const bool negative = v < 0;
    const char *end = put_decimal(buf, v);
    const int len = int(end - buf);
    if (width <= len) {
        text.append(buf, static_cast<size_t>(len));
        return;
    }
    // Padding goes after the sign with '0', before it with ' '.
    const size_t fill = static_cast<size_t>(width - len);
    if (pad != '0') {
        text.append(fill, ' ');
    } else {
        if (negative)
            text += *p++;
        text.append(fill, '0');
    }
    text.append(p, static_cast<size_t>(end - p));
}

char *put_decimal(char *out, long long v) { return std::to_chars(out, out + DECIMAL_MAX, v).ptr; }

const struct tm &local_time(time_t t) {
    local_second &l = last_local;
    // tzset() with another zone changes these: seen at once.
    if (!l.valid || l.t != t || l.zone_offset != timezone || l.zone_dst != daylight ||
        l.zone_names[0] != tzname[0] || l.zone_names[1] != tzname[1]) {
        localtime_r(&t, &l.tm);
        l.t = t;
        l.zone_offset = timezone;
        l.zone_dst = daylight;
        l.zone_names[0] = tzname[0];
        l.zone_names[1] = tzname[1];
        l.valid = true;
    }
    return l.tm;
}

line_buffer::line_buffer(size_t need) {
    if (need <= SLOT_SIZE) {
        thread_slots &s = slots;
        for (int i = 0; i < thread_slots::COUNT; i++) {
            if (s.taken[i])
                continue;
            s.taken[i] = true;
            slot_ = i;
            data_ = s.buf[i];
            size_ = SLOT_SIZE;
            return;
        }
    }
    renew(need);
}

line_buffer::~line_buffer() {
    if (slot_ >= 0)
        slots.taken[slot_] = false;
}

void line_buffer::renew(size_t need) {
    if (slot_ >= 0) {
        slots.taken[slot_] = false;
        slot_ = -1;
    }
    if (need == 0)
        need = 1;
    own_.reset(new char[need]);
    data_ = own_.get();
    size_ = need;
}

int line_vformat(line_buffer &line, const char *fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int len = vsnprintf(line.data(), line.size(), fmt, ap);
    if (len >= 0 && static_cast<size_t>(len) >= line.size()) {
        line.renew(static_cast<size_t>(len) + 1);
        len = vsnprintf(line.data(), line.size(), fmt, again);
    }
    va_end(again);
    return len >= 0 && static_cast<size_t>(len) < line.size() ? len : -1;
}

bool log_target_write(const char *path, bool append, const char *text, size_t n, log_moment at, bool create) {
    if (!path)
        path = "";
    if (path[0] == '\0') {
        // One write of the text, unless the program's own standard output
        // still holds text of its own: that goes first.
        if (__fpending(stdout) == 0) {
            write_all(fileno(stdout), text, n);
        } else {
            fwrite(text, 1, n, stdout);
            fflush(stdout);
        }
        return true;
    }
    if (append) {
        std::shared_ptr<open_file> f = appended(path, at, create);
        if (f)
            write_all(f->fd, text, n);
        return f != nullptr;
    }
    int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    write_all(fd, text, n);
    close(fd);
    return true;
}
