// The services the application calls while it runs and when it ends.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app_init_data.h"
#include "filesys.h"
#include "korva_api.h"
#include "korva_runtime.h"
#include "procinfo.h"
#include "status_text.h"
#include "util.h"

using namespace korva_rt;

int korva_get_status(KORVA_STATUS* s) {
    *s = korva_status;
    return 0;
}

// The last stored measurement, not a fresh one: the timer thread refreshes it about once a second
// while it sends status reports, and korva_checkpoint_completed refreshes it too.
int korva_wu_cpu_time(double& t) {
    t = last_wu_cpu_time;
    return 0;
}

double korva_worker_thread_cpu_time() { return process_cpu_time(); }

// A tick is 0.1 s and suspended ticks are not counted, so 125 running ticks give 12.5 seconds.
double korva_elapsed_time() { return running_interrupt_count * 0.1; }

int korva_set_min_checkpoint_period(int seconds) {
    app_min_checkpoint_period = seconds;
    // A longer period also stretches the countdown already running: with 40 seconds left and a new
    // period of 60, the wait becomes 60. A shorter one leaves the current countdown alone.
    if (time_until_checkpoint < seconds) time_until_checkpoint = seconds;
    return 0;
}

int korva_time_to_checkpoint() {
    if (!ready_to_checkpoint) return 0;
    // One critical section per due checkpoint, however often the
    // application asks before it completes the checkpoint.
    if (!checkpoint_section_open) {
        // While this section is open the runtime puts off its own suspend, quit and abort, so they
        // cannot cut into the checkpoint. After a return of 1 the application must therefore call
        // korva_checkpoint_completed.
        checkpoint_section_open = true;
        korva_begin_critical_section();
    }
    return 1;
}

int korva_checkpoint_completed() {
    double cpu = process_cpu_time() + aid.wu_cpu_time;
    // Stored before the section is closed, because closing it can end the process or hold it in a
    // suspension.
    last_wu_cpu_time = cpu;
    last_checkpoint_cpu_time = cpu;
    time_until_checkpoint = checkpoint_period_seconds();
    if (checkpoint_section_open) {
        checkpoint_section_open = false;
        korva_end_critical_section();
    } else if (in_critical_section == 0) {
        // No section of ours to close, but the end-of-section checks
        // (a quit or abort waiting) still apply; sections the application
        // opened itself are left alone.
        korva_end_critical_section();
    }
    // Cleared last: the timer thread does not count down while this flag is set, so the new period
    // starts here, after any suspension held in korva_end_critical_section.
    ready_to_checkpoint = false;
    return 0;
}

bool korva_checkpoint_completed_unless_ending() {
    std::unique_lock<std::mutex> no_request_meanwhile(mutex);
    if (korva_status.quit_request || korva_status.abort_request) return false;
    // Where the runtime acts on requests itself, one that comes now ends
    // the process at the section's end as it would a moment later; and the
    // section's end takes the lock itself and may hold the worker until the
    // timer thread, which needs the lock, records a resume.
    if (options.direct_process_action) no_request_meanwhile.unlock();
    korva_checkpoint_completed();
    return true;
}

bool korva_client_process_gone() { return client_death == CLIENT_PROCESS_GONE; }

void korva_enable_trickle_ups() { options.handle_trickle_ups = 1; }

// Sections nest by count, so an inner end does not let a waiting suspend or quit through.
void korva_begin_critical_section() { in_critical_section++; }

void korva_end_critical_section() {
    int depth = in_critical_section;
    // Stops at zero, so a call with no open section, as korva_checkpoint_completed can make, still
    // reaches the checks below.
    if (depth > 0) depth--;
    in_critical_section = depth;
    if (depth) return;
    // Requests that process_control recorded while the section was open take effect here. Quit is
    // tested first, so with both set the process ends with 0, not 194.
    if (korva_status.quit_request) korva_exit(0);
    if (korva_status.abort_request) korva_exit(194);
    if (options.direct_process_action) {
        // process_control holds the same mutex, so a resume cannot slip in between the test of
        // suspend_request and the change to suspended.
        std::unique_lock<std::mutex> lock(mutex);
        if (suspend_request) {
            suspend_request = false;
            korva_status.suspended = 1;
            // Released before the wait: process_control needs this mutex to handle the resume that
            // clears suspended, and would otherwise block for good.
            lock.unlock();
            if (options.manage_descendants) suspend_or_resume_descendants(false);
            while (korva_status.suspended) korva_sleep(1);
        }
    }
}

int korva_fraction_done(double f) {
    fraction_done = f;
    return 0;
}

double korva_get_fraction_done() { return fraction_done; }

int korva_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done_value) {
    return korva_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done_value, 0, 0, 0);
}

// The text of one status message.
static void status_message(char (&msg)[MSG_CHANNEL_SIZE], double cpu_time, double checkpoint_cpu_time,
                           double fraction_done_value, int other_pid, double sent, double received) {
    // snprintf returns the length the full text needs, which can exceed the buffer. The tests of
    // len below keep sizeof(msg) - len from wrapping round.
    int n = snprintf(msg, sizeof(msg),
                     "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                     "<fraction_done>%e</fraction_done>\n",
                     cpu_time, checkpoint_cpu_time, fraction_done_value);
    size_t len = n > 0 ? static_cast<size_t>(n) : 0;
    if (other_pid && len < sizeof(msg)) {
        len += static_cast<size_t>(snprintf(msg + len, sizeof(msg) - len, "<other_pid>%d</other_pid>\n", other_pid));
    }
    if (sent != 0 && len < sizeof(msg)) {
        len += static_cast<size_t>(snprintf(msg + len, sizeof(msg) - len, "<bytes_sent>%f</bytes_sent>\n", sent));
    }
    if (received != 0 && len < sizeof(msg)) {
        snprintf(msg + len, sizeof(msg) - len, "<bytes_received>%f</bytes_received>\n", received);
    }
}

int korva_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done_value,
                                int other_pid, double sent, double received) {
    if (standalone || !app_client_shm) return 0;
    char msg[MSG_CHANNEL_SIZE];
    status_message(msg, cpu_time, checkpoint_cpu_time, fraction_done_value, other_pid, sent, received);
    if (!app_client_shm->shm->app_status.send_msg(msg)) return ERR_WRITE;
    return 0;
}

int korva_report_final_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done_value,
                                  double sent, double received) {
    if (standalone || !app_client_shm) return 0;
    char msg[MSG_CHANNEL_SIZE];
    status_message(msg, cpu_time, checkpoint_cpu_time, fraction_done_value, 0, sent, received);
    app_client_shm->shm->app_status.send_msg_overwrite(msg);
    return 0;
}

void korva_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}

int korva_send_trickle_up(const char* variety, const char* text) {
    if (!options.handle_trickle_ups) return ERR_NO_OPTION;
    std::string message = std::string("<variety>") + variety + "</variety>\n" + text;
    int rc = write_file_atomically("trickle_up.xml", message);
    // Not put in place (a directory standing at the name, say) is as not
    // opened; a failed write of the text is a write error.
    if (rc == ERR_FOPEN || rc == ERR_RENAME) return ERR_FOPEN;
    if (rc) return ERR_WRITE;
    have_new_trickle_up = true;
    return 0;
}

bool korva_receive_trickle_down(char* buf, int len) {
    if (!options.handle_trickle_downs || !have_trickle_down) return false;
    if (!buf || len <= 0) return false;
    DirScanner dirscan(relative_to_absolute(""));
    std::string name;
    while (dirscan.scan(name)) {
        if (name.find("trickle_down") != std::string::npos) {
            // Always terminated, even when the name fills buf.
            snprintf(buf, static_cast<size_t>(len), "%s", name.c_str());
            return true;
        }
    }
    have_trickle_down = false;
    return false;
}

int korva_upload_file(const std::string& name) {
    std::string path = "korva_ufr_" + name;
    if (write_file_atomically(path.c_str(), "")) return ERR_FOPEN;
    have_new_upload_file = true;
    return 0;
}

int korva_upload_status(const std::string& name) {
    std::lock_guard<std::mutex> g(upload_file_status_mutex);
    for (const UPLOAD_FILE_STATUS& ufs : upload_file_status) {
        if (ufs.name == name) return ufs.status;
    }
    return ERR_NOT_FOUND;
}

void korva_need_network() {
    // want_network repeats the request in the timer thread's reports until korva_network_done;
    // network_wait keeps korva_network_poll at 1 until the client reports the network available.
    want_network = true;
    network_wait = true;
}

int korva_network_poll() { return network_wait ? 1 : 0; }

void korva_network_done() { want_network = false; }

void korva_web_graphics_url(const char* url) {
    if (standalone) return;
    // The text goes in before the flag, since the timer thread reads the buffer once it sees the
    // flag.
    snprintf(web_graphics_url, sizeof(web_graphics_url), "%s", url ? url : "");
    send_web_graphics_url = true;
}

void korva_remote_desktop_addr(const char* addr) {
    if (standalone) return;
    snprintf(remote_desktop_addr, sizeof(remote_desktop_addr), "%s", addr ? addr : "");
    send_remote_desktop_addr = true;
}

void korva_register_timer_callback(void (*fn)()) { timer_callback = fn; }

void korva_finish(int status) {
    char buf[256];
    fraction_done = 1;
    fprintf(stderr, "%s called korva_finish(%d)\n", korva_msg_prefix(buf, sizeof(buf)), status);
    finishing = true;
    korva_sleep(2.0);
    korva_disable_timer_thread = true;
    if (options.is_main_program && status == 0) write_file_atomically("korva_finish_called", "");
    korva_exit(status);
}

int korva_temporary_exit(int delay, const char* reason, bool is_notice) {
    // Replaced whole, never written through a link or into a FIFO planted
    // in the slot; a reader sees the old file or the new one, not a part.
    std::string text = std::to_string(delay) + "\n";
    if (reason) {
        text += std::string(reason) + "\n";
        if (is_notice) text += "notice\n";
    }
    if (write_file_atomically("korva_temporary_exit", text)) return ERR_FOPEN;
    korva_exit(0);
}
