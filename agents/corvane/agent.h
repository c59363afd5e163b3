// What the agent does after the start-up (agent_run.cpp).
#pragma once

struct agent_program;

// Hands the settings to the engines, then starts the services in order:
// the channels with their threads, the command receiver, and last the
// supervision loop. Never returns.
[[noreturn]] void agent_run(const agent_program *prog);
