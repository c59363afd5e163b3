// Command line of the benchmarks: -h prints the usage instead of running,
// and a benchmark that writes the gateway's fixed paths (/tmp, /var/run,
// /var/log) or its System V queues runs only inside the test sandbox. Run
// as root outside it, such a benchmark starts itself inside the sandbox.
#pragma once

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef GW_SANDBOX_SCRIPT
#define GW_SANDBOX_SCRIPT ""
#endif

// True (after printing the usage) when the first argument asks for help.
inline bool bench_help(int argc, char **argv, const char *usage) {
    if (argc > 1 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
        printf("usage: %s\n", usage);
        return true;
    }
    return false;
}

// A count argument: digits only, 1 to INT_MAX; otherwise -1.
inline long bench_count(const char *text) {
    if (!text || !*text)
        return -1;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    return (*end || v < 1 || v > INT_MAX) ? -1 : v;
}

// The sandbox lays a tmpfs named "gwtmp" over /tmp.
inline bool bench_in_sandbox() {
    FILE *f = fopen("/proc/self/mounts", "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f))
        found = strncmp(line, "gwtmp /tmp ", 11) == 0;
    fclose(f);
    return found;
}

// Returns inside the sandbox; outside it re-runs the program in it (root)
// or ends it with one line.
inline void bench_need_sandbox(int argc, char **argv, const char *touches) {
    if (bench_in_sandbox())
        return;
    const char *script = GW_SANDBOX_SCRIPT;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (geteuid() == 0 && *script && n > 0 && access(script, X_OK) == 0) {
        self[n] = '\0';
        std::vector<char *> args{const_cast<char *>(script), self};
        for (int i = 1; i < argc; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(script, args.data());
    }
    fprintf(stderr, "%s: writes %s; run it as root (it then runs itself inside %s)\n", argv[0], touches,
            *script ? script : "tests/sandbox/sandbox.sh");
    exit(2);
}
