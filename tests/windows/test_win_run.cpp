// The Windows runner: a program started from its argument vector, its
// output and error through one pipe, its exit code, the limit and the
// interrupt that stop it together with everything it started.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_win.h"
#include "status_text.h"
#include "win_test_util.h"

TEST(WinRun, OutputErrorAndExitCode) {
    struct CASE {
        const char* text;
        const char* code;
        unsigned long want_code;
    } cases[] = {{"hello", "0", 0}, {"VBoxManage: error: x", "1", 1}, {"usage", "2", 2}, {"", "259", 259}};
    for (const CASE& c : cases) {
        WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "print", c.text, c.code});
        EXPECT_EQ(0, r.rc);
        EXPECT_FALSE(r.end.spawn_failed);
        EXPECT_FALSE(r.end.timed_out);
        ASSERT_TRUE(r.end.exited);
        EXPECT_EQ(c.want_code, r.end.exit_code);
        EXPECT_EQ(std::string(c.text) + "err", r.output);
    }
}

TEST(WinRun, AProgramThatCannotBeFoundIsNotStarted) {
    WIN_TEMP_DIR dir;
    for (const std::string& name : {dir / "VBoxManage.exe", std::string("no-such-program-larkspindle")}) {
        WIN_RUN_RESULT r = win_run_capture({name, "--version"});
        EXPECT_EQ(ERR_EXEC, r.rc) << name;
        EXPECT_TRUE(r.end.spawn_failed);
        EXPECT_EQ((unsigned long)ERROR_FILE_NOT_FOUND, r.end.spawn_error);
        EXPECT_FALSE(r.end.exited);
    }
}

TEST(WinRun, TheEnvironmentGivenIsTheProgramsWhole) {
    // SystemRoot is what a Windows program needs to start at all.
    std::string root;
    ASSERT_TRUE(win_getenv("SystemRoot", root));
    std::vector<std::string> env = {"SystemRoot=" + root, "LC_ALL=C", "LARKSPINDLE_X=caf\xc3\xa9 au lait"};
    WIN_RUN_OPTIONS o;
    o.environment = &env;
    WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "env", "LARKSPINDLE_X"}, o);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(0u, r.end.exit_code);
    EXPECT_EQ("caf\xc3\xa9 au lait", r.output);
    r = win_run_capture({win_helper_path(), "env", "PATH"}, o);
    EXPECT_EQ(1u, r.end.exit_code) << "PATH came through: " << r.output;
}

// The limit ends the program and the child it started (a tool's helper that
// holds the pipe would otherwise keep the command alive), soon after it passes.
TEST(WinRun, TheLimitStopsTheProgramAndItsChildren) {
    WIN_TEMP_DIR dir;
    std::string pidfile = dir / "child.pid";
    WIN_RUN_OPTIONS o;
    o.timeout = 1.0;
    WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "spawn-sleeper", pidfile, "60"}, o);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(r.end.timed_out);
    EXPECT_FALSE(r.end.interrupted);
    EXPECT_GE(r.seconds, 0.9);
    EXPECT_LT(r.seconds, 10.0);
    EXPECT_EQ(0u, r.output.find("started ")) << r.output;
    FILE* f = win_fopen(pidfile, "r");
    ASSERT_NE(nullptr, f);
    unsigned long child = 0;
    ASSERT_EQ(1, fscanf(f, "%lu", &child));
    fclose(f);
    WIN_PROCESS_WATCH watch;
    // Gone already, or ending: either way not for long.
    if (watch.open((int)child)) {
        EXPECT_TRUE(watch.wait(5.0)) << "the child " << child << " still runs";
    }
}

TEST(WinRun, TheInterruptStopsTheProgram) {
    int asked = 0;
    WIN_RUN_OPTIONS o;
    o.slice = 0.02;
    o.interrupt = [&asked]() { return ++asked >= 5; };
    WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "sleep", "60"}, o);
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(r.end.interrupted);
    EXPECT_FALSE(r.end.timed_out);
    EXPECT_GE(asked, 5);
    EXPECT_LT(r.seconds, 10.0);
}

// A flood is read as fast as it comes, every byte handed on once, and the
// limit is still looked at while it lasts.
TEST(WinRun, AFloodOfOutputIsReadWhole) {
    size_t bytes = 0;
    bool other = false;
    WIN_RUN_END end;
    int rc = win_run({win_helper_path(), "flood", "64"}, WIN_RUN_OPTIONS(),
                     [&](const char* d, size_t n) {
                         bytes += n;
                         for (size_t i = 0; i < n; i++) other |= d[i] != 'x';
                     },
                     end);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(0u, end.exit_code);
    EXPECT_EQ((size_t)64 << 20, bytes);
    EXPECT_FALSE(other);

    WIN_RUN_OPTIONS o;
    o.timeout = 0.5;
    WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "flood", "1000000"}, o);
    EXPECT_TRUE(r.end.timed_out);
    EXPECT_LT(r.seconds, 10.0);
}

// A helper left running with the program's output does not hold the
// command once the program itself has ended, and is left alone, as on POSIX
// (only a stop at the limit or for an interrupt ends the whole group).
TEST(WinRun, ALeftoverChildDoesNotHoldTheCommand) {
    WIN_TEMP_DIR dir;
    std::string pidfile = dir / "child.pid";
    WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "spawn-sleeper", pidfile, "30", "0"});
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(r.end.exited);
    EXPECT_FALSE(r.end.timed_out);
    EXPECT_LT(r.seconds, 10.0);
    FILE* f = win_fopen(pidfile, "r");
    ASSERT_NE(nullptr, f);
    unsigned long child = 0;
    ASSERT_EQ(1, fscanf(f, "%lu", &child));
    fclose(f);
    WIN_PROCESS_WATCH watch;
    ASSERT_TRUE(watch.open((int)child));
    EXPECT_TRUE(watch.alive());
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, (DWORD)child);
    ASSERT_NE(nullptr, h);
    TerminateProcess(h, 1);
    CloseHandle(h);
    EXPECT_TRUE(watch.wait(5.0));
}

// A program deeper than the old path limit cannot be started by
// CreateProcessW in any form: it is refused as too long, not reported as
// missing. (VBoxManage.exe lives in its install directory, never so deep;
// the slot's files of any length are WinPaths' cases.)
TEST(WinRun, AProgramDeeperThanTheOldPathLimitIsRefusedAsTooLong) {
    WIN_TEMP_DIR dir;
    std::string path = dir.path;
    while (path.size() < 300) {
        path += "\\VirtualBox-\xc3\xa9-0123456789-0123456789";
        ASSERT_TRUE(win_mkdir(path));
    }
    std::string copy = path + "\\VBoxManage.exe";
    ASSERT_TRUE(CopyFileW(win_long_path(win_helper_path()).c_str(), win_long_path(copy).c_str(), FALSE));
    ASSERT_EQ(copy, win_search_program(copy));
    WIN_RUN_RESULT r = win_run_capture({copy, "print", "deep", "3"});
    EXPECT_EQ(ERR_EXEC, r.rc);
    EXPECT_TRUE(r.end.spawn_failed);
    EXPECT_EQ((unsigned long)ERROR_FILENAME_EXCED_RANGE, r.end.spawn_error);
}

// The tool by its bare name, as the runner names it, is the installer's
// one, found by win_find_vboxmanage's order and not only on PATH.
TEST(WinRun, TheToolByItsBareNameIsTheInstalledOne) {
    WIN_TEMP_DIR dir;
    ASSERT_TRUE(win_mkdir(dir / "Oracle VirtualBox"));
    std::string tool = dir / "Oracle VirtualBox" + "\\VBoxManage.exe";
    ASSERT_TRUE(CopyFileW(win_long_path(win_helper_path()).c_str(), win_long_path(tool).c_str(), FALSE));
    std::string old;
    bool had = win_getenv("VBOX_MSI_INSTALL_PATH", old);
    SetEnvironmentVariableW(L"VBOX_MSI_INSTALL_PATH", win_wide(dir / "Oracle VirtualBox").c_str());
    for (const char* name : {"VBoxManage", "vboxmanage.exe"}) {
        WIN_RUN_RESULT r = win_run_capture({name, "print", "installed", "0"});
        EXPECT_EQ(0, r.rc) << name << ": " << r.end.spawn_error;
        EXPECT_EQ("installederr", r.output) << name;
    }
    SetEnvironmentVariableW(L"VBOX_MSI_INSTALL_PATH", had ? win_wide(old).c_str() : nullptr);
}
