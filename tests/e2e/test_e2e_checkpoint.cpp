// End to end: the random offset of the checkpoint interval postpones the
// first snapshot of a run, and only the first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e_job.h"

namespace {

class JobCheckpoint : public e2e::JobTest {};

TEST_F(JobCheckpoint, FirstSnapshotWaitsForTheOffsetThenFollowsTheInterval) {
    // The runtime allows a checkpoint every 10 s and the job wants one
    // every 20 s; at 100 times real speed, 11 s of real time are 1100 s of
    // job time, more than the largest offset (599 s) and the interval.
    job_file("<job_duration>100000</job_duration>\n<minimum_checkpoint_interval>20</minimum_checkpoint_interval>\n");
    guest("sleep 1000\n");
    run_job({"--checkpoint-period", "10", "--at", "11", "quit"}, {}, 100);
    std::string d = diagnostics();
    ASSERT_EQ(report.get("temporary_exit"), "86400\n") << d;
    std::string log = stderr_txt();
    int offset = -1;
    size_t p = log.find(" Feature: Checkpoint interval offset (");
    ASSERT_NE(p, std::string::npos) << d;
    ASSERT_EQ(sscanf(log.c_str() + p, " Feature: Checkpoint interval offset (%d seconds)", &offset), 1) << d;
    ASSERT_GE(offset, 0);
    ASSERT_LT(offset, 600);

    // Each status message carries the elapsed time of the last snapshot as
    // its checkpoint time: the distinct values are the snapshots in order.
    std::vector<double> snapshots;
    for (const std::string& st : report.all("status")) {
        size_t q = st.find("<checkpoint_cpu_time>");
        if (q == std::string::npos) continue;
        double t = atof(st.c_str() + q + strlen("<checkpoint_cpu_time>"));
        if (t > 0 && (snapshots.empty() || t != snapshots.back())) snapshots.push_back(t);
    }
    ASSERT_GE(snapshots.size(), 2u) << d;
    // The first waits for the interval plus the offset; slack allows for
    // the runtime's 10 s period and slow iterations at this speed.
    EXPECT_GE(snapshots[0], offset + 20.0) << d;
    EXPECT_LT(snapshots[0], offset + 20.0 + 300) << d;
    // The later ones follow the interval alone.
    for (size_t i = 1; i < snapshots.size(); i++) {
        // The status messages carry seven significant digits (1.077522e+03):
        // a difference of 20 s may read a thousandth less.
        EXPECT_GE(snapshots[i] - snapshots[i - 1], 20.0 - 0.002) << i << "\n" << d;
        EXPECT_LT(snapshots[i] - snapshots[i - 1], 300.0) << i << "\n" << d;
    }
}

// The client simulator's `checkpoint` event: a snapshot at once, whatever
// the job's interval and offset, which the next run restores.
TEST_F(JobCheckpoint, ClientRequestTakesASnapshotNowAndTheRestartRestoresIt) {
    job_file("<job_duration>100000</job_duration>\n<minimum_checkpoint_interval>100000</minimum_checkpoint_interval>\n");
    guest("burn 0.5\nsleep 1000\n");
    // After the tenth iteration, which counts the CPU time the guest burnt
    // (a checkpoint records it; one of 0 is not restored): time runs twice
    // as fast, the tenth job second 5 s after the VM's start (time enough
    // for a guest of lowered priority on a loaded machine to be seen using
    // the processor), the request 2 s later.
    const double scale = 2;
    run_job({"--at", "7", "checkpoint", "--at", "10", "quit"}, {}, scale);
    std::string d = diagnostics();
    ASSERT_EQ(report.get("temporary_exit"), "86400\n") << d;
    EXPECT_EQ(e2e::count_of(stderr_txt(), " Checkpoint requested by the client.\n"), 1) << d;
    EXPECT_EQ(e2e::count_of(replay_text(), "\" take "), 1) << d;
    double elapsed = 0, cpu = 0;
    ASSERT_EQ(sscanf(e2e::read_file(slot + "/vbox_checkpoint.txt").c_str(), "%lf %lf", &elapsed, &cpu), 2) << d;
    EXPECT_GT(cpu, 0) << d;
    EXPECT_LT(elapsed, 30 * scale) << d;  // long before the interval of 100000 s

    job_file("<job_duration>" + std::to_string(elapsed + 1) + "</job_duration>\n");
    run_job({}, {}, scale);
    d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_THAT(stderr_txt(), ::testing::HasSubstr(" Restore completed.\n")) << d;
}

// A directory where the checkpoint's clocks are kept: each restart would
// begin from older clocks (here none), so a job quit more often than it
// runs its duration would be restarted without end. It ends at the start,
// when the record is first written, a final failure with the VM removed.
TEST_F(JobCheckpoint, ACheckpointThatCannotBeRecordedEndsTheJob) {
    ASSERT_EQ(mkdir((slot + "/vbox_checkpoint.txt").c_str(), 0755), 0);
    job_file("<job_duration>100000</job_duration>\n");
    guest("sleep 1000\n");
    run_job({"--restart", "3", "--at", "2", "quit", "--at", "5", "quit", "--at", "8", "quit"}, {}, 1, 20);
    std::string d = diagnostics();
    ASSERT_EQ(report.run_count(), 1u) << d;
    EXPECT_EQ(report.get("exit_status"), "153") << d;
    EXPECT_EQ(report.get("temporary_exit_present"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "0") << d;
    std::string log = stderr_txt();
    EXPECT_THAT(log, ::testing::HasSubstr(" can't write slot record vbox_checkpoint.txt: ")) << d;
    EXPECT_THAT(log, ::testing::HasSubstr(" ERROR: The checkpoint cannot be recorded (vbox_checkpoint.txt cannot be "
                                          "written): restarted, the job would start again from older clocks "
                                          "without end, so it ends.\n"))
        << d;
    EXPECT_THAT(log, ::testing::HasSubstr(" called korva_finish(-103)")) << d;
    EXPECT_THAT(replay_text(), ::testing::HasSubstr("unregistervm \"" + vm_name() + "\" --delete")) << d;
}

}  // namespace
