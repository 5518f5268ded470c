#include "xml_parser.h"

#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdint>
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

// Stores at most `limit` characters. The stored text only ever grows at its
// end, so it first contains "]]>" exactly when a stored '>' completes it.
int XML_PARSER::scan_cdata_to(std::string& out, size_t limit) {
    out.clear();
    for (;;) {
        int c = source->read_char();
        if (ends_input(c)) return XML_ITEM_EOF;
        if (out.size() < limit) {
            out.push_back((char)c);
            size_t n = out.size();
            if (c == '>' && n >= 3 && out[n - 2] == ']' && out[n - 3] == ']') {
                out.resize(n - 3);
                return XML_ITEM_CDATA;
            }
        }
    }
}

int XML_PARSER::scan_tag_to(std::string& name, size_t limit, char* attrs, int attrs_size) {
    name.clear();
    int a = 0, count = 0;
    bool seen_space = false;
    bool keep_attrs = attrs && attrs_size > 0;
    for (;;) {
        int c = source->read_char();
        if (ends_input(c)) {
            if (keep_attrs) attrs[a] = 0;
            return XML_ITEM_EOF;
        }
        count++;
        if (c == '>') {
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
            if (name.size() >= limit) {
                if (keep_attrs) attrs[a] = 0;
                return XML_ITEM_OVERFLOW;
            }
            name.push_back((char)c);
        } else if (keep_attrs && a < attrs_size - 1) {
            attrs[a++] = (char)c;
        }
        if (count == 3 && name == "!--") {
            name.clear();
            if (keep_attrs) attrs[0] = 0;
            return scan_comment();
        }
        if (count == 8 && name == "![CDATA[") {
            if (keep_attrs) attrs[0] = 0;
            // The section's text takes the place of its opening.
            return scan_cdata_to(name, limit - 8);
        }
    }
}

namespace {

void strip_whitespace(std::string& s) {
    // Items hold no NUL (it ends the input), so the C form serves.
    s.resize((size_t)::strip_whitespace(&s[0]));
}

// The item as the fixed-size readers leave it: a C string of at most
// len - 1 characters (the item was read to that limit).
void store_item(const std::string& item, char* buf) {
    memcpy(buf, item.data(), item.size());
    buf[item.size()] = 0;
}

}  // namespace

int XML_PARSER::get_aux_to(std::string& out, size_t limit, char* attrs, int attrs_size) {
    out.clear();
    for (;;) {
        int c = source->read_char();
        while (xml_space(c)) c = source->read_char();
        if (ends_input(c)) return XML_ITEM_EOF;
        if (c == '<') {
            int kind = scan_tag_to(out, limit, attrs, attrs_size);
            if (kind == XML_ITEM_COMMENT) continue;
            if (kind == XML_ITEM_TAG || kind == XML_ITEM_CDATA) strip_whitespace(out);
            return kind;
        }
        for (;;) {
            if (out.size() >= limit) return XML_ITEM_OVERFLOW;
            out.push_back((char)c);
            c = source->read_char();
            if (ends_input(c)) {
                out.clear();
                return XML_ITEM_EOF;
            }
            if (c == '<') {
                source->_ungetc(c);
                strip_whitespace(out);
                return XML_ITEM_TEXT;
            }
        }
    }
}

int XML_PARSER::scan_cdata(char* buf, int len) {
    int kind = scan_cdata_to(item_, len > 0 ? (size_t)len - 1 : 0);
    if (len > 0) store_item(item_, buf);
    return kind;
}

int XML_PARSER::scan_tag(char* name, int name_size, char* attrs, int attrs_size) {
    if (name_size <= 0) return XML_ITEM_OVERFLOW;
    int kind = scan_tag_to(item_, (size_t)name_size - 1, attrs, attrs_size);
    store_item(item_, name);
    return kind;
}

int XML_PARSER::get_aux(char* buf, int len, char* attrs, int attrs_size) {
    if (len <= 0) return XML_ITEM_OVERFLOW;
    int kind = get_aux_to(item_, (size_t)len - 1, attrs, attrs_size);
    store_item(item_, buf);
    return kind;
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
    if (len <= 0) return false;
    std::string value;
    bool found = read_value(name, value, (size_t)len - 1);
    // Unescaping only shortens the text: it still fits.
    store_item(value, buf);
    return found;
}

bool XML_PARSER::read_value(const char* name, std::string& value, size_t limit) {
    int kind = get_aux_to(value, limit, nullptr, 0);
    if (kind == XML_ITEM_EOF || kind == XML_ITEM_OVERFLOW) return false;
    if (kind == XML_ITEM_TAG) {
        if (is_end_tag(value.c_str(), name)) {
            value.clear();
            return true;
        }
        return false;
    }
    char tag[256];
    int kind2 = get_aux(tag, sizeof(tag), nullptr, 0);
    if (kind2 == XML_ITEM_EOF || kind2 == XML_ITEM_OVERFLOW) return false;
    current_is_tag = kind2 == XML_ITEM_TAG;
    if (!current_is_tag || !is_end_tag(tag, name)) return false;
    if (kind == XML_ITEM_TEXT) xml_unescape(value);
    return true;
}

// Read whole, whatever its length: paths among such values may be long.
bool XML_PARSER::parse_string(const char* name, std::string& s) {
    if (is_empty_element(current_tag, name)) {
        s.clear();
        return true;
    }
    if (strcmp(current_tag, name)) return false;
    std::string value;
    if (!read_value(name, value, SIZE_MAX)) return false;
    s = std::move(value);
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
