#include "core/savelog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dumps.h"
#include "core/log.h"
#include "core/process_util.h"
#include "core/queue_contract.h"
#include "core/secret_mask.h"
#include "core/spawn.h"

namespace {
std::mutex g_cfg_lock;
int g_savelog = 0;
std::string g_dir = SAVELOG_DEFAULT_DIR;

void config(int *savelog, std::string *dir) {
    std::lock_guard<std::mutex> lk(g_cfg_lock);
    *savelog = g_savelog;
    *dir = g_dir;
}

const size_t PATH_LIMIT = 255;

// mkdir -p, without a shell.
void make_dirs(const std::string &dir) {
    std::string path;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t next = dir.find('/', pos);
        if (next == std::string::npos)
            next = dir.size();
        path = dir.substr(0, next);
        if (!path.empty())
            mkdir(path.c_str(), 0755);
        pos = next + 1;
    }
}

// "%d-%d-%d-%d:%d:%d," of the local time of a second, kept per thread
// while the time it shows stays: every line of a second starts alike.
struct line_prefix {
    bool valid;
    struct tm tm;
    size_t n;
    char text[6 * DECIMAL_MAX + 8];
};
thread_local line_prefix t_prefix;

const line_prefix &prefix(time_t now) {
    const struct tm &t = local_time(now);
    line_prefix &p = t_prefix;
    if (p.valid && p.tm.tm_sec == t.tm_sec && p.tm.tm_min == t.tm_min && p.tm.tm_hour == t.tm_hour &&
        p.tm.tm_mday == t.tm_mday && p.tm.tm_mon == t.tm_mon && p.tm.tm_year == t.tm_year)
        return p;
    p.tm = t;
    char *o = p.text;
    o = put_decimal(o, long(t.tm_year) + 1900);
    *o++ = '-';
    o = put_decimal(o, t.tm_mon + 1);
    *o++ = '-';
    o = put_decimal(o, t.tm_mday);
    *o++ = '-';
    o = put_decimal(o, t.tm_hour);
    *o++ = ':';
    o = put_decimal(o, t.tm_min);
    *o++ = ':';
    o = put_decimal(o, t.tm_sec);
    *o++ = ',';
    p.n = static_cast<size_t>(o - p.text);
    p.valid = true;
    return p;
}

bool daily_path(const std::string &dir, const struct tm &t, std::string *out) {
    char buf[PATH_LIMIT + 64];
    int n = snprintf(buf, sizeof buf, "%s/%04d-%02d-%02d", dir.c_str(), t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    if (n < 0 || static_cast<size_t>(n) > PATH_LIMIT)
        return false;
    *out = buf;
    return true;
}

// A line goes in whole or not at all: a short write (a full disk) is cut
// back to where the line began, so the file holds only whole records and
// the next one never glues onto half a line. The lock keeps every other
// writer (poll threads, the other agent) from appending between the write
// and the cut. The file is in append mode, so where the line began is
// known from the offset after the writes, asked only when one fell short.
void write_whole_line(int fd, const std::string &line) {
    if (flock(fd, LOCK_EX) != 0)
        return;
    size_t done = 0;
    while (done < line.size()) {
        ssize_t w = write(fd, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    if (done > 0 && done < line.size()) {
        const off_t end = lseek(fd, 0, SEEK_CUR);
        const off_t start = end - static_cast<off_t>(done);
        if (end >= 0 && start >= 0 && ftruncate(fd, start) != 0)
            log_printf(1, "save log line not undone(%d)\n", errno);
    }
    flock(fd, LOCK_UN);
}

// The save log and the dated file stay open between lines. A held file
// is opened again when its path changes (a new day, another folder) or
// when the path no longer leads to it (removed, renamed away, replaced):
// each line goes where its path leads, as with a file opened per line.
enum held_slot { HELD_SAVE_LOG, HELD_DAILY, HELD_COUNT };
struct held_file {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};
std::mutex g_held_lock;
held_file g_held[HELD_COUNT];

bool still_named(const held_file &h) {
    struct stat st;
    return lstat(h.path.c_str(), &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino;
}

// The save directory is made only when the file cannot be opened for want
// of it, not on every line.
void append_line(held_slot slot, const std::string &path, const std::string &line,
                 const std::string *dir = nullptr) {
    std::lock_guard<std::mutex> lk(g_held_lock);
    held_file &h = g_held[slot];
    if (h.fd >= 0 && (h.path != path || !still_named(h))) {
        close(h.fd);
        h.fd = -1;
    }
    if (h.fd < 0) {
        int fd = open_nofollow(path.c_str(), O_APPEND);
        if (fd < 0 && errno == ENOENT && dir) {
            make_dirs(*dir);
            fd = open_nofollow(path.c_str(), O_APPEND);
        }
        if (fd < 0)
            return;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            close(fd);
            return;
        }
        h.fd = fd;
        h.path = path;
        h.dev = st.st_dev;
        h.ino = st.st_ino;
    }
    write_whole_line(h.fd, line);
}

// last_date is replaced whole: written to a temporary file beside it,
// then renamed over it, so a reader never sees a half-written file.
void write_last_date(const std::string &dir, const struct tm &t) {
    std::string target = dir + "/../last_date";
    if (target.size() > PATH_LIMIT)
        return;
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%02d%02d%02d%02d%04d.%02d\n", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                     t.tm_year + 1900, t.tm_sec);
    // Within one second the file would get the same text again: kept
    // while the file there is still the one written last.
    static std::mutex written_lock;
    static std::string written;
    static struct stat written_st;
    std::lock_guard<std::mutex> lk(written_lock);
    const std::string text = target + "\n" + buf;
    struct stat now_st;
    if (text == written && lstat(target.c_str(), &now_st) == 0 && now_st.st_ino == written_st.st_ino &&
        now_st.st_dev == written_st.st_dev)
        return;
    written.clear();
    std::string tmpl = dir + "/../.last_date.XXXXXX";
    std::string tmp = tmpl;
    int fd = mkstemp(&tmp[0]);
    if (fd < 0)
        return;
    bool ok = n > 0 && write(fd, buf, static_cast<size_t>(n)) == n;
    fchmod(fd, 0644);
    ok = fstat(fd, &written_st) == 0 && ok;
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(tmp.c_str(), target.c_str()) != 0)
        unlink(tmp.c_str());
    else
        written = text;
}

} // namespace

void savelog_configure(int savelog, const char *save_dir) {
    std::lock_guard<std::mutex> lk(g_cfg_lock);
    g_savelog = savelog;
    if (save_dir && save_dir[0])
        g_dir = save_dir;
}

void save_publish_log(const char *text, int length) {
    const line_prefix &pre = prefix(time(nullptr));
    const struct tm t = pre.tm;
    if (!text || length <= 0)
        return;
    // At most one message's text.
    const size_t max = QUEUE_TEXT_MAX;
    size_t n = strnlen(text, static_cast<size_t>(length) < max ? static_cast<size_t>(length) : max);
    int savelog;
    std::string dir;
    config(&savelog, &dir);
    if (savelog == 0)
        return;
    std::string path;
    if (!daily_path(dir, t, &path))
        return;
    std::string line;
    line.reserve(pre.n + 3 * n + 1);
    line.append(pre.text, pre.n);
    if (n > 0 && text[0] == '[') {
        line.append(text, n);
    } else {
        const size_t at = line.size();
        line.resize(at + 3 * n);
        put_hex_spaced(&line[at], reinterpret_cast<const uint8_t *>(text), n);
    }
    line += '\n';
    append_line(HELD_DAILY, path, line, &dir);
}

void save_query_log(const cmd_entry *entry, int ok) {
    if (!entry)
        return;
    if (!modbus_backend_of(entry->type))
        return;
    const line_prefix &pre = prefix(time(nullptr));
    const struct tm t = pre.tm;
    const char *name = entry->fieldname ? entry->fieldname : "(null)";
    const std::string shown = mask_secrets(entry->query_value);
    const char *value = entry->query_value ? shown.c_str() : "(null)";
    const char *outcome = ok ? ",ok\n" : ",fail\n";
    const size_t name_n = strlen(name), value_n = strlen(value), outcome_n = strlen(outcome);
    // Built in place: one allocation.
    std::string line(pre.n + name_n + 1 + value_n + outcome_n, '\0');
    char *o = &line[0];
    memcpy(o, pre.text, pre.n);
    o += pre.n;
    memcpy(o, name, name_n);
    o += name_n;
    *o++ = ',';
    memcpy(o, value, value_n);
    o += value_n;
    memcpy(o, outcome, outcome_n);

    int savelog;
    std::string dir;
    config(&savelog, &dir);
    if (savelog != 0) {
        std::string path;
        if (daily_path(dir, t, &path))
            append_line(HELD_DAILY, path, line, &dir);
        else
            make_dirs(dir);
        write_last_date(dir, t);
    }
    // Never destroyed (lines may be saved while exit() runs); no copy per line.
    static const std::string &save_log = *new std::string("/var/log/save_log");
    append_line(HELD_SAVE_LOG, save_log, line);
}

int get_utc_timestamp(char *out) {
    if (!out)
        return -1;
    std::string first;
    bool got = false;
    int rc = spawn_lines({"/bin/date", "-u", "+%Y-%m-%dT%H:%M:%SZ"}, [&](const std::string &line) {
        if (!got) {
            first = line.substr(0, 255);
            got = true;
        }
    });
    if (rc < 0)
        return -1;
    while (!first.empty() && (first.back() == '\r' || first.back() == '\n'))
        first.pop_back();
    memcpy(out, first.c_str(), first.size() + 1);
    return first.empty() ? -1 : 0;
}
