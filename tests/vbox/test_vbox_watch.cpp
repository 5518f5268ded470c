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
#include "vm/vm.h"
#include "vm/watch.h"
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

// Each case is passed as one block of text. In steady_state even the guest's ACPI power-down line
// is no sign; the state change logged 25 microseconds later, in power_off, is. The mid_line case
// shows that a sign need not start its line, and guest_out_of_memory that a guest line can be one.
TEST_P(WatchSigns, FindsChangesOnly) { EXPECT_EQ(vbox_log_shows_change(GetParam().lines), GetParam().change); }

// GoogleTest builds test names from these, so each name in the table must be unique and hold only
// letters, digits and underscores.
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
        vm.echo_guest_lines = true;  // a VM this run started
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

TEST_F(Watch, SteadyStateQueriesOnceAMinute) {
    EXPECT_EQ(second(), 1);  // the first look knows nothing yet
    EXPECT_TRUE(vm.online);
    for (int i = 1; i < 60; i++) EXPECT_EQ(second(), 0) << "second " << i;
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 0);
    // The host's wall clock set back an hour, then forward two: the
    // cadence follows the monotonic clock alone.
    korva_set_wall_clock_shift(-3600);
    for (int i = 62; i < 90; i++) EXPECT_EQ(second(), 0) << "second " << i;
    korva_set_wall_clock_shift(3600);
    for (int i = 90; i < 120; i++) EXPECT_EQ(second(), 0) << "second " << i;
    EXPECT_EQ(second(), 1);
    korva_set_wall_clock_shift(0);
}

TEST_F(Watch, StatePollQueriesEverySecond) {
    vm.state_poll = true;
    for (int i = 0; i < 3; i++) EXPECT_EQ(second(), 1);
}

TEST_F(Watch, FailedQueryIsAskedAgainAtTheNextLook) {
    second();
    vm.pause();  // a reason to query
    use_script("case \"$2\" in showvminfo) echo x >> \"" + root + "/queries\"; exit 1;; esac\n");
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 1);
    use_script("case \"$2\" in showvminfo) echo x >> \"" + root + "/queries\";; esac\necho 'VMState=\"running\"'\n");
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 0);
}

// A burst that grows the log by more than one look reads: the newest part
// is searched for the failures the loop acts on, and the part skipped may
// have held a state change, so the state is queried.
TEST_F(Watch, BurstLargerThanOneReadIsSearchedAtItsEndAndQueried) {
    second();
    std::string filler;
    for (int i = 0; filler.size() < 50u * 1024 * 1024; i++) {
        filler += "00:00:08.000001 AIOMgr: flushed a burst of statistics, line " + std::to_string(i) + "\n";
    }
    // The state change lies in the part skipped; the newest part holds no
    // sign of its own.
    log("00:00:07.000001 " + filler + "00:00:08.000002 Changing the VM state from 'RUNNING' to 'SUSPENDED'\n" +
        filler + filler);
    testing::internal::CaptureStderr();
    int before = queries();
    vm.supervise_state();
    std::string err = testing::internal::GetCapturedStderr();
    VBOX_FAKE_CLOCK::now += 1;
    EXPECT_EQ(queries() - before, 1);
    EXPECT_THAT(err, ::testing::HasSubstr("bytes of the VM log were not searched"));
    EXPECT_EQ(second(), 1);  // and once more, as after every sign
    EXPECT_EQ(second(), 0);

    // 100 MB of growth ending in the guest's out-of-memory report: found.
    EXPECT_FALSE(vm.is_logged_failure_guest_job_out_of_memory());
    log(filler + filler + "00:00:09.000001 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n");
    EXPECT_EQ(second(), 1);
    EXPECT_TRUE(vm.is_logged_failure_guest_job_out_of_memory());
}

TEST_F(Watch, StateChangeLineQueriesNowAndOnceMore) {
    second();
    log("00:00:07.000001 Changing the VM state from 'RUNNING' to 'POWERING_OFF'\n");
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 1);  // the service may report the new state a moment later
    // The tool has answered "running" all along, so the extra query is made once and not repeated
    // until the state differs.
    EXPECT_EQ(second(), 0);
}

TEST_F(Watch, OrdinaryLinesAreEchoedWithoutAQuery) {
    second();
    log("00:00:07.000001 VMMDev: Guest Log: hello from the guest\n");
    testing::internal::CaptureStderr();
    vm.supervise_state();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr(" Guest Log: hello from the guest\n"));
    // The total is still the one query of the first look.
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
    // The words that mark a change are partly there, but the line has no end yet. The look must
    // keep the fragment and judge it together with the rest.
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
    // One query from the first look and one from this look, although only a second has passed; the
    // next look queries again because the process is still gone.
    EXPECT_EQ(queries(), 2);
    EXPECT_EQ(second(), 1);
}

TEST_F(Watch, OwnStateCommandIsFollowedByAQuery) {
    second();
    // No log line is written and ten seconds have not passed, so only the command itself can
    // explain the next query. One query follows it, not the two that follow a change line.
    vm.pause();
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 0);
    vm.resume();
    EXPECT_EQ(second(), 1);
}

// The watch's own sources, checked when the VM starts: the VM's process
// id, a log it reads, and in it a line that records a state change.
struct SourceCase {
    const char* name;
    const char* log;       // the VM log at start; nullptr: none at all
    bool pid;              // the process id known
    const char* reason;    // the fallback's reason; nullptr: the watch holds
    friend void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }
};

const SourceCase source_cases[] = {
    {"known_log", "00:00:00.000001 Process ID: 1\n00:00:00.000002 Console: Machine state changed to 'Running'\n",
     true, nullptr},
    {"unknown_log", "00:00:00.000001 Process ID: 1\n00:00:00.000002 The machine runs now\n", true,
     "the VM log holds no line it knows for a state change"},
    {"no_log", nullptr, true, "the VM log (Logs/VBox.log in the VM's folder) cannot be read"},
    {"no_pid", "00:00:00.000002 Console: Machine state changed to 'Running'\n", false,
     "the VM log names no process id of the VM"},
};

class WatchSources : public Watch, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(WatchSources, MissingSourcesFallBackToAQueryEverySecond) {
    const SourceCase& c = GetParam();
    if (c.log) {
        write_file(log_path, c.log);
    } else {
        unlink(log_path.c_str());
    }
    if (!c.pid) vm.vm_pid = 0;
    std::string err;
    int n = 0;
    for (int i = 0; i < 30; i++) {
        int before = queries();
        testing::internal::CaptureStderr();
        vm.supervise_state();
        err += testing::internal::GetCapturedStderr();
        VBOX_FAKE_CLOCK::now += 1;
        n += queries() - before;
    }
    const char* fell = "State watch: ";
    if (!c.reason) {
        EXPECT_EQ(n, 1);
        EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr(fell)));
        EXPECT_TRUE(vm.watching_state());
        return;
    }
    // A query every second while it waits for them, and after.
    EXPECT_EQ(n, 30);
    EXPECT_FALSE(vm.watching_state());
    EXPECT_THAT(err, ::testing::HasSubstr(std::string(fell) + c.reason));
    EXPECT_THAT(err, ::testing::HasSubstr("; the VM's state is queried every second instead.\n"));
    size_t first = err.find(fell);
    EXPECT_EQ(err.find(fell, first + 1), std::string::npos) << "said once:\n" << err;
    // The sources showing up later change nothing: a query every second.
    write_file(log_path, source_cases[0].log);
    vm.vm_pid = (int)getpid();
    for (int i = 0; i < 3; i++) EXPECT_EQ(second(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchSources, ::testing::ValuesIn(source_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Watch, SourcesArrivingWhileTheVmStartsAreTaken) {
    write_file(log_path, "00:00:00.000001 Process ID: 1\n");
    for (int i = 0; i < 5; i++) EXPECT_EQ(second(), 1) << "second " << i;
    log("00:00:05.000001 Changing the VM state from 'POWERING_ON' to 'RUNNING'\n");
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 1);  // once more after the sign
    for (int i = 0; i < 20; i++) EXPECT_EQ(second(), 0) << "second " << i;
    EXPECT_TRUE(vm.watching_state());
}

// Every state-change line of every genuine VM log (each version; the VM log
// is never translated) makes the watch query. A state-change line is told
// here by its form, apart from the watch's own texts.
bool records_state_change(const std::string& line) {
    size_t from = line.find(" state from '");
    if (from != std::string::npos && line.find("' to '", from) != std::string::npos) return true;
    if (line.find(" state changed to '") != std::string::npos) return true;
    return line.find("!! ") != std::string::npos && line.find("Guru Meditation") != std::string::npos;
}

std::vector<std::string> genuine_vm_logs() {
    std::vector<std::string> out;
    std::ifstream index(std::string(LARKSPINDLE_SOURCE_DIR) + "/tests/data/real-outputs/INDEX.tsv");
    std::string row;
    std::getline(index, row);  // the heading
    while (std::getline(index, row)) {
        size_t tab = row.find('\t');
        if (tab != std::string::npos && row.compare(tab + 1, 8, "VBox.log") == 0) out.push_back(row.substr(0, tab));
    }
    return out;
}

TEST_F(Watch, EveryStateChangeLineOfEveryGenuineLogIsSeen) {
    std::vector<std::string> logs = genuine_vm_logs();
    ASSERT_FALSE(logs.empty());
    int state_lines = 0;
    second();
    for (const std::string& name : logs) {
        std::ifstream in(std::string(LARKSPINDLE_SOURCE_DIR) + "/tests/data/real-outputs/" + name, std::ios::binary);
        ASSERT_TRUE(in.good()) << name;
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            n++;
            // The clock stands still: only signs make the watch query.
            VBOX_FAKE_CLOCK::now -= 1;
            log(line + "\n");
            int q = second();
            if (records_state_change(line)) {
                state_lines++;
                EXPECT_EQ(q, 1) << name << " line " << n << ": " << line;
            }
        }
        second();  // the follow-up of a last line
    }
    EXPECT_GT(state_lines, 0);
}

TEST_F(Watch, MissingOrReplacedLogQueries) {
    second();
    unlink(log_path.c_str());
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 1);
    // The new log holds no sign of change, yet its appearance is treated like one: a query now,
    // one more a second later, then quiet.
    write_file(log_path, "00:00:00.000001 Process ID: 1\n");  // a new log
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 1);
    EXPECT_EQ(second(), 0);
}

}  // namespace
