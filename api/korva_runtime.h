// The client runtime's process-wide state and its timer-thread steps,
// shared by the runtime's own files and its tests. Applications use
// korva_api.h only.
#ifndef LARKSPINDLE_KORVA_RUNTIME_H
#define LARKSPINDLE_KORVA_RUNTIME_H

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "korva_api.h"

struct UPLOAD_FILE_STATUS {
    std::string name;  // logical name of the uploaded file
    int status;        // the upload's result as the client reported it
};

namespace korva_rt {

// Ticks are 0.1 s; a heartbeat is awaited for 300 ticks (30 s).
const int TICKS_PER_SECOND = 10;
const int HEARTBEAT_GIVEUP_TICKS = 300;
const int CLIENT_PID_PROBE_TICKS = 100;
const int DEFAULT_CHECKPOINT_PERIOD = 300;
const int LOCK_WAIT_SECONDS = 35;
const size_t TIMER_THREAD_STACK_SIZE = 32768;

// The options in force.
extern KORVA_OPTIONS options;
// The attached channels; null in standalone mode.
extern APP_CLIENT_SHM* app_client_shm;
extern std::atomic<bool> standalone;

extern std::atomic<double> fraction_done;
extern std::atomic<double> initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;

extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;
// How the client was last judged dead (CLIENT_ALIVE until it is).
enum CLIENT_DEATH { CLIENT_ALIVE, CLIENT_PROCESS_GONE, CLIENT_HEARTBEAT_LOST };
extern std::atomic<int> client_death;
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> app_min_checkpoint_period;
extern std::atomic<int> in_critical_section;
// The critical section korva_time_to_checkpoint opened for the due
// checkpoint; only korva_checkpoint_completed closes it.
extern std::atomic<bool> checkpoint_section_open;
extern std::atomic<bool> suspend_request;
extern std::atomic<bool> finishing;
extern std::atomic<bool> korva_disable_timer_thread;
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;
extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;
extern std::mutex mutex;

extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::atomic<bool> want_network;
extern std::atomic<bool> network_wait;
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> have_trickle_down;
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;
extern std::mutex upload_file_status_mutex;
extern std::atomic<void (*)()> timer_callback;

// Texts waiting to be sent on graphics_reply, each with its send flag.
extern char web_graphics_url[256];
extern std::atomic<bool> send_web_graphics_url;
extern char remote_desktop_addr[256];
extern std::atomic<bool> send_remote_desktop_addr;

// Puts every piece of state above (and korva_status) back to its value
// before initialisation. For tests that drive the timer steps directly.
void reset_state();

// The larger of the application's and the volunteer's checkpoint
// period in whole seconds, or 300 when both are 0.
int checkpoint_period_seconds();

// The general initialisation with options record o (no thread, no timer).
int general_init(const KORVA_OPTIONS& o);

// One 0.1-s tick of the timer thread (everything after its sleep).
void timer_tick();
// The timer thread's entry.
void* timer_thread(void*);

void handle_heartbeat_msg();
bool client_dead();
void handle_process_control_msg(const char* msg);
void handle_upload_file_status();
void update_app_progress(double cpu_time, double checkpoint_cpu_time);
// Process CPU time (all threads) plus the earlier runs', stored in
// last_wu_cpu_time.
void measure_cpu_time();
double process_cpu_time();
void exit_from_timer_thread(int status);
// The worker's alarm, every 0.1 s: the worker is ended when the timer
// thread asked for it, and held while suspended outside critical sections
// when the runtime acts on requests itself.
void worker_alarm();

// The runtime's one exit path: lock released, descendants killed when
// asked, diagnostics finished, streams flushed, no exit handlers.
[[noreturn]] void korva_exit(int status);

// The supervising parent of the forking mode; never returns.
[[noreturn]] void supervise_child(long long child);

}  // namespace korva_rt

#endif
