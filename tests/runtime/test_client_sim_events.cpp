// The client simulator's event clock: with --events-after-other-pid, event
// times count from the job's first status report that names another process
// (a wrapper reporting the VM it started), with --events-after-file from the
// first sight of a slot file, with --events-after-text from the first sight
// of a text in one, so that tests time their requests from such a
// moment however long the job took to get there. An event given with
// --when or --when-match runs at such a moment itself, and --time-scale
// gives event times in the job's faster time.
#include "runtime_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace runtime_test;

namespace {

bool logged(const std::string& slot, const std::string& line) {
    for (const std::string& l : app_log(slot)) {
        if (l == line) return true;
    }
    return false;
}

TEST(ClientSimEvents, CountFromTheFirstReportOfAnotherProcess) {
    struct Case {
        const char* name;
        std::vector<std::string> app;
        int exit_status;
        bool reported;
    } cases[] = {
        // The quit is due 0.5 s after the report, not 0.5 s after the start
        // (when the job is still in its first work step).
        {"report", {"work", "1.5", "report_aux", "0", "0", "0", "4242", "0", "0", "work", "5", "finish", "5"}, 0, true},
        // No such report: the events never come.
        {"no report", {"work", "2", "finish", "5"}, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        std::string slot = d.file("slot");
        SimReport r = run_sim(slot, {"--events-after-other-pid", "--at", "0.5", "quit"}, c.app);
        ASSERT_TRUE(r.complete);
        ASSERT_EQ(r.runs.size(), 1u);
        EXPECT_EQ(r.runs[0].get_int("exit_status"), c.exit_status);
        EXPECT_EQ(logged(slot, "report_aux 0"), c.reported);
        EXPECT_EQ(logged(slot, "finish 5"), !c.reported);
    }
}

TEST(ClientSimEvents, CountFromTheFirstSightOfAFile) {
    // The first run leaves its marker file after 2 s and exits to be
    // started again; the quit, 1 s after the marker, reaches the second run.
    TempDir d;
    std::string slot = d.file("slot");
    SimReport r = run_sim(slot,
                          {"--restart", "1", "--restart-delay", "0.2", "--events-after-file", "testapp.first_run",
                           "--at", "1", "quit"},
                          {"work", "2", "temp_exit_once", "1", "again", "work", "5", "finish", "5"});
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.runs[0].get_int("temporary_exit_present"), 1);
    EXPECT_EQ(r.runs[1].get_int("exit_status"), 0);
    EXPECT_FALSE(logged(slot, "finish 5"));
}

TEST(ClientSimEvents, CountFromTheFirstSightOfATextInAFile) {
    // The job's log shows "second_run" only in the second run, after its
    // first work step; the quit, 0.5 s after that, reaches its last one.
    TempDir d;
    std::string slot = d.file("slot");
    SimReport r = run_sim(slot,
                          {"--restart", "1", "--restart-delay", "0.2", "--events-after-text", "testapp.log",
                           "second_run", "--at", "0.5", "quit"},
                          {"work", "1.5", "temp_exit_once", "1", "again", "work", "5", "finish", "5"});
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.runs.size(), 2u);
    EXPECT_EQ(r.runs[0].get_int("temporary_exit_present"), 1);
    EXPECT_EQ(r.runs[1].get_int("exit_status"), 0);
    EXPECT_TRUE(logged(slot, "second_run"));
    EXPECT_FALSE(logged(slot, "finish 5"));
}

// The job logs "report_aux " and the report's result (not 0 when the
// client has not yet taken the last status) after its first second of
// work, then works 5 s more and finishes with 5, unless a quit comes first.
struct WhenCase {
    const char* name;
    std::vector<std::string> sim_args;
    bool quit;
    friend void PrintTo(const WhenCase& c, std::ostream* os) { *os << c.name; }
};

class ClientSimWhen : public ::testing::TestWithParam<WhenCase> {};

TEST_P(ClientSimWhen, RunsTheEventAsSoonAsTheTextShows) {
    const WhenCase& c = GetParam();
    TempDir d;
    std::string slot = d.file("slot");
    SimReport r = run_sim(slot, c.sim_args,
                          {"work", "1", "report_aux", "0", "0", "0", "4242", "0", "0", "work", "5", "finish", "5"});
    ASSERT_TRUE(r.complete);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(app_log(slot, "report_aux ").size(), 1u);
    EXPECT_EQ(r.runs[0].get_int("exit_status"), c.quit ? 0 : 5);
    EXPECT_EQ(logged(slot, "finish 5"), !c.quit);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, ClientSimWhen,
    ::testing::Values(WhenCase{"text", {"--when", "testapp.log", "report_aux ", "quit"}, true},
                      WhenCase{"glob_pattern", {"--when", "*.log", "report_aux ", "quit"}, true},
                      WhenCase{"regular_expression", {"--when-match", "testapp.log", "report_a.x -?[0-9]", "quit"}, true},
                      WhenCase{"text_that_never_shows", {"--when", "testapp.log", "report_aux_", "quit"}, false},
                      WhenCase{"expression_that_never_matches", {"--when-match", "testapp.log", "^report_aux", "quit"},
                               false},
                      WhenCase{"no_such_file", {"--when", "nothing*.log", "report_aux ", "quit"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientSimEvents, TimeScaleGivesEventTimesInTheJobsTime) {
    // A quit at 20 s of the job's time: 2 real seconds at scale 10, inside
    // the job's 5 s of work; at scale 1 the job has finished long before.
    struct Case {
        const char* scale;
        bool quit;
    } cases[] = {{"10", true}, {"1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        TempDir d;
        std::string slot = d.file("slot");
        SimReport r = run_sim(slot, {"--time-scale", c.scale, "--at", "20", "quit"}, {"work", "5", "finish", "5"});
        ASSERT_TRUE(r.complete);
        ASSERT_EQ(r.runs.size(), 1u);
        EXPECT_EQ(r.runs[0].get_int("exit_status"), c.quit ? 0 : 5);
        EXPECT_EQ(logged(slot, "finish 5"), !c.quit);
    }
}

}  // namespace
