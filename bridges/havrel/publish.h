// Publish path: value reports from queue 1236 to the CoAP server.
#pragma once
#include <cstddef>
#include <future>
#include <string>

#include "bridges/havrel/settings.h"
#include "core/containers.h"

#define HAVREL_URI_SCRIPT "/usr/sbin/vessum.sh"
#define HAVREL_COAP_CLIENT "/usr/sbin/coap-client"

// Reports kept while the CoAP client is slower than they arrive; beyond
// this the oldest is dropped so neither memory nor queue 1236 fills.
enum { PUBLISH_FIFO_MAX = 256 };

struct publish_state {
    msg_fifo *fifo = nullptr;
    size_t count = 0;
    size_t max = PUBLISH_FIFO_MAX;
    std::future<int> forward; // the forward under way, if any
};

// Runs the URI script with verb, the settings and name (no shell), logs
// each output line ("res:", key masked) and keeps the last one without its
// line end. Gives the script's exit status, -1 when it could not be run.
int run_uri_script(const havrel_settings &s, const char *verb, const std::string &name, size_t line_max,
                   std::string *last_line);

// One non-blocking receive from queue 1236 into the FIFO: bytes received
// (above 0), 0 when none waits, -1 when the queue cannot be opened. A
// record over 1500 bytes is dropped with a log line (0).
int receive_publish_queue(publish_state &st);

// Id and value of the report's first object, as text. -1 (with its log
// line) for no JSON, a missing id or value, or an id that cannot name a
// payload file. Brackets are blanked only in a text beginning with "[".
int parse_id_value(const char *text, std::string &id, std::string &value);

// Whether a coap-client run got a success answer. It exits 0 whatever
// came of the request, so its output and run time tell: a success answer
// prints nothing (or its payload) and ends the run at once; unanswered,
// it prints nothing and waits out its -B seconds; refused, it prints an
// "ICMP: Connection refused" line and resends after about 2 to 3 s, which
// the server, up by then, may answer within the wait; an error answer is
// a line "4.04 Not Found" (class 4 or 5); a reset, or its resends given
// up (after 45 to 95 s), "cannot send CoAP pdu".
// status is its exit status, out its standard output and error joined,
// elapsed_ms the time from before its spawn to after its end (never
// shorter than its run), wait_s its -B.
bool coap_delivered(int status, const std::string &out, long long elapsed_ms, long long wait_s);

// Sends the payload file at path to uri with coap-client and tells whether
// it was delivered (coap_delivered); *shown: the command line as it may be
// logged (secrets masked).
bool send_payload(const havrel_settings &s, const std::string &uri, const std::string &path,
                  std::string *shown = nullptr);

// Writes the payload file, asks the URI of the id and sends the file with
// coap-client, noting "ok" in syslog only when it was delivered. -1 when
// the file cannot be written (with a log line) or the script not run.
int publish_message(const havrel_settings &s, const std::string &id, const std::string &value,
                    const char *text);

// One pass: drains queue 1236 into the FIFO, then, unless a forward is
// still under way, starts forwarding the oldest on a thread of its own, so
// a slow CoAP client never stops the draining.
void publish_pass(publish_state &st, const havrel_settings &s);

// Passes every 100 ms until a stop is requested.
void publish_thread();
