// The state watch, the supervision loop's way of learning of the VM's state
// changes without starting the management tool every second (each start
// costs the host tens of milliseconds of CPU, most of it the hypervisor's
// service's). The job-file flag state_poll asks for the query every second
// instead.
//
// The rule, once a second:
//   - look: does the VM's process (its id is known from the VM log) still
//     exist, and what did the VM log gain since the last look? Then the VM
//     log is refreshed and new guest lines are echoed, as every poll does.
//   - poll in full (state query, then log refresh) when the look shows
//     a sign of change: the process gone, a state-change line ("Changing the
//     VM state from ...", "Console: Machine state changed to ...", the guru
//     meditation banner), a failure text the loop acts on, a log that grew
//     by more than one look reads (the part skipped may have held a sign),
//     or a look that failed; after every state-changing command the wrapper
//     issued itself (pause, resume, snapshot, power-off, save); after a
//     query that failed; on the first look; and in any case when the last
//     full query is a minute old.
//   - a sign in the log is followed by a second query at the next look: the
//     VM writes its log before the hypervisor's service reports the new
//     state, so the first query may still see the old one.
// The VM log is never translated, so these texts hold in every language.
//
// The watch relies on its sources only once it has found them: the VM's
// process id (from the VM log), a log it can read, and in it a line that
// records a state change (every version writes them while the VM starts).
// Until then it queries every second; when the VM is past "starting" for
// SOURCES_GRACE seconds without them (a log it does not understand, or one
// it cannot read), it falls back to the query every second for the rest of
// the run and says why, once. A look that fails later queries, as every
// sign does, until the log reads again.
#include "vm/watch.h"

#include "job/log.h"
#include "util.h"
#include "vm/logs.h"
#include "vm/outputs.h"
#include "vm/vm.h"

namespace {

// Most time between two full queries in steady state.
const double MAX_QUERY_INTERVAL = 60;
// How long after the VM left "starting" the watch waits for its sources:
// the VM writes its log through a buffer, a line may come a moment late.
const double SOURCES_GRACE = 10;

// How one look at the VM log went.
enum LOG_LOOK { LOG_QUIET, LOG_CHANGE, LOG_FAILED };

// Takes what the VM log gained since the last look into its findings (the
// one incremental reader of the log; complete lines only) and tells whether
// that showed a sign. A log that was replaced or cut counts as a change, as
// does one that grew by more than one look reads.
LOG_LOOK look_at_log(const std::string& path, VBOX_LOG_FINDINGS& f, VBOX_STATE_WATCH& w) {
    if (!vbox_scan_log(path.c_str(), f)) return LOG_FAILED;
    // Other readers of the log between two looks take their lines into the
    // same findings: the counts, not this read, tell what came since.
    bool change = f.generation != w.log_generation || f.change_lines != w.change_lines_seen ||
                  f.bursts != w.bursts_seen;
    w.log_generation = f.generation;
    w.change_lines_seen = f.change_lines;
    w.bursts_seen = f.bursts;
    return change ? LOG_CHANGE : LOG_QUIET;
}

void fall_back(VBOX_STATE_WATCH& w, const char* reason) {
    w.fallback = true;
    log_msg("State watch: %s; the VM's state is queried every second instead.\n", reason);
}

// After a full query while the sources are not yet found: found now, or
// given up on, or still waited for.
void check_sources(VBOX_VM& vm, VBOX_STATE_WATCH& w, LOG_LOOK log, double now) {
    const char* missing = nullptr;
    if (log == LOG_FAILED) {
        missing = "the VM log (Logs/VBox.log in the VM's folder) cannot be read";
    } else if (!vm.vm_pid) {
        missing = "the VM log names no process id of the VM";
    } else if (!vm.vm_log_findings.state_lines) {
        missing = "the VM log holds no line it knows for a state change (a log of a version it does not understand)";
    }
    if (!missing) {
        w.sources_found = true;
        return;
    }
    if (!vm.online || vm.vm_state.empty() || vm.vm_state == "starting") return;
    if (w.settled_at == 0) w.settled_at = now;
    if (now - w.settled_at >= SOURCES_GRACE) fall_back(w, missing);
}

}  // namespace

bool vbox_log_shows_state_change(const std::string& lines) {
    static const char* const signs[] = {
        "Changing the VM state from ",
        "Console: Machine state changed to ",
        // The banner of a guru meditation (also where an excerpt lacks the
        // state line before it).
        " Guru Meditation ",
    };
    for (const char* s : signs) {
        if (vbox_contains(lines, s)) return true;
    }
    return false;
}

bool vbox_log_shows_change(const std::string& lines) {
    static const char* const failures[] = {
        // The failures the supervision loop acts on (see the log tests).
        "EXIT_OUT_OF_MEMORY",
        "VERR_EM_NO_MEMORY",
        "VERR_NO_MEMORY",
    };
    if (vbox_log_shows_state_change(lines)) return true;
    for (const char* s : failures) {
        if (vbox_contains(lines, s)) return true;
    }
    return false;
}

void VBOX_VM::supervise_state() {
    if (!watching_state()) {
        poll(true);
        return;
    }
    VBOX_STATE_WATCH& w = watcher;
    double now = monotonic_time();
    bool stale = now - w.last_query >= MAX_QUERY_INTERVAL;
    bool query = !w.started || !w.sources_found || w.follow_up || state_commands != w.commands_seen || stale ||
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
    unsigned long succeeded_before = state_queries_succeeded;
    poll(true);
    // A query that failed tells nothing: asked again at the next look.
    if (state_queries_succeeded == succeeded_before) w.follow_up = true;
    if (!w.sources_found && !w.fallback) check_sources(*this, w, log, now);
}
