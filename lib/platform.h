// The one thin layer over what differs between the systems we run on
// (Linux, macOS; Windows in platform_win.h): the monotonic clock, ended processes and waiting for a
// child, where the process table comes from, the process's own name and
// path, starting a program, the machine's description, backtrace functions,
// and the crash report's register and loaded-image listings.
#ifndef LARKSPINDLE_PLATFORM_H
#define LARKSPINDLE_PLATFORM_H

#ifndef _WIN32
#include <spawn.h>
#endif
#include <pthread.h>
#include <sys/stat.h>  // struct stat, the same type in every file (Windows: 64-bit sizes)
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

// One process as the system reports it.
struct PLATFORM_PROCESS {
    int pid = 0;
    int ppid = 0;
    double rss_kib = 0;        // resident size, KiB
    double vsz_kib = 0;        // virtual size, KiB
    unsigned long pageins = 0; // page-ins (major faults)
    int priority = 0;          // on the macOS scale: normal 31, nice 19 about 12
    double cpu_seconds = 0;    // user + system
    std::string command;       // executable name, at most 255 characters
};

// Snapshot of every process on the machine: from /proc where it exists,
// otherwise from the ps tool. 0, ERR_FOPEN (no source) or ERR_FGETS.
int platform_process_list(std::vector<PLATFORM_PROCESS>& out);

// Parses the output of "ps -axcopid,ppid,rss,vsz,pagein,pri,time,command":
// skips the header (ERR_FGETS if there is none), then reads lines until one
// does not parse. Duplicate ids are kept as they come.
int parse_ps_process_list(FILE* f, std::vector<PLATFORM_PROCESS>& out);

// Reads /proc (proc_dir, normally "/proc"); ERR_FOPEN if it cannot be opened.
int read_proc_process_list(const char* proc_dir, std::vector<PLATFORM_PROCESS>& out);

// A table holding the process pid and all its descendants: where the
// system lists a process's children itself (Linux: /proc/PID/task/TID/
// children) only that tree (pid first; empty when pid does not exist), so
// that asking about one job does not read every process on the machine;
// elsewhere the whole table. 0, or the whole table's failure.
int platform_process_tree(int pid, std::vector<PLATFORM_PROCESS>& out);

// The tree read from proc_dir's children lists; ERR_NOT_FOUND when the
// system keeps no such lists (then only the whole table can tell).
int read_proc_process_tree(const char* proc_dir, int pid, std::vector<PLATFORM_PROCESS>& out);

// Seconds on the system's monotonic clock (CLOCK_MONOTONIC), from an
// arbitrary origin; never set back or forward with the wall clock.
double platform_monotonic_seconds();

// True when pid names a process that has ended but has not yet been
// collected by its parent (a zombie): /proc's state 'Z' on Linux, the
// kernel's process record on macOS.
bool platform_process_is_zombie(int pid);

// A descriptor that becomes readable when the child pid ends (Linux: a
// pidfd), so that a wait for the child can sleep in poll() beside other
// descriptors; -1 where the system offers none (the caller then looks with
// waitpid at growing intervals). The caller closes it.
int platform_child_exit_fd(int pid);

// An exclusive advisory lock on an existing file, taken through a
// read-only descriptor (flock: it needs no write access to the file, and
// VirtualBox's own locks on images are of another kind). Never waits:
// returns the descriptor that holds the lock (close it, or
// platform_unlock_file, to release), -1 with errno EWOULDBLOCK when another
// process holds it, -1 with another errno when the file cannot be opened.
int platform_try_lock_file(const char* path);
void platform_unlock_file(int fd);

// Makes this process the new parent of orphaned descendants (so that it can
// collect them), where the system offers that; false elsewhere.
bool platform_adopt_orphans();

// A file's modification and status-change times in nanoseconds (the
// fields are named differently on each system).
struct stat;
void platform_stat_times_ns(const struct stat& st, long long& mtime_ns, long long& ctime_ns);

// The process's short name and executable path (empty when unknown).
void platform_process_name_and_path(char* name, int name_len, char* path, int path_len);
// Where the path comes from a whole command line (the ps tool's view):
// cuts `command` right after the last occurrence of `name`, leaving the
// executable's path without arguments; unchanged if `name` is empty or
// absent.
void platform_cut_command_after_name(char* command, const char* name);

// posix_spawnp(), with a program that cannot be found or run reported as
// its errno (ENOENT, EACCES, ...) on every C library. The program (file,
// searched on the PATH of this process when it names no directory) is
// looked up first, as execvp() would, and then started by its path: glibc
// before 2.24 (still on many volunteers' machines) reports a failed exec
// only as the child's exit status 127, which would make a missing tool
// look like one that ran and failed.
#ifndef _WIN32
int platform_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                    const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
#endif

// Maps the file at path into memory, shared with every process that maps
// it. With create the file is made when absent (mode 0666 less the umask on
// POSIX) and grown to size bytes when shorter, and size bytes are mapped
// (size 0 is refused); without it the file must exist and hold at least
// min_size bytes (an empty one is refused), and the whole file is mapped.
// The view in *pp, its length in *mapped when given; 0 or ERR_SHMGET.
int platform_map_shared_file(const char* path, size_t size, bool create, size_t min_size, void** pp,
                             size_t* mapped);
// Ends a view of platform_map_shared_file (size: its length).
int platform_unmap_shared_file(void* p, size_t size);

// A program started with standard input from the null device and standard
// output and error together into one pipe, in a group of its own (a
// process group; a job object on Windows) so that a kill takes the helpers
// it started too, with the default signal handling and only the pipe
// handed on. The caller's loop decides how long to wait and when to stop.
class PLATFORM_CHILD {
public:
    typedef std::function<void(const char*, size_t)> SINK;
    PLATFORM_CHILD() = default;
    // Closes what is still open; the program itself is left as it is.
    ~PLATFORM_CHILD();
    PLATFORM_CHILD(const PLATFORM_CHILD&) = delete;
    PLATFORM_CHILD& operator=(const PLATFORM_CHILD&) = delete;

    // Starts argv (argv[0] looked up on PATH when it names no directory)
    // with the environment env ("NAME=value" each). 0, or the system's error
    // number, with *pipe_failed true when the pipe could not be made and
    // false when the program could not be started.
    int start(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool* pipe_failed);
    // True until the program and everything it started closed the pipe.
    bool output_open() const;
    // True when a wait is woken by the program's end itself, not only by
    // its output (Linux: a pidfd; Windows: the process handle).
    bool wakes_on_end() const;
    // Asleep in the system until the program writes, closes its output or
    // ends, at most seconds; what it wrote goes to sink, at most a round of
    // 1 MiB, so that a flood still lets the caller look at its limits.
    void wait(double seconds, const SINK& sink);
    // What the pipe holds now, to sink.
    void drain(const SINK& sink);
    // Without waiting: true once the program has ended and been collected,
    // with *reaped and *status saying how (status: waitpid's on POSIX, the
    // exit code on Windows); true with *reaped false when it was collected
    // elsewhere and how it ended is unknown.
    bool ended(bool* reaped, int* status);
    // Ends the program and its group at once, and collects it.
    void kill();

private:
    long long pid_ = 0;
    int pipe_fd_ = -1, exit_fd_ = -1;
    bool open_ = false;
    struct STATE;            // Windows: the handles and the pending read
    STATE* state_ = nullptr;
};

// How a collected child ended, from PLATFORM_CHILD::ended's status: its
// exit status (true, *code set), or the signal that ended it (true, *signal
// set; POSIX only). Neither when the status says something else.
bool platform_status_exited(int status, int* code);
bool platform_status_signaled(int status, int* signal);

// When pid is a child of this process that has ended, collects it and
// gives its wait status (waitpid's on POSIX; on Windows, where the VM's
// process is no child of ours, the exit code of an ended process that can
// still be looked at); 0 while it runs and whenever that is unknown.
int platform_collect_if_ended(int pid);

// A process's scheduling priority as a nice value, 0 (normal) to 19 (the
// lowest); Windows maps it onto its priority classes. False when the
// process cannot be changed.
bool platform_set_process_priority(int pid, int nice);

// n bytes from the system's random source (POSIX: /dev/random; Windows:
// RtlGenRandom); false when it cannot give them all.
bool platform_random_bytes(unsigned char* buf, size_t n);

// User and system CPU time of this process, in seconds (0 when unknown).
double platform_self_cpu_seconds();

// True when pid names no process any more. Windows opens the process once,
// at the first question, and follows that handle, so that an id reused by
// another process after the first one ended does not look alive. A process
// that exists but may not be looked at is not gone.
bool platform_process_gone(int pid);

// The user's home directory: HOME on POSIX, USERPROFILE on Windows. False
// when it is not set.
bool platform_user_home(std::string& home);

// The running machine's architecture, for example "x86_64".
void platform_machine_description(char* buf, size_t len);
// Word size of this executable: "32-bit" or "64-bit".
const char* platform_executable_bits();
// The -arch name the address resolver expects for this executable.
const char* platform_resolver_arch();

typedef int (*PLATFORM_BACKTRACE_FN)(void** frames, int size);
typedef char** (*PLATFORM_BACKTRACE_SYMBOLS_FN)(void* const* frames, int size);
// Looks the C library's backtrace functions up at run time; false if the
// library lacks them.
bool platform_backtrace_functions(PLATFORM_BACKTRACE_FN& bt, PLATFORM_BACKTRACE_SYMBOLS_FN& syms);

// Register state of the thread a signal interrupted (the third argument of
// an SA_SIGINFO handler), or of nothing when context is null.
void platform_print_registers(FILE* out, const void* context);
// The executable and the libraries loaded into this process.
void platform_print_images(FILE* out);

// The file that describes the system's version (absent on Linux).
const char* platform_system_version_file();

// A locale of this system whose character set is UTF-8, for the tools the
// program runs: "C.UTF-8" (or its spelling here) where the system has it,
// else an English one, else the first other UTF-8 locale installed. Found
// once; empty when the system has none.
const std::string& platform_utf8_locale();
// Whether the locale name exists here and its character set is UTF-8.
bool platform_locale_is_utf8(const char* name);


// ---- the client runtime (api/): its alarm, the worker's hold, end requests ----
// The runtime's timer thread works beside the application's thread that
// initialised it (the worker), and must be able to hold the worker for a
// suspension and end the process for a quit wherever the worker is.

// Every `period` seconds of real time, handler runs once for the worker,
// whatever the worker is doing; one run at a time, the next alarm not
// before the run ends. The calling thread is the worker. POSIX: SIGALRM
// from an interval timer, taken on the worker (calls it interrupts are
// restarted); threads started by platform_start_thread_without_alarm never
// take it. Windows, where no code can be made to run on another thread: a
// thread of its own runs handler, and platform_hold_worker holds the worker
// from there. 0, or -1 with the failed call reported on stderr.
int platform_start_worker_alarm(double period, void (*handler)());

// A thread of fn(arg) with stack_size bytes of stack (at least the
// system's minimum) that never takes the worker's alarm. 0 or the error
// number of the thread's creation.
int platform_start_thread_without_alarm(pthread_t* thread, size_t stack_size, void* (*fn)(void*), void* arg);
// Keeps the worker's alarm off the calling thread (POSIX: blocks SIGALRM;
// nothing on Windows, where the alarm runs on no thread of the program's).
void platform_block_worker_alarm();

// From the alarm's handler: holds the worker while held() stays true,
// looking again after each sleep(1). POSIX: the handler runs on the worker,
// so it simply waits. Windows: the worker is suspended (SuspendThread) for
// the wait and resumed before this returns, so that whatever the handler
// does next (an exit) finds it running and any lock it holds released in
// time.
void platform_hold_worker(bool (*held)(), void (*sleep)(double));

// The requests to end this process that the system sends, each to
// handler(sig) with the signal number that names it. POSIX: SIGTERM, SIGINT
// and SIGHUP (calls they interrupt are restarted); one ignored when the
// process started (nohup) stays ignored. Windows: the console's events,
// Ctrl-C and Ctrl-Break as SIGINT, the console closed, a logoff and a
// shutdown as SIGTERM; Ctrl-C stays ignored where the process started
// with it disabled (a new process group). For the last three Windows ends
// the process once the handler returns, so that one waits there, in the
// system's grace time, for the process to end its own way.
void platform_on_end_requests(void (*handler)(int));

// A process that was just sent its kill (kill_all): a stopped one acts on
// it only once continued (POSIX: SIGCONT). Nothing on Windows, where a
// process is ended whatever its state.
void platform_continue_killed(int pid);

// Begins following pid for platform_process_gone now rather than at its
// first question: Windows opens the process's handle here, so that an id
// reused by a stranger after the process ended cannot pass for it. Nothing
// on POSIX, which asks by id.
void platform_watch_process(int pid);


// The forking mode (korva_init_parallel): the work goes on in a child while
// this process supervises it. POSIX: fork(), the child going on from the
// call. Windows, which cannot fork: the program is started again, with the
// same command line and a mark in its environment that makes this call in
// it return as the child's; such a program initialises the runtime before
// anything that must happen once. 1 in the supervisor (*child set), 0 in
// the child, -1 when no child could be made (errno set).
int platform_fork_job(long long* child);
// What the supervisor does to its child; nothing to an id that names no
// single child (0, negative ones).
enum PLATFORM_JOB_ACTION { PLATFORM_JOB_STOP, PLATFORM_JOB_CONTINUE, PLATFORM_JOB_KILL };
void platform_signal_job(long long child, PLATFORM_JOB_ACTION action);
// Without waiting: 1 once the child has ended and been collected, *code its
// exit status, or -1 when it was ended by a signal (Windows: by an
// exception, an exit code of 0xC0000000 or more); 0 while it runs; -1 when
// it can no longer be asked about (collected elsewhere).
int platform_job_ended(long long child, int* code);
// Waits for the child to end and collects it.
void platform_wait_job(long long child);

// ---- the wrapper's ------------------------------------------------------------
// What the job driver and the VM controller need of the system: the
// environment the management tool is started with, the local time, a path's
// real form, the names of the signals that end a job, and the files of the
// slot and of the hypervisor read or written without following a link that
// another party planted. All strings are UTF-8 on every system.

// This process's environment, "NAME=value" each (Windows: the wide block,
// so that a value outside the ANSI code page, a volunteer's name in a path,
// reaches the tool unchanged).
std::vector<std::string> platform_environment();
// A variable of this process's environment; false when it is unset.
bool platform_getenv(const char* name, std::string& value);
// Sets a variable for this process (getenv sees it) and every program it
// starts afterwards; false when the system refuses.
bool platform_setenv(const char* name, const std::string& value);

// The local time of t; false when it cannot be told.
bool platform_local_time(time_t t, struct tm& out);

// The absolute form of an existing path with every link resolved (realpath;
// Windows: the final path of the opened file, without its "\\?\"); empty
// when it does not exist.
std::string platform_real_path(const std::string& path);

// True when path does not depend on the current directory: "/..." on
// POSIX; "C:\...", "C:/...", "\\server\share", "\..." or "/..." on Windows.
bool platform_path_is_absolute(const std::string& path);

// The system's null device ("/dev/null", Windows "NUL").
const char* platform_null_device();

// Enters dir (chdir); false with errno when it cannot.
bool platform_chdir(const std::string& dir);
// The current directory held open, to come back to even when it was
// renamed meanwhile (POSIX: a descriptor for fchdir; Windows: a handle on
// the directory, whose path then is entered again); -1 when it cannot be
// opened. platform_return_to_held_dir enters it again and closes the hold
// (false when it cannot be entered).
int platform_hold_current_dir();
bool platform_return_to_held_dir(int held);

// The name of a signal that asks the program to end: "SIGTERM", "SIGINT"
// or (POSIX) "SIGHUP"; "a signal" for any other. On Windows the console's
// events arrive as SIGINT and SIGTERM (platform_on_end_requests).
const char* platform_signal_name(int sig);

// A file as the system knows it, without following a final link.
struct PLATFORM_FILE_INFO {
    bool regular = false;        // a plain file: no directory, link, device or pipe
    bool directory = false;      // a directory (not a link to one, unless followed)
    unsigned long long dev = 0;  // the file's identity: device and inode (Windows:
    unsigned long long ino = 0;  // the volume's serial number and the file index)
    long long size = 0;
    long long mtime_ns = 0;      // last modification, since 1970
    long long ctime_ns = 0;      // last change of content or status
};

enum PLATFORM_OPEN_MODE {
    PLATFORM_OPEN_READ,        // reading
    PLATFORM_OPEN_APPEND,      // writing at the end of an existing file
    PLATFORM_OPEN_CREATE_NEW,  // writing a file created here (fails if the name exists)
};
// Opens path as a descriptor of the C library (read, write, close) without
// following a final link (-1 with errno ELOOP) and without blocking on a
// FIFO or a device (POSIX: O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC; Windows: by
// handle with FILE_FLAG_OPEN_REPARSE_POINT, a device name or a pipe refused
// with EINVAL, the handle not inherited). mode: the new file's permissions.
// -1 with errno set on failure.
int platform_open_nofollow(const char* path, PLATFORM_OPEN_MODE how, int mode = 0644);
// What the descriptor names (fstat); false on failure.
bool platform_fd_info(int fd, PLATFORM_FILE_INFO& info);
// What stands under path, a link itself and not what it points to
// (lstat); false when nothing does.
bool platform_path_info(const char* path, PLATFORM_FILE_INFO& info);
// What path names, through a final link (stat); false when nothing does.
bool platform_file_info(const char* path, PLATFORM_FILE_INFO& info);
// The directory that holds a path's last component, reached through the
// path's directories without following a link on the way, and held so that
// none of them can be swapped for a link while its entries are used (a
// guest writes into the directories shared with it). POSIX: a descriptor
// walked with openat(O_NOFOLLOW), entries reached with the *at calls;
// Windows: a handle on every directory on the way, none a reparse point,
// opened without FILE_SHARE_DELETE so that none can be renamed or removed
// while held. '/' separates components (on Windows the backslash too).
class PLATFORM_HELD_DIR {
public:
    PLATFORM_HELD_DIR() = default;
    ~PLATFORM_HELD_DIR();
    PLATFORM_HELD_DIR(const PLATFORM_HELD_DIR&) = delete;
    PLATFORM_HELD_DIR& operator=(const PLATFORM_HELD_DIR&) = delete;
    // Holds the directory of path's last component (the current one when
    // path has a single component), which goes to last. False when path is
    // empty or a directory on the way is missing, no directory, or a link.
    bool open_parent(const std::string& path, std::string& last);
    // The entry name in it, a link itself (fstatat AT_SYMLINK_NOFOLLOW).
    bool entry_info(const std::string& name, PLATFORM_FILE_INFO& info) const;
    // The entry opened for reading without following a link or blocking
    // (platform_open_nofollow's rules); -1 with errno.
    int open_entry(const std::string& name) const;
    // Removes the entry (a link itself; not a directory): 0, or -1 with errno.
    int remove_entry(const std::string& name) const;
    // A descriptor of the held directory, for the file layer's *_at calls
    // (korva_copy_at); owned by this object.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;               // Windows: the held directory's path
    std::vector<void*> handles_;     // Windows: every directory on the way
};

// Creates the file name in the directory dirfd (a PLATFORM_HELD_DIR's fd)
// for writing, exclusively and never through a link (openat with O_CREAT |
// O_EXCL | O_NOFOLLOW; Windows: NtCreateFile relative to the directory's
// handle, FILE_CREATE and FILE_OPEN_REPARSE_POINT), so that nothing another
// party put in the directory is written through. name is one component.
// The new descriptor, or -1 with errno (EEXIST when the name is taken).
int platform_create_at(int dirfd, const char* name, int mode);
// Renames from to to in one step, replacing a file there, as POSIX's
// rename() does (Windows: MoveFileExW with MOVEFILE_REPLACE_EXISTING; a
// link at to is replaced, not followed); no copy in its place. 0, or -1
// with errno.
int platform_replace(const char* from, const char* to);
// Reads at most n bytes at offset without moving the descriptor's position
// (pread); the bytes read, 0 at the end, -1 with errno on failure.
long long platform_pread(int fd, void* buf, size_t n, long long offset);

// Whether '\' separates the directories of a path here (Windows), rather
// than being an ordinary character of a name (POSIX).
inline bool platform_backslash_separates() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

// ---- files: the system side of lib/filesys.cpp ------------------------------
// Paths are UTF-8 on every system; Windows takes them of any length (the
// "\\?\" form). filesys.h says what each caller sees; these are the calls
// it is built on, one per system.

// What stands under a name: looked at through a final link (follow_links)
// or at the link itself. *size (when given) is the entry's length in bytes.
// A link is a symbolic link on POSIX, any reparse point on Windows.
enum PLATFORM_ENTRY { PLATFORM_NO_ENTRY, PLATFORM_ENTRY_FILE, PLATFORM_ENTRY_DIR, PLATFORM_ENTRY_LINK,
                      PLATFORM_ENTRY_OTHER };
PLATFORM_ENTRY platform_entry(const char* path, bool follow_links, long long* size = nullptr);

// fopen by a UTF-8 path; the stream is not inherited by programs this
// process starts (close-on-exec). Null with errno set.
FILE* platform_fopen(const char* path, const char* mode);

// The bodies of open_regular_file, open_own_file and write_file_atomically
// (filesys.h): the descriptors are the C library's on every system.
int platform_open_regular_file(const char* path, struct stat& st, bool follow_links);
int platform_open_own_file(const char* path, int flags, unsigned mode);
int platform_write_file_atomically(const char* path, const std::string& text);

// unlink() and rmdir(): 0, or -1 with errno (ENOENT when nothing is there).
int platform_unlink(const char* path);
int platform_rmdir(const char* path);
// Renames or moves a file over new_path (replacing a file there, never
// moving into a directory), also across file systems. 0 or ERR_RENAME.
int platform_rename(const char* old_path, const char* new_path);
// A directory created with mode 0771 exactly (POSIX). 0 or -1 with errno.
int platform_mkdir(const char* path);
// Cuts or extends the file to size bytes. 0 or -1.
int platform_truncate(const char* path, long long size);
// Sets the group of path (owner unchanged). 0 or -1; Windows has no such
// groups, and only asks that path exists.
int platform_chown_group(const char* path, unsigned gid);
// Gives the open file fd the owner, group and permission bits of st where
// the system has them (an owner only as the super-user may).
void platform_copy_owner_and_mode(int fd, const struct stat& st);
// Flushes an open descriptor's data to the disk. 0 or -1.
int platform_fsync(int fd);

// A directory being listed: names other than "." and "..", in the
// system's order.
struct PLATFORM_DIR;
PLATFORM_DIR* platform_dir_open(const char* dir);  // null when it cannot be listed
bool platform_dir_next(PLATFORM_DIR* d, std::string& name);  // false at the end
void platform_dir_close(PLATFORM_DIR* d);

// The current directory however long; empty when it cannot be told.
std::string platform_getcwd();
// Size of, and space available to this user on, the volume holding path.
bool platform_filesystem_space(const char* path, double& total, double& free_space);
// An exclusive lock on the whole of the open file fd, never waiting: true,
// or false when another process holds one.
bool platform_lock_fd(int fd);

// ---- programs: the system side of lib/util.cpp ------------------------------
// Starts the program file (a path, never searched for) with argv (null
// ended), in dir when given, and sets pid. 0, ERR_FORK (not started, the
// system's refusal) or ERR_EXEC (the program could not be run, where that
// is known at once: Windows).
int platform_start_program(const char* dir, const char* file, char* const argv[], int& pid);
// Without waiting: true once the program pid started above has ended
// (POSIX: collected then).
bool platform_program_ended(int pid);
// Ends pid at once (SIGKILL; TerminateProcess). 0 or -1.
int platform_kill_program(int pid);
// Waits for pid, a program started above, to end: its raw wait status
// (POSIX) or exit code (Windows); -1 when it cannot be waited for (not
// started here, or waited for already).
int platform_wait_program(int pid);
// False when no process has that id, or only one that has ended (a zombie
// on POSIX).
bool platform_process_exists(int pid);
// Where the system describes its processes as files ("/proc"); null where
// it does not (Windows, whose "/proc" would be a folder of the current drive).
const char* platform_proc_dir();

// ---- the trace's time stamp: the system side of lib/diagnostics.cpp -------
// A time (platform_local_time's) as asctime() writes it
// ("Sun Jan  3 18:47:31 2027\n"); empty when it cannot be told.
std::string platform_asctime(const struct tm& tm);

#endif
