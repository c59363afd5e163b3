// Small json-c extension: a string object that serialises its text as it
// is, without quotes or escapes (used for bare-number timestamps).
#pragma once
#include <json-c/json.h>

json_object *json_object_new_string_without_quotation(const char *s);
