// Finding the job's VM in the hypervisor's registry, registering it again,
// releasing a stale disk image, and the ordered tear-down.
#include <cstring>

#include "app_init_data.h"
#include "filesys.h"
#include "job/log.h"
#include "platform.h"
#include "status_text.h"
#include "util.h"
#include "vm/command.h"
#include "vm/hold.h"
#include "vm/judge.h"
#include "vm/outputs.h"
#include "vm/runner.h"
#include "vm/values.h"
#include "vm/vm.h"

int VBOX_VM::is_registered() {
    std::string output, command;
    VBOX_COMMAND c = VBOX_COMMAND("registration detection").quiet().no_retry();
    c.words("showvminfo").quoted(vm_name).words("--machinereadable").blank();
    int rc = vbm_run(c, output, &command);
    if (vbm_tool_could_not_tell(rc)) return ERR_TIMEOUT;
    if (rc == VBOX_E_OBJECT_NOT_FOUND_CODE || vbox_contains(output, "VBOX_E_OBJECT_NOT_FOUND")) {
        return ERR_NOT_FOUND;
    }
    std::string name;
    if (rc == 0 && vbox_machine_readable_value(output, "name", name) && name == vm_name) return 0;
    log_msg("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n", rc, command.c_str(), output.c_str());
    return rc;
}

bool VBOX_VM::is_vm_machine_configuration_available() {
    std::string slot;
    get_slot_directory(slot);
    std::string path = slot + "/" + vm_name + "/" + vm_name + ".vbox";
    return korva_file_exists(path.c_str()) != 0;
}

int VBOX_VM::register_vm() {
    APP_INIT_DATA init;
    korva_get_init_data_p(&init);
    std::string slot, output;
    get_slot_directory(slot);
    vm_target = vm_name;
    log_msg("Register VM. (%s, slot#%d) \n", vm_target.c_str(), init.slot);
    VBOX_COMMAND c("register");
    c.words("registervm").quoted(slot + "/" + vm_target + "/" + vm_target + ".vbox").blank();
    return vbm_run(c, output);
}

bool VBOX_VM::is_hdd_registered(bool* could_not_tell) {
    std::string slot, output;
    get_slot_directory(slot);
    VBOX_COMMAND c = VBOX_COMMAND("hdd registration").quiet().no_retry();
    c.words("showhdinfo").quoted(slot + "/" + image_filename).blank();
    int rc = vbm_run(c, output);
    if (could_not_tell) *could_not_tell = vbm_tool_could_not_tell(rc);
    // A missing image carries its code (VBOX_E_FILE_ERROR) and fails here
    // in any language. A registration that no longer matches its file
    // (a fresh copy over an earlier task's image, "State: inaccessible")
    // is answered with exit 0: it is registered, and stands in the way of
    // the attach until it is closed.
    if (rc != 0) return false;
    return !vbox_contains(output, "VBOX_E_FILE_ERROR") && !vbox_contains(output, "VBOX_E_OBJECT_NOT_FOUND");
}

std::vector<VBOX_INACCESSIBLE_VM> vbox_parse_inaccessible_vms(const std::string& long_listing) {
    std::vector<VBOX_INACCESSIBLE_VM> out;
    bool in_inaccessible = false;
    VBOX_INACCESSIBLE_VM vm;
    auto value_of = [](const std::string& line, const char* label) -> std::string {
        size_t n = strlen(label);
        if (line.compare(0, n, label) != 0) return "";
        size_t a = line.find_first_not_of(' ', n);
        if (a == std::string::npos) return "";
        size_t b = line.find_last_not_of(" \r");
        return line.substr(a, b - a + 1);
    };
    auto flush = [&]() {
        if (in_inaccessible && !vm.uuid.empty() && !vm.config_file.empty()) out.push_back(vm);
        vm = VBOX_INACCESSIBLE_VM();
        in_inaccessible = false;
    };
    size_t start = 0;
    while (start < long_listing.size()) {
        size_t end = long_listing.find('\n', start);
        if (end == std::string::npos) end = long_listing.size();
        std::string line = long_listing.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, 5, "Name:") == 0) {
            flush();
            in_inaccessible = value_of(line, "Name:") == "<inaccessible!>";
        } else if (in_inaccessible && vm.uuid.empty() && line.compare(0, 5, "UUID:") == 0) {
            vm.uuid = value_of(line, "UUID:");
        } else if (in_inaccessible && line.compare(0, 12, "Config file:") == 0) {
            vm.config_file = value_of(line, "Config file:");
        }
    }
    flush();
    return out;
}

std::string vbox_parse_uuid_after(const std::string& output) {
    size_t pos = output.find("(UUID: ");
    if (pos == std::string::npos) return "";
    pos += 7;
    size_t end = output.find(')', pos);
    return output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

bool vbox_path_inside(const std::string& dir, const std::string& path) {
    if (dir.empty() || path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 ||
        path[dir.size()] != '/') {
        return false;
    }
    if (path.find('\0') != std::string::npos) return false;
    size_t at = dir.size() + 1;
    for (;;) {
        size_t end = path.find('/', at);
        std::string step = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (step.empty() || step == "." || step == "..") return false;
        if (end == std::string::npos) return true;
        at = end + 1;
    }
}

void vbox_close_medium(const char* kind, const std::string& path, bool delete_media, const char* label,
                       const std::string& slot) {
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND(label).quiet().no_retry();
    c.words("closemedium").words(kind).quoted(path);
    if (delete_media) {
        if (vbox_path_inside(slot, path)) {
            c.words("--delete");
        } else {
            log_msg("Medium '%s' lies outside this task's slot: it is released, never deleted.\n", path.c_str());
        }
    }
    c.blank();
    vbm_run(c, output);
}

// closemedium by the registry's UUID: an entry whose file was replaced or
// removed is found by it whatever the file at its path now holds.
static void close_medium_by_uuid(const char* kind, const std::string& uuid, const char* label) {
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND(label).quiet().no_retry();
    c.words("closemedium").words(kind).arg(uuid).blank();
    vbm_run(c, output);
}

int VBOX_VM::deregister_stale_vm() {
    std::string slot, output;
    get_slot_directory(slot);
    VBOX_COMMAND c("get HDD info");
    c.words("showhdinfo").quoted(slot + "/" + image_filename).blank();
    int rc = vbm_run(c, output);
    if (rc) return rc;
    VBOX_MEDIUM_INFO info;
    vbox_parse_medium_info(output, info);

    // "NAME (UUID: U)" of each VM that holds it: the identifier's form is
    // the same in every language. Read wrongly, the image stays held and
    // attaching it fails the job: never a false success.
    std::vector<std::string> holders;
    for (const std::string& user : info.users) {
        std::string uuid = vbox_parse_uuid_after(user);
        if (!uuid.empty()) holders.push_back(uuid);
    }
    if (holders.empty() && vbox_contains(output, "(UUID: ")) holders.push_back(vbox_parse_uuid_after(output));
    for (const std::string& uuid : holders) {
        vm_target = uuid;
        deregister_vm(false);
    }
    if (holders.empty()) {
        vbox_close_medium("disk", slot + "/" + image_filename, false, "remove virtual disk", slot);
        if (enable_floppyio) {
            vbox_close_medium("floppy", slot + "/" + floppy_image_filename, false, "remove virtual floppy disk", slot);
        }
    }
    if (info.state == "inaccessible" && !info.uuid.empty()) {
        // The registration is an earlier task's: its file was replaced by
        // this task's copy (or is gone). It is closed by its own UUID.
        log_msg("Closing the stale registration {%s} of the disk image (%s).\n", info.uuid.c_str(),
                info.location.c_str());
        close_medium_by_uuid("disk", info.uuid, "remove stale virtual disk");
    }
    return 0;
}

void VBOX_VM::remove_inaccessible_vms_of_slot() {
    std::string slot, output;
    get_slot_directory(slot);
    VBOX_COMMAND list = VBOX_COMMAND("list VMs").quiet().no_retry();
    list.words("list vms");
    if (vbm_run(list, output) != 0 || !vbox_contains(output, "\"<inaccessible>\"")) return;
    // Only the long listing tells where an inaccessible VM's configuration
    // lay; it exits 0 yet carries each such VM's error code, so its text is
    // read whatever the judgement.
    VBOX_COMMAND long_list = VBOX_COMMAND("list VMs (long)").quiet().no_retry();
    long_list.words("list vms --long");
    int rc = vbm_run(long_list, output);
    if (vbm_tool_could_not_tell(rc)) return;
    for (const VBOX_INACCESSIBLE_VM& vm : vbox_parse_inaccessible_vms(output)) {
        if (!vbox_path_inside(slot, vm.config_file)) continue;
        log_msg("Removing a VM of this slot whose configuration is gone. (%s, %s)\n", vm.uuid.c_str(),
                vm.config_file.c_str());
        // unregistervm --delete is refused for an inaccessible VM (there is
        // nothing of it to delete); the plain form removes the entry.
        VBOX_COMMAND c = VBOX_COMMAND("remove inaccessible VM").quiet().no_retry();
        c.words("unregistervm").arg(vm.uuid).blank();
        std::string out;
        vbm_run(c, out);
    }
}

std::string vbox_location_as_stored(const std::string& path) {
    std::string stored = path;
    for (char& c : stored)
        if (c == '\\') c = '/';
    return stored;
}

void VBOX_VM::restore_media_locations() {
    // Where '\' separates directories the tool's '/' names the same path.
    if (platform_backslash_separates()) return;
    std::string slot;
    get_slot_directory(slot);
    struct OWN {
        const char* list;
        const char* kind;
        std::string path;
    };
    std::vector<OWN> own;
    own.push_back({"hdds", "disk", base_image_path.empty() ? slot + "/" + image_filename : base_image_path});
    if (enable_floppyio) own.push_back({"floppies", "floppy", slot + "/" + floppy_image_filename});
    for (const OWN& o : own) {
        if (o.path.find('\\') == std::string::npos) continue;
        std::string output;
        VBOX_COMMAND list = VBOX_COMMAND("list media").quiet().no_retry();
        list.words("list").words(o.list);
        if (vbm_run(list, output) != 0) continue;
        const std::string stored = vbox_location_as_stored(o.path);
        for (const VBOX_MEDIUM_INFO& m : vbox_parse_medium_list(output)) {
            if (m.state != "inaccessible" || m.location != stored || m.uuid.empty()) continue;
            // 7.2.22 wrote the location with '/' for every '\': since its
            // service started again it looks for the medium there. Set
            // back, it serves again (with the checkpoints on it) until the
            // service ends.
            log_msg("VirtualBox looks for '%s' at '%s' (it stores '\\' as '/'); its location is set back.\n",
                    o.path.c_str(), stored.c_str());
            VBOX_COMMAND c = VBOX_COMMAND("set medium location").quiet().no_retry();
            c.words("modifymedium").words(o.kind).arg(m.uuid).words("--setlocation").quoted(o.path).blank();
            std::string out;
            vbm_run(c, out);
        }
    }
}

void VBOX_VM::close_what_is_left_of_task() {
    std::string slot;
    get_slot_directory(slot);
    struct KIND {
        const char* list;
        const char* medium;
    };
    const KIND kinds[] = {{"hdds", "disk"}, {"floppies", "floppy"}};
    for (const KIND& k : kinds) {
        std::string output;
        VBOX_COMMAND c = VBOX_COMMAND("list media").quiet().no_retry();
        c.words("list").words(k.list);
        if (vbm_run(c, output) != 0) continue;
        // Children before their parents: a parent is refused while it has any.
        std::vector<VBOX_MEDIUM_INFO> media = vbox_parse_medium_list(output);
        // The tool's own form of a slot whose path holds a '\' (an
        // entry it can no longer open there).
        const std::string stored = vbox_location_as_stored(slot);
        const bool mangled = !platform_backslash_separates() && stored != slot;
        // So is the shared base's, when the service started again after
        // its location was set back: the tear-down's close by its path
        // then misses it. Closed without deleting; the tool refuses while
        // another task's image is its child.
        const std::string stored_base = base_image_path.empty() || platform_backslash_separates()
                                            ? ""
                                            : vbox_location_as_stored(base_image_path);
        const bool base_mangled =
            k.medium == std::string("disk") && !stored_base.empty() && stored_base != base_image_path;
        for (size_t i = media.size(); i-- > 0;) {
            const VBOX_MEDIUM_INFO& m = media[i];
            const bool inaccessible = m.state == "inaccessible";
            if (!vbox_path_inside(slot, m.location) &&
                !(mangled && inaccessible && vbox_path_inside(stored, m.location)) &&
                !(base_mangled && inaccessible && m.location == stored_base)) {
                continue;
            }
            log_msg("Closing a medium of this task still registered after the tear-down. (%s, %s, %s)\n",
                    m.uuid.c_str(), m.state.c_str(), m.location.c_str());
            close_medium_by_uuid(k.medium, m.uuid, "remove leftover medium");
        }
    }
    remove_inaccessible_vms_of_slot();
}

std::string VBOX_VM::missing_later_creation_step(const std::string& output) {
    std::string slot;
    get_slot_directory(slot);
    std::vector<VBOX_MR_ENTRY> entries = vbox_parse_machine_readable(output);
    auto any = [&](const std::string& key_prefix, const std::string& value, bool whole) {
        for (const VBOX_MR_ENTRY& e : entries) {
            if (e.key.compare(0, key_prefix.size(), key_prefix) != 0) continue;
            if (whole ? e.value == value : e.value.compare(0, value.size(), value) == 0) return true;
        }
        return false;
    };
    // In the order the creation takes them; each is left as it was made by
    // every later step of a run (a throttle changes the group's limit, not
    // the group).
    if (!any("BandwidthGroup", vm_name + "_net", true)) return "network throttle group";
    if (enable_floppyio &&
        vbox_parse_attached_medium(output, "Floppy Controller") != slot + "/" + floppy_image_filename) {
        return "floppy disk";
    }
    if (enable_network && pf_guest_port && !any("Forwarding(", "larkspindle,", false)) return "port forwarding";
    // Remote desktop is not looked at: it was set up only where the
    // extension pack was there then, and a VM without it runs the job.
    if (enable_shared_directory && !any("SharedFolderNameMachineMapping", "shared", true)) return "shared directory";
    if (share_project_directory && !any("SharedFolderNameMachineMapping", PROJECT_SHARE_NAME, true)) {
        return "project directory";
    }
    return "";
}

bool VBOX_VM::vm_disk_is_complete(std::string* disk, std::string* missing) {
    std::string slot, output;
    get_slot_directory(slot);
    if (missing) missing->clear();
    VBOX_COMMAND c = VBOX_COMMAND("check VM disk").quiet().no_retry();
    c.words("showvminfo").quoted(vm_target).words("--machinereadable").blank();
    // Unknown: the VM is left as it is (it may run, or the service may be
    // away for a moment).
    if (vbm_run(c, output)) return true;
    std::string path = vbox_parse_attached_medium(output, "Hard Disk Controller");
    if (disk) *disk = path;
    if (path.empty()) return false;
    // Differencing images (of a snapshot, or this VM's own of the base)
    // lie in the VM's folder.
    bool disk_ok = vbox_path_inside(slot + "/" + vm_name, path) ||
                   (base_image_path.empty() && path == slot + "/" + image_filename);
    if (!disk_ok) return false;
    // A creation cut after the disk's attach (the service gone during the
    // later steps) leaves the disk right and the rest undone. A VM that
    // runs, holds a saved state or a checkpoint has run, so its creation
    // was whole: it is never made anew for these.
    std::string state, snapshot;
    vbox_machine_readable_value(output, "VMState", state);
    if (vbox_machine_readable_value(output, "CurrentSnapshotUUID", snapshot) ||
        (state != "poweroff" && state != "aborted")) {
        return true;
    }
    std::string lacking = missing_later_creation_step(output);
    if (missing) *missing = lacking;
    return lacking.empty();
}

int VBOX_VM::deregister_vm(bool delete_media) {
    // Releasing the base must not fall between another task's steps of
    // its registration sequence.
    VBOX_HOLD base_hold(base_image_path, "base image");
    std::string slot, output;
    get_slot_directory(slot);

    log_msg("Deregistering VM.\n");
    cleanup_snapshots(true);

    log_msg("Removing network bandwidth throttle group from VM.\n");
    {
        VBOX_COMMAND c = VBOX_COMMAND("network throttle group (remove)").quiet().no_retry();
        c.words("bandwidthctl").quoted(vm_target).words("remove").quoted(vm_target + "_net").blank();
        vbm_run(c, output);
    }

    // A differencing image stays behind when its controller goes: find it
    // while it is still attached.
    std::string diff = base_image_path.empty() ? "" : differencing_image_path();

    log_msg("Removing storage controller(s) from VM.\n");
    {
        VBOX_COMMAND c = VBOX_COMMAND("deregister storage controller (fixed disk)").quiet().no_retry();
        c.words("storagectl").quoted(vm_target).words("--name").quoted("Hard Disk Controller");
        c.words("--remove").blank();
        vbm_run(c, output);
    }
    if (enable_floppyio) {
        VBOX_COMMAND c = VBOX_COMMAND("deregister storage controller (floppy disk)").quiet().no_retry();
        c.words("storagectl").quoted(vm_target).words("--name").quoted("Floppy Controller");
        c.words("--remove").blank();
        vbm_run(c, output);
    }

    // The differencing image is this VM's own, never the author's; it is
    // closed while the VM that registered it still exists.
    if (!diff.empty()) vbox_close_medium("disk", diff, delete_media, "remove virtual disk", slot);

    log_msg("Removing VM from VirtualBox.\n");
    {
        VBOX_COMMAND c = VBOX_COMMAND("delete VM").quiet().no_retry();
        c.words("unregistervm").quoted(vm_target).words("--delete").blank();
        vbm_run(c, output);
    }

    log_msg("Removing virtual disk drive from VirtualBox.\n");
    if (base_image_path.empty()) {
        vbox_close_medium("disk", slot + "/" + image_filename, delete_media && !keep_disk_image, "remove virtual disk",
                          slot);
    } else {
        // The base is never deleted; VirtualBox refuses to close it while
        // another VM's differencing image still needs it, so the last task
        // leaves nothing registered.
        vbox_close_medium("disk", base_image_path, false, "release base image", slot);
    }

    if (enable_floppyio) {
        log_msg("Removing virtual floppy disk from VirtualBox.\n");
        vbox_close_medium("floppy", slot + "/" + floppy_image_filename, delete_media, "remove virtual floppy disk",
                          slot);
    }
    return 0;
}

void VBOX_VM::cleanup() {
    poweroff();
    // A state saved at an earlier quit ends with the job, explicitly: the
    // tear-down's commands are not all accepted for a saved VM.
    if (is_saved_state(vm_state)) discard_saved_state();
    deregister_vm(true);
    close_what_is_left_of_task();
    korva_sleep(5);
}
