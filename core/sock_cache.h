// TCP connections of a channel, one per address and port, kept open
// between poll steps and opened again after a failure.
#pragma once
#include "core/containers.h"

// Connects to ip:port (dotted decimal). fd >= 0 is returned unchanged.
// Returns a non-blocking descriptor above 0, or a value <= 0 on failure
// (an address that is not dotted decimal fails like a refused connect).
int connect_server(int fd, const char *ip, int port);

// The cache entry for ip:port with an open connection, connecting when
// needed; null when no connection could be made.
sock_entry *sock_entry_get(sock_entry *cache, const char *ip, int port);

// Upper bound of a blocking send, which also bounds the connect.
enum { SOCK_SEND_TIMEOUT_S = 30 };
