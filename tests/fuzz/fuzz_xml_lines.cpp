// Drives the line-oriented XML functions with arbitrary text. The input is
// split at 0x01 bytes into: text, tag, replacement, and a name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "miofile.h"
#include "xml_util.h"

// Feeds one fuzz input to the in-memory, in-place, MIOFILE and FILE forms of the XML line
// functions. The bytes are cut into fields, and a missing field gets a default, so plain text
// without separators still runs with a usable tag and name. Each function that edits in place gets
// a fresh copy, so one call's changes can't reach the next. Results are mostly thrown away: apart
// from the two length traps, only a crash or a sanitizer report shows a failure.
static std::string field(const std::vector<std::string>& f, size_t i, const char* dflt) {
    return i < f.size() ? f[i] : std::string(dflt);
}

// A writable copy with room for whatever the function may add.
static std::vector<char> room_for(const std::string& s, size_t extra) {
    // The copy stops at the first NUL of s, as a C string does, and the rest stays zero. The last
    // 1 is for the terminator: 5 characters with extra 0 give 4102 bytes.
    std::vector<char> buf(s.size() + extra + 4096 + 1, 0);
    memcpy(buf.data(), s.c_str(), strlen(s.c_str()) + 1);
    return buf;
}

static FILE* open_text(const std::string& s) {
    // An empty text gets a one-byte stream with nothing written to it, which reads as end of file
    // at once, because a zero-sized buffer may be refused.
    if (s.empty()) return fmemopen(nullptr, 1, "w+");
    return fmemopen(const_cast<char*>(s.data()), s.size(), "rb");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
        size_t p = all.find('\x01', start);
        // The last field runs to the end of the input. An empty input still pushes one empty
        // field, so f[0] below exists.
        f.push_back(all.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    std::string text = f[0];
    std::string tag = field(f, 1, "<a>");
    std::string repl = field(f, 2, "x");
    std::string name = field(f, 3, "a");
    const char* t = text.c_str();
    const char* tg = tag.c_str();
    std::string end_tag = "</" + name + ">";

    char small[16], out[256];
    std::string s;
    bool b;
    parse_str(t, tg, small, sizeof(small));
    parse_str(t, tg, s);
    parse_bool(t, name.c_str(), b);
    parse_attr(t, name.c_str(), small, sizeof(small));
    // With n = 1 there is room for the terminator alone. A length of n or more would mean that the
    // escaped text was not ended within its bound.
    for (int n : {1, 7, 8, 9, (int)sizeof(out)}) {
        xml_escape(t, out, n);
        if (strlen(out) >= (size_t)n) __builtin_trap();
        non_ascii_escape(t, out, n);
    }
    extract_venue(t, name.c_str(), small, sizeof(small));
    extract_venue(t, name.c_str(), out, sizeof(out));

    std::vector<char> u = room_for(text, 0);
    // Unescaping happens inside the buffer, so the result must not be longer than what was there.
    size_t before = strlen(u.data());
    xml_unescape(u.data());
    if (strlen(u.data()) > before) __builtin_trap();
    std::string us = text;
    xml_unescape(us);

    std::vector<char> r = room_for(text, repl.size());
    str_replace(r.data(), tg, repl.c_str());
    std::vector<char> e = room_for(text, repl.size());
    replace_element_contents(e.data(), tg, end_tag.c_str(), repl.c_str());
    std::vector<char> m = room_for(text, 0);
    remove_element(m.data(), tg, end_tag.c_str());

    std::vector<char> lines = room_for(text, 0);
    char* in = lines.data();
    // The loop has no exit but a null result, so it depends on sgets moving in forward through the
    // text.
    while (sgets(small, sizeof(small), in)) {
    }

    {
        MIOFILE mio;
        mio.init_buf_read(t);
        copy_element_contents(mio, end_tag.c_str(), out, sizeof(out));
        mio.init_buf_read(t);
        copy_element_contents(mio, end_tag.c_str(), s);
        char line[256];
        // skip_unrecognized takes a writable line, so the tag is copied here, cut to 255
        // characters if longer.
        snprintf(line, sizeof(line), "%s", tg);
        mio.init_buf_read(t);
        skip_unrecognized(line, mio);
    }
    if (FILE* fp = open_text(text)) {
        copy_element_contents(fp, end_tag.c_str(), out, sizeof(out));
        // The call before has read from the stream; without the rewind the next one would start
        // where that stopped.
        rewind(fp);
        copy_element_contents(fp, end_tag.c_str(), s);
        rewind(fp);
        char* dup = nullptr;
        // The caller owns the copy, and frees it only when the call reports success.
        if (dup_element(fp, name.c_str(), &dup) == 0) free(dup);
        // Its 4 MB starting buffer makes every call costly; take it only
        // where the end tag occurs.
        if (text.find(end_tag) != std::string::npos) {
            rewind(fp);
            dup = nullptr;
            if (dup_element_contents(fp, end_tag.c_str(), &dup) == 0) free(dup);
        }
        fclose(fp);
    }
    return 0;
}
