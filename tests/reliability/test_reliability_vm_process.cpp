// The VM's process ends but its parent, the hypervisor's service, is slow to
// collect it: it stays a zombie, which the system still lists and which
// still answers a signal probe. It has ended all the same, and the state
// watch, which looks at the process instead of querying every second, must
// notice the crash within 2 s as it does for a process that is gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "../e2e/e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class SlowReaper : public e2e::JobTest {};

// The process's state letter in /proc ('Z' for a zombie), '?' if unknown.
char proc_state(int pid) {
    std::string stat = e2e::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? '?' : stat[p + 2];
}

TEST_F(SlowReaper, StateWatchNoticesACrashedVmWithinTwoSeconds) {
    // Job time runs at twice real speed: the watch's full query once a
    // minute is 30 s of real time apart, the crash must be seen within 1 s
    // of it. The watch is the default; its old flag is still taken.
    const double scale = 2;
    job_file("<state_watch/>\n");
    guest("sleep 3\ncrash aborted\n");
    faults("reap_delay 60\n");
    using clock = std::chrono::steady_clock;
    int vm_pid = 0;
    clock::time_point ended, noticed;
    bool saw_zombie = false, saw_notice = false;
    run_job({}, {}, scale, 60, [&] {
        std::string log = stderr_txt();
        if (!vm_pid) {
            size_t p = log.find("Successfully started VM. (PID = '");
            if (p != std::string::npos) vm_pid = atoi(log.c_str() + p + 33);
            return;
        }
        if (!saw_zombie && proc_state(vm_pid) == 'Z') {
            saw_zombie = true;
            ended = clock::now();
        }
        if (saw_zombie && !saw_notice && log.find("new = 'aborted'") != std::string::npos) {
            saw_notice = true;
            noticed = clock::now();
        }
    });
    std::string d = diagnostics();
    ASSERT_EQ(report.get("timed_out"), "0") << d;
    EXPECT_EQ(report.get("exit_status"), "194") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" VM Premature Shutdown Detected.\n")) << d;
    // Seen as ended while still a zombie, not only once collected.
    EXPECT_THAT(stderr_txt(), HasSubstr(" Status Report: virtualbox/vboxheadless is no longer running.\n")) << d;
    ASSERT_TRUE(saw_zombie) << d;
    ASSERT_TRUE(saw_notice) << d;
    double job_seconds = std::chrono::duration<double>(noticed - ended).count() * scale;
    fprintf(stderr, "[ figures  ] crash noticed %.2f s of job time after the VM process ended\n", job_seconds);
    EXPECT_LT(job_seconds, 2.0) << d;
}


// A VM in guru meditation is not online, but its process lives on and holds
// the VM's session: it is powered off before the tear-down, which it would
// otherwise keep from unregistering the VM.
class GuruMeditation : public e2e::JobTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GuruMeditation, TheLivingProcessIsPoweredOffBeforeTheTearDown) {
    job_file(GetParam() ? "<state_watch/>\n" : "");
    guest("sleep 0.5\ncrash gurumeditation\n");
    run_job({}, {}, 30, 60);
    std::string d = diagnostics();
    ASSERT_EQ(report.get("timed_out"), "0") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" VM Premature Shutdown Detected.\n")) << d;
    std::string r = replay_text();
    const std::string vm = "\"" + vm_name() + "\"";
    size_t poweroff = r.find("VBoxManage -q controlvm " + vm + " poweroff\n");
    size_t unregister = r.find("unregistervm " + vm + " --delete");
    ASSERT_NE(poweroff, std::string::npos) << d;
    ASSERT_NE(unregister, std::string::npos) << d;
    EXPECT_LT(poweroff, unregister) << d;
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("Error in "))) << "no command of the tear-down failed\n" << d;
    std::string vms;
    vbox({"list", "vms"}, &vms);
    EXPECT_EQ(vms, "") << d;
}

INSTANTIATE_TEST_SUITE_P(Modes, GuruMeditation, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "watch" : "poll"; });

}  // namespace
