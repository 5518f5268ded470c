// What the Windows tests share: the helper program, a private directory
// whose name is not ASCII, and one run of a command with its output.
#ifndef LARKSPINDLE_WIN_TEST_UTIL_H
#define LARKSPINDLE_WIN_TEST_UTIL_H

#include <windows.h>

#include <string>
#include <vector>

#include "platform_win.h"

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
    ~WIN_TEMP_DIR() { remove_tree(win_long_path(path)); }
    std::string operator/(const std::string& name) const { return path + "\\" + name; }
    std::string path;

private:
    static void remove_tree(const std::wstring& dir) {
        WIN32_FIND_DATAW d;
        HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &d);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = d.cFileName;
                if (name == L"." || name == L"..") continue;
                std::wstring p = dir + L"\\" + name;
                if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    remove_tree(p);
                } else {
                    SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
                    DeleteFileW(p.c_str());
                }
            } while (FindNextFileW(h, &d));
            FindClose(h);
        }
        RemoveDirectoryW(dir.c_str());
    }
};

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
