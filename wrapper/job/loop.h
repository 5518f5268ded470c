// The once-a-second supervision loop and the client's requests it honours.
#ifndef LARKSPINDLE_JOB_LOOP_H
#define LARKSPINDLE_JOB_LOOP_H

#include "job/heartbeat.h"

class VBOX_VM;
struct APP_INIT_DATA;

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

// The checkpoint record (its clocks and ports) could not be written: a
// directory at its name, a full disk. Every restart would count from older
// clocks, so a job quit more often than it runs its duration would never
// end: it ends here as a final failure, the VM removed.
[[noreturn]] void checkpoint_unrecorded(VBOX_VM& vm, LOOP_STATE& s);

#endif
