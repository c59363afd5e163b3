// The agent after start-up: engines, channels, receiver, supervision.
#include "agents/corvane/agent.h"
#include "agents/corvane/channel.h"
#include "agents/corvane/poll.h"
#include "agents/corvane/program.h"
#include "agents/corvane/receiver.h"
#include "agents/corvane/settings.h"
#include "agents/corvane/signals.h"
#include "core/publish.h"
#include "core/query_result.h"
#include "core/savelog.h"

namespace {

// The settings every engine reads, handed over before any thread starts.
void configure_engines(const agent_program *prog, const agent_settings &s) {
    poll_settings.interval = s.interval;
    poll_settings.waittime = s.waittime;
    poll_settings.timeout = s.timeout;
    poll_settings.retry = s.retry;
    poll_settings.output_kind = s.output_kind;
    // The poll variant comes from the program descriptor, not from the settings.
    poll_settings.variant = prog->poll;

    publish_config pc;
    pc.merge_count = s.queuecount;
    pc.savelog = s.savelog;
    pc.zvmode = s.zvmode;
    publish_configure(pc);
    report_config rc;
    rc.group_mode = s.groupmode;
    rc.raw_mode = s.rawmode;
    report_configure(rc);
    savelog_configure(s.savelog, nullptr);

    // Must be stored before channels_setup, because channel_load_endpoints reads it to choose
    // between the JSON-lines and XML loaders.
    endpoint_json_flag.store(s.json_lines != 0);
}

} // namespace

void agent_run(const agent_program *prog) {
    const agent_settings &s = agent_cfg;
    configure_engines(prog, s);
    // With true, each channel's poll thread, and its node thread when the services supply one,
    // starts as soon as that channel is built. cmd_fifo is also created here with channel 0, so it
    // exists before the receiver starts.
    channels_setup(s.sync, s.cmd_file, s.meta, true, prog->services);
    receiver_start();
    // Runs a status pass every 5 seconds, followed by signals_note_send_queue, and never returns.
    supervision_loop(signals_note_send_queue);
}
