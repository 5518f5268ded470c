// The steps of one run, from the command line to the hand-off to the loop:
// the runtime, the host checks, the job description and naming, what an
// earlier run left, the start (a failed one ends in job/endings.cpp), the
// wait for the VM to come online and the hand-off.
#include "job/run.h"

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
#include "job/check.h"
#include "job/cli.h"
#include "job/ending_table.h"
#include "job/endings.h"
#include "job/guest_files.h"
#include "job/handoff.h"
#include "job/job_file.h"
#include "job/log.h"
#include "job/loop.h"
#include "job/slot_records.h"
#include "korva_api.h"
#include "md5.h"
#include "platform.h"
#include "status_text.h"
#include "util.h"
#include "vm/runner.h"
#include "vm/vm.h"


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
    PLATFORM_FILE_INFO st;
    if (platform_file_info("vm_image.vdi", st)) {
        srand((unsigned)((uint32_t)(st.mtime_ns / 1000000000) * now));
    } else {
        srand((unsigned)now);
    }
    int r = rand();
    return (double)(((int)(r / (double)RAND_MAX * 100000)) % 600);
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
    char line[256];
    snprintf(line, sizeof(line),
             LOG_TEXT("The job ended in an earlier run (exit status %d); finishing its clean-up and its ending.\n"),
             record.status);
    ENDING_DETAILS d;
    d.said = line;
    d.record = &record;
    d.status_given = true;
    d.status = record.status;
    end_job(ENDING_EARLIER_ENDING, vm, d);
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
    std::string dir = korva_getcwd();
    if (dir.empty()) dir = ".";
    const char* format = LOG_TEXT("larkspindle: running standalone (no KORVA client); the log goes to %s/stderr.txt\n");
    std::vector<char> text(strlen(format) + dir.size() + 1);
    int n = snprintf(text.data(), text.size(), format, dir.c_str());
    if (n > 0 && write(fd, text.data(), strnlen(text.data(), text.size())) < 0) {
        // Nothing to do: the log has the same news.
    }
}

namespace {

// What the steps of one run share.
struct RUN {
    VBOX_VM vm;
    APP_INIT_DATA aid;
    LARKSPINDLE_ARGS args;
    LOOP_STATE state;
    bool standalone = false;
    // The record of a state saved at the last quit, when the job saves one.
    SAVED_STATE_RECORD saved;
};

// A person at the terminal: a mistyped command line, --help, --version
// and --check answer there before anything else happens (no file is read
// or written and no tool is run). True with the exit status when answered.
bool answer_on_the_terminal(RUN& r, int argc, char** argv, int& status) {
    parse_command_line(argc, argv, r.args);
    // A client always writes init_data.xml into the slot before it starts
    // the program: without one, a person typed the command, and a mistyped
    // option must not start a run in whatever directory they are in.
    bool by_hand = !korva_file_exists(INIT_DATA_FILE);
    status = usage_errors(r.args, by_hand, stderr);
    if (status) return true;
    if (r.args.help) {
        print_usage(stdout);
        return true;
    }
    if (r.args.version) {
        print_version(stdout);
        return true;
    }
    if (r.args.check) {
        status = larkspindle_check(r.args.check_dir, r.args, stdout);
        return true;
    }
    return false;
}

// The runtime started, the log opened with the banner and the run's features.
void start_the_runtime(RUN& r) {
    VBOX_VM& vm = r.vm;
    if (r.args.register_only) vm.register_only = true;

    // The runtime sends standard error to the slot's log; a standalone run
    // (started by hand) says so once on the terminal's standard error.
    int terminal_stderr = dup(STDERR_FILENO);

    KORVA_OPTIONS opts;
    memset(&opts, 0, sizeof(opts));
    opts.is_main_program = 1;
    opts.check_heartbeat = 1;
    opts.handle_process_control = 1;
    if (r.args.trickle_period > 0) opts.handle_trickle_ups = 1;
    korva_init_options(&opts);
    // A signal to end (a shutdown, a service stopping, Ctrl-C) ends the job
    // as a quit does, rather than killing the wrapper with the VM left
    // running.
    korva_quit_on_signals();
    // The long management commands are cut short when the client wants the
    // job ended, instead of holding the quit or abort up for minutes.
    vbm_set_interrupt_check(client_wants_the_job_ended);
    korva_get_init_data_p(&r.aid);
    r.standalone = korva_is_standalone() != 0;
    if (terminal_stderr >= 0) {
        if (r.standalone) tell_terminal_standalone(terminal_stderr);
        close(terminal_stderr);
    }

    log_msg("larkspindle (%d.%d.%d): starting\n",
            LARKSPINDLE_VERSION_MAJOR, LARKSPINDLE_VERSION_MINOR, LARKSPINDLE_VERSION_RELEASE);
    log_unknown_arguments(r.args);
    if (r.standalone) {
        // Started by hand in a directory of the author's: the clean-up
        // removes the VM but leaves the disk image in place.
        vm.keep_disk_image = true;
        log_msg("Detected: Standalone Mode (no client); the disk image is kept at clean-up\n");
    }

    r.state.trickle_period = r.args.trickle_period;
    r.state.checkpoint_offset = checkpoint_interval_offset();
    log_msg("Feature: Checkpoint interval offset (%d seconds)\n", (int)r.state.checkpoint_offset);
    if (r.args.trickle_period > 0) {
        log_msg("Feature: Enabling trickle-ups (Interval: %f)\n", r.args.trickle_period);
    }
}

// The hypervisor found, of a usable version, answering; the configuration
// one this host can run. Otherwise the job is tried again later.
void check_the_host(RUN& r) {
    VBOX_VM& vm = r.vm;
    APP_INIT_DATA& aid = r.aid;
    std::string message;
    if (vm.initialize()) end_job(ENDING_NO_HYPERVISOR, vm);
    if (!vm.virtualbox_version.text.empty()) {
        log_msg("Detected: VirtualBox %s\n", vm.virtualbox_version.text.c_str());
    }
    std::string app_info = aid.project_dir + "/app_info.xml";
    if (korva_file_exists(app_info.c_str())) {
        log_msg("Detected: Anonymous Platform Enabled\n");
    }
    if (aid.using_sandbox) {
        log_msg("Detected: Sandbox Configuration Enabled\n");
    }
    if (aid.vbox_window || r.standalone) {
        log_msg("Detected: Headless Mode Disabled\n");
        vm.headless = false;
    }
    if (aid.using_sandbox && aid.vbox_window) end_job(ENDING_BAD_CONFIGURATION, vm);
    if (vbox_version_breaks_jobs(vm.virtualbox_version)) end_job(ENDING_BAD_VERSION, vm);
    if (!vm.is_system_ready(message)) {
        ENDING_DETAILS d;
        d.reason = message.c_str();
        end_job(ENDING_HYPERVISOR_SILENT, vm, d);
    }
}

// The job description read, the VM named, the project's files found.
void read_the_job(RUN& r) {
    VBOX_VM& vm = r.vm;
    int retval = parse_job_file(vm);
    if (retval) {
        char line[64];
        snprintf(line, sizeof(line), LOG_TEXT("can't parse job file: %d\n"), retval);
        ENDING_DETAILS d;
        d.said = line;
        d.status_given = true;
        d.status = retval;
        end_job(retval == ERR_FOPEN ? ENDING_JOB_FILE_MISSING : ENDING_JOB_FILE_INVALID, vm, d);
    }
    // Trigger files written by the guest become trickle-ups, so the runtime
    // must accept them even without --trickle.
    if (!vm.trickle_trigger_files.empty()) korva_enable_trickle_ups();

    log_msg("Detected: Minimum checkpoint interval (%f seconds)\n", vm.minimum_checkpoint_interval);

    set_vm_names(vm, r.aid, r.standalone, r.args.vmimage_number);
    retval = locate_project_files(vm, r.aid);
    if (retval) {
        char line[64];
        snprintf(line, sizeof(line), LOG_TEXT("can't use the job's project files: %d\n"), retval);
        ENDING_DETAILS d;
        d.said = line;
        d.status_given = true;
        d.status = retval;
        end_job(ENDING_PROJECT_FILES_MISSING, vm, d);
    }
    vm.vm_cpu_count = virtual_cpu_count(r.aid.ncpus, r.args.nthreads);
}

// What an earlier run left: an ending to finish, a VM still running, the
// checkpoint's clocks, a state saved at the last quit.
void recover_an_earlier_run(RUN& r) {
    VBOX_VM& vm = r.vm;
    LOOP_STATE& state = r.state;
    ENDING_RECORD ended;
    if (read_ending(ended)) {
        // Under a client a record means an ending it has not seen through
        // (a client clears the slot after a final ending): that ending is
        // finished. By hand, an ending that completed does not stop the
        // next run.
        if (r.standalone && ended.complete) {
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
    if (vm.save_state_on_quit) {
        SAVED_STATE_CHECKPOINT at;
        at.elapsed = state.checkpoint_elapsed;
        at.cpu = state.checkpoint_cpu;
        at.job_duration = vm.job_duration;
        at.host_cpus = host_cpu_count(r.aid);
        vm.resume_saved_state = read_saved_state_record(at, r.saved);
        log_msg("Feature: Saving the VM's state at a quit%s\n",
                vm.resume_saved_state ? " (a state saved at the last quit is to be resumed)" : "");
    }
    note_job_clocks(state.elapsed_time, state.checkpoint_cpu_time);
    note_checkpoint_clocks(state.checkpoint_elapsed, state.checkpoint_cpu);
}

// The VM created or found, restored or resumed, and started; a failed
// start ends by the row of the table of endings it reads as.
void start_the_vm(RUN& r) {
    VBOX_VM& vm = r.vm;
    LOOP_STATE& state = r.state;
    const SAVED_STATE_RECORD& saved = r.saved;
    int retval = vm.run(state.checkpoint_cpu > 0);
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
        ENDING_DETAILS d;
        d.state = &state;
        end_job(failed_start_ending(retval, vm, d), vm, d);
    }
}

// The client told the VM's process; the VM online (not restoring) within
// five minutes, or the job is tried again later.
void wait_until_online(RUN& r) {
    VBOX_VM& vm = r.vm;
    LOOP_STATE& state = r.state;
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
    if (monotonic_time() >= deadline) end_job(ENDING_NOT_ONLINE, vm);
}

// The guest and the client told what they need, the checkpoint written
// with the ports, and the job handed to the supervision loop.
[[noreturn]] void hand_off(RUN& r) {
    VBOX_VM& vm = r.vm;
    APP_INIT_DATA& aid = r.aid;
    LOOP_STATE& state = r.state;
    set_floppy_image(aid, vm);
    set_port_forwarding_info(aid, vm);
    // The port goes to the client only when the server really listens.
    vm.confirm_remote_desktop();
    set_remote_desktop_info(aid, vm);
    bool recorded = write_checkpoint(state.checkpoint_elapsed, state.checkpoint_cpu, vm);

    korva_status.reread_init_data = 1;
    state.current_cpu_time = state.checkpoint_cpu_time;
    // After a resume as after a restore: the cadence counts from the
    // checkpoint (the snapshot), not from the saved state.
    state.last_checkpoint_time = state.checkpoint_cpu;
    // Known now rather than at the first snapshot: none could be kept.
    if (!recorded) checkpoint_unrecorded(vm, state);
    supervise(vm, aid, state);
}

}  // namespace

int larkspindle_main(int argc, char** argv) {
    RUN r;
    int status = 0;
    if (answer_on_the_terminal(r, argc, argv, status)) return status;
    start_the_runtime(r);
    check_the_host(r);
    read_the_job(r);
    recover_an_earlier_run(r);
    start_the_vm(r);
    wait_until_online(r);
    hand_off(r);
}
