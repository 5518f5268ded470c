// Small helpers for the system-service tests: a private temporary
// directory, a fake clock for the time seam, and a scoped time scale.
#ifndef LARKSPINDLE_TESTS_SYS_SUPPORT_H
#define LARKSPINDLE_TESTS_SYS_SUPPORT_H

#ifdef _WIN32
#include <windows.h>
#else
#include <ftw.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>

#include "platform_win.h"
#include "win_remove_tree.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util.h"

namespace sys_test {

#ifdef _WIN32
// A fresh directory under %TEMP%, named with a non-ASCII letter as a
// volunteer's profile may be, removed with everything below it (links
// themselves, never what they name) on destruction. Paths in UTF-8.
class TempDir {
public:
    TempDir() {
        wchar_t tmp[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
        static unsigned counter = 0;
        // A fresh name, as mkdtemp gives: process ids come again (soon,
        // under Wine), and a run that was stopped leaves its directories.
        for (int tries = 0; tries < 100 && path_.empty(); tries++) {
            std::wstring dir = std::wstring(tmp, n) + L"korva_sys_Jos\u00e9_" +
                               std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(GetTickCount()) + L"_" +
                               std::to_wstring(counter++);
            if (CreateDirectoryW(dir.c_str(), nullptr)) path_ = utf8(dir);
        }
    }
    ~TempDir() {
        if (!path_.empty()) win_remove_tree(win_long_path(path_));
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

    static std::wstring wide(const std::string& s) {
        int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
        std::wstring w((size_t)n, L'\0');
        MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), &w[0], n);
        for (wchar_t& c : w) {
            if (c == L'/') c = L'\\';
        }
        return w;
    }
    static std::string utf8(const std::wstring& w) {
        int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), nullptr, 0, nullptr, nullptr);
        std::string s((size_t)n, '\0');
        WideCharToMultiByte(CP_UTF8, 0, w.data(), (int)w.size(), &s[0], n, nullptr, nullptr);
        return s;
    }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& data) {
    FILE* f = _wfopen(win_long_path(path).c_str(), L"wb");
    if (!f) return;
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

inline std::string read_file(const std::string& path) {
    FILE* f = _wfopen(win_long_path(path).c_str(), L"rb");
    if (!f) return std::string();
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}
#else
// mkdtemp'd directory, removed with everything below it on destruction.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korva_sys_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        if (path_.empty()) return;
        // Give back permissions a test may have taken away, then remove all.
        nftw(path_.c_str(), &TempDir::open_up, 16, FTW_PHYS);
        nftw(path_.c_str(), &TempDir::remove_one, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    static int open_up(const char* p, const struct stat* sb, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DNR) chmod(p, (sb->st_mode & 07777) | 0700);
        return 0;
    }
    static int remove_one(const char* p, const struct stat*, int, struct FTW*) {
        remove(p);
        return 0;
    }
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

#endif

#ifndef _WIN32
inline unsigned mode_of(const std::string& path) {
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0) return 0xFFFFFFFFu;
    return sb.st_mode & 07777;
}
#endif

// A clock that only moves when the product sleeps; every primitive sleep
// is recorded. `advance_fraction` < 1 makes each sleep end early, as if
// interrupted by a signal.
struct FakeClock {
    static double now;
    static std::vector<double> sleeps;
    static double advance_fraction;
    static double now_fn() { return now; }
    static void sleep_fn(double s) {
        sleeps.push_back(s);
        now += s * advance_fraction;
    }
};
inline double FakeClock::now = 0;
inline std::vector<double> FakeClock::sleeps;
inline double FakeClock::advance_fraction = 1.0;

// Installs the fake clock for one scope.
class ScopedFakeClock {
public:
    explicit ScopedFakeClock(double start = 1.0e9, double fraction = 1.0) {
        FakeClock::now = start;
        FakeClock::sleeps.clear();
        FakeClock::advance_fraction = fraction;
        korva_set_time_functions(&FakeClock::now_fn, &FakeClock::sleep_fn);
    }
    ~ScopedFakeClock() { korva_set_time_functions(nullptr, nullptr); }
    double total_slept() const {
        double t = 0;
        for (double s : FakeClock::sleeps) t += s;
        return t;
    }
};

// Runs time `scale` times faster for one scope.
class ScopedTimeScale {
public:
    explicit ScopedTimeScale(double scale) { korva_set_time_scale(scale); }
    ~ScopedTimeScale() { korva_set_time_scale(1.0); }
};

// A directory made for a test (mode 0755 where modes exist); false when
// it could not be.
inline bool make_dir(const std::string& path) {
#ifdef _WIN32
    return CreateDirectoryW(win_long_path(path).c_str(), nullptr) != 0;
#else
    return mkdir(path.c_str(), 0755) == 0;
#endif
}

// Whether a program started by this process would inherit descriptor fd
// (POSIX: no FD_CLOEXEC; Windows: the handle's inherit flag).
inline bool fd_inherited(int fd) {
#ifdef _WIN32
    DWORD flags = 0;
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    return h == INVALID_HANDLE_VALUE || !GetHandleInformation(h, &flags) || (flags & HANDLE_FLAG_INHERIT) != 0;
#else
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
#endif
}

// The current directory as the system tells it (UTF-8 on Windows).
inline std::string current_dir() {
#ifdef _WIN32
    wchar_t buf[32768];
    DWORD n = GetCurrentDirectoryW(32768, buf);
    return TempDir::utf8(std::wstring(buf, n));
#else
    char buf[4096];
    return getcwd(buf, sizeof(buf)) ? buf : "";
#endif
}

// Whether this system lets a test plant the links and FIFOs of the
// file-rule cases: not Windows under Wine, where no link can be made that
// a program sees (tests/windows/test_win_files.cpp plants them on Windows).
#ifdef _WIN32
const bool PLANTS_LINKS_AND_FIFOS = false;
#else
const bool PLANTS_LINKS_AND_FIFOS = true;
#endif

}  // namespace sys_test

#endif
