// havrel's single-instance pid file, the stop request and its exit.
#pragma once

// Claims (claim true) or gives back (false) the pid file. Claiming fails
// with -1 when the file names a live havrel: another instance runs. A
// file left by an instance that ended without its exit is taken over; a
// file that cannot be written is no failure: the bridge runs without it.
// Giving back removes only a file this process wrote.
int havrel_pid_file(bool claim);

// Asks the worker threads to end; havrel_pause returns early then.
void havrel_request_stop();
bool havrel_stopping();
// Sleeps us microseconds or until a stop is requested; false when stopping.
bool havrel_pause(long long us);

// Removes the pid file (first, so the agents stop filling queue 1236),
// then queues 1236 and 1235.
void havrel_cleanup();
