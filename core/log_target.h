// Which log target a program's flag files choose, and the writing of a
// line to it. Shared by the agent library's logger and the bridges' own:
// the flag-file names and their order are one rule of the gateway; what
// each program writes stays its own. libc only.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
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

// One moment of the file watch: the events queued so far applied (one
// poll when there are none), so that a flag file or log file made,
// removed or renamed, or a mount, by a call that has returned is seen.
// A text's target is chosen and its file checked against what the watch
// knew then: every change whose call returned before is seen by both. A
// change made while the text is being written may be seen by one and not
// the other, so such a text can land where no single instant would have
// put it.
struct log_moment {
    uint64_t generation;
};
log_moment log_moment_now();

// The first flag file of prog that exists, in the order above; the
// "/tmp/<prog>.log" flag counts only with dot_log. While the watch shows
// no change to the flag files since, the last answer stands.
log_flag_target log_flag_choose(const char *prog, bool dot_log, log_moment at);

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

// Writes text to path with one write before it returns (so it is in the
// file whatever ends the program next): standard output for an empty path
// (after what the program's stdio still buffers for it, through stdio);
// a file appended to (never through a symlink; made when missing only with
// create) with append; else a device opened for writing for this text
// only. False when the target could not be opened (errno says why): the
// text is not written. An appended file stays open while its name still
// leads to it: removed, renamed, replaced or rotated, it is opened again
// for the next text.
bool log_target_write(const char *path, bool append, const char *text, size_t n, log_moment at, bool create = true);
inline void log_target_write(const char *path, bool append, const std::string &text, log_moment at) {
    log_target_write(path, append, text.data(), text.size(), at);
}
