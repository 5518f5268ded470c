// Feeds arbitrary bytes to the init-data reader (and through it the
// preferences, host, coprocessor and proxy readers), to the preferences
// reader with a host venue, and to the benchmark reader; then writes what was
// read. None of them may crash, overrun or loop for ever.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_init_data.h"
#include "hostinfo.h"
#include "miofile.h"
#include "prefs.h"
#include "xml_parser.h"

static FILE* sink;

// The readers report stray text on standard error for almost every input.
// Unless told otherwise, ask libFuzzer to close standard error: its own
// output and the sanitizer reports go to a copy it keeps.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    sink = fopen("/dev/null", "w");
    static std::vector<char*> args;
    static char quiet[] = "-close_fd_mask=2";
    for (int i = 0; i < *argc; i++) {
        if (!strncmp((*argv)[i], "-close_fd_mask=", 15)) return 0;
    }
    if (*argc < 1) return 0;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, quiet);
    args.push_back(nullptr);
    *argv = args.data();
    *argc += 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 20) return 0;

    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f) {
        APP_INIT_DATA ai;
        parse_init_data_file(f, ai);
        fclose(f);
        APP_INIT_DATA copy(ai);
        if (sink) write_init_data_file(sink, copy);
    }

    f = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (f) {
        HOST_INFO hi;
        hi.parse_cpu_benchmarks(f);
        fclose(f);
    }

    // The memory adaptor stops at the first NUL, like a text would.
    std::string text(reinterpret_cast<const char*>(data), size);
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    GLOBAL_PREFS gp;
    GLOBAL_PREFS_MASK mask;
    bool found_venue;
    gp.parse(xp, "home", found_venue, mask);
    if (sink) {
        MIOFILE out;
        out.init_file(sink);
        gp.write(out);
        gp.write_subset(out, mask);
    }
    return 0;
}
