// How a job ends: the exit statuses, the ending record written before the
// clean-up, the clean-up and the final status, the stop for a later run,
// and what a failed start becomes.
#ifndef LARKSPINDLE_JOB_ENDINGS_H
#define LARKSPINDLE_JOB_ENDINGS_H

#include <string>
#include <vector>

class VBOX_VM;
struct LOOP_STATE;

// Temporary exits of the driver ask the client to retry after a day.
#define LARKSPINDLE_RETRY_DELAY 86400

// Exit statuses of the driver's own endings.
#define EXIT_ABORTED_BY_CLIENT 194
#define EXIT_OUT_OF_MEMORY 205
#define EXIT_TIME_LIMIT_EXCEEDED 197
#define EXIT_GUEST_HUNG 206

// Atomically writes "vbox_ending.txt": the job has ended with this exit
// status, clocks as given. Written before the clean-up destroys the VM, so
// that a restart after a kill finishes the same way instead of starting a
// VM that no longer exists. `complete` marks an ending whose clean-up is
// done (written just before the process ends). False when it could not be
// written.
bool write_ending(int status, double elapsed, double cpu, bool complete = false);

// What "vbox_ending.txt" holds.
struct ENDING_RECORD {
    int status = 0;
    double elapsed = 0;
    double cpu = 0;
    bool complete = false;  // the clean-up was done; false: a kill cut it short
};

// Reads "vbox_ending.txt"; false when there is none (or it is unreadable).
// A record without its completion mark is an interrupted ending.
bool read_ending(ENDING_RECORD& record);

// The job's clocks as the supervision last knew them (kept for the ending
// record).
void note_job_clocks(double elapsed, double cpu);

// The clocks of the last checkpoint (the file's elapsed time: the snapshot
// a state saved now builds on) and the CPU time of the earlier runs, which
// the VM's own CPU time is added to.
void note_checkpoint_clocks(double checkpoint_elapsed, double earlier_cpu);

// Stops the VM at a quit or a lost client: without save_state_on_quit it
// is powered off. With it, the record of the clocks is written, then the
// VM's state saved within VBOX_SAVE_STATE_TIMEOUT; past that, or on
// failure, it is powered off, and the record removed unless the VM is
// saved or still saving after all.
void stop_for_next_run(VBOX_VM& vm);

// The clean-up of an ending with this exit status: the ending is recorded
// first (with the noted clocks), then the VM is torn down.
void clean_up_for_ending(VBOX_VM& vm, int status);

// This process finishes the recorded ending of an earlier run.
void take_over_ending(const ENDING_RECORD& record);

// Every final ending of the driver: when this process recorded an ending
// (clean_up_for_ending, or finishing an earlier one), the record is marked
// complete, then the runtime finishes with the status.
[[noreturn]] void finish_job(int status);

// A standalone start found the record of an ending that is complete: the
// job ended, and a person starting it again in the same directory wants it
// run again. The record, the checkpoint (whose clocks and snapshot belong
// to the ended run), the finish marker, the trickle-up no client took, the
// guest's completion trigger and the copies of copy_to_shared in "shared"
// are removed, so that the run starts from the beginning with the job's
// input as it is now.
void forget_completed_ending(const VBOX_VM& vm, const ENDING_RECORD& record);

// How a failed start ends.
enum RUN_FAILURE_PATH {
    RUN_FAILURE_TEMPORARY,  // korva_temporary_exit(86400, reason)
    RUN_FAILURE_FINAL,      // korva_finish(status)
};

struct RUN_FAILURE {
    RUN_FAILURE_PATH path = RUN_FAILURE_FINAL;
    std::string notes;      // printed after the prefix and a newline; may be empty
    std::string reason;     // temporary path: the exit's reason
    int status = 0;         // final path: the exit status
    bool cleanup = false;   // final path: tear the VM down first
    bool dump_logs = false; // final path: dump the hypervisor logs
};

// Classifies a nonzero result of VBOX_VM::run from the code and the VM's log.
RUN_FAILURE classify_run_failure(int rc, VBOX_VM& vm);

// korva_temporary_exit with the driver's delay; if the runtime cannot write
// its marker, the process still ends (status 0, no finish marker).
[[noreturn]] void larkspindle_temporary_exit(const char* reason, bool is_notice);

// Ends a failed start as its classification says: a temporary exit after
// the VM process was reported, or the clean-up (when asked), the
// checkpoint, the notes, the logs and the final status.
[[noreturn]] void end_failed_start(const RUN_FAILURE& f, VBOX_VM& vm, LOOP_STATE& state);

// ---- The table of endings: one row per way a running job ends ----
// Each row is a row of docs/endings.md: what is logged, whether the screen
// is kept, what becomes of the VM, which logs are dumped, and the exit.
// end_job carries a row out, its steps in the row's order.

enum ENDING_ID {
    ENDING_NO_HYPERVISOR,         // 4: VBoxManage not found or not working
    ENDING_BAD_CONFIGURATION,     // 5: a service install and a VM window
    ENDING_BAD_VERSION,           // 6: a version known to break jobs
    ENDING_HYPERVISOR_SILENT,     // 7: no answer, or the kernel driver missing
    ENDING_NOT_ONLINE,            // 22: not online within 300 s
    ENDING_CLIENT_QUIT,           // 23: the client quit
    ENDING_CLIENT_PROCESS_GONE,   // 23: the client's process is gone
    ENDING_CLIENT_HEARTBEAT_LOST, // 23: the client stopped sending heartbeats
    ENDING_SIGNALLED,             // 23: SIGTERM, SIGINT or SIGHUP
    ENDING_CLIENT_ABORT,          // 24: the client aborted the job
    ENDING_HOST_OUT_OF_MEMORY,    // 25: the VM stopped, the host out of memory
    ENDING_PREMATURE_SHUTDOWN,    // 26: the VM crashed or stopped before job_duration
    ENDING_VM_EXITED,             // 27: the guest powered off by itself
    ENDING_GUEST_OUT_OF_MEMORY,   // 28: the guest logged EXIT_OUT_OF_MEMORY
    ENDING_PAUSE_FAILED,          // 29: pausing failed on the session lock
    ENDING_RESUME_FAILED,         // 29: resuming failed on the session lock
    ENDING_COMPLETION_TRIGGER,    // 30: the completion trigger file for a minute
    ENDING_SNAPSHOT_FAILED,       // 31: a snapshot failed
    ENDING_DURATION_REACHED,      // 32: the elapsed time passed job_duration
    ENDING_TOOL_UNREACHABLE,      // 36: no state query succeeded for 300 s
    ENDING_GUEST_HUNG,            // 40: a hang, restarted from the checkpoint
    ENDING_GUEST_HUNG_FOR_GOOD,   // 41: the third hang, or one not counted
    ENDING_CHECKPOINT_UNRECORDED, // 42: the checkpoint record cannot be written
};

// What an ending does, in the order its row lists.
enum ENDING_STEP {
    ENDING_SAY,               // the caller's line (if any), then the row's lines, one log line each
    ENDING_SCREENSHOT,        // the VM's screen kept as vbox_screenshot.png
    ENDING_RESTORE_PRIORITY,  // the VM process's priority back to normal
    ENDING_POWER_OFF,         // the VM powered off, left registered for the next run
    ENDING_STOP_FOR_NEXT_RUN, // powered off, or its state saved with save_state_on_quit
    ENDING_CLEAN_UP,          // the ending recorded, then the VM removed with its media
    ENDING_DUMP_LOGS,         // the hypervisor's logs and the trace dumped into the log
    ENDING_DUMP_TAILS,        // only the logs' tails and the guest's lines
};

struct ENDING_ROW {
    ENDING_ID id;
    int doc_row;                     // its row in docs/endings.md
    const char* when;                // as docs/endings.md says it
    std::vector<const char*> said;   // ENDING_SAY's fixed lines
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
// status where the row leaves them to the caller.
struct ENDING_DETAILS {
    std::string said;
    const char* reason = nullptr;  // replaces the row's reason when set
    bool status_given = false;
    int status = 0;
};

// Carries the row out: its steps in order, then its exit. Never returns.
[[noreturn]] void end_job(ENDING_ID id, VBOX_VM& vm, const ENDING_DETAILS& details = ENDING_DETAILS());

#endif
