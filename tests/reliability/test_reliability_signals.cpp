// A system shutting down, a service manager stopping the client, Ctrl-C by
// hand: SIGTERM, SIGINT or SIGHUP reaches the wrapper. It ends as at a quit
// from the client: the VM's state saved (save_state_on_quit) or the VM
// powered off, a temporary exit that names the signal, nothing left
// running. A second signal during that ending does not cut it short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "../e2e/e2e_job.h"

using ::testing::HasSubstr;

namespace {

struct SignalCase {
    const char* name;
    int sig;
    bool save_state;  // <save_state_on_quit/>
    bool twice;       // a second signal while the first one's ending runs
    friend void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
};

class SignalTest : public e2e::JobTest {
protected:
    std::string vm_state() {
        std::string out;
        vbox({"showvminfo", vm_name(), "--machinereadable"}, &out);
        size_t p = out.find("VMState=\"");
        if (p == std::string::npos) return "";
        p += 9;
        return out.substr(p, out.find('"', p) - p);
    }
    // The VM's state saved (with save_state_on_quit) or it powered off, as
    // a quit from the client leaves it.
    void expect_stopped_as_at_a_quit(bool save_state, const std::string& d) {
        const std::string vm = "\"" + vm_name() + "\"";
        if (save_state) {
            EXPECT_THAT(replay_text(), HasSubstr("controlvm " + vm + " savestate")) << d;
            EXPECT_EQ(vm_state(), "saved") << d;
            EXPECT_TRUE(e2e::exists(slot + "/vbox_saved_state.txt")) << d;
        } else {
            EXPECT_THAT(replay_text(), HasSubstr("controlvm " + vm + " poweroff")) << d;
            EXPECT_EQ(vm_state(), "poweroff") << d;
        }
    }
};

class Signalled : public SignalTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signalled, EndsAsAtAQuitWithNothingLeftRunning) {
    const SignalCase& c = GetParam();
    job_file(std::string("<job_duration>100000</job_duration>\n") + (c.save_state ? "<save_state_on_quit/>\n" : ""));
    guest("log started\nsleep 1000\n");
    // The second signal comes while the VM saves its state (one real
    // second; the save's limit is two at this scale).
    if (c.save_state) faults("save_duration 1\n");
    std::string sig = "signal=" + std::to_string(c.sig);
    std::vector<std::string> events = {"--at", "1", sig};
    if (c.twice) events.insert(events.end(), {"--at", "1.4", sig});
    run_job(events, {}, 30, 60);
    std::string d = diagnostics();
    const std::string name = c.sig == SIGTERM ? "SIGTERM" : c.sig == SIGINT ? "SIGINT" : "SIGHUP";
    EXPECT_EQ(report.get("exit_signal"), "0") << d;
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "0") << d;
    EXPECT_EQ(report.get("temporary_exit"), "86400\nStopped by " + name + "; the job restarts later.\n") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" " + name + " received: the job ends as at a quit from the client.\n")) << d;
    expect_stopped_as_at_a_quit(c.save_state, d);
}

const SignalCase cases[] = {
    {"sigterm", SIGTERM, false, false},
    {"sigint", SIGINT, false, false},
    {"sighup", SIGHUP, false, false},
    {"sigterm_saves_the_state", SIGTERM, true, false},
    {"sigterm_twice", SIGTERM, false, true},
    {"sigint_twice_during_the_save", SIGINT, true, true},
};

// Ctrl-C at a terminal reaches every process of the foreground process
// group: the wrapper's, and a VBoxManage command running then if it shared
// the group. The second Ctrl-C comes while the quit's own save or
// power-off runs (held back 0.8 s by the simulator, within its limit): that command must not
// die of it, so the state is saved or the VM powered off all the same.
struct CtrlCCase {
    const char* name;
    bool save_state;
    friend void PrintTo(const CtrlCCase& c, std::ostream* os) { *os << c.name; }
};

class CtrlCAtATerminal : public SignalTest, public ::testing::WithParamInterface<CtrlCCase> {};

TEST_P(CtrlCAtATerminal, TheToolRunningThenIsNotReached) {
    const CtrlCCase& c = GetParam();
    job_file(std::string("<job_duration>100000</job_duration>\n") + (c.save_state ? "<save_state_on_quit/>\n" : ""));
    guest("log started\nsleep 1000\n");
    faults(c.save_state ? "hang 1 0.8 controlvm savestate\n" : "hang 1 0.8 controlvm poweroff\n");
    const std::string sig = "group_signal=" + std::to_string(SIGINT);
    run_job({"--at", "1", sig, "--at", "1.3", sig}, {}, 30, 60);
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_signal"), "0") << d;
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("temporary_exit"), "86400\nStopped by SIGINT; the job restarts later.\n") << d;
    expect_stopped_as_at_a_quit(c.save_state, d);
    EXPECT_THAT(stderr_txt(), ::testing::Not(HasSubstr("Error in"))) << d;
}

const CtrlCCase ctrl_c_cases[] = {{"powers_off", false}, {"saves_the_state", true}};

INSTANTIATE_TEST_SUITE_P(Cases, CtrlCAtATerminal, ::testing::ValuesIn(ctrl_c_cases),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Cases, Signalled, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
