// Which log target a program's flag files choose. Shared by the agent
// library's logger and tolbrin's own: the flag-file names and their order
// are one rule of the gateway; what each program writes stays its own.
#pragma once
#include <string>

#include "core/file_watch.h"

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
// "/tmp/<prog>.log" flag counts only with dot_log.
inline log_flag_target log_flag_choose(const char *prog, bool dot_log) {
    // Checked as of one moment, with one look at the watches: this runs
    // for every log line.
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
    files_exist(paths, n, found);
    for (size_t i = 0; i < n; i++)
        if (found[i])
            return flags[i].target;
    return LOG_TO_STDOUT;
}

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
