// Stand-in for the spawn helper in the fuzz targets: every call is recorded
// and answered as a program that ran, printed nothing and exited with 0.
// Nothing is started, so a fuzzed command can never reach an outside
// program.
#pragma once
#include <string>
#include <vector>

// One line per call: the argument vector joined by spaces, or "sh -c" and
// the command line.
std::vector<std::string> &spawn_records();
