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
#include <atomic>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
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

log_flag_target log_flag_choose_now(const char *prog, bool dot_log) {
    const size_t n = dot_log ? FLAG_COUNT : FLAG_COUNT - 1;
    for (size_t i = 0; i < n; i++) {
        char path[128];
        const size_t d = strlen(FLAGS[i].dir), p = strlen(prog), x = strlen(FLAGS[i].suffix);
        if (d + p + x >= sizeof path)
            continue;
        memcpy(path, FLAGS[i].dir, d);
        memcpy(path + d, prog, p);
        memcpy(path + d + p, FLAGS[i].suffix, x + 1);
        struct stat st;
        if (stat(path, &st) == 0)
            return FLAGS[i].target;
    }
    return LOG_TO_STDOUT;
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

// What a thread keeps while it holds its texts, all for one route's
// target, which is asked when they are written out. The records live in a
// fixed pool, never freed, so that whichever thread meets a fatal signal,
// or ends the program, can write out what every thread holds with open,
// write and close only. A thread claims one at its first hold and gives it
// back when it ends; without a free record it writes its texts at once.
// Owner protocol: a text is copied in beyond len, then len is stored, so
// the first len bytes never move while they are held; once written out,
// len goes back to zero and the count of resets moves, so that another
// thread copying them can tell a copy the next texts may have overwritten.
enum { HOLD_TEXT = 4096, HOLD_RECORDS = 32, ALT_STACK = 32 * 1024 };
struct hold_record {
    std::atomic<bool> taken;
    std::atomic<unsigned> resets;
    std::atomic<size_t> len;
    std::atomic<const log_route *> route;
    char text[HOLD_TEXT];
    // The thread's stack for the fatal-signal handler, so that a stack
    // overflow still writes what is held.
    alignas(16) char alt_stack[ALT_STACK];
};
hold_record records[HOLD_RECORDS];

// Set once the program is ending (a fatal signal, or its exit path): from
// then on nothing more is held.
std::atomic<bool> ending{false};

// The calling thread's part. Trivially destructible: lines may still be
// written while exit() runs.
struct thread_hold {
    int depth;
    hold_record *rec;
    bool own_stack; // the alternate signal stack is rec's
    bool no_record; // gone at thread end, or none was free: write at once
    bool armed;     // the fatal signals taken over in this outermost hold
};
thread_local thread_hold mine;

void write_now(const char *path, bool append, const char *text, size_t n);

// Writes what r holds to the target chosen now, then lets it go; only the
// owner calls this. Emptied after the write: a fatal signal meanwhile
// writes it again rather than not at all.
void flush_held(hold_record &r) {
    size_t n = r.len.load(std::memory_order_relaxed);
    if (n == 0)
        return;
    bool append = false;
    const char *path = r.route.load(std::memory_order_relaxed)->choose(&append);
    write_now(path, append, r.text, n);
    r.len.compare_exchange_strong(n, 0);
    // Before any next text is copied in (a read-modify-write: no later
    // store moves ahead of it).
    r.resets.fetch_add(1, std::memory_order_acq_rel);
}

// Gives the record back when the thread ends.
struct hold_release {
    ~hold_release() {
        thread_hold &m = mine;
        hold_record *r = m.rec;
        m.no_record = true;
        if (!r)
            return;
        flush_held(*r);
        if (m.own_stack) {
            stack_t off;
            memset(&off, 0, sizeof off);
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        m.rec = nullptr;
        r->taken.store(false, std::memory_order_release);
    }
};
thread_local hold_release release_at_thread_end;

hold_record *claim_record() {
    thread_hold &m = mine;
    if (m.rec || m.no_record)
        return m.rec;
    for (hold_record &r : records) {
        bool free_one = false;
        if (!r.taken.compare_exchange_strong(free_one, true))
            continue;
        (void)&release_at_thread_end; // made now, so it runs at thread end
        m.rec = &r;
        // Where the thread has no alternate stack yet (a sanitizer may have
        // given it one), it gets the record's.
        stack_t cur;
        if (sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_DISABLE)) {
            stack_t alt;
            memset(&alt, 0, sizeof alt);
            alt.ss_sp = r.alt_stack;
            alt.ss_size = sizeof r.alt_stack;
            m.own_stack = sigaltstack(&alt, nullptr) == 0;
        }
        return m.rec;
    }
    m.no_record = true;
    return nullptr;
}

void arm_fatal_signals();

// Kept when the thread holds, has a record and the text fits.
bool keep(const log_route &route, const char *text, size_t n) {
    hold_record *r = claim_record();
    if (!r || ending.load(std::memory_order_acquire))
        return false;
    // Once a step, when it first has something to lose.
    thread_hold &m = mine;
    if (!m.armed) {
        arm_fatal_signals();
        m.armed = true;
    }
    const size_t kept = r->len.load(std::memory_order_relaxed);
    if (kept > 0 && r->route.load(std::memory_order_relaxed) != &route)
        flush_held(*r); // the order across targets stays
    if (r->len.load(std::memory_order_relaxed) + n > HOLD_TEXT)
        flush_held(*r);
    if (n > HOLD_TEXT)
        return false;
    const size_t at = r->len.load(std::memory_order_relaxed);
    r->route.store(&route, std::memory_order_relaxed);
    memcpy(r->text + at, text, n);
    r->len.store(at + n, std::memory_order_seq_cst);
    // The end began meanwhile: its writer may have read len before the
    // store above, so this thread writes its texts itself.
    if (ending.load(std::memory_order_seq_cst))
        flush_held(*r);
    return true;
}

// open/write/close only: the file or device is opened for this text.
void write_at_end(const char *path, bool append, const char *text, size_t n) {
    if (!path || path[0] == '\0') {
        write_all(STDOUT_FILENO, text, n);
        return;
    }
    const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND | O_CREAT : 0);
    const int fd = open(path, flags, 0644);
    if (fd < 0)
        return;
    write_all(fd, text, n);
    close(fd);
}

// Async-signal-safe, and never waits for the owner (it may be running on
// another core, or be this thread, interrupted): the len bytes held stay
// put while it adds texts, and a reset meanwhile means they were written
// out by the owner; the copy is then taken again. Once the end is marked
// the owner resets at most once more, so a few tries always do.
void write_record_at_end(hold_record &r) {
    char copy[HOLD_TEXT];
    size_t n = 0;
    for (int tries = 0; tries < 8; tries++) {
        const unsigned before = r.resets.load(std::memory_order_acquire);
        n = r.len.load(std::memory_order_seq_cst);
        if (n > HOLD_TEXT)
            n = HOLD_TEXT;
        const volatile char *from = r.text;
        for (size_t i = 0; i < n; i++)
            copy[i] = from[i];
        // A read-modify-write: the copy cannot move past it.
        if (r.resets.fetch_add(0, std::memory_order_acq_rel) == before)
            break;
        n = 0;
    }
    const log_route *route = r.route.load(std::memory_order_acquire);
    if (n == 0 || !route)
        return;
    bool append = false;
    const char *path = route->choose_now(&append);
    write_at_end(path, append, copy, n);
    // Written: not again, should the end be reached twice.
    r.len.compare_exchange_strong(n, 0);
}

const int FATAL[] = {SIGABRT, SIGSEGV, SIGBUS};
enum { FATAL_COUNT = 3 };
// The program's own disposition of each: what the signal meets once the
// held texts are out. Two slots a signal: a new one is written into the
// slot not in use, then published, so the handler never reads a half
// written one.
struct sigaction program_slots[FATAL_COUNT][2];
std::atomic<int> program_slot[FATAL_COUNT];

const struct sigaction &program_action(int i) { return program_slots[i][program_slot[i].load(std::memory_order_acquire)]; }

bool same_action(const struct sigaction &a, const struct sigaction &b) {
    return a.sa_sigaction == b.sa_sigaction && a.sa_flags == b.sa_flags &&
           memcmp(&a.sa_mask, &b.sa_mask, sizeof a.sa_mask) == 0;
}

extern "C" void on_fatal_signal(int sig, siginfo_t *info, void *ctx);

bool is_ours(const struct sigaction &a) {
    return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == on_fatal_signal;
}

// Runs the program's handler as the kernel would have: with its mask (and
// the signal itself unless SA_NODEFER) added to the interrupted thread's,
// its disposition reset first under SA_RESETHAND, and the signal's own
// information.
void call_program_handler(int sig, siginfo_t *info, void *ctx, const struct sigaction &h) {
    if (h.sa_flags & SA_RESETHAND) {
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
    }
    sigset_t during;
    if (ctx)
        during = static_cast<ucontext_t *>(ctx)->uc_sigmask;
    else
        pthread_sigmask(SIG_SETMASK, nullptr, &during);
    sigorset(&during, &during, &h.sa_mask);
    if (!(h.sa_flags & SA_NODEFER))
        sigaddset(&during, sig);
    pthread_sigmask(SIG_SETMASK, &during, nullptr);
    if (h.sa_flags & SA_SIGINFO)
        h.sa_sigaction(sig, info, ctx);
    else
        h.sa_handler(sig);
    // Back as this handler began; its return restores the thread's mask.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

extern "C" void on_fatal_signal(int sig, siginfo_t *info, void *ctx) {
    const int saved = errno;
    int i = 0;
    while (i < FATAL_COUNT - 1 && FATAL[i] != sig)
        i++;
    struct sigaction pass = program_action(i);
    if (is_ours(pass)) {
        memset(&pass, 0, sizeof pass);
        pass.sa_handler = SIG_DFL;
    }
    // Sent from outside to a program that handles or ignores it: not
    // necessarily an end. The program's handler gets it as sent (who sent
    // it is for the handler to see), after what is held is out, should it
    // end the program; if it returns, holding goes on.
    const bool sent_from_outside = info && info->si_code == SI_USER && info->si_pid != getpid();
    if (sent_from_outside && pass.sa_handler == SIG_IGN) {
        errno = saved;
        return;
    }
    log_write_all_held();
    if (sent_from_outside && pass.sa_handler != SIG_DFL) {
        call_program_handler(sig, info, ctx, pass);
        ending.store(false, std::memory_order_seq_cst);
        errno = saved;
        return;
    }
    // An end: the signal now meets the program's disposition, flags and
    // all. A fault of this thread's own comes again when the instruction
    // runs again; anything raised or sent is raised again, delivered once
    // this handler returns.
    sigaction(sig, &pass, nullptr);
    const bool fault = info && info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS);
    if (!fault)
        raise(sig);
    errno = saved;
}

// Ours again on every step: a handler the program installed since is
// taken as its disposition. One call a signal.
void arm_fatal_signals() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fatal_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&sa.sa_mask);
    for (int i = 0; i < FATAL_COUNT; i++) {
        struct sigaction was;
        // Unchanged after a signal was passed on to it: nothing to write.
        if (sigaction(FATAL[i], &sa, &was) != 0 || is_ours(was) || same_action(was, program_action(i)))
            continue;
        const int next = 1 - program_slot[i].load(std::memory_order_relaxed);
        program_slots[i][next] = was;
        program_slot[i].store(next, std::memory_order_release);
    }
}

} // namespace

void log_write_all_held() {
    ending.store(true, std::memory_order_seq_cst);
    for (hold_record &r : records)
        if (r.taken.load(std::memory_order_acquire))
            write_record_at_end(r);
}

log_hold::log_hold() {
    thread_hold &m = mine;
    if (m.depth++ == 0)
        m.armed = false;
}

log_hold::~log_hold() {
    thread_hold &m = mine;
    if (--m.depth == 0 && m.rec)
        flush_held(*m.rec);
}

void log_hold_flush() {
    hold_record *r = mine.rec;
    if (r && r->len.load(std::memory_order_relaxed) > 0)
        flush_held(*r);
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

void log_chosen_write(const log_route &route, const char *text, size_t n) {
    if (mine.depth > 0 && keep(route, text, n))
        return;
    log_hold_flush();
    bool append = false;
    const char *path = route.choose(&append);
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
