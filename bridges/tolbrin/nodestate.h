// State shared by the main loop, the MQTT callbacks and the queue thread.
#pragma once
#include <atomic>
#include <mutex>
#include <csignal>

struct mosquitto;

// 0 idle, 1 data waiting, 2 rebirth waiting.
enum { STATE_IDLE = 0, STATE_DATA = 1, STATE_REBIRTH = 2 };
extern std::atomic<int> publish_state;

// Result of the latest network-loop call (0 = connection up).
extern std::atomic<int> loop_rc;

// The one MQTT client; created and destroyed by the main loop only, under
// client_mutex, which the queue thread holds while it publishes through it.
extern mosquitto *client;
extern std::mutex client_mutex;

// Set from the signal handler; the main loop carries the exit out.
extern volatile sig_atomic_t exit_requested;

// Sleeps up to ms milliseconds; returns early (true) once exit is requested.
bool node_sleep_ms(int ms);
