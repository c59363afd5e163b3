// Masks secret values in a text before it is logged, noted in syslog or
// printed: commands, subscription resources, values. libc only, so the
// bridges use it too.
#pragma once
#include <string>

// Returns a copy of text in which the value of every "passwd", "password"
// and "apikey" member (key compared without case), and the user
// information of every URL (mask_url_userinfo), is replaced by "***".
// Works on the raw text, so a malformed or truncated command is masked too;
// escaped quotes (\"passwd\":\"x\", a command carried inside a string) are
// recognised as well. A null text gives "".
std::string mask_secrets(const char *text);

// Returns a copy of text in which the user information of every URL
// ("scheme://user:password@host") is replaced by "***"; the separators
// may be written as JSON escapes. Where the end is unclear more is masked,
// never less.
std::string mask_url_userinfo(const std::string &text);
