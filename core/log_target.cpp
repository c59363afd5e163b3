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

// The conversions of text_vformat done by hand; -1 for any other (or a
// text that would not fit), which vsnprintf then does.
int plain_vformat(char *out, size_t cap, const char *fmt, va_list ap) {
    if (cap == 0 || cap > INT_MAX)
        return -1;
    char *o = out;
    size_t room = cap - 1; // the final zero
    const char *f = fmt;
    while (*f) {
        const char *piece;
        size_t n;
        char num[DECIMAL_MAX];
        if (*f != '%') {
            piece = f;
            f = strchrnul(f, '%');
            n = static_cast<size_t>(f - piece);
        } else {
            const bool wide = f[1] == 'l';
            f += wide ? 2 : 1;
            switch (*f) {
            case 's':
                if (wide)
                    return -1;
                piece = va_arg(ap, const char *);
                if (!piece)
                    piece = "(null)";
                n = strlen(piece);
                break;
            case 'd':
            case 'i':
            case 'u': {
                // Straight into the text when there is room for any number.
                const bool in_place = room >= DECIMAL_MAX;
                char *to = in_place ? o : num;
                char *end;
                if (*f == 'u') {
                    const unsigned long u = wide ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
                    end = std::to_chars(to, to + DECIMAL_MAX, u).ptr;
                } else {
                    const long v = wide ? va_arg(ap, long) : va_arg(ap, int);
                    end = std::to_chars(to, to + DECIMAL_MAX, v).ptr;
                }
                if (in_place) {
                    room -= static_cast<size_t>(end - o);
                    o = end;
                    f++;
                    continue;
                }
                piece = num;
                n = static_cast<size_t>(end - num);
                break;
            }
            case 'c':
                if (wide)
                    return -1;
                num[0] = static_cast<char>(static_cast<unsigned char>(va_arg(ap, int)));
                piece = num;
                n = 1;
                break;
            case '%':
                if (wide)
                    return -1;
                piece = "%";
                n = 1;
                break;
            default:
                return -1;
            }
            f++;
        }
        if (n > room)
            return -1;
        memcpy(o, piece, n);
        o += n;
        room -= n;
    }
    *o = '\0';
    return static_cast<int>(o - out);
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

int text_vformat(char *out, size_t cap, const char *fmt, va_list ap) {
    va_list plain;
    va_copy(plain, ap);
    const int len = plain_vformat(out, cap, fmt, plain);
    va_end(plain);
    return len >= 0 ? len : vsnprintf(out, cap, fmt, ap);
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

void write_now(const char *path, bool append, const char *text, size_t n);

void flush_held(held_texts &h) {
    if (h.len == 0)
        return;
    const size_t n = h.len;
    h.len = 0;
    write_now(h.path, h.append, h.text, n);
}

// Kept when the thread holds and the target is one written in place.
bool keep(const char *path, bool append, const char *text, size_t n) {
    held_texts &h = held;
    if (h.depth <= 0)
        return false;
    const size_t path_len = path ? strlen(path) : 0;
    const bool same = h.append == append && h.path_len == path_len && memcmp(h.path, path, path_len) == 0;
    if (h.len > 0 && !same)
        flush_held(h); // the order across targets stays
    if ((path_len > 0 && !append) || path_len >= sizeof h.path)
        return false;
    if (h.len + n > sizeof h.text)
        flush_held(h);
    if (n > sizeof h.text)
        return false;
    if (h.len == 0) {
        memcpy(h.path, path ? path : "", path_len + 1);
        h.path_len = path_len;
        h.append = append;
    }
    memcpy(h.text + h.len, text, n);
    h.len += n;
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

int line_vformat(line_buffer &line, const char *fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int len = text_vformat(line.data(), line.size(), fmt, ap);
    if (len >= 0 && static_cast<size_t>(len) >= line.size()) {
        line.renew(static_cast<size_t>(len) + 1);
        len = vsnprintf(line.data(), line.size(), fmt, again);
    }
    va_end(again);
    return len >= 0 && static_cast<size_t>(len) < line.size() ? len : -1;
}

void log_target_write(const char *path, bool append, const char *text, size_t n) {
    if (held.depth > 0 && keep(path, append, text, n))
        return;
    write_now(path, append, text, n);
}

namespace {

void write_now(const char *path, bool append, const char *text, size_t n) {
    if (!path || path[0] == '\0') {
        // One write of the line, unless the program's own standard
        // output still holds text of its own: that goes first.
        if (__fpending(stdout) == 0) {
            write_all(fileno(stdout), text, n);
        } else {
            fwrite(text, 1, n, stdout);
            fflush(stdout);
        }
        return;
    }
    if (append) {
        if (std::shared_ptr<open_file> f = appended(path))
            write_all(f->fd, text, n);
        return;
    }
    int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return; // the line is lost without notice
    write_all(fd, text, n);
    close(fd);
}

} // namespace
