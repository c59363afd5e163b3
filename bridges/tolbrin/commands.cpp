/*
 * Turns Sparkplug command messages received over MQTT into JSON commands on the agent's System V
 * queue. my_message_callback decodes the payload and acts on a rebirth request by setting
 * publish_state. Every other metric without a nonzero alias goes to handle_metric_command, which
 * strips the configured subtopic prefix to get the point id and renders the value as text.
 * build_agent_command parses that text back into a typed json-c value, and send_agent_command
 * writes the JSON with a bounded, non-blocking retry and logs the attempt as a masked syslog
 * event.
 */
#include "bridges/tolbrin/commands.h"

#include <json-c/json.h>
#include <mosquitto.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridges/tolbrin/nodelog.h"
#include "bridges/tolbrin/nodestate.h"
#include "bridges/tolbrin/payload.h"
#include "bridges/tolbrin/settings.h"
#include "bridges/tolbrin/tables.h"
#include "core/log_target.h"
#include "core/secret_mask.h"

// The default is three seconds; with the 20 ms pause between tries, that allows about 150 send
// attempts to a full queue.
int command_send_limit_ms = 3000;

namespace {

// Uses the monotonic clock, so a change of wall-clock time cannot stretch or shorten the send
// deadline.
long long monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Value text of a decoded metric by its datatype; false for no command (a
// datatype without one, or a string longer than a command carries).
// Floats and doubles keep enough digits to give back the same number.
bool value_text(const Metric *m, unsigned datatype, std::string &out)
{
    out.clear();
    // u32 holds the low 32 bits of whichever integer or boolean the metric carries; the signed
    // cases reinterpret those bits, so 0xFFFFFFFF becomes "-1".
    uint32_t u32 = metric_value_u32(m);
    switch (datatype) {
    case SPB_INT8: case SPB_INT16: case SPB_INT32:
        string_appendf(out, "%ld", static_cast<long>(static_cast<int32_t>(u32)));
        return true;
    case SPB_INT64:
        string_appendf(out, "%" PRId64, static_cast<int64_t>(metric_value_u64(m)));
        return true;
    case SPB_UINT8: case SPB_UINT16: case SPB_UINT32:
        string_appendf(out, "%lu", static_cast<unsigned long>(u32));
        return true;
    case SPB_UINT64:
        string_appendf(out, "%" PRIu64, metric_value_u64(m));
        return true;
    case SPB_FLOAT:
        // The value is narrowed to float before printing, and nine significant digits are enough
        // to give back any float exactly.
        string_appendf(out, "%.9g", static_cast<double>(static_cast<float>(metric_value_double(m))));
        return true;
    case SPB_DOUBLE:
        string_appendf(out, "%.17g", metric_value_double(m));
        return true;
    case SPB_BOOLEAN:
        out = metric_value_bool(m) ? "1" : "0";
        return true;
    case SPB_STRING: {
        // A cut text would be another command (a URL cut before its "@"
        // is no longer masked, and is still run): refused whole.
        const char *s = metric_value_string(m);
        out = s ? s : "";
        if (!table_text_fits(out, "command value")) {
            out.clear();
            return false;
        }
        return true;
    }
    default:
        return false;
    }
}

void handle_metric_command(const Metric *m, const char *name, unsigned datatype)
{
    const std::string &prefix = settings.subtopic;
    // Example: with subtopic "abc" and name "abc/p1", skip is 4 and the point is "p1". A name of
    // exactly "abc/" is refused because its length equals skip.
    size_t skip = prefix.size() + 1;  // the prefix and its separator
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0 || strlen(name) <= skip) {
        // Nothing after the prefix names no point.
        log_target("skip it\n");
        return;
    }
    // Cut, the command would go to another point (the one named by the
    // first 255 characters).
    const std::string point(name + skip);
    if (!table_text_fits(point, "command point"))
        return;
    log_target("match: %s datatype:%d\n", point.c_str(), static_cast<int>(datatype));
    std::string value;
    if (!value_text(m, datatype, value))
        return;
    std::string text;
    // Only a non-empty JSON text is sent; the -1 returned for an out-of-range datatype sends
    // nothing.
    if (build_agent_command(text, point.c_str(), value.c_str(), datatype) > 0)
        send_agent_command(text.c_str(), text.size());
}

}  // namespace

int build_agent_command(std::string &out, const char *point_id, const char *value_text, unsigned datatype)
{
    // Only datatypes from SPB_INT8 through SPB_STRING pass this guard; any other datatype gets no
    // JSON object at all.
    if (datatype < SPB_INT8 || datatype > SPB_STRING)
        return -1;
    json_object *obj = json_object_new_object();
    if (!obj)
        return -1;
    // json_object_object_add takes over the new value's reference, so the single put on obj below
    // frees the whole tree.
    json_object_object_add(obj, "id", json_object_new_string(point_id));
    json_object *v = nullptr;
    switch (datatype) {
    case SPB_INT8: case SPB_INT16: case SPB_UINT8:
        v = json_object_new_int(atoi(value_text));
        break;
    case SPB_UINT16:
        v = json_object_new_int(static_cast<int32_t>(strtol(value_text, nullptr, 10)));
        break;
    case SPB_INT32: case SPB_INT64: case SPB_UINT32:
        v = json_object_new_int64(strtoll(value_text, nullptr, 10));
        break;
    case SPB_UINT64:
        // Values above INT64_MAX must survive: json-c's unsigned object.
        v = json_object_new_uint64(strtoull(value_text, nullptr, 10));
        break;
    case SPB_FLOAT: case SPB_DOUBLE:
        v = json_object_new_double(strtod(value_text, nullptr));
        break;
    case SPB_BOOLEAN:
        // A boolean is true only for a positive number: value_text's "1" gives true and "0" gives
        // false.
        v = json_object_new_boolean(strtod(value_text, nullptr) > 0);
        break;
    default:
        v = json_object_new_string(value_text);
        break;
    }
    json_object_object_add(obj, "value", v);
    // The returned text belongs to obj, so it is copied into out before obj is released.
    out = json_object_to_json_string(obj);
    json_object_put(obj);
    return static_cast<int>(out.size());
}

int send_agent_command(const char *text, size_t len)
{
    // IPC_CREAT creates the queue when it does not exist yet, so a command can sit in it before
    // any reader opens it.
    int id = msgget(AGENT_COMMAND_KEY, IPC_CREAT | 0666);
    if (id < 0)
        return -1;
    bool sent = false;
    // A text that does not fit one message is refused, never cut.
    if (len <= AGENT_COMMAND_MAX) {
        // This is the System V message layout: a long message type followed by the text. The size
        // passed to msgsnd counts only the text.
        std::vector<char> buf(sizeof(long) + len);
        long type = QUEUE_MSG_TYPE;
        memcpy(buf.data(), &type, sizeof type);
        memcpy(buf.data() + sizeof(long), text, len);
        // The MQTT thread must not freeze on a full queue: retry without
        // blocking for a bounded time.
        long long deadline = monotonic_ms() + command_send_limit_ms;
        for (;;) {
            if (msgsnd(id, buf.data(), len, IPC_NOWAIT) == 0) {
                sent = true;
                break;
            }
            // With IPC_NOWAIT, EAGAIN means the queue is full and EINTR means a signal arrived;
            // any other error ends the retries.
            if (errno != EAGAIN && errno != EINTR)
                break;
            if (monotonic_ms() >= deadline)
                break;
            struct timespec ts = {0, 20 * 1000000L};
            nanosleep(&ts, nullptr);
        }
    }
    if (sent)
        log_target("msgid_snd success:%d\n", static_cast<int>(len));
    else
        log_target("msgid_snd msgsnd fail\n");
    // The event is logged whether or not the send succeeded, with secrets masked out of the
    // command text.
    std::string event = "meskar received ";
    event.append(text, len);
    log_event("meskar", mask_secrets(event.c_str()).c_str());
    return sent ? 0 : -1;
}

void my_message_callback(mosquitto *, void *, const mosquitto_message *msg)
{
    if (!msg)
        return;
    const char *topic = msg->topic ? msg->topic : "";
    if (msg->payloadlen > 0)
        log_target("(%s)%s :: %d\n", "my_message_callback", topic, msg->payloadlen);
    else
        log_target("(%s)%s (null)\n", "my_message_callback", topic);
    fflush(stdout);

    // The payload is zeroed so that payload_free below is valid even when there was nothing to
    // decode.
    Payload p;
    memset(&p, 0, sizeof p);
    if (msg->payloadlen > 0 &&
        !payload_decode(&p, static_cast<const uint8_t *>(msg->payload), static_cast<size_t>(msg->payloadlen)))
        log_target("Failed to decode the payload\n");

    for (pb_size_t i = 0; i < p.metrics_count; i++) {
        const Metric *m = &p.metrics[i];
        // Metrics addressed by a nonzero alias carry no name to match and are skipped.
        if (m->has_alias && m->alias != 0)
            continue;
        const char *name = m->name ? m->name : "";
        unsigned datatype = m->has_datatype ? m->datatype : 0;
        uint32_t low = metric_value_u32(m);
        log_target("%s(%d):%d\n", name, static_cast<int>(datatype), static_cast<int>(low));
        // The 20-character compare also matches longer names that begin with this text. A rebirth
        // request ends the loop, so the metrics after it are not handled.
        if (strncmp(name, "Node Control/Rebirth", 20) == 0 && low == 1) {
            log_target("==> Rebirth\n");
            publish_state = STATE_REBIRTH;
            break;
        }
        handle_metric_command(m, name, datatype);
    }
    payload_free(&p);
}
