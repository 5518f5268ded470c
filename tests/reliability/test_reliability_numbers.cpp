// Numbers from outside stay numbers: nan, infinities and values far out of
// range in the job description and in the init data are rejected where
// they are read, logged, and the defaults kept. Once through the readers,
// once end to end (no "nan" may reach the client, no conversion may be
// undefined: the sanitizer build aborts on one).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "../e2e/e2e_job.h"
#include "app_init_data.h"
#include "data_xml.h"
#include "korva_runtime.h"
#include "job/job_file.h"
#include "vm/vm.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char* const kHostile[] = {"nan", "-nan", "inf", "-inf", "1e308", "-1e308", "-5", "1e10"};

class HostileNumber : public ::testing::TestWithParam<const char*> {
protected:
    DataTempDir dir;
};

TEST_P(HostileNumber, InitDataCheckpointPeriodKeepsTheDefault) {
    std::string doc = std::string("<app_init_data>\n<checkpoint_period>") + GetParam() +
                      "</checkpoint_period>\n</app_init_data>\n";
    ASSERT_TRUE(dir.write_file("init_data.xml", doc));
    FILE* f = fopen(dir.file("init_data.xml").c_str(), "r");
    ASSERT_NE(f, nullptr);
    APP_INIT_DATA ai;
    testing::internal::CaptureStderr();
    int rc = parse_init_data_file(f, ai);
    std::string log = testing::internal::GetCapturedStderr();
    fclose(f);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ai.checkpoint_period, 0);
    EXPECT_THAT(log, HasSubstr("parse_init_data_file: ignoring checkpoint_period: not a number of seconds"));
    // The runtime turns the period into whole seconds.
    APP_INIT_DATA saved = aid;
    aid = ai;
    EXPECT_EQ(korva_rt::checkpoint_period_seconds(), korva_rt::DEFAULT_CHECKPOINT_PERIOD);
    aid = saved;
}

TEST_P(HostileNumber, JobFileDurationsKeepTheirDefaults) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ASSERT_TRUE(dir.write_file("vbox_job.xml", std::string("<vbox_job>\n<job_duration>") + GetParam() +
                                                   "</job_duration>\n<minimum_checkpoint_interval>" + GetParam() +
                                                   "</minimum_checkpoint_interval>\n</vbox_job>\n"));
    VBOX_VM vm;
    testing::internal::CaptureStderr();
    int rc = parse_job_file(vm);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(vm.job_duration, 0);
    EXPECT_EQ(vm.minimum_checkpoint_interval, 600);
    EXPECT_THAT(log, HasSubstr(std::string(" parse_job_file(): ignoring job_duration: ") + GetParam() +
                               " is not a number of seconds from 0 to 1000000000; the default is kept\n"));
    EXPECT_THAT(log, HasSubstr(std::string(" parse_job_file(): ignoring minimum_checkpoint_interval: ") + GetParam() +
                               " is not a number of seconds"));
}

INSTANTIATE_TEST_SUITE_P(Values, HostileNumber, ::testing::ValuesIn(kHostile), [](const auto& info) {
    std::string n;
    for (const char* p = info.param; *p; p++) n += isalnum((unsigned char)*p) ? *p : '_';
    return n;
});

TEST(NumberReaders, ValuesInRangeAreTaken) {
    DataTempDir dir;
    ASSERT_TRUE(dir.write_file("init_data.xml", "<app_init_data>\n<checkpoint_period>600.5</checkpoint_period>\n"
                                                "</app_init_data>\n"));
    FILE* f = fopen(dir.file("init_data.xml").c_str(), "r");
    ASSERT_NE(f, nullptr);
    APP_INIT_DATA ai;
    EXPECT_EQ(parse_init_data_file(f, ai), 0);
    fclose(f);
    EXPECT_EQ(ai.checkpoint_period, 600.5);
}

// End to end: both files hostile at once; the job runs to its guest's end.
class HostileNumbersJob : public e2e::JobTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HostileNumbersJob, JobRunsWithTheDefaultsAndReportsNumbers) {
    job_file(std::string("<job_duration>") + GetParam() + "</job_duration>\n");
    guest("sleep 1\nshutdown\n");
    run_job({"--checkpoint-period", GetParam()});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" parse_job_file(): ignoring job_duration")) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr("parse_init_data_file: ignoring checkpoint_period")) << d;
    for (const std::string& st : report.all("status")) {
        EXPECT_THAT(st, Not(HasSubstr("nan"))) << d;
        EXPECT_THAT(st, Not(HasSubstr("inf"))) << d;
    }
}

// What the client simulator can write into its init data ("%f"): the
// longest values do not fit the reader's buffer and are skipped anyway.
INSTANTIATE_TEST_SUITE_P(Values, HostileNumbersJob, ::testing::Values("nan", "inf", "-1e10", "1e10"),
                         [](const auto& info) {
                             std::string n;
                             for (const char* p = info.param; *p; p++) n += isalnum((unsigned char)*p) ? *p : '_';
                             return n;
                         });

}  // namespace
