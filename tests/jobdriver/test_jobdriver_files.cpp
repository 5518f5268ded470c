// The checkpoint file, the progress file and reading guest-written files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "jobdriver_slot.h"
#include "job/guest_files.h"
#include "job/slot_records.h"
#include "vm/vm.h"
#include "status_text.h"
#include "korva_runtime.h"
#include "util.h"

// Tests the files through which the driver keeps its state and hears from the guest: checkpoint,
// progress, and the trickle and completion triggers. Each test lays out files in a fresh slot,
// calls the driver and checks the values, the remaining files or the captured stderr. The trickle
// tests change a global runtime option and the completion tests the global time functions, so
// those fixtures undo this in TearDown. Several tests put links in the guest's place to see that
// the driver does not follow them.
class CheckpointFileTest : public SlotDirTest {
protected:
    VBOX_VM vm;
};

TEST_F(CheckpointFileTest, WriteThenReadCarriesClocksAndPorts) {
    vm.pf_host_port = 8080;
    vm.remote_desktop_port = 5901;
    write_checkpoint(1200.5, 980.25, vm);
    // The clocks are written with six decimals, so 1200.5 becomes 1200.500000, followed by the
    // forwarded host port and the remote desktop port.
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "1200.500000 980.250000 8080 5901\n");
    // The temporary file must be gone after a successful write.
    EXPECT_FALSE(exists("vbox_checkpoint.txt.new"));

    VBOX_VM other;
    double elapsed = -1, cpu = -1;
    read_checkpoint(elapsed, cpu, other);
    EXPECT_DOUBLE_EQ(elapsed, 1200.5);
    EXPECT_DOUBLE_EQ(cpu, 980.25);
    EXPECT_EQ(other.pf_host_port, 8080);
    EXPECT_EQ(other.remote_desktop_port, 5901);
}

// One checkpoint text and what read_checkpoint must deliver for it; a text that is refused gives
// zero for both clocks and both ports.
struct CheckpointCase {
    const char* text;  // nullptr = no file
    double elapsed, cpu;
    int pf, rd;
};

// All four fields are needed, but not the final newline. Three fields do not count as a partial
// success: "1200.5 980.25 4000" sets even the two clocks that could be read to 0.
TEST_F(CheckpointFileTest, ReadAcceptsOnlyFourFields) {
    const CheckpointCase cases[] = {
        {"1200.5 980.25 0 0\n", 1200.5, 980.25, 0, 0},
        {"1200.500000 980.250000 0 0\n", 1200.5, 980.25, 0, 0},
        {"10 0 4000 5000", 10, 0, 4000, 5000},
        {"1200.5 980.25 4000\n", 0, 0, 0, 0},
        {"garbage\n", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {nullptr, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Removes the file of the row before, which the nullptr row would otherwise read.
        unlink("vbox_checkpoint.txt");
        if (c.text) write_file("vbox_checkpoint.txt", c.text);
        // The ports 1 and 2 and the clocks at -1 are values no row expects, so a zero found
        // afterwards was stored by the read and not left over.
        vm.pf_host_port = 1;
        vm.remote_desktop_port = 2;
        double elapsed = -1, cpu = -1;
        read_checkpoint(elapsed, cpu, vm);
        const char* label = c.text ? c.text : "(none)";
        EXPECT_DOUBLE_EQ(elapsed, c.elapsed) << label;
        EXPECT_DOUBLE_EQ(cpu, c.cpu) << label;
        EXPECT_EQ(vm.pf_host_port, c.pf) << label;
        EXPECT_EQ(vm.remote_desktop_port, c.rd) << label;
    }
}

// The saved state's record counts only for the checkpoint it was saved on
// top of, with clocks not behind it and not beyond what the job can have
// reached since (its duration, the host's CPUs); written, it reads back the
// same.
TEST_F(CheckpointFileTest, SavedStateRecordBelongsToItsCheckpoint) {
    struct RecordCase {
        const char* text;          // nullptr: no file
        double checkpoint;         // the checkpoint file's elapsed time
        double checkpoint_cpu;     // and its CPU time
        double duration;           // job_duration, 0 = none
        int cpus;                  // the host's
        bool valid;
    };
    const RecordCase cases[] = {
        {"2450.000000 2301.750000 2000.000000\n", 2000, 2000, 0, 1, true},
        {"2000 5 2000", 2000, 0, 0, 1, true},
        {"2450.000000 2301.750000 2000.000000\n", 2600, 2000, 0, 1, false},  // a later checkpoint was taken
        {"1999.000000 10.000000 2000.000000\n", 2000, 0, 0, 1, false},       // behind its checkpoint
        {"2450.000000 2301.750000\n", 2000, 2000, 0, 1, false},
        {"2450 nan 2000\n", 2000, 0, 0, 1, false},
        {nullptr, 0, 0, 0, 1, false},
        // The elapsed time: at most the job's duration.
        {"100000 2100 2000", 2000, 2000, 100000, 1, true},
        {"999999999 2100 2000", 2000, 2000, 100000, 1, false},
        {"999999999 2100 2000", 2000, 2000, 0, 1, true},  // no duration: no bound
        // The CPU time: not behind the checkpoint's, and at most what the
        // host's CPUs give in the elapsed time since it plus an hour (the
        // VM's starts and restores, which the elapsed clock does not count).
        {"2450 1999 2000", 2000, 2000, 0, 1, false},
        {"2450 1000000000 2000", 2000, 2000, 0, 1, false},
        {"2450 6050 2000", 2000, 2000, 0, 1, true},
        {"2450 6051 2000", 2000, 2000, 0, 1, false},
        {"2450 18200 2000", 2000, 2000, 0, 4, true},
        {"2450 18201 2000", 2000, 2000, 0, 4, false},
    };
    for (const auto& c : cases) {
        unlink(SAVED_STATE_FILENAME);
        if (c.text) write_file(SAVED_STATE_FILENAME, c.text);
        SAVED_STATE_RECORD r;
        SAVED_STATE_CHECKPOINT at{c.checkpoint, c.checkpoint_cpu, c.duration, c.cpus};
        testing::internal::CaptureStderr();
        bool valid = read_saved_state_record(at, r);
        std::string log = testing::internal::GetCapturedStderr();
        std::string label = std::string(c.text ? c.text : "(none)") + " cpus " + std::to_string(c.cpus);
        EXPECT_EQ(valid, c.valid) << label << log;
        if (c.text && !c.valid) {
            EXPECT_NE(log.find("Ignoring slot record vbox_saved_state.txt: "), std::string::npos) << label;
        }
        if (valid) {
            EXPECT_DOUBLE_EQ(r.checkpoint_elapsed, c.checkpoint) << label;
        }
    }
    SAVED_STATE_RECORD w;
    w.elapsed = 3000.25;
    w.cpu = 2900.5;
    w.checkpoint_elapsed = 2600.123456789;  // as the loop holds it, unrounded
    ASSERT_TRUE(write_saved_state_record(w));
    write_checkpoint(w.checkpoint_elapsed, 10, vm);
    double elapsed = 0, cpu = 0;
    read_checkpoint(elapsed, cpu, vm);
    SAVED_STATE_RECORD r;
    SAVED_STATE_CHECKPOINT at{elapsed, cpu, 0, 1};
    ASSERT_TRUE(read_saved_state_record(at, r)) << "both files round the checkpoint's time alike";
    EXPECT_DOUBLE_EQ(r.elapsed, 3000.25);
    EXPECT_DOUBLE_EQ(r.cpu, 2900.5);
    remove_saved_state_record();
    EXPECT_FALSE(read_saved_state_record(at, r));
}

TEST_F(CheckpointFileTest, FailedWriteKeepsThePreviousCheckpoint) {
    write_checkpoint(100, 50, vm);
    // A directory where the temporary file would go makes the write fail;
    // the old checkpoint must survive untouched.
    ASSERT_EQ(mkdir("vbox_checkpoint.txt.new", 0700), 0);
    // The error message is expected here; capturing and dropping it keeps it out of the test
    // output.
    testing::internal::CaptureStderr();
    write_checkpoint(200, 150, vm);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "100.000000 50.000000 0 0\n");
}

class ProgressFileTest : public SlotDirTest {
protected:
    VBOX_VM vm;
    // The base SetUp comes first so that the slot exists. The file name is relative and is looked
    // up there.
    void SetUp() override {
        SlotDirTest::SetUp();
        vm.fraction_done_filename = "progress.txt";
    }
};

struct ProgressCase {
    const char* text;
    double expect;
};

// Results are held between 0 and 1: -0.2 gives 0 and 1.7 gives 1. A last line that is no number is
// passed over, so "done" after 0.50 still gives 0.50, and a number needs no newline after it. A
// file without a usable number gives 0, and nan counts as none.
TEST_F(ProgressFileTest, LastNumberInTheLast32BytesWins) {
    const ProgressCase cases[] = {
        {"0.45\n0.50\n0.5\n", 0.5},
        {"0.45\n0.50\ndone\n", 0.50},
        {"-0.2\n", 0},
        {"1.7\n", 1},
        {"0.3", 0.3},
        {"no number here\n", 0},
        {"nan\n", 0},
        // Only the tail counts: the 0.9 lies before the last 32 bytes.
        {"0.9\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n0.25\n", 0.25},
        {"0.9\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", 0},
    };
    for (const auto& c : cases) {
        write_file("progress.txt", c.text);
        // No row expects 0.77, so a read that stored nothing would show.
        double progress = 0.77;
        read_fraction_done(progress, vm);
        EXPECT_DOUBLE_EQ(progress, c.expect) << c.text;
    }
}

// A missing file differs from one without a number: the caller's value stays instead of becoming
// 0.
TEST_F(ProgressFileTest, MissingFileKeepsTheValue) {
    double progress = 0.42;
    read_fraction_done(progress, vm);
    EXPECT_DOUBLE_EQ(progress, 0.42);
}

// A link is treated like a missing file. A result of 0.66 would mean that it was followed.
TEST_F(ProgressFileTest, SymbolicLinkIsNotFollowed) {
    write_file("secret", "0.66\n");
    ASSERT_EQ(symlink("secret", "progress.txt"), 0);
    double progress = 0.1;
    read_fraction_done(progress, vm);
    EXPECT_DOUBLE_EQ(progress, 0.1);
}

class GuestFileTest : public SlotDirTest {};

// With a bound of 16, a file of 17 bytes is refused whole, and out is emptied instead of keeping a
// first part or the result of the previous read. The strings with a NUL inside are built with an
// explicit length of 3, since the literal alone would end after "a".
TEST_F(GuestFileTest, ReadsRegularFilesWholeWithinTheBound) {
    ASSERT_EQ(mkdir("shared", 0700), 0);
    write_file("shared/msg", std::string("a\0b", 3));
    std::string out;
    EXPECT_EQ(read_guest_file("shared/msg", out, 16), 0);
    EXPECT_EQ(out, std::string("a\0b", 3));
    write_file("shared/big", std::string(17, 'x'));
    EXPECT_EQ(read_guest_file("shared/big", out, 16), ERR_BUFFER_OVERFLOW);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(read_guest_file("shared/missing", out, 16), ERR_FOPEN);
}

// The four paths are a link as the last part, a link to a directory on the way, a FIFO and a
// directory. A plain open of a FIFO for reading waits for a writer, so a reader that does not
// guard against this would hang here. Each refusal must also clear out.
TEST_F(GuestFileTest, RefusesLinksFifosAndDirectories) {
    ASSERT_EQ(mkdir("shared", 0700), 0);
    write_file("host_secret", "secret");
    // A link's target is resolved from the directory that holds the link, so "../host_secret"
    // means the file at the top of the slot.
    ASSERT_EQ(symlink("../host_secret", "shared/link"), 0);
    ASSERT_EQ(mkdir("other", 0700), 0);
    write_file("other/file", "secret");
    ASSERT_EQ(symlink("../other", "shared/dirlink"), 0);
    ASSERT_EQ(mkfifo("shared/fifo", 0600), 0);
    ASSERT_EQ(mkdir("shared/dir", 0700), 0);
    const char* paths[] = {"shared/link", "shared/dirlink/file", "shared/fifo", "shared/dir"};
    for (const char* p : paths) {
        std::string out = "untouched";
        EXPECT_EQ(read_guest_file(p, out, 1024), ERR_FOPEN) << p;
        EXPECT_EQ(out, "") << p;
    }
}

// The names are relative to the shared directory and are listed in the order in which they are to
// be handled. The file "absent" is not created by any of the tests.
class TrickleTriggerTest : public SlotDirTest {
protected:
    VBOX_VM vm;
    std::string log;
    void SetUp() override {
        SlotDirTest::SetUp();
        ASSERT_EQ(mkdir("shared", 0700), 0);
        vm.trickle_trigger_files = {"first", "second", "absent"};
    }
    void TearDown() override {
        // The option belongs to the process, not to vm; left at 1 it would carry over into later
        // tests.
        korva_rt::options.handle_trickle_ups = 0;
        SlotDirTest::TearDown();
    }
    // Makes one pass over the trigger files and replaces log with what that pass wrote to stderr.
    void check() {
        testing::internal::CaptureStderr();
        vm.check_trickle_triggers();
        log = testing::internal::GetCapturedStderr();
    }
};

// The trigger file is the only copy of the message, so it may go only after trickle_up.xml was
// written. The refused first pass leaves it in place and the second pass sends it.
TEST_F(TrickleTriggerTest, KeptUntilTheTrickleUpIsWritten) {
    write_file("shared/first", "<x>1</x>");
    korva_rt::options.handle_trickle_ups = 0;  // the runtime refuses trickle-ups
    check();
    EXPECT_TRUE(exists("shared/first")) << log;
    EXPECT_FALSE(exists("trickle_up.xml"));

    korva_rt::options.handle_trickle_ups = 1;
    check();
    EXPECT_FALSE(exists("shared/first")) << log;
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>first</variety>\n<x>1</x>");
}

// The files are created in reverse, so "first" going out first must come from the list and not
// from their age.
TEST_F(TrickleTriggerTest, OneMessageAtATimeInListOrder) {
    korva_rt::options.handle_trickle_ups = 1;
    write_file("shared/second", "two");
    write_file("shared/first", "one");
    check();
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>first</variety>\none");
    EXPECT_FALSE(exists("shared/first"));
    // The client has not collected the first message: the second waits.
    EXPECT_TRUE(exists("shared/second"));
    // With trickle_up.xml still there, another pass must neither overwrite it nor use up the
    // second trigger.
    check();
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>first</variety>\none");
    EXPECT_TRUE(exists("shared/second"));

    unlink("trickle_up.xml");  // collected
    check();
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>second</variety>\ntwo");
    EXPECT_FALSE(exists("shared/second"));
}

TEST_F(TrickleTriggerTest, LinkIsConsumedUnread) {
    korva_rt::options.handle_trickle_ups = 1;
    write_file("elsewhere", "host file");
    ASSERT_EQ(symlink("../elsewhere", "shared/second"), 0);
    check();
    // Sent empty and removed; the file it points to is neither read nor touched.
    EXPECT_THAT(log, ::testing::HasSubstr(" can't read trickle trigger file second\n"));
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>second</variety>\n");
    // exists() follows links and the target is still there, so false here means that the link
    // itself was removed.
    EXPECT_FALSE(exists("shared/second"));
    EXPECT_EQ(read_file("elsewhere"), "host file");
}

// The link is in the middle of the path, where a check of the last part alone would miss it. The
// message still goes out, with an empty body, and host/msg must survive both the read and the
// removal that follows it.
TEST_F(TrickleTriggerTest, LinkedDirectoryOnTheWayIsNeitherReadNorDeletedThrough) {
    korva_rt::options.handle_trickle_ups = 1;
    vm.trickle_trigger_files = {"out/msg"};
    ASSERT_EQ(mkdir("host", 0700), 0);
    write_file("host/msg", "host file");
    // The guest put a link to a host directory where "out" should be.
    ASSERT_EQ(symlink("../host", "shared/out"), 0);
    check();
    EXPECT_THAT(log, ::testing::HasSubstr(" can't read trickle trigger file out/msg\n"));
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>out/msg</variety>\n");
    EXPECT_EQ(read_file("host/msg"), "host file");

    // A real directory of the shared tree is fine.
    unlink("trickle_up.xml");
    // unlink takes away the link and not the directory behind it, which frees the name for a real
    // directory.
    ASSERT_EQ(unlink("shared/out"), 0);
    ASSERT_EQ(mkdir("shared/out", 0700), 0);
    write_file("shared/out/msg", "guest");
    check();
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>out/msg</variety>\nguest");
    EXPECT_FALSE(exists("shared/out/msg"));
}

// The file is one byte over the limit. As with a link, the message is sent with its variety line
// and no body.
TEST_F(TrickleTriggerTest, OversizedMessageIsNotRead) {
    korva_rt::options.handle_trickle_ups = 1;
    vm.trickle_trigger_files = {"big"};
    write_file("shared/big", std::string(GUEST_FILE_MAX_BYTES + 1, 'x'));
    check();
    EXPECT_THAT(log, ::testing::HasSubstr(" can't read trickle trigger file big\n"));
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>big</variety>\n");
}

// The completion trigger on a clock the test drives through the product's
// time seam: every sleep moves the clock on, so no wait is real.
namespace {
double completion_now = 1000;
double completion_clock() { return completion_now; }
void completion_sleep(double s) { completion_now += s; }
}  // namespace

// Drives check_completion_trigger by hand on the fake clock, which starts at 1000 in each test.
// reset_completion_trigger takes no object, so what it clears lives outside vm and would pass from
// one test to the next if it were not called.
class CompletionTriggerTest : public SlotDirTest {
protected:
    VBOX_VM vm;
    void SetUp() override {
        SlotDirTest::SetUp();
        ASSERT_EQ(mkdir("shared", 0755), 0);
        vm.completion_trigger_file = "all_done";
        completion_now = 1000;
        korva_set_time_functions(completion_clock, completion_sleep);
        reset_completion_trigger();
    }
    void TearDown() override {
        reset_completion_trigger();
        korva_set_time_functions(nullptr, nullptr);
        SlotDirTest::TearDown();
    }
};

// The check a minute after the detection ends the job even when it comes a
// few milliseconds early (the loop's checks are 10 s apart, and a strict
// "more than 60 s" made the job wait 10 s more by chance).
TEST_F(CompletionTriggerTest, EndsAMinuteAfterDetectionEvenIfRemoved) {
    // All in the child: an ending that came too early would end the test
    // process itself, so it must show as a missing line, not as a pass.
    // The hypervisor is out of reach there, so the teardown fails fast.
    EXPECT_EXIT(
        {
            setenv("PATH", slot.c_str(), 1);
            vm.check_completion_trigger();  // nothing there yet
            completion_now = 1010;
            write_file("shared/all_done", "");
            vm.check_completion_trigger();  // detected at 1010
            if (unlink("shared/all_done") != 0) _exit(4);
            for (double t : {1020.0, 1050.0, 1068.9}) {
                completion_now = t;
                vm.check_completion_trigger();  // not yet a minute
            }
            fprintf(stderr, "still running at 1068.9\n");
            completion_now = 1069.4 + 0.01;  // the sixth check after, 0.6 s early
            vm.check_completion_trigger();
            fprintf(stderr, "returned\n");
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "still running at 1068.9\n(.|\n)*called korva_finish\\(0\\)");
}
