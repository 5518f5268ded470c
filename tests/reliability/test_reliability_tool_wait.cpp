// A management tool that closes its output and keeps running (as a hung
// one may, for up to its limit of 45 or 600 s): the wrapper waits for its
// end asleep, not looking every millisecond. The tool's own time does not
// count; the wrapper's is measured with getrusage. bench/bench_tool_wait
// prints the same figures.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>

#include "platform.h"
#include "sys_support.h"
#include "util.h"
#include "vm/command.h"
#include "vm/judge.h"
#include "vm/runner.h"

namespace {

double own_cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

struct WaitCase {
    const char* name;
    const char* script;     // the stand-in tool
    unsigned int limit;     // the command's limit, seconds
    double scale;           // time runs this many times faster
    bool timed_out;
    friend void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
};

class ToolWait : public ::testing::TestWithParam<WaitCase> {
protected:
    sys_test::TempDir dir;
    void TearDown() override { vbm_set_tool_name(nullptr); }
};

TEST_P(ToolWait, WaitsAsleepAndEndsWithTheToolOrItsLimit) {
    const WaitCase& c = GetParam();
    std::string tool = dir.path() + "/tool";
    {
        std::ofstream f(tool);
        f << "#!/bin/sh\n" << c.script;
    }
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    vbm_set_tool_name(tool.c_str());
    VBOX_COMMAND cmd = VBOX_COMMAND("wait").quiet().no_retry().timeout(c.limit).no_trace();
    cmd.words("list vms");
    std::string output;
    VBOX_TOOL_END end;
    sys_test::ScopedTimeScale scale(c.scale);
    double cpu0 = own_cpu_seconds(), t0 = platform_monotonic_seconds();
    vbm_popen_raw(cmd, output, c.limit, &end);
    double waited = platform_monotonic_seconds() - t0, cpu = own_cpu_seconds() - cpu0;
    fprintf(stderr, "[ figures  ] %s: %.3f s waited, %.2f ms of the wrapper's CPU per second\n", c.name, waited,
            1000 * cpu / waited);
    EXPECT_EQ(end.timed_out, c.timed_out);
    // Over 1.5 s, at one look every millisecond: about 20 ms of CPU.
    EXPECT_LT(1000 * cpu / waited, 4.0);
    // The end (or the limit) is seen at once, not at the next of slowly
    // growing looks.
    EXPECT_GE(waited, 1.5 - 0.01);
    EXPECT_LT(waited, 2.5);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolWait,
    ::testing::Values(WaitCase{"ClosesOutputAndEnds", "exec >/dev/null 2>&1\nsleep 1.5\n", 45, 1, false},
                      // Its limit of 45 s is 1.5 s of real time at 30 times speed.
                      WaitCase{"ClosesOutputAndHangs", "exec >/dev/null 2>&1\nsleep 30\n", 45, 30, true},
                      WaitCase{"SilentAndEnds", "sleep 1.5\n", 45, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
