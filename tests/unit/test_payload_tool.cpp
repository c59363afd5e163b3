// Helper for the independent payload checks (tests/peers/sparkplug):
//   test_payload_tool encode OUT.bin      payload with one metric per datatype
//   test_payload_tool decode IN.bin OUT.json
//   test_payload_tool reencode IN.bin OUT.bin   nanopb's generic decode and
//                                               encode by the descriptors
// The JSON summary describes what payload_decode kept; our diagnostic prints
// stay on stdout.
#include "payload.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string json_text(const char *s)
{
    if (!s)
        return "null";
    std::string out = "\"";
    // Reading the bytes as unsigned char keeps bytes at or above 0x80 out of the < 0x20 test, so
    // they are copied rather than escaped.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += char(*p);
        } else if (*p < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", *p);
            out += esc;
        } else {
            out += char(*p);
        }
    }
    return out + "\"";
}

std::string num(uint64_t v) { return std::to_string(v); }
// Absent optional fields print as null, so the JSON keeps "not present" apart from a present zero
// or false.
std::string opt_num(bool has, uint64_t v) { return has ? num(v) : "null"; }
std::string opt_bool(bool has, bool v) { return has ? (v ? "true" : "false") : "null"; }

// Returns the tail of a metric object: the quoted name of the value member that is set, then the
// "value" key. An unrecognised which_value gives null for both. Floats are widened to double and
// printed with %.17g, so 1.1f comes out as 1.1000000238418579, the float's exact value.
std::string member_json(const Metric &m)
{
    // Holds any %.17g rendering of a double with room to spare.
    char buf[64];
    switch (m.which_value) {
    case METRIC_INT_VALUE:
        return "\"int_value\", \"value\": " + num(m.value.int_value);
    case METRIC_LONG_VALUE:
        return "\"long_value\", \"value\": " + num(m.value.long_value);
    case METRIC_FLOAT_VALUE:
        snprintf(buf, sizeof buf, "%.17g", double(m.value.float_value));
        return std::string("\"float_value\", \"value\": ") + buf;
    case METRIC_DOUBLE_VALUE:
        snprintf(buf, sizeof buf, "%.17g", m.value.double_value);
        return std::string("\"double_value\", \"value\": ") + buf;
    case METRIC_BOOLEAN_VALUE:
        return std::string("\"boolean_value\", \"value\": ") +
               (m.value.boolean_value ? "true" : "false");
    case METRIC_STRING_VALUE:
        return "\"string_value\", \"value\": " + json_text(m.value.string_value);
    default:
        return "null, \"value\": null";
    }
}

// Appends the whole file to data in 4096-byte chunks without clearing it first. It returns false
// only when the open fails, because a read error ends the loop just as end of file does.
bool read_file(const char *path, std::vector<uint8_t> &data)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    fclose(f);
    return true;
}

// Every message of the schema through the generated descriptors.
int do_reencode(const char *in, const char *out)
{
    // Runs the file through plain pb_decode and pb_encode with the generated descriptors,
    // bypassing payload_decode. File errors return 2, decode or encode failures return 1 with
    // nanopb's message on stderr, and success returns 0.
    std::vector<uint8_t> data;
    if (!read_file(in, data))
        return 2;
    Payload p;
    // Zeroing clears every has_ flag, count and pointer before pb_decode fills them in, so
    // pb_release later frees only what the decode allocated.
    memset(&p, 0, sizeof p);
    pb_istream_t is = pb_istream_from_buffer(data.data(), data.size());
    if (!pb_decode(&is, org_eclipse_tahu_protobuf_Payload_fields, &p)) {
        fprintf(stderr, "decode: %s\n", PB_GET_ERROR(&is));
        return 1;
    }
    // The size comes from the decoded message. If it were too small, pb_encode would fail and this
    // path would return 1.
    std::vector<uint8_t> buf(payload_buffer_size(&p));
    pb_ostream_t os = pb_ostream_from_buffer(buf.data(), buf.size());
    bool ok = pb_encode(&os, org_eclipse_tahu_protobuf_Payload_fields, &p);
    // The message is released before ok is checked, so its allocations are freed on both paths.
    // The encoded bytes in buf are unaffected.
    pb_release(org_eclipse_tahu_protobuf_Payload_fields, &p);
    if (!ok) {
        fprintf(stderr, "encode: %s\n", PB_GET_ERROR(&os));
        return 1;
    }
    FILE *f = fopen(out, "wb");
    if (!f)
        return 2;
    // Only os.bytes_written bytes are written, so any unused tail of buf stays out of the file.
    fwrite(buf.data(), 1, os.bytes_written, f);
    fclose(f);
    return 0;
}

// Decodes with the library's payload_decode and writes what it kept as one JSON line. A failed
// decode still returns 0: "ok": false goes into the JSON beside whatever p holds. Only file errors
// return 2.
int do_decode(const char *in, const char *out)
{
    std::vector<uint8_t> data;
    if (!read_file(in, data))
        return 2;

    Payload p;
    // If decode stops early, the zeroed flags, counts and null uuid make the summary show null and
    // an empty metric list instead of garbage.
    memset(&p, 0, sizeof p);
    bool ok = payload_decode(&p, data.data(), data.size());
    std::string j = "{\"ok\": " + std::string(ok ? "true" : "false");
    j += ", \"timestamp\": " + opt_num(p.has_timestamp, p.timestamp);
    j += ", \"seq\": " + opt_num(p.has_seq, p.seq);
    j += ", \"uuid\": " + json_text(p.uuid);
    j += ", \"metrics\": [";
    for (pb_size_t i = 0; i < p.metrics_count; i++) {
        const Metric &m = p.metrics[i];
        // Puts a separator before every element except the first.
        if (i)
            j += ", ";
        j += "{\"name\": " + json_text(m.name);
        j += ", \"alias\": " + opt_num(m.has_alias, m.alias);
        j += ", \"timestamp\": " + opt_num(m.has_timestamp, m.timestamp);
        j += ", \"datatype\": " + opt_num(m.has_datatype, m.datatype);
        j += ", \"is_historical\": " + opt_bool(m.has_is_historical, m.is_historical);
        j += ", \"is_transient\": " + opt_bool(m.has_is_transient, m.is_transient);
        j += ", \"is_null\": " + opt_bool(m.has_is_null, m.is_null);
        j += ", \"member\": " + member_json(m) + "}";
    }
    j += "]}\n";
    // Frees the payload before the output is opened, so the early return 2 below leaks nothing. j
    // already holds copies of all the strings.
    payload_free(&p);
    FILE *o = fopen(out, "w");
    if (!o)
        return 2;
    fputs(j.c_str(), o);
    fclose(o);
    return 0;
}

// Builds a payload with one metric per datatype, each in its own name, and writes the encoding to
// out. The integer values include signed negatives, INT32_MIN and large unsigned values. Every
// metric passes false for its three boolean arguments and alias 0 without an alias, except
// "flags".
int do_encode(const char *out)
{
    Payload p;
    payload_begin(&p);
    int8_t i8 = -5;
    int16_t i16 = -300;
    int32_t i32 = INT32_MIN;
    int64_t i64 = -(int64_t(1) << 40);
    uint8_t u8 = 250;
    uint16_t u16 = 65000;
    uint32_t u32 = 4000000000u;
    uint64_t u64 = 0xFFFFFFFFFFFFFFF0ull;
    uint64_t dt = 1765000000123ull;
    float fl = 1.1f;
    double db = -2.5e-7;
    uint8_t bo = 1;
    // Holds bytes above 0x7f and embedded double quotes, so a later decode exercises json_text's
    // escaping.
    const char *str = "pump \xc3\xa9 \"1\"";
    payload_add_metric(&p, "i8", false, 0, SPB_INT8, false, false, false, &i8, 1);
    payload_add_metric(&p, "i16", false, 0, SPB_INT16, false, false, false, &i16, 2);
    payload_add_metric(&p, "i32", false, 0, SPB_INT32, false, false, false, &i32, 4);
    payload_add_metric(&p, "i64", false, 0, SPB_INT64, false, false, false, &i64, 8);
    payload_add_metric(&p, "u8", false, 0, SPB_UINT8, false, false, false, &u8, 1);
    payload_add_metric(&p, "u16", false, 0, SPB_UINT16, false, false, false, &u16, 2);
    payload_add_metric(&p, "u32", false, 0, SPB_UINT32, false, false, false, &u32, 4);
    payload_add_metric(&p, "u64", false, 0, SPB_UINT64, false, false, false, &u64, 8);
    payload_add_metric(&p, "dt", false, 0, SPB_DATETIME, false, false, false, &dt, 8);
    payload_add_metric(&p, "fl", false, 0, SPB_FLOAT, false, false, false, &fl, 4);
    payload_add_metric(&p, "db", false, 0, SPB_DOUBLE, false, false, false, &db, 8);
    payload_add_metric(&p, "bo", false, 0, SPB_BOOLEAN, false, false, false, &bo, 1);
    payload_add_metric(&p, "st", false, 0, SPB_STRING, false, false, false, str, strlen(str));
    // An empty text value and a three-byte uuid value test the length edge cases.
    payload_add_metric(&p, "tx", false, 0, SPB_TEXT, false, false, false, "", 0);
    payload_add_metric(&p, "uu", false, 0, SPB_UUID, false, false, false, "0-1", 3);
    // Reuses i32 with alias 77 and all three booleans true. It is the only metric that sets these
    // optional fields.
    payload_add_metric(&p, "flags", true, 77, SPB_INT32, true, true, true, &i32, 4);
    // The dataset metric gets a null pointer and length 0.
    payload_add_metric(&p, "ds", false, 0, SPB_DATASET, false, false, false, nullptr, 0);

    std::vector<uint8_t> buf(payload_buffer_size(&p));
    // A negative n means encoding failed. The payload is freed before that check, so nothing leaks
    // on either path.
    int n = payload_encode(buf.data(), buf.size(), &p);
    payload_free(&p);
    if (n < 0)
        return 1;
    FILE *f = fopen(out, "wb");
    if (!f)
        return 2;
    fwrite(buf.data(), 1, size_t(n), f);
    fclose(f);
    return 0;
}

} // namespace

// Dispatches on the exact argument count. Any other form prints usage and returns 2.
int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "encode") == 0)
        return do_encode(argv[2]);
    if (argc == 4 && strcmp(argv[1], "decode") == 0)
        return do_decode(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "reencode") == 0)
        return do_reencode(argv[2], argv[3]);
    fprintf(stderr, "usage: %s encode OUT | decode IN OUT.json | reencode IN OUT\n", argv[0]);
    return 2;
}
