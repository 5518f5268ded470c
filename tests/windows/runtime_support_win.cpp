// The Windows side of the runtime tests' support (tests/support/
// runtime_support.h): the part the runtime's unit tests use. Paths are UTF-8
// and may be long or not ASCII; the client simulator's runs are not here.
#include "runtime_support.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "platform_win.h"
#include "win_test_util.h"

namespace runtime_test {

ChangeDir::ChangeDir(const std::string& dir) {
    old_ = win_getcwd();
    if (!SetCurrentDirectoryW(win_wide(dir).c_str())) fprintf(stderr, "chdir %s: error %lu\n", dir.c_str(), GetLastError());
}

ChangeDir::~ChangeDir() {
    if (!old_.empty()) SetCurrentDirectoryW(win_wide(old_).c_str());
}

FILE* open_test_file(const std::string& path, const char* mode) { return win_fopen(path, mode); }

bool exists(const std::string& path) { return win_file_exists(path); }

namespace {

std::mutex idle_lock;
std::map<int, HANDLE> idle_processes;

}  // namespace

int start_idle_process() {
    std::wstring line = win_wide(win_command_line({win_helper_path(), "sleep", "600"}));
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        return -1;
    }
    CloseHandle(pi.hThread);
    std::lock_guard<std::mutex> hold(idle_lock);
    idle_processes[(int)pi.dwProcessId] = pi.hProcess;
    return (int)pi.dwProcessId;
}

void end_idle_process(int pid) {
    std::lock_guard<std::mutex> hold(idle_lock);
    auto it = idle_processes.find(pid);
    if (it == idle_processes.end()) return;
    TerminateProcess(it->second, 1);
    WaitForSingleObject(it->second, INFINITE);
    CloseHandle(it->second);
    idle_processes.erase(it);
}

std::string death_test_dir(const std::string& dir) {
    static const char VAR[] = "LARKSPINDLE_DEATH_TEST_DIR";
    std::string inherited;
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && win_getenv(VAR, inherited)) return inherited;
    SetEnvironmentVariableW(win_wide(VAR).c_str(), win_wide(dir).c_str());
    return dir;
}

}  // namespace runtime_test
