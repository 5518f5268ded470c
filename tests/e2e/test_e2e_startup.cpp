// End to end: every way a start can fail before the supervision loop, and
// the register-only run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "e2e_job.h"
#include "md5.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the wrapper under a simulated client and hypervisor and checks how a start ends: postponed,
// failed, registered without starting, or continued with a VM that already exists. A test first
// writes the job file, guest script and faults into the slot, since the run reads them, then calls
// run_job(). Afterwards it compares three records: the client's report, the wrapper's stderr and
// the replay of management commands. Parameterised fixtures feed tables of faults through one test
// body, and JobRegistration adds helpers that find commands in the replay by position.
class JobStart : public e2e::JobTest {};

// Temporary exits of the start-up checks: (fault file, expected marker file).
struct CheckCase {
    // Becomes the test's name suffix through the lambda of the suite, so it must be unique in the
    // table and hold only letters, digits and underscores.
    const char* name;
    const char* faults;
    // The whole text of the marker, compared for equality: the delay in seconds, the reason and,
    // for known_bad_version alone, a further line "notice".
    const char* temporary_exit;
    const char* log;
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

// Takes WithParamInterface rather than TestWithParam, because JobStart already brings in the gtest
// Test base and a second one would make it ambiguous.
class StartupCheck : public JobStart, public ::testing::WithParamInterface<CheckCase> {};

// The fault is set before the run so that the first hypervisor checks already meet it. A postponed
// start must leave a temporary exit and no finish call, and must stop before a VM is created, so a
// later try begins with nothing to tidy up.
TEST_P(StartupCheck, RetriedLater) {
    const CheckCase& c = GetParam();
    job_file("");
    guest("sleep 100\n");
    faults(c.faults);
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit_present"), "1") << d;
    EXPECT_EQ(report.get("temporary_exit"), c.temporary_exit) << d;
    EXPECT_EQ(report.get("finish_called"), "0") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(c.log)) << d;
    EXPECT_THAT(replay_text(), Not(HasSubstr("startvm"))) << d;
    EXPECT_THAT(replay_text(), Not(HasSubstr("createvm"))) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Hypervisor, StartupCheck,
    ::testing::Values(
        CheckCase{"not_ready_no_output", "hostinfo empty\n", "86400\nCommunication with VM Hypervisor failed.\n",
                  " Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n"},
        CheckCase{"not_ready_kernel_driver", "kernel_module_warning\n",
                  "86400\nPlease update/recompile VirtualBox kernel drivers.\n",
                  " WARNING: The vboxdrv kernel module is not loaded.\n"},
        // A distribution's package (Debian, Ubuntu) on a host whose kernel
        // lacks the driver: its start script's own warning.
        CheckCase{"not_ready_distribution_driver_missing", "version 7.2.22_Debianr175245\ndriver_missing\n",
                  "86400\nPlease update/recompile VirtualBox kernel drivers.\n",
                  " WARNING: The character device /dev/vboxdrv does not exist.\n"},
        CheckCase{"known_bad_version", "version 4.2.60r80737\n",
                  "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n",
                  " Incompatible version of VirtualBox detected. Please upgrade to a later version.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls run_process() itself instead of run_job(), because the search path has to be replaced. The
// client simulator and the wrapper are given by full path and so still start; only the lookup of
// the management tool comes up empty.
TEST_F(JobStart, HypervisorMissing) {
    job_file("");
    guest("sleep 100\n");
    // A search path without the management tool.
    std::vector<std::string> argv = {std::string(LARKSPINDLE_SIMBIN_DIR) + "/korva_client_sim",
                                     "--slot", slot, "--report", report_path, "--time-limit", "60", "--",
                                     std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle_fast", "--time_scale", "30"};
    sim_status = e2e::run_process(argv, {"PATH=/nonexistent", "VBOX_USER_HOME=" + home}, &sim_output, 90);
    // The report has to be read in by hand on this route, before diagnostics() and the
    // expectations use it.
    report.parse(e2e::read_file(report_path));
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit"), "86400\nDetection of VM Hypervisor failed.\n") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" Could not detect VM Hypervisor. Rescheduling execution for a later date.\n"));
}

TEST_F(JobStart, JobFileMissingFailsTheJob) {
    guest("sleep 100\n");
    run_job({});
    std::string d = diagnostics();
    // A process exit status keeps only the low eight bits, so -108 arrives as 256 - 108 = 148.
    EXPECT_EQ(report.get("exit_status"), std::to_string((-108) & 0xff)) << d;  // ERR_FOPEN
    EXPECT_EQ(report.get("finish_called"), "0") << d;
    EXPECT_EQ(report.get("temporary_exit_present"), "0") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" can't parse job file: -108\n"));
}

TEST_F(JobStart, JobFileMalformedFailsTheJob) {
    // The job_duration element is complete and only the root element is left open. That makes
    // job_duration the last element read, which the message below must name. The code -112 is seen
    // as 256 - 112 = 144.
    e2e::write_file(slot + "/vbox_job.xml", "<vbox_job><job_duration>5</job_duration>");
    guest("sleep 100\n");
    run_job({});
    EXPECT_EQ(report.get("exit_status"), std::to_string((-112) & 0xff)) << diagnostics();  // ERR_XML_PARSE
    // The log names the file, the line and the element, not only the code.
    EXPECT_THAT(stderr_txt(), HasSubstr(" parse_job_file(): vbox_job.xml line 1: the file ends before </vbox_job> "
                                        "(last element read: <job_duration>)\n"));
    EXPECT_THAT(stderr_txt(), HasSubstr(" can't parse job file: -112\n"));
}

// The checkpoint's first number is the elapsed time: 700 s against a duration of 600 s, so the job
// is over its limit before a VM is needed. It must end with status 197 as a final result, not as a
// retry.
TEST_F(JobStart, AlreadyPastItsDuration) {
    job_file("<job_duration>600</job_duration>\n");
    guest("sleep 100\n");
    e2e::write_file(slot + "/vbox_checkpoint.txt", "700.000000 50.000000 0 0\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "197") << d;
    EXPECT_EQ(report.get("finish_called"), "0") << d;
    EXPECT_EQ(report.get("temporary_exit_present"), "0") << d;
    // Only the two hypervisor checks ran; no VM command at all.
    std::vector<std::string> lines = replay();
    // An ASSERT, because the two lines below index the vector and would read past its end if fewer
    // commands had been recorded.
    ASSERT_EQ(lines.size(), 2u) << d;
    EXPECT_EQ(lines[0], "VBoxManage -q --version ");
    EXPECT_EQ(lines[1], "VBoxManage -q list hostinfo ");
}

// The run ends as a success with the finish call made, yet the VM stays behind. Its state is
// therefore asked of the simulator after the wrapper has gone, and the replay must show neither a
// start nor an unregistration.
TEST_F(JobStart, RegisterOnlyLeavesTheVmRegisteredAndStopped) {
    job_file("");
    guest("sleep 100\n");
    run_job({}, {"--register_only"});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    std::string name = vm_name();
    ASSERT_FALSE(name.empty()) << d;
    std::string out;
    ASSERT_EQ(vbox({"showvminfo", name, "--machinereadable"}, &out), 0) << out;
    EXPECT_THAT(out, HasSubstr("VMState=\"poweroff\""));
    EXPECT_TRUE(e2e::exists(slot + "/vm_image.vdi"));
    EXPECT_THAT(replay_text(), Not(HasSubstr("startvm"))) << d;
    EXPECT_THAT(replay_text(), Not(HasSubstr("unregistervm"))) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr("not starting it")) << d;
}

// A failed start, classified from the VM's log (refreshed after the start).
struct StartFailureCase {
    const char* name;
    const char* faults;
    bool temporary;
    const char* outcome;  // temporary: the marker file; final: the exit status
    // Text expected somewhere in the wrapper's log; an empty string skips that check, as in
    // other_failure.
    const char* note;
    bool removed;         // the VM was torn down
    bool dumped;          // the hypervisor logs were dumped
    friend void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }
};

class StartFailure : public JobStart, public ::testing::WithParamInterface<StartFailureCase> {};

// Temporary and final outcomes exclude each other: a temporary one is compared by its marker text
// and must not call finish, a final one is compared by its exit status and must leave no marker.
TEST_P(StartFailure, Classified) {
    const StartFailureCase& c = GetParam();
    job_file("");
    guest("sleep 100\n");
    faults(c.faults);
    run_job({});
    std::string d = diagnostics();
    std::string log = stderr_txt();
    if (c.temporary) {
        EXPECT_EQ(report.get("temporary_exit"), c.outcome) << d;
        EXPECT_EQ(report.get("finish_called"), "0") << d;
    } else {
        EXPECT_EQ(report.get("temporary_exit_present"), "0") << d;
        EXPECT_EQ(report.get("exit_status"), c.outcome) << d;
    }
    if (*c.note) {
        EXPECT_THAT(log, HasSubstr(c.note)) << d;
    }
    std::string name = vm_name();
    // Teardown deletes the VM together with its disk image but must spare the checkpoint file in
    // the slot. Without teardown no unregistration at all may appear, so the VM is still there for
    // the retry.
    if (c.removed) {
        EXPECT_THAT(replay_text(), HasSubstr("VBoxManage -q unregistervm \"" + name + "\" --delete \n")) << d;
        EXPECT_FALSE(e2e::exists(slot + "/vm_image.vdi"));
        EXPECT_TRUE(e2e::exists(slot + "/vbox_checkpoint.txt"));
    } else {
        EXPECT_THAT(replay_text(), Not(HasSubstr("unregistervm"))) << d;
    }
    // Compares presence with the flag, so a dump that appears where none is expected fails just as
    // a missing one does.
    EXPECT_EQ(log.find("    VM Execution Log:\n") != std::string::npos, c.dumped) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Classification, StartFailure,
    ::testing::Values(
        StartFailureCase{"acceleration_disabled_vmx", "start_failure VERR_VMX_MSR_LOCKED_OR_DISABLED\n", false,
                         "108" /* ERR_EXEC */, "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n", true, false},
        StartFailureCase{"acceleration_disabled_svm", "start_failure VERR_SVM_DISABLED\n", false, "108",
                         "    Intel calls it 'VT-x'\n", true, false},
        StartFailureCase{"acceleration_disabled_vmxon", "start_failure VERR_VMX_MSR_VMXON_DISABLED\n", false, "108",
                         "hardware acceleration feature has been disabled", true, false},
        StartFailureCase{"acceleration_disabled_smx", "start_failure VERR_VMX_MSR_SMX_VMXON_DISABLED\n", false,
                         "108", "hardware acceleration feature has been disabled", true, false},
        StartFailureCase{"acceleration_not_supported_vmx", "start_failure VERR_VMX_NO_VMX\n", false,
                         "5" /* 0x80004005 */, "improperly configured virtual machine", true, false},
        StartFailureCase{"acceleration_not_supported_svm", "start_failure VERR_SVM_NO_SVM\n", false, "5",
                         "your processor does not support the required feature", true, false},
        StartFailureCase{"acceleration_in_use_vmx", "start_failure VERR_VMX_IN_VMX_ROOT_MODE\n", true,
                         "86400\nForign VM Hypervisor locked hardware acceleration features.\n",
                         "locked the hardware acceleration", false, false},
        StartFailureCase{"acceleration_in_use_svm", "start_failure VERR_SVM_IN_USE\n", true,
                         "86400\nForign VM Hypervisor locked hardware acceleration features.\n",
                         "exclusive mode", false, false},
        StartFailureCase{"host_out_of_memory", "start_failure VERR_NO_MEMORY\n", true,
                         "86400\nVM Hypervisor was unable to allocate enough memory to start VM.\n",
                         "failed to allocate enough memory to start", false, false},
        StartFailureCase{"session_lock", "fail * 0x80BB0007 startvm\n", true,
                         "86400\nVM environment needed to be cleaned up.\n", "NOTE: VM session lock error encountered.",
                         false, false},
        // The service gone for good: the first command of the creation whose
        // refusal is ignored (the description) stops it; nothing starts.
        StartFailureCase{"service_unreachable", "service_ending * modifyvm\n", true,
                         "86400\nVM Hypervisor's service (VBoxSVC) could not be reached.\n",
                         "NOTE: VirtualBox's service (VBoxSVC) could not be reached", false, false},
        StartFailureCase{"other_failure", "start_failure VERR_SOMETHING_ELSE\n", false, "5", "", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The hypervisor's state of the job's VM found at start-up.
class JobRegistration : public JobStart {
protected:
    // Works out the VM's name without a run, so a test can plant a VM under that name beforehand:
    // "korva_" plus the first 16 characters of the MD5 text of "sim_wu_0", 22 characters in all.
    std::string expected_name() const { return "korva_" + md5_string(std::string("sim_wu_0")).substr(0, 16); }
    // Returns the position in the whole replay of the first command at or after from that contains
    // the text, or -1. Positions from separate calls can thus be compared to prove an order.
    int index_of(const std::string& text, int from = 0) {
        std::vector<std::string> lines = replay();
        for (size_t i = (size_t)from; i < lines.size(); i++) {
            if (lines[i].find(text) != std::string::npos) return (int)i;
        }
        return -1;
    }
};

// VBoxSVC ends a few seconds after its last client; a command that starts
// meanwhile is asked again, whatever its kind, and the job runs on.
TEST_F(JobRegistration, ACommandThatMissedTheServiceIsAskedAgain) {
    job_file("");
    guest("sleep 0.5\nshutdown\n");
    // The description twice (a command whose refusal is ignored), then the
    // start itself.
    faults("service_ending 2 modifyvm\nservice_ending 1 startvm\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("temporary_exit_present"), "0") << d;
    std::vector<std::string> lines = replay();
    auto count = [&](const std::string& what) {
        int n = 0;
        for (const std::string& l : lines) n += l.find(what) != std::string::npos;
        return n;
    };
    EXPECT_EQ(count(" --description "), 3) << d;
    EXPECT_EQ(count("startvm "), 2) << d;
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("could not be reached"))) << d;
}

TEST_F(JobRegistration, RunningVmIsPoweredOffBeforeItStarts) {
    // The guest never stops by itself (the VM found running must still run
    // when the wrapper looks, however slow its start); the job ends at its
    // duration (30 s, 1 s here).
    job_file("<job_duration>30</job_duration>\n");
    guest("sleep 1000\n");
    std::string name = expected_name();
    faults("running_vm " + name + " " + slot + " " + slot + "/vm_image.vdi\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    int off = index_of("VBoxManage -q controlvm \"" + name + "\" poweroff");
    ASSERT_GE(off, 0) << d;
    // The search begins at the poweroff, so a start recorded earlier does not count, and a missing
    // one gives -1 and fails the comparison. No createvm may follow from this: the VM found is
    // used again.
    EXPECT_GT(index_of("VBoxManage -q startvm \"" + name + "\"", off), off) << d;
    EXPECT_EQ(index_of("createvm"), -1) << d;
}

// The first run only registers the VM; unregistering it without --delete then makes the hypervisor
// forget it while its settings file remains. The second run must register that file again instead
// of creating a new VM.
TEST_F(JobRegistration, ForgottenVmIsRegisteredAgain) {
    job_file("");
    guest("sleep 100\n");
    run_job({}, {"--register_only"});
    std::string name = expected_name();
    std::string out;
    ASSERT_EQ(vbox({"unregistervm", name}, &out), 0) << out;  // settings file stays
    ASSERT_TRUE(e2e::exists(slot + "/" + name + "/" + name + ".vbox"));
    // The replay goes on growing across both runs, and the first one holds a createvm. Searching
    // from this position limits the checks to the second run.
    size_t before = replay().size();

    job_file("");
    guest("sleep 0.5\nshutdown\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_GE(index_of("VBoxManage -q registervm \"" + slot + "/" + name + "/" + name + ".vbox\" ", (int)before), 0)
        << d;
    EXPECT_EQ(index_of("createvm", (int)before), -1) << d;
}

// The image is attached to another VM, old_holder, before the run. The holder has to be
// unregistered before the job's own VM is created, and a query for it afterwards must fail.
TEST_F(JobRegistration, ImageHeldByAStaleVmIsReleased) {
    job_file("");
    guest("sleep 0.5\nshutdown\n");
    faults("stale_medium " + slot + "/vm_image.vdi old_holder\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    int released = index_of("VBoxManage -q unregistervm \"");
    int created = index_of("VBoxManage -q createvm --name \"" + expected_name() + "\"");
    ASSERT_GE(released, 0) << d;
    EXPECT_GT(created, released) << d;
    std::string out;
    EXPECT_NE(vbox({"showvminfo", "old_holder"}, &out), 0) << out;
}

}  // namespace

namespace {

TEST_F(JobStart, VmNeverSeenOnlineIsRetriedLater) {
    job_file("");
    guest("sleep 100\n");
    // A stand-in tool in front of the simulator: once the VM has been
    // started, it reports it powered off, so the wrapper never sees it
    // come online and gives up after its 300 s (3 s here).
    std::string dir = root + "/tool", marker = root + "/started";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The script looks for startvm in any argument and leaves a marker file. From then on
    // showvminfo, expected second because the wrapper passes -q first, is answered with a
    // powered-off state. Everything else goes to the simulator through exec, which keeps its exit
    // status and output.
    e2e::write_file(dir + "/VBoxManage",
                    "#!/bin/sh\n"
                    "for a in \"$@\"; do [ \"$a\" = startvm ] && : > '" + marker + "'; done\n"
                    "if [ -e '" + marker + "' ] && [ \"$2\" = showvminfo ]; then\n"
                    "  echo 'VMState=\"poweroff\"'; exit 0\n"
                    "fi\n"
                    "exec '" LARKSPINDLE_SIMBIN_DIR "/vbox/VBoxManage' \"$@\"\n");
    ASSERT_EQ(chmod((dir + "/VBoxManage").c_str(), 0755), 0);
    tool_dir = dir;
    // The last argument is the time scale: 300 s of waiting at 100 times real speed take 3 s.
    run_job({}, {}, 100);
    tool_dir = std::string(LARKSPINDLE_SIMBIN_DIR) + "/vbox";
    std::string d = diagnostics();
    // Shows that the start was really issued, so the temporary exit below comes from waiting for
    // the VM and not from an earlier check.
    EXPECT_TRUE(e2e::exists(marker)) << d;
    EXPECT_EQ(report.get("temporary_exit"),
              "86400\nVM Hypervisor failed to enter an online state in a timely fashion.\n")
        << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" NOTE: VM failed to enter an online state within the timeout period.\n"));
    EXPECT_THAT(stderr_txt(), HasSubstr(" Restoring VM Process priority.\n"));
}

}  // namespace

namespace {

TEST_F(JobStart, ServiceInstallWithAVmWindowIsRefused) {
    job_file("");
    guest("sleep 100\n");
    std::string init = root + "/init_data.xml";
    // Two settings clash here: using_sandbox marks a service install and vbox_window asks for a
    // visible VM. Both must be 1 for the refusal, and the log must name each before the verdict.
    e2e::write_file(init, "<app_init_data>\n<major_version>7</major_version>\n<minor_version>24</minor_version>\n"
                          "<release>1</release>\n<project_dir>" + root + "/project</project_dir>\n"
                          "<result_name>sandboxed_0</result_name>\n<slot>0</slot>\n<shm_key>-1</shm_key>\n"
                          "<using_sandbox>1</using_sandbox>\n<vbox_window>1</vbox_window>\n</app_init_data>\n");
    run_job({"--init-data-file", init});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit"), "86400\nIncompatible configuration detected.\n") << d;
    std::string log = stderr_txt();
    EXPECT_THAT(log, HasSubstr(" Detected: Sandbox Configuration Enabled\n")) << d;
    EXPECT_THAT(log, HasSubstr(" Detected: Headless Mode Disabled\n")) << d;
    EXPECT_THAT(log, HasSubstr(" Invalid configuration detected.\n")) << d;
    EXPECT_THAT(log, HasSubstr(" NOTE: KORVA cannot be installed as a service and run VirtualBox in headfull mode "
                               "at the same time.\n"))
        << d;
    // The sandboxed hypervisor home is beside the project directory.
    EXPECT_TRUE(e2e::exists(root + "/virtualbox")) << d;
}

}  // namespace

namespace {

// The processor count is given twice, as 1 to the client and as 3.2 threads to the wrapper. The
// expected --cpus 4 shows that the wrapper's own option wins and that a fraction is rounded up.
TEST_F(JobStart, CommandLineShapesTheVm) {
    job_file("");
    // Holds the guest script in place of guest(), under the file name that --vmimage 2 selects.
    e2e::write_file(slot + "/vm_image_2.vdi", "sleep 100\n");
    run_job({"--ncpus", "1"}, {"--register_only", "--nthreads", "3.2", "--vmimage", "2"});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    std::string name = vm_name();
    EXPECT_THAT(replay_text(), HasSubstr("VBoxManage -q modifyvm \"" + name + "\" --cpus 4 \n")) << d;
    EXPECT_THAT(replay_text(), HasSubstr("--medium \"" + slot + "/vm_image_2.vdi\"")) << d;
    // The description carries the same text, sim_wu_0, that expected_name() hashes into the VM's
    // name.
    EXPECT_THAT(replay_text(), HasSubstr("VBoxManage -q modifyvm \"" + name + "\" --description \"sim_wu_0\" \n"))
        << d;
}

}  // namespace

namespace {

// The endings a Windows host meets, each from the tool's genuine Windows
// output (tests/data/real-outputs, byte for byte): a stand-in tool in front
// of the simulator answers one command with the sample and its exit status.
struct WindowsOutputCase {
    const char* name;
    const char* command;     // the first word of the commands answered by the sample
    const char* sample;      // the genuine output
    int exit_status;
    bool done_too;           // the simulator carries the command out (its own answer dropped)
    bool powered_off_after;  // after it, showvminfo says the VM is powered off
    const char* temporary_exit;
    const char* log;
    int tries;               // how often the command was issued
    friend void PrintTo(const WindowsOutputCase& c, std::ostream* os) { *os << c.name; }
};

class WindowsOutput : public JobStart, public ::testing::WithParamInterface<WindowsOutputCase> {};

TEST_P(WindowsOutput, EndsTheJobAsOnWindows) {
    const WindowsOutputCase& c = GetParam();
    job_file("");
    guest("sleep 100\n");
    std::string dir = root + "/tool", marker = root + "/answered";
    std::string sample = std::string(LARKSPINDLE_SOURCE_DIR) + "/tests/data/real-outputs/" + c.sample;
    ASSERT_TRUE(e2e::exists(sample)) << sample;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The tool's words come after "-q"; the sample goes to standard error
    // for a failure, to standard output for a success, as the tool prints.
    e2e::write_file(dir + "/VBoxManage",
                    "#!/bin/sh\n"
                    "if [ \"$2\" = '" + std::string(c.command) + "' ]; then\n"
                    "  : > '" + marker + "'\n" +
                    (c.done_too ? "  '" LARKSPINDLE_SIMBIN_DIR "/vbox/VBoxManage' \"$@\" >/dev/null 2>&1\n" : "") +
                    "  cat '" + sample + "' >&" + (c.exit_status ? "2" : "1") + "\n"
                    "  exit " + std::to_string(c.exit_status) + "\n"
                    "fi\n" +
                    (c.powered_off_after ? "if [ -e '" + marker + "' ] && [ \"$2\" = showvminfo ]; then\n"
                                           "  echo 'VMState=\"poweroff\"'; exit 0\n"
                                           "fi\n"
                                         : std::string()) +
                    "exec '" LARKSPINDLE_SIMBIN_DIR "/vbox/VBoxManage' \"$@\"\n");
    ASSERT_EQ(chmod((dir + "/VBoxManage").c_str(), 0755), 0);
    tool_dir = dir;
    run_job({}, {}, 100);
    tool_dir = std::string(LARKSPINDLE_SIMBIN_DIR) + "/vbox";
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit"), c.temporary_exit) << d;
    EXPECT_EQ(report.get("finish_called"), "0") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(c.log)) << d;
    int tries = 0;
    for (const std::string& line : replay()) tries += line.rfind(std::string("VBoxManage -q ") + c.command + " ", 0) == 0;
    EXPECT_EQ(tries, c.tries) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Genuine, WindowsOutput,
    ::testing::Values(
        // VBoxSVC does not start (CO_E_SERVER_EXEC_FAILURE): asked six
        // times over 31 s, then the job waits for a day.
        WindowsOutputCase{"service_not_starting", "startvm", "err_co_e_server_exec_failure_win.txt", 1, false, false,
                          "86400\nVM Hypervisor's service (VBoxSVC) could not be reached.\n",
                          "Unable to communicate with VirtualBox.  VirtualBox may need to\nbe reinstalled.\n", 6},
        // The VM starts and the tool says so, yet it never comes online
        // within the limit: powered off and retried later.
        WindowsOutputCase{"started_but_never_online", "startvm", "startvm_success_win_dmoto.txt", 0, true, true,
                          "86400\nVM Hypervisor failed to enter an online state in a timely fashion.\n",
                          " NOTE: VM failed to enter an online state within the timeout period.\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A creation cut after the disk's attach: the service gone for good during
// a later step. The next run finds the VM with its disk but without what
// that step sets up, and makes it anew rather than start it so.
struct CutCreationCase {
    const char* name;
    const char* job;
    const char* cut;       // the fault that stops the creation
    const char* step;      // what the next run finds missing
    const char* redone;    // the command the new creation issues again
    friend void PrintTo(const CutCreationCase& c, std::ostream* os) { *os << c.name; }
};

class CutCreation : public JobRegistration, public ::testing::WithParamInterface<CutCreationCase> {};

TEST_P(CutCreation, TheNextRunMakesTheVmAnew) {
    const CutCreationCase& c = GetParam();
    job_file(c.job);
    guest("sleep 0.5\nshutdown\n");
    faults(std::string("service_ending * ") + c.cut + "\n");
    run_job({});
    std::string d = diagnostics();
    ASSERT_EQ(report.get("temporary_exit_present"), "1") << d;
    std::string name = expected_name(), out;
    ASSERT_EQ(vbox({"showvminfo", name, "--machinereadable"}, &out), 0) << out;
    ASSERT_THAT(out, HasSubstr("\"Hard Disk Controller-0-0\"=\"" + slot + "/vm_image.vdi\"")) << "cut too early\n"
                                                                                            << out;
    size_t before = replay().size();

    faults("");
    run_job({});
    d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(std::string("VM of an earlier run lacks a step of its creation after the "
                                                    "disk (its creation was cut short); it is made anew. (") +
                                        c.step + ")"))
        << d;
    int removed = index_of("VBoxManage -q unregistervm \"" + name + "\" --delete", (int)before);
    int created = index_of("VBoxManage -q createvm --name \"" + name + "\"", (int)before);
    int redone = index_of(c.redone, created < 0 ? (int)before : created);
    int started = index_of("VBoxManage -q startvm \"" + name + "\"", (int)before);
    ASSERT_GE(removed, 0) << d;
    EXPECT_GT(created, removed) << d;
    EXPECT_GT(redone, created) << d;
    EXPECT_GT(started, redone) << "started before its creation was whole\n" << d;
}

INSTANTIATE_TEST_SUITE_P(
    AfterTheDisk, CutCreation,
    ::testing::Values(CutCreationCase{"throttle_group", "", "bandwidthctl", "network throttle group",
                                      "VBoxManage -q bandwidthctl "},
                      CutCreationCase{"shared_directory", "<enable_shared_directory/>\n", "sharedfolder",
                                      "shared directory", "VBoxManage -q sharedfolder add "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class LeftoverEntry : public JobRegistration {};

// Several tear-downs at once in one service: now and then it keeps listing
// an image it has just closed and deleted, and refuses to close it again
// until it starts anew (the fault closed_still_listed plays it). The
// task's own look after its tear-down cannot close it; the slot's next
// task, after the service started again, does, and runs.
TEST_F(LeftoverEntry, TheSlotsNextTaskClosesIt) {
    job_file("");
    guest("sleep 0.5\nshutdown\n");
    faults("closed_still_listed 1\n");
    run_job({});
    std::string d = diagnostics();
    ASSERT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr("Closing a medium of this task still registered after the tear-down.")) << d;
    std::string out;
    vbox({"list", "hdds"}, &out);
    ASSERT_THAT(out, HasSubstr("Location:       " + slot + "/vm_image.vdi\n")) << out;
    EXPECT_THAT(out, HasSubstr("State:          inaccessible\n")) << out;

    // The slot's next task: the client empties the slot and brings the
    // task's files (a fresh image at the same path).
    ASSERT_EQ(system(("rm -rf '" + slot + "' && mkdir '" + slot + "'").c_str()), 0);
    job_file("");
    guest("sleep 0.5\nshutdown\n");
    faults("service_restarted\n");
    run_job({});
    d = diagnostics() + "\n---- invocations:\n" + e2e::read_file(home + "/vboxsim/invocations.log");
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    for (const char* what : {"vms", "hdds", "floppies"}) {
        vbox({"list", what}, &out);
        EXPECT_EQ(out, "") << what << "\n" << d;
    }
}

}  // namespace
