#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

// Where a URL's user information ends. The authority ends at the first
// '/', '?' or '#' (or with the quoted value holding the URL); a text with
// no ':' between the "//" and an '@' is masked only as far as RFC 3986 user
// information runs, so text after the URL is left whole.
const mask_case url_ends[] = {
    {"value:http://host ok, contact admin@site", "value:http://host ok, contact admin@site"},
    {"http://host\tadmin@site http://host\nadmin@site", "http://host\tadmin@site http://host\nadmin@site"},
    {R"({"v":"http://host\u0020admin@site"})", R"({"v":"http://host\u0020admin@site"})"},
    {"http://host/a b@c http://host?q=a@b http://host#a@b", "http://host/a b@c http://host?q=a@b http://host#a@b"},
    {R"({"v":"http:\/\/host\/a@b"})", R"({"v":"http:\/\/host\/a@b"})"},
    {"<http://host>admin@site [http://host]a@b http://host|a@b", "<http://host>admin@site [http://host]a@b http://host|a@b"},
    {"say \"hi\" http://host ok admin@site, it's http://h2 x@y", "say \"hi\" http://host ok admin@site, it's http://h2 x@y"},
    // texts without a credential: the authority ends before any '@'
    {R"({"url":"http://h:80","note":"mail a@b"})", R"({"url":"http://h:80","note":"mail a@b"})"},
    {R"({"url" : 'http://h:80' /* c */, "mail":"a:b@c"})", R"({"url" : 'http://h:80' /* c */, "mail":"a:b@c"})"},
    {R"({"a":"http://h:8080"} x:y@z)", R"({"a":"http://h:8080"} x:y@z)"},
    {"see http://h:80/x, mail a:b@c; http://h?a=b:c@d http://h:1#x:y@z", "see http://h:80/x, mail a:b@c; http://h?a=b:c@d http://h:1#x:y@z"},
    {R"({"v":"http:\/\/h:80\/@x","w":"http:\u002f\u002fh:80?@x"})", R"({"v":"http:\/\/h:80\/@x","w":"http:\u002f\u002fh:80?@x"})"},
    {R"({"value":"{\"url\":\"http://h:80/x\",\"mail\":\"a:b@c\"}"})", R"({"value":"{\"url\":\"http://h:80/x\",\"mail\":\"a:b@c\"}"})"},
    // where it cannot be told which '@' ends a password (a downloader
    // handed the whole text would send one), it runs to the last '@' of
    // the authority: too much hidden rather than too little
    {"value:http://u:pw@host ok, contact admin@site", "value:http://***@site"},
    {"http://host:8080 ok, mail admin@site", "http://***@site"},
    {R"({"url":"http://op:a@b\"c@h#f"})", R"({"url":"http://***@h#f"})"},
    {R"({"value":"{\"url\":\"http://op:pw@h\",\"mail\":\"a@b\"}"})", R"({"value":"{\"url\":\"http://***@b\"}"})"},
    {"http://op:p@ss@h/x later@y", "http://***@h/x later@y"},
    // a quote that can neither open nor close a JSON string is a character
    // of the text: the URL runs past it
    {"[name:x\" custcmd:upgradefw=http://u:a\"b@h/fw]", "[name:x\" custcmd:upgradefw=http://***@h/fw]"},
    {R"(value:"http://u:a"b@h" ok)", R"(value:"http://***@h" ok)"},
    // ... nor one followed by a '}', ']', ':' or ',' that no open bracket
    // takes: the password after it is masked too
    {R"("x http://u:pa"}ss@h/)", R"("x http://***@h/)"},
    {R"(["x http://u:pa"}ss@h/ "y http://u:pa"ss@h/)", R"(["x http://***@h/ "y http://***@h/)"},
    {R"("x http://u:pa":ss@h/)", R"("x http://***@h/)"},
    {R"('x http://u:pa',ss@h/)", R"('x http://***@h/)"},
    {R"("x http://u:pa"]ss@h/)", R"("x http://***@h/)"},
    {R"({"a":1}, "x http://u:pa"}ss@h/)", R"({"a":1}, "x http://***@h/)"},
    // backslashes before the '@' go with the password; an escaped '@'
    // stays shown whole
    {R"(http://u:secret\\@h http://u:secret\@h http://u:secret\\\@h/)", "http://***@h http://***@h http://***@h/"},
    {R"({"url":"http://u:s\\\u0040h","v":"{\"url\":\"http://u:s\\u0040h\"}"})",
     R"({"url":"http://***\u0040h","v":"{\"url\":\"http://***\\u0040h\"}"})"},
    // several URLs in one text, each on its own
    {"a http://u1:p1@h1 b ftp://u2:p2@h2/x c http://h3 d@e https://h4/@f",
     "a http://***@h1 b ftp://***@h2/x c http://h3 d@e https://h4/@f"},
    {R"(http://u:p@h:\u002f\u002fv:w@x/ http://a:b@c)", R"(http://***@x/ http://***@c)"},
    // what the user information may hold stays in it
    {"http://u-1.x_~:p!$&'()*+,;=%41@h", "http://***@h"},
    {"http://u:p\xc3\xa4@h", "http://***@h"},
    {"http://u:pw@[::1]:80/", "http://***@[::1]:80/"},
    {"http://user@h/x http://us%20er@h", "http://***@h/x http://***@h"},
};

// Password shapes a downloader sends as they are (wget takes the user
// information to the first '@' before the first '/', '?' or '#'; '%40'
// stands for an '@'), each as the program logs it decoded and as a JSON
// text spells it; json: the spelling in a JSON string where it is not
// the plain escape of the password.
struct password_shape {
    std::string password;
    const char *json;
};

const password_shape password_shapes[] = {
    {"S3cr 3t", nullptr},  {"S3cr\"3t", nullptr},  {"S3cr<3t", nullptr}, {"S3cr>3t", nullptr},
    {"S3cr|3t", nullptr},  {"S3cr{3t", nullptr},   {"S3cr}3t", nullptr}, {"S3cr`3t", nullptr},
    {"S3cr\t3t", nullptr}, {"S3cr\\3t", nullptr},  {"S3cr^3t", nullptr}, {"S3cr[3t]", nullptr},
    {"S3cr'3t", nullptr},  {"S3cr;3t", nullptr},   {"S3cr:3t", nullptr}, {"S3cr%403t", nullptr},
    {"S3cr@3t", nullptr},  {"S3@c r@3t", nullptr}, {"S3cr\n3t", nullptr}, {"S3cr\xc3\xa4" "3t", nullptr},
    {" S3cr3t ", nullptr}, {"S3cr 3t", "S3cr\\u00203t"}, {"S3cr@3t", "S3cr\\u00403t"}, {"S3cr\"3t", "S3cr\\u00223t"},
    {"S3cr @3t", "S3cr\\u0020\\u00403t"},
    {"S3cr" + std::string(3000, ' ') + "<\"|{`\t@3t", nullptr},
};

// The texts that carry a URL: the agent's and the bridges' log lines of a
// decoded value, a tool's command line, and a command in JSON, plainly or
// carried inside a string (escaped: how many times the user information
// is escaped as a JSON string).
struct url_carrier {
    const char *text; // "%s" for the user information
    int escaped;
};

const url_carrier url_carriers[] = {
    {"[name:Command_System custcmd:upgradefw=http://%s@127.0.0.1:8089/fw.bin]", 0},
    {"/usr/bin/wget -q -T 20 -t 2 -O /tmp/.vpn_bundle.x/vpn.tar.gz -- http://%s@127.0.0.1:8089/vpn.tar.gz", 0},
    {"pubtopic id:Command_System value:upgradefw=http://%s@127.0.0.1 ok", 0},
    {R"({"id":"Command_System","value":"upgradefw=http://%s@127.0.0.1:8089/fw.bin"})", 1},
    {R"({"id":"Command_VPN_Register","url":"http://%s@127.0.0.1:8883","user":"u@x"})", 1},
    {R"([ {"id":"Command_VPN_Getkey", "url" : "https://%s@h?a=b@c" } ])", 1},
    {R"({"value":"{\"url\":\"http://%s@h\"}"})", 2},
    {R"({"value":"{\"url\":\"http://%s@h/x\",\"mail\":\"a@b\"}"})", 2},
};

// s as written inside a JSON string.
std::string json_escaped(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string with_userinfo(const char *carrier, const std::string &userinfo) {
    std::string text = carrier;
    return text.replace(text.find("%s"), 2, userinfo);
}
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

TEST(SecretMask, UrlPasswordShapes) {
    for (const password_shape &p : password_shapes) {
        for (const url_carrier &c : url_carriers) {
            std::string userinfo = "fwuser:" + p.password;
            if (c.escaped >= 1)
                userinfo = "fwuser:" + (p.json ? std::string(p.json) : json_escaped(p.password));
            if (c.escaped == 2)
                userinfo = json_escaped(userinfo);
            const std::string text = with_userinfo(c.text, userinfo);
            EXPECT_EQ(mask_secrets(text.c_str()), with_userinfo(c.text, "***")) << text;
        }
    }
}
