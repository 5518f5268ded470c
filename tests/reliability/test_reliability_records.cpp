// The slot's records as hostile input: "vbox_checkpoint.txt" and
// "vbox_ending.txt" holding numbers no run writes, planted as a FIFO or a
// link, and the temporary file of their atomic write planted as a link to a
// host file. A record that is not one is logged and treated as missing; no
// read blocks; no write goes through a link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

#include "../jobdriver/jobdriver_slot.h"
#include "filesys.h"
#include "job/endings.h"
#include "job/slot_records.h"
#include "vm/vm.h"
#include "status_text.h"

using ::testing::HasSubstr;

namespace {

// Runs fn in a child process; true when it returned within `limit`
// seconds (a read that blocks for good would otherwise hang the test).
bool finishes_within(double limit, const std::function<void()>& fn) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        alarm((unsigned)limit + 5);  // nothing outlives the test
        fn();
        _exit(0);
    }
    for (double waited = 0; waited < limit; waited += 0.01) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

class RecordAttack : public SlotDirTest {
protected:
    VBOX_VM vm;

    // read_checkpoint on text; its outputs, and what it logged.
    std::string checkpoint_from(const std::string& text, double& elapsed, double& cpu) {
        write_file(CHECKPOINT_FILENAME, text);
        vm.pf_host_port = 1;
        vm.remote_desktop_port = 2;
        testing::internal::CaptureStderr();
        read_checkpoint(elapsed, cpu, vm);
        return testing::internal::GetCapturedStderr();
    }
};

struct BadRecord {
    const char* text;
    const char* why;  // what the log line gives as the reason
};

TEST_F(RecordAttack, CheckpointWithNumbersNoRunWritesIsIgnored) {
    const BadRecord cases[] = {
        {"nan nan 0 0\n", "its elapsed time 'nan' is not a number from 0 to 1000000000"},
        {"-1e9 -5000 0 0\n", "its elapsed time '-1e9' is not a number from 0 to 1000000000"},
        {"1e300 0 0 0\n", "its elapsed time '1e300' is not a number from 0 to 1000000000"},
        {"10 inf 0 0\n", "its CPU time 'inf' is not a number from 0 to 1000000000"},
        {"10 -5000 0 0\n", "its CPU time '-5000' is not a number from 0 to 1000000000"},
        {"10 5 70000 0\n", "its port-forwarding host port '70000' is not a whole number from 0 to 65535"},
        {"10 5 0 -1\n", "its remote desktop port '-1' is not a whole number from 0 to 65535"},
        {"10 5 80.5 0\n", "its port-forwarding host port '80.5' is not a whole number"},
        {"10 5 0 99999999999999999999\n", "its remote desktop port '99999999999999999999' is not a whole"},
        {"10 5 0 0 7\n", "it holds 5 fields, not 4"},
        {"10 5 0\n", "it holds 3 fields, not 4"},
        {"", "it holds 0 fields, not 4"},
        {"10s 5 0 0\n", "its elapsed time '10s' is not a number"},
    };
    for (const BadRecord& c : cases) {
        double elapsed = -1, cpu = -1;
        std::string log = checkpoint_from(c.text, elapsed, cpu);
        EXPECT_EQ(elapsed, 0) << c.text;
        EXPECT_EQ(cpu, 0) << c.text;
        EXPECT_EQ(vm.pf_host_port, 0) << c.text;
        EXPECT_EQ(vm.remote_desktop_port, 0) << c.text;
        EXPECT_THAT(log, HasSubstr(std::string(" Ignoring slot record vbox_checkpoint.txt: ") + c.why)) << c.text;
        EXPECT_THAT(log, HasSubstr("; it is treated as missing.\n")) << c.text;
    }
}

TEST_F(RecordAttack, CheckpointInRangeIsTakenAsWritten) {
    double elapsed = -1, cpu = -1;
    std::string log = checkpoint_from("1000000000.000000 0.000000 65535 0\n", elapsed, cpu);
    EXPECT_EQ(elapsed, 1e9);
    EXPECT_EQ(cpu, 0);
    EXPECT_EQ(vm.pf_host_port, 65535);
    EXPECT_EQ(log, "");
}

struct EndingCase {
    const char* text;
    bool taken;
    const char* why;  // nullptr: nothing logged
};

TEST_F(RecordAttack, EndingIsTakenOnlyWithAStatusAndClocksInRange) {
    const EndingCase cases[] = {
        {"0 36000.120000 35210.500000\n", true, nullptr},
        {"194 1.000000 1.000000\n", true, nullptr},
        {"-1002 0.000000 0.000000\n", true, nullptr},
        {"0 10.0 1e300\n", false, "its CPU time '1e300' is not a number from 0 to 1000000000"},
        {"0 10.0 -5000\n", false, "its CPU time '-5000' is not a number from 0 to 1000000000"},
        {"0 nan 1\n", false, "its elapsed time 'nan' is not a number"},
        {"1e10 1 1\n", false, "its exit status '1e10' is not a whole number from -99999 to 65535"},
        {"4294967296 1 1\n", false, "its exit status '4294967296' is not a whole number"},
        {"0.5 1 1\n", false, "its exit status '0.5' is not a whole number"},
        {"-5000\n", false, "it holds 1 fields, not 3 or 4"},
        // The completion mark, written once the clean-up is done.
        {"0 36000.120000 35210.500000 1\n", true, nullptr},
        {"0 1 1 2\n", false, "its completion mark '2' is not a whole number from 0 to 1"},
        {"0 1 1 1 1\n", false, "it holds 5 fields, not 3 or 4"},
    };
    for (const EndingCase& c : cases) {
        write_file(ENDING_FILENAME, c.text);
        ENDING_RECORD record;
        record.cpu = -1;
        testing::internal::CaptureStderr();
        bool taken = read_ending(record);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(taken, c.taken) << c.text;
        if (c.why) {
            EXPECT_THAT(log, HasSubstr(std::string(" Ignoring slot record vbox_ending.txt: ") + c.why)) << c.text;
        } else {
            EXPECT_EQ(log, "") << c.text;
            EXPECT_GE(record.cpu, 0) << c.text;
            // Complete exactly when the fourth field, the mark, is there.
            std::istringstream fields(c.text);
            int n = 0;
            for (std::string f; fields >> f;) n++;
            EXPECT_EQ(record.complete, n == 4) << c.text;
        }
    }
}

TEST_F(RecordAttack, RecordAsAFifoDoesNotBlockTheStart) {
    for (const char* name : {CHECKPOINT_FILENAME, ENDING_FILENAME}) {
        unlink(name);
        ASSERT_EQ(mkfifo(name, 0600), 0);
    }
    std::string log_path = slot + "/log";
    EXPECT_TRUE(finishes_within(5, [&] {
        // The child's log goes to a file the parent reads.
        if (!freopen(log_path.c_str(), "w", stderr)) _exit(3);
        setvbuf(stderr, nullptr, _IONBF, 0);
        VBOX_VM vm;
        double elapsed = -1, cpu = -1;
        ENDING_RECORD record;
        if (read_ending(record)) _exit(1);
        read_checkpoint(elapsed, cpu, vm);
        if (elapsed != 0 || cpu != 0) _exit(2);
    }));
    std::string log = read_file(log_path);
    EXPECT_THAT(log, HasSubstr(" Ignoring slot record vbox_ending.txt: not a regular file; it is treated as missing.\n"));
    EXPECT_THAT(log,
                HasSubstr(" Ignoring slot record vbox_checkpoint.txt: not a regular file; it is treated as missing.\n"));
}

TEST_F(RecordAttack, RecordsAreNotReadThroughALinkNorWithoutBound) {
    write_file("elsewhere", "1200.5 980.25 0 0\n");
    ASSERT_EQ(symlink("elsewhere", CHECKPOINT_FILENAME), 0);
    double elapsed = -1, cpu = -1;
    testing::internal::CaptureStderr();
    read_checkpoint(elapsed, cpu, vm);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(elapsed, 0);
    EXPECT_THAT(log, HasSubstr(" Ignoring slot record vbox_checkpoint.txt: not a regular file;"));

    // Four good fields, then megabytes of blanks: not a record either.
    write_file(ENDING_FILENAME, "0 1 1" + std::string(8 << 20, ' '));
    testing::internal::CaptureStderr();
    ENDING_RECORD record;
    EXPECT_FALSE(read_ending(record));
    log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr(" Ignoring slot record vbox_ending.txt: larger than 4096 bytes;"));
}

TEST_F(RecordAttack, PlantedTemporaryLinkIsNeverWrittenThrough) {
    std::string host_file = slot + "/host_file";
    write_file(host_file, "the volunteer's file\n");
    ASSERT_EQ(chmod(host_file.c_str(), 0600), 0);
    ASSERT_EQ(symlink(host_file.c_str(), "vbox_checkpoint.txt.new"), 0);
    ASSERT_EQ(symlink(host_file.c_str(), "vbox_ending.txt.new"), 0);

    vm.pf_host_port = 8080;
    write_checkpoint(100, 50, vm);
    EXPECT_TRUE(write_ending(0, 100, 50));

    EXPECT_EQ(read_file(host_file), "the volunteer's file\n");
    struct stat st;
    ASSERT_EQ(lstat(CHECKPOINT_FILENAME, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(CHECKPOINT_FILENAME), "100.000000 50.000000 8080 0\n");
    EXPECT_EQ(read_file(ENDING_FILENAME), "0 100.000000 50.000000\n");
    EXPECT_FALSE(exists("vbox_checkpoint.txt.new"));
    EXPECT_FALSE(exists("vbox_ending.txt.new"));
}

TEST_F(RecordAttack, LinkPlantedAsTheRecordItselfIsReplacedNotFollowed) {
    std::string host_file = slot + "/host_file";
    write_file(host_file, "the volunteer's file\n");
    ASSERT_EQ(symlink(host_file.c_str(), CHECKPOINT_FILENAME), 0);
    write_checkpoint(7, 3, vm);
    EXPECT_EQ(read_file(host_file), "the volunteer's file\n");
    struct stat st;
    ASSERT_EQ(lstat(CHECKPOINT_FILENAME, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
