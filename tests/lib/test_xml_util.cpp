/*
 * Checks the XML helpers that work without a parser object: reading values from one line, escaping
 * and unescaping, copying elements out of open files, and editing text in place. Most tests run a
 * table of inputs with the exact output expected, including what a failed call leaves behind.
 * TmpText supplies the open file where a helper reads from a stream, and several tests then read
 * on to see where the helper stopped. Output buffers are often filled with '#' or a known word
 * first, so that a missing terminator, a stray write or an untouched value shows up.
 */
#include "xml_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "status_text.h"

namespace {

// An unnamed temporary file holding text, positioned at its start.
struct TmpText {
    // Null if no temporary file could be made. The object owns the file and closes it when it goes
    // out of scope, so a copy would close it twice.
    FILE* f;
    explicit TmpText(const std::string& text) : f(tmpfile()) {
        if (f) {
            fwrite(text.data(), 1, text.size(), f);
            // Besides going back to the start, this is the repositioning that stdio requires
            // between writing to a stream and reading from it.
            rewind(f);
        }
    }
    ~TmpText() {
        if (f) fclose(f);
    }
};

// The tag is given with its '<' and may lack the '>', so that "<a" also finds a tag with
// attributes; the value then starts after the next '>'. Entities are decoded, and a "&lt;" in the
// value does not end it. On failure both the buffer and the string keep their old content.
TEST(LineParseStr, Cases) {
    struct Case {
        const char* line;
        const char* tag;
        bool ok;
        const char* out;
    } cases[] = {
        {"  <symstore> abc </symstore>\n", "<symstore>", true, "abc"},
        {"<symstore>\n", "<symstore>", false, "unchanged"},
        {"<other>x</other>\n", "<symstore>", false, "unchanged"},
        {"<a>x &amp; y&lt;</a>", "<a>", true, "x & y<"},
        {"<a x=\"1\">v</a>", "<a", true, "v"},
        {"<a", "<a", false, "unchanged"},
        {"<a></a>", "<a>", true, ""},
        {"<a>first</a><a>second</a>", "<a>", true, "first"},
        {"<a>\xC3\xA9</a>", "<a>", true, "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        char out[64] = "unchanged";
        EXPECT_EQ(parse_str(c.line, c.tag, out, sizeof(out)), c.ok) << c.line;
        EXPECT_STREQ(out, c.out) << c.line;
        std::string s = "unchanged";
        EXPECT_EQ(parse_str(c.line, c.tag, s), c.ok) << c.line;
        EXPECT_EQ(s, c.out) << c.line;
    }
}

TEST(LineParseStr, ValueCutToBuffer) {
    char out[4];
    // A value too long for the buffer still counts as found: three characters and the terminator
    // fill out.
    EXPECT_TRUE(parse_str("<a>abcdef</a>", "<a>", out, sizeof(out)));
    EXPECT_STREQ(out, "abc");
    // The string form cuts nothing (a link file's path may be long).
    std::string big = "<a> " + std::string(5000, 'v') + " &amp;</a>";
    std::string s;
    // The blank after the tag is trimmed and "&amp;" becomes '&', so the result is 5,002
    // characters long.
    EXPECT_TRUE(parse_str(big.c_str(), "<a>", s));
    EXPECT_EQ(s, std::string(5000, 'v') + " &");
}

// Here the tag is a bare name without brackets. The number at the start of the value decides and
// what follows it is not checked: 0x10 is 16 and 010 is 8, so both are true, while "0abc" is
// false. No end tag is needed, but a tag with attributes does not match, nor does a number out of
// range.
TEST(LineParseBool, Cases) {
    struct Case {
        const char* line;
        bool ok;
        bool value;  // starts as true unless said otherwise
    } cases[] = {
        {"<use_http_proxy/>", true, true},
        {"  <use_http_proxy />\n", true, true},
        {"<use_http_proxy>0</use_http_proxy>", true, false},
        {"<use_http_proxy> 0x10 </use_http_proxy>", true, true},
        {"<use_http_proxy>-1", true, true},
        {"<use_http_proxy>010</use_http_proxy>", true, true},
        {"<use_http_proxy>0abc</use_http_proxy>", true, false},
        {"<use_http_proxy>yes</use_http_proxy>", false, true},
        {"<use_http_proxy>99999999999999999999999</use_http_proxy>", false, true},
        {"<other/>", false, true},
        {"use_http_proxy", false, true},
        {"<use_http_proxy x=\"1\">1</use_http_proxy>", false, true},
    };
    for (const auto& c : cases) {
        bool b = true;
        EXPECT_EQ(parse_bool(c.line, "use_http_proxy", b), c.ok) << c.line;
        EXPECT_EQ(b, c.value) << c.line;
    }
    // In the table b starts true, so only the rows that give false prove a write. Starting from
    // false proves it for the empty element.
    bool b = false;
    EXPECT_TRUE(parse_bool("<use_http_proxy/>", "use_http_proxy", b));
    EXPECT_TRUE(b);
    // A name of 400 characters must be compared in full and not cut to some shorter working
    // buffer.
    std::string long_name(400, 'n');
    std::string line = "<" + long_name + "/>";
    b = false;
    EXPECT_TRUE(parse_bool(line.c_str(), long_name.c_str(), b));
    EXPECT_TRUE(b);
}

// A missing attribute, single quotes and a missing closing quote all give an empty string, just as
// name="" does, so the output alone does not tell them apart.
TEST(LineParseAttr, Cases) {
    struct Case {
        const char* attrs;
        const char* name;
        int size;
        const char* out;
    } cases[] = {
        {"name=\"home\" x=\"1\"", "name", 64, "home"},
        {"x=\"1\" name=\"work\"", "name", 64, "work"},
        {"name='home'", "name", 64, ""},
        {"name=\"unterminated", "name", 64, ""},
        {"other=\"1\"", "name", 64, ""},
        {"name=\"abcdef\"", "name", 4, "abc"},
        {"name=\"\"", "name", 64, ""},
        {"surname=\"x\" name=\"y\"", "name", 64, "x"},  // a plain substring search
    };
    for (const auto& c : cases) {
        // The '#' filling leaves no terminator in the buffer, so the comparison relies on
        // parse_attr writing one even when it finds nothing.
        std::vector<char> out((size_t)c.size, '#');
        parse_attr(c.attrs, c.name, out.data(), c.size);
        EXPECT_STREQ(out.data(), c.out) << c.attrs;
    }
}

// xml_escape replaces '<' and '&' but not '>', writes tab, newline and carriage return as numbers,
// and drops other control characters such as 0x07. non_ascii_escape changes only bytes above 127:
// 0xE9 becomes "&#233;" in both.
TEST(XmlEscape, Cases) {
    struct Case {
        const char* in;
        const char* out;
        const char* non_ascii;
    } cases[] = {
        {"a<b&c>d", "a&lt;b&amp;c>d", "a<b&c>d"},
        {"\xE9", "&#233;", "&#233;"},
        {"a\x07" "b", "ab", "a\x07" "b"},
        {"t\tn\nr\r", "t&#9;n&#10;r&#13;", "t\tn\nr\r"},
        {"\"'\x7f", "\"'\x7f", "\"'\x7f"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        char out[64];
        xml_escape(c.in, out, sizeof(out));
        EXPECT_STREQ(out, c.out) << c.in;
        non_ascii_escape(c.in, out, sizeof(out));
        EXPECT_STREQ(out, c.non_ascii) << c.in;
    }
}

TEST(XmlEscape, CutsAtEntityBoundaryAndAlwaysFits) {
    // Stops once more than size - 8 bytes are written.
    char out[16];
    xml_escape("abcdefghijklmnop", out, sizeof(out));
    // The limit is 16 - 8 = 8. After eight letters the count is not yet above it, so a ninth is
    // written and then the loop stops.
    EXPECT_STREQ(out, "abcdefghi");
    xml_escape("&&&&&&&&", out, sizeof(out));
    // One entity makes 5 bytes, not above 8, so a second follows and brings the count to 10.
    EXPECT_STREQ(out, "&amp;&amp;");
    // Each 0xff byte turns into the six characters of "&#255;". The last one starts with at most
    // size - 8 bytes written and so ends by size - 2, which leaves room for the terminator.
    std::string worst(100, '\xff');
    for (int size = 1; size <= 40; size++) {
        // The extra byte past the stated size is a guard: it must still be '#' after each call.
        std::vector<char> buf((size_t)size + 1, '#');
        xml_escape(worst.c_str(), buf.data(), size);
        EXPECT_LT(strlen(buf.data()), (size_t)size) << size;
        EXPECT_EQ(buf[(size_t)size], '#') << size;
        // A length divisible by 6 means that no entity was cut in the middle.
        EXPECT_EQ(strlen(buf.data()) % 6, 0u) << size;
        non_ascii_escape(worst.c_str(), buf.data(), size);
        EXPECT_EQ(buf[(size_t)size], '#') << size;
    }
}

// Text is decoded once, so "&amp;lt;" gives "&lt;" and not '<'. A number is read up to its last
// digit, then skipped through the ';' if there is one: "&#65 and;x" gives "Ax", but "&#67x" gives
// "Cx". Only the low byte is kept, so 321 - 256 = 65 gives 'A'. A number that reads as 0, as in
// "&#x41;", ends the text there.
TEST(XmlUnescape, Cases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;&#65;", "<>\"'&A"},
        {"&quox", "&quox"},
        {"&#65 and;x", "Ax"},
        {"&#66", "B"},
        {"&#67x", "Cx"},
        {"&#x41;rest", ""},
        {"a&#0;b", "a"},
        {"&amp;lt;", "&lt;"},
        {"&#233;", "\xE9"},
        {"&#321;", "A"},  // the low byte of the number
        {"&#99999999999999999999;z", "\xff" "z"},
        {"&#", ""},
        {"&", "&"},
        {"x&y;z", "x&y;z"},
        {"&#65;&#66;&#67;", "ABC"},
    };
    for (const auto& c : cases) {
        // The range takes in the terminator, since the char form works in place on a C string.
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        xml_unescape(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << c.in;
        std::string s = c.in;
        xml_unescape(s);
        // This compares the length too, so for "a&#0;b" the string must really shrink to one
        // character and not merely contain a zero byte.
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// If each reference searched the remaining 400,000 characters for a ';' that is not there, the
// work would grow with the square of their number.
TEST(XmlUnescape, ManyReferencesWithoutSemicolon) {
    std::string s;
    for (int i = 0; i < 100000; i++) s += "&#65";
    xml_unescape(s);
    EXPECT_EQ(s, std::string(100000, 'A'));
}

// The file stands after the start tag, which dup_element writes again itself. Whole lines are
// kept, but text before the end tag on its own line ("  tail") is dropped. The rest of that line
// is consumed, so reading goes on with "after". The caller frees the result.
TEST(DupElement, CopiesLinesUpToEndTag) {
    TmpText t("  <a>1</a>\n  <b/>\n  tail</project_preferences>\nafter\n");
    ASSERT_NE(t.f, nullptr);
    char* out = nullptr;
    ASSERT_EQ(dup_element(t.f, "project_preferences", &out), 0);
    EXPECT_STREQ(out, "<project_preferences>\n  <a>1</a>\n  <b/>\n</project_preferences>\n");
    free(out);
    char line[64];
    ASSERT_NE(fgets(line, sizeof(line), t.f), nullptr);
    EXPECT_STREQ(line, "after\n");
}

// Lines of any length: an end tag wherever it falls on a long line is found
// (one across the 256th byte was missed, so the init data failed to parse
// and the job ran without its client), and the lines before come whole.
TEST(DupElement, LongLines) {
    // The end tag is 22 characters long. With 230 characters before it, it ends at the 252nd; with
    // 270 it starts at the 271st. The loop thus moves it through every position across the 256th
    // byte.
    for (size_t before = 230; before <= 270; before++) {
        const std::string long_line = "  <a>" + std::string(600, 'v') + "</a>\n";
        TmpText t(long_line + std::string(before, 'w') + "</project_preferences>\nafter\n");
        ASSERT_NE(t.f, nullptr);
        char* out = nullptr;
        ASSERT_EQ(dup_element(t.f, "project_preferences", &out), 0) << before;
        // The 'w' characters share the end tag's line, so they are missing from the result, while
        // the long line before comes back whole.
        EXPECT_EQ(std::string(out), "<project_preferences>\n" + long_line + "</project_preferences>\n") << before;
        free(out);
        char line[64];
        ASSERT_NE(fgets(line, sizeof(line), t.f), nullptr) << before;
        EXPECT_STREQ(line, "after\n") << before;
    }
}

TEST(DupElement, EndOfInputFails) {
    TmpText t("  <a>1</a>\n");
    char* out = nullptr;
    EXPECT_EQ(dup_element(t.f, "p", &out), ERR_XML_PARSE);
    EXPECT_EQ(out, nullptr);
}

TEST(Strcatdup, Appends) {
    // "abcd" needs five bytes and strdup has allocated three, so the block must grow. p is used
    // and freed afterwards, so it has to be the pointer to the grown block.
    char* p = strdup("ab");
    char s[] = "cd";
    EXPECT_EQ(strcatdup(p, s), 0);
    EXPECT_STREQ(p, "abcd");
    free(p);
}

// Unlike dup_element, this takes the complete end tag and returns only the lines before it,
// without tags around them. If the end tag never comes, the result pointer stays null.
TEST(DupElementContents, Cases) {
    struct Case {
        const char* in;
        int result;
        const char* out;
    } cases[] = {
        {"x\ny\n</a>\nz\n", 0, "x\ny\n"},
        {"</a>\n", 0, ""},
        {"x\ny\n", ERR_XML_PARSE, nullptr},
        {"", ERR_XML_PARSE, nullptr},
    };
    for (const auto& c : cases) {
        TmpText t(c.in);
        char* out = nullptr;
        EXPECT_EQ(dup_element_contents(t.f, "</a>", &out), c.result) << c.in;
        if (c.out) {
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out, c.out);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        // Freeing null does nothing, so the failed rows need no separate path.
        free(out);
    }
}

// Lines of 201 bytes are added until the body passes 4,100,000: 20,399 lines, or 4,100,199 bytes.
// Every byte must survive each enlargement of the result buffer.
TEST(DupElementContents, GrowsBeyondFirstBuffer) {
    std::string line(200, 'x');
    line += "\n";
    std::string body;
    while (body.size() < 4100000) body += line;
    TmpText t(body + "</a>\n");
    char* out = nullptr;
    ASSERT_EQ(dup_element_contents(t.f, "</a>", &out), 0);
    EXPECT_EQ(strlen(out), body.size());
    EXPECT_EQ(std::string(out), body);
    free(out);
}

// A line too long for the buffer is left out and makes the result an error, but copying goes on:
// the short "y" after it still arrives. When the end tag is missing, the lines copied so far
// remain in the buffer.
TEST(FileCopyElementContents, BufferForm) {
    std::string long_line(100, 'l');
    struct Case {
        std::string in;
        int size;
        int result;
        const char* out;
    } cases[] = {
        {"x\ny</a>\n", 64, 0, "x\n"},
        {"x\n" + long_line + "\ny\n</a>\n", 64, ERR_XML_PARSE, "x\ny\n"},
        {"x\n", 64, ERR_XML_PARSE, "x\n"},
        {"</a>\n", 64, 0, ""},
    };
    for (const auto& c : cases) {
        TmpText t(c.in);
        std::vector<char> out((size_t)c.size, '#');
        EXPECT_EQ(copy_element_contents(t.f, "</a>", out.data(), c.size), c.result) << c.in;
        EXPECT_STREQ(out.data(), c.out) << c.in;
    }
}

// Unlike the buffer form, this keeps text on the end tag's own line and stops right behind the
// tag, leaving "tail" to be read. The old content of the string is replaced even on failure, when
// it holds all that was read.
TEST(FileCopyElementContents, StringForm) {
    struct Case {
        const char* in;
        int result;
        const char* out;
        const char* left;
    } cases[] = {
        {"abc</a>", 0, "abc", ""},
        {"x\n <b/></a>tail", 0, "x\n <b/>", "tail"},
        {"</a>", 0, "", ""},
        {"abc</a", ERR_XML_PARSE, "abc</a", ""},
        {"<</</a</a>", 0, "<</</a", ""},
    };
    for (const auto& c : cases) {
        TmpText t(c.in);
        std::string out = "old";
        EXPECT_EQ(copy_element_contents(t.f, "</a>", out), c.result) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
        char rest[64] = "";
        // fgets returns null when nothing is left, which counts here as an empty rest.
        if (!fgets(rest, sizeof(rest), t.f)) rest[0] = 0;
        EXPECT_STREQ(rest, c.left) << c.in;
    }
}

TEST(CopyStream, CopiesEverything) {
    // The sizes cover an empty file, a single byte, both sides of 1,024 and several times that
    // amount.
    for (size_t n : {0u, 1u, 1023u, 1024u, 1025u, 5000u}) {
        std::string data;
        // Steps of 7 run through all 256 byte values before repeating, so zero bytes are copied as
        // well and the data cannot be treated as a C string.
        for (size_t i = 0; i < n; i++) data += (char)(i * 7);
        TmpText in(data);
        FILE* out = tmpfile();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(copy_stream(in.f, out), 0) << n;
        rewind(out);
        std::string got(n + 1, '\0');
        // Asking for one byte more than expected shows that nothing extra was written.
        EXPECT_EQ(fread(&got[0], 1, n + 1, out), n);
        got.resize(n);
        EXPECT_EQ(got, data) << n;
        fclose(out);
    }
}

TEST(CopyStream, ShortWriteFails) {
    TmpText in("some bytes");
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // /dev/full refuses every write for lack of space. Without buffering the refusal reaches
    // copy_stream itself; with it, these few bytes would fail only at fclose. setvbuf has to come
    // before any other use of the stream.
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(copy_stream(in.f, full), ERR_FWRITE);
    fclose(full);
}

// The end tag is looked for after the start tag, so the "</x>" in front of "<x>1</x>" is ignored.
// If either is missing the buffer stays as it is.
TEST(ReplaceElementContents, Cases) {
    struct Case {
        const char* buf;
        const char* text;
        const char* out;
    } cases[] = {
        {"<p><x>old</x></p>", "new", "<p><x>new</x></p>"},
        {"<x></x>", "filled", "<x>filled</x>"},
        {"<x>a long old value</x>!", "", "<x></x>!"},
        {"<y>old</y>", "new", "<y>old</y>"},
        {"<x>unterminated", "new", "<x>unterminated"},
        {"</x><x>1</x>", "2", "</x><x>2</x>"},
    };
    for (const auto& c : cases) {
        // The function is told no size, so the buffer must have room for the longer result.
        char buf[128];
        strcpy(buf, c.buf);
        replace_element_contents(buf, "<x>", "</x>", c.text);
        EXPECT_STREQ(buf, c.out) << c.buf;
    }
}

// What follows the old value is carried over only up to 4,095 characters, end tag included: the
// four of "</x>" and 4,091 of the 6,000 that follow.
TEST(ReplaceElementContents, CarriesAtMost4095Characters) {
    std::string tail = "</x>" + std::string(6000, 't');
    std::vector<char> buf(20000, 0);
    std::string in = "<x>old" + tail;
    memcpy(buf.data(), in.c_str(), in.size() + 1);
    replace_element_contents(buf.data(), "<x>", "</x>", "n");
    EXPECT_EQ(std::string(buf.data()), "<x>n" + tail.substr(0, 4095));
}

// Only the first element goes, together with its tags. An end tag standing before the start tag
// does not count, and without a pair the text is unchanged.
TEST(RemoveElement, Cases) {
    struct Case {
        const char* buf;
        bool ok;
        const char* out;
    } cases[] = {
        {"a<x>1</x>b", true, "ab"},
        {"<x>1</x><x>2</x>", true, "<x>2</x>"},
        {"a<x>1", false, "a<x>1"},
        {"a</x>b<x>", false, "a</x>b<x>"},
        {"ab", false, "ab"},
    };
    for (const auto& c : cases) {
        char buf[64];
        strcpy(buf, c.buf);
        EXPECT_EQ(remove_element(buf, "<x>", "</x>"), c.ok) << c.buf;
        EXPECT_STREQ(buf, c.out) << c.buf;
    }
}

// Only the first occurrence is replaced, so "aaa" becomes "bbaa".
TEST(StrReplace, Cases) {
    struct Case {
        const char* s;
        const char* old;
        const char* text;
        bool ok;
        const char* out;
    } cases[] = {
        {"hello world", "world", "there", true, "hello there"},
        {"aaa", "a", "bb", true, "bbaa"},
        {"abc", "x", "y", false, "abc"},
        {"abc", "abc", "", true, ""},
        {"abcabc", "bc", "Z", true, "aZabc"},
    };
    for (const auto& c : cases) {
        char buf[64];
        strcpy(buf, c.s);
        EXPECT_EQ(str_replace(buf, c.old, c.text), c.ok) << c.s;
        EXPECT_STREQ(buf, c.out) << c.s;
    }
}

// The same limit holds for the text behind the replaced part: of 5,000 characters 4,095 remain,
// which makes 4,098 with "new".
TEST(StrReplace, CarriesAtMost4095Characters) {
    std::string rest(5000, 'r');
    std::vector<char> buf(12000, 0);
    std::string in = "OLD" + rest;
    memcpy(buf.data(), in.c_str(), in.size() + 1);
    EXPECT_TRUE(str_replace(buf.data(), "OLD", "new"));
    EXPECT_EQ(std::string(buf.data()), "new" + rest.substr(0, 4095));
}

// If the named venue exists, only its content is returned; otherwise the text outside all venues
// is. A venue without an end tag runs to the end of the input, whether it is returned or left out.
// The result is cut to the buffer: size 5 gives four characters.
TEST(ExtractVenue, Cases) {
    struct Case {
        const char* in;
        const char* venue;
        int size;
        const char* out;
    } cases[] = {
        {"<a>1</a><venue name=\"home\"><a>2</a></venue><b/>", "home", 64, "<a>2</a>"},
        {"<a>1</a><venue name=\"home\"><a>2</a></venue><b/>", "work", 64, "<a>1</a><b/>"},
        {"x<venue name=\"a\">1</venue>y<venue name=\"b\">2</venue>z", "c", 64, "xyz"},
        {"x<venue name=\"a\">1</venue>y<venue name=\"b\">2</venue>z", "b", 64, "2"},
        {"x<venue name=\"a\">never closed", "c", 64, "x"},
        {"<venue name=\"home\">open to the end", "home", 64, "open to the end"},
        {"<venue name=\"home\">abcdefgh</venue>", "home", 5, "abcd"},
        {"abcdefgh<venue name=\"a\"></venue>ij", "z", 5, "abcd"},
        {"no venues at all", "home", 64, "no venues at all"},
        {"", "home", 64, ""},
    };
    for (const auto& c : cases) {
        std::vector<char> out((size_t)c.size, '#');
        extract_venue(c.in, c.venue, out.data(), c.size);
        EXPECT_STREQ(out.data(), c.out) << c.in << " / " << c.venue;
    }
}

// Each call moves in past one line and leaves the text itself unmodified. "second line" is cut to
// seven characters and the rest of it is lost, since the next call starts at "last".
TEST(Sgets, LinesFromMemory) {
    char text[] = "first\nsecond line\nlast";
    char* in = text;
    char buf[8];
    ASSERT_EQ(sgets(buf, sizeof(buf), in), buf);
    EXPECT_STREQ(buf, "first");
    ASSERT_EQ(sgets(buf, sizeof(buf), in), buf);
    EXPECT_STREQ(buf, "second ");
    // A last piece without a newline is not a line: the result is null and in stays where it was.
    EXPECT_EQ(sgets(buf, sizeof(buf), in), nullptr);
    EXPECT_STREQ(in, "last");
    EXPECT_STREQ(text, "first\nsecond line\nlast");

    char none[] = "no newline";
    char* p = none;
    EXPECT_EQ(sgets(buf, sizeof(buf), p), nullptr);
    EXPECT_EQ(p, none);
}

// An element that closes on its own line needs no further input. Otherwise lines are skipped
// through the end tag, which is made from everything between '<' and '>': for <a x="1"> a plain
// "</a>" is passed over. If the end tag never comes, the input is used up and the result is an
// error.
TEST(SkipUnrecognized, Cases) {
    struct Case {
        const char* line;
        const char* following;
        int result;
        const char* left;
    } cases[] = {
        {"no tag here\n", "x\n", ERR_XML_PARSE, "x\n"},
        {"<a>1</a>\n", "x\n", 0, "x\n"},
        {"<a\n", "x\n", ERR_XML_PARSE, "x\n"},
        {"<a/>\n", "x\n", 0, "x\n"},
        {"<a>\n", "1\n<b/>\n</a>\nafter\n", 0, "after\n"},
        {"<a x=\"1\">\n", "</a>\n</a x=\"1\">\nafter\n", 0, "after\n"},
        {"<a>\n", "1\n2\n", ERR_XML_PARSE, ""},
    };
    for (const auto& c : cases) {
        char line[256];
        strcpy(line, c.line);
        MIOFILE in;
        in.init_buf_read(c.following);
        EXPECT_EQ(skip_unrecognized(line, in), c.result) << c.line;
        EXPECT_STREQ(in.read_pos, c.left) << c.line;
    }
}

}  // namespace
