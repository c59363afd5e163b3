// Stand-ins for command sets that are not built yet: each logs that the
// command was not handled and refuses it. A set's module replaces its
// stand-in here when it is added.
#include "commands/handlers.h"
#include "core/log.h"

namespace {
void not_handled(const char *id) { log_printf(3, "%s: not handled\n", id ? id : "(null)"); }
} // namespace

int snmp_cmd_dispatch(node_entry *, cmd_entry *, const char *id, const char *) {
    not_handled(id);
    return -1;
}
