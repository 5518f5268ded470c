// Building the job's VM from nothing: a fixed, ordered sequence of
// management commands; an abort keeps what was done so far.
#include <cstdio>
#include <cstring>

#include "app_init_data.h"
#include "job/log.h"
#include "status_text.h"
#include "vm/command.h"
#include "vm/floppyio.h"
#include "vm/outputs.h"
#include "vm/runner.h"
#include "vm/versions.h"
#include "vm/vm.h"

namespace {

// A modifyvm command on the VM.
VBOX_COMMAND modifyvm(const std::string& target, const char* label) {
    VBOX_COMMAND c(label);
    c.words("modifyvm").quoted(target);
    return c;
}

}  // namespace

// The machine registered with its description, CPUs and memory.
int VBOX_VM::create_machine(const std::string& slot) {
    std::string output;
    int rc;
    {
        VBOX_COMMAND c("create");
        c.words("createvm --name").quoted(vm_target).words("--basefolder").quoted(slot);
        c.words("--ostype").quoted(os_name).words("--register");
        rc = vbm_run(c, output);
        if (rc) return rc;
    }
    {
        VBOX_COMMAND c = modifyvm(vm_target, "modifydescription").quiet().no_retry();
        c.words("--description").quoted(vm_description).blank();
        rc = vbm_run(c, output);
        if (is_vbox_service_unreachable(rc)) return rc;
    }

    log_msg("Setting CPU Count for VM. (%s)\n", vm_cpu_count.c_str());
    {
        VBOX_COMMAND c = modifyvm(vm_target, "modifycpu");
        c.words("--cpus").arg(vm_cpu_count).blank();
        rc = vbm_run(c, output);
        if (rc) return rc;
    }

    log_msg("Setting Memory Size for VM. (%sMB)\n", memory_size_mb.c_str());
    {
        VBOX_COMMAND c = modifyvm(vm_target, "modifymem");
        c.words("--memory").arg(memory_size_mb).blank();
        rc = vbm_run(c, output);
        if (rc) return rc;
    }
    return 0;
}

// Chipset, boot order and network card; the devices a job has no use for off
// (best effort: a version without one of them still runs the job).
int VBOX_VM::set_machine_options() {
    std::string output;
    int rc;
    struct STEP {
        const char* log;
        const char* options;
        const char* label;
    };
    static const STEP required[] = {
        {LOG_TEXT("Setting Chipset Options for VM.\n"), "--acpi on --ioapic on", "modifychipset"},
        {LOG_TEXT("Setting Boot Options for VM.\n"), "--boot1 disk --boot2 none --boot3 none --boot4 none",
         "modifyboot"},
        {LOG_TEXT("Setting Network Configuration for VM.\n"),
         "--nic1 nat --natdnsproxy1 on --cableconnected1 off", "modifynetwork"},
    };
    for (const STEP& s : required) {
        log_msg("%s", s.log);
        VBOX_COMMAND c = modifyvm(vm_target, s.label);
        c.words(s.options).blank();
        rc = vbm_run(c, output);
        if (rc) return rc;
    }

    const STEP devices_off[] = {
        {LOG_TEXT("Disabling USB Support for VM.\n"), "--usb off", "modifyusb"},
        {LOG_TEXT("Disabling COM Port Support for VM.\n"), "--uart1 off --uart2 off", "modifycom"},
        {LOG_TEXT("Disabling LPT Port Support for VM.\n"), "--lpt1 off --lpt2 off", "modifylpt"},
        {LOG_TEXT("Disabling Audio Support for VM.\n"), vbox_version_row(VBOX_AUDIO_OFF, virtualbox_version).form,
         "modifyaudio"},
        {LOG_TEXT("Disabling Clipboard Support for VM.\n"), "--clipboard disabled", "modifyclipboard"},
        {LOG_TEXT("Disabling Drag and Drop Support for VM.\n"), "--draganddrop disabled",
         "modifydragdrop"},
    };
    for (const STEP& s : devices_off) {
        log_msg("%s", s.log);
        VBOX_COMMAND c = modifyvm(vm_target, s.label).quiet().no_retry();
        c.words(s.options).blank();
        rc = vbm_run(c, output);
        // Its refusal is of no matter, but a step the service never got
        // leaves the VM configured half-way: it must not start so.
        if (is_vbox_service_unreachable(rc)) return rc;
    }
    return 0;
}

// Hardware acceleration off where the host cannot give it, or the client
// saw it fail before; a 64-bit guest needs it.
int VBOX_VM::set_acceleration(APP_INIT_DATA& init) {
    std::string output;
    int rc;
    // Hardware acceleration.
    bool disable_acceleration = false;
    const char* features = init.host_info.p_features;
    if (!strstr(features, "vmx") && !strstr(features, "svm")) {
        log_msg("Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware acceleration support.\n");
        disable_acceleration = true;
    }
    if (strstr(features, "hypervisor")) {
        log_msg("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n");
        disable_acceleration = true;
    }
    if (is_korva_client_version_newer(init, 7, 2, 16)) {
        if (init.vm_extensions_disabled) {
            log_msg("Hardware acceleration failed with previous execution. Disabling VirtualBox hardware acceleration support.\n");
            disable_acceleration = true;
        }
    } else if (vm_cpu_count == "1") {
        log_msg("Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration support.\n");
        log_msg("NOTE: Upgrading to KORVA 7.2.16 or better may re-enable hardware acceleration.\n");
        disable_acceleration = true;
    }
    if (vbox_contains(os_name, "_64")) {
        if (disable_acceleration) {
            log_msg("ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot support it.\n");
            return ERR_INVALID_PARAM;
        }
    } else if (disable_acceleration) {
        log_msg("Disabling hardware acceleration support for virtualization.\n");
        VBOX_COMMAND c = modifyvm(vm_target, "VT-x/AMD-V support");
        c.words("--hwvirtex off").blank();
        rc = vbm_run(c, output);
        if (rc) return rc;
    }
    return 0;
}

// The disk controller (and the floppy controller), and the disk: the job's
// image, or a differencing image on the shared base.
int VBOX_VM::add_storage(const std::string& slot) {
    std::string output;
    int rc;
    log_msg("Adding storage controller to VM.\n");
    {
        VBOX_COMMAND c("add storage controller (fixed disk)");
        c.words("storagectl").quoted(vm_target).words("--name").quoted("Hard Disk Controller");
        c.words("--add").quoted(vm_disk_controller_type);
        c.words("--controller").quoted(vm_disk_controller_model).words("--hostiocache off");
        if (vm_disk_controller_type == "sata" || vm_disk_controller_type == "SATA") {
            c.words(vbox_version_row(VBOX_PORT_COUNT, virtualbox_version).form).words("1");
        }
        c.blank();
        rc = vbm_run(c, output);
        if (rc) return rc;
    }

    if (enable_floppyio) {
        VBOX_COMMAND c("add storage controller (floppy)");
        c.words("storagectl").quoted(vm_target).words("--name").quoted("Floppy Controller");
        c.words("--add floppy").blank();
        rc = vbm_run(c, output);
        if (rc) return rc;
    }

    if (base_image_path.empty()) {
        log_msg("Adding virtual disk drive to VM. (%s)\n", image_filename.c_str());
        VBOX_COMMAND c("storage attach (fixed disk)");
        c.words("storageattach").quoted(vm_target).words("--storagectl").quoted("Hard Disk Controller");
        c.words("--port 0 --device 0 --type hdd --setuuid").quoted("");
        c.words("--medium").quoted(slot + "/" + image_filename).blank();
        rc = vbm_run(c, output);
        if (rc == ERR_MEDIUM_STALE && !vbm_planning()) {
            // An earlier task's registration at this path stands in the
            // way (its file replaced by this task's copy, or gone): it is
            // released and closed, and the image attached again.
            log_msg("Disk image '%s' has a registration that does not match it; it is closed and the image attached "
                    "again.\n",
                    image_filename.c_str());
            deregister_stale_vm();
            vm_target = vm_name;
            rc = vbm_run(c, output);
        }
    } else {
        log_msg("Adding virtual disk drive to VM. (%s, multi-attach)\n", base_image_path.c_str());
        rc = attach_base_image();
    }
    if (rc) return rc;
    return 0;
}

// The network bandwidth group that the throttle sets.
int VBOX_VM::add_bandwidth_group() {
    std::string output;
    int rc;
    log_msg("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
    {
        VBOX_COMMAND c("network throttle group (add)");
        c.words("bandwidthctl").quoted(vm_target).words("add").quoted(vm_target + "_net");
        c.words("--type network --limit 1024G").blank();
        rc = vbm_run(c, output);
        if (rc) return rc;
    }
    return 0;
}

// The floppy channel's image created and attached.
int VBOX_VM::attach_floppy(const std::string& slot) {
    std::string output;
    int rc;
    if (enable_floppyio) {
        // A plan only lists the commands: it writes no floppy image.
        if (!vbm_planning()) {
            delete floppy_channel;
            floppy_channel = new FloppyIO(floppy_image_filename.c_str(), 0);
        }
        if (floppy_channel && !floppy_channel->ready()) {
            log_msg("Creating virtual floppy image failed.\n");
            log_msg("Error Code '%d' Error Message '%s'\n",
                    floppy_channel->errorCode, floppy_channel->errorText.c_str());
            return ERR_FWRITE;
        }
        log_msg("Adding virtual floppy disk drive to VM.\n");
        VBOX_COMMAND c("storage attach (floppy disk)");
        c.words("storageattach").quoted(vm_target).words("--storagectl").quoted("Floppy Controller");
        c.words("--port 0 --device 0 --medium").quoted(slot + "/" + floppy_image_filename).blank();
        rc = vbm_run(c, output);
        if (rc) return rc;
    }
    return 0;
}

// Network access, and the port-forwarding rule on the loopback address.
int VBOX_VM::set_up_network() {
    std::string output;
    int rc;
    if (enable_network) {
        rc = set_network_access(true);
        if (is_vbox_service_unreachable(rc)) return rc;
        if (pf_guest_port) {
            if (!pf_host_port) {
                rc = get_port_forwarding_port();
                if (rc) return rc;
            }
            log_msg("Enabling VM firewall rules.\n");
            char rule[256];
            snprintf(rule, sizeof(rule), "larkspindle,tcp,127.0.0.1,%d,,%d", pf_host_port,
                     pf_guest_port);
            VBOX_COMMAND c = modifyvm(vm_target, "add updated port forwarding rule");
            c.words("--natpf1").quoted(rule).blank();
            rc = vbm_run(c, output);
            if (rc) return rc;
        }
    }
    return 0;
}

// The remote-desktop server on the loopback address, where one is there.
int VBOX_VM::set_up_remote_desktop() {
    std::string output;
    int rc;
    if (enable_remotedesktop) {
        log_msg("Enabling remote desktop for VM.\n");
        if (is_extpack_installed()) {
            rc = get_remote_desktop_port();
            if (rc) return rc;
            // Listening on the loopback address only.
            VBOX_COMMAND c = modifyvm(vm_target, "remote desktop");
            c.words("--vrde on --vrdeextpack default --vrdeauthlibrary default");
            c.words("--vrdeaddress 127.0.0.1 --vrdeport").arg(std::to_string(remote_desktop_port));
            c.blank();
            rc = vbm_run(c, output);
            if (rc) return rc;
        } else {
            log_msg("Required extension pack not installed, remote desktop not enabled.\n");
        }
    }
    return 0;
}

// The slot's "shared" directory, and the project directory read-only.
int VBOX_VM::share_folders(const std::string& slot) {
    std::string output;
    int rc;
    rc = 0;
    if (enable_shared_directory) {
        log_msg("Enabling shared directory for VM.\n");
        VBOX_COMMAND c("enable shared dir");
        c.words("sharedfolder add").quoted(vm_target).words("--name").quoted("shared");
        c.words("--hostpath").quoted(slot + "/shared");
        rc = vbm_run(c, output);
        if (rc) return rc;
    }
    if (share_project_directory) {
        // Read-only: other tasks read the same files.
        log_msg("Sharing project directory with VM (read-only).\n");
        VBOX_COMMAND c("share project dir");
        c.words("sharedfolder add").quoted(vm_target).words("--name").quoted(PROJECT_SHARE_NAME);
        c.words("--hostpath").quoted(project_directory).words("--readonly");
        rc = vbm_run(c, output);
    }
    return rc;
}

int VBOX_VM::create_vm() {
    APP_INIT_DATA init;
    korva_get_init_data_p(&init);
    std::string slot;
    get_slot_directory(slot);

    vm_target = vm_name;
    log_msg("Create VM. (%s, slot#%d) \n", vm_target.c_str(), init.slot);

    int rc = create_machine(slot);
    if (!rc) rc = set_machine_options();
    if (!rc) rc = set_acceleration(init);
    if (!rc) rc = add_storage(slot);
    if (!rc) rc = add_bandwidth_group();
    if (!rc) rc = attach_floppy(slot);
    if (!rc) rc = set_up_network();
    if (!rc) rc = set_up_remote_desktop();
    if (!rc) rc = share_folders(slot);
    return rc;
}
