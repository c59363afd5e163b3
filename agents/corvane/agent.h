// What the agent does after the start-up: channel set-up, worker threads
// and the supervision loop. The default (agent_default.cpp) only idles; a
// source of corvane_agent that defines agent_run replaces it.
#pragma once

int agent_run(void);
