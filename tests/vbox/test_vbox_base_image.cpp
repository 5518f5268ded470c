// The shared base image against the VBoxManage simulator: its registration
// as a multi-attach medium in each state another task may have left it in,
// the attachment, and the tear-down that deletes only the VM's own
// differencing image. Also the parsers of the outputs involved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "status_text.h"
#include "util.h"
#include "vm/outputs.h"
#include "vbox_test_env.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// showhdinfo of a real 5.2 installation (reference/real-outputs).
const char* const kRealShowHdInfo =
    "UUID:           acbb4ffc-0580-40d6-8627-3ed24cd0beff\n"
    "Parent UUID:    base\n"
    "State:          created\n"
    "Type:           normal (base)\n"
    "Location:       /Users/lvkai/VirtualBox VMs/dev_default_1531796361866_92956/centos-vm-disk1.vmdk\n"
    "Storage format: VMDK\n"
    "Format variant: dynamic default\n"
    "Capacity:       10000 MBytes\n"
    "Size on disk:   9634 MBytes\n"
    "Encryption:     disabled\n"
    "In use by VMs:  dev_default_1531796361866_92956 (UUID: a153957c-e43f-4dd2-8512-f51d42dee3d3)\n";

// The UUID-mismatch error of a real 5.2 installation.
const char* const kRealMismatch =
    "VBoxManage: error: UUID {d85060ec-a1e3-4f74-8fbb-af6e5eb7f25f} of the medium "
    "'/home/minikubeci/.minikube/machines/minikube/disk.vmdk' does not match the value "
    "{1f88b07b-d3d5-4eb5-b591-9cd530f73e93} stored in the media registry "
    "('/home/minikubeci/.config/VirtualBox/VirtualBox.xml')\n"
    "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MediumWrap, interface IMedium\n";

// The parser keeps values as VirtualBox prints them: a base medium has the literal word "base" as
// its parent, the type keeps its "(base)" suffix, and a user stays one string with the VM's name
// and UUID together. Keys absent from the output, here the description and the child UUIDs, leave
// their fields empty.
TEST(VboxMediumParsers, RealShowHdInfo) {
    VBOX_MEDIUM_INFO info;
    vbox_parse_medium_info(kRealShowHdInfo, info);
    EXPECT_EQ(info.uuid, "acbb4ffc-0580-40d6-8627-3ed24cd0beff");
    EXPECT_EQ(info.parent_uuid, "base");
    EXPECT_EQ(info.type, "normal (base)");
    EXPECT_EQ(info.description, "");
    EXPECT_TRUE(info.children.empty());
    EXPECT_THAT(info.users, ElementsAre("dev_default_1531796361866_92956 (UUID: a153957c-e43f-4dd2-8512-f51d42dee3d3)"));
}

// The second child stands on a line of its own with no key, only 16 spaces of indentation. It has
// to be added to the list begun by "Child UUIDs:"; a parser that looked only at keyed lines would
// report one child instead of two.
TEST(VboxMediumParsers, MultiAttachBaseWithChildrenAndDescription) {
    VBOX_MEDIUM_INFO info;
    vbox_parse_medium_info("UUID:           11111111-1111-1111-1111-111111111111\n"
                           "Parent UUID:    base\n"
                           "Type:           multiattach\n"
                           "Description:    larkspindle base image: size 5, modified 7\n"
                           "Child UUIDs:    22222222-2222-2222-2222-222222222222\n"
                           "                33333333-3333-3333-3333-333333333333\n",
                           info);
    EXPECT_EQ(info.type, "multiattach");
    EXPECT_EQ(info.description, "larkspindle base image: size 5, modified 7");
    EXPECT_THAT(info.children, ElementsAre("22222222-2222-2222-2222-222222222222",
                                           "33333333-3333-3333-3333-333333333333"));
    EXPECT_TRUE(info.users.empty());
}

// The message holds two UUIDs. The result must be the second, the one stored in the media
// registry, and not the first, which the file itself carries. Text that merely contains a UUID,
// such as the showhdinfo output, gives an empty string.
TEST(VboxMediumParsers, RegisteredUuidOfAMismatch) {
    EXPECT_EQ(vbox_parse_registered_uuid(kRealMismatch), "1f88b07b-d3d5-4eb5-b591-9cd530f73e93");
    EXPECT_EQ(vbox_parse_registered_uuid(kRealShowHdInfo), "");
}

// The key looked up is the controller's name followed by "-0-0". The ImageUUID line shares the
// controller's name and the floppy line shares the port suffix, so either would be picked up by a
// looser match. "none" and a missing line both come back as an empty string, so callers have one
// test for "nothing attached".
TEST(VboxMediumParsers, AttachedMediumOfTheFirstPort) {
    std::string out = "storagecontrollername0=\"Hard Disk Controller\"\n"
                      "\"Hard Disk Controller-0-0\"=\"/s/vm/Snapshots/{ab}.vdi\"\n"
                      "\"Hard Disk Controller-ImageUUID-0-0\"=\"ab\"\n"
                      "\"Floppy Controller-0-0\"=\"/s/floppy.img\"\n";
    EXPECT_EQ(vbox_parse_attached_medium(out, "Hard Disk Controller"), "/s/vm/Snapshots/{ab}.vdi");
    EXPECT_EQ(vbox_parse_attached_medium("\"Hard Disk Controller-0-0\"=\"none\"\n", "Hard Disk Controller"), "");
    EXPECT_EQ(vbox_parse_attached_medium("", "Hard Disk Controller"), "");
}

TEST(VboxMediumParsers, StampFollowsSizeAndModificationTime) {
    char tmpl[] = "/tmp/larkspindle_stamp_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    std::string a, b, c;
    // This first call covers the form without the optional third argument; its stamp is not
    // compared with the later ones.
    ASSERT_TRUE(vbox_base_image_stamp(tmpl, a));
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    // Setting the times fixes the modification time at 1000, but the kernel sets the change time
    // itself on this call. That is why the expected text takes inode and change time from stat(),
    // while size and modification time can be written out as 3 and 1000.
    ASSERT_EQ(utimensat(AT_FDCWD, tmpl, times, 0), 0);
    std::string old_form;
    ASSERT_TRUE(vbox_base_image_stamp(tmpl, b, &old_form));
    struct stat st;
    ASSERT_EQ(stat(tmpl, &st), 0);
    EXPECT_EQ(old_form, "larkspindle base image: size 3, modified 1000");
    EXPECT_EQ(b, old_form + ", inode " + std::to_string((unsigned long long)st.st_ino) + ", changed " +
                     std::to_string((long long)st.st_ctime));
    ASSERT_EQ(truncate(tmpl, 4), 0);
    // Truncating moved the modification time, so it is put back to 1000. The stamps must then
    // differ although that time is equal: the size alone went from 3 to 4.
    ASSERT_EQ(utimensat(AT_FDCWD, tmpl, times, 0), 0);
    ASSERT_TRUE(vbox_base_image_stamp(tmpl, c));
    EXPECT_NE(b, c);
    unlink(tmpl);
    // With the file gone there is nothing to stamp, and the function says so by returning false.
    EXPECT_FALSE(vbox_base_image_stamp(tmpl, c));
}

// Fixture in which sim() plays the other tasks and the hypervisor's user, while replay_lines()
// holds the commands issued by the VM object under test. The tests depend on this separation:
// several set up the base with a modifymedium through sim() and then expect no such command, or
// exactly one, in the replay.
class VboxBaseImage : public VboxBaseImageTest {
protected:
    // Computed from the file at each call, not remembered. The stamp includes the change time, so
    // an expectation built with it holds only while nothing touches the base between the command
    // under test and the comparison.
    std::string stamp() {
        std::string s;
        vbox_base_image_stamp(base, s);
        return s;
    }
    // The base in a machine's media registry and multi-attach, as the
    // first task leaves it (attached once to VM "holder", detached, then
    // retyped), with the given description.
    void make_multiattach(const std::string& description) {
        sim("createvm --name holder --basefolder '" + root + "' --register");
        sim("storagectl holder --name 'Hard Disk Controller' --add ide");
        sim("storageattach holder --storagectl 'Hard Disk Controller' --port 0 --device 0 --type hdd --medium '" +
            base + "'");
        // Detaching leaves the base in the registry but free of any VM, which the retyping needs:
        // the type of a medium cannot be changed while a machine has it attached as an ordinary
        // disk.
        sim("storageattach holder --storagectl 'Hard Disk Controller' --port 0 --device 0 --medium none");
        // An empty description omits the option altogether, which gives a base that is
        // multi-attach but carries no stamp.
        sim("modifymedium disk '" + base + "' --type multiattach" +
            (description.empty() ? "" : " --description '" + description + "'"));
    }
    // Another task's VM holding a differencing image of the base (making
    // the base multi-attach first when no one has).
    void other_task_attaches() {
        // Looking first lets a test call make_multiattach() with a stamp of its own and then this
        // helper, without a second VM named "holder" being created. A base that is not registered
        // at all lacks the line too and so is set up here as well.
        if (sim("showmediuminfo disk '" + base + "'").find("Type:           multiattach\n") == std::string::npos) {
            make_multiattach("");
        }
        sim("createvm --name other --basefolder '" + root + "' --register");
        sim("storagectl other --name 'Hard Disk Controller' --add ide");
        // Attaching with the multi-attach type makes the hypervisor create a differencing image,
        // so from here on the base has a child that depends on its contents.
        sim("storageattach other --storagectl 'Hard Disk Controller' --port 0 --device 0 --type hdd "
            "--mtype multiattach --medium '" + base + "'");
    }
    // The commands that attach the base to the job's VM, in order.
    std::vector<std::string> base_attach_calls() {
        std::vector<std::string> r;
        // Every modifymedium is taken, but a storageattach only when it names the hard disk
        // controller, so that media on other controllers do not disturb the exact sequences
        // compared in the tests.
        for (const std::string& l : replay_lines()) {
            if (l.find(" modifymedium ") != std::string::npos ||
                (l.find(" storageattach ") != std::string::npos && l.find("Hard Disk Controller") != std::string::npos)) {
                r.push_back(l);
            }
        }
        return r;
    }
    // Runs the VM with its messages captured, and hands them over when a log is wanted. GoogleTest
    // allows one stderr capture at a time, so this helper, like clean_up() and prepare(), must not
    // be called between a test's own CaptureStderr() and GetCapturedStderr().
    int run_vm(std::string* log = nullptr) {
        testing::internal::CaptureStderr();
        int rc = vm.run(false);
        std::string err = testing::internal::GetCapturedStderr();
        if (log) *log = err;
        return rc;
    }
    // Tears down after a successful run_vm(). The poll comes before the cleanup, and the messages
    // of the cleanup are dropped; tests that check the tear-down itself make these calls on their
    // own.
    void clean_up() {
        vm.poll(false);
        testing::internal::CaptureStderr();
        vm.cleanup();
        testing::internal::GetCapturedStderr();
    }
    // Runs only the step that examines the base, without creating a VM. Its outcome is the return
    // code together with vm.base_image_multiattach: true means the base can be attached as
    // multi-attach at once, false with a zero code means that the VM's creation still has to make
    // it so.
    int prepare(std::string* log = nullptr) {
        testing::internal::CaptureStderr();
        int rc = vm.prepare_base_image();
        std::string err = testing::internal::GetCapturedStderr();
        if (log) *log = err;
        return rc;
    }
    // Collects closemedium as well as modifymedium, that is, the commands that change or drop a
    // registration. An empty result therefore also proves that nothing was closed.
    std::vector<std::string> modifymedium_calls() {
        std::vector<std::string> r;
        for (const std::string& l : replay_lines())
            if (l.find(" modifymedium ") != std::string::npos || l.find(" closemedium ") != std::string::npos) r.push_back(l);
        return r;
    }
};

TEST_F(VboxBaseImage, UnregisteredBaseIsMadeMultiAttachThroughTheFirstVm) {
    ASSERT_EQ(prepare(), 0);
    EXPECT_TRUE(modifymedium_calls().empty()) << "it cannot be retyped before a VM registers it";
    EXPECT_FALSE(vm.base_image_multiattach);
    ASSERT_EQ(run_vm(), 0);
    // The version table's sequence: attached as an ordinary disk (which
    // puts it in the VM's media registry), detached, retyped with the
    // stamp of its file, attached as a multi-attach medium.
    const std::string t = "VBoxManage -q storageattach \"" + vm.vm_name +
                          "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 ";
    // ElementsAre fixes the order and the number of commands, so an extra attachment or a second
    // retyping fails too. The blank at the end of each expected string is part of the recorded
    // command line.
    EXPECT_THAT(base_attach_calls(),
                ElementsAre(t + "--type hdd --medium \"" + base + "\" ", t + "--medium \"none\" ",
                            "VBoxManage -q modifymedium disk \"" + base + "\" --type multiattach --description \"" +
                                stamp() + "\" ",
                            t + "--type hdd --mtype multiattach --medium \"" + base + "\" "));
    std::string info = sim("showmediuminfo disk '" + base + "'");
    EXPECT_THAT(info, HasSubstr("Type:           multiattach\n"));
    EXPECT_THAT(info, HasSubstr("Description:    " + stamp() + "\n"));
    EXPECT_THAT(info, HasSubstr("Child UUIDs:    "));
    EXPECT_FALSE(vm.differencing_image_path().empty());
    clean_up();
}

TEST_F(VboxBaseImage, ASessionLockOfAnotherTaskOnlyDelaysTheRegistration) {
    // The fault refuses the first two modifymedium commands and lets later ones through, hence 2 +
    // 1 = 3 calls below. The base must still end up multi-attach, so the refusals have to be
    // retried and not reported as a failure.
    add_fault("fail 2 0x80BB0007 modifymedium");
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(run_vm(), 0);
    EXPECT_EQ(modifymedium_calls().size(), 3u);  // two refused, then done
    EXPECT_THAT(sim("showmediuminfo disk '" + base + "'"), HasSubstr("Type:           multiattach\n"));
    clean_up();
}

TEST_F(VboxBaseImage, BaseRegisteredAndInUseByAnotherTaskIsUsedAsItIs) {
    // The description equals the file's present stamp, so there is no reason to retype the base,
    // describe it again or close it.
    make_multiattach(stamp());
    other_task_attaches();
    size_t before = replay_lines().size();
    ASSERT_EQ(prepare(), 0);
    EXPECT_TRUE(vm.base_image_multiattach);
    ASSERT_EQ(run_vm(), 0);
    std::vector<std::string> calls = base_attach_calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "VBoxManage -q storageattach \"" + vm.vm_name +
                                "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd --mtype "
                                "multiattach --medium \"" + base + "\" ");
    std::vector<std::string> lines = replay_lines();
    int ours = 0;
    // Counts, from the mark on, the commands that modify a medium or attach the base. Each
    // comparison adds 0 or 1, so a total of 1 leaves room for the multi-attach attachment checked
    // above and nothing else.
    for (size_t i = before; i < lines.size(); i++) ours += lines[i].find(" modifymedium ") != std::string::npos ||
                                                            lines[i].find("--medium \"" + base + "\"") != std::string::npos;
    EXPECT_EQ(ours, 1) << "one attachment, no retyping";
    clean_up();
}

TEST_F(VboxBaseImage, BaseMadeMultiAttachByAnotherWithoutAStampGetsOne) {
    // No one has prepared the base, so the helper makes it multi-attach with an empty description
    // and then gives it a child.
    other_task_attaches();
    ASSERT_EQ(prepare(), 0);
    std::vector<std::string> calls = modifymedium_calls();
    ASSERT_FALSE(calls.empty());
    // Only the description is set: the type is right already, so the command has no --type. A
    // child does not stand in the way of adding a stamp where there was none.
    EXPECT_EQ(calls.back(), "VBoxManage -q modifymedium disk \"" + base + "\" --description \"" + stamp() + "\" ");
    EXPECT_TRUE(vm.base_image_multiattach);
}

TEST_F(VboxBaseImage, ChangedBaseWithoutChildrenIsRegisteredAgain) {
    // The base of these tests holds 28 bytes ("log from the base\n" is 18, "sleep 600\n" is 10),
    // so a stamp of size 1 matches neither the present form nor the earlier one.
    make_multiattach("larkspindle base image: size 1, modified 2");
    size_t before = modifymedium_calls().size();
    std::string log;
    ASSERT_EQ(prepare(&log), 0);
    std::vector<std::string> calls = modifymedium_calls();
    ASSERT_EQ(calls.size(), before + 1) << log;
    // Closed without --delete: the registration goes, the image file stays. This is possible
    // because no differencing image refers to the base.
    EXPECT_EQ(calls.back(), "VBoxManage -q closemedium disk \"" + base + "\" ");
    EXPECT_THAT(log, HasSubstr("changed since it was registered"));
    EXPECT_FALSE(vm.base_image_multiattach) << "made multi-attach anew by the VM's creation";
}

// Registrations left by a version whose stamp held size and modification
// time only: matching ones are kept, and brought up to date where no
// differencing image depends on them.
TEST_F(VboxBaseImage, StampOfAnEarlierVersionThatMatchesIsKept) {
    std::string stamp_now, old_form;
    ASSERT_TRUE(vbox_base_image_stamp(base, stamp_now, &old_form));
    // The earlier form still agrees with the file's size and modification time, so the
    // registration counts as valid. The base has no children at this point, and the one command
    // expected replaces the description with the full stamp.
    make_multiattach(old_form);
    std::string log;
    ASSERT_EQ(prepare(&log), 0);
    EXPECT_TRUE(vm.base_image_multiattach);
    EXPECT_THAT(log, HasSubstr("carries the stamp of an earlier version"));
    EXPECT_THAT(modifymedium_calls(),
                ElementsAre("VBoxManage -q modifymedium disk \"" + base + "\" --description \"" + stamp() + "\" "));

    // The earlier stamp is put back for the second half, this time with a child depending on the
    // base. The base is accepted again, but its description is now left alone.
    sim("modifymedium disk '" + base + "' --description '" + old_form + "'");
    other_task_attaches();
    size_t before = modifymedium_calls().size();
    ASSERT_EQ(prepare(&log), 0);
    EXPECT_EQ(modifymedium_calls().size(), before);
    // The line break after the stamp matters. The present form begins with the whole of the
    // earlier one and goes on with ", inode ...", so without the break an updated description
    // would pass as well.
    EXPECT_THAT(sim("showmediuminfo disk '" + base + "'"), HasSubstr("Description:    " + old_form + "\n"));
}

// The counterpart of the changed base without children. A differencing image holds only the blocks
// that differ from its base, so the other task's image is tied to the registered contents, and the
// base can neither be registered anew nor be given to this VM. The refusal must leave the
// registration and the child as they were.
TEST_F(VboxBaseImage, ChangedBaseWithChildrenIsRefused) {
    make_multiattach("larkspindle base image: size 1, modified 2");
    other_task_attaches();
    std::string log;
    EXPECT_EQ(prepare(&log), ERR_BASE_IMAGE_UNUSABLE);
    EXPECT_THAT(log, HasSubstr("changed since it was registered"));
    EXPECT_THAT(log, HasSubstr("it is not attached"));
    EXPECT_TRUE(modifymedium_calls().empty());
    EXPECT_THAT(sim("showmediuminfo disk '" + base + "'"), HasSubstr("Child UUIDs:"));
}

TEST_F(VboxBaseImage, FileNotMatchingItsRegistrationWithChildrenIsRefused) {
    make_multiattach(stamp());
    other_task_attaches();
    // The stamp matches here, so the refusal can come only from the simulated UUID mismatch.
    add_fault("uuid_mismatch " + base);
    std::string log;
    EXPECT_EQ(prepare(&log), ERR_BASE_IMAGE_UNUSABLE);
    EXPECT_THAT(log, HasSubstr("does not match its registration"));
}

// The other VM keeps the base attached as an ordinary disk and no one retypes it, so the state
// does not pass and preparation ends with an error. The next test begins in the same state, but
// there the other task finishes its work.
TEST_F(VboxBaseImage, BaseUsedAsAnOrdinaryDiskElsewhereIsRefused) {
    sim("createvm --name other --basefolder '" + root + "' --register");
    sim("storagectl other --name 'Hard Disk Controller' --add ide");
    sim("storageattach other --storagectl 'Hard Disk Controller' --port 0 --device 0 --type hdd --medium '" + base + "'");
    std::string log;
    EXPECT_EQ(prepare(&log), ERR_BASE_IMAGE_UNUSABLE);
    EXPECT_THAT(log, HasSubstr("in use as a 'normal (base)' medium"));
}

TEST_F(VboxBaseImage, AnotherTaskMakingItMultiAttachIsWaitedFor) {
    // The other task holds it as an ordinary disk for a moment, between
    // its first attachment and the retyping.
    sim("createvm --name other --basefolder '" + root + "' --register");
    sim("storagectl other --name 'Hard Disk Controller' --add ide");
    sim("storageattach other --storagectl 'Hard Disk Controller' --port 0 --device 0 --type hdd --medium '" + base + "'");
    // The thread completes the other task's sequence while prepare() is already running: detach,
    // retype with the stamp, attach again as multi-attach.
    std::thread other([this] {
        korva_real_sleep(0.3);
        sim("storageattach other --storagectl 'Hard Disk Controller' --port 0 --device 0 --medium none");
        sim("modifymedium disk '" + base + "' --type multiattach --description '" + stamp() + "'");
        sim("storageattach other --storagectl 'Hard Disk Controller' --port 0 --device 0 --type hdd "
            "--mtype multiattach --medium '" + base + "'");
    });
    std::string log;
    int rc = prepare(&log);
    // Joined before any ASSERT, because a failed ASSERT returns from the test at once, and
    // destroying a thread that is still joinable ends the whole program.
    other.join();
    ASSERT_EQ(rc, 0) << log;
    EXPECT_THAT(log, Not(HasSubstr("cannot be shared")));
    // Whether it looked just before or after the retyping, the VM gets a
    // differencing image of its own beside the other task's.
    ASSERT_EQ(run_vm(&log), 0) << log;
    std::string info = sim("showmediuminfo disk '" + base + "'");
    EXPECT_THAT(info, HasSubstr("Type:           multiattach\n"));
    EXPECT_THAT(info, HasSubstr("Child UUIDs:    "));
    // A line that starts with 16 spaces is the continuation of the child list, so its presence
    // shows a second child.
    EXPECT_THAT(info, HasSubstr("\n                ")) << "two children: " << info;
    clean_up();
}

TEST_F(VboxBaseImage, AVmWhoseCreationStoppedWithTheBaseAttachedDirectlyIsMadeAnew) {
    // Killed between the first attachment and the retyping: the VM holds
    // the base itself, and started so it would write into it.
    sim("createvm --name " + vm.vm_name + " --basefolder '" + slot + "' --register");
    sim("storagectl " + vm.vm_name + " --name 'Hard Disk Controller' --add ide");
    sim("storageattach " + vm.vm_name + " --storagectl 'Hard Disk Controller' --port 0 --device 0 --type hdd --medium '" +
        base + "'");
    std::string log;
    ASSERT_EQ(run_vm(&log), 0) << log;
    EXPECT_THAT(log, HasSubstr("has the base image attached directly"));
    std::string diff = vm.differencing_image_path();
    // The 12 is the length of what stands around the VM's name: one slash before it and the 11
    // characters of "/Snapshots/" after it. The comparison thus covers the whole expected prefix
    // and leaves the file's own name open.
    EXPECT_EQ(diff.compare(0, slot.size() + vm.vm_name.size() + 12, slot + "/" + vm.vm_name + "/Snapshots/"), 0)
        << diff;
    EXPECT_THAT(sim("showmediuminfo disk '" + base + "'"), HasSubstr("Type:           multiattach\n"));
    clean_up();
    // The contents are unchanged, so neither the leftover VM nor the new one wrote into the shared
    // base.
    EXPECT_EQ(read_file(base), "log from the base\nsleep 600\n");
}

TEST_F(VboxBaseImage, MissingBaseFails) {
    // A missing file has an error code of its own, distinct from the one for a base that exists
    // but cannot be shared.
    unlink(base.c_str());
    EXPECT_EQ(prepare(), ERR_FOPEN);
}

TEST_F(VboxBaseImage, CreationAttachesTheBaseAndTearDownDeletesOnlyTheDifferencingImage) {
    vm.share_project_directory = true;
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.run(false), 0);
    // Taken while the VM still exists; after the tear-down the path is needed to check which file
    // was closed and deleted.
    std::string diff = vm.differencing_image_path();
    vm.poll(false);
    vm.cleanup();
    testing::internal::GetCapturedStderr();
    std::string replay;
    for (const std::string& l : replay_lines()) replay += l + "\n";
    EXPECT_THAT(replay, HasSubstr("storageattach \"" + vm.vm_name +
                                  "\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
                                  "--mtype multiattach --medium \"" + base + "\" \n"));
    // Giving the medium a new UUID would write into the image file, which the tasks share.
    EXPECT_THAT(replay, Not(HasSubstr("--setuuid")));
    EXPECT_THAT(replay, HasSubstr("sharedfolder add \"" + vm.vm_name + "\" --name \"project\" --hostpath \"" + root +
                                  "/project\" --readonly\n"));
    EXPECT_THAT(replay, Not(HasSubstr("vm_image.vdi")));
    ASSERT_EQ(diff.compare(0, slot.size() + vm.vm_name.size() + 12, slot + "/" + vm.vm_name + "/Snapshots/"), 0)
        << diff;
    EXPECT_THAT(replay, HasSubstr("closemedium disk \"" + diff + "\" --delete \n"));
    EXPECT_THAT(replay, HasSubstr("closemedium disk \"" + base + "\" \n"));
    // The line above accepts the base being closed; this one makes sure that the same command
    // never carries --delete, which would remove the file for every task.
    EXPECT_THAT(replay, Not(HasSubstr("closemedium disk \"" + base + "\" --delete")));
    EXPECT_FALSE(exists(diff)) << replay;
    EXPECT_EQ(read_file(base), "log from the base\nsleep 600\n");
    // The multi-attach type belonged to the registration and went with it, so the base reads as an
    // ordinary medium again.
    EXPECT_THAT(sim("showmediuminfo disk '" + base + "'"), HasSubstr("Type:           normal (base)\n"));
}

TEST_F(VboxBaseImage, AVmForgottenByTheHypervisorComesBackOnItsDifferencingImage) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.run(false), 0);
    std::string diff = vm.differencing_image_path();
    vm.poll(false);
    vm.poweroff();
    testing::internal::GetCapturedStderr();
    sim("unregistervm " + vm.vm_name);  // forgotten; its files stay
    size_t from = replay_lines().size();

    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.run(false), 0);
    std::string log = testing::internal::GetCapturedStderr();
    std::string again;
    std::vector<std::string> lines = replay_lines();
    for (size_t i = from; i < lines.size(); i++) again += lines[i] + "\n";
    // The settings file is still in place, so the VM is registered from it and brings its disk
    // along. Another storageattach would create a second differencing image and lose the state
    // kept in the first.
    EXPECT_THAT(again, HasSubstr(" registervm ")) << log;
    EXPECT_THAT(again, Not(HasSubstr("storageattach"))) << again;
    EXPECT_EQ(vm.differencing_image_path(), diff);
    vm.poll(false);
    testing::internal::CaptureStderr();
    vm.cleanup();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(exists(diff));
}

TEST_F(VboxBaseImage, ADifferencingImageLeftByAVanishedVmIsReleasedBeforeTheVmIsMadeAgain) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.run(false), 0);
    std::string old_diff = vm.differencing_image_path();
    vm.poll(false);
    vm.poweroff();
    testing::internal::GetCapturedStderr();
    // The VM is gone with its settings file; its differencing image is
    // still registered as a child of the base.
    sim("unregistervm " + vm.vm_name);
    // Without the settings file the VM cannot be registered again, so this time it has to be
    // created from nothing, unlike in the test before.
    unlink((slot + "/" + vm.vm_name + "/" + vm.vm_name + ".vbox").c_str());
    ASSERT_THAT(sim("showmediuminfo disk '" + base + "'"), HasSubstr("Child UUIDs:"));
    size_t from = replay_lines().size();

    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.run(false), 0);
    std::string log = testing::internal::GetCapturedStderr();
    std::string again;
    std::vector<std::string> lines = replay_lines();
    for (size_t i = from; i < lines.size(); i++) again += lines[i] + "\n";
    EXPECT_THAT(again, HasSubstr("closemedium disk \"" + old_diff + "\" --delete \n")) << again;
    // The old image must be gone before createvm: it is still a child of the base and lies in the
    // folder which the new VM of the same name will use.
    EXPECT_LT(again.find("closemedium disk \"" + old_diff), again.find(" createvm ")) << again;
    EXPECT_THAT(log, HasSubstr("Releasing differencing image left by an earlier VM."));
    EXPECT_FALSE(exists(old_diff));
    std::string info = sim("showmediuminfo disk '" + base + "'");
    std::string new_diff = vm.differencing_image_path();
    EXPECT_NE(new_diff, old_diff);
    EXPECT_THAT(info, HasSubstr("Child UUIDs:")) << info;
    EXPECT_THAT(info, Not(HasSubstr("\n                "))) << info;  // only the new VM's
    vm.poll(false);
    testing::internal::CaptureStderr();
    vm.cleanup();
    testing::internal::GetCapturedStderr();
}

}  // namespace

namespace {

// What the tear-down may delete: only what lies strictly inside the slot.
TEST(VboxPathInside, OnlyStrictlyInsideWithoutDotSteps) {
    struct ROW {
        const char* path;
        bool inside;
    };
    // "/s/slot 10" begins with the text of "/s/slot 1", so a bare prefix comparison is not enough;
    // a slash has to follow. Paths with "." or ".." steps or an empty step are turned down even
    // where they would lead back inside, as "/s/slot 1/./vm_image.vdi" does.
    const ROW rows[] = {
        {"/s/slot 1/vm_image.vdi", true},
        {"/s/slot 1/korva_x/Snapshots/{u}.vdi", true},
        {"/s/slot 1", false},
        {"/s/slot 1/", false},
        {"/s/slot 10/vm_image.vdi", false},
        {"/s/slot 1/../project/base.vdi", false},
        {"/s/slot 1/./vm_image.vdi", false},
        {"/s/slot 1//vm_image.vdi", false},
        {"/s/slot 1/a/..", false},
        {"/tmp/we ird \\", false},  // a path cut at an escaped quote
        {"", false},
    };
    for (const ROW& r : rows) EXPECT_EQ(vbox_path_inside("/s/slot 1", r.path), r.inside) << r.path;
    // An empty slot contains nothing. Taken as a prefix, it would let in every absolute path.
    EXPECT_FALSE(vbox_path_inside("", "/vm_image.vdi"));
}

// A stand-in tool whose showvminfo names DISK on the VM's disk port and
// which answers every other command with success.
std::string tool_showing(const std::string& disk_line) {
    // The script looks at its second argument because the first is -q. The disk line is pasted
    // into the script as it stands, so it must arrive quoted for the shell, as sh_quoted() does;
    // an empty one adds no argument, and only the name and the state are printed.
    return "case \"$2\" in\n"
           "showvminfo) printf '%s\\n' 'name=\"korva_0123456789abcdef\"' 'VMState=\"poweroff\"' " +
           disk_line + " ;;\n"
           "esac\nexit 0\n";
}

// Within single quotes the shell takes everything literally except the quote itself, so that one
// is written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
std::string sh_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Tests whose hypervisor is a small script in place of the simulator, which lets them show the VM
// any disk path, including ones the simulator would not produce by itself.
class VboxStartGuard : public VboxBaseImageTest {};

// Whatever an earlier step read, the VM on a base starts only when its disk
// is a differencing image in its own folder.
TEST_F(VboxStartGuard, NeverStartsOnTheBaseOrADiskOutsideItsFolder) {
    const std::string own = slot + "/" + vm.vm_name + "/Snapshots/{0f0e0d0c-0b0a-0908-0706-050403020100}.vdi";
    struct ROW {
        const char* name;
        std::string line;  // the disk line of the answer ("" = the query fails)
        bool starts;
    };
    // Quoted twice: first a backslash goes before each quote and backslash of the path, so that
    // a"b is shown as a\"b inside the value, then the whole line is quoted for the shell script.
    auto disk = [](const std::string& path) {
        std::string v;
        for (char c : path) {
            if (c == '"' || c == '\\') v += '\\';
            v += c;
        }
        return sh_quoted("\"Hard Disk Controller-0-0\"=\"" + v + "\"");
    };
    // The rows go beyond "inside the slot": vm_image.vdi lies in the slot but not in the VM's
    // folder, and the path with two ".." steps begins with that folder yet ends up in the project
    // directory. Neither may be started.
    const ROW rows[] = {
        {"own differencing image", disk(own), true},
        {"the base itself", disk(base), false},
        {"nothing attached", disk("none"), false},
        {"the slot's image, not in the VM's folder", disk(slot + "/vm_image.vdi"), false},
        {"a path leading out of the folder", disk(slot + "/" + vm.vm_name + "/../../project/base.vdi"), false},
        {"no disk line", "", false},
    };
    for (const ROW& r : rows) {
        SCOPED_TRACE(r.name);
        // All rows share one VM object and one replay file. Without removing it, the startvm of
        // the first row would be counted for the rows that must not start.
        std::remove((slot + "/vbox_replay.txt").c_str());
        use_script(tool_showing(r.line));
        vm.vm_target = vm.vm_name;
        testing::internal::CaptureStderr();
        int rc = vm.start();
        std::string err = testing::internal::GetCapturedStderr();
        bool started = false;
        for (const std::string& l : replay_lines()) started |= l.find(" startvm ") != std::string::npos;
        EXPECT_EQ(started, r.starts);
        if (!r.starts) {
            EXPECT_EQ(rc, ERR_VM_CLEANUP_NEEDED);
            EXPECT_THAT(err, HasSubstr("VM's disk is not a differencing image in its own folder; the VM is not "
                                       "started, so that the base image is never written.\n"));
        }
    }
}

// A differencing image read wrongly (outside the slot) is released but
// never deleted; the slot's own media are deleted.
TEST_F(VboxStartGuard, TheTearDownDeletesNothingOutsideTheSlot) {
    // The path lies in the project directory, beside the slot, and contains blanks, so it also has
    // to come through the parsing in one piece to be recognised below.
    use_script(tool_showing(sh_quoted("\"Hard Disk Controller-0-0\"=\"" + root + "/project/we ird \"")));
    vm.vm_target = vm.vm_name;
    testing::internal::CaptureStderr();
    vm.deregister_vm(true);
    std::string err = testing::internal::GetCapturedStderr();
    bool released = false;
    for (const std::string& l : replay_lines()) {
        if (l.find(" closemedium ") == std::string::npos) continue;
        if (l.find(root + "/project/we ird ") != std::string::npos) {
            released = true;
            EXPECT_THAT(l, Not(HasSubstr("--delete"))) << l;
        }
        EXPECT_THAT(l, Not(HasSubstr(base + "\" --delete"))) << l;
    }
    // Needed because the check on --delete sits inside a condition: if the foreign disk were never
    // closed, the loop would pass without having tested anything.
    EXPECT_TRUE(released);
    EXPECT_THAT(err, HasSubstr("lies outside this task's slot: it is released, never deleted.\n"));
}

}  // namespace
