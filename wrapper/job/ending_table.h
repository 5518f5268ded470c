// The table of endings: one row per way a job ends, and end_job, which
// carries a row out. Each row is a row of docs/endings.md: what is logged,
// whether the screen is kept, what becomes of the VM, which logs are
// dumped, and the exit.
#ifndef LARKSPINDLE_JOB_ENDING_TABLE_H
#define LARKSPINDLE_JOB_ENDING_TABLE_H

#include <climits>
#include <functional>
#include <string>
#include <vector>

class VBOX_VM;
struct LOOP_STATE;
struct ENDING_RECORD;

enum ENDING_ID {
    ENDING_NO_HYPERVISOR,          // 4: VBoxManage not found or not working
    ENDING_BAD_CONFIGURATION,      // 5: a service install and a VM window
    ENDING_BAD_VERSION,            // 6: a version known to break jobs
    ENDING_HYPERVISOR_SILENT,      // 7: no answer, or the kernel driver missing
    ENDING_JOB_FILE_MISSING,       // 8: vbox_job.xml cannot be opened
    ENDING_JOB_FILE_INVALID,       // 9: vbox_job.xml does not parse
    ENDING_RESTORE_KILLED_SERVICE, // 12: the service crashed restoring the snapshot
    ENDING_ENVIRONMENT_UNCLEAR,    // 13: the registration could not be told
    ENDING_BASE_IMAGE_IN_USE,      // 13a: the base image changed while still in use
    ENDING_VM_ALREADY_RUNNING,     // 14: the VM running and not powered off
    ENDING_ACCELERATION_NEEDED,    // 15: a 64-bit guest without acceleration
    ENDING_EXTENSIONS_DISABLED,    // 16: the failed start: acceleration disabled in the BIOS
    ENDING_EXTENSIONS_MISSING,     // 17: the failed start: acceleration the processor lacks
    ENDING_EXTENSIONS_IN_USE,      // 18: the failed start: another hypervisor holds acceleration
    ENDING_START_OUT_OF_MEMORY,    // 19: the failed start: the host out of memory
    ENDING_SESSION_LOCKED,         // 20: the failed start: another program holds the lock
    ENDING_SERVICE_UNREACHABLE,    // 20a: VBoxSVC not reached for half a minute
    ENDING_MEDIUM_UNMENDED,        // 20b: a stale disk registration stayed in the way
    ENDING_START_MALFORMED,        // 21a: the tool refused a command as malformed
    ENDING_START_FAILED,           // 21: any other failed start
    ENDING_NOT_ONLINE,             // 22: not online within 300 s
    ENDING_CLIENT_QUIT,            // 23: the client quit
    ENDING_CLIENT_PROCESS_GONE,    // 23: the client's process is gone
    ENDING_CLIENT_HEARTBEAT_LOST,  // 23: the client stopped sending heartbeats
    ENDING_SIGNALLED,              // 23: SIGTERM, SIGINT or SIGHUP
    ENDING_CLIENT_ABORT,           // 24: the client aborted the job
    ENDING_HOST_OUT_OF_MEMORY,     // 25: the VM stopped, the host out of memory
    ENDING_PREMATURE_SHUTDOWN,     // 26: the VM crashed or stopped before job_duration
    ENDING_VM_EXITED,              // 27: the guest powered off by itself
    ENDING_GUEST_OUT_OF_MEMORY,    // 28: the guest logged EXIT_OUT_OF_MEMORY
    ENDING_PAUSE_FAILED,           // 29: pausing failed on the session lock
    ENDING_RESUME_FAILED,          // 29: resuming failed on the session lock
    ENDING_COMPLETION_TRIGGER,     // 30: the completion trigger file for a minute
    ENDING_SNAPSHOT_FAILED,        // 31: a snapshot failed
    ENDING_DURATION_REACHED,       // 32: the elapsed time passed job_duration
    ENDING_START_TIMED_OUT,        // 35: the start did not finish within 600 s
    ENDING_TOOL_UNREACHABLE,       // 36: no state query succeeded for 300 s
    ENDING_EARLIER_ENDING,         // 37: an earlier run's ending finished
    ENDING_PROJECT_FILES_MISSING,  // 38: the project directory or base image missing
    ENDING_GUEST_HUNG,             // 40: a hang, restarted from the checkpoint
    ENDING_GUEST_HUNG_FOR_GOOD,    // 41: the third hang, or one not counted
    ENDING_CHECKPOINT_UNRECORDED,  // 42: the checkpoint record cannot be written
};

// What an ending does, in the order its row lists.
enum ENDING_STEP {
    ENDING_SAY,               // the caller's line (if any), then the row's lines, one log line each
    ENDING_NOTE,              // the row's note, a block of lines under one time stamp
    ENDING_SCREENSHOT,        // the VM's screen kept as vbox_screenshot.png
    ENDING_DECIDE,            // the moment chooses between rows that begin alike (ENDING_DETAILS::decide)
    ENDING_RESTORE_PRIORITY,  // the VM process's priority back to normal
    ENDING_TELL_VM_PROCESS,   // a failed start: the VM's process, if any, reported to the client
    ENDING_WAIT_FOR_CLIENT,   // five seconds for the client to take that report
    ENDING_POWER_OFF,         // the VM powered off, left registered for the next run
    ENDING_STOP_FOR_NEXT_RUN, // powered off, or its state saved with save_state_on_quit
    ENDING_CLEAN_UP,          // the ending recorded, then the VM removed with its media
    ENDING_FINISH_RECORDED,   // an earlier run's recorded ending taken over, its VM removed, its clocks reported
    ENDING_WRITE_CHECKPOINT,  // a failed start: the clocks it started from kept for the next run
    ENDING_DUMP_LOGS,         // the hypervisor's logs and the trace dumped into the log
    ENDING_DUMP_TAILS,        // only the logs' tails and the guest's lines
};

// A final status only the moment knows (the start's result code, the
// recorded status): the caller gives it in ENDING_DETAILS.
const int ENDING_STATUS_OF_THE_MOMENT = INT_MIN;

struct ENDING_ROW {
    ENDING_ID id;
    const char* doc_row;             // its row in docs/endings.md ("20a")
    const char* when;                // as docs/endings.md says it
    std::vector<const char*> said;   // ENDING_SAY's fixed lines
    const char* note;                // ENDING_NOTE's block (nullptr: none)
    std::vector<ENDING_STEP> steps;
    bool temporary;                  // a temporary exit; otherwise final
    const char* reason;              // temporary: the reason (nullptr: none)
    bool notice;                     // temporary: shown to the volunteer
    int status;                      // final: the exit status
};

// Every row, in the order of docs/endings.md.
const std::vector<ENDING_ROW>& ending_table();
const ENDING_ROW& ending_row(ENDING_ID id);

// What only the moment knows: a line ENDING_SAY logs before the row's own
// (numbers of the moment in it), the temporary exit's reason or the final
// status where the row leaves them to the caller, and what some steps work
// on.
struct ENDING_DETAILS {
    std::string said;
    const char* reason = nullptr;  // replaces the row's reason when set
    bool status_given = false;
    int status = 0;
    LOOP_STATE* state = nullptr;           // a failed start: the clocks it started from
    const ENDING_RECORD* record = nullptr; // ENDING_FINISH_RECORDED: the earlier run's record
    // ENDING_DECIDE: the row to go on with (from the step after its own
    // ENDING_DECIDE); it may set the line ENDING_SAY logs.
    std::function<ENDING_ID(std::string& said)> decide;
};

// Carries the row out: its steps in order, then its exit. Never returns.
[[noreturn]] void end_job(ENDING_ID id, VBOX_VM& vm, const ENDING_DETAILS& details = ENDING_DETAILS());

// The row a failed start (a nonzero result of VBOX_VM::run) ends by, from
// the code and the VM's log; the status of the moment set in `details`
// where the row takes the start's code.
ENDING_ID failed_start_ending(int rc, VBOX_VM& vm, ENDING_DETAILS& details);

#endif
