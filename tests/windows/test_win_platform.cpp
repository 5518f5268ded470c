// The rest of the Windows platform layer: long and non-ASCII paths, the
// hypervisor's home and program, process trees and their CPU time,
// priorities, the slot's lock, the channel file mapped as shared memory and
// a process followed by its handle.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "platform_win.h"
#include "status_text.h"
#include "win_test_util.h"

namespace {

// Sets or clears an environment variable for the test's span.
class SCOPED_ENV {
public:
    SCOPED_ENV(const char* name, const char* value) : name_(name) {
        had_ = win_getenv(name, old_);
        set(value);
    }
    ~SCOPED_ENV() { set(had_ ? old_.c_str() : nullptr); }

private:
    void set(const char* value) {
        SetEnvironmentVariableW(win_wide(name_).c_str(), value ? win_wide(value).c_str() : nullptr);
    }
    std::string name_, old_;
    bool had_ = false;
};

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = win_fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

std::string read_file(const std::string& path) {
    FILE* f = win_fopen(path, "rb");
    if (!f) return "<absent>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace

TEST(WinPaths, LongPathForms) {
    std::string cwd;
    {
        wchar_t buf[32768];
        DWORD n = GetCurrentDirectoryW(32768, buf);
        cwd = win_utf8(std::wstring(buf, n));
    }
    struct CASE {
        std::string in, want;
    } cases[] = {
        {"C:/a/b/c.txt", "\\\\?\\C:\\a\\b\\c.txt"},
        {"C:\\a\\..\\b\\.\\c", "\\\\?\\C:\\b\\c"},
        {"\\\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
        {"\\\\?\\C:\\already", "\\\\?\\C:\\already"},
        {"NUL", "NUL"},
        {"slot.txt", "\\\\?\\" + cwd + (cwd.back() == '\\' ? "" : "\\") + "slot.txt"},
        {"C:\\Users\\Jos\xc3\xa9\\x", "\\\\?\\C:\\Users\\Jos\xc3\xa9\\x"},
        {"bad \xff utf-8", ""},
        {"", ""},
    };
    for (const CASE& c : cases) EXPECT_EQ(c.want, win_utf8(win_long_path(c.in))) << c.in;
}

// A slot under a non-ASCII user name, deeper than the old 260-character
// limit: made, written, read, measured, renamed and removed.
TEST(WinPaths, DeepSlotUnderANonAsciiName) {
    WIN_TEMP_DIR dir;
    std::string path = dir.path;
    std::vector<std::string> made;
    while (path.size() < 400) {
        path += "\\projects-\xe9\x9b\xaa-slot-directory-0123456789";
        ASSERT_TRUE(win_mkdir(path)) << path.size();
        made.push_back(path);
    }
    std::string file = path + "\\vm_image.vdi";
    ASSERT_GT(file.size(), 260u);
    ASSERT_TRUE(write_file(file, "disk image"));
    EXPECT_TRUE(win_file_exists(file));
    EXPECT_EQ(10, win_file_size(file));
    EXPECT_EQ("disk image", read_file(file));
    std::string moved = path + "\\vm_image \xc3\xa9.vdi";
    ASSERT_TRUE(write_file(moved, "older"));
    ASSERT_TRUE(win_rename(file, moved));
    EXPECT_FALSE(win_file_exists(file));
    EXPECT_EQ("disk image", read_file(moved));
    EXPECT_TRUE(win_remove(moved));
    EXPECT_EQ(-1, win_file_size(moved));
    for (auto it = made.rbegin(); it != made.rend(); ++it) EXPECT_TRUE(win_remove(*it));
}

TEST(WinVirtualBox, HomeDirectory) {
    {
        SCOPED_ENV home("VBOX_USER_HOME", "D:\\vbox \xc3\xa9");
        EXPECT_EQ("D:\\vbox \xc3\xa9", win_virtualbox_home());
    }
    SCOPED_ENV none("VBOX_USER_HOME", nullptr);
    {
        SCOPED_ENV profile("USERPROFILE", "C:\\Users\\Jos\xc3\xa9");
        EXPECT_EQ("C:\\Users\\Jos\xc3\xa9\\.VirtualBox", win_virtualbox_home());
    }
    SCOPED_ENV empty("VBOX_USER_HOME", "");
    SCOPED_ENV profile("USERPROFILE", "C:\\Users\\x\\");
    EXPECT_EQ("C:\\Users\\x\\.VirtualBox", win_virtualbox_home());
}

// VBoxManage.exe from the installer's variables, the registry, then PATH:
// each source in turn shadows the ones after it; a source that names a
// directory without the program is passed over.
TEST(WinVirtualBox, ProgramLookupOrder) {
    WIN_TEMP_DIR dir;
    const char* names[] = {"msi", "install", "registry", "path", "empty"};
    for (const char* n : names) ASSERT_TRUE(win_mkdir(dir / n));
    for (int i = 0; i < 4; i++) ASSERT_TRUE(write_file(dir / names[i] + "\\VBoxManage.exe", "MZ"));

    bool registry = running_under_wine();
    HKEY key = nullptr;
    if (registry) {
        // Wine's registry is the test prefix's own; a real machine's is not
        // the test's to change.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Oracle\\VirtualBox", 0, nullptr, 0,
                                                 KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr));
        std::wstring v = win_wide(dir / "registry" + "\\");
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"InstallDir", 0, REG_SZ, (const BYTE*)v.c_str(),
                                                (DWORD)((v.size() + 1) * sizeof(wchar_t))));
        EXPECT_EQ(dir / "registry" + "\\", win_registry_vbox_install_dir());
    }
    std::string path;
    win_getenv("PATH", path);
    SCOPED_ENV p("PATH", (dir / "empty" + ";relative;;" + dir / "path" + ";" + path).c_str());
    std::string source;
    {
        SCOPED_ENV msi("VBOX_MSI_INSTALL_PATH", (dir / "msi").c_str());
        SCOPED_ENV inst("VBOX_INSTALL_PATH", (dir / "install").c_str());
        EXPECT_EQ(dir / "msi" + "\\VBoxManage.exe", win_find_vboxmanage(&source));
        EXPECT_EQ("VBOX_MSI_INSTALL_PATH", source);
    }
    {
        SCOPED_ENV msi("VBOX_MSI_INSTALL_PATH", (dir / "empty").c_str());
        SCOPED_ENV inst("VBOX_INSTALL_PATH", (dir / "install" + "\\").c_str());
        EXPECT_EQ(dir / "install" + "\\VBoxManage.exe", win_find_vboxmanage(&source));
        EXPECT_EQ("VBOX_INSTALL_PATH", source);
    }
    SCOPED_ENV msi("VBOX_MSI_INSTALL_PATH", nullptr);
    SCOPED_ENV inst("VBOX_INSTALL_PATH", nullptr);
    if (registry) {
        EXPECT_EQ(dir / "registry" + "\\VBoxManage.exe", win_find_vboxmanage(&source));
        EXPECT_EQ("registry", source);
        RegDeleteValueW(key, L"InstallDir");
        RegCloseKey(key);
    }
    EXPECT_EQ(dir / "path" + "\\VBoxManage.exe", win_find_vboxmanage(&source));
    EXPECT_EQ("PATH", source);
    SCOPED_ENV only_empty("PATH", (dir / "empty").c_str());
    EXPECT_EQ("", win_find_vboxmanage(&source));
    EXPECT_EQ("", source);
    if (!registry) GTEST_SKIP() << "the registry step needs a registry of the test's own (Wine's prefix)";
}

// A tree of the helper and the child it starts: both listed, with the
// child's CPU time in the total.
TEST(WinProcesses, TreeAndItsCpuTime) {
    HANDLE job = nullptr;
    std::vector<std::string> argv = {win_helper_path(), "burn", "0.6"};
    std::wstring line = win_wide(win_command_line(argv));
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                               &pi));
    job = CreateJobObjectW(nullptr, nullptr);
    AssignProcessToJobObject(job, pi.hProcess);
    std::vector<PLATFORM_PROCESS> tree;
    double cpu = 0;
    for (int i = 0; i < 100; i++) {
        Sleep(100);
        ASSERT_EQ(0, platform_process_tree((int)pi.dwProcessId, tree));
        cpu = win_process_tree_cpu_seconds((int)pi.dwProcessId);
        if (tree.size() >= 2 && cpu >= 0.4) break;
    }
    ASSERT_GE(tree.size(), 2u);
    EXPECT_EQ((int)pi.dwProcessId, tree[0].pid);
    EXPECT_EQ("win_helper.exe", tree[0].command);
    EXPECT_EQ(tree[0].pid, tree[1].ppid);
    EXPECT_GE(cpu, 0.4);
    // The helper itself only waits: the time is its child's.
    EXPECT_LT(tree[0].cpu_seconds, 0.3);
    TerminateJobObject(job, 1);
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(job);
    EXPECT_EQ(-1, win_process_tree_cpu_seconds((int)pi.dwProcessId));
    std::vector<PLATFORM_PROCESS> all;
    ASSERT_EQ(0, platform_process_list(all));
    bool self = false;
    for (const PLATFORM_PROCESS& p : all) self |= p.pid == (int)GetCurrentProcessId();
    EXPECT_TRUE(self);
}

TEST(WinProcesses, PriorityFromNiceValue) {
    std::vector<std::string> argv = {win_helper_path(), "sleep", "30"};
    std::wstring line = win_wide(win_command_line(argv));
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                               &pi));
    struct CASE {
        int nice;
        unsigned long cls;
    } cases[] = {{19, IDLE_PRIORITY_CLASS}, {10, BELOW_NORMAL_PRIORITY_CLASS}, {0, NORMAL_PRIORITY_CLASS}};
    for (const CASE& c : cases) {
        EXPECT_TRUE(platform_set_process_priority((int)pi.dwProcessId, c.nice));
        EXPECT_EQ(c.cls, win_process_priority_class((int)pi.dwProcessId)) << c.nice;
    }
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// The watch follows the process it opened, until it ends.
TEST(WinProcesses, WatchedByHandle) {
    std::vector<std::string> argv = {win_helper_path(), "sleep", "0.5"};
    std::wstring line = win_wide(win_command_line(argv));
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                               &pi));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    WIN_PROCESS_WATCH watch;
    ASSERT_TRUE(watch.open((int)pi.dwProcessId));
    EXPECT_TRUE(watch.alive());
    EXPECT_EQ(0, platform_collect_if_ended((int)pi.dwProcessId));
    // The runtime's question about the client, answered by a handle too.
    EXPECT_FALSE(platform_process_gone((int)pi.dwProcessId));
    EXPECT_FALSE(watch.wait(0.05));
    EXPECT_TRUE(watch.wait(10.0));
    EXPECT_FALSE(watch.alive());
    EXPECT_TRUE(platform_process_gone((int)pi.dwProcessId));
    // Ended, and still open here: its exit code (the helper's sleep ends 0).
    EXPECT_EQ(0, platform_collect_if_ended((int)pi.dwProcessId));
    WIN_PROCESS_WATCH none;
    EXPECT_FALSE(none.alive());
    EXPECT_FALSE(none.open(0));
}

TEST(WinProcesses, OwnCpuTime) {
    double before = platform_self_cpu_seconds();
    double until = platform_monotonic_seconds() + 0.3;
    volatile unsigned long long x = 0;
    while (platform_monotonic_seconds() < until) x = x + 1;
    EXPECT_GE(platform_self_cpu_seconds() - before, 0.2);
}

// The slot's lock: one holder, in this process or another; free again after
// unlock, which removes the file.
TEST(WinLock, OneHolderAtATime) {
    WIN_TEMP_DIR dir;
    std::string path = dir / "wrapper.lock";
    WIN_FILE_LOCK first, second;
    ASSERT_EQ(0, first.lock(path));
    EXPECT_TRUE(first.locked());
    EXPECT_EQ(ERR_FCNTL, second.lock(path));
    WIN_RUN_OPTIONS o;
    o.timeout = 20;
    WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "lock", path}, o);
    EXPECT_EQ(3u, r.end.exit_code) << r.output;
    EXPECT_EQ(0, first.unlock(path));
    EXPECT_FALSE(win_file_exists(path));
    EXPECT_EQ(0, second.lock(path));
    EXPECT_EQ(ERR_FOPEN, WIN_FILE_LOCK().lock(dir / "no-such-dir\\x.lock"));
}

// The client's channel file mapped in two processes: what the job puts in a
// channel the client sees and the other way round, through the channels'
// own code and at the offsets the POSIX mapping has.
TEST(WinSharedMemory, ChannelFileSharedBetweenProcesses) {
    WIN_TEMP_DIR dir;
    std::string path = dir / "korva_mmap_file";
    void* view = nullptr;
    ASSERT_EQ(0, create_shmem_mmap(path.c_str(), sizeof(SHARED_MEM), &view));
    EXPECT_EQ(8192, win_file_size(path));
    SHARED_MEM* shm = static_cast<SHARED_MEM*>(view);
    const char* mem = static_cast<const char*>(view);
    for (size_t i = 0; i < sizeof(SHARED_MEM); i++) ASSERT_EQ(0, mem[i]) << i;
    ASSERT_TRUE(shm->process_control_request.send_msg("<suspend/>"));
    WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "shm", path, "app_status",
                                        "<fraction_done>0.5</fraction_done>"});
    EXPECT_EQ(0u, r.end.exit_code) << r.output;
    EXPECT_EQ("control: <suspend/>\n", r.output);
    EXPECT_FALSE(shm->process_control_request.has_msg());
    // app_status is the sixth channel: byte 5120 its full flag.
    EXPECT_EQ(1, mem[5 * 1024]);
    char msg[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(shm->app_status.get_msg(msg));
    EXPECT_STREQ("<fraction_done>0.5</fraction_done>", msg);
    // A full channel is not overwritten by the other side.
    ASSERT_TRUE(shm->trickle_up.send_msg("first"));
    r = win_run_capture({win_helper_path(), "shm", path, "trickle_up", "second"});
    EXPECT_EQ(3u, r.end.exit_code) << r.output;
    ASSERT_TRUE(shm->trickle_up.get_msg(msg));
    EXPECT_STREQ("first", msg);
    EXPECT_EQ(0, detach_shmem_mmap(view, sizeof(SHARED_MEM)));

    // A file too short for the channels, an empty one and none at all are
    // refused, as on POSIX.
    for (size_t size : {(size_t)0, (size_t)1, sizeof(SHARED_MEM) - 1}) {
        FILE* f = win_fopen(dir / "short", "wb");
        ASSERT_NE(nullptr, f);
        fwrite(std::string(size, 'x').data(), 1, size, f);
        fclose(f);
        EXPECT_EQ(ERR_SHMGET, attach_shmem_mmap((dir / "short").c_str(), &view)) << size;
        EXPECT_EQ(nullptr, view);
    }
    EXPECT_EQ(ERR_SHMGET, attach_shmem_mmap((dir / "absent").c_str(), &view));
    EXPECT_EQ(ERR_SHMGET, create_shmem_mmap(path.c_str(), 0, &view));
}
