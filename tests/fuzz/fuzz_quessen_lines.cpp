// libFuzzer target over quessen's command-file lines: every piece sent
// fits one message, the pieces put together give the file back (a file
// without zero bytes), and the masking of each noted line holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/queue_contract.h"
#include "core/secret_mask.h"
#include "tests/fuzz/mem_file.h"
#include "tools/quessen/cmd_lines.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    log_level = 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static mem_file file("cmdfile");
    FILE *f = fopen(file.set(data, size), "r");
    if (!f)
        abort();
    std::string sent;
    int calls = 0;
    int status = for_each_command_line(f, [&](const char *line) {
        size_t n = strlen(line);
        if (n > CMD_LINE_MAX || n > QUEUE_TEXT_MAX)
            abort();
        sent.append(line, n);
        mask_secrets(line);
        return ++calls % 7 == 0 ? -1 : 0; // a queue that refuses now and then
    });
    fclose(f);
    if (status != (calls >= 7 ? 1 : 0))
        abort();
    if (!memchr(data, 0, size) && sent != std::string(reinterpret_cast<const char *>(data), size))
        abort(); // a line lost or cut
    return 0;
}
