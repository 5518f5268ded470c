// The table of endings, end_job that carries a row out, and the reading of
// a failed start that picks its row.
#include "job/ending_table.h"

#include <algorithm>
#include <string>
#include <vector>

#include "job/endings.h"
#include "job/log.h"
#include "job/loop.h"
#include "job/slot_records.h"
#include "korva_api.h"
#include "status_text.h"
#include "util.h"
#include "vm/judge.h"
#include "vm/vm.h"

namespace {

// Shared by the pause, resume and snapshot failures (rows 29 and 31), which power the VM off and
// leave it registered, so a later run can go on with it.
const char* const REASON_UNMANAGEABLE = "VM job unmanageable, restarting later.";
// The reason of rows 13, 14, 20 and 20b, failed starts where something of an earlier or foreign
// use of the VM is in the way. Their notes, where they say more, go to the log, while this text
// goes out with the temporary exit.
const char* const REASON_CLEANUP = "VM environment needed to be cleaned up.";
// Stands as the last fixed line of rows 22, 25 and 36. The leading spaces set it under the line
// before it, which in row 36 is the caller's own, because ENDING_SAY logs that one first.
const char* const LINE_TEMPORARY =
    LOG_TEXT("  This might be a temporary problem and so this job will be rescheduled for another time.\n");

// A macro and not a constant, because the note below joins it to its neighbours as adjacent string
// literals, which the compiler can do only with literals.
#define PUBLIC_VIRTUALIZATION_REFERENCE "https://en.wikipedia.org/wiki/X86_virtualization"
// The note of row 16. It is one string with its line breaks inside, so ENDING_NOTE hands it to
// log_block in a single call and the lines stay together under one time stamp.
const char* const NOTE_ACCELERATION_DISABLED = LOG_TEXT(
    "   NOTE: KORVA has detected that your computer's processor supports hardware acceleration for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: " PUBLIC_VIRTUALIZATION_REFERENCE "\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n");

// The steps of a failed start: a temporary exit once the client knows of
// the VM's process; a final one after the clean-up (where the row asks
// for it), the checkpoint kept for the next run and the note.
const std::vector<ENDING_STEP> START_RETRIED = {ENDING_TELL_VM_PROCESS, ENDING_WAIT_FOR_CLIENT, ENDING_NOTE};
// The clean-up comes first, so the ending is on disk before the VM is removed and a run cut short
// in between can be finished by the next one. The vector must stay defined above kEndings: the
// rows copy it during static initialisation, which runs in the order of definition within a file.
const std::vector<ENDING_STEP> START_ENDS = {ENDING_CLEAN_UP, ENDING_WRITE_CHECKPOINT, ENDING_NOTE};
// For rows 21a and 21, which have no note to explain the failure. ENDING_NOTE then does nothing,
// and the dumped logs are what a reader has to go by.
const std::vector<ENDING_STEP> START_ENDS_WITH_LOGS = {ENDING_CLEAN_UP, ENDING_WRITE_CHECKPOINT, ENDING_NOTE,
                                                       ENDING_DUMP_LOGS};

// The values are given by position, in the order of ENDING_ROW: id, doc row, when, said, note,
// steps, temporary, reason, notice, status. A field added in the middle of the struct shifts the
// later ones here. In a temporary row the status is not used, so it stands at 0; in a final row
// the reason and notice are not used. The order of the steps matters: a screenshot, for one, has
// to come before the power-off or the clean-up takes the screen away.
const std::vector<ENDING_ROW> kEndings = {
    {ENDING_NO_HYPERVISOR, "4", "VBoxManage not found or not working",
     {LOG_TEXT("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n")}, nullptr,
     {ENDING_SAY}, true, "Detection of VM Hypervisor failed.", false, 0},
    {ENDING_BAD_CONFIGURATION, "5", "client installed as a service and a VM window requested",
     {LOG_TEXT("Invalid configuration detected.\n"),
      LOG_TEXT("NOTE: KORVA cannot be installed as a service and run VirtualBox in headfull mode at the same time.\n")},
     nullptr, {ENDING_SAY}, true, "Incompatible configuration detected.", false, 0},
    {ENDING_BAD_VERSION, "6", "VirtualBox 4.2.6, 4.2.18 or 4.3.0",
     {LOG_TEXT("Incompatible version of VirtualBox detected. Please upgrade to a later version.\n")}, nullptr,
     {ENDING_SAY}, true, "Incompatible version of VirtualBox detected; please upgrade.", true, 0},
    {ENDING_HYPERVISOR_SILENT, "7", "the hypervisor does not answer, or the kernel driver is missing",
     {LOG_TEXT("Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n")}, nullptr,
     {ENDING_SAY}, true, nullptr, false, 0},  // the reason: the hypervisor's message
    // The caller's line names the code; the job file's reader said why.
    {ENDING_JOB_FILE_MISSING, "8", "vbox_job.xml missing", {}, nullptr, {ENDING_SAY}, false, nullptr, false,
     ERR_FOPEN},
    {ENDING_JOB_FILE_INVALID, "9", "vbox_job.xml does not parse", {}, nullptr, {ENDING_SAY}, false, nullptr, false,
     ERR_XML_PARSE},
    {ENDING_RESTORE_KILLED_SERVICE, "12", "the hypervisor service crashed restoring the snapshot", {},
     LOG_TEXT("    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
              "    operation and this job cannot be recovered.\n"),
     {ENDING_WRITE_CHECKPOINT, ENDING_NOTE}, false, nullptr, false, ERR_EXEC},
    {ENDING_ENVIRONMENT_UNCLEAR, "13", "the check whether the VM is registered could not tell", {},
     LOG_TEXT("    KORVA will be notified that it needs to clean up the environment.\n"
              "    This is a temporary problem and so this job will be rescheduled for another time.\n"),
     START_RETRIED, true, REASON_CLEANUP, false, 0},
    {ENDING_BASE_IMAGE_IN_USE, "13a", "the base disk image changed while differencing images of the old one remain",
     {},
     LOG_TEXT("   NOTE: The job's base disk image changed while virtual machines still use the old one.\n"
              "    It is not attached, so that no disk is corrupted; this job will be rescheduled for another time.\n"),
     START_RETRIED, true, "Base disk image changed while still in use.", false, 0},
    {ENDING_VM_ALREADY_RUNNING, "14", "the VM was running and could not be powered off", {},
     LOG_TEXT("   NOTE: VM was already running.\n"
              "    KORVA will be notified that it needs to clean up the environment.\n"
              "    This might be a temporary problem and so this job will be rescheduled for another time.\n"),
     START_RETRIED, true, REASON_CLEANUP, false, 0},
    // The creation said why before it stopped.
    {ENDING_ACCELERATION_NEEDED, "15", "64-bit guest on a host without hardware acceleration", {}, nullptr,
     START_RETRIED, true, "Please upgrade KORVA to the latest version.", false, 0},
    {ENDING_EXTENSIONS_DISABLED, "16", "hardware acceleration disabled in the BIOS", {}, NOTE_ACCELERATION_DISABLED,
     START_ENDS, false, nullptr, false, ERR_EXEC},
    {ENDING_EXTENSIONS_MISSING, "17", "the VM requires acceleration the processor lacks", {},
     LOG_TEXT("   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured to "
              "require\n"
              "    hardware acceleration for virtual machines, but your processor does not support the "
              "required feature.\n"
              "    Please report this issue to the project so that it can be addresssed.\n"),
     START_ENDS, false, nullptr, false, ENDING_STATUS_OF_THE_MOMENT},  // the start's code
    {ENDING_EXTENSIONS_IN_USE, "18", "another hypervisor holds the acceleration", {},
     LOG_TEXT("   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
              "acceleration\n"
              "    for virtual machines feature in exclusive mode.\n"),
     START_RETRIED, true, "Forign VM Hypervisor locked hardware acceleration features.", false, 0},
    {ENDING_START_OUT_OF_MEMORY, "19", "the host had not enough memory to start the VM", {},
     LOG_TEXT("   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
              "machine.\n"
              "    This might be a temporary problem and so this job will be rescheduled for another time.\n"),
     START_RETRIED, true, "VM Hypervisor was unable to allocate enough memory to start VM.", false, 0},
    {ENDING_SESSION_LOCKED, "20", "another program holds the VM's session lock", {},
     LOG_TEXT("   NOTE: VM session lock error encountered.\n"
              "    KORVA will be notified that it needs to clean up the environment.\n"
              "    This might be a temporary problem and so this job will be rescheduled for another time.\n"),
     START_RETRIED, true, REASON_CLEANUP, false, 0},
    // Asked again for half a minute already: the service is restarting or
    // broken, which a later run may well find mended.
    {ENDING_SERVICE_UNREACHABLE, "20a", "a command of the creation or start could not reach VBoxSVC", {},
     LOG_TEXT("   NOTE: VirtualBox's service (VBoxSVC) could not be reached, although asked again for half a minute.\n"
              "    This might be a temporary problem and so this job will be rescheduled for another time.\n"),
     START_RETRIED, true, "VM Hypervisor's service (VBoxSVC) could not be reached.", false, 0},
    {ENDING_MEDIUM_UNMENDED, "20b", "a stale registration of the job's disk image stayed in the way", {},
     LOG_TEXT("   NOTE: VirtualBox's registration of the job's disk image could not be mended.\n"
              "    KORVA will be notified that it needs to clean up the environment.\n"
              "    This might be a temporary problem and so this job will be rescheduled for another time.\n"),
     START_RETRIED, true, REASON_CLEANUP, false, 0},
    // The failed command was logged with its output where it failed.
    {ENDING_START_MALFORMED, "21a", "the tool refused a command of the start as malformed", {}, nullptr,
     START_ENDS_WITH_LOGS, false, nullptr, false, ERR_TOOL_USAGE},
    {ENDING_START_FAILED, "21", "any other failed start", {}, nullptr, START_ENDS_WITH_LOGS, false, nullptr, false,
     ENDING_STATUS_OF_THE_MOMENT},  // the start's code
    {ENDING_NOT_ONLINE, "22", "the VM did not come online within 300 s",
     {LOG_TEXT("NOTE: VM failed to enter an online state within the timeout period.\n"), LINE_TEMPORARY}, nullptr,
     {ENDING_SAY, ENDING_SCREENSHOT, ENDING_RESTORE_PRIORITY, ENDING_POWER_OFF}, true,
     "VM Hypervisor failed to enter an online state in a timely fashion.", false, 0},
    {ENDING_CLIENT_QUIT, "23", "the client quit", {}, nullptr, {ENDING_RESTORE_PRIORITY, ENDING_STOP_FOR_NEXT_RUN},
     true, nullptr, false, 0},  // a quit is the client's own wish and carries no reason
    {ENDING_CLIENT_PROCESS_GONE, "23", "the client's process is gone", {}, nullptr,
     {ENDING_RESTORE_PRIORITY, ENDING_STOP_FOR_NEXT_RUN}, true, "KORVA client no longer exists.", false, 0},
    {ENDING_CLIENT_HEARTBEAT_LOST, "23", "the client stopped sending heartbeats", {}, nullptr,
     {ENDING_RESTORE_PRIORITY, ENDING_STOP_FOR_NEXT_RUN}, true, "No heartbeat from KORVA client for 30 seconds.",
     false, 0},
    {ENDING_SIGNALLED, "23", "the wrapper got SIGTERM, SIGINT or SIGHUP", {}, nullptr,
     {ENDING_SAY, ENDING_RESTORE_PRIORITY, ENDING_STOP_FOR_NEXT_RUN}, true, nullptr, false,
     0},  // the caller's line and reason name the signal
    {ENDING_CLIENT_ABORT, "24", "the client aborted the job", {}, nullptr,
     {ENDING_RESTORE_PRIORITY, ENDING_CLEAN_UP, ENDING_DUMP_LOGS}, false, nullptr, false, EXIT_ABORTED_BY_CLIENT},
    {ENDING_HOST_OUT_OF_MEMORY, "25", "the VM stopped and the log shows the host ran out of memory",
     {LOG_TEXT("NOTE: VirtualBox has failed to allocate enough memory to continue.\n"), LINE_TEMPORARY}, nullptr,
     {ENDING_SAY, ENDING_RESTORE_PRIORITY, ENDING_POWER_OFF}, true,
     "VM Hypervisor was unable to allocate enough memory.", false, 0},
    // Before the clean-up: a VM whose process still lives (a guru
    // meditation) still has its screen; the tool refuses the others.
    {ENDING_PREMATURE_SHUTDOWN, "26", "the VM crashed, or stopped before job_duration",
     {LOG_TEXT("VM Premature Shutdown Detected.\n")}, nullptr,
     {ENDING_SCREENSHOT, ENDING_CLEAN_UP, ENDING_SAY, ENDING_DUMP_LOGS}, false, nullptr, false,
     EXIT_ABORTED_BY_CLIENT},  // the VM's exit code when it has one
    {ENDING_VM_EXITED, "27", "the guest powered off by itself", {LOG_TEXT("Virtual machine exited.\n")}, nullptr,
     {ENDING_CLEAN_UP, ENDING_SAY, ENDING_DUMP_TAILS}, false, nullptr, false, 0},
    {ENDING_GUEST_OUT_OF_MEMORY, "28", "the guest logged EXIT_OUT_OF_MEMORY",
     {LOG_TEXT("ERROR: VM reports there is not enough memory to finish the task.\n")}, nullptr,
     {ENDING_SAY, ENDING_SCREENSHOT, ENDING_RESTORE_PRIORITY, ENDING_DUMP_LOGS, ENDING_POWER_OFF}, false, nullptr,
     false, EXIT_OUT_OF_MEMORY},
    {ENDING_PAUSE_FAILED, "29", "pausing failed on the session lock",
     {LOG_TEXT("ERROR: VM task failed to pause, rescheduling task for a later time.\n")}, nullptr,
     {ENDING_SAY, ENDING_POWER_OFF}, true, REASON_UNMANAGEABLE, false, 0},
    {ENDING_RESUME_FAILED, "29", "resuming failed on the session lock",
     {LOG_TEXT("ERROR: VM task failed to resume, rescheduling task for a later time.\n")}, nullptr,
     {ENDING_SAY, ENDING_POWER_OFF}, true, REASON_UNMANAGEABLE, false, 0},
    {ENDING_COMPLETION_TRIGGER, "30", "the completion trigger file has been there for a minute", {}, nullptr,
     {ENDING_CLEAN_UP, ENDING_DUMP_LOGS}, false, nullptr, false, 0},
    {ENDING_SNAPSHOT_FAILED, "31", "a snapshot failed", {}, nullptr, {ENDING_SAY, ENDING_POWER_OFF}, true,
     REASON_UNMANAGEABLE, false, 0},  // the caller's line names the failure's code
    {ENDING_DURATION_REACHED, "32", "the elapsed time passed job_duration", {}, nullptr, {ENDING_CLEAN_UP}, false,
     nullptr, false, 0},
    // The start's own line ("... did not finish within 600 seconds") came first.
    {ENDING_START_TIMED_OUT, "35", "the start did not finish within 600 s", {},
     LOG_TEXT("   NOTE: VirtualBox did not finish starting the VM within its time limit.\n"
              "    This might be a temporary problem and so this job will be rescheduled for another time.\n"),
     START_RETRIED, true, "VM Hypervisor did not finish starting the VM in time.", false, 0},
    {ENDING_TOOL_UNREACHABLE, "36", "no state query of the VM succeeded for 300 s", {LINE_TEMPORARY}, nullptr,
     {ENDING_SAY, ENDING_RESTORE_PRIORITY, ENDING_POWER_OFF}, true,
     "VM Hypervisor's management tool (VBoxManage) is unreachable.", false, 0},  // after the caller's line
    // The caller's line names the recorded status, which is the status.
    {ENDING_EARLIER_ENDING, "37", "a start that finds vbox_ending.txt", {}, nullptr,
     {ENDING_SAY, ENDING_FINISH_RECORDED}, false, nullptr, false, ENDING_STATUS_OF_THE_MOMENT},
    // The caller's line names the code; the reader of the project's files
    // said what is missing.
    {ENDING_PROJECT_FILES_MISSING, "38", "the project directory or the base image missing", {}, nullptr,
     {ENDING_SAY}, false, nullptr, false, ERR_FOPEN},
    // The hang's own line is logged where it is seen; the screenshot comes
    // before the hang is counted, and the count decides between these two
    // rows (ENDING_DECIDE).
    {ENDING_GUEST_HUNG, "40", "the guest is hung, a first or second time from the same checkpoint", {}, nullptr,
     {ENDING_SCREENSHOT, ENDING_DECIDE, ENDING_RESTORE_PRIORITY, ENDING_SAY, ENDING_POWER_OFF}, true,
     "VM guest hung, restarting later from the last checkpoint.", false, 0},
    {ENDING_GUEST_HUNG_FOR_GOOD, "41", "the guest hung the third time from the same checkpoint, or uncounted", {},
     nullptr,
     {ENDING_SCREENSHOT, ENDING_DECIDE, ENDING_RESTORE_PRIORITY, ENDING_SAY, ENDING_CLEAN_UP, ENDING_DUMP_LOGS},
     false, nullptr, false, EXIT_GUEST_HUNG},
    {ENDING_CHECKPOINT_UNRECORDED, "42", "the checkpoint record cannot be written", {}, nullptr,
     {ENDING_RESTORE_PRIORITY, ENDING_SAY, ENDING_CLEAN_UP}, false, nullptr, false, ERR_WRITE},
};

}  // namespace

// Hands out the table itself, not a copy. It is const and lives as long as the program, so
// references and pointers to its rows stay good.
const std::vector<ENDING_ROW>& ending_table() { return kEndings; }

// Looks the row up by id, since the doc row is no key: four rows are "23" and two are "29". The
// table has one row for each ENDING_ID.
const ENDING_ROW& ending_row(ENDING_ID id) {
    for (const ENDING_ROW& r : kEndings) {
        if (r.id == id) return r;
    }
    // Reached only by an id without a row, which then ends as the first row does, with a temporary
    // exit saying that no hypervisor was detected. A new ENDING_ID therefore needs its row in the
    // table as well.
    return kEndings.front();
}

// Walks the steps of the row one by one and then leaves through one of two exits. The details fill
// in what the table cannot hold; a step whose detail is missing (no state, no record, no decide)
// is passed over and the walk goes on.
void end_job(ENDING_ID id, VBOX_VM& vm, const ENDING_DETAILS& d) {
    // A pointer, because ENDING_DECIDE may change to another row in the middle of the walk.
    const ENDING_ROW* row = &ending_row(id);
    // A copy, because the details are const while decide may rewrite the line that a later
    // ENDING_SAY logs.
    std::string said = d.said;
    // Worked out at each call and not once up front: row is captured by reference, so after
    // ENDING_DECIDE has changed rows the clean-up and the exit both take the status of the new
    // row. A status given by the caller goes before the row's.
    auto status = [&]() { return d.status_given ? d.status : row->status; };
    // The size is read again on each turn, since the row, and with it the number of steps, can
    // change inside the loop.
    for (size_t i = 0; i < row->steps.size(); i++) {
        switch (row->steps[i]) {
        case ENDING_SAY:
            // Passed as an argument and not as the format, so a percent sign in the caller's text
            // is logged as it stands.
            if (!said.empty()) log_msg("%s", said.c_str());
            for (const char* line : row->said) log_msg("%s", line);
            break;
        case ENDING_NOTE:
            // The lists of steps are shared between rows, and some of those rows have no note.
            if (row->note) log_block(row->note);
            break;
        case ENDING_SCREENSHOT:
            vm.take_screenshot();
            break;
        case ENDING_DECIDE:
            if (d.decide) {
                // decide runs before the ENDING_SAY of both hang rows, so the line it puts into
                // said is the one they log.
                const ENDING_ROW* chosen = &ending_row(d.decide(said));
                // Finds where the chosen row has its own ENDING_DECIDE. A row without one offers
                // no place to go on from, and the walk then stays with the row it began with.
                auto at = std::find(chosen->steps.begin(), chosen->steps.end(), ENDING_DECIDE);
                if (at != chosen->steps.end()) {
                    row = chosen;
                    // The loop's i++ moves on to the step after it. For example, ENDING_GUEST_HUNG
                    // takes the screenshot (0) and decides (1); if decide returns
                    // ENDING_GUEST_HUNG_FOR_GOOD, i is set to 1 again and the walk goes on at 2 in
                    // that row: priority, line, clean-up, logs. The screenshot is not taken twice,
                    // and the exit becomes final with EXIT_GUEST_HUNG.
                    i = (size_t)(at - chosen->steps.begin());
                }
            }
            break;
        case ENDING_RESTORE_PRIORITY:
            vm.reset_vm_process_priority();
            break;
        case ENDING_TELL_VM_PROCESS:
            // A pid of 0 means there is no process to tell of. The checkpoint's CPU time is passed
            // for both times, since a failed start has added none of its own.
            if (vm.vm_pid && d.state) {
                korva_report_app_status_aux(d.state->checkpoint_cpu_time, d.state->checkpoint_cpu_time,
                                            update_fraction_done(vm, *d.state), vm.vm_pid, 0, 0);
            }
            break;
        case ENDING_WAIT_FOR_CLIENT:
            // Waits even when the step before had nothing to report. In START_RETRIED it must
            // follow that report, because the temporary exit ends this process soon after.
            korva_sleep(5);
            break;
        case ENDING_POWER_OFF:
            // Writes no ending record, so the next run does not take the job for one that has
            // ended.
            vm.poweroff();
            break;
        case ENDING_STOP_FOR_NEXT_RUN:
            // Takes its clocks from the last note_job_clocks and note_checkpoint_clocks, not from
            // the details, so whoever calls for one of the rows 23 must have kept those up to
            // date.
            stop_for_next_run(vm);
            break;
        case ENDING_CLEAN_UP:
            // A failed start records the clocks it started from.
            if (d.state) note_job_clocks(d.state->elapsed_time, d.state->checkpoint_cpu_time);
            clean_up_for_ending(vm, status());
            break;
        case ENDING_FINISH_RECORDED:
            // Calls vm.cleanup directly and not clean_up_for_ending, which would write the record
            // anew with this process's noted clocks in place of the earlier run's.
            if (d.record) {
                const ENDING_RECORD& r = *d.record;
                // Makes the record this process's own, so that finish_job at the end marks it
                // complete with the status and clocks it already holds.
                take_over_ending(r);
                vm.vm_target = vm.vm_name;
                vm.poll(false);
                vm.cleanup();
                // The job is reported as wholly done only if the recorded status is 0; with any
                // other status the fraction is 0.
                korva_report_final_app_status(r.cpu, r.cpu, r.status == 0 ? 1.0 : 0.0, 0, 0);
            }
            break;
        case ENDING_WRITE_CHECKPOINT:
            // The start got nowhere, so the checkpoint keeps the clocks the start began from, and
            // no time is added for the attempt.
            if (d.state) write_checkpoint(d.state->elapsed_time, d.state->checkpoint_cpu_time, vm);
            break;
        case ENDING_DUMP_LOGS:
            vm.dump_hypervisor_logs(true);
            break;
        case ENDING_DUMP_TAILS:
            vm.dump_hypervisor_logs(false);
            break;
        }
    }
    // Does not return: should the temporary exit file fail to be written, the function ends the
    // process itself. The line below is therefore reached by final rows alone. If neither the
    // caller nor the row has a reason, nullptr is passed on.
    if (row->temporary) larkspindle_temporary_exit(d.reason ? d.reason : row->reason, row->notice);
    // Completes the record if a clean-up step wrote one. For job_duration reached at 3600 s with
    // 3500 s of CPU time, the clean-up wrote "0 3600.000000 3500.000000" and this writes the same
    // with " 1" after it. A run killed between the two leaves the record without its mark, so the
    // ending still counts as unfinished.
    finish_job(status());
}

// The order of the tests is the rule here: the first match wins. Result codes that name their
// cause come first, then what the VM's log shows, then the broader classes of codes, and last the
// row for everything else. So ERR_NOT_EXITED ends as row 14 whatever the log holds. Expects a
// nonzero rc.
ENDING_ID failed_start_ending(int rc, VBOX_VM& vm, ENDING_DETAILS& d) {
    // Stands before the wider test for an unreachable service further down, which leads to a
    // retry; this code has to end the job for good.
    if (rc == VBOX_RPC_S_SERVER_UNAVAILABLE_CODE) return ENDING_RESTORE_KILLED_SERVICE;
    if (rc == ERR_VM_CLEANUP_NEEDED) return ENDING_ENVIRONMENT_UNCLEAR;
    if (rc == ERR_NOT_EXITED) return ENDING_VM_ALREADY_RUNNING;
    if (rc == ERR_VM_COMMAND_TIMEOUT) return ENDING_START_TIMED_OUT;
    if (rc == ERR_INVALID_PARAM) return ENDING_ACCELERATION_NEEDED;
    if (rc == ERR_BASE_IMAGE_UNUSABLE) return ENDING_BASE_IMAGE_IN_USE;
    // Two codes share one row, as both mean that the registration of the disk image is still in
    // the way.
    if (rc == ERR_MEDIUM_STALE || rc == ERR_MEDIUM_NOT_SHAREABLE) return ENDING_MEDIUM_UNMENDED;
    // Returns before the status is set below, so the job ends with the row's own ERR_EXEC and not
    // with rc.
    if (vm.is_logged_failure_vm_extensions_disabled()) return ENDING_EXTENSIONS_DISABLED;
    // The rows below that end for good end with the start's code.
    d.status_given = true;
    // Needed by rows 17 and 21, whose own status is just the marker ENDING_STATUS_OF_THE_MOMENT.
    // The temporary rows below carry it along without effect, because they leave through the
    // temporary exit and have no clean-up step to record it.
    d.status = rc;
    if (vm.is_logged_failure_vm_extensions_not_supported()) return ENDING_EXTENSIONS_MISSING;
    if (vm.is_logged_failure_vm_extensions_in_use()) return ENDING_EXTENSIONS_IN_USE;
    // The log is asked before the two classes of codes below, so a start that failed for lack of
    // memory is named as such even if its code would also count as recoverable.
    if (vm.is_logged_failure_host_out_of_memory()) return ENDING_START_OUT_OF_MEMORY;
    // A code that this test and the next both accept ends as row 20a, with the service named, and
    // not as a held session lock.
    if (is_vbox_service_unreachable(rc)) return ENDING_SERVICE_UNREACHABLE;
    if (is_virtualbox_error_recoverable(rc)) return ENDING_SESSION_LOCKED;
    // The status set above equals the row's own here. The separate row sets a refused command
    // apart from other failures, though both take the same steps.
    if (rc == ERR_TOOL_USAGE) return ENDING_START_MALFORMED;
    return ENDING_START_FAILED;
}
