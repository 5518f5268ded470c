// What the Windows tests share: the helper program, a private directory
// whose name is not ASCII, plain file reads and writes, and one run of a
// command with its output.
#ifndef LARKSPINDLE_WIN_TEST_UTIL_H
#define LARKSPINDLE_WIN_TEST_UTIL_H

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform_win.h"
#include "../support/win_remove_tree.h"

// bin\win_helper.exe beside this test's unit-tests\ directory.
inline std::string win_helper_path() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    std::string self = win_utf8(std::wstring(buf, n));
    std::string dir = self.substr(0, self.find_last_of('\\'));
    return dir.substr(0, dir.find_last_of('\\')) + "\\bin\\win_helper.exe";
}

// A fresh directory under %TEMP%, named with non-ASCII letters as a
// volunteer's profile may be ("José"); removed with everything in it.
class WIN_TEMP_DIR {
public:
    WIN_TEMP_DIR() {
        wchar_t tmp[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
        static unsigned counter = 0;
        path = win_utf8(std::wstring(tmp, n)) + "larkspindle-Jos\xc3\xa9-" +
               std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
        win_mkdir(path);
    }
    ~WIN_TEMP_DIR() { win_remove_tree(win_long_path(path)); }
    std::string operator/(const std::string& name) const { return path + "\\" + name; }
    std::string path;
};

// A file's whole text written or read through the platform layer's opener
// (long and non-ASCII paths); "<none>" when there is no file to read.
inline bool write_plain(const std::string& path, const std::string& text) {
    FILE* f = win_fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

inline std::string read_plain(const std::string& path) {
    std::string out;
    FILE* f = win_fopen(path, "rb");
    if (!f) return "<none>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// A path longer than the old 260-character limit, below dir.
inline std::string long_dir(const WIN_TEMP_DIR& dir) {
    std::string p = dir.path;
    for (int i = 0; i < 6; i++) {
        p += "\\" + std::string(50, (char)('a' + i));
        win_mkdir(p);
    }
    return p;
}

struct WIN_RUN_RESULT {
    int rc = 0;
    WIN_RUN_END end;
    std::string output;
    double seconds = 0;
};

inline WIN_RUN_RESULT win_run_capture(const std::vector<std::string>& argv,
                                      const WIN_RUN_OPTIONS& options = WIN_RUN_OPTIONS()) {
    WIN_RUN_RESULT r;
    double start = platform_monotonic_seconds();
    r.rc = win_run(argv, options, [&r](const char* d, size_t n) { r.output.append(d, n); }, r.end);
    r.seconds = platform_monotonic_seconds() - start;
    return r;
}

#endif
