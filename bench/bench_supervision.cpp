// The volunteer's cost of supervision, in both ways of following the VM's
// state (the state query every second, and the state watch), measured on
// the real wrapper (larkspindle_fast, time running faster through its clock
// seam) under the client and VBoxManage simulators. Prints, per mode:
//   - tool starts per supervision minute in steady state (the simulator's
//     invocation log, counted over the job's middle);
//   - the wrapper's own CPU per supervision second (its process alone,
//     both threads, without the tools it starts), over the same window;
//   - the time from a VM's crash (its process killed from outside) to the
//     wrapper noticing it ("VM state change detected ... 'aborted'").
// Times are job seconds (real seconds times the scale).
//
//   bench_supervision [--scale S] [--duration SECONDS] [--crashes N]
//                     [--crash-scale S] [--mode poll|watch|both]
//
// The CPU figure at scale S counts the timer thread's ticks fully (they run
// on the same clock) but only 1/S of the 0.1 s interval-timer signals to
// the main thread, which cost a few microseconds each.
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
#include <fstream>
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

size_t line_count(const std::string& path) {
    std::string t = read_file(path);
    size_t n = 0;
    for (char c : t) n += c == '\n';
    return n;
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
        std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
    }

    void start(double scale, double time_limit) {
        std::string simbin = LARKSPINDLE_SIMBIN_DIR;
        const char* path = getenv("PATH");
        std::vector<std::string> env;
        for (char** e = environ; *e; e++) {
            if (strncmp(*e, "PATH=", 5) && strncmp(*e, "VBOX_USER_HOME=", 15)) env.push_back(*e);
        }
        env.push_back("PATH=" + simbin + "/vbox:" + (path ? path : "/usr/bin:/bin"));
        env.push_back("VBOX_USER_HOME=" + home);
        std::vector<std::string> argv = {simbin + "/korva_client_sim", "--slot", slot, "--report", root + "/report.txt",
                                         "--time-limit", std::to_string(time_limit), "--",
                                         std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle_fast", "--time_scale",
                                         std::to_string(scale)};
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
    double cpu_of(int pid) {
        std::vector<PLATFORM_PROCESS> list;
        platform_process_list(list);
        for (const PLATFORM_PROCESS& p : list) {
            if (p.pid == pid) return p.cpu_seconds;
        }
        return -1;
    }
    std::string log_end() {
        std::string log = read_file(slot + "/stderr.txt");
        return log.size() > 2000 ? log.substr(log.size() - 2000) : log;
    }
    size_t tool_starts() { return line_count(home + "/vboxsim/invocations.log"); }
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

struct Steady {
    double starts_per_minute = -1, cpu_ms_per_second = -1;
};

Steady steady_state(bool watch, double scale, double duration) {
    Steady r;
    Job job("<job_duration>" + std::to_string(duration) + "</job_duration>\n" + (watch ? "<state_watch/>\n" : ""),
            "sleep 100000\n");
    job.start(scale, duration / scale + 120);
    double loop = job.wait_for(LOOP_STARTED, 60);
    int wrapper = job.wrapper_pid();
    if (loop < 0 || !wrapper) {
        fprintf(stderr, "steady state: the loop did not start; the wrapper's log ends:\n%s\n",
                job.log_end().c_str());
        return r;
    }
    // The middle of the job: start-up and the end left out.
    const double margin = 30;
    sleep_real(margin / scale - (real_now() - loop));
    double t0 = real_now(), cpu0 = job.cpu_of(wrapper);
    size_t n0 = job.tool_starts();
    sleep_real((duration - 2 * margin) / scale);
    double t1 = real_now(), cpu1 = job.cpu_of(wrapper);
    size_t n1 = job.tool_starts();
    while (job.running()) sleep_real(0.05);
    double job_seconds = (t1 - t0) * scale;
    if (cpu0 < 0 || cpu1 < 0 || job_seconds <= 0) return r;
    r.starts_per_minute = (double)(n1 - n0) / (job_seconds / 60);
    r.cpu_ms_per_second = (cpu1 - cpu0) * 1000 / job_seconds;
    return r;
}

// Job seconds from killing the VM's process to the wrapper's notice; -1 if
// it was not noticed.
double crash_to_notice(bool watch, double scale, double delay) {
    Job job(watch ? "<state_watch/>\n" : "", "sleep 100000\n");
    job.start(scale, 120);
    double loop = job.wait_for(LOOP_STARTED, 60);
    int vm = job.vm_pid();
    if (loop < 0 || !vm) {
        fprintf(stderr, "crash: the loop did not start; the wrapper's log ends:\n%s\n", job.log_end().c_str());
        return -1;
    }
    sleep_real(delay / scale);
    double killed = real_now();
    kill(vm, SIGKILL);
    double noticed = job.wait_for("new = 'aborted'", 30);
    while (job.running()) sleep_real(0.05);
    return noticed < 0 ? -1 : (noticed - killed) * scale;
}

}  // namespace

int main(int argc, char** argv) {
    double scale = 10, duration = 600, crash_scale = 2;
    int crashes = 5;
    std::string mode = "both";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "--scale") scale = atof(argv[i + 1]);
        else if (o == "--duration") duration = atof(argv[i + 1]);
        else if (o == "--crashes") crashes = atoi(argv[i + 1]);
        else if (o == "--crash-scale") crash_scale = atof(argv[i + 1]);
        else if (o == "--mode") mode = argv[i + 1];
        else {
            fprintf(stderr, "unknown option %s\n", o.c_str());
            return 2;
        }
    }
    if (!(scale > 0) || !(crash_scale > 0) || duration < 120) {
        fprintf(stderr, "scales must be positive and the duration at least 120 s\n");
        return 2;
    }
    printf("job of %.0f s at %.0fx, crashes at %.0fx\n", duration, scale, crash_scale);
    printf("%-6s %22s %22s %28s\n", "mode", "tool starts / minute", "own CPU ms / second", "crash to notice s (mean max)");
    for (bool watch : {false, true}) {
        if (mode != "both" && mode != (watch ? "watch" : "poll")) continue;
        Steady s = steady_state(watch, scale, duration);
        double sum = 0, worst = 0;
        int seen = 0;
        for (int i = 0; i < crashes; i++) {
            // Spread over the loop's second.
            double t = crash_to_notice(watch, crash_scale, 3 + (double)i / crashes);
            if (t < 0) continue;
            sum += t;
            worst = t > worst ? t : worst;
            seen++;
        }
        char crash[64] = "not measured";
        if (seen) snprintf(crash, sizeof(crash), "%.2f %8.2f", sum / seen, worst);
        printf("%-6s %22.1f %22.3f %27s%s\n", watch ? "watch" : "poll", s.starts_per_minute, s.cpu_ms_per_second,
               crash, seen < crashes ? "  (some crashes not noticed)" : "");
        fflush(stdout);
    }
    return 0;
}
