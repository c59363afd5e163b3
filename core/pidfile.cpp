/*
 * Keeps a single running instance of a program by means of a pid file. pidfile_claim writes this
 * process's pid into a temporary file beside the path, then links it into place, making up to
 * three tries. When a file is already there, it reads the pid (pidfile_read, read_small,
 * parse_pid) and checks it with pidfile_process_is, which uses kill(pid, 0), the zombie state in
 * /proc, the executable name and then the process name. A file found stale is removed only if it
 * is still the same inode. pidfile_release unlinks the file only when it names this process.
 */
#include "core/pidfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads a small file whole; false when it cannot be opened.
bool read_small(const char *path, int flags, char *buf, size_t cap, size_t *len) {
    // flags lets pidfile_read add O_NOFOLLOW without changing the other callers.
    int fd = open(path, O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return false;
    size_t n = 0;
    // Stops one byte short of cap so the terminator at buf[n] always fits; a longer file is cut,
    // e.g. cap 32 keeps at most 31 bytes, and a read error ends the loop with what was read so
    // far.
    while (n + 1 < cap) {
        ssize_t r = read(fd, buf + n, cap - 1 - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        n += static_cast<size_t>(r);
    }
    close(fd);
    buf[n] = '\0';
    *len = n;
    return true;
}

// Leading decimal digits (then only blanks) as a pid; -1 otherwise.
long parse_pid(const char *s) {
    long pid = 0;
    const char *p = s;
    // "123\n" gives 123, "12a" and "" give -1, and "2147483648" gives -1 once the running value
    // passes INT_MAX.
    for (; *p >= '0' && *p <= '9'; p++) {
        pid = pid * 10 + (*p - '0');
        if (pid > INT_MAX)
            return -1;
    }
    if (p == s)
        return -1;
    for (; *p; p++)
        if (*p != '\n' && *p != ' ' && *p != '\r' && *p != '\t')
            return -1;
    // Zero is no valid pid here, so "0" reads as -1.
    return pid > 0 ? pid : -1;
}

// A zombie keeps answering kill(pid, 0) though it runs no more.
bool is_zombie(long pid) {
    char path[48], buf[512];
    size_t n;
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    if (!read_small(path, 0, buf, sizeof buf, &n))
        return false;
    // The last ')' is used because the command name inside the parentheses may itself hold ')' or
    // spaces; the state letter follows ") ", where Z is a zombie and X is dead.
    const char *close_paren = strrchr(buf, ')');
    return close_paren && (close_paren[1] == ' ') && (close_paren[2] == 'Z' || close_paren[2] == 'X');
}

bool exe_name(long pid, std::string *name) {
    char path[48], target[PATH_MAX];
    snprintf(path, sizeof path, "/proc/%ld/exe", pid);
    // readlink does not terminate the text, so its length n is used directly.
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return false;
    std::string t(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)"; // the binary was replaced by an upgrade
    if (t.size() > deleted.size() && t.compare(t.size() - deleted.size(), deleted.size(), deleted) == 0)
        t.erase(t.size() - deleted.size());
    size_t slash = t.rfind('/');
    *name = slash == std::string::npos ? t : t.substr(slash + 1);
    return true;
}

// The kernel keeps 15 characters of the name.
bool comm_is(long pid, const char *program) {
    char path[48], buf[64];
    size_t n;
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    if (!read_small(path, 0, buf, sizeof buf, &n))
        return false;
    buf[strcspn(buf, "\n")] = '\0';
    // The stored name must match the first 15 characters and be exactly min(strlen(program), 15)
    // long, so "abcdefghijklmnopq" matches a stored "abcdefghijklmno".
    return strncmp(buf, program, 15) == 0 && strlen(buf) == std::min<size_t>(strlen(program), 15);
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A file holding "<pid>\n" beside path; "" on failure (errno set).
std::string make_temp(const char *path) {
    std::string tmp = std::string(path) + ".XXXXXX";
    // mkostemp rewrites the XXXXXX in tmp in place, which is why a writable buffer is passed.
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return "";
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    // fchmod is needed because mkostemp creates the file 0600, and the linked path shares this
    // inode and its mode.
    bool ok = write_all(fd, text, static_cast<size_t>(n)) && fchmod(fd, 0644) == 0;
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        // errno is kept across unlink so the caller sees the cause of the failed write or chmod.
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return "";
    }
    return tmp;
}

} // namespace

long pidfile_read(const char *path) {
    char buf[32];
    size_t n;
    if (!read_small(path, O_NOFOLLOW, buf, sizeof buf, &n))
        return -1;
    return parse_pid(buf);
}

bool pidfile_process_is(long pid, const char *program) {
    if (pid <= 0 || pid > INT_MAX || !program)
        return false;
    // EPERM means the process exists but belongs to another user, so it still counts as alive.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    if (is_zombie(pid))
        return false;
    std::string name;
    if (exe_name(pid, &name))
        return name == program;
    return comm_is(pid, program);
}

pidfile_result pidfile_claim(const char *path, const char *program, pidfile_log_fn log) {
    std::string tmp = make_temp(path);
    if (tmp.empty())
        return PIDFILE_UNAVAILABLE;
    pidfile_result result = PIDFILE_UNAVAILABLE;
    int saved = 0;
    bool logged = false;
    // link() never follows a symlink at path and fails when anything is
    // there: the exclusive creation, with the content already in place.
    for (int attempt = 0; attempt < 3; attempt++) {
        if (link(tmp.c_str(), path) == 0) {
            result = PIDFILE_CLAIMED;
            break;
        }
        saved = errno;
        if (errno != EEXIST)
            break;
        struct stat seen;
        if (lstat(path, &seen) != 0)
            continue; // gone meanwhile: try again
        // Anything other than a regular file, such as a directory, gets pid -1 and is treated as
        // stale.
        long pid = S_ISREG(seen.st_mode) ? pidfile_read(path) : -1;
        // A file naming our own pid belongs to no other instance, so it is replaced.
        if (pid > 0 && pid != getpid() && pidfile_process_is(pid, program)) {
            result = PIDFILE_RUNNING;
            break;
        }
        if (log && !logged) {
            char line[PATH_MAX + 64];
            if (pid > 0)
                snprintf(line, sizeof line, "stale pid file %s (pid %ld) replaced", path, pid);
            else
                snprintf(line, sizeof line, "stale pid file %s replaced", path);
            log(line);
            logged = true;
        }
        // Remove only the file judged stale, not one that a start running
        // at the same moment has just put in its place.
        struct stat now;
        if (lstat(path, &now) == 0 && now.st_ino == seen.st_ino && now.st_dev == seen.st_dev)
            unlink(path);
    }
    // The temporary name is always removed; after a successful link the path still names the same
    // inode.
    unlink(tmp.c_str());
    if (result == PIDFILE_UNAVAILABLE)
        errno = saved;
    return result;
}

void pidfile_release(const char *path) {
    // A file that another instance has put in place is left alone.
    if (path && path[0] && pidfile_read(path) == static_cast<long>(getpid()))
        unlink(path);
}
