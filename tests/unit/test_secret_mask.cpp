#include <gtest/gtest.h>

#include "core/secret_mask.h"

namespace {
struct mask_case {
    const char *in;
    const char *out;
};

const mask_case cases[] = {
    {R"({"id":"x","passwd":"hunter2"})", R"({"id":"x","passwd":"***"})"},
    {R"({"password" : "a\"b", "user":"u"})", R"({"password" : "***", "user":"u"})"},
    {R"({"apikey":12345,"n":1})", R"({"apikey":***,"n":1})"},
    {R"({"ApiKey":true})", R"({"ApiKey":***})"},
    {R"({"passwd":{"a":[1,"}"]},"x":2})", R"({"passwd":***,"x":2})"},
    // a command carried inside a string value
    {R"({"value":"{\"passwd\":\"pw\",\"id\":1}"})", R"({"value":"{\"passwd\":\"***\",\"id\":1}"})"},
    // ... whose secret holds a quote or ends with a backslash: all of it goes
    {R"({"value":"{\"passwd\":\"ab\\\"cd\",\"id\":1}"})", R"({"value":"{\"passwd\":\"***\",\"id\":1}"})"},
    {R"({"value":"{\"apikey\":\"ab\\\\\",\"id\":1}"})", R"({"value":"{\"apikey\":\"***\",\"id\":1}"})"},
    // truncated text: the rest of the value goes
    {R"({"passwd":"abc)", R"({"passwd":"***)"},
    // other spellings the JSON reader accepts: single quotes, comments
    // between the tokens, escaped key characters
    {R"({'id':'x','passwd':'hunter2'})", R"({'id':'x','passwd':'***'})"},
    {R"({"value":"{'apikey':'k1'}"})", R"({"value":"{'apikey':'***'}"})"},
    {R"({"passwd"/* c */:/**/"hunter2"})", R"({"passwd"/* c */:/**/"***"})"},
    {"{\"passwd\" // c\n : \"hunter2\"}", "{\"passwd\" // c\n : \"***\"}"},
    {R"({"pass\u0077d":"hunter2","PASS\u0057ORD":1})", R"({"pass\u0077d":"***","PASS\u0057ORD":***})"},
    // mixed quotes are no key
    {R"({"passwd':"x"})", R"({"passwd':"x"})"},
    // a value that only looks like the key is left alone
    {R"({"id":"passwd","v":"passwd"})", R"({"id":"passwd","v":"passwd"})"},
    {"plain text passwd=1", "plain text passwd=1"},
    // the user information of a URL, wherever it stands and however the
    // separators are written; with an '@' in the password it goes up to
    // the last one
    {R"({"id":"x","value":"upgradefw=http://op:S3cr3t@10.0.0.9/fw.bin"})",
     R"({"id":"x","value":"upgradefw=http://***@10.0.0.9/fw.bin"})"},
    {R"({"url":"https:\/\/op:S3cr3t@h\/x"})", R"({"url":"https:\/\/***@h\/x"})"},
    {R"({"url":"ftp://op:S3\u0040cr3t\u0040h?q"})", R"({"url":"ftp://***\u0040h?q"})"},
    {R"({"value":"{\"url\":\"http://op:pw@h\"}"})", R"({"value":"{\"url\":\"http://***@h\"}"})"},
    {"wget -- http://op:pw@h:8080", "wget -- http://***@h:8080"},
    // no user information: an '@' in the path or in a later value stays
    {R"({"url":"http://h:80/a@b","mail":"a@b"})", R"({"url":"http://h:80/a@b","mail":"a@b"})"},
    {R"({"url":"http://h","mail":"a@b"})", R"({"url":"http://h","mail":"a@b"})"},
    // SNMP communities: the custom SNMP command's members and the
    // end-point lines' ones, in the spellings the JSON reader takes
    {R"({"id":"Command_SNMPCust","ip":"1","oid":"3","read_community":"r0","write_community":"w0","value":7})",
     R"({"id":"Command_SNMPCust","ip":"1","oid":"3","read_community":"***","write_community":"***","value":7})"},
    {R"({'Read_Community' : 'r0', "write\u005fcommunity"/**/:12})", R"({'Read_Community' : '***', "write\u005fcommunity"/**/:***})"},
    {R"({"value":"{\"read_community\":\"r\\\"0\",\"id\":1}"})", R"({"value":"{\"read_community\":\"***\",\"id\":1}"})"},
    {R"({"CMMSTR_R":"r0","CMMSTR_W":"w0"})", R"({"CMMSTR_R":"***","CMMSTR_W":"***"})"},
    {R"({"community":"c","cmmstr":"d"})", R"({"community":"c","cmmstr":"d"})"},
    // keys in any case, written plainly; texts with nothing to mask stay whole
    {R"({"PassWord":"x","APIKEY":"y"})", R"({"PassWord":"***","APIKEY":"***"})"},
    {R"([ { "id":"p", "value":"http:\/\/h\/x", "alive":1 } ])", R"([ { "id":"p", "value":"http:\/\/h\/x", "alive":1 } ])"},
    {"", ""},
};

// Where a URL's user information ends: at the first character it cannot
// hold, so text after it (an address further on, say) is never masked.
const mask_case url_ends[] = {
    {"value:http://host ok, contact admin@site", "value:http://host ok, contact admin@site"},
    {"value:http://u:pw@host ok, contact admin@site", "value:http://***@host ok, contact admin@site"},
    {"http://host\tadmin@site http://host\nadmin@site", "http://host\tadmin@site http://host\nadmin@site"},
    {R"({"v":"http://host\u0020admin@site"})", R"({"v":"http://host\u0020admin@site"})"},
    {"http://host/a b@c http://host?q=a@b http://host#a@b", "http://host/a b@c http://host?q=a@b http://host#a@b"},
    {R"({"v":"http:\/\/host\/a@b"})", R"({"v":"http:\/\/host\/a@b"})"},
    {"<http://host>admin@site [http://host]a@b http://host|a@b", "<http://host>admin@site [http://host]a@b http://host|a@b"},
    // a quote ends it too, also escaped
    {R"({"url":"http://op:a@b\"c@h#f"})", R"({"url":"http://***@b\"c@h#f"})"},
    // several URLs in one text, each on its own
    {"a http://u1:p1@h1 b ftp://u2:p2@h2/x c http://h3 d@e https://h4/@f",
     "a http://***@h1 b ftp://***@h2/x c http://h3 d@e https://h4/@f"},
    // what the user information may hold stays in it
    {"http://u-1.x_~:p!$&'()*+,;=%41@h", "http://***@h"},
    {"http://op:p@ss@h/x later@y", "http://***@h/x later@y"},
    {"http://u:p\xc3\xa4@h", "http://***@h"},
    {"http://u:pw@[::1]:80/", "http://***@[::1]:80/"},
};
} // namespace

TEST(SecretMask, Table) {
    for (const mask_case &c : cases)
        EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
    EXPECT_EQ(mask_secrets(nullptr), "");
}

TEST(SecretMask, UrlUserInformationEnds) {
    for (const mask_case &c : url_ends)
        EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;
}
