// The Windows side of the platform layer, beside the POSIX one of
// platform.cpp: starting a program from an argument vector, waiting for it
// with a limit, its output through a pipe, the CPU time of a process tree,
// priorities, a file lock, UTF-16 paths with long-path support, the
// hypervisor's home and install directory, a file mapped as shared memory
// (platform_map_shared_file of platform.h) and a process watched by its
// handle. All strings here are UTF-8; they become UTF-16 only at the
// system's calls.
//
// The command-line quoting is plain text work and compiles on every system,
// so that its rules can be checked everywhere; the rest exists on Windows only.
#ifndef LARKSPINDLE_PLATFORM_WIN_H
#define LARKSPINDLE_PLATFORM_WIN_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"

// ---- command lines ---------------------------------------------------------
// A Windows program receives one command line and splits it itself (the C
// runtime before main, or CommandLineToArgvW). These build the line that both
// split back into exactly argv: the program name by its own rule (up to the
// next blank, quotes only grouping, no escapes), every other argument by the
// backslash-and-quote rules. An argument that cannot be carried (a NUL byte;
// a quote, NUL or line end in the program name; an empty program name) makes
// the whole line empty and *why says which: such a command is refused rather
// than sent with a different meaning.
std::string win_quote_argument(const std::string& arg);
std::string win_command_line(const std::vector<std::string>& argv, std::string* why = nullptr);

#ifdef _WIN32

// ---- text and paths ---------------------------------------------------------
// UTF-8 to UTF-16 and back. Invalid UTF-8 gives false (and an empty out).
bool win_wide(const std::string& utf8, std::wstring& out);
std::wstring win_wide(const std::string& utf8);
std::string win_utf8(const std::wstring& wide);

// A path as the system's wide calls take it without the 260-character
// limit: made absolute, '/' turned into '\', and prefixed "\\?\" (or
// "\\?\UNC\" for \\server\share paths). A path already so prefixed, or a
// device name such as "NUL", is left as it is. Empty when path is not
// valid UTF-8.
std::wstring win_long_path(const std::string& path);

// Files by UTF-8 path, any length: fopen's modes, mkdir, removal, rename
// (replacing the target), existence and size.
FILE* win_fopen(const std::string& path, const char* mode);
bool win_mkdir(const std::string& path);
bool win_remove(const std::string& path);
bool win_rename(const std::string& from, const std::string& to);
bool win_file_exists(const std::string& path);
long long win_file_size(const std::string& path);  // -1 when absent

// ---- files another party can plant or swap -------------------------------------
// The Windows side of the slot's file rules (lib/filesys.h): a name in a
// directory others can write into may hold a symbolic link, a junction or
// another reparse point, a directory, or a device name such as "NUL". These
// open by handle with FILE_FLAG_OPEN_REPARSE_POINT, so that a reparse point
// is opened itself and never followed, and let through only a disk file
// that is neither a directory nor a reparse point, checked on the open
// handle. No open here blocks: a named pipe or a device is refused by its
// type before anything is read or written.

// Reads the whole file path into out, never more than its size at the open
// and never more than limit bytes; follow_links lets a final link be
// followed (to a disk file still). 0 with out set; otherwise out is empty
// and ERR_NOT_FOUND, ERR_NOT_REGULAR_FILE, ERR_FILE_TOO_LARGE or ERR_FOPEN
// (the system's error code in *error when given), as read_file_bounded.
int win_read_file_bounded(const std::string& path, std::string& out, size_t limit, bool follow_links,
                          unsigned long* error = nullptr);

// Opens one of the program's own files for writing: mode "a" (appended,
// created) or "w" (truncated, created). A reparse point standing under the
// name (a link, dangling or not) is removed and a file of the program's own
// created in its place; a directory there fails the open (EISDIR). Null
// with errno set on failure.
FILE* win_fopen_own_file(const std::string& path, const char* mode);

// Replaces path's content with text so that a crash or a full disk leaves
// the old or the new content, never a part: written to path + ".new"
// (whatever stood under that name removed first, then created exclusively,
// never through a link), flushed to the disk, then moved over path with
// MOVEFILE_WRITE_THROUGH (a link at path is replaced, not followed). 0, or
// ERR_FOPEN / ERR_FWRITE / ERR_FSYNC / ERR_RENAME with the temporary file
// removed.
int win_write_file_atomically(const std::string& path, const std::string& text);

// ---- directories and file systems -----------------------------------------------
// The names in dir (UTF-8, without "." and ".."), in the system's order,
// whatever the path's length. False when dir cannot be listed.
bool win_list_dir(const std::string& dir, std::vector<std::string>& names);
// The current directory in UTF-8, however long; empty when it cannot be told.
std::string win_getcwd();
// Size of, and space available to this user on, the volume holding path,
// in bytes (GetDiskFreeSpaceExW: quotas are counted). False on failure.
bool win_filesystem_space(const std::string& path, double& total, double& free_space);

// ---- environment -------------------------------------------------------------
// A variable of the process's environment in UTF-8; false when unset.
bool win_getenv(const char* name, std::string& value);

// The hypervisor's per-user directory: VBOX_USER_HOME when set, else
// %USERPROFILE%\.VirtualBox. Empty when neither is known.
std::string win_virtualbox_home();

// Where VBoxManage.exe is found, in this order: the directory named by
// VBOX_MSI_INSTALL_PATH, then by VBOX_INSTALL_PATH, then the installer's
// registry value (HKLM\SOFTWARE\Oracle\VirtualBox, InstallDir), then the
// directories on PATH (never the current directory). The full path of the
// first that holds the program, and which source gave it ("VBOX_MSI_INSTALL_PATH",
// "VBOX_INSTALL_PATH", "registry", "PATH"); empty when none does.
std::string win_find_vboxmanage(std::string* source = nullptr);
// The registry's install directory alone (empty when not installed).
std::string win_registry_vbox_install_dir();

// ---- running a program -------------------------------------------------------
struct WIN_RUN_END {
    bool spawn_failed = false;     // not started; spawn_error says why
    unsigned long spawn_error = 0; // GetLastError() of the failed start
    bool timed_out = false;        // stopped at its time limit
    bool interrupted = false;      // stopped because interrupt() said so
    bool exited = false;           // exit_code is known
    unsigned long exit_code = 0;
};

struct WIN_RUN_OPTIONS {
    // Seconds the program may run (0: no limit); then it and every process
    // it started are ended.
    double timeout = 0;
    // Asked between waits (at least every slice); true ends the program.
    std::function<bool()> interrupt;
    // The environment, "NAME=value" each; the process's own when null.
    const std::vector<std::string>* environment = nullptr;
    // Longest wait before the limit and interrupt() are looked at again.
    double slice = 0.05;
};

// Starts argv (argv[0] a path, or a name looked up as CreateProcessW does
// not: see win_search_program; "VBoxManage" by win_find_vboxmanage's
// order) with standard input from NUL and standard
// output and error together into one pipe, each piece read handed to sink,
// until the program ends, its limit passes or it is interrupted. Only the
// pipe and NUL are inherited. The program and everything it starts run in
// one job object, so that a stop takes them all. 0 when it ran (its
// ending in end, whatever its exit code); ERR_EXEC when it could not be
// started or the command line could not be built (end.spawn_failed).
int win_run(const std::vector<std::string>& argv, const WIN_RUN_OPTIONS& options,
            const std::function<void(const char*, size_t)>& sink, WIN_RUN_END& end);

// argv[0] as a program to start: a name with a directory is taken as it is
// (".exe" added when it has no extension and the file without one does not
// exist); a bare name is looked for in the directories on PATH only, with
// ".exe" added when it has no extension. Empty when not found.
std::string win_search_program(const std::string& name);

// ---- processes -----------------------------------------------------------------
// The CPU time (user + kernel) of pid and every descendant alive now, in
// seconds; children are matched to parents by id and started no earlier
// than them, so that a reused id does not bring in a stranger. -1 when pid
// does not exist.
double win_process_tree_cpu_seconds(int pid);

// platform_set_process_priority (platform.h) maps nice values so: 0 normal,
// 1 to 18 below normal, 19 and above idle (as the client's own "lowest" is).
// The priority class of pid (NORMAL_PRIORITY_CLASS, ...), 0 when unknown.
unsigned long win_process_priority_class(int pid);

// A process followed by its handle, opened once: its id may be reused by
// another once it has ended, the handle cannot.
class WIN_PROCESS_WATCH {
public:
    WIN_PROCESS_WATCH() = default;
    ~WIN_PROCESS_WATCH();
    WIN_PROCESS_WATCH(const WIN_PROCESS_WATCH&) = delete;
    WIN_PROCESS_WATCH& operator=(const WIN_PROCESS_WATCH&) = delete;
    // False when pid names no process that can be waited for.
    bool open(int pid);
    // True while the watched process runs (false when none is watched).
    bool alive() const;
    // Waits up to seconds for it to end; true when it has.
    bool wait(double seconds) const;

private:
    void* handle_ = nullptr;
};

// ---- the slot's lock ------------------------------------------------------------
// An exclusive lock on a whole file (LockFileEx), held until unlock, the
// object's end or the process's: a second holder gets ERR_FCNTL, as with
// the POSIX lock. The file is created when absent.
class WIN_FILE_LOCK {
public:
    WIN_FILE_LOCK() = default;
    ~WIN_FILE_LOCK();
    WIN_FILE_LOCK(const WIN_FILE_LOCK&) = delete;
    WIN_FILE_LOCK& operator=(const WIN_FILE_LOCK&) = delete;
    // 0, ERR_FOPEN (cannot open the file) or ERR_FCNTL (held elsewhere).
    int lock(const std::string& path);
    // Releases, closes and deletes the file; always 0.
    int unlock(const std::string& path);
    bool locked() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};

// ---- shared memory -----------------------------------------------------------------
// The client's channel file is mapped by platform_map_shared_file and
// platform_unmap_shared_file (platform.h) on every system; on Windows with a
// file mapping, so that both sides see one memory as on POSIX.


// ---- the client runtime ------------------------------------------------------------
// The console event (CTRL_C_EVENT, ...) as the signal number
// platform_on_end_requests hands on: SIGINT for Ctrl-C and Ctrl-Break,
// SIGTERM for the console closed, a logoff and a shutdown; 0 for others.
int win_console_event_signal(unsigned long type);

#endif  // _WIN32

#endif
