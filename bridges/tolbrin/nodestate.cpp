/*
 * Holds the state shared by the node's threads, plus a sleep that notices an exit request within
 * 50 ms.
 */
#include "bridges/tolbrin/nodestate.h"

#include <time.h>

std::atomic<int> publish_state{STATE_IDLE};
std::atomic<int> loop_rc{0};
mosquitto *client = nullptr;
std::mutex client_mutex;
volatile sig_atomic_t exit_requested = 0;

bool node_sleep_ms(int ms)
{
    while (ms > 0 && !exit_requested) {
        int step = ms < 50 ? ms : 50;
        struct timespec ts = {0, step * 1000000L};
        nanosleep(&ts, nullptr);
        ms -= step;
    }
    return exit_requested != 0;
}
