// Bringing the VM to running, moving it between states, and keeping the
// controller's picture of its state current.
#include <cstdlib>

#include "job/log.h"
#include "platform.h"
#include "procinfo.h"
#include "status_text.h"
#include "util.h"
#include "vm/command.h"
#include "vm/judge.h"
#include "vm/outputs.h"
#include "vm/runner.h"
#include "vm/values.h"
#include "vm/vm.h"

int VBOX_VM::release_stale_images_and_look_again() {
    release_stale_differencing_images();
    // Releasing the last child may have released the base as well: what
    // prepare_base_image found no longer holds.
    int rc = prepare_base_image();
    if (vbm_tool_could_not_tell(rc)) return ERR_VM_CLEANUP_NEEDED;
    return rc;
}

int VBOX_VM::run(bool restore) {
    int rc;
    bool created = false;
    echo_guest_lines = false;
    // Before anything looks at the task's media (the base's registration,
    // the take-up check of the VM's disk).
    restore_media_locations();
    if (!base_image_path.empty()) {
        // Before any path that attaches the base or starts a VM holding a
        // differencing image of it.
        rc = prepare_base_image();
        if (vbm_tool_could_not_tell(rc)) return ERR_VM_CLEANUP_NEEDED;
        if (rc) return rc;
    }
    rc = is_registered();
    if (rc == ERR_NOT_FOUND) {
        if (is_vm_machine_configuration_available()) {
            rc = register_vm();
        } else {
            bool unknown = false;
            remove_inaccessible_vms_of_slot();
            if (!base_image_path.empty()) {
                rc = release_stale_images_and_look_again();
                if (rc) return rc;
            } else if (is_hdd_registered(&unknown)) {
                rc = deregister_stale_vm();
                if (rc) return rc;
            }
            // Whether another VM holds the image is not known: attaching
            // it could fail the job for good, or share a disk.
            if (unknown) return ERR_VM_CLEANUP_NEEDED;
            rc = create_vm();
            created = rc == 0;
        }
        if (rc) return rc;
    } else if (rc == ERR_TIMEOUT) {
        return ERR_VM_CLEANUP_NEEDED;
    }
    vm_target = vm_name;
    std::string disk, missing;
    if (!created && !vm_disk_is_complete(&disk, &missing)) {
        // A VM taken up from an earlier run without what a complete
        // creation sets up (its creation was cut short): started so it
        // would boot from nothing, write into the base, or run without its
        // floppy channel or shared folders. It never ran, so nothing is
        // lost by making it anew.
        if (!missing.empty()) {
            log_msg("VM of an earlier run lacks a step of its creation after the disk (its creation was cut short); it is made anew. (%s)\n",
                    missing.c_str());
        } else if (!base_image_path.empty() && disk == base_image_path) {
            log_msg("VM of an earlier run has the base image attached directly (its creation was cut short); it is made anew.\n");
        } else {
            log_msg("VM of an earlier run lacks its disk (its creation was cut short); it is made anew. (%s)\n",
                    disk.empty() ? "none" : disk.c_str());
        }
        deregister_vm(false);
        vm_target = vm_name;
        if (!base_image_path.empty()) {
            rc = release_stale_images_and_look_again();
            if (rc) return rc;
        }
        rc = create_vm();
        if (rc) return rc;
    }

    if (register_only) return ERR_FOPEN;

    vm_target = vm_name;
    poll(false);
    // A save is waited for rather than powered off (which the tool refuses
    // meanwhile): the state it leaves is resumed below.
    wait_for_save_to_end();
    if (online) {
        if (poweroff()) return ERR_NOT_EXITED;
    }
    if (save_state_on_quit) {
        rc = resume_or_discard_saved_state();
        if (rc != 1) return rc;
    }
    if (restore) {
        rc = restore_snapshot();
        if (rc == ERR_TIMEOUT) return ERR_VM_COMMAND_TIMEOUT;
        if (rc) return rc;
    }
    return start();
}

VBOX_COMMAND VBOX_VM::start_command() const {
    VBOX_COMMAND c = VBOX_COMMAND("start VM").no_retry().timeout(VBOX_LONG_COMMAND_TIMEOUT);
    c.stops_for_client();
    c.words("startvm").quoted(vm_target);
    if (headless) c.words("--type headless");
    return c;
}

int VBOX_VM::start() {
    std::string output;
    // Whatever an earlier step read: a VM on a shared base runs only on a
    // differencing image of its own, never on the base itself.
    if (!base_image_path.empty() && !disk_is_own_differencing_image()) {
        log_msg("VM's disk is not a differencing image in its own folder; the VM is not started, so that the base image is never written.\n");
        return ERR_VM_CLEANUP_NEEDED;
    }
    drop_earlier_guest_lines();
    echo_guest_lines = true;
    log_msg("Starting VM.\n");
    int rc = vbm_run(start_command(), output);
    // The start command itself hung (or was cut short for the client):
    // not a failure of this job's VM.
    if (rc == ERR_TIMEOUT) {
        log_msg("VM failed to start.\n");
        take_screenshot();
        return ERR_VM_COMMAND_TIMEOUT;
    }
    if (rc == 0) {
        rc = ERR_TIMEOUT;
        for (int i = 0; i < 46; i++) {
            korva_sleep(1);
            get_vm_process_id();
            if (vm_pid) {
                log_msg("Successfully started VM. (PID = '%d')\n", vm_pid);
                return 0;
            }
        }
    }
    log_msg("VM failed to start.\n");
    // What the console showed, while a VM that started in part still runs.
    take_screenshot();
    return rc;
}

// The shared body of poweroff and stop: one controlvm command, then polling
// until the VM has left its running-like states, up to the deadline (on the
// monotonic clock; 0 = 300 s after the command). True when the VM is no
// longer online.
static bool stop_vm(VBOX_VM& vm, const VBOX_COMMAND& c, double deadline) {
    std::string output;
    int rc = vbm_run(c, output);
    vm.state_commands++;
    if (deadline == 0) deadline = monotonic_time() + 300;
    if (rc == 0) {
        for (;;) {
            vm.poll(false);
            if (!vm.online && !vm.saving && vm.vm_state != "gurumeditation") break;
            korva_sleep(1);
            if (monotonic_time() > deadline) break;
        }
    } else {
        // Refused, for example because the VM stopped by itself in the
        // meantime ("not currently running", exit 1): its state decides.
        vm.poll(false);
    }
    return !vm.online && vm.vm_state != "gurumeditation";
}

VBOX_COMMAND VBOX_VM::save_state_command() const {
    VBOX_COMMAND c = VBOX_COMMAND("stop VM").no_retry().timeout(VBOX_SAVE_STATE_TIMEOUT);
    c.words("controlvm").quoted(vm_target).words("savestate");
    return c;
}

int VBOX_VM::stop() {
    log_msg("Stopping VM.\n");
    if (!online) return vm_state == "saved" ? 0 : ERR_EXEC;
    stop_vm(*this, save_state_command(), monotonic_time() + VBOX_SAVE_STATE_TIMEOUT);
    // Only a VM that came to rest in "saved" has a state to resume: one that
    // died in the middle (aborted) has none.
    if (vm_state != "saved") {
        log_msg("VM did not stop when requested.\n");
        return ERR_EXEC;
    }
    log_msg("Successfully stopped VM.\n");
    return 0;
}

int VBOX_VM::poweroff() {
    log_msg("Powering off VM.\n");
    // A VM in guru meditation is not online, but its process lives on and
    // holds the VM's session (the tear-down could not unregister it).
    if (!online && !(vm_state == "gurumeditation" || (vm_pid && process_exists(vm_pid)))) return 0;
    VBOX_COMMAND c = VBOX_COMMAND("poweroff VM").no_retry();
    c.words("controlvm").quoted(vm_target).words("poweroff");
    if (!stop_vm(*this, c, 0)) {
        log_msg("VM did not power off when requested.\n");
        return ERR_EXEC;
    }
    log_msg("Successfully powered off VM.\n");
    return 0;
}

int VBOX_VM::pause() {
    reset_vm_process_priority();
    std::string output;
    VBOX_COMMAND c("pause VM");
    c.words("controlvm").quoted(vm_target).words("pause");
    int rc = vbm_run(c, output);
    state_commands++;
    if (rc == 0) suspended = true;
    return rc;
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    std::string output;
    VBOX_COMMAND c("resume VM");
    c.words("controlvm").quoted(vm_target).words("resume");
    int rc = vbm_run(c, output);
    state_commands++;
    if (rc == 0) suspended = false;
    return rc;
}

bool vbox_parse_vmstate(const std::string& output, std::string& state) {
    return vbox_machine_readable_value(output, "VMState", state);
}

void VBOX_VM::poll(bool log_state) {

    if (vm_pid && !process_exists(vm_pid)) {
        log_msg("Status Report: virtualbox/vboxheadless is no longer running.\n");
    }

    std::string output, state;
    VBOX_COMMAND c = VBOX_COMMAND("VM state").quiet().no_retry().no_trace();
    c.words("showvminfo").quoted(vm_target).words("--machinereadable").blank();
    int rc = vbm_run(c, output);
    if (rc == 0 && vbox_parse_vmstate(output, state)) {
        last_state_query_success = monotonic_time();
        state_queries_succeeded++;
        vm_state = state;
        struct ROW {
            const char* state;
            bool online, saving, restoring, suspended;
        };
        static const ROW running_like[] = {
            {"running", true, false, false, false},
            {"paused", true, false, false, true},
            {"starting", true, false, false, false},
            {"stopping", true, false, false, false},
            {"saving", true, true, false, false},
            {"restoring", true, false, true, false},
            {"livesnapshotting", true, false, false, false},
            {"deletingsnapshotlive", true, false, false, false},
            {"deletingsnapshotlivepaused", true, false, false, false},
        };
        bool found = false;
        for (const ROW& r : running_like) {
            if (state == r.state) {
                online = r.online;
                saving = r.saving;
                restoring = r.restoring;
                suspended = r.suspended;
                crashed = false;
                found = true;
                break;
            }
        }
        if (!found) {
            online = saving = restoring = suspended = false;
            crashed = (state == "aborted" || state == "gurumeditation");
            // A crash has rows of its own; this line is for every other
            // state the VM may have come to rest in.
            if (log_state && !crashed) {
                log_msg("VM is no longer is a running state. It is in '%s'.\n", state.c_str());
            }
        }
        if (log_state && state != logged_state) {
            log_msg("VM state change detected. (old = '%s', new = '%s')\n", logged_state.c_str(), state.c_str());
            logged_state = state;
        }
    }

    refresh_vm_log();
}

void VBOX_VM::refresh_vm_log() {
    get_vm_log(vm_log, true);
    dump_vmguestlog_entries();
}

int VBOX_VM::get_vm_process_id() {
    std::string text;
    int rc = get_vm_log(text, false);
    if (rc) return rc;
    size_t pos = text.find("Process ID: ");
    if (pos == std::string::npos) return ERR_NOT_FOUND;
    pos += 12;
    size_t end = text.find('\n', pos);
    std::string pid = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (pid.empty()) return ERR_NOT_FOUND;
    vm_pid = atoi(pid.c_str());
    return 0;
}

void VBOX_VM::lower_vm_process_priority() {
    if (!vm_pid) return;
    platform_set_process_priority(vm_pid, 10);
    log_msg("Lowering VM Process priority.\n");
}

void VBOX_VM::reset_vm_process_priority() {
    if (!vm_pid) return;
    platform_set_process_priority(vm_pid, 0);
    log_msg("Restoring VM Process priority.\n");
}

int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
    int status = vm_pid > 0 ? platform_collect_if_ended(vm_pid) : 0;
    exit_code = (unsigned long)(unsigned int)status;
    return 0;
}

double VBOX_VM::get_vm_cpu_time() {
    double t = process_tree_cpu_time(vm_pid);
    if (t > vm_cpu_time) vm_cpu_time = t;
    return vm_cpu_time;
}
