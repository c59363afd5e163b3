/*
 * Reads a command file with fgets and hands each piece to the caller's sender.
 */
#include "tools/quessen/cmd_lines.h"

int for_each_command_line(FILE *f, const std::function<int(const char *line)> &send) {
    int status = 0;
    char line[CMD_LINE_MAX + 1];
    while (fgets(line, sizeof line, f))
        if (send(line) < 0)
            status = 1;
    return status;
}
