// The one way this system starts outside programs: no shell for values,
// each value its own argument, signal mask and dispositions reset in the
// child so it never inherits a blocked mask or an ignored SIGPIPE.
#pragma once
#include <functional>
#include <string>
#include <vector>

// Runs argv (argv[0] looked up in PATH when it holds no '/') and waits.
// Returns the exit status (0..255), 128+signal when killed, -1 when it
// could not be started. timeout_ms < 0 waits for ever; otherwise the child
// leads its own process group, and on time-out the group is killed and -1
// is returned.
int spawn_wait(const std::vector<std::string> &argv, int timeout_ms = -1);

// Same, capturing standard output (and standard error when join_stderr)
// into out, keeping at most max_bytes (the rest is read and dropped).
int spawn_capture(const std::vector<std::string> &argv, std::string &out, bool join_stderr = false,
                  int timeout_ms = -1, size_t max_bytes = 1 << 20);

// Calls on_line for each line of standard output (without its line end).
int spawn_lines(const std::vector<std::string> &argv, const std::function<void(const std::string &)> &on_line,
                bool join_stderr = false, int timeout_ms = -1);

// For a program's exit: kills every child of the calls above that is
// still running (the whole process group of one that leads its own), and
// every child started from now on as soon as it starts.
void spawn_end_children();

// For tests: called in the parent as soon as each child is started, to
// stand for a caller that gets the CPU back late. Null (the default) for
// none.
void spawn_set_started_hook(void (*hook)());

// Fixed command lines (no outside values, or values already checked and
// single-quoted by the caller) through /bin/sh -c.
int spawn_shell(const std::string &cmdline, int timeout_ms = -1);
int spawn_shell_capture(const std::string &cmdline, std::string &out, int timeout_ms = -1,
                        size_t max_bytes = 1 << 20);

// Single-quotes a text for /bin/sh ('it'\''s').
std::string shell_quote(const std::string &s);

// Starts argv without waiting for it, standard input from /dev/null and
// standard output and error appended to out_path (never through a link).
// A detached reaper collects exactly this child's exit, so no zombie is
// left and no other child's status is taken. The child's pid, or -1.
int spawn_background(const std::vector<std::string> &argv, const char *out_path);
