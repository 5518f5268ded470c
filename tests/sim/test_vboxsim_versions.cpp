// The VirtualBox version the simulator plays: how a home chooses it, the
// answers that must match genuine outputs of that version byte for byte
// (tests/data/real-outputs/, sources in its INDEX.tsv), the other differences
// between versions, and the language of the messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "vboxsim_harness.h"

using namespace vboxsim_test;

namespace {

std::string genuine(const std::string& name) {
  return slurp(std::string(LARKSPINDLE_SOURCE_DIR) + "/tests/data/real-outputs/" + name);
}

// Outputs with the kernel module warning name the running kernel in parentheses. The tests need
// the host's release to swap it for the one in the sample; uname serves where /proc cannot be
// read.
std::string kernel_release() {
  struct utsname u;
  std::string r = slurp("/proc/sys/kernel/osrelease");
  if (!r.empty()) return r.substr(0, r.find('\n'));
  return uname(&u) == 0 ? u.release : "unknown";
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // does not loop: "x" to "xx" in "xax" replaces at 0, continues at 2 and finds the next at 3. An
  // empty search text would match everywhere, so it changes nothing.
  for (size_t p = s.find(from); !from.empty() && p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// A TCP port nobody listens on just now.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  // The port field is still zero from the memset, which lets the kernel choose a port; getsockname
  // then tells which one. If either call fails the result is 0.
  if (bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0 && getsockname(fd, (struct sockaddr*)&sa, &len) == 0)
    port = ntohs(sa.sin_port);
  // Closing the socket gives the port back, so that the VM's server can bind it afterwards.
  close(fd);
  return port;
}

bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed TCP connection is proof enough that a server listens; nothing is sent over it.
  bool ok = connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0;
  close(fd);
  return ok;
}

class Versions : public SimTest {
 protected:
  // The choice is stored in the home, so it holds for the following commands until another version
  // is set or the fixture is set up anew.
  void play(const std::string& v) { ASSERT_EQ(run({"__sim", "version", v}).status, 0) << v; }
};

TEST_F(Versions, ChosenPerHome) {
  EXPECT_EQ(run({"--version"}).out, "7.0.20r163906\n") << "the default";
  Result set = run({"-q", "__sim", "version", "6.1.50"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "6.1.50r161033\n") << "a known release needs no revision";
  EXPECT_EQ(run({"--version"}).out, "6.1.50r161033\n");
  EXPECT_EQ(run({"__sim", "version"}).out, "6.1.50r161033\n");

  // The rows build on each other. A refused version leaves the earlier choice in place, which is
  // why the three rows with status 2 still play 7.2.12r174389.
  struct Case {
    const char* text;
    int status;
    const char* plays;  // --version afterwards
  } cases[] = {
      {"6.1.50_Ubuntu", 0, "6.1.50_Ubuntur161033\n"},  // distribution suffix
      {"4.0.4_OSEr70112", 0, "4.0.4_OSEr70112\n"},
      {"7.2.12r174389", 0, "7.2.12r174389\n"},  // any release with its revision
      {"7.3.1", 2, "7.2.12r174389\n"},          // unknown without a revision
      {"7.1", 2, "7.2.12r174389\n"},
      {"7.1.4-beta", 2, "7.2.12r174389\n"},
      {"default", 0, "7.0.20r163906\n"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(run({"__sim", "version", c.text}).status, c.status) << c.text;
    EXPECT_EQ(run({"--version"}).out, c.plays) << c.text;
  }

  // Another home plays its own version; the fault file's directive wins
  // over the home's choice.
  play("5.2.44");
  std::string other = root + "/other";
  EXPECT_EQ(run({"--version"}, {"VBOX_USER_HOME=" + other}).out, "7.0.20r163906\n");
  faults("version 7.1.4r165100\n");
  EXPECT_EQ(run({"--version"}).out, "7.1.4r165100\n");
  // Emptying the fault file brings back 5.2.44, which shows that the directive covered the home's
  // choice without overwriting it.
  faults("");
  EXPECT_EQ(run({"--version"}).out, "5.2.44r139111\n");

  // The simulator's own command is no tool command: never faulted, never logged.
  faults("fail * VBOX_E_VM_ERROR *\n");
  EXPECT_EQ(run({"__sim", "version", "7.2.6"}).status, 0);
  EXPECT_EQ(slurp(home + "/vboxsim/invocations.log").find("__sim"), std::string::npos);
}

TEST_F(Versions, AnswersMatchGenuineOutputs) {
  struct Case {
    const char* sample;
    const char* version;
    // Preparation is stored as a function because the loop resets the fixture before each row;
    // work done while the table is built would be lost.
    std::function<void()> prepare;
    std::vector<std::string> args;
    bool on_stderr;
    int status;
    std::string sample_kernel;  // the kernel release the sample names
  };
  // The returned function runs long after this call has ended, so it keeps its own copy of the
  // text. A reference to the parameter would dangle by then.
  auto fault = [&](const std::string& f) { return [this, f] { faults(f); }; };
  // The VM is made before the faults are set, so that a fault meant for the tested command cannot
  // hit the commands that create the VM.
  auto vm = [&](const std::string& name, const std::string& f) {
    return [this, name, f] {
      make_vm(name, "sleep 100\n");
      faults(f);
    };
  };
  auto running = [&](const std::string& name) {
    return [this, name] {
      make_vm(name, "sleep 100\n");
      ASSERT_EQ(run({"-q", "startvm", name, "--type", "headless"}).status, 0);
    };
  };
  // The samples are compared byte for byte, so a VM has to carry the name that stands in the
  // recorded text.
  std::string terminated = "supersmart_default_1494145933288_33527";
  std::string owncloud = "Ubuntu_14.04-owncloud-8.2.2-1.1-201601260932";
  std::string packer = "packer-virtualbox-iso-1663686568";
  // Stream and status are separate expectations: the progress of a successful poweroff is expected
  // on stderr with status 0, while the answer that a VM has no snapshots goes to stdout with
  // status 1.
  Case cases[] = {
      {"extpacks_6.0.4.txt", "6.0.4", [] {}, {"-q", "list", "extpacks"}, false, 0, ""},
      {"extpacks_7.2.4.txt", "7.2.4", [] {}, {"-q", "list", "extpacks"}, false, 0, ""},
      {"extpacks_7.2.6_empty_vrde.txt", "7.2.6", [] {}, {"-q", "list", "extpacks"}, false, 0, ""},
      {"version_4.3.28.txt", "4.3.28", [] {}, {"--version"}, false, 0, ""},
      {"version_5.2.6_vboxdrv_warning.txt", "5.2.6", fault("kernel_module_warning\n"), {"--version"}, false, 0,
       "4.15.1-2-ARCH"},
      {"runningvms_4.3.28_vboxdrv_warning_vagranttramp16.txt", "4.3.28", fault("kernel_module_warning\n"),
       {"-q", "list", "runningvms"}, false, 0, "4.1.0ors+"},
      {"err_linux_com_server_not_running_factory_not_registered_opx37.txt", "6.1.50",
       fault("fail 1 NS_ERROR_FACTORY_NOT_REGISTERED list\n"), {"-q", "list", "hostinfo"}, true, 1, ""},
      {"startvm_5.1.22_terminated_0x1.txt", "5.1.22", vm(terminated, "start_terminates\n"),
       {"-q", "startvm", terminated, "--type", "headless"}, true, 1, ""},
      {"err_controlvm_not_running_5.x_owncloud41.txt", "5.0.14", vm(owncloud, ""),
       {"-q", "controlvm", owncloud, "poweroff"}, true, 1, ""},
      {"snapshot_list_none_4.3.4_vvs17.txt", "4.3.28", vm("vm", ""), {"-q", "snapshot", "vm", "list"}, false, 1, ""},
      {"startvm_success_win_dmoto.txt", "7.0.20", vm("AlmaLinux9", ""),
       {"-q", "startvm", "AlmaLinux9", "--type", "headless"}, false, 0, ""},
      {"poweroff_progress_win_dmoto.txt", "7.0.20", running("AlmaLinux9"), {"-q", "controlvm", "AlmaLinux9", "poweroff"},
       true, 0, ""},
      {"err_lock_startvm_7.0_packer12008.txt", "7.0.20", running(packer),
       {"-q", "startvm", packer, "--type", "headless"}, true, 1, ""},
  };
  // Context lines name a source line that changes with every build.
  std::regex line_number("at line [0-9]+ of file");
  for (auto& c : cases) {
    SCOPED_TRACE(c.sample);
    // The framework sets the fixture up once per test, so the rows renew it by hand. This gives
    // each row a home without the version, VMs and faults of the row before; the framework's own
    // TearDown then clears up after the last.
    TearDown();
    SetUp();
    play(c.version);
    c.prepare();
    Result r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    std::string got = c.on_stderr ? r.err : r.out;
    std::string want = genuine(c.sample);
    // Only the simulator's output names this host's kernel, so only that side is changed. The
    // parentheses keep the release from being replaced as part of a longer text.
    got = replace_all(got, "(" + kernel_release() + ")", "(" + c.sample_kernel + ")");
    got = std::regex_replace(got, line_number, "at line N of file");
    want = std::regex_replace(want, line_number, "at line N of file");
    EXPECT_EQ(got, want);
  }
}

// Host-dependent answers: the same lines as the genuine one, values aside.
TEST_F(Versions, HostinfoOf4xHasTheLinesOfTheGenuineOne) {
  auto labels = [](const std::string& text) {
    std::vector<std::string> r;
    for (auto& l : lines(text)) {
      std::string label = l.substr(0, l.find(':'));
      // The processor's number is masked and repeated labels are dropped, so "Processor#0 speed"
      // and "Processor#1 speed" both count once as "Processor#N speed". Hosts with different
      // numbers of processors thus give the same list, while the order of first appearance is
      // still compared.
      if (label.rfind("Processor#", 0) == 0) label = "Processor#N" + label.substr(label.find(' '));
      if (std::find(r.begin(), r.end(), label) == r.end()) r.push_back(label);
    }
    return r;
  };
  play("4.2.0");
  Result r = run({"-q", "list", "hostinfo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(labels(r.out), labels(genuine("hostinfo_4.x_linux_ievms165.txt"))) << r.out;
}

// What differs between the versions besides the genuine answers above.
TEST_F(Versions, DifferencesFollowTheVersion) {
  struct Case {
    const char* version;
    const char* not_found_details;  // showvminfo of an unknown VM
    const char* context_start;      // how its Context line begins
    const char* not_running;        // controlvm of a stopped VM
    const char* logo;               // first line of a syntax error without -q
    const char* medium_size;        // showhdinfo: the capacity line's label
    const char* terminated;         // startvm of a VM dying at start-up
  } cases[] = {
      {"4.1.24", "component VirtualBox, interface IVirtualBox", "Context: ",
       "Machine 'vm' is not currently running\n",
       "Oracle VM VirtualBox Command Line Management Interface Version 4.1.24\n(C) 2005-2012 Oracle Corporation\n",
       "Logical size:         ", "during startup with exit code 1\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
       "(0x80004005), component Machine, interface IMachine\n"},
      {"5.2.44", "component VirtualBoxWrap, interface IVirtualBox", "VBoxManage: error: Context: ",
       "Machine 'vm' is not currently running\n",
       "Oracle VM VirtualBox Command Line Management Interface Version 5.2.44\n(C) 2005-2020 Oracle Corporation\n",
       "Capacity:       ", "during startup with exit code 1 (0x1)\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
       "(0x80004005), component MachineWrap, interface IMachine\n"},
      {"7.0.20", "component VirtualBoxWrap, interface IVirtualBox", "VBoxManage: error: Context: ",
       "Machine 'vm' is not currently running.\n",
       "Oracle VM VirtualBox Command Line Management Interface Version 7.0.20\nCopyright (C) 2005-2024 Oracle and/or "
       "its affiliates\n",
       "Capacity:       ", "during startup with exit code 1 (0x1)\n"},
      {"7.1.4", "component VirtualBoxWrap, interface IVirtualBox", "VBoxManage: error: Context: ",
       "Machine 'vm' is not currently running.\n",
       "Oracle VirtualBox Command Line Management Interface Version 7.1.4\nCopyright (C) 2005-2024 Oracle and/or its "
       "affiliates\n",
       "Capacity:       ", "during startup with exit code 1 (0x1)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.version);
    TearDown();
    SetUp();
    play(c.version);
    make_vm("vm", "sleep 100\n");
    Result ghost = run({"-q", "showvminfo", "ghost"});
    EXPECT_NE(ghost.err.find(c.not_found_details), std::string::npos) << ghost.err;
    // The newline ties the text to the start of a line. For 4.1.24 this matters: a line beginning
    // with "VBoxManage: error: Context: " would contain the expected text but not directly after
    // the newline.
    EXPECT_NE(ghost.err.find("\n" + std::string(c.context_start) + "\"FindMachine("), std::string::npos) << ghost.err;
    // The whole of stderr is compared, so the full stop that the 7.x rows have and the older rows
    // lack is checked as well.
    EXPECT_EQ(run({"-q", "controlvm", "vm", "pause"}).err, std::string("VBoxManage: error: ") + c.not_running);
    // Run without -q on purpose, as the logo is printed before the error only then.
    Result syntax = run({"nonsense"});
    EXPECT_EQ(syntax.status, 2);
    EXPECT_EQ(syntax.err.rfind(c.logo, 0), 0u) << syntax.err;
    EXPECT_EQ(run({"-q", "nonsense"}).err.find("Command Line Management Interface"), std::string::npos)
        << "-q leaves the logo out";
    std::string hd = run({"-q", "showhdinfo", slot + "/vm.img"}).out;
    EXPECT_NE(hd.find("\n" + std::string(c.medium_size)), std::string::npos) << hd;
    EXPECT_NE(hd.find("(UUID: "), std::string::npos) << hd;
    faults("start_terminates\n");
    Result start = run({"-q", "startvm", "vm", "--type", "headless"});
    EXPECT_EQ(start.status, 1);
    // For 4.1.24 the expected text has a newline right after "exit code 1", so the "(0x1)" of the
    // later versions would not match.
    EXPECT_NE(start.err.find(c.terminated), std::string::npos) << start.err;
    // The log line begins with the exit status and the result code; "1 0x80004005 " is 13
    // characters long. This has to be read straight after startvm, since back() is whatever
    // command was logged last.
    EXPECT_EQ(invocations().back().substr(0, 13), "1 0x80004005 ") << "the code of the Details line is logged";
    EXPECT_EQ(state("vm"), "aborted");
  }
}

TEST_F(Versions, AbortedWithASavedStateFrom7) {
  struct Case {
    const char* version;
    const char* after_crash;
  } cases[] = {{"6.1.50", "aborted"}, {"7.0.20", "aborted-saved"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.version);
    TearDown();
    SetUp();
    play(c.version);
    make_vm("vm", "sleep 100\n");
    ASSERT_EQ(run({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
    // Taken while the VM runs, the snapshot includes the guest's state. Restoring it after the
    // poweroff therefore leaves the VM "saved" and not "poweroff", which is the starting point the
    // crash needs.
    ASSERT_EQ(run({"-q", "snapshot", "vm", "take", "cp"}).status, 0);
    ASSERT_EQ(run({"-q", "controlvm", "vm", "poweroff"}).status, 0);
    ASSERT_EQ(run({"-q", "snapshot", "vm", "restorecurrent"}).status, 0);
    ASSERT_EQ(state("vm"), "saved");
    faults("start_terminates\n");
    EXPECT_EQ(run({"-q", "startvm", "vm", "--type", "headless"}).status, 1);
    EXPECT_EQ(state("vm"), c.after_crash);
    // Both sides are truth values: the state file's entry must be empty exactly when the VM counts
    // as plain "aborted". On 7.0.20 it has to be filled.
    EXPECT_EQ(info("vm", "VMStateFile").empty(), std::string(c.after_crash) == "aborted");
    // The saved state is kept: the next start resumes the guest from it.
    faults("");
    EXPECT_EQ(run({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
    // The script's one line, the sleep, is step 0. The guest was in it when the snapshot was
    // taken, so it resumes there.
    EXPECT_NE(vmlog("vm").find("vboxsim: resuming guest at step 0"), std::string::npos) << vmlog("vm");
  }
}

TEST_F(Versions, RemoteDesktopServerFromThePackOrTheBasePackage) {
  struct Case {
    const char* version;
    const char* faults;
    bool listens;
  } cases[] = {
      {"6.1.50", "", true},
      {"7.2.4", "", true},
      {"7.2.4", "extpack none\n", false},  // the server came with the pack
      {"7.2.6", "extpack none\n", true},   // from 7.2.6 it is in the base package
      {"7.2.6", "vrde unavailable\n", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.faults);
    TearDown();
    SetUp();
    play(c.version);
    faults(c.faults);
    make_vm("vm", "sleep 100\n");
    int port = free_port();
    ASSERT_EQ(run({"-q", "modifyvm", "vm", "--vrde", "on", "--vrdeaddress", "127.0.0.1", "--vrdeport",
                   std::to_string(port)}).status, 0);
    // The setting was accepted just before, yet -1 is expected: this key tells the port of a
    // running server, not the configured one.
    EXPECT_EQ(info("vm", "vrdeport"), "-1") << "no server while the VM is off";
    ASSERT_EQ(run({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
    std::string log = vmlog("vm");
    // The switch stays "on" even in the rows without a server, so it cannot be used to tell
    // whether one listens; the port, the log and a real connection decide that.
    EXPECT_EQ(info("vm", "vrde"), "on");
    if (c.listens) {
      EXPECT_EQ(info("vm", "vrdeport"), std::to_string(port));
      EXPECT_NE(log.find(" VRDP: TCP server listening on port " + std::to_string(port) + ".\n"), std::string::npos)
          << log;
      EXPECT_TRUE(accepts_connections(port));
    } else {
      EXPECT_EQ(info("vm", "vrdeport"), "-1");
      EXPECT_NE(log.find(" VRDE: VirtualBox Remote Desktop Extension is not available.\n"), std::string::npos) << log;
      EXPECT_FALSE(accepts_connections(port));
    }
    ASSERT_EQ(run({"-q", "controlvm", "vm", "poweroff"}).status, 0);
    // The server may still hold its port for a moment after poweroff returns, so the check is
    // repeated. In rows without a server it succeeds at once.
    EXPECT_TRUE(eventually([&] { return !accepts_connections(port); }));
  }
}

TEST_F(Versions, RemoteDesktopPortTakenFailsToListen) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(fd, (struct sockaddr*)&sa, sizeof sa), 0);
  // Listening, and not just binding, keeps the port taken on Linux even for a server that sets
  // SO_REUSEADDR. The socket stays open until the checks are done.
  ASSERT_EQ(listen(fd, 1), 0);
  ASSERT_EQ(getsockname(fd, (struct sockaddr*)&sa, &len), 0);
  std::string port = std::to_string(ntohs(sa.sin_port));
  make_vm("vm", "sleep 100\n");
  ASSERT_EQ(run({"-q", "modifyvm", "vm", "--vrde", "on", "--vrdeaddress", "127.0.0.1", "--vrdeport", port}).status, 0);
  ASSERT_EQ(run({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
  // A taken port does not stop the VM from starting. It shows as 0, apart from the -1 that stands
  // for no server at all.
  EXPECT_EQ(info("vm", "vrdeport"), "0") << "the server failed to start";
  EXPECT_NE(vmlog("vm").find("VERR_NET_ADDRESS_IN_USE"), std::string::npos) << vmlog("vm");
  close(fd);
}

TEST_F(Versions, LogOfA726VmWithoutRemoteDesktopServer) {
  // The genuine log's lines in order, time stamps aside.
  play("7.2.6");
  faults("vrde unavailable\n");
  make_vm("vm", "sleep 100\n");
  ASSERT_EQ(run({"-q", "modifyvm", "vm", "--vrde", "on"}).status, 0);
  ASSERT_EQ(run({"-q", "startvm", "vm", "--type", "headless"}).status, 0);
  std::string log = vmlog("vm");
  size_t at = 0;
  for (auto& l : lines(genuine("vboxlog_7.2.6_vrde_not_available_vbox574.log"))) {
    // The time stamp with its blank is 8 + 1 + 6 + 1 = 16 characters long.
    std::string text = l.substr(16);  // after "HH:MM:SS.ffffff "
    if (text.rfind("VirtualBox VM ", 0) == 0) text = text.substr(0, text.find(" linux.amd64"));
    // Each search begins behind the previous match, so the lines must come in the recorded order,
    // but the simulator may have others in between. A missing line leaves the position alone, and
    // the lines after it are still checked properly.
    size_t p = log.find(text, at);
    EXPECT_NE(p, std::string::npos) << text << "\n" << log;
    if (p != std::string::npos) at = p + text.size();
  }
}

TEST_F(Versions, HostMemoryFailures) {
  // The log line follows the memory failure in the script, so it can appear only once the paused
  // guest has been resumed and runs on.
  make_vm("low", "host_memory_low\nlog after\n");
  ASSERT_EQ(run({"-q", "startvm", "low", "--type", "headless"}).status, 0);
  EXPECT_TRUE(eventually([&] { return state("low") == "paused"; })) << vmlog("low");
  EXPECT_NE(vmlog("low").find(" Console: VM runtime error: fatal=false, errorID=HostMemoryLow message=\"Unable to "
                              "allocate and lock memory. The virtual machine will be paused."),
            std::string::npos);
  EXPECT_EQ(run({"-q", "controlvm", "low", "resume"}).status, 0);
  EXPECT_TRUE(eventually([&] { return vmlog("low").find("Guest Log: after") != std::string::npos; }));

  make_vm("oom", "host_oom VERR_NO_LOW_MEMORY\n");
  // The start itself succeeds, because the failure comes from the guest's script. The VM then ends
  // as "poweroff", not "aborted".
  ASSERT_EQ(run({"-q", "startvm", "oom", "--type", "headless"}).status, 0);
  EXPECT_TRUE(eventually([&] { return state("oom") == "poweroff"; }));
  EXPECT_NE(vmlog("oom").find(" VMSetError: Out of memory condition when allocating memory with low physical "
                              "backing. (VERR_NO_LOW_MEMORY)\n"),
            std::string::npos)
      << vmlog("oom");
}

TEST_F(Versions, LanguageFromTheSettingElseTheLocale) {
  struct Case {
    const char* version;
    const char* setting;  // setproperty language VALUE; nullptr = never set
    std::vector<std::string> env;
    bool german;
  } cases[] = {
      {"7.0.20", nullptr, {"LANG=de_DE.UTF-8", "LC_ALL="}, true},
      {"7.1.4", nullptr, {"LC_ALL=de_DE.UTF-8"}, true},
      {"7.1.4", nullptr, {"LANG=de_DE.UTF-8", "LC_ALL=C"}, false},
      {"7.1.4", nullptr, {"LC_ALL=en_US.UTF-8"}, false},
      {"6.1.50", nullptr, {"LC_ALL=de_DE.UTF-8"}, false},  // no translations before 7.0
      {"7.2.6", "de", {"LC_ALL=C"}, true},                  // the setting wins over the locale
      {"7.2.6", "C", {"LC_ALL=de_DE.UTF-8"}, false},
      {"7.2.6", "en", {"LC_ALL=de_DE.UTF-8"}, false},
      {"7.2.6", "", {"LC_ALL=de_DE.UTF-8"}, true},  // "" forgets the setting
      {"7.2.6", "", {"LC_ALL=C"}, false},
  };
  // One VM and one home serve all rows here. Nothing is reset in between, so each row has to take
  // back its language setting at the end.
  make_vm("vm", "");
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + (c.setting ? c.setting : "(none)") + " " + c.env.back());
    play(c.version);
    if (c.setting) {
      // German is set first so that the row's value has something to replace. Otherwise the rows
      // with "" would pass even if an empty value were ignored.
      ASSERT_EQ(run({"-q", "setproperty", "language", "de"}).status, 0);
      ASSERT_EQ(run({"-q", "setproperty", "language", c.setting}).status, 0);
    }
    std::string host = run({"-q", "list", "hostinfo"}, c.env).out;
    Result snaps = run({"-q", "snapshot", "vm", "list"}, c.env);
    Result ghost = run({"-q", "showvminfo", "ghost"}, c.env);
    // Each check compares two truth values, so one line covers both languages: the English label
    // must be missing exactly when German is expected, and the German one present.
    EXPECT_EQ(host.find("Processor count:") == std::string::npos, c.german) << host;
    EXPECT_EQ(host.find("Prozessoranzahl:") != std::string::npos, c.german) << host;
    EXPECT_EQ(snaps.status, 1);
    EXPECT_EQ(snaps.out.find("does not have any snapshots") == std::string::npos, c.german) << snaps.out;
    EXPECT_EQ(ghost.err.find("Could not find a registered machine") == std::string::npos, c.german) << ghost.err;
    // Codes, the glue's lines and machine-readable keys stay.
    EXPECT_EQ(ghost.err.rfind("VBoxManage: error: ", 0), 0u) << ghost.err;
    EXPECT_NE(ghost.err.find("VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
                             "VirtualBoxWrap"),
              std::string::npos)
        << ghost.err;
    // Comparing with false means that the line must be found, whatever the row's language.
    EXPECT_EQ(run({"-q", "showvminfo", "vm", "--machinereadable"}, c.env).out.find("\nVMState=\"poweroff\"\n") ==
                  std::string::npos,
              false);
    // The result is not checked, because the row playing 6.1.50 refuses this property.
    run({"-q", "setproperty", "language", ""});
  }
  play("6.1.50");
  Result old = run({"-q", "setproperty", "language", "de"});
  EXPECT_EQ(old.status, 2) << "6.1 has no language property";
  EXPECT_NE(old.err.find("Invalid parameter 'language'"), std::string::npos) << old.err;
}

}  // namespace
