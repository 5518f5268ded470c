// The simulator's system layer on POSIX (see ../sim_os.h).
#include <arpa/inet.h>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <langinfo.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../sim.h"

namespace vboxsim {

// Copies argv[1] up to argv[argc - 1], so element 0 is the first real argument. argc must be at
// least 1, or the range would run backwards. Unlike the Windows version this always returns, since
// spawn_vm forks the VM's processes and needs no helper arguments.
std::vector<std::string> os_start(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

// write() may take just part of the data, so the loop goes on from `done` until the rest is out. A
// size of 0 succeeds without a call.
bool write_stream(int stream, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(stream, data + done, size - done);
    if (w <= 0) return false;
    done += (size_t)w;
  }
  return true;
}

// An unset variable and one set to nothing look the same to the caller. The null test is needed
// because a std::string cannot be built from a null pointer.
std::string env_var(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}
std::string home_dir() { return env_var("HOME"); }

bool locale_reads_utf8() {
  // A program starts in the "C" locale; the empty name takes the one from the environment, which
  // nl_langinfo then describes. This changes LC_CTYPE for the whole process.
  if (!setlocale(LC_CTYPE, "")) return false;
  const char* codeset = nl_langinfo(CODESET);
  return codeset && (!strcasecmp(codeset, "UTF-8") || !strcasecmp(codeset, "utf8"));
}

// ---------------------------------------------------------------- time

static double clock_seconds(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}
double wall_clock() { return clock_seconds(CLOCK_REALTIME); }
// Its zero is arbitrary, so only differences mean anything. Setting the system's date does not
// move it, which is why spawn_vm measures its deadline with it.
double mono_clock() { return clock_seconds(CLOCK_MONOTONIC); }
double cpu_clock() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }
void pause_for(double s) {
  if (s <= 0) return;
  struct timespec ts;
  // Whole seconds and the remainder go in separately: 1.25 gives tv_sec 1 and tv_nsec 250000000.
  ts.tv_sec = (time_t)s;
  ts.tv_nsec = (long)((s - (double)ts.tv_sec) * 1e9);
  // When a signal interrupts the sleep, nanosleep stores the time left in ts, so the next round
  // sleeps just the rest. Any other error ends the loop.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
struct tm utc_time(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  return tm;
}

// ---------------------------------------------------------------- files

bool file_info(const std::string& path, FileInfo& info) {
  struct stat st;
  // stat follows links, so a symbolic link reports its target; is_symlink uses lstat to see the
  // link itself. On failure info is left as it was.
  if (stat(path.c_str(), &st) != 0) return false;
  info.directory = S_ISDIR(st.st_mode);
  info.size = (long long)st.st_size;
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes. A sparse file can thus have less allocated than its size.
  info.allocated = (long long)st.st_blocks * 512;
  // An inode number is unique only within its device, so both are needed to tell whether two paths
  // lead to the same file.
  info.identity = fmt("%llu:%llu", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
#if defined(__APPLE__)
  info.mtime_ns = (long long)st.st_mtimespec.tv_sec * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
  info.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
#endif
  return true;
}
bool is_symlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
FILE* open_file(const std::string& path, const char* mode) { return fopen(path.c_str(), mode); }
bool remove_file(const std::string& path) { return unlink(path.c_str()) == 0; }
bool remove_dir(const std::string& path) { return rmdir(path.c_str()) == 0; }
bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }
// rename swaps the target in one step: a reader opening it gets the old file or the new one, not a
// half-written one. Both paths must be on one file system.
bool rename_replacing(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }
bool truncate_file(const std::string& path, long long size) { return truncate(path.c_str(), (off_t)size) == 0; }

bool append_file(const std::string& path, const std::string& data) {
  // With O_APPEND the system moves to the current end at each write, so processes appending at the
  // same time do not overwrite one another.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += (size_t)w;
  }
  close(fd);
  return ok;
}

bool read_at(const std::string& path, long long offset, size_t size, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.assign(size, '\0');
  ssize_t n = pread(fd, &out[0], size, (off_t)offset);
  close(fd);
  // Cuts the buffer to what was read. Asking for 100 bytes at offset 950 of a 1000-byte file gives
  // 50 bytes and true; an offset at the end gives an empty string and true.
  out.resize(n > 0 ? (size_t)n : 0);
  return n >= 0;
}
bool write_at(const std::string& path, long long offset, const std::string& data) {
  // Without O_CREAT the file must exist already, and without O_TRUNC the bytes outside the written
  // range stay.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t w = pwrite(fd, data.data(), data.size(), (off_t)offset);
  close(fd);
  return w == (ssize_t)data.size();
}

std::string current_dir() {
  std::vector<char> buf(4096);
  while (!getcwd(buf.data(), buf.size())) {
    // ERANGE means the buffer was too small, so it doubles from 4096 to 8192 and so on. Any other
    // error gives an empty string.
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}
bool path_is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }
std::string path_root(const std::string& path) { return path_is_absolute(path) ? "/" : ""; }
bool is_separator(char c) { return c == '/'; }
std::string native_path(const std::string& path) { return path; }

intptr_t lock_file(const std::string& path, bool exclusive) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  // Blocks until the lock is granted; a signal arriving meanwhile just starts the wait again. The
  // returned descriptor is the lock and must go to unlock_file.
  while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}
void unlock_file(intptr_t lock) {
  if (lock < 0) return;
  // Forked processes share the lock through their copies of the descriptor, so closing this one
  // alone could leave it held. LOCK_UN releases it at once.
  flock((int)lock, LOCK_UN);
  close((int)lock);
}

// ---------------------------------------------------------------- host

HostFacts host_facts() {
  HostFacts h;
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  h.cpus = n < 1 ? 1 : n;
  long pages = sysconf(_SC_PHYS_PAGES), psize = sysconf(_SC_PAGESIZE);
  // The cast comes before the multiplication, so the product is computed in 64 bits: 2097152 pages
  // of 4096 bytes give 8192 MB. If sysconf cannot tell, 4096 MB is assumed.
  h.memory_mb = pages > 0 && psize > 0 ? (long long)pages * psize / (1024 * 1024) : 4096;
  // Half of the total stands as the estimate where free pages cannot be asked for.
  h.available_mb = h.memory_mb / 2;
#ifdef _SC_AVPHYS_PAGES
  long ap = sysconf(_SC_AVPHYS_PAGES);
  if (ap > 0 && psize > 0) h.available_mb = (long long)ap * psize / (1024 * 1024);
#endif
  struct utsname u;
  if (uname(&u) == 0) {
    h.os_name = u.sysname;
    h.os_version = u.release;
  }
  return h;
}

// ---------------------------------------------------------------- processes

int self_pid() { return (int)getpid(); }

bool process_alive(int pid) {
  // kill() takes 0 and negative numbers as process groups, so they are refused first.
  if (pid <= 0) return false;
  // Signal 0 is not delivered, it just tests for the process. EPERM means that it exists but
  // belongs to somebody else.
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie is not alive; Linux tells through /proc, elsewhere trust kill().
  std::string stat;
  if (read_file(fmt("/proc/%d/stat", pid), stat)) {
    // The command name stands in parentheses and may contain ')' or blanks itself, so the last ')'
    // counts. In "12 (a) b) Z 1" it is at 8 and the state at 10.
    size_t p = stat.rfind(')');
    if (p != std::string::npos && p + 2 < stat.size()) {
      char st = stat[p + 2];
      if (st == 'Z' || st == 'X') return false;
    }
  }
  return true;
}

void signal_process(int pid, VmSignal s) {
  // The value of s is the index, so this order must follow VmSignal's enumerators. SIGTERM and
  // SIGUSR1 are the two that vm_listen_for_requests catches.
  static const int kSignals[] = {SIGTERM, SIGUSR1, SIGSTOP, SIGCONT, SIGKILL};
  kill(pid, kSignals[(int)s]);
}
void stop_self() { raise(SIGSTOP); }
void kill_self() {
  kill(getpid(), SIGKILL);
  // Reached only if the signal did not end the process at once; 137 is 128 + 9, as a shell reports
  // a death by SIGKILL.
  _Exit(137);
}

// volatile sig_atomic_t is the type a signal handler may set while ordinary code reads it. Nothing
// here clears the flags, so a request stays visible once made.
static volatile sig_atomic_t g_poweroff = 0;
static volatile sig_atomic_t g_save = 0;
static void on_term(int) { g_poweroff = 1; }
static void on_save(int) { g_save = 1; }

void vm_listen_for_requests() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = on_save;
  sigaction(SIGUSR1, &sa, nullptr);
  // Losing the terminal or Ctrl+C must not end the VM. With SIGPIPE ignored, writing to a closed
  // connection fails with EPIPE instead of killing the process.
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, SIG_IGN);
}
bool vm_requested(VmSignal s) {
  if (s == VmSignal::PowerOff) return g_poweroff != 0;
  if (s == VmSignal::Save) return g_save != 0;
  return false;
}

void channel_answer(Channel& c, const std::string& text) {
  if (c < 0) return;
  ssize_t w = write((int)c, text.data(), text.size());
  (void)w;
  // Closing matters as much as the text: spawn_vm reads until the pipe's writing ends are closed.
  // The -1 turns a second answer into a no-op.
  close((int)c);
  c = -1;
}

bool child_ended(const VmChild& c) {
  // Looks without collecting it, so that a slow reaper (reap_delay) can
  // leave it a zombie after recording its state.
  siginfo_t si;
  // waitid also returns 0 while the child still runs; si_pid then stays 0, which is why the
  // structure is cleared first.
  memset(&si, 0, sizeof si);
  int w = waitid(P_PID, (id_t)c.pid, &si, WEXITED | WNOHANG | WNOWAIT);
  if (w < 0 && errno == ECHILD) return true;
  return w == 0 && si.si_pid == c.pid;
}
void child_kill(VmChild& c) {
  int st = 0;
  kill(c.pid, SIGKILL);
  waitpid(c.pid, &st, 0);
}
void child_collect(VmChild& c) {
  int st = 0;
  waitpid(c.pid, &st, 0);
}

static void detach_stdio(int keep) {
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // If the caller had closed a standard stream, open may have returned 0, 1 or 2 itself, and
    // that one must stay open.
    if (null > 2) close(null);
  }
  long maxfd = sysconf(_SC_OPEN_MAX);
  if (maxfd < 0 || maxfd > 4096) maxfd = 4096;
  // A descriptor inherited from the caller, such as a pipe it reads to the end, would otherwise be
  // held open as long as the VM runs.
  for (int fd = 3; fd < maxfd; fd++)
    if (fd != keep) close(fd);
}

bool spawn_vm(const std::string& uuid, double timeout, std::string& answer, const char*& verr) {
  int pfd[2];
  if (pipe(pfd) != 0) {
    verr = "VERR_NO_PIPE";
    return false;
  }
  pid_t c1 = fork();
  if (c1 < 0) {
    close(pfd[0]);
    close(pfd[1]);
    verr = "VERR_NO_MEMORY";
    return false;
  }
  if (c1 == 0) {
    close(pfd[0]);
    setsid();
    pid_t mon = fork();
    // The middle process leaves at once, so the monitor is no child of the caller and cannot
    // become its zombie. _Exit skips flushing stdio buffers copied by fork, which would print
    // their contents twice.
    if (mon != 0) _Exit(mon < 0 ? 1 : 0);
    detach_stdio(pfd[1]);
    std::string marker = make_monitor_marker(uuid);
    pid_t vmp = fork();
    if (vmp == 0) vm_process_main(uuid, pfd[1]);
    // The monitor gives up its copy, so the pipe ends as soon as the VM process answers or dies.
    close(pfd[1]);
    if (vmp < 0) {
      unlink(marker.c_str());
      _Exit(1);
    }
    VmChild child;
    child.pid = (int)vmp;
    vm_monitor_main(uuid, child, marker);
  }
  // As long as this process held a writing end itself, read could not report the end of the pipe.
  close(pfd[1]);
  int st = 0;
  waitpid(c1, &st, 0);
  double end = mono_clock() + timeout;
  for (;;) {
    double left = end - mono_clock();
    if (left <= 0) break;
    struct pollfd p = {pfd[0], POLLIN, 0};
    // The added 1 rounds up: with 0.4 ms left, a timeout of 0 would make the loop spin.
    int r = poll(&p, 1, (int)(left * 1000) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[512];
    ssize_t n = read(pfd[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, (size_t)n);
  }
  close(pfd[0]);
  // True even when nothing arrived in time, so the caller has to judge by `answer`. verr is set
  // only when false is returned.
  return true;
}

// ---------------------------------------------------------------- sockets

Socket tcp_listen(const std::string& addr, int port, int backlog, bool nonblocking, bool reuse_address) {
  // Closed on exec by fcntl: macOS's socket() knows no SOCK_CLOEXEC.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return kNoSocket;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (nonblocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (reuse_address) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  // inet_pton reads dotted numbers and no host names. An empty address, or one it cannot read,
  // becomes every local interface.
  if (addr.empty() || inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0 && listen(fd, backlog) == 0) return fd;
  close(fd);
  return kNoSocket;
}
Socket tcp_accept(Socket listener) {
  int c = accept((int)listener, nullptr, nullptr);
  if (c < 0) return kNoSocket;
  fcntl(c, F_SETFD, FD_CLOEXEC);
  // BSD hands the listener's O_NONBLOCK on to the accepted socket.
  fcntl(c, F_SETFL, fcntl(c, F_GETFL) & ~O_NONBLOCK);
  return c;
}
bool socket_readable(Socket s, int timeout_ms) {
  struct pollfd p = {(int)s, POLLIN, 0};
  // A hang-up or an error counts as readable too, and the read that follows reports it. On a
  // listener it means that a connection waits for tcp_accept.
  return poll(&p, 1, timeout_ms) > 0;
}
long socket_read(Socket s, char* buf, size_t size) { return (long)read((int)s, buf, size); }
long socket_write(Socket s, const char* data, size_t size) { return (long)write((int)s, data, size); }
void socket_close(Socket s) {
  if (s >= 0) close((int)s);
}

}  // namespace vboxsim
