// End to end: a hung guest found by its heartbeat (job-file elements
// heartbeat_filename and heartbeat_interval) and restarted from its last
// checkpoint, until it hung three times from the same one; and the picture
// of the VM's screen ("vbox_screenshot.png") at every failure that has one.
// Every case runs in both ways of following the VM's state (the state query
// every second, state_poll, and the state watch, the default).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Slow enough that the guest's heartbeat (real seconds in the simulator)
// comes well inside the interval (job seconds of the wrapper).
const double SCALE = 5;
const char* const PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";

class Hang : public e2e::JobTest, public ::testing::WithParamInterface<bool> {
protected:
    // The watch is the default; state_poll asks for the query every second.
    std::string mode_flag() const { return GetParam() ? "" : "<state_poll/>\n"; }
    // A job with a shared directory and the heartbeat "hb" (interval 10 s).
    void heartbeat_job(const std::string& more = "", const std::string& interval = "10") {
        job_file("<enable_shared_directory/>\n<heartbeat_filename>hb</heartbeat_filename>\n"
                 "<heartbeat_interval>" + interval + "</heartbeat_interval>\n" + more + mode_flag());
    }
    std::string screenshot_command() const {
        return "VBoxManage -q controlvm \"" + vm_name() + "\" screenshotpng \"" + slot + "/vbox_screenshot.png.new\"\n";
    }
    void expect_screenshot(const std::string& d) {
        std::string png = e2e::read_file(slot + "/vbox_screenshot.png");
        EXPECT_EQ(png.substr(0, 8), PNG_SIGNATURE) << d;
        EXPECT_GT(png.size(), 1000u) << d;
        EXPECT_FALSE(e2e::exists(slot + "/vbox_screenshot.png.new")) << d;
        EXPECT_THAT(stderr_txt(), HasSubstr(" Screenshot of the VM's screen saved as vbox_screenshot.png (")) << d;
        EXPECT_THAT(replay_text(), HasSubstr(screenshot_command())) << d;
    }
    // Where `first` and `second` stand in the replay, in that order.
    void expect_in_order(const std::string& first, const std::string& second, const std::string& d) {
        std::string r = replay_text();
        size_t a = r.find(first), b = r.find(second, a == std::string::npos ? 0 : a);
        EXPECT_NE(a, std::string::npos) << first << "\n" << d;
        EXPECT_NE(b, std::string::npos) << second << " after " << first << "\n" << d;
    }
};

TEST_P(Hang, AHungGuestRestartsFromItsCheckpointThenEndsAfterThreeHangs) {
    heartbeat_job("<job_duration>100000</job_duration>\n");
    guest("log guest booting\nheartbeat hb 0.4\nsleep 2\nhang BUG: soft lockup - CPU#0 stuck for 22s!\n");
    run_job({"--restart", "2"}, {}, SCALE, 120);
    std::string d = diagnostics();
    ASSERT_EQ(report.run_count(), 3u) << d;
    for (size_t run = 1; run <= 2; run++) {
        EXPECT_EQ(report.get("temporary_exit", run), "86400\nVM guest hung, restarting later from the last checkpoint.\n")
            << run << "\n" << d;
    }
    EXPECT_EQ(report.get("exit_status", 3), "206") << d;
    EXPECT_EQ(report.get("finish_called", 3), "0") << d;
    std::string log = stderr_txt();
    // Each run echoes its own guest's lines, after its start: a restart
    // does not repeat the earlier run's from the VM's old log first.
    std::vector<std::string> runs = e2e::runs_in_log(log);
    ASSERT_EQ(runs.size(), 3u) << d;
    for (const std::string& run : runs) {
        size_t start = run.find(" Starting VM.\n");
        ASSERT_NE(start, std::string::npos) << run;
        EXPECT_THAT(run.substr(0, start), Not(HasSubstr("Guest Log:"))) << run;
        EXPECT_EQ(e2e::count_of(run, " Guest Log: guest booting\n"), 1) << run;
    }
    EXPECT_EQ(e2e::count_of(log, "ERROR: The guest is hung: its heartbeat file shared/hb has not changed for "), 3) << d;
    EXPECT_THAT(log, HasSubstr("(heartbeat_interval 10); the file was last written ")) << d;
    EXPECT_THAT(log, HasSubstr("hang 1 of 3 from it")) << d;
    EXPECT_THAT(log, HasSubstr("hang 2 of 3 from it")) << d;
    EXPECT_THAT(log, HasSubstr("ERROR: The guest hung 3 times after starting from the same checkpoint (elapsed time 0 "
                               "seconds): the job cannot get past it and ends.\n"))
        << d;
    EXPECT_EQ(e2e::read_file(slot + "/vbox_hangs.txt"), "0.000000 0.000000 3\n") << d;
    // The ending recorded, and marked complete once the clean-up was done.
    std::string ending = e2e::read_file(slot + "/vbox_ending.txt");
    EXPECT_EQ(ending.substr(0, 4), "206 ") << d;
    EXPECT_EQ(ending.substr(ending.size() < 3 ? 0 : ending.size() - 3), " 1\n") << d;
    expect_screenshot(d);
    // The picture is taken while the VM runs: before its power-off.
    expect_in_order(screenshot_command(), "VBoxManage -q controlvm \"" + vm_name() + "\" poweroff\n", d);
    EXPECT_THAT(replay_text(), HasSubstr("unregistervm \"" + vm_name() + "\" --delete")) << d;
}

TEST_P(Hang, AHangThatCannotBeCountedEndsTheJob) {
    // A directory where the hang count is kept: the count cannot be
    // written, and every restart would hang again without end.
    ASSERT_EQ(mkdir((slot + "/vbox_hangs.txt").c_str(), 0755), 0);
    heartbeat_job("<job_duration>100000</job_duration>\n");
    guest("heartbeat hb 0.4\nsleep 1\nhang\n");
    run_job({"--restart", "3"}, {}, SCALE, 120);
    std::string d = diagnostics();
    ASSERT_EQ(report.run_count(), 1u) << d;
    EXPECT_EQ(report.get("exit_status"), "206") << d;
    EXPECT_EQ(report.get("temporary_exit_present"), "0") << d;
    std::string log = stderr_txt();
    EXPECT_THAT(log, HasSubstr(" can't write slot record vbox_hangs.txt: ")) << d;
    EXPECT_THAT(log, HasSubstr(" ERROR: The hang cannot be counted (vbox_hangs.txt cannot be written): restarted, the "
                               "job could hang again without end, so it ends.\n"))
        << d;
    EXPECT_THAT(replay_text(), HasSubstr("unregistervm \"" + vm_name() + "\" --delete")) << d;
}

TEST_P(Hang, ASnapshotOfALateGuestWaits) {
    // An earlier run of 2000 s: a snapshot is due once the client's period
    // of 30 s has passed. By then the guest has been hung for about 25 s,
    // more than half the interval: no snapshot, the hang counts from the
    // earlier run's checkpoint.
    e2e::write_file(slot + "/vbox_checkpoint.txt", "2000.000000 0.000000 0 0\n");
    heartbeat_job("<job_duration>100000</job_duration>\n<minimum_checkpoint_interval>1401</minimum_checkpoint_interval>\n",
                  "40");
    guest("heartbeat hb 0.4\nsleep 0.6\nhang\n");
    run_job({"--checkpoint-period", "30"}, {}, SCALE, 60);
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit"), "86400\nVM guest hung, restarting later from the last checkpoint.\n") << d;
    EXPECT_THAT(replay_text(), Not(HasSubstr("\" take korva_"))) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr("Checkpoint held back until the guest's next heartbeat (none for ")) << d;
    EXPECT_EQ(e2e::read_file(slot + "/vbox_hangs.txt"), "2000.000000 0.000000 1\n") << d;
}

TEST_P(Hang, ASnapshotOfAHungGuestIsRestoredHungAndCountedToTheEnd) {
    // The guest beats once and hangs at once; the snapshot, due since the
    // start and held back until that heartbeat, comes right after it and
    // keeps the hung guest. Each restart restores it: the guest never beats
    // again, so no new snapshot is taken and the interval counts from the
    // restart's first second; the third hang from that snapshot ends the job.
    e2e::write_file(slot + "/vbox_checkpoint.txt", "2000.000000 5.000000 0 0\n");
    heartbeat_job("<job_duration>100000</job_duration>\n<minimum_checkpoint_interval>1401</minimum_checkpoint_interval>\n");
    guest("sleep 2\nheartbeat hb 100\nhang\n");
    run_job({"--restart", "2", "--checkpoint-period", "1"}, {}, SCALE, 120);
    std::string d = diagnostics();
    ASSERT_EQ(report.run_count(), 3u) << d;
    EXPECT_EQ(report.get("exit_status", 3), "206") << d;
    std::string r = replay_text();
    EXPECT_EQ(e2e::count_of(r, "\" take korva_"), 1) << d;
    EXPECT_EQ(e2e::count_of(r, "\" restorecurrent \n"), 3) << d;
    std::string record = e2e::read_file(slot + "/vbox_hangs.txt");
    ASSERT_GT(record.size(), 3u) << d;
    EXPECT_EQ(record.substr(record.size() - 3), " 3\n") << d;
    EXPECT_GT(atof(record.c_str()), 2000) << d;
    std::string log = stderr_txt();
    // Every run waits at first for a heartbeat of its own; the restored ones never get one.
    EXPECT_EQ(e2e::count_of(log, "Checkpoint held back until the guest's next heartbeat"), 3) << d;
    EXPECT_THAT(log, HasSubstr("hang 2 of 3 from it")) << d;
}

TEST_P(Hang, AHungGuestResumedFromASavedStateIsFound) {
    // The guest hangs; the client quits before the hang is found, and its
    // state is saved. The next run resumes it, hung: it never beats again,
    // and the interval counts from that run's first second.
    heartbeat_job("<job_duration>100000</job_duration>\n<save_state_on_quit/>\n");
    guest("log guest booting\nheartbeat hb 0.2\nsleep 0.3\nhang\n");
    run_job({"--at", "1", "quit", "--restart", "1"}, {}, SCALE, 60);
    std::string d = diagnostics();
    ASSERT_EQ(report.run_count(), 2u) << d;
    // The resumed guest does not boot again: its line is the first run's
    // alone, not echoed once more by the second run's first look at the VM.
    std::vector<std::string> runs = e2e::runs_in_log(stderr_txt());
    ASSERT_EQ(runs.size(), 2u) << d;
    EXPECT_EQ(e2e::count_of(runs[0], " Guest Log: guest booting\n"), 1) << d;
    EXPECT_EQ(e2e::count_of(runs[1], " Guest Log: guest booting\n"), 0) << d;
    EXPECT_THAT(replay_text(), HasSubstr("\" savestate\n")) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr("Resumed the VM's saved state")) << d;
    EXPECT_EQ(report.get("temporary_exit", 2), "86400\nVM guest hung, restarting later from the last checkpoint.\n")
        << d;
    EXPECT_EQ(e2e::count_of(stderr_txt(), "ERROR: The guest is hung"), 1) << d;
}

TEST_P(Hang, ASlowSnapshotIsNoSilence) {
    // The snapshot takes 6 real seconds (30 job seconds, three intervals):
    // the guest is paused meanwhile, and that time does not count.
    e2e::write_file(slot + "/vbox_checkpoint.txt", "2000.000000 0.000000 0 0\n");
    heartbeat_job("<job_duration>2030</job_duration>\n<minimum_checkpoint_interval>1401</minimum_checkpoint_interval>\n");
    faults("hang 1 6 snapshot take\n");
    guest("heartbeat hb 0.4\nsleep 1000\n");
    run_job({"--checkpoint-period", "1"}, {}, SCALE, 90);
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_THAT(replay_text(), HasSubstr("\" take korva_")) << d;
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("The guest is hung"))) << d;
    EXPECT_FALSE(e2e::exists(slot + "/vbox_hangs.txt")) << d;
}

TEST_P(Hang, ASuspendIsNoSilence) {
    // Suspended by the client for 30 job seconds (three intervals): the VM
    // is paused and its guest silent, and that time does not count.
    heartbeat_job("<job_duration>40</job_duration>\n");
    guest("heartbeat hb 0.4\nsleep 1000\n");
    run_job({"--at", "1", "suspend", "--at", "7", "resume"}, {}, SCALE, 60);
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_THAT(replay_text(), HasSubstr("\" pause\n")) << d;
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("The guest is hung"))) << d;
}

TEST_P(Hang, ALinkIsNoHeartbeat) {
    // The guest hangs; then a link named like its heartbeat file points to
    // a file that keeps changing: no heartbeat, the hang is found.
    heartbeat_job("<job_duration>100000</job_duration>\n");
    guest("heartbeat hb 0.4\nsleep 1.5\nhang\n");
    std::string target = root + "/elsewhere";
    int ticks = 0;
    run_job({}, {}, SCALE, 60, [&] {
        if (++ticks % 5) return;
        e2e::write_file(target, std::to_string(ticks) + "\n");
        if (e2e::read_file(slot + "/stderr.txt").find("Successfully started VM") == std::string::npos) return;
        if (ticks < 150) return;  // 3 s: the guest has hung
        std::string hb = slot + "/shared/hb";
        struct stat st;
        if (lstat(hb.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            unlink(hb.c_str());
            if (symlink(target.c_str(), hb.c_str()) != 0) ADD_FAILURE() << "symlink";
        }
    });
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit"), "86400\nVM guest hung, restarting later from the last checkpoint.\n") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr("The heartbeat file shared/hb is a link or not a regular file: it is no heartbeat.\n"))
        << d;
    EXPECT_THAT(stderr_txt(), HasSubstr("; the file is not a regular file.\n")) << d;
}

TEST_P(Hang, NoHeartbeatNoJudgement) {
    // Without the element a silent guest runs on; with it, a guest that
    // never beats in this run (its file left by an earlier one) is not judged.
    // No beat is awaited here, so time runs faster than the guests' above.
    const double no_beat_scale = 25;
    e2e::write_file(slot + "/shared/hb", "left by an earlier run\n");
    for (bool with_element : {false, true}) {
        if (with_element) {
            heartbeat_job("<job_duration>40</job_duration>\n", "5");
        } else {
            job_file("<enable_shared_directory/>\n<job_duration>40</job_duration>\n" + mode_flag());
        }
        guest("hang\n");
        run_job({}, {}, no_beat_scale, 60);
        std::string d = diagnostics();
        EXPECT_EQ(report.get("exit_status"), "0") << with_element << "\n" << d;
        EXPECT_THAT(stderr_txt(), Not(HasSubstr("The guest is hung"))) << d;
        EXPECT_THAT(replay_text(), Not(HasSubstr("screenshotpng"))) << d;
        unlink((slot + "/stderr.txt").c_str());
        unlink((slot + "/vbox_replay.txt").c_str());
        unlink((slot + "/vbox_ending.txt").c_str());
        unlink((slot + "/vbox_checkpoint.txt").c_str());
        unlink((slot + "/korva_finish_called").c_str());
    }
}

// The screen at the other failures: kept while the VM still runs, and the
// tool's refusal logged when it no longer does.
TEST_P(Hang, TheScreenAtAGuestFailure) {
    job_file(mode_flag());
    guest("log the guest's own words\nsleep 0.5\nguest_oom\nsleep 100\n");
    run_job({}, {}, 30);
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "205") << d;
    expect_screenshot(d);
    expect_in_order(screenshot_command(), "VBoxManage -q controlvm \"" + vm_name() + "\" poweroff\n", d);
}

TEST_P(Hang, TheScreenOfAGuruMeditationAndTheRefusalAfterACrash) {
    job_file(mode_flag());
    guest("log about to fail\nsleep 0.5\ncrash gurumeditation\n");
    run_job({}, {}, 30);
    std::string d = diagnostics();
    EXPECT_THAT(stderr_txt(), HasSubstr("VM Premature Shutdown Detected.")) << d;
    expect_screenshot(d);

    // A VM whose process is gone has no screen: the tool refuses and the
    // log says so; no file is left.
    unlink((slot + "/vbox_screenshot.png").c_str());
    unlink((slot + "/vbox_ending.txt").c_str());
    unlink((slot + "/vbox_replay.txt").c_str());
    unlink((slot + "/stderr.txt").c_str());
    guest("sleep 0.5\ncrash aborted\n");
    run_job({}, {}, 30);
    d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "194") << d;
    EXPECT_THAT(replay_text(), HasSubstr(screenshot_command())) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" No screenshot of the VM's screen: the management tool answered -1001: "
                                        "VBoxManage: error: Machine '" + vm_name() + "' is not currently running.\n"))
        << d;
    EXPECT_FALSE(e2e::exists(slot + "/vbox_screenshot.png")) << d;
    EXPECT_FALSE(e2e::exists(slot + "/vbox_screenshot.png.new")) << d;
}

TEST_P(Hang, TheScreenAtAFailedStartAndAPlantedLink) {
    // The VM dies during its start: the tool refuses the picture. A link
    // planted at the final name is replaced, not written through.
    std::string victim = root + "/victim";
    e2e::write_file(victim, "host file\n");
    ASSERT_EQ(symlink(victim.c_str(), (slot + "/vbox_screenshot.png").c_str()), 0);
    job_file(mode_flag());
    guest("sleep 100\n");
    faults("start_terminates 1\n");
    run_job({}, {}, 30);
    std::string d = diagnostics();
    EXPECT_THAT(stderr_txt(), HasSubstr("VM failed to start.")) << d;
    EXPECT_THAT(replay_text(), HasSubstr(screenshot_command())) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" No screenshot of the VM's screen: the management tool answered ")) << d;
    EXPECT_EQ(e2e::read_file(victim), "host file\n") << d;

    // A start that succeeds and a guest failure: the picture replaces the
    // link; the file it pointed to is untouched.
    unlink((slot + "/vbox_ending.txt").c_str());
    faults("");
    guest("log words\nsleep 0.5\nguest_oom\nsleep 100\n");
    run_job({}, {}, 30);
    d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "205") << d;
    struct stat st;
    ASSERT_EQ(lstat((slot + "/vbox_screenshot.png").c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << d;
    EXPECT_EQ(e2e::read_file(victim), "host file\n") << d;
}

TEST_P(Hang, TheScreenWhenTheVmDoesNotComeOnline) {
    // The VM stays "restoring" after its start: after 300 s the job is
    // retried later, with a picture taken before the power-off.
    job_file(mode_flag());
    guest("sleep 100\n");
    faults("start_stuck restoring\n");
    run_job({}, {}, 30, 60);
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit"), "86400\nVM Hypervisor failed to enter an online state in a timely fashion.\n")
        << d;
    expect_screenshot(d);
    expect_in_order(screenshot_command(), "VBoxManage -q controlvm \"" + vm_name() + "\" poweroff\n", d);
}

INSTANTIATE_TEST_SUITE_P(Modes, Hang, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "state_watch" : "state_poll"); });

}  // namespace
