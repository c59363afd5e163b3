// Stand-in for the spawn helper in the fuzz targets: every call is recorded
// and answered as a program that ran, printed the set answer (nothing at
// first) and exited with the set status (0 at first).
// Nothing is started, so a fuzzed command can never reach an outside
// program.
#pragma once
#include <string>
#include <vector>

// One entry per call: its argument vector, or "sh", "-c" and the command
// line. Kept apart, so an argument holding blanks stays one.
std::vector<std::vector<std::string>> &spawn_records();

// What every later call answers: the output the capturing calls hand back
// (cut to the caller's bound; line by line to spawn_lines) and the exit
// status of the waiting calls.
void spawn_set_answer(const std::string &out, int status);
