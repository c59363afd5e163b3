// The C++ protobuf runtime half of the payload benchmark (kept apart: its
// generated header has the same name as nanopb's).
#include "payload_bench.h"
#include "sparkplug_b.pb.h"

using org::eclipse::tahu::protobuf::Payload;

// Mirrors build_ours on a heap Payload: member selects the setter, so 10 stores the low 32 bits of
// u and 14 sets true for any nonzero u; any other member leaves the value unset. The caller frees
// the result with cpp_free.
void *cpp_build(const std::vector<BenchMetric> &metrics, uint64_t timestamp, uint64_t seq)
{
    Payload *p = new Payload;
    p->set_timestamp(timestamp);
    for (const BenchMetric &b : metrics) {
        Payload::Metric *m = p->add_metrics();
        m->set_name(b.name);
        m->set_timestamp(b.timestamp);
        m->set_datatype(b.datatype);
        switch (b.member) {
        case 10: m->set_int_value(uint32_t(b.u)); break;
        case 11: m->set_long_value(b.u); break;
        case 12: m->set_float_value(float(b.d)); break;
        case 13: m->set_double_value(b.d); break;
        case 14: m->set_boolean_value(b.u != 0); break;
        case 15: m->set_string_value(b.s); break;
        }
    }
    p->set_seq(seq);
    return p;
}

void cpp_free(void *msg) { delete static_cast<Payload *>(msg); }

void cpp_encode(const void *msg, std::string &out)
{
    // SerializeToString replaces the string's contents, so out needs no clearing between calls.
    static_cast<const Payload *>(msg)->SerializeToString(&out);
}

int cpp_decode(const std::string &wire)
{
    Payload p;
    if (!p.ParseFromString(wire))
        return -1;
    return p.metrics_size();
}
