// The simulator held to Debian's VirtualBox 7.2.22: the genuine capture's
// sequence (tests/data/real-outputs/*_7.2.22.*, INDEX.tsv) replayed step by
// step, each answer compared with the genuine one: exit status, standard
// output and standard error byte for byte, after the values no two runs
// share (UUIDs, paths, time stamps, source line numbers, the kernel's
// name) are put in one form. Where the tool prints values of the host
// (list hostinfo) or of a file it made (a VDI's size), the labels are
// compared; where the capture's VM was configured otherwise (showvminfo),
// the keys the wrapper reads.
#include <regex>

#include "vboxsim_harness.h"

using namespace vboxsim_test;

namespace {

// NAME_7.2.22.EXT of the fixtures.
std::string genuine(const std::string& name, const char* ext) {
  return slurp(std::string(LARKSPINDLE_SOURCE_DIR) + "/tests/data/real-outputs/" + name + "_7.2.22." + ext);
}

// How an answer is compared.
enum Compare { WHOLE, LABELS, KEYS_THE_WRAPPER_READS, SHARED_FOLDER_AND_SNAPSHOT };

struct Step {
  const char* name;  // the capture's file name
  std::vector<std::string> args;
  Compare compare;
};

class Real7222 : public SimTest {
 protected:
  std::string cap;  // stands for the capture's /tmp/cap

  std::string normal(std::string s) const {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex line("at line [0-9]+ of file");
    static const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z?");
    static const std::regex headers("linux-headers-[^.\n]*\\.");
    static const std::regex mac("macaddress1=\"[0-9A-Fa-f]{12}\"");
    for (size_t p; (p = s.find(cap)) != std::string::npos;) s.replace(p, cap.size(), "/tmp/cap");
    s = std::regex_replace(s, uuid, "UUID");
    s = std::regex_replace(s, line, "at line N of file");
    s = std::regex_replace(s, time, "TIME");
    s = std::regex_replace(s, headers, "linux-headers-FLAVOUR.");
    return std::regex_replace(s, mac, "macaddress1=\"MAC\"");
  }
  // The labels, without the per-processor lines (one pair per online
  // processor of the host: the capture's namespace showed none).
  static std::string labels(const std::string& text) {
    std::string r;
    for (auto& l : lines(text))
      if (l.compare(0, 10, "Processor#") != 0) r += l.substr(0, l.find(':')) + "\n";
    return r;
  }
  static std::string keys(const std::string& text, const std::vector<std::string>& wanted) {
    std::string r;
    for (auto& l : lines(text))
      for (auto& k : wanted)
        if (l.compare(0, k.size() + 1, k + "=") == 0) r += l + "\n";
    return r;
  }
  static std::string lines_with(const std::string& text, const std::vector<std::string>& marks) {
    std::string r;
    for (auto& l : lines(text))
      for (auto& m : marks)
        if (l.find(m) != std::string::npos) r += l + "\n";
    return r;
  }
  std::string shown(const std::string& text, Compare c) const {
    std::string t = normal(text);
    switch (c) {
      case WHOLE: return t;
      case LABELS: return labels(t);
      case KEYS_THE_WRAPPER_READS:
        return keys(t, {"name", "VMState", "storagecontrollername0", "storagecontrollertype0",
                        "storagecontrollerportcount0", "\"HDC-0-0\"", "\"HDC-ImageUUID-0-0\"", "vrde", "audio",
                        "cableconnected1"});
      case SHARED_FOLDER_AND_SNAPSHOT:
        return lines_with(t, {"Name: 'project'", "Name: s1 ", "Storage Controllers:", "#0: 'HDC'", "Location:",
                              "Port 0, Unit 0:", "Snapshots:"});
    }
    return t;
  }
};

TEST_F(Real7222, TheCapturesSequenceAnsweredAsTheGenuineTool) {
  cap = slot;
  const std::string base = slot + "/base.vdi";
  // A 32 MB image (the capture's was made by createmedium).
  spit(base, "");
  ASSERT_EQ(truncate(base.c_str(), 32 << 20), 0);
  faults("version 7.2.22_Debianr175245\ndriver_missing\nextpack vnc\n");
  const std::string hdc = "HDC";
  auto attach = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"-q", "storageattach", "cap1", "--storagectl", hdc, "--port", "0", "--device", "0"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const Step steps[] = {
      {"version", {"--version"}, WHOLE},
      {"list_hostinfo", {"-q", "list", "hostinfo"}, LABELS},
      {"list_extpacks", {"-q", "list", "extpacks"}, WHOLE},
      {"createvm", {"-q", "createvm", "--name", "cap1", "--basefolder", slot + "/vms", "--ostype", "Linux26",
                    "--register"}, WHOLE},
      {"storagectl_sata_sataportcount",
       {"-q", "storagectl", "cap1", "--name", hdc, "--add", "sata", "--controller", "IntelAhci", "--sataportcount",
        "1"}, WHOLE},
      {"storagectl_sata_portcount",
       {"-q", "storagectl", "cap1", "--name", hdc, "--add", "sata", "--controller", "IntelAhci", "--portcount", "1"},
       WHOLE},
      {"modifyvm_audio_none", {"-q", "modifyvm", "cap1", "--audio", "none"}, WHOLE},
      {"modifyvm_audio_driver_none", {"-q", "modifyvm", "cap1", "--audio-driver", "none"}, WHOLE},
      {"showmediuminfo_new_base", {"-q", "showmediuminfo", "disk", base}, LABELS},
      {"modifymedium_multiattach_unattached", {"-q", "modifymedium", "disk", base, "--type", "multiattach"}, WHOLE},
      {"storageattach_mtype_multiattach_unattached", attach({"--type", "hdd", "--mtype", "multiattach", "--medium", base}),
       WHOLE},
      {"storageattach_normal", attach({"--type", "hdd", "--medium", base}), WHOLE},
      {"storageattach_none", attach({"--medium", "none"}), WHOLE},
      {"modifymedium_multiattach_after_attach", {"-q", "modifymedium", "disk", base, "--type", "multiattach"}, WHOLE},
      {"storageattach_multiattach", attach({"--type", "hdd", "--mtype", "multiattach", "--medium", base}), WHOLE},
      {"showmediuminfo_multiattach_with_child", {"-q", "showmediuminfo", "disk", base}, LABELS},
      {"closemedium_base_with_children", {"-q", "closemedium", "disk", base}, WHOLE},
      {"showvminfo_poweroff_machinereadable", {"-q", "showvminfo", "cap1", "--machinereadable"},
       KEYS_THE_WRAPPER_READS},
      {"sharedfolder_add_readonly",
       {"-q", "sharedfolder", "add", "cap1", "--name", "project", "--hostpath", slot, "--readonly"}, WHOLE},
      {"snapshot_list_none", {"-q", "snapshot", "cap1", "list"}, WHOLE},
      {"snapshot_take_poweroff", {"-q", "snapshot", "cap1", "take", "s1"}, WHOLE},
      {"snapshot_list_one", {"-q", "snapshot", "cap1", "list"}, WHOLE},
      {"showvminfo_sharedfolder_readonly", {"-q", "showvminfo", "cap1"}, SHARED_FOLDER_AND_SNAPSHOT},
      {"controlvm_poweroff_not_running", {"-q", "controlvm", "cap1", "poweroff"}, WHOLE},
      {"startvm_headless", {"-q", "startvm", "cap1", "--type", "headless"}, WHOLE},
      {"unregistervm_delete", {"-q", "unregistervm", "cap1", "--delete"}, WHOLE},
      {"showvminfo_not_found", {"-q", "showvminfo", "cap1"}, WHOLE},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Result r = run(s.args);
    EXPECT_EQ(std::to_string(r.status) + "\n", genuine(s.name, "rc"));
    EXPECT_EQ(shown(r.out, s.compare), shown(genuine(s.name, "out"), s.compare));
    EXPECT_EQ(shown(r.err, s.compare), shown(genuine(s.name, "err"), s.compare));
  }
  // The multi-attach base's labels agree; so does its one child, by count.
  Result info = run({"-q", "showmediuminfo", "disk", base});
  EXPECT_EQ(info.out.find("Child UUIDs:"), std::string::npos) << "the VM's deletion took its child";
}

// list hdds and list floppies: the layout of the lane's genuine captures
// (a base with its children; a floppy image), block for block.
TEST_F(Real7222, MediaListsInTheToolsLayout) {
  cap = slot;
  faults("version 7.2.22_Debianr175245\n");
  const std::string base = slot + "/base.vdi";
  spit(base, "");
  ASSERT_EQ(truncate(base.c_str(), 16 << 20), 0);
  spit(slot + "/vm_floppy_0.img", std::string(28672, '\0'));
  ASSERT_EQ(run({"-q", "createvm", "--name", "base1", "--basefolder", slot, "--register"}).status, 0);
  ASSERT_EQ(run({"-q", "storagectl", "base1", "--name", "HDC", "--add", "ide"}).status, 0);
  ASSERT_EQ(run({"-q", "storagectl", "base1", "--name", "FDC", "--add", "floppy"}).status, 0);
  auto attach = [&](const std::string& ctl, std::vector<std::string> tail) {
    std::vector<std::string> a = {"-q", "storageattach", "base1", "--storagectl", ctl, "--port", "0", "--device", "0"};
    a.insert(a.end(), tail.begin(), tail.end());
    Result r = run(a);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  attach("HDC", {"--type", "hdd", "--medium", base});
  attach("HDC", {"--medium", "none"});
  ASSERT_EQ(run({"-q", "modifymedium", "disk", base, "--type", "multiattach"}).status, 0);
  attach("HDC", {"--type", "hdd", "--mtype", "multiattach", "--medium", base});
  attach("FDC", {"--medium", slot + "/vm_floppy_0.img"});
  auto blocks = [](const std::string& text, size_t n) {
    std::string r;
    size_t seen = 0;
    for (auto& l : lines(text + "\n")) {
      if (seen >= n) break;
      if (l.empty()) seen++;
      r += l + "\n";
    }
    return r;
  };
  const std::string lane = std::string(LARKSPINDLE_SOURCE_DIR) + "/tests/data/real-outputs/7.2.22-lane/";
  std::string want = normal(blocks(slurp(lane + "list_hdds_base_with_four_children.out"), 2));
  for (auto from : {std::string("/tmp/capture/project"), std::string("/tmp/capture/slot1")})
    for (size_t p; (p = want.find(from)) != std::string::npos;) want.replace(p, from.size(), "/tmp/cap");
  Result hdds = run({"-q", "list", "hdds"});
  EXPECT_EQ(hdds.status, 0);
  EXPECT_EQ(normal(hdds.out), want);
  std::string floppy = normal(slurp(lane + "list_floppies_one.out"));
  floppy.replace(floppy.find("/tmp/capture/slot"), 17, "/tmp/cap");
  EXPECT_EQ(normal(run({"-q", "list", "floppies"}).out), floppy);
}

// A host whose /dev/vboxdrv is a device but no driver: no warning at all,
// and the start fails as without a driver (genuine *_driver_present).
TEST_F(Real7222, ADeviceThatIsNoDriver) {
  faults("version 7.2.22_Debianr175245\ndriver_broken\n");
  EXPECT_EQ(run({"--version"}).out, genuine("version_driver_present", "out"));
  ASSERT_EQ(run({"-q", "createvm", "--name", "cap2", "--basefolder", slot + "/vms", "--register"}).status, 0);
  Result start = run({"-q", "startvm", "cap2", "--type", "headless"});
  EXPECT_EQ(std::to_string(start.status) + "\n", genuine("startvm_headless_driver_present", "rc"));
  cap = slot;
  EXPECT_EQ(normal(start.out), genuine("startvm_headless_driver_present", "out"));
  EXPECT_EQ(normal(start.err), genuine("startvm_headless_driver_present", "err"));
  EXPECT_FALSE(exists(slot + "/vms/cap2/Logs/VBox.log")) << "no VM log is written";
}

// The locale: under C every argument with a byte above 127 ends the command
// before it starts; under a UTF-8 locale the same command works (genuine
// createvm_non_ascii_*). The slot of a volunteer whose name is not ASCII.
TEST_F(Real7222, NonAsciiArgumentsOnlyUnderAUtf8Locale) {
  faults("version 7.2.22_Debianr175245\ndriver_broken\n");
  const std::string dir = slot + "/Ünïcødé ☃ 日本語/slot 1";
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  const std::vector<std::string> create = {"-q", "createvm", "--name", "t1", "--basefolder", dir, "--ostype",
                                           "Linux26", "--register"};
  Result c = run(create);  // the harness runs it under LC_ALL=C, as the wrapper did
  EXPECT_EQ(std::to_string(c.status) + "\n", genuine("createvm_non_ascii_c_locale", "rc"));
  EXPECT_EQ(c.out, genuine("createvm_non_ascii_c_locale", "out"));
  EXPECT_EQ(c.err, genuine("createvm_non_ascii_c_locale", "err"));
  EXPECT_EQ(run({"-q", "list", "vms"}).out, "");
  Result u = run(create, {"LC_ALL=C.UTF-8"});
  EXPECT_EQ(std::to_string(u.status) + "\n", genuine("createvm_non_ascii_utf8_locale", "rc"));
  cap = "/tmp/i25io";
  std::string want = normal(genuine("createvm_non_ascii_utf8_locale", "out"));
  cap = slot;
  EXPECT_EQ(normal(u.out), want);
  EXPECT_EQ(u.err, genuine("createvm_non_ascii_utf8_locale", "err"));
}

// --machinereadable escapes '"' and '\' in values and keys, and keeps a
// description's lines in one value (genuine showvminfo_*escaped).
TEST_F(Real7222, MachineReadableEscaping) {
  faults("version 7.2.22_Debianr175245\ndriver_broken\n");
  const std::string dir = slot + "/we ird \"q\" back\\slash";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  spit(dir + "/base.vdi", "");
  ASSERT_EQ(truncate((dir + "/base.vdi").c_str(), 16 << 20), 0);
  ASSERT_EQ(run({"-q", "createvm", "--name", "t1", "--basefolder", dir + "/vms", "--ostype", "Linux26", "--register"})
                .status, 0);
  ASSERT_EQ(run({"-q", "storagectl", "t1", "--name", "Hard Disk Controller", "--add", "sata", "--portcount", "1"})
                .status, 0);
  ASSERT_EQ(run({"-q", "storageattach", "t1", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                 "--type", "hdd", "--medium", dir + "/base.vdi"}).status, 0);
  ASSERT_EQ(run({"-q", "sharedfolder", "add", "t1", "--name", "shared", "--hostpath", dir}).status, 0);
  ASSERT_EQ(run({"-q", "modifyvm", "t1", "--description", "line one\nname=\"evil\"\nVMState=\"running\""}).status, 0);
  ASSERT_EQ(run({"-q", "storagectl", "t1", "--name", "Ctl \"x\" \\y", "--add", "ide"}).status, 0);
  Result r = run({"-q", "showvminfo", "t1", "--machinereadable"});
  ASSERT_EQ(r.status, 0) << r.err;
  cap = "/tmp/we ird \\\"q\\\" back\\\\slash";  // as the capture's lines write it
  std::string genuine_out = normal(genuine("showvminfo_escaped", "out"));
  std::string genuine_ctl = genuine("showvminfo_controller_escaped", "out");
  cap = slot + "/we ird \\\"q\\\" back\\\\slash";
  std::string ours = normal(r.out);
  for (const char* key : {"CfgFile=", "\"Hard Disk Controller-0-0\"=", "SharedFolderPathMachineMapping1=",
                          "description="}) {
    SCOPED_TRACE(key);
    auto line_of = [&](const std::string& text) {
      size_t p = text.find(std::string("\n") + key);
      if (p == std::string::npos) return std::string();
      size_t e = text.find('\n', p + 1);
      if (std::string(key) == "description=") e = text.find("\"\n", p + 1) + 1;  // three lines
      return text.substr(p + 1, e - p - 1);
    };
    EXPECT_EQ(line_of(ours), line_of(genuine_out));
    EXPECT_NE(line_of(ours), "");
  }
  for (const char* l : {"storagecontrollername1=\"Ctl \\\"x\\\" \\\\y\"", "\"Ctl \\\"x\\\" \\\\y-0-0\"=\"none\""}) {
    std::string genuine_line = std::string(l);
    size_t n = genuine_line.find("name1");  // the capture's VM had only this controller
    if (n != std::string::npos) genuine_line.replace(n, 5, "name0");
    EXPECT_NE(genuine_ctl.find(genuine_line), std::string::npos) << genuine_line;
    EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
  }
}

// A client that starts while the service is ending (genuine
// list_vms_service_ending): no effect, the general code, exit 1.
TEST_F(Real7222, AClientStartedAsTheServiceEnds) {
  faults("version 7.2.22_Debianr175245\ndriver_broken\nservice_ending 1 createvm\n");
  const std::vector<std::string> create = {"-q", "createvm", "--name", "t1", "--basefolder", slot, "--register"};
  Result r = run(create);
  EXPECT_EQ(std::to_string(r.status) + "\n", genuine("list_vms_service_ending", "rc"));
  EXPECT_EQ(r.out, genuine("list_vms_service_ending", "out"));
  EXPECT_EQ(r.err, genuine("list_vms_service_ending", "err"));
  EXPECT_EQ(run({"-q", "list", "vms"}).out, "") << "nothing registered";
  Result again = run(create);
  EXPECT_EQ(again.status, 0) << "one invocation only: " << again.err;
}

}  // namespace

namespace {

// NAME of the lane's captures (tests/data/real-outputs/7.2.22-lane/).
std::string lane_capture(const std::string& name, const char* ext) {
  return slurp(std::string(LARKSPINDLE_SOURCE_DIR) + "/tests/data/real-outputs/7.2.22-lane/" + name + "." + ext);
}

// VMs whose folders are gone when the service starts again: one of this
// slot, one of another task's, as the capture made them
// (scripts/real-vbox-capture.sh): listed as "<inaccessible>", their
// media gone with them, found by UUID only, removed by unregistervm (with
// --delete refused, yet removed).
TEST_F(Real7222, InaccessibleVmsAnswerAsTheGenuineTool) {
  faults("version 7.2.22_Debianr175245\ndriver_broken\n");
  cap = slot;
  for (const char* where : {"slot", "other"}) {
    const std::string dir = slot + "/stale/" + where;
    const std::string name = std::string("stale_") + (std::string(where) == "slot" ? "old" : "other");
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    spit(dir + "/vm_image.vdi", "");
    ASSERT_EQ(truncate((dir + "/vm_image.vdi").c_str(), 16 << 20), 0);
    ASSERT_EQ(run({"-q", "createvm", "--name", name, "--basefolder", dir, "--ostype", "Linux26", "--register"}).status, 0);
    ASSERT_EQ(run({"-q", "storagectl", name, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4",
                   "--hostiocache", "off"}).status, 0);
    ASSERT_EQ(run({"-q", "storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                   "--type", "hdd", "--setuuid", "", "--medium", dir + "/vm_image.vdi"}).status, 0);
  }
  // The capture had closed the slot's stale medium before.
  ASSERT_EQ(run({"-q", "storagectl", "stale_old", "--name", "Hard Disk Controller", "--remove"}).status, 0);
  ASSERT_EQ(run({"-q", "closemedium", "disk", slot + "/stale/slot/vm_image.vdi"}).status, 0);
  Result before = run({"-q", "list", "vms"});
  EXPECT_EQ(before.out.find("<inaccessible>"), std::string::npos) << "a running service keeps what it read";
  ASSERT_EQ(system(("rm -rf '" + slot + "/stale/slot/stale_old' '" + slot + "/stale/other/stale_other'").c_str()), 0);
  faults("version 7.2.22_Debianr175245\ndriver_broken\nservice_restarted\n");

  std::string olduuid, otheruuid;
  auto same = [&](const char* name, const Result& r) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::to_string(r.status) + "\n", lane_capture(name, "rc"));
    std::string want_out = lane_capture(name, "out"), want_err = lane_capture(name, "err");
    for (std::string* w : {&want_out, &want_err})
      for (size_t p; (p = w->find("/tmp/capture")) != std::string::npos;) w->replace(p, 12, slot);
    EXPECT_EQ(normal(r.out), normal(want_out));
    EXPECT_EQ(normal(r.err), normal(want_err));
  };
  same("list_vms_inaccessible", run({"-q", "list", "vms"}));
  Result listing = run({"-q", "list", "vms", "--long"});
  same("list_vms_long_inaccessible", listing);
  for (const std::string& l : lines(listing.out))
    if (l.compare(0, 5, "UUID:") == 0) (olduuid.empty() ? olduuid : otheruuid) = l.substr(l.find_first_not_of(' ', 5));
  ASSERT_FALSE(otheruuid.empty()) << listing.out;
  same("list_hdds_vm_inaccessible", run({"-q", "list", "hdds"}));
  same("showvminfo_inaccessible_by_name", run({"-q", "showvminfo", "stale_old", "--machinereadable"}));
  same("showvminfo_inaccessible_by_uuid", run({"-q", "showvminfo", olduuid, "--machinereadable"}));
  same("unregistervm_delete_inaccessible_by_uuid", run({"-q", "unregistervm", otheruuid, "--delete"}));
  same("unregistervm_inaccessible_by_uuid", run({"-q", "unregistervm", olduuid}));
  same("list_vms_after_inaccessible_removed", run({"-q", "list", "vms"}));
  same("list_hdds_after_inaccessible_removed", run({"-q", "list", "hdds"}));
  // The name is free again: the slot's next task makes its VM anew.
  ASSERT_EQ(system(("mkdir -p '" + slot + "/stale/slot'").c_str()), 0);
  EXPECT_EQ(run({"-q", "createvm", "--name", "stale_old", "--basefolder", slot + "/stale/slot", "--register"}).status, 0);
}

}  // namespace

namespace {

// A slot whose path holds a '\' (captures 7.2.22-lane/*_backslash_*, made
// by scripts/real-vbox-capture.sh): the image and the floppy keep their
// paths while the service runs; once it starts again they are looked for
// with '/' in place of each '\', inaccessible, and their own path can
// neither be opened nor closed (the file's UUID is taken) until
// modifymedium --setlocation sets it back.
TEST_F(Real7222, ASlotPathWithABackslash) {
  faults("version 7.2.22_Debianr175245\ndriver_broken\n");
  cap = slot;
  const std::string bs = slot + "/back\\slash/slot";
  ASSERT_EQ(system(("mkdir -p '" + bs + "'").c_str()), 0);
  spit(bs + "/vm_image.vdi", "");
  ASSERT_EQ(truncate((bs + "/vm_image.vdi").c_str(), 16 << 20), 0);
  spit(bs + "/vm_floppy_0.img", std::string(28672, '\0'));
  ASSERT_EQ(run({"-q", "createvm", "--name", "bs", "--basefolder", bs, "--ostype", "Linux26", "--register"}).status, 0);
  ASSERT_EQ(run({"-q", "storagectl", "bs", "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4",
                 "--hostiocache", "off"}).status, 0);
  ASSERT_EQ(run({"-q", "storagectl", "bs", "--name", "Floppy Controller", "--add", "floppy"}).status, 0);
  ASSERT_EQ(run({"-q", "storageattach", "bs", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                 "--type", "hdd", "--setuuid", "", "--medium", bs + "/vm_image.vdi"}).status, 0);
  ASSERT_EQ(run({"-q", "storageattach", "bs", "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
                 "--medium", bs + "/vm_floppy_0.img"}).status, 0);
  // The first block of a listing (the simulator's snapshots make no
  // differencing image, the capture's did).
  auto first_block = [](const std::string& text) { return text.substr(0, text.find("\n\n") + 2); };
  auto same = [&](const char* name, const Result& r, bool first_only = false) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::to_string(r.status) + "\n", lane_capture(name, "rc"));
    std::string want_out = lane_capture(name, "out"), want_err = lane_capture(name, "err");
    for (std::string* w : {&want_out, &want_err})
      for (size_t p; (p = w->find("/tmp/capture")) != std::string::npos;) w->replace(p, 12, slot);
    EXPECT_EQ(normal(first_only ? first_block(r.out) : r.out), normal(first_only ? first_block(want_out) : want_out));
    EXPECT_EQ(normal(r.err), normal(want_err));
  };
  same("list_hdds_backslash_same_service", run({"-q", "list", "hdds"}));
  faults("version 7.2.22_Debianr175245\ndriver_broken\nservice_restarted\n");
  same("list_hdds_backslash_after_restart", run({"-q", "list", "hdds"}), true);
  same("list_floppies_backslash_after_restart", run({"-q", "list", "floppies"}));
  Result info = run({"-q", "showvminfo", "bs", "--machinereadable"});
  EXPECT_NE(info.out.find("\"Hard Disk Controller-0-0\"=\"" + slot + "/back/slash/slot/vm_image.vdi\""),
            std::string::npos) << info.out;
  EXPECT_NE(info.out.find("CfgFile=\"" + slot + "/back\\\\slash/slot/bs/bs.vbox\""), std::string::npos)
      << "the VM's own path is kept";
  same("showhdinfo_backslash_after_restart", run({"-q", "showhdinfo", bs + "/vm_image.vdi"}));
  same("closemedium_backslash_after_restart", run({"-q", "closemedium", "disk", bs + "/vm_image.vdi", "--delete"}));
  EXPECT_TRUE(exists(bs + "/vm_image.vdi"));

  // Set back, the image serves again (seen on 7.2.22: "Set new location of
  // medium with UUID U finished", State created, the checkpoint's chain
  // whole).
  std::string uuid;
  for (const std::string& l : lines(run({"-q", "list", "hdds"}).out))
    if (l.compare(0, 5, "UUID:") == 0) uuid = l.substr(l.find_first_not_of(' ', 5));
  Result set = run({"-q", "modifymedium", "disk", uuid, "--setlocation", bs + "/vm_image.vdi"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Set new location of medium with UUID " + uuid + " finished\n");
  Result hdds = run({"-q", "list", "hdds"});
  EXPECT_NE(hdds.out.find("State:          created\n"), std::string::npos) << hdds.out;
  EXPECT_NE(hdds.out.find("Location:       " + bs + "/vm_image.vdi\n"), std::string::npos) << hdds.out;
  info = run({"-q", "showvminfo", "bs", "--machinereadable"});
  EXPECT_NE(info.out.find("\"Hard Disk Controller-0-0\"=\"" + slot + "/back\\\\slash/slot/vm_image.vdi\""),
            std::string::npos) << info.out;

  // A floppy carries no UUID: its own path opens as another medium, whose
  // close deletes the file and leaves the entry the service looks for.
  same("closemedium_floppy_backslash_after_restart",
       run({"-q", "closemedium", "floppy", bs + "/vm_floppy_0.img", "--delete"}));
  EXPECT_FALSE(exists(bs + "/vm_floppy_0.img"));
  same("list_floppies_backslash_after_closemedium", run({"-q", "list", "floppies"}));
}

}  // namespace

namespace {

// Four tear-downs at once in one service: now and then 7.2.22 keeps
// listing an image it has just closed and deleted (captures
// 7.2.22-lane/*four_at_once* and *leftover*, made by
// scripts/real-vbox-capture.sh); the simulator does so with the fault
// closed_still_listed. That service finds the entry neither by UUID nor by
// path; once it has started again the entry is an ordinary one of a
// missing file, closed by its UUID.
TEST_F(Real7222, AClosedImageStillListedUntilTheServiceStartsAgain) {
  faults("version 7.2.22_Debianr175245\ndriver_broken\n");
  cap = slot;
  const std::string s1 = slot + "/four/slot1";
  ASSERT_EQ(system(("mkdir -p '" + s1 + "'").c_str()), 0);
  spit(s1 + "/vm_image.vdi", "");
  ASSERT_EQ(truncate((s1 + "/vm_image.vdi").c_str(), 16 << 20), 0);
  ASSERT_EQ(run({"-q", "createvm", "--name", "four1", "--basefolder", s1, "--ostype", "Linux26", "--register"}).status,
            0);
  ASSERT_EQ(run({"-q", "storagectl", "four1", "--name", "Hard Disk Controller", "--add", "ide", "--controller",
                 "PIIX4", "--hostiocache", "off"}).status, 0);
  ASSERT_EQ(run({"-q", "storageattach", "four1", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
                 "0", "--type", "hdd", "--setuuid", "", "--medium", s1 + "/vm_image.vdi"}).status, 0);
  ASSERT_EQ(run({"-q", "storagectl", "four1", "--name", "Hard Disk Controller", "--remove"}).status, 0);
  ASSERT_EQ(run({"-q", "unregistervm", "four1", "--delete"}).status, 0);
  faults("version 7.2.22_Debianr175245\ndriver_broken\nclosed_still_listed 1\n");
  // The block of the slot's image (the capture's listing holds entries of
  // its other scenarios before it).
  auto block_of = [](const std::string& text, const std::string& location) {
    for (size_t from = 0; from < text.size();) {
      size_t to = text.find("\n\n", from);
      if (to == std::string::npos) to = text.size();
      std::string block = text.substr(from, to + 2 - from);
      if (block.find("Location:       " + location + "\n") != std::string::npos) return block;
      from = to + 2;
    }
    return std::string();
  };
  auto same = [&](const char* name, const Result& r, bool block = false) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::to_string(r.status) + "\n", lane_capture(name, "rc"));
    std::string want_out = lane_capture(name, "out"), want_err = lane_capture(name, "err");
    for (std::string* w : {&want_out, &want_err})
      for (size_t p; (p = w->find("/tmp/capture")) != std::string::npos;) w->replace(p, 12, slot);
    if (block) {
      want_out = block_of(want_out, s1 + "/vm_image.vdi");
      EXPECT_NE(want_out, "");
    }
    EXPECT_EQ(normal(block ? block_of(r.out, s1 + "/vm_image.vdi") : r.out), normal(want_out));
    EXPECT_EQ(normal(r.err), normal(want_err));
  };
  same("closemedium_delete_four_at_once", run({"-q", "closemedium", "disk", s1 + "/vm_image.vdi", "--delete"}));
  EXPECT_FALSE(exists(s1 + "/vm_image.vdi"));
  Result listed = run({"-q", "list", "hdds"});
  same("list_hdds_four_at_once_leftover", listed, true);
  std::string uuid = listed.out.substr(16, 36);
  same("closemedium_leftover_by_uuid_same_service", run({"-q", "closemedium", "disk", uuid}));
  same("closemedium_leftover_by_path_same_service", run({"-q", "closemedium", "disk", s1 + "/vm_image.vdi"}));
  faults("version 7.2.22_Debianr175245\ndriver_broken\nservice_restarted\n");
  same("list_hdds_leftover_after_restart", run({"-q", "list", "hdds"}), true);
  same("closemedium_leftover_by_uuid_after_restart", run({"-q", "closemedium", "disk", uuid}));
  EXPECT_EQ(run({"-q", "list", "hdds"}).out, "");
}

}  // namespace
