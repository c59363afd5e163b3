// cfgxml: builds or extends an end-point XML list from batch lines and
// prints the GW parameter list of every generated Modbus slave; with -m it
// turns pelgrane lines into standard lines.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/cmd_entry.h"
#include "core/endpoint_save.h"
#include "core/endpoint_xml.h"
#include "core/log.h"
#include "core/process_util.h"
#include "tools/cfgxml/batch.h"

namespace {

// Prints both input notations with examples to stdout; main shows it only when the program is run
// with no arguments at all.
void usage(const char *prog) {
    printf("%s -i infile.xml -o outfile.xml -b batchfile.txt\n", prog);
    printf("%s -i infile.xml -o outfile.xml -c \"command string\"\n", prog);
    static const char *const standard[] = {
        "preload:    [block],ProtoType,SlaveID,FuncCode_r,FuncCode_w,StartAddress,Datatype,Encode,Length,Serial,"
        "[IdNum],[IdInc]",
        "endpoint:   [block],ProtoType,SlaveID,FuncCode_r,FuncCode_w,StartAddress,Datatype,Encode,Length,Serial,"
        "[IdNum],[IdInc],[num]",
        "preload:    [block],ProtoType,SlaveID,FuncCode_r,FuncCode_w,StartAddress,Datatype,Encode,Length,remote,"
        "Ip,Port,[IdNum],[IdInc]",
        "endpoint:   [block],ProtoType,SlaveID,FuncCode_r,FuncCode_w,StartAddress,Datatype,Encode,Length,Serial,"
        "Ip,Port,[IdNum],[IdInc],[num]\n",
        "preload  ex. 00,TCP,1,4,6,1002,103,255,16,remote,192.168.30.3,502,2,1",
        "endpoint ex. 00,TCP,1,4,6,1002,1,255,1,remote,192.168.30.1,502,2,1,3",
        "preload  ex. 00,RTU,1,4,6,1002,103,255,16,port1,2,1",
    };
    for (const char *l : standard)
        printf("%s\n", l);
    printf("%s -m -b batchfile.txt\n", prog);
    printf("%s -m : pelgrane format input\n\n", prog);
    static const char *const pelgrane[] = {
        "preload(m):    [chnnel],ProtoType,SlaveID,StartAddress,Num,FuncCode_r,Datatype,FuncCode_w,Serial,"
        "[IdNum][IdInc]",
        "ex. 0,0,1,1002,3,3,1,16,port1,1,1",
        "preload(m):    [chnnel],ProtoType,SlaveID,StartAddress,Num,FuncCode_r,Datatype,FuncCode_w,remote,IP,Port,"
        "[IdNum][IdInc]",
        "ex. 0,1,1,1002,3,3,1,16,remote,192.168.18.3,4000,1,1",
    };
    for (const char *l : pelgrane)
        printf("%s\n", l);
    fflush(stdout);
}

// A text option longer than its field counts as not given.
bool take(std::string &into, const char *arg, size_t max, char opt) {
    // A refused option keeps its earlier value, or its default such as "GW" for -p, and the run
    // goes on.
    if (strlen(arg) > max) {
        fprintf(stderr, "cfgxml: -%c longer than %zu characters, ignored\n", opt, max);
        return false;
    }
    into = arg;
    return true;
}

// A line_no of 0 marks the -c text, which has no line number, so the message names only where it
// came from.
void report(const char *where, long line_no, const char *why) {
    if (line_no > 0)
        fprintf(stderr, "cfgxml: %s:%ld: %s, line skipped\n", where, line_no, why);
    else
        fprintf(stderr, "cfgxml: %s: %s, line skipped\n", where, why);
}

} // namespace

int main(int argc, char **argv) {
    ensure_std_fds();
    log_setup("corvane", "/var/log/iotlog", 8);
    if (argc < 2) {
        usage(argv[0]);
        return 255;
    }
    std::string in, out, batch, line, prefix = "GW";
    bool have_line = false, pelgrane = false;
    int opt;
    // -I takes an argument but nothing reads it, and an unknown option is skipped rather than
    // ending the run.
    while ((opt = getopt(argc, argv, "c:i:o:I:b:p:m")) != -1) {
        switch (opt) {
        case 'c':
            // A -c refused for its length does not clear an earlier accepted one, so the last
            // accepted text is the one used.
            have_line = take(line, optarg, BATCH_TEXT_MAX, 'c') || have_line;
            break;
        case 'i':
            take(in, optarg, BATCH_TEXT_MAX, 'i');
            break;
        case 'o':
            take(out, optarg, BATCH_TEXT_MAX, 'o');
            break;
        case 'b':
            take(batch, optarg, BATCH_TEXT_MAX, 'b');
            break;
        case 'p':
            take(prefix, optarg, BATCH_PREFIX_MAX, 'p');
            break;
        case 'm':
            pelgrane = true;
            break;
        default: // -I and unknown options
            break;
        }
    }

    cmd_list list = cmd_list_new();
    if (!list) {
        fprintf(stderr, "cfgxml: out of memory\n");
        return 1;
    }
    if (!in.empty())
        endpoint_xml_load(in.c_str(), list, ORIGIN_MAIN, 255);
    batch_context ctx;
    // This must come after the load, because the context indexes the records the list already
    // holds so that new lines join existing blocks and channels.
    batch_context_init(ctx, list, prefix.c_str());
    pelgrane_state pstate;
    const char *why = nullptr;

    if (!batch.empty()) {
        FILE *f = fopen(batch.c_str(), "r");
        if (!f) {
            fprintf(stderr, "cfgxml: cannot open %s\n", batch.c_str());
            cmd_list_free(list);
            return 255;
        }
        char *buf = nullptr;
        size_t cap = 0;
        long line_no = 0;
        // getline reuses and grows one buffer across lines, and the text handed on still ends with
        // its line end.
        while (getline(&buf, &cap, f) != -1) {
            line_no++;
            // With -m a line only prints its standard lines to the log target, since the pelgrane
            // reader gets no list. A refused line is reported and reading goes on with the next
            // one.
            int rc = pelgrane ? convert_pelgrane_line(pstate, buf, &why) : parse_batch_line(ctx, buf, &why);
            if (rc != 0)
                report(batch.c_str(), line_no, why);
        }
        free(buf);
        fclose(f);
    }
    // The -c text is always read in the standard notation, even with -m, and only after the whole
    // batch file.
    if (have_line && parse_batch_line(ctx, line.c_str(), &why) != 0)
        report("-c", 0, why);

    int status = 0;
    // The list is saved even when some lines were refused, since a refused line adds nothing.
    // Without -o nothing is written, though the GW lists are still printed.
    if (!out.empty() && endpoint_xml_save_no_io(out.c_str(), list) != 0) {
        fprintf(stderr, "cfgxml: cannot write %s\n", out.c_str());
        status = 1;
    }
    cmd_list_free(list);
    // Exit codes: 255 for no arguments or a batch file that will not open, 1 for no memory or a
    // failed save, else 0.
    return status;
}
