// Everything that differs between Linux and macOS is here, so the rest of
// the code stays free of system switches.
//
// The macOS sides are compiled and linked for x86_64 and arm64 by
// scripts/build-macos.sh, against Apple's headers as the Zig 0.11 compiler
// ships them (macOS 11 to 13), but they cannot run on the build machine:
// each keeps to the documented interface, and says what was checked.
#include "platform.h"

#include <dirent.h>
#include <langinfo.h>
#include <strings.h>
#include <locale.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <time.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>  // on macOS <signal.h> gives ucontext_t; this header would refuse
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__APPLE__)
#include <execinfo.h>
#include <xlocale.h>
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#include <sys/ucontext.h>  // the register layout; <ucontext.h> itself is deprecated there

#include <type_traits>
#endif

#include "filesys.h"
#include "status_text.h"

// ---- process table ---------------------------------------------------------

int parse_ps_process_list(FILE* f, std::vector<PLATFORM_PROCESS>& out) {
    // The header is everything up to the first line end.
    int c;
    do {
        c = fgetc(f);
    } while (c != EOF && c != '\n');
    if (c == EOF) return ERR_FGETS;
    for (;;) {
        int pid = 0, ppid = 0, rss = 0, vsz = 0, pri = 0, minutes = 0;
        unsigned long pageins = 0;
        double seconds = 0;
        int n = fscanf(f, "%d%d%d%d%lu%d%d:%lf ", &pid, &ppid, &rss, &vsz, &pageins, &pri,
                       &minutes, &seconds);
        if (n < 7) break;
        char command[256];
        if (!fgets(command, sizeof(command), f)) break;
        size_t len = strlen(command);
        if (len && command[len - 1] == '\n') {
            command[--len] = 0;
        } else {
            // A name longer than the buffer: drop the rest of its line so
            // that it is not read as the next process.
            int ch;
            do {
                ch = fgetc(f);
            } while (ch != EOF && ch != '\n');
        }
        PLATFORM_PROCESS p;
        p.pid = pid;
        p.ppid = ppid;
        p.rss_kib = rss;
        p.vsz_kib = vsz;
        p.pageins = pageins;
        p.priority = pri;
        p.cpu_seconds = static_cast<double>(static_cast<float>(minutes)) * 60 + seconds;
        p.command = command;
        out.push_back(p);
    }
    return 0;
}

// The start of one small /proc file into buf (size > 1), NUL-terminated.
static bool read_proc_file(const char* path, char* buf, size_t size) {
    FILE* f = fopen(path, "r");
    if (!f) return false;
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = 0;
    return true;
}

// One /proc/<pid>/stat: "pid (comm) state ppid ..." where comm may itself
// hold spaces and parentheses, so the fields are counted from the last ')'.
static bool read_proc_stat(const char* path, PLATFORM_PROCESS& p) {
    char buf[2048];
    if (!read_proc_file(path, buf, sizeof(buf))) return false;
    char* open = strchr(buf, '(');
    char* close = strrchr(buf, ')');
    if (!open || !close || close < open) return false;
    p.pid = atoi(buf);
    p.command.assign(open + 1, static_cast<size_t>(close - open - 1));
    if (p.command.size() > 255) p.command.resize(255);
    char state = 0;
    int ppid = 0;
    unsigned long majflt = 0, utime = 0, stime = 0, vsize = 0;
    long priority = 0, nice = 0, rss = 0;
    // Fields 3..24: state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime vsize rss.
    int got = sscanf(close + 1,
                     " %c %d %*d %*d %*d %*d %*u %*u %*u %lu %*u %lu %lu %*d %*d %ld %ld %*d %*d "
                     "%*u %lu %ld",
                     &state, &ppid, &majflt, &utime, &stime, &priority, &nice, &vsize, &rss);
    if (got != 9) return false;
    (void)priority;
    static long ticks = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    static long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    p.ppid = ppid;
    p.pageins = majflt;
    p.cpu_seconds = (static_cast<double>(utime) + static_cast<double>(stime)) / ticks;
    p.vsz_kib = static_cast<double>(vsize) / 1024;
    p.rss_kib = static_cast<double>(rss) * static_cast<double>(page) / 1024;
    // The scale ps uses on macOS: 31 normal, one less per step of niceness.
    p.priority = static_cast<int>(31 - nice);
    return true;
}

int read_proc_process_list(const char* proc_dir, std::vector<PLATFORM_PROCESS>& out) {
    DIR* d = opendir(proc_dir);
    if (!d) return ERR_FOPEN;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (!*name) continue;
        bool numeric = true;
        for (const char* q = name; *q; q++) {
            if (!isdigit(static_cast<unsigned char>(*q))) {
                numeric = false;
                break;
            }
        }
        if (!numeric) continue;
        std::string path = std::string(proc_dir) + "/" + name + "/stat";
        PLATFORM_PROCESS p;
        // A process may end between the listing and the read: skip it.
        if (read_proc_stat(path.c_str(), p)) out.push_back(p);
    }
    closedir(d);
    return 0;
}

// Appends the ids in one children list ("12 345 ") to ids; false when the
// list cannot be opened.
static bool read_children_list(const std::string& path, std::vector<int>& ids) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    int id;
    while (fscanf(f, "%d", &id) == 1) ids.push_back(id);
    fclose(f);
    return true;
}

int read_proc_process_tree(const char* proc_dir, int pid, std::vector<PLATFORM_PROCESS>& out) {
    out.clear();
    const std::string proc = proc_dir;
    std::vector<int> todo = {pid};
    std::vector<int> seen;
    while (!todo.empty()) {
        int id = todo.back();
        todo.pop_back();
        // Ids are reused while the lists are read one after the other.
        if (id <= 0 || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        std::string dir = proc + "/" + std::to_string(id);
        PLATFORM_PROCESS p;
        // A process may end while the tree is read: it and what is left of
        // its tree are skipped, as in the whole table.
        if (!read_proc_stat((dir + "/stat").c_str(), p)) continue;
        out.push_back(p);
        DIR* tasks = opendir((dir + "/task").c_str());
        if (!tasks) continue;
        std::vector<int> children;
        bool listed = false, any_task = false;
        while (struct dirent* e = readdir(tasks)) {
            if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
            any_task = true;
            listed |= read_children_list(dir + "/task/" + e->d_name + "/children", children);
        }
        closedir(tasks);
        // The system keeps the lists for every thread or for none.
        if (any_task && !listed && id == pid) {
            out.clear();
            return ERR_NOT_FOUND;
        }
        // Taken in ascending order, as the whole table's walk does.
        std::sort(children.begin(), children.end(), std::greater<int>());
        todo.insert(todo.end(), children.begin(), children.end());
    }
    return 0;
}

int platform_process_tree(int pid, std::vector<PLATFORM_PROCESS>& out) {
#if defined(__linux__)
    if (read_proc_process_tree("/proc", pid, out) == 0) return 0;
#else
    (void)pid;  // ps has no list of a process's children: the whole table serves
#endif
    return platform_process_list(out);
}

int platform_process_list(std::vector<PLATFORM_PROCESS>& out) {
    out.clear();
#if defined(__linux__)
    return read_proc_process_list("/proc", out);
#else
    // Keywords of macOS's ps(1); the parser is tested with its output form.
    FILE* f = popen("ps -axcopid,ppid,rss,vsz,pagein,pri,time,command", "r");
    if (!f) return ERR_FOPEN;
    int retval = parse_ps_process_list(f, out);
    pclose(f);
    return retval;
#endif
}

// ---- clock and processes ---------------------------------------------------

double platform_monotonic_seconds() {
    // CLOCK_MONOTONIC exists on both (macOS from 10.12); it is never set, so
    // a wall clock moved by hand or by time synchronisation leaves it alone.
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool platform_process_is_zombie(int pid) {
    if (pid <= 0) return false;
#if defined(__linux__)
    // The state is the field after the command name, which is in
    // parentheses and may itself hold blanks and parentheses.
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    char buf[512];
    if (!read_proc_file(path, buf, sizeof(buf))) return false;
    const char* p = strrchr(buf, ')');
    if (!p) return false;
    p++;
    while (*p == ' ') p++;
    // Z: ended, waiting for its parent; X: being removed.
    return *p == 'Z' || *p == 'X';
#elif defined(__APPLE__)
    // <sys/sysctl.h>: the kernel's record of one process; p_stat is SZOMB
    // between its end and its collection. Checked here only by compiling.
    int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    struct kinfo_proc info;
    size_t size = sizeof(info);
    memset(&info, 0, sizeof(info));
    if (sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return false;
    return info.kp_proc.p_stat == SZOMB;
#else
    return false;
#endif
}

int platform_try_lock_file(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EINTR) break;
    }
    int e = errno == EAGAIN ? EWOULDBLOCK : errno;
    close(fd);
    errno = e;
    return -1;
}

void platform_unlock_file(int fd) {
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    close(fd);
}

int platform_child_exit_fd(int pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    // Linux 5.3 and later; an older kernel answers ENOSYS.
    long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return -1;
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    return static_cast<int>(fd);
#else
    (void)pid;
    return -1;
#endif
}

// ---- a child with its output -----------------------------------------------

extern char** environ;

namespace {

std::vector<char*> c_vector(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (std::string& s : v) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

}  // namespace

PLATFORM_CHILD::~PLATFORM_CHILD() {
    if (exit_fd_ >= 0) close(exit_fd_);
    if (pipe_fd_ >= 0) close(pipe_fd_);
}

int PLATFORM_CHILD::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          bool* pipe_failed) {
    *pipe_failed = false;
    int fds[2];
    if (pipe(fds) != 0) {
        *pipe_failed = true;
        return errno;
    }
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);

    std::vector<std::string> args = argv, envs = env;
    std::vector<char*> argv_c = c_vector(args);
    std::vector<char*> env_c = c_vector(envs);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    int reset[] = {SIGPIPE, SIGALRM, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int s : reset) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own process group, so that a timeout takes the tool's helpers too,
    // and a terminal's Ctrl-C, which reaches the wrapper's foreground group,
    // does not kill the command the wrapper's own ending is running.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = platform_spawnp(&pid, argv_c[0], &fa, &attr, argv_c.data(), env_c.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc;
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    pid_ = pid;
    pipe_fd_ = fds[0];
    open_ = true;
    exit_fd_ = platform_child_exit_fd(pid);
    return 0;
}

bool PLATFORM_CHILD::output_open() const { return open_; }

bool PLATFORM_CHILD::wakes_on_end() const { return exit_fd_ >= 0; }

// Reads what the pipe holds now. Returns false at end of file. A tool that
// writes faster than it is read keeps the pipe full; the reading stops
// after a round of 1 MiB, so that the caller's checks of the child, the
// limit and the interrupt still come round.
static bool drain_pipe(int fd, const PLATFORM_CHILD::SINK& sink) {
    char buf[65536];
    size_t round = 0;
    while (round < 1024 * 1024) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            sink(buf, (size_t)n);
            round += (size_t)n;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return true;  // EAGAIN: nothing more for now
    }
    return true;
}

void PLATFORM_CHILD::wait(double seconds, const SINK& sink) {
    struct pollfd p[2];
    int n = 0;
    if (open_) p[n++] = {pipe_fd_, POLLIN, 0};
    if (exit_fd_ >= 0) p[n++] = {exit_fd_, POLLIN, 0};
    if (!n) return;
    int pr = ::poll(p, (nfds_t)n, (int)std::ceil(seconds * 1000));
    if (pr > 0 && open_ && p[0].revents) open_ = drain_pipe(pipe_fd_, sink);
}

void PLATFORM_CHILD::drain(const SINK& sink) {
    if (open_) open_ = drain_pipe(pipe_fd_, sink);
}

bool PLATFORM_CHILD::ended(bool* reaped, int* status) {
    int st;
    for (;;) {
        pid_t r = waitpid((pid_t)pid_, &st, WNOHANG);
        if (r == (pid_t)pid_) {
            *reaped = true;
            *status = st;
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // ECHILD: reaped elsewhere, how it ended is unknown.
            *reaped = false;
            return true;
        }
        return false;
    }
}

void PLATFORM_CHILD::kill() {
    ::kill(-(pid_t)pid_, SIGKILL);
    ::kill((pid_t)pid_, SIGKILL);
    int st;
    while (waitpid((pid_t)pid_, &st, 0) < 0 && errno == EINTR) {
    }
}

bool platform_status_exited(int status, int* code) {
    if (!WIFEXITED(status)) return false;
    *code = WEXITSTATUS(status);
    return true;
}

bool platform_status_signaled(int status, int* signal) {
    if (!WIFSIGNALED(status)) return false;
    *signal = WTERMSIG(status);
    return true;
}

int platform_collect_if_ended(int pid) {
    int status = 0;
    waitpid(pid, &status, WNOHANG);
    return status;
}

bool platform_set_process_priority(int pid, int nice) {
    return setpriority(PRIO_PROCESS, (id_t)pid, nice) == 0;
}

bool platform_random_bytes(unsigned char* buf, size_t n) {
    FILE* f = fopen("/dev/random", "r");
    if (!f) return false;
    size_t got = fread(buf, 1, n, f);
    fclose(f);
    return got == n;
}

double platform_self_cpu_seconds() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6 +
           static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6;
}

bool platform_process_gone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

bool platform_user_home(std::string& home) {
    const char* h = getenv("HOME");
    home = h ? h : "";
    return h != nullptr;
}

// ---- this process ----------------------------------------------------------

bool platform_adopt_orphans() {
#if defined(__linux__) && defined(PR_SET_CHILD_SUBREAPER)
    return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#else
    return false;
#endif
}

#if defined(__linux__)
static void copy_bounded(char* dst, int len, const char* src) {
    if (len <= 0) return;
    snprintf(dst, static_cast<size_t>(len), "%s", src);
}
#else
// Runs a ps query whose output is a header line and one value line, and
// keeps the value (the second line read overwrites the header) without its
// line end. False if the pipe cannot be started.
static bool read_ps_value(const char* cmd, char* out, int len) {
    FILE* f = popen(cmd, "r");
    if (!f) return false;
    if (len > 0) {
        for (int i = 0; i < 2; i++) {
            if (!fgets(out, len, f)) break;
        }
        out[strcspn(out, "\n")] = 0;
    }
    pclose(f);
    return true;
}
#endif

void platform_process_name_and_path(char* name, int name_len, char* path, int path_len) {
    if (name_len > 0) name[0] = 0;
    if (path_len > 0) path[0] = 0;
#if defined(__linux__)
    // Called in a crash handler, so nothing is allocated: the buffer holds
    // the longest path the kernel gives back (a page). A cut path would give
    // a wrong name; the short name below serves then.
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0 && (size_t)n < sizeof(exe) - 1) {
        exe[n] = 0;
        copy_bounded(path, path_len, exe);
        const char* slash = strrchr(exe, '/');
        copy_bounded(name, name_len, slash ? slash + 1 : exe);
        return;
    }
    FILE* f = fopen("/proc/self/comm", "r");
    if (f) {
        char comm[256];
        if (fgets(comm, sizeof(comm), f)) {
            comm[strcspn(comm, "\n")] = 0;
            copy_bounded(name, name_len, comm);
        }
        fclose(f);
    }
#else
    // ps gives the whole command line, then the short name; the path is the
    // command line cut after the last occurrence of the name. The ps options
    // are those of macOS's ps(1) (-c: the executable's name alone); checked
    // here only by compiling.
    char cmd[256];
    int pid = static_cast<int>(getpid());
    snprintf(cmd, sizeof(cmd), "ps -wo command -p %d", pid);
    if (!read_ps_value(cmd, path, path_len)) return;
    snprintf(cmd, sizeof(cmd), "ps -p %d -c -o command", pid);
    if (!read_ps_value(cmd, name, name_len)) return;
    if (path_len > 0 && name_len > 0) platform_cut_command_after_name(path, name);
#endif
}

void platform_cut_command_after_name(char* command, const char* name) {
    if (!*name) return;
    char* last = nullptr;
    for (char* p = strstr(command, name); p; p = strstr(p + 1, name)) last = p;
    if (last) last[strlen(name)] = 0;
}

// ---- starting a program ----------------------------------------------------

// 0 when path is a regular file this process may execute, else the errno
// execve() would fail with.
static int executable_file(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EACCES;
    if (access(path.c_str(), X_OK) != 0) return errno;
    return 0;
}

// The path execvp() would run for file: file itself when it names a
// directory, else the first executable file of that name in a PATH
// directory (an empty entry is the current directory). 0, or EACCES when
// only files that may not be run were found, else the last other error.
static int find_program(const char* file, std::string& path) {
    if (!*file) return ENOENT;
    if (strchr(file, '/')) {
        path = file;
        return executable_file(path);
    }
    const char* search = getenv("PATH");
    if (!search) search = "/bin:/usr/bin";  // the C library's own default
    int err = ENOENT;
    bool denied = false;
    for (const char* p = search;; p++) {
        const char* end = strchr(p, ':');
        std::string dir(p, end ? static_cast<size_t>(end - p) : strlen(p));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + file;
        int e = executable_file(candidate);
        if (e == 0) {
            path = candidate;
            return 0;
        }
        if (e == EACCES) denied = true;
        else err = e;
        if (!end) break;
        p = end;
    }
    return denied ? EACCES : err;
}

int platform_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                    const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    std::string path;
    int err = find_program(file, path);
    if (err) return err;
    return posix_spawn(pid, path.c_str(), actions, attr, argv, envp);
}

// ---- machine -------------------------------------------------------------

void platform_machine_description(char* buf, size_t len) {
    struct utsname u;
    if (uname(&u) == 0) {
        snprintf(buf, len, "%s", u.machine);
    } else {
        snprintf(buf, len, "unknown");
    }
}

const char* platform_executable_bits() {
    return sizeof(void*) == 8 ? "64-bit" : "32-bit";
}

const char* platform_resolver_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__) || defined(__arm64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#else
    return "unknown";
#endif
}

const char* platform_system_version_file() {
    return "/System/Library/CoreServices/SystemVersion.plist";
}

#if defined(__APPLE__)
// The lookup below casts to these types: they must be the system's own.
static_assert(std::is_same<decltype(&backtrace), PLATFORM_BACKTRACE_FN>::value,
              "backtrace() differs from PLATFORM_BACKTRACE_FN");
static_assert(std::is_same<decltype(&backtrace_symbols), PLATFORM_BACKTRACE_SYMBOLS_FN>::value,
              "backtrace_symbols() differs from PLATFORM_BACKTRACE_SYMBOLS_FN");
#endif

bool platform_backtrace_functions(PLATFORM_BACKTRACE_FN& bt, PLATFORM_BACKTRACE_SYMBOLS_FN& syms) {
    bt = nullptr;
    syms = nullptr;
#if defined(__APPLE__)
    // dlopen(3) finds system libraries in the dyld shared cache even where
    // the file itself is absent (macOS 11 on); the symbols' types are
    // checked against <execinfo.h> above.
    void* lib = dlopen("/usr/lib/libSystem.dylib", RTLD_NOW);
    if (!lib) return false;
#else
    // Every library already loaded, the C library among them (the handle
    // is a null pointer on some systems, so it is not tested).
    void* lib = RTLD_DEFAULT;
#endif
    bt = reinterpret_cast<PLATFORM_BACKTRACE_FN>(dlsym(lib, "backtrace"));
    syms = reinterpret_cast<PLATFORM_BACKTRACE_SYMBOLS_FN>(dlsym(lib, "backtrace_symbols"));
    return bt && syms;
}

// ---- crash report listings ---------------------------------------------------

void platform_print_registers(FILE* out, const void* context) {
    if (!context) {
        fprintf(out, "Thread state: not available (no signal context)\n");
        return;
    }
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__linux__) && defined(__x86_64__)
    const greg_t* g = uc->uc_mcontext.gregs;
    struct {
        const char* name;
        int index;
    } regs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
                {"rdi", REG_RDI}, {"rsi", REG_RSI}, {"rbp", REG_RBP}, {"rsp", REG_RSP},
                {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
                {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15},
                {"rip", REG_RIP}, {"rfl", REG_EFL}};
    fprintf(out, "Thread state (x86_64):\n");
    int col = 0;
    for (const auto& r : regs) {
        fprintf(out, "  %3s: 0x%016llx", r.name, static_cast<unsigned long long>(g[r.index]));
        if (++col % 4 == 0) fprintf(out, "\n");
    }
    if (col % 4) fprintf(out, "\n");
#elif defined(__linux__) && defined(__aarch64__)
    const mcontext_t& m = uc->uc_mcontext;
    fprintf(out, "Thread state (arm64):\n");
    for (int i = 0; i < 31; i++) {
        fprintf(out, "  x%-2d: 0x%016llx", i, static_cast<unsigned long long>(m.regs[i]));
        if ((i + 1) % 4 == 0) fprintf(out, "\n");
    }
    fprintf(out, "\n   sp: 0x%016llx   pc: 0x%016llx cpsr: 0x%016llx\n",
            static_cast<unsigned long long>(m.sp), static_cast<unsigned long long>(m.pc),
            static_cast<unsigned long long>(m.pstate));
#elif defined(__APPLE__) && defined(__x86_64__)
    // uc_mcontext points to the thread's saved state; field names and their
    // __uint64_t type as in <mach/i386/_structs.h>.
    const auto& s = uc->uc_mcontext->__ss;
    fprintf(out, "Thread state (x86_64):\n");
    fprintf(out, "  rax: 0x%016llx  rbx: 0x%016llx  rcx: 0x%016llx  rdx: 0x%016llx\n",
            s.__rax, s.__rbx, s.__rcx, s.__rdx);
    fprintf(out, "  rdi: 0x%016llx  rsi: 0x%016llx  rbp: 0x%016llx  rsp: 0x%016llx\n",
            s.__rdi, s.__rsi, s.__rbp, s.__rsp);
    fprintf(out, "   r8: 0x%016llx   r9: 0x%016llx  r10: 0x%016llx  r11: 0x%016llx\n",
            s.__r8, s.__r9, s.__r10, s.__r11);
    fprintf(out, "  r12: 0x%016llx  r13: 0x%016llx  r14: 0x%016llx  r15: 0x%016llx\n",
            s.__r12, s.__r13, s.__r14, s.__r15);
    fprintf(out, "  rip: 0x%016llx  rfl: 0x%016llx\n", s.__rip, s.__rflags);
#elif defined(__APPLE__) && (defined(__arm64__) || defined(__aarch64__))
    const auto& s = uc->uc_mcontext->__ss;
    fprintf(out, "Thread state (arm64):\n");
    for (int i = 0; i < 29; i++) {
        fprintf(out, "  x%-2d: 0x%016llx", i, static_cast<unsigned long long>(s.__x[i]));
        if ((i + 1) % 4 == 0) fprintf(out, "\n");
    }
    // With pointer authentication (arm64e) the frame registers are opaque
    // pointer fields that only these accessors read; every variant of them
    // in Apple's <mach/arm/_structs.h> (macOS 11 to 13 headers checked)
    // yields an integer, uintptr_t or __uint64_t, so a plain conversion
    // takes either.
#if defined(__darwin_arm_thread_state64_get_pc)
    auto fp = static_cast<unsigned long long>(__darwin_arm_thread_state64_get_fp(s));
    auto lr = static_cast<unsigned long long>(__darwin_arm_thread_state64_get_lr(s));
    auto sp = static_cast<unsigned long long>(__darwin_arm_thread_state64_get_sp(s));
    auto pc = static_cast<unsigned long long>(__darwin_arm_thread_state64_get_pc(s));
#else
    unsigned long long fp = s.__fp, lr = s.__lr, sp = s.__sp, pc = s.__pc;
#endif
    fprintf(out, "\n   fp: 0x%016llx   lr: 0x%016llx   sp: 0x%016llx   pc: 0x%016llx\n", fp, lr,
            sp, pc);
    fprintf(out, " cpsr: 0x%08x\n", static_cast<unsigned>(s.__cpsr));
#else
    (void)uc;
    fprintf(out, "Thread state: not available on this platform\n");
#endif
}

void platform_print_images(FILE* out) {
    fprintf(out, "Binary images:\n");
#if defined(__APPLE__)
    // <mach-o/dyld.h>: the index runs over the images loaded now; a name is
    // null for an index out of range (an image unloaded meanwhile).
    uint32_t count = _dyld_image_count();
    for (uint32_t i = 0; i < count; i++) {
        const char* name = _dyld_get_image_name(i);
        const void* header = _dyld_get_image_header(i);
        fprintf(out, "  %p %s\n", header, name ? name : "?");
    }
#else
    FILE* f = fopen("/proc/self/maps", "r");
    if (!f) {
        fprintf(out, "  (not available)\n");
        return;
    }
    // Executable mappings of files: one line per image and range.
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        char range[128], perms[8], path[900];
        path[0] = 0;
        if (sscanf(line, "%127s %7s %*s %*s %*s %899[^\n]", range, perms, path) < 2) continue;
        if (!strchr(perms, 'x')) continue;
        const char* p = path;
        while (*p == ' ') p++;
        fprintf(out, "  %s %s\n", range, *p ? p : "[anonymous]");
    }
    fclose(f);
#endif
}

// ---- shared memory ---------------------------------------------------------

int platform_map_shared_file(const char* path, size_t size, bool create, size_t min_size, void** pp,
                             size_t* mapped) {
    *pp = nullptr;
    if (mapped) *mapped = 0;
    if (create && size == 0) return ERR_SHMGET;
    // The channel file lies in the slot: never mapped through a link,
    // never a FIFO or device (which would block the open or map something
    // else); the client replaces one standing there, the job refuses it.
    int fd = open_own_file(path, create ? O_RDWR | O_CREAT : O_RDWR, create ? 0666 : 0);
    if (fd < 0) return ERR_SHMGET;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        close(fd);
        return ERR_SHMGET;
    }
    if (create) {
        if (static_cast<size_t>(sb.st_size) < size) {
            // Grow the file to the size asked for; one byte at the end does it.
            if (lseek(fd, static_cast<off_t>(size - 1), SEEK_SET) < 0 || write(fd, "", 1) != 1) {
                close(fd);
                return ERR_SHMGET;
            }
        }
    } else {
        if (sb.st_size <= 0 || static_cast<size_t>(sb.st_size) < min_size) {
            close(fd);
            return ERR_SHMGET;
        }
        size = static_cast<size_t>(sb.st_size);
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return ERR_SHMGET;
    *pp = p;
    if (mapped) *mapped = size;
    return 0;
}

int platform_unmap_shared_file(void* p, size_t size) { return munmap(p, size); }

void platform_stat_times_ns(const struct stat& st, long long& mtime_ns, long long& ctime_ns) {
#if defined(__APPLE__)
    const struct timespec &m = st.st_mtimespec, &c = st.st_ctimespec;
#else
    const struct timespec &m = st.st_mtim, &c = st.st_ctim;
#endif
    mtime_ns = (long long)m.tv_sec * 1000000000LL + m.tv_nsec;
    ctime_ns = (long long)c.tv_sec * 1000000000LL + c.tv_nsec;
}

bool platform_locale_is_utf8(const char* name) {
    if (!name || !*name) return false;
    locale_t loc = newlocale(LC_CTYPE_MASK, name, (locale_t)0);
    if (!loc) return false;
    const char* codeset = nl_langinfo_l(CODESET, loc);
    bool utf8 = codeset && (!strcasecmp(codeset, "UTF-8") || !strcasecmp(codeset, "utf8"));
    freelocale(loc);
    return utf8;
}

namespace {

bool names_utf8(const std::string& name) {
    std::string n;
    for (char c : name) n += (char)tolower((unsigned char)c);
    return n.find("utf8") != std::string::npos || n.find("utf-8") != std::string::npos;
}

std::string find_utf8_locale() {
    // C.UTF-8 keeps every other rule of the C locale (its messages are the
    // tools' own English); macOS has none, but its English ones.
    static const char* const preferred[] = {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8", "en_GB.UTF-8",
                                            "en_GB.utf8"};
    for (const char* name : preferred) {
        if (platform_locale_is_utf8(name)) return name;
    }
    // The locales installed one directory each (Linux, macOS).
    std::vector<std::string> installed;
    for (const char* dir : {"/usr/lib/locale", "/usr/share/locale"}) {
        DIR* d = opendir(dir);
        if (!d) continue;
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (names_utf8(name)) installed.push_back(name);
        }
        closedir(d);
    }
    std::sort(installed.begin(), installed.end());
    for (const std::string& name : installed) {
        if (platform_locale_is_utf8(name.c_str())) return name;
    }
    return "";
}

}  // namespace

const std::string& platform_utf8_locale() {
    static const std::string name = find_utf8_locale();
    return name;
}

// ---- the client runtime: its alarm, the worker's hold, end requests ---------

int platform_start_worker_alarm(double period, void (*handler)()) {
    // The handler is a plain function; SIGALRM gives it a number.
    static void (*alarm_handler)() = nullptr;
    alarm_handler = handler;
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = [](int) { alarm_handler(); };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    int retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("korva start_timer_thread() sigaction");
        return retval;
    }
    struct itimerval value;
    value.it_value.tv_sec = static_cast<time_t>(period);
    value.it_value.tv_usec = static_cast<suseconds_t>((period - static_cast<double>(value.it_value.tv_sec)) * 1e6);
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) {
        perror("korva start_timer_thread() setitimer");
        return retval;
    }
    return 0;
}

int platform_start_thread_without_alarm(pthread_t* thread, size_t stack_size, void* (*fn)(void*), void* arg) {
    long min = sysconf(_SC_THREAD_STACK_MIN);
    if (min > 0 && stack_size < static_cast<size_t>(min)) stack_size = static_cast<size_t>(min);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    // The thread starts with SIGALRM blocked, so that no alarm can reach it
    // before it runs: the alarm's handler may hold the thread it runs on,
    // and that must be the worker.
    sigset_t alarm_only, old_mask;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &old_mask);
    int retval = pthread_create(thread, &attr, fn, arg);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    pthread_attr_destroy(&attr);
    return retval;
}

void platform_block_worker_alarm() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
}

void platform_hold_worker(bool (*held)(), void (*sleep)(double)) {
    while (held()) sleep(1);
}

void platform_on_end_requests(void (*handler)(int)) {
    static const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    for (int sig : signals) {
        struct sigaction old_action;
        if (sigaction(sig, nullptr, &old_action) != 0 || old_action.sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        // The ending's own commands and waits go on undisturbed.
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

void platform_continue_killed(int pid) { kill(pid, SIGCONT); }

void platform_watch_process(int) {}

int platform_fork_job(long long* child) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    *child = pid;
    return pid > 0 ? 1 : 0;
}

void platform_signal_job(long long child, PLATFORM_JOB_ACTION action) {
    if (child <= 0) return;
    int sig = action == PLATFORM_JOB_STOP ? SIGSTOP : action == PLATFORM_JOB_CONTINUE ? SIGCONT : SIGKILL;
    kill(static_cast<pid_t>(child), sig);
}

int platform_job_ended(long long child, int* code) {
    int wstatus;
    pid_t p = waitpid(static_cast<pid_t>(child), &wstatus, WNOHANG);
    if (p == static_cast<pid_t>(child)) {
        *code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        return 1;
    }
    if (p < 0 && errno == ECHILD) return -1;
    return 0;
}

void platform_wait_job(long long child) { waitpid(static_cast<pid_t>(child), nullptr, 0); }

// ---- the wrapper's ------------------------------------------------------------

extern char** environ;

std::vector<std::string> platform_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; e++) env.push_back(*e);
    return env;
}

bool platform_getenv(const char* name, std::string& value) {
    const char* v = getenv(name);
    value = v ? v : "";
    return v != nullptr;
}

bool platform_setenv(const char* name, const std::string& value) { return setenv(name, value.c_str(), 1) == 0; }

bool platform_local_time(time_t t, struct tm& out) { return localtime_r(&t, &out) != nullptr; }

std::string platform_real_path(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return "";
    std::string out = r;
    free(r);
    return out;
}

const char* platform_signal_name(int sig) {
    switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

static void file_info_of(const struct stat& st, PLATFORM_FILE_INFO& info) {
    info.regular = S_ISREG(st.st_mode);
    info.directory = S_ISDIR(st.st_mode);
    info.dev = (unsigned long long)st.st_dev;
    info.ino = (unsigned long long)st.st_ino;
    info.size = (long long)st.st_size;
    platform_stat_times_ns(st, info.mtime_ns, info.ctime_ns);
}

int platform_open_nofollow(const char* path, PLATFORM_OPEN_MODE how, int mode) {
    int flags = O_NOFOLLOW | O_CLOEXEC;
    switch (how) {
    case PLATFORM_OPEN_READ: flags |= O_RDONLY | O_NONBLOCK; break;
    case PLATFORM_OPEN_APPEND: flags |= O_WRONLY | O_APPEND; break;
    case PLATFORM_OPEN_CREATE_NEW: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    }
    int fd;
    do {
        fd = open(path, flags, (mode_t)mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool platform_fd_info(int fd, PLATFORM_FILE_INFO& info) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    file_info_of(st, info);
    return true;
}

bool platform_path_info(const char* path, PLATFORM_FILE_INFO& info) {
    struct stat st;
    if (lstat(path, &st) != 0) return false;
    file_info_of(st, info);
    return true;
}

bool platform_file_info(const char* path, PLATFORM_FILE_INFO& info) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    file_info_of(st, info);
    return true;
}

long long platform_pread(int fd, void* buf, size_t n, long long offset) {
    ssize_t r;
    do {
        r = pread(fd, buf, n, (off_t)offset);
    } while (r < 0 && errno == EINTR);
    return (long long)r;
}

bool platform_path_is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

const char* platform_null_device() { return "/dev/null"; }

bool platform_chdir(const std::string& dir) { return chdir(dir.c_str()) == 0; }

int platform_hold_current_dir() { return open(".", O_RDONLY | O_DIRECTORY); }

bool platform_return_to_held_dir(int held) {
    bool ok = fchdir(held) == 0;
    close(held);
    return ok;
}

PLATFORM_HELD_DIR::~PLATFORM_HELD_DIR() {
    if (fd_ >= 0) close(fd_);
}

bool PLATFORM_HELD_DIR::open_parent(const std::string& path, std::string& last) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    std::vector<std::string> parts;
    size_t start = 0;
    bool absolute = !path.empty() && path[0] == '/';
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    if (parts.empty()) return false;
    int dirfd = open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return false;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        int next = openat(dirfd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dirfd);
        if (next < 0) return false;
        dirfd = next;
    }
    last = parts.back();
    fd_ = dirfd;
    return true;
}

bool PLATFORM_HELD_DIR::entry_info(const std::string& name, PLATFORM_FILE_INFO& info) const {
    struct stat st;
    if (fd_ < 0 || fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    file_info_of(st, info);
    return true;
}

int PLATFORM_HELD_DIR::open_entry(const std::string& name) const {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int PLATFORM_HELD_DIR::remove_entry(const std::string& name) const {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    return unlinkat(fd_, name.c_str(), 0);
}

// ---- files: the system side of lib/filesys.cpp ------------------------------

PLATFORM_ENTRY platform_entry(const char* path, bool follow_links, long long* size) {
    struct stat sb;
    if ((follow_links ? stat(path, &sb) : lstat(path, &sb)) != 0) return PLATFORM_NO_ENTRY;
    if (size) *size = static_cast<long long>(sb.st_size);
    if (S_ISREG(sb.st_mode)) return PLATFORM_ENTRY_FILE;
    if (S_ISDIR(sb.st_mode)) return PLATFORM_ENTRY_DIR;
    if (S_ISLNK(sb.st_mode)) return PLATFORM_ENTRY_LINK;
    return PLATFORM_ENTRY_OTHER;
}

FILE* platform_fopen(const char* path, const char* mode) {
    FILE* f = fopen(path, mode);
    if (f) fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    return f;
}

int platform_open_regular_file(const char* path, struct stat& st, bool follow_links) {
    // A look before the open keeps a device from being opened at all (some
    // act on open); the look after it, at the descriptor, holds against a
    // swap in between.
    int looked = follow_links ? stat(path, &st) : lstat(path, &st);
    if (looked != 0) return -1;
    if (!follow_links && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
    int fd;
    do {
        fd = open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int platform_open_own_file(const char* path, int flags, unsigned mode) {
    bool create = (flags & O_CREAT) != 0;
    // Each pass removes one planted entry; one planted again at once, in a
    // race, fails the open rather than loop.
    for (int pass = 0; pass < 3; pass++) {
        struct stat st;
        if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
            if (S_ISDIR(st.st_mode)) {
                errno = EISDIR;
                return -1;
            }
            if (!create) {
                errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
                return -1;
            }
            if (unlink(path) != 0 && errno != ENOENT) return -1;
        }
        int fd;
        do {
            fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // A link (ELOOP) or a FIFO without reader (ENXIO) put there
            // after the look: looked at again.
            if (create && (errno == ELOOP || errno == ENXIO)) continue;
            return -1;
        }
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            int fl = fcntl(fd, F_GETFL);
            if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
            return fd;
        }
        close(fd);
        if (!create) break;
    }
    errno = EINVAL;
    return -1;
}

int platform_write_file_atomically(const char* path, const std::string& text) {
    std::string temp = std::string(path) + ".new";
    // A stale temporary file (or whatever was planted under its name) goes
    // first; the exclusive create then fails rather than follow a link
    // planted in between.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) return ERR_FOPEN;
    int fd;
    do {
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ERR_FOPEN;
    int rc = 0;
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            rc = ERR_FWRITE;
            break;
        }
        done += (size_t)n;
    }
    if (!rc && fsync(fd) != 0) rc = ERR_FSYNC;
    int err = errno;
    if (close(fd) != 0 && !rc) {
        rc = ERR_FWRITE;
        err = errno;
    }
    if (!rc && rename(temp.c_str(), path) != 0) {
        rc = ERR_RENAME;
        err = errno;
    }
    if (rc) {
        unlink(temp.c_str());
        errno = err;
        return rc;
    }
    // The rename itself made durable: the directory that holds path.
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int platform_unlink(const char* path) { return unlink(path); }

int platform_rmdir(const char* path) { return rmdir(path); }

// Runs the system's mv with the two paths as separate arguments, never
// through a shell; "--" keeps a path beginning with '-' from being an option.
static int move_with_utility(const char* old_path, const char* new_path) {
    pid_t pid = fork();
    if (pid < 0) return ERR_RENAME;
    if (pid == 0) {
        const char* argv[] = {"mv", "--", old_path, new_path, nullptr};
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execv("/bin/mv", const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return ERR_RENAME;
    }
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : ERR_RENAME;
}

int platform_rename(const char* old_path, const char* new_path) {
    if (rename(old_path, new_path) == 0) return 0;
    // Given a directory (or a link to one) as destination, mv would move the
    // file into it and report success; rename() refuses, and so do we.
    if (platform_entry(new_path, true) == PLATFORM_ENTRY_DIR) return ERR_RENAME;
    return move_with_utility(old_path, new_path);
}

int platform_mkdir(const char* path) {
    // mkdir then chmod gives 0771 whatever the umask, without changing the
    // process-wide umask under other threads' feet.
    if (mkdir(path, 0771) != 0) return -1;
    return chmod(path, 0771);
}

int platform_truncate(const char* path, long long size) { return truncate(path, static_cast<off_t>(size)); }

int platform_chown_group(const char* path, unsigned gid) {
    return chown(path, static_cast<uid_t>(-1), static_cast<gid_t>(gid));
}

void platform_copy_owner_and_mode(int fd, const struct stat& st) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Only the super-user may give files away; not an error.
    }
    fchmod(fd, st.st_mode & 07777);
}

int platform_fsync(int fd) { return fsync(fd); }

struct PLATFORM_DIR {
    DIR* d;
};

PLATFORM_DIR* platform_dir_open(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return nullptr;
    return new PLATFORM_DIR{d};
}

bool platform_dir_next(PLATFORM_DIR* d, std::string& name) {
    if (!d) return false;
    for (;;) {
        struct dirent* e = readdir(d->d);
        if (!e) return false;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        name = e->d_name;
        return true;
    }
}

void platform_dir_close(PLATFORM_DIR* d) {
    if (!d) return;
    closedir(d->d);
    delete d;
}

std::string platform_getcwd() {
    // A slot may lie deeper than any fixed buffer: grow until it fits.
    std::vector<char> buf(1024);
    for (;;) {
        if (getcwd(buf.data(), buf.size())) return buf.data();
        if (errno != ERANGE) return "";
        buf.resize(buf.size() * 2);
    }
}

bool platform_filesystem_space(const char* path, double& total, double& free_space) {
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) {
        perror("statvfs");
        return false;
    }
    double bsize = static_cast<double>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    total = bsize * static_cast<double>(fs.f_blocks);
    free_space = bsize * static_cast<double>(fs.f_bavail);
    return true;
}

bool platform_lock_fd(int fd) {
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_SETLK, &fl) == 0;
}

// korva_copy_at (filesys.h): directory descriptors are POSIX's own.
int korva_copy_at(const char* src, int dirfd, const char* name) {
    int in = open(src, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return ERR_FOPEN;
    struct stat sb;
    if (fstat(in, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(in);
        return ERR_FOPEN;
    }
    int out = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return ERR_FOPEN;
    }
    int retval = 0;
    static const size_t BLOCK = 65536;
    char* buf = static_cast<char*>(malloc(BLOCK));
    if (!buf) retval = ERR_MALLOC;
    while (!retval) {
        ssize_t n = read(in, buf, BLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) retval = ERR_FWRITE;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                retval = ERR_FWRITE;
                break;
            }
            done += w;
        }
    }
    free(buf);
    close(in);
    platform_copy_owner_and_mode(out, sb);
    if (close(out) != 0 && !retval) retval = ERR_FWRITE;
    return retval;
}

// ---- programs: the system side of lib/util.cpp ------------------------------

int platform_start_program(const char* dir, const char* file, char* const argv[], int& pid) {
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        if (dir && *dir) {
            if (chdir(dir) != 0) _exit(errno ? errno : 1);
        }
        execv(file, argv);
        int err = errno;
        perror("execv");
        _exit(err ? err : 1);
    }
    pid = child;
    return 0;
}

bool platform_program_ended(int pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == pid;
}

int platform_kill_program(int pid) { return kill(pid, SIGKILL); }

int platform_wait_program(int pid) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

bool platform_process_exists(int pid) {
    // A process that has ended but waits for its parent to collect it
    // still answers the probe; it runs no more, so it counts as gone.
    if (kill(pid, 0) == 0) return !platform_process_is_zombie(pid);
    return errno != ESRCH;
}

const char* platform_proc_dir() { return "/proc"; }

int platform_create_at(int dirfd, const char* name, int mode) {
    int fd;
    do {
        fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int platform_replace(const char* from, const char* to) { return rename(from, to); }

// ---- the trace's time stamp: the system side of lib/diagnostics.cpp -------

std::string platform_asctime(const struct tm& tm) {
    char buf[64];
    if (!asctime_r(&tm, buf)) return std::string();
    return buf;
}
