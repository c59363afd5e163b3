/*
 * Gives json-c string objects a serializer that appends their text to the output buffer unchanged,
 * with no quotes or escaping.
 */
#include "core/json_ext.h"

#include <cstring>
#include <json-c/printbuf.h>

namespace {
int verbatim_serializer(json_object *jso, printbuf *pb, int /*level*/, int /*flags*/) {
    const char *s = json_object_get_string(jso);
    int len = json_object_get_string_len(jso);
    // An empty or absent string appends nothing and still reports success.
    if (!s || len <= 0)
        return 0;
    return printbuf_memappend(pb, s, len) < 0 ? -1 : 0;
}
} // namespace

json_object *json_object_new_string_without_quotation(const char *s) {
    json_object *o = json_object_new_string(s ? s : "");
    if (o)
        json_object_set_serializer(o, verbatim_serializer, nullptr, nullptr);
    return o;
}
