// The controller's readings of genuine outputs of the real tool and genuine
// VM logs of many VirtualBox versions (tests/data/real-outputs, byte for
// byte; INDEX.tsv there names each sample's source and version). Every row
// names its sample file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "status_text.h"
#include "util.h"
#include "vm/command.h"
#include "vm/judge.h"
#include "vm/outputs.h"
#include "vm/runner.h"
#include "vm/values.h"
#include "vm/vm.h"
#include "vbox_test_env.h"

using ::testing::HasSubstr;

namespace {

// Builds the path from the source directory fixed at compile time, so the tests do not depend on
// the directory they are run from.
std::string sample_path(const std::string& name) {
    return std::string(LARKSPINDLE_SOURCE_DIR) + "/tests/data/real-outputs/" + name;
}

// Reads in binary mode, so Windows line ends and other bytes reach the parsers as they were
// recorded. A missing file fails the test but still returns an empty string, because a function
// that returns a value cannot use the ASSERT macros.
std::string sample(const std::string& name) {
    std::ifstream in(sample_path(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing sample " << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A stand-in tool that prints a sample and exits with the given status.
std::string answer(const std::string& name, int exit_status) {
    // The explicit exit replaces cat's own status, so a sample can be paired with whichever ending
    // a test needs. cat writes to standard output, so samples of error messages arrive there as
    // well.
    return "cat '" + sample_path(name) + "'\nexit " + std::to_string(exit_status) + "\n";
}

// Checks the index against the directory, so a sample that was removed or renamed is reported by
// its name here.
TEST(RealOutputs, EverySampleOfTheIndexIsThere) {
    std::ifstream index(sample_path("INDEX.tsv"));
    ASSERT_TRUE(index.good());
    std::string line;
    std::getline(index, line);  // the heading
    int n = 0;
    while (std::getline(index, line)) {
        // The file name is the first column. A line without a tab is taken whole, since find()
        // then returns npos.
        std::string file = line.substr(0, line.find('\t'));
        struct stat st;
        EXPECT_EQ(stat(sample_path(file).c_str(), &st), 0) << file;
        n++;
    }
    // An index with nothing but its heading would otherwise pass without checking a single file.
    EXPECT_GT(n, 0);
}

// --- result codes -----------------------------------------------------------

struct CodeRow {
    const char* file;
    // 0 stands for "no code in the text", which is also the expected value for some refusals.
    int status;
    friend void PrintTo(const CodeRow& r, std::ostream* os) { *os << r.file; }
};

// The rows with 0 are not all successes: the "not running" refusal and the "no snapshots" answer
// carry no code either. Their failure shows in how the tool ended, which end_rows covers. The rows
// with running, saved or listed data check that ordinary output is not misread as a code.
const CodeRow code_rows[] = {
    // The "(0x1)" of the exit code comes first; the Details line holds the code.
    {"startvm_5.1.22_terminated_0x1.txt", (int)0x80004005},
    {"err_linux_com_server_not_running_factory_not_registered_opx37.txt", (int)0x80040154},
    {"err_co_e_server_exec_failure_win.txt", (int)0x80080005},
    {"err_lock_startvm_7.0_packer12008.txt", (int)0x80BB0007},
    {"err_showvminfo_not_found_5.x_linux_cuckoo1402.txt", (int)0x80BB0001},
    {"err_win_e_outofmemory_packer987.txt", (int)0x8007000E},
    {"showhdinfo_uuid_mismatch_minikube3198.txt", (int)0x80004005},
    {"startvm_linux_svm_disabled_minikube7074.txt", (int)0x80004005},
    {"startvm_linux_vmx_in_vmx_root_mode_minikube4913.txt", (int)0x80004005},
    {"err_controlvm_not_running_5.x_owncloud41.txt", 0},
    {"snapshot_list_none_4.3.4_vvs17.txt", 0},
    {"startvm_success_win_dmoto.txt", 0},
    {"poweroff_progress_win_dmoto.txt", 0},
    {"showvminfo_5.0_mac_running_koding.txt", 0},
    {"DERIVED_CRLF_showvminfo_5.0_mac_running_koding.txt", 0},
    {"govbox_showvminfo_Ubuntu_--machinereadable.out", 0},
    {"showhdinfo_5.2_mac_vmdk_idx39484009089.txt", 0},
    {"hostinfo_4.x_linux_ievms165.txt", 0},
    {"extpacks_7.2.6_empty_vrde.txt", 0},
};

class ResultCodes : public ::testing::TestWithParam<CodeRow> {};

// Reads the code from the text alone; the exit status plays no part in this step.
TEST_P(ResultCodes, ReadFromTheOutput) {
    EXPECT_EQ(vbm_status_from_output(sample(GetParam().file)), GetParam().status) << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(Samples, ResultCodes, ::testing::ValuesIn(code_rows));

// --- how the tool ended -----------------------------------------------------

VBOX_TOOL_END exited(int status) {
    // Builds the ending by hand, so vbm_judge can be tested without running a process. reaped has
    // to be set, because an ending that was not reaped counts as unknown. Status 1 becomes 1 * 256
    // = 256.
    VBOX_TOOL_END e;
    e.reaped = true;
    e.wait_status = (status & 0xff) << 8;  // as waitpid reports an exit
    return e;
}

VBOX_TOOL_END killed(int sig) {
    // The signal number goes into the low bits without a shift, so SIGKILL gives 9. This is what
    // sets it apart from an exit with code 9, which would be 9 * 256 = 2304.
    VBOX_TOOL_END e;
    e.reaped = true;
    e.wait_status = sig;  // as waitpid reports a death by signal
    return e;
}

struct EndRow {
    const char* file;  // "" for no output at all
    // The ending and the text are judged together, as the same text can belong to a success or to
    // a failure.
    VBOX_TOOL_END end;
    int status;
    // The short description that also appears in the controller's error messages.
    const char* ending;
    friend void PrintTo(const EndRow& r, std::ostream* os) { *os << r.file << " " << r.ending; }
};

// With exit 1, a code in the text becomes the status, and a text without one gives
// ERR_TOOL_FAILED. A death by signal is a failure with no output at all and also after ordinary
// progress output. Exit 0 with the startvm success text is the one row that gives 0.
const EndRow end_rows[] = {
    {"err_controlvm_not_running_5.x_owncloud41.txt", exited(1), ERR_TOOL_FAILED, "exit 1"},
    {"snapshot_list_none_4.3.4_vvs17.txt", exited(1), ERR_TOOL_FAILED, "exit 1"},
    {"", killed(SIGKILL), ERR_TOOL_FAILED, "signal 9"},
    {"poweroff_progress_win_dmoto.txt", killed(SIGSEGV), ERR_TOOL_FAILED, "signal 11"},
    {"startvm_success_win_dmoto.txt", exited(0), 0, "exit 0"},
    {"err_lock_startvm_7.0_packer12008.txt", exited(1), (int)0x80BB0007, "exit 1"},
    {"startvm_5.1.22_terminated_0x1.txt", exited(1), (int)0x80004005, "exit 1"},
};

class ToolEndings : public ::testing::TestWithParam<EndRow> {};

TEST_P(ToolEndings, Judged) {
    const EndRow& r = GetParam();
    // An empty file name means no output. It must not reach sample(), which would look for a file
    // of that name.
    std::string out = *r.file ? sample(r.file) : "";
    EXPECT_EQ(vbm_judge(r.end, out), r.status) << r.file;
    EXPECT_EQ(vbm_describe_end(r.end), r.ending) << r.file;
}

INSTANTIATE_TEST_SUITE_P(Samples, ToolEndings, ::testing::ValuesIn(end_rows));

// Covers the endings that have no wait status to read: the tool could not be started, ran out of
// time, or was reaped by someone else.
TEST(ToolEndings, NotStartedTimedOutAndUnknown) {
    VBOX_TOOL_END e;
    e.spawn_failed = true;
    EXPECT_EQ(vbm_judge(e, ""), ERR_EXEC);
    EXPECT_EQ(vbm_describe_end(e), "not started");
    // Starts again from a fresh object, so the flag of the case before cannot influence this one.
    e = VBOX_TOOL_END();
    e.timed_out = true;
    // The sample reads like a successful start, but a run that was cut off by the time limit must
    // not be taken for one.
    EXPECT_EQ(vbm_judge(e, sample("startvm_success_win_dmoto.txt")), ERR_TIMEOUT);
    EXPECT_EQ(vbm_describe_end(e), "timed out");
    // Reaped elsewhere: without its exit status a run is not a success.
    e = VBOX_TOOL_END();
    EXPECT_EQ(vbm_judge(e, sample("startvm_success_win_dmoto.txt")), ERR_TOOL_FAILED);
    EXPECT_EQ(vbm_describe_end(e), "ending unknown");
    EXPECT_STREQ(korvaerror(ERR_TOOL_FAILED), "management tool failed without a result code");
}

// --- through the runner -----------------------------------------------------

class RealRunner : public VboxTest {};

// A sample of a service that cannot be reached and the status vbm_run should return for it.
struct ServiceRow {
    const char* file;
    int status;
    friend void PrintTo(const ServiceRow& r, std::ostream* os) { *os << r.file; }
};

// The first two are known by their code and keep it as the status. The third carries a general
// code, so it has to be recognised by its text and is given ERR_SERVICE_UNREACHABLE instead.
const ServiceRow service_rows[] = {
    {"err_linux_com_server_not_running_factory_not_registered_opx37.txt", (int)0x80040154},
    {"err_co_e_server_exec_failure_win.txt", (int)0x80080005},
    // 7.2.22, a client started as the service was ending: a general code.
    {"list_vms_service_ending_7.2.22.err", ERR_SERVICE_UNREACHABLE},
};

// The fixture already brings the test base class with it, so the parameter is added with
// WithParamInterface; TestWithParam would bring in a second one.
class ServiceUnreachable : public RealRunner, public ::testing::WithParamInterface<ServiceRow> {};

TEST_P(ServiceUnreachable, RetriedWithDoublingPausesAndTheNote) {
    // Even a command whose refusal the caller ignores (no log, no retry).
    {
        use_script(answer(GetParam().file, 1));
        // The fake clock records the pauses instead of waiting; the five of them would take 1 + 2
        // + 4 + 8 + 16 = 31 seconds.
        VBOX_FAKE_CLOCK::install();
        std::string output;
        VBOX_COMMAND c = VBOX_COMMAND("modifyclipboard").quiet().no_retry();
        c.words("modifyvm job --clipboard disabled");
        EXPECT_EQ(vbm_run(c, output), GetParam().status) << GetParam().file;
        // The pauses happen in spite of no_retry(): waiting for an unreachable service is separate
        // from the retries that a command can decline.
        EXPECT_EQ(VBOX_FAKE_CLOCK::sleeps, std::vector<double>({1, 2, 4, 8, 16})) << GetParam().file;
        // Removes the record of the first run, so that the count of replay lines below covers the
        // second run alone.
        std::remove((slot + "/vbox_replay.txt").c_str());
    }
    use_script(answer(GetParam().file, 1));
    // Installing the clock again starts a new list of pauses; otherwise the ten pauses of both
    // runs would be compared with five.
    VBOX_FAKE_CLOCK::install();
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND("extpack detection").no_retry();
    c.words("list extpacks");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vbm_run(c, output), GetParam().status) << GetParam().file;
    std::string err = testing::internal::GetCapturedStderr();
    // The status and the text are each enough to recognise the condition, and both ways have to
    // agree on every sample.
    EXPECT_TRUE(is_vbox_service_unreachable(GetParam().status));
    EXPECT_TRUE(vbm_says_service_unreachable(sample(GetParam().file)));
    EXPECT_EQ(VBOX_FAKE_CLOCK::sleeps, std::vector<double>({1, 2, 4, 8, 16})) << GetParam().file;
    // Six calls: the first attempt and one after each of the five pauses.
    EXPECT_EQ(replay_lines().size(), 6u);
    // The note is added to the output handed back to the caller, after what the tool itself
    // printed.
    EXPECT_THAT(output, HasSubstr("\nNotes:\n\nUnable to communicate with VirtualBox.  VirtualBox may need to\n"
                                  "be reinstalled.\n\n"));
    // The message names the command by its title and gives the status in decimal, followed by the
    // ending of the tool.
    EXPECT_THAT(err, HasSubstr(" Error in extpack detection for VM: " +
                               std::to_string(GetParam().status) + " (exit 1)\n"));
}

INSTANTIATE_TEST_SUITE_P(Samples, ServiceUnreachable, ::testing::ValuesIn(service_rows));

// The tool gives a reason but no code. The controller must still report a failure, with the
// ending, the full command line and the output, because the status alone says little.
TEST_F(RealRunner, FailureWithoutACodeIsTracedAndReportedWithItsEnding) {
    use_script(answer("err_controlvm_not_running_5.x_owncloud41.txt", 1));
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND("pause VM").no_retry();
    c.words("controlvm").quoted("job").words("pause");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vbm_run(c, output), ERR_TOOL_FAILED);
    std::string err = testing::internal::GetCapturedStderr();
    // -1001 is ERR_TOOL_FAILED as a number; "(exit 1)" keeps the tool's real exit status visible
    // beside it.
    EXPECT_THAT(err, HasSubstr(" Error in pause VM for VM: -1001 (exit 1)\nCommand:\n"
                               "VBoxManage -q controlvm \"job\" pause\nOutput:\n"
                               "VBoxManage: error: Machine 'Ubuntu_14.04-owncloud-8.2.2-1.1-201601260932' "
                               "is not currently running\n"));
    // The trace file gets the same status as the message, not the exit status 1.
    EXPECT_THAT(read_file(slot + "/vbox_trace.txt"), HasSubstr("\nExit Code: -1001\n"));
}

TEST_F(RealRunner, ToolKilledSilentlyIsAFailure) {
    // The script's shell kills itself, so the tool ends by a signal with nothing printed.
    use_script("kill -9 $$\n");
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND("create new snapshot").no_retry().timeout(0);
    c.words("snapshot").quoted("job").words("take").arg("korva_600");
    testing::internal::CaptureStderr();
    // Empty output also yields no result code, so without a look at the ending this run would pass
    // for a success.
    EXPECT_EQ(vbm_run(c, output), ERR_TOOL_FAILED);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr(" Error in create new snapshot for VM: -1001 (signal 9)\n"));
    EXPECT_EQ(output, "");
}

// The answers without a code that the controller reads as answers.
TEST_F(RealRunner, PauseOfAStoppedVmFails) {
    // The refusal has no code, so the exit status alone makes it a failure.
    use_script(answer("err_controlvm_not_running_5.x_owncloud41.txt", 1));
    VBOX_VM vm;
    vm.vm_name = vm.vm_target = "job";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.pause(), ERR_TOOL_FAILED);
    testing::internal::GetCapturedStderr();
    // A pause that failed must not be recorded, or the controller would take a stopped VM for a
    // suspended one.
    EXPECT_FALSE(vm.suspended);
}

// The VM stopped by itself just before the poweroff: the refusal is read
// with the VM's state, which shows it off.
TEST_F(RealRunner, PoweroffOfAVmThatStoppedMeanwhileSucceeds) {
    // The tool is called with -q first, so $2 is the subcommand. controlvm is refused with exit 1,
    // and the question about the state that follows is answered with "aborted".
    use_script("case \"$2\" in\ncontrolvm) cat '" + sample_path("err_controlvm_not_running_5.x_owncloud41.txt") +
               "'; exit 1 ;;\n*) cat '" + sample_path("showvminfo_line_aborted_multipass922.txt") + "' ;;\nesac\n");
    VBOX_VM vm;
    vm.vm_name = vm.vm_target = "job";
    // Set beforehand, so the check at the end shows that poweroff() itself cleared it.
    vm.online = true;
    testing::internal::CaptureStderr();
    // The refusal alone would be ERR_TOOL_FAILED. It becomes 0 because the state shows the VM is
    // no longer running, which is what the call was meant to reach.
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(" Successfully powered off VM.\n"));
    EXPECT_FALSE(vm.online);
}

TEST_F(RealRunner, NoSnapshotsIsAnAnswer) {
    // The tool ends with exit 1 when there are no snapshots, so the status looks like a failure
    // and the text has to decide.
    use_script(answer("snapshot_list_none_4.3.4_vvs17.txt", 1));
    VBOX_VM vm;
    vm.vm_name = vm.vm_target = "job";
    testing::internal::CaptureStderr();
    // Nothing to delete and nothing to restore are both successes. For the restore this means that
    // the VM goes on from its current state.
    EXPECT_EQ(vm.cleanup_snapshots(true), 0);
    EXPECT_EQ(vm.restore_snapshot(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" No snapshot to restore; the VM starts from its current state.\n"));
    // Status and text are passed together: the sentence gives ERR_TOOL_FAILED its harmless meaning
    // here.
    EXPECT_TRUE(vbox_has_no_snapshots(ERR_TOOL_FAILED, sample("snapshot_list_none_4.3.4_vvs17.txt")));
    // The same exit in another language is not taken for "no snapshots".
    EXPECT_FALSE(vbox_has_no_snapshots(ERR_TOOL_FAILED, "Diese Maschine hat keine Sicherungspunkte\n"));
}

// An exit 1 with an unknown text may be a real failure. Taking it for "no snapshots" could start
// the VM from a state it should have left, so the restore reports the error.
TEST_F(RealRunner, RestoreFailingWithoutTheTextFails) {
    use_script("echo 'Diese Maschine hat keine Sicherungspunkte'\nexit 1\n");
    VBOX_VM vm;
    vm.vm_name = vm.vm_target = "job";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.restore_snapshot(), ERR_TOOL_FAILED);
    testing::internal::GetCapturedStderr();
}

TEST_F(RealRunner, RegistrationProbe) {
    VBOX_VM vm;
    vm.vm_name = vm.vm_target = "windows7";
    // The "not found" code becomes ERR_NOT_FOUND, which lets a caller tell a missing VM from a
    // tool that failed.
    use_script(answer("err_showvminfo_not_found_5.x_linux_cuckoo1402.txt", 1));
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    // The name has to fit the next sample, which was taken from a VM of this name.
    vm.vm_name = "urfve6cb85a2_default_1458910687825_39001";
    use_script(answer("showvminfo_5.0_mac_running_koding.txt", 0));
    EXPECT_EQ(vm.is_registered(), 0);
    // The same answer with Windows line ends must give the same result, so a carriage return may
    // not end up in a value.
    use_script(answer("DERIVED_CRLF_showvminfo_5.0_mac_running_koding.txt", 0));
    EXPECT_EQ(vm.is_registered(), 0);
}

// Three answers for the same image: registered, registered with a UUID that does not match its
// file, and not found. The first alone counts as registered.
TEST_F(RealRunner, DiskImageProbe) {
    VBOX_VM vm;
    vm.vm_name = vm.vm_target = "job";
    vm.image_filename = "vm_image.vdi";
    use_script(answer("showhdinfo_5.2_mac_vmdk_idx39484009089.txt", 0));
    EXPECT_TRUE(vm.is_hdd_registered());
    // The tool answers with an error here, so the image does not count as registered although the
    // text speaks about it.
    use_script(answer("showhdinfo_uuid_mismatch_minikube3198.txt", 1));
    EXPECT_FALSE(vm.is_hdd_registered());
    use_script(answer("err_showvminfo_not_found_5.x_linux_cuckoo1402.txt", 1));
    EXPECT_FALSE(vm.is_hdd_registered());
    // The UUID is that of the VM holding the image, not the image's own, which comes earlier in
    // the same output.
    EXPECT_EQ(vbox_parse_uuid_after(sample("showhdinfo_5.2_mac_vmdk_idx39484009089.txt")),
              "a153957c-e43f-4dd2-8512-f51d42dee3d3");
}

// --- version and host checks ------------------------------------------------

struct VersionRow {
    const char* file;
    const char* version;
    // True when the major number is 5 or more, which is how the test below checks it.
    bool newer_than_5_0_0;
    friend void PrintTo(const VersionRow& r, std::ostream* os) { *os << r.file; }
};

// The same version with and without Windows line ends must read alike. In the last row the version
// is not on the first line, so it has to be found by its form.
const VersionRow version_rows[] = {
    {"version_4.3.28.txt", "4.3.28r100309", false},
    {"DERIVED_CRLF_version_4.3.28.txt", "4.3.28r100309", false},
    // The driver warning stands before the version, on standard output.
    {"version_5.2.6_vboxdrv_warning.txt", "5.2.6r120293", true},
};

class VersionOutputs : public RealRunner, public ::testing::WithParamInterface<VersionRow> {};

TEST_P(VersionOutputs, TheVersionLine) {
    use_script(answer(GetParam().file, 0));
    VBOX_VM vm;
    // initialize() asks the tool for its version and stores it, so this covers the way from the
    // process to the parsed numbers.
    EXPECT_EQ(vm.initialize(), 0);
    // An exact comparison: neither a carriage return nor a part of the driver warning may be left
    // in the text.
    EXPECT_EQ(vm.virtualbox_version.text, GetParam().version) << GetParam().file;
    EXPECT_TRUE(vm.virtualbox_version.known) << GetParam().file;
    EXPECT_EQ(vm.virtualbox_version.major >= 5, GetParam().newer_than_5_0_0) << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(Samples, VersionOutputs, ::testing::ValuesIn(version_rows));

// The version is the line made of numbers with dots, an optional suffix and an r with the
// revision; lines before and after it are dropped, together with line ends.
TEST(VersionText, DistributionSuffixesAndNoise) {
    EXPECT_EQ(vbox_parse_version("6.1.50_Ubuntur161033\n"), "6.1.50_Ubuntur161033");
    EXPECT_EQ(vbox_parse_version("noise\n4.1.12_Ubuntur77245\r\nmore\n"), "4.1.12_Ubuntur77245");
    EXPECT_EQ(vbox_parse_version("7.0.20r163906"), "7.0.20r163906");
    // Nothing of the form: the text as it came, without line ends.
    EXPECT_EQ(vbox_parse_version("7.0.20\nbeta\n"), "7.0.20beta");
    // Two numbers are enough to recognise the line here, while vbox_scan_version() needs three
    // before it calls a version known.
    EXPECT_EQ(vbox_parse_version("1.2r3\n"), "1.2r3");
}

// A "--version" answer with the warning, and "list hostinfo" as the tool
// answers with it (the tool's start script prints it before every command).
TEST_F(RealRunner, DriverWarningGivesTheKernelDriverOutcome) {
    // The warning comes with the --version answer and not with the hostinfo answer.
    // is_system_ready() can report it only if initialize() remembered it.
    use_script("case \"$2\" in\n--version) cat '" + sample_path("version_5.2.6_vboxdrv_warning.txt") +
               "' ;;\n*) cat '" + sample_path("hostinfo_4.x_linux_ievms165.txt") + "' ;;\nesac\n");
    VBOX_VM vm;
    ASSERT_EQ(vm.initialize(), 0);
    std::string message;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.is_system_ready(message));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(" WARNING: The vboxdrv kernel module is not loaded.\n"));
    // The user gets one fixed sentence, while the warning as the tool printed it goes to the error
    // output.
    EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");

    use_script(answer("runningvms_4.3.28_vboxdrv_warning_vagranttramp16.txt", 0));
    // A second object that has not run initialize(): this time the warning stands in the answer to
    // is_system_ready() itself.
    VBOX_VM other;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(other.is_system_ready(message));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");

    use_script(answer("hostinfo_4.x_linux_ievms165.txt", 0));
    VBOX_VM ready;
    // Cleared, because the text of the failure before would otherwise hide whether the successful
    // check leaves the message empty.
    message.clear();
    // The same hostinfo sample as in the first part now gives true, which shows that the warning
    // alone caused the refusal there.
    EXPECT_TRUE(ready.is_system_ready(message));
    EXPECT_EQ(message, "");
}

// Debian's 7.2.22 without the kernel driver: its start script's own
// warning before every answer, genuine bytes.
TEST_F(RealRunner, DistributionDriverWarningGivesTheKernelDriverOutcome) {
    // Both answers begin with the distribution's warning, whose wording differs from the one
    // above. It must lead to the same outcome, and the version must still be found behind it.
    use_script("case \"$2\" in\n--version) cat '" + sample_path("version_7.2.22.out") + "' ;;\n*) cat '" +
               sample_path("list_hostinfo_7.2.22.out") + "' ;;\nesac\n");
    VBOX_VM vm;
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.virtualbox_version.text, "7.2.22_Debianr175245");
    std::string message;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.is_system_ready(message));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr(" WARNING: The character device /dev/vboxdrv does not exist.\n"));
    EXPECT_EQ(message, "Please update/recompile VirtualBox kernel drivers.");

    // A device that is no driver: no warning, the host looks ready.
    use_script("case \"$2\" in\n--version) cat '" + sample_path("version_driver_present_7.2.22.out") +
               "' ;;\n*) tail -n +6 '" + sample_path("list_hostinfo_7.2.22.out") + "' ;;\nesac\n");
    // A new object, since vm has already seen the warning. The tail command starts at the sixth
    // line of the sample, which leaves out the warning in front of the host information.
    VBOX_VM present;
    ASSERT_EQ(present.initialize(), 0);
    message.clear();
    // The message is shown on failure, as it names the reason for the refusal.
    EXPECT_TRUE(present.is_system_ready(message)) << message;
}

// From 7.0 the labels may come translated (the tool's own language setting
// wins over the locale): a successful answer counts there; before 7.0 the
// English label is required.
struct HostInfoRow {
    // Decides whether a translated answer is accepted.
    const char* version;
    const char* answer;
    int exit_status;
    // Also the expected state of the message: empty when ready, some text when not.
    bool ready;
    friend void PrintTo(const HostInfoRow& r, std::ostream* os) { *os << r.version << " exit " << r.exit_status; }
};

// From 7.0 on, exit 0 with some output is enough; exit 1 or an empty answer is not. 6.1.50 refuses
// the same German text that 7.0.20 accepts. The literal is split before the "e" because a hex
// escape takes all the hex digits that follow, and "e" is one.
const HostInfoRow hostinfo_rows[] = {
    {"7.0.20r163906", "Host-Informationen:\n\nProzessoranzahl: 8\nSpeichergr\xc3\xb6\xc3\x9f" "e: 32021 MByte\n", 0, true},
    {"7.0.20r163906", "Host-Informationen:\n\nProzessoranzahl: 8\n", 1, false},
    {"7.0.20r163906", "", 0, false},
    {"6.1.50r161033", "Host-Informationen:\n\nProzessoranzahl: 8\n", 0, false},
};

class HostInfoLanguages : public RealRunner, public ::testing::WithParamInterface<HostInfoRow> {};

TEST_P(HostInfoLanguages, ReadyDecidedWithoutTheEnglishLabel) {
    const HostInfoRow& r = GetParam();
    // The answer goes through a file instead of the script text, so line ends and the UTF-8 bytes
    // reach the tool's output without any shell quoting.
    write_file(root + "/answer", r.answer);
    use_script("cat '" + root + "/answer'\nexit " + std::to_string(r.exit_status) + "\n");
    VBOX_VM vm;
    // Sets the version directly instead of running initialize(), so the script needs no answer to
    // --version.
    vm.virtualbox_version = vbox_scan_version(r.version);
    // Pauses during the check are recorded, not waited for.
    VBOX_FAKE_CLOCK::install();
    std::string message;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.is_system_ready(message), r.ready);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(message.empty(), r.ready) << message;
}

INSTANTIATE_TEST_SUITE_P(Answers, HostInfoLanguages, ::testing::ValuesIn(hostinfo_rows));

// The arguments are -q, snapshot, the VM and then take, so $4 selects the take; for the other
// commands the script exits with 0.
TEST_F(RealRunner, SnapshotTakeThatDiesSilentlyIsNoCheckpoint) {
    // pause and resume answer; the take is killed without a word.
    use_script("if [ \"$4\" = take ]; then kill -9 $$; fi\nexit 0\n");
    VBOX_VM vm;
    vm.vm_name = vm.vm_target = "job";
    testing::internal::CaptureStderr();
    // The pause and the resume around it succeed, so their status must not cover up that of the
    // take.
    EXPECT_EQ(vm.create_snapshot(600), ERR_TOOL_FAILED);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Error in create new snapshot for VM: -1001 (signal 9)\n"));
    // A checkpoint reported here would be one that does not exist, and a later restore could not
    // go back to it.
    EXPECT_THAT(err, ::testing::Not(HasSubstr("Checkpoint completed")));
}

struct ExtpackRow {
    const char* file;
    const char* version;
    // Tells whether remote desktop is worth enabling, not whether the server will run.
    bool enable;
    friend void PrintTo(const ExtpackRow& r, std::ostream* os) { *os << r.file; }
};

// The last two rows use the same listing, whose VRDE module is empty. The version makes the
// difference: 7.2.6 gives true, 7.2.5 gives false, so the number must come from the tool and not
// from the pack in the listing.
const ExtpackRow extpack_rows[] = {
    {"extpacks_6.0.4.txt", "6.0.4r128413", true},
    {"extpacks_7.2.4.txt", "7.2.4r170995", true},
    // Worth enabling: the server may be in the base package. Whether it
    // runs is decided after the start.
    {"extpacks_7.2.6_empty_vrde.txt", "7.2.6r172322", true},
    {"extpacks_7.2.6_empty_vrde.txt", "7.2.5r172000", false},
};

class ExtpackOutputs : public ::testing::TestWithParam<ExtpackRow> {};

// Takes the version through vbox_scan_version(), so the comparison is made on numbers.
TEST_P(ExtpackOutputs, RemoteDesktopWorthEnabling) {
    EXPECT_EQ(vbox_extpack_has_vrde(sample(GetParam().file), vbox_scan_version(GetParam().version)), GetParam().enable)
        << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(Samples, ExtpackOutputs, ::testing::ValuesIn(extpack_rows));

// --- machine-readable state -------------------------------------------------

struct StateRowR {
    const char* file;
    const char* state;
    // The port on which the server listens now; 0 means that nothing listens, whatever port is
    // configured.
    int vrde_port;
    friend void PrintTo(const StateRowR& r, std::ostream* os) { *os << r.file; }
};

// All four expect port 0, for the state alone does not prove a listener: even the running VM has
// none. The samples cover both kinds of line end and an output cut down to a single line.
const StateRowR state_rows[] = {
    {"showvminfo_5.0_mac_running_koding.txt", "running", 0},
    {"DERIVED_CRLF_showvminfo_5.0_mac_running_koding.txt", "running", 0},
    {"showvminfo_line_aborted_multipass922.txt", "aborted", 0},
    // Remote desktop on, but the VM is saved: vrdeport=-1, nothing listens.
    {"govbox_showvminfo_Ubuntu_--machinereadable.out", "saved", 0},
};

class MachineReadable : public ::testing::TestWithParam<StateRowR> {};

TEST_P(MachineReadable, StateAndRemoteDesktop) {
    std::string out = sample(GetParam().file), state;
    // Stops here when there is no state, as the comparison below would then just show an empty
    // string.
    ASSERT_TRUE(vbox_parse_vmstate(out, state));
    EXPECT_EQ(state, GetParam().state) << GetParam().file;
    EXPECT_EQ(vbox_parse_vrde_port(out), GetParam().vrde_port) << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(Samples, MachineReadable, ::testing::ValuesIn(state_rows));

// --- machine-readable values -------------------------------------------------

struct ValueRowR {
    const char* file;
    const char* key;
    // When this is false, the value in the row is a filler and is not compared.
    bool found;
    const char* value;
    friend void PrintTo(const ValueRowR& r, std::ostream* os) { *os << r.file << " " << r.key; }
};

// Keys are compared whole: vrdeport (-1, what is in use) and vrdeports (5914, what is set) are
// different records. Values may be quoted or bare, and a key may itself contain quotes and
// backslashes, which are written here as they read after unescaping.
const ValueRowR value_rows[] = {
    // The tool's escaping undone: " and \ inside quotes, in values and keys.
    {"showvminfo_escaped_7.2.22.out", "CfgFile", true, "/tmp/we ird \"q\" back\\slash/vms/t1/t1.vbox"},
    {"showvminfo_escaped_7.2.22.out", "Hard Disk Controller-0-0", true, "/tmp/we ird \"q\" back\\slash/base.vdi"},
    {"showvminfo_escaped_7.2.22.out", "SharedFolderPathMachineMapping1", true, "/tmp/we ird \"q\" back\\slash"},
    // A description's lines are one value, never records of their own.
    {"showvminfo_escaped_7.2.22.out", "description", true, "line one\nname=\"evil\"\nVMState=\"running\""},
    {"showvminfo_escaped_7.2.22.out", "name", true, "t1"},
    {"showvminfo_escaped_7.2.22.out", "VMState", true, "poweroff"},
    {"showvminfo_escaped_7.2.22.out", "GuestMemoryBalloon", true, "0"},  // the record after it
    {"showvminfo_controller_escaped_7.2.22.out", "storagecontrollername0", true, "Ctl \"x\" \\y"},
    {"showvminfo_controller_escaped_7.2.22.out", "Ctl \"x\" \\y-0-0", true, "none"},
    {"EXCERPT_machinereadable_escaping_7.2.22.txt", "Hard Disk Controller-0-0", true,
     "/tmp/we ird \"q\" back\\slash/base.vdi"},
    // Showmediuminfo's lines are no records.
    {"EXCERPT_machinereadable_escaping_7.2.22.txt", "Location", false, ""},
    {"EXCERPT_cfgfile_6.0_windows_gitlab.txt", "CfgFile", true, "F:\\VirtualBox VMs\\gitlab\\gitlab.vbox"},
    // The start script's driver warning before the output is passed over.
    {"showvminfo_poweroff_machinereadable_7.2.22.out", "name", true, "cap1"},
    {"showvminfo_poweroff_machinereadable_7.2.22.out", "CfgFile", true, "/tmp/cap/vms/cap1/cap1.vbox"},
    {"showvminfo_poweroff_machinereadable_7.2.22.out", "memory", true, "1024"},
    // Older versions; numbers unquoted, keys with blanks, Windows line ends.
    {"showvminfo_5.0_mac_running_koding.txt", "CfgFile", true,
     "/Users/rjeczalik/VirtualBox VMs/urfve6cb85a2_default_1458910687825_39001/"
     "urfve6cb85a2_default_1458910687825_39001.vbox"},
    {"showvminfo_5.0_mac_running_koding.txt", "GuestAdditionsFacility_Seamless Mode", true, "0,1458910695598"},
    {"DERIVED_CRLF_showvminfo_5.0_mac_running_koding.txt", "memory", true, "2048"},
    {"DERIVED_CRLF_showvminfo_5.0_mac_running_koding.txt", "VMState", true, "running"},
    {"govbox_showvminfo_Ubuntu_--machinereadable.out", "vrdeport", true, "-1"},
    {"govbox_showvminfo_Ubuntu_--machinereadable.out", "vrdeports", true, "5914"},
    {"showvminfo_line_aborted_multipass922.txt", "VMState", true, "aborted"},
};

class MachineReadableValues : public ::testing::TestWithParam<ValueRowR> {};

TEST_P(MachineReadableValues, AsTheToolMeantThem) {
    // A start value that is no expected result in the table, so a reader that returns true without
    // storing anything is caught.
    std::string value = "unchanged";
    EXPECT_EQ(vbox_machine_readable_value(sample(GetParam().file), GetParam().key, value), GetParam().found);
    if (GetParam().found) {
        EXPECT_EQ(value, GetParam().value);
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, MachineReadableValues, ::testing::ValuesIn(value_rows));

// The special readers for the state and the attached disk must use the same reading of records. A
// plain text search would find the VMState inside the description first.
TEST(MachineReadableValues, TheControllersReadingsGoThroughTheReader) {
    const std::string out = sample("showvminfo_escaped_7.2.22.out");
    std::string state;
    ASSERT_TRUE(vbox_parse_vmstate(out, state));
    EXPECT_EQ(state, "poweroff");  // not the description's VMState=\"running\"
    // The disk is looked up under the controller's name with "-0-0" added, and the path comes back
    // unescaped.
    EXPECT_EQ(vbox_parse_attached_medium(out, "Hard Disk Controller"), "/tmp/we ird \"q\" back\\slash/base.vdi");
    // "none" is the tool's word for an empty place and is turned into an empty string, so it
    // cannot be mistaken for a file name.
    EXPECT_EQ(vbox_parse_attached_medium(sample("showvminfo_controller_escaped_7.2.22.out"), "Ctl \"x\" \\y"), "");
}

// Without its closing quote a value may be missing its end, and a shortened path could name
// another file. The record is therefore not found, while the complete one before it still is.
TEST(MachineReadableValues, AValueCutShortIsNoValue) {
    std::string value;
    EXPECT_FALSE(vbox_machine_readable_value("name=\"t1\"\nCfgFile=\"/tmp/we ird \\\"q", "CfgFile", value));
    EXPECT_TRUE(vbox_machine_readable_value("name=\"t1\"\nCfgFile=\"/tmp/we ird \\\"q", "name", value));
    EXPECT_EQ(value, "t1");
}

// A port is returned only when vrde is on and vrdeport is positive.
TEST(MachineReadable, ListeningRemoteDesktop) {
    EXPECT_EQ(vbox_parse_vrde_port("vrde=\"on\"\nvrdeport=5914\nvrdeports=\"5914\"\n"), 5914);
    // Windows line ends must not spoil the comparison with "on" or the number.
    EXPECT_EQ(vbox_parse_vrde_port("vrde=\"on\"\r\nvrdeport=5914\r\n"), 5914);
    EXPECT_EQ(vbox_parse_vrde_port("vrde=\"on\"\nvrdeport=0\n"), 0);  // failed to start
    // The port is ignored while the server is off.
    EXPECT_EQ(vbox_parse_vrde_port("vrde=\"off\"\nvrdeport=5914\n"), 0);
    // Neither key may match as a part of another: xvrde is not vrde, and vrdeports is not
    // vrdeport.
    EXPECT_EQ(vbox_parse_vrde_port("xvrde=\"on\"\nvrdeports=\"5914\"\n"), 0);
}

// As with the made-up listings: the order is that of deletion, the last listed first.
struct SnapshotRowR {
    const char* file;
    bool delete_active;
    std::vector<std::string> uuids;
    friend void PrintTo(const SnapshotRowR& r, std::ostream* os) { *os << r.file; }
};

// The UUIDs in this sample are masked, so the parser has to take the text as it stands and not
// insist on the usual form. Both settings of the flag give the same list, so neither snapshot is
// read as the current one.
const SnapshotRowR snapshot_rows[] = {
    {"snapshot_list_none_4.3.4_vvs17.txt", true, {}},
    {"snapshot_list_two_redacted_vvs37.txt", true, {"yyy-yyy-yyyyy....", "xxxx-xxx-xxxx...."}},
    {"snapshot_list_two_redacted_vvs37.txt", false, {"yyy-yyy-yyyyy....", "xxxx-xxx-xxxx...."}},
};

class SnapshotListingsR : public ::testing::TestWithParam<SnapshotRowR> {};

TEST_P(SnapshotListingsR, DeletionOrder) {
    EXPECT_EQ(vbox_parse_snapshot_uuids(sample(GetParam().file), GetParam().delete_active), GetParam().uuids)
        << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(Samples, SnapshotListingsR, ::testing::ValuesIn(snapshot_rows));

// --- the VM log ---------------------------------------------------------------

class RealLogs : public VboxTest {
protected:
    VBOX_VM vm;
    std::string log_path;
    // Like the set-up of the other log tests, but echo_guest_lines keeps its default, as these
    // tests look at findings and not at guest lines.
    void SetUp() override {
        VboxTest::SetUp();
        vm.vm_name = vm.vm_target = "job";
        mkdir((slot + "/job").c_str(), 0755);
        mkdir((slot + "/job/Logs").c_str(), 0755);
        log_path = slot + "/job/Logs/VBox.log";
    }
    // Closes the file before returning, so the next look at the log sees the whole text.
    void append(const std::string& text) {
        std::ofstream out(log_path, std::ios::app | std::ios::binary);
        out << text;
    }
    // The five failure tests, as one text.
    std::string found() {
        // Each name is followed by a blank, and the order is fixed. A comparison with one string
        // thus also fails when a second, unexpected cause is reported; an empty string means none.
        std::string s;
        if (vm.is_logged_failure_vm_extensions_disabled()) s += "disabled ";
        if (vm.is_logged_failure_vm_extensions_in_use()) s += "in_use ";
        if (vm.is_logged_failure_vm_extensions_not_supported()) s += "not_supported ";
        if (vm.is_logged_failure_host_out_of_memory()) s += "host_oom ";
        if (vm.is_logged_failure_guest_job_out_of_memory()) s += "guest_oom ";
        return s;
    }
};

struct LogRow {
    const char* file;
    const char* found;
    friend void PrintTo(const LogRow& r, std::ostream* os) { *os << r.file; }
};

// The four causes with a test of their own come first. The other logs tell of normal ends, of
// crashed guests or of a missing remote desktop server; these are not among the five causes and
// must give an empty result.
const LogRow log_rows[] = {
    {"vboxlog_6.x_vmx_no_vmx_powerup_failed_myspaghetti340.log", "not_supported "},
    {"vboxlog_line_svm_disabled_minikube7074.log", "disabled "},
    {"vboxlog_line_vmx_in_vmx_root_mode_minikube4913.log", "in_use "},
    {"guierr_5.1.14_host_memory_low_metasploitable204.txt", "host_oom "},
    {"vboxlog_full_6.1.50_ubuntu_clean_poweroff.log", ""},
    {"vboxlog_full_5.0.14_win_guest_vboxservice.log", ""},
    {"vboxlog_7.2.12_linux_headless_guru_excerpt.log", ""},
    {"vboxlog_4.3_osx_guru_triple_fault_osv269.log", ""},
    {"vboxlog_7.2.6_vrde_not_available_vbox574.log", ""},
};

class LogFailures : public RealLogs, public ::testing::WithParamInterface<LogRow> {};

TEST_P(LogFailures, Classified) {
    append(sample(GetParam().file));
    // Reading the log also scans it. The five tests then answer from what the scan stored, so this
    // call has to come before found().
    vm.get_vm_log(vm.vm_log, true);
    EXPECT_EQ(found(), GetParam().found) << GetParam().file;
}

INSTANTIATE_TEST_SUITE_P(Samples, LogFailures, ::testing::ValuesIn(log_rows));

// A cause logged just before the VM stops by itself, then the teardown
// statistics of a genuine 6.1.50 log (tens of kilobytes) before the next
// poll: the tests still see the cause, and keep it.
struct WindowRow {
    // Supplies just the cause; the log around it is the same 6.1.50 log for all rows.
    const char* cause_file;  // a genuine log line with the cause
    const char* found;
    friend void PrintTo(const WindowRow& r, std::ostream* os) { *os << r.cause_file; }
};

// The expected results are those of log_rows, so the position in a long log must make no
// difference to the classification.
const WindowRow window_rows[] = {
    {"vboxlog_line_svm_disabled_minikube7074.log", "disabled "},
    {"vboxlog_line_vmx_in_vmx_root_mode_minikube4913.log", "in_use "},
    {"vboxlog_6.x_vmx_no_vmx_powerup_failed_myspaghetti340.log", "not_supported "},
    {"guierr_5.1.14_host_memory_low_metasploitable204.txt", "host_oom "},
};

class LogWindow : public RealLogs, public ::testing::WithParamInterface<WindowRow> {};

TEST_P(LogWindow, CauseBeforeTheTeardownIsSeen) {
    const std::string full = sample("vboxlog_full_6.1.50_ubuntu_clean_poweroff.log");
    size_t off = full.find("Changing the VM state from 'RUNNING' to 'POWERING_OFF'");
    ASSERT_NE(off, std::string::npos);
    // Splits the log at the start of the line with the marker, so that the cause can be put
    // between two whole lines.
    off = full.rfind('\n', off) + 1;
    ASSERT_GT(full.size() - off, 8192u);  // more than the old 8 KB window
    append(full.substr(0, off));
    testing::internal::CaptureStderr();
    // This look takes in the first part of the log, and the next one has to continue from there.
    // The empty result shows that the log itself holds no cause, so a later finding must come from
    // the added text.
    vm.poll(false);  // no tool on PATH answers; the log part still runs
    EXPECT_EQ(found(), "");
    // Cause and teardown arrive together, before the next look. The cause then lies more than 8192
    // bytes before the end, out of reach of a scan of the tail.
    append(sample(GetParam().cause_file));
    append(full.substr(off));
    vm.poll(false);
    EXPECT_EQ(found(), GetParam().found) << GetParam().cause_file;
    // The next look gets one harmless line. The finding has to survive it, because the reason for
    // a failure may be asked for after several more looks.
    append("00:40:39.000000 one more line\n");
    vm.poll(false);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(found(), GetParam().found) << "remembered";
    // Checks the copy as well: after three looks with appends in between it still equals the log,
    // without a gap or a part copied twice.
    EXPECT_EQ(read_file(slot + "/VBox.log"), read_file(log_path));
}

INSTANTIATE_TEST_SUITE_P(Samples, LogWindow, ::testing::ValuesIn(window_rows));

// --- remote desktop after the start ----------------------------------------

class RemoteDesktop : public RealLogs {};

TEST_F(RemoteDesktop, HandedOnlyWhenTheServerListens) {
    // The script gives the same answer to any command: running, remote desktop on, port 5914.
    use_script("printf 'VMState=\"running\"\\nvrde=\"on\"\\nvrdeport=5914\\n'\n");
    // A log without a complaint about the remote desktop server, so the tool's answer stands.
    append(sample("vboxlog_full_6.1.50_ubuntu_clean_poweroff.log"));
    vm.remote_desktop_port = 5914;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vm.confirm_remote_desktop());
    testing::internal::GetCapturedStderr();
    // The port is kept, as it is what the job hands on.
    EXPECT_EQ(vm.remote_desktop_port, 5914);
}

TEST_F(RemoteDesktop, NotAvailableInTheLogIsNoRemoteDesktop) {
    // The same answer as in the test before, so the difference in the result comes from the log
    // alone.
    use_script("printf 'VMState=\"running\"\\nvrde=\"on\"\\nvrdeport=5914\\n'\n");
    append(sample("vboxlog_7.2.6_vrde_not_available_vbox574.log"));
    vm.remote_desktop_port = 5914;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.confirm_remote_desktop());
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr(" Remote desktop server is not listening; no remote desktop for this job.\n"));
    // Port 0 means no remote desktop from here on, which keeps later code from handing out a port
    // where nobody listens.
    EXPECT_EQ(vm.remote_desktop_port, 0);
}

TEST_F(RemoteDesktop, ServerNeverStartedIsNoRemoteDesktop) {
    // In this sample vrdeports is 5914 but vrdeport is -1: a port is set, yet the server does not
    // listen.
    use_script(answer("govbox_showvminfo_Ubuntu_--machinereadable.out", 0));
    VBOX_FAKE_CLOCK::install();
    vm.remote_desktop_port = 5914;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vm.confirm_remote_desktop());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm.remote_desktop_port, 0);
    // The server may need a moment after the start, so the question is repeated with pauses of one
    // second. After the fourth pause the controller gives up.
    EXPECT_EQ(VBOX_FAKE_CLOCK::sleeps, std::vector<double>({1, 1, 1, 1}));
}

TEST_F(RemoteDesktop, NotEnabledAsksNothing) {
    // The script leaves a file behind when it is called, so the missing file proves that the tool
    // was not run at all. remote_desktop_port is left at its default here.
    use_script("echo called >> '" + root + "/calls'\n");
    EXPECT_FALSE(vm.confirm_remote_desktop());
    EXPECT_FALSE(exists(root + "/calls"));
}

}  // namespace

namespace {

// --- 0x80bb0007 judged by its message (7.2.22, captured by the lane) --------

std::string lane_capture(const std::string& name) {
    // Joins the two recorded streams, standard output first, into the single text that the parsers
    // expect. Both files have to exist, even if one is empty, since sample() fails the test for a
    // missing one.
    return sample("7.2.22-lane/" + name + ".out") + sample("7.2.22-lane/" + name + ".err");
}

// A recorded refusal and the status that its message, not its code, should lead to.
struct MediumRow {
    const char* capture;
    int status;
    friend void PrintTo(const MediumRow& r, std::ostream* os) { *os << r.capture; }
};

// Two of them concern a registration that no longer fits its file, the third an image that cannot
// be shared yet. They get different statuses so that a caller can react to each in its own way.
const MediumRow medium_rows[] = {
    // A fresh image over an earlier task's registration at the same path.
    {"storageattach_setuuid_uuid_mismatch", ERR_MEDIUM_STALE},
    // A registered image whose file was replaced by one that cannot be read.
    {"storageattach_setuuid_registered_file_missing", ERR_MEDIUM_STALE},
    // A base no machine's registry holds yet.
    {"modifymedium_multiattach_and_description_unattached", ERR_MEDIUM_NOT_SHAREABLE},
};

class MediumRefusals : public ::testing::TestWithParam<MediumRow> {};

TEST_P(MediumRefusals, AreNotASessionLock) {
    const MediumRow& r = GetParam();
    std::string out = lane_capture(r.capture);
    // Makes sure that the samples really print the code of a session lock. Judged by the code
    // alone, all three would be treated as one.
    ASSERT_EQ(vbm_status_from_output(out), VBOX_E_INVALID_OBJECT_STATE_CODE) << out;
    EXPECT_EQ(vbm_judge(exited(1), out), r.status) << out;
    // A lock passes by itself and is worth another try; these refusals would come back unchanged.
    EXPECT_FALSE(is_virtualbox_error_recoverable(vbm_judge(exited(1), out)));
}

INSTANTIATE_TEST_SUITE_P(Captures, MediumRefusals, ::testing::ValuesIn(medium_rows));

// The counterpart to the rows above: the same code with the text of a real lock keeps its code and
// stays recoverable, so the check of the message must not reach too far.
TEST(MediumRefusals, ALockStaysALock) {
    std::string out = sample("err_lock_startvm_7.0_packer12008.txt");
    EXPECT_EQ(vbm_judge(exited(1), out), VBOX_E_INVALID_OBJECT_STATE_CODE);
    EXPECT_TRUE(is_virtualbox_error_recoverable(vbm_judge(exited(1), out)));
}

// --- stale and inaccessible registrations -----------------------------------

TEST(StaleRegistrations, AMismatchedImageIsReadAsRegisteredAndInaccessible) {
    VBOX_MEDIUM_INFO info;
    // The tool reports an error and still describes the medium. The parser has to read the fields
    // from the mixed text instead of giving up at the error.
    vbox_parse_medium_info(lane_capture("showhdinfo_uuid_mismatch_held"), info);
    EXPECT_EQ(info.state, "inaccessible");
    EXPECT_EQ(info.uuid, "e0bf2bce-9c44-4f63-82f0-bc820f4f06db");  // the registry's, closed by it
    EXPECT_EQ(info.location, "/tmp/capture/stale/slot/vm_image.vdi");
    ASSERT_EQ(info.users.size(), 1u);
    // An entry in users is the text for one VM, from which vbox_parse_uuid_after() takes the UUID.
    // This is the same VM that the listing in the next test shows as inaccessible.
    EXPECT_EQ(vbox_parse_uuid_after(info.users[0]), "438450f2-a95e-4f59-b258-533b110b6865");
}

TEST(StaleRegistrations, InaccessibleVmsAreReadFromTheLongListingWithTheirConfiguration) {
    // An inaccessible VM has no readable name, so the UUID and the configuration path are what
    // identify it.
    std::vector<VBOX_INACCESSIBLE_VM> vms = vbox_parse_inaccessible_vms(lane_capture("list_vms_long_inaccessible"));
    ASSERT_EQ(vms.size(), 2u);
    EXPECT_EQ(vms[0].uuid, "438450f2-a95e-4f59-b258-533b110b6865");
    EXPECT_EQ(vms[0].config_file, "/tmp/capture/stale/slot/stale_old/stale_old.vbox");
    EXPECT_EQ(vms[1].uuid, "712eeeee-9a02-4e33-a538-be24923f6114");
    // One VM has its configuration inside the slot and the other outside. Both are equally
    // inaccessible, so the path is what tells a leftover of this slot from someone else's VM.
    EXPECT_TRUE(vbox_path_inside("/tmp/capture/stale/slot", vms[0].config_file));
    EXPECT_FALSE(vbox_path_inside("/tmp/capture/stale/slot", vms[1].config_file));
}

TEST(StaleRegistrations, EveryBlockOfAMediumListIsRead) {
    std::vector<VBOX_MEDIUM_INFO> media = vbox_parse_medium_list(sample("7.2.22-lane/list_hdds_base_with_four_children.out"));
    ASSERT_EQ(media.size(), 5u);
    // The first block is the base image, for which the tool prints the word "base" in place of a
    // parent's UUID.
    EXPECT_EQ(media[0].parent_uuid, "base");
    for (size_t i = 1; i < media.size(); i++) {
        // Each child has to point to the base. A field carried over from the block before, or a
        // block that was skipped, would show here or in the count of five.
        EXPECT_EQ(media[i].parent_uuid, media[0].uuid) << i;
        EXPECT_FALSE(media[i].location.empty());
    }
    // A listing without media gives an empty list, not one entry with empty fields.
    EXPECT_TRUE(vbox_parse_medium_list(sample("7.2.22-lane/list_hdds_after_last_release.out")).empty());
}

}  // namespace
