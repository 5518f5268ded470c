// A client that dies while a long management command runs (a snapshot, the
// start, the restore of a snapshot, the snapshot clean-up after a
// checkpoint): its process ends or its heartbeats stop. The job must notice
// it as at any other time, stop the command, power the VM off and end for
// later with the reason in the temporary-exit file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "../e2e/e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct DeathCase {
    const char* name;
    const char* checkpoint;  // vbox_checkpoint.txt before the run
    const char* fault;       // the long command: 8 s of real time (240 s of job time)
    const char* begins;      // the log line that shows it has begun
    std::vector<std::string> death;
    const char* reason;
    friend void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }
};

// The client's process ends (the stand-in client the simulator starts).
const std::vector<std::string> kProcessEnds = {"--client-pid", "decoy", "--at", "0.5", "client_exit"};
// Its heartbeats stop (no process id to look at).
const std::vector<std::string> kHeartbeatStops = {"--client-pid", "0", "--at", "0.5", "heartbeat_stop"};

class ClientDiesDuringACommand : public e2e::JobTest, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(ClientDiesDuringACommand, JobEndsForLaterWithTheVmOffAndTheReason) {
    const DeathCase& c = GetParam();
    // An earlier run of 2000 s: a checkpoint is due at once; with CPU time
    // in it, the start restores the snapshot first.
    e2e::write_file(slot + "/vbox_checkpoint.txt", c.checkpoint);
    job_file("<job_duration>100000</job_duration>\n<minimum_checkpoint_interval>20</minimum_checkpoint_interval>\n");
    guest("sleep 1000\n");
    faults(c.fault);
    std::vector<std::string> client = {"--checkpoint-period", "10", "--events-after-text", "stderr.txt", c.begins};
    client.insert(client.end(), c.death.begin(), c.death.end());
    run_job(client);
    std::string d = diagnostics();
    ASSERT_EQ(report.get("timed_out"), "0") << d;
    EXPECT_EQ(report.get("temporary_exit"), std::string("86400\n") + c.reason + "\n") << d;
    // Noticed while the command ran, not after its 8 s.
    EXPECT_THAT(stderr_txt(), HasSubstr(" was stopped before it finished: the client asked to end the job.\n")) << d;
    std::string out;
    ASSERT_EQ(vbox({"showvminfo", vm_name(), "--machinereadable"}, &out), 0) << out;
    EXPECT_THAT(out, Not(HasSubstr("VMState=\"running\""))) << d;
    EXPECT_THAT(out, Not(HasSubstr("VMState=\"paused\""))) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Deaths, ClientDiesDuringACommand,
    ::testing::Values(
        DeathCase{"Snapshot", "2000.000000 0.000000 0 0\n", "hang 1 8 snapshot take\n",
                  " Creating new snapshot for VM.", kProcessEnds, "KORVA client no longer exists."},
        DeathCase{"SnapshotNoHeartbeat", "2000.000000 0.000000 0 0\n", "hang 1 8 snapshot take\n",
                  " Creating new snapshot for VM.", kHeartbeatStops, "No heartbeat from KORVA client for 30 seconds."},
        DeathCase{"SnapshotCleanUp", "2000.000000 0.000000 0 0\n", "hang 1 8 snapshot list\n",
                  " Creating new snapshot for VM.", kProcessEnds, "KORVA client no longer exists."},
        DeathCase{"Start", "2000.000000 0.000000 0 0\n", "hang 1 8 startvm\n", " Starting VM.", kProcessEnds,
                  "KORVA client no longer exists."},
        DeathCase{"Restore", "2000.000000 5.000000 0 0\n", "hang 1 8 snapshot restorecurrent\n",
                  " Restore from previously saved snapshot.", kProcessEnds, "KORVA client no longer exists."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
