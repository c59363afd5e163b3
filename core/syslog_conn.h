// Syslog records over one datagram connection to /dev/log kept open for
// the process, the bytes openlog/syslog/closelog would send for the same
// ident, options and facility. libc only: the bridges link it as well.
#pragma once

// Sends "<pri>Mmm dd hh:mm:ss ident[pid]: text" (the pid with LOG_PID).
// A failed send reconnects once and resends (a restarted log daemon
// replaces the socket); when that fails too, LOG_CONS writes the record to
// the console. Safe from any thread.
void syslog_conn_send(const char *ident, int option, int facility, int priority, const char *text);
