// The wall and monotonic clocks and sleeping (through one replaceable time source), CPU
// time, whole-file readers, child processes, the client mutex and a few
// numeric helpers.
#ifndef LARKSPINDLE_UTIL_H
#define LARKSPINDLE_UTIL_H

#include <cstddef>
#include <string>
#include <vector>

// ---- time source ---------------------------------------------------------
// The program has two clocks: the wall clock (dtime: dates and time stamps
// only) and the monotonic clock (monotonic_time: every interval, sleep,
// deadline, timeout and cadence), which never moves when someone sets the
// wall clock. Every read of either and every sleep (korva_sleep) goes
// through this one process-wide seam, so that tests can run time faster or
// set the wall clock back and forth. The shipping program never changes it.
typedef double (*KORVA_NOW_FN)();
typedef void (*KORVA_SLEEP_FN)(double seconds);

// Replaces both clocks (a fake clock only moves forward) and the primitive
// sleep; nullptr restores the real ones. Functions set here take precedence
// over a time scale.
void korva_set_time_functions(KORVA_NOW_FN now, KORVA_SLEEP_FN sleep);

// Time runs `scale` times faster: both clocks advance scale seconds per
// real second (continuing from their values at the call, so they do not
// jump) and a sleep of s seconds takes s/scale real seconds. 1 (or <= 0)
// returns the wall clock to the real one; the monotonic clock continues.
void korva_set_time_scale(double scale);
double korva_get_time_scale();

// The wall clock reads `seconds` more (less, when negative) than it is,
// as if someone had set it; the monotonic clock is not moved. 0 undoes it.
void korva_set_wall_clock_shift(double seconds);
double korva_get_wall_clock_shift();

// The real wall clock and sleep, whatever the seam holds (for the seam's users).
double korva_real_now();
void korva_real_sleep(double seconds);
// The real seconds that `seconds` of the program's time take (under a
// time scale, seconds / scale): for waits that block in the system, such
// as poll(), and must end with the program's deadline.
double korva_real_span(double seconds);

// ---- time ----------------------------------------------------------------
// The wall clock: seconds since the Unix epoch, with microseconds. For time
// stamps and dates; never for measuring how long something took.
double dtime();
// The monotonic clock: seconds, with fractions, from an arbitrary origin.
double monotonic_time();
// Start of the current day (midnight UTC) in dtime units.
double dday();
// Sleeps `seconds` on the monotonic clock, continuing through interruptions.
// Returns at most 0.01 s early, and only a fraction of a second late.
void korva_sleep(double seconds);

// User plus system CPU time of the whole process (all threads), seconds.
int korva_calling_thread_cpu_time(double& t);
// CPU time of `pid` from /proc/<pid>/stat (utime+stime ticks / 100);
// 0 when unavailable (always 0 where /proc does not exist).
double linux_cpu_time(int pid);

// ---- files ---------------------------------------------------------------
// Reads a file into a malloc'ed, NUL-terminated buffer (the caller frees
// it). With max_len != 0 at most max_len bytes are read: the first ones, or
// the last ones when `tail` is set.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0, bool tail = false);
// The same into a string, which ends at the first NUL byte of the data.
int read_file_string(const char* path, std::string& s, size_t max_len = 0, bool tail = false);

// ---- processes -----------------------------------------------------------
// Forks and execs `file` (no path search) with `argv` (null-terminated),
// in `dir` when given. With check != 0 waits 3 s and returns -1 if the
// child has already ended. `argc` is unused (argv is null-terminated).
int run_program(const char* dir, const char* file, int argc, char* const argv[], double check,
                int& pid);
// SIGKILL to pid; the result of kill().
int kill_program(int pid);
// Waits for pid to end; returns the raw wait status (or -1).
int get_exit_status(int pid);
// False when there is no process with that id, or only one that has ended
// and waits to be collected by its parent (a zombie).
bool process_exists(int pid);
// Takes the lock on "<dir>/lockfile", retrying once a second until
// `timeout` seconds have passed. 0, ERR_ALREADY_RUNNING or the lock's error.
int wait_client_mutex(const char* dir, double timeout);
// Aborts the process (SIGABRT).
[[noreturn]] void korva_crash();

// ---- numbers and lists ---------------------------------------------------
bool korva_is_finite(double x);
// Exponentially decaying average of work per day.
void update_average(double now, double work_start_time, double work, double half_life,
                    double& avg, double& avg_time);
// Normally distributed (mean 0, deviation 1), Box-Muller with one spare.
double rand_normal();
// Appends s to v unless v already holds it.
void push_unique(const std::string& s, std::vector<std::string>& v);

#endif
