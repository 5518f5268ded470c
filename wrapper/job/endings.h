// What every ending builds on: the exit statuses, the ending record written
// before the clean-up, the clean-up and the final status, the stop for a
// later run. The endings themselves are rows of job/ending_table.h.
#ifndef LARKSPINDLE_JOB_ENDINGS_H
#define LARKSPINDLE_JOB_ENDINGS_H

class VBOX_VM;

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

// This process finishes the recorded ending of an earlier run (row 37 of
// the table of endings).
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

// korva_temporary_exit with the driver's delay; if the runtime cannot write
// its marker, the process still ends (status 0, no finish marker).
[[noreturn]] void larkspindle_temporary_exit(const char* reason, bool is_notice);

#endif
