// A small job linked with the client runtime, for process-level tests.
//
//   runtime_testapp [--scale N] [option flags] COMMAND...
//
// Option flags (before the commands): --scale N (time runs N times faster,
// through the product's time seam), --no-direct, --no-status,
// --no-heartbeat-check, --manage-descendants, --not-main, --parallel
// (korva_init_parallel), --default (korva_init), --min-checkpoint S
// (korva_set_min_checkpoint_period before initialisation).
// Commands, run in order after initialisation:
//   work S            work for S seconds, logging status changes
//   critical S        the same inside a critical section
//   checkpoint        wait for a due checkpoint, then complete it
//   fraction F        korva_fraction_done(F)
//   report C P F      korva_report_app_status(C, P, F)
//   report_aux C P F PID S R
//   trickle V TEXT    korva_send_trickle_up
//   upload NAME       korva_upload_file
//   upload_status NAME  log korva_upload_status
//   trickle_down      log korva_receive_trickle_down
//   need_network      korva_need_network, then wait until polled free
//   graphics URL      korva_web_graphics_url
//   rdp ADDR          korva_remote_desktop_addr
//   min_checkpoint S  korva_set_min_checkpoint_period
//   spawn S           start a child that sleeps S seconds (log its pid)
//   spawn_ticker S    start a child that logs "tick T" (real time) every
//                     0.1 s for S seconds, so that tests see it stopped
//   remove NAME       remove a file from the slot
//   kill_self         end this process by SIGKILL (a crash)
//   temp_exit_once D REASON  temporary exit unless an earlier run did
//   temp_exit D REASON
//   finish N          korva_finish(N)
// The app always ends through korva_finish(0) after its last command.
// Everything observed goes to "testapp.log" in the current directory.
// "runtime_testapp --ticker S" is that ticking child itself (no runtime),
// "runtime_testapp --sleep S" the sleeping one.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "filesys.h"
#include "korva_api.h"
#include "util.h"

namespace {

FILE* logf = nullptr;

void say(const char* fmt, ...) {
    if (!logf) logf = fopen("testapp.log", "a");
    if (!logf) return;
    va_list ap;
    va_start(ap, fmt);
    fprintf(logf, "[%d] ", static_cast<int>(getpid()));
    vfprintf(logf, fmt, ap);
    va_end(ap);
    fputc('\n', logf);
    fflush(logf);
}

KORVA_STATUS last_seen;

void log_status_changes() {
    KORVA_STATUS s;
    korva_get_status(&s);
    struct Field { const char* name; int now; int was; } fields[] = {
        {"suspended", s.suspended, last_seen.suspended},
        {"quit_request", s.quit_request, last_seen.quit_request},
        {"abort_request", s.abort_request, last_seen.abort_request},
        {"no_heartbeat", s.no_heartbeat, last_seen.no_heartbeat},
        {"reread_init_data", s.reread_init_data, last_seen.reread_init_data},
        {"network_suspended", s.network_suspended, last_seen.network_suspended},
    };
    for (const Field& f : fields) {
        if (f.now != f.was) say("status %s=%d", f.name, f.now);
    }
    if (s.working_set_size != last_seen.working_set_size) say("status wss=%.0f", s.working_set_size);
    if (s.max_working_set_size != last_seen.max_working_set_size) say("status max_wss=%.0f", s.max_working_set_size);
    last_seen = s;
}

// Works in steps of 0.1 s of (scaled) time; each step is logged with the
// real time, so that tests can see when the worker was held.
void work(double seconds) {
    double end = monotonic_time() + seconds;
    while (monotonic_time() < end) {
        korva_sleep(0.1);
        say("beat %.3f", korva_real_now());
        log_status_changes();
    }
}

double num(const char* s) { return strtod(s, nullptr); }

// Ends this process as a crash does: by a signal on POSIX, by an
// exception's code on Windows.
[[noreturn]] void end_as_killed() {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 0xC0000005);
#else
    raise(SIGKILL);
#endif
    _exit(137);
}

// The runtime ends the process without exit handlers; this one would say
// if it ran.
void exit_handler() { say("exit handler ran"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--ticker") {
        double end = korva_real_now() + num(argv[2]);
        while (korva_real_now() < end) {
            say("tick %.3f", korva_real_now());
            korva_real_sleep(0.1);
        }
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--sleep") {
        korva_real_sleep(num(argv[2]));
        return 0;
    }
    KORVA_OPTIONS opt;
    korva_options_defaults(opt);
    int mode = 0;  // 0 options, 1 korva_init, 2 korva_init_parallel
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--scale" && i + 1 < argc) {
            korva_set_time_scale(num(argv[++i]));
        } else if (a == "--no-direct") {
            opt.direct_process_action = 0;
        } else if (a == "--no-status") {
            opt.send_status_msgs = 0;
        } else if (a == "--no-heartbeat-check") {
            opt.check_heartbeat = 0;
        } else if (a == "--manage-descendants") {
            opt.manage_descendants = 1;
        } else if (a == "--not-main") {
            opt.is_main_program = 0;
        } else if (a == "--parallel") {
            mode = 2;
        } else if (a == "--default") {
            mode = 1;
        } else if (a == "--min-checkpoint" && i + 1 < argc) {
            korva_set_min_checkpoint_period(atoi(argv[++i]));
        } else {
            break;
        }
    }
    memset(&last_seen, 0, sizeof(last_seen));
    atexit(exit_handler);
    int rc = mode == 1 ? korva_init() : mode == 2 ? korva_init_parallel() : korva_init_options(&opt);
    say("init %d standalone=%d", rc, korva_is_standalone());
    if (rc) return 3;

    for (; i < argc; i++) {
        std::string c = argv[i];
        auto arg = [&](int k) -> const char* { return i + k < argc ? argv[i + k] : ""; };
        if (c == "work") {
            work(num(arg(1)));
            i += 1;
        } else if (c == "critical") {
            korva_begin_critical_section();
            say("critical_begin");
            work(num(arg(1)));
            say("critical_end");
            korva_end_critical_section();
            say("after_critical");
            i += 1;
        } else if (c == "checkpoint") {
            int asked = 0;
            while (!korva_time_to_checkpoint()) {
                korva_sleep(0.1);
                log_status_changes();
            }
            // Asking again before completing must not open more sections.
            while (asked < 3 && korva_time_to_checkpoint()) asked++;
            korva_checkpoint_completed();
            say("checkpoint_completed elapsed=%.1f", korva_elapsed_time());
        } else if (c == "fraction") {
            korva_fraction_done(num(arg(1)));
            i += 1;
        } else if (c == "report") {
            say("report %d", korva_report_app_status(num(arg(1)), num(arg(2)), num(arg(3))));
            i += 3;
        } else if (c == "report_aux") {
            say("report_aux %d", korva_report_app_status_aux(num(arg(1)), num(arg(2)), num(arg(3)),
                                                            atoi(arg(4)), num(arg(5)), num(arg(6))));
            i += 6;
        } else if (c == "trickle") {
            say("trickle %d", korva_send_trickle_up(arg(1), arg(2)));
            i += 2;
        } else if (c == "upload") {
            say("upload %d", korva_upload_file(arg(1)));
            i += 1;
        } else if (c == "upload_status") {
            say("upload_status %s %d", arg(1), korva_upload_status(arg(1)));
            i += 1;
        } else if (c == "trickle_down") {
            char name[256];
            bool got = korva_receive_trickle_down(name, sizeof(name));
            say("trickle_down %d %s", got ? 1 : 0, got ? name : "-");
        } else if (c == "need_network") {
            korva_need_network();
            say("need_network poll=%d", korva_network_poll());
            double end = monotonic_time() + 20;
            while (korva_network_poll() && monotonic_time() < end) korva_sleep(0.1);
            say("network_poll %d", korva_network_poll());
            korva_network_done();
        } else if (c == "graphics") {
            korva_web_graphics_url(arg(1));
            i += 1;
        } else if (c == "rdp") {
            korva_remote_desktop_addr(arg(1));
            i += 1;
        } else if (c == "min_checkpoint") {
            korva_set_min_checkpoint_period(atoi(arg(1)));
            i += 1;
        } else if (c == "spawn" || c == "spawn_ticker") {
            // This program itself, ticking or asleep, so that it exists on
            // every system.
            const char* child_argv[] = {argv[0], c == "spawn_ticker" ? "--ticker" : "--sleep", arg(1), nullptr};
            int p = 0;
            if (run_program(nullptr, argv[0], 3, const_cast<char* const*>(child_argv), 0, p) != 0) p = -1;
            say("spawned %d", p);
            i += 1;
        } else if (c == "kill_self") {
            say("kill_self");
            end_as_killed();
        } else if (c == "remove") {
            say("remove %d", unlink(arg(1)) == 0 ? 0 : errno);
            i += 1;
        } else if (c == "temp_exit_once") {
            if (!korva_file_exists("testapp.first_run")) {
                FILE* f = fopen("testapp.first_run", "w");
                if (f) fclose(f);
                say("temp_exit %d", korva_temporary_exit(atoi(arg(1)), arg(2), false));
            } else {
                say("second_run");
            }
            i += 2;
        } else if (c == "temp_exit") {
            say("temp_exit %d", korva_temporary_exit(atoi(arg(1)), arg(2), false));
            i += 2;
        } else if (c == "finish") {
            say("finish %d", atoi(arg(1)));
            korva_finish(atoi(arg(1)));
        } else {
            say("unknown command %s", c.c_str());
            return 2;
        }
    }
    say("done");
    korva_finish(0);
}
