// Single-instance guard through a pid file, shared by every program. It
// depends on nothing but libc, so programs that link none of the agent
// library (the bridges) link it too.
//
//   switch (pidfile_claim("/var/run/prog.pid", "prog", log_one_line)) {
//   case PIDFILE_RUNNING:     // another instance is alive: leave as before
//   case PIDFILE_UNAVAILABLE: // no writable run folder: errno says why
//   case PIDFILE_CLAIMED:     // the file now holds "<our pid>\n"
//   }
//   ...
//   pidfile_release("/var/run/prog.pid");  // on every exit path
#pragma once

enum pidfile_result {
    PIDFILE_CLAIMED,     // the file is ours
    PIDFILE_RUNNING,     // it names a live process of this program: untouched
    PIDFILE_UNAVAILABLE, // could not be written (errno set)
};

// Receives the one line (no newline) said when a stale file is replaced.
typedef void (*pidfile_log_fn)(const char *line);

// Claims path for this process. program is the executable's file name
// ("corvane"): a file whose pid is not a running process with that
// executable (a crash, a reused pid, a pid of another program, no number
// at all) is stale: log gets "stale pid file <path> (pid <n>) replaced",
// the file is removed and made anew. The file appears whole (written
// beside it, then linked into place: never through a symlink, never over
// an existing file), so a concurrent start never reads it half written.
// log may be null.
pidfile_result pidfile_claim(const char *path, const char *program, pidfile_log_fn log);

// Removes path if it names this process. Async-signal-safe.
void pidfile_release(const char *path);

// Pid named by the file at path (not following a symlink), or -1 when it
// cannot be read or holds no positive decimal number. Async-signal-safe.
long pidfile_read(const char *path);

// Whether pid is a running process whose executable is named program
// (falls back to the process name when the executable link is not
// readable).
bool pidfile_process_is(long pid, const char *program);
