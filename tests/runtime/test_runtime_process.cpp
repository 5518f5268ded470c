// The runtime in real processes: the test application linked with it,
// driven by the client simulator in a slot directory of its own.
#include "runtime_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace runtime_test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Starts real processes for each test and judges them by what they leave behind: the simulator's
// report, the application's log and the files in the slot. A test passes two argument lists to
// sim(), events and settings for the simulator and a script of steps for the application, and then
// reads the log through helpers that look in the directory named by slot. Tests that loop over
// cases point slot at a fresh directory first, so the helpers follow the current case. Event times
// after --at are real seconds, while --scale makes the application's own time run faster.
class ProcessTest : public ::testing::Test {
protected:
    // Holds the default slot, and beside it the input files some tests write, such as prefs.xml.
    // It is removed with the fixture, so a test has to read its results before it returns.
    TempDir top;
    // Only a path: SetUp does not create the directory, and
    // LogThatCannotBeOpenedFailsInitialisation relies on that when its own mkdir has to succeed.
    std::string slot;

    void SetUp() override { slot = top.file("slot"); }

    // An incomplete report is recorded as a failure but still returned, so callers assert the
    // number of runs before they index runs[0]; without that an empty report would be read out of
    // bounds.
    SimReport sim(const std::vector<std::string>& sim_args, const std::vector<std::string>& app_args) {
        SimReport r = run_sim(slot, sim_args, app_args);
        EXPECT_TRUE(r.complete) << "no complete report";
        return r;
    }
    std::string stderr_txt() { return read_text(slot + "/stderr.txt"); }

    // Real times of the worker's steps.
    std::vector<double> beats() {
        std::vector<double> out;
        // The offset 5 skips the prefix "beat ", so "beat 12.5" gives 12.5. A change to the prefix
        // needs the same change to the offset, here and in ticks().
        for (const std::string& l : app_log(slot, "beat ")) out.push_back(strtod(l.c_str() + 5, nullptr));
        return out;
    }
    // Real times of the ticking child's steps ("spawn_ticker").
    std::vector<double> ticks() {
        std::vector<double> out;
        for (const std::string& l : app_log(slot, "tick ")) out.push_back(strtod(l.c_str() + 5, nullptr));
        return out;
    }
    // Takes the largest difference between neighbours: 1.0, 1.5, 3.5, 4.0 gives 2.0, the mark of a
    // process held for about two seconds. A list with fewer than two times gives 0, which passes
    // an upper bound, so a test that needs proof of activity also checks the list's size.
    static double longest_gap(const std::vector<double>& b) {
        double gap = 0;
        for (size_t i = 1; i < b.size(); i++) gap = std::max(gap, b[i] - b[i - 1]);
        return gap;
    }
    double longest_gap() { return longest_gap(beats()); }
    // Compares whole lines, so "finish 0" has to be the entire line. For lines with a varying
    // tail, such as a pid or an elapsed time, the tests call app_log with a prefix instead.
    bool logged(const std::string& line) {
        for (const std::string& l : app_log(slot)) {
            if (l == line) return true;
        }
        return false;
    }
};

}  // namespace

TEST_F(ProcessTest, FinishReportsStatusTricklesAndGraphics) {
    SimReport r = sim({"--fraction-range", "0.2", "0.6"},
                      {"--default", "fraction", "0.5", "trickle", "v", "abc", "upload", "out.zip", "graphics", "http://localhost:80/",
                       "rdp", "localhost:5901", "work", "3", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 1u);
    const SimRun& run = r.runs[0];
    EXPECT_EQ(run.get_int("exit_status"), 0);
    EXPECT_EQ(run.get_int("finish_called"), 1);
    EXPECT_EQ(run.get_int("temporary_exit_present"), 0);
    EXPECT_GT(run.get_int("status_messages"), 0);
    // 0.5 of the range 0.2 to 0.6.
    bool mapped = false;
    // One matching message is enough, as the others may carry another fraction. The expected value
    // is 0.2 + 0.5 * (0.6 - 0.2) = 0.4, written as 4.000000e-01.
    for (const std::string& st : run.all("status")) {
        mapped = mapped || st.find("<fraction_done>4.000000e-01</fraction_done>\n") != std::string::npos;
    }
    EXPECT_TRUE(mapped);
    EXPECT_EQ(run.all("trickle"), std::vector<std::string>{"<variety>v</variety>\nabc"});
    EXPECT_EQ(run.all("upload_request"), std::vector<std::string>{"out.zip"});
    EXPECT_EQ(run.all("graphics"), (std::vector<std::string>{"<web_graphics_url>http://localhost:80/</web_graphics_url>",
                                                             "<remote_desktop_addr>localhost:5901</remote_desktop_addr>"}));
    EXPECT_THAT(stderr_txt(), HasSubstr("called korva_finish(0)"));
    EXPECT_FALSE(exists(slot + "/korva_lockfile"));  // released at exit
    EXPECT_EQ(run.get_int("stragglers"), 0);
    EXPECT_TRUE(logged("finish 0"));
    // A finish has to end the process without running the application's exit handler, which would
    // have logged this line.
    EXPECT_FALSE(logged("exit handler ran"));
}

TEST_F(ProcessTest, SystemVSegmentInsteadOfTheMappedFile) {
    // Puts the low 24 bits of the test's pid under a fixed top byte, so test processes running
    // side by side get different keys: pid 0x1234 gives 0x4d001234. The fixed byte also keeps the
    // key from being 0, which System V reserves for private segments.
    std::string key = std::to_string(0x4d000000 | (getpid() & 0xffffff));
    SimReport r = sim({"--shm-key", key, "--no-mmap"}, {"fraction", "0.5", "work", "2.5", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 1u);
    // Has to come before the checks below: on a system without these segments the application does
    // not log this line, and the test is skipped instead of failing.
    if (!logged("init 0 standalone=0")) GTEST_SKIP() << "System V shared memory not available here";
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
    EXPECT_GT(r.runs[0].get_int("status_messages"), 0);
    // Without the mapped file, the status messages counted above can only have come through the
    // segment.
    EXPECT_FALSE(exists(slot + "/korva_mmap_file"));
}

// A directory named stderr.txt makes opening the log fail. Initialisation has to return that error
// to the application, which then exits with 3, and no lock file may stay behind in the slot.
TEST_F(ProcessTest, LogThatCannotBeOpenedFailsInitialisation) {
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((slot + "/stderr.txt").c_str(), 0755), 0);  // in the way of the log
    SimReport r = sim({}, {"--default", "work", "1", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 3);
    EXPECT_TRUE(logged("init -108 standalone=0"));
    EXPECT_FALSE(exists(slot + "/korva_lockfile"));
}

// Only a finish with 0 counts as finish_called, so here the exit status is 1 and the marker is
// absent. The figures given to report_aux still have to arrive in the run's report: 0.25 as the
// fraction, 4242 as the other process, 100 and 200 as the bytes sent and received.
TEST_F(ProcessTest, FinishWithFailureLeavesNoMarker) {
    SimReport r = sim({}, {"--no-status", "report_aux", "10", "5", "0.25", "4242", "100", "200", "work", "1", "finish", "1"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 1);
    EXPECT_EQ(r.runs[0].get_int("finish_called"), 0);
    EXPECT_EQ(r.runs[0].get("other_pid"), "4242");
    EXPECT_EQ(r.runs[0].get("bytes_sent"), "100.000000");
    EXPECT_EQ(r.runs[0].get("bytes_received"), "200.000000");
    EXPECT_EQ(r.runs[0].get("fraction_done"), "2.500000e-01");
}

// The suspension lasts from 1 s to 3 s, so a held worker shows a gap of about 2 s between beats;
// the bound of 1.5 leaves room for delays in noticing the events.
TEST_F(ProcessTest, SuspendAndResumeWithDirectAction) {
    SimReport r = sim({"--at", "1", "suspend", "--at", "3", "resume"}, {"work", "5", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
    // The worker was held for the suspension, and never saw the flag.
    EXPECT_GT(longest_gap(), 1.5);
    EXPECT_FALSE(logged("status suspended=1"));
}

TEST_F(ProcessTest, SuspensionStopsManagedDescendantsAndResumeContinuesThem) {
    struct Case {
        const char* name;
        bool manage;
        std::vector<std::string> work;
        const char* resume_at;
    } cases[] = {
        {"managed", true, {"work", "5"}, "3.5"},
        {"not managed", false, {"work", "5"}, "3.5"},
        // The suspension waits for the section's end (at about 2.5 s) and
        // stops the descendants there.
        {"managed, section", true, {"critical", "2.5", "work", "3"}, "4.5"},
    };
    // The cases run at once, each in a slot of its own: their processes
    // mostly sleep, and each is timed by its own ticks.
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    // Both vectors get their full size before a thread starts. Each thread writes only its own
    // element of reports, so no lock is needed as long as neither vector is resized while the
    // threads run.
    std::vector<TempDir> dirs(n);
    std::vector<SimReport> reports(n);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < n; i++) {
        const Case& c = cases[i];
        std::vector<std::string> app = {"spawn_ticker", "7"};
        app.insert(app.end(), c.work.begin(), c.work.end());
        app.insert(app.end(), {"finish", "0"});
        // Goes to the front because the options of the test application stand before its steps.
        if (c.manage) app.insert(app.begin(), "--manage-descendants");
        std::vector<std::string> args = {"--at", "1.5", "suspend", "--at", c.resume_at, "resume"};
        std::string case_slot = dirs[i].file("slot");
        // Calls run_sim directly, since sim() reads the shared member slot, which cannot name
        // three directories at once. Everything but reports is captured by copy, because the
        // loop's variables are gone before the thread ends.
        runs.emplace_back([&reports, i, case_slot, args, app] { reports[i] = run_sim(case_slot, args, app); });
    }
    // All threads are joined before the first assertion: a failing ASSERT returns from the test,
    // and destroying a thread that is still joinable would terminate the whole program.
    for (std::thread& t : runs) t.join();
    for (size_t i = 0; i < n; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Points the helpers at this case's directory, so that longest_gap() and ticks() below
        // read its log.
        slot = dirs[i].file("slot");
        const SimReport& r = reports[i];
        EXPECT_TRUE(r.complete) << "no complete report";
        ASSERT_EQ(r.runs.size(), 1u);
        EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
        EXPECT_EQ(r.runs[0].get_int("stragglers"), 0);
        EXPECT_GT(longest_gap(), 1.5);  // the worker is held either way
        std::vector<double> t = ticks();
        // Guards the upper bounds below, which a ticker that hardly ran would pass with a gap of
        // 0.
        ASSERT_GE(t.size(), 10u);
        if (c.manage) {
            // Stopped for the suspension, and ticking again after it.
            EXPECT_GT(longest_gap(t), 1.5);
            // Both managed cases are stopped for about 2 s: 1.5 to 3.5, and 2.5 to 4.5 for the one
            // with a section. Had the section's descendants been stopped at the request, at 1.5,
            // their gap would be about 3 s and fail here.
            EXPECT_LT(longest_gap(t), 3.0);
        } else {
            // Without --manage-descendants the ticker has to run on through the suspension,
            // although the worker beside it is held.
            EXPECT_LT(longest_gap(t), 1.0);
        }
    }
}

// Each ending arrives while the worker is held, so a runtime that acted only after a resume would
// hang. In the dead client case the heartbeat stops at 0.5 and the suspension comes at 1, so the
// limit runs out at about 3.5 real seconds, well inside the 10 that work 100 takes at scale 10.
TEST_F(ProcessTest, EndingWhileSuspendedIsNotHeldAndLeavesNothingStopped) {
    struct Case {
        const char* name;
        std::vector<std::string> sim_args;
        std::vector<std::string> app_args;
        int code;
    } cases[] = {
        {"quit", {"--at", "1", "suspend", "--at", "2", "quit"}, {"spawn", "60", "work", "10", "finish", "9"}, 0},
        {"abort", {"--at", "1", "suspend", "--at", "2", "abort"}, {"spawn", "60", "work", "10", "finish", "9"}, 194},
        // 30 s without a heartbeat are 3 real seconds at scale 10.
        {"dead client", {"--client-pid", "0", "--at", "0.5", "heartbeat_stop", "--at", "1", "suspend"},
         {"--scale", "10", "spawn", "60", "work", "100", "finish", "9"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        slot = d.file("slot");
        std::vector<std::string> sim_args = c.sim_args;
        // Bounds a job that stays stopped: the simulator ends it after 20 s and sets timed_out,
        // which is checked below, instead of the test waiting on it.
        sim_args.insert(sim_args.begin(), {"--time-limit", "20"});
        std::vector<std::string> app = c.app_args;
        app.insert(app.begin(), "--manage-descendants");
        SimReport r = sim(sim_args, app);
        ASSERT_EQ(r.runs.size(), 1u);
        EXPECT_EQ(r.runs[0].get_int("timed_out"), 0);
        EXPECT_EQ(r.runs[0].get_int("exit_status"), c.code);
        EXPECT_FALSE(logged("finish 9"));
        // The stopped descendant was continued so that it could end.
        EXPECT_EQ(r.runs[0].get_int("stragglers"), 0);
        std::vector<std::string> spawned = app_log(slot, "spawned ");
        ASSERT_EQ(spawned.size(), 1u);
        // Checks the descendant by its own pid, taken from the text after "spawned ",
        // independently of the simulator's count of stragglers.
        EXPECT_FALSE(process_alive(atoi(spawned[0].c_str() + strlen("spawned "))));
    }
}

// With --no-direct the runtime only shows the flag to the application. The suspension lasts 1.5 s,
// so a worker held for it would exceed the bound of 1.2.
TEST_F(ProcessTest, SuspendAndResumeWithoutDirectAction) {
    SimReport r = sim({"--at", "1", "suspend", "--at", "2.5", "resume"}, {"--no-direct", "work", "4", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
    EXPECT_LT(longest_gap(), 1.2);
    std::vector<std::string> changes = app_log(slot, "status suspended");
    // Comparing the whole list checks the order too, and that each change is seen once and not
    // again at every poll.
    EXPECT_EQ(changes, (std::vector<std::string>{"status suspended=1", "status suspended=0"}));
}

// The event comes at 1.5 s, in the middle of the 3.5 s section or of the plain work. The exit
// status has to be the same in both places, 0 for quit and 194 for abort; finish 5 would give a
// status that neither of them uses.
TEST_F(ProcessTest, QuitAndAbortInAndOutOfCriticalSections) {
    struct Case {
        const char* event;
        bool in_section;
        int code;
    } cases[] = {
        {"quit", false, 0},
        {"abort", false, 194},
        {"quit", true, 0},
        {"abort", true, 194},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.event) + (c.in_section ? " inside" : " outside"));
        TempDir d;
        slot = d.file("slot");
        std::vector<std::string> app =
            c.in_section ? std::vector<std::string>{"critical", "3.5", "work", "10", "finish", "5"}
                         : std::vector<std::string>{"work", "10", "finish", "5"};
        SimReport r = sim({"--at", "1.5", c.event}, app);
        ASSERT_EQ(r.runs.size(), 1u);
        EXPECT_EQ(r.runs[0].get_int("exit_status"), c.code);
        EXPECT_EQ(r.runs[0].get_int("finish_called"), 0);
        EXPECT_FALSE(logged("finish 5"));
        // Inside a section the request waits for its end, and not longer.
        EXPECT_EQ(logged("critical_end"), c.in_section);
        // The application logs this once it has gone on past the section, so its absence shows
        // that the process ended while leaving it.
        EXPECT_FALSE(logged("after_critical"));
    }
}

// The exit status 7 is the application's own, which shows that the quit did not end it. The
// process therefore still runs at 1.5 s, when the reread arrives with the new preferences.
TEST_F(ProcessTest, QuitWithoutDirectActionIsOnlyRecorded) {
    std::string prefs = top.file("prefs.xml");
    ASSERT_TRUE(write_text(prefs, "<global_preferences>\n<cpu_usage_limit>37</cpu_usage_limit>\n</global_preferences>\n"));
    SimReport r = sim({"--at", "1", "quit", "--at", "1.5", "reread=" + prefs}, {"--no-direct", "work", "3", "finish", "7"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 7);
    EXPECT_TRUE(logged("status quit_request=1"));
    EXPECT_TRUE(logged("status reread_init_data=1"));
    // The preferences were rewritten before the request.
    EXPECT_THAT(read_text(slot + "/init_data.xml"), HasSubstr("<cpu_usage_limit>37.000000</cpu_usage_limit>"));
}

// The application removes init_data.xml after it has initialised from it, so the file found at the
// end can only have been written by the reread. The logged "remove 0" confirms that the removal
// worked.
TEST_F(ProcessTest, RereadWithoutNewPreferencesRewritesTheInitData) {
    std::string prefs = top.file("prefs.xml");
    ASSERT_TRUE(write_text(prefs, "<global_preferences>\n<cpu_usage_limit>42</cpu_usage_limit>\n</global_preferences>\n"));
    SimReport r = sim({"--prefs", prefs, "--at", "1.5", "reread"},
                      {"--no-direct", "remove", "init_data.xml", "work", "3", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_TRUE(logged("remove 0"));
    EXPECT_TRUE(logged("status reread_init_data=1"));
    // Written again, with the preferences the run began with.
    EXPECT_THAT(read_text(slot + "/init_data.xml"), HasSubstr("<cpu_usage_limit>42.000000</cpu_usage_limit>"));
}

// The period of 10 is one real second at scale 10, so the quit at 0.5 is already recorded when the
// checkpoint falls due. The process then ends with 0 at that point, before it can log a completed
// checkpoint or reach finish 7.
TEST_F(ProcessTest, QuitWithoutDirectActionEndsAtTheNextCheckpoint) {
    SimReport r = sim({"--checkpoint-period", "10", "--at", "0.5", "quit"},
                      {"--no-direct", "--scale", "10", "checkpoint", "work", "10", "finish", "7"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
    EXPECT_FALSE(logged("checkpoint_completed"));
    EXPECT_FALSE(logged("finish 7"));
}

TEST_F(ProcessTest, CheckpointDueAfterTheLargerPeriod) {
    // 60 from the client, 90 from the application: due after 90 s (time
    // runs 100 times faster).
    SimReport r = sim({"--checkpoint-period", "60"},
                      {"--scale", "100", "min_checkpoint", "90", "checkpoint", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
    std::vector<std::string> done = app_log(slot, "checkpoint_completed");
    ASSERT_EQ(done.size(), 1u);
    double elapsed = strtod(done[0].c_str() + strlen("checkpoint_completed elapsed="), nullptr);
    // A checkpoint due after the client's 60 s would fail this lower bound. The upper one is
    // tight: at scale 100 the 6 s above 90 are only 60 real milliseconds.
    EXPECT_GE(elapsed, 89.0);
    EXPECT_LT(elapsed, 96.0);
}

// Here the application's minimum is an option read before initialisation, whereas
// CheckpointDueAfterTheLargerPeriod sets it as a step afterwards. The larger of the two periods
// wins, and 300 applies only when both are 0.
TEST_F(ProcessTest, CheckpointPeriodChosenAtInitialisation) {
    // Time runs 300 times faster.
    struct Case { const char* client_period; const char* app_min; double due; } cases[] = {
        {"600", "900", 900},  // the application's period, set before initialisation, is larger
        {"600", "0", 600},
        {"0", "0", 300},      // neither: the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.client_period) + " " + c.app_min);
        TempDir d;
        slot = d.file("slot");
        SimReport r = sim({"--checkpoint-period", c.client_period},
                          {"--scale", "300", "--min-checkpoint", c.app_min, "checkpoint", "finish", "0"});
        ASSERT_EQ(r.runs.size(), 1u);
        EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
        std::vector<std::string> done = app_log(slot, "checkpoint_completed");
        ASSERT_EQ(done.size(), 1u);
        double elapsed = strtod(done[0].c_str() + strlen("checkpoint_completed elapsed="), nullptr);
        EXPECT_GE(elapsed, c.due - 1);
        // The allowance grows with the period: 900 may take up to 950, 600 up to 635 and 300 up to
        // 320, so no case can pass with another's period.
        EXPECT_LT(elapsed, c.due * 1.05 + 5);
    }
}

// With a client pid of 0 there is no process to look for, so the missing heartbeat alone decides.
// The 30 s limit is 3 real seconds at scale 10 and falls inside the 6 that work 60 takes.
TEST_F(ProcessTest, DeadClientByMissingHeartbeat) {
    struct Case { bool direct; } cases[] = {{true}, {false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.direct ? "direct" : "recorded");
        TempDir d;
        slot = d.file("slot");
        std::vector<std::string> app = {"--scale", "10", "work", "60", "finish", "9"};
        if (!c.direct) app.insert(app.begin(), "--no-direct");
        SimReport r = sim({"--client-pid", "0", "--at", "0.5", "heartbeat_stop"}, app);
        ASSERT_EQ(r.runs.size(), 1u);
        // Both messages are expected in either case, although without direct action the process
        // does not exit here but goes on to its own finish 9.
        EXPECT_THAT(stderr_txt(), HasSubstr("No heartbeat from client for 30 sec - exiting"));
        EXPECT_THAT(stderr_txt(), HasSubstr("timer handler: client dead, exiting"));
        if (c.direct) {
            EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
            EXPECT_FALSE(logged("finish 9"));
        } else {
            EXPECT_TRUE(logged("status no_heartbeat=1"));
            EXPECT_EQ(r.runs[0].get_int("exit_status"), 9);
        }
    }
}

// The client's pid is known here, so it is the vanished process that ends the job and not the
// silence: the heartbeat stops at 0.5, the client goes at 1, and the log has to name the second
// reason only.
TEST_F(ProcessTest, DeadClientByVanishedProcess) {
    SimReport r = sim({"--client-pid", "decoy", "--at", "0.5", "heartbeat_stop", "--at", "1", "client_exit",
                       "--at", "1", "reread"},
                      {"--scale", "10", "work", "60", "finish", "9"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
    EXPECT_THAT(stderr_txt(), HasSubstr("KORVA client no longer exists - exiting"));
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("No heartbeat from client")));
    // Init data written after the client vanished still names it.
    EXPECT_THAT(read_text(slot + "/init_data.xml"), Not(HasSubstr("<client_pid>0</client_pid>")));
    // Shows that the element is there at all; the check before it would also pass on an empty or
    // missing file.
    EXPECT_THAT(read_text(slot + "/init_data.xml"), HasSubstr("<client_pid>"));
}

// The counterpart of DeadClientByMissingHeartbeat: there the pid is given as 0, here it is left at
// the simulator's own choice, and the job has to reach its finish 3.
TEST_F(ProcessTest, KnownClientSurvivesMissingHeartbeat) {
    // 8 real seconds at scale 10 is well past the 30 s heartbeat limit.
    SimReport r = sim({"--at", "0.2", "heartbeat_stop"}, {"--scale", "10", "work", "50", "finish", "3"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 3);
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("client dead")));
}

// Missing init data is no error: initialisation returns 0 and reports still succeed, but no status
// message reaches the simulator.
TEST_F(ProcessTest, StandaloneWithoutInitData) {
    SimReport r = sim({"--no-init-data"}, {"report", "1", "1", "0.5", "work", "1.5", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_TRUE(logged("init 0 standalone=1"));
    EXPECT_TRUE(logged("report 0"));
    EXPECT_EQ(r.runs[0].get_int("status_messages"), 0);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
    EXPECT_THAT(stderr_txt(), HasSubstr("Can't open init data file - running in standalone mode"));
}

// Initialisation has to fall back instead of failing when the mapped file is too small, even at
// 8191 bytes, or when there is none. The last case differs from
// SystemVSegmentInsteadOfTheMappedFile in giving no --shm-key, so no other channel is left.
TEST_F(ProcessTest, StandaloneWhenTheChannelsCannotBeAttached) {
    struct Case { std::vector<std::string> sim_args; } cases[] = {
        {{"--mmap-size", "100"}},
        {{"--mmap-size", "8191"}},
        {{"--no-mmap"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim_args[0]);
        TempDir d;
        slot = d.file("slot");
        SimReport r = sim(c.sim_args, {"work", "1.5", "finish", "0"});
        ASSERT_EQ(r.runs.size(), 1u);
        EXPECT_TRUE(logged("init 0 standalone=1"));
        EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
        EXPECT_THAT(stderr_txt(), HasSubstr("Can't set up shared mem: -1. Will run in standalone mode."));
    }
}

TEST_F(ProcessTest, TwoProcessesContendForTheSlotLock) {
    struct Case { double holder_work; bool second_gets_lock; } cases[] = {
        {300, false},  // held for the whole wait: it ends, and leaves the slot alone
        {10, true},    // released during the 35-second wait
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second_gets_lock ? "released" : "held");
        TempDir d;
        slot = d.file("slot");
        // The holder runs under the simulator (time 10 times faster, so a
        // holder working 10 s lets go after about 1.2 real seconds); the
        // second process starts in the same slot once the holder has its
        // lock, and waits its 35 s in 3.5 real seconds.
        std::string report = slot + ".report";
        // The quit at 8 s ends the long holder, whose 300 s would take 30 real seconds. It comes
        // well after the second process has given up at about 3.5 s, so the holder still has its
        // lock when the slot is checked.
        std::vector<std::string> argv = {sim_path(), "--slot", slot, "--report", report, "--time-limit", "30",
                                         "--at", "8", "quit", "--", testapp_path(), "--scale", "10", "work",
                                         std::to_string(c.holder_work), "finish", "0"};
        pid_t holder = fork();
        if (holder == 0) {
            std::vector<char*> a;
            // execv takes an array of writable pointers closed by a null one. They point into the
            // strings of argv, which have to stay unchanged until the call.
            for (std::string& s : argv) a.push_back(&s[0]);
            a.push_back(nullptr);
            execv(a[0], a.data());
            // Reached only if execv fails. It leaves without running exit handlers or destructors,
            // which in this copy of the test process would remove directories the parent still
            // uses.
            _exit(127);
        }
        ASSERT_GT(holder, 0);
        // Ends the holder however this case ends.
        struct Reaper {
            // Declared after d and so destroyed before it: the simulator has been signalled and
            // waited for by the time its slot directory is removed. An assertion that returns
            // early takes the same path.
            pid_t pid;
            ~Reaper() {
                kill(pid, SIGTERM);
                int ws = 0;
                waitpid(pid, &ws, 0);
            }
        } reaper{holder};
        // Polls for up to 5 s (100 times 50 ms) for the holder's lock file; starting the second
        // process earlier could let it take the lock first.
        for (int i = 0; i < 100 && !exists(slot + "/korva_lockfile"); i++) usleep(50000);
        ASSERT_TRUE(exists(slot + "/korva_lockfile"));
        usleep(200000);
        int rc = run_program_in(slot, {testapp_path(), "--scale", "10", "--no-heartbeat-check", "finish", "4"}, 20);
        std::string err = stderr_txt();
        const std::string waiting = "Can't acquire lockfile (-154) - waiting 35s\n";
        size_t first = err.find(waiting);
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(err.find(waiting, first + waiting.size()), std::string::npos);  // one wait only
        if (c.second_gets_lock) {
            // 4 is the second process's own finish, so it ran its steps after the wait. When it is
            // refused it exits with 0 instead, which finish 4 could not give.
            EXPECT_EQ(rc, 4);
            EXPECT_THAT(err, Not(HasSubstr("- exiting")));
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_THAT(err, HasSubstr("Can't acquire lockfile (-154) - exiting"));
            // The slot is the holder's: no temporary exit of the refused
            // process beside the holder's own ending, and its lock untouched.
            EXPECT_FALSE(exists(slot + "/korva_temporary_exit"));
            EXPECT_FALSE(exists(slot + "/korva_finish_called"));
            EXPECT_TRUE(exists(slot + "/korva_lockfile"));
        }
        unlink(report.c_str());
    }
}

// A temporary exit has status 0 like a success, so the marker file is what tells them apart: it
// holds the delay and the reason, each on a line. The simulator waits its own 0.2 s and not the
// 86400 asked for. Although --restart allows one more, there are two runs, because the second one
// finishes.
TEST_F(ProcessTest, RestartAfterTemporaryExit) {
    SimReport r = sim({"--restart", "2", "--restart-delay", "0.2"},
                      {"temp_exit_once", "86400", "VM Hypervisor failed to enter an online state in a timely fashion.",
                       "work", "0.5", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
    EXPECT_EQ(r.runs[0].get_int("temporary_exit_present"), 1);
    EXPECT_EQ(r.runs[0].get("temporary_exit"),
              "86400\nVM Hypervisor failed to enter an online state in a timely fashion.\n");
    EXPECT_EQ(r.runs[0].get_int("finish_called"), 0);
    EXPECT_EQ(r.runs[1].get_int("exit_status"), 0);
    EXPECT_EQ(r.runs[1].get_int("temporary_exit_present"), 0);
    EXPECT_EQ(r.runs[1].get_int("finish_called"), 1);
    EXPECT_TRUE(logged("second_run"));
}

// Both events arrive at 0.5 s, during the 2 s of work, so the answers are there when the
// application asks. The status is given as name:value, and a file the client has not mentioned
// gives an error instead of a status.
TEST_F(ProcessTest, UploadResultsAndTrickleDownFromTheClient) {
    std::string td = top.file("td.xml");
    ASSERT_TRUE(write_text(td, "<trickle_down>hello</trickle_down>\n"));
    SimReport r = sim({"--at", "0.5", "upload_status=out.zip:3", "--at", "0.5", "trickle_down=" + td},
                      {"work", "2", "upload_status", "out.zip", "upload_status", "none", "trickle_down", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_TRUE(logged("upload_status out.zip 3"));
    EXPECT_TRUE(logged("upload_status none -161"));  // ERR_NOT_FOUND
    EXPECT_TRUE(logged("trickle_down 1 trickle_down_1.xml"));
}

// The order in time matters: the suspension comes and goes within the first 2 s of work,
// need_network then finds no network and logs 1, and network_available at 2.5 s makes a later poll
// give 0.
TEST_F(ProcessTest, NetworkAvailableAndSuspension) {
    SimReport r = sim({"--wss", "1000", "2000", "--at", "0.5", "network_suspend", "--at", "1.5", "network_resume",
                       "--at", "2.5", "network_available"},
                      {"--no-direct", "work", "2", "need_network", "work", "0.5", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_TRUE(logged("status network_suspended=1"));
    EXPECT_TRUE(logged("status network_suspended=0"));
    EXPECT_TRUE(logged("status wss=1000"));
    EXPECT_TRUE(logged("status max_wss=2000"));
    EXPECT_TRUE(logged("need_network poll=1"));
    EXPECT_TRUE(logged("network_poll 0"));
}

// The simulator sees only the parent, so the parent has to pass on how its child ended: the
// child's own status, 193 for a signal, 194 for an abort. The marker belongs to a finish with 0
// alone; a quit also exits with 0 but leaves none.
TEST_F(ProcessTest, ForkingSupervisorFollowsItsChild) {
    struct Case { const char* event; std::vector<std::string> app; int code; bool marker; } cases[] = {
        {nullptr, {"--parallel", "work", "1", "finish", "0"}, 0, true},
        {nullptr, {"--parallel", "work", "1", "finish", "3"}, 3, false},
        // A child ended by a signal is a failure, never a success.
        {nullptr, {"--parallel", "work", "1", "kill_self"}, 193, false},
        {"abort", {"--parallel", "work", "20", "finish", "0"}, 194, false},
        {"quit", {"--parallel", "work", "20", "finish", "3"}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event ? c.event : "child ends");
        TempDir d;
        slot = d.file("slot");
        std::vector<std::string> sim_args;
        if (c.event) sim_args = {"--at", "1.5", c.event};
        SimReport r = sim(sim_args, c.app);
        ASSERT_EQ(r.runs.size(), 1u);
        EXPECT_EQ(r.runs[0].get_int("exit_status"), c.code);
        EXPECT_EQ(r.runs[0].get_int("finish_called"), c.marker ? 1 : 0);
        // The worker is a child of the supervising parent.
        std::vector<std::string> init = app_log(slot, "init 0");
        // Only one of the two processes may log an initialisation; two lines would mean that the
        // parent had started work of its own.
        EXPECT_EQ(init.size(), 1u);
        EXPECT_EQ(r.runs[0].get_int("stragglers"), 0);
    }
}

// Heartbeats and the check for them are both off, so nothing but the simulator's limit of 2 s can
// end the job early. The spawned child has to die too, although the job was not told to manage its
// descendants.
TEST_F(ProcessTest, HardTimeLimitKillsAHungJobTree) {
    SimReport r = sim({"--time-limit", "2", "--no-heartbeat"},
                      {"--no-heartbeat-check", "spawn", "60", "work", "60", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.sim_exit, 4);
    EXPECT_EQ(r.runs[0].get_int("timed_out"), 1);
    EXPECT_EQ(r.runs[0].get_int("exit_signal"), SIGKILL);
    std::vector<std::string> spawned = app_log(slot, "spawned ");
    ASSERT_EQ(spawned.size(), 1u);
    pid_t child = atoi(spawned[0].c_str() + strlen("spawned "));
    EXPECT_FALSE(process_alive(child));
}

// The child is spawned for 60 and the job works for only 1, so the child would outlive it; a
// straggler count of 0 requires that it was ended along with the job.
TEST_F(ProcessTest, ManagedDescendantsAreKilledAtExit) {
    SimReport r = sim({}, {"--manage-descendants", "--scale", "5", "spawn", "60", "work", "1", "finish", "0"});
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), 0);
    EXPECT_EQ(r.runs[0].get_int("stragglers"), 0);
}
