// How a job ends: the table of endings and end_job that carries a row out,
// the classification of a failed start, the ending record written before
// the clean-up, the clean-up, the final status, and the stop for a later run.
#include "job/endings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "job/guest_files.h"
#include "job/log.h"
#include "job/loop.h"
#include "job/slot_records.h"
#include "korva_api.h"
#include "status_text.h"
#include "util.h"
#include "vm/judge.h"
#include "vm/vm.h"

// An ending's status: an exit status, a wait status of the VM process
// (up to 16 bits), or a (negative) status code.
#define ENDING_STATUS_MIN -99999
#define ENDING_STATUS_MAX 65535

bool write_ending(int status, double elapsed, double cpu, bool complete) {
    char text[256];
    // The completion mark is a fourth field, 1; a record without it (also
    // one an older version wrote) is an ending still to be finished.
    snprintf(text, sizeof(text), "%d %f %f%s\n", status, elapsed, cpu, complete ? " 1" : "");
    return write_slot_record(ENDING_FILENAME, text);
}

static double noted_elapsed = 0, noted_cpu = 0;
static double noted_checkpoint_elapsed = 0, noted_earlier_cpu = 0;

void note_job_clocks(double elapsed, double cpu) {
    noted_elapsed = elapsed;
    noted_cpu = cpu;
}

void note_checkpoint_clocks(double checkpoint_elapsed, double earlier_cpu) {
    noted_checkpoint_elapsed = checkpoint_elapsed;
    noted_earlier_cpu = earlier_cpu;
}

void stop_for_next_run(VBOX_VM& vm) {
    if (!vm.save_state_on_quit || !vm.online) {
        vm.poweroff();
        return;
    }
    if (vm.saving) {
        // A save an earlier run began still runs (the start waited for it
        // and was cut short): its record holds that save's clocks and stays.
        log_msg("The VM is in state 'saving'; the next run resumes the saved state if it can.\n");
        return;
    }
    SAVED_STATE_RECORD r;
    r.elapsed = noted_elapsed;
    // The CPU time of this very moment, not the loop's last look (every
    // tenth second).
    double cpu = vm.get_vm_cpu_time() + noted_earlier_cpu;
    r.cpu = cpu > noted_cpu ? cpu : noted_cpu;
    r.checkpoint_elapsed = noted_checkpoint_elapsed;
    if (r.elapsed < r.checkpoint_elapsed) r.elapsed = r.checkpoint_elapsed;
    // Written first: a kill during the save still leaves the clocks of a
    // state the VM goes on saving without us.
    if (!write_saved_state_record(r)) {
        vm.poweroff();
        return;
    }
    log_msg("Saving the VM's state for the next run (elapsed time %f, CPU time %f).\n", r.elapsed, r.cpu);
    if (vm.stop() == 0) return;
    log_msg("NOTE: The VM's state could not be saved (time limit %d seconds); powering it off.\n", VBOX_SAVE_STATE_TIMEOUT);
    vm.poweroff();
    // A save that completed after all (or still runs, which a power-off
    // cannot stop) is the next run's to judge; otherwise nothing is left
    // to resume.
    if (vm.vm_state == "saved" || vm.vm_state == "saving") {
        log_msg("The VM is in state '%s'; the next run resumes the saved state if it can.\n", vm.vm_state.c_str());
        return;
    }
    remove_saved_state_record();
}

// The ending this process recorded (or took over from an earlier run).
static bool ending_recorded = false;
static ENDING_RECORD recorded_ending;

static void remember_ending(int status, double elapsed, double cpu) {
    ending_recorded = true;
    recorded_ending.status = status;
    recorded_ending.elapsed = elapsed;
    recorded_ending.cpu = cpu;
}

void clean_up_for_ending(VBOX_VM& vm, int status) {
    write_ending(status, noted_elapsed, noted_cpu);
    remember_ending(status, noted_elapsed, noted_cpu);
    vm.cleanup();
}

void finish_job(int status) {
    // Only now is the clean-up done: until this mark a restart finishes it.
    if (ending_recorded) {
        write_ending(recorded_ending.status, recorded_ending.elapsed, recorded_ending.cpu, true);
    }
    korva_finish(status);
}

void take_over_ending(const ENDING_RECORD& record) {
    remember_ending(record.status, record.elapsed, record.cpu);
}

bool read_ending(ENDING_RECORD& record) {
    static const std::vector<SLOT_RECORD_FIELD> fields = {
        slot_whole("exit status", ENDING_STATUS_MIN, ENDING_STATUS_MAX), slot_seconds("elapsed time"),
        slot_seconds("CPU time"), slot_optional(slot_whole("completion mark", 0, 1))};
    std::vector<double> v;
    if (!read_slot_record(ENDING_FILENAME, fields, v)) return false;
    record.status = (int)v[0];
    record.elapsed = v[1];
    record.cpu = v[2];
    record.complete = v[3] == 1;
    return true;
}

void forget_completed_ending(const VBOX_VM& vm, const ENDING_RECORD& record) {
    log_msg("The job ended in an earlier run (exit status %d); started by hand again, it runs from the beginning.\n",
            record.status);
    // The ended run's trickle-up too: without a client nobody took it, and
    // while it stands the runtime sends no other, so this run's would wait
    // for ever.
    for (const char* name : {CHECKPOINT_FILENAME, "korva_finish_called", TRICKLE_UP_FILENAME}) {
        if (unlink(name) != 0 && errno != ENOENT) {
            log_msg("can't remove %s of the earlier run: %s\n", name, strerror(errno));
        }
    }
    // The guest's files, removed without following a link it put there:
    // its completion trigger, and the ended run's copies of the job's input,
    // which the shared directory's preparation would otherwise keep (it
    // leaves what stands there alone) in place of the job's files as they
    // are now.
    std::vector<std::string> ended;
    if (!vm.completion_trigger_file.empty()) ended.push_back("shared/" + vm.completion_trigger_file);
    for (const std::string& name : vm.copy_to_shared) ended.push_back("shared/" + name);
    for (const std::string& path : ended) {
        if (remove_guest_file(path) != 0) {
            log_msg("can't remove %s of the earlier run: %s\n", path.c_str(), strerror(errno));
        }
    }
    // The record goes last: a kill before this point repeats the removal.
    unlink(ENDING_FILENAME);
}
#define PUBLIC_VIRTUALIZATION_REFERENCE "https://en.wikipedia.org/wiki/X86_virtualization"
static const char* const NOTE_ACCELERATION_DISABLED = LOG_TEXT(
    "   NOTE: KORVA has detected that your computer's processor supports hardware acceleration for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: " PUBLIC_VIRTUALIZATION_REFERENCE "\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n");

static const char* const REASON_CLEANUP = "VM environment needed to be cleaned up.";

RUN_FAILURE classify_run_failure(int rc, VBOX_VM& vm) {
    RUN_FAILURE f;
    auto temporary = [&f](const char* notes, const char* reason) {
        f.path = RUN_FAILURE_TEMPORARY;
        f.notes = notes;
        f.reason = reason;
    };
    auto final_status = [&f](const char* notes, int status, bool cleanup, bool dump) {
        f.path = RUN_FAILURE_FINAL;
        f.notes = notes;
        f.status = status;
        f.cleanup = cleanup;
        f.dump_logs = dump;
    };
    if (rc == VBOX_RPC_S_SERVER_UNAVAILABLE_CODE) {
        final_status(LOG_TEXT("    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
                     "    operation and this job cannot be recovered.\n"),
                     ERR_EXEC, false, false);
    } else if (rc == ERR_VM_CLEANUP_NEEDED) {
        temporary(LOG_TEXT("    KORVA will be notified that it needs to clean up the environment.\n"
                  "    This is a temporary problem and so this job will be rescheduled for another time.\n"),
                  REASON_CLEANUP);
    } else if (rc == ERR_NOT_EXITED) {
        temporary(LOG_TEXT("   NOTE: VM was already running.\n"
                  "    KORVA will be notified that it needs to clean up the environment.\n"
                  "    This might be a temporary problem and so this job will be rescheduled for another time.\n"),
                  REASON_CLEANUP);
    } else if (rc == ERR_VM_COMMAND_TIMEOUT) {
        temporary(LOG_TEXT("   NOTE: VirtualBox did not finish starting the VM within its time limit.\n"
                  "    This might be a temporary problem and so this job will be rescheduled for another time.\n"),
                  "VM Hypervisor did not finish starting the VM in time.");
    } else if (rc == ERR_INVALID_PARAM) {
        temporary("", "Please upgrade KORVA to the latest version.");
    } else if (rc == ERR_BASE_IMAGE_UNUSABLE) {
        temporary(LOG_TEXT("   NOTE: The job's base disk image changed while virtual machines still use the old one.\n"
                  "    It is not attached, so that no disk is corrupted; this job will be rescheduled for another time.\n"),
                  "Base disk image changed while still in use.");
    } else if (rc == ERR_MEDIUM_STALE || rc == ERR_MEDIUM_NOT_SHAREABLE) {
        temporary(LOG_TEXT("   NOTE: VirtualBox's registration of the job's disk image could not be mended.\n"
                  "    KORVA will be notified that it needs to clean up the environment.\n"
                  "    This might be a temporary problem and so this job will be rescheduled for another time.\n"),
                  REASON_CLEANUP);
    } else if (vm.is_logged_failure_vm_extensions_disabled()) {
        final_status(NOTE_ACCELERATION_DISABLED, ERR_EXEC, true, false);
    } else if (vm.is_logged_failure_vm_extensions_not_supported()) {
        final_status(LOG_TEXT("   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured to "
                     "require\n"
                     "    hardware acceleration for virtual machines, but your processor does not support the "
                     "required feature.\n"
                     "    Please report this issue to the project so that it can be addresssed.\n"),
                     rc, true, false);
    } else if (vm.is_logged_failure_vm_extensions_in_use()) {
        temporary(LOG_TEXT("   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
                  "acceleration\n"
                  "    for virtual machines feature in exclusive mode.\n"),
                  "Forign VM Hypervisor locked hardware acceleration features.");
    } else if (vm.is_logged_failure_host_out_of_memory()) {
        temporary(LOG_TEXT("   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
                  "machine.\n"
                  "    This might be a temporary problem and so this job will be rescheduled for another time.\n"),
                  "VM Hypervisor was unable to allocate enough memory to start VM.");
    } else if (is_vbox_service_unreachable(rc)) {
        // Asked again for half a minute already: the service is restarting
        // or broken, which a later run may well find mended.
        temporary(LOG_TEXT("   NOTE: VirtualBox's service (VBoxSVC) could not be reached, although asked again for half a minute.\n"
                  "    This might be a temporary problem and so this job will be rescheduled for another time.\n"),
                  "VM Hypervisor's service (VBoxSVC) could not be reached.");
    } else if (is_virtualbox_error_recoverable(rc)) {
        temporary(LOG_TEXT("   NOTE: VM session lock error encountered.\n"
                  "    KORVA will be notified that it needs to clean up the environment.\n"
                  "    This might be a temporary problem and so this job will be rescheduled for another time.\n"),
                  REASON_CLEANUP);
    } else {
        final_status("", rc, true, true);
    }
    return f;
}

void larkspindle_temporary_exit(const char* reason, bool is_notice) {
    korva_temporary_exit(LARKSPINDLE_RETRY_DELAY, reason, is_notice);
    // The retry marker could not be written. End anyway, without the
    // finish marker, so that the client restarts the job rather than
    // this process running on past an ending.
    log_msg("can't write the temporary exit file; exiting.\n");
    fflush(stderr);
    _exit(0);
}

// Ends a failed start as its classification says.
[[noreturn]] void end_failed_start(const RUN_FAILURE& f, VBOX_VM& vm, LOOP_STATE& state) {
    double elapsed_time = state.elapsed_time, checkpoint_cpu_time = state.checkpoint_cpu_time;
    if (f.path == RUN_FAILURE_TEMPORARY) {
        if (vm.vm_pid) {
            korva_report_app_status_aux(checkpoint_cpu_time, checkpoint_cpu_time, update_fraction_done(vm, state),
                                        vm.vm_pid, 0, 0);
        }
        korva_sleep(5);
        if (!f.notes.empty()) {
            log_block(f.notes);
        }
        larkspindle_temporary_exit(f.reason.c_str(), false);
    }
    if (f.cleanup) {
        note_job_clocks(elapsed_time, checkpoint_cpu_time);
        clean_up_for_ending(vm, f.status);
    }
    write_checkpoint(elapsed_time, checkpoint_cpu_time, vm);
    if (!f.notes.empty()) {
        log_block(f.notes);
    }
    if (f.dump_logs) vm.dump_hypervisor_logs(true);
    finish_job(f.status);
}


namespace {

const char* const REASON_UNMANAGEABLE = "VM job unmanageable, restarting later.";
const char* const LINE_TEMPORARY =
    LOG_TEXT("  This might be a temporary problem and so this job will be rescheduled for another time.\n");

const std::vector<ENDING_ROW> kEndings = {
    {ENDING_NO_HYPERVISOR, 4, "VBoxManage not found or not working",
     {LOG_TEXT("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n")},
     {ENDING_SAY}, true, "Detection of VM Hypervisor failed.", false, 0},
    {ENDING_BAD_CONFIGURATION, 5, "client installed as a service and a VM window requested",
     {LOG_TEXT("Invalid configuration detected.\n"),
      LOG_TEXT("NOTE: KORVA cannot be installed as a service and run VirtualBox in headfull mode at the same time.\n")},
     {ENDING_SAY}, true, "Incompatible configuration detected.", false, 0},
    {ENDING_BAD_VERSION, 6, "VirtualBox 4.2.6, 4.2.18 or 4.3.0",
     {LOG_TEXT("Incompatible version of VirtualBox detected. Please upgrade to a later version.\n")},
     {ENDING_SAY}, true, "Incompatible version of VirtualBox detected; please upgrade.", true, 0},
    {ENDING_HYPERVISOR_SILENT, 7, "the hypervisor does not answer, or the kernel driver is missing",
     {LOG_TEXT("Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n")},
     {ENDING_SAY}, true, nullptr, false, 0},  // the reason: the hypervisor's message
    {ENDING_NOT_ONLINE, 22, "the VM did not come online within 300 s",
     {LOG_TEXT("NOTE: VM failed to enter an online state within the timeout period.\n"), LINE_TEMPORARY},
     {ENDING_SAY, ENDING_SCREENSHOT, ENDING_RESTORE_PRIORITY, ENDING_POWER_OFF}, true,
     "VM Hypervisor failed to enter an online state in a timely fashion.", false, 0},
    {ENDING_CLIENT_QUIT, 23, "the client quit", {}, {ENDING_RESTORE_PRIORITY, ENDING_STOP_FOR_NEXT_RUN}, true,
     nullptr, false, 0},  // a quit is the client's own wish and carries no reason
    {ENDING_CLIENT_PROCESS_GONE, 23, "the client's process is gone", {},
     {ENDING_RESTORE_PRIORITY, ENDING_STOP_FOR_NEXT_RUN}, true, "KORVA client no longer exists.", false, 0},
    {ENDING_CLIENT_HEARTBEAT_LOST, 23, "the client stopped sending heartbeats", {},
     {ENDING_RESTORE_PRIORITY, ENDING_STOP_FOR_NEXT_RUN}, true, "No heartbeat from KORVA client for 30 seconds.",
     false, 0},
    {ENDING_SIGNALLED, 23, "the wrapper got SIGTERM, SIGINT or SIGHUP", {},
     {ENDING_SAY, ENDING_RESTORE_PRIORITY, ENDING_STOP_FOR_NEXT_RUN}, true, nullptr, false,
     0},  // the caller's line and reason name the signal
    {ENDING_CLIENT_ABORT, 24, "the client aborted the job", {},
     {ENDING_RESTORE_PRIORITY, ENDING_CLEAN_UP, ENDING_DUMP_LOGS}, false, nullptr, false, EXIT_ABORTED_BY_CLIENT},
    {ENDING_HOST_OUT_OF_MEMORY, 25, "the VM stopped and the log shows the host ran out of memory",
     {LOG_TEXT("NOTE: VirtualBox has failed to allocate enough memory to continue.\n"), LINE_TEMPORARY},
     {ENDING_SAY, ENDING_RESTORE_PRIORITY, ENDING_POWER_OFF}, true,
     "VM Hypervisor was unable to allocate enough memory.", false, 0},
    // Before the clean-up: a VM whose process still lives (a guru
    // meditation) still has its screen; the tool refuses the others.
    {ENDING_PREMATURE_SHUTDOWN, 26, "the VM crashed, or stopped before job_duration",
     {LOG_TEXT("VM Premature Shutdown Detected.\n")},
     {ENDING_SCREENSHOT, ENDING_CLEAN_UP, ENDING_SAY, ENDING_DUMP_LOGS}, false, nullptr, false,
     EXIT_ABORTED_BY_CLIENT},  // the VM's exit code when it has one
    {ENDING_VM_EXITED, 27, "the guest powered off by itself", {LOG_TEXT("Virtual machine exited.\n")},
     {ENDING_CLEAN_UP, ENDING_SAY, ENDING_DUMP_TAILS}, false, nullptr, false, 0},
    {ENDING_GUEST_OUT_OF_MEMORY, 28, "the guest logged EXIT_OUT_OF_MEMORY",
     {LOG_TEXT("ERROR: VM reports there is not enough memory to finish the task.\n")},
     {ENDING_SAY, ENDING_SCREENSHOT, ENDING_RESTORE_PRIORITY, ENDING_DUMP_LOGS, ENDING_POWER_OFF}, false, nullptr,
     false, EXIT_OUT_OF_MEMORY},
    {ENDING_PAUSE_FAILED, 29, "pausing failed on the session lock",
     {LOG_TEXT("ERROR: VM task failed to pause, rescheduling task for a later time.\n")},
     {ENDING_SAY, ENDING_POWER_OFF}, true, REASON_UNMANAGEABLE, false, 0},
    {ENDING_RESUME_FAILED, 29, "resuming failed on the session lock",
     {LOG_TEXT("ERROR: VM task failed to resume, rescheduling task for a later time.\n")},
     {ENDING_SAY, ENDING_POWER_OFF}, true, REASON_UNMANAGEABLE, false, 0},
    {ENDING_COMPLETION_TRIGGER, 30, "the completion trigger file has been there for a minute", {},
     {ENDING_CLEAN_UP, ENDING_DUMP_LOGS}, false, nullptr, false, 0},
    {ENDING_SNAPSHOT_FAILED, 31, "a snapshot failed", {}, {ENDING_SAY, ENDING_POWER_OFF}, true,
     REASON_UNMANAGEABLE, false, 0},  // the caller's line names the failure's code
    {ENDING_DURATION_REACHED, 32, "the elapsed time passed job_duration", {}, {ENDING_CLEAN_UP}, false, nullptr,
     false, 0},
    {ENDING_TOOL_UNREACHABLE, 36, "no state query of the VM succeeded for 300 s", {LINE_TEMPORARY},
     {ENDING_SAY, ENDING_RESTORE_PRIORITY, ENDING_POWER_OFF}, true,
     "VM Hypervisor's management tool (VBoxManage) is unreachable.", false, 0},  // after the caller's line
    // The hang's own line and the screenshot come before the hang is
    // counted, which decides between these two rows.
    {ENDING_GUEST_HUNG, 40, "the guest is hung, a first or second time from the same checkpoint", {},
     {ENDING_RESTORE_PRIORITY, ENDING_SAY, ENDING_POWER_OFF}, true,
     "VM guest hung, restarting later from the last checkpoint.", false, 0},
    {ENDING_GUEST_HUNG_FOR_GOOD, 41, "the guest hung the third time from the same checkpoint, or uncounted", {},
     {ENDING_RESTORE_PRIORITY, ENDING_SAY, ENDING_CLEAN_UP, ENDING_DUMP_LOGS}, false, nullptr, false,
     EXIT_GUEST_HUNG},
    {ENDING_CHECKPOINT_UNRECORDED, 42, "the checkpoint record cannot be written", {},
     {ENDING_RESTORE_PRIORITY, ENDING_SAY, ENDING_CLEAN_UP}, false, nullptr, false, ERR_WRITE},
};

}  // namespace

const std::vector<ENDING_ROW>& ending_table() { return kEndings; }

const ENDING_ROW& ending_row(ENDING_ID id) {
    for (const ENDING_ROW& r : kEndings) {
        if (r.id == id) return r;
    }
    return kEndings.front();
}

void end_job(ENDING_ID id, VBOX_VM& vm, const ENDING_DETAILS& d) {
    const ENDING_ROW& row = ending_row(id);
    int status = d.status_given ? d.status : row.status;
    for (ENDING_STEP step : row.steps) {
        switch (step) {
        case ENDING_SAY:
            if (!d.said.empty()) log_msg("%s", d.said.c_str());
            for (const char* line : row.said) log_msg("%s", line);
            break;
        case ENDING_SCREENSHOT:
            vm.take_screenshot();
            break;
        case ENDING_RESTORE_PRIORITY:
            vm.reset_vm_process_priority();
            break;
        case ENDING_POWER_OFF:
            vm.poweroff();
            break;
        case ENDING_STOP_FOR_NEXT_RUN:
            stop_for_next_run(vm);
            break;
        case ENDING_CLEAN_UP:
            clean_up_for_ending(vm, status);
            break;
        case ENDING_DUMP_LOGS:
            vm.dump_hypervisor_logs(true);
            break;
        case ENDING_DUMP_TAILS:
            vm.dump_hypervisor_logs(false);
            break;
        }
    }
    if (row.temporary) larkspindle_temporary_exit(d.reason ? d.reason : row.reason, row.notice);
    finish_job(status);
}
