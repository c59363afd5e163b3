#include "agents/corvane/agent.h"

#include <unistd.h>

// Stand-in until the channels exist: the agent just stays up.
__attribute__((weak)) int agent_run(void) {
    for (;;)
        sleep(5);
}
