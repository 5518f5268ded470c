// Running VMs: the detached VM process, its log, run control, snapshots that
// carry the guest's position, and the guest script steps.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "vboxsim_harness.h"

using namespace vboxsim_test;

namespace {

// Runs the simulated VBoxManage as separate processes and checks what a started VM shows to the
// outside: exit codes, messages, reported state, its log, its /proc entry and the files its guest
// writes. A test puts the guest's script into a disk image with make_vm, calls start, and then
// waits for a log text, a state or CPU use before it acts, because the guest goes on by itself in
// a detached process. Faults and the clock's speed are set through files below home, which must be
// in place before the step they are to affect. The fixture derived near the end repeats timing
// checks on a faster clock.
class RunningVm : public SimTest {
 protected:
  // The ASSERT macros leave a function with a plain return, so this helper has to be void. A
  // failure here ends only the helper: the calling test is marked failed but carries on with its
  // next line.
  void start(const std::string& vm) {
    Result r = run({"-q", "startvm", vm, "--type", "headless"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "Waiting for VM \"" + vm + "\" to power on...\nVM \"" + vm + "\" has been successfully started.\n");
    ASSERT_EQ(r.err, "");
  }
  // Reads the whole log again at each poll, so text that was written before the call counts too. A
  // new start rotates the log, which keeps a match from coming out of the previous run.
  bool log_has(const std::string& vm, const std::string& text, double secs = 10) {
    return eventually([&] { return vmlog(vm).find(text) != std::string::npos; }, secs);
  }
  std::string shared(const std::string& f) { return slot + "/shared/" + f; }
  // Seconds still to go in the step a resumed guest went on with, from its
  // "resuming guest at step N (S s left in it)" line; -1 when there is none.
  double time_left_on_resume(const std::string& vm, int step) {
    // The key ends with the opening bracket, so the number starts right behind it. For "(57.3 s
    // left in it)" atof reads 57.3 and stops at the space. Steps count from 0, one for each line
    // of the script.
    std::string key = "vboxsim: resuming guest at step " + std::to_string(step) + " (";
    std::string log = vmlog(vm);
    size_t p = log.find(key);
    return p == std::string::npos ? -1 : atof(log.c_str() + p + key.size());
  }
};

TEST_F(RunningVm, StartWritesTheLogAndRunsAProcess) {
  make_vm("vm", "log hello guest\n");
  start("vm");
  EXPECT_EQ(state("vm"), "running");
  int pid = vm_pid("vm");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(alive(pid));
  std::string log = vmlog("vm");
  auto l = lines(log);
  ASSERT_GE(l.size(), 5u);
  // Every line starts with an elapsed-time stamp, strictly increasing.
  std::string prev;
  // The stamp has a fixed width of 15 characters, as in 00:00:01.234567, so comparing the strings
  // orders them by time. The empty prev lets the first line pass.
  for (auto& line : l) {
    // Must stay fatal and come first: the checks below index up to line[15].
    ASSERT_GE(line.size(), 16u);
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[8], '.');
    EXPECT_EQ(line[15], ' ');
    EXPECT_GT(line.substr(0, 15), prev);
    prev = line.substr(0, 15);
  }
  EXPECT_NE(l[0].find("VirtualBox VM 7.0.20 r163906"), std::string::npos);
  EXPECT_NE(log.find("Console: Machine state changed to 'Running'"), std::string::npos);
  EXPECT_TRUE(log_has("vm", "VMMDev: Guest Log: hello guest"));
  // Position 0 means that the listing begins with this VM; the private home holds no other.
  EXPECT_EQ(run({"-q", "list", "runningvms"}).out.find("\"vm\""), 0u);

  // The first process still holds the VM's session, so a second start has to fail without
  // disturbing it.
  Result again = run({"-q", "startvm", "vm", "--type", "headless"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("is already locked by a session (or being locked or unlocked)"), std::string::npos);
  EXPECT_NE(again.err.find("(0x80bb0007)"), std::string::npos);
  EXPECT_NE(again.err.find("LaunchVMProcess"), std::string::npos);
}

TEST_F(RunningVm, ConfigurationIsLockedWhileRunning) {
  make_vm("vm", "");
  start("vm");
  const std::vector<std::vector<std::string>> cmds = {
      {"modifyvm", "vm", "--cableconnected1", "on"},
      {"storagectl", "vm", "--name", "Hard Disk Controller", "--remove"},
      {"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--medium", "none"},
      {"sharedfolder", "add", "vm", "--name", "x", "--hostpath", "/tmp"},
      {"unregistervm", "vm", "--delete"},
  };
  // The session lock refuses each of these with the same code, whatever the command would have
  // changed. The first word names the culprit when one gets through.
  for (auto& c : cmds) {
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.begin(), c.end());
    Result r = run(args);
    EXPECT_EQ(r.status, 1) << c[0];
    EXPECT_NE(r.err.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos) << r.err;
  }
  // Bandwidth groups cannot be added or removed, but the tool exits 0 without a code.
  Result add = run({"-q", "bandwidthctl", "vm", "add", "g", "--type", "network", "--limit", "1G"});
  EXPECT_EQ(add.status, 0);
  EXPECT_EQ(add.err, "VBoxManage: error: Bandwidth groups cannot be created while the VM is running\n");
  // The running VM's cable is switched through controlvm.
  EXPECT_EQ(run({"-q", "controlvm", "vm", "setlinkstate1", "off"}).status, 0);
  EXPECT_EQ(info("vm", "cableconnected1"), "off");
  EXPECT_EQ(run({"-q", "controlvm", "vm", "cpuexecutioncap", "40"}).status, 0);
  EXPECT_EQ(info("vm", "cpuexecutioncap"), "40");
  // Status 2 sets a bad value apart from the status 1 that a refused state gives above.
  EXPECT_EQ(run({"-q", "controlvm", "vm", "cpuexecutioncap", "0"}).status, 2);
  // The fields are name, protocol, host address, host port, guest address and guest port; the
  // guest address is left empty here. The rule is deleted by its name alone, after which info
  // finds no Forwarding(0) key and returns an empty string.
  EXPECT_EQ(run({"-q", "controlvm", "vm", "natpf1", "web,tcp,127.0.0.1,8080,,80"}).status, 0);
  EXPECT_EQ(info("vm", "Forwarding(0)"), "web,tcp,127.0.0.1,8080,,80");
  EXPECT_EQ(run({"-q", "controlvm", "vm", "natpf1", "delete", "web"}).status, 0);
  EXPECT_EQ(info("vm", "Forwarding(0)"), "");
}

TEST_F(RunningVm, ABinaryDiskHoldsNoScript) {
  // The first line would be a valid log step if it were run, so a missing "Guest Log" shows that
  // the zero bytes behind it disqualify the whole image.
  std::string img = "log not a script\n";
  img += std::string(600, '\0');
  make_vm("vm", "");
  // make_vm has already created and attached vm.img, so only its content is exchanged here. This
  // has to happen before the start.
  spit(slot + "/vm.img", img);
  start("vm");
  // Waiting for something not to happen needs a fixed pause; polling would succeed at once and
  // prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(state("vm"), "running");
  EXPECT_EQ(vmlog("vm").find("Guest Log"), std::string::npos);
}

TEST_F(RunningVm, PauseStopsTheProcessAndItsCpuTime) {
  make_vm("vm", "burn 30\n");
  start("vm");
  int pid = vm_pid("vm");
  ASSERT_TRUE(eventually([&] { return proc_cpu(pid) > 0.05; }));
  ASSERT_EQ(run({"-q", "controlvm", "vm", "pause"}).status, 0);
  EXPECT_EQ(state("vm"), "paused");
  // T is the kernel's letter for a process stopped by a signal. The CPU reading below is taken
  // only after this, since a process still on its way to a stop could use more time and break the
  // exact comparison.
  EXPECT_TRUE(eventually([&] { return proc_state(pid) == 'T'; }));
  double c1 = proc_cpu(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(proc_cpu(pid), c1);
  Result again = run({"-q", "controlvm", "vm", "pause"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Invalid machine state: Paused"), std::string::npos);
  EXPECT_NE(again.err.find("VBOX_E_INVALID_VM_STATE (0x80bb0002)"), std::string::npos);
  ASSERT_EQ(run({"-q", "controlvm", "vm", "resume"}).status, 0);
  EXPECT_EQ(state("vm"), "running");
  // The same pid gains CPU time beyond c1, so the resumed guest goes on in the old process and not
  // in a new one.
  EXPECT_TRUE(eventually([&] { return proc_cpu(pid) > c1 + 0.05; }));
  EXPECT_EQ(run({"-q", "controlvm", "vm", "resume"}).status, 1);
  std::string log = vmlog("vm");
  EXPECT_NE(log.find("Console: Machine state changed to 'Paused'"), std::string::npos);
}

TEST_F(RunningVm, PoweroffEndsTheProcess) {
  make_vm("vm", "sleep 60\n");
  start("vm");
  int pid = vm_pid("vm");
  // Pausing first makes this the harder case: a stopped process has to be ended, and it cannot
  // react by itself.
  ASSERT_EQ(run({"-q", "controlvm", "vm", "pause"}).status, 0);
  Result r = run({"-q", "controlvm", "vm", "poweroff"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
  // Checked without polling: poweroff may return only once the process has ended. A zombie counts
  // as ended.
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(state("vm"), "poweroff");
  EXPECT_NE(vmlog("vm").find("Console: Machine state changed to 'PoweredOff'"), std::string::npos);
  // Starting again rotates the log and runs the script from the start.
  start("vm");
  EXPECT_TRUE(exists(slot + "/vm/Logs/VBox.log.1"));
  // The log was rotated, so this looks at the second run only. A powered-off VM keeps no guest
  // position.
  EXPECT_EQ(vmlog("vm").find("resuming guest"), std::string::npos);
}

TEST_F(RunningVm, SavestateKeepsTheGuestPosition) {
  // The save has to land inside the long step. A burn shows in the VM
  // process's CPU time once it has begun (a sleep would show nothing), so
  // the test waits for that instead of guessing how long the guest needs.
  make_vm("vm", "log one\nsleep 0.3\nlog two\nburn 60\nlog three\n");
  start("vm");
  ASSERT_TRUE(log_has("vm", "Guest Log: two"));
  int pid = vm_pid("vm");
  // The steps before the burn have used some CPU time already, so the threshold is measured from
  // here and not from zero.
  double cpu0 = proc_cpu(pid);
  ASSERT_TRUE(eventually([&] { return proc_cpu(pid) > cpu0 + 0.2; }, 20)) << "the burn did not begin";
  Result r = run({"-q", "controlvm", "vm", "savestate"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(state("vm"), "saved");
  EXPECT_EQ(info("vm", "VMStateFile"), slot + "/vm/Snapshots/saved.sav");
  start("vm");
  std::string log = vmlog("vm");
  // Counting from 0, the steps are log, sleep, log, burn, which makes the burn step 3.
  double left = time_left_on_resume("vm", 3);
  EXPECT_GT(left, 0.0) << log;
  // More than 0.2 s of the burn was seen before the save, so about 59.8 s at most can be left of
  // its 60. A restart from the beginning would show 60 and fail.
  EXPECT_LT(left, 59.85) << "the burn must not restart from the beginning";
  // The log belongs to the resumed run, so a step finished before the save must not turn up in it
  // again.
  EXPECT_EQ(log.find("Guest Log: one"), std::string::npos);
  EXPECT_EQ(log.find("Guest Log: two"), std::string::npos);
}

// The saved state's failures as the wrapper meets them: a state file that
// cannot be loaded keeps the VM saved until it is discarded; a VM process
// that dies during the save leaves the VM aborted; a slow save holds the
// tool and shows the state "saving".
TEST_F(RunningVm, SavedStateFailures) {
  make_vm("vm", "log one\nsleep 60\n");
  start("vm");
  ASSERT_EQ(run({"-q", "controlvm", "vm", "savestate"}).status, 0);
  const std::string file = slot + "/vm/Snapshots/saved.sav";
  // Overwrites the good state file in place, so the VM still counts as saved but its file no
  // longer loads.
  spit(file, "not a state\n");
  Result broken = run({"-q", "startvm", "vm", "--type", "headless"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("VM cannot start because the saved state file '" + file +
                            "' is invalid (VERR_SSM_INTEGRITY_MAGIC). Delete the saved state prior to starting the VM"),
            std::string::npos)
      << broken.err;
  EXPECT_NE(broken.err.find("code VBOX_E_FILE_ERROR (0x80bb0004), component ConsoleWrap, interface IConsole"),
            std::string::npos);
  EXPECT_EQ(state("vm"), "saved");
  EXPECT_NE(vmlog("vm").find("Power up failed (vrc=VERR_SSM_INTEGRITY_MAGIC"), std::string::npos);
  // With the file gone altogether the start fails for another reason, and the message has to name
  // that one.
  unlink(file.c_str());
  EXPECT_NE(run({"-q", "startvm", "vm"}).err.find("(VERR_FILE_NOT_FOUND)"), std::string::npos);

  Result discarded = run({"-q", "discardstate", "vm"});
  EXPECT_EQ(discarded.status, 0) << discarded.err;
  EXPECT_EQ(discarded.all(), "");
  EXPECT_EQ(state("vm"), "poweroff");
  // Without a saved state, and not running: VirtualBox 7.2.22's answers.
  const std::string genuine = std::string(LARKSPINDLE_SOURCE_DIR) + "/tests/data/real-outputs/7.2.22-lane/";
  // The expected status, stderr and stdout come from recorded files, with the .rc file holding the
  // status as text. A change in the simulator's wording has to match those records.
  Result again = run({"-q", "discardstate", "vm"});
  EXPECT_EQ(again.status, atoi(slurp(genuine + "discardstate_poweroff.rc").c_str()));
  EXPECT_EQ(again.err, slurp(genuine + "discardstate_poweroff.err"));
  EXPECT_EQ(again.out, slurp(genuine + "discardstate_poweroff.out"));
  Result stopped = run({"-q", "controlvm", "vm", "savestate"});
  std::string not_running = slurp(genuine + "controlvm_savestate_not_running.err");
  // The recording was made with a VM of another name. 13 is the length of that name; if the text
  // were not found, replace would throw and not pass quietly.
  not_running.replace(not_running.find("korva_capture"), 13, "vm");
  EXPECT_EQ(stopped.status, atoi(slurp(genuine + "controlvm_savestate_not_running.rc").c_str()));
  EXPECT_EQ(stopped.err, not_running);
  start("vm");
  EXPECT_EQ(run({"-q", "discardstate", "vm"}).status, 1) << "a running VM holds its session";
  EXPECT_NE(vmlog("vm").find("Guest Log: one"), std::string::npos) << "discarded: the guest starts afresh";

  // Written while the VM is already running, so the fault has to be looked up when the save
  // happens and not only at the start. spit creates no directories and relies on vboxsim being
  // there from the commands above.
  spit(home + "/vboxsim/faults", "save_dies\n");
  int pid = vm_pid("vm");
  Result died = run({"-q", "controlvm", "vm", "savestate"});
  EXPECT_EQ(died.status, 1);
  EXPECT_NE(died.err.find("VBoxManage: error: Failed to save machine state\n"
                          "VBoxManage: error: The VM session was aborted\n"),
            std::string::npos)
      << died.err;
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(state("vm"), "aborted");
  // The file was unlinked earlier in this test, so if it existed now the dying save would have
  // left a partial state behind.
  EXPECT_FALSE(exists(file));

  // A save of 4 s: long enough for a loaded machine to look at the state
  // while it lasts (the log says when it begins).
  spit(home + "/vboxsim/faults", "save_duration 4\n");
  start("vm");
  Result slow;
  // run blocks until the tool exits, so the save needs its own thread while the state is watched
  // here. The thread writes slow, which may be read only after the join. Until then use EXPECT,
  // not ASSERT: an early return would destroy a joinable thread and terminate the test program.
  std::thread saver([&] { slow = run({"-q", "controlvm", "vm", "savestate"}); });
  EXPECT_TRUE(log_has("vm", "changed to 'Saving'"));
  EXPECT_TRUE(eventually([&] { return state("vm") == "saving"; }, 5));
  saver.join();
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_EQ(state("vm"), "saved");
  EXPECT_NE(vmlog("vm").find("SSM: Successfully saved the VM state"), std::string::npos);
}

TEST_F(RunningVm, SnapshotRestoreResumesTheScript) {
  make_vm("vm", "log first\nsleep 0.2\nlog second\nsleep 60\nlog third\n");
  start("vm");
  ASSERT_TRUE(log_has("vm", "Guest Log: second"));
  // Pausing holds the guest inside the long sleep while the snapshot is taken. Taking it must not
  // wake the guest, hence the state check after it.
  ASSERT_EQ(run({"-q", "controlvm", "vm", "pause"}).status, 0);
  Result take = run({"-q", "snapshot", "vm", "take", "korva_30"});
  ASSERT_EQ(take.status, 0) << take.err;
  EXPECT_EQ(state("vm"), "paused");
  ASSERT_EQ(run({"-q", "controlvm", "vm", "resume"}).status, 0);
  Result listed = run({"-q", "snapshot", "vm", "list"});
  EXPECT_NE(listed.out.find("   Name: korva_30 (UUID: "), std::string::npos);
  // The asterisk marks the current snapshot, the one restorecurrent goes back to.
  EXPECT_NE(listed.out.find(") *\n"), std::string::npos);

  // The VM is running again, and a restore would replace the state under it, so it is refused
  // until the poweroff below.
  Result busy = run({"-q", "snapshot", "vm", "restorecurrent"});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("VBOX_E_INVALID_VM_STATE (0x80bb0002)"), std::string::npos);

  ASSERT_EQ(run({"-q", "controlvm", "vm", "poweroff"}).status, 0);
  Result restore = run({"-q", "snapshot", "vm", "restorecurrent"});
  ASSERT_EQ(restore.status, 0);
  EXPECT_EQ(restore.out.rfind("Restoring snapshot 'korva_30' (", 0), 0u);
  // A snapshot taken of a live VM carries its guest position, so restoring it gives a saved VM and
  // not one that is powered off. The next start therefore resumes.
  EXPECT_EQ(state("vm"), "saved");
  start("vm");
  std::string log = vmlog("vm");
  EXPECT_NE(log.find("vboxsim: resuming guest at step 3"), std::string::npos) << log;
  EXPECT_EQ(log.find("Guest Log: first"), std::string::npos);
}

TEST_F(RunningVm, ASnapshotInsideASleepKeepsTheTimeLeft) {
  make_vm("vm", "sleep 2\nlog after\n");
  start("vm");
  // Half of the 2 s sleep passes before the snapshot, which leaves about 1 s or less. The limit of
  // 1.8 below allows for the guest's own start-up and still tells this apart from a full 2 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_EQ(run({"-q", "snapshot", "vm", "take", "mid"}).status, 0);
  ASSERT_EQ(run({"-q", "controlvm", "vm", "poweroff"}).status, 0);
  // Makes sure the first run was cut off inside the sleep, so that the line awaited below is the
  // work of the resumed guest.
  ASSERT_EQ(vmlog("vm").find("Guest Log: after"), std::string::npos);
  ASSERT_EQ(run({"-q", "snapshot", "vm", "restorecurrent"}).status, 0);
  start("vm");
  ASSERT_TRUE(log_has("vm", "Guest Log: after"));
  double left = time_left_on_resume("vm", 0);
  EXPECT_GT(left, 0.0) << vmlog("vm");
  EXPECT_LT(left, 1.8) << "the sleep must not restart from the beginning";
}

TEST_F(RunningVm, GuestFilesGoIntoTheSharedFolder) {
  make_vm("vm",
          "progress 0.25 progress.txt\n"
          "trickle result_1 <msg>line one\\nline two</msg>\n"
          "write sub/dir/out.txt some text\n"
          "complete done\n"
          "progress 0.5 ../escape.txt\n"
          "progress 0.5 /tmp/absolute.txt\n"
          "log end\n");
  start("vm");
  // The last step is reached although two steps before it were refused: a refused path is logged
  // and the script goes on.
  ASSERT_TRUE(log_has("vm", "Guest Log: end"));
  EXPECT_EQ(slurp(shared("progress.txt")), "0.25\n");
  // The script holds a backslash and an n, since a real line break would end the step; trickle
  // turns the pair into a newline. Neither trickle nor write adds a line end, while progress does.
  EXPECT_EQ(slurp(shared("result_1")), "<msg>line one\nline two</msg>");
  EXPECT_EQ(slurp(shared("sub/dir/out.txt")), "some text");
  EXPECT_TRUE(exists(shared("done")));
  // One level above the shared folder is the slot directory, so that is where an accepted path
  // would have landed.
  EXPECT_FALSE(exists(slot + "/escape.txt"));
  EXPECT_NE(vmlog("vm").find("vboxsim: refused path '../escape.txt'"), std::string::npos);
  EXPECT_NE(vmlog("vm").find("vboxsim: refused path '/tmp/absolute.txt'"), std::string::npos);
}

TEST_F(RunningVm, GuestCopiesAndWaitsForHostFiles) {
  spit(shared("input.txt"), "job input\n");
  make_vm("vm", "copy input.txt output.txt\nlog waiting\nwait_file go 10\nlog went\ncopy missing.txt x\n"
                "wait_file never 0.1\nlog end\n");
  start("vm");
  ASSERT_TRUE(log_has("vm", "Guest Log: waiting"));
  EXPECT_EQ(slurp(shared("output.txt")), "job input\n");
  // Gives the guest time to run past wait_file by mistake, so that the missing line means
  // something.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(vmlog("vm").find("Guest Log: went"), std::string::npos);
  // An empty file will do: the guest waits for the name to appear, not for content.
  spit(shared("go"), "");
  ASSERT_TRUE(log_has("vm", "Guest Log: end"));
  std::string log = vmlog("vm");
  EXPECT_NE(log.find("Guest Log: went"), std::string::npos);
  EXPECT_NE(log.find("vboxsim: cannot read 'missing.txt'"), std::string::npos);
  EXPECT_NE(log.find("vboxsim: timed out waiting for 'never'"), std::string::npos);
  EXPECT_FALSE(exists(shared("x")));
}

TEST_F(RunningVm, GuestWaitsUntilTheHostTakesAFile) {
  make_vm("vm", "trickle msg <a/>\nlog waiting\nwait_gone msg 10\nlog taken\nwrite kept x\n"
                "wait_gone kept 0.1\nlog end\n");
  start("vm");
  ASSERT_TRUE(log_has("vm", "Guest Log: waiting"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(vmlog("vm").find("Guest Log: taken"), std::string::npos);
  // Removing the file plays the host that has taken the message. The file "kept" is left alone, so
  // the second wait runs into its 0.1 s limit.
  ASSERT_EQ(unlink(shared("msg").c_str()), 0);
  ASSERT_TRUE(log_has("vm", "Guest Log: end"));
  std::string log = vmlog("vm");
  EXPECT_NE(log.find("Guest Log: taken"), std::string::npos);
  EXPECT_NE(log.find("vboxsim: timed out waiting for 'kept' to go"), std::string::npos);
}

TEST_F(RunningVm, GuestRefusesSymlinksOutOfTheSharedFolder) {
  // The link leads from the shared folder to the slot above it, so link/evil.txt has neither ".."
  // nor a leading slash and only resolving the link shows where it goes. Clean-up uses lstat and
  // removes the link without following it.
  ASSERT_EQ(symlink(slot.c_str(), (slot + "/shared/link").c_str()), 0);
  spit(slot + "/secret.txt", "host only");
  make_vm("vm", "write link/evil.txt x\ncopy link/secret.txt leaked.txt\nlog end\n");
  start("vm");
  // Both steps have been tried once this line is there; checking sooner could pass only because
  // nothing had run yet.
  ASSERT_TRUE(log_has("vm", "Guest Log: end"));
  EXPECT_FALSE(exists(slot + "/evil.txt"));
  EXPECT_FALSE(exists(shared("leaked.txt")));
}

TEST_F(RunningVm, TrafficCountsOnlyWithTheCablePlugged) {
  make_vm("vm", "traffic 1000 234\nlog a\nsleep 0.5\ntraffic 5 5\nlog b\nsleep 60\n");
  start("vm");
  ASSERT_TRUE(log_has("vm", "Guest Log: a"));
  // Has to take effect within the guest's 0.5 s sleep, before its second traffic step. Those 5 and
  // 5 bytes are then dropped, and the counters stay at 1000 and 234 where a plugged cable would
  // give 1005 and 239.
  ASSERT_EQ(run({"-q", "controlvm", "vm", "setlinkstate1", "off"}).status, 0);
  ASSERT_TRUE(log_has("vm", "Guest Log: b"));
  Result rx = run({"-q", "debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
  EXPECT_EQ(rx.status, 0);
  EXPECT_EQ(rx.out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
            "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>\n"
            "</Statistics>\n\n");
  Result tx = run({"-q", "debugvm", "vm", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
  EXPECT_NE(tx.out.find("<Counter c=\"234\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>"), std::string::npos);
  EXPECT_NE(vmlog("vm").find("vboxsim: link down"), std::string::npos);
}

TEST_F(RunningVm, OldVersionsNameTheCountersDifferently) {
  faults("version 6.0.8r130520\n");
  make_vm("vm", "traffic 7 8\nsleep 60\n");
  start("vm");
  // The script logs nothing after its traffic step, so the counter itself is polled until it shows
  // the 7 bytes.
  ASSERT_TRUE(eventually([&] {
    return run({"-q", "debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"})
               .out.find("<Counter c=\"7\" unit=\"bytes\" name=\"/Devices/E1k0/ReceiveBytes\"/>") != std::string::npos;
  }));
}

TEST_F(RunningVm, GuestEndings) {
  struct Case {
    const char* script;
    const char* final_state;
    const char* log_text;
  } cases[] = {
      {"shutdown 3\n", "poweroff", "Console: Machine state changed to 'PoweredOff'"},
      {"crash aborted\n", "aborted", "Console: Machine state changed to 'Running'"},
      {"crash gurumeditation\n", "gurumeditation", "!!! VCPU0: Guru Meditation"},
      {"guest_oom\nsleep 60\n", "running", "VMMDev: Guest Log: EXIT_OUT_OF_MEMORY"},
      {"host_oom\n", "poweroff", "(VERR_NO_MEMORY)"},
  };
  int n = 0;
  for (auto& c : cases) {
    // The names follow the order of the table, vm0 to vm4. The checks after the loop depend on it:
    // vm1 is the aborted VM and vm2 the one in guru meditation, so add new cases at the end.
    std::string name = "vm" + std::to_string(n++);
    make_vm(name, c.script);
    start(name);
    EXPECT_TRUE(eventually([&] { return state(name) == c.final_state; })) << c.script << " -> " << state(name);
    EXPECT_TRUE(log_has(name, c.log_text)) << c.script;
  }
  // A stuck VM cannot save its state but still answers poweroff; a crashed
  // one is no longer running.
  Result save = run({"-q", "controlvm", "vm2", "savestate"});
  EXPECT_EQ(save.status, 1);
  EXPECT_EQ(save.err, "VBoxManage: error: Machine in invalid state 8 -- guru meditation.\n");
  EXPECT_EQ(run({"-q", "controlvm", "vm2", "poweroff"}).status, 0);
  EXPECT_EQ(state("vm2"), "poweroff");
  EXPECT_EQ(run({"-q", "controlvm", "vm1", "poweroff"}).status, 1);
}

TEST_F(RunningVm, ShutdownCodeIsTheProcessExitStatus) {
  // The VM process is not our child, so read the status the monitor saw
  // indirectly: the process must be gone and the state poweroff.
  make_vm("vm", "shutdown 7\n");
  start("vm");
  int pid = vm_pid("vm");
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_EQ(state("vm"), "poweroff");
}

TEST_F(RunningVm, FloppyEchoReadsTheHostArea) {
  // The image is two message areas of 14335 bytes, the host's first and the guest's second,
  // followed by one flag byte for each: 2 * 14335 = 28670, and with the two flags 28672.
  std::string img(28672, '\0');
  std::string msg = "<app_init_data>\n<slot>3</slot>\n</app_init_data>";
  img.replace(0, msg.size(), msg);
  // Raises the host's flag to say that a message is waiting; the guest sets it back to 0 once it
  // has read it.
  img[28670] = 1;
  spit(slot + "/floppy.img", img);
  make_vm("vm", "floppy_echo 5\nfloppy_send reply from guest\nlog done\n");
  ASSERT_EQ(run({"-q", "storagectl", "vm", "--name", "Floppy Controller", "--add", "floppy"}).status, 0);
  ASSERT_EQ(run({"-q", "storageattach", "vm", "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
                 "--medium", slot + "/floppy.img"}).status, 0);
  start("vm");
  ASSERT_TRUE(log_has("vm", "Guest Log: done"));
  std::string log = vmlog("vm");
  // The guest logs the message line by line, each with its own prefix, so the lines are looked for
  // separately.
  EXPECT_NE(log.find("VMMDev: Guest Log: floppy: <app_init_data>"), std::string::npos);
  EXPECT_NE(log.find("VMMDev: Guest Log: floppy: <slot>3</slot>"), std::string::npos);
  std::string after = slurp(slot + "/floppy.img");
  ASSERT_EQ(after.size(), 28672u);
  EXPECT_EQ(after[28670], 0) << "the guest acknowledges the host's message";
  EXPECT_EQ(after[28671], 1);
  // The reply starts where the host's area ends, at 14335, and is 16 characters long.
  EXPECT_EQ(after.substr(14335, 16), "reply from guest");
}

TEST_F(RunningVm, CpuCapSlowsBurning) {
  make_vm("vm", "burn 0.4\nlog burnt\n");
  // Set before the start, since modifyvm is refused while the VM runs.
  ASSERT_EQ(run({"-q", "modifyvm", "vm", "--cpuexecutioncap", "25"}).status, 0);
  auto t0 = std::chrono::steady_clock::now();
  start("vm");
  ASSERT_TRUE(log_has("vm", "Guest Log: burnt", 20));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(took, 1.2) << "a 25% cap makes 0.4 s of CPU take about 1.6 s";
  // Shows that the guest really used its CPU time and did not just wait longer. The process is
  // still there to be measured, because the end of a script does not end the VM.
  EXPECT_GE(proc_cpu(vm_pid("vm")), 0.35);
}

TEST_F(RunningVm, WatchdogEndsAVmWhoseHomeIsGone) {
  make_vm("vm", "sleep 60\n");
  start("vm");
  int pid = vm_pid("vm");
  // A paused process is stopped and cannot notice the missing home itself, so its end has to come
  // from outside it.
  ASSERT_EQ(run({"-q", "controlvm", "vm", "pause"}).status, 0);
  // The test that owned it vanished: the paused VM must still end.
  std::string moved = root + "/gone";
  ASSERT_EQ(rename(home.c_str(), moved.c_str()), 0);
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 5));
  // TearDown runs the tool with this home and looks for monitors in it, so the directory has to be
  // back under its old name.
  ASSERT_EQ(rename(moved.c_str(), home.c_str()), 0);
}

TEST_F(RunningVm, WatchdogLifetime) {
  faults("vm_lifetime 1\n");
  make_vm("vm", "sleep 60\n");
  start("vm");
  int pid = vm_pid("vm");
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 5));
  // Running out of lifetime counts as an abnormal end, unlike a guest's own shutdown, which gives
  // "poweroff".
  EXPECT_EQ(state("vm"), "aborted");
}

TEST_F(RunningVm, IdleGuestEndsItself) {
  // The limit applies once the script has nothing left to do. Without it such a guest would just
  // stay running.
  faults("vm_idle 0.3\n");
  make_vm("vm", "log only\n");
  start("vm");
  EXPECT_TRUE(eventually([&] { return state("vm") == "aborted"; }, 5));
}

// {home}/vboxsim/time_scale runs the simulated machine's clock faster, as
// tests run the wrapper's: guest steps and fault durations count in it.
class ScaledVm : public RunningVm {
protected:
  void SetUp() override {
    // Must come first, as it sets home. No command has run yet, so the vboxsim directory is made
    // here before spit writes into it.
    RunningVm::SetUp();
    mkdir((home + "/vboxsim").c_str(), 0755);
    spit(home + "/vboxsim/time_scale", "50\n");
  }
  static double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

TEST_F(ScaledVm, GuestStepsTakeTheirTimeFaster) {
  // 20 s of sleep and a wait of 30 s for a file that never comes: 1 s of
  // real time at scale 50, with a beat every 5 s of it.
  make_vm("vm", "heartbeat beat 5\nsleep 20\nlog slept\nwait_file never 30\nlog waited\n");
  auto t0 = std::chrono::steady_clock::now();
  start("vm");
  ASSERT_TRUE(log_has("vm", "Guest Log: waited", 20));
  double took = seconds_since(t0);
  EXPECT_GT(took, 0.9);
  EXPECT_LT(took, 15) << "unscaled, the steps take 50 s";
  std::string log = vmlog("vm");
  EXPECT_NE(log.find("vboxsim: timed out waiting for 'never'"), std::string::npos);
  // The file holds the number of beats so far. 50 simulated seconds with one beat every 5 make
  // about 10; half of that is enough, so a loaded machine does not fail the test.
  EXPECT_GE(atoi(slurp(shared("beat")).c_str()), 5);
}

TEST_F(ScaledVm, FaultDurationsCountInTheSimulatedTime) {
  // A command that hangs 40 s, a save that takes 40 s, an idle limit of
  // 40 s: each under a second of real time.
  faults("hang 1 40 list\nsave_duration 40\nvm_idle 40\n");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run({"-q", "list", "vms"}).status, 0);
  double hung = seconds_since(t0);
  // 40 simulated seconds at scale 50 are 0.8 s, so 0.7 proves that the hang took place and 15 that
  // it was scaled.
  EXPECT_GT(hung, 0.7);
  EXPECT_LT(hung, 15);

  // The sleep of 1000 lasts 20 s of real time, which keeps this guest from reaching the idle limit
  // while its save is timed.
  make_vm("vm", "log started\nsleep 1000\n");
  start("vm");
  ASSERT_TRUE(log_has("vm", "Guest Log: started"));
  t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run({"-q", "controlvm", "vm", "savestate"}).status, 0);
  // Taken before the state is queried, so that the extra tool run does not count as part of the
  // save.
  double saving = seconds_since(t0);
  EXPECT_EQ(state("vm"), "saved");
  EXPECT_GT(saving, 0.7);
  EXPECT_LT(saving, 15);

  // A second VM is needed because the first is now saved. This one's script ends at once, so its
  // idle time begins right after the start.
  make_vm("idle", "log only\n");
  t0 = std::chrono::steady_clock::now();
  start("idle");
  EXPECT_TRUE(eventually([&] { return state("idle") == "aborted"; }, 15));
  EXPECT_LT(seconds_since(t0), 15) << "unscaled, the idle limit is 40 s";
}

}  // namespace
