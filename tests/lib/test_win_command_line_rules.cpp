// The Windows command-line quoting, on every system: the same hostile
// arguments as the Windows tests round-trip through a model of the C
// runtime's documented splitting rules, and the model is held to
// Microsoft's own examples. Under Wine the real splitters judge the same
// table (tests/windows/test_win_command_line.cpp); this catches a fault in
// the quoting without a Windows build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../windows/win_quoting_cases.h"
#include "platform_win.h"

namespace {

// The C runtime's rules: the program name runs to the first blank, quotes
// only grouping; then arguments split at blanks outside quotes, 2n
// backslashes before a quote give n and the quote opens or closes, 2n+1 give
// n and a literal quote, backslashes elsewhere are themselves, and "" inside
// quotes is a literal quote.
std::vector<std::string> model_split(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    std::string name;
    bool quoted = false;
    for (; i < line.size(); i++) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            break;
        } else {
            name += c;
        }
    }
    out.push_back(name);
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
        if (i >= line.size()) break;
        std::string arg;
        quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (c == '\\') {
                size_t n = 0;
                while (i < line.size() && line[i] == '\\') {
                    n++;
                    i++;
                }
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2) {
                        arg += '"';
                        i++;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                i++;
                continue;
            }
            if (!quoted && (c == ' ' || c == '\t')) break;
            arg += c;
            i++;
        }
        out.push_back(arg);
    }
    return out;
}

}  // namespace

TEST(WinCommandLineRules, TheModelSplitsTheDocumentedExamples) {
    for (const WIN_SPLIT_EXAMPLE& c : documented_split_examples) {
        std::vector<std::string> got = model_split(c.line);
        ASSERT_FALSE(got.empty()) << c.line;
        EXPECT_EQ(c.args, std::vector<std::string>(got.begin() + 1, got.end())) << c.line;
    }
}

TEST(WinCommandLineRules, HostileArgumentsComeBackWhole) {
    std::vector<std::string> all = {"C:\\Program Files\\Oracle\\VirtualBox\\VBoxManage.exe"};
    for (const char* arg : hostile_arguments) {
        std::vector<std::string> argv = {all[0], "before", arg, "after"};
        std::string line = win_command_line(argv);
        ASSERT_FALSE(line.empty()) << arg;
        EXPECT_EQ(argv, model_split(line)) << "argument [" << arg << "] as line [" << line << "]";
        all.push_back(arg);
    }
    EXPECT_EQ(all, model_split(win_command_line(all)));
}

TEST(WinCommandLineRules, BareWhenNothingNeedsQuoting) {
    struct CASE {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"showvminfo", "showvminfo"},
        {"--machinereadable", "--machinereadable"},
        {"C:\\dir\\", "C:\\dir\\"},
        {"", "\"\""},
        {"a b\\", "\"a b\\\\\""},
        {"a\"b", "\"a\\\"b\""},
    };
    for (const CASE& c : cases) EXPECT_EQ(c.quoted, win_quote_argument(c.arg)) << c.arg;
}
