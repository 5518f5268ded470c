// The program's start-up: command line, runtime, hypervisor checks, the job
// description, naming, the checkpoint, starting the VM and classifying a
// failed start, the wait for the VM and the hand-off to the loop.
#include "larkspindle.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app_init_data.h"
#include "filesys.h"
#include "korva_api.h"
#include "korva_runtime.h"
#include "md5.h"
#include "status_text.h"
#include "util.h"
#include "vbox.h"

#define PUBLIC_VIRTUALIZATION_REFERENCE "https://en.wikipedia.org/wiki/X86_virtualization"

bool is_known_bad_virtualbox_version(const std::string& version) {
    static const char* const bad[] = {"4.2.6", "4.2.18", "4.3.0"};
    for (const char* b : bad) {
        if (version.find(b) != std::string::npos) return true;
    }
    return false;
}

std::string virtual_cpu_count(double ncpus, double nthreads) {
    if (ncpus > 1 || nthreads > 1) {
        double n = nthreads != 0 ? nthreads : ncpus;
        n = ceil(n);
        if (!(n >= 1)) n = 1;
        if (n > NTHREADS_MAX) n = NTHREADS_MAX;
        char buf[32];
        snprintf(buf, sizeof(buf), "%d", (int)n);
        return buf;
    }
    return "1";
}

double checkpoint_interval_offset() {
    uint32_t now = (uint32_t)(int64_t)dtime();
    struct stat st;
    if (stat("vm_image.vdi", &st) == 0) {
        srand((unsigned)((uint32_t)st.st_mtime * now));
    } else {
        srand((unsigned)now);
    }
    int r = rand();
    return (double)(((int)(r / 2147483647.0 * 100000)) % 600);
}

void set_vm_names(VBOX_VM& vm, const APP_INIT_DATA& aid, bool standalone, int vmimage_number) {
    char buf[256];
    vm.vm_name = "korva_";
    vm.image_filename = "vm_image.vdi";
    if (standalone) {
        vm.vm_name += "standalone";
        vm.vm_description = "standalone";
        if (vm.enable_floppyio) {
            snprintf(buf, sizeof(buf), "%s.%s", "vm_floppy", "img");
            vm.floppy_image_filename = buf;
        }
        return;
    }
    std::string digest = md5_string(std::string(aid.result_name));
    vm.vm_name += digest.substr(0, 16);
    vm.vm_description = aid.result_name;
    if (vmimage_number) {
        snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_image", vmimage_number, "vdi");
        vm.image_filename = buf;
    }
    if (vm.enable_floppyio) {
        snprintf(buf, sizeof(buf), "%s_%d.%s", "vm_floppy", aid.slot, "img");
        vm.floppy_image_filename = buf;
    }
}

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
[[noreturn]] static void end_failed_start(const RUN_FAILURE& f, VBOX_VM& vm, LOOP_STATE& state) {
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

bool power_off_running_vm(VBOX_VM& vm) {
    vm.vm_target = vm.vm_name;
    vm.poll(false);
    // A VM still saving its state keeps no guest running: once saved it is
    // not online, and the state is the start's to resume.
    vm.wait_for_save_to_end();
    if (!vm.online) return true;
    vm.poweroff();
    return !vm.online;
}

void finish_recorded_ending(VBOX_VM& vm, const ENDING_RECORD& record) {
    log_msg("The job ended in an earlier run (exit status %d); finishing its clean-up and its ending.\n",
            record.status);
    take_over_ending(record);
    vm.vm_target = vm.vm_name;
    vm.poll(false);
    vm.cleanup();
    korva_report_final_app_status(record.cpu, record.cpu, record.status == 0 ? 1.0 : 0.0, 0, 0);
    finish_job(record.status);
}

// The host's CPUs, as the client describes them, else as the system does
// (a standalone run has no host description); at least 1.
static int host_cpu_count(const APP_INIT_DATA& aid) {
    int n = aid.host_info.p_ncpus;
    int system = (int)std::thread::hardware_concurrency();
    if (system > n) n = system;
    return n > 1 ? n : 1;
}

// One notice on the terminal, where a person who started the program by
// hand looks, since the log itself goes to a file.
static void tell_terminal_standalone(int fd) {
    char cwd[1024];
    if (!getcwd(cwd, sizeof(cwd))) snprintf(cwd, sizeof(cwd), ".");
    char text[1400];
    int n = snprintf(text, sizeof(text),
                     LOG_TEXT("larkspindle: running standalone (no KORVA client); the log goes to %s/stderr.txt\n"),
                     cwd);
    if (n > 0 && write(fd, text, strnlen(text, sizeof(text))) < 0) {
        // Nothing to do: the log has the same news.
    }
}

int larkspindle_main(int argc, char** argv) {
    VBOX_VM vm;
    APP_INIT_DATA aid;
    LARKSPINDLE_ARGS args;
    std::string message;

    parse_command_line(argc, argv, args);
    // A client always writes init_data.xml into the slot before it starts
    // the program: without one, a person typed the command, and a mistyped
    // option must not start a run in whatever directory they are in.
    bool by_hand = !korva_file_exists(INIT_DATA_FILE);
    int usage_status = usage_errors(args, by_hand, stderr);
    if (usage_status) return usage_status;
    // These answer on the terminal before anything else happens: no file
    // is read or written and no tool is run.
    if (args.help) {
        print_usage(stdout);
        return 0;
    }
    if (args.version) {
        print_version(stdout);
        return 0;
    }
    if (args.check) return larkspindle_check(args.check_dir, args, stdout);
    if (args.register_only) vm.register_only = true;

    // The runtime sends standard error to the slot's log; a standalone run
    // (started by hand) says so once on the terminal's standard error.
    int terminal_stderr = dup(STDERR_FILENO);

    KORVA_OPTIONS opts;
    memset(&opts, 0, sizeof(opts));
    opts.is_main_program = 1;
    opts.check_heartbeat = 1;
    opts.handle_process_control = 1;
    if (args.trickle_period > 0) opts.handle_trickle_ups = 1;
    korva_init_options(&opts);
    // The long management commands are cut short when the client wants the
    // job ended, instead of holding the quit or abort up for minutes.
    vbm_set_interrupt_check(client_wants_the_job_ended);
    korva_get_init_data_p(&aid);
    bool standalone = korva_is_standalone() != 0;
    if (terminal_stderr >= 0) {
        if (standalone) tell_terminal_standalone(terminal_stderr);
        close(terminal_stderr);
    }

    log_msg("larkspindle (%d.%d.%d): starting\n",
            LARKSPINDLE_VERSION_MAJOR, LARKSPINDLE_VERSION_MINOR, LARKSPINDLE_VERSION_RELEASE);
    log_unknown_arguments(args);
    if (standalone) {
        // Started by hand in a directory of the author's: the clean-up
        // removes the VM but leaves the disk image in place.
        vm.keep_disk_image = true;
        log_msg("Detected: Standalone Mode (no client); the disk image is kept at clean-up\n");
    }

    LOOP_STATE state;
    state.trickle_period = args.trickle_period;
    state.checkpoint_offset = checkpoint_interval_offset();
    log_msg("Feature: Checkpoint interval offset (%d seconds)\n", (int)state.checkpoint_offset);
    if (args.trickle_period > 0) {
        log_msg("Feature: Enabling trickle-ups (Interval: %f)\n", args.trickle_period);
    }

    if (vm.initialize()) {
        log_msg("Could not detect VM Hypervisor. Rescheduling execution for a later date.\n");
        larkspindle_temporary_exit("Detection of VM Hypervisor failed.", false);
    }
    if (!vm.virtualbox_version.empty()) {
        log_msg("Detected: VirtualBox %s\n", vm.virtualbox_version.c_str());
    }
    std::string app_info = std::string(aid.project_dir) + "/app_info.xml";
    if (korva_file_exists(app_info.c_str())) {
        log_msg("Detected: Anonymous Platform Enabled\n");
    }
    if (aid.using_sandbox) {
        log_msg("Detected: Sandbox Configuration Enabled\n");
    }
    if (aid.vbox_window || standalone) {
        log_msg("Detected: Headless Mode Disabled\n");
        vm.headless = false;
    }
    if (aid.using_sandbox && aid.vbox_window) {
        log_msg("Invalid configuration detected.\n");
        log_msg("NOTE: KORVA cannot be installed as a service and run VirtualBox in headfull mode at the same time.\n");
        larkspindle_temporary_exit("Incompatible configuration detected.", false);
    }
    if (is_known_bad_virtualbox_version(vm.virtualbox_version)) {
        log_msg("Incompatible version of VirtualBox detected. Please upgrade to a later version.\n");
        larkspindle_temporary_exit("Incompatible version of VirtualBox detected; please upgrade.", true);
    }
    if (!vm.is_system_ready(message)) {
        log_msg("Could not communicate with VM Hypervisor. Rescheduling execution for a later date.\n");
        larkspindle_temporary_exit(message.c_str(), false);
    }

    int retval = parse_job_file(vm);
    if (retval) {
        log_msg("can't parse job file: %d\n", retval);
        finish_job(retval);
    }
    // Trigger files written by the guest become trickle-ups, so the runtime
    // must accept them even without --trickle.
    if (!vm.trickle_trigger_files.empty()) korva_rt::options.handle_trickle_ups = 1;

    log_msg("Detected: Minimum checkpoint interval (%f seconds)\n", vm.minimum_checkpoint_interval);

    set_vm_names(vm, aid, standalone, args.vmimage_number);
    retval = locate_project_files(vm, aid);
    if (retval) {
        log_msg("can't use the job's project files: %d\n", retval);
        finish_job(retval);
    }
    vm.vm_cpu_count = virtual_cpu_count(aid.ncpus, args.nthreads);

    ENDING_RECORD ended;
    if (read_ending(ended)) {
        // Under a client a record means an ending it has not seen through
        // (a client clears the slot after a final ending): that ending is
        // finished. By hand, an ending that completed does not stop the
        // next run.
        if (standalone && ended.complete) {
            forget_completed_ending(vm, ended);
        } else {
            finish_recorded_ending(vm, ended);
        }
    }

    if (vm.enable_shared_directory) {
        // The guest of a VM that an earlier, killed run left running writes
        // into "shared": it is stopped before anything is copied there.
        if (!power_off_running_vm(vm)) {
            log_msg("VM of an earlier run still running; nothing copied to the shared directory.\n");
        } else {
            prepare_shared_directory(vm);
        }
    }

    read_checkpoint(state.elapsed_time, state.checkpoint_cpu_time, vm);
    state.checkpoint_elapsed = state.elapsed_time;
    state.checkpoint_cpu = state.checkpoint_cpu_time;
    state.heartbeat.arm_at_start = state.checkpoint_cpu_time > 0;
    if (vm.job_duration != 0 && state.elapsed_time > vm.job_duration) {
        // No client call and no VM command. The runtime's timer thread is
        // running, so the process ends without exit handlers (which would
        // destroy state that thread still reads), as the runtime's own
        // endings do.
        fflush(nullptr);
        _exit(EXIT_TIME_LIMIT_EXCEEDED);
    }

    // The checkpoint's clocks (state.checkpoint_elapsed, state.checkpoint_cpu)
    // stay what the checkpoint file keeps and what the snapshot cadence
    // counts from, also when a saved state is resumed.
    SAVED_STATE_RECORD saved;
    if (vm.save_state_on_quit) {
        SAVED_STATE_CHECKPOINT at;
        at.elapsed = state.checkpoint_elapsed;
        at.cpu = state.checkpoint_cpu;
        at.job_duration = vm.job_duration;
        at.host_cpus = host_cpu_count(aid);
        vm.resume_saved_state = read_saved_state_record(at, saved);
        log_msg("Feature: Saving the VM's state at a quit%s\n",
                vm.resume_saved_state ? " (a state saved at the last quit is to be resumed)" : "");
    }
    note_job_clocks(state.elapsed_time, state.checkpoint_cpu_time);
    note_checkpoint_clocks(state.checkpoint_elapsed, state.checkpoint_cpu);

    retval = vm.run(state.checkpoint_cpu > 0);
    // Once resumed or thrown away, the saved state's record has served; a
    // record the start could not use is of no further use either. A start
    // that stopped before deciding leaves both for the next run.
    if (vm.save_state_on_quit && (vm.saved_state_use != SAVED_STATE_UNTOUCHED || !vm.resume_saved_state)) {
        remove_saved_state_record();
    }
    if (vm.saved_state_use == SAVED_STATE_RESUMED) {
        state.elapsed_time = saved.elapsed;
        state.checkpoint_cpu_time = saved.cpu;
        log_msg("Resumed the VM's saved state: elapsed time %f, CPU time %f (last checkpoint at %f).\n",
                saved.elapsed, saved.cpu, state.checkpoint_elapsed);
        note_job_clocks(state.elapsed_time, state.checkpoint_cpu_time);
        note_checkpoint_clocks(state.checkpoint_elapsed, state.checkpoint_cpu_time);
        // The guest was beating when its state was saved: the heartbeat's
        // interval counts from the first look.
        state.heartbeat.arm_at_start = true;
    }
    if (retval) {
        // A start cut short for the client ends as the client asked.
        honour_client_request(vm);
        if (vm.register_only && retval == ERR_FOPEN && vm.is_registered() == 0) {
            // Registration was all that was asked for: leave the VM as it is.
            log_msg("VM is registered (%s); not starting it, as only registration was requested.\n",
                    vm.vm_name.c_str());
            finish_job(0);
        }
        // The log was last read before the start; the failure's own texts
        // are only in the log now.
        vm.get_vm_log(vm.vm_log, true);
        end_failed_start(classify_run_failure(retval, vm), vm, state);
    }

    log_msg("Reporting VM Process ID to KORVA.\n");
    // Where the job stands goes with the first message: the client shows
    // it from now on, not 0 until the loop's first report.
    korva_report_app_status_aux(state.checkpoint_cpu_time, state.checkpoint_cpu, update_fraction_done(vm, state),
                                vm.vm_pid, 0, 0);

    double deadline = monotonic_time() + 300;
    do {
        vm.poll(false);
        honour_client_request(vm);
        if (vm.online && !vm.restoring) break;
        korva_sleep(1);
    } while (monotonic_time() < deadline);

    vm.lower_vm_process_priority();
    vm.poll(true);
    if (monotonic_time() >= deadline) {
        log_msg("NOTE: VM failed to enter an online state within the timeout period.\n");
        log_msg("  This might be a temporary problem and so this job will be rescheduled for another time.\n");
        vm.take_screenshot();
        vm.reset_vm_process_priority();
        vm.poweroff();
        larkspindle_temporary_exit("VM Hypervisor failed to enter an online state in a timely fashion.", false);
    }

    set_floppy_image(aid, vm);
    set_port_forwarding_info(aid, vm);
    // The port goes to the client only when the server really listens.
    vm.confirm_remote_desktop();
    set_remote_desktop_info(aid, vm);
    write_checkpoint(state.checkpoint_elapsed, state.checkpoint_cpu, vm);

    korva_status.reread_init_data = 1;
    state.current_cpu_time = state.checkpoint_cpu_time;
    // After a resume as after a restore: the cadence counts from the
    // checkpoint (the snapshot), not from the saved state.
    state.last_checkpoint_time = state.checkpoint_cpu;
    supervise(vm, aid, state);
}
