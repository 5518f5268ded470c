// What the simulator asks of the system, in one thin layer: os/posix.cpp
// and os/win.cpp implement it. The rest of the simulator is the same on
// every system. Paths and texts are UTF-8 everywhere; on Windows they
// become UTF-16 only at the system's calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace vboxsim {

// ---------------------------------------------------------------- start-up
// The program's arguments (without the program name), in UTF-8. Sets the
// standard streams to pass bytes unchanged. On Windows a helper process the
// simulator started for itself (a VM's monitor or the VM process) runs its
// part here and never returns.
std::vector<std::string> os_start(int argc, char** argv);
// Writes all of s to the standard output (1) or error (2); false when the
// reader went away.
bool write_stream(int stream, const char* data, size_t size);
// The value of an environment variable; empty when unset.
std::string env_var(const char* name);
// The user's home directory (HOME; USERPROFILE on Windows).
std::string home_dir();
// Whether arguments beyond ASCII reach the tool as they were: under a
// UTF-8 locale on POSIX, always on Windows (its arguments are UTF-16).
bool locale_reads_utf8();

// ---------------------------------------------------------------- time
double wall_clock();     // seconds since the epoch
double mono_clock();     // monotonic seconds
double cpu_clock();      // CPU time of this process
void pause_for(double seconds);
struct tm utc_time(time_t t);

// ---------------------------------------------------------------- files
struct FileInfo {
  bool directory = false;
  long long size = 0;
  long long allocated = 0;  // bytes the file occupies on the disk
  // Which file it is (device and inode, volume and file index) and when it
  // last changed, in nanoseconds.
  std::string identity;
  long long mtime_ns = 0;
};
bool file_info(const std::string& path, FileInfo& info);  // follows links
bool is_symlink(const std::string& path);                 // the name itself
FILE* open_file(const std::string& path, const char* mode);
bool remove_file(const std::string& path);
bool remove_dir(const std::string& path);
bool make_dir(const std::string& path);
// Replaces to with from (a reader holding to open does not stop it for long).
bool rename_replacing(const std::string& from, const std::string& to);
bool truncate_file(const std::string& path, long long size);
// Reads up to size bytes at offset; writes data at offset. Each opens and
// closes the file.
bool read_at(const std::string& path, long long offset, size_t size, std::string& out);
bool write_at(const std::string& path, long long offset, const std::string& data);
std::string current_dir();
// Whether path is absolute, and its root ("/", "C:\", "\\server\share\").
bool path_is_absolute(const std::string& path);
std::string path_root(const std::string& path);
bool is_separator(char c);
// A path as the system writes it: Windows' tools turn every '/' into '\\'
// (the same path in the form VirtualBox prints); unchanged on POSIX.
std::string native_path(const std::string& path);

// Advisory lock on a file, whole; blocks until had. -1 when it could not.
intptr_t lock_file(const std::string& path, bool exclusive);
void unlock_file(intptr_t lock);

// ---------------------------------------------------------------- host
struct HostFacts {
  long cpus = 1;
  long long memory_mb = 4096, available_mb = 2048;
  std::string os_name = "Linux", os_version = "unknown";
};
HostFacts host_facts();

// ---------------------------------------------------------------- processes
int self_pid();
bool process_alive(int pid);  // exists and has not ended (a zombie has)
// What the tool asks of a VM process. PowerOff and Save are requests the VM
// process answers itself (see vm_requested); Stop and Continue freeze and
// thaw it; Kill ends it at once.
enum class VmSignal { PowerOff, Save, Stop, Continue, Kill };
void signal_process(int pid, VmSignal s);
void stop_self();             // freezes this process until continued
[[noreturn]] void kill_self();  // ends at once, as killed
// In the VM process: makes it able to receive requests, and tells whether
// one came (it stays set).
void vm_listen_for_requests();
bool vm_requested(VmSignal s);

// The answer channel of a starting VM process: it writes "OK\n" or
// "FAIL\n..." once and closes it.
using Channel = intptr_t;
void channel_answer(Channel& c, const std::string& text);
// A VM process, as its monitor watches it.
struct VmChild {
  int pid = 0;
  intptr_t handle = -1;  // Windows: the process handle
};
bool child_ended(const VmChild& c);  // ended; not yet collected
void child_kill(VmChild& c);         // kills and collects it
void child_collect(VmChild& c);      // waits for its end and collects it
// Starts a VM's monitor, detached from the caller (its own session, no
// standard streams, outside the caller's job), which starts the VM process
// and watches it. Waits up to timeout seconds for the VM process's answer:
// empty when it ended without one. False, with verr naming why, when
// nothing could be started.
bool spawn_vm(const std::string& uuid, double timeout, std::string& answer, const char*& verr);

// Implemented by the simulator (sim_vm.cpp) and called from the layer: the
// VM process, and its monitor (with the marker file it made).
[[noreturn]] void vm_process_main(const std::string& uuid, Channel answer);
[[noreturn]] void vm_monitor_main(const std::string& uuid, VmChild child, const std::string& marker);
std::string make_monitor_marker(const std::string& uuid);

// ---------------------------------------------------------------- sockets
using Socket = intptr_t;
const Socket kNoSocket = -1;
// A TCP listener on addr (an IPv4 address; any when empty or not one) and
// port; kNoSocket when it cannot listen. Not handed to started programs.
Socket tcp_listen(const std::string& addr, int port, int backlog, bool nonblocking, bool reuse_address);
// A waiting connection (blocking), kNoSocket when none waits.
Socket tcp_accept(Socket listener);
bool socket_readable(Socket s, int timeout_ms);
long socket_read(Socket s, char* buf, size_t size);  // <= 0 at the end or on error
long socket_write(Socket s, const char* data, size_t size);
void socket_close(Socket s);

}  // namespace vboxsim
