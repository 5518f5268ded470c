// Controller state without a simulator: the state table of poll, the
// process-id reading, CPU time, host ports, guards.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

#include "status_text.h"
#include "util.h"
#include "vm/vm.h"
#include "vbox_test_env.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// VBOX_E_INVALID_VM_STATE, as the judge reads it from an output.
const int kInvalidVmState = (int)0x80BB0002;

// A stand-in tool whose showvminfo answers with the state held in a file.
class VboxState : public VboxTest {
protected:
    VBOX_VM vm;
    // The tool is a script that prints the answer file whatever its arguments are, so a test
    // changes the reply to the next command by rewriting that file, without installing a new
    // script. The name and the target are both set to "job", the name that the replies and the log
    // folder below use.
    void SetUp() override {
        VboxTest::SetUp();
        use_script("cat \"" + root + "/answer\"\n");
        vm.vm_name = vm.vm_target = "job";
    }
    // The reply holds for each later command until the next call. As cat succeeds on a file that
    // exists, error text written here still comes with exit status 0, and only the code inside the
    // text tells of a failure.
    void answer(const std::string& text) { write_file(root + "/answer", text); }
};

// One row of the table: a VMState value and the five flags that poll must derive from it. PrintTo
// makes a failing case show the state's name instead of raw bytes.
struct StateRow {
    const char* state;
    bool online, saving, restoring, suspended, crashed;
    friend void PrintTo(const StateRow& r, std::ostream* os) { *os << r.state; }
};

// Some rows guard against loose matching. "deletingsnapshotlivepaused" is online but not
// suspended, "aborted-saved" is not a crash although it begins with "aborted", and "Running" with
// a capital letter matches no online state, so values are compared whole and with their case.
const StateRow state_rows[] = {
    {"running", true, false, false, false, false},
    {"paused", true, false, false, true, false},
    {"starting", true, false, false, false, false},
    {"stopping", true, false, false, false, false},
    {"saving", true, true, false, false, false},
    {"restoring", true, false, true, false, false},
    {"livesnapshotting", true, false, false, false, false},
    {"deletingsnapshotlive", true, false, false, false, false},
    {"deletingsnapshotlivepaused", true, false, false, false, false},
    {"aborted", false, false, false, false, true},
    {"gurumeditation", false, false, false, false, true},
    {"poweroff", false, false, false, false, false},
    {"saved", false, false, false, false, false},
    {"aborted-saved", false, false, false, false, false},
    {"Running", false, false, false, false, false},
};

class VboxStateTable : public VboxState, public ::testing::WithParamInterface<StateRow> {};

TEST_P(VboxStateTable, FlagsFollowTheState) {
    const StateRow& r = GetParam();
    // Start from the opposite of every expected flag.
    vm.online = !r.online;
    vm.saving = !r.saving;
    vm.restoring = !r.restoring;
    vm.suspended = !r.suspended;
    vm.crashed = !r.crashed;
    // The state line stands between two others, and VMStateChangeTime begins with the same letters
    // as VMState. A reader that matched the bare prefix could take "x" for the state.
    answer(std::string("name=\"job\"\nVMState=\"") + r.state + "\"\nVMStateChangeTime=\"x\"\n");
    vm.poll(false);
    EXPECT_EQ(vm.online, r.online) << r.state;
    EXPECT_EQ(vm.saving, r.saving) << r.state;
    EXPECT_EQ(vm.restoring, r.restoring) << r.state;
    EXPECT_EQ(vm.suspended, r.suspended) << r.state;
    EXPECT_EQ(vm.crashed, r.crashed) << r.state;
}

INSTANTIATE_TEST_SUITE_P(States, VboxStateTable, ::testing::ValuesIn(state_rows));

// A reply that gives no state must not be read as "offline". Both forms are tried: an error block
// with a result code, and a normal reply that lacks the VMState line.
TEST_F(VboxState, FailedQueryLeavesTheFlags) {
    vm.online = true;
    vm.suspended = true;
    answer("VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n");
    vm.poll(true);
    EXPECT_TRUE(vm.online);
    EXPECT_TRUE(vm.suspended);
    answer("name=\"job\"\n");
    vm.poll(true);
    EXPECT_TRUE(vm.online);
}

TEST_F(VboxState, StateLogging) {
    answer("VMState=\"running\"\n");
    vm.poll(true);  // whatever the previous state was, it now is "running"
    // Capturing starts after the first poll, so whatever change line that poll wrote is not among
    // the lines counted below.
    testing::internal::CaptureStderr();
    vm.poll(true);
    answer("VMState=\"saved\"\n");
    vm.poll(true);
    vm.poll(true);
    // This poll passes false. Had it stored "paused" as the last state, the next poll would log a
    // second change, from 'paused' to 'saved'.
    answer("VMState=\"paused\"\n");
    vm.poll(false);  // not logged, and not remembered as the last state
    answer("VMState=\"saved\"\n");
    vm.poll(true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" VM state change detected. (old = 'running', new = 'saved')\n"));
    // The first and the last match share a position only if the text occurs once. The check above
    // has already ruled out that it is absent, where both would be npos.
    EXPECT_EQ(err.find("state change detected"), err.rfind("state change detected"));
    size_t count = 0;
    // The increment moves the search one character past the last match, so each line counts once.
    // Three are expected, one for each poll(true) that saw "saved": two in a row, then one after
    // the unlogged "paused". Unlike the change line, this one repeats while the state stays the
    // same.
    for (size_t p = 0; (p = err.find(" VM is no longer is a running state. It is in 'saved'.\n", p)) !=
                       std::string::npos;
         p++)
        count++;
    EXPECT_EQ(count, 3u);
}

TEST_F(VboxState, CrashStatesLogTheChangeButNotTheRestingStateLine) {
    answer("VMState=\"running\"\n");
    vm.poll(true);
    testing::internal::CaptureStderr();
    // The order matters: the second expected line names 'aborted' as the old state, so the first
    // crash state must have been remembered.
    for (const char* state : {"aborted", "gurumeditation"}) {
        answer(std::string("VMState=\"") + state + "\"\n");
        vm.poll(true);
        EXPECT_TRUE(vm.crashed) << state;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" VM state change detected. (old = 'running', new = 'aborted')\n"));
    EXPECT_THAT(err,
                HasSubstr(" VM state change detected. (old = 'aborted', new = 'gurumeditation')\n"));
    EXPECT_THAT(err, Not(HasSubstr("no longer is a running state")));
}

TEST_F(VboxState, GoneProcessIsReported) {
    answer("VMState=\"running\"\n");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(0);
    int st;
    // The child must be reaped before its id is used. Until then it stays as a zombie, and a
    // signal probe of the id would still succeed.
    waitpid(pid, &st, 0);
    vm.vm_pid = pid;
    testing::internal::CaptureStderr();
    vm.poll(false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Status Report: virtualbox/vboxheadless is no longer running.\n"));
    // The tool still answers "running", and that answer decides the flag. The missing process is
    // reported but does not by itself turn the VM offline.
    EXPECT_TRUE(vm.online);
}

TEST_F(VboxState, ProcessIdFromTheVmLog) {
    mkdir((slot + "/job").c_str(), 0755);
    mkdir((slot + "/job/Logs").c_str(), 0755);
    const std::string log = slot + "/job/Logs/VBox.log";
    EXPECT_EQ(vm.get_vm_process_id(), ERR_NOT_FOUND);  // no log at all
    write_file(log, "00:00:01.126614 VirtualBox VM 7.2.2 r170484 linux.amd64 release log\n");
    EXPECT_EQ(vm.get_vm_process_id(), ERR_NOT_FOUND);
    // The line breaks off before the number and has no newline, as when the log is read while it
    // is being written. The next case has the newline but still no number.
    write_file(log, "00:00:01.126916 Process ID: ");
    EXPECT_EQ(vm.get_vm_process_id(), ERR_NOT_FOUND);
    write_file(log, "00:00:01.126916 Process ID: \n");
    EXPECT_EQ(vm.get_vm_process_id(), ERR_NOT_FOUND);
    // None of the failed readings may leave a partial value behind, because 0 stands for "no
    // process known" in the tests below.
    EXPECT_EQ(vm.vm_pid, 0);
    write_file(log, "00:00:01.126915 Executable: /usr/lib/virtualbox/VirtualBoxVM\n"
                    "00:00:01.126916 Process ID: 9485\n00:00:01.126916 Package type: LINUX\n");
    EXPECT_EQ(vm.get_vm_process_id(), 0);
    EXPECT_EQ(vm.vm_pid, 9485);
}

TEST_F(VboxState, PriorityChangesReachTheVmProcessOnly) {
    // getpriority can return -1 as a valid priority, so only errno, cleared beforehand, tells an
    // error from a value.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    testing::internal::CaptureStderr();
    // To getpriority and setpriority an id of 0 means the calling process. Without a guard for an
    // unknown VM process, these calls would change the priority of the test itself.
    vm.lower_vm_process_priority();  // no process known: nothing happens
    vm.reset_vm_process_priority();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child only waits, so its priority can be read at leisure until SIGKILL ends it. The
    // _exit keeps it from ever running on into the rest of the tests.
    if (pid == 0) {
        pause();
        _exit(0);
    }
    vm.vm_pid = pid;
    testing::internal::CaptureStderr();
    vm.lower_vm_process_priority();
    errno = 0;
    int lowered = getpriority(PRIO_PROCESS, (id_t)pid);
    vm.reset_vm_process_priority();
    errno = 0;
    int reset = getpriority(PRIO_PROCESS, (id_t)pid);
    std::string err = testing::internal::GetCapturedStderr();
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    EXPECT_EQ(lowered, 10);
    // Raising a priority again needs the privilege to do so.
    if (geteuid() == 0) {
        EXPECT_EQ(reset, 0);
    }
    // The calls on the child must not have touched this process.
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);
    EXPECT_THAT(err, HasSubstr(" Lowering VM Process priority.\n"));
    EXPECT_THAT(err, HasSubstr(" Restoring VM Process priority.\n"));
}

// CPU seconds used by all threads of this process, as one number: 1 s and 500000000 ns give 1.5.
static double process_cpu_seconds() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

TEST_F(VboxState, CpuTimeNeverDecreases) {
    // The test process plays the VM's process, since its CPU use can be driven from here.
    vm.vm_pid = getpid();
    // Use some CPU so that the tree's time is measurable: 0.15 s of this
    // process's own CPU time, not of real time, which a loaded machine can
    // fill with other processes' work.
    volatile double x = 0;
    // The volatile counter keeps the compiler from dropping the work in the loop.
    for (double t0 = process_cpu_seconds(); process_cpu_seconds() - t0 < 0.15;) x = x + 1;
    double first = vm.get_vm_cpu_time();
    EXPECT_GT(first, 0);
    // The stored time is put 1000 s above anything measurable. The new measurement is smaller, so
    // the stored value must be returned.
    vm.vm_cpu_time = first + 1000;
    EXPECT_DOUBLE_EQ(vm.get_vm_cpu_time(), first + 1000);
    vm.vm_pid = 0;  // nothing to measure
    EXPECT_DOUBLE_EQ(vm.get_vm_cpu_time(), first + 1000);
}

TEST_F(VboxState, PowerOffOfAnOfflineVmIssuesNothing) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.poweroff(), 0);
    // Nothing runs, so there is no state to save: not a saved VM.
    EXPECT_EQ(vm.stop(), ERR_EXEC);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Powering off VM.\n"));
    EXPECT_THAT(err, Not(HasSubstr("Successfully")));
    // The replay file lists the commands issued, so its absence shows that neither call reached
    // the tool.
    EXPECT_FALSE(exists(slot + "/vbox_replay.txt"));
}

TEST_F(VboxState, DiscardOfAVmWithoutASavedStateFailsDespiteExitZero) {
    // VirtualBox 7.2.22 prints the error block and exits 0: the code in the
    // output decides.
    answer(read_file(std::string(LARKSPINDLE_SOURCE_DIR) +
                     "/tests/data/real-outputs/7.2.22-lane/discardstate_poweroff.err"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.discard_saved_state(), kInvalidVmState);
    testing::internal::GetCapturedStderr();
}

TEST_F(VboxState, PauseFailureKeepsSuspendedUnchanged) {
    answer("VBoxManage: error: Invalid machine state: Paused\n"
           "VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002)\n");
    // With the fake clock, waits between retries are recorded instead of slept.
    VBOX_FAKE_CLOCK::install();
    // The result is the code found in the output, not the exit status, which is 0 here. As a
    // 32-bit int, 0x80BB0002 is negative, -2135228414, so callers must compare with 0 and not test
    // for values above it.
    EXPECT_EQ(vm.pause(), (int)0x80BB0002);
    EXPECT_FALSE(vm.suspended);
    // An empty reply with exit status 0 counts as success, and only then does the flag change.
    answer("");
    EXPECT_EQ(vm.pause(), 0);
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(vm.resume(), 0);
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(replay_lines().back(), "VBoxManage -q controlvm \"job\" resume");
}

// Both calls return 1 while floppy I/O is off, and writing still does once it is on, because no
// floppy image has been named.
TEST_F(VboxState, FloppyGuards) {
    std::string data = "x";
    EXPECT_EQ(vm.write_floppy(data), 1);
    EXPECT_EQ(vm.read_floppy(data), 1);
    vm.enable_floppyio = true;
    EXPECT_EQ(vm.write_floppy(data), 1);  // no channel
}

TEST_F(VboxState, PortForwardingPortFallsBackToAFreeOne) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof(a);
    // The bind left the port at 0, so the system chose a free one; this reads back which. The
    // socket keeps listening, so the port is truly taken during the first request.
    getsockname(fd, (sockaddr*)&a, &len);
    int busy = ntohs(a.sin_port);

    vm.pf_host_port = busy;
    EXPECT_EQ(vm.get_port_forwarding_port(), 0);
    EXPECT_NE(vm.pf_host_port, busy);
    EXPECT_GT(vm.pf_host_port, 0);
    close(fd);

    int freed = vm.pf_host_port;
    EXPECT_EQ(vm.get_port_forwarding_port(), 0);
    EXPECT_EQ(vm.pf_host_port, freed);  // a free requested port is kept

    // 70000 cut to 16 bits would become 4464, a valid port nobody asked for. The range check below
    // cannot tell the two apart, it only demands a usable port.
    vm.pf_host_port = 70000;  // not a port at all
    EXPECT_EQ(vm.get_port_forwarding_port(), 0);
    EXPECT_GT(vm.pf_host_port, 0);
    EXPECT_LT(vm.pf_host_port, 65536);

    EXPECT_EQ(vm.get_remote_desktop_port(), 0);
    EXPECT_GT(vm.remote_desktop_port, 0);
}

}  // namespace

namespace {

// The reply holds both a processor count and an error code. The code wins, so the host is not
// ready, yet the message stays empty and no warning is logged.
TEST_F(VboxState, FailedHostInfoWithProcessorsIsNotReadyWithoutMessage) {
    answer("Host Information:\n\nProcessor count: 8\n"
           "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n");
    VBOX_FAKE_CLOCK::install();
    std::string message;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.is_system_ready(message));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "");
    EXPECT_THAT(err, Not(HasSubstr("WARNING")));
    EXPECT_EQ(VBOX_FAKE_CLOCK::sleeps.size(), 5u);  // retried as asked
}

}  // namespace
