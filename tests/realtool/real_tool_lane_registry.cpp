// The real-tool lane, the registry as volunteers' hosts have it: entries an
// earlier task left (a stale image registration at the slot's own path, VMs
// whose folders are gone, a VM whose creation was cut short, a tear-down cut
// short on a shared base) and tasks at once on one base image. Each case
// builds its leftovers with the real tool, lets the service end so that it
// reads its registry anew (as after a reboot), then runs the real wrapper.
#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <set>

#include "lane_fixture.h"

namespace {

// True while a VBoxSVC runs in the lane's namespace (its own PID space).
bool service_running() {
    DIR* d = opendir("/proc");
    if (!d) return false;
    bool found = false;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "VBoxSVC") found = true;
    }
    closedir(d);
    return found;
}

bool copy_file(const std::string& from, const std::string& to) {
    std::string bytes = e2e::read_file(from);
    if (bytes.empty()) return false;
    e2e::write_file(to, bytes);
    return e2e::read_file(to) == bytes;
}

class RegistryLane : public Lane {
protected:
    // The service ends a few seconds after its last client; it reads the
    // registry from its files when it starts again.
    void wait_service_down() {
        for (int i = 0; i < 600 && service_running(); i++) usleep(100 * 1000);
        ASSERT_FALSE(service_running()) << "VBoxSVC did not end";
    }

    // A VM as an earlier task's run left it: registered, in `folder`, with
    // `image` attached when it is given.
    void leave_vm(const std::string& name, const std::string& folder, const std::string& image) {
        ToolRun c = vbox({"createvm", "--name", name, "--basefolder", folder, "--ostype", "Linux26", "--register"});
        ASSERT_EQ(c.status, 0) << c.both();
        ToolRun s = vbox({"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide", "--controller",
                          "PIIX4", "--hostiocache", "off"});
        ASSERT_EQ(s.status, 0) << s.both();
        if (image.empty()) return;
        ToolRun a = vbox({"storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
                          "0", "--type", "hdd", "--setuuid", "", "--medium", image});
        ASSERT_EQ(a.status, 0) << a.both();
    }

    // The UUIDs of "<inaccessible>" entries of list vms.
    std::vector<std::string> inaccessible_vms() {
        std::vector<std::string> out;
        for (const std::string& line : registered("vms")) {
            if (line.compare(0, 16, "\"<inaccessible>\"") != 0) continue;
            size_t a = line.find('{'), b = line.find('}');
            if (a != std::string::npos && b != std::string::npos) out.push_back(line.substr(a + 1, b - a - 1));
        }
        return out;
    }

    // No session-lock retries: a medium's refusal is not a lock.
    static void expect_no_lock_retries(const Task& t) {
        EXPECT_THAT(t.log(), Not(HasSubstr("Another VirtualBox management application"))) << t.diagnostics();
        EXPECT_THAT(t.log(), Not(HasSubstr("session lock"))) << t.diagnostics();
    }
};

class BrokenDriverHostRegistry : public RegistryLane {};

// The slot's next task copies a fresh image over the one an earlier task's
// VM still holds: the registry's entry at that path no longer matches the
// file (showhdinfo exits 0, "State: inaccessible"), and attaching it fails
// with 0x80bb0007. The wrapper releases the old VM, closes the stale entry
// and attaches the new image.
TEST_F(BrokenDriverHostRegistry, AStaleRegistrationAtTheSlotsImagePathIsClosedAndTheImageAttached) {
    std::string slot = new_slot();
    job_file(slot, "");
    make_disk(root + "/fresh.vdi");
    ASSERT_TRUE(copy_file(root + "/fresh.vdi", slot + "/vm_image.vdi"));
    leave_vm("korva_earlier_task", slot, slot + "/vm_image.vdi");
    wait_service_down();
    ASSERT_TRUE(copy_file(root + "/fresh.vdi", slot + "/vm_image.vdi"));
    ToolRun info = vbox({"showhdinfo", slot + "/vm_image.vdi"});
    ASSERT_THAT(info.out, HasSubstr("does not match the value")) << info.both();

    Task t = run_job(slot, 20);
    expect_tool_knew_every_command(t);
    expect_no_lock_retries(t);
    expect_configuration_accepted(t);
    expect_failed_start_ending(t);
    expect_nothing_registered("after the failed start");
}

// The same with the old VM already gone: only the stale entry is left.
TEST_F(BrokenDriverHostRegistry, AStaleRegistrationHeldByNoVmIsClosedByItsUuid) {
    std::string slot = new_slot();
    job_file(slot, "");
    make_disk(root + "/fresh.vdi");
    ASSERT_TRUE(copy_file(root + "/fresh.vdi", slot + "/vm_image.vdi"));
    leave_vm("korva_earlier_task", slot, slot + "/vm_image.vdi");
    wait_service_down();
    ASSERT_TRUE(copy_file(root + "/fresh.vdi", slot + "/vm_image.vdi"));
    ToolRun detach = vbox({"storagectl", "korva_earlier_task", "--name", "Hard Disk Controller", "--remove"});
    ASSERT_EQ(detach.status, 0) << detach.both();
    ToolRun gone = vbox({"unregistervm", "korva_earlier_task", "--delete"});
    ASSERT_EQ(gone.status, 0) << gone.both();
    ToolRun info = vbox({"showhdinfo", slot + "/vm_image.vdi"});
    ASSERT_THAT(info.out, HasSubstr("State:          inaccessible")) << info.both();

    Task t = run_job(slot, 21);
    expect_tool_knew_every_command(t);
    expect_no_lock_retries(t);
    expect_configuration_accepted(t);
    expect_failed_start_ending(t);
    expect_nothing_registered("after the failed start");
}

// VMs whose folders are gone are "<inaccessible>" {uuid}: the one whose
// configuration lay in this task's slot is removed, another task's never.
TEST_F(BrokenDriverHostRegistry, AnInaccessibleVmOfThisSlotIsRemovedAndAnotherTasksKept) {
    std::string slot = new_slot();
    std::string other = root + "/other_slot";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    job_file(slot, "");
    make_disk(slot + "/vm_image.vdi");
    leave_vm("korva_earlier_task", slot, "");
    leave_vm("korva_other_task", other, "");
    wait_service_down();
    e2e::run_process({"/bin/rm", "-rf", slot + "/korva_earlier_task", other + "/korva_other_task"}, {}, nullptr, 60);
    std::vector<std::string> before = inaccessible_vms();
    ASSERT_EQ(before.size(), 2u) << ::testing::PrintToString(registered("vms"));

    Task t = run_job(slot, 22);
    expect_tool_knew_every_command(t);
    expect_failed_start_ending(t);
    std::vector<std::string> after = inaccessible_vms();
    ASSERT_EQ(after.size(), 1u) << "this slot's inaccessible VM is removed, the other's kept\n"
                                << ::testing::PrintToString(registered("vms")) << t.diagnostics();
    ToolRun long_list = vbox({"list", "vms", "--long"});
    EXPECT_THAT(long_list.out, HasSubstr(other + "/korva_other_task/korva_other_task.vbox")) << long_list.out;
    EXPECT_THAT(long_list.out, Not(HasSubstr(slot + "/"))) << long_list.out;
    for (const std::string& u : after) vbox({"unregistervm", u});
    expect_nothing_registered("after the failed start");
}

// A creation cut short leaves the VM registered without its disk: the next
// run does not start it as it is, it makes it anew.
TEST_F(BrokenDriverHostRegistry, AVmWhoseCreationWasCutShortIsMadeAnewBeforeItStarts) {
    std::string slot = new_slot();
    job_file(slot, "");
    make_disk(slot + "/vm_image.vdi");
    // Cut a dozen commands before the disk's attach.
    Task cut = run_job(slot, 23, {"--events-after-text", "stderr.txt", "Setting CPU Count for VM.", "--at", "0",
                                  "signal=9"});
    ASSERT_EQ(cut.report.get("exit_signal"), "9") << cut.diagnostics();
    std::vector<std::string> vms = registered("vms");
    ASSERT_EQ(vms.size(), 1u) << cut.diagnostics();
    std::string vm = vms[0].substr(1, vms[0].find('"', 1) - 1);
    ToolRun info = vbox({"showvminfo", vm, "--machinereadable"});
    std::string disk = quoted_value(info.out, "Hard Disk Controller-0-0");
    ASSERT_TRUE(disk == "" || disk == "none") << "the cut came too late\n" << info.out;

    Task next = run_job(slot, 23);
    std::vector<std::string> own = commands_of_run(cut, next);
    bool created = false, attached = false;
    for (const std::string& line : own) {
        if (line.find("createvm ") != std::string::npos) created = true;
        if (line.find("storageattach ") != std::string::npos && line.find("vm_image.vdi") != std::string::npos) {
            attached = created;
        }
        if (line.find("startvm ") != std::string::npos) break;
    }
    EXPECT_TRUE(created) << "the VM without its disk was started as it was\n" << next.diagnostics();
    EXPECT_TRUE(attached) << next.diagnostics();
    EXPECT_THAT(next.log(), HasSubstr("is made anew")) << next.diagnostics();
    expect_tool_knew_every_command(next);
    expect_failed_start_ending(next);
    expect_nothing_registered("after the failed start");
}

// A creation cut after the disk's attach: the VM has its disk but not its
// shared directory (made here by removing it from a whole creation). The
// next run does not start it so, it makes it anew.
TEST_F(BrokenDriverHostRegistry, AVmWhoseCreationWasCutAfterTheDiskIsMadeAnew) {
    std::string slot = new_slot();
    job_file(slot, "<enable_shared_directory/>\n");
    make_disk(slot + "/vm_image.vdi");
    Task registered_only = run_job(slot, 25, {}, {"--register_only"});
    ASSERT_EQ(registered_only.report.get("exit_status"), "0") << registered_only.diagnostics();
    std::vector<std::string> vms = registered("vms");
    ASSERT_EQ(vms.size(), 1u);
    std::string vm = vms[0].substr(1, vms[0].find('"', 1) - 1);
    ToolRun removed = vbox({"sharedfolder", "remove", vm, "--name", "shared"});
    ASSERT_EQ(removed.status, 0) << removed.both();
    wait_service_down();

    unlink((slot + "/korva_finish_called").c_str());
    Task next = run_job(slot, 25);
    EXPECT_THAT(next.log(), HasSubstr("lacks a step of its creation after the disk")) << next.diagnostics();
    std::vector<std::string> own = commands_of_run(registered_only, next);
    bool created = false, shared = false;
    for (const std::string& line : own) {
        if (line.find("createvm ") != std::string::npos) created = true;
        if (line.find("sharedfolder add ") != std::string::npos) shared = created;
        if (line.find("startvm ") != std::string::npos) break;
    }
    EXPECT_TRUE(created && shared) << "the VM was started without its shared directory\n" << next.diagnostics();
    expect_tool_knew_every_command(next);
    expect_failed_start_ending(next);
    expect_nothing_registered("after the failed start");
}

// A slot whose path holds a backslash: 7.2.22 writes the image's and the
// floppy's paths with '/' for it, so once the service has started again
// (the client stopped the task and started it later) they are looked for
// elsewhere. The next run neither starts the VM so nor leaves anything of
// the task registered.
TEST_F(BrokenDriverHostRegistry, ASlotWithABackslashAfterTheServiceRestarted) {
    std::string slot = root + "/back\\slash";
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    slot += "/slot 1";
    ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    job_file(slot, "<enable_floppyio/>\n");
    make_disk(slot + "/vm_image.vdi");
    Task first = run_job(slot, 26, {}, {"--register_only"});
    ASSERT_EQ(first.report.get("exit_status"), "0") << first.diagnostics();
    wait_service_down();
    ToolRun hdds = vbox({"list", "hdds"});
    EXPECT_THAT(hdds.out, HasSubstr("Location:       " + root + "/back/slash/slot 1/vm_image.vdi")) << hdds.out;

    unlink((slot + "/korva_finish_called").c_str());
    Task next = run_job(slot, 26);
    EXPECT_THAT(next.log(), HasSubstr("/vm_image.vdi' (it stores '\\' as '/'); its location is set back."))
        << next.diagnostics();
    EXPECT_THAT(next.log(), HasSubstr("/vm_floppy_26.img' (it stores '\\' as '/'); its location is set back."))
        << next.diagnostics();
    EXPECT_THAT(next.log(), Not(HasSubstr("made anew"))) << next.diagnostics();
    for (const std::string& line : commands_of_run(first, next))
        EXPECT_EQ(line.find("createvm "), std::string::npos) << "the VM was made anew\n" << next.diagnostics();
    expect_tool_knew_every_command(next);
    expect_failed_start_ending(next);
    expect_nothing_registered("after the failed start");
}

// The same for a project directory whose path holds a backslash: the
// shared base is looked for with '/' in its place once the service has
// started again; the next run sets it back and takes its VM up on its
// differencing image; the base is never written.
TEST_F(BrokenDriverHostRegistry, AProjectWithABackslashAfterTheServiceRestarted) {
    project = root + "/proj\\ects";
    ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
    const std::string base = project + "/base.vdi";
    make_disk(base, 32);
    const std::string base_bytes = e2e::read_file(base);
    std::string slot = new_slot();
    job_file(slot, "<base_image_file>base.vdi</base_image_file>\n");
    Task first = run_job(slot, 27, {}, {"--register_only"});
    ASSERT_EQ(first.report.get("exit_status"), "0") << first.diagnostics();
    wait_service_down();
    ToolRun hdds = vbox({"list", "hdds"});
    EXPECT_THAT(hdds.out, HasSubstr("Location:       " + root + "/proj/ects/base.vdi")) << hdds.out;

    unlink((slot + "/korva_finish_called").c_str());
    Task next = run_job(slot, 27);
    EXPECT_THAT(next.log(), HasSubstr("/base.vdi' (it stores '\\' as '/'); its location is set back."))
        << next.diagnostics();
    EXPECT_THAT(next.log(), Not(HasSubstr("made anew"))) << next.diagnostics();
    for (const std::string& line : commands_of_run(first, next))
        EXPECT_EQ(line.find("createvm "), std::string::npos) << "the VM was made anew\n" << next.diagnostics();
    expect_tool_knew_every_command(next);
    expect_failed_start_ending(next);
    EXPECT_TRUE(e2e::read_file(base) == base_bytes) << "the base changed";
    expect_nothing_registered("after the failed start");
}

// A tear-down on a shared base cut right after the VM's controller was
// removed: the VM stays registered without its disk and its differencing
// image stays a child of the base. The next run releases it, looks at the
// base again, and goes on; nothing loops.
TEST_F(BrokenDriverHostRegistry, ATearDownCutAfterTheControllersRemovalOnABaseImageDoesNotLoop) {
    std::string base = project + "/base.vdi";
    make_disk(base, 32);
    const std::string base_bytes = e2e::read_file(base);
    std::string slot = new_slot();
    job_file(slot, "<base_image_file>base.vdi</base_image_file>\n");
    Task registered_only = run_job(slot, 24, {}, {"--register_only"});
    ASSERT_EQ(registered_only.report.get("exit_status"), "0") << registered_only.diagnostics();
    std::vector<std::string> vms = registered("vms");
    ASSERT_EQ(vms.size(), 1u);
    std::string vm = vms[0].substr(1, vms[0].find('"', 1) - 1);
    // The tear-down's first steps, then the cut.
    ToolRun bw = vbox({"bandwidthctl", vm, "remove", vm + "_net"});
    ToolRun ctl = vbox({"storagectl", vm, "--name", "Hard Disk Controller", "--remove"});
    ASSERT_EQ(ctl.status, 0) << ctl.both();
    wait_service_down();

    unlink((slot + "/korva_finish_called").c_str());
    Task next = run_job(slot, 24, {}, {}, 180);
    ASSERT_EQ(next.report.get("timed_out"), "0") << "the next run looped\n" << next.diagnostics();
    expect_tool_knew_every_command(next);
    expect_failed_start_ending(next);
    EXPECT_TRUE(e2e::read_file(base) == base_bytes) << "the base changed";
    expect_nothing_registered("after the failed start");
}

// Four tasks at once, each on its own image, in one service. 7.2.22 may
// keep listing an image it has just closed and deleted ("inaccessible"),
// and refuses to close that entry again until its service restarts; the
// entry is in its registry file then. The slots' next tasks (fresh images
// at the same paths, after the service restarted) close those entries,
// attach their images and end as documented; after them nothing of the
// first round is registered.
TEST_F(BrokenDriverHostRegistry, FourTearDownsAtOnceThenTheSlotsNextTasks) {
    const int tasks = 4;
    std::vector<std::string> slots;
    for (int i = 0; i < tasks; i++) {
        slots.push_back(new_slot());
        job_file(slots.back(), "<enable_floppyio/>\n");
    }
    // One shipped image, copied into every slot as the client does: every
    // copy has the same UUID until its attach gives it its own.
    make_disk(root + "/shipped.vdi");
    auto run_round = [&](int first_slot_number) {
        for (const std::string& slot : slots) {
            unlink((slot + "/korva_finish_called").c_str());
            ASSERT_TRUE(copy_file(root + "/shipped.vdi", slot + "/vm_image.vdi"));
        }
        std::vector<Task> done(tasks);
        std::vector<std::thread> threads;
        for (int i = 0; i < tasks; i++) {
            threads.emplace_back([&, i] { done[i] = run_job(slots[i], first_slot_number + i); });
        }
        for (std::thread& th : threads) th.join();
        for (const Task& t : done) {
            expect_tool_knew_every_command(t);
            expect_no_lock_retries(t);
            expect_configuration_accepted(t);
            expect_failed_start_ending(t);
        }
    };
    auto listed_uuids = [&]() {
        ToolRun r = vbox({"list", "hdds"});
        std::set<std::string> uuids;
        for (const std::string& line : e2e::lines_of(r.out)) {
            if (line.compare(0, 5, "UUID:") == 0) uuids.insert(line.substr(line.find_first_not_of(' ', 5)));
        }
        return uuids;
    };

    run_round(30);
    EXPECT_TRUE(registered("vms").empty()) << ::testing::PrintToString(registered("vms"));
    EXPECT_TRUE(registered("floppies").empty()) << ::testing::PrintToString(registered("floppies"));
    std::set<std::string> first_round = listed_uuids();
    wait_service_down();
    run_round(40);
    wait_service_down();
    std::set<std::string> after = listed_uuids();
    for (const std::string& u : first_round) {
        EXPECT_EQ(after.count(u), 0u) << "a first-round entry is still registered: " << u;
    }
    EXPECT_TRUE(registered("vms").empty());
}

}  // namespace
