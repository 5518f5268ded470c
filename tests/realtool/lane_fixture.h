// The real-tool lane's fixture and helpers, shared by the files of its cases
// (real_tool_lane.cpp says how the lane runs).
#ifndef LARKSPINDLE_LANE_FIXTURE_H
#define LARKSPINDLE_LANE_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/e2e_job.h"
#include "status_text.h"
#include "util.h"
#include "vm/values.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

inline std::string env_or(const char* name, const std::string& fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

inline const std::string& build_dir() {
    static const std::string dir = env_or("LANE_BUILD", LARKSPINDLE_BUILD_DIR);
    return dir;
}
inline std::string larkspindle_bin() { return build_dir() + "/bin/larkspindle"; }
inline std::string client_sim_bin() { return build_dir() + "/simbin/korva_client_sim"; }

// A start that fails for want of a working driver: the VM's process ends at
// once, and the tool reports NS_ERROR_FAILURE.
const int START_FAILURE_CODE = (int)0x80004005;  // -2147467259
const int START_FAILURE_EXIT = START_FAILURE_CODE & 0xff;

// What a tool prints when it does not know a command, an option or a form we
// use, or means to drop it: none of it may appear in any output.
const char* const REJECTION_TEXTS[] = {
    "Usage:", "Usage -", "Unknown option", "unknown option", "Syntax error", "syntax error",
    "Invalid parameter", "deprecated", "Deprecated", "Invalid command",
};

struct ToolRun {
    int status = -1;  // exit status, -1 when it did not exit
    std::string out, err;
    std::string both() const { return out + err; }
};

// Runs argv (searched on PATH) with VBOX_USER_HOME set, stdout and stderr
// apart (the driver warning of the start script goes to stdout).
inline ToolRun run_tool(const std::vector<std::string>& argv, const std::string& home, double limit = 120) {
    ToolRun r;
    int outp[2], errp[2];
    if (pipe(outp) != 0 || pipe(errp) != 0) return r;
    pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        setpgid(0, 0);
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        close(outp[0]);
        close(errp[0]);
        close(outp[1]);
        close(errp[1]);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    close(outp[1]);
    close(errp[1]);
    struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    while (open_fds > 0) {
        int n = poll(fds, 2, 200);
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        if ((double)(t.tv_sec - t0.tv_sec) > limit) {
            kill(-pid, SIGKILL);
            break;
        }
        if (n <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof(buf));
            if (got > 0) {
                sinks[i]->append(buf, (size_t)got);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (struct pollfd& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The words of a command line as the wrapper writes it in its replay file
// and its check: words apart by blanks, "..." one word (no escapes inside).
inline std::vector<std::string> split_command(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') i++;
        if (i >= line.size()) break;
        std::string w;
        bool any = false;
        while (i < line.size() && line[i] != ' ') {
            if (line[i] == '"') {
                size_t e = line.find('"', i + 1);
                if (e == std::string::npos) e = line.size();
                w += line.substr(i + 1, e - i - 1);
                i = e + 1;
            } else {
                w += line[i++];
            }
            any = true;
        }
        if (any) words.push_back(w);
    }
    return words;
}

// One entry of vbox_trace.txt: the command, its result code, its output.
struct TraceEntry {
    std::string command;
    long code = 0;
    std::string output;
};

inline std::vector<TraceEntry> parse_trace(const std::string& text) {
    std::vector<TraceEntry> out;
    size_t p = 0;
    while ((p = text.find("\nCommand: ", p)) != std::string::npos) {
        TraceEntry e;
        size_t eol = text.find('\n', p + 1);
        e.command = text.substr(p + 10, eol - p - 10);
        size_t code = text.find("Exit Code: ", eol);
        size_t output = text.find("Output:\n", code);
        if (code == std::string::npos || output == std::string::npos) break;
        e.code = strtol(text.c_str() + code + 11, nullptr, 10);
        size_t next = text.find("\nCommand: ", output);
        // The output runs up to the next entry's time-stamp line.
        size_t end = next == std::string::npos ? text.size() : text.rfind('\n', next - 1);
        if (end == std::string::npos || end < output + 8) end = output + 8;
        e.output = text.substr(output + 8, end - output - 8);
        out.push_back(e);
        p = output;
    }
    return out;
}

inline bool exists(const std::string& path) { return e2e::exists(path); }

// A value of `showvminfo --machinereadable`, read as the wrapper reads it
// (the tool's escaping undone); empty when the key is not there.
inline std::string quoted_value(const std::string& machinereadable, const std::string& key) {
    std::string v;
    return vbox_machine_readable_value(machinereadable, key, v) ? v : "";
}

// One slot's run of the wrapper under the client simulator.
// The slot's files are read when the run ends: the next run of the slot
// writes them anew.
struct Task {
    std::string slot, report_path, output;
    e2e::Report report;
    int status = -1;
    std::string log_text, replay_file, trace_file;

    void collect() {
        report.parse(e2e::read_file(report_path));
        log_text = e2e::read_file(slot + "/stderr.txt");
        replay_file = e2e::read_file(slot + "/vbox_replay.txt");
        trace_file = e2e::read_file(slot + "/vbox_trace.txt");
    }
    // The log of this run alone (the runtime appends every run's log).
    std::string log() const { return log_text; }
    std::string replay_text() const { return replay_file; }
    std::vector<std::string> replay() const { return e2e::lines_of(replay_file); }
    std::vector<TraceEntry> trace() const { return parse_trace(trace_file); }
    std::string diagnostics() const {
        std::string tail = log_text;
        if (tail.size() > 20000) tail = "...\n" + tail.substr(tail.size() - 20000);
        return "---- " + slot + "\n---- client simulator:\n" + output + "\n---- report:\n" +
               e2e::read_file(report_path) + "\n---- stderr.txt:\n" + tail + "\n---- vbox_replay.txt:\n" +
               replay_file;
    }
};

class Lane : public ::testing::Test {
protected:
    std::string root, home, project;
    int next_task = 0;

    void SetUp() override {
        std::string kind = env_or("LANE_HOST_KIND", "");
        std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
        bool want_broken = suite.find("BrokenDriverHost") != std::string::npos;
        ASSERT_EQ(kind, want_broken ? "broken" : "missing")
            << "run the lane through scripts/real-vbox.sh lane: this suite needs its host kind";
        ASSERT_EQ(exists("/dev/vboxdrv"), want_broken);

        std::string name = std::string(suite) + "." +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        root = env_or("LANE_WORK", "/tmp") + "/" + name;
        e2e::run_process({"/bin/rm", "-rf", root}, {}, nullptr, 60);
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0) << root;
        home = root + "/vbox";
        project = root + "/project";
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
        ToolRun v = vbox({"--version"});
        ASSERT_EQ(v.status, 0) << v.both();
        ASSERT_THAT(v.out, HasSubstr("7.2.")) << "the lane's tool is VirtualBox 7.2";
    }

    void TearDown() override {
        if (!HasFailure()) e2e::run_process({"/bin/rm", "-rf", root}, {}, nullptr, 60);
        else fprintf(stderr, "lane: kept %s for inspection\n", root.c_str());
    }

    // The case's own commands: one that starts while the service is ending
    // (a few seconds after the wrapper's last command) finds no service
    // ("Failed to create the VirtualBox object!") and is run again, as the
    // wrapper does; that window is not what a case judges.
    ToolRun vbox(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"VBoxManage"};
        argv.insert(argv.end(), args.begin(), args.end());
        ToolRun r;
        for (int attempt = 0; attempt < 10; attempt++) {
            r = run_tool(argv, home);
            if (r.both().find("Failed to create the VirtualBox object!") == std::string::npos) break;
            usleep(1000 * 1000);
        }
        return r;
    }

    // A real, empty VDI image of `mb` MB, not left registered.
    void make_disk(const std::string& path, int mb = 16) {
        ToolRun c = vbox({"createmedium", "disk", "--filename", path, "--size", std::to_string(mb), "--format", "VDI"});
        ASSERT_EQ(c.status, 0) << c.both();
        ToolRun u = vbox({"closemedium", "disk", path});
        ASSERT_EQ(u.status, 0) << u.both();
    }

    std::string new_slot() {
        std::string slot = root + "/slot" + std::to_string(next_task++);
        mkdir(slot.c_str(), 0755);
        return slot;
    }

    static void job_file(const std::string& slot, const std::string& body) {
        e2e::write_file(slot + "/vbox_job.xml",
                        "<?xml version=\"1.0\"?>\n<vbox_job>\n<memory_size_mb>64</memory_size_mb>\n"
                        "<os_name>Linux26</os_name>\n" +
                            body + "</vbox_job>\n");
    }

    // Runs the real wrapper in `slot` under the client simulator.
    Task run_job(const std::string& slot, int slot_number, const std::vector<std::string>& client_args = {},
                 const std::vector<std::string>& job_args = {}, double time_limit = 240) {
        Task t;
        t.slot = slot;
        t.report_path = slot + ".report." + std::to_string(next_task++);
        std::vector<std::string> argv = {client_sim_bin(), "--slot", slot, "--slot-number", std::to_string(slot_number),
                                         "--report", t.report_path, "--time-limit", std::to_string(time_limit),
                                         "--project-dir", project};
        argv.insert(argv.end(), client_args.begin(), client_args.end());
        argv.push_back("--");
        argv.push_back(larkspindle_bin());
        argv.insert(argv.end(), job_args.begin(), job_args.end());
        // stderr.txt holds every run's log: this run's part starts here.
        size_t log_from = e2e::read_file(slot + "/stderr.txt").size();
        t.status = e2e::run_process(argv, {"VBOX_USER_HOME=" + home}, &t.output, time_limit + 30);
        t.collect();
        if (t.log_text.size() >= log_from) t.log_text = t.log_text.substr(log_from);
        return t;
    }

    // Names of every VM, hard disk and floppy image the tool has registered.
    std::vector<std::string> registered(const std::string& what) {
        ToolRun r = vbox({"list", what});
        EXPECT_EQ(r.status, 0) << what << ": " << r.both();
        std::vector<std::string> names;
        for (const std::string& line : e2e::lines_of(r.out)) {
            if (what == "vms" && !line.empty() && line[0] == '"') names.push_back(line);
            if (what != "vms" && line.compare(0, 9, "Location:") == 0) names.push_back(line);
        }
        return names;
    }
    void expect_nothing_registered(const std::string& when) {
        for (const char* what : {"vms", "hdds", "floppies"}) {
            std::vector<std::string> left = registered(what);
            EXPECT_TRUE(left.empty()) << when << ": still registered (list " << what << "):\n"
                                      << ::testing::PrintToString(left);
        }
    }

    // Every command the wrapper issued was known to the tool in the form it
    // used, and none was called deprecated.
    static void expect_tool_knew_every_command(const Task& t) {
        std::vector<TraceEntry> trace = t.trace();
        ASSERT_FALSE(trace.empty()) << t.diagnostics();
        for (const TraceEntry& e : trace) {
            for (const char* text : REJECTION_TEXTS) {
                EXPECT_THAT(e.output, Not(HasSubstr(text)))
                    << "the tool rejected or deprecated: " << e.command << "\n" << e.output;
            }
        }
    }

    // From createvm up to startvm every command succeeded: the tool took the
    // whole configuration. `may_fail_and_retry` names a command word whose
    // failure is allowed when the same command, issued again, succeeded
    // (tasks at once on one base image race to change its type).
    static void expect_configuration_accepted(const Task& t, const std::string& may_fail_and_retry = "") {
        bool in_config = false;
        std::vector<TraceEntry> trace = t.trace();
        for (size_t i = 0; i < trace.size(); i++) {
            const TraceEntry& e = trace[i];
            if (e.command.find("createvm ") != std::string::npos) in_config = true;
            if (e.command.find("startvm ") != std::string::npos) break;
            if (!in_config) continue;
            bool failed = e.code != 0 || e.output.find("error:") != std::string::npos;
            // A command that started in the service's restart window is
            // asked again by the runner; the answer to the same command
            // asked again is what counts.
            bool restart_window = e.code == ERR_SERVICE_UNREACHABLE;
            if (failed && (restart_window || (!may_fail_and_retry.empty() &&
                                              e.command.find(" " + may_fail_and_retry + " ") != std::string::npos))) {
                bool retried = false;
                for (size_t j = i + 1; j < trace.size() && !retried; j++) {
                    retried = trace[j].command == e.command && trace[j].code == 0 &&
                              trace[j].output.find("error:") == std::string::npos;
                }
                EXPECT_TRUE(retried) << "refused and not retried: " << e.command << "\n" << e.output;
                continue;
            }
            EXPECT_EQ(e.code, 0) << "refused: " << e.command << "\n" << e.output;
            EXPECT_THAT(e.output, Not(HasSubstr("error:"))) << e.command;
        }
        EXPECT_TRUE(in_config) << "no createvm issued\n" << t.diagnostics();
    }

    // The command lines `later` issued itself: its replay file without the
    // lines an earlier run of the slot left at its head.
    static std::vector<std::string> commands_of_run(const Task& earlier, const Task& later) {
        std::vector<std::string> all = later.replay();
        std::string head = earlier.replay_text();
        size_t skip = later.replay_text().compare(0, head.size(), head) == 0 ? e2e::lines_of(head).size() : 0;
        return std::vector<std::string>(all.begin() + (long)std::min(skip, all.size()), all.end());
    }

    static std::string command_with(const Task& t, const std::string& what) {
        for (const std::string& line : t.replay()) {
            if (line.find(what) != std::string::npos) return line;
        }
        return "";
    }

    // The ending of a failed start (endings.md, "any other failed start"):
    // the start's result code as the exit status, the VM removed.
    static void expect_failed_start_ending(const Task& t) {
        ASSERT_EQ(t.report.get("timed_out"), "0") << t.diagnostics();
        EXPECT_NE(command_with(t, "startvm "), "") << "the wrapper never reached the start\n" << t.diagnostics();
        EXPECT_EQ(t.report.get("exit_status"), std::to_string(START_FAILURE_EXIT)) << t.diagnostics();
        EXPECT_EQ(t.report.get("finish_called"), "0");
        EXPECT_EQ(t.report.get("temporary_exit_present"), "0") << t.report.get("temporary_exit");
        std::string log = t.log();
        EXPECT_THAT(log, HasSubstr("Error in start VM for VM: " + std::to_string(START_FAILURE_CODE)));
        EXPECT_THAT(log, HasSubstr("terminated unexpectedly during startup"));
        EXPECT_THAT(log, HasSubstr("called korva_finish(" + std::to_string(START_FAILURE_CODE) + ")"));
        EXPECT_NE(command_with(t, "unregistervm "), "") << t.diagnostics();
    }
};

}  // namespace

#endif
