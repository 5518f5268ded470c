// The platform layer's part for the job driver and the VM controller on
// Windows: the environment handed to the tool, local time, real paths, the
// files of the slot and of the shared directory opened without following a
// link, and the directory walk that holds every directory on the way; on
// non-ASCII and long paths.
#include <windows.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "filesys.h"
#include "platform.h"
#include "platform_win.h"
#include "status_text.h"
#include "win_test_util.h"

namespace {

// Enters a directory for the test's span, back to the old one after.
struct IN_DIR {
    std::string old = win_getcwd();
    explicit IN_DIR(const std::string& dir) { EXPECT_TRUE(platform_chdir(dir)) << dir; }
    ~IN_DIR() { platform_chdir(old); }
};

// Wine runs the test: some of the system's rules it does not keep.
bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

const char* const NON_ASCII_VALUE = "C:\\Users\\Jos\xc3\xa9\\\xe2\x98\x83 \xe6\x97\xa5\xe6\x9c\xac";

TEST(WinWrapperEnvironment, SetVariableReachesTheRuntimeTheBlockAndAChild) {
    ASSERT_TRUE(platform_setenv("LARKSPINDLE_WIN_TEST", NON_ASCII_VALUE));
    std::string v;
    ASSERT_TRUE(platform_getenv("LARKSPINDLE_WIN_TEST", v));
    EXPECT_EQ(v, NON_ASCII_VALUE);
    // The C runtime's own copy sees it too (code that still asks getenv).
    const wchar_t* w = _wgetenv(L"LARKSPINDLE_WIN_TEST");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(win_utf8(w), NON_ASCII_VALUE);

    std::vector<std::string> env = platform_environment();
    EXPECT_NE(std::find(env.begin(), env.end(), std::string("LARKSPINDLE_WIN_TEST=") + NON_ASCII_VALUE), env.end());
    // The environment as the runner hands it on: the child reads the value
    // unchanged, outside any code page.
    WIN_RUN_OPTIONS o;
    o.environment = &env;
    o.timeout = 60;
    WIN_RUN_RESULT r = win_run_capture({win_helper_path(), "env", "LARKSPINDLE_WIN_TEST"}, o);
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.end.exited);
    EXPECT_EQ(r.end.exit_code, 0u);
    EXPECT_EQ(r.output, NON_ASCII_VALUE);

    ASSERT_TRUE(platform_setenv("LARKSPINDLE_WIN_TEST", ""));
    EXPECT_TRUE(platform_getenv("LARKSPINDLE_WIN_TEST", v));
    EXPECT_EQ(v, "");
    EXPECT_FALSE(platform_getenv("LARKSPINDLE_WIN_TEST_UNSET", v));
    // A name that would carry a second assignment is refused.
    EXPECT_FALSE(platform_setenv("A=B", "x"));
    EXPECT_FALSE(platform_setenv("", "x"));
}

TEST(WinWrapperText, LocalTimeSignalNamesAbsolutePathsAndLocale) {
    time_t t = 1767225600;  // 2026-01-01 00:00 UTC
    struct tm local;
    ASSERT_TRUE(platform_local_time(t, local));
    EXPECT_EQ(mktime(&local), t);
    EXPECT_STREQ(platform_signal_name(SIGINT), "SIGINT");
    EXPECT_STREQ(platform_signal_name(SIGTERM), "SIGTERM");
    EXPECT_STREQ(platform_signal_name(SIGBREAK), "a signal");  // Ctrl-Break arrives as SIGINT
    EXPECT_STREQ(platform_signal_name(SIGSEGV), "a signal");
    struct {
        const char* path;
        bool absolute;
    } rows[] = {{"C:\\x", true},  {"c:/x", true},      {"\\\\server\\share\\x", true}, {"\\x", true},
                {"/x", true},     {"x\\y", false},     {"C:x", false},                 {"", false},
                {"shared", false}, {"..\\x", false}};
    for (const auto& r : rows) EXPECT_EQ(platform_path_is_absolute(r.path), r.absolute) << r.path;
    // No locale carries the tool's arguments here.
    EXPECT_EQ(platform_utf8_locale(), "");
    EXPECT_STREQ(platform_null_device(), "NUL");
    int fd = _open(platform_null_device(), _O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_write(fd, "x", 1), 1);
    _close(fd);
}

TEST(WinWrapperPaths, RealPathAndHeldCurrentDirectory) {
    WIN_TEMP_DIR dir;
    // A short path and one over 260 characters (where Wine cannot name the
    // final path: the full path stands in).
    for (const std::string& where : {dir.path, long_dir(dir)}) {
        ASSERT_TRUE(write_plain(where + "\\f.txt", "x"));
        std::string real = platform_real_path(where + "\\sub\\..\\.\\f.txt");
        ASSERT_FALSE(real.empty()) << where;
        EXPECT_NE(real.compare(0, 4, "\\\\?\\"), 0) << real;  // the usual spelling
        EXPECT_TRUE(platform_path_is_absolute(real)) << real;
        EXPECT_EQ(real.substr(real.size() - 6), "\\f.txt");
        EXPECT_EQ(real.find("\\.\\"), std::string::npos) << real;
        PLATFORM_FILE_INFO a, b;
        ASSERT_TRUE(platform_path_info(real.c_str(), a)) << real;
        ASSERT_TRUE(platform_path_info((where + "\\f.txt").c_str(), b));
        EXPECT_EQ(a.ino, b.ino);
        EXPECT_EQ(a.dev, b.dev);
    }
    EXPECT_EQ(platform_real_path(dir / "missing"), "");

    {
        IN_DIR in(dir.path);
        std::string here = win_getcwd();
        int held = platform_hold_current_dir();
        ASSERT_GE(held, 0);
        ASSERT_TRUE(win_mkdir(dir / "Jos\xc3\xa9"));
        ASSERT_TRUE(platform_chdir(dir / "Jos\xc3\xa9"));
        EXPECT_NE(win_getcwd(), here);
        EXPECT_TRUE(platform_return_to_held_dir(held));
        EXPECT_EQ(win_getcwd(), here);
        EXPECT_FALSE(platform_chdir(dir / "missing"));
    }
}

TEST(WinWrapperFiles, OpensWithoutFollowingReadsAtOffsetsAndTellsIdentity) {
    WIN_TEMP_DIR dir;
    std::string deep = long_dir(dir), f = deep + "\\VBox.log";
    ASSERT_TRUE(write_plain(f, "0123456789"));

    int fd = platform_open_nofollow(f.c_str(), PLATFORM_OPEN_READ);
    ASSERT_GE(fd, 0);
    char buf[16] = {0};
    EXPECT_EQ(platform_pread(fd, buf, 4, 6), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(platform_pread(fd, buf, 4, 10), 0);  // at the end
    // The position stays where it was: a read goes on from the start.
    EXPECT_EQ(_read(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "012");
    PLATFORM_FILE_INFO by_fd, by_path;
    ASSERT_TRUE(platform_fd_info(fd, by_fd));
    ASSERT_TRUE(platform_path_info(f.c_str(), by_path));
    EXPECT_TRUE(by_fd.regular);
    EXPECT_EQ(by_fd.size, 10);
    EXPECT_EQ(by_fd.dev, by_path.dev);
    EXPECT_EQ(by_fd.ino, by_path.ino);
    EXPECT_NE(by_fd.ino, 0u);
    EXPECT_FALSE(by_fd.directory);
    // Times count from 1970, as POSIX's: written a moment ago.
    EXPECT_LE(std::llabs(by_fd.mtime_ns / 1000000000 - (long long)time(nullptr)), 120) << by_fd.mtime_ns;
    _close(fd);
    PLATFORM_FILE_INFO followed;
    ASSERT_TRUE(platform_file_info(f.c_str(), followed));
    EXPECT_TRUE(followed.regular);
    EXPECT_EQ(followed.ino, by_path.ino);
    EXPECT_EQ(followed.mtime_ns, by_path.mtime_ns);
    ASSERT_TRUE(platform_file_info(deep.c_str(), followed));
    EXPECT_TRUE(followed.directory);
    EXPECT_FALSE(followed.regular);
    EXPECT_FALSE(platform_file_info((deep + "\\missing").c_str(), followed));

    // Another file is another identity; a directory opens and is no file.
    ASSERT_TRUE(write_plain(deep + "\\other", "x"));
    PLATFORM_FILE_INFO other;
    ASSERT_TRUE(platform_path_info((deep + "\\other").c_str(), other));
    EXPECT_NE(other.ino, by_path.ino);
    fd = platform_open_nofollow(deep.c_str(), PLATFORM_OPEN_READ);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(platform_fd_info(fd, by_fd));
    EXPECT_FALSE(by_fd.regular);
    EXPECT_TRUE(by_fd.directory);
    _close(fd);

    // Appending, and a new file that may not exist yet.
    fd = platform_open_nofollow(f.c_str(), PLATFORM_OPEN_APPEND);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_write(fd, "ab", 2), 2);
    _close(fd);
    EXPECT_EQ(read_plain(f), "0123456789ab");
    errno = 0;
    EXPECT_EQ(platform_open_nofollow(f.c_str(), PLATFORM_OPEN_CREATE_NEW), -1);
    EXPECT_EQ(errno, EEXIST);
    fd = platform_open_nofollow((deep + "\\copy").c_str(), PLATFORM_OPEN_CREATE_NEW);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_write(fd, "new", 3), 3);
    _close(fd);
    EXPECT_EQ(read_plain(deep + "\\copy"), "new");

    // What is not there, and the devices that act on their open.
    errno = 0;
    EXPECT_EQ(platform_open_nofollow((deep + "\\missing").c_str(), PLATFORM_OPEN_READ), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(platform_open_nofollow((deep + "\\missing").c_str(), PLATFORM_OPEN_APPEND), -1);
    for (const char* device : {"NUL", "CON", "\\\\.\\pipe\\larkspindle-none"}) {
        errno = 0;
        EXPECT_EQ(platform_open_nofollow(device, PLATFORM_OPEN_READ), -1) << device;
        EXPECT_EQ(errno, EINVAL) << device;
    }
    EXPECT_FALSE(platform_path_info((deep + "\\missing").c_str(), by_path));
}

TEST(WinWrapperFiles, ReplacesAFileInOneStep) {
    WIN_TEMP_DIR dir;
    // The screenshot's new picture over the last one.
    ASSERT_TRUE(write_plain(dir / "vbox_screenshot.png", "old"));
    ASSERT_TRUE(write_plain(dir / "vbox_screenshot.png.new", "new"));
    ASSERT_EQ(platform_replace((dir / "vbox_screenshot.png.new").c_str(), (dir / "vbox_screenshot.png").c_str()), 0);
    EXPECT_EQ(read_plain(dir / "vbox_screenshot.png"), "new");
    EXPECT_FALSE(win_file_exists(dir / "vbox_screenshot.png.new"));
    // And where nothing stood yet.
    ASSERT_TRUE(write_plain(dir / "a", "a"));
    ASSERT_EQ(platform_replace((dir / "a").c_str(), (dir / "b").c_str()), 0);
    EXPECT_EQ(read_plain(dir / "b"), "a");
    errno = 0;
    EXPECT_EQ(platform_replace((dir / "a").c_str(), (dir / "b").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_plain(dir / "b"), "a");
}

TEST(WinWrapperHeldDir, WalksWithoutLinksAndHoldsTheWay) {
    WIN_TEMP_DIR dir;
    IN_DIR in(dir.path);
    ASSERT_TRUE(win_mkdir(dir / "shared"));
    ASSERT_TRUE(win_mkdir(dir / "shared\\sub"));
    ASSERT_TRUE(write_plain(dir / "shared\\sub\\progress", "0.5\n"));
    ASSERT_TRUE(write_plain(dir / "shared\\file", "x"));

    for (const char* path : {"shared/sub/progress", "shared\\sub\\progress", "./shared//sub/progress"}) {
        PLATFORM_HELD_DIR held;
        std::string last;
        ASSERT_TRUE(held.open_parent(path, last)) << path;
        EXPECT_EQ(last, "progress");
        EXPECT_GE(held.fd(), 0);
        PLATFORM_FILE_INFO info;
        ASSERT_TRUE(held.entry_info(last, info));
        EXPECT_TRUE(info.regular);
        EXPECT_EQ(info.size, 4);
        int fd = held.open_entry(last);
        ASSERT_GE(fd, 0);
        char buf[8];
        EXPECT_EQ(_read(fd, buf, sizeof buf), 4);
        _close(fd);
        EXPECT_FALSE(held.entry_info("missing", info));
        EXPECT_FALSE(held.entry_info("sub\\progress", info));  // one name, not a path
    }

    {
        PLATFORM_HELD_DIR held;
        std::string last;
        ASSERT_TRUE(held.open_parent("shared/sub/progress", last));
        EXPECT_EQ(held.remove_entry(last), 0);
        EXPECT_FALSE(win_file_exists(dir / "shared\\sub\\progress"));
        errno = 0;
        EXPECT_EQ(held.remove_entry(last), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    // A single name is in the current directory; a file or a missing
    // directory on the way holds nothing; an absolute path walks from its root.
    std::string last;
    PLATFORM_HELD_DIR a, b, c, d, e;
    EXPECT_TRUE(a.open_parent("shared", last));
    EXPECT_EQ(last, "shared");
    EXPECT_FALSE(b.open_parent("shared/file/x", last));
    EXPECT_FALSE(c.open_parent("shared/none/x", last));
    EXPECT_FALSE(d.open_parent("", last));
    ASSERT_TRUE(e.open_parent(dir / "shared\\file", last));
    PLATFORM_FILE_INFO info;
    ASSERT_TRUE(e.entry_info(last, info));
    EXPECT_EQ(info.size, 1);
}

TEST(WinWrapperHeldDir, CreatesAFileInTheHeldDirectoryExclusively) {
    WIN_TEMP_DIR dir;
    // Deeper than 260 characters: the creation is relative to the handle.
    std::string deep = long_dir(dir);
    ASSERT_TRUE(win_mkdir(deep + "\\shared"));
    ASSERT_TRUE(write_plain(deep + "\\shared\\taken", "guest's"));
    PLATFORM_HELD_DIR held;
    std::string last;
    ASSERT_TRUE(held.open_parent(deep + "\\shared\\input.txt", last));
    int fd = platform_create_at(held.fd(), last.c_str(), 0644);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_EQ(_write(fd, "job input", 9), 9);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(read_plain(deep + "\\shared\\input.txt"), "job input");
    // A name that stands is left alone, whatever it is.
    errno = 0;
    EXPECT_EQ(platform_create_at(held.fd(), "taken", 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_plain(deep + "\\shared\\taken"), "guest's");
    errno = 0;
    EXPECT_EQ(platform_create_at(held.fd(), "input.txt", 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    // One component only, and a held directory to create in.
    for (const char* name : {"..\\out", "sub/x", "C:x", "", ".", ".."}) {
        errno = 0;
        EXPECT_EQ(platform_create_at(held.fd(), name, 0644), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    errno = 0;
    EXPECT_EQ(platform_create_at(-1, "x", 0644), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(win_file_exists(deep + "\\out"));
    // The shared directory's copies of the job's files, as the file layer
    // makes them in it: exclusively, a name already there left alone.
    ASSERT_TRUE(write_plain(dir / "input.txt", std::string(100000, 'j')));
    EXPECT_EQ(korva_copy_at((dir / "input.txt").c_str(), held.fd(), "copied.txt"), 0);
    EXPECT_EQ(read_plain(deep + "\\shared\\copied.txt"), std::string(100000, 'j'));
    EXPECT_EQ(korva_copy_at((dir / "input.txt").c_str(), held.fd(), "taken"), ERR_FOPEN);
    EXPECT_EQ(read_plain(deep + "\\shared\\taken"), "guest's");
    EXPECT_EQ(korva_copy_at((dir / "missing").c_str(), held.fd(), "none"), ERR_FOPEN);
    EXPECT_FALSE(win_file_exists(deep + "\\shared\\none"));
    // Non-ASCII names as the job file may give them.
    fd = platform_create_at(held.fd(), "Jos\xc3\xa9.txt", 0644);
    ASSERT_GE(fd, 0);
    _close(fd);
    EXPECT_TRUE(win_file_exists(deep + "\\shared\\Jos\xc3\xa9.txt"));
}

TEST(WinWrapperHeldDir, NoDirectoryOnTheWayCanBeMovedWhileHeld) {
    // Wine 8 lets a directory be renamed while a handle without
    // FILE_SHARE_DELETE is open on it; Windows refuses (a sharing
    // violation). The walk's other rules are tested above.
    if (under_wine()) GTEST_SKIP() << "Wine does not keep a held directory in place";
    WIN_TEMP_DIR dir;
    IN_DIR in(dir.path);
    ASSERT_TRUE(win_mkdir(dir / "shared"));
    ASSERT_TRUE(win_mkdir(dir / "shared\\sub"));
    {
        PLATFORM_HELD_DIR held;
        std::string last;
        ASSERT_TRUE(held.open_parent("shared/sub/progress", last));
        for (const char* d : {"shared", "shared\\sub"}) {
            EXPECT_FALSE(MoveFileExW(win_long_path(dir / d).c_str(), win_long_path(dir / "moved").c_str(), 0)) << d;
        }
    }
    // Once let go, it can be.
    EXPECT_TRUE(MoveFileExW(win_long_path(dir / "shared").c_str(), win_long_path(dir / "moved").c_str(), 0));
}

}  // namespace
