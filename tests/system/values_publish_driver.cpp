// Test driver: publishes each line of standard input through the agent
// library's publish engine, as an agent would. An empty line is the poll
// cycle's flush; a line "hex:0102" publishes those bytes.
//   values_publish_driver MERGE_COUNT ZVMODE SAVELOG
// Prints the result of each call to standard error, one per line (the
// log target may be standard output).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/log.h"
#include "core/publish.h"
#include "core/savelog.h"
#include "tests/unit/test_util.h"

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s merge_count zvmode savelog\n", argv[0]);
        return 2;
    }
    log_setup("corvane", "/var/log/iotlog", 5);
    publish_config c;
    c.merge_count = atoi(argv[1]);
    c.zvmode = atoi(argv[2]);
    c.savelog = atoi(argv[3]);
    publish_configure(c);
    savelog_configure(c.savelog, nullptr);
    std::string line;
    while (std::getline(std::cin, line)) {
        int r;
        if (line.empty()) {
            r = publish_msg_send(nullptr, 0, 1);
        } else if (line.rfind("hex:", 0) == 0) {
            const std::vector<uint8_t> bytes = unhex(line.c_str() + 4);
            r = publish_msg_send(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size()), 0);
        } else {
            r = publish_msg_send(line.data(), static_cast<int>(line.size()), 0);
        }
        fprintf(stderr, "result %d last %d\n", r, publish_last_queue_id());
    }
    return 0;
}
