// End to end: what the client asks of a running job (suspend and resume,
// network suspension, preference changes), what the guest sends (trickle
// triggers), the notices about ports, and checkpoints across a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class JobControl : public e2e::JobTest {
protected:
    double number(const std::string& key, size_t run = 1) { return atof(report.get(key, run).c_str()); }
    // Position of a line in the replay that contains text; -1 if none.
    int replay_index(const std::string& text, int from = 0) {
        std::vector<std::string> lines = replay();
        for (size_t i = (size_t)from; i < lines.size(); i++) {
            if (lines[i].find(text) != std::string::npos) return (int)i;
        }
        return -1;
    }
};

TEST_F(JobControl, SuspendPausesAndStopsTheClocks) {
    // Scale 30: 1 s of real time is 30 s of job time. Running 1.5 s, then
    // suspended 3 s, running 1.5 s again, then quit.
    job_file("<job_duration>30000</job_duration>\n");
    guest("burn 100\n");
    run_job({"--at", "1.5", "suspend", "--at", "4.5", "resume", "--at", "6", "quit"});
    std::string d = diagnostics();
    std::string name = vm_name();
    int pause = replay_index("VBoxManage -q controlvm \"" + name + "\" pause");
    int resume = replay_index("VBoxManage -q controlvm \"" + name + "\" resume");
    ASSERT_GE(pause, 0) << d;
    EXPECT_GT(resume, pause) << d;
    EXPECT_EQ(report.get("temporary_exit"), "86400\n") << d;
    // The elapsed clock counted about 3 s of running (90 job seconds) and
    // nothing of the 3 s suspended (which would add 90 more).
    double elapsed = number("fraction_done") * 30000;
    EXPECT_GT(elapsed, 20) << d;
    EXPECT_LT(elapsed, 130) << d;
    // The guest burns CPU whenever it runs: paused, its CPU time stands still.
    double cpu = number("current_cpu_time");
    EXPECT_LT(cpu, 4.5) << d;
}

TEST_F(JobControl, QuitWhileSuspendedStillPowersOff) {
    job_file("");
    guest("sleep 100\n");
    run_job({"--at", "1.5", "suspend", "--at", "3", "quit"});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit"), "86400\n") << d;
    std::string name = vm_name();
    int pause = replay_index("controlvm \"" + name + "\" pause");
    ASSERT_GE(pause, 0) << d;
    EXPECT_GT(replay_index("controlvm \"" + name + "\" poweroff", pause), pause) << d;
}

TEST_F(JobControl, NetworkSuspensionUnplugsTheCable) {
    job_file("<enable_network>1</enable_network>\n");
    guest("sleep 100\n");
    run_job({"--at", "1.5", "network_suspend", "--at", "3", "network_resume", "--at", "4.5", "quit"});
    std::string d = diagnostics();
    std::string name = vm_name();
    int off = replay_index("VBoxManage -q controlvm \"" + name + "\" setlinkstate1 off");
    ASSERT_GE(off, 0) << d;
    EXPECT_GT(replay_index("VBoxManage -q controlvm \"" + name + "\" setlinkstate1 on", off), off) << d;
}

TEST_F(JobControl, PreferenceChangeAppliesNewThrottles) {
    std::string first = root + "/prefs1.xml", second = root + "/prefs2.xml";
    e2e::write_file(first, "<global_preferences>\n<cpu_usage_limit>50</cpu_usage_limit>\n</global_preferences>\n");
    e2e::write_file(second,
                    "<global_preferences>\n<cpu_usage_limit>25.5</cpu_usage_limit>\n"
                    "<max_bytes_sec_down>200000</max_bytes_sec_down>\n<max_bytes_sec_up>50000</max_bytes_sec_up>\n"
                    "</global_preferences>\n");
    job_file("<enable_network>1</enable_network>\n");
    guest("sleep 100\n");
    run_job({"--prefs", first, "--at", "2", "reread=" + second, "--at", "4", "quit"});
    std::string d = diagnostics();
    std::string name = vm_name();
    int cap50 = replay_index("VBoxManage -q controlvm \"" + name + "\" cpuexecutioncap 50 ");
    ASSERT_GE(cap50, 0) << d;
    int cap25 = replay_index("VBoxManage -q controlvm \"" + name + "\" cpuexecutioncap 25 ", cap50);
    EXPECT_GT(cap25, cap50) << d;
    EXPECT_GT(replay_index("VBoxManage -q bandwidthctl \"" + name + "\" set \"" + name + "_net\" --limit 48K ", cap50),
              cap50)
        << d;
    EXPECT_EQ(e2e::count_of(stderr_txt(), " Preference change detected\n"), 2) << d;
}

TEST_F(JobControl, TriggerFilesBecomeTrickleUps) {
    job_file("<enable_shared_directory>1</enable_shared_directory>\n"
             "<trickle_trigger_file>first_msg</trickle_trigger_file>\n"
             "<trickle_trigger_file>second_msg</trickle_trigger_file>\n");
    // Both at once: they still reach the client one after the other.
    guest("sleep 0.3\ntrickle first_msg <a>one</a>\ntrickle second_msg <b>two</b>\nsleep 2\nshutdown\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    std::vector<std::string> trickles = report.all("trickle");
    ASSERT_EQ(trickles.size(), 2u) << d;
    EXPECT_EQ(trickles[0], "<variety>first_msg</variety>\n<a>one</a>") << d;
    EXPECT_EQ(trickles[1], "<variety>second_msg</variety>\n<b>two</b>") << d;
    EXPECT_FALSE(e2e::exists(slot + "/shared/first_msg"));
    EXPECT_FALSE(e2e::exists(slot + "/shared/second_msg"));
}

TEST_F(JobControl, ElapsedTimeTrickles) {
    job_file("<job_duration>120</job_duration>\n");
    guest("sleep 100\n");
    run_job({}, {"--trickle", "40"});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    std::vector<std::string> trickles = report.all("trickle");
    ASSERT_GE(trickles.size(), 2u) << d;
    EXPECT_THAT(trickles[0], HasSubstr("<variety>cpu_time</variety>\n<cpu_time>")) << d;
}

TEST_F(JobControl, PortForwardingAndRemoteDesktopNotices) {
    job_file("<enable_network>1</enable_network>\n<pf_guest_port>80</pf_guest_port>\n"
             "<enable_remotedesktop>1</enable_remotedesktop>\n");
    guest("sleep 100\n");
    run_job({"--at", "2.5", "quit"});
    std::string d = diagnostics();
    unsigned pf = 0, rd = 0;
    double e = 0, c = 0;
    ASSERT_EQ(sscanf(e2e::read_file(slot + "/vbox_checkpoint.txt").c_str(), "%lf %lf %u %u", &e, &c, &pf, &rd), 4)
        << d;
    ASSERT_NE(pf, 0u) << d;
    ASSERT_NE(rd, 0u) << d;
    EXPECT_EQ(e2e::read_file(slot + "/vbox_port_forward.xml"),
              "<port_forwarding>\n  <rule>\n    <host_port>" + std::to_string(pf) +
                  "</host_port>\n    <guest_port>80</guest_port>\n  </rule>\n</port_forwarding>\n");
    EXPECT_EQ(e2e::read_file(slot + "/vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>" + std::to_string(rd) + "</host_port>\n</remote_desktop>\n");
    std::string graphics;
    for (const std::string& g : report.all("graphics")) graphics += g + "\n";
    EXPECT_THAT(graphics, HasSubstr("http://localhost:" + std::to_string(pf))) << d;
    EXPECT_THAT(graphics, HasSubstr("localhost:" + std::to_string(rd))) << d;
}

TEST_F(JobControl, CheckpointCarriesClocksAcrossARestart) {
    // First process: an earlier run of 2000 s left no snapshot (CPU time 0),
    // so the first snapshot is taken at once, whatever the random offset,
    // maybe before the guest has used any CPU; the second one, 60 s (2 s
    // here) later, deletes the first. A second after that delete shows in
    // the replay, the client asks the job to quit.
    e2e::write_file(slot + "/vbox_checkpoint.txt", "2000.000000 0.000000 0 0\n");
    job_file("<job_duration>100000</job_duration>\n<minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n");
    guest("burn 0.5\nsleep 1000\n");
    run_job({"--checkpoint-period", "10", "--events-after-text", "vbox_replay.txt", "\" delete \"", "--at", "1",
             "quit"});
    std::string d = diagnostics();
    ASSERT_EQ(report.get("temporary_exit"), "86400\n") << d;
    std::string name = vm_name();
    ASSERT_GE(replay_index("VBoxManage -q snapshot \"" + name + "\" take"), 0) << d;
    double e1 = 0, c1 = 0;
    int pf = -1, rd = -1;
    ASSERT_EQ(sscanf(e2e::read_file(slot + "/vbox_checkpoint.txt").c_str(), "%lf %lf %d %d", &e1, &c1, &pf, &rd), 4)
        << d;
    ASSERT_GE(e1, 2000) << d;
    ASSERT_GT(c1, 0) << d;
    size_t first_replay = replay().size();

    // Second process: it restores the snapshot, reports the CPU time of the
    // first one as its checkpoint CPU time, and its elapsed clock goes on
    // from the checkpoint: the first elapsed-time trickle comes at once
    // and carries at least the checkpointed time.
    job_file("<job_duration>" + std::to_string(e1 + 60) + "</job_duration>\n");
    run_job({"--checkpoint-period", "100000"}, {"--trickle", "1000"});
    d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_GE(replay_index("VBoxManage -q snapshot \"" + name + "\" restorecurrent ", (int)first_replay), 0) << d;
    EXPECT_NEAR(number("checkpoint_cpu_time"), c1, 0.01) << d;
    EXPECT_GE(number("current_cpu_time"), c1) << d;
    std::vector<std::string> trickles = report.all("trickle");
    ASSERT_FALSE(trickles.empty()) << d;
    double t = 0;
    ASSERT_EQ(sscanf(trickles[0].c_str(), "<variety>cpu_time</variety>\n<cpu_time>%lf", &t), 1) << trickles[0];
    EXPECT_GE(t, e1) << d;
    EXPECT_LT(t, e1 + 60) << d;
}

// A restarted job echoes only what its own VM writes: the earlier run's
// guest lines, still in the VM's log when the restart first reads it, are
// not shown again (a resume must not look like a reboot).
TEST_F(JobControl, RestartEchoesOnlyTheResumedGuestsLines) {
    // As above: the first snapshot at once, the second 2 s later, a quit 1 s
    // after that; the guest is then inside its sleep of 6 s.
    e2e::write_file(slot + "/vbox_checkpoint.txt", "2000.000000 0.000000 0 0\n");
    job_file("<job_duration>100000</job_duration>\n<minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n");
    guest("log booted\nburn 0.5\nsleep 6\nlog after the sleep\nsleep 1000\n");
    run_job({"--checkpoint-period", "10", "--events-after-text", "vbox_replay.txt", "\" delete \"", "--at", "1",
             "quit"});
    std::string d = diagnostics();
    ASSERT_EQ(report.get("temporary_exit"), "86400\n") << d;
    ASSERT_EQ(e2e::count_of(stderr_txt(), " Guest Log: booted\n"), 1) << d;
    size_t first_log = stderr_txt().size();
    double e1 = 0;
    ASSERT_EQ(sscanf(e2e::read_file(slot + "/vbox_checkpoint.txt").c_str(), "%lf", &e1), 1) << d;

    // Long enough (at 30 times real speed) for the rest of the guest's sleep.
    job_file("<job_duration>" + std::to_string(e1 + 300) + "</job_duration>\n");
    run_job({"--checkpoint-period", "100000"});
    d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    std::string second = stderr_txt().substr(first_log);
    size_t start = second.find(" Starting VM.\n");
    ASSERT_NE(start, std::string::npos) << d;
    EXPECT_THAT(second, HasSubstr(" Restore from previously saved snapshot.\n")) << d;
    EXPECT_THAT(second, Not(HasSubstr("Guest Log: booted"))) << d;
    // The resumed guest's own line still comes through, after the start.
    size_t after = second.find(" Guest Log: after the sleep\n");
    ASSERT_NE(after, std::string::npos) << d;
    EXPECT_GT(after, start) << d;
}

}  // namespace

namespace {

TEST_F(JobControl, QuitDuringASnapshotStillPowersOff) {
    // The checkpoint file says a long run went before without a snapshot,
    // so the first snapshot is due at the runtime's first checkpoint time
    // (30 s, 1 s here); the snapshot is made to take 3 s and the quit
    // arrives while it runs.
    e2e::write_file(slot + "/vbox_checkpoint.txt", "100000.000000 0.000000 0 0\n");
    job_file("");
    guest("sleep 1000\n");
    faults("hang 1 3 snapshot take\n");
    run_job({"--checkpoint-period", "30", "--at", "2.5", "quit"});
    std::string d = diagnostics();
    std::string name = vm_name();
    ASSERT_GE(replay_index("VBoxManage -q snapshot \"" + name + "\" take"), 0) << d;
    EXPECT_EQ(report.get("temporary_exit"), "86400\n") << d;
    std::string out;
    ASSERT_EQ(vbox({"showvminfo", name, "--machinereadable"}, &out), 0) << out;
    EXPECT_THAT(out, HasSubstr("VMState=\"poweroff\"")) << d;
}

}  // namespace
