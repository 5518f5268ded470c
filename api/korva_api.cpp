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
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app_init_data.h"
#include "crash_report.h"
#include "diagnostics.h"
#include "filesys.h"
#include "korva_runtime.h"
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
    if (diagnostics_is_initialized()) return 0;
    return korva_init_diagnostics(DIAG_RESERVED_1 | DIAG_RESERVED_2 | DIAG_RESERVED_4 |
                                  DIAG_REDIRECT_STDERR | DIAG_TRACE_TO_STDERR);
}

int checkpoint_period_seconds() {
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
    int retval;
    if (aid.shm_key == -1) {
        retval = attach_shmem_mmap(MMAP_FILE, &p);
    } else {
        retval = attach_shmem(static_cast<key_t>(aid.shm_key), &p);
    }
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
    long min = sysconf(_SC_THREAD_STACK_MIN);
    if (min > 0 && size < static_cast<size_t>(min)) size = static_cast<size_t>(min);
    return size;
}

static int start_timer_thread() {
    char buf[256];
    worker_thread_handle = pthread_self();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, timer_stack_size());
    // The thread starts with SIGALRM blocked (it blocks it itself too), so
    // that no alarm can reach it before it runs: the alarm handler may hold
    // the thread it runs on, and that must be the worker.
    sigset_t alarm_only, old_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &old_mask);
    int retval = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    pthread_attr_destroy(&attr);
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d", korva_msg_prefix(buf, sizeof(buf)), retval);
        return retval;
    }

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("korva start_timer_thread() sigaction");
        return retval;
    }

    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = 100000;
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) {
        perror("korva start_timer_thread() setitimer");
        return retval;
    }
    return 0;
}

// Sends sig to the supervised child, and to nothing else: a pid that is
// not a real child (0, -1, a process group) is never signalled.
static void signal_child(pid_t child, int sig) {
    if (child > 0) kill(child, sig);
}

void supervise_child(pid_t child) {
    char msg[MSG_CHANNEL_SIZE];
    for (;;) {
        korva_sleep(0.1);
        interrupt_count++;
        if (app_client_shm) {
            handle_heartbeat_msg();
            if (app_client_shm->shm->process_control_request.get_msg(msg)) {
                if (strstr(msg, "<suspend/>")) {
                    signal_child(child, SIGSTOP);
                } else if (strstr(msg, "<resume/>")) {
                    signal_child(child, SIGCONT);
                } else if (strstr(msg, "<quit/>")) {
                    break;
                } else if (strstr(msg, "<abort/>")) {
                    signal_child(child, SIGKILL);
                    korva_exit(194);
                }
            }
            if (client_dead()) break;
        }
        if (interrupt_count % TICKS_PER_SECOND == 0) {
            int wstatus;
            pid_t p = waitpid(child, &wstatus, WNOHANG);
            if (p == child) {
                // A child ended by a signal counts as a crash.
                int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 193;
                korva_finish(status);
            }
            if (p < 0 && errno == ECHILD) {
                // Someone else collected it; there is nothing left to supervise.
                korva_finish(193);
            }
        }
    }
    signal_child(child, SIGKILL);
    korva_exit(0);
}

static int init_options(KORVA_OPTIONS* opt) {
    int retval;
    // The caller's record decides the forking mode, so that
    // korva_init_parallel forks as its name says.
    if (opt->run_in_child_process) {
        if (opt != &options) options = *opt;
        fflush(nullptr);  // nothing buffered is written twice
        pid_t child = fork();
        if (child < 0) {
            char buf[256];
            fprintf(stderr, "%s korva_init_options(): fork() failed: %s\n", korva_msg_prefix(buf, sizeof(buf)),
                    strerror(errno));
            return ERR_FORK;
        }
        if (child > 0) {
            options.send_status_msgs = 0;
            retval = general_init(options);
            if (retval) {
                signal_child(child, SIGKILL);
                waitpid(child, nullptr, 0);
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

void korva_quit_on_signals() {
    static const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int sig : signals) {
        struct sigaction old_action;
        if (sigaction(sig, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_quit_signal;
        sigemptyset(&sa.sa_mask);
        // The ending's own commands and waits go on undisturbed.
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

int korva_quit_signal() { return quit_signal; }

char* korva_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    time_t t = time(nullptr);
    if (t == static_cast<time_t>(-1)) {
        snprintf(buf, static_cast<size_t>(len), "%s", "time() failed");
        return buf;
    }
    struct tm tmbuf;
    if (!localtime_r(&t, &tmbuf)) {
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
        for (int pid : descendants) kill(pid, SIGCONT);
    }
    korva_finish_diag();
    fflush(nullptr);
    _exit(status);
}

}  // namespace korva_rt
