// Finding the job's VM in the hypervisor's registry, registering it again,
// releasing a stale disk image, and the ordered tear-down.
#include "app_init_data.h"
#include "filesys.h"
#include "job/log.h"
#include "status_text.h"
#include "util.h"
#include "vm/command.h"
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
    // A missing or mismatched image carries its code (VBOX_E_FILE_ERROR,
    // NS_ERROR_FAILURE) and fails here in any language; the texts below
    // only guard an answer that claims success.
    if (rc != 0) return false;
    return !vbox_contains(output, "VBOX_E_FILE_ERROR") &&
           !vbox_contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
           !vbox_contains(output, "does not match the value");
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

int VBOX_VM::deregister_stale_vm() {
    std::string slot, output;
    get_slot_directory(slot);
    VBOX_COMMAND c("get HDD info");
    c.words("showhdinfo").quoted(slot + "/" + image_filename).blank();
    int rc = vbm_run(c, output);
    if (rc) return rc;

    // "NAME (UUID: U)" of the holding VM: the identifier's form is the same
    // in every language. Read wrongly, the image stays held and attaching
    // it fails the job: never a false success.
    if (vbox_contains(output, "(UUID: ")) {
        vm_target = vbox_parse_uuid_after(output);
        deregister_vm(false);
    } else {
        vbox_close_medium("disk", slot + "/" + image_filename, false, "remove virtual disk", slot);
        if (enable_floppyio) {
            vbox_close_medium("floppy", slot + "/" + floppy_image_filename, false, "remove virtual floppy disk", slot);
        }
    }
    return 0;
}

int VBOX_VM::deregister_vm(bool delete_media) {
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
    korva_sleep(5);
}
