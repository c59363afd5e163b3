/*
 * Provides decimal parsing clamped to 32 bits, reopening of closed descriptors 0 to 2 on
 * /dev/null, and opening for writing that refuses a symlink at the last component.
 */
#include "core/process_util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int32_t parse_int32(const char *s) {
    long long v = strtoll(s, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

void ensure_std_fds() {
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int n = open("/dev/null", O_RDWR);
            // open returns the lowest free descriptor, so when fd itself is closed it lands there
            // and needs no dup2; e.g. with only 0 closed, /dev/null becomes 0.
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
}

int open_nofollow(const char *path, int flags, mode_t mode) {
    return open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, mode);
}
