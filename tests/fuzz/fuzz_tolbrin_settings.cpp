// libFuzzer target over the Sparkplug node's settings file reader: every
// text setting keeps to its length limit and the settings dump and the
// instance file choice work on whatever was read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bridges/tolbrin/settings.h"
#include "tests/fuzz/mem_file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // the reader's log lines go to standard output
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static mem_file file("settings");
    node_settings s;
    if (load_settings_file(s, file.set(data, size)) != 0)
        abort();
    for (const std::string *t : {&s.address, &s.port, &s.clientid, &s.account, &s.passwd, &s.groupid,
                                 &s.dev_name, &s.pubtopic, &s.subtopic, &s.tls_version})
        if (t->size() > SETTING_TEXT_MAX)
            abort();
    log_settings(s);
    if (!instance_paths(s).pid_file || node_id(s).size() > SETTING_TEXT_MAX)
        abort();
    return 0;
}
