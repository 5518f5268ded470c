// The client runtime's Windows side in the platform layer: the worker's
// alarm and its hold from the alarm's own thread, the console's end
// requests, and the forking mode's child started again and supervised by
// its handle.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "platform.h"
#include "platform_win.h"
#include "win_test_util.h"

namespace {

// The worker of the alarm cases: it counts as long as it runs.
std::atomic<long long> worker_steps(0);
std::atomic<int> alarms(0);
std::atomic<bool> hold_wanted(false);
std::atomic<bool> held_on_worker(false);
std::atomic<int> exit_at_alarm(0);
std::atomic<bool> worker_done(false);

bool hold_wanted_now() { return hold_wanted; }
void short_sleep(double) { Sleep(20); }

void on_alarm() {
    int n = ++alarms;
    if (exit_at_alarm && n >= exit_at_alarm) _exit(7);
    if (hold_wanted) {
        held_on_worker = true;
        platform_hold_worker(hold_wanted_now, short_sleep);
        held_on_worker = false;
    }
}

long long steps_over(DWORD ms) {
    long long before = worker_steps;
    Sleep(ms);
    return worker_steps - before;
}

}  // namespace

TEST(WinRuntime, ConsoleEventsAreTheSignalsTheRuntimeNames) {
    struct Case { DWORD event; int sig; } cases[] = {
        {CTRL_C_EVENT, SIGINT},       {CTRL_BREAK_EVENT, SIGINT},       {CTRL_CLOSE_EVENT, SIGTERM},
        {CTRL_LOGOFF_EVENT, SIGTERM}, {CTRL_SHUTDOWN_EVENT, SIGTERM},   {7, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(win_console_event_signal(c.event), c.sig) << c.event;
}

TEST(WinRuntime, TheAlarmComesEveryTenthOfASecondAndHoldsTheWorkerFromOutside) {
    std::atomic<bool> started(false);
    std::atomic<int> start_rc(-2);
    std::thread worker([&] {
        start_rc = platform_start_worker_alarm(0.1, on_alarm);
        started = true;
        while (!worker_done) worker_steps++;
    });
    worker.detach();
    while (!started) Sleep(1);
    ASSERT_EQ(start_rc, 0);

    int first = alarms;
    Sleep(1000);
    int per_second = alarms - first;
    // A loaded machine (or Wine) stretches the cadence a little, never by much.
    EXPECT_GE(per_second, 7);
    EXPECT_LE(per_second, 12);
    EXPECT_GT(steps_over(200), 0);

    // Held: the worker stops wherever it was, and no alarm comes meanwhile.
    hold_wanted = true;
    while (!held_on_worker) Sleep(1);
    Sleep(50);
    int alarms_held = alarms;
    EXPECT_EQ(steps_over(500), 0);
    EXPECT_EQ(alarms, alarms_held);

    // Released: the worker goes on, resumed before the handler returned.
    hold_wanted = false;
    while (held_on_worker) Sleep(1);
    EXPECT_GT(steps_over(200), 0);
    Sleep(300);
    EXPECT_GT(alarms, alarms_held);
    worker_done = true;
}

TEST(WinRuntime, TheAlarmsHandlerEndsTheProcess) {
    // The runtime's exit runs on the alarm's thread on Windows, while the
    // worker is busy elsewhere.
    EXPECT_EXIT(
        {
            exit_at_alarm = alarms + 3;
            std::thread worker([] {
                if (platform_start_worker_alarm(0.1, on_alarm)) _exit(98);
                for (;;) worker_steps++;
            });
            worker.detach();
            Sleep(5000);
            _exit(99);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(WinRuntime, AHoldOnTheWorkersOwnThreadOnlyWaits) {
    // Called on the worker itself (no alarm thread) the hold cannot suspend
    // the caller: it waits, and returns when the hold ends.
    hold_wanted = true;
    std::thread releaser([] {
        Sleep(300);
        hold_wanted = false;
    });
    double start = platform_monotonic_seconds();
    platform_hold_worker(hold_wanted_now, short_sleep);
    EXPECT_GE(platform_monotonic_seconds() - start, 0.25);
    releaser.join();
}

TEST(WinRuntime, TheForkingModesChildIsTheProgramStartedAgain) {
    struct Case { const char* code; const char* ended; } cases[] = {
        {"0", "supervisor: ended 1 code 0\n"},
        {"7", "supervisor: ended 1 code 7\n"},
        {"194", "supervisor: ended 1 code 194\n"},
        // An exception's code is a crash, as a signal is on POSIX.
        {"exception", "supervisor: ended 1 code -1\n"},
    };
    for (const Case& c : cases) {
        WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "fork-exit", c.code});
        ASSERT_EQ(r.rc, 0) << c.code;
        EXPECT_EQ(r.end.exit_code, 0u) << c.code << "\n" << r.output;
        // The child shares the supervisor's output, as a forked one does.
        EXPECT_NE(r.output.find("child: mark gone\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.ended), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("supervisor: again -1\n"), std::string::npos) << r.output;
    }
}

TEST(WinRuntime, TheSupervisorStopsContinuesAndKillsItsChild) {
    WIN_TEMP_DIR dir;
    WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "fork-stop", dir / "ticks"});
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.output, "running 1\nstopped 0\ncontinued 1\nkilled: ended 1 code -1\n");
}

TEST(WinRuntime, NoJobIsSignalledThatIsNotAChildOfThisOne) {
    int code = 5;
    for (long long id : {0LL, -1LL, (long long)GetCurrentProcessId()}) {
        platform_signal_job(id, PLATFORM_JOB_KILL);
        EXPECT_EQ(platform_job_ended(id, &code), -1) << id;
    }
    EXPECT_EQ(code, 5);
}

TEST(WinRuntime, ConsoleEventsBecomeEndRequests) {
    struct Case { const char* event; const char* said; } cases[] = {
        {"c", "signal 2\n"},
        {"break", "signal 2\n"},
    };
    for (const Case& c : cases) {
        WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "end-request", c.event});
        ASSERT_EQ(r.rc, 0);
        if (r.end.exit_code == 4) GTEST_SKIP() << "no console to send the event on: " << r.output;
        EXPECT_EQ(r.output, c.said) << c.event;
        EXPECT_EQ(r.end.exit_code, 0u);
    }
}
