// The simulator's system layer on Windows (see ../sim_os.h). A VM runs as
// two processes of this program started with CreateProcessW, as fork makes
// them on POSIX: its monitor ("__vmmonitor"), detached and outside the
// starter's job, which starts the VM process ("__vmprocess") and watches it
// by its handle. The one answer of the starting VM goes back through an
// anonymous pipe whose writing end is the only handle either inherits.
// Power-off and save requests are named events the VM process waits on;
// pausing suspends its threads.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include "../sim.h"

namespace vboxsim {

namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return L"";
  // A first call without a buffer returns the number of UTF-16 units needed. The length is passed
  // explicitly, so no terminating null is counted in and w ends up exactly n long.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), nullptr, 0);
  if (n <= 0) return L"";
  std::wstring w((size_t)n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), (int)s.size(), &w[0], n);
  return w;
}

// The reverse of wide(), with the same two calls: one for the size, one for the bytes. Text that
// cannot be converted comes back empty.
std::string utf8(const wchar_t* w, size_t len) {
  if (len == 0) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, (int)len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string s((size_t)n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, (int)len, &s[0], n, nullptr, nullptr);
  return s;
}
std::string utf8(const std::wstring& w) { return utf8(w.data(), w.size()); }

// A path as the wide calls take it: long ones (past the old limit of 260)
// made absolute and given the "\\?\" prefix, which lifts the limit.
std::wstring wpath(const std::string& path) {
  std::wstring w = wide(path);
  // A path that already carries the prefix is returned as it is, since a second one would make it
  // invalid. The length tested is that of the path as given, before it is made absolute.
  if (w.size() < 240 || w.compare(0, 4, L"\\\\?\\") == 0) return w;
  // Asked without a buffer, the call returns the size including the terminating null; with one
  // that is large enough, it returns the length without it. The resize below therefore cuts the
  // null off.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, &full[0], nullptr);
  full.resize(n);
  // A network path needs the UNC form: \\srv\vm\a becomes \\?\UNC\srv\vm\a, its two leading
  // backslashes dropped by substr(2). C:\a simply becomes \\?\C:\a.
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Every file is opened sharing read, write and delete, so that a reader
// never stops a VM's file being replaced or removed (as on POSIX).
HANDLE open_handle(const std::string& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  // Failure is INVALID_HANDLE_VALUE, not null, and callers must test for that. The null security
  // attributes keep the handle from being inherited by processes started later.
  return CreateFileW(wpath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     disposition, flags, nullptr);
}

using NtProcessCall = LONG(NTAPI*)(HANDLE);
NtProcessCall ntdll_call(const char* name) {
  // ntdll is loaded in every Windows process, so no library has to be loaded or freed. The result
  // is null if the function is not found, and callers test it before calling.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll ? reinterpret_cast<NtProcessCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}

std::wstring request_event_name(int pid, VmSignal s) {
  // The sender and the VM process build the same name from the pid: 1234 and Save give
  // Local\vboxsim-vm-1234-save. "Local\" places it in the logon session's namespace, so both must
  // run in the same session.
  return wide(fmt("Local\\vboxsim-vm-%d-%s", pid, s == VmSignal::Save ? "save" : "poweroff"));
}

// Null until vm_listen_for_requests has created the events, which vm_requested reads as nothing
// requested. The order here must match the indexes used in both.
HANDLE g_requests[2] = {nullptr, nullptr};  // power-off, save

// Starts this program again with args, handing on only `inherit`, with no
// standard streams and no console; detached: in a process group of its own
// and, where the job allows it, out of the caller's job.
bool start_self(const std::vector<std::string>& args, HANDLE inherit, bool detached, PROCESS_INFORMATION& pi) {
  wchar_t self[32768];
  DWORD n = GetModuleFileNameW(nullptr, self, sizeof self / sizeof self[0]);
  // A path too long for the buffer is cut off and returns the buffer's full size, so that case is
  // refused as well as an outright failure.
  if (n == 0 || n >= sizeof self / sizeof self[0]) return false;
  std::wstring line = L"\"" + std::wstring(self, n) + L"\"";
  for (const std::string& a : args) {
    // Only plain words pass (a UUID, a number): no quoting needed.
    if (a.empty() || a.find_first_of(" \t\"\\") != std::string::npos) return false;
    line += L" " + wide(a);
  }
  SIZE_T size = 0;
  // This call is expected to fail: it just reports in `size` how large the list's buffer must be.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return false;
  // CreateProcessW is told to inherit handles, and this list narrows that down to the one named,
  // which must itself be inheritable. The list stores the address of `inherit`, not its value, so
  // the variable must live until the process is created.
  bool ok = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherit, sizeof inherit,
                                      nullptr, nullptr) != 0;
  STARTUPINFOEXW si;
  ZeroMemory(&si, sizeof si);
  // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires; otherwise the
  // attribute list would not be read.
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs;
  DWORD flags = DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT;
  if (detached) flags |= CREATE_NEW_PROCESS_GROUP;
  ZeroMemory(&pi, sizeof pi);
  if (ok) {
    // CreateProcessW may write to the command line, hence the pointer into a modifiable string.
    // When `detached` is false, ok becomes false here and the plain call below does the work.
    ok = detached && CreateProcessW(self, &line[0], nullptr, nullptr, TRUE, flags | CREATE_BREAKAWAY_FROM_JOB,
                                    nullptr, nullptr, &si.StartupInfo, &pi);
    // A job that lets nothing break away: the VM stays in it.
    if (!ok) ok = CreateProcessW(self, &line[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi);
  }
  DeleteProcThreadAttributeList(attrs);
  return ok;
}

HANDLE handle_argument(const std::string& text) {
  long long v = 0;
  // An inherited handle has the same value in the child as in its parent, so it can travel as a
  // decimal argument. Zero, a negative number or other text gives null.
  if (!parse_int(text, v) || v <= 0) return nullptr;
  return reinterpret_cast<HANDLE>((intptr_t)v);
}

// The helper processes a VM runs as: never returns when args name one.
void run_helper(const std::vector<std::string>& args) {
  // Exactly three words are expected: the role, the UUID and the handle's number. Any other
  // command line returns to the ordinary program.
  if (args.size() != 3 || (args[0] != "__vmmonitor" && args[0] != "__vmprocess")) return;
  HANDLE answer = handle_argument(args[2]);
  if (!answer) ExitProcess(2);
  init_paths();
  {
    // The inner braces end the lock's life right after load_faults, so it is not held for as long
    // as the VM runs. The loading is needed because a new process, unlike a forked one, starts
    // without its parent's memory.
    FileLock lk(paths().lock, false);
    load_faults("", "", true);
  }
  const std::string& uuid = args[1];
  // vm_process_main must not return, or the VM process would go on into the monitor's code below.
  if (args[0] == "__vmprocess") vm_process_main(uuid, reinterpret_cast<Channel>(answer));
  std::string marker = make_monitor_marker(uuid);
  PROCESS_INFORMATION pi;
  // The monitor is detached already, so the VM process is started plainly. args[2] passes on
  // unchanged because the handle keeps its number at this second inheritance too.
  bool started = start_self({"__vmprocess", uuid, args[2]}, answer, false, pi);
  // The monitor's copy has to go: while it stayed open, spawn_vm would not see the pipe end after
  // the VM process had answered or died.
  CloseHandle(answer);
  if (!started) {
    remove_file(marker);
    ExitProcess(1);
  }
  CloseHandle(pi.hThread);
  VmChild child;
  child.pid = (int)pi.dwProcessId;
  // The process handle stays open because child_ended, child_kill and child_collect work through
  // it. While it is open, Windows does not give the pid to another process.
  child.handle = reinterpret_cast<intptr_t>(pi.hProcess);
  vm_monitor_main(uuid, child, marker);
}

}  // namespace

// ---------------------------------------------------------------- start-up

std::vector<std::string> os_start(int, char**) {
  // Bytes as written: no CR added before LF.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  std::vector<std::string> args;
  int n = 0;
  // The command line is fetched as UTF-16, since main's argv is in the ANSI code page and can lose
  // characters. Index 0 is the program's name and is skipped.
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; wargv && i < n; i++) args.push_back(utf8(wargv[i], wcslen(wargv[i])));
  if (wargv) LocalFree(wargv);
  // A process started as monitor or VM process stays in this call until it exits. The caller of
  // os_start thus sees just the ordinary command lines.
  run_helper(args);
  return args;
}

bool write_stream(int stream, const char* data, size_t size) {
  // Stream 2 is standard error and any other number standard output. The handle can be null here,
  // as in the helper processes, which are started without standard streams.
  HANDLE h = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  size_t done = 0;
  while (done < size) {
    // Pieces of at most 1 MiB keep the count within a DWORD whatever `size` is: 2.5 MiB go out as
    // 1, 1 and 0.5 MiB.
    DWORD chunk = size - done > (1u << 20) ? (1u << 20) : (DWORD)(size - done), w = 0;
    if (!WriteFile(h, data + done, chunk, &w, nullptr) || w == 0) return false;
    done += w;
  }
  return true;
}

std::string env_var(const char* name) {
  std::wstring wname = wide(name);
  for (DWORD size = 256;;) {
    std::wstring v(size, L'\0');
    DWORD n = GetEnvironmentVariableW(wname.c_str(), &v[0], size);
    if (n == 0) return "";
    // On success n is the length without the terminating null, so it is below `size`. Otherwise it
    // is the size needed: a value of 300 characters first returns 301, `size` becomes 302, and the
    // second call returns 300.
    if (n < size) return utf8(v.data(), n);
    size = n + 1;  // grown in between: asked again
  }
}
std::string home_dir() { return env_var("USERPROFILE"); }
// This layer converts between UTF-8 and UTF-16 itself, so the user's locale has no say in it.
bool locale_reads_utf8() { return true; }

// ---------------------------------------------------------------- time

static double filetime_seconds(const FILETIME& ft) {
  ULARGE_INTEGER u;
  u.LowPart = ft.dwLowDateTime;
  u.HighPart = ft.dwHighDateTime;
  // A FILETIME counts units of 100 ns in two 32-bit halves, and 1e7 of them make a second.
  return (double)u.QuadPart / 1e7;
}
double wall_clock() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return filetime_seconds(ft) - 11644473600.0;  // from 1601 to 1970
}
double mono_clock() {
  // The counter's frequency is fixed while the system runs, so it is asked for once, at the first
  // call.
  static LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return (double)c.QuadPart / (double)freq.QuadPart;
}
double cpu_clock() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  // These two are durations in FILETIME form, not dates, so the shift from 1601 that wall_clock
  // makes does not apply.
  return filetime_seconds(kernel) + filetime_seconds(user);
}
void pause_for(double s) {
  if (s <= 0) return;
  // Rounded to the nearest millisecond: 0.0126 s sleeps 13 ms, and anything under half a
  // millisecond becomes Sleep(0), which merely yields.
  Sleep((DWORD)(s * 1000 + 0.5));
}
struct tm utc_time(time_t t) {
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  // Microsoft's gmtime_s takes the result first and the time second, the reverse of POSIX's
  // gmtime_r.
  gmtime_s(&tm, &t);
  return tm;
}

// ---------------------------------------------------------------- files

bool file_info(const std::string& path, FileInfo& info) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory could not be opened. Asking for the attributes
  // alone needs no right to read the contents.
  HANDLE h = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION bi;
  bool ok = GetFileInformationByHandle(h, &bi) != 0;
  CloseHandle(h);
  if (!ok) return false;
  info.directory = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.size = (long long)(((unsigned long long)bi.nFileSizeHigh << 32) | bi.nFileSizeLow);
  DWORD high = 0;
  DWORD low = GetCompressedFileSizeW(wpath(path).c_str(), &high);
  // 0xFFFFFFFF can also be the genuine low half of a large size, so the error code decides. If the
  // call did fail, the plain size stands in for the allocated one.
  info.allocated = low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR
                       ? info.size
                       : (long long)(((unsigned long long)high << 32) | low);
  // The volume's serial number and the file's index on it do what device and inode do on POSIX:
  // equal strings mean the same file.
  info.identity = fmt("%lu:%llu", (unsigned long)bi.dwVolumeSerialNumber,
                      ((unsigned long long)bi.nFileIndexHigh << 32) | bi.nFileIndexLow);
  ULARGE_INTEGER m;
  m.LowPart = bi.ftLastWriteTime.dwLowDateTime;
  m.HighPart = bi.ftLastWriteTime.dwHighDateTime;
  // The constant is 1601 to 1970 in units of 100 ns, the 11644473600 s of wall_clock times 1e7.
  // Multiplying by 100 then gives nanoseconds since 1970, as on POSIX.
  info.mtime_ns = (long long)(m.QuadPart - 116444736000000000ULL) * 100;
  return true;
}

bool is_symlink(const std::string& path) {
  DWORD a = GetFileAttributesW(wpath(path).c_str());
  // The attribute marks any reparse point, so a directory junction counts as well as a symbolic
  // link.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

FILE* open_file(const std::string& path, const char* mode) {
  // The mode is translated twice, into access rights for the system and into flags for the C
  // runtime, and the two must agree. "r+" gives read and write access, OPEN_EXISTING and _O_RDWR.
  // Opening through open_handle is what brings in the sharing of deletion.
  bool plus = strchr(mode, '+') != nullptr;
  DWORD access = 0, disposition = 0;
  int flags = _O_BINARY;
  switch (mode[0]) {
    case 'r':
      access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      flags |= plus ? _O_RDWR : _O_RDONLY;
      break;
    case 'w':
      access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      disposition = CREATE_ALWAYS;
      flags |= plus ? _O_RDWR : _O_WRONLY;
      break;
    case 'a':
      // Appends only: every write goes to the end, whoever else appends.
      access = FILE_APPEND_DATA | (plus ? GENERIC_READ : 0);
      disposition = OPEN_ALWAYS;
      flags |= _O_APPEND | (plus ? _O_RDWR : _O_WRONLY);
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  HANDLE h = open_handle(path, access, disposition);
  if (h == INVALID_HANDLE_VALUE) {
    // Callers may look at errno as after fopen: a missing file or directory gives ENOENT, every
    // other failure EACCES.
    errno = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return nullptr;
  }
  // From here on the descriptor owns the handle, and after _fdopen the FILE owns the descriptor.
  // That is why each failure below releases only the outermost owner: CloseHandle here, _close
  // after it.
  int fd = _open_osfhandle((intptr_t)h, flags);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  FILE* f = _fdopen(fd, mode);
  if (!f) _close(fd);
  return f;
}

bool append_file(const std::string& path, const std::string& data) {
  HANDLE h = open_handle(path, FILE_APPEND_DATA, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD w = 0;
  // Empty data still creates the file, through OPEN_ALWAYS, and succeeds without a write. A short
  // write counts as failure.
  bool ok = data.empty() || (WriteFile(h, data.data(), (DWORD)data.size(), &w, nullptr) && w == data.size());
  CloseHandle(h);
  return ok;
}

bool remove_file(const std::string& path) { return DeleteFileW(wpath(path).c_str()) != 0; }
bool remove_dir(const std::string& path) { return RemoveDirectoryW(wpath(path).c_str()) != 0; }
bool make_dir(const std::string& path) { return CreateDirectoryW(wpath(path).c_str(), nullptr) != 0; }

bool rename_replacing(const std::string& from, const std::string& to) {
  std::wstring wf = wpath(from), wt = wpath(to);
  // A program holding the target open without sharing its deletion (the
  // caller reading it) holds the rename up: tried again for up to 2 s.
  for (int i = 0; i < 200; i++) {
    if (MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DWORD e = GetLastError();
    // These three errors are what a file in use gives and may pass with time. Any other, such as a
    // missing source, would not, so it fails at once.
    if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION && e != ERROR_LOCK_VIOLATION) return false;
    Sleep(10);
  }
  return false;
}

bool truncate_file(const std::string& path, long long size) {
  HANDLE h = open_handle(path, GENERIC_WRITE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = size;
  // SetEndOfFile cuts or extends the file at the current position, so the pointer has to be moved
  // first.
  bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  return ok;
}

bool read_at(const std::string& path, long long offset, size_t size, std::string& out) {
  HANDLE h = open_handle(path, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  out.assign(size, '\0');
  OVERLAPPED ov;
  ZeroMemory(&ov, sizeof ov);
  // The offset travels in two 32-bit halves: 5 GiB is 0x140000000, so Offset is 0x40000000 and
  // OffsetHigh is 1. ReadFile starts there even on a handle opened for synchronous use, so no
  // separate seek is needed.
  ov.Offset = (DWORD)((unsigned long long)offset & 0xFFFFFFFFu);
  ov.OffsetHigh = (DWORD)((unsigned long long)offset >> 32);
  DWORD got = 0;
  // Reading at or past the end fails with ERROR_HANDLE_EOF when an OVERLAPPED is given. It is
  // taken as success with no bytes, as pread reports it on POSIX.
  bool ok = ReadFile(h, &out[0], (DWORD)size, &got, &ov) || GetLastError() == ERROR_HANDLE_EOF;
  CloseHandle(h);
  out.resize(ok ? got : 0);
  return ok;
}

bool write_at(const std::string& path, long long offset, const std::string& data) {
  // OPEN_EXISTING keeps both the file and its other bytes: a missing file is a failure, and just
  // the given range is overwritten.
  HANDLE h = open_handle(path, GENERIC_WRITE, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED ov;
  ZeroMemory(&ov, sizeof ov);
  ov.Offset = (DWORD)((unsigned long long)offset & 0xFFFFFFFFu);
  ov.OffsetHigh = (DWORD)((unsigned long long)offset >> 32);
  DWORD w = 0;
  bool ok = WriteFile(h, data.data(), (DWORD)data.size(), &w, &ov) && w == data.size();
  CloseHandle(h);
  return ok;
}

std::string current_dir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return "";
  std::wstring w(n, L'\0');
  n = GetCurrentDirectoryW(n, &w[0]);
  w.resize(n);
  // Removes the long-path prefix, so \\?\UNC\srv\vm becomes \\srv\vm and \\?\C:\a becomes C:\a.
  // The UNC form begins with the shorter prefix too, so it must be tested first.
  if (w.compare(0, 8, L"\\\\?\\UNC\\") == 0) w = L"\\\\" + w.substr(8);
  else if (w.compare(0, 4, L"\\\\?\\") == 0) w = w.substr(4);
  return utf8(w);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }
std::string native_path(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

std::string path_root(const std::string& p) {
  // C:\ (either separator)
  if (p.size() >= 3 && isalpha((unsigned char)p[0]) && p[1] == ':' && is_separator(p[2])) return p.substr(0, 3);
  // \\server\share\ .
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    size_t server_end = p.find_first_of("/\\", 2);
    // A server without a share, as in \\srv, is no root, and server_end == 2 means that the
    // server's name is empty.
    if (server_end == std::string::npos || server_end == 2) return "";
    size_t share_end = p.find_first_of("/\\", server_end + 1);
    // \\srv\vm lacks the closing separator, so one is added in the style the path began with,
    // giving \\srv\vm\. With \\srv\vm\a, share_end is 8 and the first 9 characters are the same
    // root.
    if (share_end == std::string::npos) return p + p[0];
    return p.substr(0, share_end + 1);
  }
  // The current drive's root.
  if (!p.empty() && is_separator(p[0])) return p.substr(0, 1);
  // Relative paths end here, among them C:a, which has no separator after the colon and depends on
  // that drive's current directory.
  return "";
}
bool path_is_absolute(const std::string& path) { return !path_root(path).empty(); }

intptr_t lock_file(const std::string& path, bool exclusive) {
  HANDLE h = open_handle(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED ov;
  ZeroMemory(&ov, sizeof ov);
  // Without LOCKFILE_FAIL_IMMEDIATELY the call waits until the lock is free. The range starts at 0
  // and has the greatest length, so it works on an empty file too.
  if (!LockFileEx(h, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD, &ov)) {
    CloseHandle(h);
    return -1;
  }
  return reinterpret_cast<intptr_t>(h);
}
void unlock_file(intptr_t lock) {
  if (lock < 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(lock);
  OVERLAPPED ov;
  ZeroMemory(&ov, sizeof ov);
  // The range must be the very one that lock_file locked, as Windows does not release part of a
  // lock.
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
  CloseHandle(h);
}

// ---------------------------------------------------------------- host

HostFacts host_facts() {
  HostFacts h;
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  h.cpus = si.dwNumberOfProcessors < 1 ? 1 : (long)si.dwNumberOfProcessors;
  MEMORYSTATUSEX ms;
  // The call fails unless dwLength holds the structure's size beforehand. The same goes for
  // dwOSVersionInfoSize below.
  ms.dwLength = sizeof ms;
  if (GlobalMemoryStatusEx(&ms)) {
    h.memory_mb = (long long)(ms.ullTotalPhys / (1024 * 1024));
    h.available_mb = (long long)(ms.ullAvailPhys / (1024 * 1024));
  }
  h.os_name = "Windows";
  // The version the system reports to drivers: GetVersionEx answers with
  // what the program's manifest allows.
  using GetVersionCall = LONG(NTAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get = ntdll ? reinterpret_cast<GetVersionCall>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                   : nullptr;
  OSVERSIONINFOW v;
  ZeroMemory(&v, sizeof v);
  v.dwOSVersionInfoSize = sizeof v;
  // Zero is the NTSTATUS for success. If the function is missing or fails, os_version keeps its
  // initial value.
  if (get && get(&v) == 0)
    h.os_version = fmt("%lu.%lu.%lu", (unsigned long)v.dwMajorVersion, (unsigned long)v.dwMinorVersion,
                       (unsigned long)v.dwBuildNumber);
  return h;
}

// ---------------------------------------------------------------- processes

int self_pid() { return (int)GetCurrentProcessId(); }

bool process_alive(int pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
  // Being denied access proves that the process exists; other errors are taken to mean that there
  // is none with this pid.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process whose handle its monitor still holds is not alive.
  bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

void signal_process(int pid, VmSignal s) {
  if (pid <= 0) return;
  if (s == VmSignal::PowerOff || s == VmSignal::Save) {
    // The event is opened, not created, so a request to a process that has not called
    // vm_listen_for_requests has no effect.
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, request_event_name(pid, s).c_str());
    if (e) {
      SetEvent(e);
      CloseHandle(e);
    }
    return;
  }
  HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_SUSPEND_RESUME, FALSE, (DWORD)pid);
  if (!h) return;
  if (s == VmSignal::Kill) {
    TerminateProcess(h, 137);
  } else if (NtProcessCall call = ntdll_call(s == VmSignal::Stop ? "NtSuspendProcess" : "NtResumeProcess")) {
    // Windows counts suspensions per thread, so two stops need two resumes, unlike SIGSTOP, which
    // one SIGCONT undoes.
    call(h);
  }
  CloseHandle(h);
}

void stop_self() {
  // Returns only after another process has resumed this one, as signal_process does.
  if (NtProcessCall call = ntdll_call("NtSuspendProcess")) call(GetCurrentProcess());
}
void kill_self() {
  TerminateProcess(GetCurrentProcess(), 137);
  ExitProcess(137);
}

void vm_listen_for_requests() {
  // No console is attached; a console's Ctrl+C would not end it either.
  SetConsoleCtrlHandler(nullptr, TRUE);
  // The first TRUE makes it a manual-reset event: looking at it does not clear it, so a request
  // stays visible as the flags do on POSIX. The FALSE starts it unset.
  g_requests[0] = CreateEventW(nullptr, TRUE, FALSE, request_event_name(self_pid(), VmSignal::PowerOff).c_str());
  g_requests[1] = CreateEventW(nullptr, TRUE, FALSE, request_event_name(self_pid(), VmSignal::Save).c_str());
}
bool vm_requested(VmSignal s) {
  HANDLE e = s == VmSignal::PowerOff ? g_requests[0] : s == VmSignal::Save ? g_requests[1] : nullptr;
  // A timeout of 0 looks without waiting, so the VM process can call this as often as it likes.
  return e && WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
}

void channel_answer(Channel& c, const std::string& text) {
  if (c <= 0) return;
  HANDLE h = reinterpret_cast<HANDLE>(c);
  DWORD w = 0;
  WriteFile(h, text.data(), (DWORD)text.size(), &w, nullptr);
  // Closing the last writing end is what ends the reading loop in spawn_vm. Setting c to -1 makes
  // a second answer a no-op.
  CloseHandle(h);
  c = -1;
}

bool child_ended(const VmChild& c) {
  // A process handle becomes signalled when the process ends, and a timeout of 0 just looks. It
  // must be asked before child_collect has closed the handle.
  return WaitForSingleObject(reinterpret_cast<HANDLE>(c.handle), 0) == WAIT_OBJECT_0;
}
void child_kill(VmChild& c) {
  HANDLE h = reinterpret_cast<HANDLE>(c.handle);
  // This merely starts the ending; child_collect then waits until it is complete and closes the
  // handle. c must not have been collected yet, since -1 as a process handle means the calling
  // process itself.
  TerminateProcess(h, 137);
  child_collect(c);
}
void child_collect(VmChild& c) {
  if (c.handle == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(c.handle);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  // Marks the child as collected, so that a second call returns at once and does not close the
  // handle twice.
  c.handle = -1;
}

bool spawn_vm(const std::string& uuid, double timeout, std::string& answer, const char*& verr) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) {
    verr = "VERR_NO_PIPE";
    return false;
  }
  // CreatePipe made both ends inheritable, and this takes the reading end out again. It belongs to
  // the starter alone.
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  PROCESS_INFORMATION pi;
  bool started = start_self({"__vmmonitor", uuid, fmt("%lld", (long long)reinterpret_cast<intptr_t>(wr))}, wr,
                            true, pi);
  // The starter's own writing end must be closed before reading, or the pipe would not end when
  // the VM has closed its copy.
  CloseHandle(wr);
  if (!started) {
    CloseHandle(rd);
    verr = "VERR_NO_MEMORY";
    return false;
  }
  // Both handles can go, since nothing here waits for the monitor; what the starter learns comes
  // through the pipe. Closing them does not affect the running process.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Read until every writer has closed it (the VM answered or ended), or
  // the time is up.
  double end = mono_clock() + timeout;
  while (mono_clock() < end) {
    DWORD avail = 0;
    // ReadFile would block past the deadline, so the loop first asks how much is there. The call
    // fails once the pipe is broken, which ends the loop.
    if (!PeekNamedPipe(rd, nullptr, 0, nullptr, &avail, nullptr)) break;
    if (avail == 0) {
      Sleep(5);
      continue;
    }
    char buf[512];
    DWORD got = 0;
    // Asks for no more than is already there, so it returns at once; a longer answer is taken 512
    // bytes at a time.
    if (!ReadFile(rd, buf, avail < sizeof buf ? avail : (DWORD)sizeof buf, &got, nullptr) || got == 0) break;
    answer.append(buf, got);
  }
  CloseHandle(rd);
  // As on POSIX, true says that the start was made, not that the VM answered: after a timeout
  // `answer` may be empty.
  return true;
}

// ---------------------------------------------------------------- sockets

static void winsock() {
  // Winsock must be started before the first socket is made. The static's initialiser runs once,
  // however often tcp_listen is called.
  static bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}

Socket tcp_listen(const std::string& addr, int port, int backlog, bool nonblocking, bool) {
  winsock();
  SOCKET fd = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  if (fd == INVALID_SOCKET) return kNoSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
  // Windows' SO_REUSEADDR lets a second listener take a port in use; the
  // port is this listener's alone, as POSIX's rules make it.
  BOOL on = TRUE;
  // The last parameter goes unnamed because this option is set whatever the caller asked about
  // reusing the address.
  setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (nonblocking) {
    u_long nb = 1;
    ioctlsocket(fd, FIONBIO, &nb);
  }
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((u_short)port);
  if (addr.empty() || inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, backlog) == 0)
    return (Socket)fd;
  closesocket(fd);
  return kNoSocket;
}
Socket tcp_accept(Socket listener) {
  SOCKET c = accept((SOCKET)listener, nullptr, nullptr);
  if (c == INVALID_SOCKET) return kNoSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  // Windows hands the listener's non-blocking mode on to the accepted socket.
  u_long nb = 0;
  // nb is 0 here, which switches non-blocking off, so socket_read waits for data.
  ioctlsocket(c, FIONBIO, &nb);
  return (Socket)c;
}
bool socket_readable(Socket s, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET((SOCKET)s, &set);
  // select wants seconds and microseconds: 1500 ms become 1 and 500000.
  struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Windows ignores the first argument, which on POSIX would be the highest descriptor plus one.
  return select(0, &set, nullptr, nullptr, &tv) > 0;
}
long socket_read(Socket s, char* buf, size_t size) { return recv((SOCKET)s, buf, (int)size, 0); }
long socket_write(Socket s, const char* data, size_t size) { return send((SOCKET)s, data, (int)size, 0); }
void socket_close(Socket s) {
  if (s != kNoSocket) closesocket((SOCKET)s);
}

}  // namespace vboxsim
