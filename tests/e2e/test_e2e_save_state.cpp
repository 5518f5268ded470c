// End to end, save_state_on_quit: a quit saves the VM's state and the next
// run resumes it instead of restoring the last snapshot; every way the save
// or the resume can fail falls back to the snapshot, as without the
// element. Each case runs in both state modes (the query every second, and
// the state watch) in a slot and hypervisor home of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// What is done to the slot, the hypervisor or the VM between the two runs,
// or during the first one.
enum SAVE_CASE {
    SAVED_AND_RESUMED,    // the save works, the next run resumes it
    TOOL_REFUSES,         // controlvm savestate fails
    VM_DIES_IN_THE_SAVE,  // the VM process dies in the middle of the save
    KILLED_DURING_SAVE,   // kill -9 of the wrapper while the VM saves
    SAVE_TOO_SLOW,        // the save outlasts its time limit
    SAVE_OUTLASTS_THE_RUN,  // ... and the next run starts while the VM still saves
    STATE_FILE_BROKEN,    // the saved state cannot be loaded by the next start
    RESTORE_FAILS_AFTER,  // ... and the snapshot's restore after the fall-back fails: a final ending
    RECORD_MISSING,       // the VM is saved, the record of its clocks is gone
    ELAPSED_FORGED,       // the record's elapsed time is past the job's duration
    CPU_FORGED,           // the record's CPU time is more than the VM can have used
    FINAL_ENDING,         // the next run ends the job: the saved state is discarded
};

struct SaveCase {
    const char* name;
    SAVE_CASE what;
    bool watch;
    friend void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name << (c.watch ? "_watch" : "_poll"); }
};

// Time runs 30 times faster: the save's limit of 60 s is 2 s.
const double SCALE = 30;

class SaveState : public e2e::JobTest, public ::testing::WithParamInterface<SaveCase> {
protected:
    std::string flag() const { return GetParam().watch ? "" : "<state_poll/>\n"; }

    // A long job that checkpoints at once (the earlier 2000 s put the
    // snapshot past the random offset) and saves its state at a quit.
    void prepare() {
        e2e::write_file(slot + "/vbox_checkpoint.txt", "2000.000000 0.000000 0 0\n");
        job_file("<job_duration>100000</job_duration>\n<minimum_checkpoint_interval>12</minimum_checkpoint_interval>\n"
                 "<save_state_on_quit/>\n" +
                 flag());
        guest("log started\nburn 0.3\nsleep 1000\n");
    }

    std::string vm_state() {
        std::string out;
        vbox({"showvminfo", vm_name(), "--machinereadable"}, &out);
        size_t p = out.find("VMState=\"");
        if (p == std::string::npos) return "";
        p += 9;
        return out.substr(p, out.find('"', p) - p);
    }

    std::string saved_state_file() { return slot + "/" + vm_name() + "/Snapshots/saved.sav"; }

    // Waits (real seconds) until the VM is in state s.
    bool wait_state(const std::string& s, double seconds) {
        for (int i = 0; i < seconds * 10; i++) {
            if (vm_state() == s) return true;
            usleep(100000);
        }
        return false;
    }

    std::vector<std::string> elapsed_record() {
        return e2e::lines_of(e2e::read_file(slot + "/vbox_saved_state.txt"));
    }

    // The first run: the snapshot, then the quit, once a checkpoint with
    // the guest's CPU time is recorded (a checkpoint without any is not
    // restored), however long a loaded machine takes to get there.
    void first_run(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--checkpoint-period", "2", "--when-match", "vbox_checkpoint.txt",
                                         "^[0-9.]+ 0*\\.?0*[1-9]", "quit"};
        args.insert(args.end(), extra.begin(), extra.end());
        run_job(args, {}, SCALE, 60);
    }

    // The replay lines from the given line on.
    std::vector<std::string> commands_from(size_t from) {
        std::vector<std::string> all = replay(), out;
        for (size_t i = from; i < all.size(); i++) out.push_back(all[i]);
        return out;
    }

    static std::string joined(const std::vector<std::string>& lines) {
        std::string r;
        for (const std::string& l : lines) r += l + "\n";
        return r;
    }
};

TEST_P(SaveState, FailuresFallBackToTheLastSnapshot) {
    const SaveCase& c = GetParam();
    prepare();
    if (c.what == TOOL_REFUSES) faults("fail 1 VBOX_E_INVALID_VM_STATE controlvm savestate\n");
    if (c.what == VM_DIES_IN_THE_SAVE) faults("save_dies\n");
    if (c.what == SAVE_TOO_SLOW) faults("save_duration 4\n");
    if (c.what == SAVE_OUTLASTS_THE_RUN) faults("save_duration 7\n");
    if (c.what == KILLED_DURING_SAVE) {
        // Killed once the VM has begun to save, which takes it 2 s.
        faults("save_duration 2\n");
        first_run({"--when", "*/Logs/VBox.log", "changed to 'Saving'", "signal=9"});
    } else {
        first_run();
    }
    std::string first = stderr_txt();
    std::string d = diagnostics();
    ASSERT_THAT(replay_text(), HasSubstr("\" take korva_")) << d;
    // The replay gets a command once it has run: not the one the kill cut.
    if (c.what != KILLED_DURING_SAVE) {
        EXPECT_THAT(replay_text(), HasSubstr("controlvm \"" + vm_name() + "\" savestate")) << d;
    }
    EXPECT_THAT(first, HasSubstr("Saving the VM's state for the next run (elapsed time ")) << d;
    std::string checkpoint = e2e::read_file(slot + "/vbox_checkpoint.txt");

    bool resumable = false;
    switch (c.what) {
    case SAVED_AND_RESUMED:
    case STATE_FILE_BROKEN:
    case RESTORE_FAILS_AFTER:
    case RECORD_MISSING:
    case ELAPSED_FORGED:
    case CPU_FORGED:
    case FINAL_ENDING:
        EXPECT_EQ(report.get("temporary_exit"), "86400\n") << d;
        EXPECT_THAT(first, HasSubstr("Successfully stopped VM.")) << d;
        EXPECT_EQ(vm_state(), "saved") << d;
        EXPECT_EQ(elapsed_record().size(), 1u) << d;
        resumable = c.what == SAVED_AND_RESUMED;
        break;
    case TOOL_REFUSES:
    case VM_DIES_IN_THE_SAVE:
        // Powered off as without the element (the dead VM needs no
        // power-off), and nothing left to resume.
        EXPECT_EQ(report.get("temporary_exit"), "86400\n") << d;
        EXPECT_THAT(first, HasSubstr("NOTE: The VM's state could not be saved (time limit 60 seconds); powering it off."))
            << d;
        EXPECT_FALSE(e2e::exists(slot + "/vbox_saved_state.txt")) << d;
        EXPECT_EQ(vm_state(), c.what == TOOL_REFUSES ? "poweroff" : "aborted") << d;
        break;
    case SAVE_TOO_SLOW:
    case SAVE_OUTLASTS_THE_RUN:
        // Past the limit: the power-off is refused while the VM saves, the
        // record stays, and the save completes without the wrapper.
        EXPECT_EQ(report.get("temporary_exit"), "86400\n") << d;
        EXPECT_THAT(first, HasSubstr("NOTE: The VM's state could not be saved (time limit 60 seconds); powering it off."))
            << d;
        EXPECT_THAT(first, HasSubstr("The VM is in state 'saving'; the next run resumes the saved state if it can."))
            << d;
        // The next run comes while the VM still saves: it waits for the save.
        if (c.what == SAVE_TOO_SLOW) {
            EXPECT_TRUE(wait_state("saved", 10)) << d;
        } else {
            EXPECT_EQ(vm_state(), "saving") << d;
        }
        EXPECT_EQ(elapsed_record().size(), 1u) << d;
        resumable = true;
        break;
    case KILLED_DURING_SAVE:
        // Killed with the record written and the save under way: the VM
        // saves without the wrapper.
        EXPECT_EQ(report.get("exit_signal"), "9") << d;
        EXPECT_TRUE(wait_state("saved", 10)) << d;
        EXPECT_EQ(elapsed_record().size(), 1u) << d;
        resumable = true;
        break;
    }
    std::string record = e2e::read_file(slot + "/vbox_saved_state.txt");

    if (c.what == STATE_FILE_BROKEN || c.what == RESTORE_FAILS_AFTER) {
        e2e::write_file(saved_state_file(), "not a saved state\n");
    }
    if (c.what == RECORD_MISSING) unlink((slot + "/vbox_saved_state.txt").c_str());
    // Numbers of the record's own range, but not of this job: taken as
    // written, the first ended the job as done at once, the second went to
    // the client as its CPU time.
    std::string checkpoint_elapsed = record.substr(record.rfind(' ') + 1);
    if (c.what == ELAPSED_FORGED) {
        e2e::write_file(slot + "/vbox_saved_state.txt", "999999999.000000 5.000000 " + checkpoint_elapsed);
    }
    if (c.what == CPU_FORGED) {
        e2e::write_file(slot + "/vbox_saved_state.txt", record.substr(0, record.find(' ')) + " 1000000000.000000 " +
                                                             checkpoint_elapsed);
    }
    if (c.what == FINAL_ENDING) e2e::write_file(slot + "/vbox_ending.txt", "194 2100.000000 5.000000\n");
    faults(c.what == RESTORE_FAILS_AFTER ? "fail 1 0x80004005 snapshot restorecurrent\n" : "");

    size_t before = replay().size();
    size_t log_before = stderr_txt().size();
    run_job({"--at", "1", "quit"}, {}, SCALE, 60);
    std::string second = stderr_txt().substr(log_before);
    std::string commands = joined(commands_from(before));
    d = diagnostics() + "\n---- second run's commands:\n" + commands;
    const std::string vm = "\"" + vm_name() + "\"";
    // The guest lines of this run come after its start, not the first
    // run's before it.
    EXPECT_THAT(second.substr(0, second.find(" Starting VM.\n")), Not(HasSubstr("Guest Log:"))) << d;

    if (c.what == RESTORE_FAILS_AFTER) {
        // The fall-back discarded the state once; the tear-down of the
        // failed start finds none to discard.
        EXPECT_EQ(report.get("exit_status"), std::to_string(0x80004005 & 0xff)) << d;
        EXPECT_THAT(second, HasSubstr("NOTE: The VM could not be resumed from its saved state (")) << d;
        EXPECT_EQ(e2e::count_of(commands, "discardstate " + vm), 1) << d;
        EXPECT_THAT(second, Not(HasSubstr("Error in discard saved state"))) << d;
        EXPECT_EQ(vm_state(), "") << "the VM is gone\n" << d;
        return;
    }

    if (c.what == FINAL_ENDING) {
        EXPECT_EQ(report.get("exit_status"), "194") << d;
        // Discarded before the tear-down, which a saved VM refuses.
        EXPECT_THAT(commands, HasSubstr("discardstate " + vm + " \n")) << d;
        EXPECT_LT(commands.find("discardstate"), commands.find("storagectl")) << d;
        EXPECT_THAT(commands, Not(HasSubstr("startvm"))) << d;
        EXPECT_EQ(vm_state(), "") << "the VM is gone\n" << d;
        return;
    }
    EXPECT_EQ(report.get("temporary_exit"), "86400\n") << d;
    EXPECT_EQ(e2e::read_file(slot + "/vbox_checkpoint.txt").substr(0, 20), checkpoint.substr(0, 20))
        << "the checkpoint file keeps the snapshot's clocks\n" << d;
    if (c.what == SAVE_OUTLASTS_THE_RUN) {
        EXPECT_THAT(second, HasSubstr("The VM is still saving its state (a save an earlier run began); waiting up to "
                                      "300 seconds for it to end.\n"))
            << d;
        EXPECT_THAT(second, HasSubstr("The save ended: the VM is in state 'saved'.\n")) << d;
        EXPECT_THAT(second, Not(HasSubstr("VM was already running"))) << d;
        EXPECT_THAT(commands, Not(HasSubstr("controlvm " + vm + " poweroff\nVBoxManage -q startvm"))) << d;
    }
    if (resumable) {
        double elapsed = atof(record.c_str());
        EXPECT_THAT(second, HasSubstr("Resuming the VM from the state it saved when the job last stopped.")) << d;
        char line[128];
        snprintf(line, sizeof(line), "Resumed the VM's saved state: elapsed time %f", elapsed);
        EXPECT_THAT(second, HasSubstr(line)) << d;
        EXPECT_THAT(commands, Not(HasSubstr("restorecurrent"))) << d;
        EXPECT_THAT(commands, Not(HasSubstr("discardstate"))) << d;
        EXPECT_THAT(commands, HasSubstr("startvm " + vm)) << d;
        // The guest went on where it was: not from its first step.
        std::string vmlog = e2e::read_file(slot + "/" + vm_name() + "/Logs/VBox.log");
        EXPECT_THAT(vmlog, HasSubstr("vboxsim: resuming guest at step")) << d;
        // The CPU time goes on from the saved one, not from the snapshot's.
        double cpu = atof(record.c_str() + record.find(' '));
        EXPECT_GE(atof(report.get("current_cpu_time").c_str()), cpu) << d;
        // The second quit saved again, later than the first.
        ASSERT_EQ(elapsed_record().size(), 1u) << d;
        EXPECT_GT(atof(e2e::read_file(slot + "/vbox_saved_state.txt").c_str()), elapsed) << d;
        return;
    }
    // The fall-back: the snapshot restored (after the saved state was
    // thrown away, when there was one), as without the element.
    EXPECT_THAT(second, Not(HasSubstr("Resumed the VM's saved state"))) << d;
    EXPECT_THAT(second, HasSubstr("Restore completed.")) << d;
    size_t restore = commands.find("snapshot " + vm + " restorecurrent");
    ASSERT_NE(restore, std::string::npos) << d;
    if (c.what == STATE_FILE_BROKEN) {
        EXPECT_THAT(second, HasSubstr("NOTE: The VM could not be resumed from its saved state (")) << d;
        EXPECT_THAT(second, HasSubstr("falling back to the last snapshot.")) << d;
        size_t first_start = commands.find("startvm " + vm);
        size_t discard = commands.find("discardstate " + vm);
        EXPECT_LT(first_start, discard) << d;
        EXPECT_LT(discard, restore) << d;
        EXPECT_NE(commands.find("startvm " + vm, restore), std::string::npos) << d;
    } else if (c.what == RECORD_MISSING || c.what == ELAPSED_FORGED || c.what == CPU_FORGED) {
        EXPECT_THAT(second, HasSubstr("NOTE: The VM holds a saved state without a valid record of its clocks; "
                                      "falling back to the last snapshot."))
            << d;
        EXPECT_LT(commands.find("discardstate " + vm), restore) << d;
        if (c.what == ELAPSED_FORGED) {
            EXPECT_THAT(second, HasSubstr("Ignoring slot record vbox_saved_state.txt: its elapsed time is past the "
                                          "job's duration (100000 seconds)"))
                << d;
        }
        if (c.what == CPU_FORGED) {
            EXPECT_THAT(second, HasSubstr("Ignoring slot record vbox_saved_state.txt: its CPU time is more than the "
                                          "VM can have used since its checkpoint"))
                << d;
        }
        for (const std::string& st : report.all("status")) {
            size_t p = st.find("<current_cpu_time>");
            ASSERT_NE(p, std::string::npos) << st;
            EXPECT_LT(atof(st.c_str() + p + 18), 1000) << st << "\n" << d;
        }
    } else {
        EXPECT_THAT(commands, Not(HasSubstr("discardstate"))) << d;
    }
    EXPECT_LT(restore, commands.rfind("startvm " + vm)) << d;
}

const SaveCase cases[] = {
    {"saved_and_resumed", SAVED_AND_RESUMED, false}, {"saved_and_resumed", SAVED_AND_RESUMED, true},
    {"tool_refuses", TOOL_REFUSES, false},           {"tool_refuses", TOOL_REFUSES, true},
    {"vm_dies_in_the_save", VM_DIES_IN_THE_SAVE, false}, {"vm_dies_in_the_save", VM_DIES_IN_THE_SAVE, true},
    {"killed_during_save", KILLED_DURING_SAVE, false}, {"killed_during_save", KILLED_DURING_SAVE, true},
    {"save_too_slow", SAVE_TOO_SLOW, false},         {"save_too_slow", SAVE_TOO_SLOW, true},
    {"save_outlasts_the_run", SAVE_OUTLASTS_THE_RUN, false}, {"save_outlasts_the_run", SAVE_OUTLASTS_THE_RUN, true},
    {"state_file_broken", STATE_FILE_BROKEN, false}, {"state_file_broken", STATE_FILE_BROKEN, true},
    {"restore_fails_after", RESTORE_FAILS_AFTER, false}, {"restore_fails_after", RESTORE_FAILS_AFTER, true},
    {"record_missing", RECORD_MISSING, false},       {"record_missing", RECORD_MISSING, true},
    {"elapsed_forged", ELAPSED_FORGED, false},       {"elapsed_forged", ELAPSED_FORGED, true},
    {"cpu_forged", CPU_FORGED, false},               {"cpu_forged", CPU_FORGED, true},
    {"final_ending", FINAL_ENDING, false},           {"final_ending", FINAL_ENDING, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SaveState, ::testing::ValuesIn(cases), [](const auto& info) {
    return std::string(info.param.name) + (info.param.watch ? "_watch" : "_poll");
});

}  // namespace
