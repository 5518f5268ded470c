// The volunteer's cost of supervision, in both ways of following the VM's
// state (the state watch, the default, and the state query every second,
// state_poll), measured on the real wrapper at real speed (bin/larkspindle,
// no time scale) under the client and VBoxManage simulators. Prints, per
// mode:
//   - tool starts per supervision minute in steady state, and how many of
//     them were state queries (the simulator's invocation log, counted over
//     the job's middle);
//   - the wrapper's own CPU per supervision second over the same window:
//     the scheduler's run time of every thread of its process
//     (/proc/PID/task/*/schedstat, nanoseconds), without the tools it starts;
//   - the time from a VM's crash (its process killed from outside, at points
//     spread over the loop's second) to the wrapper's notice ("VM state
//     change detected ... 'aborted'").
//
//   bench_supervision [--duration SECONDS] [--crashes N] [--mode poll|watch|both]
//                     [--build DIR]
//
// --build names another build tree whose bin/larkspindle and simulators are
// measured (an earlier version, for a figure from before a change). The
// watch's job names <state_watch/> and the query's <state_poll/>, so that a
// build from before the watch was the default is measured in the same modes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform.h"

#include "bench_files.h"

extern char** environ;

namespace {

using bench::read_file;
using bench::real_now;
using bench::sleep_real;
using bench::write_file;

std::string bin_dir = LARKSPINDLE_BIN_DIR;
std::string simbin_dir = LARKSPINDLE_SIMBIN_DIR;

// The scheduler's run time of every thread of pid, seconds (threads that
// ended are not counted: the wrapper's two threads live as long as it does).
double run_time_of_threads(int pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    double sum = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string s = read_file(dir + "/" + e->d_name + "/schedstat");
        if (!s.empty()) sum += atof(s.c_str()) / 1e9;
    }
    closedir(d);
    return sum;
}

// One job under the client simulator, in a temporary slot and home.
struct Job {
    std::string root, slot, home;
    pid_t client = -1;

    Job(const std::string& job_body, const std::string& script) {
        char tmpl[] = "/tmp/larkspindle_bench_XXXXXX";
        root = mkdtemp(tmpl) ? tmpl : "/tmp";
        slot = root + "/slot";
        home = root + "/vbox";
        mkdir(slot.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        mkdir((home + "/vboxsim").c_str(), 0755);
        write_file(slot + "/vbox_job.xml",
                   "<vbox_job>\n<memory_size_mb>256</memory_size_mb>\n" + job_body + "</vbox_job>\n");
        write_file(slot + "/vm_image.vdi", script);
    }
    ~Job() {
        if (client > 0) {
            kill(-client, SIGKILL);
            waitpid(client, nullptr, 0);
        }
        // The simulator's VM runs detached: end it too.
        std::vector<PLATFORM_PROCESS> list;
        platform_process_list(list);
        for (const PLATFORM_PROCESS& p : list) {
            std::string cmdline = read_file("/proc/" + std::to_string(p.pid) + "/cmdline");
            if (cmdline.find(root) != std::string::npos) kill(p.pid, SIGKILL);
        }
        // Those killed may still be writing for a moment.
        std::string cmd = "rm -rf '" + root + "' 2>/dev/null";
        bool removed = false;
        for (int i = 0; i < 20 && !removed; i++) {
            if (i) sleep_real(0.1);
            removed = system(cmd.c_str()) == 0;
        }
        if (!removed) fprintf(stderr, "could not remove %s\n", root.c_str());
    }

    void start(double time_limit) {
        const char* path = getenv("PATH");
        std::vector<std::string> env;
        for (char** e = environ; *e; e++) {
            if (strncmp(*e, "PATH=", 5) && strncmp(*e, "VBOX_USER_HOME=", 15)) env.push_back(*e);
        }
        env.push_back("PATH=" + simbin_dir + "/vbox:" + (path ? path : "/usr/bin:/bin"));
        env.push_back("VBOX_USER_HOME=" + home);
        std::vector<std::string> argv = {simbin_dir + "/korva_client_sim", "--slot", slot, "--report",
                                         root + "/report.txt", "--time-limit", std::to_string(time_limit), "--",
                                         bin_dir + "/larkspindle"};
        std::vector<char*> a, e;
        for (std::string& s : argv) a.push_back(&s[0]);
        a.push_back(nullptr);
        for (std::string& s : env) e.push_back(&s[0]);
        e.push_back(nullptr);
        client = fork();
        if (client == 0) {
            setpgid(0, 0);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execve(a[0], a.data(), e.data());
            _exit(127);
        }
        setpgid(client, client);
    }
    bool running() {
        if (client <= 0) return false;
        if (waitpid(client, nullptr, WNOHANG) == client) {
            client = -1;
            return false;
        }
        return true;
    }
    // Waits until the wrapper's log holds text; the real time then, or -1.
    double wait_for(const std::string& text, double limit) {
        double end = real_now() + limit;
        while (real_now() < end) {
            if (read_file(slot + "/stderr.txt").find(text) != std::string::npos) return real_now();
            if (!running()) return -1;
            sleep_real(0.002);
        }
        return -1;
    }
    // The wrapper: the client simulator's child.
    int wrapper_pid() {
        std::vector<PLATFORM_PROCESS> list;
        platform_process_list(list);
        for (const PLATFORM_PROCESS& p : list) {
            if (p.ppid == client) return p.pid;
        }
        return 0;
    }
    std::string log_end() {
        std::string log = read_file(slot + "/stderr.txt");
        return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
    }
    std::string invocations() { return read_file(home + "/vboxsim/invocations.log"); }
    int vm_pid() {
        DIR* d = opendir(slot.c_str());
        if (!d) return 0;
        int pid = 0;
        while (struct dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.compare(0, 6, "korva_") != 0) continue;
            std::string log = read_file(slot + "/" + n + "/Logs/VBox.log");
            size_t p = log.find("Process ID: ");
            if (p != std::string::npos) pid = atoi(log.c_str() + p + 12);
        }
        closedir(d);
        return pid;
    }
};

// The first iteration of the loop applies the preferences.
const char* LOOP_STARTED = "Checkpoint Interval is now";

std::string mode_flag(bool watch) { return watch ? "<state_watch/>\n" : "<state_poll/>\n"; }

struct Steady {
    double starts_per_minute = -1, queries_per_minute = -1, cpu_ms_per_second = -1;
};

Steady steady_state(bool watch, double window) {
    Steady r;
    // Start-up, then a margin past the loop's first minute (the watch's
    // checks of its sources), the window, and the end left out.
    const double margin = 70;
    double duration = window + 2 * margin;
    Job job("<job_duration>" + std::to_string(duration) + "</job_duration>\n" + mode_flag(watch), "sleep 100000\n");
    job.start(duration + 120);
    double loop = job.wait_for(LOOP_STARTED, 90);
    int wrapper = job.wrapper_pid();
    if (loop < 0 || !wrapper) {
        fprintf(stderr, "steady state: the loop did not start; the wrapper's log ends:\n%s\n",
                job.log_end().c_str());
        return r;
    }
    sleep_real(margin - (real_now() - loop));
    double t0 = real_now(), cpu0 = run_time_of_threads(wrapper);
    std::string inv0 = job.invocations();
    sleep_real(window);
    double t1 = real_now(), cpu1 = run_time_of_threads(wrapper);
    std::string inv1 = job.invocations();
    double minutes = (t1 - t0) / 60;
    if (cpu0 < 0 || cpu1 < 0 || minutes <= 0 || inv1.compare(0, inv0.size(), inv0) != 0) return r;
    std::string added = inv1.substr(inv0.size());
    size_t starts = 0, queries = 0;
    std::istringstream lines(added);
    for (std::string line; std::getline(lines, line);) {
        starts++;
        if (line.find(" showvminfo ") != std::string::npos) queries++;
    }
    r.starts_per_minute = (double)starts / minutes;
    r.queries_per_minute = (double)queries / minutes;
    r.cpu_ms_per_second = (cpu1 - cpu0) * 1000 / (t1 - t0);
    return r;
}

// Seconds from killing the VM's process to the wrapper's notice; -1 if it
// was not noticed.
double crash_to_notice(bool watch, double delay) {
    Job job(mode_flag(watch), "sleep 100000\n");
    job.start(180);
    double loop = job.wait_for(LOOP_STARTED, 90);
    int vm = job.vm_pid();
    if (loop < 0 || !vm) {
        fprintf(stderr, "crash: the loop did not start; the wrapper's log ends:\n%s\n", job.log_end().c_str());
        return -1;
    }
    sleep_real(delay - (real_now() - loop));
    double killed = real_now();
    kill(vm, SIGKILL);
    double noticed = job.wait_for("new = 'aborted'", 90);
    while (job.running()) sleep_real(0.05);
    return noticed < 0 ? -1 : noticed - killed;
}

}  // namespace

int main(int argc, char** argv) {
    double window = 120;
    int crashes = 4;
    std::string mode = "both";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "--duration") window = atof(argv[i + 1]);
        else if (o == "--crashes") crashes = atoi(argv[i + 1]);
        else if (o == "--mode") mode = argv[i + 1];
        else if (o == "--build") {
            bin_dir = std::string(argv[i + 1]) + "/bin";
            simbin_dir = std::string(argv[i + 1]) + "/simbin";
        } else {
            fprintf(stderr, "unknown option %s\n", o.c_str());
            return 2;
        }
    }
    if (!(window >= 60) || (mode != "both" && mode != "poll" && mode != "watch")) {
        fprintf(stderr, "usage: bench_supervision [--duration SECONDS (60 or more)] [--crashes N] "
                        "[--mode poll|watch|both] [--build DIR]\n");
        return 2;
    }
    printf("steady state over %.0f s at real speed (%s/larkspindle); %d crashes per mode\n", window,
           bin_dir.c_str(), crashes);
    printf("%-6s %14s %16s %18s %30s\n", "mode", "starts / min", "queries / min", "own CPU ms / s",
           "crash to notice s (mean max)");
    fflush(stdout);
    bool over = false;
    for (bool watch : {true, false}) {
        if (mode != "both" && mode != (watch ? "watch" : "poll")) continue;
        Steady s = steady_state(watch, window);
        double sum = 0, worst = 0;
        int seen = 0;
        for (int i = 0; i < crashes; i++) {
            // Spread over the loop's second, a few seconds into the loop.
            double t = crash_to_notice(watch, 5 + (double)i / crashes);
            if (t < 0) continue;
            sum += t;
            worst = t > worst ? t : worst;
            seen++;
        }
        char crash[64] = "not measured";
        if (seen) snprintf(crash, sizeof(crash), "%.2f %8.2f", sum / seen, worst);
        printf("%-6s %14.1f %16.1f %18.3f %29s%s\n", watch ? "watch" : "poll", s.starts_per_minute,
               s.queries_per_minute, s.cpu_ms_per_second, crash,
               seen < crashes ? "  (some crashes not noticed)" : "");
        if (!(s.cpu_ms_per_second >= 0 && s.cpu_ms_per_second <= 0.6)) over = true;
        fflush(stdout);
    }
    printf("own CPU per supervision second: %s (goal: at most 0.6 ms in each mode)\n",
           over ? "OVER the goal" : "within the goal");
    return 0;
}
