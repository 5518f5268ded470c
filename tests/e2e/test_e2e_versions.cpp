// End to end against every VirtualBox version we support: the simulator
// plays each one (`VBoxManage __sim version`), and the same jobs run
// against all: the happy path, a failed start, a checkpoint restored by a
// later run. One more job runs with the tool answering in German.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The last release of each line still in use (5.2, 6.0 and 6.1 ended with
// these); for 7.0 and 7.1 a release of the second half of 2024; for 7.2 the
// first release with the remote-desktop server in the base package.
struct Played {
    const char* name;
    const char* version;  // as `__sim version` takes it
    const char* text;     // as --version prints it
    friend void PrintTo(const Played& p, std::ostream* os) { *os << p.text; }
};
const Played kVersions[] = {
    {"v5_2", "5.2.44", "5.2.44r139111"}, {"v6_0", "6.0.24", "6.0.24r139119"}, {"v6_1", "6.1.50", "6.1.50r161033"},
    {"v7_0", "7.0.20", "7.0.20r163906"}, {"v7_1", "7.1.4", "7.1.4r165100"},   {"v7_2", "7.2.6", "7.2.6r172322"},
};

class JobOnVersion : public e2e::JobTest {
protected:
    void play(const std::string& version) {
        std::string out;
        ASSERT_EQ(vbox({"__sim", "version", version}, &out), 0) << out;
    }
    double number(const std::string& key, size_t run = 1) { return atof(report.get(key, run).c_str()); }
    bool replay_has(const std::string& text, size_t from_line = 0) {
        std::vector<std::string> lines = replay();
        for (size_t i = from_line; i < lines.size(); i++) {
            if (lines[i].find(text) != std::string::npos) return true;
        }
        return false;
    }
    void expect_vm_removed(const std::string& name) {
        std::string out;
        EXPECT_NE(vbox({"showvminfo", name, "--machinereadable"}, &out), 0) << out;
        EXPECT_FALSE(e2e::exists(slot + "/vm_image.vdi"));
        EXPECT_THAT(replay_text(), HasSubstr("VBoxManage -q unregistervm \"" + name + "\" --delete \n"));
    }
};

class EveryVersion : public JobOnVersion, public ::testing::WithParamInterface<Played> {
protected:
    void SetUp() override {
        JobOnVersion::SetUp();
        play(GetParam().version);
    }
};

TEST_P(EveryVersion, JobRunsToItsEnd) {
    job_file("<job_duration>20</job_duration>\n<enable_network>1</enable_network>\n<pf_guest_port>80</pf_guest_port>\n"
             "<enable_remotedesktop>1</enable_remotedesktop>\n");
    guest("burn 0.5\n");
    run_job({}, {}, 10);
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_DOUBLE_EQ(number("fraction_done"), 1.0) << d;
    EXPECT_GT(number("current_cpu_time"), 0.2) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" Detected: VirtualBox " + std::string(GetParam().text) + "\n")) << d;
    // The remote desktop's port went to the client: every version here has
    // a server (the pack's, or from 7.2.6 the base package's).
    unsigned rd = 0;
    double e = 0, c = 0;
    unsigned pf = 0;
    ASSERT_EQ(sscanf(e2e::read_file(slot + "/vbox_checkpoint.txt").c_str(), "%lf %lf %u %u", &e, &c, &pf, &rd), 4)
        << d;
    EXPECT_NE(rd, 0u) << d;
    EXPECT_EQ(e2e::read_file(slot + "/vbox_remote_desktop.xml"),
              "<remote_desktop>\n  <host_port>" + std::to_string(rd) + "</host_port>\n</remote_desktop>\n")
        << d;
    expect_vm_removed(vm_name());
}

TEST_P(EveryVersion, VmDyingAtStartFailsTheJobWithTheResultCode) {
    // startvm: "... has terminated unexpectedly during startup with exit
    // code 1 (0x1)" (5.1 and later), then the Details line with the real
    // result code, NS_ERROR_FAILURE (0x80004005): the job fails with it,
    // as with any other start failure of that code.
    job_file("");
    guest("sleep 100\n");
    faults("start_terminates\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("temporary_exit_present"), "0") << d;
    EXPECT_EQ(report.get("exit_status"), "5" /* 0x80004005 */) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr("has terminated unexpectedly during startup with exit code 1 (0x1)")) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr("    VM Execution Log:\n")) << d;
    expect_vm_removed(vm_name());
}

TEST_P(EveryVersion, CheckpointIsRestoredByTheNextRun) {
    // First run: it has run 2000 s before without a snapshot, so it takes
    // one at once; once the snapshot's follower deletes the first one the
    // client asks it to quit. Second run: it restores the snapshot and
    // finishes, counting the checkpointed CPU time once.
    e2e::write_file(slot + "/vbox_checkpoint.txt", "2000.000000 0.000000 0 0\n");
    job_file("<job_duration>100000</job_duration>\n<minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n");
    guest("burn 0.5\nsleep 1000\n");
    run_job({"--checkpoint-period", "10", "--events-after-text", "vbox_replay.txt", "\" delete \"", "--at", "1",
             "quit"});
    std::string d = diagnostics();
    ASSERT_EQ(report.get("temporary_exit"), "86400\n") << d;
    std::string name = vm_name();
    ASSERT_TRUE(replay_has("VBoxManage -q snapshot \"" + name + "\" take")) << d;
    double e1 = 0, c1 = 0;
    int pf = -1, rd = -1;
    ASSERT_EQ(sscanf(e2e::read_file(slot + "/vbox_checkpoint.txt").c_str(), "%lf %lf %d %d", &e1, &c1, &pf, &rd), 4)
        << d;
    ASSERT_GT(c1, 0) << d;
    size_t first_run = replay().size();

    job_file("<job_duration>" + std::to_string(e1 + 30) + "</job_duration>\n");
    run_job({"--checkpoint-period", "100000"});
    d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_TRUE(replay_has("VBoxManage -q snapshot \"" + name + "\" restorecurrent ", first_run)) << d;
    EXPECT_NEAR(number("checkpoint_cpu_time"), c1, 0.01) << d;
    EXPECT_GE(number("current_cpu_time"), c1) << d;
    EXPECT_LT(number("current_cpu_time"), 2 * c1 + 0.5) << "counted once\n" << d;
    expect_vm_removed(name);
}

INSTANTIATE_TEST_SUITE_P(Supported, EveryVersion, ::testing::ValuesIn(kVersions),
                         [](const auto& info) { return std::string(info.param.name); });

// Remote desktop goes to the client only when the VM's server listens:
// up to 7.2.5 it comes with the extension pack, from 7.2.6 with the base
// package, and a 7.2.6 VM may still have none (a pack without module).
struct RemoteDesktopCase {
    const char* name;
    const char* version;
    const char* faults;
    bool offered;
    friend void PrintTo(const RemoteDesktopCase& c, std::ostream* os) { *os << c.name; }
};

class RemoteDesktop : public JobOnVersion, public ::testing::WithParamInterface<RemoteDesktopCase> {};

TEST_P(RemoteDesktop, OfferedOnlyWhenTheServerListens) {
    const RemoteDesktopCase& c = GetParam();
    play(c.version);
    faults(c.faults);
    job_file("<enable_remotedesktop>1</enable_remotedesktop>\n");
    guest("sleep 100\n");
    run_job({"--at", "2.5", "quit"});
    std::string d = diagnostics();
    ASSERT_EQ(report.get("temporary_exit"), "86400\n") << d;
    unsigned pf = 0, rd = 0;
    double e = 0, cpu = 0;
    ASSERT_EQ(sscanf(e2e::read_file(slot + "/vbox_checkpoint.txt").c_str(), "%lf %lf %u %u", &e, &cpu, &pf, &rd), 4)
        << d;
    EXPECT_EQ(e2e::exists(slot + "/vbox_remote_desktop.xml"), c.offered) << d;
    EXPECT_EQ(rd != 0, c.offered) << d;
    std::string graphics;
    for (const std::string& g : report.all("graphics")) graphics += g + "\n";
    EXPECT_EQ(graphics.find("localhost:") != std::string::npos, c.offered) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RemoteDesktop,
    ::testing::Values(RemoteDesktopCase{"pack_7_2_4", "7.2.4", "", true},
                      RemoteDesktopCase{"no_pack_7_2_4", "7.2.4", "extpack none\n", false},
                      RemoteDesktopCase{"no_pack_7_2_6", "7.2.6", "extpack none\n", true},
                      RemoteDesktopCase{"no_server_7_2_6", "7.2.6", "vrde unavailable\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobOnVersion, JobWithTheToolAnsweringInGerman) {
    // The user chose German for VirtualBox; the wrapper's C locale does not
    // change that. A whole job with a checkpoint on the way.
    play("7.2.6");
    std::string out;
    ASSERT_EQ(vbox({"setproperty", "language", "de"}, &out), 0) << out;
    e2e::write_file(slot + "/vbox_checkpoint.txt", "2000.000000 0.000000 0 0\n");
    job_file("<job_duration>2030</job_duration>\n<minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n"
             "<enable_remotedesktop>1</enable_remotedesktop>\n");
    guest("burn 0.5\nsleep 1000\n");
    run_job({"--checkpoint-period", "10"}, {}, 10);
    std::string d = diagnostics();
    ASSERT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_DOUBLE_EQ(number("fraction_done"), 1.0) << d;
    std::string name = vm_name();
    EXPECT_TRUE(replay_has("VBoxManage -q snapshot \"" + name + "\" take")) << d;
    EXPECT_TRUE(e2e::exists(slot + "/vbox_remote_desktop.xml")) << d;
    // It did answer in German.
    EXPECT_THAT(e2e::read_file(slot + "/vbox_trace.txt"), HasSubstr("Prozessoranzahl:")) << d;
    expect_vm_removed(name);
}

}  // namespace
