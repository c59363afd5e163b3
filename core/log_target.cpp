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
#include <signal.h>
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
    dev_t dev;
    ino_t ino;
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

// The open file for an appended path: the held one while the name still
// leads to it (one lstat: a file removed, renamed away or replaced, or a
// link put in its place, is seen at once), else opened now. Null when it
// cannot be opened.
std::shared_ptr<open_file> appended(const char *path) {
    held_files &h = H();
    std::lock_guard<std::mutex> g(h.lock);
    struct stat named;
    const bool is_named = lstat(path, &named) == 0;
    for (size_t i = 0; i < h.files.size(); i++) {
        if (h.files[i].path != path)
            continue;
        if (is_named && h.files[i].dev == named.st_dev && h.files[i].ino == named.st_ino)
            return h.files[i].file;
        h.files.erase(h.files.begin() + long(i));
        break;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    auto file = std::make_shared<open_file>(fd);
    struct stat opened;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        if (h.files.size() >= HELD_MAX)
            h.files.erase(h.files.begin());
        h.files.push_back({path, file, opened.st_dev, opened.st_ino});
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

log_flag_target log_flag_choose(const char *prog, bool dot_log) {
    // A flag file made or removed by a call that has returned counts.
    const uint64_t now = file_watch_settle();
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

// What a thread keeps while it holds its texts, all for one chooser's
// target, which is asked when they are written out. Trivially
// destructible and of fixed size (a text that does not fit is written out
// instead): lines may still be written while exit() runs.
struct held_texts {
    int depth;
    log_chooser choose;
    size_t len;
    char text[4096];
};
thread_local held_texts held;

// The target this thread wrote to last: where a fatal signal sends what
// the thread still holds.
struct last_target {
    bool valid;
    bool append;
    char path[256];
};
thread_local last_target last;

void note_target(const char *path, bool append) {
    last_target &t = last;
    const size_t n = strlen(path);
    if (n >= sizeof t.path) {
        t.valid = false;
        return;
    }
    memcpy(t.path, path, n + 1);
    t.append = append;
    t.valid = true;
}

void write_now(const char *path, bool append, const char *text, size_t n);

void flush_held(held_texts &h) {
    if (h.len == 0)
        return;
    bool append = false;
    const char *path = h.choose(&append);
    const size_t n = h.len;
    h.len = 0;
    write_now(path, append, h.text, n);
}

// Kept when the thread holds and the text fits.
bool keep(log_chooser choose, const char *text, size_t n) {
    held_texts &h = held;
    if (h.len > 0 && h.choose != choose)
        flush_held(h); // the order across targets stays
    if (h.len + n > sizeof h.text)
        flush_held(h);
    if (n > sizeof h.text)
        return false;
    if (!last.valid) {
        // Once per thread: a fault before its first write still has a
        // target for what it holds.
        bool append = false;
        const char *path = choose(&append);
        note_target(path, append);
    }
    h.choose = choose;
    memcpy(h.text + h.len, text, n);
    h.len += n;
    return true;
}

// Async-signal-safe: what the thread holds goes to its last target with
// open, write and close only.
void write_held_at_end() {
    held_texts &h = held;
    const last_target &t = last;
    const size_t n = h.len;
    h.len = 0;
    if (n == 0 || !t.valid)
        return;
    if (t.path[0] == '\0') {
        write_all(STDOUT_FILENO, h.text, n);
        return;
    }
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | (t.append ? O_APPEND | O_CREAT : 0);
    const int fd = open(t.path, flags, 0644);
    if (fd < 0)
        return;
    write_all(fd, h.text, n);
    close(fd);
}

const int FATAL[] = {SIGABRT, SIGSEGV, SIGBUS};
struct sigaction before_fatal[3];

extern "C" void on_fatal_signal(int sig, siginfo_t *info, void *ctx) {
    const int saved = errno;
    // A SIGABRT sent from outside ends no thread here: the program's own
    // handling takes it.
    if (!(sig == SIGABRT && info && info->si_code == SI_USER && info->si_pid != getpid()))
        write_held_at_end();
    int i = 0;
    while (i < 2 && FATAL[i] != sig)
        i++;
    const struct sigaction &b = before_fatal[i];
    errno = saved;
    if (b.sa_handler == SIG_IGN && sig == SIGABRT)
        return;
    if (b.sa_handler != SIG_DFL && b.sa_handler != SIG_IGN) {
        if (b.sa_flags & SA_SIGINFO)
            b.sa_sigaction(sig, info, ctx);
        else
            b.sa_handler(sig);
        return;
    }
    // The default action: taken once this handler returns.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
    errno = saved;
}

// Installed when a thread first holds, so after the program's own
// handlers, which run after it.
void catch_fatal_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_fatal_signal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigfillset(&sa.sa_mask);
        for (int i = 0; i < 3; i++)
            sigaction(FATAL[i], &sa, &before_fatal[i]);
    });
}

} // namespace

log_hold::log_hold() {
    if (held.depth++ == 0)
        catch_fatal_signals();
}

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
    int len = vsnprintf(line.data(), line.size(), fmt, ap);
    if (len >= 0 && static_cast<size_t>(len) >= line.size()) {
        line.renew(static_cast<size_t>(len) + 1);
        len = vsnprintf(line.data(), line.size(), fmt, again);
    }
    va_end(again);
    return len >= 0 && static_cast<size_t>(len) < line.size() ? len : -1;
}

void log_chosen_write(log_chooser choose, const char *text, size_t n) {
    if (held.depth > 0 && keep(choose, text, n))
        return;
    log_hold_flush();
    bool append = false;
    const char *path = choose(&append);
    write_now(path, append, text, n);
}

void log_target_write(const char *path, bool append, const char *text, size_t n) {
    log_hold_flush();
    write_now(path, append, text, n);
}

namespace {

void write_now(const char *path, bool append, const char *text, size_t n) {
    if (!path)
        path = "";
    note_target(path, append);
    if (path[0] == '\0') {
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
