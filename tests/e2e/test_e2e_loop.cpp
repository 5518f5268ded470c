// End to end: the supervision loop's slower duties and its failure exits:
// traffic measurement and report, the status report in the log, failed
// snapshots and pauses, and the floppy hand-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class JobLoop : public e2e::JobTest {};

TEST_F(JobLoop, TrafficIsMeasuredAfter600IterationsAndReported) {
    std::string prefs = root + "/prefs.xml";
    e2e::write_file(prefs, "<global_preferences>\n<daily_xfer_limit_mb>100</daily_xfer_limit_mb>\n"
                           "</global_preferences>\n");
    job_file("<enable_network>1</enable_network>\n");
    guest("traffic 5000 3000\nsleep 1000\n");
    // The measurement comes after 600 iterations, however long they take:
    // once both statistics queries show in the replay, a few iterations
    // more let the report reach the client, then the client goes away.
    int seen_at = -1, ticks = 0;
    auto tick = [&]() {
        ticks++;
        if (seen_at < 0) {
            if (e2e::count_of(replay_text(), " statistics --pattern ") >= 2) seen_at = ticks;
            return;
        }
        if (ticks == seen_at + 50) {
            std::string init = e2e::read_file(slot + "/init_data.xml");
            size_t p = init.find("<client_pid>");
            if (p != std::string::npos) kill(atoi(init.c_str() + p + 12), SIGKILL);
        }
    };
    run_job({"--prefs", prefs, "--client-pid", "decoy"}, {}, 100, 90, tick);
    std::string d = diagnostics();
    ASSERT_GE(seen_at, 0) << d;
    EXPECT_EQ(report.get("temporary_exit"), "86400\nKORVA client no longer exists.\n") << d;
    std::string with_bytes;
    int reports = 0;
    for (const std::string& st : report.all("status")) {
        if (st.find("<bytes_sent>") == std::string::npos) continue;
        with_bytes = st;
        reports++;
    }
    EXPECT_THAT(with_bytes, HasSubstr("<bytes_sent>3000.000000</bytes_sent>")) << d;
    EXPECT_THAT(with_bytes, HasSubstr("<bytes_received>5000.000000</bytes_received>")) << d;
    EXPECT_THAT(with_bytes, HasSubstr("<other_pid>")) << d;
    EXPECT_EQ(reports, 1) << d;  // reported once, not again every iteration
    // The traffic report carries the VM's CPU time, as every other report
    // does, not the elapsed time (600 s or more at the measurement): the
    // sleeping guest used next to nothing.
    double cpu = atof(e2e::Report::unescape(with_bytes.substr(with_bytes.find("<current_cpu_time>") + 18)).c_str());
    EXPECT_LT(cpu, 100) << with_bytes << "\n" << d;
}

// Where the job stands goes to the client from the first status message of
// a run (the one naming the VM's process), not 0 until the first loop
// iteration: the job's duration against the elapsed time of the earlier
// runs, or the guest's progress file as it last wrote it.
struct FirstReportCase {
    const char* name;
    const char* job;
    const char* progress;  // shared/progress.txt left by the earlier run
    double fraction;
    friend void PrintTo(const FirstReportCase& c, std::ostream* os) { *os << c.name; }
};

class FirstReport : public JobLoop, public ::testing::WithParamInterface<FirstReportCase> {};

TEST_P(FirstReport, CarriesTheProgressOfTheEarlierRuns) {
    const FirstReportCase& c = GetParam();
    e2e::write_file(slot + "/vbox_checkpoint.txt", "3000.000000 0.000000 0 0\n");
    if (c.progress) {
        ASSERT_EQ(mkdir((slot + "/shared").c_str(), 0755), 0);
        e2e::write_file(slot + "/shared/progress.txt", c.progress);
    }
    job_file(c.job);
    guest("sleep 1000\n");
    run_job({"--at", "0.5", "quit"});
    std::string d = diagnostics();
    ASSERT_EQ(report.get("temporary_exit"), "86400\n") << d;
    std::vector<std::string> statuses = report.all("status");
    ASSERT_FALSE(statuses.empty()) << d;
    const std::string& first = statuses.front();
    ASSERT_THAT(first, HasSubstr("<other_pid>")) << d;
    size_t p = first.find("<fraction_done>");
    ASSERT_NE(p, std::string::npos) << first;
    EXPECT_NEAR(atof(first.c_str() + p + 15), c.fraction, 1e-6) << first << "\n" << d;
}

INSTANTIATE_TEST_SUITE_P(
    Loop, FirstReport,
    ::testing::Values(FirstReportCase{"duration", "<job_duration>6000</job_duration>\n", nullptr, 0.5},
                      FirstReportCase{"progress_file",
                                      "<enable_shared_directory/>\n"
                                      "<fraction_done_filename>shared/progress.txt</fraction_done_filename>\n",
                                      "0.25\n0.375\n", 0.375}));

TEST_F(JobLoop, StatusReportEvery6000ElapsedSeconds) {
    std::string prefs = root + "/prefs.xml";
    e2e::write_file(prefs, "<global_preferences>\n<daily_xfer_limit_mb>100</daily_xfer_limit_mb>\n"
                           "</global_preferences>\n");
    // 6000 s already ran in an earlier process that never took a snapshot
    // (CPU time 0): the clock goes on, nothing is restored, and the first
    // running iteration writes the status report.
    e2e::write_file(slot + "/vbox_checkpoint.txt", "6000.000000 0.000000 0 0\n");
    job_file("<job_duration>6030</job_duration>\n<enable_network>1</enable_network>\n");
    guest("sleep 100\n");
    run_job({"--prefs", prefs});
    std::string d = diagnostics();
    std::string log = stderr_txt();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_THAT(replay_text(), Not(HasSubstr("restorecurrent"))) << d;
    EXPECT_EQ(e2e::count_of(log, " Status Report: Job Duration: '6030.000000'\n"), 1) << d;
    EXPECT_EQ(e2e::count_of(log, " Status Report: Elapsed Time: '6000.000000'\n"), 1) << d;
    EXPECT_EQ(e2e::count_of(log, " Status Report: CPU Time: '"), 1) << d;
    EXPECT_EQ(e2e::count_of(log, " Status Report: Network Bytes Sent (Total): '0.000000'\n"), 1) << d;
    EXPECT_EQ(e2e::count_of(log, " Status Report: Network Bytes Received (Total): '0.000000'\n"), 1) << d;
}

// A failure of the loop that makes the job retry later.
struct LoopFailureCase {
    const char* name;
    const char* faults;
    std::vector<std::string> events;
    const char* job;
    double scale;
    const char* log;
    friend void PrintTo(const LoopFailureCase& c, std::ostream* os) { *os << c.name; }
};

class LoopFailure : public JobLoop, public ::testing::WithParamInterface<LoopFailureCase> {};

TEST_P(LoopFailure, RetriedLaterWithTheVmPoweredOff) {
    const LoopFailureCase& c = GetParam();
    e2e::write_file(slot + "/vbox_checkpoint.txt", "2000.000000 0.000000 0 0\n");
    job_file(c.job);
    guest("sleep 1000\n");
    faults(c.faults);
    run_job(c.events, {}, c.scale);
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit"), "86400\nVM job unmanageable, restarting later.\n") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(c.log)) << d;
    std::string out;
    ASSERT_EQ(vbox({"showvminfo", vm_name(), "--machinereadable"}, &out), 0) << out;
    EXPECT_THAT(out, HasSubstr("VMState=\"poweroff\"")) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Loop, LoopFailure,
    ::testing::Values(
        // An earlier run of 2000 s without a snapshot: the first snapshot
        // is due as soon as the runtime allows one (30 s, 1 s here).
        LoopFailureCase{"snapshot", "fail * 0x80004005 snapshot take\n", {"--checkpoint-period", "30"}, "", 30,
                        " ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (-2147467259)\n"},
        LoopFailureCase{"pause", "fail * 0x80BB0007 controlvm pause\n", {"--at", "1.5", "suspend"}, "", 30,
                        " ERROR: VM task failed to pause, rescheduling task for a later time.\n"},
        LoopFailureCase{"resume", "fail * 0x80BB0007 controlvm resume\n",
                        {"--at", "1.5", "suspend", "--at", "2.5", "resume"}, "", 30,
                        " ERROR: VM task failed to resume, rescheduling task for a later time.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct FloppyCase {
    const char* name;
    const char* job;
    const char* expect;  // a line the guest echoes from its floppy
    friend void PrintTo(const FloppyCase& c, std::ostream* os) { *os << c.name; }
};

class FloppyHandoff : public JobLoop, public ::testing::WithParamInterface<FloppyCase> {};

TEST_P(FloppyHandoff, GuestReadsItsStartUpData) {
    const FloppyCase& c = GetParam();
    job_file(std::string("<enable_floppyio>1</enable_floppyio>\n") + c.job);
    // The guest stays a moment after its echo: what it logs is echoed while
    // it runs, and a power-off's teardown soon buries the log's last lines.
    guest("floppy_echo 20\nsleep 1\nshutdown\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(std::string(" Guest Log: floppy: ") + c.expect + "\n")) << d;
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("floppy: no data"))) << d;
    // The floppy image went with the VM.
    EXPECT_FALSE(e2e::exists(slot + "/vm_floppy_0.img")) << d;
}

INSTANTIATE_TEST_SUITE_P(Forms, FloppyHandoff,
                         ::testing::Values(FloppyCase{"init_data", "", "</app_init_data>"},
                                           FloppyCase{"cern", "<enable_cern_dataformat>1</enable_cern_dataformat>\n",
                                                      "KORVA_HOSTID=0"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
