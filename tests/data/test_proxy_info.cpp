// Proxy settings: reading, the derived flags, the exact written form, and
// that credentials never reach the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "data_xml.h"
#include "proxy_info.h"
#include "status_text.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Builds the parser over doc, steps past the opening tag and leaves the rest to parse() or, when
// config is true, parse_config(). A missing start tag gives -1 before pi is touched, so a test
// expecting 0 fails there and not on the field checks. Nothing here resets pi, which is why each
// parse in the tests gets a fresh object.
int parse_proxy(const std::string& doc, PROXY_INFO& pi, bool config = false) {
    DataParse p(doc);
    if (!p.skip_start_tag()) return -1;
    return config ? pi.parse_config(p.xp) : pi.parse(p.xp);
}

TEST(ProxyInfo, ClearSetsPortsTo80) {
    PROXY_INFO pi;
    // A string, a flag and a port are set to other values first, so the checks after clear()
    // cannot pass merely because the constructor left them that way.
    strcpy(pi.http_server_name, "x");
    pi.use_socks_proxy = true;
    pi.http_server_port = 3128;
    pi.clear();
    EXPECT_FALSE(pi.present);
    EXPECT_FALSE(pi.use_socks_proxy);
    EXPECT_STREQ(pi.http_server_name, "");
    EXPECT_EQ(pi.http_server_port, 80);
    EXPECT_EQ(pi.socks_server_port, 80);
}

TEST(ProxyInfo, EmptyElementGivesZeroPortsAndNotPresent) {
    PROXY_INFO pi;
    ASSERT_EQ(parse_proxy("<proxy_info></proxy_info>", pi), 0);
    EXPECT_FALSE(pi.present);
    EXPECT_FALSE(pi.use_http_proxy);
    EXPECT_FALSE(pi.use_http_auth);
    EXPECT_FALSE(pi.use_socks_proxy);
    // Both ports read as 0 here, not the 80 that clear() sets: an element that names no port does
    // not get the default port from parse().
    EXPECT_EQ(pi.http_server_port, 0);
    EXPECT_EQ(pi.socks_server_port, 0);
    EXPECT_STREQ(pi.no_proxy, "");
}

// The cases pin a numeric reading of flags: an empty tag counts as true, 0 is false and any other
// number, such as 7, is true. The word yes gives false, and parse() still returns 0, so an odd
// value does not fail the whole element.
TEST(ProxyInfo, BoolForms) {
    struct Case {
        const char* body;
        bool expected;
    } cases[] = {
        {"<use_socks_proxy>0</use_socks_proxy>", false},
        {"<use_socks_proxy/>", true},
        {"<use_socks_proxy>1</use_socks_proxy>", true},
        {"<use_socks_proxy>7</use_socks_proxy>", true},
        {"<use_socks_proxy>yes</use_socks_proxy>", false},
    };
    for (const Case& c : cases) {
        PROXY_INFO pi;
        ASSERT_EQ(parse_proxy(std::string("<proxy_info>") + c.body + "</proxy_info>", pi), 0)
            << c.body;
        EXPECT_EQ(pi.use_socks_proxy, c.expected) << c.body;
    }
}

// Each document is read twice. Both entry points derive present from a server name, but only
// parse_config() also derives the use flags. In the third case, server p with user u turns on HTTP
// and authentication and leaves SOCKS off; parse() on the same text leaves all three off because
// no flag element was written.
TEST(ProxyInfo, ServerNameMakesPresentAndConfigTurnsFlagsOn) {
    struct Case {
        const char* body;
        bool http, socks, auth;
    } cases[] = {
        {"<http_server_name>proxy</http_server_name>", true, false, false},
        {"<socks_server_name>socks.lan</socks_server_name>", false, true, false},
        {"<http_server_name>p</http_server_name><http_user_name>u</http_user_name>", true,
         false, true},
    };
    for (const Case& c : cases) {
        std::string doc = std::string("<proxy_info>") + c.body + "</proxy_info>";
        PROXY_INFO plain, config;
        ASSERT_EQ(parse_proxy(doc, plain), 0);
        EXPECT_TRUE(plain.present) << c.body;
        // The three flags are joined with "or", so a single one being set is enough to fail the
        // check.
        EXPECT_FALSE(plain.use_http_proxy || plain.use_socks_proxy || plain.use_http_auth)
            << c.body;
        ASSERT_EQ(parse_proxy(doc, config, true), 0);
        EXPECT_TRUE(config.present);
        EXPECT_EQ(config.use_http_proxy, c.http) << c.body;
        EXPECT_EQ(config.use_socks_proxy, c.socks) << c.body;
        EXPECT_EQ(config.use_http_auth, c.auth) << c.body;
    }
}

// Loose text and an unknown element with a nested child sit between known fields. The later fields
// come out right only if the unknown element is passed over together with its child.
TEST(ProxyInfo, ParseReadsEveryFieldAndPassesOverTheRest) {
    PROXY_INFO pi;
    ASSERT_EQ(parse_proxy("<proxy_info>\n"
                          "  stray text\n"
                          "  <use_http_proxy/>\n"
                          "  <use_http_auth>1</use_http_auth>\n"
                          "  <unknown><nested>1</nested></unknown>\n"
                          "  <socks_server_name>s.example</socks_server_name>\n"
                          "  <socks_server_port>1080</socks_server_port>\n"
                          "  <http_server_name>h.example</http_server_name>\n"
                          "  <http_server_port>3128</http_server_port>\n"
                          "  <socks5_user_name>su</socks5_user_name>\n"
                          "  <socks5_user_passwd>sp</socks5_user_passwd>\n"
                          "  <http_user_name>hu</http_user_name>\n"
                          "  <http_user_passwd>hp</http_user_passwd>\n"
                          "  <no_proxy>localhost,.lan</no_proxy>\n"
                          "</proxy_info>\n",
                          pi),
              0);
    EXPECT_TRUE(pi.present);
    EXPECT_TRUE(pi.use_http_proxy);
    EXPECT_TRUE(pi.use_http_auth);
    // The document names a SOCKS server and port but has no flag element for it, so plain parse()
    // must leave this flag off.
    EXPECT_FALSE(pi.use_socks_proxy);
    EXPECT_STREQ(pi.socks_server_name, "s.example");
    EXPECT_EQ(pi.socks_server_port, 1080);
    EXPECT_STREQ(pi.http_server_name, "h.example");
    EXPECT_EQ(pi.http_server_port, 3128);
    EXPECT_STREQ(pi.socks5_user_name, "su");
    EXPECT_STREQ(pi.socks5_user_passwd, "sp");
    EXPECT_STREQ(pi.http_user_name, "hu");
    EXPECT_STREQ(pi.http_user_passwd, "hp");
    EXPECT_STREQ(pi.no_proxy, "localhost,.lan");
}

// The closing tag is missing, so parse() runs out of input and reports an error. Fields are stored
// as they are met and are not rolled back, so a caller that gets the error may hold a half-filled
// object.
TEST(ProxyInfo, TruncatedElementFailsAndKeepsWhatWasRead) {
    PROXY_INFO pi;
    EXPECT_EQ(parse_proxy("<proxy_info><http_server_name>h</http_server_name>"
                          "<http_server_port>8080</http_server_port>",
                          pi),
              ERR_XML_PARSE);
    EXPECT_STREQ(pi.http_server_name, "h");
    EXPECT_EQ(pi.http_server_port, 8080);
    EXPECT_FALSE(pi.present);  // only computed at the end tag
}

// The comparison is byte for byte, so element order, the four-space indent and the newlines are
// all part of the contract. A true flag is written as an empty tag, and a false one, here
// use_socks_proxy, is left out entirely.
TEST(ProxyInfo, WriteGivesTheExactForm) {
    PROXY_INFO pi;
    pi.use_http_proxy = true;
    pi.use_http_auth = true;
    strcpy(pi.socks_server_name, "s.example");
    pi.socks_server_port = 1080;
    strcpy(pi.http_server_name, "h.example");
    pi.http_server_port = 3128;
    strcpy(pi.socks5_user_name, "su");
    // The less-than sign here and the ampersand in the HTTP user name must come out as XML
    // entities; written raw, they would break the element they stand in.
    strcpy(pi.socks5_user_passwd, "p<w");
    strcpy(pi.http_user_name, "a&b");
    strcpy(pi.http_user_passwd, "hp");
    strcpy(pi.no_proxy, "localhost");
    std::string out = data_written([&](MIOFILE& m) { EXPECT_EQ(pi.write(m), 0); });
    EXPECT_EQ(out,
              "<proxy_info>\n"
              "    <use_http_proxy/>\n"
              "    <use_http_auth/>\n"
              "    <socks_server_name>s.example</socks_server_name>\n"
              "    <socks_server_port>1080</socks_server_port>\n"
              "    <http_server_name>h.example</http_server_name>\n"
              "    <http_server_port>3128</http_server_port>\n"
              "    <socks5_user_name>su</socks5_user_name>\n"
              "    <socks5_user_passwd>p&lt;w</socks5_user_passwd>\n"
              "    <http_user_name>a&amp;b</http_user_name>\n"
              "    <http_user_passwd>hp</http_user_passwd>\n"
              "    <no_proxy>localhost</no_proxy>\n"
              "</proxy_info>\n");
}

TEST(ProxyInfo, WriteThenReadGivesEveryFieldBack) {
    PROXY_INFO pi;
    pi.use_http_proxy = true;
    pi.use_socks_proxy = true;
    pi.use_http_auth = true;
    strcpy(pi.socks_server_name, "socks.example");
    pi.socks_server_port = 1081;
    strcpy(pi.http_server_name, "http.example");
    pi.http_server_port = 8081;
    strcpy(pi.socks5_user_name, "user & co");
    // Holds all five characters that XML gives a special meaning, so escaping on write and
    // unescaping on read must match for each of them.
    strcpy(pi.socks5_user_passwd, "<secret>&\"'");
    // The two escaped bytes are one UTF-8 letter and must return unchanged. The u after them is
    // not a hex digit, so it ends the escape; a letter from a to f there would be absorbed into
    // it.
    strcpy(pi.http_user_name, "h\xc3\xa9user");
    strcpy(pi.http_user_passwd, "pass&word");
    strcpy(pi.no_proxy, "a.lan b.lan");
    std::string out = data_written([&](MIOFILE& m) { pi.write(m); });
    PROXY_INFO back;
    ASSERT_EQ(parse_proxy(out, back), 0) << out;
    // This is checked against true and not against pi, because present was never set on pi:
    // reading works it out from the server names.
    EXPECT_TRUE(back.present);
    EXPECT_EQ(back.use_http_proxy, pi.use_http_proxy);
    EXPECT_EQ(back.use_socks_proxy, pi.use_socks_proxy);
    EXPECT_EQ(back.use_http_auth, pi.use_http_auth);
    EXPECT_STREQ(back.socks_server_name, pi.socks_server_name);
    EXPECT_EQ(back.socks_server_port, pi.socks_server_port);
    EXPECT_STREQ(back.http_server_name, pi.http_server_name);
    EXPECT_EQ(back.http_server_port, pi.http_server_port);
    EXPECT_STREQ(back.socks5_user_name, pi.socks5_user_name);
    EXPECT_STREQ(back.socks5_user_passwd, pi.socks5_user_passwd);
    EXPECT_STREQ(back.http_user_name, pi.http_user_name);
    EXPECT_STREQ(back.http_user_passwd, pi.http_user_passwd);
    EXPECT_STREQ(back.no_proxy, pi.no_proxy);
}

TEST(ProxyInfo, UnreadablePasswordIsSkippedWholeAndReadingGoesOn) {
    // Too long for the field's reader, and with markup inside: the element
    // must be consumed so that its text cannot surface as a stray item.
    std::string long_pw(5000, 'k');
    const std::string cases[] = {
        "<http_user_passwd>" + long_pw + "</http_user_passwd>",
        "<socks5_user_passwd>top<b>secret</b>tail</socks5_user_passwd>",
    };
    for (const std::string& c : cases) {
        PROXY_INFO pi;
        // Capture has to start before the parse and be collected in the same pass of the loop,
        // since googletest allows only one stderr capture at a time.
        testing::internal::CaptureStderr();
        // The no_proxy element placed after the bad password is the probe: it reads as "after"
        // only if the parser resumed exactly behind the password's closing tag. The result stays
        // 0, so an unreadable password does not fail the parse.
        int r = parse_proxy("<proxy_info>" + c + "<no_proxy>after</no_proxy></proxy_info>", pi);
        std::string log = testing::internal::GetCapturedStderr();
        // Cutting the case to 40 characters keeps the 5000-letter password out of a failure
        // message: the 18-character opening tag leaves room for 22 of its letters.
        EXPECT_EQ(r, 0) << c.substr(0, 40);
        EXPECT_STREQ(pi.no_proxy, "after") << c.substr(0, 40);
        // An unreadable password leaves the field empty, with no partial value such as the first
        // letters of the long one or the "top" before the nested tag.
        EXPECT_STREQ(pi.http_user_passwd, "");
        EXPECT_STREQ(pi.socks5_user_passwd, "");
        // Four letters are enough to catch a shortened excerpt of the long password, not just a
        // full copy.
        EXPECT_THAT(log, Not(HasSubstr("kkkk")));
        EXPECT_THAT(log, Not(HasSubstr("secret")));
    }
}

}  // namespace
