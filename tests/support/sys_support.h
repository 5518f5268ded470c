// Small helpers for the system-service tests: a private temporary
// directory, a fake clock for the time seam, and a scoped time scale.
#ifndef LARKSPINDLE_TESTS_SYS_SUPPORT_H
#define LARKSPINDLE_TESTS_SYS_SUPPORT_H

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "util.h"

namespace sys_test {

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

inline unsigned mode_of(const std::string& path) {
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0) return 0xFFFFFFFFu;
    return sb.st_mode & 07777;
}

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

}  // namespace sys_test

#endif
