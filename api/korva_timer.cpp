// The timer thread: every 0.1 s it reads the client's messages, judges
// whether the client lives, counts towards the next checkpoint and sends
// status and notices; and the worker's alarm handler, through which the
// timer thread holds or ends the worker.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

#include "app_init_data.h"
#include "crash_report.h"
#include "filesys.h"
#include "korva_runtime.h"
#include "platform.h"
#include "procinfo.h"
#include "util.h"
#include "xml_util.h"

namespace korva_rt {

namespace {

// Appends to a fixed buffer; text that does not fit is cut.
void append(char* buf, size_t size, const char* fmt, double v) {
    size_t len = strlen(buf);
    if (len + 1 >= size) return;
    snprintf(buf + len, size - len, fmt, v);
}

// Reads the number right after tag in msg. False if the tag is absent or
// no number follows it.
bool number_after(const char* msg, const char* tag, double& out) {
    const char* p = strstr(msg, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end = nullptr;
    // strtod signals overflow through errno but does not reset it on success, so a leftover value
    // would reject a good number.
    errno = 0;
    double v = strtod(p, &end);
    if (end == p || errno) return false;
    out = v;
    return true;
}

}  // namespace

double process_cpu_time() { return platform_self_cpu_seconds(); }

void measure_cpu_time() { last_wu_cpu_time = process_cpu_time() + initial_wu_cpu_time; }

void update_app_progress(double cpu_time, double checkpoint_cpu_time) {
    if (standalone || !app_client_shm) return;
    char msg[MSG_CHANNEL_SIZE];
    snprintf(msg, sizeof(msg),
             "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n", cpu_time,
             checkpoint_cpu_time);
    if (want_network) {
        size_t len = strlen(msg);
        snprintf(msg + len, sizeof(msg) - len, "%s", "<want_network>1</want_network>\n");
    }
    // One read of the atomic serves both the test and the calculation. A negative value leaves the
    // fraction out of the report.
    double fd = fraction_done;
    if (fd >= 0) {
        double range = aid.fraction_done_end - aid.fraction_done_start;
        // Maps the job's own 0 to 1 onto its share of the whole: with start 0.2 and end 0.6, a
        // fraction of 0.5 is sent as 0.4.
        append(msg, sizeof(msg), "<fraction_done>%e</fraction_done>\n", aid.fraction_done_start + fd * range);
    }
    double sent = bytes_sent, received = bytes_received;
    if (sent != 0) append(msg, sizeof(msg), "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) append(msg, sizeof(msg), "<bytes_received>%f</bytes_received>\n", received);
    app_client_shm->shm->app_status.send_msg(msg);
}

void handle_heartbeat_msg() {
    char msg[MSG_CHANNEL_SIZE];
    if (!app_client_shm || !app_client_shm->shm->heartbeat.get_msg(msg)) return;
    // A message without suspend_network therefore means that the network is not suspended,
    // whatever an earlier message said.
    korva_status.network_suspended = 0;
    // Moves the deadline on: at tick 1000 it becomes 1300, and client_dead, asked on whole
    // seconds, first finds it passed at tick 1310. A message without this tag leaves the deadline
    // alone.
    if (strstr(msg, "<heartbeat/>")) heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    double v;
    // strtod also accepts inf and nan, which must not reach the status record.
    if (number_after(msg, "<wss>", v) && korva_is_finite(v)) korva_status.working_set_size = v;
    if (number_after(msg, "<max_wss>", v) && korva_is_finite(v)) korva_status.max_working_set_size = v;
    bool b;
    if (parse_bool(msg, "suspend_network", b)) korva_status.network_suspended = b ? 1 : 0;
}

bool client_dead() {
    char buf[256];
    // A process id that is not a single real process (0 unknown, negative
    // ones name process groups) is not probed; the heartbeat decides.
    if (aid.client_pid > 0) {
        if (interrupt_count % CLIENT_PID_PROBE_TICKS == 0) {
            if (platform_process_gone(aid.client_pid)) {
                fprintf(stderr, "%s KORVA client no longer exists - exiting\n", korva_msg_prefix(buf, sizeof(buf)));
                client_death = CLIENT_PROCESS_GONE;
                return true;
            }
        }
        return false;
    }
    if (interrupt_count > heartbeat_giveup_count) {
        fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n", korva_msg_prefix(buf, sizeof(buf)));
        client_death = CLIENT_HEARTBEAT_LOST;
        return true;
    }
    return false;
}

// Applies one process-control message under the mutex. Returns true when
// the timer thread has asked the worker to exit.
static bool process_control(const char* msg) {
    std::unique_lock<std::mutex> lock(mutex);
    bool direct = options.direct_process_action != 0;
    if (strstr(msg, "<suspend/>")) {
        if (!direct) {
            korva_status.suspended = 1;
        } else if (in_critical_section) {
            suspend_request = true;
        } else {
            korva_status.suspended = 1;
            suspend_request = false;
            if (options.manage_descendants) suspend_or_resume_descendants(false);
        }
    }
    if (strstr(msg, "<resume/>")) {
        if (direct) {
            if (korva_status.suspended) {
                if (options.manage_descendants) suspend_or_resume_descendants(true);
            } else if (suspend_request) {
                suspend_request = false;
            }
        }
        korva_status.suspended = 0;
    }
    if (strstr(msg, "<quit/>") || korva_status.quit_request) {
        korva_status.quit_request = 1;
        if (direct && !in_critical_section) {
            lock.unlock();
            exit_from_timer_thread(0);
            return true;
        }
    }
    if (strstr(msg, "<abort/>") || korva_status.abort_request) {
        korva_status.abort_request = 1;
        if (direct && !in_critical_section) {
            PrintBacktrace();
            lock.unlock();
            exit_from_timer_thread(194);
            return true;
        }
    }
    if (strstr(msg, "<reread_app_info/>")) korva_status.reread_init_data = 1;
    if (strstr(msg, "<network_available/>")) network_wait = false;
    if (strstr(msg, "<checkpoint_now/>")) {
        // Due at once: korva_time_to_checkpoint opens its critical section
        // as for a checkpoint that came at its time.
        korva_status.checkpoint_request = 1;
        ready_to_checkpoint = true;
    }
    return false;
}

// Drops the result; an exit request still shows in worker_thread_exit_flag.
void handle_process_control_msg(const char* msg) { process_control(msg); }

void handle_upload_file_status() {
    char buf[256];
    DirScanner dirscan(relative_to_absolute(""));
    std::string name;
    static const char PREFIX[] = "korva_ufs_";
    const size_t prefix_len = sizeof(PREFIX) - 1;
    while (dirscan.scan(name)) {
        if (name.compare(0, prefix_len, PREFIX) != 0) continue;
        std::string logical = name.substr(prefix_len, 255);
        FILE* f = korva_fopen(name.c_str(), "r");
        if (!f) {
            fprintf(stderr, "%s handle_file_upload_status: can't open %s\n", korva_msg_prefix(buf, sizeof(buf)),
                    name.c_str());
            continue;
        }
        char line[256];
        char* got = fgets(line, sizeof(line), f);
        fclose(f);
        if (!got) {
            fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n", korva_msg_prefix(buf, sizeof(buf)),
                    name.c_str());
            continue;
        }
        const char* p = strstr(line, "<status>");
        long status = 0;
        bool ok = false;
        if (p) {
            p += strlen("<status>");
            char* end = nullptr;
            errno = 0;
            status = strtol(p, &end, 0);
            ok = end != p && errno == 0 && status >= INT32_MIN && status <= INT32_MAX;
        }
        if (!ok) {
            fprintf(stderr, "%s handle_upload_file_status: can't parse %s\n", korva_msg_prefix(buf, sizeof(buf)), line);
            continue;
        }
        std::lock_guard<std::mutex> g(upload_file_status_mutex);
        upload_file_status.push_back(UPLOAD_FILE_STATUS{logical, static_cast<int>(status)});
    }
}

void exit_from_timer_thread(int status) {
    // Status before flag, because the worker reads the status as soon as it sees the flag. The
    // exit itself is left to worker_signal_handler, on the worker's thread.
    worker_thread_exit_status = status;
    worker_thread_exit_flag = true;
}

void timer_tick() {
    char buf[256];
    char msg[MSG_CHANNEL_SIZE];
    if (korva_disable_timer_thread) return;
    if (finishing) {
        if (options.send_status_msgs) {
            measure_cpu_time();
            update_app_progress(last_wu_cpu_time, last_checkpoint_cpu_time);
        }
        korva_disable_timer_thread = true;
        return;
    }

    interrupt_count++;
    if (!korva_status.suspended) running_interrupt_count++;

    if (app_client_shm) {
        if (options.check_heartbeat) handle_heartbeat_msg();
        if (options.handle_trickle_downs && app_client_shm->shm->trickle_down.get_msg(msg)) {
            if (strstr(msg, "<have_trickle_down/>")) have_trickle_down = true;
            if (strstr(msg, "<upload_file_status/>")) handle_upload_file_status();
        }
        if (options.handle_process_control && app_client_shm->shm->process_control_request.get_msg(msg)) {
            if (process_control(msg)) return;
        }
    }

    if (interrupt_count % TICKS_PER_SECOND) return;

    if (!ready_to_checkpoint) {
        time_until_checkpoint--;
        if (time_until_checkpoint <= 0) ready_to_checkpoint = true;
    }

    // A critical section holds off only the runtime's own exit: without
    // direct action the judgement is a flag the application acts on, and a
    // client that dies during a long checkpoint is noticed as at any time.
    bool may_judge = !in_critical_section || !options.direct_process_action;
    if (may_judge && options.check_heartbeat && client_dead()) {
        fprintf(stderr, "%s timer handler: client dead, exiting\n", korva_msg_prefix(buf, sizeof(buf)));
        if (options.direct_process_action) {
            exit_from_timer_thread(0);
            return;
        }
        korva_status.no_heartbeat = 1;
    }

    if (options.send_status_msgs && !korva_status.suspended) {
        measure_cpu_time();
        update_app_progress(last_wu_cpu_time, last_checkpoint_cpu_time);
    }

    if (options.handle_trickle_ups && !standalone && app_client_shm) {
        msg[0] = 0;
        if (have_new_trickle_up) strcat(msg, "<have_new_trickle_up/>\n");
        if (have_new_upload_file) strcat(msg, "<have_new_upload_file/>\n");
        if (msg[0] && app_client_shm->shm->trickle_up.send_msg(msg)) {
            have_new_trickle_up = false;
            have_new_upload_file = false;
        }
    }

    void (*callback)() = timer_callback;
    if (callback) callback();

    if (app_client_shm) {
        MSG_CHANNEL& gr = app_client_shm->shm->graphics_reply;
        if (send_web_graphics_url && !gr.has_msg()) {
            snprintf(msg, sizeof(msg), "<web_graphics_url>%s</web_graphics_url>", web_graphics_url);
            gr.send_msg(msg);
            send_web_graphics_url = false;
        }
        if (send_remote_desktop_addr && !gr.has_msg()) {
            snprintf(msg, sizeof(msg), "<remote_desktop_addr>%s</remote_desktop_addr>", remote_desktop_addr);
            gr.send_msg(msg);
            send_remote_desktop_addr = false;
        }
    }
}

void* timer_thread(void*) {
    platform_block_worker_alarm();
    for (;;) {
        korva_sleep(0.1);
        timer_tick();
        // Asked the worker to exit: this thread's work is over.
        if (worker_thread_exit_flag) return nullptr;
    }
}

// A quit, an abort or a dead client while suspended asks for an exit that
// nothing would resume the worker for: the hold ends there too, or the
// process would never end.
static bool held_for_suspension() {
    return korva_status.suspended && in_critical_section == 0 && !worker_thread_exit_flag;
}

void worker_alarm() {
    if (worker_thread_exit_flag) korva_exit(worker_thread_exit_status);
    if (options.direct_process_action) {
        platform_hold_worker(held_for_suspension, korva_sleep);
        if (worker_thread_exit_flag) korva_exit(worker_thread_exit_status);
    }
}

}  // namespace korva_rt
