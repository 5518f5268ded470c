#include "util.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "filesys.h"
#include "platform.h"
#include "status_text.h"

// ---- time source ---------------------------------------------------------

namespace {

std::atomic<KORVA_NOW_FN> g_now_fn{nullptr};
std::atomic<KORVA_SLEEP_FN> g_sleep_fn{nullptr};
std::atomic<double> g_wall_shift{0.0};

// The scaled clocks: both advance `scale` seconds per second of the real
// monotonic clock from their anchors, so that a wall clock set meanwhile
// moves neither. Once scaled, the monotonic clock stays continuous for the
// life of the process (a thread asleep on it must not wait for the
// difference when the scale returns to 1), while the wall clock returns to
// the real one (times compare with file times again).
// Readers must not lock (the clocks may be read in a signal handler that
// interrupted a reader), so every setting goes into a fresh slot of a ring
// and is then published by index; -1 is the real clocks.
struct TimeScale {
    double scale;
    double anchor_real_mono;  // real monotonic clock at the setting
    double anchor_mono;       // monotonic clock of the program at the setting
    double anchor_wall;       // wall clock of the program at the setting
    bool real_wall;           // the wall clock is the real one (scale 1)
};
// A slot is written again only at the 64th scaled setting after its own, which gives a reader that
// has loaded an index ample time to copy the slot.
const int SCALE_SLOTS = 64;
TimeScale g_scales[SCALE_SLOTS];
std::atomic<int> g_scale_index{-1};
std::mutex g_scale_writer;  // orders the (rare) writers only

bool current_scale(TimeScale& out) {
    // Pairs with the release store in korva_set_time_scale: whoever sees an index also sees the
    // finished slot behind it.
    int i = g_scale_index.load(std::memory_order_acquire);
    if (i < 0) return false;
    out = g_scales[i];
    return true;
}

double scaled_since(const TimeScale& s, double real_mono) {
    return (real_mono - s.anchor_real_mono) * s.scale;
}

// The program's clocks without the seam's functions and without the wall
// clock's shift.
double unshifted_wall(double real_mono) {
    TimeScale s;
    if (current_scale(s) && !s.real_wall) return s.anchor_wall + scaled_since(s, real_mono);
    return korva_real_now();
}

double unreplaced_monotonic(double real_mono) {
    TimeScale s;
    if (current_scale(s)) return s.anchor_mono + scaled_since(s, real_mono);
    return real_mono;
}

}  // namespace

double korva_real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

void korva_real_sleep(double seconds) {
    // One system sleep; an interruption just ends it early (callers loop).
    if (!(seconds > 0)) {
        // Zero, negative and NaN arguments all end up here, since the negated test is true for NaN
        // as well.
        struct timespec ts = {0, 0};
        nanosleep(&ts, nullptr);
        return;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep rejts nanoseconds outside 0 to 999999999, so a rounding error at either end is
    // pulled back into range.
    if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
    if (ts.tv_nsec < 0) ts.tv_nsec = 0;
    nanosleep(&ts, nullptr);
}

double korva_real_span(double seconds) {
    TimeScale s;
    if (current_scale(s) && s.scale != 1.0) return seconds / s.scale;
    return seconds;
}

void korva_set_time_functions(KORVA_NOW_FN now, KORVA_SLEEP_FN sleep) {
    g_now_fn.store(now);
    g_sleep_fn.store(sleep);
}

void korva_set_wall_clock_shift(double seconds) {
    if (!std::isfinite(seconds)) seconds = 0;
    g_wall_shift.store(seconds);
}

double korva_get_wall_clock_shift() { return g_wall_shift.load(); }

void korva_set_time_scale(double scale) {
    if (!(scale > 0) || !std::isfinite(scale)) scale = 1.0;
    std::lock_guard<std::mutex> guard(g_scale_writer);
    TimeScale old;
    bool scaled = current_scale(old);
    if (scale == 1.0 && !scaled) return;
    double real_mono = platform_monotonic_seconds();
    TimeScale next_scale{scale, real_mono, unreplaced_monotonic(real_mono), unshifted_wall(real_mono),
                         scale == 1.0};
    static int next = 0;
    next = (next + 1) % SCALE_SLOTS;
    g_scales[next] = next_scale;
    g_scale_index.store(next, std::memory_order_release);
}

double korva_get_time_scale() {
    TimeScale s;
    return current_scale(s) ? s.scale : 1.0;
}

static void primitive_sleep(double seconds) {
    KORVA_SLEEP_FN fn = g_sleep_fn.load();
    if (fn) {
        fn(seconds);
        return;
    }
    korva_real_sleep(korva_real_span(seconds));
}

// ---- time ----------------------------------------------------------------

double dtime() {
    double shift = g_wall_shift.load(std::memory_order_relaxed);
    KORVA_NOW_FN fn = g_now_fn.load();
    if (fn) return fn() + shift;
    return unshifted_wall(platform_monotonic_seconds()) + shift;
}

double monotonic_time() {
    KORVA_NOW_FN fn = g_now_fn.load();
    if (fn) return fn();
    return unreplaced_monotonic(platform_monotonic_seconds());
}

double dday() {
    double now = dtime();
    // Unix time counts 86400 seconds to each day, so multiples of it are midnights UTC: 200000
    // gives 200000 - 27200 = 172800.
    return now - fmod(now, 86400.0);
}

void korva_sleep(double seconds) {
    // On the monotonic clock: a wall clock set back during the sleep must
    // not make it longer, nor one set forward end it early.
    double end = monotonic_time() + seconds - 0.01;
    double r = seconds;
    for (;;) {
        if (r >= 1) {
            primitive_sleep(std::floor(r));
        } else {
            double usec = std::fmod(std::floor(r * 1e6), 1e6);
            if (!(usec > 0)) usec = 0;
            // Under a microsecond left: sleep one, so that a clock that only
            // moves with sleeps still gets past the end.
            if (usec == 0 && r > 0) usec = 1;
            primitive_sleep(usec / 1e6);
        }
        r = end - monotonic_time();
        if (!(r > 0)) break;
    }
}

int korva_calling_thread_cpu_time(double& t) {
    double cpu = platform_self_cpu_seconds();
    if (cpu < 0) return ERR_GETRUSAGE;
    t = cpu;
    return 0;
}

double linux_cpu_time(int pid) {
    const char* proc = platform_proc_dir();
    if (!proc) return 0;
    char path[64];
    snprintf(path, sizeof(path), "%s/%d/stat", proc, pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name (field 2) is in parentheses and may hold spaces or
    // parentheses itself; the fields after it start past the last ')'.
    char* p = strrchr(buf, ')');
    if (!p) return 0;
    p++;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int field = 3; field <= 13; field++) {
        while (*p == ' ') p++;
        if (!*p) return 0;
        while (*p && *p != ' ') p++;
    }
    unsigned long utime = 0, stime = 0;
    if (sscanf(p, "%lu %lu", &utime, &stime) != 2) return 0;
    return (static_cast<double>(utime) + static_cast<double>(stime)) / 100.0;
}

// ---- files ---------------------------------------------------------------

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
    double size_d;
    int retval = file_size(path, size_d);
    if (retval) return retval;
    FILE* f = korva_fopen(path, "rb");
    if (!f) return ERR_FOPEN;
    size_t size = static_cast<size_t>(size_d);
    if (max_len && size > max_len) {
        if (tail) {
            // For the last 300 bytes of a 1000-byte file, reading starts at offset 700.
            if (fseeko(f, static_cast<off_t>(size - max_len), SEEK_SET) != 0) {
                fclose(f);
                return ERR_FOPEN;
            }
        }
        size = max_len;
    }
    buf = static_cast<char*>(malloc(size + 1));
    if (!buf) {
        fclose(f);
        return ERR_MALLOC;
    }
    size_t n = fread(buf, 1, size, f);
    // Terminates at the count really read, which is smaller if the file shrank after its size was
    // taken. An empty file gives an empty string, not an error.
    buf[n] = 0;
    fclose(f);
    return 0;
}

int read_file_string(const char* path, std::string& s, size_t max_len, bool tail) {
    s.clear();
    char* buf = nullptr;
    int retval = read_file_malloc(path, buf, max_len, tail);
    // Nothing is allocated when read_file_malloc fails, so there is nothing to free, and s stays
    // empty.
    if (retval) return retval;
    s = buf;
    free(buf);
    return 0;
}

// ---- processes -----------------------------------------------------------

int run_program(const char* dir, const char* file, int /*argc*/, char* const argv[], double check,
                int& pid) {
    int child = 0;
    int retval = platform_start_program(dir, file, argv, child);
    if (retval) return retval;
    if (check) {
        korva_sleep(3);
        if (platform_program_ended(child)) return -1;
    }
    pid = child;
    return 0;
}

int kill_program(int pid) {
    return platform_kill_program(pid);
}

int get_exit_status(int pid) {
    return platform_wait_program(pid);
}

bool process_exists(int pid) {
    return platform_process_exists(pid);
}

static FILE_LOCK* client_mutex_lock() {
    // Lives until normal exit, which releases the lock with the process.
    static FILE_LOCK lock;
    return &lock;
}

int wait_client_mutex(const char* dir, double timeout) {
    std::string path = std::string(dir) + "/lockfile";
    double start = monotonic_time();
    FILE_LOCK* lock = client_mutex_lock();
    int retval = 0;
    for (;;) {
        retval = lock->lock(path.c_str());
        if (!retval) return 0;
        if (retval == ERR_FCNTL) retval = ERR_ALREADY_RUNNING;
        korva_sleep(1);
        if (monotonic_time() - start > timeout) return retval;
    }
}

void korva_crash() {
    abort();
}

// ---- numbers and lists ---------------------------------------------------

bool korva_is_finite(double x) {
    return std::isfinite(x);
}

void update_average(double now, double work_start_time, double work, double half_life,
                    double& avg, double& avg_time) {
    const double M_LN2_ = 0.6931471805599453;
    // An avg_time of 0 means that there is no average yet.
    if (avg_time) {
        double diff = now - avg_time;
        if (diff < 0) diff = 0;
        double weight = exp(-M_LN2_ * diff / half_life);
        avg *= weight;
        if ((1.0 - weight) > 0.000001) {
            // After one half-life the old average and the new rate weigh the same: with half_life
            // and diff both 86400, avg 10 and work 20 give 5 + 0.5 * 20 = 15.
            avg += (1 - weight) * (work / (diff / 86400));
        } else {
            // For a tiny diff, 1 - weight is close to ln 2 * diff / half_life, so diff cancels out
            // of the formula above. Using that limit avoids dividing by a zero diff.
            avg += M_LN2_ * work * 86400 / half_life;
        }
    } else if (work) {
        // The first average is the plain rate: 2 units in 43200 s make 4 per day. Without work,
        // avg stays as it is and only the time is recorded.
        avg = work / ((now - work_start_time) / 86400);
    }
    avg_time = now;
}

double rand_normal() {
    static bool cached = false;
    static double cached_value = 0;
    if (cached) {
        cached = false;
        return cached_value;
    }
    // A zero draw would make the logarithm infinite; draw again.
    int ra;
    do {
        ra = rand();
    } while (ra == 0);
    // RAND_MAX: 2^31-1 on Linux and macOS, 32767 on Windows.
    double a = static_cast<double>(ra) / static_cast<double>(RAND_MAX);
    double b = static_cast<double>(rand()) / static_cast<double>(RAND_MAX);
    double r = sqrt(-2 * log(a));
    double angle = b * 6.2831852;
    cached_value = r * sin(angle);
    cached = true;
    return r * cos(angle);
}

void push_unique(const std::string& s, std::vector<std::string>& v) {
    for (const std::string& x : v) {
        if (x == s) return;
    }
    v.push_back(s);
}
