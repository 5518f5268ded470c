// Attacks by a hostile or broken management tool: output without end,
// commands that never return, the tool vanishing mid-run. Run against the
// real wrapper, the client simulator and the VBoxManage simulator with its
// fault directives (flood, hang) or a tool directory that disappears.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <limits.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../e2e/e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The sanitizers keep freed memory in quarantine and add shadow memory, so
// resident size says nothing about the program's own use there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif
#else
constexpr bool kMeasuresMemory = true;
#endif

class ToolAttack : public e2e::JobTest {
protected:
    long peak_rss_kb = 0;

    // Peak resident size (VmHWM) of the wrapper, the process working in
    // the slot directory; called while the job runs.
    void sample_wrapper_memory() {
        DIR* d = opendir("/proc");
        if (!d) return;
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            std::string base = std::string("/proc/") + e->d_name;
            char cwd[PATH_MAX];
            ssize_t n = readlink((base + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
            if (n <= 0) continue;
            cwd[n] = 0;
            if (slot != cwd) continue;
            if (e2e::read_file(base + "/comm").rfind("larkspindle", 0) != 0) continue;
            std::string status = e2e::read_file(base + "/status");
            size_t p = status.find("VmHWM:");
            if (p != std::string::npos) peak_rss_kb = std::max(peak_rss_kb, atol(status.c_str() + p + 6));
        }
        closedir(d);
    }
    void run_measured(const std::vector<std::string>& client_args, double scale, double limit) {
        run_job(client_args, {}, scale, limit, [this] { sample_wrapper_memory(); });
    }
    long trace_size() const {
        struct stat st;
        return stat((slot + "/vbox_trace.txt").c_str(), &st) == 0 ? (long)st.st_size : 0;
    }
};

struct FloodCase {
    const char* name;
    const char* fault;
    double scale;
    const char* temporary_reason;  // nullptr: the job finishes with 0
    friend void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }
};

class ToolFlood : public ToolAttack, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(ToolFlood, MemoryStaysBoundedAndTheJobEndsDefined) {
    const FloodCase& c = GetParam();
    job_file("<job_duration>30</job_duration>\n");
    guest("sleep 100\n");
    faults(std::string(c.fault) + "\n");
    run_measured({}, c.scale, 60);
    std::string d = diagnostics();
    if (c.temporary_reason) {
        EXPECT_EQ(report.get("temporary_exit_present"), "1") << d;
        EXPECT_THAT(report.get("temporary_exit"), HasSubstr(c.temporary_reason)) << d;
    } else {
        EXPECT_EQ(report.get("exit_status"), "0") << d;
        EXPECT_EQ(report.get("finish_called"), "1") << d;
    }
    EXPECT_EQ(report.get("timed_out"), "0") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" bytes of its output were not kept.\n")) << d;
    EXPECT_LT(trace_size(), 2 * 1024 * 1024) << d;
    ASSERT_GT(peak_rss_kb, 0) << d;
    printf("wrapper's peak resident size: %ld KiB\n", peak_rss_kb);
    if (kMeasuresMemory) {
        EXPECT_LT(peak_rss_kb, 64 * 1024) << d;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ToolFlood,
    ::testing::Values(
        // 200 MiB before every answer of the first state queries: the state
        // line is still found in what is kept, and the job runs on.
        FloodCase{"StateQueries", "flood 6 200 showvminfo", 30, nullptr},
        // 200 MiB before the start's own answer.
        FloodCase{"Start", "flood 1 200 startvm", 30, nullptr},
        // A start that floods without end: stopped at its limit, retried later.
        FloodCase{"EndlessStart", "flood 1 100000000 startvm", 100,
                  "VM Hypervisor did not finish starting the VM in time."},
        // A state query that floods without end: stopped at its limit; the
        // registration check cannot tell, so the job is retried later.
        FloodCase{"EndlessStateQuery", "flood * 100000000 showvminfo", 30,
                  "VM environment needed to be cleaned up."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolAttack, ToolGoneMidRunEndsForLaterInBoundedTime) {
    // The tool is a link in a directory of its own, removed once the VM
    // runs; nothing else on the search path is called VBoxManage.
    tool_dir = root + "/tool";
    ASSERT_EQ(mkdir(tool_dir.c_str(), 0755), 0);
    std::string tool = tool_dir + "/VBoxManage";
    ASSERT_EQ(symlink((std::string(LARKSPINDLE_SIMBIN_DIR) + "/vbox/VBoxManage").c_str(), tool.c_str()), 0);
    job_file("<job_duration>100000</job_duration>\n");
    guest("sleep 1000\n");
    bool removed = false;
    run_job({}, {}, 30, 60, [&] {
        // Once the supervision loop runs (its first iteration logs this).
        if (!removed && stderr_txt().find(" Checkpoint Interval is now ") != std::string::npos) {
            unlink(tool.c_str());
            removed = true;
        }
    });
    std::string d = diagnostics();
    ASSERT_TRUE(removed) << d;
    EXPECT_EQ(report.get("timed_out"), "0") << d;
    EXPECT_EQ(report.get("temporary_exit_present"), "1") << d;
    EXPECT_THAT(report.get("temporary_exit"), HasSubstr("VM Hypervisor's management tool (VBoxManage) is unreachable."))
        << d;
    EXPECT_THAT(stderr_txt(), HasSubstr("the VM Hypervisor's management tool is unreachable.\n"));
}

// A long command that never returns, and what the client asks meanwhile.
struct HangCase {
    const char* name;
    const char* fault;
    const char* wait_for;       // log text after which the client acts
    const char* event;          // nullptr: the client asks nothing
    const char* log;            // how the runner stopped the command
    const char* exit_status;    // expected exit status
    const char* temporary_exit; // expected temporary-exit text ("" = none)
    friend void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }
};

class ToolHang : public ToolAttack, public ::testing::WithParamInterface<HangCase> {};

TEST_P(ToolHang, LongCommandsAreBoundedAndRequestsHeard) {
    const HangCase& c = GetParam();
    // At 100 times real speed the ten-minute limit is six real seconds, the
    // first snapshot comes within the same time (interval and offset).
    job_file("<job_duration>100000</job_duration>\n<minimum_checkpoint_interval>20</minimum_checkpoint_interval>\n");
    guest("sleep 1000\n");
    faults(std::string(c.fault) + "\n");
    std::vector<std::string> args = {"--checkpoint-period", "10", "--events-after-text", "stderr.txt", c.wait_for};
    if (c.event) {
        args.push_back("--at");
        args.push_back("0.3");
        args.push_back(c.event);
    }
    run_job(args, {}, 100, 60);
    std::string d = diagnostics();
    EXPECT_EQ(report.get("timed_out"), "0") << d;
    EXPECT_EQ(report.get("exit_status"), c.exit_status) << d;
    EXPECT_EQ(report.get("temporary_exit"), c.temporary_exit) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(c.log)) << d;
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, ToolHang,
    ::testing::Values(
        HangCase{"SnapshotWithQuit", "hang 1 1000 snapshot take", " Creating new snapshot for VM.", "quit",
                 " was stopped before it finished: the client asked to end the job.\n", "0", "86400\n"},
        HangCase{"SnapshotAlone", "hang 1 1000 snapshot take", " Creating new snapshot for VM.", nullptr,
                 " did not finish within 600 seconds and was stopped.\n", "0",
                 "86400\nVM job unmanageable, restarting later.\n"},
        HangCase{"StartWithAbort", "hang 1 1000 startvm", " Starting VM.", "abort",
                 " was stopped before it finished: the client asked to end the job.\n", "194", ""},
        HangCase{"StartAlone", "hang 1 1000 startvm", " Starting VM.", nullptr,
                 " did not finish within 600 seconds and was stopped.\n", "0",
                 "86400\nVM Hypervisor did not finish starting the VM in time.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
