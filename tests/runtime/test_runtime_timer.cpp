// The timer thread's steps, driven one tick at a time against channels in
// ordinary memory.
#include "app_init_data.h"
#include "korva_api.h"
#include "korva_runtime.h"
#include "runtime_support.h"
#include "status_text.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

using namespace korva_rt;

namespace {

// Drives the timer's work without a thread, so a test decides exactly which tick sees which
// message. Ten ticks make one second: messages from the client are handled on the tick that finds
// them, while status, notices and the dead-client check wait for every tenth tick.
class TimerTest : public ::testing::Test {
protected:
    SHARED_MEM mem;

    void SetUp() override {
        reset_state();
        aid.clear();
        aid.fraction_done_start = 0;
        aid.fraction_done_end = 1;
        korva_options_defaults(options);
        memset(&mem, 0, sizeof(mem));
        app_client_shm = new APP_CLIENT_SHM;
        app_client_shm->shm = &mem;
        // Gives the client a full allowance of 300 ticks counted from tick 0, as if a heartbeat
        // had just arrived.
        heartbeat_giveup_count = HEARTBEAT_GIVEUP_TICKS;
        time_until_checkpoint = 300;
    }
    void TearDown() override { reset_state(); }

    // Stops as soon as an exit is asked for, as the real timer thread does. Without that, later
    // ticks would run in a state that the thread never reaches, and interrupt_count would no
    // longer show when the exit came.
    void ticks(int n) {
        for (int i = 0; i < n && !worker_thread_exit_flag; i++) timer_tick();
    }
    std::string take(MSG_CHANNEL& ch) {
        char buf[MSG_CHANNEL_SIZE];
        if (!ch.get_msg(buf)) return "";
        return buf;
    }
};

}  // namespace

TEST_F(TimerTest, HeartbeatFieldsAreTakenAndBadNumbersIgnored) {
    // Values that are no finite number, among them 1e999, which overflows a double, leave the old
    // 5 and 6 in place. The network flag works differently: a message without it clears the flag
    // from 1 to 0. The last row shows that a size is taken even without the heartbeat tag.
    struct Case {
        const char* msg;
        double wss, max_wss;
        int network_suspended;
    } cases[] = {
        {"<heartbeat/><wss>1000</wss><max_wss>2000</max_wss>", 1000, 2000, 0},
        {"<heartbeat/><wss>abc</wss><max_wss>inf</max_wss>", 5, 6, 0},
        {"<heartbeat/><wss>nan</wss><max_wss>1e999</max_wss>", 5, 6, 0},
        {"<heartbeat/><suspend_network>1</suspend_network>", 5, 6, 1},
        {"<heartbeat/><suspend_network/>", 5, 6, 1},
        {"<heartbeat/><suspend_network>0</suspend_network>", 5, 6, 0},
        {"<wss>7.5</wss>", 7.5, 6, 0},
    };
    for (const Case& c : cases) {
        korva_status.working_set_size = 5;
        korva_status.max_working_set_size = 6;
        korva_status.network_suspended = 1;
        mem.heartbeat.send_msg(c.msg);
        handle_heartbeat_msg();
        EXPECT_EQ(korva_status.working_set_size, c.wss) << c.msg;
        EXPECT_EQ(korva_status.max_working_set_size, c.max_wss) << c.msg;
        EXPECT_EQ(korva_status.network_suspended, c.network_suspended) << c.msg;
        EXPECT_FALSE(mem.heartbeat.has_msg());
    }
}

TEST_F(TimerTest, NoHeartbeatFor30SecondsMakesTheClientDead) {
    options.direct_process_action = 0;
    aid.client_pid = 0;
    // A heartbeat within the 300 ticks keeps the client alive.
    ticks(250);
    mem.heartbeat.send_msg("<heartbeat/>");
    // The heartbeat is read on tick 251 and moves the limit to 251 + 300 = 551. These ticks end at
    // 540, so the client still counts as alive.
    ticks(290);
    EXPECT_EQ(korva_status.no_heartbeat, 0);
    EXPECT_EQ(heartbeat_giveup_count, 251 + HEARTBEAT_GIVEUP_TICKS);
    testing::internal::CaptureStderr();
    ticks(20);  // past 551: the next per-second step finds it dead
    EXPECT_EQ(korva_status.no_heartbeat, 1);
    EXPECT_FALSE(worker_thread_exit_flag);
    ticks(30);  // and says so again every second
    std::string err = testing::internal::GetCapturedStderr();
    int dead = 0, reasons = 0;
    for (size_t p = 0; (p = err.find("timer handler: client dead, exiting\n", p)) != std::string::npos; p++) dead++;
    for (size_t p = 0; (p = err.find("No heartbeat from client for 30 sec", p)) != std::string::npos; p++) reasons++;
    // The check runs on every tenth tick and needs the count to be past 551. It finds the client
    // dead at 560, 570, 580 and 590, which makes four reports, since without direct action nothing
    // stops the ticking.
    EXPECT_EQ(dead, 4);
    EXPECT_EQ(reasons, 4);
}

TEST_F(TimerTest, DeadClientWithDirectActionAsksTheWorkerToExit) {
    aid.client_pid = 0;
    ticks(310);
    EXPECT_TRUE(worker_thread_exit_flag);
    EXPECT_EQ(worker_thread_exit_status, 0);
    // At tick 300 the limit of 300 is reached but not passed, so the exit comes with the next
    // check, at tick 310.
    EXPECT_EQ(interrupt_count, 310);
}

TEST_F(TimerTest, DeadClientIsNotJudgedInsideACriticalSection) {
    aid.client_pid = 0;
    in_critical_section = 1;
    // 400 ticks are well past the limit, but with direct action an exit now would cut into the
    // section. The verdict is put off, not dropped: the first check after the section closes, at
    // tick 410, asks for the exit.
    ticks(400);
    EXPECT_FALSE(worker_thread_exit_flag);
    in_critical_section = 0;
    ticks(10);
    EXPECT_TRUE(worker_thread_exit_flag);
}

TEST_F(TimerTest, WithoutDirectActionADeadClientIsFlaggedInsideACriticalSectionToo) {
    // The wrapper takes its snapshots (minutes, at worst) inside the
    // checkpoint's critical section and ends the job itself on the flag.
    options.direct_process_action = 0;
    aid.client_pid = 0;
    in_critical_section = 1;
    testing::internal::CaptureStderr();
    ticks(310);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(korva_status.no_heartbeat, 1);
    EXPECT_EQ(client_death, CLIENT_HEARTBEAT_LOST);
    EXPECT_FALSE(worker_thread_exit_flag);
    in_critical_section = 0;
}

TEST_F(TimerTest, KnownClientPidIgnoresMissingHeartbeatUntilTheProcessIsGone) {
    options.direct_process_action = 0;
    int child = runtime_test::start_idle_process();
    ASSERT_GT(child, 0);
    aid.client_pid = child;
    // With a known process id the missing heartbeats do not count, even at more than three times
    // the limit of 300 ticks; what matters is whether the process exists.
    ticks(1000);
    EXPECT_EQ(korva_status.no_heartbeat, 0);
    runtime_test::end_idle_process(child);
    // The process is probed when the tick count is a multiple of 100. These ticks end at 1090, and
    // the next ten reach the probe at 1100.
    ticks(90);
    EXPECT_EQ(korva_status.no_heartbeat, 0);  // probed only every 10 s
    ticks(10);
    EXPECT_EQ(korva_status.no_heartbeat, 1);
}

TEST_F(TimerTest, ClientDeadReasonTexts) {
    // The id of a process that has just ended.
    int gone = runtime_test::start_idle_process();
    ASSERT_GT(gone, 0);
    runtime_test::end_idle_process(gone);
    // With no usable id (0 or -1) the count must be past the limit: 301 against 300 is dead, 300
    // is not. With an id the limit is ignored and the process is probed on multiples of 100, so
    // the ended process is noticed at 100 but not at 101.
    struct Case { int pid; int count; int giveup; bool dead; const char* reason; int death; } cases[] = {
        {0, 301, 300, true, " No heartbeat from client for 30 sec - exiting\n", CLIENT_HEARTBEAT_LOST},
        {0, 300, 300, false, "", CLIENT_ALIVE},
        {-1, 301, 300, true, " No heartbeat from client for 30 sec - exiting\n", CLIENT_HEARTBEAT_LOST},
        {gone, 100, 0, true, " KORVA client no longer exists - exiting\n", CLIENT_PROCESS_GONE},
        {gone, 101, 0, false, "", CLIENT_ALIVE},
        {static_cast<int>(getpid()), 100, 0, false, "", CLIENT_ALIVE},
    };
    for (const Case& c : cases) {
        client_death = CLIENT_ALIVE;
        aid.client_pid = c.pid;
        interrupt_count = c.count;
        heartbeat_giveup_count = c.giveup;
        testing::internal::CaptureStderr();
        bool dead = client_dead();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(dead, c.dead) << c.pid << " " << c.count;
        EXPECT_EQ(client_death, c.death) << c.pid << " " << c.count;
        if (c.dead) {
            // prefix "HH:MM:SS (pid):" then the reason with its own space
            ASSERT_GE(err.size(), strlen(c.reason));
            EXPECT_EQ(err.substr(err.size() - strlen(c.reason)), c.reason);
            // The first colon at position 2 shows that the line starts with the time of day, two
            // hour digits before the minutes.
            EXPECT_EQ(err.find(':'), 2u);
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(TimerTest, ProcessControlTable) {
    // in: in_critical_section, direct action, whether already suspended,
    // whether a suspension waits; out: suspended, suspend_request, quit,
    // abort, reread, exit requested.
    struct Case {
        // The first two numbers are direct action, then the section. Without direct action a
        // suspension is shown at once even inside a section; with it, the suspension waits in
        // suspend_request until the section ends. A quit asks for the exit only with direct action
        // outside a section. The last row shows that an unrelated message changes neither
        // suspension flag.
        const char* msg;
        int direct, in_cs, suspended_before, request_before;
        int suspended, request, quit, abort, reread, exit_flag, exit_status;
    } cases[] = {
        {"<suspend/>", 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        {"<suspend/>", 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        {"<suspend/>", 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0},
        {"<suspend/>", 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {"<resume/>", 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        {"<resume/>", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        {"<resume/>", 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        {"<suspend/><resume/>", 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"<suspend/><resume/>", 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"<suspend/><resume/>", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"<quit/>", 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
        {"<quit/>", 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0},
        {"<quit/>", 1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0},
        {"<abort/>", 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        {"<abort/>", 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        {"<reread_app_info/>", 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
        {"<reread_app_info/>", 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
        {"<heartbeat/>", 1, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh runtime, because a quit, an abort or an exit flag from an
        // earlier row would stay set and alter the next result.
        SetUp();
        options.direct_process_action = c.direct;
        in_critical_section = c.in_cs;
        korva_status.suspended = c.suspended_before;
        suspend_request = c.request_before != 0;
        mem.process_control_request.send_msg(c.msg);
        timer_tick();
        SCOPED_TRACE(std::string(c.msg) + " direct=" + std::to_string(c.direct) + " cs=" + std::to_string(c.in_cs));
        // The message is taken out of the channel whatever it says, so one that asks for nothing
        // cannot block those after it.
        EXPECT_FALSE(mem.process_control_request.has_msg());
        EXPECT_EQ(korva_status.suspended, c.suspended);
        EXPECT_EQ(suspend_request ? 1 : 0, c.request);
        EXPECT_EQ(korva_status.quit_request, c.quit);
        EXPECT_EQ(korva_status.abort_request, c.abort);
        EXPECT_EQ(korva_status.reread_init_data, c.reread);
        EXPECT_EQ(worker_thread_exit_flag ? 1 : 0, c.exit_flag);
        if (c.exit_flag) {
            EXPECT_EQ(worker_thread_exit_status, c.exit_status);
        }
    }
}

TEST_F(TimerTest, HeldQuitIsRetriedByTheNextMessageAfterTheSection) {
    in_critical_section = 1;
    mem.process_control_request.send_msg("<quit/>");
    ticks(5);
    EXPECT_EQ(korva_status.quit_request, 1);
    EXPECT_FALSE(worker_thread_exit_flag);
    // Plain assignment leaves out korva_end_critical_section(), which would end the process
    // itself. This way only the timer's handling of the held quit is tested.
    in_critical_section = 0;
    ticks(5);  // no new message: nothing happens yet
    EXPECT_FALSE(worker_thread_exit_flag);
    // Any process control message makes the timer look at its noted requests again. The text
    // "<resume/>" has nothing to do with quitting, yet the quit noted earlier now leads to the
    // exit.
    mem.process_control_request.send_msg("<resume/>");
    ticks(1);
    EXPECT_TRUE(worker_thread_exit_flag);
    EXPECT_EQ(worker_thread_exit_status, 0);
}

TEST_F(TimerTest, ProcessControlIgnoredWhenOptionOff) {
    options.handle_process_control = 0;
    mem.process_control_request.send_msg("<suspend/>");
    ticks(3);
    // With the option off the message is not even read, so it stays in the channel.
    EXPECT_TRUE(mem.process_control_request.has_msg());
    EXPECT_EQ(korva_status.suspended, 0);
}

TEST_F(TimerTest, NetworkAvailableEndsTheWait) {
    korva_need_network();
    EXPECT_EQ(korva_network_poll(), 1);
    ticks(3);
    EXPECT_EQ(korva_network_poll(), 1);
    mem.process_control_request.send_msg("<network_available/>");
    ticks(1);
    EXPECT_EQ(korva_network_poll(), 0);
}

TEST_F(TimerTest, StatusMessageTexts) {
    // The fraction is mapped into the range from start to end: 0.5 in 0.2 to 0.6 gives 0.2 + 0.5 *
    // 0.4 = 0.4. A negative fraction is left out, while 0 is a real value and is sent. The network
    // request and the byte counts appear only when they are set or not 0.
    struct Case {
        double fraction, start, end, sent, received;
        bool want;
        const char* expected_tail;
    } cases[] = {
        {0.5, 0.2, 0.6, 0, 0, false, "<fraction_done>4.000000e-01</fraction_done>\n"},
        {-1, 0.2, 0.6, 0, 0, false, ""},
        {0, 0, 1, 0, 0, false, "<fraction_done>0.000000e+00</fraction_done>\n"},
        {1, 0, 1, 0, 0, true, "<want_network>1</want_network>\n<fraction_done>1.000000e+00</fraction_done>\n"},
        {-1, 0, 1, 12.5, 3, false, "<bytes_sent>12.500000</bytes_sent>\n<bytes_received>3.000000</bytes_received>\n"},
        {-1, 0, 1, 0, 3, false, "<bytes_received>3.000000</bytes_received>\n"},
    };
    for (const Case& c : cases) {
        fraction_done = c.fraction;
        aid.fraction_done_start = c.start;
        aid.fraction_done_end = c.end;
        bytes_sent = c.sent;
        bytes_received = c.received;
        want_network = c.want;
        update_app_progress(12.0, 3.5);
        std::string expected = std::string("<current_cpu_time>1.200000e+01</current_cpu_time>\n") +
                               "<checkpoint_cpu_time>3.500000e+00</checkpoint_cpu_time>\n" + c.expected_tail;
        EXPECT_EQ(take(mem.app_status), expected);
    }
}

TEST_F(TimerTest, StatusMessageDroppedOnFullChannelAndSkippedStandalone) {
    mem.app_status.send_msg("old");
    update_app_progress(1, 1);
    // An unread message is not overwritten; the new status is the one that gets lost. That is
    // acceptable for a report that is made anew every second.
    EXPECT_EQ(take(mem.app_status), "old");
    standalone = true;
    update_app_progress(1, 1);
    EXPECT_FALSE(mem.app_status.has_msg());
}

TEST_F(TimerTest, StatusSentOncePerSecondAndNotWhileSuspended) {
    options.check_heartbeat = 0;
    ticks(9);
    EXPECT_FALSE(mem.app_status.has_msg());
    ticks(1);
    EXPECT_NE(take(mem.app_status).find("<current_cpu_time>"), std::string::npos);
    korva_status.suspended = 1;
    options.handle_process_control = 0;
    ticks(10);
    EXPECT_FALSE(mem.app_status.has_msg());
    // Only the ten ticks before the suspension count as running, against 20 in all. Elapsed time
    // follows the running count, so 10 ticks of a tenth of a second give 1.0.
    EXPECT_EQ(running_interrupt_count, 10);
    EXPECT_EQ(interrupt_count, 20);
    EXPECT_DOUBLE_EQ(korva_elapsed_time(), 1.0);
}

TEST_F(TimerTest, FinishingSendsOneLastStatusThenStops) {
    options.check_heartbeat = 0;
    finishing = true;
    timer_tick();
    // The last status goes out on this very first tick, without waiting for a tenth one. After
    // that the disable flag makes a tick return before it counts, so interrupt_count stands still
    // over the next 20.
    EXPECT_TRUE(mem.app_status.has_msg());
    EXPECT_TRUE(korva_disable_timer_thread);
    take(mem.app_status);
    int count = interrupt_count;
    ticks(20);
    EXPECT_EQ(interrupt_count, count);
    EXPECT_FALSE(mem.app_status.has_msg());
}

TEST_F(TimerTest, TrickleNoticeTexts) {
    struct Case { bool up, file; const char* notice; } cases[] = {
        {true, true, "<have_new_trickle_up/>\n<have_new_upload_file/>\n"},
        {true, false, "<have_new_trickle_up/>\n"},
        {false, true, "<have_new_upload_file/>\n"},
        {false, false, ""},
    };
    options.check_heartbeat = 0;
    for (const Case& c : cases) {
        have_new_trickle_up = c.up;
        have_new_upload_file = c.file;
        // Ten ticks always contain one per-second step, whatever the count was before, so each
        // case gets exactly one chance to send. Both notices travel in one message, and their
        // flags are cleared once it is sent.
        ticks(10);
        EXPECT_EQ(take(mem.trickle_up), c.notice);
        EXPECT_FALSE(have_new_trickle_up);
        EXPECT_FALSE(have_new_upload_file);
    }
}

TEST_F(TimerTest, TrickleNoticeStaysPendingWhileChannelFull) {
    options.check_heartbeat = 0;
    mem.trickle_up.send_msg("unread");
    have_new_trickle_up = true;
    ticks(10);
    // The flag is cleared only after a successful send. As the client has not read the earlier
    // message, the notice stays pending and goes out in the next second after the channel is
    // emptied.
    EXPECT_TRUE(have_new_trickle_up);
    EXPECT_EQ(take(mem.trickle_up), "unread");
    ticks(10);
    EXPECT_EQ(take(mem.trickle_up), "<have_new_trickle_up/>\n");
    EXPECT_FALSE(have_new_trickle_up);
}

TEST_F(TimerTest, GraphicsUrlGoesBeforeTheRemoteDesktopAddress) {
    options.check_heartbeat = 0;
    korva_remote_desktop_addr("localhost:5901");
    korva_web_graphics_url("http://localhost:8080/");
    // The channel holds one message, so the two replies need two seconds. The URL goes first
    // although the address was set first; the address follows at tick 20, and neither is sent
    // again.
    ticks(10);
    EXPECT_EQ(take(mem.graphics_reply), "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    ticks(9);
    EXPECT_FALSE(mem.graphics_reply.has_msg());
    ticks(1);
    EXPECT_EQ(take(mem.graphics_reply), "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    ticks(10);
    EXPECT_FALSE(mem.graphics_reply.has_msg());
}

TEST_F(TimerTest, GraphicsSkippedInStandaloneMode) {
    standalone = true;
    korva_web_graphics_url("http://x/");
    korva_remote_desktop_addr("localhost:1");
    // In standalone mode the setters do not arm the send flags, so the timer has nothing to
    // deliver.
    EXPECT_FALSE(send_web_graphics_url);
    EXPECT_FALSE(send_remote_desktop_addr);
}

TEST_F(TimerTest, CheckpointBecomesDueAfterThePeriod) {
    options.check_heartbeat = 0;
    time_until_checkpoint = 3;
    // The countdown is in seconds, ten ticks each: 20 ticks leave one of the three seconds, and
    // the next ten bring it to the end and make the checkpoint due.
    ticks(20);
    EXPECT_FALSE(ready_to_checkpoint);
    EXPECT_EQ(korva_time_to_checkpoint(), 0);
    ticks(10);
    EXPECT_TRUE(ready_to_checkpoint);
}

TEST_F(TimerTest, TimerCallbackRunsOncePerSecond) {
    // Being static, the counter can be reached by a lambda without a capture. It is set to 0 by a
    // separate assignment because a static keeps its value if the test runs again in the same
    // process.
    static int calls;
    calls = 0;
    options.check_heartbeat = 0;
    korva_register_timer_callback([] { calls++; });
    // 35 ticks pass the second marks at 10, 20 and 30; the last five do not make up another call.
    ticks(35);
    EXPECT_EQ(calls, 3);
}

TEST_F(TimerTest, TrickleDownNoticeAndUploadResults) {
    runtime_test::TempDir dir;
    runtime_test::ChangeDir cd(dir.path());
    // The name after "korva_ufs_" is the key under which the status is found. Numbers follow the C
    // prefixes: 0x10 is read as 16 and 010 as 8. The file without that prefix at its start is not
    // looked at, although it contains a valid status.
    struct Case { const char* file; const char* content; } files[] = {
        {"korva_ufs_result.zip", "<status>0</status>\n"},
        {"korva_ufs_other", "<status>-161</status>\n"},
        {"korva_ufs_hex", "<status>0x10</status>\n"},
        {"korva_ufs_octal", "<status>010</status>\n"},
        {"korva_ufs_bad", "<status>abc</status>\n"},
        {"korva_ufs_nostatus", "hello\n"},
        {"korva_ufs_empty", ""},
        {"unrelated_ufs_x", "<status>5</status>\n"},
    };
    for (const auto& f : files) ASSERT_TRUE(runtime_test::write_text(dir.file(f.file), f.content));
    options.check_heartbeat = 0;
    // One message may carry both notices, and a single tick serves both.
    mem.trickle_down.send_msg("<have_trickle_down/><upload_file_status/>");
    testing::internal::CaptureStderr();
    timer_tick();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(have_trickle_down);
    struct Expect { const char* name; int status; } expect[] = {
        {"result.zip", 0}, {"other", -161}, {"hex", 16}, {"octal", 8},
        {"bad", ERR_NOT_FOUND}, {"nostatus", ERR_NOT_FOUND}, {"empty", ERR_NOT_FOUND}, {"x", ERR_NOT_FOUND},
    };
    for (const Expect& e : expect) EXPECT_EQ(korva_upload_status(e.name), e.status) << e.name;
    EXPECT_NE(err.find("handle_upload_file_status: can't parse <status>abc</status>"), std::string::npos);
    EXPECT_NE(err.find("handle_upload_file_status: can't parse hello"), std::string::npos);
    // An empty file has no text to quote, so the message names the file itself.
    EXPECT_NE(err.find("handle_upload_file_status: can't parse korva_ufs_empty"), std::string::npos);

    // A later notice appends every result again; the earlier one wins.
    ASSERT_TRUE(runtime_test::write_text(dir.file("korva_ufs_other"), "<status>3</status>\n"));
    mem.trickle_down.send_msg("<upload_file_status/>");
    testing::internal::CaptureStderr();
    timer_tick();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(korva_upload_status("other"), -161);
    {
        // The list is guarded by this mutex, as the timer fills it while the worker may search it.
        // The inner block releases the lock straight after the check.
        std::lock_guard<std::mutex> g(upload_file_status_mutex);
        // Only the four files with a readable number get an entry, and two notices add them twice,
        // which makes 8. The three unreadable ones add nothing.
        EXPECT_EQ(upload_file_status.size(), 8u);
    }
}

TEST(TimerThread, ExitFromTimerThreadEndsTheThreadAndFlagsTheWorker) {
    reset_state();
    aid.clear();
    korva_options_defaults(options);
    SHARED_MEM mem;
    memset(&mem, 0, sizeof(mem));
    app_client_shm = new APP_CLIENT_SHM;
    app_client_shm->shm = &mem;
    options.check_heartbeat = 0;
    // The quit is in the channel before the thread starts, so the thread finds it without any
    // timing in the test. No section is open and direct action is on, so it leads straight to an
    // exit request.
    mem.process_control_request.send_msg("<quit/>");
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, timer_thread, nullptr), 0);
    // The thread returns by itself once it has asked the worker to exit.
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_TRUE(worker_thread_exit_flag);
    EXPECT_EQ(worker_thread_exit_status, 0);
    reset_state();
}

TEST_F(TimerTest, HeldWorkerLeavesWhenAnExitIsAskedWhileSuspended) {
    // Nothing resumes a worker held for a suspension once the timer thread
    // has asked for an exit; the hold must give way to that exit.
    struct Case { const char* msg; int code; } cases[] = {{"<quit/>", 0}, {"<abort/>", 194}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        SetUp();
        options.check_heartbeat = 0;
        options.direct_process_action = 1;
        mem.process_control_request.send_msg("<suspend/>");
        timer_tick();
        // No section is open, so with direct action the suspension takes effect on this tick. The
        // hold tested below starts from this state.
        ASSERT_EQ(korva_status.suspended, 1);
        EXPECT_EXIT(
            {
                korva_set_time_scale(20);
                std::thread timer([this, &c] {
                    // The delay gives the worker time to enter its hold before the request
                    // arrives. An earlier request would test an exit that was already waiting, not
                    // one that has to break the hold.
                    korva_real_sleep(0.2);
                    mem.process_control_request.send_msg(c.msg);
                    timer_tick();
                });
                timer.detach();
                // Bounds the test if the worker stays held.
                std::thread([] {
                    korva_real_sleep(5);
                    // The codes 98 for a worker still held and 99 for a handler that returned
                    // differ from the expected 0 and 194, so the exit code of a failed run tells
                    // which of the two happened. _exit() ends the child at once, without running
                    // exit handlers beside the held thread.
                    _exit(98);
                }).detach();
                worker_alarm();
                _exit(99);  // the handler returned without the exit
            },
            ::testing::ExitedWithCode(c.code), "");
    }
}
