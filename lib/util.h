// Wall-clock time and sleeping (through one replaceable time source), CPU
// time, whole-file readers, child processes, the client mutex and a few
// numeric helpers.
#ifndef LARKSPINDLE_UTIL_H
#define LARKSPINDLE_UTIL_H

#include <cstddef>
#include <string>
#include <vector>

// ---- time source ---------------------------------------------------------
// Every clock read (dtime) and every sleep (korva_sleep) of the program goes
// through this one process-wide pair, so that tests can run time faster.
// The shipping program never changes it.
typedef double (*KORVA_NOW_FN)();
typedef void (*KORVA_SLEEP_FN)(double seconds);

// Replaces the clock and the primitive sleep; nullptr restores the real one.
// Functions set here take precedence over a time scale.
void korva_set_time_functions(KORVA_NOW_FN now, KORVA_SLEEP_FN sleep);

// Time runs `scale` times faster: dtime advances scale seconds per real
// second (continuing from its value at the call, so it does not jump) and a
// sleep of s seconds takes s/scale real seconds. 1 (or <= 0) returns to the
// real clock itself.
void korva_set_time_scale(double scale);
double korva_get_time_scale();

// The real clock and sleep, whatever the seam holds (for the seam's users).
double korva_real_now();
void korva_real_sleep(double seconds);

// ---- time ----------------------------------------------------------------
// Seconds since the Unix epoch, with microseconds.
double dtime();
// Start of the current day (midnight UTC) in dtime units.
double dday();
// Sleeps `seconds` against the clock, continuing through interruptions.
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
// False only when there is no process with that id.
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
