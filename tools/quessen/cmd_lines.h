// The lines of a command file as quessen sends them.
#pragma once
#include <cstdio>
#include <functional>

// Longest text quessen sends in one message.
enum { CMD_LINE_MAX = 1499 };

// Hands each line of f to send, its line end included; a longer line goes
// in pieces of at most CMD_LINE_MAX bytes. Returns 1 when a send failed
// (send returned < 0), else 0.
int for_each_command_line(FILE *f, const std::function<int(const char *line)> &send);
