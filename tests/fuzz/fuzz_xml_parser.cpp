// Runs a record reader over arbitrary bytes: the loop every reader of the
// system uses, with each value reader, skip_unexpected and copy_element.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "miofile.h"
#include "xml_parser.h"

// Reads arbitrary bytes as a stream of records, from a FILE or from memory, and traps if a tag
// name or string value is longer than allowed. The first input byte holds mode bits: 1 picks the
// FILE source, 2 runs parse_start first, and 4 sends the tags that no value reader took to
// copy_element instead of skip_unexpected. The entry point sets up source and parser, then the
// loop pulls tags until next_tag reports the end.
static void read_records(XML_PARSER& xp, unsigned mode) {
    char attrs[256];
    char str[64];
    std::string s;
    if (mode & 2) xp.parse_start("rec");
    while (!xp.next_tag(attrs, sizeof(attrs))) {
        if (strlen(xp.current_tag) > 246) __builtin_trap();
        if (!xp.current_is_tag) continue;
        if (xp.match_tag("/rec")) continue;
        int i;
        unsigned long ul;
        unsigned long long ull;
        double d;
        bool b;
        // The readers are tried in turn and the first to return true ends the round, so a tag
        // reaches the code below only after all have turned it down.
        if (xp.parse_int("i", i)) continue;
        if (xp.parse_ulong("ul", ul)) continue;
        if (xp.parse_ulonglong("ull", ull)) continue;
        if (xp.parse_double("d", d)) continue;
        if (xp.parse_bool("b", b)) continue;
        if (xp.parse_str("s", str, sizeof(str))) {
            if (strlen(str) >= sizeof(str)) __builtin_trap();
            continue;
        }
        if (xp.parse_string("t", s)) continue;
        if (xp.match_tag("c") || (mode & 4)) {
            xp.copy_element(s);
            continue;
        }
        xp.skip_unexpected(xp.current_tag, false, "fuzz");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    unsigned mode = data[0];
    data++;
    size--;
    if (mode & 1) {
        // FILE mode sees NUL bytes and bytes after them.
        FILE* f = fmemopen(const_cast<uint8_t*>(data), size ? size : 1, "rb");
        if (!f) return 0;
        if (!size) fgetc(f);
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        read_records(xp, mode);
        fclose(f);
    } else {
        // The copy adds the terminating NUL that the raw input lacks. The reader gets only a
        // pointer, so here the text ends at its first NUL.
        std::string text(reinterpret_cast<const char*>(data), size);
        MIOFILE mf;
        mf.init_buf_read(text.c_str());
        XML_PARSER xp(&mf);
        read_records(xp, mode);
    }
    return 0;
}
