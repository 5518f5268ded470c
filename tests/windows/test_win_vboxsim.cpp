// The VBoxManage simulator's Windows build driven as the wrapper drives
// the tool: every command through the platform layer's runner (a job
// object, one pipe for output and errors), in a slot whose path is not
// ASCII and, for one case, longer than the old 260-character limit.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_win.h"
#include "win_test_util.h"

namespace {

// simbin\vbox\VBoxManage.exe beside this test's unit-tests\ directory.
std::string vboxsim_path() {
    std::string helper = win_helper_path();  // ...\bin\win_helper.exe
    std::string top = helper.substr(0, helper.find_last_of('\\'));
    top = top.substr(0, top.find_last_of('\\'));
    return top + "\\simbin\\vbox\\VBoxManage.exe";
}

class VBOXSIM {
public:
    explicit VBOXSIM(const std::string& home) {
        wchar_t* block = GetEnvironmentStringsW();
        for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) {
            std::string v = win_utf8(e);
            if (v.compare(0, 15, "VBOX_USER_HOME=") != 0) env.push_back(v);
        }
        FreeEnvironmentStringsW(block);
        env.push_back("VBOX_USER_HOME=" + home);
    }
    WIN_RUN_RESULT operator()(std::vector<std::string> args, double timeout = 60) {
        args.insert(args.begin(), vboxsim_path());
        WIN_RUN_OPTIONS o;
        o.timeout = timeout;
        o.environment = &env;
        return win_run_capture(args, o);
    }
    // The VM's state as showvminfo tells it.
    std::string state(const std::string& vm) {
        WIN_RUN_RESULT r = (*this)({"showvminfo", vm, "--machinereadable"});
        size_t p = r.output.find("\nVMState=\"");
        if (p == std::string::npos) return "";
        p += 10;
        return r.output.substr(p, r.output.find('"', p) - p);
    }
    bool wait_state(const std::string& vm, const std::string& want, double seconds = 20) {
        for (double t = 0; t < seconds; t += 0.1) {
            if (state(vm) == want) return true;
            Sleep(100);
        }
        return false;
    }
    std::vector<std::string> env;
};

bool wait_file(const std::string& path, double seconds = 20) {
    for (double t = 0; t < seconds; t += 0.05) {
        if (win_file_exists(path)) return true;
        Sleep(50);
    }
    return false;
}

std::string read_all(const std::string& path) {
    FILE* f = win_fopen(path, "rb");
    std::string s;
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

bool write_all(const std::string& path, const std::string& text) {
    FILE* f = win_fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// A VM made in dir with disk.img holding the guest script and the
// shared folder dir\shared.
void make_vm(VBOXSIM& vbox, const std::string& dir, const std::string& vm, const std::string& script) {
    ASSERT_TRUE(write_all(dir + "\\disk.img", script));
    ASSERT_TRUE(win_mkdir(dir + "\\shared"));
    std::vector<std::vector<std::string>> setup = {
        {"createvm", "--name", vm, "--basefolder", dir + "\\vms", "--register"},
        {"storagectl", vm, "--name", "SATA", "--add", "sata"},
        {"storageattach", vm, "--storagectl", "SATA", "--port", "0", "--device", "0", "--type", "hdd", "--medium",
         dir + "\\disk.img"},
        {"sharedfolder", "add", vm, "--name", "shared", "--hostpath", dir + "\\shared"},
    };
    for (const auto& c : setup) {
        WIN_RUN_RESULT r = vbox(c);
        ASSERT_TRUE(r.end.exited) << c[0];
        ASSERT_EQ(0u, r.end.exit_code) << c[0] << ": " << r.output;
    }
}

}  // namespace

// startvm answers once the VM runs and does not wait for it: the VM holds
// neither the runner's pipe nor its job, and runs on after the command's
// job is gone; the guest's files land in a slot named with non-ASCII
// letters; power-off ends it and leaves no process of the home behind.
TEST(WinVboxSim, AVmStartedThroughTheRunnerOutlivesItsCommand) {
    WIN_TEMP_DIR dir;
    VBOXSIM vbox(dir / "home");
    make_vm(vbox, dir.path, "job_1", "log started\nwrite out.txt r\xc3\xa9sultat\nheartbeat beat.txt 0.2\nsleep 60\n");
    WIN_RUN_RESULT r = vbox({"startvm", "job_1", "--type", "headless"});
    ASSERT_TRUE(r.end.exited);
    EXPECT_EQ(0u, r.end.exit_code) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("VM \"job_1\" has been successfully started."));
    EXPECT_LT(r.seconds, 10.0);  // not held until the VM's end (60 s of guest)
    ASSERT_TRUE(wait_file(dir / "shared\\out.txt"));
    EXPECT_EQ("r\xc3\xa9sultat", read_all(dir / "shared\\out.txt"));
    EXPECT_EQ("running", vbox.state("job_1"));

    r = vbox({"controlvm", "job_1", "pause"});
    EXPECT_EQ(0u, r.end.exit_code) << r.output;
    EXPECT_EQ("paused", vbox.state("job_1"));
    r = vbox({"controlvm", "job_1", "resume"});
    EXPECT_EQ(0u, r.end.exit_code) << r.output;
    r = vbox({"controlvm", "job_1", "poweroff"});
    EXPECT_EQ(0u, r.end.exit_code) << r.output;
    EXPECT_EQ("poweroff", vbox.state("job_1"));
    std::string log = read_all(dir / "vms\\job_1\\Logs\\VBox.log");
    EXPECT_NE(std::string::npos, log.find("VMMDev: Guest Log: started"));
    EXPECT_NE(std::string::npos, log.find("Console: Machine state changed to 'Paused'"));
    EXPECT_NE(std::string::npos, log.find("Console: Machine state changed to 'PoweredOff'"));
    std::vector<std::string> left;
    for (int i = 0; i < 200; i++) {
        left.clear();
        win_list_dir(dir / "home\\vboxsim\\monitors", left);
        if (left.empty()) break;
        Sleep(100);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " VM monitors left";
}

// A saved VM starts again from its saved state; a VM whose process dies
// (the guest's abrupt end) is recorded by its monitor as aborted.
TEST(WinVboxSim, TheMonitorRecordsACrashAndASaveIsResumed) {
    WIN_TEMP_DIR dir;
    VBOXSIM vbox(dir / "home");
    make_vm(vbox, dir.path, "crashing", "write step.txt 1\nwait_file go.txt 30\ncrash aborted\n");
    ASSERT_EQ(0u, vbox({"startvm", "crashing", "--type", "headless"}).end.exit_code);
    ASSERT_TRUE(wait_file(dir / "shared\\step.txt"));
    WIN_RUN_RESULT r = vbox({"controlvm", "crashing", "savestate"});
    EXPECT_EQ(0u, r.end.exit_code) << r.output;
    EXPECT_EQ("saved", vbox.state("crashing"));
    ASSERT_EQ(0u, vbox({"startvm", "crashing", "--type", "headless"}).end.exit_code);
    EXPECT_NE(std::string::npos, read_all(dir / "vms\\crashing\\Logs\\VBox.log").find("resuming guest at step 1"));
    ASSERT_TRUE(write_all(dir / "shared\\go.txt", "go"));
    EXPECT_TRUE(vbox.wait_state("crashing", "aborted")) << vbox.state("crashing");
}

// Paths past the old limit of 260 characters, as a deep slot has them.
TEST(WinVboxSim, ASlotDeeperThan260CharactersWorks) {
    WIN_TEMP_DIR top;
    std::string dir = top.path;
    while (dir.size() < 300) {
        dir += "\\a-directory-of-forty-characters-in-name";
        ASSERT_TRUE(win_mkdir(dir));
    }
    VBOXSIM vbox(dir + "\\home");
    make_vm(vbox, dir, "deep", "write out.txt deep\nsleep 60\n");
    WIN_RUN_RESULT r = vbox({"startvm", "deep", "--type", "headless"});
    EXPECT_EQ(0u, r.end.exit_code) << r.output;
    EXPECT_TRUE(wait_file(dir + "\\shared\\out.txt"));
    EXPECT_EQ(0u, vbox({"controlvm", "deep", "poweroff"}).end.exit_code);
    EXPECT_EQ("poweroff", vbox.state("deep"));
}
