// File existence as stat() answers it, learned from inotify watches on the
// files' folders. A thread blocked on the watch descriptor applies the
// events as the kernel delivers them, so a question about a name the watch
// already follows is answered from memory. A path can also change with
// no event in its folder: every folder its resolution passes through is
// watched for the name it takes there (links followed, so a link re-pointed
// is seen), and the mount table for mounts anywhere; either change forgets
// every answer. Where a folder cannot be watched (missing, limit reached)
// the answer is a stat(); the watch is tried again a second later. Should the watch descriptor fail, the thread
// ends and every answer is a stat() from then on. libc only.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

// True when stat(path) would succeed now: the events and mounts queued so
// far are applied first (one poll when there are none), so a change made
// before the call is seen. Safe
// from any thread.
bool file_exists(const char *path);

// The same for n paths at once (out[i] for paths[i]; a null path is
// absent), answered as of one moment: one poll of the events for all.
void files_exist(const char *const *paths, size_t n, bool *out);

// The same as far as the watch thread has applied the events, without
// reading them: a change is seen once its event has been delivered. A name
// the watch follows costs no system call; the first question about a name,
// or one it cannot follow, costs a stat. True when every answer is
// followed: then they hold until file_watch_generation() moves from
// *generation.
bool files_known(const char *const *paths, size_t n, bool *out, uint64_t *generation);

// Moves whenever a followed name is made, removed, renamed, replaced or
// has its attributes changed, whenever a watch is lost, a folder above a
// watched one changes or the mounts change, and when the
// thread applying the events ends (from then on nothing is followed).
uint64_t file_watch_generation();

// The generation once the events and mounts queued so far have been
// applied (one poll when there are none): an answer cached at
// this generation still holds for a change whose call has returned.
uint64_t file_watch_settle();

// files_known's answers for a fixed set of names, asked again only when the
// watch has moved since (or could not follow every name): a caller that
// asks on every loop or message then costs no lookup.
template <size_t N> struct known_files {
    const char *paths[N];
    bool found[N] = {};
    bool followed = false;
    uint64_t generation = 0;

    // found[i] for paths[i], as of now.
    const bool *ask() {
        if (!followed || generation != file_watch_generation())
            followed = files_known(paths, N, found, &generation);
        return found;
    }
};
