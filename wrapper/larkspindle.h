// The job driver: the program's entry, the job description, the supervision
// loop, the checkpoint/progress/trigger files and the guest hand-off.
#ifndef LARKSPINDLE_LARKSPINDLE_H
#define LARKSPINDLE_LARKSPINDLE_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

class VBOX_VM;
struct ENDING_RECORD;
struct APP_INIT_DATA;

// Version printed in the banner: defined by the build (the project's version).
#ifndef LARKSPINDLE_VERSION_MAJOR
#error "LARKSPINDLE_VERSION_MAJOR comes from the build"
#endif

// Temporary exits of the driver ask the client to retry after a day.
#define LARKSPINDLE_RETRY_DELAY 86400

// Exit statuses of the driver's own endings.
#define EXIT_ABORTED_BY_CLIENT 194
#define EXIT_OUT_OF_MEMORY 205
#define EXIT_TIME_LIMIT_EXCEEDED 197
#define EXIT_GUEST_HUNG 206

// Slot-directory files of the driver.
#define CHECKPOINT_FILENAME "vbox_checkpoint.txt"
#define SAVED_STATE_FILENAME "vbox_saved_state.txt"
#define ENDING_FILENAME "vbox_ending.txt"
#define JOB_FILENAME "vbox_job.xml"
#define REMOTE_DESKTOP_FILENAME "vbox_remote_desktop.xml"
#define PORT_FORWARD_FILENAME "vbox_port_forward.xml"
#define OUTPUT_MARKER_FILENAME "output"
#define SCREENSHOT_FILENAME "vbox_screenshot.png"
#define SCREENSHOT_TEMP_FILENAME "vbox_screenshot.png.new"
#define HANG_RECORD_FILENAME "vbox_hangs.txt"

// Most bytes of a screenshot kept in the slot (a PNG of a large screen
// is a few megabytes).
#define SCREENSHOT_MAX_BYTES (16 * 1024 * 1024)

// Most bytes read from one file the guest writes into "shared/".
#define GUEST_FILE_MAX_BYTES (256 * 1024)

// ---- log lines and version check (larkspindle_prefix.cpp) ----

// Writes "YYYY-mm-dd HH:MM:SS (pid):" into buf (len >= 19) and returns buf.
char* larkspindle_msg_prefix(char* buf, int len);

// One log line on standard error: the time-stamp prefix, a space, then the
// formatted text (which ends with its own newline), written in one piece so
// that lines of two threads never interleave.
void log_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A block of lines under one time stamp: the prefix alone on its line, then
// the lines as they are (tool output, notes of a failed start).
void log_block(const std::string& lines);

// Marks a log text written down apart from its log_msg or log_block call (a
// table's column, an argument, a failed start's notes), so that the check
// that docs/troubleshooting.md explains every log text finds it as well.
#define LOG_TEXT(text) text

// Client version (init data) strictly newer than major.minor.release.
bool is_korva_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release);

// Field-by-field version comparison: a strictly newer than b.
bool is_version_newer(int a_major, int a_minor, int a_release,
                      int b_major, int b_minor, int b_release);

// ---- command line (larkspindle_cli.cpp) ----

// Format version of "vbox_checkpoint.txt" that this program reads and writes.
#define LARKSPINDLE_CHECKPOINT_FORMAT 1

// Most virtual CPUs --nthreads may ask for (virtual_cpu_count's cap).
#define NTHREADS_MAX 1024

// A value-taking option whose value is no number in its range.
struct LARKSPINDLE_BAD_VALUE {
    std::string option;  // "--slot"
    std::string wanted;  // "a whole number from 0 to 2147483647"
    std::string value;   // as given
};

struct LARKSPINDLE_ARGS {
    double trickle_period = 0;  // > 0 enables elapsed-time trickle-ups
    double nthreads = 0;        // 0 = not given
    int vmimage_number = 0;     // 0 = not given
    bool register_only = false;
    bool help = false;          // --help: print the usage and exit
    bool version = false;       // --version: print the versions and exit
    bool check = false;         // --check [DIR]: check the job in DIR
    std::string check_dir = ".";
    int check_slot = -1;                // --slot N (with --check); -1 = not given
    std::string check_project_dir;      // --project-dir DIR (with --check); empty = not given
    std::vector<std::string> unknown;   // arguments not understood
    std::vector<std::string> no_value;  // value-taking options in last place, with no value
    std::vector<LARKSPINDLE_BAD_VALUE> bad_value;  // values that are no number in range (option left as not given)
};

// The text on one line, whatever it holds: a control character is shown
// escaped (\n, \t, \r, \xHH), so that a value cannot start a line of its own
// in a report or a log.
std::string one_line(const std::string& text);

// Scans argv[1..argc-1]. Arguments it does not know are collected in
// args.unknown, and a value-taking option in last place, with no value to
// take, in args.no_value; what they mean depends on who started the
// program (usage_errors). --check takes the next argument as its directory
// unless that begins with "-" (then the first such argument after it is).
void parse_command_line(int argc, char** argv, LARKSPINDLE_ARGS& args);

// A person typing the command (a standalone run, no init_data.xml in the
// directory, or --help, --version, --check) gets every mistake in the
// command line named on err, then the usage, and the status 2 to exit with;
// 0 when there is none or when a client started the program: clients pass
// options meant for other versions, which are logged and ignored
// (log_unknown_arguments).
int usage_errors(const LARKSPINDLE_ARGS& args, bool by_hand, FILE* err);

// The text of --help and of --version.
void print_usage(FILE* out);
void print_version(FILE* out);

// Logs one warning line for each ignored argument.
void log_unknown_arguments(const LARKSPINDLE_ARGS& args);

// ---- job check (larkspindle_check.cpp) ----

// --check: reads the job in dir as a run would, runs no tool and changes
// no file, and prints to out what it found and the management commands a
// start would run. 0 when the job would run, 1 when it has errors.
int larkspindle_check(const std::string& dir, const LARKSPINDLE_ARGS& args, FILE* out);

// ---- start-up helpers ----

// Hypervisor versions known to break jobs (plain substring match).
bool is_known_bad_virtualbox_version(const std::string& version);

// The "%d" text of the virtual CPU count from the host's and the command
// line's requests.
std::string virtual_cpu_count(double ncpus, double nthreads);

// Random 0..599 second offset of the first snapshot, seeded from the disk
// image's modification time (if "vm_image.vdi" exists) and the clock.
double checkpoint_interval_offset();

// Fills vm_name, vm_description, image_filename and floppy_image_filename.
void set_vm_names(VBOX_VM& vm, const APP_INIT_DATA& aid, bool standalone, int vmimage_number);

// Creates "shared" and copies the job's copy_to_shared files into it
// (larkspindle_files.cpp).
void prepare_shared_directory(VBOX_VM& vm);

// Powers the job's VM off when it is found running (left by an earlier run
// that was killed). False when it is still running afterwards.
bool power_off_running_vm(VBOX_VM& vm);

// A restart that found "vbox_ending.txt": the clean-up is done again (what
// is already gone fails quietly), the recorded CPU time reported and the
// job finished with the recorded status.
[[noreturn]] void finish_recorded_ending(VBOX_VM& vm, const ENDING_RECORD& record);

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

// ---- job description (larkspindle_job.cpp) ----

// Largest number of seconds the job description may give (about 30
// years); a number element takes only finite values, seconds only 0 to this.
#define JOB_SECONDS_MAX 1e9

// Format version of "vbox_job.xml" that this program reads (--version).
#define LARKSPINDLE_JOB_FILE_FORMAT 1

// What one element of the job description holds.
enum JOB_VALUE_KIND {
    JOB_STRING,     // text, entity-decoded
    JOB_INT,        // integer: decimal, 0x hexadecimal or 0 octal
    JOB_DOUBLE,     // decimal number
    JOB_FLAG,       // <name/> or <name>1</name> is on, <name>0</name> off
    JOB_PATH,       // a file name inside the slot or "shared/"
    JOB_PATH_LIST,  // a repeatable JOB_PATH; each element appends one name
};

// What a value must be beyond converting (the job check judges it; the
// run takes whatever converts).
enum JOB_VALUE_RULE {
    JOB_ANY,
    JOB_PORT,           // 0 (none / choose one) or 1..65535
    JOB_POSITIVE_INT,   // a whole number above 0 (a text element holding one)
    JOB_NOT_NEGATIVE,   // a number of seconds, 0 to JOB_SECONDS_MAX
    JOB_SLOT_INPUT,     // names a file the job ships in the slot: it must exist
    JOB_SLOT_OUTPUT,    // names a file in the slot that the guest writes
    JOB_SHARED_OUTPUT,  // names a file in "shared/" that the guest writes
    JOB_PROJECT_FILE,   // names a file of the project directory (or a link file in the slot): it must exist
};

// Where an element's value lands in the controller: exactly the member
// that matches the element's kind is set.
struct JOB_TARGET {
    std::string VBOX_VM::*text = nullptr;              // JOB_STRING, JOB_PATH
    int VBOX_VM::*integer = nullptr;                   // JOB_INT
    double VBOX_VM::*number = nullptr;                 // JOB_DOUBLE
    bool VBOX_VM::*flag = nullptr;                     // JOB_FLAG
    std::vector<std::string> VBOX_VM::*list = nullptr; // JOB_PATH_LIST
    JOB_TARGET(std::string VBOX_VM::*m) : text(m) {}
    JOB_TARGET(int VBOX_VM::*m) : integer(m) {}
    JOB_TARGET(double VBOX_VM::*m) : number(m) {}
    JOB_TARGET(bool VBOX_VM::*m) : flag(m) {}
    JOB_TARGET(std::vector<std::string> VBOX_VM::*m) : list(m) {}
};

// One element of "vbox_job.xml": the run's reader and the job check both
// work from the table of these, so an element is added by adding a row.
struct JOB_ELEMENT {
    const char* name;
    JOB_VALUE_KIND kind;
    JOB_TARGET target;
    JOB_VALUE_RULE rule;
};

// Every element, in the order the reader tries them.
const std::vector<JOB_ELEMENT>& job_elements();
// The element of that exact name, or null.
const JOB_ELEMENT* find_job_element(const std::string& name);

// Something the reader met that the run logs and otherwise ignores.
struct JOB_FILE_NOTE {
    enum KIND {
        UNEXPECTED_TAG,   // unknown element, end tag of one, or a value that does not convert
        UNEXPECTED_TEXT,  // text outside a known element
        UNSAFE_PATH,      // a file name reaching outside its directory
        OUT_OF_RANGE,     // a number that is not finite or not in its element's range
    } kind;
    int line;
    std::string item;                      // the tag or text as read
    const JOB_ELEMENT* element = nullptr;  // the known element concerned
    std::string value;                     // its raw value text, when there is one
};

// An element value the reader stored.
struct JOB_FILE_VALUE {
    const JOB_ELEMENT* element;
    int line;
    std::string text;   // strings and paths: the value
    double number = 0;  // numbers and flags: the value (flags 1 or 0)
    bool rejected = false;  // a number outside its range: not stored
};

// Most bytes a job description may hold: far more than any real one (a few
// KiB), so that a file that is not one (a link to a large file) cannot
// fill the memory.
#define JOB_FILE_MAX_BYTES (1024 * 1024)

// Everything one reading of the job description found.
struct JOB_FILE_READING {
    std::string path;    // the resolved file name
    int status = 0;      // 0, ERR_FOPEN or ERR_XML_PARSE
    int line = 0;        // ERR_XML_PARSE: the line where reading stopped
    // ERR_XML_PARSE: what was wrong there; ERR_FOPEN: why the file is not
    // read ("not a regular file", "larger than N bytes, ..."), or empty
    // when it could not be opened (errno tells why).
    std::string failure;
    std::vector<JOB_FILE_NOTE> notes;
    std::vector<JOB_FILE_VALUE> values;
};

// Reads "vbox_job.xml" (resolved through the slot's link files) into the
// controller without logging; the result's status is also returned.
int read_job_file(VBOX_VM& vm, JOB_FILE_READING& reading);

// The run's reading: read_job_file, then each note logged as a line of
// its own, and a failure logged with the file, the line and the element.
// 0, ERR_FOPEN or ERR_XML_PARSE.
int parse_job_file(VBOX_VM& vm);

// Finds the project directory and the base image of the job's
// base_image_file / share_project_directory (absolute paths into the
// controller). 0, or ERR_FOPEN (logged) when one of them is missing.
int locate_project_files(VBOX_VM& vm, const APP_INIT_DATA& aid);

// A relative path without ".." components (so it stays inside the
// directory it is taken relative to).
bool is_safe_job_path(const std::string& path);

// ---- slot records (larkspindle_files.cpp) ----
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

// ---- checkpoint, progress and trigger files (larkspindle_files.cpp) ----

// Atomically replaces "vbox_checkpoint.txt" with the clocks and ports.
void write_checkpoint(double elapsed, double cpu, VBOX_VM& vm);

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

// ---- a state saved at a quit (larkspindle_files.cpp) ----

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

// Reads the checkpoint; all outputs (and the two ports) are 0 unless the
// file holds all four fields.
void read_checkpoint(double& elapsed, double& cpu, VBOX_VM& vm);

// Progress from the last number in the last 32 bytes of the progress file,
// clamped to 0..1; frac_done is unchanged when the file cannot be opened.
void read_fraction_done(double& frac_done, VBOX_VM& vm);

// VBOX_VM::check_trickle_triggers() sends each present trickle trigger file
// in "shared/" as a trickle-up and deletes it once sent (one at a time:
// while the client has not collected the last one, the rest wait; an entry
// that cannot be deleted is sent once and skipped while it stays the same
// entry, by name and inode);
// VBOX_VM::check_completion_trigger() ends the job with status 0 more than
// 60 s after the completion trigger file first appeared in "shared/".

// Forgets a recorded completion detection (tests run several jobs per process).
void reset_completion_trigger();

// Forgets the trigger entries remembered as undeletable (likewise).
void reset_undeletable_triggers();

// Reads a file that the guest may have written: no symbolic link is
// followed anywhere in the relative path, only a regular file is read, and
// at most max_bytes are accepted. 0; ERR_FOPEN when it cannot be opened or
// read or is not a regular file; ERR_BUFFER_OVERFLOW when it is too large.
int read_guest_file(const std::string& path, std::string& out, size_t max_bytes);

// ---- guest hand-off (larkspindle_handoff.cpp) ----

// The variable lines put on the floppy for the CERN data format.
std::string cern_floppy_text(const APP_INIT_DATA& aid);

void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm);
void set_remote_desktop_info(APP_INIT_DATA& aid, VBOX_VM& vm);
int set_port_forwarding_info(APP_INIT_DATA& aid, VBOX_VM& vm);
void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm);

// The CPU cap in percent (1..) from the preference's cpu_usage_limit.
int cpu_throttle_percent(double cpu_usage_limit);

// The network limit in KB/s from the two byte-rate preferences; -1 = none.
int network_throttle_kilobytes(double max_bytes_sec_down, double max_bytes_sec_up);

// ---- guest heartbeat and hangs (larkspindle_hang.cpp) ----

// Hangs from one checkpoint after which the job ends for good.
#define HANG_RESTARTS_MAX 3
// heartbeat_interval when the job file gives none (or 0).
#define HEARTBEAT_INTERVAL_DEFAULT 600.0
// A look that comes longer than this after the previous one (the host
// slept, the clock jumped) counts as no time at all.
#define HEARTBEAT_LOOK_GAP_MAX 60.0

// What identifies one state of the heartbeat file: a rewrite, a
// replacement or a truncation changes at least one field.
struct HEARTBEAT_STAMP {
    bool regular = false;  // false: missing, a link, or not a regular file
    bool present = false;  // something (of any kind) stands at the name
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    bool same_as(const HEARTBEAT_STAMP& o) const;
};

// The stamp of path, looked at without following a link in any component.
HEARTBEAT_STAMP heartbeat_stamp(const std::string& path);

// What the loop remembers of the heartbeat between two looks.
struct HEARTBEAT_WATCH {
    // The run resumed the guest from a checkpoint: it was beating then, so
    // the interval counts from the first look when its file is there.
    bool arm_at_start = false;
    bool started = false;     // the first look was made (its stamp is the base)
    bool armed = false;       // the interval counts
    bool beat_since_checkpoint = false;  // a heartbeat since the run began or the last snapshot
    HEARTBEAT_STAMP last;
    double last_look = 0;     // clock of the last look
    double quiet = 0;         // counted seconds since the last heartbeat
    bool told_irregular = false;
    bool told_late = false;
};

// One look at the heartbeat file at clock time now. Time since the last
// look counts only when `counting` (the VM runs: not paused, starting,
// saving, restoring nor suspended for the client) and only after the first
// heartbeat of this run (or from the first look, with arm_at_start and the
// file there); a stamp that differs from the last one is a heartbeat (the
// stamp of the first look is only the base: a file left by an earlier run
// is no heartbeat). True when the guest is hung: more than `interval`
// counted seconds without a heartbeat.
bool heartbeat_look(HEARTBEAT_WATCH& w, const HEARTBEAT_STAMP& stamp, double now, bool counting, double interval);

// Time until now does not count (a snapshot, a pause, a long command).
void heartbeat_hold(HEARTBEAT_WATCH& w, double now);

// The interval the job's watch uses (the default for 0).
double heartbeat_interval_of(const VBOX_VM& vm);

// How old the heartbeat file is, for the hang's log line ("was last
// written N seconds ago"); a file dated ahead of now (a clock that went
// back, a file dated ahead) is said to be so, never given a negative age.
std::string heartbeat_age_text(double now, long long mtime_ns);

// A snapshot is taken only right after a heartbeat: within a hundredth of
// the interval, and at least the loop's two seconds, of running time after
// it, so that it seldom keeps a guest that has just hung.
#define HEARTBEAT_FRESH_PARTS 100
#define HEARTBEAT_FRESH_MIN 2.0
// A snapshot now could keep a hung guest, and waits: no heartbeat came
// since the run began or the last snapshot, or the last one is older than
// that.
bool heartbeat_holds_checkpoint(const HEARTBEAT_WATCH& w, double interval);

// "vbox_hangs.txt": the checkpoint ("ELAPSED CPU" as the checkpoint file
// has them) and the number of hangs that followed a restart from it.
struct HANG_RECORD {
    std::string checkpoint;
    int count = 0;
};
// False when there is none; a record that is not valid is logged and
// counts as none (read_slot_record).
bool read_hang_record(HANG_RECORD& r);
bool write_hang_record(const HANG_RECORD& r);
// The checkpoint text of these clocks.
std::string hang_checkpoint_text(double elapsed, double cpu);
// One more hang from checkpoint: the count (1 when the record was of
// another checkpoint), recorded. 0 when it could not be recorded (the
// record's name taken by a directory, a full disk): the count is lost, and
// restarting could repeat the hang without end.
int count_hang(const std::string& checkpoint);

// ---- supervision loop (larkspindle_loop.cpp) ----

struct LOOP_STATE {
    double elapsed_time = 0;
    double checkpoint_cpu_time = 0;
    double checkpoint_offset = 0;
    double trickle_period = 0;
    double current_cpu_time = 0;
    double last_checkpoint_time = 0;
    double last_status_report_time = 0;
    double last_trickle_time = 0;
    double reported_fraction_done = 0;
    double file_fraction_done = 0;
    double network_check_countdown = 600;
    double vm_bytes_sent = 0;
    double vm_bytes_received = 0;
    bool network_report_pending = false;
    int iteration = 1;
    // The checkpoint a restart would resume from (the checkpoint file's clocks).
    double checkpoint_elapsed = 0;
    double checkpoint_cpu = 0;
    HEARTBEAT_WATCH heartbeat;
};

// Where the job stands, as the status messages report it: the elapsed
// time against job_duration, else the guest's progress file (the last
// value stands while it cannot be read); at most 1.
double update_fraction_done(VBOX_VM& vm, LOOP_STATE& s);

// The clock step of one iteration that took d seconds: how long to sleep
// and how much to add to the elapsed time (when not suspended).
void loop_pacing(double d, double& sleep_for, double& elapsed_step);

// Seconds without a single successful state query after which the job is
// ended for later (the management tool is gone or always failing).
#define TOOL_UNREACHABLE_SECONDS 300

// The client asked for a quit or an abort, or its heartbeat is gone.
bool client_wants_the_job_ended();

// Ends the job as the client asked (quit or lost heartbeat: power off and
// exit for later; abort: clean up and finish with 194); returns when
// nothing was asked.
void honour_client_request(VBOX_VM& vm);

// Runs the supervision loop; never returns.
[[noreturn]] void supervise(VBOX_VM& vm, APP_INIT_DATA& aid, LOOP_STATE& state);

// ---- entry (larkspindle_main.cpp) ----

// The whole program; main() only calls this. It never returns: every
// ending leaves through the runtime, except a job already past its
// duration, which exits at once with status 197.
int larkspindle_main(int argc, char** argv);

#endif
