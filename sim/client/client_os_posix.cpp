// The client simulator's system layer on POSIX (see client_os.h).
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_ipc.h"
#include "client_os.h"

namespace client_os {

// A fork makes the decoy here (see start_decoy), so there is no helper start to catch.
void start(int, char**) {}

bool start_job(const std::vector<std::string>& args, const std::string& dir, Job& job, std::string& why) {
    std::vector<char*> argv;
    for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    // An exec failure comes back through a pipe that closes on success.
    int report_pipe[2];
    if (pipe(report_pipe) != 0) return false;
    // Close-on-exec is how success shows: a working execv closes the child's write end, and the
    // parent's read returns 0 bytes.
    fcntl(report_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(report_pipe[1], F_SETFD, FD_CLOEXEC);
    // The job shares the standard streams, so what the simulator has buffered goes out ahead of
    // the job's output.
    fflush(nullptr);
    job = Job();
    pid_t pid = fork();
    if (pid < 0) {
        close(report_pipe[0]);
        close(report_pipe[1]);
        return false;
    }
    if (pid == 0) {
        close(report_pipe[0]);
        setpgid(0, 0);
        int err = 0;
        if (chdir(dir.c_str()) != 0) {
            err = errno;
        } else {
            // The handlers inherited by fork only set a flag; with the defaults back, a stop
            // signal that arrives before execv ends the child.
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            signal(SIGHUP, SIG_DFL);
            execv(argv[0], argv.data());
            err = errno;
        }
        ssize_t w = write(report_pipe[1], &err, sizeof(err));
        (void)w;
        // _exit skips the exit handlers and the stdio buffers that fork copied from the simulator.
        _exit(127);
    }
    // With this copy left open, the read below would not see the end of the pipe and would hang.
    close(report_pipe[1]);
    setpgid(pid, pid);  // also here, so the group exists before we signal it
    int err = 0;
    ssize_t n;
    do {
        n = read(report_pipe[0], &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    close(report_pipe[0]);
    // A whole int is the child's errno. The child is collected here, and job.pid stays 0 because
    // no job runs.
    if (n == (ssize_t)sizeof(err)) {
        why = "can't run " + args[0] + " in " + dir + ": " + strerror(err);
        int ws;
        while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    job.pid = (int)pid;
    job.group = pid;
    return true;
}

void reap(Job& job, int* decoy) {
    int ws = 0;
    pid_t p;
    // Several children may have ended since the last call, so this loops until waitpid has no more
    // to hand over; the status of an orphan is dropped.
    while ((p = waitpid(-1, &ws, WNOHANG)) > 0) {
        if (job.pid > 0 && p == job.pid) {
            job.ended = true;
            job.status = ws;
        } else if (decoy && p == *decoy) {
            *decoy = 0;
        }
    }
}

int wait_job(Job& job) {
    // A job that reap has already collected can't be waited for twice, so its stored status is
    // returned.
    if (!job.ended && job.pid > 0) {
        int ws = 0;
        while (waitpid(job.pid, &ws, 0) < 0 && errno == EINTR) {
        }
        job.ended = true;
        job.status = ws;
    }
    return job.status;
}

void kill_tree(Job& job) {
    // A negative pid addresses the whole group. The check matters: an empty Job has group -1,
    // which negated would be process 1, and 0 would be the simulator's own group.
    if (job.group > 0) kill(-(pid_t)job.group, SIGKILL);
    if (job.pid > 0) kill(job.pid, SIGKILL);
    job.killed = true;
}

// Signal 0 delivers nothing and just tests for a process to signal. Ended but uncollected members
// can still count, so finish_run reaps before it asks.
bool group_alive(const Job& job) { return job.group > 0 && kill(-(pid_t)job.group, 0) == 0; }
void kill_group(Job& job) {
    if (job.group > 0) kill(-(pid_t)job.group, SIGKILL);
}

void forget_job(Job& job) { job = Job(); }

void decode(const Job&, int status, int& exit_status, int& exit_signal) {
    // Sets one of the two results and leaves the other at the caller's value: a job ended by
    // SIGKILL gives signal 9 and keeps exit_status at -1 in RunResult.
    if (WIFEXITED(status)) {
        exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit_signal = WTERMSIG(status);
    }
}

bool send_signal(Job& job, int sig, bool group) {
    if (group) {
        if (job.group > 0) kill(-(pid_t)job.group, sig);
    } else if (job.pid > 0) {
        kill(job.pid, sig);
    }
    // True says that the system has signals, not that this one was delivered.
    return true;
}

int start_decoy() {
    pid_t parent = getpid();
    pid_t decoy = fork();
    if (decoy == 0) {
        // Lives until ended, or until the simulator itself is gone.
        for (int i = 0; i < 10000 && getppid() == parent; i++) {
            struct timespec ts = {0, 100000000};
            nanosleep(&ts, nullptr);
        }
        _exit(0);
    }
    return decoy < 0 ? 0 : (int)decoy;
}

void end_decoy(int& decoy) {
    if (decoy <= 0) return;
    // SIGKILL, because the decoy may have inherited the simulator's stop handler, which would not
    // end it. The waitpid then removes the zombie, so that the pid really vanishes.
    kill(decoy, SIGKILL);
    waitpid(decoy, nullptr, 0);
    decoy = 0;
}

void on_stop_request(void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    // No SA_RESTART: a blocking call interrupted by a stop signal can fail with EINTR, which the
    // waiting loops in this file retry.
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

int self_pid() { return (int)getpid(); }

bool create_sysv_segment(int key, size_t size, void** p) {
    return create_shmem(static_cast<key_t>(key), size, 0, p) == 0;
}
void destroy_sysv_segment(int key) { destroy_shmem(static_cast<key_t>(key)); }

FILE* open_file(const std::string& path, const char* mode) { return fopen(path.c_str(), mode); }

bool exists(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

bool regular_file_nofollow(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

// An existing directory is no error for the caller, so the result is dropped; missing parent
// directories are not created.
void make_dir(const std::string& path) { mkdir(path.c_str(), 0775); }

void copy_mode(const std::string& from, const std::string& to) {
    struct stat sb;
    // Keeps a program copied into the slot executable.
    if (stat(from.c_str(), &sb) == 0) chmod(to.c_str(), sb.st_mode & 07777);
}

void remove_file(const std::string& path) { unlink(path.c_str()); }

std::vector<std::string> glob(const std::string& pattern) {
    std::vector<std::string> names;
    glob_t g;
    memset(&g, 0, sizeof(g));
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) names.push_back(g.gl_pathv[i]);
    }
    globfree(&g);
    return names;
}

bool write_to_text(const std::function<void(FILE*)>& write, std::string& text) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    if (!f) return false;
    write(f);
    // The buffer and its size are final only after fclose, and the buffer is then ours to free.
    bool ok = fclose(f) == 0;
    if (ok) text.assign(buf, size);
    free(buf);
    return ok;
}

}  // namespace client_os
