/*
 * Reads XML one character at a time from a MIOFILE and hands it out as tags, texts and CDATA
 * sections, with comments dropped. get_aux is the hub: it collects text itself and passes what
 * follows a '<' to scan_tag, which turns to scan_comment or scan_cdata when the first characters
 * call for it. A caller's loop puts a start tag into current_tag and then tries the value readers
 * in turn; one whose name does not match returns false without reading, one that matches goes on
 * to consume the value and the end tag. The stream position is shared by all of them, so a failure
 * after a match leaves it somewhere inside the element.
 */
#include "xml_parser.h"

#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "status_text.h"
#include "xml_util.h"

namespace {

// ASCII whitespace only: bytes above 127 never count.
inline bool xml_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A zero byte counts as the end just like EOF, so a NUL in the input stops a reader that uses this
// test.
inline bool ends_input(int c) {
    return c == EOF || c == 0;
}

// buf == "/" + name, compared in place so that no name is ever copied into
// a fixed-size buffer.
inline bool is_end_tag(const char* buf, const char* name) {
    return buf[0] == '/' && !strcmp(buf + 1, name);
}

// tag == name + "/" (the form <name/>).
inline bool is_empty_element(const char* tag, const char* name) {
    size_t n = strlen(name);
    return !strncmp(tag, name, n) && tag[n] == '/' && tag[n + 1] == 0;
}

}  // namespace

// The stream is borrowed: nothing in this class closes or frees it. The empty tag keeps the value
// readers from matching an element before the first next_tag.
XML_PARSER::XML_PARSER(MIOFILE* mf) : current_is_tag(false), source(mf) {
    current_tag[0] = 0;
}

int XML_PARSER::scan_comment() {
    // Both start at 0, so the dashes of the opening do not count: <!--> is still open, <!----> is
    // complete.
    int last1 = 0, last2 = 0;
    for (;;) {
        int c = source->read_char();
        if (ends_input(c)) return XML_ITEM_EOF;
        if (c == '>' && last1 == '-' && last2 == '-') return XML_ITEM_COMMENT;
        last2 = last1;
        last1 = c;
    }
}

// Stores at most len - 1 characters. The stored text only ever grows at its
// end, so it first contains "]]>" exactly when a stored '>' completes it.
int XML_PARSER::scan_cdata(char* buf, int len) {
    int n = 0;
    if (len > 0) buf[0] = 0;
    for (;;) {
        int c = source->read_char();
        if (ends_input(c)) {
            if (len > 0) buf[n < len ? n : len - 1] = 0;
            return XML_ITEM_EOF;
        }
        // The terminator passes through buf before it is cut off, so a text of k characters needs
        // a len of at least k + 4: three for ]]> and one for the NUL.
        if (n < len - 1) {
            buf[n++] = (char)c;
            if (c == '>' && n >= 3 && buf[n - 2] == ']' && buf[n - 3] == ']') {
                buf[n - 3] = 0;
                return XML_ITEM_CDATA;
            }
        }
    }
}

// Splits a tag at its first space, which is dropped. A '/' goes to name wherever it stands, so <a
// x="1" /> gives the name a/ just as <a/> does, and the readers need to know one form only.
// Attributes that do not fit are cut silently, while a name that does not fit ends the scan with
// the rest of the tag unread.
int XML_PARSER::scan_tag(char* name, int name_size, char* attrs, int attrs_size) {
    if (name_size <= 0) return XML_ITEM_OVERFLOW;
    int n = 0, a = 0, count = 0;
    bool seen_space = false;
    bool keep_attrs = attrs && attrs_size > 0;
    for (;;) {
        int c = source->read_char();
        if (ends_input(c)) {
            name[n] = 0;
            if (keep_attrs) attrs[a] = 0;
            return XML_ITEM_EOF;
        }
        count++;
        if (c == '>') {
            name[n] = 0;
            if (keep_attrs) attrs[a] = 0;
            return XML_ITEM_TAG;
        }
        bool to_name;
        if (xml_space(c)) {
            if (!seen_space) {
                seen_space = true;
                continue;
            }
            to_name = false;
        } else {
            to_name = c == '/' || !seen_space;
        }
        if (to_name) {
            if (n >= name_size - 1) {
                name[n] = 0;
                if (keep_attrs) attrs[a] = 0;
                return XML_ITEM_OVERFLOW;
            }
            name[n++] = (char)c;
        } else if (keep_attrs && a < attrs_size - 1) {
            attrs[a++] = (char)c;
        }
        // count includes a dropped space, so count and n being equal proves that these are the
        // very first characters of the tag. The test has to come before the next character is
        // read, because a '>' inside a comment or CDATA section must not end a tag.
        if (count == 3 && n == 3 && !memcmp(name, "!--", 3)) {
            name[0] = 0;
            if (keep_attrs) attrs[0] = 0;
            return scan_comment();
        }
        if (count == 8 && n == 8 && !memcmp(name, "![CDATA[", 8)) {
            if (keep_attrs) attrs[0] = 0;
            return scan_cdata(name, name_size - 8);
        }
    }
}

// A tag, a CDATA section or a text comes back in buf, and the kind tells which. For a text attrs
// is not written at all, so it still holds whatever an earlier call left there.
int XML_PARSER::get_aux(char* buf, int len, char* attrs, int attrs_size) {
    if (len <= 0) return XML_ITEM_OVERFLOW;
    for (;;) {
        int c = source->read_char();
        while (xml_space(c)) c = source->read_char();
        if (ends_input(c)) {
            buf[0] = 0;
            return XML_ITEM_EOF;
        }
        if (c == '<') {
            int kind = scan_tag(buf, len, attrs, attrs_size);
            // Back to the outer loop, which skips white space again: a comment in front of a text
            // vanishes without a trace.
            if (kind == XML_ITEM_COMMENT) continue;
            if (kind == XML_ITEM_TAG || kind == XML_ITEM_CDATA) strip_whitespace(buf);
            return kind;
        }
        int n = 0;
        for (;;) {
            // Tested before storing, so a text of exactly len - 1 characters still fits: with len
            // 4, "abc<" is returned as the text abc.
            if (n >= len - 1) {
                buf[n] = 0;
                return XML_ITEM_OVERFLOW;
            }
            buf[n++] = (char)c;
            c = source->read_char();
            if (ends_input(c)) {
                // A text that no '<' follows is discarded, since an element's text has to be
                // closed by a tag.
                buf[0] = 0;
                return XML_ITEM_EOF;
            }
            if (c == '<') {
                // The '<' goes back to the stream because the next call needs it to recognise the
                // tag.
                source->_ungetc(c);
                buf[n] = 0;
                strip_whitespace(buf);
                return XML_ITEM_TEXT;
            }
        }
    }
}

bool XML_PARSER::parse_start(const char* name) {
    char buf[256];
    int kind = get_aux(buf, sizeof(buf), nullptr, 0);
    // One XML declaration may come before the root tag. Its version and encoding were dropped as
    // attributes, so the name alone is left to test.
    if (kind == XML_ITEM_TAG && strstr(buf, "?xml")) {
        kind = get_aux(buf, sizeof(buf), nullptr, 0);
    }
    return kind == XML_ITEM_TAG && !strcmp(buf, name);
}

bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    if (is_empty_element(current_tag, name)) {
        if (len > 0) buf[0] = 0;
        return true;
    }
    // Nothing has been read yet at this point, so the caller can go on to try another name on the
    // same tag.
    if (strcmp(current_tag, name)) return false;
    return parse_str_aux(name, buf, len);
}

bool XML_PARSER::parse_str_aux(const char* name, char* buf, int len) {
    int kind = get_aux(buf, len, nullptr, 0);
    if (kind == XML_ITEM_EOF || kind == XML_ITEM_OVERFLOW) return false;
    if (kind == XML_ITEM_TAG) {
        if (is_end_tag(buf, name)) {
            buf[0] = 0;
            return true;
        }
        return false;
    }
    char tag[256];
    int kind2 = get_aux(tag, sizeof(tag), nullptr, 0);
    if (kind2 == XML_ITEM_EOF || kind2 == XML_ITEM_OVERFLOW) return false;
    current_is_tag = kind2 == XML_ITEM_TAG;
    if (!current_is_tag || !is_end_tag(tag, name)) return false;
    // Entities are decoded in plain text only; CDATA is literal, so &lt; in it stays four
    // characters. An element that mixes text and CDATA has failed above, because its second item
    // is not the end tag.
    if (kind == XML_ITEM_TEXT) xml_unescape(buf);
    return true;
}

bool XML_PARSER::parse_string(const char* name, std::string& s) {
    const int size = 262144;
    std::unique_ptr<char[]> buf(new char[size]);
    // The result goes through a scratch buffer, so s keeps its old value when the element does not
    // match or is malformed.
    if (!parse_str(name, buf.get(), size)) return false;
    s = buf.get();
    return true;
}

namespace {

// Converts the whole of text with conv; false on a range error or when the
// conversion stops before the end of the text.
template <typename T, typename CONV>
bool convert_number(const char* text, T& out, CONV conv) {
    char* end = nullptr;
    // The strto functions set errno on an error but do not reset it, so an old value would look
    // like a range error here.
    errno = 0;
    out = conv(text, &end);
    return errno == 0 && end && *end == 0;
}

}  // namespace

// Shared body of the number readers: <name>TEXT</name> with TEXT converted by
// conv; <name></name> gives 0; <name/> does not match.
template <typename T, typename CONV>
static bool parse_number(XML_PARSER& p, const char* name, T& v, CONV conv) {
    if (strcmp(p.current_tag, name)) return false;
    char buf[256];
    int kind = p.get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind == XML_ITEM_EOF || kind == XML_ITEM_OVERFLOW) return false;
    if (kind == XML_ITEM_TAG) {
        p.current_is_tag = true;
        if (!is_end_tag(buf, name)) return false;
        v = 0;
        return true;
    }
    p.current_is_tag = false;
    T value;
    // The conversion must come before the next get_aux, which reuses buf for the end tag. v is set
    // last of all, so a missing end tag or a bad number leaves the caller's value alone.
    if (!convert_number(buf, value, conv)) return false;
    kind = p.get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind == XML_ITEM_EOF || kind == XML_ITEM_OVERFLOW) return false;
    p.current_is_tag = kind == XML_ITEM_TAG;
    if (!p.current_is_tag || !is_end_tag(buf, name)) return false;
    v = value;
    return true;
}

bool XML_PARSER::parse_int(const char* name, int& v) {
    // strtol gives a long; a value that does not fit an int is out of range
    // as well, as it is where long and int have the same width.
    return parse_number(*this, name, v, [](const char* s, char** end) -> int {
        // Base 0 follows the C prefixes: 0x10 is 16 and 010 is 8, while 08 stops at the 8 and is
        // refused by convert_number.
        long x = strtol(s, end, 0);
        // Where long has 64 bits, 3000000000 converts without an error; setting errno here makes
        // convert_number refuse it all the same.
        if (x > INT_MAX || x < INT_MIN) {
            errno = ERANGE;
            return 0;
        }
        return (int)x;
    });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& v) {
    return parse_number(*this, name, v,
                        [](const char* s, char** end) { return strtoul(s, end, 0); });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& v) {
    return parse_number(*this, name, v,
                        [](const char* s, char** end) { return strtoull(s, end, 0); });
}

bool XML_PARSER::parse_double(const char* name, double& v) {
    return parse_number(*this, name, v,
                        [](const char* s, char** end) { return strtod(s, end); });
}

bool XML_PARSER::parse_double_in(const char* name, double& v, double lo, double hi, bool& rejected) {
    double value = v;
    if (!parse_double(name, value)) return false;
    if (std::isfinite(value) && value >= lo && value <= hi) {
        v = value;
    } else {
        // The result is still true, because the element was recognised and consumed and the caller
        // must not try other names on it. An empty element counts as 0 and is checked too, so it
        // is rejected when lo is 1.
        rejected = true;
    }
    return true;
}

bool XML_PARSER::parse_bool(const char* name, bool& b) {
    if (is_empty_element(current_tag, name)) {
        b = true;
        return true;
    }
    if (strcmp(current_tag, name)) return false;
    char buf[256];
    int kind = get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind == XML_ITEM_EOF || kind == XML_ITEM_OVERFLOW) return false;
    if (kind == XML_ITEM_TAG) {
        // <name></name>: the end tag is consumed and no value produced.
        current_is_tag = true;
        return false;
    }
    current_is_tag = false;
    char* end = nullptr;
    long value = strtol(buf, &end, 0);
    // The whole text has to be a number: "true" leaves end at the t and is refused.
    if (*end) return false;
    kind = get_aux(buf, sizeof(buf), nullptr, 0);
    if (kind == XML_ITEM_EOF || kind == XML_ITEM_OVERFLOW) return false;
    current_is_tag = kind == XML_ITEM_TAG;
    if (!current_is_tag || !is_end_tag(buf, name)) return false;
    b = value != 0;
    return true;
}

// Nested elements are skipped with an explicit stack of open names rather
// than by recursion, so deep nesting cannot exhaust the call stack.
void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (verbose) {
        fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag, where);
    }
    // A slash marks an empty element or an end tag, and neither has contents to skip.
    if (strchr(tag, '/')) return;
    std::string names = tag;         // open element names, NUL-separated
    std::vector<size_t> starts{0};   // where each open name begins in names
    char buf[256];
    for (;;) {
        int c = source->read_char();
        if (c == EOF) return;
        if (c != '<') continue;
        int kind = scan_tag(buf, sizeof(buf));
        if (kind == XML_ITEM_EOF) return;
        // Comments, CDATA sections and tags too long for buf do not change the nesting.
        if (kind != XML_ITEM_TAG) continue;
        const char* open = names.c_str() + starts.back();
        if (is_end_tag(buf, open)) {
            // Example for tag a: after <b>, names is a, NUL, b and starts is 0, 2. </b> cuts names
            // to 2 - 1 = 1 character and leaves 0 in starts; </a> then empties starts and ends the
            // skip.
            names.resize(starts.back() ? starts.back() - 1 : 0);
            starts.pop_back();
            if (starts.empty()) return;
        } else if (!strchr(buf, '/')) {
            starts.push_back(names.size() + 1);
            names.push_back('\0');
            names += buf;
        }
    }
}

int XML_PARSER::copy_element(std::string& out) {
    size_t tag_len = strlen(current_tag);
    if (tag_len && current_tag[tag_len - 1] == '/') {
        out = std::string("<") + current_tag + ">";
        return 0;
    }
    // What is left with a slash is an end tag or a malformed name, which opens no element.
    if (strchr(current_tag, '/')) return ERR_XML_PARSE;
    std::string end_tag = std::string("</") + current_tag + ">";
    char buf[1024];
    size_t n = 0;
    // At most 1,023 characters, end tag included, are read.
    while (n < sizeof(buf) - 1) {
        int c = source->read_char();
        if (ends_input(c)) return ERR_XML_PARSE;
        buf[n++] = (char)c;
        // The end is looked for in the raw characters, so nested tags, comments and entities are
        // copied as they stand. The first matching end tag closes the copy, and out changes only
        // on success.
        if (n >= end_tag.size() &&
            !memcmp(buf + n - end_tag.size(), end_tag.data(), end_tag.size())) {
            buf[n - end_tag.size()] = 0;
            strip_whitespace(buf);
            out = std::string("<") + current_tag + ">" + buf + end_tag;
            return 0;
        }
    }
    return ERR_XML_PARSE;
}
