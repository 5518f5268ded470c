// The simulator's media write modes: a multi-attach base with a
// differencing image per VM, the refusals that protect a base with
// children, guest disk writes and snapshots on a differencing image, and
// read-only shared folders.
#include "vboxsim_harness.h"

using namespace vboxsim_test;

namespace {

// Checks how the simulated VBoxManage treats a disk image shared by several VMs, and folders
// shared read-only. The base image is a text file that doubles as the guest's script, so one file
// serves as the disk and decides what the guest does. Tests build their VMs with vm_on_base(),
// calling base_in_a_machine_registry() first where the base is to become multi-attach, then read
// the result back from the tool's listings, the VM's log and the files on disk. A started guest
// runs on its own, so its effects are awaited by polling before anything that depends on them.
class Media : public SimTest {
 protected:
  std::string base;

  // The parent's SetUp comes first because the base's path is built on the slot.
  void SetUp() override {
    SimTest::SetUp();
    base = slot + "/base.vdi";
    // The script logs a line, adds 5000 bytes to its disk, then sleeps so that the VM is still
    // running when a test takes a snapshot.
    spit(base, "log from the base\ndisk_write 5000\nsleep 60\n");
  }
  // A registered VM with a disk controller, its disk the base attached
  // with the given extra storageattach options.
  void vm_on_base(const std::string& name, const std::vector<std::string>& extra = {}) {
    // The helper returns void because the ASSERT macros leave a function with a plain return. They
    // end this helper alone; the calling test continues with the failure recorded.
    ASSERT_EQ(run({"-q", "createvm", "--name", name, "--basefolder", slot, "--register"}).status, 0);
    ASSERT_EQ(run({"-q", "storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"}).status, 0);
    std::vector<std::string> a = {"-q", "storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0",
                                  "--device", "0", "--type", "hdd"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), {"--medium", base});
    Result r = run(a);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The base in a machine's media registry, attached to no VM: attached
  // once, as an ordinary disk, to VM "holder", then detached (only such a
  // medium can become multi-attach).
  void base_in_a_machine_registry() {
    vm_on_base("holder");
    // The medium "none" empties the port but leaves the base registered, which is the state the
    // multi-attach type asks for.
    ASSERT_EQ(run({"-q", "storageattach", "holder", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
                   "0", "--medium", "none"}).status, 0);
  }
  // The key, quotes included, is controller name, port and device. The value is the path of the
  // image in use: the differencing image for a VM on a multi-attach base, or "none" for an empty
  // port.
  std::string disk_of(const std::string& vm) { return info(vm, "\"Hard Disk Controller-0-0\""); }
  std::string medium(const std::string& path) { return run({"-q", "showmediuminfo", "disk", path}).out; }
  // Labels must be passed with their padding to 16 characters, since the value is cut at that
  // fixed offset: in "Type:           multiattach" it starts at 16 and runs to the line's end. The
  // padding also keeps "UUID:           " from matching inside "Parent UUID:    ", which has only
  // four spaces. A missing label gives an empty string.
  std::string field(const std::string& text, const std::string& label) {
    size_t p = text.find(label);
    if (p == std::string::npos) return "";
    size_t e = text.find('\n', p);
    return text.substr(p + 16, e - p - 16);
  }
  // Returns once startvm does, which says nothing about how far the guest's script has come;
  // log_has() waits for that.
  void start(const std::string& vm) {
    Result r = run({"-q", "startvm", vm, "--type", "headless"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The log is read afresh on each try, as the guest may still be adding to it.
  bool log_has(const std::string& vm, const std::string& text) {
    return eventually([&] { return slurp(slot + "/" + vm + "/Logs/VBox.log").find(text) != std::string::npos; });
  }
  // A file that can't be examined gives -1, which no existing file has as its size.
  off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
};

TEST_F(Media, EachVmOnAMultiAttachBaseGetsADifferencingImageInItsFolder) {
  // One VM through modifymedium, the other with the type on the attachment.
  base_in_a_machine_registry();
  // One command sets both type and description; both are read back further down.
  ASSERT_EQ(run({"-q", "modifymedium", "disk", base, "--type", "multiattach", "--description", "stamp"}).status, 0);
  // No type is given here because the base already is multi-attach, and attaching it is enough to
  // get a differencing image.
  vm_on_base("a");
  vm_on_base("b", {"--mtype", "multiattach"});
  std::string da = disk_of("a"), db = disk_of("b");
  // The 14 characters after the slot are "/a/Snapshots/{", so the count holds for VM names of one
  // letter. The rest of the file name varies and is not compared.
  EXPECT_EQ(da.compare(0, slot.size() + 14, slot + "/a/Snapshots/{"), 0) << da;
  EXPECT_EQ(db.compare(0, slot.size() + 14, slot + "/b/Snapshots/{"), 0) << db;
  EXPECT_TRUE(exists(da));
  EXPECT_TRUE(exists(db));

  std::string b = medium(base);
  std::string base_uuid = field(b, "UUID:           ");
  EXPECT_EQ(field(b, "Type:           "), "multiattach");
  EXPECT_EQ(field(b, "Description:    "), "stamp");
  // The VMs hold their differencing images, not the base, so the base lists children but no users.
  EXPECT_EQ(b.find("In use by VMs:"), std::string::npos) << b;
  std::string children = b.substr(b.find("Child UUIDs:    "));
  EXPECT_NE(children.find(field(medium(da), "UUID:           ")), std::string::npos) << b;
  // The second child stands on a line of its own, indented by 16 spaces, which also fixes the
  // order: a's image before b's.
  EXPECT_NE(children.find("\n                " + field(medium(db), "UUID:           ")), std::string::npos) << b;

  std::string d = medium(da);
  EXPECT_EQ(field(d, "Parent UUID:    "), base_uuid);
  EXPECT_EQ(field(d, "Type:           "), "normal (differencing)");
  EXPECT_EQ(field(d, "Auto-Reset:     "), "off");
  EXPECT_NE(d.find("In use by VMs:  a (UUID: "), std::string::npos) << d;
}

TEST_F(Media, OnlyAMediumInAMachinesRegistryBecomesMultiAttach) {
  // Never attached: refused both ways, with the same code as a session lock.
  Result type = run({"-q", "modifymedium", "disk", base, "--type", "multiattach"});
  EXPECT_EQ(type.status, 1);
  EXPECT_NE(type.err.find("the media type 'MultiAttach' can only be used on media registered with a machine"),
            std::string::npos) << type.err;
  EXPECT_NE(type.err.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos) << type.err;
  ASSERT_EQ(run({"-q", "createvm", "--name", "a", "--basefolder", slot, "--register"}).status, 0);
  ASSERT_EQ(run({"-q", "storagectl", "a", "--name", "Hard Disk Controller", "--add", "ide"}).status, 0);
  Result attach = run({"-q", "storageattach", "a", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
                       "0", "--type", "hdd", "--mtype", "multiattach", "--medium", base});
  EXPECT_EQ(attach.status, 1);
  EXPECT_NE(attach.err.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos) << attach.err;
  // The last 49 characters are exactly this line, 19 for "VBoxManage: error: ", 29 for the message
  // and one line break, so it must end the output.
  EXPECT_EQ(attach.err.substr(attach.err.size() - 49), "VBoxManage: error: Failed to set the medium type\n") << attach.err;
  // The refused type stops the whole attachment; the port stays empty.
  EXPECT_EQ(disk_of("a"), "none");
  // A type refused does not stop a description given with it, which then
  // decides the exit status.
  Result both = run({"-q", "modifymedium", "disk", base, "--type", "multiattach", "--description", "d"});
  EXPECT_EQ(both.status, 0);
  EXPECT_NE(both.err.find("0x80bb0007"), std::string::npos) << both.err;
  EXPECT_EQ(both.out, "Medium description has been changed.\n");

  // Attached while a VM holds it: refused; once detached, it can.
  ASSERT_EQ(run({"-q", "storageattach", "a", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                 "--type", "hdd", "--medium", base}).status, 0);
  // The base is registered by now, so the reason for the refusal has changed: a VM holds it
  // directly. The wording keeps its plural even for one VM.
  Result held = run({"-q", "modifymedium", "disk", base, "--type", "multiattach"});
  EXPECT_NE(held.err.find("because it is attached to 1 virtual machines"), std::string::npos) << held.err;
  ASSERT_EQ(run({"-q", "storageattach", "a", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                 "--medium", "none"}).status, 0);
  EXPECT_EQ(run({"-q", "modifymedium", "disk", base, "--type", "multiattach"}).status, 0);
  // Attached again, even without --mtype, it gives the VM a differencing image.
  ASSERT_EQ(run({"-q", "storageattach", "a", "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                 "--type", "hdd", "--medium", base}).status, 0);
  EXPECT_EQ(disk_of("a").compare(0, slot.size() + 14, slot + "/a/Snapshots/{"), 0) << disk_of("a");
}

TEST_F(Media, ABaseWithChildrenIsNeitherClosedNorRetyped) {
  base_in_a_machine_registry();
  vm_on_base("a", {"--mtype", "multiattach"});
  std::string diff = disk_of("a");
  // Even with --delete the refusal comes before anything is removed, so the file must still be
  // there.
  Result del = run({"-q", "closemedium", "disk", base, "--delete"});
  EXPECT_EQ(del.status, 1);
  EXPECT_NE(del.err.find("Cannot close medium '" + base + "' because it has 1 child media"), std::string::npos) << del.err;
  EXPECT_NE(del.err.find("VBOX_E_OBJECT_IN_USE (0x80bb000c)"), std::string::npos) << del.err;
  EXPECT_TRUE(exists(base));

  Result retype = run({"-q", "modifymedium", "disk", base, "--type", "normal"});
  EXPECT_EQ(retype.status, 1);
  EXPECT_NE(retype.err.find("Cannot change type for medium '" + base + "' since it has 1 child media"), std::string::npos);
  // The type it already has: nothing to change, so another user may set it again.
  EXPECT_EQ(run({"-q", "modifymedium", "disk", base, "--type", "multiattach"}).status, 0);
  // The word "disk" is left out here and the path is still understood: the status is 1, a refusal,
  // and not the 2 of a wrong command line.
  Result child = run({"-q", "modifymedium", diff, "--type", "multiattach"});
  EXPECT_EQ(child.status, 1);
  EXPECT_NE(child.err.find("because it is a differencing medium"), std::string::npos) << child.err;
  EXPECT_NE(child.err.find("VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)"), std::string::npos) << child.err;

  // Detached and deleted, the child no longer holds the base.
  ASSERT_EQ(run({"-q", "storagectl", "a", "--name", "Hard Disk Controller", "--remove"}).status, 0);
  ASSERT_EQ(run({"-q", "closemedium", "disk", diff, "--delete"}).status, 0);
  EXPECT_FALSE(exists(diff));
  EXPECT_EQ(run({"-q", "closemedium", "disk", base}).status, 0);
  EXPECT_TRUE(exists(base));
  // Closing without --delete forgot the medium but kept its file. Looked at anew it is "normal
  // (base)", so the multi-attach type belonged to the registration and not to the image.
  EXPECT_EQ(field(medium(base), "Type:           "), "normal (base)");
}

TEST_F(Media, UnregisterDeleteRemovesTheDifferencingImageNeverTheBase) {
  base_in_a_machine_registry();
  vm_on_base("a", {"--mtype", "multiattach"});
  std::string diff = disk_of("a");
  ASSERT_EQ(run({"-q", "unregistervm", "a", "--delete"}).status, 0);
  EXPECT_FALSE(exists(diff));
  // The whole content is compared, so a base that was merely changed would fail too.
  EXPECT_EQ(slurp(base), "log from the base\ndisk_write 5000\nsleep 60\n");
  EXPECT_EQ(medium(base).find("Child UUIDs:"), std::string::npos);
}

TEST_F(Media, ModifymediumErrors) {
  Result missing = run({"-q", "modifymedium", "disk", slot + "/none.vdi", "--type", "multiattach"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("VERR_FILE_NOT_FOUND"), std::string::npos);
  // Status 2 marks a wrong command line, in contrast to 1 for a command that was understood and
  // refused.
  EXPECT_EQ(run({"-q", "modifymedium", "disk", base, "--type", "sideways"}).status, 2);
  // Neither VM "x" nor controller "c" exists, yet the status is 2: the type word is checked before
  // they are looked up.
  EXPECT_EQ(run({"-q", "storageattach", "x", "--storagectl", "c", "--mtype", "sideways", "--medium", base}).status, 2);
  // The base was never attached, so its type would be refused in any case; the message checked
  // below shows that the mismatch is reported ahead of that rule.
  faults("uuid_mismatch " + base + "\n");
  Result mismatch = run({"-q", "modifymedium", "disk", base, "--type", "multiattach"});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.err.find("does not match the value {"), std::string::npos) << mismatch.err;
}

TEST_F(Media, GuestWritesGoToTheDifferencingImageAndASnapshotRestoresThem) {
  base_in_a_machine_registry();
  vm_on_base("a", {"--mtype", "multiattach"});
  std::string diff = disk_of("a");
  // Measured before the start, because a new differencing image need not be empty; later sizes are
  // compared relative to this one.
  off_t fresh = size_of(diff);
  start("a");
  ASSERT_TRUE(log_has("a", "Guest Log: from the base"));  // read through to the base
  // The snapshot must not be taken before these bytes have arrived, or restoring it would not
  // bring them back.
  ASSERT_TRUE(eventually([&] { return size_of(diff) == fresh + 5000; }));
  EXPECT_EQ(slurp(base), "log from the base\ndisk_write 5000\nsleep 60\n");

  ASSERT_EQ(run({"-q", "snapshot", "a", "take", "korva_1"}).status, 0);
  // Three bytes are appended straight to the image, making it fresh + 5003; the file is closed so
  // that they are on it before the restore.
  FILE* f = fopen(diff.c_str(), "ab");  // a later write of the guest
  ASSERT_NE(f, nullptr);
  fputs("\n\n\n", f);
  fclose(f);
  ASSERT_EQ(run({"-q", "controlvm", "a", "poweroff"}).status, 0);
  ASSERT_EQ(run({"-q", "snapshot", "a", "restorecurrent"}).status, 0);
  // The restore drops the three later bytes and keeps the guest's 5000.
  EXPECT_EQ(size_of(diff), fresh + 5000);
}

TEST_F(Media, AReadOnlySharedFolderIsReadButNeverWritten) {
  std::string project = slot + "/project";
  mkdir(project.c_str(), 0755);
  spit(project + "/input.txt", "input\n");
  // This script replaces the one from SetUp before any VM uses it. Names with "project:" go to
  // that share, while plain ones such as copied.txt land in "shared". The last line logs "end",
  // which shows that the two refused writes do not stop the script.
  spit(base, "copy project:input.txt copied.txt\nwrite project:input.txt changed\ncopy copied.txt project:new.txt\n"
             "log end\n");
  vm_on_base("a");
  ASSERT_EQ(run({"-q", "sharedfolder", "add", "a", "--name", "shared", "--hostpath", slot + "/shared"}).status, 0);
  ASSERT_EQ(run({"-q", "sharedfolder", "add", "a", "--name", "project", "--hostpath", project, "--readonly"}).status, 0);
  start("a");
  // Waiting for the script's last line means that both refused writes have been tried before the
  // files are checked.
  ASSERT_TRUE(log_has("a", "Guest Log: end"));
  EXPECT_EQ(slurp(slot + "/shared/copied.txt"), "input\n");
  EXPECT_EQ(slurp(project + "/input.txt"), "input\n");
  EXPECT_FALSE(exists(project + "/new.txt"));
  std::string log = slurp(slot + "/a/Logs/VBox.log");
  EXPECT_NE(log.find("vboxsim: cannot write 'project:input.txt' (read-only file system)"), std::string::npos) << log;
  EXPECT_NE(log.find("vboxsim: cannot write 'project:new.txt' (read-only file system)"), std::string::npos) << log;
}

}  // namespace
