// The controller of the one VM a job runs in: every hypervisor action is
// one or more runs of the management tool through vm/runner.h.
#ifndef LARKSPINDLE_VM_VM_H
#define LARKSPINDLE_VM_VM_H

#include <sys/types.h>
#include <string>
#include <vector>

#include "vm/command.h"
#include "vm/logs.h"
#include "vm/versions.h"
#include "vm/watch.h"

class FloppyIO;
struct APP_INIT_DATA;

// The screenshot's files in the slot, and the most bytes of one kept (a
// PNG of a large screen is a few megabytes).
#define SCREENSHOT_FILENAME "vbox_screenshot.png"
#define SCREENSHOT_TEMP_FILENAME "vbox_screenshot.png.new"
#define SCREENSHOT_MAX_BYTES (16 * 1024 * 1024)

// Shared-folder name under which the guest sees the project directory.
#define PROJECT_SHARE_NAME "project"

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

class VBOX_VM {
public:
    // ---- Set from the job description (job/job_file.cpp's table) ----
    std::string os_name;
    std::string memory_size_mb;
    std::string vm_disk_controller_type = "ide";
    std::string vm_disk_controller_model = "PIIX4";
    bool enable_network = false;
    bool enable_shared_directory = false;
    bool enable_floppyio = false;
    bool enable_remotedesktop = false;
    bool enable_cern_dataformat = false;
    double job_duration = 0;
    std::string fraction_done_filename;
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
    // key: a disk image in the project directory, attached as a
    // multi-attach base (each VM writes into a differencing image of its own).
    std::string base_image_file;
    // key: share the project directory with the guest, read-only.
    bool share_project_directory = false;

    // ---- Set by the job driver before the start ----
    std::string vm_name;
    std::string vm_description;
    std::string vm_cpu_count;
    std::string image_filename;
    std::string floppy_image_filename;
    bool register_only = false;
    bool headless = true;
    // Standalone runs: the disk image is the author's own, so clean-up
    // unregisters it without deleting it.
    bool keep_disk_image = false;
    // Absolute paths found at start-up (empty = not used).
    std::string base_image_path;
    std::string project_directory;
    // The slot holds a valid record of the clocks of a state saved at an
    // earlier quit.
    bool resume_saved_state = false;
    // The ports the guest is reached on: from the job description (the
    // host port), the checkpoint, or chosen at the start.
    int pf_host_port = 0;
    int remote_desktop_port = 0;

    // ---- Found on the host by initialize ----
    std::string virtualbox_home_directory;
    std::string virtualbox_install_directory;
    VBOX_VERSION virtualbox_version;
    std::string kernel_driver_warning;  // the driver warning the version output carried, if any

    // ---- The controller's own picture of the VM ----
    std::string vm_target;  // the name the commands address the VM by
    FloppyIO* floppy_channel = nullptr;
    int vm_pid = 0;
    double vm_cpu_time = 0;
    bool suspended = false;
    bool network_suspended = false;
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    // monotonic_time() of the last state query that succeeded (0 = none yet).
    double last_state_query_success = 0;
    unsigned long state_queries_succeeded = 0;
    // The state text of that query ("running", "starting", ...).
    std::string vm_state;
    // The state last logged as a change (the first query that differs is one).
    std::string logged_state = "poweroff";
    VBOX_SAVED_STATE_USE saved_state_use = SAVED_STATE_UNTOUCHED;
    bool base_image_multiattach = false;  // prepare_base_image found it multi-attach
    // State-changing commands issued (pause, resume, power-off, save):
    // the state watch queries the state after each.
    unsigned long state_commands = 0;
    VBOX_STATE_WATCH watcher;

    // ---- The hypervisor's logs as the controller reads them ----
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
    // VMs whose configuration lay in this slot but can no longer be read
    // (their folder is gone): "<inaccessible>" in the registry, removed by
    // UUID. Another task's are never touched.
    void remove_inaccessible_vms_of_slot();
    // After the tear-down: whatever of this task is still registered (a
    // medium in the slot, an inaccessible VM of the slot) is closed.
    void close_what_is_left_of_task();
    // On a host where '\' is a character of names: the task's disk (or
    // base) and floppy images that the tool, once its service started
    // again, looks for with every '\' of their path turned into '/', set
    // back to their own path.
    void restore_media_locations();
    // The registered VM's disk is the slot's image, or a differencing
    // image in the VM's folder (of a snapshot, or of the base): what a
    // complete creation attached. disk, when given, gets the attached path
    // (empty when none). A VM whose disk is right but which lacks what the
    // creation's later steps set up (its throttle group, floppy, port
    // forwarding, shared folders) is not complete either, unless it is one
    // that has run (running, saved, or with a checkpoint): missing, when
    // given, names the first such step (empty otherwise).
    bool vm_disk_is_complete(std::string* disk = nullptr, std::string* missing = nullptr);
    // What the creation's steps after the disk's attach should have left in
    // this --machinereadable output and did not; empty when all is there.
    std::string missing_later_creation_step(const std::string& machine_readable);
    int deregister_vm(bool delete_media);
    void cleanup();

    // The base image: registered once as a multi-attach medium, never
    // attached once it changed under the differencing images of its users.
    // Looks at its registration (base_image_multiattach tells the result).
    int prepare_base_image();
    // Attaches the base through a differencing image of this VM's own,
    // making it multi-attach first when no task has done so yet.
    int attach_base_image();
    // The VM's differencing image (the disk attached on port 0); empty if none.
    std::string differencing_image_path();
    // Whether the VM's disk is a differencing image inside the VM's own
    // folder: false for the base itself, a path outside, nothing attached,
    // or a state that cannot be read. A VM on a base image starts only so.
    bool disk_is_own_differencing_image();
    // Differencing images in the VM's folder still registered although
    // the VM is gone: released (and any VM holding one torn down) so that
    // they no longer hold the base.
    void release_stale_differencing_images();
    // The same, then the base looked at again; run's status for a failure.
    int release_stale_images_and_look_again();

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


private:
    // The parts of create_vm, in its order (vm/create.cpp); each returns
    // the first command's failure, and an abort keeps what was done.
    int create_machine(const std::string& slot);
    int set_machine_options();
    int set_acceleration(APP_INIT_DATA& init);
    int add_storage(const std::string& slot);
    int add_bandwidth_group();
    int attach_floppy(const std::string& slot);
    int set_up_network();
    int set_up_remote_desktop();
    int share_folders(const std::string& slot);
};

// Whether path names something strictly inside the directory dir (no "."
// or ".." step, no empty name): what the tear-down may delete.
bool vbox_path_inside(const std::string& dir, const std::string& path);
// closemedium KIND "PATH" of the tear-down (no log, no retry, result
// ignored), with --delete only for a path inside slot: a path read wrongly
// never makes the tool delete a file of someone else's.
void vbox_close_medium(const char* kind, const std::string& path, bool delete_media, const char* label,
                       const std::string& slot);

#endif
