// What the client simulator asks of the system, in one thin layer:
// client_os_posix.cpp and client_os_win.cpp implement it. Paths and texts
// are UTF-8 on every system.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace client_os {

// Windows: the helper processes the simulator starts of itself (the decoy
// client) run here and never return. Nothing on POSIX.
void start(int argc, char** argv);

// The job, and the group of every process it starts (a process group on
// POSIX, a job object on Windows), so that one kill takes them all.
struct Job {
    int pid = 0;
    intptr_t process = -1;  // Windows: the process handle
    intptr_t group = -1;    // Windows: the job object
    bool ended = false;
    int status = 0;         // as reap or wait collected it (see decode)
    bool killed = false;    // ended by kill_tree or a kill signal
};
// Starts argv (argv[0] a path, relative to dir when not absolute) in
// directory dir with the simulator's environment and standard streams;
// false with why set when it could not ("can't run PROGRAM in DIR: REASON").
bool start_job(const std::vector<std::string>& argv, const std::string& dir, Job& job, std::string& why);
// Collects every ended child without waiting: the job (ended and status
// set), the decoy (*decoy set to 0) and orphans of the job's tree that came
// to the simulator.
void reap(Job& job, int* decoy);
// Waits for the job's end (after a kill) and returns its status.
int wait_job(Job& job);
// Kills the job and everything of its group.
void kill_tree(Job& job);
// Whether anything of the job's group still runs; kill_group ends it.
bool group_alive(const Job& job);
void kill_group(Job& job);
// Lets go of an ended job (its handles); job is empty again.
void forget_job(Job& job);
// The status's exit code, or the signal that ended it (0 when none).
void decode(const Job& job, int status, int& exit_status, int& exit_signal);
// Signal sig to the job (group: to its whole group); false when the system
// has no such thing (Windows: only 9, a kill, and 2 or 21, a Ctrl-Break).
bool send_signal(Job& job, int sig, bool group);

// A stand-in client process that lives until ended or until the simulator
// is gone; its pid, 0 when it could not start.
int start_decoy();
void end_decoy(int& decoy);

// Calls handler(signal number) when the simulator is asked to stop
// (SIGTERM, SIGINT, SIGHUP; Windows: Ctrl-C and Ctrl-Break as SIGINT, the
// console closed, a logoff or shutdown as SIGTERM).
void on_stop_request(void (*handler)(int));
int self_pid();

// The System V shared segment of --shm-key (POSIX only): false elsewhere.
bool create_sysv_segment(int key, size_t size, void** p);
void destroy_sysv_segment(int key);

FILE* open_file(const std::string& path, const char* mode);
bool exists(const std::string& path);
// A regular file of its own, not a link, FIFO or directory planted there.
bool regular_file_nofollow(const std::string& path);
void make_dir(const std::string& path);
void copy_mode(const std::string& from, const std::string& to);  // nothing on Windows
void remove_file(const std::string& path);
// The files a pattern names (shell wildcards in its last part; POSIX:
// glob(3)), in the system's order.
std::vector<std::string> glob(const std::string& pattern);
// What write puts into a stream, as text; false when no stream could be had.
bool write_to_text(const std::function<void(FILE*)>& write, std::string& text);

}  // namespace client_os
