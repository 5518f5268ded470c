// The VM controller: everything the program knows about the hypervisor and
// the one VM it drives. Every hypervisor action is one or more runs of the
// management tool VBoxManage through the runner below.
#ifndef LARKSPINDLE_VBOX_H
#define LARKSPINDLE_VBOX_H

#include <sys/types.h>

#include <string>
#include <vector>

class FloppyIO;

// Result codes of the hypervisor that the controller treats specially
// (they travel in the same signed int as the program's own status codes).
#define VBOX_E_OBJECT_NOT_FOUND_CODE ((int)0x80BB0001)      // no such VM or medium
#define VBOX_E_INVALID_OBJECT_STATE_CODE ((int)0x80BB0007)  // session lock held elsewhere
#define VBOX_CO_E_SERVER_EXEC_FAILURE_CODE ((int)0x80080005) // service unreachable (Windows)
#define VBOX_NS_ERROR_FACTORY_NOT_REGISTERED_CODE ((int)0x80040154) // service unreachable (Linux, macOS)
#define VBOX_RPC_S_SERVER_UNAVAILABLE_CODE ((int)0x800706BA) // service went away

// Shared-folder name under which the guest sees the project directory.
#define PROJECT_SHARE_NAME "project"

// One management command as data: its arguments after "VBoxManage -q",
// how each looks in the text form, and how the runner treats it.
// The tool is always started from the argument vector, never through a
// shell; the text form is only for logs, "vbox_trace.txt" and
// "vbox_replay.txt" (and stays a correct shell line).
struct VBOX_COMMAND {
    struct ARG {
        std::string value;
        bool quoted;  // written in double quotes in the text form
    };
    std::vector<ARG> args;
    bool trailing_blank = false;  // the text form ends in one blank
    std::string label;            // names the operation in error reports
    bool log_error = true;
    bool retry_failures = true;
    unsigned int timeout = 45;    // seconds; 0 = no limit
    bool log_trace = true;
    // Stopped early when the interrupt check (vbm_set_interrupt_check) says
    // so: the long commands, so that a quit or abort is not held up by them.
    bool interruptible = false;

    VBOX_COMMAND() = default;
    VBOX_COMMAND(const char* label, bool log_error, bool retry_failures,
                 unsigned int timeout = 45, bool log_trace = true);

    // Fixed words, split at blanks: words("--acpi on --ioapic on").
    VBOX_COMMAND& words(const char* text);
    // One argument, exactly as given, shown bare in the text form
    // (quoted there only when it holds characters a shell would act on).
    VBOX_COMMAND& arg(const std::string& value);
    // One argument, exactly as given, shown in double quotes.
    VBOX_COMMAND& quoted(const std::string& value);
    // The text form ends in a blank.
    VBOX_COMMAND& blank();

    // "VBoxManage", "-q", then the arguments.
    std::vector<std::string> argv() const;
    // "VBoxManage -q " followed by the arguments' text form.
    std::string text() const;
    // The arguments' text form only (what follows "VBoxManage -q ").
    std::string args_text() const;

    // Reads a text form (shell words: blanks separate, double and single
    // quotes group, backslash escapes; nothing is expanded or run) into
    // args. A leading "VBoxManage -q" is dropped. False on an unclosed quote.
    static bool parse(const std::string& text, VBOX_COMMAND& out);
};

// The text form of one value inside double quotes: `"`, `\`, `$` and the
// backquote get a backslash.
std::string vbox_quote_text(const std::string& value);

// Runs one command with the retry rules, the trace and the error report.
// The full command line (text form) is left in cmd_text when given.
int vbm_run(const VBOX_COMMAND& cmd, std::string& output, std::string* cmd_text = nullptr);

// The text interface: command is the text after the tool name, for
// example "list hostinfo ", read as shell words without expanding or
// running anything; it is overwritten with the full command line in the
// text form (the same text for ordinary words).
int vbm_popen(std::string& command, std::string& output, const char* item,
              bool log_error = true, bool retry_failures = true,
              unsigned int timeout = 45, bool log_trace = true);

// Time limit of the long commands (starting the VM and every snapshot
// command): ten minutes, far more than a healthy hypervisor needs even for
// a large VM, so that only a hung tool reaches it.
#define VBOX_LONG_COMMAND_TIMEOUT 600

// Most output kept of one command: its first and its last half MiB, with a
// note of how much was cut between them; the rest is read and discarded.
#define VBOX_OUTPUT_HEAD_BYTES (512 * 1024)
#define VBOX_OUTPUT_TAIL_BYTES (512 * 1024)
// Most output one "vbox_trace.txt" entry holds (its head and its tail).
#define VBOX_TRACE_OUTPUT_BYTES (64 * 1024)

// Keeps the head and the tail of a stream of bytes of any length in
// bounded memory (the state line comes early in an output, the error
// block at its end).
class VBOX_OUTPUT_CAPTURE {
public:
    VBOX_OUTPUT_CAPTURE(size_t head_bytes = VBOX_OUTPUT_HEAD_BYTES,
                        size_t tail_bytes = VBOX_OUTPUT_TAIL_BYTES);
    void add(const char* data, size_t n);
    // Everything when nothing was cut; otherwise the head, a line
    // "[... N bytes of output cut ...]" and the tail.
    std::string text() const;
    unsigned long long cut_bytes() const;

private:
    size_t head_max, tail_max;
    std::string head, tail;
    unsigned long long total = 0;
};

// The text of a command's output as a record keeps it: at most max_bytes
// of it, its head and its tail, with the same note in between.
std::string vbox_output_excerpt(const std::string& output, size_t max_bytes);

// How one run of the tool ended, as the runner saw it.
struct VBOX_TOOL_END {
    bool spawn_failed = false;  // the tool could not be started at all
    bool timed_out = false;     // stopped by the runner at its time limit
    bool interrupted = false;   // stopped by the runner for the interrupt check
    bool reaped = false;        // wait_status is known
    int wait_status = 0;        // as PLATFORM_CHILD::ended gave it (waitpid's on POSIX)
};

// One attempt: starts the tool, captures standard output and error
// together, enforces the timeout (0 = none; the tool's process group is
// killed and ERR_TIMEOUT returned) and judges the outcome. How the tool
// ended is left in *end when given.
int vbm_popen_raw(const VBOX_COMMAND& cmd, std::string& output, unsigned int timeout,
                  VBOX_TOOL_END* end = nullptr);
int vbm_popen_raw(std::string& command, std::string& output, unsigned int timeout);

// The tool's exit status for a usage error (unknown option, syntax error).
#define VBOX_USAGE_EXIT_STATUS 2

// The one judgement of a finished command: its status from how the tool
// ended and what it printed. A result code in the output is the status
// (whatever the exit status); without one, exit status 2 (the tool's usage
// error) gives ERR_TOOL_USAGE, and a tool that exited otherwise non-zero,
// was ended by a signal or whose ending is unknown gives ERR_TOOL_FAILED.
// Every attempt of the runner goes through it.
int vbm_judge(const VBOX_TOOL_END& end, const std::string& output);

// How the tool ended, for error reports: "exit 1", "signal 9",
// "timed out", "stopped for the client", "not started" or "ending unknown".
std::string vbm_describe_end(const VBOX_TOOL_END& end);

// The result code a captured output carries, 0 when none: the code named
// by its symbol, as in "Details: code NS_ERROR_FAILURE (0x80004005)" or
// "Code CO_E_SERVER_EXEC_FAILURE (0x80080005)", else the first
// parenthesised eight-digit "(0x........)" code; "RPC_S_SERVER_UNAVAILABLE"
// anywhere gives 0x800706BA. Shorter numbers such as the "(0x1)" of an exit
// code are not result codes.
int vbm_status_from_output(const std::string& output);

// The locale settings the tool runs under, given the system's UTF-8 locale
// (platform_utf8_locale; empty: none): a UTF-8 character set, so that it
// takes any path, and English messages.
std::vector<std::string> vbm_locale_environment(const std::string& utf8_locale);

// The check an interruptible command asks while it runs (nullptr: none).
void vbm_set_interrupt_check(bool (*check)());
// What that check says now (false without one): for the controller's own
// waits, which end early as such a command does.
bool vbm_interrupt_requested();

// The tool could not reach the hypervisor's service (retried with doubling
// pauses, with the same note, on every host).
bool is_vbox_service_unreachable(int retval);
// Whether an output is the tool's report that it could not reach the
// service ("Failed to create the VirtualBox object!"), whatever its code.
bool vbm_says_service_unreachable(const std::string& output);
// The one rule for a probe (is the VM registered, is its image held, what
// is the base image): the tool gave no answer at all. It did not finish
// within its limit (or was stopped), could not be started, or could not
// reach the hypervisor's service. The caller then knows nothing and must
// not act as if the answer had been "no".
bool vbm_tool_could_not_tell(int retval);

void vbm_trace(const std::string& command, const std::string& output, int retval);
void vbm_replay(const std::string& command);
bool is_virtualbox_error_recoverable(int retval);
int launch_vboxsvc();

// Planning: while a plan is set, vbm_run appends each command's text form
// to it and answers success with no output, running nothing (the job check
// lists what a start would run with the controller's own commands).
void vbm_set_plan(std::vector<std::string>* plan);
bool vbm_planning();

// Name of the tool searched through PATH; tests may point it elsewhere.
void vbm_set_tool_name(const char* name);
const char* vbm_tool_name();

// Time limit of saving the VM's state at a quit: the command and the wait
// until the VM is "saved" together. Long enough for the state of a few GB
// of guest memory; past it the VM is powered off as without the save.
#define VBOX_SAVE_STATE_TIMEOUT 60
// How long a start that finds the VM still saving (a save an earlier run
// began and left when it outlasted VBOX_SAVE_STATE_TIMEOUT, which no
// power-off can stop) waits for the save to end, as the other waits for
// the VM do.
#define VBOX_SAVE_WAIT_AT_START 300

// What the start did with a state the VM had saved at an earlier quit.
enum VBOX_SAVED_STATE_USE {
    SAVED_STATE_UNTOUCHED,  // none, or the start stopped before deciding
    SAVED_STATE_RESUMED,    // the VM runs on from it
    SAVED_STATE_DISCARDED,  // it could not be resumed (or was not to be): thrown away
};

// State of one incremental mirror of a hypervisor log in the slot
// directory, so that a poll copies only what was appended.
struct VBOX_LOG_MIRROR {
    bool valid = false;
    dev_t src_dev = 0;
    ino_t src_ino = 0;
    off_t copied = 0;      // bytes of the source already in the copy
    off_t tail_from = 0;   // where in the source the copy's tail begins (0: copied whole)
    off_t copy_size = 0;   // bytes in the copy
    dev_t dst_dev = 0;
    ino_t dst_ino = 0;
    bool refusal_logged = false;  // the source is not a regular file, said once
};

// What the failure tests have found in the VM's log since it was created,
// read in pieces as it grows: every byte is seen once, whatever the VM
// logs between two polls (teardown statistics run to tens of kilobytes).
struct VBOX_LOG_FINDINGS {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t scanned = 0;  // bytes of the log already read
    std::string carry;  // the end of the text read, so that a text cut
                        // between two reads is still found
    std::string partial;                  // a line not yet ended
    std::vector<std::string> guest_lines;  // "Guest Log:" lines not yet echoed
    size_t guest_lines_dropped = 0;        // beyond the bound, not kept
    unsigned long long skipped_bytes = 0;  // grown past one look's bound, not searched
    unsigned long change_lines = 0;        // lines that are signs for the state watch
    unsigned long state_lines = 0;         // of them, lines that record a state change
    unsigned long bursts = 0;              // looks that skipped bytes (skipped_bytes is reset when told)
    unsigned long generation = 0;          // counts the logs scanned (a new VM process, a rotation)
    bool vm_extensions_disabled = false;
    bool vm_extensions_in_use = false;
    bool vm_extensions_not_supported = false;
    bool host_out_of_memory = false;
    bool guest_job_out_of_memory = false;
    bool remote_desktop_unavailable = false;
};

// What the state watch (vbox_watch.cpp) remembers between two looks.
struct VBOX_STATE_WATCH {
    bool started = false;
    double last_query = 0;            // monotonic_time of the last full state query
    unsigned long commands_seen = 0;  // state_commands at that query
    bool follow_up = false;           // query again at the next look
    unsigned long log_generation = 0;  // the VM log's findings at the last look
    unsigned long change_lines_seen = 0;
    unsigned long bursts_seen = 0;
    // Its sources, checked when the VM has started: until they are found
    // the state is queried every second; without them it stays so.
    bool sources_found = false;
    bool fallback = false;
    double settled_at = 0;  // monotonic_time of the first query past "starting" (0: none yet)
};

class VBOX_VM {
public:
    std::string virtualbox_home_directory;
    std::string virtualbox_install_directory;
    std::string virtualbox_version;
    std::string kernel_driver_warning;  // the driver warning the version output carried, if any
    FloppyIO* floppy_channel = nullptr;
    std::string vm_log;
    int guest_log_hour = 0;
    int guest_log_minute = 0;
    int guest_log_second = 0;
    int guest_log_fraction = 0;
    // Guest lines are echoed only when this run's VM wrote them: off until
    // start turns it on, once the log as it stood before the VM process
    // started (an earlier run's) has been read and dropped. A look at the
    // VM before (the power-off of a VM an earlier run left running, the
    // state queries of a restart) must not echo that run's lines.
    bool echo_guest_lines = false;
    std::string vm_name;
    std::string vm_description;
    std::string vm_target;
    std::string vm_cpu_count;
    std::string memory_size_mb;
    std::string image_filename;
    std::string floppy_image_filename;
    double vm_cpu_time = 0;
    bool suspended = false;
    bool network_suspended = false;
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool enable_cern_dataformat = false;
    bool register_only = false;
    // Standalone runs: the disk image is the author's own, so clean-up
    // unregisters it without deleting it.
    bool keep_disk_image = false;
    int remote_desktop_port = 0;
    bool headless = true;
    std::string os_name;
    std::string vm_disk_controller_type = "ide";
    std::string vm_disk_controller_model = "PIIX4";
    bool enable_network = false;
    bool enable_shared_directory = false;
    bool enable_floppyio = false;
    bool enable_remotedesktop = false;
    double job_duration = 0;
    std::string fraction_done_filename;
    int pf_host_port = 0;
    int pf_guest_port = 0;
    double minimum_checkpoint_interval = 600.0;
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::string completion_trigger_file;
    // key state_poll: the state is queried every second instead of being
    // watched. state_watch, the watch's old flag, is still read (the watch
    // is the default).
    bool state_poll = false;
    bool state_watch = false;
    // key: a file in "shared/" the guest rewrites while it works; unchanged
    // for heartbeat_interval seconds of running time, the guest is hung.
    std::string heartbeat_filename;
    double heartbeat_interval = 600;  // 0 = this default
    // key: at a quit (or a lost client) the VM's state is saved, and the
    // next run resumes it instead of restoring the last snapshot.
    bool save_state_on_quit = false;
    // Set by the job driver before run: the slot holds a valid record of
    // the clocks of a state saved at an earlier quit.
    bool resume_saved_state = false;
    VBOX_SAVED_STATE_USE saved_state_use = SAVED_STATE_UNTOUCHED;
    int vm_pid = 0;
    // key: a disk image in the project directory, attached as a
    // multi-attach base (each VM writes into a differencing image of its own).
    std::string base_image_file;
    // key: share the project directory with the guest, read-only.
    bool share_project_directory = false;
    // Absolute paths found at start-up (empty = not used).
    std::string base_image_path;
    bool base_image_multiattach = false;  // prepare_base_image found it multi-attach
    std::string project_directory;
    // monotonic_time() of the last state query that succeeded (0 = none yet).
    double last_state_query_success = 0;
    unsigned long state_queries_succeeded = 0;
    // The state text of that query ("running", "starting", ...).
    std::string vm_state;

    // State-changing commands issued (pause, resume, power-off, save):
    // the state watch queries the state after each.
    unsigned long state_commands = 0;
    VBOX_STATE_WATCH watcher;

    // Mirrors of "VBox.log" and "VBoxSVC.log" in the slot directory.
    VBOX_LOG_MIRROR vm_log_mirror;
    VBOX_LOG_MIRROR system_log_mirror;
    // The failure texts found in this VM process's "VBox.log".
    VBOX_LOG_FINDINGS vm_log_findings;

    VBOX_VM();
    ~VBOX_VM();
    VBOX_VM(const VBOX_VM&) = delete;
    VBOX_VM& operator=(const VBOX_VM&) = delete;

    // State and host checks.
    int initialize();
    bool get_slot_directory(std::string& dir);
    bool is_virtualbox_version_newer(int maj, int min, int rel);
    bool is_system_ready(std::string& message);
    bool is_extpack_installed();

    // Creation.
    int create_vm();

    // Registration.
    int is_registered();
    bool is_vm_machine_configuration_available();
    int register_vm();
    // could_not_tell, when given, is set when the tool gave no answer.
    bool is_hdd_registered(bool* could_not_tell = nullptr);
    int deregister_stale_vm();
    int deregister_vm(bool delete_media);
    void cleanup();

    // The base image: registered once as a multi-attach medium, never
    // attached once it changed under the differencing images of its users.
    // Looks at its registration (base_image_multiattach tells the result).
    int prepare_base_image();
    // Attaches the base through a differencing image of this VM's own,
    // making it multi-attach first when no task has done so yet.
    int attach_base_image();
    // The registered VM has the base itself (or nothing) on its disk port:
    // a creation cut short between the steps of attach_base_image.
    bool base_image_attached_directly();
    // The VM's differencing image (the disk attached on port 0); empty if none.
    std::string differencing_image_path();
    // Differencing images in the VM's folder still registered although
    // the VM is gone: released (and any VM holding one torn down) so that
    // they no longer hold the base.
    void release_stale_differencing_images();

    // Run control and polling.
    int run(bool restore);
    int start();
    // The command that start runs.
    VBOX_COMMAND start_command() const;
    // Saves the VM's state (controlvm savestate) within
    // VBOX_SAVE_STATE_TIMEOUT: 0 once the VM is "saved"; ERR_EXEC when it
    // is not (refused, died meanwhile, or still saving at the limit).
    int stop();
    // The command that stop runs.
    VBOX_COMMAND save_state_command() const;
    // Throws a saved state away (discardstate); the runner's result.
    int discard_saved_state();
    // The state holds a saved state ("saved", "aborted-saved").
    static bool is_saved_state(const std::string& state);
    // The start's step for a job that saves its state at a quit, after the
    // VM was found and is not running: resumes a saved state the job driver
    // holds a record of (0, or the start's failure), or throws it away so
    // that the snapshot is restored as without one (1: go on with the
    // restore and the start). Sets saved_state_use.
    int resume_or_discard_saved_state();
    // While the VM is "saving": polls it every second until the save ends,
    // for at most VBOX_SAVE_WAIT_AT_START seconds or until the interrupt
    // check asks for the end. Nothing when it is not saving.
    void wait_for_save_to_end();
    int poweroff();
    int pause();
    int resume();
    void poll(bool log_state = true);
    // The last step of every poll: the VM log's tail refreshed and new
    // guest lines echoed.
    void refresh_vm_log();
    // Once a second from the supervision loop: the state watch, which
    // queries only on a sign of change, or poll(true) with state_poll (and
    // where the watch's sources fail it).
    void supervise_state();
    // Whether supervise_state watches: not with state_poll, nor once the
    // watch fell back to a query every second.
    bool watching_state() const { return !state_poll && !watcher.fallback; }
    int get_vm_process_id();
    void lower_vm_process_priority();
    void reset_vm_process_priority();
    int get_vm_exit_code(unsigned long& exit_code);
    double get_vm_cpu_time();

    // Snapshots.
    int create_snapshot(double elapsed_time);
    int restore_snapshot();
    int cleanup_snapshots(bool delete_active);

    // Throttles, statistics, ports, floppy.
    int set_network_access(bool enabled);
    int set_network_usage(int kilobytes);
    int set_cpu_usage(int percent);
    int get_vm_network_bytes_received(double& bytes);
    int get_vm_network_bytes_sent(double& bytes);
    int get_remote_desktop_port();
    int get_port_forwarding_port();
    int write_floppy(std::string& data);
    int read_floppy(std::string& data);

    // Hypervisor logs and failure detection.
    int get_system_log(std::string& log, bool tail_only = true);
    int get_vm_log(std::string& log, bool tail_only = true);
    int get_trace_log(std::string& log, bool tail_only = true);
    void dump_hypervisor_logs(bool include_logs);
    void dump_vmguestlog_entries();
    // Reads the VM log as it stands and drops its guest lines: a VM process
    // started after this writes the lines to echo.
    void drop_earlier_guest_lines();
    bool is_logged_failure_vm_extensions_disabled();
    bool is_logged_failure_vm_extensions_in_use();
    bool is_logged_failure_vm_extensions_not_supported();
    bool is_logged_failure_host_out_of_memory();
    bool is_logged_failure_guest_job_out_of_memory();
    bool is_logged_remote_desktop_unavailable();

    // After the start: keeps remote_desktop_port only when the VM's
    // remote-desktop server really listens (and then on the port it
    // reports); sets it to 0 otherwise. True when it listens.
    bool confirm_remote_desktop();

    // A picture of the VM's screen for the author (a failed start, a hang,
    // a guest failure, a premature stop): `controlvm screenshotpng` into a
    // temporary name in the slot, kept as "vbox_screenshot.png" once it is
    // a regular file of bounded size with a PNG signature. 0 when kept;
    // otherwise the tool's refusal or ERR_FOPEN (logged either way).
    int take_screenshot();

    // Trigger files in the shared directory; defined with the job driver.
    void check_trickle_triggers();
    void check_completion_trigger();

};

// Parsers of the tool's outputs (one place each).
// One key=value record of --machinereadable output, the tool's escaping
// (\" and \\ inside quotes) undone; quoted tells whether the value was in
// quotes (numbers are not).
struct VBOX_MR_ENTRY {
    std::string key;
    std::string value;
    bool quoted = false;
};
// Every record of a --machinereadable output, in order. Lines that are no
// record (a warning before the output) are passed over; a quoted value may
// span lines; a record cut short ends the reading.
std::vector<VBOX_MR_ENTRY> vbox_parse_machine_readable(const std::string& output);
// The value of the first record named key; false when there is none. Every
// value the controller reads from --machinereadable output comes from here.
bool vbox_machine_readable_value(const std::string& output, const std::string& key, std::string& value);
// The state text after VMState=" in showvminfo --machinereadable output;
// false when there is none.
bool vbox_parse_vmstate(const std::string& output, std::string& state);
// The version line of a "--version" output (MAJOR.MINOR.PATCH[_SUFFIX]
// rREVISION, wherever it stands); without one, the output with its line
// ends removed.
std::string vbox_parse_version(const std::string& output);
// Sum of every c="..." counter in debugvm statistics output.
double vbox_parse_statistics_sum(const std::string& output);
// Identifiers of the snapshots to delete from a "snapshot list" output, in
// deletion order (last listed first); the current one ("*") only with
// delete_active. The walk stops at a "does not have any snapshots" line.
std::vector<std::string> vbox_parse_snapshot_uuids(const std::string& listing, bool delete_active);
// What showmediuminfo / showhdinfo tells about one medium.
struct VBOX_MEDIUM_INFO {
    std::string uuid;
    std::string parent_uuid;  // "base" for a medium without a parent
    std::string type;         // "normal (base)", "multiattach", ...
    std::string description;
    std::vector<std::string> children;  // UUIDs of its differencing images
    std::vector<std::string> users;     // "NAME (UUID: U)" of the VMs that attach it
};
void vbox_parse_medium_info(const std::string& output, VBOX_MEDIUM_INFO& info);
// The UUID that the media registry holds for a file whose own UUID differs
// (the "does not match the value {U}" error); empty if the output has none.
std::string vbox_parse_registered_uuid(const std::string& output);
// The path attached at port 0, device 0 of controller ctl in showvminfo
// --machinereadable output; empty if none.
std::string vbox_parse_attached_medium(const std::string& output, const std::string& ctl);
// What a base image's registration records about its file: size,
// modification time, inode and change time (a replacement of the same size
// with its old modification time put back still differs in the last two).
// False when the file cannot be read. old_stamp is the form that earlier
// versions recorded (size and modification time only), for registrations
// they left.
bool vbox_base_image_stamp(const std::string& path, std::string& stamp, std::string* old_stamp = nullptr);

// Whether a snapshot command's failure is the tool's answer for a VM
// without any snapshots (a failure without a code, ERR_TOOL_FAILED, and
// the text "does not have any snapshots").
bool vbox_has_no_snapshots(int status, const std::string& output);
// The text between the first "(UUID: " and the next ")"; empty if none.
std::string vbox_parse_uuid_after(const std::string& output);
// Whether enabling remote desktop is worth it, given a "list extpacks"
// output and the hypervisor version text (the version table's
// VBOX_VRDE_SERVER rows); confirm_remote_desktop decides after the start.
bool vbox_extpack_has_vrde(const std::string& output, const std::string& version);
// The slot's copy of a hypervisor log: the log whole while it is at most
// HEAD + 2 * TAIL bytes; beyond that its first HEAD bytes, a line
// "[... N bytes of the log cut ...]" and its last TAIL to 2 * TAIL bytes,
// so that a log that grows to gigabytes does not double on the disk.
#define VBOX_LOG_COPY_HEAD_BYTES (4 * 1024 * 1024)
#define VBOX_LOG_COPY_TAIL_BYTES (4 * 1024 * 1024)
// Most of one of the wrapper's own log files (the copies, the trace) read
// whole; more than a copy holds.
#define VBOX_LOG_READ_MAX_BYTES (VBOX_LOG_COPY_HEAD_BYTES + 2 * VBOX_LOG_COPY_TAIL_BYTES + 4096)

// Keeps dst_path the bounded copy of src_path (above), appending only what
// the source gained since the last call while it only grew and the copy
// stays within its bound, made anew otherwise: each call reads at most
// HEAD + 2 * TAIL bytes. The source is taken only when it is a regular
// file (a FIFO or a link to a device is logged once and not read); the copy
// is never written through a link. False when the source cannot be opened
// (the copy itself is best-effort).
bool vbox_mirror_log(const char* src_path, const char* dst_path, VBOX_LOG_MIRROR& m,
                     size_t head = VBOX_LOG_COPY_HEAD_BYTES, size_t tail = VBOX_LOG_COPY_TAIL_BYTES);
// Adds what text shows to the findings (the failure texts of the VM log).
// Texts cut between two calls are found through the carried end.
void vbox_scan_log_text(const std::string& text, VBOX_LOG_FINDINGS& f);
// Reads what the log at path gained since the last call into the findings;
// a new log (another file, or shorter than what was read) starts them anew
// with the next generation. Reads only the new bytes, in pieces of bounded
// size. False when the log cannot be opened.
bool vbox_scan_log(const char* path, VBOX_LOG_FINDINGS& f);
// The port the VM's remote-desktop server listens on, from showvminfo
// --machinereadable output: vrde="on" and vrdeport greater than 0 (-1
// while it is not started, 0 when it failed); 0 otherwise.
int vbox_parse_vrde_port(const std::string& output);
// Whether complete lines of the VM log show a sign that the VM's state
// changed or that the loop has a failure to act on.
bool vbox_log_shows_change(const std::string& lines);
// Whether they hold a line that records a change of the VM's state
// ("Changing the VM state from ...", "Console: Machine state changed to
// ...", the guru meditation banner): what the watch needs to find in a log
// before it relies on it.
bool vbox_log_shows_state_change(const std::string& lines);
// Tail of a log text: the last 8192 bytes, then, when 8000 bytes or more,
// cut after the first newline.
std::string vbox_log_tail(const std::string& text);

#endif
