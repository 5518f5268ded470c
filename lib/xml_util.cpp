#include "xml_util.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "status_text.h"

namespace {

// Copies at most max characters of [p, p + n) to out and NUL-terminates.
void copy_bounded(char* out, const char* p, size_t n, size_t max) {
    if (n > max) n = max;
    memcpy(out, p, n);
    out[n] = 0;
}

// The part of a text carried over by str_replace and
// replace_element_contents: at most this many characters survive.
const size_t CARRY_MAX = 4095;

}  // namespace

namespace {
// The text between the '>' closing tag's first occurrence in line and the
// next '<': [*begin, *end). False when the line holds no such value.
bool value_span(const char* line, const char* tag, const char*& begin, const char*& end) {
    const char* p = strstr(line, tag);
    if (!p) return false;
    p = strchr(p, '>');
    if (!p) return false;
    p++;
    const char* q = strchr(p, '<');
    if (!q) return false;
    begin = p;
    end = q;
    return true;
}
}  // namespace

bool parse_str(const char* line, const char* tag, char* out, int out_size) {
    if (out_size <= 0) return false;
    const char *p, *q;
    if (!value_span(line, tag, p, q)) return false;
    copy_bounded(out, p, (size_t)(q - p), (size_t)out_size - 1);
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

// Whole, whatever its length: link files name paths.
bool parse_str(const char* line, const char* tag, std::string& out) {
    const char *p, *q;
    if (!value_span(line, tag, p, q)) return false;
    std::string value(p, (size_t)(q - p));
    value.resize((size_t)strip_whitespace(&value[0]));
    xml_unescape(value);
    out = value;
    return true;
}

bool parse_bool(const char* line, const char* name, bool& b) {
    // A cheap test that spares most lines the building of the search strings below.
    if (!strstr(line, name)) return false;
    std::string n(name);
    if (strstr(line, ("<" + n + "/>").c_str()) || strstr(line, ("<" + n + " />").c_str())) {
        b = true;
        return true;
    }
    std::string start = "<" + n + ">";
    const char* p = strstr(line, start.c_str());
    if (!p) return false;
    p += start.size();
    char* end = nullptr;
    errno = 0;
    long value = strtol(p, &end, 0);
    // No digits, as in <x></x>, is a failure rather than false, and b keeps its value. What
    // follows the number is not examined, so the end tag may be on another line.
    if (end == p || errno) return false;
    b = value != 0;
    return true;
}

void parse_attr(const char* attrs, const char* name, char* out, int out_size) {
    if (out_size <= 0) return;
    // Set first, so a missing name or quote leaves an empty string and not the caller's old text.
    out[0] = 0;
    const char* p = strstr(attrs, name);
    if (!p) return;
    p = strchr(p, '"');
    if (!p) return;
    p++;
    const char* q = strchr(p, '"');
    if (!q) return;
    copy_bounded(out, p, (size_t)(q - p), (size_t)out_size - 1);
}

// Shared loop of xml_escape and non_ascii_escape. After each input byte it
// stops once more than out_size - 8 bytes are written, so a whole entity
// (at most 6 bytes) and the NUL always fit; the check before each write only
// matters for buffers of fewer than 8 bytes.
static void escape_loop(const char* in, char* out, int out_size, bool all) {
    // For example, with out_size 16 the loop goes on while at most 8 bytes are written; 6 more
    // make 14, and the NUL is the 15th.
    if (out_size <= 0) return;
    int written = 0;
    // Read as unsigned, because a plain char may be negative from 128 up and would then miss the
    // test below and print as a negative number.
    for (const unsigned char* p = (const unsigned char*)in; *p; p++) {
        unsigned char c = *p;
        char ent[8];
        const char* add = nullptr;
        int add_len = 0;
        if (c >= 128 || (all && (c == '\t' || c == '\n' || c == '\r'))) {
            add_len = snprintf(ent, sizeof(ent), "&#%d;", c);
            add = ent;
        } else if (all && c == '&') {
            add = "&amp;";
            add_len = 5;
        } else if (all && c == '<') {
            add = "&lt;";
            // In full escaping the control characters below 32, other than tab, line feed and
            // carriage return, reach no branch and are dropped. '>' and the quotes pass through
            // unchanged.
            add_len = 4;
        } else if (!all || c >= 32) {
            ent[0] = (char)c;
            add = ent;
            add_len = 1;
        }
        if (add_len) {
            if (written + add_len > out_size - 1) break;
            memcpy(out + written, add, (size_t)add_len);
            written += add_len;
        }
        if (written > out_size - 8) break;
    }
    out[written] = 0;
}

void xml_escape(const char* in, char* out, int out_size) {
    escape_loop(in, out, out_size, true);
}

void non_ascii_escape(const char* in, char* out, int out_size) {
    escape_loop(in, out, out_size, false);
}

// In place: the write position never passes the read position, so the text
// still to be read is never overwritten and no scratch buffer is needed.
void xml_unescape(char* s) {
    static const struct {
        const char* entity;
        size_t len;
        char c;
    } named[] = {
        {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
    };
    char* in = s;
    char* out = s;
    // Next ';' at or after the read position, found once per stretch so that
    // many references without one cost a single scan.
    const char* semi = nullptr;
    bool no_semi = false;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool done = false;
        // What is written is not looked at again, so &amp;lt; becomes the text &lt; and not a '<'.
        for (const auto& e : named) {
            if (!strncmp(in, e.entity, e.len)) {
                *out++ = e.c;
                in += e.len;
                done = true;
                break;
            }
        }
        if (done) continue;
        // An unknown entity is kept: its '&' is copied and the rest follows as ordinary text.
        if (in[1] != '#') {
            *out++ = *in++;
            continue;
        }
        // Read as atoi would, but without its undefined overflow: the byte
        // is the number's low 8 bits, saturated outside the long range.
        long value = strtol(in + 2, nullptr, 10);
        // For example, &#65; gives A, and so does &#321;, since 321 - 256 is 65.
        char c = (char)(unsigned char)((unsigned long)value & 0xff);
        if (c == 0) break;  // the byte 0 ends the text
        *out++ = c;
        char* after = in + 2;
        // The found ';' is reused as long as it lies ahead of the read position. That holds
        // because writing stays behind reading and leaves the text ahead unchanged.
        if (!no_semi && (!semi || semi < after)) {
            semi = strchr(after, ';');
            if (!semi) no_semi = true;
        }
        if (!no_semi) {
            in = const_cast<char*>(semi) + 1;
        } else {
            while (*after >= '0' && *after <= '9') after++;
            in = after;
        }
    }
    *out = 0;
}

void xml_unescape(std::string& s) {
    std::string copy = s;
    xml_unescape(&copy[0]);
    // Assigned through c_str so that the length shrinks to the new NUL; the copy itself still has
    // its old length.
    s = copy.c_str();
}

namespace {

// A heap text with its length, grown as lines are added.
struct HEAP_TEXT {
    char* p = nullptr;
    size_t len = 0;
    bool append(const char* s, size_t n) {
        char* q = static_cast<char*>(realloc(p, len + n + 1));
        // A failed realloc leaves the old block in place, so p stays valid for the caller to free.
        if (!q) return false;
        p = q;
        memcpy(p + len, s, n);
        len += n;
        p[len] = 0;
        return true;
    }
    bool append(const std::string& s) { return append(s.data(), s.size()); }
};

}  // namespace

bool read_whole_line(FILE* in, std::string& line) {
    line.clear();
    char chunk[512];
    while (fgets(chunk, sizeof(chunk), in)) {
        line += chunk;
        if (!line.empty() && line.back() == '\n') break;
    }
    return !line.empty();
}

int dup_element(FILE* in, const char* name, char** out) {
    std::string start = std::string("<") + name + ">\n";
    std::string end = std::string("</") + name + ">";
    HEAP_TEXT text;
    if (!text.append(start)) return ERR_MALLOC;
    // Whole lines: an end tag is found wherever it falls on a long one.
    std::string whole;
    while (read_whole_line(in, whole)) {
        const char* line = whole.c_str();
        if (strstr(line, end.c_str())) {
            if (!text.append(end + "\n")) {
                free(text.p);
                return ERR_MALLOC;
            }
            *out = text.p;
            return 0;
        }
        if (!text.append(whole)) {
            free(text.p);
            return ERR_MALLOC;
        }
    }
    free(text.p);
    return ERR_XML_PARSE;
}

int strcatdup(char*& p, char* s) {
    size_t old_len = p ? strlen(p) : 0;
    size_t add = strlen(s);
    // s must not point into p, since realloc may move the block. On failure p is unchanged and
    // still belongs to the caller; a null p counts as an empty text.
    char* q = static_cast<char*>(realloc(p, old_len + add + 1));
    if (!q) return ERR_MALLOC;
    memcpy(q + old_len, s, add + 1);
    p = q;
    return 0;
}

int dup_element_contents(FILE* in, const char* end_tag, char** out) {
    size_t size = 4000000;
    char* buf = static_cast<char*>(malloc(size));
    if (!buf) return ERR_XML_PARSE;
    size_t len = 0;
    buf[0] = 0;
    char line[256];
    while (fgets(line, sizeof(line), in)) {
        if (strstr(line, end_tag)) {
            // The result is a copy of the exact size, so the caller does not hold on to the large
            // working buffer.
            char* copy = static_cast<char*>(malloc(len + 1));
            if (!copy) {
                free(buf);
                return ERR_MALLOC;
            }
            memcpy(copy, buf, len + 1);
            free(buf);
            *out = copy;
            return 0;
        }
        size_t n = strlen(line);
        // A loop keeps the rule that the text, the new line and the NUL fit before they are
        // copied. The first doubling gives 8,000,000 bytes.
        while (len + n + 1 > size) {
            char* bigger = static_cast<char*>(realloc(buf, size * 2));
            if (!bigger) {
                free(buf);
                return ERR_XML_PARSE;
            }
            buf = bigger;
            size *= 2;
        }
        memcpy(buf + len, line, n + 1);
        len += n;
    }
    free(buf);
    return ERR_XML_PARSE;
}

int copy_element_contents(FILE* in, const char* end_tag, char* out, int out_size) {
    if (out_size <= 0) return ERR_XML_PARSE;
    char line[256];
    int room = out_size;
    size_t used = 0;
    bool dropped = false;
    out[0] = 0;
    while (fgets(line, sizeof(line), in)) {
        if (strstr(line, end_tag)) return dropped ? ERR_XML_PARSE : 0;
        int n = (int)strlen(line);
        // With out_size 10 a first line of 8 characters is stored and one of 9 is dropped. Reading
        // goes on after a drop so that the stream still ends up behind the element, and the loss
        // is reported there.
        if (n >= room - 1) {
            dropped = true;
            continue;
        }
        memcpy(out + used, line, (size_t)n + 1);
        used += (size_t)n;
        room -= n;
    }
    return ERR_XML_PARSE;
}

int copy_element_contents(FILE* in, const char* end_tag, std::string& out) {
    size_t n = strlen(end_tag);
    out.clear();
    int c;
    while ((c = fgetc(in)) != EOF) {
        out += (char)c;
        // The size test keeps the subtraction from wrapping below zero. Working by character
        // leaves the stream right behind the end tag, even in the middle of a line.
        if (out.size() >= n && !memcmp(out.data() + out.size() - n, end_tag, n)) {
            out.resize(out.size() - n);
            return 0;
        }
    }
    return ERR_XML_PARSE;
}

int copy_stream(FILE* in, FILE* out) {
    char buf[1024];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), in);
        if (n && fwrite(buf, 1, n, out) != n) return ERR_FWRITE;
        // A short read ends the copy. A file of exactly 1,024 bytes takes a second round that
        // reads 0 and writes nothing.
        if (n < sizeof(buf)) return 0;
    }
}

// With <a> and </a> as the marks and 345 as text, <a>12</a> becomes <a>345</a>: both tags stay.
// buf must have room for the longer result.
void replace_element_contents(char* buf, const char* start, const char* end, const char* text) {
    char* p = strstr(buf, start);
    if (!p) return;
    p += strlen(start);
    char* q = strstr(p, end);
    if (!q) return;
    // The tail is carried over through a bounded copy: at most CARRY_MAX
    // characters of it survive, and nothing is written past the carry buffer.
    char carry[CARRY_MAX + 1];
    // The tail has to be saved first, because a longer text would overwrite it.
    copy_bounded(carry, q, strlen(q), CARRY_MAX);
    size_t tlen = strlen(text);
    memmove(p, text, tlen);
    memcpy(p + tlen, carry, strlen(carry) + 1);
}

bool remove_element(char* buf, const char* start, const char* end) {
    char* p = strstr(buf, start);
    if (!p) return false;
    // Searched behind the start tag, so an end tag that stands earlier in the text is not taken.
    // Both tags go together with the contents.
    char* q = strstr(p + strlen(start), end);
    if (!q) return false;
    strcpy_overlap(p, q + strlen(end));
    return true;
}

// Replaces the first occurrence only. s must have room for the difference in length.
bool str_replace(char* s, const char* old, const char* text) {
    char* p = strstr(s, old);
    if (!p) return false;
    const char* rest = p + strlen(old);
    char carry[CARRY_MAX + 1];
    copy_bounded(carry, rest, strlen(rest), CARRY_MAX);
    size_t tlen = strlen(text);
    memmove(p, text, tlen);
    memcpy(p + tlen, carry, strlen(carry) + 1);
    return true;
}

// Takes the contents of the named venue or, if there is none, everything outside venue elements.
// From A<venue name="x">B</venue>C it gives B for x and AC for y.
void extract_venue(const char* in, const char* venue, char* out, int out_size) {
    if (out_size <= 0) return;
    size_t max = (size_t)out_size - 1;
    std::string vtag = std::string("<venue name=\"") + venue + "\">";
    const char* p = strstr(in, vtag.c_str());
    if (p) {
        p += vtag.size();
        const char* q = strstr(p, "</venue");
        copy_bounded(out, p, q ? (size_t)(q - p) : strlen(p), max);
        return;
    }
    size_t used = 0;
    out[0] = 0;
    const char* q = in;
    for (;;) {
        const char* v = strstr(q, "<venue");
        size_t n = v ? (size_t)(v - q) : strlen(q);
        // used never exceeds max, so the subtraction cannot wrap and the NUL has its byte.
        if (n > max - used) n = max - used;
        memcpy(out + used, q, n);
        used += n;
        out[used] = 0;
        if (!v || used == max) return;
        const char* e = strstr(v, "</venue>");
        if (!e) return;  // unterminated: the copy ends at its start
        q = e + strlen("</venue>");
    }
}

char* sgets(char* buf, int size, char*& in) {
    char* nl = strchr(in, '\n');
    // A last piece without a newline is not returned. A line too long for buf is cut, but in still
    // moves past all of it.
    if (!nl || size <= 0) return nullptr;
    copy_bounded(buf, in, (size_t)(nl - in), (size_t)size - 1);
    in = nl + 1;
    return buf;
}

int skip_unrecognized(char* line, MIOFILE& in) {
    char* p = strchr(line, '<');
    if (!p) return ERR_XML_PARSE;
    // A second '<' means the element is closed on this same line, so there is nothing more to
    // read.
    if (strchr(p + 1, '<')) return 0;
    char* q = strchr(p + 1, '>');
    if (!q) return ERR_XML_PARSE;
    if (q[-1] == '/') return 0;
    *q = 0;
    // The caller's line has just been cut at its '>', which makes p + 1 the bare tag name.
    std::string end_tag = std::string("</") + (p + 1) + ">";
    char buf[256];
    while (in.fgets(buf, sizeof(buf))) {
        if (strstr(buf, end_tag.c_str())) return 0;
    }
    return ERR_XML_PARSE;
}
