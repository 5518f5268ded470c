// Small helpers of the benchmarks that drive the real binaries: the machine's
// own monotonic time (not the product's scaled clock), a sleep that outlasts
// signals, and whole-file reads and writes.
#ifndef LARKSPINDLE_BENCH_FILES_H
#define LARKSPINDLE_BENCH_FILES_H

#include <time.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

inline double real_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

inline void sleep_real(double s) {
    if (s <= 0) return;
    struct timespec ts;
    ts.tv_sec = (time_t)s;
    ts.tv_nsec = (long)((s - (double)ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

}  // namespace bench

#endif
