// Whoever can write into the slot may plant a link or a FIFO under the name
// of a file the wrapper, its runtime or the client simulator writes there:
// the logs, the trace and replay files, the lock, the channel file, the
// markers and messages to the client, the hand-off files, the floppy image.
// None of them is ever written through a link (the host file the link names
// stays as it was), none blocks on a FIFO (the job ends as without it, well
// inside the client's time limit), and what stands there afterwards is the
// program's own regular file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "../e2e/e2e_job.h"

namespace {

enum PLANT { LINK, FIFO };
enum ENDING { ENDS, QUITS };

struct PlantCase {
    const char* name;
    PLANT plant;
    ENDING ending;
    friend void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }
};

// Written in every run, by the wrapper, its runtime or the client simulator.
const char* const kEveryRun[] = {"stderr.txt",      "vbox_trace.txt", "vbox_replay.txt",    "korva_lockfile",
                                 "korva_mmap_file", "init_data.xml",  "vbox_port_forward.xml", "vm_floppy_0.img"};
// Written only at a final ending (with the trickle the job sends first).
const char* const kAtTheEnd[] = {"korva_finish_called", "trickle_up.xml", "output"};
// Written only at a temporary exit.
const char* const kAtAQuit[] = {"korva_temporary_exit"};

class PlantedInTheSlot : public e2e::JobTest, public ::testing::WithParamInterface<PlantCase> {
protected:
    std::vector<std::string> planted() const {
        std::vector<std::string> names(std::begin(kEveryRun), std::end(kEveryRun));
        if (GetParam().ending == ENDS) names.insert(names.end(), std::begin(kAtTheEnd), std::end(kAtTheEnd));
        if (GetParam().ending == QUITS) names.insert(names.end(), std::begin(kAtAQuit), std::end(kAtAQuit));
        return names;
    }
    std::string victim(const std::string& name) const { return root + "/victim_" + name; }
};

TEST_P(PlantedInTheSlot, NothingIsWrittenThroughItNorBlockedByIt) {
    const PlantCase& c = GetParam();
    for (const std::string& name : planted()) {
        std::string at = slot + "/" + name;
        if (c.plant == LINK) {
            e2e::write_file(victim(name), "host file " + name + "\n");
            ASSERT_EQ(symlink(victim(name).c_str(), at.c_str()), 0) << name;
        } else {
            ASSERT_EQ(mkfifo(at.c_str(), 0644), 0) << name;
        }
    }
    job_file("<job_duration>" + std::string(c.ending == ENDS ? "60" : "100000") +
             "</job_duration>\n<enable_network/>\n<pf_guest_port>80</pf_guest_port>\n<enable_floppyio/>\n"
             "<enable_cern_dataformat/>\n");
    guest("log started\nsleep 1000\n");
    std::vector<std::string> client = {"--slot-number", "0"};
    if (c.ending == QUITS) client.insert(client.end(), {"--at", "1", "quit"});
    run_job(client, {"--trickle", "1"}, 30, 20);
    // A FIFO still there would block this test's own reading of the slot.
    bool fifo_left = false;
    for (const std::string& name : planted()) {
        struct stat st;
        if (lstat((slot + "/" + name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            ADD_FAILURE() << name << " is still the FIFO planted there";
            fifo_left = true;
        }
    }
    ASSERT_FALSE(fifo_left) << "timed_out=" << report.get("timed_out") << " exit_signal=" << report.get("exit_signal");
    std::string d = diagnostics();
    EXPECT_EQ(report.get("timed_out"), "0") << d;
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    if (c.ending == ENDS) {
        EXPECT_EQ(report.get("finish_called"), "1") << d;
        EXPECT_FALSE(report.all("trickle").empty()) << d;
    } else {
        EXPECT_EQ(report.get("temporary_exit"), "86400\n") << d;
    }
    EXPECT_THAT(stderr_txt(), ::testing::HasSubstr(" Starting VM.\n")) << d;
    for (const std::string& name : planted()) {
        std::string at = slot + "/" + name;
        if (c.plant == LINK) {
            EXPECT_EQ(e2e::read_file(victim(name)), "host file " + name + "\n") << name << "\n" << d;
        }
        struct stat st;
        // Deleted at the end (the lock, a trickle taken), or the program's own file.
        if (lstat(at.c_str(), &st) == 0) {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << name << "\n" << d;
        }
    }
}

const PlantCase cases[] = {
    {"links_job_ends", LINK, ENDS},
    {"links_job_quits", LINK, QUITS},
    {"fifos_job_ends", FIFO, ENDS},
    {"fifos_job_quits", FIFO, QUITS},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlantedInTheSlot, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A directory where the log goes cannot be replaced: the job runs all the
// same, under its lock and heard by the client, its log on the standard
// error it was started with.
class DirectoryAtTheLog : public e2e::JobTest {};

TEST_F(DirectoryAtTheLog, TheJobStillRunsAndHearsTheClient) {
    ASSERT_EQ(mkdir((slot + "/stderr.txt").c_str(), 0755), 0);
    job_file("<job_duration>100000</job_duration>\n");
    guest("log started\nsleep 1000\n");
    run_job({"--at", "1", "quit"}, {}, 30, 20);
    std::string d = sim_output + "\n---- replay:\n" + replay_text();
    EXPECT_EQ(report.get("timed_out"), "0") << d;
    EXPECT_EQ(report.get("temporary_exit"), "86400\n") << d;
    EXPECT_THAT(sim_output, ::testing::HasSubstr(" Can't open the log file stderr.txt; the log goes to the standard "
                                                 "error as it is.\n"))
        << d;
    EXPECT_THAT(sim_output, ::testing::HasSubstr(" Starting VM.\n")) << d;
    EXPECT_THAT(replay_text(), ::testing::HasSubstr("controlvm \"" + vm_name() + "\" poweroff")) << d;
}

}  // namespace
