// The agent after start-up: channels, worker threads, supervision.
#include "agents/corvane/agent.h"
#include "agents/corvane/builtins.h"
#include "agents/corvane/channel.h"
#include "agents/corvane/poll.h"
#include "agents/corvane/settings.h"
#include "agents/corvane/signals.h"
#include "commands/frame_diag.h"
#include "core/publish.h"
#include "core/query_result.h"
#include "core/savelog.h"

int agent_run(void) {
    const agent_settings &s = agent_cfg;
    poll_settings.interval = s.interval;
    poll_settings.waittime = s.waittime;
    poll_settings.timeout = s.timeout;
    poll_settings.retry = s.retry;
    poll_settings.output_kind = s.datatype;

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

    endpoint_json_flag.store(s.json_lines != 0);
    supervision_extra = signals_note_send_queue;
    ble_write_hook = ble_write;
    builtin_cmds_hook = channel_add_builtins;
    channels_setup(s.sync, s.cmd_file, s.meta);
    channels_run();
}
