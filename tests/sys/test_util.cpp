/*
 * Exercises the helpers for time, files, processes, the client lock, averages, random numbers and
 * lists. The clock is state shared by the whole process: a fake clock or a time scale holds for
 * the block of its scoped object, while the wall clock shift has to be set back to 0 by hand.
 * Durations that must be real are measured with korva_real_now, which the scale does not speed up.
 * The process tests start a program, keep its pid and collect its status, and the lock tests put
 * the holder in a second process. Where processes behave differently, each test carries a Windows
 * body and a POSIX body.
 */
#include "util.h"

#include <signal.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>

#include "platform_win.h"
#else
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "filesys.h"
#include "platform.h"
#include "status_text.h"
#include "sys_support.h"

using sys_test::FakeClock;
using sys_test::read_file;
using sys_test::ScopedFakeClock;
using sys_test::ScopedTimeScale;
using sys_test::TempDir;
using sys_test::write_file;

// ---- time ----------------------------------------------------------------

TEST(Dtime, FollowsTheRealClock) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    double real = tv.tv_sec + tv.tv_usec / 1e6;
    EXPECT_NEAR(dtime(), real, 0.5);
    // Microseconds, not whole seconds: some read within 100 carries a fraction.
    bool fraction = false;
    // One read may fall exactly on a whole second, so a single read proves nothing. The loop ends
    // at the first fraction, and the short real sleep between reads lets the clock move on.
    for (int i = 0; i < 100 && !fraction; i++) {
        double t = dtime();
        fraction = t != std::floor(t);
        korva_real_sleep(0.0001);
    }
    EXPECT_TRUE(fraction);
}

TEST(Dday, StartOfTheUtcDay) {
    struct Case {
        // now is the time put on the fake clock, day the midnight expected from it. 3600.25 s into
        // day 20000 gives 86400 * 20000, midnight itself stays as it is, and half a second before
        // the next midnight still belongs to the day that began at 86400 * 20000.
        double now, day;
    } cases[] = {{86400.0 * 20000 + 3600.25, 86400.0 * 20000},
                 {86400.0 * 20000, 86400.0 * 20000},
                 {86400.0 * 20001 - 0.5, 86400.0 * 20000}};
    for (const Case& c : cases) {
        ScopedFakeClock clock(c.now);
        EXPECT_DOUBLE_EQ(dday(), c.day) << c.now;
    }
}

TEST(KorvaSleep, SleepsWholeSecondsThenTheRest) {
    struct Case {
        double seconds;
        // The spans expected to be asked of the system, in order. 2.5 gives 2.0 and then 0.49, so
        // the rest after the whole seconds stops 0.01 short of the end, as 3.999 gives 3.0 and
        // 0.989. A span below one second is asked for unshortened, 1.0 leaves no rest to sleep,
        // and a negative span becomes one sleep of 0.
        std::vector<double> sleeps;
    } cases[] = {
        {2.5, {2.0, 0.49}},
        {0.1, {0.1}},
        {1.0, {1.0}},
        {0.0, {0.0}},
        {-3.0, {0.0}},
        {3.999, {3.0, 0.989}},
    };
    for (const Case& c : cases) {
        // A new fake clock for each case: the count below is right only if the record of sleeps
        // starts empty.
        ScopedFakeClock clock(1000.0);
        korva_sleep(c.seconds);
        ASSERT_EQ(FakeClock::sleeps.size(), c.sleeps.size()) << c.seconds;
        for (size_t i = 0; i < c.sleeps.size(); i++) {
            EXPECT_NEAR(FakeClock::sleeps[i], c.sleeps[i], 2e-6) << c.seconds << " #" << i;
        }
    }
}

TEST(KorvaSleep, ContinuesThroughShortenedSleeps) {
    // Every system sleep ends after a third of its span.
    ScopedFakeClock clock(5000.0, 1.0 / 3);
    korva_sleep(4.0);
    // The fake clock moves only by what was really slept, here a third of each request, so its
    // advance shows whether korva_sleep asked again for what was missing. It may stop up to 0.01 s
    // early, hence 3.99, but must not pass 4.0.
    double slept = FakeClock::now - 5000.0;
    EXPECT_GE(slept, 3.99 - 1e-9);
    EXPECT_LE(slept, 4.0);
    EXPECT_GT(FakeClock::sleeps.size(), 3u);
}

TEST(KorvaSleep, RealSleepIsAccurateAndSurvivesSignals) {
    double start, elapsed;
#ifndef _WIN32
    // SIGALRM without SA_RESTART cuts system sleeps short (Windows has no
    // such signals: only the accuracy is looked at there).
    struct sigaction sa, old;
    // Zeroing the structure also clears sa_flags, and that is what leaves SA_RESTART off.
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    // The first pair is the repeat interval, the second the time to the first signal: one every 30
    // ms, so about eight of them fall into the 0.25 s sleep. An all-zero value disarms the timer.
    struct itimerval it = {{0, 30000}, {0, 30000}}, off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &it, nullptr);
    start = korva_real_now();
    korva_sleep(0.25);
    elapsed = korva_real_now() - start;
    // The timer goes off before the old handler comes back. In the other order a late SIGALRM
    // could meet the default action, which ends the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    // 0.24 allows for the 0.01 s by which korva_sleep may end early, and the further millisecond
    // for the clock's own inaccuracy.
    EXPECT_GE(elapsed, 0.24 - 1e-3);
    EXPECT_LT(elapsed, 0.5);
#endif

    start = korva_real_now();
    korva_sleep(0.1);
    elapsed = korva_real_now() - start;
    EXPECT_GE(elapsed, 0.09 - 1e-3);
    EXPECT_LT(elapsed, 0.3);
}

TEST(TimeScale, RunsTimeFasterWithoutJumps) {
    double before = dtime();
    {
        ScopedTimeScale scale(100);
        EXPECT_DOUBLE_EQ(korva_get_time_scale(), 100.0);
        double t0 = dtime();
        EXPECT_NEAR(t0, before, 0.5);  // no jump at the switch
        // Real and scaled time are both taken around the same sleep: at scale 100 the 10 s last
        // about 0.1 s, and the bound of 30 scaled seconds leaves 0.3 s of real time for a loaded
        // machine.
        double real0 = korva_real_now();
        korva_sleep(10);  // 0.1 s of real time
        double real_elapsed = korva_real_now() - real0;
        double fake_elapsed = dtime() - t0;
        EXPECT_GE(fake_elapsed, 9.99 - 1e-6);
        EXPECT_LT(fake_elapsed, 30);
        EXPECT_LT(real_elapsed, 1.0);
    }
    EXPECT_DOUBLE_EQ(korva_get_time_scale(), 1.0);
    EXPECT_NEAR(dtime(), korva_real_now(), 0.01);  // scale 1 is the real clock again
}

TEST(TimeFunctions, ReplaceAndRestore) {
    {
        ScopedFakeClock clock(42.0);
        EXPECT_EQ(dtime(), 42.0);
        // Under the fake clock the sleep returns without real waiting and moves the clock from 42
        // to 45, so dtime and korva_sleep must both go through the replaced functions.
        korva_sleep(3);
        EXPECT_NEAR(dtime(), 45.0, 1e-9);
    }
    EXPECT_NEAR(dtime(), korva_real_now(), 0.01);
}

TEST(MonotonicTime, IgnoresTheWallClockBeingSet) {
    double mono = monotonic_time();
    double wall = dtime();
    // The shift is absolute, not added to the one before: after -7200 and then 86400 the wall
    // clock reads wall + 86400, not wall + 79200. The monotonic clock must stay put both times.
    korva_set_wall_clock_shift(-7200);
    EXPECT_NEAR(dtime(), wall - 7200, 0.5);
    EXPECT_NEAR(monotonic_time(), mono, 0.5);
    korva_set_wall_clock_shift(86400);
    EXPECT_NEAR(dtime(), wall + 86400, 0.5);
    EXPECT_NEAR(monotonic_time(), mono, 0.5);
    // The shift outlives the test unless it is taken back, and later tests in the same process
    // compare dtime with the real clock.
    korva_set_wall_clock_shift(0);
    EXPECT_NEAR(dtime(), korva_real_now(), 0.01);
    EXPECT_GE(monotonic_time(), mono);
}

TEST(KorvaSleep, WallClockSetDuringTheSleepChangesNothing) {
    // Another thread sets the wall clock back an hour, then forward, while
    // this one sleeps a quarter of a second.
    struct Case {
        const char* name;
        double shift;
    } cases[] = {{"back", -3600}, {"forward", 3600}};
    for (const Case& c : cases) {
        // The 0.05 s delay lets the change land in the middle of the 0.25 s sleep. A sleep that
        // counted on the wall clock would go on for an hour more after the step back, and end at
        // about 0.05 s after the step forward.
        std::thread setter([&c] {
            korva_real_sleep(0.05);
            korva_set_wall_clock_shift(c.shift);
        });
        double start = korva_real_now();
        korva_sleep(0.25);
        double slept = korva_real_now() - start;
        // Joined before the shift is reset: otherwise the thread could set its shift after the
        // reset and leave it for the next case. The join also keeps c alive for as long as the
        // thread refers to it.
        setter.join();
        korva_set_wall_clock_shift(0);
        EXPECT_GE(slept, 0.24 - 1e-3) << c.name;
        EXPECT_LT(slept, 1.0) << c.name;
    }
}

TEST(TimeScale, MonotonicClockContinuesWhenTheScaleReturnsToOne) {
    double before = monotonic_time();
    {
        ScopedTimeScale scale(1000);
        korva_sleep(20);  // 0.02 s of real time
        EXPECT_GE(monotonic_time() - before, 20 - 0.02);
        // korva_real_span turns scaled seconds into real ones: 45 / 1000 = 0.045 here, and 45
        // unchanged once the scale is 1 again.
        EXPECT_NEAR(korva_real_span(45), 0.045, 1e-12);
    }
    // The wall clock is the real one again; the monotonic clock keeps the
    // time it ran ahead (a thread asleep on it must not wait for it).
    EXPECT_NEAR(dtime(), korva_real_now(), 0.01);
    // The same bound as inside the block: leaving the scale must not take back the 20 s gained,
    // although only about 0.02 s of real time went by.
    EXPECT_GE(monotonic_time() - before, 20 - 0.02);
    EXPECT_EQ(korva_real_span(45), 45);
}

TEST(CpuTime, ProcessAndProcFile) {
    double t0 = 0;
    ASSERT_EQ(korva_calling_thread_cpu_time(t0), 0);
    // Burn until the thread has used 0.3 s of CPU (bounded in wall time),
    // so a loaded machine cannot make the figures look short.
    volatile double x = 0;
    // volatile keeps the compiler from dropping the loop's arithmetic, whose only use is to burn
    // CPU time. The wall time bound of 20 s ends the loop even if the thread hardly gets to run.
    double start = korva_real_now();
    double t1 = t0;
    while (t1 - t0 < 0.3 && korva_real_now() - start < 20) {
        for (int i = 0; i < 100000; i++) x = x + std::sqrt(x + 1.0);
        ASSERT_EQ(korva_calling_thread_cpu_time(t1), 0);
    }
    EXPECT_GE(t1 - t0, 0.2);
    // Without a readable /proc the function has no source for its figure and must answer 0.0; the
    // comparison below would then make no sense.
    if (!platform_proc_dir() || access("/proc/self/stat", R_OK) != 0) {
        EXPECT_EQ(linux_cpu_time(getpid()), 0.0);
        return;
    }
    double proc = linux_cpu_time(getpid());
    EXPECT_GE(proc, 0.2);
    // Compared with t1, not with t1 - t0: the figure from /proc counts from the start of the
    // process, so the CPU time used before this test belongs in it. The two agree only while other
    // threads have used little.
    EXPECT_NEAR(proc, t1, 0.2);
    EXPECT_EQ(linux_cpu_time(0x7ffffff0), 0.0);
}

// A command name with spaces and parentheses must not shift the fields.
TEST(CpuTime, ProcFileWithAwkwardCommandName) {
#ifdef _WIN32
    EXPECT_EQ(platform_proc_dir(), nullptr);
    GTEST_SKIP() << "Windows has no /proc";
#else
    if (access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "no /proc";
    TempDir tmp;
    // /proc/<pid>/stat puts the command name in parentheses between the pid and the other fields.
    // With this name, a parser that stops at the first ")" or splits at spaces would read the
    // wrong fields.
    std::string prog = tmp / "a) (b c";
    // The counting loop uses CPU time worth measuring, and the sleep after it keeps the process
    // there to be read.
    write_file(prog, "#!/bin/sh\ni=0; while [ $i -lt 200000 ]; do i=$((i+1)); done; sleep 5\n");
    chmod(prog.c_str(), 0755);
    pid_t pid = fork();
    if (pid == 0) {
        // If the exec fails the child must leave at once through _exit, or it would go on running
        // the tests as a second copy of the parent.
        execl(prog.c_str(), "a) (b c", nullptr);
        _exit(127);
    }
    double t = 0;
    // Polls for at most 100 * 0.05 = 5 s, until the script has used 0.05 s of CPU.
    for (int i = 0; i < 100 && t < 0.05; i++) {
        korva_real_sleep(0.05);
        t = linux_cpu_time(pid);
    }
    EXPECT_GT(t, 0.0);
    // The upper bound catches a shifted field, which could also give a positive number.
    EXPECT_LT(t, 60.0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
#endif
}

// ---- files ---------------------------------------------------------------

TEST(ReadFileMalloc, HeadTailAndWhole) {
    TempDir tmp;
    write_file(tmp / "ten", "0123456789");
    struct Case {
        // A max_len of 0 means no limit, with or without tail. Otherwise tail chooses the end that
        // is kept: 4 gives "6789" with it and "0123" without, and a limit beyond the file's size
        // gives the whole file.
        size_t max_len;
        bool tail;
        const char* expected;
    } cases[] = {
        {4, true, "6789"}, {4, false, "0123"}, {0, false, "0123456789"}, {0, true, "0123456789"},
        {10, true, "0123456789"}, {100, true, "0123456789"}, {1, true, "9"},
    };
    for (const Case& c : cases) {
        char* buf = nullptr;
        ASSERT_EQ(read_file_malloc((tmp / "ten").c_str(), buf, c.max_len, c.tail), 0);
        EXPECT_STREQ(buf, c.expected) << c.max_len << " " << c.tail;
        // The buffer comes from malloc and belongs to the caller after a successful read.
        free(buf);
    }
    char* buf = nullptr;
    EXPECT_EQ(read_file_malloc((tmp / "missing").c_str(), buf), ERR_NOT_FOUND);
    write_file(tmp / "empty", "");
    // An empty file is no error: the result is an allocated empty string, which has to be freed
    // like the others.
    ASSERT_EQ(read_file_malloc((tmp / "empty").c_str(), buf), 0);
    EXPECT_STREQ(buf, "");
    free(buf);
}

TEST(ReadFileString, StopsAtNulAndClears) {
    TempDir tmp;
    // Not named "nul": that is the null device on Windows.
    write_file(tmp / "with_nul", std::string("before\0after", 12));
    // The file was written with an explicit length of 12 (6 + 1 + 5), since a plain literal would
    // end at its NUL. The old text in s shows whether the call replaces it, on failure too: a
    // missing file leaves s empty.
    std::string s = "old";
    ASSERT_EQ(read_file_string((tmp / "with_nul").c_str(), s), 0);
    EXPECT_EQ(s, "before");
    s = "old";
    EXPECT_EQ(read_file_string((tmp / "missing").c_str(), s), ERR_NOT_FOUND);
    EXPECT_EQ(s, "");
    write_file(tmp / "t", "abcdef");
    ASSERT_EQ(read_file_string((tmp / "t").c_str(), s, 3, true), 0);
    EXPECT_EQ(s, "def");
}

// ---- processes -----------------------------------------------------------

namespace {
#ifdef _WIN32
// bin\\win_helper.exe beside this test's unit-tests directory.
std::string win_helper() {
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    std::string self = TempDir::utf8(std::wstring(buf, n));
    std::string dir = self.substr(0, self.find_last_of('\\'));
    return dir.substr(0, dir.find_last_of('\\')) + "\\bin\\win_helper.exe";
}
#endif
}  // namespace

TEST(RunProgram, RunsInDirectoryWithArguments) {
#ifdef _WIN32
    TempDir tmp;
    std::string helper = win_helper();
    const char* argv[] = {"win_helper", "cwd", "out", "3", nullptr};
    int pid = 0;
    // The count, 4, leaves out the closing null pointer that argv still carries. The 0 after argv
    // asks for no check for an early exit.
    ASSERT_EQ(run_program(tmp.path().c_str(), helper.c_str(), 4, const_cast<char* const*>(argv), 0, pid), 0);
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_TRUE(platform_status_exited(get_exit_status(pid), &code));
    EXPECT_EQ(code, 3);
    std::string out = read_file(tmp / "out");
    std::string want = tmp.path() + "\n";
    // The temporary directory's path may hold forward slashes while the helper prints backslashes,
    // so the expected text is brought to the same form.
    for (char& c : want) {
        if (c == '/') c = '\\';
    }
    EXPECT_EQ(out, want);
#else
    TempDir tmp;
    const char* argv[] = {"sh", "-c", "pwd > out; exit 3", nullptr};
    int pid = 0;
    ASSERT_EQ(run_program(tmp.path().c_str(), "/bin/sh", 3, const_cast<char* const*>(argv), 0, pid),
              0);
    ASSERT_GT(pid, 0);
    int status = get_exit_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // realpath() into a buffer needs PATH_MAX bytes: its own allocation instead.
    char* resolved = realpath(tmp.path().c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string real = resolved;
    free(resolved);
    std::string out = read_file(tmp / "out");
    // A shell's pwd may print the path as given or with its links resolved. The two differ when
    // the temporary directory lies behind a symbolic link, so either is accepted.
    EXPECT_TRUE(out == real + "\n" || out == tmp.path() + "\n") << out;
#endif
}

TEST(RunProgram, FailedExecExitsWithErrorNumber) {
#ifdef _WIN32
    // CreateProcessW tells at once: no process is left to wait for.
    const char* argv[] = {"no_such_program", nullptr};
    int pid = -12345;
    // The odd starting value of pid shows that a failed start leaves the caller's variable
    // untouched.
    EXPECT_EQ(run_program(nullptr, "C:/nonexistent/program.exe", 1, const_cast<char* const*>(argv), 0, pid),
              ERR_EXEC);
    EXPECT_EQ(pid, -12345);
#else
    const char* argv[] = {"no_such_program", nullptr};
    int pid = 0;
    // The message comes from the child, so capturing has to begin before the start for the child
    // to inherit the redirected stderr, and may end only after the child has been collected.
    testing::internal::CaptureStderr();
    // The start itself succeeds here: the child exists before exec is tried, so the failure shows
    // only in its exit status, which carries the errno of execv.
    ASSERT_EQ(run_program(nullptr, "/nonexistent/program", 1, const_cast<char* const*>(argv), 0, pid),
              0);
    int status = get_exit_status(pid);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), ENOENT);
    EXPECT_NE(err.find("execv"), std::string::npos);
#endif
}

TEST(RunProgram, MissingDirectoryEndsChild) {
#ifdef _WIN32
    std::string helper = win_helper();
    const char* argv[] = {"win_helper", "print", "x", "0", nullptr};
    int pid = -12345;
    EXPECT_EQ(run_program("C:/nonexistent/dir", helper.c_str(), 4, const_cast<char* const*>(argv), 0, pid),
              ERR_EXEC);
    EXPECT_EQ(pid, -12345);
#else
    const char* argv[] = {"true", nullptr};
    int pid = 0;
    ASSERT_EQ(run_program("/nonexistent/dir", "/bin/true", 1, const_cast<char* const*>(argv), 0, pid),
              0);
    int status = get_exit_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    // /bin/true would exit with 0, so a non-zero status proves that the child gave up on the
    // directory instead of running the program somewhere else.
    EXPECT_NE(WEXITSTATUS(status), 0);
#endif
}

TEST(RunProgram, CheckReportsEarlyExit) {
#ifdef _WIN32
    ScopedTimeScale fast(6);  // the 3-second check takes 0.5 s
    std::string helper = win_helper();
    const char* quick[] = {"win_helper", "print", "x", "0", nullptr};
    int pid = -12345;
    EXPECT_EQ(run_program(nullptr, helper.c_str(), 4, const_cast<char* const*>(quick), 1, pid), -1);
    EXPECT_EQ(pid, -12345);

    const char* slow[] = {"win_helper", "sleep", "30", nullptr};
    ASSERT_EQ(run_program(nullptr, helper.c_str(), 3, const_cast<char* const*>(slow), 1, pid), 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(kill_program(pid), 0);
    int code = -1;
    ASSERT_TRUE(platform_status_exited(get_exit_status(pid), &code));
    EXPECT_EQ(code, 1);  // TerminateProcess's code
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(get_exit_status(pid), -1);  // already collected
#else
    ScopedTimeScale fast(6);  // the 3-second check takes 0.5 s, time enough for true to end under load
    const char* quick[] = {"true", nullptr};
    int pid = -12345;
    // With the check on, a program that ends within the check counts as a failed start even though
    // its exit status was 0: the result is -1 and pid keeps its old value.
    EXPECT_EQ(run_program(nullptr, "/bin/true", 1, const_cast<char* const*>(quick), 1, pid), -1);
    EXPECT_EQ(pid, -12345);

    // The time scale does not reach into the started program: its 30 s are real ones, far beyond
    // the 0.5 s of the check.
    const char* slow[] = {"sleep", "30", nullptr};
    ASSERT_EQ(run_program(nullptr, "/bin/sleep", 2, const_cast<char* const*>(slow), 1, pid), 0);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(kill_program(pid), 0);
    // The first call collects the killed child and yields its status. From then on the pid is no
    // child of this process, so the second call can only answer -1.
    int status = get_exit_status(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(process_exists(pid));
    EXPECT_EQ(get_exit_status(pid), -1);  // already collected
#endif
}

TEST(ProcessExists, OwnOthersAndUnused) {
    EXPECT_TRUE(process_exists(getpid()));
#ifndef _WIN32
    EXPECT_TRUE(process_exists(1));  // another user's process still exists
#endif
    // 0x7ffffff0 is 2147483632, far above the highest pid that Linux gives out, so no process can
    // have it.
    EXPECT_FALSE(process_exists(0x7ffffff0));
}

TEST(ProcessExists, EndedButNotYetCollectedCountsAsGone) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps no zombies: an ended process is gone";
#else
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(3);
    // Not collected: it stays in the process table as a zombie.
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    // waitid blocks until the child has ended, and WNOWAIT leaves it uncollected, so the checks
    // below meet a zombie for certain and not a child still on its way out.
    ASSERT_EQ(waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT), 0);
    // Signal 0 still succeeds on a zombie. A process_exists that relied on kill alone would report
    // the ended child as alive, hence the separate zombie check.
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_TRUE(platform_process_is_zombie(pid));
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(platform_process_is_zombie(getpid()));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(platform_process_is_zombie(pid));
    EXPECT_FALSE(process_exists(pid));
#endif
}


namespace {

// wait_client_mutex keeps one lock for the life of the process, so each of
// its cases needs a process of its own, as ctest gives every case; run
// together in one process they would see each other's lock.

#ifdef _WIN32
// Windows: the holder is bin\\win_helper.exe ("lock"), ended with
// TerminateProcess; each case runs in a process of its own (a death test's
// child), as ctest gives every case on POSIX.
struct HOLDER {
    // Null means that there is no holder: the start failed, or end_holder has already run.
    HANDLE process = nullptr;
};

HOLDER hold_client_mutex(const std::string& dir) {
    HOLDER h;
    std::string helper = win_helper();
    std::vector<std::string> argv = {helper, "lock", dir + "/lockfile"};
    // CreateProcessW may write into its command line, so it gets a buffer of its own, not a
    // constant.
    std::wstring line = win_wide(win_command_line(argv));
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return h;
    CloseHandle(pi.hThread);
    h.process = pi.hProcess;
    // Held once a look at the lock is refused (the helper prints nothing
    // here: its output is not ours to read).
    for (int i = 0; i < 200; i++) {
        FILE_LOCK probe;
        int rc = probe.lock((dir + "/lockfile").c_str());
        if (rc == ERR_FCNTL) return h;
        if (rc == 0) probe.unlock((dir + "/lockfile").c_str());
        korva_real_sleep(0.05);
    }
    TerminateProcess(h.process, 1);
    CloseHandle(h.process);
    h.process = nullptr;
    return h;
}

void end_holder(HOLDER& h) {
    if (!h.process) return;
    TerminateProcess(h.process, 1);
    // TerminateProcess only asks for the end. The wait makes sure that the process, and with it
    // the lock and its open file, is gone before the caller goes on to remove the directory.
    WaitForSingleObject(h.process, INFINITE);
    CloseHandle(h.process);
    h.process = nullptr;
}

// Runs a case's body in a process of its own: wait_client_mutex's one lock
// lives as long as the process.
#define IN_OWN_PROCESS(body)                                                     \
    EXPECT_EXIT(                                                                 \
        {                                                                        \
            body;                                                                \
            fflush(stdout);                                                      \
            _exit(::testing::Test::HasFailure() ? 1 : 0);                        \
        },                                                                       \
        ::testing::ExitedWithCode(0), "")
#else
// Holds "<dir>/lockfile" in a child until the returned pid is killed.
pid_t hold_client_mutex(const std::string& dir) {
    // The pipe carries one byte from the child, 'y' once the lock is held and 'n' if it was
    // refused, so the parent returns only when the outcome is known.
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // Locked after the fork, so that the holder is the child and the caller's own attempt
        // meets a lock of another process.
        FILE_LOCK lock;
        char c = lock.lock((dir + "/lockfile").c_str()) == 0 ? 'y' : 'n';
        if (write(p[1], &c, 1) != 1) _exit(1);
        // The lock lives as long as the child, which therefore sleeps until it is killed.
        pause();
        _exit(0);
    }
    // The parent has to close its copy of the write end: if the child died without writing, the
    // read below would otherwise wait for ever instead of seeing the end of the pipe.
    close(p[1]);
    char c = 0;
    if (read(p[0], &c, 1) != 1 || c != 'y') {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    close(p[0]);
    return pid;
}
#endif

}  // namespace

TEST(WaitClientMutex, FreeLockIsTaken) {
#ifdef _WIN32
    IN_OWN_PROCESS({
        TempDir tmp;
        EXPECT_EQ(wait_client_mutex(tmp.path().c_str(), 5), 0);
        EXPECT_EQ(korva_file_exists((tmp / "lockfile").c_str()), 1);
    });
#else
    TempDir tmp;
    EXPECT_EQ(wait_client_mutex(tmp.path().c_str(), 5), 0);
    EXPECT_EQ(korva_file_exists((tmp / "lockfile").c_str()), 1);
#endif
}

TEST(WaitClientMutex, HeldLockTimesOut) {
#ifdef _WIN32
    IN_OWN_PROCESS({
        TempDir tmp;
        HOLDER holder = hold_client_mutex(tmp.path());
        ASSERT_NE(holder.process, nullptr);
        {
            ScopedFakeClock clock;
            double start = FakeClock::now;
            EXPECT_EQ(wait_client_mutex(tmp.path().c_str(), 3.5), ERR_ALREADY_RUNNING);
            EXPECT_NEAR(FakeClock::now - start, 4.0, 0.05);
        }
        end_holder(holder);
    });
#else
    TempDir tmp;
    pid_t holder = hold_client_mutex(tmp.path());
    ASSERT_GT(holder, 0);
    // Set up only after the holder has reported. From here the retries cost no real time.
    ScopedFakeClock clock;
    double start = FakeClock::now;
    EXPECT_EQ(wait_client_mutex(tmp.path().c_str(), 3.5), ERR_ALREADY_RUNNING);
    // Tries come one second apart and the limit is looked at between them: after 3 s the 3.5 s are
    // not used up, so a fourth sleep follows and the wait ends at 4.0.
    EXPECT_NEAR(FakeClock::now - start, 4.0, 0.05);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
#endif
}

TEST(WaitClientMutex, TakenOnceHolderEnds) {
#ifdef _WIN32
    IN_OWN_PROCESS({
        TempDir tmp;
        HOLDER holder = hold_client_mutex(tmp.path());
        ASSERT_NE(holder.process, nullptr);
        std::thread killer([&holder] {
            // A real sleep, so the time scale set meanwhile by the waiting thread does not shorten
            // it.
            korva_real_sleep(0.3);
            TerminateProcess(holder.process, 1);
        });
        {
            ScopedTimeScale fast(5);  // one-second retries every 0.2 s
            EXPECT_EQ(wait_client_mutex(tmp.path().c_str(), 60), 0);
        }
        killer.join();
        end_holder(holder);
    });
#else
    TempDir tmp;
    pid_t holder = hold_client_mutex(tmp.path());
    ASSERT_GT(holder, 0);
    // Forked before the scale is set, the killer strikes after 0.3 s of real time. The tries come
    // every 0.2 s, so the first ones are refused and the one at about 0.4 s succeeds, some two
    // scaled seconds into the 60 allowed.
    pid_t killer = fork();
    if (killer == 0) {
        korva_real_sleep(0.3);
        kill(holder, SIGKILL);
        _exit(0);
    }
    ScopedTimeScale fast(5);  // one-second retries every 0.2 s
    EXPECT_EQ(wait_client_mutex(tmp.path().c_str(), 60), 0);
    waitpid(killer, nullptr, 0);
    // Both are children of this process and are collected here. Until then the killed holder is a
    // zombie, but its lock went when it ended, which is why the wait above could succeed first.
    waitpid(holder, nullptr, 0);
#endif
}

TEST(WaitClientMutex, UnopenableKeepsItsCode) {
#ifdef _WIN32
    IN_OWN_PROCESS({
        TempDir tmp;
        ScopedFakeClock clock;
        EXPECT_EQ(wait_client_mutex((tmp / "missing").c_str(), 1.5), ERR_OPEN);
    });
#else
    TempDir tmp;
    ScopedFakeClock clock;
    // The directory does not exist, so the lock file cannot be opened. The caller must get that
    // reason and not ERR_ALREADY_RUNNING, which would point to another client.
    EXPECT_EQ(wait_client_mutex((tmp / "missing").c_str(), 1.5), ERR_OPEN);
#endif
}

TEST(KorvaCrashDeathTest, Aborts) {
#ifdef _WIN32
    // abort() ends a Windows program with exit code 3.
    EXPECT_EXIT(korva_crash(), testing::ExitedWithCode(3), "");
#else
    EXPECT_EXIT(korva_crash(), testing::KilledBySignal(SIGABRT), "");
#endif
}

// ---- numbers and lists ---------------------------------------------------

TEST(KorvaIsFinite, Cases) {
    struct Case {
        double x;
        bool finite;
    } cases[] = {{0, true},
                 {-1e308, true},
                 {std::numeric_limits<double>::denorm_min(), true},
                 {std::numeric_limits<double>::infinity(), false},
                 {-std::numeric_limits<double>::infinity(), false},
                 {std::numeric_limits<double>::quiet_NaN(), false}};
    for (const Case& c : cases) EXPECT_EQ(korva_is_finite(c.x), c.finite) << c.x;
}

TEST(UpdateAverage, Cases) {
    // Times are in seconds, while the average is work per day: 100 units over the two days from
    // day 1 to day 3 give 50. An avg_time of 0 marks the first update, which has nothing to decay.
    const double day = 86400, half_life = 7 * day;
    struct Case {
        const char* name;
        double now, start, work, avg, avg_time;
        double expected_avg;
    } cases[] = {
        {"first, no work", 1000, 0, 0, 5, 0, 5},
        {"first work", 3 * day, day, 100, 0, 0, 50},
        {"one half-life later", 10 * day, 0, 0, 80, 3 * day, 40},
        // Half-life decay plus the new work spread over the interval.
        {"decay and work", 10 * day, 0, 70, 80, 3 * day, 40 + 0.5 * 70 / 7},
        // No time passed: the limit form work * ln2 * 86400 / half_life.
        {"no time passed", 5 * day, 0, 7, 0, 5 * day, 7 * 0.6931471805599453 / 7},
        {"clock went back", 4 * day, 0, 7, 10, 5 * day, 10 + 7 * 0.6931471805599453 / 7},
    };
    for (const Case& c : cases) {
        // Copies, since update_average changes both in place. In "decay and work" seven days pass,
        // one half-life: 80 falls to 40, and 70 / 7 = 10 a day enters with weight 0.5, giving 45.
        // When the clock went back, the old average stays undecayed and the work counts as if no
        // time had passed.
        double avg = c.avg, avg_time = c.avg_time;
        update_average(c.now, c.start, c.work, half_life, avg, avg_time);
        EXPECT_NEAR(avg, c.expected_avg, 1e-9 * std::max(1.0, c.expected_avg)) << c.name;
        // The time moves to now in every case, even backwards, so that the next interval starts
        // from the clock as it stands.
        EXPECT_EQ(avg_time, c.now) << c.name;
    }
}

TEST(RandNormal, BoxMullerWithOneSpare) {
    // The same seed is set twice: first to learn the draws a, b and third, then to let rand_normal
    // use them again. This needs rand_normal to hold no spare value at its first call. The test
    // makes 2 + 20000 calls, an even number, and so leaves none behind.
    srand(12345);
    double a = rand() / static_cast<double>(RAND_MAX);
    double b = rand() / static_cast<double>(RAND_MAX);
    int third = rand();
    double r = std::sqrt(-2 * std::log(a));
    srand(12345);
    double first = rand_normal();
    double second = rand_normal();
    // The shortened value of 2 * pi has to match the one in rand_normal, since the comparison
    // allows only a few units in the last place.
    EXPECT_DOUBLE_EQ(first, r * std::cos(b * 6.2831852));
    EXPECT_DOUBLE_EQ(second, r * std::sin(b * 6.2831852));
    EXPECT_EQ(rand(), third);  // the two values used two draws only

    double sum = 0, sum2 = 0;
    const int n = 20000;
    for (int i = 0; i < n; i++) {
        double x = rand_normal();
        // A draw of 0 would put log(0) into the formula and give an infinite value, which would
        // also spoil both sums.
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sum2 += x * x;
    }
    // For 20000 values the mean has a standard error of about 0.007 and the mean square one of
    // 0.01, so 0.05 is at least five times the expected scatter.
    EXPECT_NEAR(sum / n, 0.0, 0.05);
    EXPECT_NEAR(sum2 / n, 1.0, 0.05);
}

TEST(PushUnique, AppendsOnlyNew) {
    std::vector<std::string> v;
    // The empty string is a value like the others: it is added once, and the order is that of
    // first appearance.
    for (const char* s : {"a", "b", "a", "", "b", "c", ""}) push_unique(s, v);
    EXPECT_EQ(v, (std::vector<std::string>{"a", "b", "", "c"}));
}
