#include "commands/secret_mask.h"

#include <cctype>
#include <cstring>

namespace {

const char *const secret_keys[] = {"passwd", "password", "apikey"};

// One character of a key as written at pos: itself, or (outside an
// escaped text) a \uXXXX escape, which the JSON reader takes as the same
// key. The raw length in *n; 0 when none.
int key_char(const std::string &s, size_t pos, bool escaped, size_t *n) {
    *n = 0;
    if (pos >= s.size())
        return 0;
    if (!escaped && s[pos] == '\\' && pos + 6 <= s.size() && s[pos + 1] == 'u') {
        int v = 0;
        for (size_t i = pos + 2; i < pos + 6; i++) {
            int c = static_cast<unsigned char>(s[i]);
            if (!isxdigit(c))
                return 0;
            v = v * 16 + (isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
        }
        *n = 6;
        return v;
    }
    *n = 1;
    return static_cast<unsigned char>(s[pos]);
}

bool key_at(const std::string &s, size_t pos, bool escaped, size_t *key_len) {
    for (const char *k : secret_keys) {
        size_t at = pos, n = 0;
        bool same = true;
        for (const char *c = k; *c && same; c++) {
            int ch = key_char(s, at, escaped, &n);
            same = n > 0 && ch < 128 && tolower(ch) == *c;
            at += n;
        }
        if (same) {
            *key_len = at - pos;
            return true;
        }
    }
    return false;
}

// Position just after a quote at pos: '"', a single quote (the JSON reader
// takes both) or '\"'; npos when none. The quote character in *q.
size_t after_quote(const std::string &s, size_t pos, char *q) {
    if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
        *q = s[pos];
        return pos + 1;
    }
    if (pos + 1 < s.size() && s[pos] == '\\' && s[pos + 1] == '"') {
        *q = '"';
        return pos + 2;
    }
    return std::string::npos;
}

// Skips blanks and the comments the JSON reader accepts between tokens
// (/* ... */ and // to the line end).
size_t skip_blanks(const std::string &s, size_t pos) {
    for (;;) {
        while (pos < s.size() && isspace(static_cast<unsigned char>(s[pos])))
            pos++;
        if (pos + 1 >= s.size() || s[pos] != '/')
            return pos;
        if (s[pos + 1] == '*') {
            size_t end = s.find("*/", pos + 2);
            pos = end == std::string::npos ? s.size() : end + 2;
        } else if (s[pos + 1] == '/') {
            size_t end = s.find('\n', pos + 2);
            pos = end == std::string::npos ? s.size() : end + 1;
        } else {
            return pos;
        }
    }
}

// End of a string value that starts after its opening quote. escaped: the
// value sits inside another string, so each of its characters is one outer
// character or an outer escape pair (\\ for a backslash, \" for a quote),
// and an escaped quote of the inner text (outer \\\") does not end it.
size_t string_end(const std::string &s, size_t pos, bool escaped, char quote) {
    bool inner_escape = false;
    while (pos < s.size()) {
        if (!escaped) {
            if (s[pos] == '\\') {
                pos += 2;
                continue;
            }
            if (s[pos] == quote)
                return pos;
            pos++;
            continue;
        }
        size_t at = pos;
        char c = s[pos];
        if (c == '\\' && pos + 1 < s.size()) {
            c = s[pos + 1];
            pos += 2;
        } else {
            pos++;
        }
        if (inner_escape)
            inner_escape = false;
        else if (c == '\\')
            inner_escape = true;
        else if (c == '"')
            return at; // the inner closing quote (or a bare one: the outer string ends)
    }
    return s.size();
}

// End of a non-string value: a number, a literal, or a nested object or
// array (balanced brackets, strings skipped).
size_t other_end(const std::string &s, size_t pos) {
    int depth = 0;
    bool in_str = false;
    for (; pos < s.size(); pos++) {
        char c = s[pos];
        if (in_str) {
            if (c == '\\')
                pos++;
            else if (c == '"')
                in_str = false;
            continue;
        }
        if (c == '"' && depth > 0) {
            in_str = true;
        } else if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                return pos;
            if (--depth == 0)
                return pos + 1;
        } else if (depth == 0 && (c == ',' || c == '\\' || c == '"' || isspace(static_cast<unsigned char>(c)))) {
            return pos;
        }
    }
    return s.size();
}

} // namespace

std::string mask_secrets(const char *text) {
    if (!text)
        return std::string();
    std::string s(text);
    size_t pos = 0;
    while (pos < s.size()) {
        char q;
        size_t open = after_quote(s, pos, &q);
        if (open == std::string::npos) {
            pos++;
            continue;
        }
        bool escaped = s[pos] == '\\';
        size_t key_len;
        if (!key_at(s, open, escaped, &key_len)) {
            pos = open;
            continue;
        }
        char kq;
        size_t close = after_quote(s, open + key_len, &kq);
        if (close == std::string::npos || kq != q || (s[open + key_len] == '\\') != escaped) {
            pos = open;
            continue;
        }
        size_t colon = skip_blanks(s, close);
        if (colon >= s.size() || s[colon] != ':') {
            pos = close;
            continue;
        }
        size_t v = skip_blanks(s, colon + 1);
        char vq;
        size_t vopen = after_quote(s, v, &vq);
        size_t from, to;
        if (vopen != std::string::npos) {
            from = vopen;
            to = string_end(s, vopen, s[v] == '\\', vq);
        } else {
            from = v;
            to = other_end(s, v);
        }
        if (to <= from && vopen == std::string::npos) {
            pos = v;
            continue;
        }
        s.replace(from, to - from, "***");
        pos = from + 3;
    }
    return s;
}
