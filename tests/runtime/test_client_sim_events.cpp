// The client simulator's event clock: with --events-after-other-pid, event
// times count from the job's first status report that names another process
// (a wrapper reporting the VM it started), with --events-after-file from the
// first sight of a slot file, with --events-after-text from the first sight
// of a text in one, so that tests time their requests from such a
// moment however long the job took to get there.
#include "runtime_support.h"

#include <gtest/gtest.h>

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

}  // namespace
