// File existence as stat() answers it, learned from inotify watches on the
// files' folders: a check costs one non-blocking read of the watch events
// instead of a path walk. Changes are queued by the kernel as they happen,
// so a file made or removed is seen by the next check after the change.
// Where a folder cannot be watched (missing, limit reached) the check is a
// stat(); the watch is tried again a second later. libc only.
#pragma once
#include <cstddef>

// True when stat(path) would succeed now. Safe from any thread.
bool file_exists(const char *path);

// The same for n paths at once (out[i] for paths[i]; a null path is
// absent), answered as of one moment: one read of the events for all.
void files_exist(const char *const *paths, size_t n, bool *out);
