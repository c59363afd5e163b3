// Small process and file helpers every program calls: start-up descriptors,
// files opened without following links, clamped decimal parsing.
#pragma once
#include <cstdint>
#include <sys/types.h>

// Decimal from the start of the text (blanks and a sign allowed, the rest
// ignored, 0 without digits); values beyond 32 bits are clamped.
int32_t parse_int32(const char *s);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when closed).
void ensure_std_fds();

// Opens a file for writing without following a symlink at the last
// component. flags are added to O_WRONLY|O_CREAT|O_NOFOLLOW|O_CLOEXEC.
int open_nofollow(const char *path, int flags, mode_t mode = 0644);
