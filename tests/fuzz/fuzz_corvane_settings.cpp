// libFuzzer target over the agents' settings file reader, with the full
// key table and with the second agent's share of it; whatever the file
// holds, every text setting stays terminated inside its field and the
// clamped numbers keep their floors.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agents/corvane/settings.h"
#include "core/log.h"
#include "tests/fuzz/mem_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_level = 0;
    return 0;
}

namespace {
void check(const agent_settings &s) {
    const setting_text agent_settings::*texts[] = {
        &agent_settings::cmd_file,  &agent_settings::agent,  &agent_settings::snmpagent_cmmstr_r,
        &agent_settings::snmpagent_cmmstr_w, &agent_settings::snmpagent_iplist, &agent_settings::meta,
        &agent_settings::custom,    &agent_settings::interid, &agent_settings::appname,
        &agent_settings::gateway_id, &agent_settings::field,
    };
    for (auto t : texts)
        if (strnlen(s.*t, sizeof(setting_text)) > SETTING_TEXT_MAX)
            abort();
    if (s.interval < 0 || s.waittime < 0 || s.timeout < 500 || s.queuecount < 1)
        abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static mem_file file("settings");
    const char *path = file.set(data, size);
    for (int nkeys : {int(SETTINGS_KEYS_ALL), 24}) {
        agent_settings s;
        settings_defaults(&s);
        if (load_settings_file_into(&s, path, nkeys) != 0)
            abort();
        check(s);
        settings_dump(&s, nkeys);
    }
    return 0;
}
