/*
 * Turns the command line into havrel_settings, checking each value's range and length, and
 * supplies the key masking and log writer that the bridge's threads use. parse_options fills the
 * caller's struct, and the global settings is what the threads read afterwards. havrel_log chooses
 * its target again for every line, so a change of flag file takes effect from the next line on.
 */
#include "bridges/havrel/settings.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/log_target.h"

havrel_settings settings;

namespace {

// Accepts only a whole decimal number within [lo, hi]. An empty text, trailing characters such as
// "80x", or a value strtoll clamps on overflow (errno ERANGE) all fail and leave out unchanged.
bool parse_number(const char *text, long long lo, long long hi, long long &out) {
    if (!text || !*text)
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno || *end || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

} // namespace

options_result parse_options(int argc, char **argv, havrel_settings &s, std::string &why) {
    // This counts words, not options: "-a h -p 1 -m put" holds every required option but is only 6
    // arguments, so it fails here before any option is read.
    if (argc - 1 < 13) {
        why = "arg fail";
        return OPTIONS_ARG_FAIL;
    }
    const long long ms_max = 24LL * 3600 * 1000;
    opterr = 0;
    optind = 0; // full reset: parse_options may run more than once
    bool port_given = false;
    int c;
    // The leading ':' makes getopt return ':' for a missing value instead of '?', so the two
    // errors get different messages.
    while ((c = getopt(argc, argv, ":a:p:k:c:i:s:t:m:")) != -1) {
        if (c == '?' || c == ':') {
            why = std::string(c == '?' ? "unknown option -" : "missing value for -") + char(optopt);
            return OPTIONS_BAD;
        }
        std::string value = optarg;
        long long n = 0;
        switch (c) {
        case 'a':
        case 'k':
        case 'c':
        case 'm':
            if (value.size() > HAVREL_TEXT_MAX) {
                why = std::string("-") + char(c) + " longer than 255 characters";
                return OPTIONS_BAD;
            }
            (c == 'a' ? s.coap_address : c == 'k' ? s.coap_key : c == 'c' ? s.coap_clientid : s.coap_method) =
                value;
            break;
        case 'p':
            if (!parse_number(optarg, 1, 65535, n)) {
                why = "bad port " + value;
                return OPTIONS_BAD;
            }
            s.coap_port = int(n);
            port_given = true;
            break;
        case 's':
        case 't':
            if (!parse_number(optarg, 0, ms_max, n)) {
                why = std::string("bad time -") + char(c) + " " + value;
                return OPTIONS_BAD;
            }
            (c == 's' ? s.interval_us : s.wait_us) = n * 1000;
            break;
        case 'i':
            break; // accepted for the callers that pass it; it sets nothing
        }
    }
    // Without these the bridge would run "coap-client -m  URI" against no
    // server and still note every forward as sent.
    const char *missing = s.coap_address.empty() ? "-a" : !port_given ? "-p" : s.coap_method.empty() ? "-m" : nullptr;
    if (missing) {
        why = std::string("missing option ") + missing;
        return OPTIONS_BAD;
    }
    return OPTIONS_OK;
}

// Integer division truncates: a wait_us of 1500000 gives 1, and any -t below 1000 gives 0.
long long wait_seconds(const havrel_settings &s) { return s.wait_us / 1000000; }

std::string mask_key(const std::string &text, const std::string &key) {
    if (key.empty())
        return text;
    std::string out;
    size_t from = 0, at;
    // The search resumes after each replaced match, so matches never overlap: key "aa" in "aaa"
    // gives "***a".
    while ((at = text.find(key, from)) != std::string::npos) {
        out.append(text, from, at - from);
        out += "***";
        from = at + key.size();
    }
    out.append(text, from, std::string::npos);
    return out;
}

void havrel_log(const char *fmt, ...) {
    // The program's own lines: no level gate and no ".log" rule.
    const log_moment at = log_moment_now();
    const log_flag_target t = log_flag_choose("havrel", false, at);
    const char *path = ""; // standard output
    bool append = false;
    // Only the file target appends. A device path is written without append, and the empty path
    // stands for standard output.
    if (t == LOG_TO_FILE) {
        path = "/var/log/iotlog";
        append = true;
    } else if (const char *dev = log_flag_device(t)) {
        path = dev;
    }
    va_list ap;
    va_start(ap, fmt);
    log_vwrite_target(path, append, at, fmt, ap);
    va_end(ap);
}
