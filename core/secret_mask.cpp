#include "core/secret_mask.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Passwords and keys, and the SNMP communities of the custom SNMP command
// and of end-point lines.
const char *const secret_keys[] = {"passwd",          "password", "apikey",  "read_community",
                                   "write_community", "cmmstr_r", "cmmstr_w"};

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

// Where the next token starts from each position: past blanks and the
// comments the JSON reader accepts between tokens (/* ... */ and // to the
// line end). Built on the first question, once per text, right to left,
// so that a comment whose end lies far away is searched once, not once for
// every quote before it.
class token_starts {
  public:
    explicit token_starts(const std::string &s) : s_(s) {}
    size_t operator()(size_t pos) {
        if (next_.empty())
            build();
        return pos < next_.size() ? next_[pos] : pos;
    }

  private:
    void build() {
        const size_t n = s_.size(), none = std::string::npos;
        next_.assign(n + 1, n);
        // first "*/" and first line end at or after i + 1 and i + 2
        size_t star1 = none, star2 = none, nl1 = none, nl2 = none;
        for (size_t i = n; i-- > 0;) {
            const char c = s_[i];
            if (isspace(static_cast<unsigned char>(c)))
                next_[i] = next_[i + 1];
            else if (c == '/' && i + 1 < n && s_[i + 1] == '*')
                next_[i] = star2 == none ? n : next_[star2 + 2];
            else if (c == '/' && i + 1 < n && s_[i + 1] == '/')
                next_[i] = nl2 == none ? n : next_[nl2 + 1];
            else
                next_[i] = i;
            star2 = star1;
            star1 = c == '*' && i + 1 < n && s_[i + 1] == '/' ? i : star1;
            nl2 = nl1;
            nl1 = c == '\n' ? i : nl1;
        }
    }

    const std::string &s_;
    std::vector<size_t> next_;
};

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

// One character of a URL as written at pos: itself, or the character an
// escape (\/ or \uXXXX) stands for. The raw length in *n; 0 at the end.
// any_escape: an escape counts also with its backslash doubled, as in a
// command carried inside a string; else only where the text's own reader
// takes it as one (an odd run of backslashes).
int url_char(const std::string &s, size_t pos, bool any_escape, size_t *n) {
    *n = 0;
    if (pos >= s.size())
        return 0;
    size_t q = pos;
    while (q < s.size() && s[q] == '\\')
        q++;
    const size_t run = q - pos;
    if (run == 0 || q >= s.size()) {
        *n = run == 0 ? 1 : run;
        return static_cast<unsigned char>(s[pos]);
    }
    *n = run + 1;
    if (run % 2 == 0 && !any_escape)
        return static_cast<unsigned char>(s[q]); // backslashes, then the character itself
    if (s[q] == 'u' && q + 5 <= s.size()) {
        int v = 0;
        for (size_t i = q + 1; i < q + 5 && v >= 0; i++) {
            int c = static_cast<unsigned char>(s[i]);
            v = isxdigit(c) ? v * 16 + (isdigit(c) ? c - '0' : tolower(c) - 'a' + 10) : -1;
        }
        if (v >= 0) {
            *n = run + 5;
            return v;
        }
    }
    return static_cast<unsigned char>(s[q]);
}

// Whether a string may end before the token at next: the end of the
// text, or what may follow a value or key inside the bracket that is open
// (',', the bracket's own close, ':' in an object). A quote followed by
// "}" with no '{' open is a character of the text.
bool string_may_end(const std::string &s, size_t next, const std::string &brackets) {
    if (next >= s.size())
        return true;
    const char inner = brackets.empty() ? 0 : brackets.back();
    switch (s[next]) {
    case ',':
        return inner != 0;
    case ':':
    case '}':
        return inner == '{';
    case ']':
        return inner == '[';
    default:
        return false;
    }
}

// The quoted strings of a text, in order: where each opens and where it
// closes (at its closing quote); a string left open is none. A quote opens a
// string only where a JSON string may start (at the start of the text or
// after '{', '[', ',' or ':') and closes it only where one may end
// (string_may_end), blanks and comments between: any other quote (in a
// password, in a plain text) is a character of the text, so a URL runs
// past it. Quotes in the comments the JSON reader skips open no string.
std::vector<std::pair<size_t, size_t>> quoted_strings(const std::string &s) {
    token_starts skip(s);
    std::vector<std::pair<size_t, size_t>> strings;
    std::string brackets;     // the '{' and '[' open outside strings
    char quote = 0, last = 0; // last: the last character outside a string, blanks and comments skipped
    size_t open = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if (!quote) {
            const size_t after = skip(i);
            if (after > i) {
                i = after - 1;
                continue;
            }
            if ((s[i] == '"' || s[i] == '\'') && (last == 0 || strchr("{[,:", last) != nullptr)) {
                quote = s[i];
                open = i;
                continue;
            }
            last = s[i];
            if (last == '{' || last == '[')
                brackets += last;
            else if ((last == '}' || last == ']') && !brackets.empty())
                brackets.pop_back();
        } else if (s[i] == '\\') {
            i++;
        } else if (s[i] == quote && string_may_end(s, skip(i + 1), brackets)) {
            strings.emplace_back(open, i);
            quote = 0;
            last = s[i];
        }
    }
    return strings;
}

// Whether c may stand in a URL's user information by RFC 3986: the
// unreserved and sub-delimiter characters, ':' and the '%' of an escape,
// and beyond ASCII what an international address allows; '@' too.
bool userinfo_char(int c) {
    return c >= 0x80 || isalnum(c) || (c > 0 && strchr("-._~!$&'()*+,;=:%@", c) != nullptr);
}

// Whether the character written at pos (raw length n) ends a URL's
// authority as a downloader reads it: '/', '?' or '#', plainly or after
// backslashes (as "\/" in JSON). Nothing else does: wget sends a blank, a
// quote, '<', '|', '{', '`', a tab, even a line feed in a password as it
// is. A \u escape of one does not count, as a downloader handed the text
// itself would read no '/' there: the authority then runs further.
bool authority_end(const std::string &s, size_t pos, size_t n) {
    const char c = s[pos + n - 1];
    return c == '/' || c == '?' || c == '#';
}

// Where the span that an '@' written at pos (raw length n) ends stops:
// at the '@' itself, so that backslashes before it go with the password;
// at a \u escape of one, before the backslashes of the escape alone (two
// where it is doubled, as in a command carried inside a string).
size_t at_sign(const std::string &s, size_t pos, size_t n) {
    if (s[pos + n - 1] == '@')
        return pos + n - 1;
    const size_t run = n - 5; // backslashes, then "u" and four digits
    return pos + run - (run % 2 == 1 ? 1 : 2);
}

// Whether s starts with the lower-case word, letters compared without case.
bool starts_with_word(const char *s, const char *word) {
    for (; *word; s++, word++)
        if (tolower(static_cast<unsigned char>(*s)) != *word)
            return false;
    return true;
}

// False only where nothing can be masked: no '@' (a URL's user
// information ends at one), no \u escape (which may spell a key or an '@')
// and no key written plainly (a community key holds "community" or
// starts with "cmmstr_"). Most logged texts (values, reports) end here
// after one cheap pass.
bool may_hold_secret(const char *s) {
    while ((s = strpbrk(s, "@\\pPaAcC")) != nullptr) {
        if (*s == '@' || (*s == '\\' && s[1] == 'u') || starts_with_word(s, "passw") ||
            starts_with_word(s, "apikey") || starts_with_word(s, "community") || starts_with_word(s, "cmmstr_"))
            return true;
        s++;
    }
    return false;
}

} // namespace

std::string mask_url_userinfo(const std::string &text) {
    const std::string &s = text;
    // Where the value that holds a position ends: its string's closing
    // quote, or the end of the text. Asked at positions that never go back.
    const std::vector<std::pair<size_t, size_t>> strings = quoted_strings(s);
    size_t next_string = 0;
    auto value_end = [&](size_t at) {
        while (next_string < strings.size() && strings[next_string].second < at)
            next_string++;
        return next_string < strings.size() && strings[next_string].first <= at ? strings[next_string].second
                                                                                : s.size();
    };
    std::vector<std::pair<size_t, size_t>> spans; // user information: from, to
    size_t pos = 0, n = 0, n2 = 0, n3 = 0;
    while (pos < s.size()) {
        if (url_char(s, pos, true, &n) != ':' || url_char(s, pos + n, true, &n2) != '/' ||
            url_char(s, pos + n + n2, true, &n3) != '/') {
            pos += n;
            continue;
        }
        // The authority runs from the "//" to the first '/', '?' or '#', or
        // to the end of the value that holds the URL. A downloader ends the
        // user information at an '@' in it (wget at the first one): with a
        // ':' after the "//", whatever lies between, that is user:password
        // and the span runs to the last '@' of the authority, as which '@'
        // ends a password cannot be told. Without a ':' it is a user name
        // only where every character up to the '@' may stand in RFC 3986
        // user information ("http://host ok, contact admin@site" is no
        // credential).
        const size_t host = pos + n + n2 + n3, bound = value_end(pos);
        size_t at = std::string::npos, rfc_at = std::string::npos, q = host, last = host;
        bool colon = false, rfc = true, any_at = false;
        for (; q < bound; last = q, q += n) {
            const int c = url_char(s, q, true, &n);
            if (authority_end(s, q, n))
                break;
            rfc = rfc && userinfo_char(url_char(s, q, false, &n2));
            if (c == ':') {
                colon = true;
            } else if (c == '@') {
                any_at = true;
                if (colon)
                    at = at_sign(s, q, n);
                if (rfc)
                    rfc_at = at_sign(s, q, n);
            }
        }
        if (at == std::string::npos)
            at = rfc_at;
        if (at != std::string::npos) {
            if (!spans.empty() && host <= spans.back().second)
                spans.back().second = std::max(spans.back().second, at); // a URL inside the last one's
            else
                spans.emplace_back(host, at);
            pos = at;
        } else {
            // No '@' in the authority: none in that of a URL that starts
            // within it either, but for one whose "//" ends it.
            pos = any_at ? host : last;
        }
    }
    if (spans.empty())
        return s;
    std::string out;
    out.reserve(s.size());
    size_t from = 0;
    for (const auto &span : spans) {
        out.append(s, from, span.first - from).append("***");
        from = span.second;
    }
    return out.append(s, from, std::string::npos);
}

std::string mask_secrets(const char *text) {
    if (!text)
        return std::string();
    const std::string s(text);
    if (!may_hold_secret(text))
        return s;
    token_starts skip(s);
    std::string out; // built by appending: a replacement in place would shift the tail each time
    out.reserve(s.size());
    size_t pos = 0, copied = 0;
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
        size_t colon = skip(close);
        if (colon >= s.size() || s[colon] != ':') {
            pos = close;
            continue;
        }
        size_t v = skip(colon + 1);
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
        out.append(s, copied, from - copied).append("***");
        copied = pos = to;
    }
    return mask_url_userinfo(out.append(s, copied, std::string::npos));
}
