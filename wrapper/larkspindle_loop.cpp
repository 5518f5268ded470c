// The once-a-second supervision loop: follows the client's requests, detects
// the VM's end and failures, keeps the elapsed clock, reports progress and
// CPU time, checkpoints, trickles, throttles and measures network traffic.
#include "larkspindle.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "app_init_data.h"
#include "filesys.h"
#include "korva_api.h"
#include "korva_runtime.h"
#include "util.h"
#include "vbox.h"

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

// The last status report of a final ending: progress and CPU time read
// once more, sent over a report the client has not taken yet (it carries
// the traffic totals of one that is still waiting).
static void report_final_status(VBOX_VM& vm, LOOP_STATE& s) {
    s.current_cpu_time = vm.get_vm_cpu_time() + s.checkpoint_cpu_time;
    if (vm.job_duration != 0) {
        s.reported_fraction_done = s.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done(s.file_fraction_done, vm);
        s.reported_fraction_done = s.file_fraction_done;
    }
    if (s.reported_fraction_done > 1) s.reported_fraction_done = 1;
    double sent = s.network_report_pending ? s.vm_bytes_sent : 0;
    double received = s.network_report_pending ? s.vm_bytes_received : 0;
    korva_report_final_app_status(s.current_cpu_time, s.last_checkpoint_time, s.reported_fraction_done, sent,
                                  received);
}

// Ends the job after the VM stopped by itself (step 5 of an iteration).
[[noreturn]] static void vm_stopped(VBOX_VM& vm, LOOP_STATE& s) {
    char buf[256], buf2[256];
    if (vm.is_logged_failure_host_out_of_memory()) {
        fprintf(stderr,
                "%s NOTE: VirtualBox has failed to allocate enough memory to continue.\n"
                "%s   This might be a temporary problem and so this job will be rescheduled for another time.\n",
                larkspindle_msg_prefix(buf, sizeof(buf)), larkspindle_msg_prefix(buf2, sizeof(buf2)));
        vm.reset_vm_process_priority();
        vm.poweroff();
        larkspindle_temporary_exit("VM Hypervisor was unable to allocate enough memory.", false);
    }
    report_final_status(vm, s);
    vm.cleanup();
    if (vm.crashed || vm.job_duration > s.elapsed_time) {
        fprintf(stderr, "%s VM Premature Shutdown Detected.\n", larkspindle_msg_prefix(buf, sizeof(buf)));
        vm.dump_hypervisor_logs(true);
        unsigned long exit_code = 0;
        vm.get_vm_exit_code(exit_code);
        korva_finish(exit_code ? (int)exit_code : EXIT_ABORTED_BY_CLIENT);
    }
    fprintf(stderr, "%s Virtual machine exited.\n", larkspindle_msg_prefix(buf, sizeof(buf)));
    vm.dump_hypervisor_logs(false);
    korva_finish(0);
}

// The work of a running (not suspended) iteration, step 8.
static void running_work(VBOX_VM& vm, APP_INIT_DATA& aid, LOOP_STATE& s) {
    char buf[256];
    if (s.iteration % 10 == 0) {
        s.current_cpu_time = vm.get_vm_cpu_time() + s.checkpoint_cpu_time;
        vm.check_trickle_triggers();
        if (!vm.completion_trigger_file.empty()) vm.check_completion_trigger();
    }

    if (vm.job_duration != 0) {
        s.reported_fraction_done = s.elapsed_time / vm.job_duration;
        s.file_fraction_done = s.reported_fraction_done;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done(s.file_fraction_done, vm);
        s.reported_fraction_done = s.file_fraction_done;
    }
    if (s.reported_fraction_done > 1) s.reported_fraction_done = 1;

    // The status channel holds one message. While a traffic report waits,
    // this report would fill the channel again before it every iteration
    // and the traffic totals would never get through; the traffic report
    // carries the progress and checkpoint time as well.
    if (!s.network_report_pending) {
        korva_report_app_status(s.current_cpu_time, s.last_checkpoint_time, s.reported_fraction_done);
    }

    if (s.elapsed_time - s.last_status_report_time >= 6000) {
        if (vm.job_duration != 0) {
            fprintf(stderr, "%s Status Report: Job Duration: '%f'\n", larkspindle_msg_prefix(buf, sizeof(buf)),
                    vm.job_duration);
        }
        if (s.elapsed_time != 0) {
            fprintf(stderr, "%s Status Report: Elapsed Time: '%f'\n", larkspindle_msg_prefix(buf, sizeof(buf)),
                    s.elapsed_time);
        }
        fprintf(stderr, "%s Status Report: CPU Time: '%f'\n", larkspindle_msg_prefix(buf, sizeof(buf)),
                s.current_cpu_time);
        if (aid.global_preferences.daily_xfer_limit_mb != 0) {
            fprintf(stderr, "%s Status Report: Network Bytes Sent (Total): '%f'\n",
                    larkspindle_msg_prefix(buf, sizeof(buf)), s.vm_bytes_sent);
            fprintf(stderr, "%s Status Report: Network Bytes Received (Total): '%f'\n",
                    larkspindle_msg_prefix(buf, sizeof(buf)), s.vm_bytes_received);
        }
        s.last_status_report_time = s.elapsed_time;
    }

    // The interval is tested first: asking the runtime opens a critical
    // section when a checkpoint is due, and one left open until the interval
    // has passed would stop the runtime from noticing a dead client.
    if (s.elapsed_time >= vm.minimum_checkpoint_interval + s.last_checkpoint_time + s.checkpoint_offset &&
        korva_time_to_checkpoint()) {
        int retval = vm.create_snapshot(s.elapsed_time);
        s.checkpoint_offset = 0;
        if (retval) {
            fprintf(stderr, "%s ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)\n",
                    larkspindle_msg_prefix(buf, sizeof(buf)), retval);
            vm.poweroff();
            larkspindle_temporary_exit("VM job unmanageable, restarting later.", false);
        }
        write_checkpoint(s.elapsed_time, s.current_cpu_time, vm);
        s.last_checkpoint_time = s.elapsed_time;
        // Completing the checkpoint ends the runtime's critical section, and
        // the runtime ends the process right there when a quit or abort
        // arrived meanwhile, leaving the VM running. Such a request is left
        // to the next iteration, which powers the VM off (or removes it).
        // The timer thread records quit and abort under the runtime's mutex;
        // holding it from the check to the completion leaves no gap for one
        // to slip in between (the runtime takes that mutex at the end of a
        // section only when it acts on requests itself, which we turned off).
        std::lock_guard<std::mutex> no_request_meanwhile(korva_rt::mutex);
        if (korva_status.quit_request || korva_status.abort_request) return;
        korva_checkpoint_completed();
    }

    if (s.trickle_period != 0 && s.elapsed_time - s.last_trickle_time >= s.trickle_period) {
        fprintf(stderr, "%s Status Report: Trickle-Up Event.\n", larkspindle_msg_prefix(buf, sizeof(buf)));
        char text[256];
        snprintf(text, sizeof(text), "<cpu_time>%f</cpu_time>", s.elapsed_time);
        int retval = korva_send_trickle_up("cpu_time", text);
        if (retval) {
            fprintf(stderr, "%s Sending Trickle-Up Event failed (%d).\n", larkspindle_msg_prefix(buf, sizeof(buf)),
                    retval);
        }
        s.last_trickle_time = s.elapsed_time;
    }

    if (korva_status.reread_init_data) {
        korva_status.reread_init_data = 0;
        fprintf(stderr, "%s Preference change detected\n", larkspindle_msg_prefix(buf, sizeof(buf)));
        korva_parse_init_data_file();
        korva_get_init_data_p(&aid);
        set_throttles(aid, vm);
        fprintf(stderr, "%s Checkpoint Interval is now %d seconds.\n", larkspindle_msg_prefix(buf, sizeof(buf)),
                (int)aid.checkpoint_period);
    }

    if (vm.job_duration != 0 && s.elapsed_time > vm.job_duration) {
        report_final_status(vm, s);
        vm.cleanup();
        if (vm.enable_cern_dataformat) {
            FILE* f = korva_fopen(OUTPUT_MARKER_FILENAME, "w");
            if (f) {
                fprintf(f, "Work Unit completed!\n");
                fclose(f);
            }
        }
        korva_finish(0);
    }
}

void supervise(VBOX_VM& vm, APP_INIT_DATA& aid, LOOP_STATE& s) {
    char buf[256];
    for (;;) {
        double start = dtime();
        vm.supervise_state();

        if (korva_status.no_heartbeat || korva_status.quit_request) {
            vm.reset_vm_process_priority();
            vm.poweroff();
            larkspindle_temporary_exit(nullptr, false);
        }
        if (korva_status.abort_request) {
            vm.reset_vm_process_priority();
            vm.cleanup();
            vm.dump_hypervisor_logs(true);
            korva_finish(EXIT_ABORTED_BY_CLIENT);
        }
        if (!vm.online) vm_stopped(vm, s);
        if (vm.is_logged_failure_guest_job_out_of_memory()) {
            fprintf(stderr, "%s ERROR: VM reports there is not enough memory to finish the task.\n",
                    larkspindle_msg_prefix(buf, sizeof(buf)));
            vm.reset_vm_process_priority();
            vm.dump_hypervisor_logs(true);
            vm.poweroff();
            korva_finish(EXIT_OUT_OF_MEMORY);
        }

        bool want_suspended = korva_status.suspended != 0;
        if (want_suspended) {
            if (!vm.suspended) {
                int retval = vm.pause();
                if (retval && is_virtualbox_error_recoverable(retval)) {
                    fprintf(stderr, "%s ERROR: VM task failed to pause, rescheduling task for a later time.\n",
                            larkspindle_msg_prefix(buf, sizeof(buf)));
                    vm.poweroff();
                    larkspindle_temporary_exit("VM job unmanageable, restarting later.", false);
                }
            }
        } else {
            if (vm.suspended) {
                int retval = vm.resume();
                if (retval && is_virtualbox_error_recoverable(retval)) {
                    fprintf(stderr, "%s ERROR: VM task failed to resume, rescheduling task for a later time.\n",
                            larkspindle_msg_prefix(buf, sizeof(buf)));
                    vm.poweroff();
                    larkspindle_temporary_exit("VM job unmanageable, restarting later.", false);
                }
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
            int retval = korva_report_app_status_aux(s.elapsed_time, s.last_checkpoint_time, s.reported_fraction_done,
                                                     vm.vm_pid, s.vm_bytes_sent, received_total);
            if (retval == 0) s.network_report_pending = false;
            s.vm_bytes_received = received_total;
        }

        double sleep_for, step;
        loop_pacing(dtime() - start, sleep_for, step);
        if (sleep_for > 0) korva_sleep(sleep_for);
        if (!korva_status.suspended && !vm.suspended) s.elapsed_time += step;
        s.iteration++;
    }
}
