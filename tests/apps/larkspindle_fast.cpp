// The job driver with a faster clock, for end-to-end tests: the same entry
// as the shipping program after setting the product's time seam.
//   larkspindle_fast --time_scale N [--wall_clock_swing SECONDS PERIOD]
//                    [--wall_clock_set AFTER SHIFT]... [larkspindle arguments...]
// --time_scale: time runs N times faster.
// --wall_clock_swing: a wall clock that someone keeps setting: every PERIOD
// seconds of real time it is set SECONDS back, then SECONDS forward of the
// true time, and so on (jumps of twice SECONDS).
// --wall_clock_set: AFTER seconds of real time after the start the wall
// clock is set to read SHIFT seconds off the true time, and stays so.
// The monotonic clock is left alone, as a real clock change leaves it.
// These arguments are removed before the driver sees its arguments.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "job/run.h"
#include "platform.h"
#include "util.h"

namespace {

double swing_seconds = 0, swing_period = 0;
struct SETTING {
    double after, shift;
};
std::vector<SETTING> settings;  // in the order given

void* set_wall_clock(void*) {
    double start = platform_monotonic_seconds();
    for (const SETTING& s : settings) {
        double wait = s.after - (platform_monotonic_seconds() - start);
        if (wait > 0) korva_real_sleep(wait);
        korva_set_wall_clock_shift(s.shift);
    }
    if (swing_seconds == 0 || !(swing_period > 0)) return nullptr;
    double shift = -swing_seconds;
    for (;;) {
        korva_real_sleep(swing_period);
        korva_set_wall_clock_shift(shift);
        shift = -shift;
    }
}

// Every signal stays with the driver's own threads: the runtime sends its
// alarm to the process and counts on its worker thread taking it.
void start_clock_setter() {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    if (pthread_create(&t, nullptr, set_wall_clock, nullptr) == 0) pthread_detach(t);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    args.push_back(argv[0]);
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--time_scale") && i + 1 < argc) {
            korva_set_time_scale(atof(argv[++i]));
            continue;
        }
        if (!strcmp(argv[i], "--wall_clock_swing") && i + 2 < argc) {
            swing_seconds = atof(argv[++i]);
            swing_period = atof(argv[++i]);
            continue;
        }
        if (!strcmp(argv[i], "--wall_clock_set") && i + 2 < argc) {
            double after = atof(argv[++i]);
            settings.push_back(SETTING{after, atof(argv[++i])});
            continue;
        }
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    if (!settings.empty() || (swing_seconds != 0 && swing_period > 0)) start_clock_setter();
    return larkspindle_main((int)args.size() - 1, args.data());
}
