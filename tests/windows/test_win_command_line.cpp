// The command line built from an argument vector must split back into
// exactly that vector by both splitters a Windows program may use: the
// shell's CommandLineToArgvW and the C runtime's (here through wmain of the
// helper program). A wrong quote would let an argument become two, or carry
// a shell's operator into the tool's options: each row is an attack or an
// edge of the rules.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_win.h"
#include "status_text.h"
#include "win_quoting_cases.h"
#include "win_test_util.h"

namespace {

std::vector<std::string> split_by_shell(const std::string& line) {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* w = CommandLineToArgvW(win_wide(line).c_str(), &n);
    if (!w) return out;
    for (int i = 0; i < n; i++) out.push_back(win_utf8(w[i]));
    LocalFree(w);
    return out;
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

// The arguments the helper's C runtime gave it, one hex line each.
std::vector<std::string> split_by_c_runtime(const std::vector<std::string>& argv) {
    WIN_RUN_RESULT r = win_run_capture(argv);
    std::vector<std::string> out;
    EXPECT_EQ(0, r.rc);
    EXPECT_TRUE(r.end.exited);
    size_t start = 0;
    while (start < r.output.size()) {
        size_t end = r.output.find('\n', start);
        if (end == std::string::npos) end = r.output.size();
        std::string line = r.output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(unhex(line));
        start = end + 1;
    }
    return out;
}

}  // namespace

TEST(WinCommandLine, HostileArgumentsComeBackWholeFromCommandLineToArgvW) {
    for (const char* arg : hostile_arguments) {
        std::vector<std::string> argv = {"C:\\Program Files\\Oracle\\VirtualBox\\VBoxManage.exe", "before", arg,
                                         "after"};
        std::string line = win_command_line(argv);
        ASSERT_FALSE(line.empty()) << arg;
        EXPECT_EQ(argv, split_by_shell(line)) << "argument [" << arg << "] as line [" << line << "]";
    }
}

TEST(WinCommandLine, HostileArgumentsComeBackWholeFromTheCRuntime) {
    // All at once and each alone: together they show that no argument's
    // quoting runs into the next.
    std::vector<std::string> all = {win_helper_path(), "echo-args"};
    for (const char* arg : hostile_arguments) {
        all.push_back(arg);
        std::vector<std::string> one = {win_helper_path(), "echo-args", "before", arg, "after"};
        std::vector<std::string> want = {"before", arg, "after"};
        EXPECT_EQ(want, split_by_c_runtime(one)) << "argument [" << arg << "] as line ["
                                                 << win_command_line(one) << "]";
    }
    std::vector<std::string> want(all.begin() + 2, all.end());
    EXPECT_EQ(want, split_by_c_runtime(all));
}

TEST(WinCommandLine, ProgramNameWithBlanksAndNonAsciiLetters) {
    WIN_TEMP_DIR dir;
    std::string sub = dir / "Virtual Box \xc3\xa9";
    ASSERT_TRUE(win_mkdir(sub));
    std::string copy = sub + "\\win helper.exe";
    ASSERT_TRUE(CopyFileW(win_long_path(win_helper_path()).c_str(), win_long_path(copy).c_str(), FALSE));
    std::vector<std::string> argv = {copy, "echo-args", "a b", "\"x\""};
    EXPECT_EQ(argv, split_by_shell(win_command_line(argv)));
    std::vector<std::string> want = {"a b", "\"x\""};
    EXPECT_EQ(want, split_by_c_runtime(argv));
}

// The splitters themselves, on the lines Microsoft's documentation of the
// C runtime's parsing gives as examples: the round trips above are only as
// good as the splitters they run through.
TEST(WinCommandLine, SplittersParseTheDocumentedExamples) {
    for (const WIN_SPLIT_EXAMPLE& c : documented_split_examples) {
        std::vector<std::string> shell = split_by_shell(c.line);
        ASSERT_FALSE(shell.empty()) << c.line;
        EXPECT_EQ(c.args, std::vector<std::string>(shell.begin() + 1, shell.end())) << c.line;
    }
}

TEST(WinCommandLine, WhatCannotBeCarriedIsRefusedNotSent) {
    struct CASE {
        std::vector<std::string> argv;
        const char* why;
    } cases[] = {
        {{}, "no program name"},
        {{""}, "no program name"},
        {{"VBoxManage.exe", std::string("a\0b", 3)}, "an argument holds a NUL byte"},
        {{"Virtual\"Box.exe", "x"}, "the program name holds a quote or a line end"},
        {{"VBox\nManage.exe"}, "the program name holds a quote or a line end"},
    };
    for (const CASE& c : cases) {
        std::string why;
        EXPECT_EQ("", win_command_line(c.argv, &why));
        EXPECT_EQ(c.why, why);
    }
    // And the runner starts nothing for them.
    WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "echo-args", std::string("x\0y", 3)});
    EXPECT_EQ(ERR_EXEC, r.rc);
    EXPECT_TRUE(r.end.spawn_failed);
    EXPECT_EQ("", r.output);
}
