// The hypervisor logs: mirrored copies in the slot directory, the tail
// kept for the failure tests, guest lines echoed once, the dump.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "status_text.h"
#include "vm/logs.h"
#include "vm/vm.h"
#include "vbox_test_env.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Prepares the directory tree in which the controller looks for the log of a VM named job, but not
// VBox.log itself. A test therefore starts in the missing-log state, and its first append()
// creates the file. The same vm object serves a whole test, so whatever it remembers between looks
// (copy, scan position, last echoed time) is part of what the tests check.
class VboxLogs : public VboxTest {
protected:
    VBOX_VM vm;
    std::string log_path;

    // The base set-up has to come first, because the paths below are built from slot and home.
    void SetUp() override {
        VboxTest::SetUp();
        vm.vm_name = vm.vm_target = "job";
        vm.virtualbox_home_directory = home;
        // mkdir makes one level at a time, so job must exist before job/Logs.
        mkdir((slot + "/job").c_str(), 0755);
        mkdir((slot + "/job/Logs").c_str(), 0755);
        log_path = slot + "/job/Logs/VBox.log";
        // The log of a VM this run started (start turns the echo on).
        vm.echo_guest_lines = true;
    }
    // Opens and closes the file on each call, so the text has left the stream's buffer before the
    // controller reads the log. Append mode also creates a missing file, which the rotation tests
    // rely on after they rename the log away.
    void append(const std::string& text) {
        std::ofstream out(log_path, std::ios::app | std::ios::binary);
        out << text;
    }
};

// A failed read must leave the caller's string alone, so text keeps "before" through all three
// calls. No empty copy may appear in the slot either.
TEST_F(VboxLogs, MissingLogIsNotFoundAndLeavesTheText) {
    std::string text = "before";
    EXPECT_EQ(vm.get_vm_log(text, true), ERR_NOT_FOUND);
    EXPECT_EQ(text, "before");
    EXPECT_EQ(vm.get_system_log(text, true), ERR_NOT_FOUND);
    EXPECT_EQ(vm.get_trace_log(text, true), ERR_NOT_FOUND);
    EXPECT_FALSE(exists(slot + "/VBox.log"));
}

// The steps build on each other: each one starts from the log and the copy that the step before
// left behind, so their order matters.
TEST_F(VboxLogs, CopyFollowsAppendsRotationAndRewrites) {
    append("00:00:01.126614 VirtualBox VM 7.0.20 r163906 linux.amd64 release log\n");
    std::string text;
    // The flag chooses between the whole log (false) and its tail (true) for the returned text;
    // the copy in the slot is refreshed either way.
    ASSERT_EQ(vm.get_vm_log(text, false), 0);
    EXPECT_EQ(read_file(slot + "/VBox.log"), read_file(log_path));

    append("00:00:01.126916 Process ID: 9485\n");
    ASSERT_EQ(vm.get_vm_log(text, true), 0);
    EXPECT_EQ(read_file(slot + "/VBox.log"), read_file(log_path));
    // The log is still far below the 8192 bytes of a tail, so the tail equals the whole log.
    EXPECT_EQ(text, read_file(log_path));

    // A new process rotates the log: a new, shorter file of the same name.
    ASSERT_EQ(rename(log_path.c_str(), (log_path + ".1").c_str()), 0);
    // This creates a new file of 15 bytes, shorter than what was already copied. Reading on from
    // the old offset would find nothing, so the copy has to start over and drop the earlier text.
    append("00:00:00.1 new\n");
    ASSERT_EQ(vm.get_vm_log(text, true), 0);
    EXPECT_EQ(read_file(slot + "/VBox.log"), "00:00:00.1 new\n");

    // Rewritten in place to a longer text with a different start.
    write_file(log_path, "00:00:00.2 other start of a longer log\n");
    // The log grew from 15 to 39 bytes, so by its size alone this looks like an append. The
    // changed beginning has to be noticed, or the copy would mix the old start with the new end.
    ASSERT_EQ(vm.get_vm_log(text, true), 0);
    EXPECT_EQ(read_file(slot + "/VBox.log"), read_file(log_path));

    // Someone changed the copy: it is made whole again.
    write_file(slot + "/VBox.log", "tampered");
    // Adding just the new line to the copy would leave "tampered" in front of it, so the copy
    // itself has to be checked too, not only the log.
    append("00:00:00.3 more\n");
    ASSERT_EQ(vm.get_vm_log(text, true), 0);
    EXPECT_EQ(read_file(slot + "/VBox.log"), read_file(log_path));
}

// With a head of 100 and a tail of 50 bytes: whole up to 200 bytes, then
// the head, the note and the last 50 to 100 bytes, appended in between.
TEST_F(VboxLogs, CopyOfAGrowingLogKeepsItsHeadAndTail) {
    // Small limits passed in by hand bring each threshold within reach of a few hundred bytes.
    const size_t head = 100, tail = 50;
    std::string dst = slot + "/VBox.log", source;
    VBOX_LOG_MIRROR m;
    // Rewrites the log with a longer text whose beginning is unchanged, which counts as growth.
    // The letters follow from their position, so an excerpt taken at a slightly wrong offset does
    // not compare equal. The one mirror state m is shared by all the calls, because where the last
    // cut was made decides when the next is due.
    auto grow_to = [&](size_t size) {
        while (source.size() < size) source += (char)('a' + source.size() % 26);
        write_file(log_path, source);
        ASSERT_TRUE(vbox_mirror_log(log_path.c_str(), dst.c_str(), m, head, tail));
    };
    // Builds the expected copy from the offset at which the kept tail starts. The note counts the
    // bytes between head and tail: for 151 that is 151 - 100 = 51.
    auto excerpt = [&](size_t tail_from) {
        return source.substr(0, head) + "\n[... " + std::to_string(tail_from - head) + " bytes of the log cut ...]\n" +
               source.substr(tail_from);
    };
    grow_to(150);
    EXPECT_EQ(read_file(dst), source);
    // 200 is head plus twice the tail, the largest size still copied whole.
    grow_to(200);
    EXPECT_EQ(read_file(dst), source);
    // One byte over the limit: the tail now starts at 201 - 50 = 151.
    grow_to(201);  // cut: the newest 50 bytes
    EXPECT_EQ(read_file(dst), excerpt(151));
    // 251 - 151 = 100 bytes stand after the cut, exactly twice the tail, so the cut stays where it
    // is and the new bytes are appended.
    grow_to(251);  // appended: 100 bytes after the cut
    EXPECT_EQ(read_file(dst), excerpt(151));
    // 252 - 151 = 101 bytes would exceed twice the tail, so the cut moves to 252 - 50 = 202 and
    // the note now counts 102 bytes.
    grow_to(252);  // cut again
    EXPECT_EQ(read_file(dst), excerpt(202));
    grow_to(100000);  // a jump: only head and tail are read
    EXPECT_EQ(read_file(dst), excerpt(100000 - tail));
    // The 64 spare bytes leave room for the note, which takes 38 here with its line ends. The
    // bound holds however large the log becomes.
    EXPECT_LE(read_file(dst).size(), head + 2 * tail + 64);
}

TEST_F(VboxLogs, CopyIsNeverWrittenThroughAPlantedLink) {
    append("00:00:01.126614 VirtualBox VM 7.0.20 r163906 linux.amd64 release log\n");
    write_file(slot + "/host_file", "the volunteer's file\n");
    // The link stands at the copy's path before the first copy is made, so opening that path for
    // writing in the ordinary way would overwrite host_file.
    ASSERT_EQ(symlink((slot + "/host_file").c_str(), (slot + "/VBox.log").c_str()), 0);
    std::string text;
    ASSERT_EQ(vm.get_vm_log(text, false), 0);
    EXPECT_EQ(read_file(slot + "/host_file"), "the volunteer's file\n");
    // With host_file unchanged, this can hold only if the link was replaced by a file of its own.
    EXPECT_EQ(read_file(slot + "/VBox.log"), read_file(log_path));
    EXPECT_EQ(text, read_file(log_path));
}

TEST_F(VboxLogs, TailOfALongLogStartsWithAWholeLine) {
    std::string big;
    // Each line has 18 bytes, so the loop ends with 1112 lines or 20016 bytes. The last 8192 bytes
    // begin with the final two bytes of a line; dropping that remainder leaves 455 whole lines,
    // 8190 bytes.
    for (int i = 0; big.size() < 20000; i++) big += "00:00:02." + std::to_string(100000 + i) + " x\n";
    append(big);
    std::string text;
    ASSERT_EQ(vm.get_vm_log(text, true), 0);
    EXPECT_EQ(text, vbox_log_tail(big));
    EXPECT_LE(text.size(), 8192u);
    EXPECT_EQ(text.substr(0, 9), "00:00:02.");
    ASSERT_EQ(vm.get_vm_log(text, false), 0);
    EXPECT_EQ(text, big);
}

// Before this run starts its VM, the VM's log is an earlier run's: a look
// at the VM then (a restart's state query, the power-off of a VM left
// running) echoes none of its guest's lines.
TEST_F(VboxLogs, GuestLinesOfAnEarlierRunAreNotEchoed) {
    append("00:00:07.819182 VMMDev: Guest Log: the earlier run's guest\n");
    // A separate object, because the fixture's vm has echo_guest_lines switched on. This one keeps
    // the default, as before a start.
    VBOX_VM restarted;
    restarted.vm_name = restarted.vm_target = "job";
    restarted.virtualbox_home_directory = home;
    testing::internal::CaptureStderr();
    restarted.poll(false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Guest Log:"), std::string::npos) << err;
}

TEST_F(VboxLogs, GuestLinesEchoedOnceInTimeOrder) {
    // A line is echoed when its time is later than that of the last echoed one. The second line
    // ties with the first, 09 comes after 14.521032 was shown, one line has no time, and the last
    // has no line end yet, so these four stay out.
    append("00:00:07.819182 VMMDev: Guest Log: BIOS: Boot : bseqnr=1, bootseq=0023\n"
           "00:00:07.819182 VMMDev: Guest Log: same time stamp\n"
           "00:00:08.000001 Console: Machine state changed to 'Running'\n"
           "00:00:14.521032 VMMDev: Guest Log: 06:10:33.089339 main     VBoxService started\n"
           "00:00:09.000000 VMMDev: Guest Log: earlier than the last one\n"
           "VMMDev: Guest Log: no time stamp\n"
           "00:00:15.000000 VMMDev: Guest Log: incomplete line");
    testing::internal::CaptureStderr();
    vm.poll(false);  // no tool on PATH answers; the log part still runs
    // The second look finds nothing new and must not repeat what the first one printed.
    vm.poll(false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Guest Log: BIOS: Boot : bseqnr=1, bootseq=0023\n"));
    EXPECT_THAT(err, HasSubstr(" Guest Log: 06:10:33.089339 main     VBoxService started\n"));
    EXPECT_THAT(err, Not(HasSubstr("same time stamp")));
    EXPECT_THAT(err, Not(HasSubstr("earlier than")));
    EXPECT_THAT(err, Not(HasSubstr("no time stamp")));
    EXPECT_THAT(err, Not(HasSubstr("incomplete line")));
    // First and last occurrence at the same place means the line was printed once.
    EXPECT_EQ(err.find("BIOS: Boot"), err.rfind("BIOS: Boot"));
    EXPECT_EQ(vm.guest_log_hour, 0);
    EXPECT_EQ(vm.guest_log_minute, 0);
    // The remembered time is that of the last echoed line, 14.521032. The unfinished line at 15
    // must not advance it, or that line would be passed over once it is complete.
    EXPECT_EQ(vm.guest_log_second, 14);
    EXPECT_EQ(vm.guest_log_fraction, 521032);
}

TEST_F(VboxLogs, GuestLineBeforeTheTeardownStatisticsIsEchoed) {
    // The genuine power-off teardown of 6.1.50 follows the guest's last
    // words within one poll: far more than a tail of the log holds.
    std::string teardown = read_file(std::string(LARKSPINDLE_SOURCE_DIR) +
                                     "/tests/data/real-outputs/vboxlog_full_6.1.50_ubuntu_clean_poweroff.log");
    size_t from = teardown.find("Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
    ASSERT_NE(from, std::string::npos);
    // Goes back to the start of the line that holds the marker, so the guest's line is followed by
    // whole log lines.
    teardown = teardown.substr(teardown.rfind('\n', from) + 1);
    // Guards the test itself: with a short teardown the guest's line would still lie in the
    // 8192-byte tail, and the test would pass without reading all the new text.
    ASSERT_GT(teardown.size(), 16384u);
    append("00:00:05.000001 VMMDev: Guest Log: result written, shutting down\n" + teardown);
    testing::internal::CaptureStderr();
    vm.poll(false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Guest Log: result written, shutting down\n"));
}

TEST_F(VboxLogs, GuestLinesOfAFloodAreBoundedAndCounted) {
    std::string flood;
    for (int i = 0; i < 1000; i++) {
        char line[96];
        snprintf(line, sizeof(line), "00:00:%02d.%06d VMMDev: Guest Log: line %d\n", 10 + i / 100, i, i);
        flood += line;
    }
    append(flood);
    testing::internal::CaptureStderr();
    vm.poll(false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Guest Log: line 0\n"));
    // One look shows 256 lines, 0 to 255; the other 1000 - 256 = 744 are only counted.
    EXPECT_THAT(err, HasSubstr(" Guest Log: line 255\n"));
    EXPECT_THAT(err, Not(HasSubstr(" Guest Log: line 256\n")));
    EXPECT_THAT(err, HasSubstr(" 744 guest log lines not shown (too many since the last look).\n"));
}

// One log line and the answer expected from each of the five failure tests. The rows are filled by
// position, so the order of the flags must not change. PrintTo makes a failing case show its line
// instead of raw bytes.
struct FailureCase {
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.line; }
    const char* line;
    bool disabled, in_use, not_supported, host_oom, guest_oom;
};

// The flags are independent: the row with both VERR_NO_MEMORY and VERR_SVM_DISABLED sets two of
// them. The HostMemoryLow row has no VERR code and must be known by its text, and the last row
// must set none.
const FailureCase failure_cases[] = {
    {"aText={VT-x is not available (VERR_VMX_NO_VMX)}", false, false, true, false, false},
    {"AMD-V is not available (VERR_SVM_NO_SVM)", false, false, true, false, false},
    {"VirtualBox can't operate in VMX root mode. (VERR_VMX_IN_VMX_ROOT_MODE)", false, true, false,
     false, false},
    {"AMD-V setup failed: VERR_SVM_IN_USE (VERR_SVM_IN_USE).", false, true, false, false, false},
    {"AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)", true, false, false,
     false, false},
    {"VT-x is disabled in the BIOS. (VERR_VMX_MSR_VMXON_DISABLED).", true, false, false, false,
     false},
    {"VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)", true, false,
     false, false, false},
    {"VT-x features locked or unavailable in MSR. (VERR_VMX_MSR_LOCKED_OR_DISABLED)", true, false,
     false, false, false},
    {"rc=VERR_VMX_MSR_SMX_VMXON_DISABLED", true, false, false, false, false},
    {"VMSetError: Unable to allocate and lock memory. (VERR_NO_MEMORY)", false, false, false, true,
     false},
    {"VERR_EM_NO_MEMORY", false, false, false, true, false},
    {"VMMDev: Guest Log: EXIT_OUT_OF_MEMORY", false, false, false, false, true},
    {"VERR_NO_MEMORY and VERR_SVM_DISABLED", true, false, false, true, false},
    {"Out of memory condition when allocating memory with low physical backing. (VERR_NO_LOW_MEMORY)",
     false, false, false, true, false},
    {"PGMR3PhysAllocateHandyPages: VERR_NO_PHYS_MEMORY", false, false, false, true, false},
    {"Console: VM runtime error: fatal=false, errorID=HostMemoryLow message=\"Unable to allocate and lock "
     "memory.\"", false, false, false, true, false},
    {"Console: Machine state changed to 'Running'", false, false, false, false, false},
};

class FailureTexts : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTexts, Classified) {
    VBOX_VM vm;
    // Feeds the scanner directly, without a log file. The time stamp and the line end give the
    // text the shape of a real log line.
    vbox_scan_log_text(std::string("00:00:01.618668 ") + GetParam().line + "\n", vm.vm_log_findings);
    EXPECT_EQ(vm.is_logged_failure_vm_extensions_disabled(), GetParam().disabled);
    EXPECT_EQ(vm.is_logged_failure_vm_extensions_in_use(), GetParam().in_use);
    EXPECT_EQ(vm.is_logged_failure_vm_extensions_not_supported(), GetParam().not_supported);
    EXPECT_EQ(vm.is_logged_failure_host_out_of_memory(), GetParam().host_oom);
    EXPECT_EQ(vm.is_logged_failure_guest_job_out_of_memory(), GetParam().guest_oom);
}

INSTANTIATE_TEST_SUITE_P(VmLogs, FailureTexts, ::testing::ValuesIn(failure_cases));

// The code is split as VERR_SVM_DIS and ABLED. The scanner carries the end of one piece over to
// the next, so it finds the code although neither piece contains it.
TEST(VboxLogScan, TextCutBetweenTwoReadsIsFound) {
    VBOX_LOG_FINDINGS f;
    vbox_scan_log_text("00:00:01.618668 Power up failed (vrc=VERR_SVM_DIS", f);
    EXPECT_FALSE(f.vm_extensions_disabled);
    vbox_scan_log_text("ABLED, rc=NS_ERROR_FAILURE (0X80004005))\n", f);
    EXPECT_TRUE(f.vm_extensions_disabled);
    // The carried text is bounded, so it does not grow with the log.
    EXPECT_LE(f.carry.size(), 64u);
}

TEST_F(VboxLogs, FindingsAreKeptUntilANewLogStarts) {
    append("00:00:01.1 VMSetError: Unable to allocate and lock memory. (VERR_NO_MEMORY)\n");
    std::string text;
    ASSERT_EQ(vm.get_vm_log(text, true), 0);
    EXPECT_TRUE(vm.is_logged_failure_host_out_of_memory());
    // Pushes the failure line out of the 8192-byte tail. The second check can then succeed only
    // from the stored findings, not from the returned text.
    append(std::string(20000, 'x') + "\n");
    ASSERT_EQ(vm.get_vm_log(text, true), 0);
    EXPECT_TRUE(vm.is_logged_failure_host_out_of_memory());
    // The scan position has reached the end of the file, so the next look starts with text not yet
    // scanned.
    EXPECT_EQ(vm.vm_log_findings.scanned, (off_t)read_file(log_path).size());

    // A new VM process rotates the log: what the earlier one logged is not
    // this one's failure.
    ASSERT_EQ(rename(log_path.c_str(), (log_path + ".1").c_str()), 0);
    append("00:00:00.1 Console: Machine state changed to 'Running'\n");
    ASSERT_EQ(vm.get_vm_log(text, true), 0);
    EXPECT_FALSE(vm.is_logged_failure_host_out_of_memory());
}

TEST_F(VboxLogs, DumpPrintsAllThreeLogsAndRefreshesCopies) {
    append("00:00:01.1 vm line\n");
    // The three logs come from three places: the service's log from the home directory, the trace
    // from the slot and the VM's log from job/Logs.
    write_file(home + "/VBoxSVC.log", "00:00:00.015604 main     Log opened\n");
    write_file(slot + "/vbox_trace.txt", "trace entry\n");
    testing::internal::CaptureStderr();
    // With false nothing is printed, yet the copies in the slot are brought up to date.
    vm.dump_hypervisor_logs(false);
    std::string quiet = testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet, "");
    EXPECT_EQ(read_file(slot + "/VBox.log"), "00:00:01.1 vm line\n");
    EXPECT_EQ(read_file(slot + "/VBoxSVC.log"), "00:00:00.015604 main     Log opened\n");

    testing::internal::CaptureStderr();
    vm.dump_hypervisor_logs(true);
    std::string err = testing::internal::GetCapturedStderr();
    // Compares the whole output, which fixes the order of the sections and the blank lines between
    // them.
    EXPECT_EQ(err,
              "\n    Hypervisor System Log:\n\n00:00:00.015604 main     Log opened\n\n"
              "    VM Execution Log:\n\n00:00:01.1 vm line\n\n    VM Trace Log:\n\ntrace entry\n");
}

TEST_F(VboxLogs, DumpShowsTheExitCodeOfAnEndedChild) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without the exit handlers and buffered output it inherited from the
    // test program.
    if (pid == 0) _exit(3);
    vm.vm_pid = pid;
    // Wait until it has ended without reaping it.
    for (int i = 0; i < 200; i++) {
        siginfo_t info;
        info.si_pid = 0;
        // WNOWAIT leaves the child to be reaped by the dump. With WNOHANG, waitid also returns 0
        // when nothing has ended yet, and the zeroed si_pid tells the two cases apart. The loop
        // gives up after about two seconds.
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
        usleep(10000);
    }
    testing::internal::CaptureStderr();
    vm.dump_hypervisor_logs(false);
    std::string err = testing::internal::GetCapturedStderr();
    // The number shown is the raw wait status: exit code 3 sits in the second byte, 3 * 256 = 768.
    EXPECT_EQ(err, "\n    VM Exit Code: 768 (0x300)\n\n");
}

}  // namespace
