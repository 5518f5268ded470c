// The slot's file rules on Windows: bounded reads that let through only a
// disk file, the program's own files opened without following a link, and
// the atomic replacement, on non-ASCII and long paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include "platform_win.h"
#include "status_text.h"
#include "win_test_util.h"

namespace {

// A symbolic link to target (a name in the link's directory), when this
// system lets the test make one (Windows asks for the privilege or
// developer mode).
bool make_file_link(const std::string& link, const std::string& target) {
    if (!CreateSymbolicLinkW(win_long_path(link).c_str(), win_wide(target).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        return false;
    // Wine 8 reports success and leaves no entry that can be looked at.
    DWORD attr = GetFileAttributesW(win_long_path(link).c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(WinReadFileBounded, ReadsWholeFilesAndRefusesTheRest) {
    WIN_TEMP_DIR dir;
    std::string deep = long_dir(dir) + "\\job.xml";
    ASSERT_GT(deep.size(), 300u);
    ASSERT_TRUE(write_plain(dir / "job.xml", "<job/>\n"));
    ASSERT_TRUE(write_plain(deep, std::string(5000, 'x')));
    ASSERT_TRUE(write_plain(dir / "empty", ""));
    win_mkdir(dir / "adir");
    struct CASE {
        std::string path;
        size_t limit;
        int rc;
        std::string content;
    } cases[] = {
        {dir / "job.xml", 100, 0, "<job/>\n"},
        {dir / "empty", 100, 0, ""},
        {deep, 5000, 0, std::string(5000, 'x')},
        {deep, 4999, ERR_FILE_TOO_LARGE, ""},
        {dir / "missing", 100, ERR_NOT_FOUND, ""},
        {dir / "nodir\\missing", 100, ERR_NOT_FOUND, ""},
        {dir / "adir", 100, ERR_NOT_REGULAR_FILE, ""},
        {"NUL", 100, ERR_NOT_REGULAR_FILE, ""},
        {"CON", 100, ERR_NOT_REGULAR_FILE, ""},
        {"\\\\.\\pipe\\larkspindle-none", 100, ERR_NOT_REGULAR_FILE, ""},
    };
    for (const CASE& c : cases) {
        for (bool follow : {false, true}) {
            std::string out = "stale";
            EXPECT_EQ(win_read_file_bounded(c.path, out, c.limit, follow), c.rc) << c.path;
            EXPECT_EQ(out, c.content) << c.path;
        }
    }
}

TEST(WinReadFileBounded, LinkFollowedOnlyWhenAsked) {
    WIN_TEMP_DIR dir;
    ASSERT_TRUE(write_plain(dir / "secret", "host file"));
    if (!make_file_link(dir / "link", "secret")) GTEST_SKIP() << "no symbolic links here";
    std::string out;
    unsigned long error = 0;
    EXPECT_EQ(win_read_file_bounded(dir / "link", out, 100, false, &error), ERR_NOT_REGULAR_FILE) << error;
    EXPECT_EQ(out, "");
    EXPECT_EQ(win_read_file_bounded(dir / "link", out, 100, true, &error), 0) << error;
    EXPECT_EQ(out, "host file");
}

TEST(WinOwnFile, AppendsTruncatesAndRefusesDirectories) {
    WIN_TEMP_DIR dir;
    std::string deep = long_dir(dir) + "\\stderr.txt";
    for (const std::string& path : {dir / "stderr.txt", deep}) {
        FILE* f = win_fopen_own_file(path, "a");
        ASSERT_NE(f, nullptr) << path;
        fputs("one\n", f);
        fclose(f);
        f = win_fopen_own_file(path, "a");
        ASSERT_NE(f, nullptr);
        fputs("two\n", f);
        fclose(f);
        EXPECT_EQ(read_plain(path), "one\ntwo\n");
        f = win_fopen_own_file(path, "w");
        ASSERT_NE(f, nullptr);
        fputs("new\n", f);
        fclose(f);
        EXPECT_EQ(read_plain(path), "new\n");
    }
    win_mkdir(dir / "adir");
    errno = 0;
    EXPECT_EQ(win_fopen_own_file(dir / "adir", "a"), nullptr);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(win_fopen_own_file("NUL", "w"), nullptr);
}

TEST(WinOwnFile, PlantedLinkIsReplacedNotWrittenThrough) {
    WIN_TEMP_DIR dir;
    ASSERT_TRUE(write_plain(dir / "secret", "host file"));
    if (!make_file_link(dir / "stderr.txt", "secret")) GTEST_SKIP() << "no symbolic links here";
    FILE* f = win_fopen_own_file(dir / "stderr.txt", "a");
    ASSERT_NE(f, nullptr);
    fputs("ours\n", f);
    fclose(f);
    EXPECT_EQ(read_plain(dir / "secret"), "host file");
    EXPECT_EQ(read_plain(dir / "stderr.txt"), "ours\n");
    EXPECT_FALSE(GetFileAttributesW(win_long_path(dir / "stderr.txt").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
}

TEST(WinWriteFileAtomically, ReplacesWholeAndLeavesNoTemporary) {
    WIN_TEMP_DIR dir;
    std::string deep = long_dir(dir) + "\\checkpoint.xml";
    for (const std::string& path : {dir / "checkpoint.xml", deep}) {
        EXPECT_EQ(win_write_file_atomically(path, "first"), 0) << path;
        EXPECT_EQ(read_plain(path), "first");
        // A stale temporary file from a crash is no obstacle.
        ASSERT_TRUE(write_plain(path + ".new", "stale"));
        EXPECT_EQ(win_write_file_atomically(path, std::string(100000, 'z')), 0);
        EXPECT_EQ(read_plain(path), std::string(100000, 'z'));
        EXPECT_FALSE(win_file_exists(path + ".new"));
    }
    // A directory that cannot hold it: the old state stays, nothing is left.
    EXPECT_EQ(win_write_file_atomically(dir / "nodir\\x.xml", "x"), ERR_FOPEN);
    win_mkdir(dir / "adir");
    EXPECT_EQ(win_write_file_atomically(dir / "adir", "x"), ERR_RENAME);
    EXPECT_FALSE(win_file_exists(dir / "adir.new"));
}

TEST(WinWriteFileAtomically, PlantedLinksAreReplacedNotWrittenThrough) {
    WIN_TEMP_DIR dir;
    ASSERT_TRUE(write_plain(dir / "secret", "host file"));
    if (!make_file_link(dir / "state.xml.new", "secret") || !make_file_link(dir / "state.xml", "secret"))
        GTEST_SKIP() << "no symbolic links here";
    EXPECT_EQ(win_write_file_atomically(dir / "state.xml", "ours"), 0);
    EXPECT_EQ(read_plain(dir / "secret"), "host file");
    EXPECT_EQ(read_plain(dir / "state.xml"), "ours");
}

TEST(WinDirectories, ListsNonAsciiAndDeepNames) {
    WIN_TEMP_DIR dir;
    std::string deep = long_dir(dir);
    for (const std::string& d : {dir.path, deep}) {
        ASSERT_TRUE(write_plain(d + "\\r\xc3\xa9sultat.txt", "1"));
        ASSERT_TRUE(write_plain(d + "\\.hidden", "2"));
        win_mkdir(d + "\\sub");
    }
    std::vector<std::string> names;
    ASSERT_TRUE(win_list_dir(deep, names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "r\xc3\xa9sultat.txt", "sub"}));
    ASSERT_TRUE(win_list_dir(deep + "\\sub", names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(win_list_dir(dir / "missing", names));
    EXPECT_FALSE(win_list_dir(dir / "r\xc3\xa9sultat.txt", names));
}

TEST(WinDirectories, CurrentDirectoryAndSpace) {
    WIN_TEMP_DIR dir;
    std::string deep = long_dir(dir);
    std::string old = win_getcwd();
    ASSERT_FALSE(old.empty());
    ASSERT_TRUE(SetCurrentDirectoryW(win_long_path(deep).c_str()));
    std::string here = win_getcwd();
    SetCurrentDirectoryW(win_wide(old).c_str());
    // Set through the long form, told back in it or in the plain one.
    EXPECT_NE(here.find(deep.substr(2)), std::string::npos) << here;
    ASSERT_TRUE(write_plain(deep + "\\f", "x"));
    for (const std::string& p : {dir.path, deep, deep + "\\f"}) {
        double total = -1, free_space = -1;
        ASSERT_TRUE(win_filesystem_space(p, total, free_space)) << p;
        EXPECT_GT(total, 0);
        EXPECT_GE(free_space, 0);
        EXPECT_LE(free_space, total);
    }
    double total, free_space;
    EXPECT_FALSE(win_filesystem_space(dir / "missing\\deeper", total, free_space));
}

}  // namespace
