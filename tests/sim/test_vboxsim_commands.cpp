// The simulator's commands on powered-off VMs: output forms, errors and
// registry state, run as a real process.
#include "vboxsim_harness.h"

using namespace vboxsim_test;

namespace {

// Runs the simulator as a process of its own and checks exit status, standard output, standard
// error and the state that later commands report. A test typically creates a VM with make_vm,
// changes it through run() and reads the result back with info(), state() or another command, so a
// change has to outlive the process that made it. Status 1 stands for a command that was
// understood but failed, status 2 for arguments that were rejected. Steps inside a test build on
// the state left by earlier ones, so their order matters.
class Commands : public SimTest {};

TEST_F(Commands, VersionDefaultAndChosen) {
  Result r = run({"-q", "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "7.0.20r163906\n");
  EXPECT_EQ(r.err, "");
  // The version directive changes what the next process answers, which shows that the fault
  // settings are read on each start and not only once per test. The second call also leaves out -q
  // and still prints nothing but the version line.
  faults("version 6.0.8_Ubuntur130520\n");
  EXPECT_EQ(run({"--version"}).out, "6.0.8_Ubuntur130520\n");
}

TEST_F(Commands, HostinfoHasTheLinesCallersRead) {
  Result r = run({"-q", "list", "hostinfo"});
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the start, so comparing its result with 0 is a prefix
  // test. The rest of the line, the time itself, varies and is left unchecked.
  EXPECT_EQ(r.out.rfind("Host Information:\n\nHost time: ", 0), 0u);
  // The expected count comes from the host the test runs on, because the simulator reports the
  // real number of online processors. A fixed number would tie the test to one machine.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_NE(r.out.find("Processor count: " + std::to_string(n) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Memory size: "), std::string::npos);
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos);
}

// Each case must be turned down while the arguments are being parsed. The VM 'x' is not created
// here, yet 'startvm x --type window' has to end with status 2 and not with the status 1 of an
// unknown VM, so the option check comes before the machine lookup.
TEST_F(Commands, SyntaxErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* text;
  } cases[] = {
      {{"-q", "frobnicate"}, "VBoxManage: error: Invalid command 'frobnicate'"},
      {{"-q", "list", "nothing"}, "Unknown subcommand: nothing"},
      {{"-q", "createvm", "--name", "x", "--bogus"}, "Unknown option: --bogus"},
      {{"-q", "createvm", "--name"}, "Missing the 1st value for option --name"},
      {{"-q", "startvm", "x", "--type", "window"}, "Invalid session type 'window'"},
      {{"-q", "storagectl", "x", "--name", "c", "--add", "floppydisk"}, "Invalid --add argument 'floppydisk'"},
      {{"-q", "snapshot", "x", "frob"}, "Invalid parameter 'frob'"},
  };
  for (auto& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.text;
    EXPECT_EQ(r.out, "") << c.text;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    // The text "(0x" appears where an error reports a result code, as in "VBOX_E_OBJECT_NOT_FOUND
    // (0x80bb0001)". Its absence separates a parse error from a failure of the command itself.
    EXPECT_EQ(r.err.find("(0x"), std::string::npos) << "a syntax error carries no result code";
  }
}

// The commands here are well formed, so the failure can come only from the lookup of the name.
// Every command has to give the same message and the same Details line; a new command that takes a
// VM name belongs in this list.
TEST_F(Commands, UnknownVmFailsWithObjectNotFound) {
  const std::vector<std::vector<std::string>> cmds = {
      {"showvminfo", "ghost", "--machinereadable"},
      {"modifyvm", "ghost", "--cpus", "2"},
      {"storagectl", "ghost", "--name", "c", "--add", "ide"},
      {"startvm", "ghost", "--type", "headless"},
      {"controlvm", "ghost", "pause"},
      {"snapshot", "ghost", "list"},
      {"unregistervm", "ghost", "--delete"},
      {"bandwidthctl", "ghost", "set", "g", "--limit", "1M"},
      {"debugvm", "ghost", "statistics"},
  };
  for (auto& c : cmds) {
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.begin(), c.end());
    Result r = run(args);
    EXPECT_EQ(r.status, 1) << c[0];
    EXPECT_EQ(r.out, "") << c[0];
    EXPECT_NE(r.err.find("VBoxManage: error: Could not find a registered machine named 'ghost'\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component VirtualBoxWrap, "
                         "interface IVirtualBox, callee nsISupports"),
              std::string::npos)
        << r.err;
  }
  // A UUID in braces is looked up as a UUID, and the message then says "with UUID" and repeats the
  // braces where a name would be quoted.
  Result byuuid = run({"-q", "showvminfo", "{72c93322-9bb9-4d27-a29b-ed8cf047e370}"});
  EXPECT_NE(byuuid.err.find("Could not find a registered machine with UUID {72c93322-9bb9-4d27-a29b-ed8cf047e370}"),
            std::string::npos);
}

TEST_F(Commands, CreatevmWritesTheSettingsFileAndRegisters) {
  Result r = run({"-q", "createvm", "--name", "job 1", "--basefolder", slot, "--ostype", "Linux26_64", "--register"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string cfg = slot + "/job 1/job 1.vbox";
  auto l = lines(r.out);
  // The three lines are indexed below, so a different count has to stop the test here and not read
  // past the end of the vector.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "Virtual machine 'job 1' is created and registered.");
  EXPECT_EQ(l[1].rfind("UUID: ", 0), 0u);
  EXPECT_EQ(l[2], "Settings file: '" + cfg + "'");
  EXPECT_TRUE(exists(cfg));
  // Skips the six characters of "UUID: ". The remaining text is used as a VM identifier below,
  // which shows that a UUID without braces is accepted as well.
  std::string uuid = l[1].substr(6);
  EXPECT_EQ(info("job 1", "name"), "job 1");
  EXPECT_EQ(info(uuid, "UUID"), uuid);
  EXPECT_EQ(info("job 1", "CfgFile"), cfg);
  EXPECT_EQ(info("job 1", "LogFldr"), slot + "/job 1/Logs");
  EXPECT_EQ(info("job 1", "SnapFldr"), slot + "/job 1/Snapshots");
  EXPECT_EQ(state("job 1"), "poweroff");
  // Comparing the whole output proves that this is the only registered VM, and that the list puts
  // braces around a UUID that createvm prints without them.
  EXPECT_EQ(run({"-q", "list", "vms"}).out, "\"job 1\" {" + uuid + "}\n");

  // A second createvm with the same name and folder leads to the same settings path. The error is
  // about that existing file, with VBOX_E_FILE_ERROR, and not about a name that is already taken.
  Result again = run({"-q", "createvm", "--name", "job 1", "--basefolder", slot, "--register"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Machine settings file '" + cfg + "' already exists"), std::string::npos);
  EXPECT_NE(again.err.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos);
}

// Settings are written by several separate modifyvm calls, so each call must keep what the earlier
// ones stored. The table is then checked twice: once while the VM is registered, and once after
// its settings file has been loaded again.
TEST_F(Commands, ModifyvmStoresSettingsShownByShowvminfo) {
  make_vm("vm", "");
  ASSERT_EQ(run({"-q", "modifyvm", "vm", "--cpus", "4", "--memory", "2048", "--acpi", "on", "--ioapic", "on"}).status, 0);
  ASSERT_EQ(run({"-q", "modifyvm", "vm", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}).status, 0);
  // The fields of a rule are name, protocol, host address, host port, guest address and guest
  // port. The guest address is empty here, and its two neighbouring commas must come back
  // unchanged when the rule is read as Forwarding(0).
  ASSERT_EQ(run({"-q", "modifyvm", "vm", "--natpf1", "larkspindle,tcp,127.0.0.1,5555,,80"}).status, 0);
  ASSERT_EQ(run({"-q", "modifyvm", "vm", "--hwvirtex", "off", "--cpuexecutioncap", "50"}).status, 0);
  ASSERT_EQ(run({"-q", "modifyvm", "vm", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
                 "--vrdeaddress", "127.0.0.1", "--vrdeport", "5900"}).status, 0);
  // Quotes inside a value are printed with a backslash before them. The text a "quoted" text is
  // therefore expected as a \"quoted\" text, which keeps the quoted value readable for a parser.
  ASSERT_EQ(run({"-q", "modifyvm", "vm", "--description", "a \"quoted\" text"}).status, 0);
  struct Case {
    const char* key;
    const char* value;
  } cases[] = {
      {"cpus", "4"},         {"memory", "2048"},   {"acpi", "on"},           {"nic1", "nat"},
      {"cableconnected1", "off"}, {"Forwarding(0)", "larkspindle,tcp,127.0.0.1,5555,,80"},
      {"hwvirtex", "off"},   {"cpuexecutioncap", "50"}, {"vrde", "on"},   {"vrdeports", "5900"},
      {"vrdeaddress", "127.0.0.1"}, {"description", "a \\\"quoted\\\" text"},
  };
  for (auto& c : cases) EXPECT_EQ(info("vm", c.key), c.value) << c.key;
  // The settings survive unregistering and registering the file again.
  ASSERT_EQ(run({"-q", "unregistervm", "vm"}).status, 0);
  // Confirms that the VM is really gone from the registry. Without this check the second pass over
  // the table could be reading the old registration and would prove nothing about the file.
  EXPECT_EQ(run({"-q", "showvminfo", "vm"}).status, 1);
  ASSERT_EQ(run({"-q", "registervm", slot + "/vm/vm.vbox"}).status, 0);
  for (auto& c : cases) EXPECT_EQ(info("vm", c.key), c.value) << c.key;
  // The disk attachment has to come back from the settings file too, not only the plain key and
  // value settings.
  EXPECT_EQ(info("vm", "\"Hard Disk Controller-0-0\""), slot + "/vm.img");
}

// A modifyvm call takes effect as a whole or not at all. Most cases put a valid '--cpus 2' before
// the bad option, so a simulator that stored options while still parsing would leave 2 behind; the
// count must still be 1 after every case.
TEST_F(Commands, ModifyvmErrorsChangeNothing) {
  make_vm("vm", "");
  // Both statuses occur on purpose. An unknown option, a bad on/off word or a malformed NAT rule
  // is a parse error with status 2, while a well-formed number outside its permitted range, such
  // as 0 CPUs or a cap of 0, fails with status 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {{"--cpus", "2", "--frobnicate", "1"}, 2, "Unknown option: --frobnicate"},
      {{"--cpus", "2", "--acpi", "maybe"}, 2, "Invalid --acpi argument 'maybe'"},
      {{"--cpus", "2", "--cpuexecutioncap", "0"}, 1, "NS_ERROR_INVALID_ARG (0x80070057)"},
      {{"--cpus", "0"}, 1, "Invalid virtual CPU count: 0"},
      {{"--cpus", "2", "--natpf1", "bad rule"}, 2, "Invalid NAT rule"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"-q", "modifyvm", "vm"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(args);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(info("vm", "cpus"), "1") << c.text;
  }
  ASSERT_EQ(run({"-q", "modifyvm", "vm", "--natpf1", "web,tcp,,8080,,80"}).status, 0);
  // Rule names are unique per adapter, so a second 'web' is refused even though both of its ports
  // differ.
  Result dup = run({"-q", "modifyvm", "vm", "--natpf1", "web,tcp,,8081,,81"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_NE(dup.err.find("A NAT rule of this name already exists"), std::string::npos);
  EXPECT_EQ(run({"-q", "modifyvm", "vm", "--natpf1", "delete", "web"}).status, 0);
  // One delete leaves no rule at index 0. This also shows that the refused duplicate was not
  // stored, since it would otherwise have moved into that place.
  EXPECT_EQ(info("vm", "Forwarding(0)"), "");
}

TEST_F(Commands, StorageControllersAndAttachments) {
  make_vm("vm", "");
  // A raw image must be a whole number of 512-byte sectors. 28672 is 56 * 512 and is accepted,
  // while 1000 leaves a remainder of 488 and is refused with VERR_VD_RAW_SIZE_MODULO_512.
  spit(slot + "/floppy.img", std::string(28672, '\0'));
  spit(slot + "/odd.img", std::string(1000, '\0'));
  // The cases run in order against one VM, so the floppy controller exists before media are
  // attached to it. Port 2 of the IDE controller is out of range, while port 1 gets as far as the
  // missing file error, which shows that the port itself is valid.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;  // expected in stderr; "" = success
  } cases[] = {
      {{"storagectl", "vm", "--name", "Hard Disk Controller", "--add", "ide"}, 1, "Storage controller named 'Hard Disk Controller' already exists"},
      {{"storagectl", "vm", "--name", "Floppy Controller", "--add", "floppy"}, 0, ""},
      {{"storageattach", "vm", "--storagectl", "Floppy Controller", "--port", "0", "--device", "0", "--medium", slot + "/floppy.img"}, 0, ""},
      {{"storageattach", "vm", "--storagectl", "Floppy Controller", "--port", "0", "--device", "1", "--medium", slot + "/odd.img"}, 1, "VERR_VD_RAW_SIZE_MODULO_512"},
      {{"storageattach", "vm", "--storagectl", "Nope", "--port", "0", "--device", "0", "--type", "hdd", "--medium", slot + "/vm.img"}, 1, "Could not find a controller named 'Nope'"},
      {{"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "2", "--device", "0", "--type", "hdd", "--medium", slot + "/vm.img"}, 1, "out of range"},
      {{"storageattach", "vm", "--storagectl", "Hard Disk Controller", "--port", "1", "--device", "0", "--type", "hdd", "--medium", slot + "/missing.img"}, 1, "Could not find file for the medium '" + slot + "/missing.img' (VERR_FILE_NOT_FOUND)"},
      {{"storagectl", "vm", "--name", "SATA", "--add", "sata", "--controller", "IntelAhci", "--sataportcount", "1"}, 0, ""},
      {{"storagectl", "vm", "--name", "Gone", "--remove"}, 1, "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = run(args);
    EXPECT_EQ(r.status, c.status) << args[1] << " " << r.err;
    if (!c.text.empty()) {
      EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    } else {
      // A successful storagectl or storageattach prints nothing at all, so stray output counts as
      // a failure of the test.
      EXPECT_EQ(r.all(), "");
    }
  }
  EXPECT_EQ(info("vm", "\"Floppy Controller-0-0\""), slot + "/floppy.img");
  EXPECT_EQ(info("vm", "storagecontrollertype0"), "PIIX4");
  // Controllers are numbered from 0 in the order they were added: Hard Disk Controller, Floppy
  // Controller, SATA. Index 2 is therefore SATA, whose port count was set to 1.
  EXPECT_EQ(info("vm", "storagecontrollerportcount2"), "1");
  // Removing a controller detaches its media but keeps them registered.
  ASSERT_EQ(run({"-q", "storagectl", "vm", "--name", "Hard Disk Controller", "--remove"}).status, 0);
  EXPECT_EQ(info("vm", "\"Hard Disk Controller-0-0\""), "");
  Result hd = run({"-q", "showhdinfo", slot + "/vm.img"});
  EXPECT_EQ(hd.status, 0);
  EXPECT_EQ(hd.out.find("In use by VMs:"), std::string::npos);
}

// Follows one image from being attached, through detached and closed, to deleted. A medium can be
// closed only when no VM uses it, so the controller has to be removed between the refused and the
// accepted closemedium.
TEST_F(Commands, ShowhdinfoAndClosemedium) {
  make_vm("vm", "");
  std::string img = slot + "/vm.img";
  Result r = run({"-q", "showhdinfo", img});
  ASSERT_EQ(r.status, 0);
  std::string vmuuid = info("vm", "UUID");
  EXPECT_NE(r.out.find("Location:       " + img + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("In use by VMs:  vm (UUID: " + vmuuid + ")\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("UUID:           " + info("vm", "\"Hard Disk Controller-ImageUUID-0-0\"") + "\n"),
            std::string::npos);

  Result busy = run({"-q", "closemedium", "disk", img});
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("VBOX_E_OBJECT_IN_USE (0x80bb000c)"), std::string::npos) << busy.err;

  Result missing = run({"-q", "showhdinfo", slot + "/nothing.vdi"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos);

  ASSERT_EQ(run({"-q", "storagectl", "vm", "--name", "Hard Disk Controller", "--remove"}).status, 0);
  EXPECT_EQ(run({"-q", "closemedium", "disk", img}).status, 0);
  EXPECT_TRUE(exists(img));
  // The previous call closed the medium but left its file in place. Naming the path again with
  // --delete still succeeds and removes the file; the last call then fails because there is
  // nothing left to open.
  Result del = run({"-q", "closemedium", "disk", img, "--delete"});
  EXPECT_EQ(del.status, 0);
  // The progress display goes to standard error, so standard output stays free for answers that
  // callers parse.
  EXPECT_NE(del.err.find("100%"), std::string::npos);
  EXPECT_FALSE(exists(img));
  EXPECT_EQ(run({"-q", "closemedium", "disk", img}).status, 1);
}

// With --delete the VM folder and the image attached to it disappear together, although the image
// lies outside that folder. The image path must then be unknown to showhdinfo as well.
TEST_F(Commands, UnregistervmDeleteRemovesFolderAndDisks) {
  make_vm("vm", "");
  ASSERT_TRUE(exists(slot + "/vm/vm.vbox"));
  Result r = run({"-q", "unregistervm", "vm", "--delete"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("0%...10%"), std::string::npos);
  EXPECT_FALSE(exists(slot + "/vm"));
  EXPECT_FALSE(exists(slot + "/vm.img"));
  EXPECT_EQ(run({"-q", "list", "vms"}).out, "");
  EXPECT_EQ(run({"-q", "showhdinfo", slot + "/vm.img"}).status, 1);
}

TEST_F(Commands, RegistervmErrors) {
  Result missing = run({"-q", "registervm", slot + "/none/none.vbox"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("VBOX_E_FILE_ERROR (0x80bb0004)"), std::string::npos);
  make_vm("vm", "");
  // make_vm has already registered this settings file, so adding it again is a duplicate. Its code
  // is 0x80070057, unlike the file error given for a path that does not exist.
  Result dup = run({"-q", "registervm", slot + "/vm/vm.vbox"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_NE(dup.err.find("already exists"), std::string::npos);
  EXPECT_NE(dup.err.find("(0x80070057)"), std::string::npos);
}

TEST_F(Commands, BandwidthGroupLimits) {
  make_vm("vm", "");
  struct Case {
    const char* limit;
    const char* bytes;
  } cases[] = {{"1024G", "1099511627776"}, {"512K", "524288"}, {"8m", "1000000"}, {"10", "10485760"}, {"0", "0"}};
  ASSERT_EQ(run({"-q", "bandwidthctl", "vm", "add", "vm_net", "--type", "network", "--limit", "1024G"}).status, 0);
  for (auto& c : cases) {
    Result r = run({"-q", "bandwidthctl", "vm", "set", "vm_net", "--limit", c.limit});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(info("vm", "BandwidthGroup0"), std::string("\"vm_net\",Network,") + c.bytes) << c.limit;
  }
  Result bad = run({"-q", "bandwidthctl", "vm", "set", "vm_net", "--limit", "5x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Invalid unit suffix. Valid suffixes are: k, m, g, K, M, G"), std::string::npos);
  // The last accepted case left the limit at 0, so a known value is set before the list output is
  // compared. The list shows the same limit in both units: 8 Mbps and 1000000 bytes/s.
  ASSERT_EQ(run({"-q", "bandwidthctl", "vm", "set", "vm_net", "--limit", "8m"}).status, 0);
  EXPECT_EQ(run({"-q", "bandwidthctl", "vm", "list"}).out,
            "#0: Name: 'vm_net', Type: Network, Limit: 8 Mbps (1000000 bytes/s)\n");
  Result dup = run({"-q", "bandwidthctl", "vm", "add", "vm_net", "--type", "network", "--limit", "1G"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_EQ(run({"-q", "bandwidthctl", "vm", "remove", "vm_net"}).status, 0);
  EXPECT_EQ(run({"-q", "bandwidthctl", "vm", "list"}).out, "<none>\n");
  Result gone = run({"-q", "bandwidthctl", "vm", "remove", "vm_net"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);
}

TEST_F(Commands, SharedFolders) {
  make_vm("vm", "", false);
  EXPECT_EQ(run({"-q", "sharedfolder", "add", "vm", "--name", "shared", "--hostpath", slot + "/shared"}).status, 0);
  Result dup = run({"-q", "sharedfolder", "add", "vm", "--name", "shared", "--hostpath", slot});
  EXPECT_EQ(dup.status, 1);
  EXPECT_NE(dup.err.find("Shared folder named 'shared' already exists"), std::string::npos);
  EXPECT_NE(dup.err.find("VBOX_E_OBJECT_IN_USE (0x80bb000c)"), std::string::npos);
  Result rel = run({"-q", "sharedfolder", "add", "vm", "--name", "other", "--hostpath", "relative/dir"});
  EXPECT_EQ(rel.status, 1);
  EXPECT_NE(rel.err.find("is not absolute"), std::string::npos);
  EXPECT_EQ(info("vm", "SharedFolderNameMachineMapping1"), "shared");
  EXPECT_EQ(info("vm", "SharedFolderPathMachineMapping1"), slot + "/shared");
  // Mappings are numbered from 1. An empty second entry shows that neither the duplicate name nor
  // the relative host path was stored.
  EXPECT_EQ(info("vm", "SharedFolderNameMachineMapping2"), "");
}

TEST_F(Commands, OfflineSnapshots) {
  make_vm("vm", "");
  Result none = run({"-q", "snapshot", "vm", "list"});
  EXPECT_EQ(none.status, 1);
  // An empty snapshot list is reported on standard output but still with status 1, so a caller
  // must not take the text there as a sign of success.
  EXPECT_EQ(none.out, "This machine does not have any snapshots\n");
  EXPECT_EQ(run({"-q", "snapshot", "vm", "restorecurrent"}).status, 1);
  std::vector<std::string> uuids;
  // Each new snapshot becomes a child of the current one and then the current one itself. Taking
  // a, b and c in turn therefore builds a chain, not three siblings.
  for (const char* n : {"a", "b", "c"}) {
    Result r = run({"-q", "snapshot", "vm", "take", n, "--description", std::string("snap ") + n});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("Snapshot taken. UUID: ", 0), 0u);
    // "Snapshot taken. UUID: " is 22 characters long and a UUID in text form has 36, so this cuts
    // out exactly the UUID.
    uuids.push_back(r.out.substr(22, 36));
  }
  Result list = run({"-q", "snapshot", "vm", "list"});
  // Each level is indented by three more spaces, and the star marks the current snapshot. In the
  // machine-readable keys each level adds "-1", so c, two levels below a, is SnapshotName-1-1.
  EXPECT_EQ(list.out, "   Name: a (UUID: " + uuids[0] + ")\n   Description: snap a\n" +
                          "      Name: b (UUID: " + uuids[1] + ")\n      Description: snap b\n" +
                          "         Name: c (UUID: " + uuids[2] + ") *\n         Description: snap c\n");
  EXPECT_EQ(info("vm", "SnapshotName-1-1"), "c");
  EXPECT_EQ(info("vm", "CurrentSnapshotNode"), "SnapshotName-1-1");
  Result del = run({"-q", "snapshot", "vm", "delete", uuids[1]});
  EXPECT_EQ(del.status, 0);
  EXPECT_EQ(del.out, "Deleting snapshot 'b' (" + uuids[1] + ")\n");
  // Deleting b from the middle keeps its child: c moves up under a, and its key shortens from
  // SnapshotName-1-1 to SnapshotName-1.
  EXPECT_EQ(info("vm", "SnapshotName-1"), "c");
  Result delcur = run({"-q", "snapshot", "vm", "delete", "c"});
  EXPECT_EQ(delcur.status, 0);
  // When the current snapshot is deleted, its parent becomes current. The restore below therefore
  // goes to a.
  EXPECT_EQ(info("vm", "CurrentSnapshotName"), "a");
  Result unknown = run({"-q", "snapshot", "vm", "delete", "zzz"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"), std::string::npos);
  Result restore = run({"-q", "snapshot", "vm", "restorecurrent"});
  EXPECT_EQ(restore.status, 0);
  EXPECT_EQ(restore.out, "Restoring snapshot 'a' (" + uuids[0] + ")\n");
  EXPECT_EQ(state("vm"), "poweroff");
}

TEST_F(Commands, ControlvmOnAStoppedVm) {
  make_vm("vm", "");
  for (const char* sub : {"pause", "resume", "poweroff", "savestate"}) {
    Result r = run({"-q", "controlvm", "vm", sub});
    EXPECT_EQ(r.status, 1) << sub;
    // The whole of standard error is compared, so this failure must come without a Details line.
    EXPECT_EQ(r.err, "VBoxManage: error: Machine 'vm' is not currently running.\n") << sub;
  }
  Result dbg = run({"-q", "debugvm", "vm", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
  EXPECT_EQ(dbg.status, 1);
  EXPECT_NE(dbg.err.find("is not currently running"), std::string::npos);
}

TEST_F(Commands, InvocationLogRecordsArgumentsAndAnswers) {
  make_vm("my vm", "");
  run({"-q", "showvminfo", "my vm", "--machinereadable"});
  // Holds arguments with spaces and one empty argument. The log has to quote both kinds, or the
  // original argument list could not be told from the line.
  run({"-q", "storageattach", "my vm", "--storagectl", "Hard Disk Controller", "--setuuid", "", "--port", "0",
       "--device", "0", "--type", "hdd", "--medium", slot + "/my vm.img"});
  run({"-q", "showvminfo", "ghost"});
  run({"-q", "nonsense"});
  auto inv = invocations();
  // make_vm logs its own commands first, so the four calls above are counted from the end. With
  // fewer than four entries n - 4 would wrap around, since size_t is unsigned.
  ASSERT_GE(inv.size(), 4u);
  size_t n = inv.size();
  EXPECT_EQ(inv[n - 4], "0 0x00000000 -q showvminfo \"my vm\" --machinereadable");
  EXPECT_EQ(inv[n - 3], "0 0x00000000 -q storageattach \"my vm\" --storagectl \"Hard Disk Controller\" --setuuid \"\" "
                        "--port 0 --device 0 --type hdd --medium \"" + slot + "/my vm.img\"");
  EXPECT_EQ(inv[n - 2], "1 0x80bb0001 -q showvminfo ghost");
  // Each log line starts with the exit status and the result code. A syntax error has status 2 but
  // a zero code, so the code alone does not tell whether a call succeeded.
  EXPECT_EQ(inv[n - 1], "2 0x00000000 -q nonsense");
  EXPECT_EQ(inv[0].rfind("0 0x00000000 -q createvm --name \"my vm\" --basefolder ", 0), 0u);
}

// Twenty-four processes change the same VM at the same time. If two of them read the old settings
// and each wrote back its own version, one folder would be lost, so reading, changing and writing
// must happen as one step.
TEST_F(Commands, ConcurrentInvocationsLoseNoUpdate) {
  make_vm("vm", "", false);
  // A wait without operands returns 0 whatever the background jobs returned. The status of the
  // script therefore says nothing about single calls, and the checks below have to find each
  // folder and each log entry.
  std::string script = "cd '" + slot + "' && for i in $(seq 1 24); do VBOX_USER_HOME='" + home + "' '" + tool +
                       "' -q sharedfolder add vm --name f$i --hostpath /tmp/f$i & done; wait";
  ASSERT_EQ(system(script.c_str()), 0);
  std::string mr = run({"-q", "showvminfo", "vm", "--machinereadable"}).out;
  for (int i = 1; i <= 24; i++) {
    // The quotes and the line end make the match exact: f1 is not found inside f10, and the
    // unquoted end of a path such as /tmp/f1 does not count.
    std::string f = "\"f" + std::to_string(i) + "\"\n";
    EXPECT_NE(mr.find(f), std::string::npos) << "lost " << f;
  }
  int logged = 0;
  for (auto& l : invocations())
    if (l.find("0 0x00000000 -q sharedfolder add vm --name f") == 0) logged++;
  EXPECT_EQ(logged, 24);
}

TEST_F(Commands, ExtradataAndHumanInfo) {
  make_vm("vm", "");
  EXPECT_EQ(run({"-q", "getextradata", "vm", "k"}).out, "No value set!\n");
  EXPECT_EQ(run({"-q", "setextradata", "vm", "k", "v 1"}).status, 0);
  EXPECT_EQ(run({"-q", "getextradata", "vm", "k"}).out, "Value: v 1\n");
  // Leaving out the value removes the key, so the next read answers as if it had never been set.
  EXPECT_EQ(run({"-q", "setextradata", "vm", "k"}).status, 0);
  EXPECT_EQ(run({"-q", "getextradata", "vm", "k"}).out, "No value set!\n");
  std::string human = run({"-q", "showvminfo", "vm"}).out;
  EXPECT_EQ(human.rfind("Name:                        vm\n", 0), 0u) << human;
  EXPECT_NE(human.find("State:                       powered off (since "), std::string::npos) << human;
}

TEST_F(Commands, ServiceLogIsWritten) {
  make_vm("vm", "");
  std::string svc = slurp(home + "/VBoxSVC.log");
  EXPECT_NE(svc.find("main     Process ID: "), std::string::npos);
  EXPECT_NE(svc.find("Machine 'vm' {"), std::string::npos);
}

}  // namespace
