// What the agent does after the start-up: channel set-up, worker threads
// and the supervision loop (agent_run.cpp).
#pragma once

int agent_run(void);
