// Kills at the wrong moment: the wrapper killed (SIGKILL, as a client
// shutting down or a reboot would) at every second of the clean-up after
// the job has ended, then started again in the same slot. The restart must
// end the way the job did, not try to start a VM that is half gone. Each
// ending and second is a case of its own, so that they run side by side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <tuple>

#include "../e2e/e2e_job.h"

using ::testing::HasSubstr;

namespace {

struct KillCase {
    const char* name;
    const char* script;        // the guest
    const char* job;           // the job description's elements
    const char* exit_status;   // how the job ends
    friend void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }
};

class KillDuringCleanup : public e2e::JobTest, public ::testing::WithParamInterface<std::tuple<KillCase, int>> {};

// The clean-up (power off, removal, 5 s pause) and the runtime's finish
// (2 s) last about 8 s of job time; at 5 times real speed a kill every
// 0.2 s of real time is one per second of it.
constexpr double kScale = 5;
constexpr int kSeconds = 9;

TEST_P(KillDuringCleanup, RestartEndsAsTheJobDid) {
    const KillCase& c = std::get<0>(GetParam());
    const int second = std::get<1>(GetParam());
    {
        SCOPED_TRACE("killed " + std::to_string(second) + " s into the clean-up");
        job_file(c.job);
        guest(c.script);
        // The ending record appears just before the clean-up starts.
        run_job({"--events-after-file", "vbox_ending.txt", "--at", std::to_string(second / kScale), "signal=9"},
                {}, kScale, 60);
        std::string first = diagnostics();
        ASSERT_EQ(report.get("timed_out"), "0") << first;
        bool killed = report.get("exit_signal") == "9";

        run_job({}, {}, kScale, 60);
        std::string d = first + "\n==== restart:\n" + diagnostics();
        EXPECT_EQ(report.get("exit_status"), c.exit_status) << d;
        // The runtime leaves its finish marker for a success only.
        EXPECT_EQ(report.get("finish_called"), std::string(c.exit_status) == "0" ? "1" : "0") << d;
        EXPECT_EQ(report.get("temporary_exit_present"), "0") << d;
        if (killed) {
            EXPECT_THAT(stderr_txt(), HasSubstr(" The job ended in an earlier run (exit status " +
                                                std::string(c.exit_status) + ")"))
                << d;
        }
        // Nothing of the job is left in the hypervisor or the slot.
        std::string out;
        EXPECT_EQ(vbox({"list", "vms"}, &out), 0);
        EXPECT_EQ(out, "") << d;
        EXPECT_FALSE(e2e::exists(slot + "/vm_image.vdi")) << d;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, KillDuringCleanup,
    ::testing::Combine(
        ::testing::Values(KillCase{"GuestShutdown", "sleep 0.5\nshutdown\n", "", "0"},
                          KillCase{"JobDuration", "sleep 1000\n", "<job_duration>10</job_duration>\n", "0"},
                          KillCase{"PrematureShutdown", "sleep 0.5\nshutdown 3\n",
                                   "<job_duration>3600</job_duration>\n", "194"}),
        ::testing::Range(0, kSeconds + 1)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param)) + "s";
    });

}  // namespace
