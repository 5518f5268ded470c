// One end-to-end job run: a temporary slot directory and hypervisor home,
// the client simulator starting the (time-scaled) wrapper there against the
// VBoxManage simulator, and what the run left behind.
#ifndef LARKSPINDLE_TESTS_E2E_JOB_H
#define LARKSPINDLE_TESTS_E2E_JOB_H

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "sys_support.h"

extern char** environ;

namespace e2e {

using sys_test::read_file;
using sys_test::write_file;

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

inline int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

// The log of each run of the program in a slot's log, in order: each
// begins at the line of its banner ("... larkspindle (VERSION): starting").
inline std::vector<std::string> runs_in_log(const std::string& log) {
    std::vector<size_t> starts;
    const std::string banner = "): starting\n";
    for (size_t p = log.find(banner); p != std::string::npos; p = log.find(banner, p + banner.size())) {
        size_t line = log.rfind('\n', p);
        starts.push_back(line == std::string::npos ? 0 : line + 1);
    }
    std::vector<std::string> runs;
    for (size_t i = 0; i < starts.size(); i++) {
        size_t end = i + 1 < starts.size() ? starts[i + 1] : log.size();
        runs.push_back(log.substr(starts[i], end - starts[i]));
    }
    return runs;
}

// Runs argv with the given extra environment, waits at most `limit`
// seconds (then kills its process group), returns the raw wait status.
// `tick`, when given, is called about every 20 ms while it runs.
inline int run_process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       std::string* output, double limit, const std::function<void()>& tick = nullptr) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++) {
        std::string kv = *e;
        bool replaced = false;
        for (const std::string& o : env) {
            if (kv.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true;
        }
        if (!replaced) envs.push_back(kv);
    }
    for (const std::string& o : env) envs.push_back(o);
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    int pipefd[2];
    if (pipe(pipefd) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setpgid(0, 0);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(pipefd[1]);
    fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
    std::string out;
    int status = -1;
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        char buf[4096];
        ssize_t n;
        while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        double waited = (double)(t.tv_sec - t0.tv_sec) + (double)(t.tv_nsec - t0.tv_nsec) / 1e9;
        if (waited > limit) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            out += "\n[killed after time limit]\n";
            break;
        }
        if (tick) tick();
        usleep(20000);
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
    close(pipefd[0]);
    if (output) *output = out;
    return status;
}

// The client simulator's report: "key=value" lines; per run the keys
// repeat, so values are kept per run (run 0 holds the keys before the
// first "run=" line).
struct Report {
    std::vector<std::multimap<std::string, std::string>> runs;

    void parse(const std::string& text) {
        runs.assign(1, {});
        for (const std::string& line : lines_of(text)) {
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string k = line.substr(0, eq), v = unescape(line.substr(eq + 1));
            if (k == "run") runs.emplace_back();
            runs.back().emplace(k, v);
        }
    }
    static std::string unescape(const std::string& s) {
        std::string out;
        for (size_t i = 0; i < s.size(); i++) {
            if (s[i] != '\\' || i + 1 >= s.size()) {
                out += s[i];
                continue;
            }
            char c = s[++i];
            if (c == 'n') out += '\n';
            else if (c == 't') out += '\t';
            else if (c == 'r') out += '\r';
            else if (c == 'x' && i + 2 < s.size()) {
                out += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
                i += 2;
            } else out += c;
        }
        return out;
    }
    // The value of key in run n (1 = first run); "" when absent.
    std::string get(const std::string& key, size_t n = 1) const {
        if (n >= runs.size()) return "";
        auto it = runs[n].find(key);
        return it == runs[n].end() ? "" : it->second;
    }
    std::vector<std::string> all(const std::string& key, size_t n = 1) const {
        std::vector<std::string> out;
        if (n >= runs.size()) return out;
        auto range = runs[n].equal_range(key);
        for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
        return out;
    }
    size_t run_count() const { return runs.empty() ? 0 : runs.size() - 1; }
};

class JobTest : public ::testing::Test {
protected:
    std::string root, slot, home, report_path;
    std::string sim_output;
    Report report;
    int sim_status = -1;

    void SetUp() override {
        char tmpl[] = "/tmp/larkspindle_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        slot = root + "/slot";
        home = root + "/vbox";
        report_path = root + "/report.txt";
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((home + "/vboxsim").c_str(), 0755), 0);
    }

    void TearDown() override {
        // Nothing may outlive the test: power off and remove every VM the
        // simulator still knows, then the directories.
        std::string out;
        vbox({"list", "vms"}, &out);
        for (const std::string& line : lines_of(out)) {
            size_t a = line.find('"'), b = line.rfind('"');
            if (a == std::string::npos || b <= a) continue;
            std::string name = line.substr(a + 1, b - a - 1);
            vbox({"controlvm", name, "poweroff"}, nullptr);
            vbox({"unregistervm", name, "--delete"}, nullptr);
        }
        if (!HasFailure()) {
            run_process({"/bin/rm", "-rf", root}, {}, nullptr, 60);
        } else {
            fprintf(stderr, "e2e: kept %s for inspection\n", root.c_str());
            run_process({"/bin/rm", "-rf", home}, {}, nullptr, 60);
        }
    }

    // The directory searched first for VBoxManage (the simulator's unless a
    // test puts a stand-in there).
    std::string tool_dir = std::string(LARKSPINDLE_SIMBIN_DIR) + "/vbox";

    std::vector<std::string> env() const {
        const char* path = getenv("PATH");
        return {"PATH=" + tool_dir + ":" + (path ? path : "/usr/bin:/bin"), "VBOX_USER_HOME=" + home};
    }

    // Runs the simulator's VBoxManage directly (for set-up and checks).
    int vbox(const std::vector<std::string>& args, std::string* out) {
        std::vector<std::string> argv = {std::string(LARKSPINDLE_SIMBIN_DIR) + "/vbox/VBoxManage", "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        int st = run_process(argv, env(), out, 60);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // A job description; a guest memory size is added when the body gives
    // none (the tool rejects an empty one).
    // With LARKSPINDLE_E2E_STATE_MODE=poll in the tests' environment
    // (scripts/e2e_modes.sh), a body that names no state mode gets
    // <state_poll/>: the whole suite then runs in the mode that is not the
    // default.
    void job_file(const std::string& body) {
        std::string memory =
            body.find("<memory_size_mb>") == std::string::npos ? "<memory_size_mb>256</memory_size_mb>\n" : "";
        const char* mode = getenv("LARKSPINDLE_E2E_STATE_MODE");
        std::string state = mode && std::string(mode) == "poll" && body.find("<state_poll") == std::string::npos &&
                                    body.find("<state_watch") == std::string::npos
                                ? "<state_poll/>\n"
                                : "";
        write_file(slot + "/vbox_job.xml", "<vbox_job>\n" + memory + body + state + "</vbox_job>\n");
    }
    void guest(const std::string& script) { write_file(slot + "/vm_image.vdi", script); }
    void faults(const std::string& text) { write_file(home + "/vboxsim/faults", text); }

    // Runs the client simulator with the wrapper (time running `scale`
    // times faster) and reads its report.
    void run_job(const std::vector<std::string>& client_args, const std::vector<std::string>& job_args = {},
                 double scale = 30, double time_limit = 60, const std::function<void()>& tick = nullptr) {
        // Event times count from the VM's start (the wrapper's first report
        // of the VM's process), so that a start-up slowed down by a loaded
        // machine cannot move a request in front of the supervision loop.
        std::vector<std::string> argv = {std::string(LARKSPINDLE_SIMBIN_DIR) + "/korva_client_sim",
                                         "--slot", slot, "--report", report_path,
                                         "--time-limit", std::to_string(time_limit),
                                         "--events-after-other-pid"};
        argv.insert(argv.end(), client_args.begin(), client_args.end());
        argv.push_back("--");
        argv.push_back(std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle_fast");
        argv.push_back("--time_scale");
        argv.push_back(std::to_string(scale));
        argv.insert(argv.end(), job_args.begin(), job_args.end());
        sim_status = run_process(argv, env(), &sim_output, time_limit + 30, tick);
        report.parse(read_file(report_path));
    }

    std::string stderr_txt() const { return read_file(slot + "/stderr.txt"); }
    std::vector<std::string> replay() const { return lines_of(read_file(slot + "/vbox_replay.txt")); }
    std::string replay_text() const { return read_file(slot + "/vbox_replay.txt"); }

    // The VM's name as the wrapper logged it in its replay of "createvm".
    std::string vm_name() const {
        std::string r = replay_text();
        size_t p = r.find("createvm --name \"");
        if (p == std::string::npos) p = r.find("registervm \"");
        if (p == std::string::npos) return "";
        p = r.find("korva_", p);
        size_t e = r.find_first_of("\"/", p);
        return r.substr(p, e - p);
    }

    std::string diagnostics() const {
        return "---- simulator output:\n" + sim_output + "\n---- report:\n" + read_file(report_path) +
               "\n---- stderr.txt:\n" + stderr_txt() + "\n---- vbox_replay.txt:\n" + replay_text();
    }
};

}  // namespace e2e

#endif
