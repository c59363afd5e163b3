#include "core/json_ext.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <json-c/printbuf.h>

#include "core/log_target.h"

namespace {
int verbatim_serializer(json_object *jso, printbuf *pb, int /*level*/, int /*flags*/) {
    const char *s = json_object_get_string(jso);
    int len = json_object_get_string_len(jso);
    if (!s || len <= 0)
        return 0;
    return printbuf_memappend(pb, s, len) < 0 ? -1 : 0;
}

bool plain_digit(char c) { return c >= '0' && c <= '9'; }
} // namespace

json_object *json_object_new_string_without_quotation(const char *s) {
    json_object *o = json_object_new_string(s ? s : "");
    if (o)
        json_object_set_serializer(o, verbatim_serializer, nullptr, nullptr);
    return o;
}

void json_text_string(std::string &out, const char *s, size_t n) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t run = 0; // start of the bytes not yet copied
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/')
            continue;
        out.append(s + run, i - run);
        run = i + 1;
        switch (c) {
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
        case '\\':
        case '/':
            out += '\\';
            out += static_cast<char>(c);
            break;
        default: {
            const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(u, sizeof u);
            break;
        }
        }
    }
    out.append(s + run, n - run);
    out += '"';
}

void json_text_int(std::string &out, int64_t v) { append_decimal(out, v); }

void json_text_double(std::string &out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
        return;
    }
    char buf[128];
    int size = snprintf(buf, sizeof buf, "%.17g", v);
    if (size < 0)
        return;
    if (size >= static_cast<int>(sizeof buf))
        size = sizeof buf - 1;
    // The locale may give a decimal comma; JSON needs the point.
    char *p = strchr(buf, ',');
    if (p)
        *p = '.';
    else
        p = strchr(buf, '.');
    const bool numeric = plain_digit(buf[0]) || (size > 1 && buf[0] == '-' && plain_digit(buf[1]));
    // An integral value still reads as a double.
    if (size < static_cast<int>(sizeof buf) - 2 && numeric && !p && !strchr(buf, 'e')) {
        buf[size++] = '.';
        buf[size++] = '0';
    }
    out.append(buf, static_cast<size_t>(size));
}

void json_text_bool(std::string &out, bool v) { out += v ? "true" : "false"; }

json_text_list json_text_object(std::string &out) {
    out += '{';
    return {&out, true};
}

json_text_list json_text_array(std::string &out) {
    out += '[';
    return {&out, true};
}

void json_text_element(json_text_list &l) {
    if (!l.empty)
        l.out->push_back(',');
    l.out->push_back(' ');
    l.empty = false;
}

void json_text_key(json_text_list &l, const char *key) {
    // The keys are short names that need no escape: written in one piece.
    char buf[48];
    size_t n = 0;
    if (!l.empty)
        buf[n++] = ',';
    buf[n++] = ' ';
    buf[n++] = '"';
    for (const char *k = key; *k; k++) {
        const unsigned char c = static_cast<unsigned char>(*k);
        if (n + 4 > sizeof buf || c < 0x20 || c == '"' || c == '\\' || c == '/') {
            json_text_element(l);
            json_text_string(*l.out, key, strlen(key));
            *l.out += ": ";
            return;
        }
        buf[n++] = *k;
    }
    buf[n++] = '"';
    buf[n++] = ':';
    buf[n++] = ' ';
    l.out->append(buf, n);
    l.empty = false;
}

void json_text_end_object(json_text_list &l) { *l.out += " }"; }

void json_text_end_array(json_text_list &l) { *l.out += " ]"; }
