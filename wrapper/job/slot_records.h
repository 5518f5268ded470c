// The slot's files of the driver, and its slot records: one-line files of
// numbers kept across runs (the checkpoint, the state saved at a quit),
// read like outside input.
#ifndef LARKSPINDLE_JOB_SLOT_RECORDS_H
#define LARKSPINDLE_JOB_SLOT_RECORDS_H

#include <string>
#include <vector>

class VBOX_VM;

// Slot-directory files of the driver.
#define CHECKPOINT_FILENAME "vbox_checkpoint.txt"
#define SAVED_STATE_FILENAME "vbox_saved_state.txt"
#define ENDING_FILENAME "vbox_ending.txt"
#define JOB_FILENAME "vbox_job.xml"
#define REMOTE_DESKTOP_FILENAME "vbox_remote_desktop.xml"
#define PORT_FORWARD_FILENAME "vbox_port_forward.xml"
#define OUTPUT_MARKER_FILENAME "output"

#define HANG_RECORD_FILENAME "vbox_hangs.txt"

// Format version of "vbox_checkpoint.txt" that this program reads and writes.
#define LARKSPINDLE_CHECKPOINT_FORMAT 1

// A slot record is a one-line file of numbers that the wrapper keeps in the
// slot across its runs ("vbox_checkpoint.txt", "vbox_ending.txt", and any
// new one: use these two functions for it). The slot is open to other local
// processes and a crash can leave anything there, so a record is read like
// outside input: a regular file, not through a link, at most
// SLOT_RECORD_MAX_BYTES, every field a finite number in its range.
//
//   static const std::vector<SLOT_RECORD_FIELD> fields = {
//       slot_whole("hang count", 0, 1000), slot_seconds("last hang")};
//   std::vector<double> v;
//   if (read_slot_record("vbox_hangs.txt", fields, v)) { ... v[0], v[1] ... }
//   write_slot_record("vbox_hangs.txt", "3 1200.000000\n");

// Larger than any record: a longer file is not one.
#define SLOT_RECORD_MAX_BYTES 4096

// What one number of a slot record may be.
struct SLOT_RECORD_FIELD {
    const char* name;  // for the log line, e.g. "elapsed time"
    double min, max;   // inclusive
    bool whole;        // an integer (written with %d)
    bool optional = false;  // may be left out (trailing fields only); then 0
};
// Seconds with fractions, 0 to JOB_SECONDS_MAX.
SLOT_RECORD_FIELD slot_seconds(const char* name);
// A whole number from min to max.
SLOT_RECORD_FIELD slot_whole(const char* name, double min, double max);
// The same field, which a record may leave out: added to a record later,
// so that the records of older versions still read.
SLOT_RECORD_FIELD slot_optional(SLOT_RECORD_FIELD field);

// Reads the record file: its numbers, one per field, separated by white
// space, and nothing after them. True with values filled (one per field).
// False when there is no such file (nothing logged), or when it is not such
// a record: then one line "Ignoring slot record FILE: REASON; it is treated
// as missing." is logged and the caller goes on as if there were none.
bool read_slot_record(const char* file, const std::vector<SLOT_RECORD_FIELD>& fields,
                      std::vector<double>& values);

// Replaces the record file with line (write_file_atomically). False, with
// "can't write slot record FILE: REASON" logged, when it could not be.
bool write_slot_record(const char* file, const std::string& line);


// Atomically replaces "vbox_checkpoint.txt" with the clocks and ports.
bool write_checkpoint(double elapsed, double cpu, VBOX_VM& vm);


// "vbox_saved_state.txt": the clocks of the moment the VM's state was
// saved, and the elapsed time of the checkpoint it was saved on top of.
struct SAVED_STATE_RECORD {
    double elapsed = 0;
    double cpu = 0;
    double checkpoint_elapsed = 0;
};

// What a saved state's record is judged against: the checkpoint it must
// have been saved on top of (the checkpoint file's clocks), the job's
// duration (0 = none) and the host's CPUs.
struct SAVED_STATE_CHECKPOINT {
    double elapsed = 0;
    double cpu = 0;
    double job_duration = 0;
    int host_cpus = 1;
};

// CPU seconds per host CPU that the VM's process may use beyond the elapsed
// time since the checkpoint: its starts, restores and pauses, which the
// elapsed clock does not count.
#define SAVED_STATE_CPU_SLACK 3600

// Reads the record; true only when it is valid and belongs to the
// checkpoint: a record of another checkpoint, one whose clocks run behind
// it, one whose elapsed time is past the job's duration, or one whose CPU
// time since the checkpoint is more than the host's CPUs give in the
// elapsed time since it (plus SAVED_STATE_CPU_SLACK each) is logged and
// ignored.
bool read_saved_state_record(const SAVED_STATE_CHECKPOINT& checkpoint, SAVED_STATE_RECORD& r);
bool write_saved_state_record(const SAVED_STATE_RECORD& r);
void remove_saved_state_record();

// Reads the checkpoint; all outputs (and the two ports) are 0 unless the
// file holds all four fields.
void read_checkpoint(double& elapsed, double& cpu, VBOX_VM& vm);

#endif
