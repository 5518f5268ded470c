// The state watch: with the job-file flag state_watch, the supervision loop
// learns of the VM's state changes without starting the management tool
// every second (each start also makes the hypervisor's service work).
//
// The rule, once a second:
//   - look: does the VM's process (its id is known from the VM log) still
//     exist, and what did the VM log gain since the last look? Then the VM
//     log is refreshed and new guest lines are echoed, as every poll does.
//   - poll in full (state query, then log refresh) when the look shows
//     a sign of change: the process gone, a state-change line ("Changing the
//     VM state from ..." or "Console: Machine state changed to ..."), a
//     failure text the loop acts on, or a look that failed; after every
//     state-changing command the wrapper issued itself (pause, resume,
//     snapshot, power-off); on the first look; and in any case when the last
//     full query is 10 seconds old.
//   - a sign in the log is followed by a second query at the next look: the
//     VM writes its log before the hypervisor's service reports the new
//     state, so the first query may still see the old one.
// The VM log is never translated, so these texts hold in every language.
#include "vbox.h"

#include "util.h"
#include "vbox_internal.h"

namespace {

const double MAX_QUERY_INTERVAL = 10;

// How one look at the VM log went.
enum LOG_LOOK { LOG_QUIET, LOG_CHANGE, LOG_FAILED };

// Takes what the VM log gained since the last look into its findings (the
// one incremental reader of the log; complete lines only) and tells whether
// that showed a sign. A log that was replaced or cut counts as a change.
LOG_LOOK look_at_log(const std::string& path, VBOX_LOG_FINDINGS& f, VBOX_STATE_WATCH& w) {
    if (!vbox_scan_log(path.c_str(), f)) return LOG_FAILED;
    // Other readers of the log between two looks take their lines into the
    // same findings: the counts, not this read, tell what came since.
    bool change = f.generation != w.log_generation || f.change_lines != w.change_lines_seen;
    w.log_generation = f.generation;
    w.change_lines_seen = f.change_lines;
    return change ? LOG_CHANGE : LOG_QUIET;
}

}  // namespace

bool vbox_log_shows_change(const std::string& lines) {
    static const char* const signs[] = {
        "Changing the VM state from ",
        "Console: Machine state changed to ",
        // The failures the supervision loop acts on (see the log tests).
        "EXIT_OUT_OF_MEMORY",
        "VERR_EM_NO_MEMORY",
        "VERR_NO_MEMORY",
    };
    for (const char* s : signs) {
        if (vbox_contains(lines, s)) return true;
    }
    return false;
}

void VBOX_VM::supervise_state() {
    if (!state_watch) {
        poll(true);
        return;
    }
    VBOX_STATE_WATCH& w = watcher;
    double now = monotonic_time();
    bool stale = now - w.last_query >= MAX_QUERY_INTERVAL;
    bool query = !w.started || w.follow_up || state_commands != w.commands_seen || stale ||
                 (vm_pid && !process_exists(vm_pid));
    std::string slot;
    get_slot_directory(slot);
    LOG_LOOK log = look_at_log(slot + "/" + vm_name + "/Logs/VBox.log", vm_log_findings, w);
    // The first look reads the log so far and queries anyway.
    w.follow_up = log == LOG_CHANGE && w.started;
    if (!query && log == LOG_QUIET) {
        refresh_vm_log();
        return;
    }
    w.started = true;
    w.last_query = now;
    w.commands_seen = state_commands;
    // The full poll, in its order: the state first, then the log, so that
    // the failure tests see what the VM logged before it stopped.
    poll(true);
}
