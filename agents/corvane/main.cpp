#include "core/log.h"
int main() {
    ensure_std_fds();
    log_setup("corvane", "/var/log/iotlog", 5);
    return 0;
}
