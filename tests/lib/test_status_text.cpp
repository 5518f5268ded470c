/*
 * Pins the results of the error text lookup, the in-place string helpers and the two URL escapers.
 * Table rows run in a loop that streams the input or code into failure messages, so that a broken
 * row can be identified.
 */
#include "status_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(Korvaerror, TableTexts) {
    struct Case { int code; const char* text; } cases[] = {
        {0, "Success"},
        {-112, "unexpected XML tag or syntax"},
        {-139, "gets()/fgets() failedj"},
        {-235, "a /proc entry was not parsed correctly"},
        {-100, "select() failed"},
        {504, "HTTP gateway timeout"},
        {-225, "file name is empty or has '..'"},
    };
    for (const Case& c : cases) EXPECT_STREQ(korvaerror(c.code), c.text) << c.code;
}

TEST(Korvaerror, CodesWithoutTextFallBack) {
    const int codes[] = {-135, -141, -142, -164, -177, -188, -207, -214, -215, -219,
                         -220, -221, -228, -233, -234, -236, 200, 1, -99, -1000};
    for (int code : codes) {
        // The fallback prints the number in decimal with its sign, so -135 gives "Error -135".
        EXPECT_EQ(std::string(korvaerror(code)), "Error " + std::to_string(code));
    }
}

TEST(StripWhitespace, Cases) {
    struct Case { const char* in; const char* out; int len; } cases[] = {
        {"    ", "", 0},
        {"\tx\n", "x", 1},
        {"x\xA0", "x\xA0", 2},
        {"\xA0x", "\xA0x", 2},
        {"", "", 0},
        {" \r\v\f a b \r\n", "a b", 3},
    };
    for (const Case& c : cases) {
        char buf[64];
        // The function trims its argument in place, so each literal needs a writable copy.
        snprintf(buf, sizeof(buf), "%s", c.in);
        EXPECT_EQ(strip_whitespace(buf), c.len) << c.in;
        EXPECT_STREQ(buf, c.out);
    }
}

TEST(StrcpyOverlap, ShiftsLeftInOneBuffer) {
    char buf[] = "abcdef";
    strcpy_overlap(buf, buf + 2);
    EXPECT_STREQ(buf, "cdef");
}

TEST(EscapeProjectUrl, Cases) {
    struct Case { const char* url; const char* readable; const char* project; int len; } cases[] = {
        {"x://abc/d e/", "abc_d_e_", "abc_d_e", 8},
        {"http://proj.example.org/vm", "proj.example.org_vm", "proj.example.org_vm", 19},
        {"no-scheme_here", "no-scheme_here", "no-scheme_here", 14},
        {"a://b://c", "b___c", "b___c", 5},
        {"", "", "", 0},
    };
    for (const Case& c : cases) {
        char out[64];
        escape_url_readable(c.url, out);
        EXPECT_STREQ(out, c.readable) << c.url;
        EXPECT_EQ(escape_project_url(c.url, out), c.len) << c.url;
        EXPECT_STREQ(out, c.project) << c.url;
    }
}
