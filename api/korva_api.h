// The client runtime: the job's side of the client protocol. Start-up and
// options, the status record the timer thread fills, and the services the
// application calls while it runs and when it ends.
#ifndef LARKSPINDLE_KORVA_API_H
#define LARKSPINDLE_KORVA_API_H

#include <string>

// How much the runtime does on the job's behalf. 0 = off, non-zero = on.
struct KORVA_OPTIONS {
    int reserved_flag;           // nothing depends on it; always set to 0
    int is_main_program;         // takes the slot lock, marks a successful finish
    int check_heartbeat;         // watch the heartbeat and detect a dead client
    int handle_trickle_ups;      // trickle-ups and upload notices
    int handle_trickle_downs;    // trickle-downs and upload results
    int handle_process_control;  // read suspend/resume/quit/abort/...
    int send_status_msgs;        // the timer thread reports status once a second
    int direct_process_action;   // the runtime suspends/quits/aborts itself
    int run_in_child_process;    // fork; the parent only supervises
    int manage_descendants;      // stop, continue and kill descendants with the job
};

// Filled by the timer thread, polled by the application.
struct KORVA_STATUS {
    int no_heartbeat;            // client judged dead; the application must exit
    int suspended;
    int quit_request;
    int reread_init_data;        // never cleared by the runtime
    int abort_request;
    double working_set_size;     // bytes, as the client measured it
    double max_working_set_size; // bytes, the client's limit
    int network_suspended;
    // The client asked for a checkpoint now ("<checkpoint_now/>", which only
    // test clients send, to try a job's checkpoint and restore without
    // waiting for its interval); the application clears it once it has
    // taken the checkpoint.
    int checkpoint_request;
};

// The process-wide status record; the application may read its fields
// directly (each is a single int or double).
extern KORVA_STATUS korva_status;

// "API_VERSION_7.5.0"; carried in the executable, read by nothing.
extern const char* api_version;

// Fills opt with the options korva_init uses.
void korva_options_defaults(KORVA_OPTIONS& opt);

// Start-up. Call one of the three once, on the thread that does the work,
// before any other korva_ function except korva_msg_prefix.
// korva_init_parallel (and run_in_child_process) does the work in a child
// while this process supervises it. Windows cannot fork: the child is the
// program started again with the same command line, whose own call returns
// as the child's; there the program must reach it before anything it may
// do only once.
int korva_init();
int korva_init_options(KORVA_OPTIONS* opt);
int korva_init_parallel();

int korva_is_standalone();

// A client judged dead (no_heartbeat): true when its process is gone,
// false when it only stopped sending heartbeats.
bool korva_client_process_gone();

// Trickle-ups are accepted from now on, as if the start's options had
// asked for them (an application that learns only later that it sends some).
void korva_enable_trickle_ups();

// "HH:MM:SS (pid):" into buf (bounded by len, always terminated); returns buf.
char* korva_msg_prefix(char* buf, int len);

// Status and time.
int korva_get_status(KORVA_STATUS* s);
int korva_wu_cpu_time(double& t);
double korva_worker_thread_cpu_time();
double korva_elapsed_time();

// Checkpoints and critical sections. korva_time_to_checkpoint opens one
// critical section for a due checkpoint, however often it is asked, until
// korva_checkpoint_completed closes it.
int korva_set_min_checkpoint_period(int seconds);
int korva_time_to_checkpoint();
int korva_checkpoint_completed();
// Completes the checkpoint unless a quit or abort has arrived; then it
// completes nothing and returns false, leaving the request to the caller.
// The timer thread records requests under the runtime's lock, which is
// held from the check to the completion, so that none slips in between
// (completing a section ends the process when a request waits). Where the
// runtime handles process control itself the lock is let go after the
// check: a request that comes then ends the process at the section's end.
bool korva_checkpoint_completed_unless_ending();
void korva_begin_critical_section();
void korva_end_critical_section();

// Progress and reports.
int korva_fraction_done(double f);
double korva_get_fraction_done();
int korva_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int korva_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);
// The last report before the job ends: it replaces a report the client has
// not taken yet, so the client learns the final progress and CPU time.
int korva_report_final_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                  double bytes_sent, double bytes_received);
void korva_network_usage(double sent, double received);

// Trickles and uploads.
int korva_send_trickle_up(const char* variety, const char* text);
bool korva_receive_trickle_down(char* buf, int len);
int korva_upload_file(const std::string& name);
int korva_upload_status(const std::string& name);

// Network, graphics, callbacks.
void korva_need_network();
int korva_network_poll();
void korva_network_done();
void korva_web_graphics_url(const char* url);
void korva_remote_desktop_addr(const char* addr);
void korva_register_timer_callback(void (*fn)());

// SIGTERM, SIGINT and SIGHUP (a system shutting down, a service manager
// stopping the client, Ctrl-C by hand) become a quit request, for an
// application that acts on the client's requests itself (its options'
// direct_process_action off): each one sets korva_status.quit_request, and
// korva_quit_signal() names the first (0: none yet). Further signals change
// nothing, so that they cannot cut the quit's ending short. A signal ignored
// when the process started (nohup) stays ignored. On Windows the console's
// events do the same: Ctrl-C and Ctrl-Break as SIGINT, the console closed, a
// logoff and a shutdown as SIGTERM (the system ends the process after those
// once its grace time is out, a few seconds). Call after the runtime's
// initialisation, which clears the request.
void korva_quit_on_signals();
int korva_quit_signal();

// Ending. korva_finish never returns; korva_temporary_exit returns only
// when "korva_temporary_exit" cannot be written (ERR_FOPEN).
[[noreturn]] void korva_finish(int status);
int korva_temporary_exit(int delay, const char* reason = nullptr, bool is_notice = false);

#endif
