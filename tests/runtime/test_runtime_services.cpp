// The application services, in the test process (no timer thread); the
// ways out run in forked children.
#include "app_init_data.h"
#include "filesys.h"
#include "korva_api.h"
#include "korva_runtime.h"
#include "runtime_support.h"
#include "status_text.h"
#include "util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>

using namespace korva_rt;
using runtime_test::ChangeDir;
using runtime_test::TempDir;
using runtime_test::read_text;

namespace {

// Gives each test a freshly reset runtime joined to a message block in plain memory. With no timer
// thread running, a test plays the client by writing into `mem` and the timer by calling
// timer_tick() itself, so the moment at which a message is seen is fixed by the test.
class ServicesTest : public ::testing::Test {
protected:
    SHARED_MEM mem;
    TempDir dir;

    // reset_state() goes first, so that the defaults and the channel pointer set after it stand.
    // The fraction range ends at 1, the countdown starts at 300. One table test also calls this by
    // hand to start every case afresh.
    void SetUp() override {
        reset_state();
        aid.clear();
        aid.fraction_done_end = 1;
        korva_options_defaults(options);
        // A zeroed channel counts as empty, so the first send on each channel succeeds and
        // has_msg() is false until then.
        memset(&mem, 0, sizeof(mem));
        app_client_shm = new APP_CLIENT_SHM;
        app_client_shm->shm = &mem;
        time_until_checkpoint = 300;
    }
    void TearDown() override { reset_state(); }

    // Reading takes the message out, which frees the channel for the next send; the table tests
    // rely on that between cases. An empty channel gives "", so a comparison with "" means that
    // nothing was sent.
    std::string take(MSG_CHANNEL& ch) {
        char buf[MSG_CHANNEL_SIZE];
        if (!ch.get_msg(buf)) return "";
        return buf;
    }
};

}  // namespace

TEST(MsgPrefix, TimeOfDayAndPid) {
    char buf[256];
    EXPECT_EQ(korva_msg_prefix(buf, sizeof(buf)), buf);
    std::string expected = " (" + std::to_string(getpid()) + "):";
    // The seconds part allows a leading 6, because a C library clock may report second 60 for a
    // leap second.
    EXPECT_TRUE(std::regex_match(std::string(buf), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\([0-9]+\\):")))
        << buf;
    EXPECT_NE(std::string(buf).find(expected), std::string::npos);
    char small[6];
    // With the buffer full of 'x' there is no terminator unless the call writes one. Six bytes
    // leave room for five characters of the longer prefix and the closing zero, hence the length
    // of 5.
    memset(small, 'x', sizeof(small));
    korva_msg_prefix(small, sizeof(small));
    EXPECT_EQ(strlen(small), 5u);
}

TEST(Options, DefaultsAreTheInitColumn) {
    KORVA_OPTIONS o;
    // The fill pattern makes a field that the defaults leave untouched show up as a wrong value;
    // over zeroed memory the fields expected to be 0 would pass by chance.
    memset(&o, 0x5a, sizeof(o));
    korva_options_defaults(o);
    int expected[] = {0, 1, 1, 1, 1, 1, 1, 1, 0, 0};
    // Reads ten consecutive ints starting at reserved_flag, so the table fixes the order of the
    // option fields as well as their values. Inserting or moving a field means changing the table
    // with it.
    const int* got = &o.reserved_flag;
    for (int i = 0; i < 10; i++) EXPECT_EQ(got[i], expected[i]) << i;
    EXPECT_STREQ(api_version, "API_VERSION_7.5.0");
}

TEST_F(ServicesTest, CriticalSectionsNestAndNeverGoNegative) {
    // An end without a begin must leave the count at 0. If it went to -1, the next begin would
    // only bring it back to 0 and the application would be unprotected inside its own section.
    // Below, two begins and three ends give 0 again.
    korva_end_critical_section();
    EXPECT_EQ(in_critical_section, 0);
    korva_begin_critical_section();
    korva_begin_critical_section();
    EXPECT_EQ(in_critical_section, 2);
    korva_end_critical_section();
    korva_end_critical_section();
    korva_end_critical_section();
    EXPECT_EQ(in_critical_section, 0);
}

TEST_F(ServicesTest, TimeToCheckpointOpensOneSectionPerDueCheckpoint) {
    EXPECT_EQ(korva_time_to_checkpoint(), 0);
    EXPECT_EQ(in_critical_section, 0);
    ready_to_checkpoint = true;
    // Once a checkpoint is due, the first call opens the section and the next four answer 1
    // without nesting deeper. One korva_checkpoint_completed() therefore balances any number of
    // polls: the count goes from 0 to 1, stays there, and returns to 0.
    for (int i = 0; i < 5; i++) EXPECT_EQ(korva_time_to_checkpoint(), 1);
    EXPECT_EQ(in_critical_section, 1);
    aid.checkpoint_period = 600;
    EXPECT_EQ(korva_checkpoint_completed(), 0);
    EXPECT_EQ(in_critical_section, 0);
    EXPECT_FALSE(ready_to_checkpoint);
    EXPECT_EQ(time_until_checkpoint, 600);
    EXPECT_EQ(korva_time_to_checkpoint(), 0);
}

// Completion closes only the section that korva_time_to_checkpoint() opened. With none opened the
// application's own count of 1 is untouched; with one opened on top, the count goes 1, 2, 1.
// Decrementing blindly would drop the application's protection.
TEST_F(ServicesTest, CheckpointCompletedLeavesTheApplicationsOwnSection) {
    korva_begin_critical_section();
    korva_checkpoint_completed();  // no checkpoint section was opened
    EXPECT_EQ(in_critical_section, 1);
    ready_to_checkpoint = true;
    korva_time_to_checkpoint();
    EXPECT_EQ(in_critical_section, 2);
    korva_checkpoint_completed();
    EXPECT_EQ(in_critical_section, 1);
}

TEST_F(ServicesTest, CheckpointCompletedRecordsCpuTimeAndPeriod) {
    // The next period is the larger of the application's minimum and the client's, with the
    // fraction cut off: 900 against 600 gives 900, and 100 against 600.9 gives 600. When both are
    // 0 the period is 300.
    struct Case { int app_min; double aid_period; int expected; } cases[] = {
        {0, 0, 300}, {0, 600, 600}, {900, 600, 900}, {100, 600.9, 600},
    };
    for (const Case& c : cases) {
        app_min_checkpoint_period = c.app_min;
        aid.checkpoint_period = c.aid_period;
        aid.wu_cpu_time = 1000;
        ready_to_checkpoint = true;
        korva_time_to_checkpoint();
        korva_checkpoint_completed();
        EXPECT_EQ(time_until_checkpoint, c.expected) << c.app_min << " " << c.aid_period;
        // The recorded time builds on aid.wu_cpu_time, so it is at least 1000 however little CPU
        // this process has used. Only a lower bound can be checked, as the process's own share
        // varies.
        EXPECT_GE(last_checkpoint_cpu_time, 1000.0);
        EXPECT_EQ(last_wu_cpu_time.load(), last_checkpoint_cpu_time.load());
        double t;
        korva_wu_cpu_time(t);
        EXPECT_EQ(t, last_wu_cpu_time.load());
    }
}

TEST_F(ServicesTest, CheckpointCompletedUnlessEndingWithAndWithoutDirectAction) {
    // A waiting quit or abort leaves the checkpoint and its section to the
    // caller; otherwise the checkpoint is completed and the section closed,
    // whoever acts on the requests (the runtime's lock, held across the
    // completion, is taken again there when the runtime acts itself).
    struct Case { int direct, quit, abort; bool completed; } cases[] = {
        {0, 0, 0, true}, {1, 0, 0, true}, {0, 1, 0, false}, {1, 1, 0, false}, {0, 0, 1, false}, {1, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("direct=" + std::to_string(c.direct) + " quit=" + std::to_string(c.quit) +
                     " abort=" + std::to_string(c.abort));
        // The fixture is set up again by hand, since the requests, options and section count of
        // one case would otherwise carry over into the next.
        SetUp();
        options.direct_process_action = c.direct;
        korva_status.quit_request = c.quit;
        korva_status.abort_request = c.abort;
        ready_to_checkpoint = true;
        ASSERT_EQ(korva_time_to_checkpoint(), 1);
        // The call runs on its own thread because taking a lock that is already held would block
        // for good. The wait of 10 seconds turns that into a failure, and the thread is then
        // detached since joining it would hang the test as well.
        std::promise<bool> result;
        std::future<bool> done = result.get_future();
        std::thread worker([&result] { result.set_value(korva_checkpoint_completed_unless_ending()); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            worker.detach();
            FAIL() << "korva_checkpoint_completed_unless_ending() did not return";
        }
        worker.join();
        EXPECT_EQ(done.get(), c.completed);
        EXPECT_EQ(in_critical_section, c.completed ? 0 : 1);
        EXPECT_EQ(ready_to_checkpoint, !c.completed);
        // Cases that return false leave the section open at 1. It is closed by plain assignment
        // because korva_end_critical_section() would act on the waiting quit or abort and end the
        // test process.
        in_critical_section = 0;
    }
}

TEST_F(ServicesTest, ASuspensionWaitingAtTheCheckpointIsServedThenResumed) {
    // The end of the checkpoint's section holds the worker for the
    // suspension that came inside it; the timer thread must still be able to
    // record the "<resume/>" that ends the hold.
    options.check_heartbeat = 0;
    ready_to_checkpoint = true;
    ASSERT_EQ(korva_time_to_checkpoint(), 1);
    mem.process_control_request.send_msg("<suspend/>");
    // Direct action is on by default and the checkpoint's section is open, so this tick only notes
    // the suspension in suspend_request. korva_status.suspended becomes 1 later, when the worker
    // closes the section.
    timer_tick();
    ASSERT_TRUE(suspend_request);
    korva_set_time_scale(20);
    std::promise<bool> result;
    std::future<bool> done = result.get_future();
    std::thread worker([&result] { result.set_value(korva_checkpoint_completed_unless_ending()); });
    double until = korva_real_now() + 2;
    while (korva_real_now() < until && !korva_status.suspended) korva_real_sleep(0.01);
    EXPECT_EQ(korva_status.suspended, 1);
    // Seeing the suspended flag does not prove that the worker is held; the call still being
    // unfinished 300 ms later does.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    mem.process_control_request.send_msg("<resume/>");
    // The tick gets its own thread because it would block if the held worker kept the runtime's
    // lock. The main thread then stays free to report the failure after 10 seconds.
    std::thread timer([] { timer_tick(); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        worker.detach();
        timer.detach();
        FAIL() << "the resume was never recorded: the worker stays held";
    }
    worker.join();
    timer.join();
    EXPECT_TRUE(done.get());
    EXPECT_EQ(korva_status.suspended, 0);
    EXPECT_EQ(in_critical_section, 0);
    korva_set_time_scale(1);
}

TEST_F(ServicesTest, MinCheckpointPeriodRaisesTheCountdown) {
    time_until_checkpoint = 300;
    korva_set_min_checkpoint_period(900);
    EXPECT_EQ(time_until_checkpoint, 900);
    // A smaller minimum does not shorten a countdown that is already running: 900 stays. The value
    // 100 is still stored and counts when the next period is chosen at the end of a checkpoint.
    korva_set_min_checkpoint_period(100);
    EXPECT_EQ(time_until_checkpoint, 900);
    EXPECT_EQ(app_min_checkpoint_period, 100);
}

TEST_F(ServicesTest, ReportAppStatusAuxExactMessage) {
    // Optional elements are left out when their value is 0, and those present keep the order pid,
    // sent, received. The last case has received bytes alone, so one byte count does not depend on
    // the other.
    struct Case { int pid; double sent, received; const char* tail; } cases[] = {
        {0, 0, 0, ""},
        {4242, 0, 0, "<other_pid>4242</other_pid>\n"},
        {4242, 1024, 2048.5,
         "<other_pid>4242</other_pid>\n<bytes_sent>1024.000000</bytes_sent>\n<bytes_received>2048.500000</bytes_received>\n"},
        {0, 0, 7, "<bytes_received>7.000000</bytes_received>\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(korva_report_app_status_aux(100, 50, 0.25, c.pid, c.sent, c.received), 0);
        // Times and the fraction are written in exponent form, byte counts in fixed form: 100
        // becomes 1.000000e+02, while 1024 becomes 1024.000000.
        std::string expected = std::string("<current_cpu_time>1.000000e+02</current_cpu_time>\n") +
                               "<checkpoint_cpu_time>5.000000e+01</checkpoint_cpu_time>\n" +
                               "<fraction_done>2.500000e-01</fraction_done>\n" + c.tail;
        EXPECT_EQ(take(mem.app_status), expected);
    }
    // The fraction is sent as given, not mapped into the init data's range.
    aid.fraction_done_start = 0.5;
    EXPECT_EQ(korva_report_app_status(1, 1, 0.5), 0);
    EXPECT_NE(take(mem.app_status).find("<fraction_done>5.000000e-01</fraction_done>"), std::string::npos);
}

TEST_F(ServicesTest, ReportOnFullChannelIsAWriteErrorAndStandaloneSkips) {
    EXPECT_EQ(korva_report_app_status(1, 1, 0.1), 0);
    // A channel holds one message. While the first is unread, the second report fails with
    // ERR_WRITE and the first stays intact, which the read of 1.000000e+00 confirms. Standalone
    // mode instead returns 0 and writes nothing.
    EXPECT_EQ(korva_report_app_status(2, 2, 0.2), ERR_WRITE);
    EXPECT_NE(take(mem.app_status).find("1.000000e+00"), std::string::npos);
    standalone = true;
    EXPECT_EQ(korva_report_app_status(3, 3, 0.3), 0);
    EXPECT_FALSE(mem.app_status.has_msg());
}

TEST_F(ServicesTest, TrickleUpFileAndFlag) {
    // The trickle file is written to the current directory, so the test moves into its own
    // directory first. The text follows the variety line unchanged, with no newline added.
    ChangeDir cd(dir.path());
    EXPECT_EQ(korva_send_trickle_up("v", "abc"), 0);
    EXPECT_EQ(read_text(dir.file("trickle_up.xml")), "<variety>v</variety>\nabc");
    EXPECT_TRUE(have_new_trickle_up);
    // A second one before the client collected the first replaces it.
    EXPECT_EQ(korva_send_trickle_up("cpu_time", "<cpu_time>1.000000</cpu_time>"), 0);
    EXPECT_EQ(read_text(dir.file("trickle_up.xml")), "<variety>cpu_time</variety>\n<cpu_time>1.000000</cpu_time>");
    EXPECT_EQ(korva_send_trickle_up("v", ""), 0);
    EXPECT_EQ(read_text(dir.file("trickle_up.xml")), "<variety>v</variety>\n");

    options.handle_trickle_ups = 0;
    have_new_trickle_up = false;
    // With the option off the call is refused and the flag stays down, so the timer has nothing to
    // announce.
    EXPECT_EQ(korva_send_trickle_up("v", "x"), ERR_NO_OPTION);
    EXPECT_FALSE(have_new_trickle_up);
}

TEST_F(ServicesTest, TrickleUpUnwritableIsFopenError) {
    TempDir sub;
    ChangeDir cd(sub.path());
    ASSERT_EQ(korva_mkdir(sub.file("trickle_up.xml").c_str()), 0);  // a directory in the way
    korva_set_time_scale(1000);  // the file layer's retry pauses
    EXPECT_EQ(korva_send_trickle_up("v", "x"), ERR_FOPEN);
    korva_set_time_scale(1);
    // The flag goes up only after a successful write; otherwise the timer would tell the client
    // about a file that was not written.
    EXPECT_FALSE(have_new_trickle_up);
}

TEST_F(ServicesTest, UploadRequestFile) {
    ChangeDir cd(dir.path());
    EXPECT_EQ(korva_upload_file("result.zip"), 0);
    EXPECT_TRUE(runtime_test::exists(dir.file("korva_ufr_result.zip")));
    // The request is carried by the file's name alone, so its content is empty. No result is known
    // until the timer has handled an upload status notice, hence ERR_NOT_FOUND below.
    EXPECT_EQ(read_text(dir.file("korva_ufr_result.zip")), "");
    EXPECT_TRUE(have_new_upload_file);
    EXPECT_EQ(korva_upload_status("result.zip"), ERR_NOT_FOUND);
}

TEST_F(ServicesTest, ReceiveTrickleDownOnlyAfterNotice) {
    ChangeDir cd(dir.path());
    ASSERT_TRUE(runtime_test::write_text(dir.file("my_trickle_down_1.xml"), "<x/>"));
    char name[256];
    strcpy(name, "untouched");
    // The file is already there, but without the client's notice the directory's content does not
    // count, and the caller's buffer is left as it was.
    EXPECT_FALSE(korva_receive_trickle_down(name, sizeof(name)));
    EXPECT_STREQ(name, "untouched");
    have_trickle_down = true;
    EXPECT_TRUE(korva_receive_trickle_down(name, sizeof(name)));
    EXPECT_STREQ(name, "my_trickle_down_1.xml");
    // A buffer that the name fills exactly still holds a terminated text.
    char tiny[5];
    EXPECT_TRUE(korva_receive_trickle_down(tiny, sizeof(tiny)));
    EXPECT_STREQ(tiny, "my_t");
    ASSERT_EQ(korva_delete_file(dir.file("my_trickle_down_1.xml").c_str()), 0);
    // Receiving does not remove the file, which is why the second call above found it again;
    // deleting it is up to the caller. When no file is left, the call also clears the notice.
    EXPECT_FALSE(korva_receive_trickle_down(name, sizeof(name)));
    EXPECT_FALSE(have_trickle_down);
    have_trickle_down = true;
    options.handle_trickle_downs = 0;
    EXPECT_FALSE(korva_receive_trickle_down(name, sizeof(name)));
}

TEST_F(ServicesTest, NetworkNeedPollDone) {
    EXPECT_EQ(korva_network_poll(), 0);
    korva_need_network();
    EXPECT_TRUE(want_network);
    EXPECT_EQ(korva_network_poll(), 1);
    // Ending the use of the network withdraws the request but not the wait: korva_network_poll()
    // gives 1 until the client's "<network_available/>" arrives.
    korva_network_done();
    EXPECT_FALSE(want_network);
    EXPECT_EQ(korva_network_poll(), 1);  // still waiting for the client
}

TEST_F(ServicesTest, GetStatusCopiesTheRecord) {
    korva_status.suspended = 1;
    korva_status.working_set_size = 123;
    korva_status.network_suspended = 1;
    KORVA_STATUS s;
    memset(&s, 0, sizeof(s));
    EXPECT_EQ(korva_get_status(&s), 0);
    EXPECT_EQ(s.suspended, 1);
    EXPECT_EQ(s.working_set_size, 123);
    EXPECT_EQ(s.network_suspended, 1);
    korva_fraction_done(0.75);
    EXPECT_EQ(korva_get_fraction_done(), 0.75);
}

// The ways out end the process; each runs in a child.
TEST_F(ServicesTest, TemporaryExitWritesTheFileAndExitsZero) {
    // The file holds the delay, then the reason, then "notice" if asked for. The notice line
    // depends on a reason: the last case asks for a notice without one and gets the delay alone.
    struct Case { int delay; const char* reason; bool notice; const char* content; } cases[] = {
        {86400, "VM Hypervisor failed to enter an online state in a timely fashion.", false,
         "86400\nVM Hypervisor failed to enter an online state in a timely fashion.\n"},
        {600, "Waiting to acquire lock", true, "600\nWaiting to acquire lock\nnotice\n"},
        {86400, nullptr, true, "86400\n"},
    };
    for (const Case& c : cases) {
        TempDir slot;
        ChangeDir cd(slot.path());
        std::string where = runtime_test::death_test_dir(slot.path());
        // The call ends its process, so it runs in a child, and the parent learns what happened
        // from the exit code and the files left in the slot directory.
        EXPECT_EXIT(
            {
                ChangeDir there(where);
                korva_temporary_exit(c.delay, c.reason, c.notice);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(read_text(slot.file("korva_temporary_exit")), c.content);
        EXPECT_FALSE(runtime_test::exists(slot.file("korva_finish_called")));
    }
}

TEST_F(ServicesTest, TemporaryExitReturnsWhenTheFileCannotBeWritten) {
    TempDir slot;
    ChangeDir cd(slot.path());
    ASSERT_EQ(korva_mkdir(slot.file("korva_temporary_exit").c_str()), 0);
    // Without the file there is no exit: the call returns ERR_FOPEN to its caller, which is why it
    // can run here in the test process itself.
    EXPECT_EQ(korva_temporary_exit(86400, "x", false), ERR_FOPEN);
}

TEST_F(ServicesTest, FinishMarksSuccessOnlyForMainProgramAndZero) {
    // The marker needs both the main program and status 0; either one alone leaves no file. The
    // exit code is the status as given in all cases.
    struct Case { int main_program; int status; bool marker; } cases[] = {
        {1, 0, true}, {1, 1, false}, {0, 0, false}, {1, 194, false},
    };
    for (const Case& c : cases) {
        TempDir slot;
        ChangeDir cd(slot.path());
        options.is_main_program = c.main_program;
        std::string where = runtime_test::death_test_dir(slot.path());
        EXPECT_EXIT(
            {
                ChangeDir there(where);
                korva_set_time_scale(100);  // korva_finish's 2-second pause
                korva_finish(c.status);
            },
            ::testing::ExitedWithCode(c.status), "called korva_finish\\(" + std::to_string(c.status) + "\\)");
        EXPECT_EQ(runtime_test::exists(slot.file("korva_finish_called")), c.marker) << c.status;
    }
}

TEST_F(ServicesTest, EndOfSectionAfterQuitOrAbortEndsTheProcess) {
    struct Case { int quit, abort, direct, code; } cases[] = {
        {1, 0, 0, 0}, {1, 0, 1, 0}, {0, 1, 0, 194}, {0, 1, 1, 194},
    };
    for (const Case& c : cases) {
        options.direct_process_action = c.direct;
        korva_status.quit_request = c.quit;
        korva_status.abort_request = c.abort;
        korva_begin_critical_section();
        korva_begin_critical_section();
        korva_end_critical_section();  // still inside the outer one
        EXPECT_EQ(in_critical_section, 1);
        // Closing the inner section only lowers the count to 1; closing the outermost one ends the
        // process, with 0 for a quit and 194 for an abort, whether direct action is on or off.
        EXPECT_EXIT(korva_end_critical_section(), ::testing::ExitedWithCode(c.code), "");
        // The count dropped only in the child. The parent still stands at 1 and must be put back
        // before the next case opens two sections.
        in_critical_section = 0;
    }
}

TEST_F(ServicesTest, QuitThenCheckpointCompletedEndsTheProcess) {
    options.direct_process_action = 0;
    korva_status.quit_request = 1;
    // No checkpoint is due and no section is open here, yet the waiting quit still ends the
    // process. The second half repeats it with the checkpoint's section open.
    // korva_checkpoint_completed_unless_ending() returns false in that state instead.
    EXPECT_EXIT(korva_checkpoint_completed(), ::testing::ExitedWithCode(0), "");
    ready_to_checkpoint = true;
    EXPECT_EQ(korva_time_to_checkpoint(), 1);
    EXPECT_EXIT(korva_checkpoint_completed(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ServicesTest, WaitingSuspensionHoldsTheEndOfTheSection) {
    // A suspension that arrived inside the section is served when it ends,
    // and holds the worker until the timer thread sees "<resume/>".
    options.check_heartbeat = 0;
    korva_begin_critical_section();
    mem.process_control_request.send_msg("<suspend/>");
    timer_tick();
    EXPECT_TRUE(suspend_request);
    EXPECT_EQ(korva_status.suspended, 0);
    korva_set_time_scale(20);
    std::atomic<bool> ended(false);
    std::thread worker([&] {
        korva_end_critical_section();
        ended = true;
    });
    double until = korva_real_now() + 0.5;
    while (korva_real_now() < until && !korva_status.suspended) korva_real_sleep(0.01);
    EXPECT_EQ(korva_status.suspended, 1);
    korva_real_sleep(0.3);
    // The suspended flag alone would not show that the worker is held, so the test waits a further
    // 0.3 seconds and checks that the call has not returned.
    EXPECT_FALSE(ended);
    mem.process_control_request.send_msg("<resume/>");
    timer_tick();
    worker.join();
    EXPECT_TRUE(ended);
    EXPECT_FALSE(suspend_request);
    korva_set_time_scale(1);
}
