// A wall clock that jumps while the job runs: set an hour back or forward
// once and left so, or set back and forward by an hour every quarter of a
// second of real time (jumps of two hours, as a broken time service or a
// person setting the clock by hand might). Intervals, sleeps, deadlines and
// limits run on the monotonic clock, so every job must end as it would have
// without the jumps, and in the same time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "../e2e/e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Job time runs 30 times faster: a quarter of a second between two jumps
// is 7.5 s of it, so every wait of the job, the runtime's ticks of 0.1 s
// included, meets jumps both ways.
const std::vector<std::string> kSwinging = {"--wall_clock_swing", "3600", "0.25"};
// Once, a second of real time after the start (the supervision loop runs),
// an hour back.
const std::vector<std::string> kSetBack = {"--wall_clock_set", "1", "-3600"};

struct ClockCase {
    const char* name;
    std::vector<std::string> clock;  // how the wall clock is set
    const char* job;
    const char* guest;
    const char* checkpoint;    // vbox_checkpoint.txt before the run ("": none)
    const char* late_faults;   // written once the VM runs ("": none)
    std::vector<std::string> client;
    const char* exit_status;
    const char* log;           // a line the run must have logged
    friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }
};

class WallClockJumps : public e2e::JobTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(WallClockJumps, JobEndsAsWithoutThemAndInTheSameTime) {
    const ClockCase& c = GetParam();
    job_file(c.job);
    guest(c.guest);
    if (*c.checkpoint) e2e::write_file(slot + "/vbox_checkpoint.txt", c.checkpoint);
    bool late_written = !*c.late_faults;
    run_job(c.client, c.clock, 30, 60, [&] {
        if (late_written || stderr_txt().find(" Successfully started VM.") == std::string::npos) return;
        faults(c.late_faults);
        late_written = true;
    });
    std::string d = diagnostics();
    ASSERT_EQ(report.get("timed_out"), "0") << d;
    EXPECT_EQ(report.get("exit_status"), c.exit_status) << d;
    EXPECT_EQ(report.get("temporary_exit_present"), "0") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(c.log)) << d;
    // No limit was reached early and none was stretched.
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("unreachable"))) << d;
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("did not finish within 600 seconds"))) << d;
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("failed to enter an online state"))) << d;
    // Each of these jobs takes 2 to 8 s of real time without jumps; one
    // jump back held up by the wall clock is 240 s (7200 s of job time).
    double elapsed = atof(report.get("elapsed", 0).c_str());
    fprintf(stderr, "[ figures  ] %s: %.2f s of real time\n", c.name, elapsed);
    EXPECT_LT(elapsed, 30) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Clock, WallClockJumps,
    ::testing::Values(
        // Supervision, progress and the end by duration: 60 s of job time.
        ClockCase{"DurationJob", kSwinging, "<job_duration>60</job_duration>\n", "sleep 1000\n", "", "", {}, "0",
                  " called korva_finish(0)\n"},
        ClockCase{"DurationJobClockSetBack", kSetBack, "<job_duration>60</job_duration>\n", "sleep 1000\n", "", "",
                  {}, "0", " called korva_finish(0)\n"},
        // Snapshots that take 15 s each (half a second of real time): the
        // first is due at once (an earlier run of 2000 s without one).
        ClockCase{"SlowSnapshots", kSwinging,
                  "<job_duration>2100</job_duration>\n<minimum_checkpoint_interval>20</minimum_checkpoint_interval>\n",
                  "sleep 10000\n", "2000.000000 0.000000 0 0\n", "hang * 0.5 snapshot take\n",
                  {"--checkpoint-period", "10"}, "0", " Checkpoint completed.\n"},
        // A state query that hangs is stopped at its 45 s limit, and the
        // VM's crash after it is still handled.
        ClockCase{"HungQueryThenCrash", kSwinging, "", "sleep 4\ncrash aborted\n", "", "hang 1 30 showvminfo\n", {}, "194",
                  " did not finish within 45 seconds and was stopped.\n"},
        // Suspend and resume from the client between the jumps.
        ClockCase{"SuspendAndResume", kSwinging, "<job_duration>60</job_duration>\n", "sleep 1000\n", "", "",
                  {"--at", "0.5", "suspend", "--at", "1.5", "resume"}, "0",
                  " VM state change detected. (old = 'paused', new = 'running')\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
