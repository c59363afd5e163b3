// Signals of the agent: SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 are blocked
// in every thread and taken by one signal thread (sigwait), so their work
// never runs in signal context. SIGABRT stays unblocked: a libc's abort()
// need not unblock it before raising it, and then a blocked SIGABRT would
// end the program without clean-up. Its handler does only async-signal-safe
// clean-up for abort() inside the program and hands a SIGABRT sent from
// outside to the signal thread's exit path. SIGPIPE is ignored.
#pragma once

// A program whose descriptor says so has no SIGUSR2 work (it is ignored)
// and its exit removes its inbound queue instead of the send queue.
//
// Blocks those signals in the calling thread (so in every thread it
// starts later), ignores SIGPIPE, installs the SIGABRT handler and starts
// the signal thread. Call from main before any other thread exists.
// 0, or -1 when the thread cannot be started.
int signals_install(void);

// Blocks the exit and flag signals in the calling thread before the pid
// file shows: one sent as soon as it shows waits for the signal thread
// instead of ending the program with the file left behind.
void signals_hold(void);

// Exit path: closes the publish engine (no later publish can create a
// queue again), removes the send queue it used last (when it has sent
// anything) and the pid file this process wrote; status 1.
[[noreturn]] void on_exit_signal(void);

// SIGUSR1 and SIGUSR2 work (flag_files.cpp), run in the signal thread.
void handle_flag_files(void);
void check_queue_overflow(void);

// The pid file this process created, or null (the exit paths remove only
// that one). Set by the start-up.
void signals_set_pid_file(const char *path);

// The SIGABRT handler removes the queue the publish engine sent to last
// (the exit path asks the engine itself); it falls back on a copy of the
// last id noted, which signals_note_send_queue() refreshes at once.
void signals_note_send_queue(void);
