// Which log target a program's flag files choose, and the writing of a
// line to it. Shared by the agent library's logger and the bridges' own:
// the flag-file names and their order are one rule of the gateway; what
// each program writes stays its own. libc only.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <memory>
#include <string>

enum log_flag_target {
    LOG_TO_FILE,    // "/tmp/<prog>_log": the program's log file, appended
    LOG_TO_CONSOLE, // "/tmp/<prog>_console" or "/mnt/config/config/<prog>_console"
    LOG_TO_PTS0,    // "/tmp/<prog>_pts0" .. "_pts2": that terminal
    LOG_TO_PTS1,
    LOG_TO_PTS2,
    LOG_TO_DOT_LOG, // "/tmp/<prog>.log" (only where asked): that file, appended
    LOG_TO_STDOUT,  // no flag file
};

// The first flag file of prog that exists, in the order above; the
// "/tmp/<prog>.log" flag counts only with dot_log. Runs for every written
// text: the watch's queued events are read first (one read when there are
// none), so a flag file made or removed by a call that has returned is
// seen; while they show no change to the flag files, the last answer
// stands.
log_flag_target log_flag_choose(const char *prog, bool dot_log);

// The same choice asked of the file system directly (a stat a flag file,
// nothing kept): async-signal-safe, for what a program writes as it ends.
log_flag_target log_flag_choose_now(const char *prog, bool dot_log);

// The device of a console or terminal target; null for the others.
inline const char *log_flag_device(log_flag_target t) {
    switch (t) {
    case LOG_TO_CONSOLE: return "/dev/console";
    case LOG_TO_PTS0: return "/dev/pts/0";
    case LOG_TO_PTS1: return "/dev/pts/1";
    case LOG_TO_PTS2: return "/dev/pts/2";
    default: return nullptr;
    }
}

// printf into a string of any length ("" on a format error).
std::string string_vprintf(const char *fmt, va_list ap);
// The same, appended to text: a line built in pieces is written once.
void string_appendf(std::string &text, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends v as "%*d" (pad ' ') or "%0*d" (pad '0') would, without the
// cost of a format: for time stamps written on every poll.
void append_decimal(std::string &text, long long v, int width = 0, char pad = ' ');

// Room put_decimal needs: any long long in decimal, sign included.
enum { DECIMAL_MAX = 24 };
// Writes v as "%lld" would at out (room for DECIMAL_MAX bytes, no zero
// added); returns the end of the digits.
char *put_decimal(char *out, long long v);

// localtime_r of t. The result of the last second asked is kept per
// thread: stamps of several lines a second need one conversion. localtime_r
// reads the zone once per process; a zone set anew by tzset() is seen at
// once.
const struct tm &local_time(time_t t);

// Room for one text being built without a heap allocation: one of the
// calling thread's own buffers when the text fits and one is free (a text
// built while another is being built takes the next), else memory of its
// own.
class line_buffer {
  public:
    enum { SLOT_SIZE = 2048 };
    explicit line_buffer(size_t need = 0);
    ~line_buffer();
    line_buffer(const line_buffer &) = delete;
    line_buffer &operator=(const line_buffer &) = delete;
    char *data() const { return data_; }
    size_t size() const { return size_; }
    // At least need bytes from now on; the contents are not kept.
    void renew(size_t need);

  private:
    char *data_ = nullptr;
    size_t size_ = 0;
    int slot_ = -1;
    std::unique_ptr<char[]> own_;
};

// Formats into line, renewed when the text needs more room; the length,
// or -1 on a format error.
int line_vformat(line_buffer &line, const char *fmt, va_list ap);

// Writes text to path with one write: standard output for an empty path
// (after what the program's stdio still buffers for it, through stdio);
// a file appended to (created, never through a symlink) with append; else
// a device opened for writing for this text only. A target that cannot be
// opened loses the text. An appended file stays open while its name
// still leads to it (one lstat per text): removed, renamed, replaced or
// rotated, it is opened again for the next text. What the thread holds
// goes first.
void log_target_write(const char *path, bool append, const char *text, size_t n);
inline void log_target_write(const char *path, bool append, const std::string &text) {
    log_target_write(path, append, text.data(), text.size());
}

// A program's choice of target: the path ("" for standard output), with
// *append set for a file appended to.
typedef const char *(*log_chooser)(bool *append);

// How a program chooses: choose as lines are written; choose_now the same
// choice, async-signal-safe (log_flag_choose_now), for texts written out
// as the program ends. Of static storage: held texts point to it.
struct log_route {
    log_chooser choose;
    log_chooser choose_now;
};

// Writes text as log_target_write does, to the target the route gives
// when the text is written out: at once, or, while the thread holds, when
// the held texts go out.
void log_chosen_write(const log_route &route, const char *text, size_t n);

// While a log_hold of a thread lives, the texts it writes through
// log_chosen_write are kept and written together, with one write, to the
// target chosen then: when the last hold ends, when log_hold_flush() is
// called (before the thread may block: a send, a wait, a lock, a child, a
// sleep), before a text written otherwise, or when more than a few
// kilobytes are kept. A reader of the target sees the same bytes in the
// same order; other threads' lines can only fall between fewer pieces.
//
// Nothing kept is lost when the program ends short of SIGKILL: on
// SIGABRT, SIGSEGV or SIGBUS in any thread (a stack overflow included:
// a holding thread has an alternate signal stack) what every thread holds
// is written to the target chosen then, and the signal then meets the
// program's own disposition, flags and all, as it would without this
// library. One sent from another process to a program that handles it
// reaches the handler as sent, with the kernel's flags and mask applied,
// after the held texts are out; an ignored one stays ignored. Each
// outermost hold that keeps a text takes over these three signals again,
// keeping a handler installed since as the program's. An exit path calls
// log_write_all_held() before it ends the process. A text may then be
// written twice, never lost.
struct log_hold {
    log_hold();
    ~log_hold();
    log_hold(const log_hold &) = delete;
    log_hold &operator=(const log_hold &) = delete;
};
void log_hold_flush();

// Writes what every thread holds (open, write and close only) and holds
// nothing more from then on: for the exit paths of a program that holds.
// Async-signal-safe.
void log_write_all_held();
