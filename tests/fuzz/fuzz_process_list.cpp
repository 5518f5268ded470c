// The process-table readers take text from another program (ps) and from
// /proc files whose command names any user can choose.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform.h"

// Stays empty until the private directory exists; later inputs reuse it.
static std::string dir;

// Runs at exit. rmdir removes only empty directories, so the order is file, process directory,
// then top.
static void remove_proc_dir() {
    unlink((dir + "/4242/stat").c_str());
    rmdir((dir + "/4242").c_str());
    rmdir(dir.c_str());
}

static std::string proc_dir() {
    if (dir.empty()) {
        char tmpl[] = "/tmp/korva_fuzz_proc_XXXXXX";
        // On failure dir is still empty, which the caller takes as a reason to skip the input.
        if (!mkdtemp(tmpl)) return dir;
        dir = tmpl;
        mkdir((dir + "/4242").c_str(), 0755);
        atexit(remove_proc_dir);
    }
    return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<PLATFORM_PROCESS> out;
    // The lowest bit of the first byte picks the reader: odd for ps output, even for a /proc tree.
    // The remaining bytes are the file's content.
    if (data[0] & 1) {
        FILE* f = tmpfile();
        if (!f) return 0;
        fwrite(data + 1, 1, size - 1, f);
        rewind(f);
        parse_ps_process_list(f, out);
        fclose(f);
    } else {
        std::string d = proc_dir();
        if (d.empty()) return 0;
        FILE* f = fopen((d + "/4242/stat").c_str(), "wb");
        if (!f) return 0;
        fwrite(data + 1, 1, size - 1, f);
        fclose(f);
        read_proc_process_list(d.c_str(), out);
    }
    for (const PLATFORM_PROCESS& p : out) {
        // Command names must stay within 255 bytes whichever reader ran; abort() makes the fuzzer
        // report a longer one as a crash.
        if (p.command.size() > 255) abort();
    }
    return 0;
}
