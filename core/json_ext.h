// JSON helpers: a small json-c extension, and the writers that put JSON
// text straight into a string in the layout json-c's spaced serialiser
// (JSON_C_TO_STRING_SPACED) gives, byte for byte, for the texts the
// agents publish on every poll without building json-c objects.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <json-c/json.h>

// A string object that serialises its text as it is, without quotes or
// escapes (used for bare-number timestamps).
json_object *json_object_new_string_without_quotation(const char *s);

// A quoted string with json-c's escapes (\" \\ \/ \b \f \n \r \t, other
// bytes below 0x20 as \u00xx in lower-case hex, the rest as they are).
void json_text_string(std::string &out, const char *s, size_t n);
void json_text_int(std::string &out, int64_t v);
// json-c's default double form: "%.17g" with a decimal comma turned into
// a point, ".0" after an integral value, NaN, Infinity, -Infinity.
void json_text_double(std::string &out, double v);
void json_text_bool(std::string &out, bool v);

// An object or array being written: opened by "{" or "[", each member or
// element after ", " (" " for the first), closed by " }" or " ]".
struct json_text_list {
    std::string *out;
    bool empty;
};
json_text_list json_text_object(std::string &out);
json_text_list json_text_array(std::string &out);
// Starts the next element of an array.
void json_text_element(json_text_list &l);
// Starts the member key of an object: the value follows.
void json_text_key(json_text_list &l, const char *key);
void json_text_end_object(json_text_list &l);
void json_text_end_array(json_text_list &l);
