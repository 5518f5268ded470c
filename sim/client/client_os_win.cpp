// The client simulator's system layer on Windows (see client_os.h). The job
// is started with CreateProcessW in a job object of its own, which stands
// for the POSIX process group: one TerminateJobObject ends all it started,
// and the job's count of live processes tells whether stragglers are left.
// Windows has no signals: a kill is TerminateProcess (reported as signal 9,
// as on POSIX), Ctrl-Break reaches the job's process group.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include "client_os.h"
#include "platform_win.h"

namespace client_os {

namespace {

// The exit code of a process this simulator killed.
const UINT kKilled = 0x4B1C;

// Job keeps its handles as plain integers, so that client_os.h needs no Windows header; this turns
// one back. -1 marks a handle that is not there, so callers test for it first.
HANDLE h(intptr_t v) { return reinterpret_cast<HANDLE>(v); }

std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string s = n && text ? win_utf8(std::wstring(text, n)) : "error " + std::to_string(code);
    // FormatMessageW allocated the text with LocalAlloc. The loop below cuts its line end and full
    // stop, so that the message fits at the end of a one-line report.
    if (text) LocalFree(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    return s;
}

// "C:\x", "C:/x" and "\\server\share" are absolute. "C:x" and "\x" are not, as they still depend
// on a current directory or drive.
bool absolute(const std::string& p) {
    return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) ||
           (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/'));
}

// The decoy client: this program started again with "--decoy-of PID"; it
// lives until ended, or until the simulator itself is gone.
const char* const kDecoyOption = "--decoy-of";

// Set by on_stop_request and called from on_console_event, which the system runs on a thread of
// its own.
void (*g_stop_handler)(int) = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    if (!g_stop_handler) return FALSE;
    // Signal numbers as on POSIX: 2 for Ctrl-C and Ctrl-Break, 15 for the other console events.
    // Returning TRUE keeps the default handler from ending the process at once.
    g_stop_handler(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 2 : 15);
    return TRUE;
}

}  // namespace

void start(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], kDecoyOption) == 0) {
        // When the simulator has already gone, its process can't be opened and the decoy ends at
        // once. Otherwise it waits up to 1,000,000 ms, about the same 1000 s as on POSIX.
        HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)strtoul(argv[2], nullptr, 10));
        if (parent) WaitForSingleObject(parent, 1000 * 1000);
        ExitProcess(0);
    }
}

bool start_job(const std::vector<std::string>& args, const std::string& dir, Job& job, std::string& why) {
    job = Job();
    std::string program = args[0];
    // CreateProcessW would look up a relative program from the simulator's own directory, not from
    // dir: "wrapper" with dir "slot" becomes "slot\wrapper". The command line keeps args[0] as
    // given.
    if (!absolute(program)) program = dir + "\\" + program;
    std::string reason;
    std::string line = win_command_line(args, &reason);
    std::wstring wprogram, wline, wdir = win_long_path(dir);
    if (line.empty() || !win_wide(program, wprogram) || !win_wide(line, wline)) {
        why = "can't run " + args[0] + " in " + dir + ": " + (reason.empty() ? "invalid argument" : reason);
        return false;
    }
    // The job gets a plain current directory: "\\?\C:\slot" becomes "C:\slot". The UNC form keeps
    // its prefix, since cutting four characters would leave "UNC\server\share", a relative path.
    if (wdir.compare(0, 4, L"\\\\?\\") == 0 && wdir.compare(0, 8, L"\\\\?\\UNC\\") != 0) wdir = wdir.substr(4);
    fflush(nullptr);
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof(pi));
    // Its own process group, so that a Ctrl-Break can be sent to it alone.
    DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP;
    // Handles are inherited so that the job gets the standard streams. The command line is passed
    // as a writable buffer, because CreateProcessW may change it.
    BOOL ok = CreateProcessW(wprogram.c_str(), &wline[0], nullptr, nullptr, TRUE, flags, nullptr, wdir.c_str(), &si, &pi);
    if (!ok && GetLastError() == ERROR_FILE_NOT_FOUND && program.find('.', program.find_last_of("\\/") + 1) ==
                                                                std::string::npos) {
        // As the C runtime's spawn does: a name without extension is tried as .exe.
        std::wstring exe = wprogram + L".exe";
        ok = CreateProcessW(exe.c_str(), &wline[0], nullptr, nullptr, TRUE, flags, nullptr, wdir.c_str(), &si, &pi);
    }
    if (!ok) {
        why = "can't run " + args[0] + " in " + dir + ": " + system_message(GetLastError());
        return false;
    }
    // The process is still suspended, so it joins the job object before it can start a child;
    // after ResumeThread a child could slip out of the group.
    HANDLE group = CreateJobObjectW(nullptr, nullptr);
    if (group && !AssignProcessToJobObject(group, pi.hProcess)) {
        // Inside a job that allows no other (Windows 7): the program alone.
        CloseHandle(group);
        group = nullptr;
    }
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    job.pid = (int)pi.dwProcessId;
    // This handle stays open until forget_job. It keeps the exit code readable and the pid from
    // being given to another process.
    job.process = reinterpret_cast<intptr_t>(pi.hProcess);
    job.group = group ? reinterpret_cast<intptr_t>(group) : -1;
    return true;
}

void reap(Job& job, int* decoy) {
    // A wait of 0 ms just asks whether the process has ended. The exit code alone can't tell,
    // since a running process also reports a number there.
    if (job.pid > 0 && !job.ended && WaitForSingleObject(h(job.process), 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(h(job.process), &code);
        job.ended = true;
        job.status = (int)code;
    }
    if (decoy && *decoy > 0) {
        // start_decoy keeps no handle, so the decoy is looked up by its pid; one that can't be
        // opened counts as gone.
        HANDLE d = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)*decoy);
        if (!d || WaitForSingleObject(d, 0) == WAIT_OBJECT_0) *decoy = 0;
        if (d) CloseHandle(d);
    }
}

int wait_job(Job& job) {
    if (!job.ended && job.pid > 0) {
        WaitForSingleObject(h(job.process), INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(h(job.process), &code);
        job.ended = true;
        job.status = (int)code;
    }
    return job.status;
}

void kill_tree(Job& job) {
    if (job.group != -1) TerminateJobObject(h(job.group), kKilled);
    // Also needed when there is no job object: then this ends the program itself. The killed mark
    // lets decode report the kill as signal 9.
    if (job.pid > 0 && !job.ended) TerminateProcess(h(job.process), kKilled);
    job.killed = true;
}

bool group_alive(const Job& job) {
    // Without a job object nothing can be counted, so no stragglers are reported.
    if (job.group == -1) return false;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
    ZeroMemory(&info, sizeof(info));
    if (!QueryInformationJobObject(h(job.group), JobObjectBasicAccountingInformation, &info, sizeof(info), nullptr))
        return false;
    return info.ActiveProcesses > 0;
}

void kill_group(Job& job) {
    // Leaves job.killed alone: finish_run uses this on stragglers, after the job's own status has
    // been decoded.
    if (job.group != -1) TerminateJobObject(h(job.group), kKilled);
}

void forget_job(Job& job) {
    if (job.process != -1) CloseHandle(h(job.process));
    // Closing the job object does not end the processes in it, so stragglers must be killed before
    // this.
    if (job.group != -1) CloseHandle(h(job.group));
    job = Job();
}

void decode(const Job& job, int status, int& exit_status, int& exit_signal) {
    // Both conditions are needed: a job may itself exit with this code, and one marked as killed
    // may have ended first with a code of its own. In both cases the code is reported as an exit
    // status.
    if (job.killed && (UINT)status == kKilled) {
        exit_signal = 9;
    } else {
        exit_status = status;
    }
}

bool send_signal(Job& job, int sig, bool group) {
    if (sig == 9) {
        if (group) {
            kill_group(job);
        } else if (job.pid > 0 && !job.ended) {
            TerminateProcess(h(job.process), kKilled);
        }
        job.killed = true;
        return true;
    }
    // The job was started as a new process group, so its pid is also the group's id, and the group
    // argument makes no difference here. job.pid must not be 0, which would address every process
    // on the console; do_event checks that.
    if (sig == 2 || sig == 21) return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, (DWORD)job.pid) != 0;
    return false;
}

int start_decoy() {
    wchar_t self[32768];
    DWORD n = GetModuleFileNameW(nullptr, self, sizeof(self) / sizeof(self[0]));
    // A result that fills the buffer means that the path was cut.
    if (n == 0 || n >= sizeof(self) / sizeof(self[0])) return 0;
    // The decoy sees three arguments, for example sim.exe --decoy-of 1234, which is the form that
    // start looks for.
    std::wstring line = L"\"" + std::wstring(self, n) + L"\" " + win_wide(kDecoyOption) + L" " +
                        std::to_wstring(GetCurrentProcessId());
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    // No handles are inherited, so the decoy can't hold the simulator's output pipes open.
    if (!CreateProcessW(self, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return 0;
    CloseHandle(pi.hThread);
    // An open handle would keep the ended decoy's pid in existence, and the job could still find
    // its client.
    CloseHandle(pi.hProcess);
    return (int)pi.dwProcessId;
}

void end_decoy(int& decoy) {
    if (decoy <= 0) return;
    HANDLE d = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, (DWORD)decoy);
    if (d) {
        TerminateProcess(d, kKilled);
        // TerminateProcess returns before the process is gone; this waits up to 5 s for its end.
        WaitForSingleObject(d, 5000);
        CloseHandle(d);
    }
    decoy = 0;
}

void on_stop_request(void (*handler)(int)) {
    g_stop_handler = handler;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

int self_pid() { return (int)GetCurrentProcessId(); }

bool create_sysv_segment(int, size_t, void**) { return false; }
void destroy_sysv_segment(int) {}

FILE* open_file(const std::string& path, const char* mode) { return win_fopen(path, mode); }

bool exists(const std::string& path) { return win_file_exists(path); }

bool regular_file_nofollow(const std::string& path) {
    DWORD a = GetFileAttributesW(win_long_path(path).c_str());
    // The reparse point bit covers symbolic links and junctions.
    return a != INVALID_FILE_ATTRIBUTES && !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

void make_dir(const std::string& path) { win_mkdir(path); }
void copy_mode(const std::string&, const std::string&) {}
void remove_file(const std::string& path) { win_remove(path); }

std::vector<std::string> glob(const std::string& pattern) {
    std::vector<std::string> names;
    size_t sep = pattern.find_last_of("\\/");
    std::string dir = sep == std::string::npos ? "" : pattern.substr(0, sep + 1);
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(win_long_path(pattern).c_str(), &fd);
    if (f == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = win_utf8(fd.cFileName);
        if (name != "." && name != "..") names.push_back(dir + name);
    } while (FindNextFileW(f, &fd));
    FindClose(f);
    return names;
}

bool write_to_text(const std::function<void(FILE*)>& write, std::string& text) {
    // No memory stream: a temporary file, removed when closed.
    wchar_t dir[MAX_PATH + 1], name[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    // GetTempFileNameW creates the file as well as naming it, which is why a failed open below has
    // to delete it.
    if (n == 0 || n > MAX_PATH || !GetTempFileNameW(dir, L"kcs", 0, name)) return false;
    FILE* f = _wfopen(name, L"w+bD");
    if (!f) {
        DeleteFileW(name);
        return false;
    }
    write(f);
    // The stream is read back from its start, and a switch from writing to reading needs the flush
    // and the seek in between.
    bool ok = fflush(f) == 0 && fseek(f, 0, SEEK_SET) == 0;
    text.clear();
    char buf[4096];
    size_t got;
    while (ok && (got = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, got);
    if (ferror(f)) ok = false;
    fclose(f);
    return ok;
}

}  // namespace client_os
