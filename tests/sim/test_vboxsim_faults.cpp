// Fault injection through the fault file.
#include "vboxsim_harness.h"

using namespace vboxsim_test;

namespace {

// Drives the simulated VBoxManage through its fault file: a test writes directives with faults(),
// which replaces what was there, issues commands with run(), then checks the status, both output
// streams and what is left behind. The simulator takes counted directives out of the file as
// commands use them up, so the number and order of the commands decide which one fails. The query
// helpers take part in this: state() reaches the simulator as showvminfo and can itself trigger a
// directive. An ordinary VM has to exist first, through make_vm(), while some directives set up a
// VM of their own.
class Faults : public SimTest {};

TEST_F(Faults, CountedFailuresPrintTheRealErrorAndWearOff) {
  // One table row is one directive with a command that it matches. In "snapshot take" and
  // "controlvm savestate" the subcommand is matched although the VM's name stands between the two
  // words on the command line, and "*" matches whatever command comes.
  struct Case {
    const char* directive;
    std::vector<std::string> args;
    // A piece of standard error, searched for anywhere in it; the failing calls must show it and
    // the call after them must not.
    const char* text;
    // The code as the invocation log writes it, in lower-case hex however the directive spelled
    // it: 0x80BB0007 and VBOX_E_INVALID_OBJECT_STATE both end up as 0x80bb0007.
    const char* code;
  } cases[] = {
      {"fail 2 0x80BB0007 modifyvm", {"-q", "modifyvm", "vm", "--cpus", "2"},
       "VBoxManage: error: The machine 'vm' is already locked for a session (or being unlocked)", "0x80bb0007"},
      {"fail 2 VBOX_E_INVALID_OBJECT_STATE startvm", {"-q", "startvm", "vm", "--type", "headless"},
       "is already locked by a session (or being locked or unlocked)", "0x80bb0007"},
      {"fail 2 CO_E_SERVER_EXEC_FAILURE list hostinfo", {"-q", "list", "hostinfo"},
       "VBoxManage: error: Failed to create the VirtualBox object!\n"
       "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed (extended info not available)\n"
       "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to start.\n",
       "0x80080005"},
      {"fail 2 RPC_S_SERVER_UNAVAILABLE showvminfo", {"-q", "showvminfo", "vm", "--machinereadable"},
       "Code RPC_S_SERVER_UNAVAILABLE (0x800706BA) - The RPC server is unavailable.", "0x800706ba"},
      {"fail 2 VBOX_E_OBJECT_NOT_FOUND *", {"-q", "showvminfo", "vm"},
       "Could not find a registered machine named 'vm'", "0x80bb0001"},
      {"fail 2 VBOX_E_HOST_ERROR snapshot take", {"-q", "snapshot", "vm", "take", "s1"},
       "Details: code VBOX_E_HOST_ERROR (0x80bb0008)", "0x80bb0008"},
      {"fail 2 0x80004005 controlvm savestate", {"-q", "controlvm", "vm", "savestate"},
       "Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface IConsole", "0x80004005"},
  };
  // All cases share this one VM, so each has to leave it powered off for the next.
  make_vm("vm", "");
  for (auto& c : cases) {
    // The comment line shows that using up a directive removes that directive alone and keeps the
    // rest of the file.
    faults(std::string("# comment kept\n") + c.directive + "\n");
    // Two rounds, to match the count in each "fail 2" directive; a change to one needs the other.
    for (int i = 0; i < 2; i++) {
      Result r = run(c.args);
      EXPECT_EQ(r.status, 1) << c.directive;
      EXPECT_NE(r.err.find(c.text), std::string::npos) << c.directive << "\n" << r.err;
      // The 12 characters are "1 " plus the ten of a code such as 0x80bb0007. The newest entry is
      // read, so no other command may run between run() and this check.
      EXPECT_EQ(invocations().back().substr(0, 12), std::string("1 ") + c.code) << c.directive;
    }
    EXPECT_EQ(slurp(home + "/vboxsim/faults"), "# comment kept\n") << c.directive;
    EXPECT_EQ(run(c.args).err.find(c.text), std::string::npos) << c.directive << ": the third call succeeds";
    // The third startvm really starts the VM. In cases that leave it off this command has nothing
    // to stop, so its result is ignored.
    run({"-q", "controlvm", "vm", "poweroff"});
  }
}

TEST_F(Faults, FailuresMatchCommandAndSubcommand) {
  make_vm("vm", "");
  // The first directive names a subcommand and must leave "list hostinfo" alone; the second names
  // only the command, so "snapshot vm list" matches it.
  faults("fail * VBOX_E_VM_ERROR list extpacks\nfail 1 VBOX_E_VM_ERROR snapshot\n");
  EXPECT_EQ(run({"-q", "list", "hostinfo"}).status, 0);
  EXPECT_EQ(run({"-q", "list", "extpacks"}).status, 1);
  EXPECT_EQ(run({"-q", "list", "extpacks"}).status, 1) << "* never wears off";
  EXPECT_EQ(run({"-q", "snapshot", "vm", "list"}).status, 1);
  // The counted line went with its single use, while the "*" line stays word for word.
  EXPECT_EQ(slurp(home + "/vboxsim/faults"), "fail * VBOX_E_VM_ERROR list extpacks\n");
}

TEST_F(Faults, AFailedCommandChangesNothing) {
  make_vm("vm", "");
  faults("fail 1 0x80BB0007 modifyvm\n");
  EXPECT_EQ(run({"-q", "modifyvm", "vm", "--cpus", "3"}).status, 1);
  // A new VM has one CPU, so 1 here means the refused command stored nothing of its "--cpus 3".
  EXPECT_EQ(info("vm", "cpus"), "1");
}

TEST_F(Faults, HangDelaysThenAnswers) {
  make_vm("vm", "");
  // One hang of 0.6 seconds, for the next showvminfo only.
  faults("hang 1 0.6 showvminfo\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(state("vm"), "poweroff");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 0.6);
  // Restarted, or the first call's delay would count against the second.
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(state("vm"), "poweroff");
  // The limit lies below the 0.6 seconds of the hang, so a second hang could not pass, yet it
  // leaves time to start a process.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
}

TEST_F(Faults, HostinfoVariants) {
  faults("hostinfo empty\n");
  Result empty = run({"-q", "list", "hostinfo"});
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
  faults("hostinfo noprocessors\n");
  Result nop = run({"-q", "list", "hostinfo"});
  EXPECT_EQ(nop.status, 0);
  // Only the processor count is dropped; the heading still comes and the command still succeeds.
  EXPECT_EQ(nop.out.find("Processor count:"), std::string::npos);
  EXPECT_NE(nop.out.find("Host Information:"), std::string::npos);
}

TEST_F(Faults, KernelModuleWarning) {
  faults("kernel_module_warning\n");
  Result v = run({"-q", "--version"});
  EXPECT_EQ(v.status, 0);
  // rfind with position 0 can match only at the very start, so this tests that the output begins
  // with the warning.
  EXPECT_EQ(v.out.rfind("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n", 0), 0u);
  EXPECT_NE(v.out.find("sudo /sbin/vboxconfig"), std::string::npos);
  // The warning comes before the version on standard output, so a reader of the version has to
  // take the last line.
  EXPECT_EQ(lines(v.out).back(), "7.0.20r163906");
  Result h = run({"-q", "list", "hostinfo"});
  EXPECT_NE(h.out.find("WARNING: The vboxdrv kernel module is not loaded."), std::string::npos);
  EXPECT_NE(h.out.find("Processor count:"), std::string::npos);
  make_vm("vm", "");
  Result s = run({"-q", "startvm", "vm", "--type", "headless"});
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err.find("(VERR_VM_DRIVER_NOT_INSTALLED)"), std::string::npos);
  EXPECT_EQ(state("vm"), "poweroff");
}

TEST_F(Faults, StartFailuresAreLoggedLikeTheRealHypervisor) {
  struct Case {
    const char* code;
    // Expected in the first line of standard error and again in the VM's log. A code without a
    // text of its own, as in the last row, gets the general "Failed to power up the virtual
    // machine".
    const char* text;
  } cases[] = {
      {"VERR_VMX_NO_VMX", "VT-x is not available (VERR_VMX_NO_VMX)"},
      {"VERR_SVM_IN_USE", "Please disable the KVM kernel extension, recompile your kernel and reboot (VERR_SVM_IN_USE)"},
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x features locked or unavailable in MSR. (VERR_VMX_MSR_LOCKED_OR_DISABLED)"},
      {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes (VERR_VMX_MSR_ALL_VMX_DISABLED)"},
      {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)"},
      {"VERR_NO_MEMORY", "(VERR_NO_MEMORY)"},
      {"VERR_EM_NO_MEMORY", "(VERR_EM_NO_MEMORY)"},
      {"VERR_SOMETHING_NEW", "Failed to power up the virtual machine (VERR_SOMETHING_NEW)"},
  };
  // The guest's script would log "never" if it ran; the missing "Guest Log" below shows that the
  // start failed before the guest did anything.
  make_vm("vm", "log never\n");
  for (auto& c : cases) {
    faults(std::string("start_failure ") + c.code + "\n");
    Result r = run({"-q", "startvm", "vm", "--type", "headless"});
    EXPECT_EQ(r.status, 1) << c.code;
    EXPECT_EQ(r.out, "Waiting for VM \"vm\" to power on...\n");
    EXPECT_EQ(r.err.rfind("VBoxManage: error: ", 0), 0u) << r.err;
    EXPECT_NE(lines(r.err)[0].find(c.text), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("NS_ERROR_FAILURE (0x80004005)"), std::string::npos);
    std::string log = vmlog("vm");
    EXPECT_NE(log.find(c.text), std::string::npos) << log;
    // The log writes the result code as 0X80004005 with a capital X, where standard error has a
    // small one.
    EXPECT_NE(log.find(std::string("Power up failed (vrc=") + c.code + ", hrc=NS_ERROR_FAILURE (0X80004005))"),
              std::string::npos);
    EXPECT_NE(log.find("Process ID: "), std::string::npos);
    EXPECT_EQ(log.find("Guest Log"), std::string::npos);
    EXPECT_EQ(state("vm"), "poweroff");
  }
}

TEST_F(Faults, UuidMismatch) {
  spit(slot + "/disk.vdi", "x");
  faults("uuid_mismatch " + slot + "/disk.vdi\n");
  Result r = run({"-q", "showhdinfo", slot + "/disk.vdi"});
  EXPECT_EQ(r.status, 1);
  // Only the fixed words between the two varying values are compared.
  EXPECT_NE(r.err.find("' does not match the value {"), std::string::npos);
  EXPECT_NE(r.err.find("NS_ERROR_FAILURE (0x80004005)"), std::string::npos);
}

TEST_F(Faults, StaleMediumHeldByAnotherVm) {
  spit(slot + "/disk.img", "log x\n");
  // The directive registers a VM called old_job that holds the image; the next command carries it
  // out.
  faults("stale_medium " + slot + "/disk.img old_job\n");
  Result r = run({"-q", "showhdinfo", slot + "/disk.img"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string held = "In use by VMs:  old_job (UUID: ";
  size_t p = r.out.find(held);
  ASSERT_NE(p, std::string::npos) << r.out;
  // A UUID in text form has 36 characters, 32 hex digits and 4 hyphens; the check of ")" just
  // after it confirms that the cut is right.
  std::string uuid = r.out.substr(p + held.size(), 36);
  EXPECT_EQ(r.out.substr(p + held.size() + 36, 2), ")\n");
  EXPECT_EQ(slurp(home + "/vboxsim/faults"), "") << "one-shot set-ups are consumed";
  // An ordinary disk may be attached elsewhere as well (as 7.2.22 allows):
  // then both VMs hold it.
  make_vm("vm", "", false);
  ASSERT_EQ(run({"-q", "storagectl", "vm", "--name", "Hard Disk Controller", "--remove"}).status, 0);
  ASSERT_EQ(run({"-q", "storagectl", "vm", "--name", "HDC", "--add", "ide"}).status, 0);
  ASSERT_EQ(run({"-q", "storageattach", "vm", "--storagectl", "HDC", "--port", "0", "--device", "0", "--type", "hdd",
                 "--medium", slot + "/disk.img"}).status, 0);
  // Further holders follow on lines of their own, indented by 16 spaces to stand under the first
  // one's name.
  EXPECT_NE(run({"-q", "showhdinfo", slot + "/disk.img"}).out.find("\n                vm (UUID: "), std::string::npos);
  ASSERT_EQ(run({"-q", "storagectl", "vm", "--name", "HDC", "--remove"}).status, 0);
  // The holder is torn down by its UUID, the image stays.
  EXPECT_EQ(run({"-q", "storagectl", uuid, "--name", "Hard Disk Controller", "--remove"}).status, 0);
  // The controller went first, so the image is no longer attached when --delete removes the VM's
  // files; that is why it survives.
  EXPECT_EQ(run({"-q", "unregistervm", uuid, "--delete"}).status, 0);
  EXPECT_TRUE(exists(slot + "/disk.img"));
  EXPECT_EQ(run({"-q", "showhdinfo", slot + "/disk.img"}).out.find("In use by VMs:"), std::string::npos);
}

TEST_F(Faults, VmAlreadyRunningAtStartUp) {
  // The sleep keeps the guest running while the checks below are made.
  spit(slot + "/job.img", "log left over\nsleep 60\n");
  faults("running_vm job " + slot + " " + slot + "/job.img\n");
  // The first command of whatever kind carries out the set-up, so this one starts the VM as well
  // as printing the version.
  Result v = run({"-q", "--version"});
  EXPECT_EQ(v.out, "7.0.20r163906\n") << "the set-up prints nothing of its own";
  EXPECT_EQ(state("job"), "running");
  EXPECT_TRUE(exists(slot + "/job/job.vbox"));
  // The guest writes its log on its own time, so the log is polled rather than read once.
  EXPECT_TRUE(eventually([&] { return vmlog("job").find("Guest Log: left over") != std::string::npos; }));
  EXPECT_EQ(run({"-q", "controlvm", "job", "poweroff"}).status, 0);
}

TEST_F(Faults, OldVersionsUseOldComponentNames) {
  faults("version 4.2.0r80737\n");
  Result r = run({"-q", "showvminfo", "ghost"});
  // The comma right after VirtualBox matters: it rules out a longer component name, such as one
  // ending in Wrap.
  EXPECT_NE(r.err.find("component VirtualBox, interface IVirtualBox"), std::string::npos) << r.err;
}

TEST_F(Faults, FaultFileFromTheEnvironment) {
  std::string f = root + "/other_faults";
  spit(f, "version 5.2.6r120293\n");
  EXPECT_EQ(run({"--version"}, {"VBOXSIM_FAULT_FILE=" + f}).out, "5.2.6r120293\n");
  // The variable was set for the one run above; without it the default version is back.
  EXPECT_EQ(run({"--version"}).out, "7.0.20r163906\n");
}

}  // namespace
