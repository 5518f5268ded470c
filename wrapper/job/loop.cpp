// The once-a-second supervision loop: follows the client's requests, detects
// the VM's end and failures, keeps the elapsed clock, reports progress and
// CPU time, checkpoints, trickles, throttles and measures network traffic.
#include "job/loop.h"

#include <csignal>
#include <cstdio>
#include <string>

#include "app_init_data.h"
#include "filesys.h"
#include "job/ending_table.h"
#include "job/endings.h"
#include "job/guest_files.h"
#include "job/handoff.h"
#include "job/heartbeat.h"
#include "job/log.h"
#include "job/slot_records.h"
#include "korva_api.h"
#include "platform.h"
#include "util.h"
#include "vm/judge.h"
#include "vm/vm.h"

void loop_pacing(double d, double& sleep_for, double& elapsed_step) {
    if (!(d >= 0)) d = 0;
    // A very long iteration (for example after the host slept) counts as
    // one ordinary second.
    if (d > 60) d = 0;
    if (1 - d > 0) {
        sleep_for = 1 - d;
        elapsed_step = 1;
    } else {
        sleep_for = 0;
        elapsed_step = d;
    }
}

double update_fraction_done(VBOX_VM& vm, LOOP_STATE& s) {
    if (vm.job_duration != 0) {
        s.reported_fraction_done = s.elapsed_time / vm.job_duration;
        s.file_fraction_done = s.reported_fraction_done;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done(s.file_fraction_done, vm);
        s.reported_fraction_done = s.file_fraction_done;
    }
    if (s.reported_fraction_done > 1) s.reported_fraction_done = 1;
    return s.reported_fraction_done;
}

// The last status report of a final ending: progress and CPU time read
// once more, sent over a report the client has not taken yet (it carries
// the traffic totals of one that is still waiting).
static void report_final_status(VBOX_VM& vm, LOOP_STATE& s) {
    s.current_cpu_time = vm.get_vm_cpu_time() + s.checkpoint_cpu_time;
    update_fraction_done(vm, s);
    double sent = s.network_report_pending ? s.vm_bytes_sent : 0;
    double received = s.network_report_pending ? s.vm_bytes_received : 0;
    korva_report_final_app_status(s.current_cpu_time, s.last_checkpoint_time, s.reported_fraction_done, sent,
                                  received);
    note_job_clocks(s.elapsed_time, s.current_cpu_time);
}

[[noreturn]] void checkpoint_unrecorded(VBOX_VM& vm, LOOP_STATE& s) {
    char line[512];
    snprintf(line, sizeof(line),
             LOG_TEXT("ERROR: The checkpoint cannot be recorded (%s cannot be written): restarted, the job would "
                      "start again from older clocks without end, so it ends.\n"),
             CHECKPOINT_FILENAME);
    ENDING_DETAILS d;
    d.said = line;
    report_final_status(vm, s);
    end_job(ENDING_CHECKPOINT_UNRECORDED, vm, d);
}

// Ends the job after the VM stopped by itself (step 5 of an iteration).
[[noreturn]] static void vm_stopped(VBOX_VM& vm, LOOP_STATE& s) {
    if (vm.is_logged_failure_host_out_of_memory()) end_job(ENDING_HOST_OUT_OF_MEMORY, vm);
    report_final_status(vm, s);
    // The status is known before the clean-up, so that it can be recorded
    // before anything is destroyed.
    if (vm.crashed || vm.job_duration > s.elapsed_time) {
        unsigned long exit_code = 0;
        vm.get_vm_exit_code(exit_code);
        ENDING_DETAILS d;
        d.status_given = exit_code != 0;
        d.status = (int)exit_code;
        end_job(ENDING_PREMATURE_SHUTDOWN, vm, d);
    }
    end_job(ENDING_VM_EXITED, vm);
}

// The clock of the heartbeat's interval: the monotonic one, so that a wall
// clock set forward is no silence of the guest.
static double heartbeat_clock() { return monotonic_time(); }

// A snapshot of a guest that may be hung would be restored hung by every
// restart: it waits for the next heartbeat (or the hang).
static bool checkpoint_held_for_heartbeat(VBOX_VM& vm, LOOP_STATE& s) {
    if (vm.heartbeat_filename.empty()) return false;
    if (!heartbeat_holds_checkpoint(s.heartbeat, heartbeat_interval_of(vm))) {
        s.heartbeat.told_late = false;
        return false;
    }
    if (!s.heartbeat.told_late) {
        log_msg("Checkpoint held back until the guest's next heartbeat (none for %.0f seconds of running time).\n",
                s.heartbeat.quiet);
        s.heartbeat.told_late = true;
    }
    return true;
}

// The guest is hung: a picture of its screen, then a restart from the last
// checkpoint, or the end once it hung HANG_RESTARTS_MAX times from it.
[[noreturn]] static void guest_hung(VBOX_VM& vm, LOOP_STATE& s, const HEARTBEAT_STAMP& stamp) {
    char age[160];
    if (stamp.regular) {
        snprintf(age, sizeof(age), "%s", heartbeat_age_text(dtime(), stamp.mtime_ns).c_str());
    } else {
        snprintf(age, sizeof(age), "%s", stamp.present ? "is not a regular file" : "is missing");
    }
    log_msg("ERROR: The guest is hung: its heartbeat file shared/%s has not changed for %.0f seconds of running "
            "time (heartbeat_interval %.0f); the file %s.\n",
            vm.heartbeat_filename.c_str(), s.heartbeat.quiet, heartbeat_interval_of(vm), age);
    // After the screenshot the count decides: a restart, or the end.
    ENDING_DETAILS d;
    d.decide = [&vm, &s](std::string& said) {
        int hangs = count_hang(hang_checkpoint_text(s.checkpoint_elapsed, s.checkpoint_cpu));
        char line[512];
        if (hangs == 0) {
            snprintf(line, sizeof(line),
                     LOG_TEXT("ERROR: The hang cannot be counted (%s cannot be written): restarted, the job could "
                              "hang again without end, so it ends.\n"),
                     HANG_RECORD_FILENAME);
        } else if (hangs >= HANG_RESTARTS_MAX) {
            snprintf(line, sizeof(line),
                     LOG_TEXT("ERROR: The guest hung %d times after starting from the same checkpoint (elapsed "
                              "time %.0f seconds): the job cannot get past it and ends.\n"),
                     hangs, s.checkpoint_elapsed);
        }
        if (hangs == 0 || hangs >= HANG_RESTARTS_MAX) {
            said = line;
            report_final_status(vm, s);
            return ENDING_GUEST_HUNG_FOR_GOOD;
        }
        snprintf(line, sizeof(line),
                 LOG_TEXT("The job will restart from its last checkpoint (elapsed time %.0f seconds; hang %d of %d "
                          "from it).\n"),
                 s.checkpoint_elapsed, hangs, HANG_RESTARTS_MAX);
        said = line;
        return ENDING_GUEST_HUNG;
    };
    end_job(ENDING_GUEST_HUNG, vm, d);
}

// One look at the guest's heartbeat (job-file heartbeat_filename).
static void watch_heartbeat(VBOX_VM& vm, LOOP_STATE& s) {
    HEARTBEAT_STAMP stamp = heartbeat_stamp("shared/" + vm.heartbeat_filename);
    if (stamp.present && !stamp.regular) {
        if (!s.heartbeat.told_irregular) {
            log_msg("The heartbeat file shared/%s is a link or not a regular file: it is no heartbeat.\n",
                    vm.heartbeat_filename.c_str());
            s.heartbeat.told_irregular = true;
        }
    } else {
        s.heartbeat.told_irregular = false;
    }
    // Only the guest's running time counts: not while it is paused (for the
    // client or by the hypervisor), starting, saving or restoring.
    bool counting = vm.online && !vm.suspended && !korva_status.suspended && !vm.saving && !vm.restoring &&
                    vm.vm_state != "starting";
    if (heartbeat_look(s.heartbeat, stamp, heartbeat_clock(), counting, heartbeat_interval_of(vm))) {
        guest_hung(vm, s, stamp);
    }
}

// The work of a running (not suspended) iteration, step 8.
static void running_work(VBOX_VM& vm, APP_INIT_DATA& aid, LOOP_STATE& s) {
    if (s.iteration % 10 == 0) {
        s.current_cpu_time = vm.get_vm_cpu_time() + s.checkpoint_cpu_time;
        note_job_clocks(s.elapsed_time, s.current_cpu_time);
        vm.check_trickle_triggers();
        if (!vm.completion_trigger_file.empty()) vm.check_completion_trigger();
    }

    update_fraction_done(vm, s);

    // The status channel holds one message. While a traffic report waits,
    // this report would fill the channel again before it every iteration
    // and the traffic totals would never get through; the traffic report
    // carries the progress and checkpoint time as well.
    if (!s.network_report_pending) {
        korva_report_app_status(s.current_cpu_time, s.last_checkpoint_time, s.reported_fraction_done);
    }

    if (s.elapsed_time - s.last_status_report_time >= 6000) {
        if (vm.job_duration != 0) {
            log_msg("Status Report: Job Duration: '%f'\n", vm.job_duration);
        }
        if (s.elapsed_time != 0) {
            log_msg("Status Report: Elapsed Time: '%f'\n", s.elapsed_time);
        }
        log_msg("Status Report: CPU Time: '%f'\n", s.current_cpu_time);
        if (aid.global_preferences.daily_xfer_limit_mb != 0) {
            log_msg("Status Report: Network Bytes Sent (Total): '%f'\n", s.vm_bytes_sent);
            log_msg("Status Report: Network Bytes Received (Total): '%f'\n", s.vm_bytes_received);
        }
        s.last_status_report_time = s.elapsed_time;
    }

    // The interval is tested first: asking the runtime opens a critical
    // section when a checkpoint is due, and one left open until the interval
    // has passed would stop the runtime from noticing a dead client.
    // A checkpoint the client asked for now (a test client trying the
    // job's checkpoint and restore) does not wait for the interval.
    bool requested = korva_status.checkpoint_request != 0;
    if ((requested ||
         s.elapsed_time >= vm.minimum_checkpoint_interval + s.last_checkpoint_time + s.checkpoint_offset) &&
        !checkpoint_held_for_heartbeat(vm, s) && korva_time_to_checkpoint()) {
        if (requested) {
            korva_status.checkpoint_request = 0;
            log_msg("Checkpoint requested by the client.\n");
        }
        int retval = vm.create_snapshot(s.elapsed_time);
        s.checkpoint_offset = 0;
        // The guest was paused for the snapshot: that time is no silence.
        heartbeat_hold(s.heartbeat, heartbeat_clock());
        // A quit or abort may have cut the snapshot short: honoured now,
        // as the client asked, rather than as a failed checkpoint.
        if (retval) honour_client_request(vm);
        if (retval) {
            log_msg("ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)\n", retval);
            end_job(ENDING_SNAPSHOT_FAILED, vm);
        }
        // The snapshot is taken, but without its clocks a restart would
        // count from older ones: not a checkpoint done.
        if (!write_checkpoint(s.elapsed_time, s.current_cpu_time, vm)) checkpoint_unrecorded(vm, s);
        note_checkpoint_clocks(s.elapsed_time, s.checkpoint_cpu_time);
        s.last_checkpoint_time = s.elapsed_time;
        s.checkpoint_elapsed = s.elapsed_time;
        s.checkpoint_cpu = s.current_cpu_time;
        s.heartbeat.beat_since_checkpoint = false;
        // Completing the checkpoint ends the runtime's critical section, and
        // the runtime ends the process right there when a quit or abort
        // arrived meanwhile, leaving the VM running. Such a request is left
        // to the next iteration, which powers the VM off (or removes it).
        // The runtime checks and completes under its lock, so that no
        // request slips in between.
        if (!korva_checkpoint_completed_unless_ending()) return;
    }

    if (s.trickle_period != 0 && s.elapsed_time - s.last_trickle_time >= s.trickle_period) {
        log_msg("Status Report: Trickle-Up Event.\n");
        char text[256];
        snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", s.elapsed_time);
        int retval = korva_send_trickle_up("cpu_time", text);
        if (retval) {
            log_msg("Sending Trickle-Up Event failed (%d).\n", retval);
        }
        s.last_trickle_time = s.elapsed_time;
    }

    if (korva_status.reread_init_data) {
        korva_status.reread_init_data = 0;
        log_msg("Preference change detected\n");
        korva_parse_init_data_file();
        korva_get_init_data_p(&aid);
        set_throttles(aid, vm);
        log_msg("Checkpoint Interval is now %d seconds.\n", (int)aid.checkpoint_period);
    }

    if (vm.job_duration != 0 && s.elapsed_time > vm.job_duration) {
        report_final_status(vm, s);
        // The marker comes before the ending record and the clean-up, so
        // that a restart finishing a recorded ending finds it in place.
        if (vm.enable_cern_dataformat) write_file_atomically(OUTPUT_MARKER_FILENAME, "Work Unit completed!\n");
        end_job(ENDING_DURATION_REACHED, vm);
    }
}

bool client_wants_the_job_ended() {
    return korva_status.no_heartbeat || korva_status.quit_request || korva_status.abort_request;
}

void honour_client_request(VBOX_VM& vm) {
    // A signal to end (a shutdown, a service stopping, Ctrl-C) is a quit
    // that came from elsewhere: the exit names it for whoever reads the
    // slot later.
    if (int sig = korva_quit_signal()) {
        ENDING_DETAILS d;
        char said[160];
        snprintf(said, sizeof(said), LOG_TEXT("%s received: the job ends as at a quit from the client.\n"),
                 platform_signal_name(sig));
        d.said = said;
        std::string reason = std::string("Stopped by ") + platform_signal_name(sig) + "; the job restarts later.";
        d.reason = reason.c_str();
        end_job(ENDING_SIGNALLED, vm, d);
    }
    // A dead client's reason tells whoever reads the slot later why the
    // job stopped.
    if (korva_status.quit_request) end_job(ENDING_CLIENT_QUIT, vm);
    if (korva_status.no_heartbeat) {
        end_job(korva_client_process_gone() ? ENDING_CLIENT_PROCESS_GONE : ENDING_CLIENT_HEARTBEAT_LOST, vm);
    }
    if (korva_status.abort_request) end_job(ENDING_CLIENT_ABORT, vm);
}

// Ends the job for later when no state query has succeeded for
// TOOL_UNREACHABLE_SECONDS: with the tool gone (or always failing) the VM
// can be neither watched nor controlled.
static void check_tool_reachable(VBOX_VM& vm) {
    double now = monotonic_time();
    if (vm.last_state_query_success == 0) vm.last_state_query_success = now;
    if (now - vm.last_state_query_success <= TOOL_UNREACHABLE_SECONDS) return;
    log_msg("NOTE: No state query of the VM has succeeded for %d seconds: the VM Hypervisor's management tool is unreachable.\n",
            (int)(now - vm.last_state_query_success));
    end_job(ENDING_TOOL_UNREACHABLE, vm);
}

void supervise(VBOX_VM& vm, APP_INIT_DATA& aid, LOOP_STATE& s) {
    for (;;) {
        double start = monotonic_time();
        note_job_clocks(s.elapsed_time, s.current_cpu_time);
        vm.supervise_state();

        honour_client_request(vm);
        check_tool_reachable(vm);
        if (!vm.online) vm_stopped(vm, s);
        if (vm.is_logged_failure_guest_job_out_of_memory()) end_job(ENDING_GUEST_OUT_OF_MEMORY, vm);
        if (!vm.heartbeat_filename.empty()) watch_heartbeat(vm, s);

        bool want_suspended = korva_status.suspended != 0;
        if (want_suspended) {
            if (!vm.suspended) {
                int retval = vm.pause();
                if (retval && is_virtualbox_error_recoverable(retval)) end_job(ENDING_PAUSE_FAILED, vm);
            }
        } else {
            if (vm.suspended) {
                int retval = vm.resume();
                if (retval && is_virtualbox_error_recoverable(retval)) end_job(ENDING_RESUME_FAILED, vm);
            }
            running_work(vm, aid, s);
        }

        if (vm.enable_network) {
            if (korva_status.network_suspended && !vm.network_suspended) {
                vm.set_network_access(false);
            } else if (!korva_status.network_suspended && vm.network_suspended) {
                vm.set_network_access(true);
            }
        }

        double received_total = s.vm_bytes_received;
        if (aid.global_preferences.daily_xfer_limit_mb != 0 && vm.enable_network && !vm.suspended) {
            s.network_check_countdown -= 1;
            if (s.network_check_countdown <= 0) {
                double bytes = 0;
                if (vm.get_vm_network_bytes_sent(bytes) == 0 && bytes != s.vm_bytes_sent) {
                    s.vm_bytes_sent = bytes;
                    s.network_report_pending = true;
                }
                bytes = 0;
                if (vm.get_vm_network_bytes_received(bytes) == 0 && bytes != s.vm_bytes_received) {
                    received_total = bytes;
                    s.network_report_pending = true;
                }
                s.network_check_countdown = 600;
            }
        }
        if (s.network_report_pending) {
            int retval = korva_report_app_status_aux(s.current_cpu_time, s.last_checkpoint_time, s.reported_fraction_done,
                                                     vm.vm_pid, s.vm_bytes_sent, received_total);
            if (retval == 0) s.network_report_pending = false;
            s.vm_bytes_received = received_total;
        }

        double sleep_for, step;
        loop_pacing(monotonic_time() - start, sleep_for, step);
        if (sleep_for > 0) korva_sleep(sleep_for);
        if (!korva_status.suspended && !vm.suspended) s.elapsed_time += step;
        s.iteration++;
    }
}
