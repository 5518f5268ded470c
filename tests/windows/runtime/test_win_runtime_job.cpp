// The client runtime in a real job on Windows: the test plays the client
// (the slot's init_data.xml and channel file, the messages on it), the job
// is the runtime's test application (tests/apps/runtime_testapp.cpp) built
// for Windows. Endings, exit statuses and markers as on POSIX.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_ipc.h"
#include "platform_win.h"
#include "win_test_util.h"

namespace {

std::string testapp_path() {
    std::string helper = win_helper_path();
    return helper.substr(0, helper.find_last_of('\\')) + "\\runtime_testapp.exe";
}

std::string read_all(const std::string& path) {
    std::string text;
    win_read_file_bounded(path, text, 1 << 24, false);
    return text;
}

// Lines of the app's log that begin with prefix, without the "[pid] " mark.
std::vector<std::string> app_log(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t sp = line.find("] ");
        if (sp != std::string::npos) line = line.substr(sp + 2);
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
}

// A slot with the client's side set up, and one job run in it.
class Slot {
public:
    explicit Slot(long long client_pid) {
        std::string xml = "<app_init_data>\n<major_version>7</major_version>\n<shm_key>-1</shm_key>\n"
                          "<client_pid>" + std::to_string(client_pid) + "</client_pid>\n"
                          "<fraction_done_start>0</fraction_done_start>\n<fraction_done_end>1</fraction_done_end>\n"
                          "</app_init_data>\n";
        FILE* f = win_fopen(dir / "init_data.xml", "wb");
        if (f) {
            fwrite(xml.data(), 1, xml.size(), f);
            fclose(f);
        }
        void* p = nullptr;
        if (create_shmem_mmap((dir / "korva_mmap_file").c_str(), sizeof(SHARED_MEM), &p) == 0) {
            shm = static_cast<SHARED_MEM*>(p);
        }
    }
    ~Slot() {
        if (process) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 5000);
            CloseHandle(process);
        }
        if (shm) detach_shmem_mmap(shm, sizeof(SHARED_MEM));
    }

    bool start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {testapp_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::wstring line = win_wide(win_command_line(argv));
        STARTUPINFOW si;
        ZeroMemory(&si, sizeof(si));
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi;
        if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            win_wide(dir.path).c_str(), &si, &pi)) {
            return false;
        }
        CloseHandle(pi.hThread);
        process = pi.hProcess;
        return true;
    }
    // The job's exit code, or -1 when it was still running after seconds.
    long long wait(double seconds) {
        if (!process || WaitForSingleObject(process, (DWORD)(seconds * 1000)) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        return code;
    }
    void send(const char* msg) {
        for (int i = 0; i < 200 && !shm->process_control_request.send_msg(msg); i++) Sleep(10);
    }
    std::string log() { return read_all(dir / "testapp.log"); }
    std::string stderr_txt() { return read_all(dir / "stderr.txt"); }
    bool has(const std::string& name) { return win_file_exists(dir / name); }

    WIN_TEMP_DIR dir;
    SHARED_MEM* shm = nullptr;
    HANDLE process = nullptr;
};

long long self_pid() { return (long long)GetCurrentProcessId(); }

double longest_gap(const std::string& log) {
    double last = -1, gap = 0;
    for (const std::string& b : app_log(log, "beat ")) {
        double t = strtod(b.c_str() + 5, nullptr);
        if (last >= 0 && t - last > gap) gap = t - last;
        last = t;
    }
    return gap;
}

}  // namespace

TEST(WinRuntimeJob, EndingsExitStatusesAndMarkers) {
    struct Case {
        std::vector<std::string> args;
        const char* message;  // sent a second after the start, if any
        long long code;
        bool marker;
    } cases[] = {
        {{"work", "1", "finish", "0"}, nullptr, 0, true},
        {{"work", "1", "finish", "3"}, nullptr, 3, false},
        {{"work", "60"}, "<quit/>", 0, false},
        {{"work", "60"}, "<abort/>", 194, false},
        // Without direct action the request is the application's to act on.
        {{"--no-direct", "work", "2", "finish", "0"}, "<quit/>", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + (c.message ? c.message : "-"));
        Slot slot(self_pid());
        ASSERT_NE(slot.shm, nullptr);
        ASSERT_TRUE(slot.start(c.args));
        if (c.message) {
            Sleep(1000);
            slot.send(c.message);
        }
        EXPECT_EQ(slot.wait(30), c.code);
        EXPECT_EQ(slot.has("korva_finish_called"), c.marker);
        std::string log = slot.log();
        EXPECT_NE(log.find("init 0 standalone=0"), std::string::npos) << log;
        EXPECT_EQ(log.find("exit handler ran"), std::string::npos);
    }
}

TEST(WinRuntimeJob, StatusReachesTheClientOnTheChannel) {
    Slot slot(self_pid());
    ASSERT_NE(slot.shm, nullptr);
    ASSERT_TRUE(slot.start({"fraction", "0.25", "work", "3", "finish", "0"}));
    std::string status;
    char msg[MSG_CHANNEL_SIZE];
    for (int i = 0; i < 300 && status.empty(); i++) {
        if (slot.shm->app_status.get_msg(msg)) status = msg;
        Sleep(10);
    }
    EXPECT_NE(status.find("<current_cpu_time>"), std::string::npos) << status;
    EXPECT_NE(status.find("<fraction_done>2.500000e-01</fraction_done>"), std::string::npos) << status;
    EXPECT_EQ(slot.wait(30), 0);
}

TEST(WinRuntimeJob, SuspensionHoldsTheWorkerAndAQuitEndsTheHold) {
    struct Case { const char* then; long long code; bool resumed; } cases[] = {
        {"<resume/>", 0, true}, {"<quit/>", 0, false}, {"<abort/>", 194, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.then);
        Slot slot(self_pid());
        ASSERT_NE(slot.shm, nullptr);
        ASSERT_TRUE(slot.start({"work", "4", "finish", "0"}));
        Sleep(1000);
        slot.send("<suspend/>");
        Sleep(2000);
        slot.send(c.then);
        // Held while suspended, the worker still leaves for an exit.
        EXPECT_EQ(slot.wait(30), c.code);
        std::string log = slot.log();
        EXPECT_EQ(log.find("] finish 0") != std::string::npos, c.resumed) << log;
        // Held from outside: no step of the work while suspended.
        if (c.resumed) {
            EXPECT_GE(longest_gap(log), 1.5) << log;
        }
    }
}

TEST(WinRuntimeJob, ADeadClientEndsTheJob) {
    struct Case { bool process_gone; const char* said; } cases[] = {
        {true, "KORVA client no longer exists - exiting"},
        {false, "No heartbeat from client for 30 sec - exiting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        // The client's stand-in, followed by its handle; or no client id and
        // no heartbeat.
        PROCESS_INFORMATION client;
        ZeroMemory(&client, sizeof(client));
        if (c.process_gone) {
            std::wstring line = win_wide(win_command_line({win_helper_path(), "sleep", "60"}));
            STARTUPINFOW si;
            ZeroMemory(&si, sizeof(si));
            si.cb = sizeof(si);
            ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                       &si, &client));
            CloseHandle(client.hThread);
        }
        Slot slot(c.process_gone ? (long long)client.dwProcessId : 0);
        ASSERT_NE(slot.shm, nullptr);
        // Ten times faster: the process is probed every 10 s, the heartbeat
        // awaited for 30 s.
        ASSERT_TRUE(slot.start({"--scale", "10", "work", "600"}));
        if (c.process_gone) {
            Sleep(500);
            TerminateProcess(client.hProcess, 1);
            CloseHandle(client.hProcess);
        }
        EXPECT_EQ(slot.wait(30), 0);
        EXPECT_NE(slot.stderr_txt().find(c.said), std::string::npos) << slot.stderr_txt();
        EXPECT_FALSE(slot.has("korva_finish_called"));
    }
}

TEST(WinRuntimeJob, TheForkingModeSupervisesItsChild) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
        long long code;
    } cases[] = {
        {{"--parallel", "work", "1", "finish", "5"}, nullptr, 5},
        // A crash of the child is a failure, never a success.
        {{"--parallel", "work", "1", "kill_self"}, nullptr, 193},
        {{"--parallel", "work", "60"}, "<quit/>", 0},
        {{"--parallel", "work", "60"}, "<abort/>", 194},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + (c.message ? c.message : "-"));
        Slot slot(self_pid());
        ASSERT_NE(slot.shm, nullptr);
        ASSERT_TRUE(slot.start(c.args));
        if (c.message) {
            Sleep(1500);
            slot.send(c.message);
        }
        EXPECT_EQ(slot.wait(30), c.code);
        std::string log = slot.log();
        // The work was done by the program started again as the child (the
        // supervisor's initialisation never returns).
        EXPECT_EQ(app_log(log, "init 0").size(), 1u) << log;
        size_t close = log.find("] beat ");
        ASSERT_NE(close, std::string::npos) << log;
        size_t open = log.rfind('[', close);
        int child = atoi(log.c_str() + open + 1);
        EXPECT_NE(child, (int)GetProcessId(slot.process));
        // Nothing of the job outlives its supervisor.
        Sleep(300);
        WIN_PROCESS_WATCH watch;
        if (watch.open(child)) {
            EXPECT_FALSE(watch.alive()) << child;
        }
    }
}

TEST(WinRuntimeJob, TemporaryExitLeavesItsFile) {
    Slot slot(self_pid());
    ASSERT_NE(slot.shm, nullptr);
    ASSERT_TRUE(slot.start({"temp_exit", "600", "Waiting for the disk"}));
    EXPECT_EQ(slot.wait(30), 0);
    EXPECT_EQ(read_all(slot.dir / "korva_temporary_exit"), "600\nWaiting for the disk\n");
    EXPECT_FALSE(slot.has("korva_finish_called"));
}
