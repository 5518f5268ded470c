// A state saved at a quit: resumed by the next start, or thrown away so
// that the start falls back to the last snapshot.
#include "job/log.h"
#include "status_text.h"
#include "util.h"
#include "vm/command.h"
#include "vm/runner.h"
#include "vm/vm.h"

bool VBOX_VM::is_saved_state(const std::string& state) {
    return state == "saved" || state == "aborted-saved";
}

int VBOX_VM::discard_saved_state() {
    std::string output;
    log_msg("Discarding the VM's saved state.\n");
    VBOX_COMMAND c = VBOX_COMMAND("discard saved state").no_retry();
    c.words("discardstate").quoted(vm_target).blank();
    int rc = vbm_run(c, output);
    state_commands++;
    // Discarded, the VM is powered off: a later tear-down that finds it not
    // running must not discard again (the tool refuses, and says so).
    if (rc == 0) vm_state = "poweroff";
    return rc;
}

void VBOX_VM::wait_for_save_to_end() {
    if (!saving) return;
    log_msg("The VM is still saving its state (a save an earlier run began); waiting up to %d seconds for it to "
            "end.\n",
            VBOX_SAVE_WAIT_AT_START);
    double deadline = monotonic_time() + VBOX_SAVE_WAIT_AT_START;
    while (saving && monotonic_time() < deadline && !vbm_interrupt_requested()) {
        korva_sleep(1);
        poll(false);
    }
    if (!saving) {
        log_msg("The save ended: the VM is in state '%s'.\n", vm_state.c_str());
    } else if (!vbm_interrupt_requested()) {
        log_msg("The VM is still saving its state after %d seconds.\n", VBOX_SAVE_WAIT_AT_START);
    }
}

int VBOX_VM::resume_or_discard_saved_state() {
    bool saved = vm_state == "saved";
    if (resume_saved_state && saved) {
        log_msg("Resuming the VM from the state it saved when the job last stopped.\n");
        int rc = start();
        if (rc == 0) {
            saved_state_use = SAVED_STATE_RESUMED;
            return 0;
        }
        // Hung, or cut short for the client: the state may still be good,
        // and it is left for the next run.
        if (rc == ERR_VM_COMMAND_TIMEOUT) return rc;
        log_msg("NOTE: The VM could not be resumed from its saved state (%d); falling back to the last snapshot.\n",
                rc);
        vm_pid = 0;
        poll(false);
        if (online && poweroff()) return ERR_NOT_EXITED;
    } else if (resume_saved_state) {
        log_msg("NOTE: The state saved when the job last stopped cannot be resumed: the VM is in state '%s'; "
                "falling back to the last snapshot.\n",
                vm_state.c_str());
    } else if (is_saved_state(vm_state)) {
        // No valid record of its clocks: resumed, it would run on with the
        // wrong elapsed and CPU time.
        log_msg("NOTE: The VM holds a saved state without a valid record of its clocks; "
                "falling back to the last snapshot.\n");
    } else {
        return 1;
    }
    saved_state_use = SAVED_STATE_DISCARDED;
    if (is_saved_state(vm_state)) {
        int rc = discard_saved_state();
        if (rc) return rc;
    }
    return 1;
}
