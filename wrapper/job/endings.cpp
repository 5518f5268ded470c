// What every ending builds on: the ending record written before the
// clean-up, the clean-up, the final status, the stop for a later run and
// the temporary exit.
#include "job/endings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "job/guest_files.h"
#include "job/log.h"
#include "job/slot_records.h"
#include "korva_api.h"
#include "status_text.h"
#include "util.h"
#include "vm/vm.h"

// An ending's status: an exit status, a wait status of the VM process
// (up to 16 bits), or a (negative) status code.
#define ENDING_STATUS_MIN -99999
#define ENDING_STATUS_MAX 65535

bool write_ending(int status, double elapsed, double cpu, bool complete) {
    char text[256];
    // The completion mark is a fourth field, 1; a record without it (also
    // one an older version wrote) is an ending still to be finished.
    snprintf(text, sizeof(text), "%d %f %f%s\n", status, elapsed, cpu, complete ? " 1" : "");
    return write_slot_record(ENDING_FILENAME, text);
}

static double noted_elapsed = 0, noted_cpu = 0;
static double noted_checkpoint_elapsed = 0, noted_earlier_cpu = 0;

void note_job_clocks(double elapsed, double cpu) {
    noted_elapsed = elapsed;
    noted_cpu = cpu;
}

void note_checkpoint_clocks(double checkpoint_elapsed, double earlier_cpu) {
    noted_checkpoint_elapsed = checkpoint_elapsed;
    noted_earlier_cpu = earlier_cpu;
}

void stop_for_next_run(VBOX_VM& vm) {
    if (!vm.save_state_on_quit || !vm.online) {
        vm.poweroff();
        return;
    }
    if (vm.saving) {
        // A save an earlier run began still runs (the start waited for it
        // and was cut short): its record holds that save's clocks and stays.
        log_msg("The VM is in state 'saving'; the next run resumes the saved state if it can.\n");
        return;
    }
    SAVED_STATE_RECORD r;
    r.elapsed = noted_elapsed;
    // The CPU time of this very moment, not the loop's last look (every
    // tenth second).
    double cpu = vm.get_vm_cpu_time() + noted_earlier_cpu;
    r.cpu = cpu > noted_cpu ? cpu : noted_cpu;
    r.checkpoint_elapsed = noted_checkpoint_elapsed;
    if (r.elapsed < r.checkpoint_elapsed) r.elapsed = r.checkpoint_elapsed;
    // Written first: a kill during the save still leaves the clocks of a
    // state the VM goes on saving without us.
    if (!write_saved_state_record(r)) {
        vm.poweroff();
        return;
    }
    log_msg("Saving the VM's state for the next run (elapsed time %f, CPU time %f).\n", r.elapsed, r.cpu);
    if (vm.stop() == 0) return;
    log_msg("NOTE: The VM's state could not be saved (time limit %d seconds); powering it off.\n", VBOX_SAVE_STATE_TIMEOUT);
    vm.poweroff();
    // A save that completed after all (or still runs, which a power-off
    // cannot stop) is the next run's to judge; otherwise nothing is left
    // to resume.
    if (vm.vm_state == "saved" || vm.vm_state == "saving") {
        log_msg("The VM is in state '%s'; the next run resumes the saved state if it can.\n", vm.vm_state.c_str());
        return;
    }
    remove_saved_state_record();
}

// The ending this process recorded (or took over from an earlier run).
static bool ending_recorded = false;
static ENDING_RECORD recorded_ending;

static void remember_ending(int status, double elapsed, double cpu) {
    ending_recorded = true;
    recorded_ending.status = status;
    recorded_ending.elapsed = elapsed;
    recorded_ending.cpu = cpu;
}

void clean_up_for_ending(VBOX_VM& vm, int status) {
    write_ending(status, noted_elapsed, noted_cpu);
    remember_ending(status, noted_elapsed, noted_cpu);
    vm.cleanup();
}

void finish_job(int status) {
    // Only now is the clean-up done: until this mark a restart finishes it.
    if (ending_recorded) {
        write_ending(recorded_ending.status, recorded_ending.elapsed, recorded_ending.cpu, true);
    }
    korva_finish(status);
}

void take_over_ending(const ENDING_RECORD& record) {
    remember_ending(record.status, record.elapsed, record.cpu);
}

bool read_ending(ENDING_RECORD& record) {
    static const std::vector<SLOT_RECORD_FIELD> fields = {
        slot_whole("exit status", ENDING_STATUS_MIN, ENDING_STATUS_MAX), slot_seconds("elapsed time"),
        slot_seconds("CPU time"), slot_optional(slot_whole("completion mark", 0, 1))};
    std::vector<double> v;
    if (!read_slot_record(ENDING_FILENAME, fields, v)) return false;
    record.status = (int)v[0];
    record.elapsed = v[1];
    record.cpu = v[2];
    record.complete = v[3] == 1;
    return true;
}

void forget_completed_ending(const VBOX_VM& vm, const ENDING_RECORD& record) {
    log_msg("The job ended in an earlier run (exit status %d); started by hand again, it runs from the beginning.\n",
            record.status);
    // The ended run's trickle-up too: without a client nobody took it, and
    // while it stands the runtime sends no other, so this run's would wait
    // for ever.
    for (const char* name : {CHECKPOINT_FILENAME, "korva_finish_called", TRICKLE_UP_FILENAME}) {
        if (unlink(name) != 0 && errno != ENOENT) {
            log_msg("can't remove %s of the earlier run: %s\n", name, strerror(errno));
        }
    }
    // The guest's files, removed without following a link it put there:
    // its completion trigger, and the ended run's copies of the job's input,
    // which the shared directory's preparation would otherwise keep (it
    // leaves what stands there alone) in place of the job's files as they
    // are now.
    std::vector<std::string> ended;
    if (!vm.completion_trigger_file.empty()) ended.push_back("shared/" + vm.completion_trigger_file);
    for (const std::string& name : vm.copy_to_shared) ended.push_back("shared/" + name);
    for (const std::string& path : ended) {
        if (remove_guest_file(path) != 0) {
            log_msg("can't remove %s of the earlier run: %s\n", path.c_str(), strerror(errno));
        }
    }
    // The record goes last: a kill before this point repeats the removal.
    unlink(ENDING_FILENAME);
}
void larkspindle_temporary_exit(const char* reason, bool is_notice) {
    korva_temporary_exit(LARKSPINDLE_RETRY_DELAY, reason, is_notice);
    // The retry marker could not be written. End anyway, without the
    // finish marker, so that the client restarts the job rather than
    // this process running on past an ending.
    log_msg("can't write the temporary exit file; exiting.\n");
    fflush(stderr);
    _exit(0);
}
