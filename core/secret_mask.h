// Masks secret values in a text before it is logged, noted in syslog or
// printed: commands, subscription resources, values. libc only, so the
// bridges use it too.
#pragma once
#include <string>

// Returns a copy of text in which the value of every "passwd", "password",
// "apikey" and SNMP community member ("read_community", "write_community",
// "cmmstr_r", "cmmstr_w"; key compared without case), and the user
// information of every URL (mask_url_userinfo), is replaced by "***".
// Works on the raw text, so a malformed or truncated command is masked too;
// escaped quotes (\"passwd\":\"x\", a command carried inside a string) are
// recognised as well. A null text gives "".
std::string mask_secrets(const char *text);

// Returns a copy of text in which the user information of every URL
// ("scheme://user:password@host") is replaced by "***"; the separators
// may be written as JSON escapes. The URL's authority runs from the "//"
// to the first '/', '?' or '#' (or the end of the quoted value holding
// it), as a downloader reads it. Where a ':' follows the "//", the span
// runs to the last '@' of the authority, whatever lies between (a
// downloader sends a password holding a blank, a quote or a tab as it
// is); without one, only a run of the characters RFC 3986 user
// information holds, up to its last '@', is masked, so
// "http://host ok, contact admin@site" stays whole.
std::string mask_url_userinfo(const std::string &text);

// What a log line shows of a credential kept in a setting or an end-point
// (an SNMP community): "***", or "" when there is none.
inline const char *mask_credential(const char *value) { return value && *value ? "***" : ""; }
