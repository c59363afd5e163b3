// Pid file and connection flag files of the running instance.
#pragma once

// 1 = claim the instance's pid file (ends the program with status 0 when
// it exists), 0 = release it.
void pid_file_guard(int flag);

// Exactly one of the connected / connection-failed flags exists afterwards.
void set_connect_flag(int connected);

// Ends the program with the given status after releasing the pid file, for
// every exit the program takes itself once the pid file is claimed.
[[noreturn]] void node_exit(int status);
