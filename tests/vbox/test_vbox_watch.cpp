// The state watch: which VM log lines are signs of change, and when the
// watch queries the state in full (a stand-in tool counts the queries).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "util.h"
#include "vbox.h"
#include "vbox_test_env.h"

namespace {

struct SignCase {
    const char* name;
    const char* lines;
    bool change;
    friend void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }
};

// Lines of genuine VBox.log files (6.1.50 clean power-off, 7.2.12 guru
// meditation); the last cases are the texts of the simulator and of the
// failures the supervision loop acts on.
const SignCase sign_cases[] = {
    {"steady_state",
     "00:40:34.198166 GUI: Capturing keyboard on focus in\n"
     "00:40:34.198174 GUI: Machine-view #0 focused, reason=3\n"
     "00:40:38.111134 NAT: DHCP released IP address 10.0.2.15\n"
     "00:40:38.698739 OHCI: Software reset\n"
     "00:40:38.784797 ACPI: Entering S5 power state (power down)\n",
     false},
    {"guest_lines",
     "00:00:02.818078 VMMDev: Guest Log: BIOS: Boot : bseqnr=2, bootseq=0023\n"
     "00:00:02.818632 VMMDev: Guest Log: BIOS: Booting from CD-ROM...\n",
     false},
    {"power_off", "00:40:38.784822 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n", true},
    {"mid_line",
     "00:00:00.158102 fallback virtual nameserver: 50462730Changing the VM state from 'CREATED' to "
     "'POWERING_ON'\n",
     true},
    {"guru",
     "00:00:02.945981 Changing the VM state from 'RUNNING' to 'GURU_MEDITATION'\n"
     "00:00:02.946005 Console: Machine state changed to 'Stuck'\n",
     true},
    {"console_only", "00:00:03.000001 Console: Machine state changed to 'Paused'\n", true},
    {"guest_out_of_memory", "00:00:04.000001 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n", true},
    {"host_out_of_memory",
     "00:00:05.000001 VMSetError: Unable to allocate and lock memory. The virtual machine will be paused. "
     "Please close applications to free up memory or close the VM (VERR_NO_MEMORY)\n",
     true},
};

class WatchSigns : public ::testing::TestWithParam<SignCase> {};

TEST_P(WatchSigns, FindsChangesOnly) { EXPECT_EQ(vbox_log_shows_change(GetParam().lines), GetParam().change); }

INSTANTIATE_TEST_SUITE_P(Lines, WatchSigns, ::testing::ValuesIn(sign_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stand-in tool: every state query is counted, every command answers
// "running"; the VM's log is a file the test appends to.
class Watch : public VboxTest {
protected:
    VBOX_VM vm;
    std::string log_path;

    void SetUp() override {
        VboxTest::SetUp();
        use_script("case \"$2\" in showvminfo) echo x >> \"" + root +
                   "/queries\";; esac\necho 'VMState=\"running\"'\n");
        vm.vm_name = vm.vm_target = "job";
        vm.state_watch = true;
        vm.vm_pid = (int)getpid();
        mkdir((slot + "/job").c_str(), 0755);
        mkdir((slot + "/job/Logs").c_str(), 0755);
        log_path = slot + "/job/Logs/VBox.log";
        write_file(log_path, "00:00:00.000001 Process ID: 1\n00:00:00.000002 Console: Machine state changed to "
                             "'Running'\n");
        VBOX_FAKE_CLOCK::install();
    }
    void log(const std::string& text) {
        std::ofstream f(log_path, std::ios::app);
        f << text;
    }
    int queries() {
        std::string q = read_file(root + "/queries");
        return (int)std::count(q.begin(), q.end(), '\n');
    }
    // One supervision second: the look, then the clock moves on.
    int second() {
        int before = queries();
        testing::internal::CaptureStderr();
        vm.supervise_state();
        testing::internal::GetCapturedStderr();
        VBOX_FAKE_CLOCK::now += 1;
        return queries() - before;
    }
};

TEST_F(Watch, SteadyStateQueriesEveryTenSeconds) {
    EXPECT_EQ(second(), 1);  // the first look knows nothing yet
    EXPECT_TRUE(vm.online);
    for (int i = 1; i < 10; i++) EXPECT_EQ(second(), 0) << "second " << i;
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 0);
    // The host's wall clock set back an hour, then forward two: the
    // cadence follows the monotonic clock alone.
    korva_set_wall_clock_shift(-3600);
    for (int i = 12; i < 16; i++) EXPECT_EQ(second(), 0) << "second " << i;
    korva_set_wall_clock_shift(3600);
    for (int i = 16; i < 20; i++) EXPECT_EQ(second(), 0) << "second " << i;
    EXPECT_EQ(second(), 1);
    korva_set_wall_clock_shift(0);
}

TEST_F(Watch, WithoutTheFlagEverySecondQueries) {
    vm.state_watch = false;
    for (int i = 0; i < 3; i++) EXPECT_EQ(second(), 1);
}

TEST_F(Watch, StateChangeLineQueriesNowAndOnceMore) {
    second();
    log("00:00:07.000001 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n");
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 1);  // the service may report the new state a moment later
    EXPECT_EQ(second(), 0);
}

TEST_F(Watch, OrdinaryLinesAreEchoedWithoutAQuery) {
    second();
    log("00:00:07.000001 VMMDev: Guest Log: hello from the guest\n");
    testing::internal::CaptureStderr();
    vm.supervise_state();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr(" Guest Log: hello from the guest\n"));
    EXPECT_EQ(queries(), 1);
}

TEST_F(Watch, GuestOutOfMemoryQueries) {
    second();
    log("00:00:07.000001 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n");
    EXPECT_EQ(second(), 1);
    EXPECT_TRUE(vm.is_logged_failure_guest_job_out_of_memory());
}

TEST_F(Watch, UnfinishedLineWaitsForItsEnd) {
    second();
    log("00:00:07.000001 Changing the VM state from 'RUNNING' ");
    EXPECT_EQ(second(), 0);
    log("to 'POWERING_OFF'\n");
    EXPECT_EQ(second(), 1);
}

TEST_F(Watch, VanishedProcessQueriesEverySecond) {
    second();
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    vm.vm_pid = (int)child;
    testing::internal::CaptureStderr();
    vm.supervise_state();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("virtualbox/vboxheadless is no longer running"));
    EXPECT_EQ(queries(), 2);
    EXPECT_EQ(second(), 1);
}

TEST_F(Watch, OwnStateCommandIsFollowedByAQuery) {
    second();
    vm.pause();
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 0);
    vm.resume();
    EXPECT_EQ(second(), 1);
}

TEST_F(Watch, MissingOrReplacedLogQueries) {
    second();
    unlink(log_path.c_str());
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 1);
    write_file(log_path, "00:00:00.000001 Process ID: 1\n");  // a new log
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 0);
}

}  // namespace
