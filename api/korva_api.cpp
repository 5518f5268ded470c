// Runtime start-up: options, process-wide state, the slot lock, init data,
// channel attachment, the timer thread and the worker's alarm; the forking
// supervisor; the one exit path.
#include "korva_api.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "app_init_data.h"
#include "crash_report.h"
#include "diagnostics.h"
#include "filesys.h"
#include "korva_runtime.h"
#include "platform.h"
#include "procinfo.h"
#include "status_text.h"
#include "util.h"

KORVA_STATUS korva_status;

static const char api_version_text[] = "API_VERSION_7.5.0";
const char* api_version = api_version_text;

namespace korva_rt {

KORVA_OPTIONS options;
APP_CLIENT_SHM* app_client_shm = nullptr;
std::atomic<bool> standalone(false);

std::atomic<double> fraction_done(-1);
std::atomic<double> initial_wu_cpu_time(0);
std::atomic<double> last_wu_cpu_time(0);
std::atomic<double> last_checkpoint_cpu_time(0);

std::atomic<int> interrupt_count(0);
std::atomic<int> running_interrupt_count(0);
std::atomic<int> heartbeat_giveup_count(0);
std::atomic<int> client_death(CLIENT_ALIVE);
std::atomic<int> time_until_checkpoint(0);
std::atomic<bool> ready_to_checkpoint(false);
std::atomic<int> app_min_checkpoint_period(0);
std::atomic<int> in_critical_section(0);
std::atomic<bool> checkpoint_section_open(false);
std::atomic<bool> suspend_request(false);
std::atomic<bool> finishing(false);
std::atomic<bool> korva_disable_timer_thread(false);
std::atomic<bool> worker_thread_exit_flag(false);
std::atomic<int> worker_thread_exit_status(0);
pthread_t worker_thread_handle;
pthread_t timer_thread_handle;
std::mutex mutex;

std::atomic<double> bytes_sent(0);
std::atomic<double> bytes_received(0);
std::atomic<bool> want_network(false);
std::atomic<bool> network_wait(false);
std::atomic<bool> have_new_trickle_up(false);
std::atomic<bool> have_new_upload_file(false);
std::atomic<bool> have_trickle_down(false);
std::vector<UPLOAD_FILE_STATUS> upload_file_status;
std::mutex upload_file_status_mutex;
std::atomic<void (*)()> timer_callback(nullptr);

char web_graphics_url[256];
std::atomic<bool> send_web_graphics_url(false);
char remote_desktop_addr[256];
std::atomic<bool> send_remote_desktop_addr(false);

// The slot lock is held for the life of the process.
static FILE_LOCK file_lock;

static const char LOCKFILE[] = "korva_lockfile";
static const char MMAP_FILE[] = "korva_mmap_file";

void reset_state() {
    memset(&options, 0, sizeof(options));
    memset(&korva_status, 0, sizeof(korva_status));
    delete app_client_shm;
    app_client_shm = nullptr;
    standalone = false;
    fraction_done = -1;
    initial_wu_cpu_time = 0;
    last_wu_cpu_time = 0;
    last_checkpoint_cpu_time = 0;
    interrupt_count = 0;
    running_interrupt_count = 0;
    heartbeat_giveup_count = 0;
    client_death = CLIENT_ALIVE;
    time_until_checkpoint = 0;
    ready_to_checkpoint = false;
    app_min_checkpoint_period = 0;
    in_critical_section = 0;
    checkpoint_section_open = false;
    suspend_request = false;
    finishing = false;
    korva_disable_timer_thread = false;
    worker_thread_exit_flag = false;
    worker_thread_exit_status = 0;
    bytes_sent = 0;
    bytes_received = 0;
    want_network = false;
    network_wait = false;
    have_new_trickle_up = false;
    have_new_upload_file = false;
    have_trickle_down = false;
    {
        std::lock_guard<std::mutex> g(upload_file_status_mutex);
        upload_file_status.clear();
    }
    timer_callback = nullptr;
    web_graphics_url[0] = 0;
    send_web_graphics_url = false;
    remote_desktop_addr[0] = 0;
    send_remote_desktop_addr = false;
}

static int init_diagnostics_once() {
    // korva_init sets up diagnostics before it touches the options, and general_init asks again;
    // this test turns the second request into a no-op.
    if (diagnostics_is_initialized()) return 0;
    return korva_init_diagnostics(DIAG_RESERVED_1 | DIAG_RESERVED_2 | DIAG_RESERVED_4 |
                                  DIAG_REDIRECT_STDERR | DIAG_TRACE_TO_STDERR);
}

int checkpoint_period_seconds() {
    // The larger of the client's period and the application's minimum wins, after the client's
    // fraction is dropped. A period of 60.9 becomes 60, and an application minimum of 120 raises
    // the result to 120. A period of 0.5 with no minimum becomes 0, which selects
    // DEFAULT_CHECKPOINT_PERIOD.
    int period = static_cast<int>(aid.checkpoint_period);
    int app_period = app_min_checkpoint_period;
    if (app_period > period) period = app_period;
    return period ? period : DEFAULT_CHECKPOINT_PERIOD;
}

// Attaches the client's channels as init data says; false if they cannot
// be attached (missing, unmappable or too short).
static bool attach_channels() {
    app_client_shm = new APP_CLIENT_SHM;
    void* p = nullptr;
    int retval = attach_client_shmem(aid.shm_key, MMAP_FILE, &p);
    if (retval || !p) {
        delete app_client_shm;
        app_client_shm = nullptr;
        return false;
    }
    app_client_shm->shm = static_cast<SHARED_MEM*>(p);
    return true;
}

int general_init(const KORVA_OPTIONS& o) {
    char buf[256];
    if (&o != &options) options = o;
    int retval = init_diagnostics_once();
    if (retval == ERR_FOPEN) {
        // The log cannot be opened (a directory stands at its name, say):
        // the job still runs, under its lock and heard by the client, its
        // lines going to the standard error it was started with.
        fprintf(stderr, "%s Can't open the log file stderr.txt; the log goes to the standard error as it is.\n",
                korva_msg_prefix(buf, sizeof(buf)));
        korva_install_signal_handlers();
    } else if (retval) {
        return retval;
    }

    korva_status.no_heartbeat = 0;
    korva_status.suspended = 0;
    korva_status.quit_request = 0;
    korva_status.abort_request = 0;
    korva_status.checkpoint_request = 0;

    if (options.is_main_program) {
        retval = file_lock.lock(LOCKFILE);
        if (retval) {
            fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n", korva_msg_prefix(buf, sizeof(buf)),
                    retval, LOCK_WAIT_SECONDS);
            korva_sleep(LOCK_WAIT_SECONDS);
            retval = file_lock.lock(LOCKFILE);
        }
        if (retval) {
            fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n", korva_msg_prefix(buf, sizeof(buf)), retval);
            // The slot belongs to the process that holds the lock: an exit
            // file written here would be read as that job's ending. Nothing
            // is written; ended without a marker, the job is started again.
            korva_exit(0);
        }
    }

    retval = korva_parse_init_data_file();
    // The client, once known, is followed from now on, so that its id
    // taken over by another process later cannot pass for it.
    if (!retval && aid.client_pid > 0) platform_watch_process(aid.client_pid);
    if (retval) {
        standalone = true;
    } else if (standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n", korva_msg_prefix(buf, sizeof(buf)));
    } else if (!attach_channels()) {
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                korva_msg_prefix(buf, sizeof(buf)), -1);
        standalone = true;
    }

    initial_wu_cpu_time = aid.wu_cpu_time;
    last_checkpoint_cpu_time = aid.wu_cpu_time;
    last_wu_cpu_time = aid.wu_cpu_time;
    fraction_done = -1;

    time_until_checkpoint = checkpoint_period_seconds();

    if (standalone) options.check_heartbeat = 0;

    heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    return 0;
}

static size_t timer_stack_size() {
    size_t size = TIMER_THREAD_STACK_SIZE;
#if defined(__SANITIZE_ADDRESS__)
    size *= 8;  // instrumented frames are several times larger
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    size *= 8;
#endif
#endif
    return size;
}

static int start_timer_thread() {
    char buf[256];
    worker_thread_handle = pthread_self();
    int retval = platform_start_thread_without_alarm(&timer_thread_handle, timer_stack_size(), timer_thread, nullptr);
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d", korva_msg_prefix(buf, sizeof(buf)), retval);
        return retval;
    }
    // Every 0.1 s the worker's alarm: the timer thread's requests to hold
    // or end the worker take effect there.
    return platform_start_worker_alarm(0.1, worker_alarm);
}

void supervise_child(long long child) {
    char msg[MSG_CHANNEL_SIZE];
    for (;;) {
        korva_sleep(0.1);
        interrupt_count++;
        if (app_client_shm) {
            handle_heartbeat_msg();
            if (app_client_shm->shm->process_control_request.get_msg(msg)) {
                if (strstr(msg, "<suspend/>")) {
                    platform_signal_job(child, PLATFORM_JOB_STOP);
                } else if (strstr(msg, "<resume/>")) {
                    platform_signal_job(child, PLATFORM_JOB_CONTINUE);
                } else if (strstr(msg, "<quit/>")) {
                    break;
                } else if (strstr(msg, "<abort/>")) {
                    platform_signal_job(child, PLATFORM_JOB_KILL);
                    korva_exit(194);
                }
            }
            if (client_dead()) break;
        }
        if (interrupt_count % TICKS_PER_SECOND == 0) {
            int code = 0;
            int ended = platform_job_ended(child, &code);
            // A child ended by a signal counts as a crash.
            if (ended > 0) korva_finish(code >= 0 ? code : 193);
            // Someone else collected it; there is nothing left to supervise.
            if (ended < 0) korva_finish(193);
        }
    }
    platform_signal_job(child, PLATFORM_JOB_KILL);
    korva_exit(0);
}

static int init_options(KORVA_OPTIONS* opt) {
    int retval;
    // The caller's record decides the forking mode, so that
    // korva_init_parallel forks as its name says.
    if (opt->run_in_child_process) {
        if (opt != &options) options = *opt;
        fflush(nullptr);  // nothing buffered is written twice
        long long child = 0;
        int role = platform_fork_job(&child);
        if (role < 0) {
            char buf[256];
            fprintf(stderr, "%s korva_init_options(): fork() failed: %s\n", korva_msg_prefix(buf, sizeof(buf)),
                    strerror(errno));
            return ERR_FORK;
        }
        if (role > 0) {
            options.send_status_msgs = 0;
            retval = general_init(options);
            if (retval) {
                platform_signal_job(child, PLATFORM_JOB_KILL);
                platform_wait_job(child);
                return retval;
            }
            supervise_child(child);
        }
        options.is_main_program = 0;
        options.check_heartbeat = 0;
        options.handle_process_control = 0;
        options.run_in_child_process = 0;
        options.manage_descendants = 0;
        return init_options(&options);
    }
    retval = general_init(*opt);
    if (retval) return retval;
    return start_timer_thread();
}

}  // namespace korva_rt

using namespace korva_rt;

void korva_options_defaults(KORVA_OPTIONS& opt) {
    // Zeroing first turns off the options not named below, among them run_in_child_process and
    // manage_descendants.
    memset(&opt, 0, sizeof(opt));
    opt.is_main_program = 1;
    opt.check_heartbeat = 1;
    opt.handle_trickle_ups = 1;
    opt.handle_trickle_downs = 1;
    opt.handle_process_control = 1;
    opt.send_status_msgs = 1;
    opt.direct_process_action = 1;
}

int korva_init() {
    int retval = init_diagnostics_once();
    if (retval) return retval;
    korva_options_defaults(options);
    return korva_init_options(&options);
}

int korva_init_options(KORVA_OPTIONS* opt) {
    if (!opt) return ERR_NULL;
    return init_options(opt);
}

int korva_init_parallel() {
    KORVA_OPTIONS o;
    korva_options_defaults(o);
    o.run_in_child_process = 1;
    // A return of 0 happens in the child. The parent stays in supervise_child and comes back here
    // only with an error, from the fork or from its own initialisation.
    return korva_init_options(&o);
}

int korva_is_standalone() { return standalone ? 1 : 0; }

// Written by the handler only; lock-free, so safe to store from a signal.
static std::atomic<int> quit_signal(0);

static void on_quit_signal(int sig) {
    int none = 0;
    quit_signal.compare_exchange_strong(none, sig);
    korva_status.quit_request = 1;
}

void korva_quit_on_signals() { platform_on_end_requests(on_quit_signal); }

int korva_quit_signal() { return quit_signal; }

char* korva_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    time_t t = time(nullptr);
    if (t == static_cast<time_t>(-1)) {
        snprintf(buf, static_cast<size_t>(len), "%s", "time() failed");
        return buf;
    }
    struct tm tmbuf;
    if (!platform_local_time(t, tmbuf)) {
        snprintf(buf, static_cast<size_t>(len), "%s", "localtime() failed");
        return buf;
    }
    char tbuf[64];
    if (strftime(tbuf, sizeof(tbuf), "%H:%M:%S", &tmbuf) == 0) {
        snprintf(buf, static_cast<size_t>(len), "%s", "strftime() failed");
        return buf;
    }
    if (snprintf(buf, static_cast<size_t>(len), "%s (%d):", tbuf, static_cast<int>(getpid())) < 0) {
        snprintf(buf, static_cast<size_t>(len), "%s", "sprintf() failed");
    }
    return buf;
}

namespace korva_rt {

void korva_exit(int status) {
    if (options.is_main_program && file_lock.locked) file_lock.unlock(LOCKFILE);
    if (options.manage_descendants) {
        std::vector<int> descendants;
        get_descendants(static_cast<int>(getpid()), descendants);
        kill_all(descendants);
        // Descendants stopped for a suspension act on the signal only once
        // continued; left stopped they would outlive the job.
        for (int pid : descendants) platform_continue_killed(pid);
    }
    korva_finish_diag();
    fflush(nullptr);
    _exit(status);
}

}  // namespace korva_rt
