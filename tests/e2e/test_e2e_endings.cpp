// End to end: every way a running job ends, with the real wrapper (time
// running faster through its own clock seam), the client simulator and the
// VBoxManage simulator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "e2e_job.h"
#include "md5.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class JobEnding : public e2e::JobTest {
protected:
    // The VM is gone from the hypervisor and its disk image from the slot.
    void expect_vm_removed(const std::string& name) {
        std::string out;
        EXPECT_NE(vbox({"showvminfo", name, "--machinereadable"}, &out), 0) << out;
        EXPECT_FALSE(e2e::exists(slot + "/vm_image.vdi"));
        std::string r = replay_text();
        EXPECT_THAT(r, HasSubstr("VBoxManage -q unregistervm \"" + name + "\" --delete \n"));
        EXPECT_THAT(r, HasSubstr("VBoxManage -q closemedium disk \"" + slot + "/vm_image.vdi\" --delete \n"));
    }
    // The VM is still registered, powered off, with its disk image.
    void expect_vm_kept_powered_off(const std::string& name) {
        std::string out;
        ASSERT_EQ(vbox({"showvminfo", name, "--machinereadable"}, &out), 0) << out;
        EXPECT_THAT(out, HasSubstr("VMState=\"poweroff\""));
        EXPECT_TRUE(e2e::exists(slot + "/vm_image.vdi"));
        EXPECT_THAT(replay_text(), HasSubstr("VBoxManage -q controlvm \"" + name + "\" poweroff\n"));
        EXPECT_THAT(replay_text(), Not(HasSubstr("unregistervm")));
    }
    double number(const std::string& key, size_t run = 1) { return atof(report.get(key, run).c_str()); }
};

TEST_F(JobEnding, RunsToItsDuration) {
    // At 10 times real speed an iteration lasts longer than the client's
    // poll, so no status report is dropped for a full channel.
    job_file("<job_duration>30</job_duration>\n");
    guest("burn 0.5\n");
    run_job({}, {}, 10);
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_DOUBLE_EQ(number("fraction_done"), 1.0) << d;
    EXPECT_GT(number("current_cpu_time"), 0.2) << d;
    // The VM's process id went to the client once it was known.
    bool pid_reported = false;
    for (const std::string& st : report.all("status")) pid_reported |= st.find("<other_pid>") != std::string::npos;
    EXPECT_TRUE(pid_reported) << d;
    std::string name = vm_name();
    ASSERT_FALSE(name.empty()) << d;
    EXPECT_EQ(name, "korva_" + md5_string(std::string("sim_wu_0")).substr(0, 16));
    EXPECT_THAT(replay_text(), HasSubstr("VBoxManage -q startvm \"" + name + "\" --type headless\n"));
    expect_vm_removed(name);
    EXPECT_FALSE(e2e::exists(slot + "/output"));
}

TEST_F(JobEnding, CernFormatLeavesTheOutputMarker) {
    job_file("<job_duration>30</job_duration>\n<enable_cern_dataformat>1</enable_cern_dataformat>\n");
    guest("sleep 100\n");
    run_job({});
    EXPECT_EQ(report.get("exit_status"), "0") << diagnostics();
    EXPECT_EQ(e2e::read_file(slot + "/output"), "Work Unit completed!\n");
}

TEST_F(JobEnding, GuestShutsItselfDown) {
    job_file("");
    guest("sleep 0.5\nshutdown\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" Virtual machine exited.\n"));
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("Premature Shutdown")));
    expect_vm_removed(vm_name());
}

TEST_F(JobEnding, QuickEndingGuestsFinalStatusReachesTheClient) {
    // The guest reports its last progress and powers off at once: the
    // status report made at the end must reach the client even when the
    // client has not yet taken the one before it.
    job_file("<enable_shared_directory/>\n<fraction_done_filename>shared/progress.txt</fraction_done_filename>\n");
    guest("progress 0.5 progress.txt\nburn 0.6\nprogress 1 progress.txt\nshutdown\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_DOUBLE_EQ(number("fraction_done"), 1.0) << d;
    EXPECT_GT(number("current_cpu_time"), 0.3) << d;
}

struct PrematureCase {
    const char* name;
    const char* script;
    friend void PrintTo(const PrematureCase& c, std::ostream* os) { *os << c.name; }
};

class PrematureShutdown : public JobEnding, public ::testing::WithParamInterface<PrematureCase> {};

TEST_P(PrematureShutdown, EndsWith194AndDumpsTheLogs) {
    job_file("<job_duration>3600</job_duration>\n");
    guest(GetParam().script);
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "194") << d;
    EXPECT_EQ(report.get("finish_called"), "0") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" VM Premature Shutdown Detected.\n"));
    EXPECT_THAT(stderr_txt(), HasSubstr("    VM Execution Log:\n"));
    expect_vm_removed(vm_name());
}

INSTANTIATE_TEST_SUITE_P(Guests, PrematureShutdown,
                         ::testing::Values(PrematureCase{"shutdown", "sleep 0.5\nshutdown 3\n"},
                                           PrematureCase{"crash", "sleep 0.5\ncrash aborted\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobEnding, UsageErrorOfTheToolEndsTheJobAtOnce) {
    // A bus the tool does not know: it refuses the command as malformed
    // (exit 2, its usage text), which no retry changes.
    job_file("<vm_disk_controller_type>nvme-ish</vm_disk_controller_type>\n");
    guest("sleep 100\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), std::to_string(-1004 & 0xff)) << d;
    EXPECT_EQ(report.get("temporary_exit_present"), "0") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" Usage error in add storage controller (fixed disk) for VM: VBoxManage "
                                        "refused the command as malformed (exit 2); a defect of larkspindle, not "
                                        "retried.\nCommand:\n"))
        << d;
    std::string r = replay_text();
    size_t first = r.find(" storagectl ");
    ASSERT_NE(first, std::string::npos) << d;
    EXPECT_EQ(r.find("--add \"nvme-ish\"", r.find("--add \"nvme-ish\"") + 1), std::string::npos)
        << "tried once: " << r;
    EXPECT_THAT(r, Not(HasSubstr("startvm"))) << d;
    expect_vm_removed(vm_name());
}

TEST_F(JobEnding, AbortRemovesTheVm) {
    job_file("");
    guest("sleep 100\n");
    run_job({"--at", "2", "abort"});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "194") << d;
    EXPECT_EQ(report.get("finish_called"), "0") << d;
    expect_vm_removed(vm_name());
}

TEST_F(JobEnding, QuitPowersOffAndKeepsTheVm) {
    job_file("");
    guest("sleep 100\n");
    run_job({"--at", "2", "quit"});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit_present"), "1") << d;
    EXPECT_EQ(report.get("temporary_exit"), "86400\n") << d;
    EXPECT_EQ(report.get("finish_called"), "0") << d;
    expect_vm_kept_powered_off(vm_name());
}

TEST_F(JobEnding, DeadClientPowersOffAndKeepsTheVm) {
    job_file("");
    guest("sleep 100\n");
    run_job({"--client-pid", "0", "--at", "1", "heartbeat_stop"});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit_present"), "1") << d;
    EXPECT_EQ(report.get("temporary_exit"), "86400\nNo heartbeat from KORVA client for 30 seconds.\n") << d;
    expect_vm_kept_powered_off(vm_name());
}

TEST_F(JobEnding, GuestOutOfMemory) {
    job_file("");
    guest("sleep 0.5\nguest_oom\nsleep 100\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "205") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" ERROR: VM reports there is not enough memory to finish the task.\n"));
    EXPECT_THAT(replay_text(), HasSubstr("VBoxManage -q controlvm \"" + vm_name() + "\" poweroff\n"));
}

TEST_F(JobEnding, HostOutOfMemoryIsRetriedLater) {
    job_file("");
    guest("sleep 0.5\nhost_oom\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit"), "86400\nVM Hypervisor was unable to allocate enough memory.\n") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" NOTE: VirtualBox has failed to allocate enough memory to continue.\n"));
}

TEST_F(JobEnding, CompletionTriggerEndsTheJobAfterAMinute) {
    job_file("<enable_shared_directory>1</enable_shared_directory>\n"
             "<completion_trigger_file>all_done</completion_trigger_file>\n");
    guest("sleep 0.5\ncomplete all_done\nsleep 100\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr("    VM Execution Log:\n"));
    // Seen, and said at once with the time of the end, so the minute of
    // waiting does not look like a hang.
    EXPECT_THAT(stderr_txt(), HasSubstr(" Completion trigger file found (shared/all_done): the job ends at "));
    EXPECT_THAT(stderr_txt(), HasSubstr(", a minute from now, then its VM is powered off and removed.\n"));
    expect_vm_removed(vm_name());
}

}  // namespace

namespace {

TEST_F(JobEnding, DeadClientIsNoticedWhileACheckpointIsDue) {
    // The runtime allows a checkpoint after 10 s but the job wants one only
    // every 100000 s: no critical section may stay open meanwhile, or the
    // runtime would stop watching the client.
    job_file("<minimum_checkpoint_interval>100000</minimum_checkpoint_interval>\n");
    guest("sleep 100\n");
    run_job({"--client-pid", "0", "--checkpoint-period", "10", "--at", "2", "heartbeat_stop"});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("timed_out"), "0") << d;
    EXPECT_EQ(report.get("temporary_exit"), "86400\nNo heartbeat from KORVA client for 30 seconds.\n") << d;
    expect_vm_kept_powered_off(vm_name());
}

}  // namespace
