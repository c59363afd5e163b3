// Small json-c extensions: an owner that releases an object, and a string
// object that serialises its text as it is, without quotes or escapes
// (used for bare-number timestamps).
#pragma once
#include <memory>

#include <json-c/json.h>

struct json_put {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_owner = std::unique_ptr<json_object, json_put>;

json_object *json_object_new_string_without_quotation(const char *s);
