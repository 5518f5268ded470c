// End to end, both ways of following the VM's state: the state query every
// second (job-file flag state_poll) and the state watch (the default). Every
// case runs the same job once in each mode, side by side, each in a slot and
// hypervisor home of its own, and the two runs must end alike: the same outcome, the same
// slot files, the same management commands, and a VM-side event noticed
// within the loop's second in both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e_job.h"

using ::testing::HasSubstr;

namespace {

// Time runs twice as fast as real time: slow enough that a reaction can be
// timed against the loop's second (half a real second) from outside.
const double SCALE = 2;
// A case with no reaction to time (no event) runs ten times as fast: it
// compares how the two modes end, which no real second decides.
const double UNTIMED_SCALE = 10;
// Loop second + the simulator's own delay in recording a crash + slack.
const double MAX_REACTION = 3.0;
const double MAX_DIFFERENCE = 1.5;

double real_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// What marks the event the wrapper has to react to.
enum EVENT { NO_EVENT, VM_PROCESS_GONE, VM_LOG_TEXT, REPLAY_TEXT };

struct WatchCase {
    const char* name;
    const char* job;                       // job-file body (the mode's flag is added)
    const char* script;                    // the guest script
    std::vector<std::string> client_args;  // the client simulator's options
    const char* key;                       // report key and its value expected
    const char* value;
    EVENT event = NO_EVENT;
    const char* event_text = "";  // VM_LOG_TEXT / REPLAY_TEXT
    const char* notice = "";      // the wrapper's log line that shows the reaction
    // A restart in the same slot, from the checkpoint the first run wrote:
    // its job-file body (the job duration is set from the checkpoint).
    bool restart = false;
    friend void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }
};

const std::vector<std::string> quit_after_start = {"--at", "1", "quit"};

const WatchCase cases[] = {
    {"normal_end", "<job_duration>6</job_duration>\n", "sleep 100\n", {}, "exit_status", "0"},
    {"crash", "", "sleep 1\ncrash aborted\n", {}, "exit_status", "194", VM_PROCESS_GONE, "", "new = 'aborted'"},
    {"guest_shutdown", "", "sleep 1\nshutdown\n", {}, "exit_status", "0", VM_LOG_TEXT, "'PoweredOff'",
     "new = 'poweroff'"},
    {"suspend_resume", "<job_duration>100000</job_duration>\n", "sleep 100\n",
     {"--at", "1", "suspend", "--at", "3", "resume", "--at", "5", "quit"}, "temporary_exit", "86400\n",
     REPLAY_TEXT, "\" pause", "new = 'paused'"},
    {"quit", "", "sleep 100\n", quit_after_start, "temporary_exit", "86400\n"},
    {"abort", "", "sleep 100\n", {"--at", "1", "abort"}, "exit_status", "194"},
    // An earlier run of 2000 s without a snapshot: the first one is taken at
    // once, the second (which deletes the first) after the CPU time was
    // measured (every tenth second) 5 real seconds after the start (at the
    // untimed cases' speed), time enough for the guest to be seen using the
    // processor; then the client asks to quit.
    {"checkpoint_restore",
     "<job_duration>100000</job_duration>\n<minimum_checkpoint_interval>50</minimum_checkpoint_interval>\n",
     "burn 0.3\nsleep 1000\n",
     {"--checkpoint-period", "2", "--events-after-text", "vbox_replay.txt", "\" delete \"", "--at", "0.5", "quit"},
     "temporary_exit", "86400\n", NO_EVENT, "", "", true},
    {"host_out_of_memory", "", "sleep 1\nhost_oom\n", {}, "temporary_exit",
     "86400\nVM Hypervisor was unable to allocate enough memory.\n", VM_LOG_TEXT, "VERR_NO_MEMORY",
     "new = 'poweroff'"},
};

// The members of a that b lacks, one a line.
std::string only_in(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::string out;
    for (const std::string& s : a) {
        if (!b.count(s)) out += s + "\n";
    }
    return out;
}

struct Outcome {
    std::vector<std::string> results;  // per run: exit status, finish marker, temporary exit
    std::set<std::string> files;       // slot files at the end
    std::set<std::string> commands;    // management commands, hexadecimal digits and the slot path masked
    double reaction = -1;              // job seconds from the event to the notice
    std::string diag;
};

// One mode's run of a case, in a slot and hypervisor home of its own under
// the test's directory. The two modes run side by side, each in a thread of
// its own: each mostly waits, and a case then lasts one run, not two.
class ModeRun : public e2e::JobTest {
public:
    ModeRun(const std::string& test_root, bool watch_mode) : watch(watch_mode) {
        std::string mode = watch ? "watch" : "poll";
        root = test_root;
        slot = root + "/slot_" + mode;
        home = root + "/vbox_" + mode;
        report_path = root + "/report_" + mode + ".txt";
        mkdir(slot.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        mkdir((home + "/vboxsim").c_str(), 0755);
    }
    void TestBody() override {}

    Outcome run(const WatchCase& c);

private:
    const bool watch;

    // Powers off and removes what the simulator of this home still holds.
    void clear_home() {
        std::string out;
        vbox({"list", "vms"}, &out);
        for (const std::string& line : e2e::lines_of(out)) {
            size_t a = line.find('"'), b = line.rfind('"');
            if (a == std::string::npos || b <= a) continue;
            std::string name = line.substr(a + 1, b - a - 1);
            vbox({"controlvm", name, "poweroff"}, nullptr);
            vbox({"unregistervm", name, "--delete"}, nullptr);
        }
    }

    std::set<std::string> slot_files() {
        std::set<std::string> names;
        DIR* d = opendir(slot.c_str());
        if (!d) return names;
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
        return names;
    }

    std::set<std::string> commands() {
        std::set<std::string> out;
        for (std::string line : replay()) {
            for (size_t p; (p = line.find(slot)) != std::string::npos;) line.replace(p, slot.size(), "{slot}");
            std::string masked;
            for (char c : line) {
                // Numbers and identifiers (snapshot times and ids) differ from run to run.
                if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-') {
                    if (masked.empty() || masked.back() != '#') masked += '#';
                } else {
                    masked += c;
                }
            }
            out.insert(masked);
        }
        return out;
    }

    // Times the wrapper's reaction from outside, every 20 ms of a run.
    struct Timer {
        ModeRun* t;
        const WatchCase* c;
        int vm_pid = 0;
        double event = -1, notice = -1;

        void tick() {
            if (notice >= 0) return;
            double now = real_now();
            if (event < 0 && seen_event()) event = now;
            if (event >= 0 && noticed()) notice = now;
        }
        bool noticed() { return e2e::read_file(t->slot + "/stderr.txt").find(c->notice) != std::string::npos; }
        // The run may end before the next tick: the end is then the latest
        // the notice can have come.
        void finish() {
            if (event >= 0 && notice < 0 && noticed()) notice = real_now();
        }
        std::string vm_log() {
            std::string name = t->vm_name();
            return name.empty() ? "" : e2e::read_file(t->slot + "/" + name + "/Logs/VBox.log");
        }
        bool seen_event() {
            switch (c->event) {
            case VM_PROCESS_GONE: {
                if (!vm_pid) {
                    std::string log = vm_log();
                    size_t p = log.find("Process ID: ");
                    if (p != std::string::npos) vm_pid = atoi(log.c_str() + p + 12);
                    return false;
                }
                return kill(vm_pid, 0) != 0 && errno == ESRCH;
            }
            case VM_LOG_TEXT:
                return vm_log().find(c->event_text) != std::string::npos;
            case REPLAY_TEXT:
                return t->replay_text().find(c->event_text) != std::string::npos;
            default:
                return false;
            }
        }
    };

    std::string result() {
        return "exit_status=" + report.get("exit_status") + " finish_called=" + report.get("finish_called") +
               " temporary_exit=" + report.get("temporary_exit");
    }
};

Outcome ModeRun::run(const WatchCase& c) {
    std::string mode = watch ? "watch" : "poll";
    const std::string flag = watch ? "" : "<state_poll/>\n";
    if (c.restart) e2e::write_file(slot + "/vbox_checkpoint.txt", "2000.000000 0.000000 0 0\n");
    job_file(c.job + flag);
    guest(c.script);

    Outcome o;
    Timer timer{this, &c};
    const double scale = c.event == NO_EVENT ? UNTIMED_SCALE : SCALE;
    run_job(c.client_args, {}, scale, 60, [&] { timer.tick(); });
    timer.finish();
    o.results.push_back(result());
    if (timer.event >= 0 && timer.notice >= 0) o.reaction = (timer.notice - timer.event) * scale;
    o.diag = diagnostics();
    EXPECT_EQ(report.get(c.key), c.value) << mode << "\n" << o.diag;

    if (c.restart) {
        double elapsed = 0, cpu = 0;
        int pf = 0, rd = 0;
        EXPECT_EQ(sscanf(e2e::read_file(slot + "/vbox_checkpoint.txt").c_str(), "%lf %lf %d %d", &elapsed, &cpu,
                         &pf, &rd),
                  4)
            << mode << "\n" << o.diag;
        EXPECT_GE(elapsed, 2000) << mode;
        EXPECT_GT(cpu, 0) << mode;
        job_file("<job_duration>" + std::to_string(elapsed + 4) + "</job_duration>\n" + flag);
        run_job({"--checkpoint-period", "100000"}, {}, scale, 60);
        o.results.push_back(result());
        o.diag = diagnostics();
        EXPECT_EQ(report.get("exit_status"), "0") << mode << "\n" << o.diag;
        EXPECT_THAT(replay_text(), HasSubstr("\" restorecurrent ")) << mode;
    }
    // The state is queried untraced in both modes: between a start and
    // the next run no state query stands in the replay (the start-up's
    // registration check before startvm is one of its commands).
    bool started = false;
    for (const std::string& line : replay()) {
        if (line.find(" --version") != std::string::npos) started = false;
        if (line.find(" startvm ") != std::string::npos) started = true;
        EXPECT_FALSE(started && line.find(" showvminfo ") != std::string::npos)
            << mode << ": a state query in vbox_replay.txt: " << line << "\n" << o.diag;
    }
    o.files = slot_files();
    o.commands = commands();
    clear_home();
    return o;
}

class StateWatch : public e2e::JobTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(StateWatch, BothModesEndAlike) {
    const WatchCase& c = GetParam();
    ModeRun poll_run(root, false), watch_run(root, true);
    Outcome polled, watched;
    std::thread poll_thread([&] { polled = poll_run.run(c); });
    watched = watch_run.run(c);
    poll_thread.join();
    std::string d = "---- poll mode:\n" + polled.diag + "\n---- watch mode:\n" + watched.diag;
    EXPECT_EQ(watched.results, polled.results) << d;
    EXPECT_EQ(only_in(watched.files, polled.files), "") << d;
    EXPECT_EQ(only_in(polled.files, watched.files), "") << d;
    EXPECT_EQ(only_in(watched.commands, polled.commands), "") << d;
    EXPECT_EQ(only_in(polled.commands, watched.commands), "") << d;
    if (c.event != NO_EVENT) {
        for (const Outcome* o : {&polled, &watched}) {
            EXPECT_GE(o->reaction, 0) << (o == &polled ? "poll" : "watch") << ": not timed\n" << d;
            EXPECT_LE(o->reaction, MAX_REACTION) << (o == &polled ? "poll" : "watch") << "\n" << d;
        }
        // The same reaction within the loop's second (and the simulator's delay).
        EXPECT_LE(std::fabs(watched.reaction - polled.reaction), MAX_DIFFERENCE) << d;
        RecordProperty("reaction_poll", std::to_string(polled.reaction));
        RecordProperty("reaction_watch", std::to_string(watched.reaction));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StateWatch, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A VM log whose state-change lines the watch does not know (the
// simulator words them as no version does): 10 s after the VM left
// "starting" the watch says why, once, and queries every second from then
// on, so that the crash is still noticed at once.
class WatchFallback : public e2e::JobTest {};

TEST_F(WatchFallback, UnknownLogFallsBackToAQueryEverySecond) {
    job_file("");
    guest("sleep 14\ncrash aborted\n");
    faults("log_states unknown\n");
    run_job({}, {}, SCALE, 60);
    std::string d = diagnostics(), log = stderr_txt();
    EXPECT_EQ(report.get("exit_status"), "194") << d;
    EXPECT_THAT(log, HasSubstr(" VM Premature Shutdown Detected.\n")) << d;
    const std::string why = " State watch: the VM log holds no line it knows for a state change (a log of a version "
                            "it does not understand); the VM's state is queried every second instead.\n";
    EXPECT_EQ(e2e::count_of(log, why), 1) << d;
    EXPECT_THAT(log, HasSubstr("new = 'aborted'")) << d;
    // About 28 job seconds of supervision, every one of them with a query
    // (the watch on a log it knows makes a handful).
    std::string calls = e2e::read_file(home + "/vboxsim/invocations.log");
    EXPECT_GE(e2e::count_of(calls, " showvminfo "), 20) << calls;
}

}  // namespace
