// The volunteer's whole cost of supervising one VM task, on the real tool:
//   1. the real VBoxManage's CPU per state query (`showvminfo VM
//      --machinereadable`): the client process with everything it starts
//      (wait4's rusage), and the VBoxSVC service's share (its
//      /proc/PID/stat times across the queries), once through the binary
//      and once through the distribution's start script, which runs
//      `ps | grep | awk` before every command;
//   2. our own CPU per supervision second at real speed (the real
//      larkspindle, no time scale), counted over all the wrapper's threads
//      from the scheduler's per-thread run time
//      (/proc/PID/task/*/schedstat), in steady state of a job under the
//      client and VBoxManage simulators, and the tool starts per minute
//      there, in both ways of following the VM's state;
//   3. the sum per minute of supervision: ours plus the tool's;
//   4. the scale run: N tasks (1, 8, 32, 64 by default) on one host, each
//      with a VM of its own, issue the state queries of their mode against
//      the one live service: one a second (state_poll), one a minute at a
//      phase of its own (the state watch's steady state). Per N and mode:
//      each query's median, 95th percentile and longest time, the service's
//      and the clients' CPU per second, and the volunteer's whole cost per
//      task (the tool's share plus our own from 2.).
// No VM can run where the real tool is (the lane's chroot), so the loop runs
// against the simulator and its tool starts are priced at the real tool's
// cost per state query.
//
// Inside the lane's namespace (it needs the real tool and the build):
//   scripts/real-vbox.sh bench [-- --queries N --seconds S --mode poll|watch|both
//                               --tasks 1,8,32,64 --scale-seconds S --watch-period S]
// (--tasks 0 leaves the scale run out.)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <spawn.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vm/command.h"
#include "vm/runner.h"

#include "bench_files.h"

extern char** environ;

namespace {

const char* const TOOL_SCRIPT = "/usr/bin/VBoxManage";
const char* const TOOL_BINARY = "/usr/lib/virtualbox/VBoxManage";

using bench::read_file;
using bench::real_now;
using bench::sleep_real;
using bench::write_file;

std::string make_temp_dir() {
    char tmpl[] = "/tmp/larkspindle_bench_real_XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        exit(1);
    }
    return tmpl;
}

void remove_tree(const std::string& dir) {
    pid_t p = fork();
    if (p == 0) {
        execl("/bin/rm", "rm", "-rf", dir.c_str(), (char*)nullptr);
        _exit(127);
    }
    if (p > 0) waitpid(p, nullptr, 0);
}

double timeval_s(const struct timeval& t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

struct ChildCost {
    int status = -1;
    double cpu = 0;   // user + system, the child and what it waited for
    double wall = 0;
};

// Runs argv with VBOX_USER_HOME=home, output thrown away.
ChildCost run_measured(const std::vector<std::string>& argv, const std::string& home) {
    ChildCost c;
    double t0 = real_now();
    pid_t pid = fork();
    if (pid < 0) return c;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof(ru));
    while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    c.wall = real_now() - t0;
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    c.cpu = timeval_s(ru.ru_utime) + timeval_s(ru.ru_stime);
    return c;
}

// /proc/PID/stat: comm, ppid, and utime + stime in seconds (threads that
// ended included).
struct ProcStat {
    std::string comm;
    int ppid = 0;
    double cpu = -1;
};

ProcStat proc_stat(int pid) {
    ProcStat s;
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t a = text.find('('), b = text.rfind(')');
    if (a == std::string::npos || b == std::string::npos) return s;
    s.comm = text.substr(a + 1, b - a - 1);
    std::istringstream rest(text.substr(b + 2));
    std::vector<std::string> f;
    std::string w;
    while (rest >> w) f.push_back(w);
    // Fields from the state on: state(0) ppid(1) ... utime(11) stime(12).
    if (f.size() < 13) return s;
    s.ppid = atoi(f[1].c_str());
    double tick = (double)sysconf(_SC_CLK_TCK);
    s.cpu = (atof(f[11].c_str()) + atof(f[12].c_str())) / tick;
    return s;
}

std::vector<int> all_pids() {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid > 0) out.push_back(pid);
    }
    closedir(d);
    return out;
}

int find_process(const std::string& comm, int ppid = -1) {
    for (int pid : all_pids()) {
        ProcStat s = proc_stat(pid);
        if (s.comm == comm && (ppid < 0 || s.ppid == ppid)) return pid;
    }
    return 0;
}

// Per-thread run time from the scheduler (ns resolution): tid -> seconds.
std::map<int, double> thread_run_times(int pid) {
    std::map<int, double> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        int tid = atoi(e->d_name);
        if (tid <= 0) continue;
        std::string s = read_file(dir + "/" + e->d_name + "/schedstat");
        if (s.empty()) continue;
        out[tid] = atof(s.c_str()) / 1e9;
    }
    closedir(d);
    return out;
}

std::string thread_name(int pid, int tid) {
    std::string n = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
    while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
    return n;
}

// The hypervisor's service processes (below).
std::vector<int> service_pids();
double service_cpu();

// ---- 1. The real tool's cost per state query.

struct QueryCost {
    double client_ms = -1, service_ms = -1, wall_ms = -1;
    int failures = 0;
};

QueryCost price_state_query(const char* tool, const std::string& home, const std::string& vm, int queries) {
    QueryCost q;
    std::vector<std::string> argv = {tool, "-q", "showvminfo", vm, "--machinereadable"};
    for (int i = 0; i < 3; i++) run_measured(argv, home);  // the service is up and warm
    std::vector<int> pids0 = service_pids();
    if (pids0.empty()) {
        fprintf(stderr, "no VBoxSVC process found\n");
        return q;
    }
    double svc0 = service_cpu(), client = 0, wall = 0;
    for (int i = 0; i < queries; i++) {
        ChildCost c = run_measured(argv, home);
        if (c.status != 0) q.failures++;
        client += c.cpu;
        wall += c.wall;
    }
    double svc1 = service_cpu();
    q.client_ms = client * 1000 / queries;
    q.wall_ms = wall * 1000 / queries;
    // A service that ended or was started meanwhile took its CPU with it.
    q.service_ms = service_pids() == pids0 ? (svc1 - svc0) * 1000 / queries : -1;
    return q;
}

// Our own side of one state query: the wrapper's runner (vbm_run: start,
// read the output while waiting, judge it, write the trace and replay
// records) issuing it with `tool`, our threads' scheduler run time per
// query, the tool's own CPU left out. A slow tool must not cost us more
// than a fast one: the runner sleeps in poll() while it waits.
double own_ms_per_query(const char* tool, const std::string& home, const std::string& vm, int queries) {
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    vbm_set_tool_name(tool);
    VBOX_COMMAND c = VBOX_COMMAND("state query").quiet().no_retry();
    c.words("showvminfo").quoted(vm).words("--machinereadable").blank();
    std::string out;
    for (int i = 0; i < 3; i++) vbm_run(c, out);
    auto own = [] {
        double sum = 0;
        for (const auto& kv : thread_run_times(getpid())) sum += kv.second;
        return sum;
    };
    double t0 = own();
    for (int i = 0; i < queries; i++) vbm_run(c, out);
    double t1 = own();
    vbm_set_tool_name(nullptr);
    return (t1 - t0) * 1000 / queries;
}

// A VM configured as the wrapper configures one (a disk, NAT with a port
// forward, a shared folder), so that the query reads as much as it does
// for a task.
bool make_priced_vm(const std::string& home, const std::string& dir, const std::string& vm) {
    std::string disk = dir + "/disk.vdi";
    mkdir((dir + "/shared").c_str(), 0755);
    std::vector<std::vector<std::string>> steps = {
        {"createvm", "--name", vm, "--basefolder", dir, "--ostype", "Linux26", "--register"},
        {"modifyvm", vm, "--memory", "256", "--cpus", "1", "--acpi", "on", "--ioapic", "on"},
        {"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
        {"modifyvm", vm, "--natpf1", "larkspindle,tcp,127.0.0.1,40000,,80"},
        {"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4"},
        {"createmedium", "disk", "--filename", disk, "--size", "16"},
        {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0", "--type",
         "hdd", "--medium", disk},
        {"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"},
        {"sharedfolder", "add", vm, "--name", "shared", "--hostpath", dir + "/shared"},
    };
    for (const std::vector<std::string>& s : steps) {
        std::vector<std::string> argv = {TOOL_BINARY, "-q"};
        argv.insert(argv.end(), s.begin(), s.end());
        if (run_measured(argv, home).status != 0) {
            std::string line;
            for (const std::string& w : argv) line += w + " ";
            fprintf(stderr, "failed: %s\n", line.c_str());
            return false;
        }
    }
    return true;
}

// ---- 2. Our own cost at real speed, against the simulators.

const char* const LOOP_STARTED = "Checkpoint Interval is now";

struct OwnCost {
    double cpu_ms_per_second = -1;  // all the wrapper's threads
    double stat_ms_per_second = -1; // the same from /proc/PID/stat (ticks; ended threads included)
    double starts_per_minute = -1;
    std::map<std::string, double> per_thread_ms_per_second;
    std::map<std::string, double> commands_per_minute;  // by the tool's command word
};

std::string command_word(const std::string& line) {
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        if (w[0] != '-') return w;
    }
    return "?";
}

OwnCost own_cost(const std::string& build, bool watch, double seconds) {
    OwnCost r;
    std::string root = make_temp_dir(), slot = root + "/slot", home = root + "/vbox";
    mkdir(slot.c_str(), 0755);
    mkdir(home.c_str(), 0755);
    mkdir((home + "/vboxsim").c_str(), 0755);
    double job = seconds + 120;
    write_file(slot + "/vbox_job.xml", "<vbox_job>\n<memory_size_mb>256</memory_size_mb>\n<job_duration>" +
                                           std::to_string((int)job) + "</job_duration>\n" +
                                           (watch ? "<state_watch/>\n" : "<state_poll/>\n") + "</vbox_job>\n");
    write_file(slot + "/vm_image.vdi", "sleep 100000\n");
    std::string simbin = build + "/simbin";
    std::vector<std::string> argv = {simbin + "/korva_client_sim", "--slot", slot, "--report", root + "/report.txt",
                                     "--time-limit", std::to_string((int)job + 60), "--",
                                     build + "/bin/larkspindle"};
    pid_t client = fork();
    if (client == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        setenv("PATH", (simbin + "/vbox:/usr/bin:/bin").c_str(), 1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        std::vector<char*> a;
        for (std::string& s : argv) a.push_back(&s[0]);
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    setpgid(client, client);
    double deadline = real_now() + 90;
    while (real_now() < deadline && read_file(slot + "/stderr.txt").find(LOOP_STARTED) == std::string::npos) {
        sleep_real(0.1);
    }
    int wrapper = find_process("larkspindle", client);
    if (!wrapper || real_now() >= deadline) {
        std::string log = read_file(slot + "/stderr.txt");
        fprintf(stderr, "%s: the loop did not start; the log ends:\n%s\n", watch ? "watch" : "poll",
                log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
    } else {
        // Past the start-up (the first snapshot is at least 60 s away).
        sleep_real(10);
        std::map<int, double> t0 = thread_run_times(wrapper);
        double stat0 = proc_stat(wrapper).cpu;
        std::string invocations0 = read_file(home + "/vboxsim/invocations.log");
        size_t n0 = std::count(invocations0.begin(), invocations0.end(), '\n');
        double w0 = real_now();
        sleep_real(seconds);
        double w1 = real_now();
        std::map<int, double> t1 = thread_run_times(wrapper);
        double stat1 = proc_stat(wrapper).cpu;
        std::string invocations = read_file(home + "/vboxsim/invocations.log");
        size_t n1 = std::count(invocations.begin(), invocations.end(), '\n');
        double span = w1 - w0, total = 0;
        for (const auto& [tid, t] : t1) {
            auto before = t0.find(tid);
            double used = t - (before == t0.end() ? 0 : before->second);
            total += used;
            r.per_thread_ms_per_second[thread_name(wrapper, tid) + " (" + std::to_string(tid) + ")"] +=
                used * 1000 / span;
        }
        r.cpu_ms_per_second = total * 1000 / span;
        r.stat_ms_per_second = (stat1 - stat0) * 1000 / span;
        r.starts_per_minute = (double)(n1 - n0) * 60 / span;
        // "EXIT CODE ARGS" per invocation, in the simulator's log.
        if (invocations.compare(0, invocations0.size(), invocations0) == 0) {
            std::istringstream lines(invocations.substr(invocations0.size()));
            std::string line, exit_status, code;
            while (std::getline(lines, line)) {
                std::istringstream words(line);
                words >> exit_status >> code;
                std::string args;
                std::getline(words, args);
                r.commands_per_minute[command_word(args)] += 60 / span;
            }
        }
    }
    kill(-client, SIGKILL);
    waitpid(client, nullptr, 0);
    // The simulator's VM runs detached: end it too.
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    for (int pid : all_pids()) {
        std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (cmdline.find(home) != std::string::npos || cmdline.find(slot) != std::string::npos) kill(pid, SIGKILL);
    }
    remove_tree(root);
    return r;
}

// ---- 4. N tasks' query pattern against one live service.

// Runs argv with the environment env, output thrown away; its CPU (and
// that of what it waited for) and wall time. Safe from many threads at once.
ChildCost spawn_measured(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    ChildCost c;
    std::vector<char*> a, e;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    double t0 = real_now();
    pid_t pid;
    int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return c;
    int st = 0;
    struct rusage ru;
    memset(&ru, 0, sizeof(ru));
    while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    c.wall = real_now() - t0;
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    c.cpu = timeval_s(ru.ru_utime) + timeval_s(ru.ru_stime);
    return c;
}

// Starts argv with the environment env in the background, output thrown
// away; its pid, or -1.
pid_t spawn_background(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> a, e;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// The pids of the hypervisor's service processes.
std::vector<int> service_pids() {
    std::vector<int> out;
    for (int pid : all_pids()) {
        std::string comm = proc_stat(pid).comm;
        if (comm == "VBoxSVC" || comm == "VBoxXPCOMIPCD") out.push_back(pid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The CPU of the hypervisor's service processes (VBoxSVC and, where there
// is one, its IPC daemon), seconds.
double service_cpu() {
    double sum = 0;
    for (int pid : all_pids()) {
        ProcStat s = proc_stat(pid);
        if ((s.comm == "VBoxSVC" || s.comm == "VBoxXPCOMIPCD") && s.cpu > 0) sum += s.cpu;
    }
    return sum;
}

struct ScaleResult {
    std::vector<double> wall;  // each query's time, seconds
    double client_cpu = 0;     // seconds, all the queries
    double service_cpu = -1;   // seconds, over the window
    double seconds = 0;        // the window
    int failures = 0;
    bool service_restarted = false;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    size_t i = (size_t)std::min<double>((double)v.size() - 1, p * (double)(v.size() - 1) + 0.5);
    return v[i];
}

// n tasks, task i querying VM vms[i] every `period` seconds from a phase of
// its own, for `seconds`. As in the loop, a query that takes longer than
// the period is followed by the next one at once.
ScaleResult scale_run(const std::string& home, const std::vector<std::string>& vms, int n, double period,
                      double seconds) {
    ScaleResult r;
    std::vector<std::string> env;
    for (char** e = environ; *e; e++) {
        if (strncmp(*e, "VBOX_USER_HOME=", 15)) env.push_back(*e);
    }
    env.push_back("VBOX_USER_HOME=" + home);
    std::mutex m;
    std::mt19937 rng(12345 + n);
    std::uniform_real_distribution<double> phase(0, period);
    std::vector<double> phases;
    for (int i = 0; i < n; i++) phases.push_back(phase(rng));
    std::vector<int> pids0 = service_pids();
    double svc0 = service_cpu();
    double start = real_now() + 0.5, end = start + seconds;
    std::vector<std::thread> tasks;
    for (int i = 0; i < n; i++) {
        tasks.emplace_back([&, i] {
            std::vector<std::string> argv = {TOOL_BINARY, "-q", "showvminfo", vms[i], "--machinereadable"};
            double next = start + phases[i];
            for (;;) {
                sleep_real(next - real_now());
                if (real_now() >= end) break;
                double began = real_now();
                ChildCost c = spawn_measured(argv, env);
                {
                    std::lock_guard<std::mutex> lock(m);
                    r.wall.push_back(c.wall);
                    r.client_cpu += c.cpu;
                    if (c.status != 0) r.failures++;
                }
                next = std::max(began + period, real_now());
            }
        });
    }
    for (std::thread& t : tasks) t.join();
    double svc1 = service_cpu();
    r.seconds = real_now() - start;
    // A service that ended or was started meanwhile took its CPU with it.
    r.service_restarted = service_pids() != pids0;
    r.service_cpu = svc0 >= 0 && svc1 >= 0 && !r.service_restarted ? svc1 - svc0 : -1;
    return r;
}

std::vector<int> parse_task_counts(const std::string& text) {
    std::vector<int> out;
    std::istringstream in(text);
    std::string w;
    while (std::getline(in, w, ',')) {
        int n = atoi(w.c_str());
        if (n > 0) out.push_back(n);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int queries = 60;
    double seconds = 60;
    std::string mode = "both";
    std::vector<int> task_counts = {1, 8, 32, 64};
    double scale_seconds = 60;
    // The watch's steady-state query period (60 s; 10 s before the watch
    // became the default, for the figure from before).
    double watch_period = 60;
    std::string build = getenv("LANE_BUILD") ? getenv("LANE_BUILD") : LARKSPINDLE_BIN_DIR "/..";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "--queries") queries = atoi(argv[i + 1]);
        else if (o == "--seconds") seconds = atof(argv[i + 1]);
        else if (o == "--mode") mode = argv[i + 1];
        else if (o == "--build") build = argv[i + 1];
        else if (o == "--tasks") task_counts = parse_task_counts(argv[i + 1]);
        else if (o == "--scale-seconds") scale_seconds = atof(argv[i + 1]);
        else if (o == "--watch-period") watch_period = atof(argv[i + 1]);
        else {
            fprintf(stderr, "usage: bench_real_tool [--queries N] [--seconds S] [--mode poll|watch|both] [--build DIR] "
                            "[--tasks N,N,...] [--scale-seconds S] [--watch-period S]\n");
            return 2;
        }
    }
    if (mode != "poll" && mode != "watch" && mode != "both") {
        fprintf(stderr, "--mode is poll, watch or both\n");
        return 2;
    }
    if (queries < 1 || seconds < 10) {
        fprintf(stderr, "at least one query and 10 seconds\n");
        return 2;
    }
    if (access(TOOL_BINARY, X_OK) != 0 || access(TOOL_SCRIPT, X_OK) != 0) {
        fprintf(stderr, "the real VBoxManage is not here (%s, %s): run through scripts/real-vbox.sh bench\n",
                TOOL_BINARY, TOOL_SCRIPT);
        return 1;
    }

    // 1.
    std::string dir = make_temp_dir(), home = dir + "/home";
    mkdir(home.c_str(), 0755);
    const std::string vm = "korva_bench";
    if (!make_priced_vm(home, dir, vm)) return 1;
    QueryCost binary = price_state_query(TOOL_BINARY, home, vm, queries);
    QueryCost script = price_state_query(TOOL_SCRIPT, home, vm, queries);
    // The runner writes its records in the working directory.
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd)) || chdir(dir.c_str()) != 0) return 1;
    double own_binary = own_ms_per_query(TOOL_BINARY, home, vm, queries);
    double own_script = own_ms_per_query(TOOL_SCRIPT, home, vm, queries);
    if (chdir(cwd) != 0) return 1;
    run_measured({TOOL_BINARY, "-q", "unregistervm", vm, "--delete"}, home);
    remove_tree(dir);
    printf("The real tool, per state query (showvminfo --machinereadable, %d queries each, a powered-off VM):\n",
           queries);
    printf("  %-34s %10s %12s %10s %10s %16s\n", "through", "client ms", "VBoxSVC ms", "total ms", "wall ms",
           "ours (runner) ms");
    struct Row {
        const char* name;
        QueryCost q;
        double own;
    };
    for (const Row& r : {Row{"the binary", binary, own_binary}, Row{"the start script", script, own_script}}) {
        printf("  %-34s %10.1f %12.1f %10.1f %10.1f %16.3f%s\n", r.name, r.q.client_ms, r.q.service_ms,
               r.q.client_ms + r.q.service_ms, r.q.wall_ms, r.own, r.q.failures ? "  (some queries failed)" : "");
    }

    fflush(stdout);

    // 2. and 3.
    printf("\nSupervision in steady state, at real speed, %.0f s per mode (the loop against the simulators):\n",
           seconds);
    printf("  %-6s %12s %14s %12s %18s %18s %8s\n", "mode", "starts/min", "own ms/s", "own ms/min",
           "tool ms/min (bin)", "tool ms/min (sh)", "total");
    bool over = false;
    std::vector<std::pair<std::string, OwnCost>> measured;
    for (bool watch : {false, true}) {
        if (mode != "both" && mode != (watch ? "watch" : "poll")) continue;
        OwnCost o = own_cost(build, watch, seconds);
        measured.emplace_back(watch ? "watch" : "poll", o);
        double own_min = o.cpu_ms_per_second * 60;
        double tool_bin = o.starts_per_minute * (binary.client_ms + binary.service_ms);
        double tool_sh = o.starts_per_minute * (script.client_ms + script.service_ms);
        printf("  %-6s %12.1f %14.3f %12.1f %18.0f %18.0f %8.0f ms/min (with the start script: %.0fx our own)\n",
               watch ? "watch" : "poll", o.starts_per_minute, o.cpu_ms_per_second, own_min, tool_bin, tool_sh,
               own_min + tool_sh, own_min > 0 ? (own_min + tool_sh) / own_min : 0);
        if (o.cpu_ms_per_second > 1.0 || o.cpu_ms_per_second < 0) over = true;
        fflush(stdout);
    }
    for (const auto& [name, o] : measured) {
        printf("\n  %s: own CPU by thread (ms per second):", name.c_str());
        for (const auto& [t, ms] : o.per_thread_ms_per_second) printf("  %s %.3f", t.c_str(), ms);
        printf("\n  %s: the same from the process's own times (ticks, threads that ended included): %.3f ms per second",
               name.c_str(), o.stat_ms_per_second);
        printf("\n  %s: tool commands per minute:", name.c_str());
        for (const auto& [c, n] : o.commands_per_minute) printf("  %s %.1f", c.c_str(), n);
        printf("\n");
    }
    printf("\nOur own CPU per supervision second: %s (goal: at most 1 ms in both modes)\n",
           over ? "OVER the goal" : "within the goal");
    fflush(stdout);

    // 4.
    if (task_counts.empty()) return 0;
    int most = *std::max_element(task_counts.begin(), task_counts.end());
    std::string sdir = make_temp_dir(), shome = sdir + "/home";
    mkdir(shome.c_str(), 0755);
    std::vector<std::string> vms;
    for (int i = 0; i < most; i++) {
        std::string vm = "korva_task_" + std::to_string(i);
        std::string d = sdir + "/" + vm;
        mkdir(d.c_str(), 0755);
        if (!make_priced_vm(shome, d, vm)) return 1;
        vms.push_back(vm);
    }
    // On a volunteer's host each running VM holds a session with the
    // service, which keeps it alive; no VM can run here, so one waiting
    // client stands in for them. Without it the service ends a few seconds
    // after its last client, and each of the watch's rare queries would
    // start it anew.
    std::vector<std::string> senv;
    for (char** e = environ; *e; e++) {
        if (strncmp(*e, "VBOX_USER_HOME=", 15)) senv.push_back(*e);
    }
    senv.push_back("VBOX_USER_HOME=" + shome);
    pid_t holder = spawn_background(
        {TOOL_BINARY, "-q", "guestproperty", "wait", vms[0], "larkspindle/none", "--timeout", "2000000000"}, senv);
    sleep_real(2);
    // Our own cost per second in each mode, from 2.
    double own_poll = -1, own_watch = -1;
    for (const auto& [name, o] : measured) (name == "poll" ? own_poll : own_watch) = o.cpu_ms_per_second;
    printf("\nN tasks on one host, each with a VM of its own, against one VBoxSVC (the binary; a query a second "
           "for state_poll, one every %.0f s at a phase of its own for the state watch; %d cores here):\n",
           watch_period, (int)sysconf(_SC_NPROCESSORS_ONLN));
    printf("  %-6s %4s %7s %9s %9s %9s %12s %12s %14s %14s\n", "mode", "N", "queries", "median ms", "p95 ms",
           "max ms", "VBoxSVC ms/s", "clients ms/s", "tool ms/s/task", "total ms/s/task");
    for (bool watch : {false, true}) {
        if (mode != "both" && mode != (watch ? "watch" : "poll")) continue;
        for (int n : task_counts) {
            // The watch's queries are 60 times rarer: a longer window for
            // enough of them.
            double period = watch ? watch_period : 1;
            double window = watch ? std::max(scale_seconds, 2 * watch_period) : scale_seconds;
            ScaleResult r = scale_run(shome, vms, n, period, window);
            double svc = r.service_cpu * 1000 / r.seconds, clients = r.client_cpu * 1000 / r.seconds;
            double per_task = (svc + clients) / n, own = watch ? own_watch : own_poll;
            printf("  %-6s %4d %7zu %9.0f %9.0f %9.0f %12.1f %12.1f %14.2f %14.2f%s%s\n", watch ? "watch" : "poll",
                   n, r.wall.size(), percentile(r.wall, 0.5) * 1000, percentile(r.wall, 0.95) * 1000,
                   percentile(r.wall, 1.0) * 1000, svc, clients, per_task, per_task + (own > 0 ? own : 0),
                   r.failures ? "  (some queries failed)" : "",
                   r.service_restarted ? "  (the service ended or restarted: its CPU not known)" : "");
            fflush(stdout);
        }
    }
    printf("  (total per task: the tool's share plus our own CPU per second from above)\n");
    if (holder > 0) {
        kill(holder, SIGTERM);
        waitpid(holder, nullptr, 0);
    }
    for (const std::string& vm : vms) run_measured({TOOL_BINARY, "-q", "unregistervm", vm, "--delete"}, shome);
    remove_tree(sdir);
    return 0;
}
