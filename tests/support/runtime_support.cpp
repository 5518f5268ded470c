/*
 * Runs programs as child processes under a deadline and turns what they leave behind into data a
 * test can check. run_sim_with builds a command line, hands it to run_program_in, then feeds the
 * report file to parse_report, whose runs answer lookups by key. Other functions keep an idle
 * child process, ask the system about a process, and filter the test application's log. Working
 * directory and environment belong to the whole process, so a change made here is seen by all its
 * code.
 */
#include "runtime_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace runtime_test {

namespace {

// Monotonic seconds, so setting the system clock cannot stretch or cut a deadline.
double mono_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

// If the old directory cannot be read, old_ stays empty and the destructor changes nothing.
ChangeDir::ChangeDir(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof(buf))) old_ = buf;
    if (chdir(dir.c_str()) != 0) perror("chdir");
}

ChangeDir::~ChangeDir() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) perror("chdir");
}

FILE* open_test_file(const std::string& path, const char* mode) { return fopen(path.c_str(), mode); }

bool exists(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// The last value wins when a key repeats; a missing key gives "", which get_int and get_double
// turn into 0.
std::string SimRun::get(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) return "";
    return it->second.back();
}

int SimRun::get_int(const std::string& key) const { return atoi(get(key).c_str()); }

double SimRun::get_double(const std::string& key) const { return strtod(get(key).c_str(), nullptr); }

std::vector<std::string> SimRun::all(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::vector<std::string>() : it->second;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x':
            // Takes exactly two digits: "\x41" becomes "A". With fewer left, the "\x" is dropped
            // and the rest is copied as plain text.
            if (i + 2 < s.size()) {
                out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            }
            break;
        default: out += c;
        }
    }
    return out;
}

SimReport parse_report(const std::string& text) {
    SimReport r;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Unescaping waits until the text is split into lines, so an escaped newline stays inside
        // its value; later '=' signs stay there too.
        std::string key = line.substr(0, eq), value = unescape(line.substr(eq + 1));
        if (key == "run") {
            r.runs.emplace_back();
        } else if (key == "end") {
            r.complete = true;
        } else if (!r.runs.empty()) {
            // Keys ahead of the first "run" line belong to no job and are dropped.
            r.runs.back().values[key].push_back(value);
        }
    }
    return r;
}

int start_idle_process() {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid > 0 ? pid : -1;
}

// pid must be a running child of this process: -1, the failure result of start_idle_process, would
// make kill address every process it may signal.
void end_idle_process(int pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::string death_test_dir(const std::string& dir) {
    static const char VAR[] = "LARKSPINDLE_DEATH_TEST_DIR";
    const char* inherited = getenv(VAR);
    // The flag is set only in a re-executed death test child, which takes the directory its parent
    // put in the environment.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && inherited) return inherited;
    setenv(VAR, dir.c_str(), 1);
    return dir;
}

int run_program_in(const std::string& dir, const std::vector<std::string>& args, double time_limit) {
    std::vector<char*> argv;
    for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Parent and child both set the group, so it exists whichever runs first, and kill(-pid)
        // reaches the program's own children too.
        setpgid(0, 0);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers copied from the test program. The caller sees 127 here, or
        // 126 for a failed chdir, as a normal exit status.
        _exit(127);
    }
    setpgid(pid, pid);
    double end = mono_now() + time_limit;
    int ws = 0;
    for (;;) {
        pid_t p = waitpid(pid, &ws, WNOHANG);
        if (p == pid) break;
        if (p < 0 && errno != EINTR) return -1;
        if (mono_now() > end) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            return -1;
        }
        usleep(20000);
    }
    // Nothing the program left behind outlives the test.
    kill(-pid, SIGKILL);
    if (WIFEXITED(ws)) return WEXITSTATUS(ws);
    return -1;
}

SimReport run_sim_with(const std::string& sim, const std::string& app, const std::string& slot,
                       const std::vector<std::string>& sim_args, const std::vector<std::string>& app_args) {
    std::string report_path = slot + ".report";
    std::vector<std::string> argv = {sim, "--slot", slot, "--report", report_path};
    bool has_limit = false;
    for (const std::string& a : sim_args) has_limit = has_limit || a == "--time-limit";
    if (!has_limit) {
        argv.push_back("--time-limit");
        argv.push_back("30");
    }
    argv.insert(argv.end(), sim_args.begin(), sim_args.end());
    argv.push_back("--");
    argv.push_back(app);
    argv.insert(argv.end(), app_args.begin(), app_args.end());
    SimReport r;
    // The outer limit is twice the default given to the simulator, leaving it room to stop and
    // write its report. A report that cannot be read parses as incomplete with no runs.
    int rc = run_program_in("", argv, 60);
    r = parse_report(read_text(report_path));
    r.sim_exit = rc;
    unlink(report_path.c_str());
    return r;
}

bool process_alive(int pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::string stat;
    if (read_text("/proc/" + std::to_string(pid) + "/stat", stat)) {
        // The state letter follows the name in parentheses, which may itself hold ')', hence the
        // search from the end: in "12 (a)b) Z" it finds the second one.
        size_t close = stat.rfind(')');
        return !(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
    }
    return true;
}

std::vector<std::string> app_log(const std::string& slot, const std::string& prefix) {
    std::vector<std::string> out;
    std::string text = read_text(slot + "/testapp.log");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t sp = line.find("] ");
        // "[12] start" becomes "start" before the prefix test, and is returned that way; an
        // unmarked line is kept whole.
        if (sp != std::string::npos) line = line.substr(sp + 2);
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
}

}  // namespace runtime_test
