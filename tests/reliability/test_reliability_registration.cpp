// The look whether the job's VM is registered, or whether its disk image is
// held, does not answer (the tool hangs past its limit, or cannot reach the
// hypervisor's service): the tool could not tell, so the start must not go
// on as if nothing were registered (creating a second VM beside one that
// exists); it ends for later, "VM environment needed to be cleaned up.".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "../e2e/e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct ProbeCase {
    const char* name;
    const char* faults;
    friend void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }
};

class ProbeCannotTell : public e2e::JobTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeCannotTell, StartEndsForLaterWithoutCreatingAVm) {
    const ProbeCase& c = GetParam();
    job_file("");
    guest("sleep 100\n");
    faults(c.faults);
    run_job({}, {}, 30, 90);
    std::string d = diagnostics();
    ASSERT_EQ(report.get("timed_out"), "0") << d;
    EXPECT_EQ(report.get("temporary_exit"), "86400\nVM environment needed to be cleaned up.\n") << d;
    EXPECT_THAT(replay_text(), Not(HasSubstr(" createvm "))) << d;
    EXPECT_THAT(replay_text(), Not(HasSubstr(" startvm "))) << d;
    std::string out;
    EXPECT_EQ(vbox({"list", "vms"}, &out), 0);
    EXPECT_EQ(out, "") << d;
}

INSTANTIATE_TEST_SUITE_P(
    Probes, ProbeCannotTell,
    ::testing::Values(
        // The registration check: 45 s limit (1.5 s here), then stopped.
        ProbeCase{"RegistrationCheckHangs", "hang 1 100 showvminfo\n"},
        // The service cannot be reached for the whole of the retries.
        ProbeCase{"RegistrationCheckServiceUnreachable", "fail * 0x80040154 showvminfo\n"},
        // Not registered, but whether another VM holds the image cannot be told.
        ProbeCase{"ImageCheckHangs", "hang 1 100 showhdinfo\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
