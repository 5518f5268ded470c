/*
 * Checks the pull parser against small XML texts, from the raw scan after a '<' up to whole
 * records read in a loop. Most tests wrap a text in Doc, load the first tag into current_tag, call
 * one reader and compare its result, its output and often the input still unread. Reading consumes
 * input, so consecutive calls on one parser depend on each other and their order matters. The
 * boolean results run two ways: next_tag returns true when it can deliver nothing more, while the
 * parse_ functions return true on a match. Limits are tested on both sides, with the longest
 * accepted input and one character more.
 */
#include "xml_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "status_text.h"

namespace {

// A parser over a memory text; the text is kept alive with the parser.
struct Doc {
    // mf reads straight from this string's characters, so text must outlive the parser and must
    // not change once the constructor has run. A copied Doc would still read from the original's
    // text.
    std::string text;
    MIOFILE mf;
    XML_PARSER xp;
    // The body runs after text has been moved into place, so the pointer given to mf is that of
    // the member and not of the parameter. Being a C string, the input ends at the first zero
    // byte.
    explicit Doc(std::string t) : text(std::move(t)), xp(&mf) { mf.init_buf_read(text.c_str()); }
    // Reads up to the first tag so that current_tag holds it.
    bool first() { return !xp.next_tag() && xp.current_is_tag; }
    // Whatever the reader has not consumed yet, which lets a test check exactly where a call
    // stopped.
    std::string rest() const { return mf.read_pos; }
};

// Each row starts just past the '<', where scan_tag expects to begin. A '/' met anywhere in the
// tag is moved to the end of the name, even from inside quotes: a b="x/y" gives the name "a/" and
// the attribute text b="xy". Only the first space after the name is dropped, so a second one stays
// in the attributes.
TEST(XmlScan, TagNamesAndAttributes) {
    struct Case {
        const char* in;  // after the '<'
        int kind;
        const char* name;
        const char* attrs;
    } cases[] = {
        {"a>", XML_ITEM_TAG, "a", ""},
        {"a/>", XML_ITEM_TAG, "a/", ""},
        {"a />", XML_ITEM_TAG, "a/", ""},
        {"/a>", XML_ITEM_TAG, "/a", ""},
        {"a b=\"x/y\">", XML_ITEM_TAG, "a/", "b=\"xy\""},
        {"a  b=\"1\"\tc>", XML_ITEM_TAG, "a", " b=\"1\"\tc"},
        {"a b=\"x>y\">", XML_ITEM_TAG, "a", "b=\"x"},  // quotes do not protect '>'
        {"a\xC3\xA9 b>", XML_ITEM_TAG, "a\xC3\xA9", "b"},  // bytes above 127 are not space
        {"abc", XML_ITEM_EOF, nullptr, nullptr},
        {"!-- c -- d -->", XML_ITEM_COMMENT, nullptr, nullptr},
        {"!---->", XML_ITEM_COMMENT, nullptr, nullptr},
        {"!-- unterminated", XML_ITEM_EOF, nullptr, nullptr},
        {"![CDATA[x <&> ]] y]]>", XML_ITEM_CDATA, "x <&> ]] y", nullptr},
        {"![CDATA[]]>", XML_ITEM_CDATA, "", nullptr},
        {"![CDATA[ unterminated ]]", XML_ITEM_EOF, nullptr, nullptr},
        {"!-x>", XML_ITEM_TAG, "!-x", ""},
    };
    for (const auto& c : cases) {
        MIOFILE mf;
        mf.init_buf_read(c.in);
        XML_PARSER xp(&mf);
        char name[64], attrs[64];
        int kind = xp.scan_tag(name, sizeof(name), attrs, sizeof(attrs));
        EXPECT_EQ(kind, c.kind) << c.in;
        // A null in the table means that the output is not checked for that row, as for comments
        // and end of input.
        if (c.name) { EXPECT_STREQ(name, c.name) << c.in; }
        if (c.attrs) { EXPECT_STREQ(attrs, c.attrs) << c.in; }
    }
}

// The comment ends only at "-->". Neither the lone '>' after "a" nor the "-- >" with a space in it
// stops the scan.
TEST(XmlScan, CommentIsConsumedWhole) {
    Doc d("!-- a > b -- > -->rest");
    char name[64];
    EXPECT_EQ(d.xp.scan_tag(name, sizeof(name)), XML_ITEM_COMMENT);
    EXPECT_EQ(d.rest(), "rest");
}

TEST(XmlScan, NameOverflowAndAttributeCut) {
    {
        Doc d("abcdefgh>tail");
        char name[5];
        // Five bytes hold four characters and the terminator. "abcd" is stored, 'e' is read and
        // finds no room, and the scan stops there with "fgh>tail" still unread.
        EXPECT_EQ(d.xp.scan_tag(name, sizeof(name)), XML_ITEM_OVERFLOW);
        EXPECT_EQ(d.rest(), "fgh>tail");  // the rest of the tag stays unread
    }
    {
        Doc d("abcd>");
        char name[5];
        // Four characters are an exact fit, because the '>' arrives before a fifth one needs room.
        EXPECT_EQ(d.xp.scan_tag(name, sizeof(name)), XML_ITEM_TAG);
        EXPECT_STREQ(name, "abcd");
    }
    {
        Doc d("a bcdefgh>x");
        char name[8], attrs[4];
        // Attributes that are too long are cut and not reported as an overflow. Three characters
        // fit into attrs[4], yet the tag is still read through its '>', so the next read starts at
        // "x".
        EXPECT_EQ(d.xp.scan_tag(name, sizeof(name), attrs, sizeof(attrs)), XML_ITEM_TAG);
        EXPECT_STREQ(attrs, "bcd");
        EXPECT_EQ(d.rest(), "x");
    }
}

// The section is gathered in the name buffer, and its end is recognised only while "]]>" still
// fits there. With a longer body the end goes unseen and the scan runs on through "<next/>" to the
// end of the input.
TEST(XmlScan, LongCdataNeverEndsAndReadsToEnd) {
    std::string body(100, 'z');
    Doc d("![CDATA[" + body + "]]><next/>");
    char name[64];
    EXPECT_EQ(d.xp.scan_tag(name, sizeof(name)), XML_ITEM_EOF);
    EXPECT_EQ(d.rest(), "");
    // 55 stored characters (64 - 9) is the most that still shows "]]>".
    Doc fits("![CDATA[" + std::string(52, 'z') + "]]>x");
    // 52 characters and the three of "]]>" make exactly 55.
    EXPECT_EQ(fits.xp.scan_tag(name, sizeof(name)), XML_ITEM_CDATA);
    EXPECT_EQ(std::string(name), std::string(52, 'z'));
    Doc too_long("![CDATA[" + std::string(53, 'z') + "]]>x");
    // One character more makes 56, so the end mark is missed and the result is end of input, not
    // overflow.
    EXPECT_EQ(too_long.xp.scan_tag(name, sizeof(name)), XML_ITEM_EOF);
}

TEST(XmlGetAux, ItemsInOrder) {
    // Comments and the blanks between items produce no item of their own, and text and CDATA come
    // back trimmed at both ends.
    Doc d(" <?xml version=\"1.0\"?>\n<!-- c --><a x=\"1\">  some text </a><!--c2-->"
          "<![CDATA[  cd ]]>\t<b/>");
    struct Want {
        int kind;
        const char* buf;
    } want[] = {
        {XML_ITEM_TAG, "?xml"}, {XML_ITEM_TAG, "a"},    {XML_ITEM_TEXT, "some text"},
        {XML_ITEM_TAG, "/a"},   {XML_ITEM_CDATA, "cd"}, {XML_ITEM_TAG, "b/"},
        {XML_ITEM_EOF, ""},     {XML_ITEM_EOF, ""},
    };
    // One parser serves the whole table, so each call goes on where the last one stopped. End of
    // input is asked for twice to show that it stays the answer.
    for (const auto& w : want) {
        char buf[64], attrs[64];
        EXPECT_EQ(d.xp.get_aux(buf, sizeof(buf), attrs, sizeof(attrs)), w.kind) << w.buf;
        if (w.kind != XML_ITEM_EOF) { EXPECT_STREQ(buf, w.buf); }
    }
}

// The same text is read from a file and from memory in step, so that a difference between the two
// input modes shows at the first item where they part.
TEST(XmlGetAux, FileModeGivesSameItems) {
    const char* text = "<a x=\"1\">  t&amp;  </a><!-- c --><b/>\n<![CDATA[ z ]]>";
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    rewind(f);
    MIOFILE file_mf, mem_mf;
    file_mf.init_file(f);
    mem_mf.init_buf_read(text);
    XML_PARSER from_file(&file_mf), from_mem(&mem_mf);
    int items = 0;
    for (;;) {
        // The attribute buffers start empty so that comparing them is defined even for items that
        // have no attributes.
        char b1[64], b2[64], a1[64] = "", a2[64] = "";
        int k1 = from_file.get_aux(b1, sizeof(b1), a1, sizeof(a1));
        int k2 = from_mem.get_aux(b2, sizeof(b2), a2, sizeof(a2));
        // Once the kinds differ the readers are out of step and further comparison would mean
        // nothing, hence an assertion that ends the test.
        ASSERT_EQ(k1, k2);
        if (k1 == XML_ITEM_EOF) break;
        EXPECT_STREQ(b1, b2);
        EXPECT_STREQ(a1, a2);
        items++;
    }
    // The items are a, its text, /a, b/ and the CDATA section. The count keeps the loop from
    // passing because both readers ended early.
    EXPECT_EQ(items, 5);
    fclose(f);
}

// Text is delivered only when a '<' follows it. Without one the caller sees end of input and not a
// text item.
TEST(XmlGetAux, TextAtEndOfInputIsLost) {
    Doc d("trailing text");
    char buf[64];
    EXPECT_EQ(d.xp.get_aux(buf, sizeof(buf), nullptr, 0), XML_ITEM_EOF);
}

TEST(XmlGetAux, NulByteEndsInputInFileMode) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // fputs would stop at the zero byte, so the length is given: three bytes, the zero, and three
    // more make 7.
    fwrite("<a>\0<b>", 1, 7, f);
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    EXPECT_FALSE(xp.next_tag());
    EXPECT_STREQ(xp.current_tag, "a");
    EXPECT_TRUE(xp.next_tag());
    fclose(f);
}

// The '<' is needed to end the text. 4,095 characters and the terminator fill the buffer exactly,
// and one more character is an overflow.
TEST(XmlGetAux, TextLimitIsLenMinusOne) {
    char buf[4096];
    Doc fits(std::string(4095, 't') + "<");
    EXPECT_EQ(fits.xp.get_aux(buf, sizeof(buf), nullptr, 0), XML_ITEM_TEXT);
    EXPECT_EQ(strlen(buf), 4095u);
    Doc over(std::string(4096, 't') + "<");
    EXPECT_EQ(over.xp.get_aux(buf, sizeof(buf), nullptr, 0), XML_ITEM_OVERFLOW);
}

// next_tag shortens a long tag name or text to 246 characters and still succeeds, so two names
// that differ only after that point look alike in current_tag.
TEST(XmlNextTag, CutsItemsTo246) {
    Doc tag("<" + std::string(300, 'n') + ">");
    EXPECT_FALSE(tag.xp.next_tag());
    EXPECT_TRUE(tag.xp.current_is_tag);
    EXPECT_EQ(std::string(tag.xp.current_tag), std::string(246, 'n'));

    Doc text(std::string(4095, 't') + "<x>");
    EXPECT_FALSE(text.xp.next_tag());
    EXPECT_FALSE(text.xp.current_is_tag);
    EXPECT_EQ(std::string(text.xp.current_tag), std::string(246, 't'));

    Doc huge("<" + std::string(5000, 'n') + ">");
    // An item too long to be read at all is reported like end of input, so a caller's loop stops
    // here.
    EXPECT_TRUE(huge.xp.next_tag());
}

TEST(XmlNextTag, AttributesGoToCallerBuffer) {
    Doc d("<venue name=\"home\">");
    char attrs[64];
    EXPECT_FALSE(d.xp.next_tag(attrs, sizeof(attrs)));
    EXPECT_STREQ(d.xp.current_tag, "venue");
    EXPECT_STREQ(attrs, "name=\"home\"");
}

// The base follows the prefix: 0x1A is 26 and 010 is octal, so 8. An empty element counts as 0,
// but "<a/>" is no match. The number must fill the whole value and fit an int, and the matching
// end tag must follow.
TEST(XmlValues, Int) {
    struct Case {
        const char* in;
        bool match;
        int value;
    } cases[] = {
        {"<a>  12  </a>", true, 12},
        {"<a>0x1A</a>", true, 26},
        {"<a>010</a>", true, 8},
        {"<a>-7</a>", true, -7},
        {"<a></a>", true, 0},
        {"<a><![CDATA[ 42 ]]></a>", true, 42},
        {"<a>2147483647</a>", true, 2147483647},
        {"<a>-2147483648</a>", true, -2147483647 - 1},
        {"<a>2147483648</a>", false, -1},
        {"<a>99999999999</a>", false, -1},
        {"<a>999999999999999999999999</a>", false, -1},
        {"<a>12abc</a>", false, -1},
        {"<a>1 2</a>", false, -1},
        {"<a/>", false, -1},
        {"<a>1</b>", false, -1},
        {"<a>1", false, -1},
        {"<a><b>1</b></a>", false, -1},
        {"<b>1</b>", false, -1},
        {"<A>1</A>", false, -1},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        ASSERT_TRUE(d.first()) << c.in;
        // No matching row expects -1, so finding it after a failure shows that v was left alone.
        int v = -1;
        EXPECT_EQ(d.xp.parse_int("a", v), c.match) << c.in;
        EXPECT_EQ(v, c.value) << c.in;
    }
}

TEST(XmlValues, UnsignedAndDouble) {
    {
        Doc d("<a>18446744073709551615</a>");
        ASSERT_TRUE(d.first());
        unsigned long long v = 0;
        EXPECT_TRUE(d.xp.parse_ulonglong("a", v));
        EXPECT_EQ(v, 18446744073709551615ull);
    }
    {
        // This is 2 to the power 64, one more than the type can hold. It is refused and not
        // wrapped to 0, and v keeps its 5.
        Doc d("<a>18446744073709551616</a>");
        ASSERT_TRUE(d.first());
        unsigned long long v = 5;
        EXPECT_FALSE(d.xp.parse_ulonglong("a", v));
        EXPECT_EQ(v, 5u);
    }
    {
        Doc d("<a>0x10</a>");
        ASSERT_TRUE(d.first());
        unsigned long v = 0;
        EXPECT_TRUE(d.xp.parse_ulong("a", v));
        EXPECT_EQ(v, 16u);
    }
    struct Case {
        const char* in;
        bool match;
        double value;
    } cases[] = {
        {"<a> 1.5e3 </a>", true, 1500},
        {"<a></a>", true, 0},
        {"<a>-0.25</a>", true, -0.25},
        {"<a>1e999</a>", false, -1},
        {"<a>1.5x</a>", false, -1},
        {"<a/>", false, -1},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        ASSERT_TRUE(d.first()) << c.in;
        double v = -1;
        EXPECT_EQ(d.xp.parse_double("a", v), c.match) << c.in;
        // Exact comparison works here because 1500, 0, -0.25 and -1 all have exact binary forms.
        EXPECT_EQ(v, c.value) << c.in;
    }
}

// Unlike the number readers, parse_bool takes "<a/>" as true and refuses the empty "<a></a>".
// Otherwise the value has to be a number, with nonzero as true; words such as "true" do not match.
TEST(XmlValues, Bool) {
    struct Case {
        const char* in;
        bool match;
        bool value;  // starts true for "was it written" checks below
    } cases[] = {
        {"<a/>", true, true},   {"<a>0</a>", true, false},   {"<a>5</a>", true, true},
        {"<a> 0x0 </a>", true, false}, {"<a>true</a>", false, true}, {"<a>yes</a>", false, true},
        {"<a></a>", false, true}, {"<a>1</b>", false, true},  {"<b>0</b>", false, true},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        ASSERT_TRUE(d.first()) << c.in;
        bool b = true;
        EXPECT_EQ(d.xp.parse_bool("a", b), c.match) << c.in;
        EXPECT_EQ(b, c.value) << c.in;
    }
    // Starting from false shows that "<a/>" really writes true, which the table cannot tell
    // because b starts true there.
    Doc empty("<a/>");
    ASSERT_TRUE(empty.first());
    bool b = false;
    EXPECT_TRUE(empty.xp.parse_bool("a", b));
    EXPECT_TRUE(b);
}

// Entities are decoded in plain text but left as they are in a CDATA section. Both "<a></a>" and
// "<a/>" match with an empty string, and a comment before the value is passed over.
TEST(XmlValues, Str) {
    struct Case {
        const char* in;
        bool match;
        const char* value;
    } cases[] = {
        {"<a>x &amp; y</a>", true, "x & y"},
        {"<a><![CDATA[x &amp; y]]></a>", true, "x &amp; y"},
        {"<a>  padded  </a>", true, "padded"},
        {"<a></a>", true, ""},
        {"<a/>", true, ""},
        {"<a />", true, ""},
        {"<a><!-- note -->v</a>", true, "v"},
        {"<a>&lt;b&gt;</a>", true, "<b>"},
        {"<a><b>1</b></a>", false, "unchanged"},
        {"<a>v</b>", false, "unchanged"},
        {"<ab>v</ab>", false, "unchanged"},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        ASSERT_TRUE(d.first()) << c.in;
        char buf[64] = "unchanged";
        bool got = d.xp.parse_str("a", buf, sizeof(buf));
        EXPECT_EQ(got, c.match) << c.in;
        // The buffer is compared only after a match; on failure this test asks nothing of its
        // contents.
        if (got) { EXPECT_STREQ(buf, c.value) << c.in; }
    }
}

// Finding "<b>" where text was expected makes the match fail after that tag has been read. The
// caller cannot try another reader on the same element, since the input already stands inside it.
TEST(XmlValues, StrNoMatchConsumesNestedTag) {
    Doc d("<a><b>1</b></a>");
    ASSERT_TRUE(d.first());
    char buf[64];
    EXPECT_FALSE(d.xp.parse_str("a", buf, sizeof(buf)));
    EXPECT_EQ(d.rest(), "1</b></a>");
}

// Ten characters do not fit into seven and a terminator, so the result is no match instead of a
// shortened value.
TEST(XmlValues, StrCutsNothingButOverflowsLongValue) {
    Doc d("<a>abcdefghij</a>");
    ASSERT_TRUE(d.first());
    char buf[8];
    EXPECT_FALSE(d.xp.parse_str("a", buf, sizeof(buf)));
}

TEST(XmlValues, StringForm) {
    std::string big(100000, 'v');
    Doc d("<a>" + big + "</a><b/><c>x</c>");
    std::string s = "old";
    ASSERT_TRUE(d.first());
    EXPECT_TRUE(d.xp.parse_string("a", s));
    EXPECT_EQ(s, big);
    // parse_string has consumed "</a>", so the next tag read here is "<b/>".
    ASSERT_TRUE(d.first());
    EXPECT_TRUE(d.xp.parse_string("b", s));
    EXPECT_EQ(s, "");
    ASSERT_TRUE(d.first());
    s = "keep";
    // current_tag is now "c", so asking for "b" fails on the name alone and leaves s as it was.
    EXPECT_FALSE(d.xp.parse_string("b", s));
    EXPECT_EQ(s, "keep");
}

// The string form has no length limit: a value (a path, say) of any size
// comes back whole, as text, unescaped, or as a CDATA section, in memory and
// from a file alike.
TEST(XmlValues, StringFormReadsAnyLength) {
    // The literal is split because a hex escape takes in every hex digit after it: "\xaf" joined
    // to the "c" would be read as one longer escape.
    const std::string deep = "/home/\xc3\x9c" "n\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9/" + std::string(300000, 'd') + "/projects/p";
    struct Case {
        const char* name;
        std::string element;
        std::string want;
    } cases[] = {
        {"text", "<p>" + deep + "</p>", deep},
        {"escaped", "<p>" + deep + "/a &amp; b</p>", deep + "/a & b"},
        {"spaced", "<p>\n  " + deep + "\n</p>", deep},
        {"cdata", "<p><![CDATA[" + deep + "/<&>]]></p>", deep + "/<&>"},
        {"comment first", "<p><!-- c -->" + deep + "</p>", deep},
    };
    for (const Case& c : cases) {
        Doc d(c.element + "<next/>");
        ASSERT_TRUE(d.first()) << c.name;
        std::string s;
        EXPECT_TRUE(d.xp.parse_string("p", s)) << c.name;
        EXPECT_EQ(s.size(), c.want.size()) << c.name;
        // Comparing inside EXPECT_TRUE keeps a failure from printing 300,000 characters; the size
        // check above still gives a readable hint.
        EXPECT_TRUE(s == c.want) << c.name;
        EXPECT_TRUE(d.rest() == "<next/>") << c.name;

        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        fwrite(c.element.data(), 1, c.element.size(), f);
        rewind(f);
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        ASSERT_FALSE(xp.next_tag()) << c.name;
        // Without this the value left from the memory pass could satisfy the comparison below.
        s.clear();
        EXPECT_TRUE(xp.parse_string("p", s)) << c.name;
        EXPECT_TRUE(s == c.want) << c.name;
        fclose(f);
    }
    // Unterminated, or ended by another element: no value, s untouched.
    for (std::string bad : {"<p>" + deep, "<p>" + deep + "</q>", "<p><![CDATA[" + deep + "</p>"}) {
        // In the last text the CDATA section is never closed, so "</p>" is part of its content and
        // does not end the element.
        Doc d(bad);
        ASSERT_TRUE(d.first());
        std::string s = "keep";
        EXPECT_FALSE(d.xp.parse_string("p", s));
        EXPECT_EQ(s, "keep");
    }
}

// Shows the usual way to read a record: take a tag, offer it to one reader after another, and skip
// it if none takes it. A reader whose name does not match must leave the input alone, or the ones
// after it would fail.
TEST(XmlValues, ReaderLoopOverRecord) {
    Doc d("<rec>\n  <n>3</n>\n  stray\n  <name>x</name>\n  <flag/>\n  <unknown><q>1</q></unknown>\n"
          "  <d>2.5</d>\n</rec>");
    ASSERT_TRUE(d.first());
    ASSERT_STREQ(d.xp.current_tag, "rec");
    int n = 0;
    double v = 0;
    bool flag = false;
    char name[32] = "";
    int strays = 0;
    bool closed = false;
    while (!d.xp.next_tag()) {
        if (!d.xp.current_is_tag) {
            strays++;
            continue;
        }
        if (d.xp.match_tag("/rec")) {
            closed = true;
            break;
        }
        if (d.xp.parse_int("n", n)) continue;
        if (d.xp.parse_str("name", name, sizeof(name))) continue;
        if (d.xp.parse_bool("flag", flag)) continue;
        if (d.xp.parse_double("d", v)) continue;
        // Skips "<unknown>" with all its content. Otherwise the loop would go into it and count
        // the "1" inside "<q>" as a second stray text.
        d.xp.skip_unexpected(d.xp.current_tag, false, "test");
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(name, "x");
    EXPECT_TRUE(flag);
    EXPECT_EQ(v, 2.5);
    EXPECT_EQ(strays, 1);
}

// Before the wanted root tag, comments and a single "<?xml" declaration are allowed. Text, a
// second declaration or another root makes the start fail.
TEST(XmlParseStart, Cases) {
    struct Case {
        const char* in;
        bool ok;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<app>", true},
        {"<!-- lead -->\n<app>", true},
        {"<?xml version=\"1.0\"?><!-- c --><app>", true},
        {"<app>", true},
        {"  <app x=\"1\">", true},
        {"<?xml version=\"1.0\"?><other>", false},
        {"text<app>", false},
        {"", false},
        {"<?xml?><?xml?><app>", false},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        // A marker, to show that parse_start leaves current_tag alone whether it succeeds or
        // fails.
        strcpy(d.xp.current_tag, "before");
        EXPECT_EQ(d.xp.parse_start("app"), c.ok) << c.in;
        EXPECT_STREQ(d.xp.current_tag, "before");
    }
}

// The first "</x>" closes the inner x and must not end the skip. Only the one that brings the
// nesting back to the starting level does.
TEST(XmlSkipUnexpected, NestedElementsSkippedWhole) {
    Doc d("<x><y><x>1</x></y> 2 </x> <z/>");
    ASSERT_TRUE(d.first());
    d.xp.skip_unexpected("x", false, "here");
    EXPECT_EQ(d.rest(), " <z/>");
}

// For an end tag or an empty element there is no content, so the call must return without reading;
// otherwise it would swallow the sibling that follows.
TEST(XmlSkipUnexpected, EndAndEmptyTagsHaveNothingToSkip) {
    for (const char* tag : {"/x", "x/"}) {
        Doc d("<y>1</y>");
        d.xp.skip_unexpected(tag, false, "");
        EXPECT_EQ(d.rest(), "<y>1</y>") << tag;
    }
}

// The "</x>" inside the comment and the one inside the CDATA section are not tags, and "<e/>"
// opens no level that would need closing.
TEST(XmlSkipUnexpected, PassesOverCommentsCdataAndText) {
    Doc d("<!-- </x> --><![CDATA[ </x> ]]> text <e/></x><after>");
    d.xp.skip_unexpected("x", false, "");
    EXPECT_EQ(d.rest(), "<after>");
}

TEST(XmlSkipUnexpected, VerboseMessage) {
    Doc d("</x>");
    testing::internal::CaptureStderr();
    d.xp.skip_unexpected("x", true, "job file");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<x>' in job file; skipping\n");
}

// The depth is 200,000 levels, so a skip that called itself once per level could run out of stack
// here.
TEST(XmlSkipUnexpected, DeepNestingAndUnterminatedInput) {
    std::string deep;
    for (int i = 0; i < 200000; i++) deep += "<n>";
    Doc d(deep);
    d.xp.skip_unexpected("x", false, "");
    EXPECT_EQ(d.rest(), "");
    // The single "</n>" closes one level and leaves 199,999 open when "</x>" comes. That tag
    // therefore does not end the skip, which goes on to the end of the input.
    Doc closing(deep + std::string("</n>") + "</x>tail");
    closing.xp.skip_unexpected("x", false, "");
    EXPECT_EQ(closing.rest(), "");  // the inner n elements never close
}

// The element named by current_tag is rebuilt as text, with its content trimmed at both ends but
// entities and comments kept as written. An empty element needs no content, an end tag is an
// error, and on any of these failures the output string keeps its old value.
TEST(XmlCopyElement, Cases) {
    struct Case {
        const char* tag;
        const char* in;
        int result;
        const char* out;
    } cases[] = {
        {"a", "  <b>1</b>  </a>rest", 0, "<a><b>1</b></a>"},
        {"a", "x &amp; <!-- c --></a>", 0, "<a>x &amp; <!-- c --></a>"},
        {"a", "</a>", 0, "<a></a>"},
        {"a/", "ignored", 0, "<a/>"},
        {"/a", "x</a>", ERR_XML_PARSE, "unchanged"},
        {"a", "no end", ERR_XML_PARSE, "unchanged"},
        {"a", "</b>", ERR_XML_PARSE, "unchanged"},
    };
    for (const auto& c : cases) {
        Doc d(c.in);
        strcpy(d.xp.current_tag, c.tag);
        std::string out = "unchanged";
        EXPECT_EQ(d.xp.copy_element(out), c.result) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(XmlCopyElement, ReadsAtMost1023Characters) {
    // 1,019 characters of content and "</a>" make 1,023: accepted.
    std::string ok(1019, 'c');
    Doc fits(ok + "</a>");
    strcpy(fits.xp.current_tag, "a");
    std::string out;
    EXPECT_EQ(fits.xp.copy_element(out), 0);
    EXPECT_EQ(out, "<a>" + ok + "</a>");
    // 1,020 characters and the four of "</a>" make 1,024, one more than is read.
    Doc over(std::string(1020, 'c') + "</a>");
    strcpy(over.xp.current_tag, "a");
    EXPECT_EQ(over.xp.copy_element(out), ERR_XML_PARSE);
}

TEST(XmlValues, LongCurrentTagIsComparedWithoutCopying) {
    // current_tag filled by a caller's own read_item is not cut to 246
    // characters; the readers still compare it safely.
    std::string name(4000, 'k');
    Doc d("<" + name + "/>");
    bool is_tag = false;
    ASSERT_FALSE(d.xp.read_item(d.xp.current_tag, sizeof(d.xp.current_tag), is_tag));
    ASSERT_TRUE(is_tag);
    char buf[16];
    EXPECT_TRUE(d.xp.parse_str(name.c_str(), buf, sizeof(buf)));
    bool b = false;
    EXPECT_TRUE(d.xp.parse_bool(name.c_str(), b));
    int v;
    // "k" is only the beginning of the stored name, so this checks that whole names are compared
    // and not prefixes.
    EXPECT_FALSE(d.xp.parse_int("k", v));
}

}  // namespace
