// Queue thread: value reports from queue 1239 into the tables.
#pragma once
#include <atomic>
#include <cstddef>

#include "core/queue_contract.h"

constexpr key_t AGENT_REPORT_KEY = QUEUE_KEY_TOLBRIN;

// Handles one received report of n bytes (steps after the receive).
// Returns false when the report needs no pause before the next receive.
bool handle_report(const char *text, size_t n);

// Runs until queue_thread_stop is set (queue_thread_request_stop also
// ends a pause at once).
void agent_queue_thread();
extern std::atomic<bool> queue_thread_stop;
void queue_thread_request_stop();
