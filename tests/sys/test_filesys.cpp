/*
 * Exercises file, directory, path and lock helpers against real files, mostly built in a TempDir,
 * and checks both the returned code and what is left on disk. Where a helper pauses between
 * attempts, a ScopedFakeClock lets the pause take no real time, and the test then reads the static
 * FakeClock::sleeps and FakeClock::now to learn how often and how long it waited. Small fixtures
 * supply what plain files cannot: a timer whose signals interrupt blocking calls, a directory on a
 * second file system, and a rival for a lock. Cases that need links, FIFOs or POSIX modes are
 * skipped on platforms without them.
 */
#include "filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "status_text.h"
#include "sys_support.h"
#include "util.h"

using sys_test::current_dir;
using sys_test::fd_inherited;
using sys_test::FakeClock;
using sys_test::make_dir;
using sys_test::PLANTS_LINKS_AND_FIFOS;
#ifndef _WIN32
using sys_test::mode_of;
#endif
using sys_test::read_file;
using sys_test::ScopedFakeClock;
using sys_test::TempDir;
using sys_test::write_file;

// ---- opening ---------------------------------------------------------------

TEST(KorvaFopen, MissingFileForReadingReturnsAtOnce) {
    TempDir tmp;
    ScopedFakeClock clock;
    for (const char* mode : {"r", "rb", "r+"}) {
        // None of these modes creates a file, "r+" included, so a missing file is a final answer
        // and waiting for it would only delay the caller.
        EXPECT_EQ(korva_fopen((tmp / "missing").c_str(), mode), nullptr) << mode;
    }
    EXPECT_TRUE(FakeClock::sleeps.empty());
}

// A failed open for writing earns exactly one pause of at most a second, unlike a failed open for
// reading, which earns none. The count is an ASSERT because the lines after it index the first
// sleep.
TEST(KorvaFopen, WriteInMissingDirectoryFailsAfterOnePause) {
    TempDir tmp;
    ScopedFakeClock clock;
    EXPECT_EQ(korva_fopen((tmp / "nodir/file").c_str(), "w"), nullptr);
    ASSERT_EQ(FakeClock::sleeps.size(), 1u);
    EXPECT_GE(FakeClock::sleeps[0], 0.0);
    EXPECT_LE(FakeClock::sleeps[0], 1.0);
}

// Checked for a writing and a reading stream, since an inherited descriptor would stay open in a
// program started later. Reading "data" back shows that the streams are usable as well.
TEST(KorvaFopen, OpensCloseOnExec) {
    TempDir tmp;
    FILE* f = korva_fopen((tmp / "a").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(fd_inherited(fileno(f)));
    fputs("data", f);
    fclose(f);
    f = korva_fopen((tmp / "a").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(fd_inherited(fileno(f)));
    char buf[16] = {};
    ASSERT_NE(fgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "data");
    fclose(f);
}

#ifndef _WIN32
namespace {

// Opening a FIFO for reading blocks until a writer comes; a timer signal
// without SA_RESTART interrupts that open with EINTR.
class InterruptingTimer {
public:
    // suseconds_t: the field's own type (long on Linux, int on macOS).
    explicit InterruptingTimer(suseconds_t usec) {
        // The handler is a plain function pointer and cannot reach an object, so its state is
        // static. The count restarts here, before the handler is installed, so it covers this
        // timer alone; only one such timer can be in use at a time.
        signals = 0;
        struct sigaction sa;
        // Zeroing leaves sa_flags at 0, which is what keeps SA_RESTART off.
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = [](int) {
            signals = signals + 1;
            // write() may be called from a signal handler, where stdio may not. The descriptor has
            // to be non-blocking, or a full pipe would hang the process inside the handler.
            if (notify_fd >= 0 && write(notify_fd, "s", 1) != 1) {
                // A full pipe already holds the news.
            }
        };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        // The first pair is the repeat interval and the second the first expiry, so 300000 fires
        // after 0.3 s and each 0.3 s from then on. The value goes into a microseconds field and
        // must stay below 1000000.
        struct itimerval it = {{0, usec}, {0, usec}};
        setitimer(ITIMER_REAL, &it, nullptr);
    }
    // The timer stops before the old action returns. In the other order a late SIGALRM could meet
    // the default action, which ends the process.
    ~InterruptingTimer() {
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

    // Signals delivered since the timer was set.
    static volatile sig_atomic_t signals;
    // When not negative, every signal also writes one byte here.
    static int notify_fd;

private:
    // The SIGALRM action found at construction, put back by the destructor.
    struct sigaction old_;
};

volatile sig_atomic_t InterruptingTimer::signals = 0;
int InterruptingTimer::notify_fd = -1;

}  // namespace
#endif

// A child acts as the FIFO's writer but holds back until the first signal has reached it through
// the pipe. The parent's first open is therefore certain to be interrupted, and a later attempt
// meets the writer and succeeds.
TEST(KorvaFopen, InterruptedOpenIsRetried) {
#ifdef _WIN32
    GTEST_SKIP() << "no FIFOs or interrupting signals on Windows";
#else
    TempDir tmp;
    std::string fifo = tmp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The writer comes once the open has been interrupted, however slow the
    // machine; the timer's period leaves it time before the retries run out.
    int news[2];
    ASSERT_EQ(pipe(news), 0);
    // The signal handler writes to this end and must never block on it.
    fcntl(news[1], F_SETFL, O_NONBLOCK);
    pid_t writer = fork();
    if (writer == 0) {
        // With its own copy of the write end closed, the child sees end of file if the parent goes
        // away without a signal, instead of waiting forever in read().
        close(news[1]);
        char c;
        if (read(news[0], &c, 1) != 1) _exit(1);
        // This open blocks in turn until the parent has the FIFO open for reading, so it does not
        // matter which side arrives first.
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) {
            if (write(fd, "hello\n", 6) != 6) _exit(1);
            close(fd);
        }
        // _exit() ends the child without running the parent's exit handlers or flushing stdio
        // buffers copied by fork().
        _exit(0);
    }
    close(news[0]);
    FILE* f;
    {
        // The order matters: the fake clock makes the pauses between attempts free, and notify_fd
        // is set before the timer starts so that the first signal is already reported.
        ScopedFakeClock clock;
        InterruptingTimer::notify_fd = news[1];
        InterruptingTimer timer(300000);
        f = korva_fopen(fifo.c_str(), "r");
        // The timer still runs until the block ends, so the handler is told to stop writing before
        // the pipe is closed below. Otherwise it could write to a closed or reused descriptor.
        InterruptingTimer::notify_fd = -1;
    }
    close(news[1]);
    size_t pauses = FakeClock::sleeps.size();
    ASSERT_NE(f, nullptr);
    // At least one pause proves that the open was interrupted; five is the limit that the next
    // test pins down.
    EXPECT_GE(pauses, 1u);
    EXPECT_LE(pauses, 5u);
    char buf[16] = {};
    EXPECT_NE(fgets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "hello\n");
    fclose(f);
    // Reaps the child, which would otherwise stay a zombie for the rest of the test run.
    waitpid(writer, nullptr, 0);
#endif
}

TEST(KorvaFopen, GivesUpAfterFiveInterruptedRetries) {
#ifdef _WIN32
    GTEST_SKIP() << "no FIFOs or interrupting signals on Windows";
#else
    TempDir tmp;
    std::string fifo = tmp / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE* f;
    {
        ScopedFakeClock clock;
        InterruptingTimer timer(50000);
        f = korva_fopen(fifo.c_str(), "r");
    }
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(FakeClock::sleeps.size(), 5u);
    for (double s : FakeClock::sleeps) EXPECT_LE(s, 1.0);
#endif
}

// ---- predicates -------------------------------------------------------------

TEST(FilePredicates, EveryKindOfPath) {
    TempDir tmp;
    write_file(tmp / "file", "12345");
    ASSERT_TRUE(make_dir(tmp / "dir"));
#ifndef _WIN32
    ASSERT_EQ(symlink((tmp / "file").c_str(), (tmp / "link_file").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "dir").c_str(), (tmp / "link_dir").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);
#endif
    // Expected answers per path. The exists, file_follow and dir_follow columns look through a
    // link, the others at the name itself. For link_file this gives exists 1, file 0, link 1,
    // file_follow 1; a dangling link has exists 0 but or_symlink 1.
    struct Case {
        const char* name;
        int exists, or_symlink, file, dir, link, file_follow, dir_follow;
    } cases[] = {
        {"file", 1, 1, 1, 0, 0, 1, 0},      {"dir", 1, 1, 0, 1, 0, 0, 1},
        {"link_file", 1, 1, 0, 0, 1, 1, 0}, {"link_dir", 1, 1, 0, 0, 1, 0, 1},
        {"dangling", 0, 1, 0, 0, 1, 0, 0},  {"missing", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Names starting with 'l' are the two links; with "dangling" they are the rows that were
        // not planted where links are unavailable.
        if (!PLANTS_LINKS_AND_FIFOS && (c.name[0] == 'l' || std::string(c.name) == "dangling")) continue;
        std::string p = tmp / c.name;
        EXPECT_EQ(korva_file_exists(p.c_str()), c.exists) << c.name;
        EXPECT_EQ(korva_file_or_symlink_exists(p.c_str()), c.or_symlink) << c.name;
        EXPECT_EQ(is_file(p.c_str()), c.file) << c.name;
        EXPECT_EQ(is_dir(p.c_str()), c.dir) << c.name;
        EXPECT_EQ(is_symlink(p.c_str()), c.link) << c.name;
        EXPECT_EQ(is_file_follow_symlinks(p.c_str()), c.file_follow) << c.name;
        EXPECT_EQ(is_dir_follow_symlinks(p.c_str()), c.dir_follow) << c.name;
    }
}

// Every kind of entry another process can put where an input file is
// expected: only a regular file is read, never more than the limit, and
// nothing blocks.
TEST(ReadFileBounded, OnlyRegularFilesWithinTheLimit) {
    TempDir tmp;
    write_file(tmp / "file", "12345");
    // One byte over the limit of 4096 used in the table, the smallest size that has to be refused.
    write_file(tmp / "big", std::string(4097, 'x'));
    ASSERT_TRUE(make_dir(tmp / "dir"));
#ifndef _WIN32
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((tmp / "file").c_str(), (tmp / "link_file").c_str()), 0);
    // A device that never reaches end of file: a reader that trusted the end to come would not
    // stop by itself.
    ASSERT_EQ(symlink("/dev/zero", (tmp / "link_zero").c_str()), 0);
    // With no writer, an ordinary blocking open for reading would hang on this one.
    ASSERT_EQ(symlink((tmp / "fifo").c_str(), (tmp / "link_fifo").c_str()), 0);
#endif
    // links is the mode passed to the read, rc and text are the expected result, and why is the
    // message for a failure. The same link_file succeeds with FOLLOW_LINKS and is refused with
    // NO_LINKS.
    struct Case {
        const char* name;
        FILE_LINKS links;
        int rc;
        const char* text;
        const char* why;
    } cases[] = {
        {"file", NO_LINKS, 0, "12345", ""},
        {"link_file", FOLLOW_LINKS, 0, "12345", ""},
        {"link_file", NO_LINKS, ERR_NOT_REGULAR_FILE, "", "not a regular file"},
        {"link_zero", FOLLOW_LINKS, ERR_NOT_REGULAR_FILE, "", "not a regular file"},
        {"link_fifo", FOLLOW_LINKS, ERR_NOT_REGULAR_FILE, "", "not a regular file"},
        {"fifo", NO_LINKS, ERR_NOT_REGULAR_FILE, "", "not a regular file"},
        {"dir", FOLLOW_LINKS, ERR_NOT_REGULAR_FILE, "", "not a regular file"},
        {"big", FOLLOW_LINKS, ERR_FILE_TOO_LARGE, "", "larger than 4096 bytes"},
        {"missing", FOLLOW_LINKS, ERR_NOT_FOUND, "", "no such file"},
    };
    for (const Case& c : cases) {
        if (!PLANTS_LINKS_AND_FIFOS && (c.name[0] == 'l' || std::string(c.name) == "fifo")) {
            continue;
        }
        // A non-empty start shows that a failed read clears the output: the failing rows expect ""
        // and would see "stale" if it were left alone.
        std::string out = "stale";
        int rc = read_file_bounded((tmp / c.name).c_str(), out, 4096, c.links);
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(out, c.text) << c.name;
        if (rc) {
            // The limit is passed again because the message quotes it, as in "larger than 4096
            // bytes".
            EXPECT_EQ(bounded_read_failure(rc, 4096), c.why) << c.name;
        }
    }
    std::string out;
    // The same 4097-byte file passes with a limit of 4097, so the limit is inclusive.
    EXPECT_EQ(read_file_bounded((tmp / "big").c_str(), out, 4097, NO_LINKS), 0);
    EXPECT_EQ(out.size(), 4097u);
}

TEST(ReadFileBounded, UnreadableFileSaysWhy) {
#ifdef _WIN32
    GTEST_SKIP() << "no permission bits to take away on Windows";
#else
    // Permission bits do not stop root, so mode 0 would not produce the failure wanted here.
    if (geteuid() == 0) GTEST_SKIP() << "the super-user reads every file";
    TempDir tmp;
    write_file(tmp / "secret", "x");
    ASSERT_EQ(chmod((tmp / "secret").c_str(), 0), 0);
    std::string out;
    int rc = read_file_bounded((tmp / "secret").c_str(), out, 10, NO_LINKS);
    EXPECT_EQ(rc, ERR_FOPEN);
    // Neither argument tells why the open failed, so the text draws on state left by the failed
    // read. Keep other file calls from coming between the two.
    EXPECT_EQ(bounded_read_failure(rc, 10), strerror(EACCES));
#endif
}

// The new text goes to a temporary file that is then renamed over the target. The test plants
// obstacles under the temporary name and checks that the target gets the whole text, that the host
// file behind a link is untouched and that no temporary remains.
TEST(WriteFileAtomically, ReplacesWholeAndNeverThroughALink) {
    TempDir tmp;
    std::string path = tmp / "record", host = tmp / "host";
    write_file(host, "host\n");
    write_file(path, "old\n");
    // Whatever stands under the temporary name goes first: a stale file, a
    // link to a host file, a FIFO.
    for (int planted = 0; planted < (PLANTS_LINKS_AND_FIFOS ? 3 : 1); planted++) {
        // The test depends on the temporary name being the target's path plus ".new".
        std::string temp = path + ".new";
        if (planted == 0) {
            // Longer than the new text on purpose: if the stale file were overwritten without
            // being emptied, its tail would show in the result.
            write_file(temp, "stale, and longer than the new text\n");
        } else {
#ifndef _WIN32
            if (planted == 1) {
                ASSERT_EQ(symlink(host.c_str(), temp.c_str()), 0);
            } else {
                ASSERT_EQ(mkfifo(temp.c_str(), 0600), 0);
            }
#endif
        }
        std::string text = "new " + std::to_string(planted) + "\n";
        EXPECT_EQ(write_file_atomically(path.c_str(), text), 0) << planted;
        EXPECT_EQ(read_file(path), text) << planted;
        EXPECT_EQ(read_file(host), "host\n") << planted;
        EXPECT_EQ(korva_file_or_symlink_exists(temp.c_str()), 0) << planted;
    }
}

// Covers both stages at which the write can fail: the temporary cannot be created (ERR_FOPEN), or
// it is written but cannot be renamed (ERR_RENAME). The second stage must also clean up its
// temporary.
TEST(WriteFileAtomically, FailureLeavesTheOldContent) {
    TempDir tmp;
    std::string path = tmp / "record";
    write_file(path, "old\n");
    // A non-empty directory under the temporary name cannot be unlinked.
    ASSERT_TRUE(make_dir(path + ".new"));
    write_file(path + ".new/inside", "x");
    EXPECT_EQ(write_file_atomically(path.c_str(), "new\n"), ERR_FOPEN);
    EXPECT_EQ(read_file(path), "old\n");
    // A directory as the destination: the rename fails, the temporary goes.
    ASSERT_TRUE(make_dir(tmp / "dir"));
    write_file(tmp / "dir/x", "x");
    EXPECT_EQ(write_file_atomically((tmp / "dir").c_str(), "new\n"), ERR_RENAME);
    EXPECT_EQ(korva_file_or_symlink_exists((tmp / "dir.new").c_str()), 0);
}

TEST(FileSize, SizeOrNotFound) {
    TempDir tmp;
    write_file(tmp / "f", std::string(12345, 'x'));
    // Starts at a value no file can have, so a call that returned 0 without setting it would be
    // noticed.
    double size = -1;
    EXPECT_EQ(file_size((tmp / "f").c_str(), size), 0);
    EXPECT_EQ(size, 12345.0);
    EXPECT_EQ(file_size((tmp / "missing").c_str(), size), ERR_NOT_FOUND);
}

TEST(KorvaTouchFile, CreatesOnlyWhenMissing) {
    TempDir tmp;
    EXPECT_EQ(korva_touch_file((tmp / "t").c_str()), 0);
    EXPECT_EQ(read_file(tmp / "t"), "");
    write_file(tmp / "t", "keep");
    // The second touch meets a file with content; opening it in a truncating mode would lose
    // "keep".
    EXPECT_EQ(korva_touch_file((tmp / "t").c_str()), 0);
    EXPECT_EQ(read_file(tmp / "t"), "keep");
    ScopedFakeClock clock;  // the failed create pauses once
    EXPECT_EQ(korva_touch_file((tmp / "nodir/t").c_str()), -1);
}

TEST(KorvaTruncate, CutsOrFails) {
    TempDir tmp;
    write_file(tmp / "f", "0123456789");
    // The second argument is the length to keep: 4 of the ten bytes leave "0123".
    EXPECT_EQ(korva_truncate((tmp / "f").c_str(), 4), 0);
    EXPECT_EQ(read_file(tmp / "f"), "0123");
    EXPECT_EQ(korva_truncate((tmp / "missing").c_str(), 0), ERR_TRUNCATE);
}

// ---- deleting and renaming ----------------------------------------------------

TEST(KorvaDeleteFile, MissingPathIsSuccessWithoutWaiting) {
    TempDir tmp;
    // The clock is here to show that no pause was made: a path already gone is what the caller
    // wanted, so there is nothing to retry.
    ScopedFakeClock clock;
    EXPECT_EQ(korva_delete_file((tmp / "missing").c_str()), 0);
    EXPECT_TRUE(FakeClock::sleeps.empty());
}

TEST(KorvaDeleteFile, DeletesFilesAndDanglingLinks) {
    TempDir tmp;
    write_file(tmp / "f", "x");
#ifndef _WIN32
    ASSERT_EQ(symlink((tmp / "gone").c_str(), (tmp / "dangling").c_str()), 0);
#endif
    EXPECT_EQ(korva_delete_file((tmp / "f").c_str()), 0);
    // An existence check that follows links would call this path missing and leave the link
    // behind. Where no link was planted, the call succeeds because the path is missing.
    EXPECT_EQ(korva_delete_file((tmp / "dangling").c_str()), 0);
    EXPECT_EQ(korva_file_or_symlink_exists((tmp / "f").c_str()), 0);
    EXPECT_EQ(korva_file_or_symlink_exists((tmp / "dangling").c_str()), 0);
}

TEST(KorvaDeleteFile, UndeletableRetriesFiveSecondsAndIsRemembered) {
    TempDir tmp;
    // unlink() refuses directories, even for the super-user.
    std::string dir = tmp / "a_directory";
    ASSERT_TRUE(make_dir(dir));
    // korva_failed_file is a global that outlives a call, so it is emptied to make sure the name
    // found later comes from this failure.
    korva_failed_file.clear();
    ScopedFakeClock clock;
    double start = FakeClock::now;
    EXPECT_EQ(korva_delete_file(dir.c_str()), ERR_UNLINK);
    EXPECT_EQ(korva_failed_file, dir);
    // Retries go on until more than 5 s of fake time have passed. A single pause is at most 2 s,
    // so the last one can overshoot to 7 s at the latest.
    EXPECT_GT(FakeClock::now - start, 5.0);
    EXPECT_LE(FakeClock::now - start, 7.0);
    ASSERT_FALSE(FakeClock::sleeps.empty());
    for (double s : FakeClock::sleeps) {
        EXPECT_GE(s, 0.0);
        EXPECT_LE(s, 2.0);
    }
    EXPECT_EQ(is_dir(dir.c_str()), 1);

    // Remembered whole, however deep (it was cut at 1,023 bytes).
    std::string deep = tmp.path();
    // Six levels of 251 bytes, slash included, add 1,506 bytes to the path, well past the old
    // limit.
    for (int i = 0; i < 6; i++) {
        deep += "/" + std::string(250, 'u');
        ASSERT_TRUE(make_dir(deep));
    }
    EXPECT_EQ(korva_delete_file(deep.c_str()), ERR_UNLINK);
    EXPECT_EQ(korva_failed_file, deep);
}

namespace {

// A temporary directory on a file system other than the test's own, so
// that rename() fails with EXDEV and the move utility has to do the work.
// Empty path when the machine has no second file system.
class OtherFileSystemDir {
public:
    explicit OtherFileSystemDir(const TempDir& here) {
#ifdef _WIN32
        (void)here;  // a second volume is not known to be there
#else
        struct stat a, b;
        // A different st_dev means a different file system. If /dev/shm is absent or on the same
        // device, path_ stays empty and callers skip their cross-device part.
        if (stat("/dev/shm", &b) != 0 || stat(here.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
            return;
        }
        // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/dev/shm/korva_sys_XXXXXX";
        if (mkdtemp(tmpl)) path_ = tmpl;
#endif
    }
    ~OtherFileSystemDir() {
        // korva_rmdir() refuses a directory with entries, so a test has to move or delete its
        // files here before this object goes out of scope.
        if (!path_.empty()) korva_rmdir(path_.c_str());
    }
    // A copy would remove the same directory a second time.
    OtherFileSystemDir(const OtherFileSystemDir&) = delete;
    OtherFileSystemDir& operator=(const OtherFileSystemDir&) = delete;
    const std::string& path() const { return path_; }
    // Valid only while path() is not empty; otherwise the result would be a name directly under
    // the root directory.
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

}  // namespace

TEST(KorvaRename, RenamesWithinFileSystem) {
    TempDir tmp;
    write_file(tmp / "old", "content");
    EXPECT_EQ(korva_rename((tmp / "old").c_str(), (tmp / "new").c_str()), 0);
    EXPECT_EQ(read_file(tmp / "new"), "content");
    EXPECT_EQ(korva_file_exists((tmp / "old").c_str()), 0);
}

// rename() refuses to put a file in the place of a directory; the move
// utility would move it into the directory instead and call that success.
TEST(KorvaRename, ExistingDirectoryIsNotEntered) {
    TempDir tmp;
    write_file(tmp / "file", "content");
    ASSERT_TRUE(make_dir(tmp / "dir"));
    write_file(tmp / "dir/other", "");
#ifndef _WIN32
    ASSERT_EQ(symlink((tmp / "dir").c_str(), (tmp / "dirlink").c_str()), 0);
#endif
    // The refused rename may be retried, and the fake clock keeps that from costing real seconds.
    ScopedFakeClock clock;
    EXPECT_EQ(korva_rename((tmp / "file").c_str(), (tmp / "dir").c_str()), ERR_RENAME);
    EXPECT_EQ(read_file(tmp / "file"), "content");
    // The return code alone would not show a file moved into the directory, so the place where it
    // would have landed is checked too.
    EXPECT_EQ(korva_file_or_symlink_exists((tmp / "dir/file").c_str()), 0);
    OtherFileSystemDir other(tmp);
    if (other.path().empty()) return;
    // Across file systems only the move utility can move at all; a
    // directory, or a link to one, as destination is refused all the same.
    write_file(other / "far", "far");
    for (const char* dst : {"dir", "dirlink"}) {
        EXPECT_EQ(korva_rename((other / "far").c_str(), (tmp / dst).c_str()), ERR_RENAME) << dst;
        EXPECT_EQ(read_file(other / "far"), "far") << dst;
        EXPECT_EQ(korva_file_or_symlink_exists((tmp / "dir/far").c_str()), 0) << dst;
    }
    // Both moves were refused, so "far" is still there, and the destructor of "other" can remove
    // only an empty directory.
    korva_delete_file((other / "far").c_str());
}

TEST(KorvaRename, MissingSourceFailsAfterFiveSeconds) {
    TempDir tmp;
    ScopedFakeClock clock;
    double start = FakeClock::now;
    EXPECT_EQ(korva_rename((tmp / "missing").c_str(), (tmp / "new").c_str()), ERR_RENAME);
    // The same window as for deleting: over 5 s of retries plus a last pause of at most 2 s.
    EXPECT_GT(FakeClock::now - start, 5.0);
    EXPECT_LE(FakeClock::now - start, 7.0);
    for (double s : FakeClock::sleeps) EXPECT_LE(s, 2.0);
}


// Moving between file systems takes the mv fallback; names that look like
// options must stay file names.
TEST(KorvaRename, AcrossFileSystemsThroughMoveUtility) {
    TempDir tmp;
    OtherFileSystemDir other(tmp);
    if (other.path().empty()) GTEST_SKIP() << "no second file system to move across";
    for (const char* name : {"plain", "-n", "--help", "with space"}) {
        std::string src = other / name;
        std::string dst = tmp / (std::string("moved") + name);
        write_file(src, name);
        EXPECT_EQ(korva_rename(src.c_str(), dst.c_str()), 0) << name;
        EXPECT_EQ(read_file(dst), name);
        // The vanished source proves a move and not a copy, and also leaves the other directory
        // empty for its destructor.
        EXPECT_EQ(korva_file_exists(src.c_str()), 0) << name;
    }
}

// Signals arriving while the move utility copies must not make its success
// look like a failure: the wait for it is resumed, the first attempt counts
// and no retry (which would find the source gone) is made.
TEST(KorvaRename, MoveUtilitySurvivesInterruptedWait) {
#ifdef _WIN32
    GTEST_SKIP() << "no interrupting signals on Windows, where MoveFileExW moves across volumes itself";
#else
    TempDir tmp;
    OtherFileSystemDir other(tmp);
    if (other.path().empty()) GTEST_SKIP() << "no second file system to move across";
    // Large enough that copying it outlasts many timer periods.
    std::string data(16 * 1024 * 1024, 0);
    // The pattern starts 7, 138, 18 and repeats after 251 bytes. As 251 is prime and divides no
    // power of two, a block copied twice or to the wrong offset would not match.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131 + 7) % 251);
    std::string src = other / "big";
    std::string dst = tmp / "big";
    write_file(src, data);
    int rc;
    int signals;
    {
        ScopedFakeClock clock;
        // A signal about every 0.2 ms. notify_fd is still -1, so the handler just counts.
        InterruptingTimer timer(200);
        rc = korva_rename(src.c_str(), dst.c_str());
        // Read while the timer is still in scope, as the count belongs to the current timer and
        // the next one resets it.
        signals = InterruptingTimer::signals;
    }
    EXPECT_GT(signals, 0);  // the wait was really interrupted
    EXPECT_EQ(rc, 0);
    // A retry would have recorded a pause, so an empty list shows that the first attempt was
    // accepted.
    EXPECT_TRUE(FakeClock::sleeps.empty()) << "retried " << FakeClock::sleeps.size() << " times";
    EXPECT_EQ(korva_file_or_symlink_exists(src.c_str()), 0);
    // Compared as a truth value so that a mismatch does not print two 16 MiB strings.
    EXPECT_TRUE(read_file(dst) == data);
#endif
}

// ---- copying ----------------------------------------------------------------

TEST(KorvaCopy, CopiesDataAndMode) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps no POSIX permission bits";
#else
    TempDir tmp;
    struct Case {
        const char* name;
        size_t size;
        unsigned mode;
    } cases[] = {
        {"empty", 0, 0600}, {"small", 10, 0640}, {"block", 65536, 0755}, {"multi", 200001, 0604},
    };
    for (const Case& c : cases) {
        std::string data;
        for (size_t i = 0; i < c.size; i++) data += static_cast<char>((i * 131 + 7) % 251);
        std::string src = tmp / (std::string(c.name) + ".src");
        std::string dst = tmp / (std::string(c.name) + ".dst");
        write_file(src, data);
        // chmod() is not filtered by the umask, so the source has exactly the mode from the table.
        ASSERT_EQ(chmod(src.c_str(), c.mode), 0);
        EXPECT_EQ(korva_copy(src.c_str(), dst.c_str()), 0) << c.name;
        EXPECT_EQ(read_file(dst), data) << c.name;
        EXPECT_EQ(mode_of(dst), c.mode) << c.name;
    }
#endif
}

TEST(KorvaCopy, OwnerAndGroupFollowTheSource) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows files have no POSIX owner and group";
#else
    TempDir tmp;
    write_file(tmp / "src", "x");
    // Only root may give a file away. As root the source gets ids unlike those of the process, so
    // a copy that merely kept the creator's ids would fail; otherwise the test checks the ordinary
    // case.
    if (geteuid() == 0) {
        ASSERT_EQ(chown((tmp / "src").c_str(), 12345, 23456), 0);
    }
    ASSERT_EQ(korva_copy((tmp / "src").c_str(), (tmp / "dst").c_str()), 0);
    struct stat s, d;
    ASSERT_EQ(stat((tmp / "src").c_str(), &s), 0);
    ASSERT_EQ(stat((tmp / "dst").c_str(), &d), 0);
    EXPECT_EQ(d.st_uid, s.st_uid);
    EXPECT_EQ(d.st_gid, s.st_gid);
#endif
}

TEST(KorvaCopy, LinkedSourceGetsTheTargetsMode) {
#ifdef _WIN32
    GTEST_SKIP() << "no links can be planted under Wine, and Windows keeps no POSIX permission bits";
#else
    TempDir tmp;
    write_file(tmp / "target", "linked data");
    ASSERT_EQ(chmod((tmp / "target").c_str(), 0640), 0);
    ASSERT_EQ(symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
    // The mode has to come from the file behind the link: the link's own permission bits say
    // nothing about the data that is copied.
    ASSERT_EQ(korva_copy((tmp / "link").c_str(), (tmp / "dst").c_str()), 0);
    EXPECT_EQ(read_file(tmp / "dst"), "linked data");
    EXPECT_EQ(mode_of(tmp / "dst"), 0640u);
#endif
}

TEST(KorvaCopy, OpenFailures) {
    TempDir tmp;
    write_file(tmp / "src", "x");
    ScopedFakeClock clock;  // the failed open for writing pauses once
    // The first call fails on the source and the second on the destination, both with ERR_FOPEN,
    // so the code does not tell the caller which side it was.
    EXPECT_EQ(korva_copy((tmp / "missing").c_str(), (tmp / "dst").c_str()), ERR_FOPEN);
    EXPECT_EQ(korva_copy((tmp / "src").c_str(), (tmp / "nodir/dst").c_str()), ERR_FOPEN);
}

// ---- the program's own files ------------------------------------------------

// What another party may leave under the name of a file the program writes.
enum PLANTED { NOTHING, REGULAR, LINK_TO_FILE, DANGLING_LINK, FIFO_THERE, DIRECTORY };

// Opens a name under which something else may already stand. A regular file is kept and appended
// to, a link or FIFO is replaced by a fresh regular file, and a directory is an error. The host
// file must come through unchanged in each case.
TEST(OpenOwnFile, NeverThroughALinkNeverBlockingOnlyARegularFile) {
    struct Case {
        const char* name;
        PLANTED planted;
        int fd_or_errno;  // 0: a descriptor; otherwise the errno of the failure
        const char* content_after;  // of the name, after writing "new\n" (append)
    } cases[] = {
        {"nothing", NOTHING, 0, "new\n"},
        {"regular file", REGULAR, 0, "old\nnew\n"},
        {"link to a host file", LINK_TO_FILE, 0, "new\n"},
        {"dangling link", DANGLING_LINK, 0, "new\n"},
        {"fifo", FIFO_THERE, 0, "new\n"},
        {"directory", DIRECTORY, EISDIR, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!PLANTS_LINKS_AND_FIFOS && c.planted != NOTHING && c.planted != REGULAR && c.planted != DIRECTORY) continue;
        TempDir tmp;
        std::string own = tmp / "own", host = tmp / "host";
        write_file(host, "host file\n");
        switch (c.planted) {
        case NOTHING: break;
        case REGULAR: write_file(own, "old\n"); break;
#ifndef _WIN32
        case LINK_TO_FILE: ASSERT_EQ(symlink(host.c_str(), own.c_str()), 0); break;
        case DANGLING_LINK: ASSERT_EQ(symlink((tmp / "nowhere").c_str(), own.c_str()), 0); break;
        case FIFO_THERE: ASSERT_EQ(mkfifo(own.c_str(), 0644), 0); break;
#else
        // These cases are skipped above on this platform; the empty labels keep the switch
        // complete.
        case LINK_TO_FILE:
        case DANGLING_LINK:
        case FIFO_THERE: break;
#endif
        case DIRECTORY: ASSERT_TRUE(make_dir(own)); break;
        }
        // Cleared so that the value checked below comes from this open and not from setting up the
        // case.
        errno = 0;
        // O_APPEND explains the table: the kept regular file ends as "old\nnew\n", while a
        // replaced name holds just "new\n".
        int fd = open_own_file(own.c_str(), O_WRONLY | O_CREAT | O_APPEND);
        if (c.fd_or_errno) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.fd_or_errno);
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(write(fd, "new\n", 4), 4);
#ifndef _WIN32
            // A non-blocking open is a usual way not to hang on a FIFO, but the flag must not
            // remain on the descriptor handed out, or later writes could fail with EAGAIN.
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
#endif
            EXPECT_FALSE(fd_inherited(fd));
            close(fd);
            // is_file() does not follow links, so 1 here means that the link itself is gone and
            // not merely that it leads to a file.
            EXPECT_EQ(is_file(own.c_str()), 1);
            EXPECT_EQ(read_file(own), c.content_after);
        }
        EXPECT_EQ(read_file(host), "host file\n");
        if (c.planted == DANGLING_LINK) {
            // Following a dangling link with O_CREAT would have created its target.
            EXPECT_EQ(korva_file_or_symlink_exists((tmp / "nowhere").c_str()), 0);
        }
    }
}

// Without O_CREAT nothing may be replaced either: a link or FIFO stays where it is and the open
// fails. The errno separates the cases: ENOENT for a missing name, EINVAL for a FIFO, EISDIR for a
// directory.
TEST(OpenOwnFile, WithoutCreateOnlyAnExistingRegularFileOpens) {
    TempDir tmp;
    std::string own = tmp / "own", host = tmp / "host";
    write_file(host, "host file\n");
    EXPECT_EQ(open_own_file(own.c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
#ifndef _WIN32
    ASSERT_EQ(symlink(host.c_str(), own.c_str()), 0);
    EXPECT_EQ(open_own_file(own.c_str(), O_RDWR), -1);
    EXPECT_TRUE(is_symlink(own.c_str()));  // left as it is
    // Frees the name for the next kind of entry, since the refused open left the link in place.
    unlink(own.c_str());
    ASSERT_EQ(mkfifo(own.c_str(), 0644), 0);
    EXPECT_EQ(open_own_file(own.c_str(), O_RDWR), -1);  // and does not block
    EXPECT_EQ(errno, EINVAL);
    unlink(own.c_str());
#endif
    ASSERT_TRUE(make_dir(tmp / "dir"));
    EXPECT_EQ(open_own_file((tmp / "dir").c_str(), O_RDWR), -1);
    EXPECT_EQ(errno, EISDIR);
    write_file(own, "mine\n");
    int fd = open_own_file(own.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    close(fd);
}

TEST(KorvaCopy, ALinkAtTheDestinationIsReplacedNotWrittenThrough) {
#ifdef _WIN32
    GTEST_SKIP() << "no links or FIFOs can be planted under Wine (tests/windows/test_win_files.cpp has the Windows cases)";
#else
    TempDir tmp;
    write_file(tmp / "src", "the log\n");
    write_file(tmp / "host", "host file\n");
    ASSERT_EQ(symlink((tmp / "host").c_str(), (tmp / "dst").c_str()), 0);
    ASSERT_EQ(korva_copy((tmp / "src").c_str(), (tmp / "dst").c_str()), 0);
    EXPECT_EQ(read_file(tmp / "host"), "host file\n");
    // Together with the untouched host file this shows that the link was removed and a new file
    // made under its name.
    EXPECT_FALSE(is_symlink((tmp / "dst").c_str()));
    EXPECT_EQ(read_file(tmp / "dst"), "the log\n");
    // A FIFO as the source is no file to copy: refused at once.
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(korva_copy((tmp / "fifo").c_str(), (tmp / "dst2").c_str()), ERR_FOPEN);
#endif
}

// ---- directories ------------------------------------------------------------

TEST(KorvaMkdir, Mode0771WhateverTheUmask) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps no POSIX permission bits or umask";
#else
    TempDir tmp;
    // A plain mkdir() with 0771 would give 0751 under mask 022 and no permissions at all under
    // 0777, so the mode must be set independently of the mask.
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0777)}) {
        mode_t old = umask(mask);
        std::string d = tmp / ("d" + std::to_string(mask));
        int rc = korva_mkdir(d.c_str());
        // umask() can be read only by setting it. This one call restores the old mask and returns
        // the one korva_mkdir() left, and it comes before the checks so that the odd mask is not
        // in force for anything else.
        mode_t after = umask(old);
        EXPECT_EQ(rc, 0) << mask;
        EXPECT_EQ(mode_of(d), 0771u) << mask;
        EXPECT_EQ(after, mask) << "umask restored";
    }
#endif
}

TEST(KorvaMkdir, ExistingDirectoryIsLeftAlone) {
    TempDir tmp;
    std::string d = tmp / "d";
#ifdef _WIN32
    ASSERT_TRUE(make_dir(d));
    write_file(d + "/inside", "kept");
    EXPECT_EQ(korva_mkdir(d.c_str()), 0);
    EXPECT_EQ(sys_test::read_file(d + "/inside"), "kept");
#else
    // 0700 differs from the 0771 given to new directories, so a korva_mkdir() that reset the mode
    // of an existing one would be caught.
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(korva_mkdir(d.c_str()), 0);
    EXPECT_EQ(mode_of(d), 0700u);
#endif
    // Only the last component is created, so a missing parent is an error. A regular file under
    // the name is one as well, although the name exists.
    EXPECT_EQ(korva_mkdir((tmp / "no/parent").c_str()), ERR_MKDIR);
    write_file(tmp / "file", "");
    EXPECT_EQ(korva_mkdir((tmp / "file").c_str()), ERR_MKDIR);
}

TEST(KorvaMakeDirs, CreatesEveryDirectoryOnTheWay) {
    TempDir tmp;
    // The last component is taken as a file name: "b/c/file" creates b and b/c but not file. A
    // name without a slash, as in "plainfile" below, therefore creates nothing.
    EXPECT_EQ(korva_make_dirs(tmp.path().c_str(), "b/c/file"), 0);
    EXPECT_EQ(is_dir((tmp / "b").c_str()), 1);
    EXPECT_EQ(is_dir((tmp / "b/c").c_str()), 1);
    EXPECT_EQ(korva_file_or_symlink_exists((tmp / "b/c/file").c_str()), 0);
#ifndef _WIN32
    EXPECT_EQ(mode_of(tmp / "b/c"), 0771u);
#endif
    EXPECT_EQ(korva_make_dirs(tmp.path().c_str(), "plainfile"), 0);
    EXPECT_EQ(korva_file_or_symlink_exists((tmp / "plainfile").c_str()), 0);
}

TEST(KorvaMakeDirs, AnyLengthAndFailures) {
    TempDir tmp;
    // No length limit: 1,500 bytes of directories (the limit was 1,024).
    std::string dirs;
    // Six times 251 bytes. The leading slash is dropped below with substr(1), because the second
    // argument is relative to the first.
    for (int i = 0; i < 6; i++) dirs += "/" + std::string(250, 'd');
    EXPECT_EQ(korva_make_dirs(tmp.path().c_str(), (dirs.substr(1) + "/file").c_str()), 0);
    EXPECT_EQ(is_dir((tmp.path() + dirs).c_str()), 1);
    write_file(tmp / "blocker", "");
    // A regular file stands where a directory is needed, so the walk fails at its first step.
    EXPECT_EQ(korva_make_dirs(tmp.path().c_str(), "blocker/x/file"), ERR_MKDIR);
}

TEST(KorvaRmdirAndChown, Basics) {
    TempDir tmp;
    make_dir(tmp / "d");
    write_file(tmp / "full/x", "");
    make_dir(tmp / "full");
    write_file(tmp / "full/x", "");
    EXPECT_EQ(korva_rmdir((tmp / "d").c_str()), 0);
    EXPECT_EQ(korva_rmdir((tmp / "full").c_str()), ERR_RMDIR);
    EXPECT_EQ(korva_chown((tmp / "full").c_str(), 0), 0);
#ifdef _WIN32
    EXPECT_EQ(korva_chown((tmp / "full").c_str(), 1), 0);
#else
    // A process may give its own file to its own group without being root. If that group is 0,
    // which the call above already tried, group 1 is used instead.
    EXPECT_EQ(korva_chown((tmp / "full").c_str(), getegid() ? getegid() : 1), 0);
#endif
    EXPECT_EQ(korva_chown((tmp / "missing").c_str(), 1), ERR_CHOWN);
}

TEST(CleanOutDir, EmptiesTreeButKeepsDirAndLinkTargets) {
    TempDir tmp;
    std::string slot = tmp / "slot";
    std::string outside = tmp / "outside";
    make_dir(slot);
    make_dir(outside);
    write_file(outside + "/precious", "keep me");
    make_dir(slot + "/sub");
    make_dir(slot + "/sub/deeper");
    write_file(slot + "/a", "1");
    write_file(slot + "/.hidden", "2");
    write_file(slot + "/sub/b", "3");
    write_file(slot + "/sub/deeper/c", "4");
#ifndef _WIN32
    // The link must be removed as an entry of its own; descending through it would delete
    // "precious" outside the slot.
    ASSERT_EQ(symlink(outside.c_str(), (slot + "/link_to_outside").c_str()), 0);
#endif
    EXPECT_EQ(clean_out_dir(slot.c_str()), 0);
    // is_dir_empty() also answers 1 for a missing path, so this check is needed to show that the
    // directory itself was kept.
    EXPECT_EQ(is_dir(slot.c_str()), 1);
    EXPECT_EQ(is_dir_empty(slot.c_str()), 1);
    EXPECT_EQ(read_file(outside + "/precious"), "keep me");
    // A directory that is not there has nothing to clean, so this counts as success.
    EXPECT_EQ(clean_out_dir((tmp / "missing").c_str()), 0);
}

TEST(DirSize, CountsRegularFilesOnly) {
    TempDir tmp;
    write_file(tmp / "a", std::string(100, 'a'));
    write_file(tmp / ".h", std::string(10, 'h'));
    make_dir(tmp / "sub");
    write_file(tmp / "sub/b", std::string(1000, 'b'));
#ifndef _WIN32
    ASSERT_EQ(symlink((tmp / "sub/b").c_str(), (tmp / "link").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "sub").c_str(), (tmp / "dirlink").c_str()), 0);
#endif
    double size = -1;
    EXPECT_EQ(dir_size(tmp.path().c_str(), size, true), 0);
    // 100 + 10 + 1000 bytes, hidden file included. Following either link would count the 1000
    // bytes of sub/b again. Without recursion just the two top-level files remain, 110 bytes.
    EXPECT_EQ(size, 1110.0);
    EXPECT_EQ(dir_size(tmp.path().c_str(), size, false), 0);
    EXPECT_EQ(size, 110.0);
    EXPECT_EQ(dir_size((tmp / "missing").c_str(), size, true), ERR_OPENDIR);
}

TEST(IsDirEmpty, Cases) {
    TempDir tmp;
    make_dir(tmp / "empty");
    make_dir(tmp / "hidden");
    write_file(tmp / "hidden/.x", "");
    make_dir(tmp / "full");
    write_file(tmp / "full/x", "");
    struct Case {
        const char* name;
        int empty;
    } cases[] = {{"empty", 1}, {"hidden", 0}, {"full", 0}, {"missing", 1}};
    for (const Case& c : cases) EXPECT_EQ(is_dir_empty((tmp / c.name).c_str()), c.empty) << c.name;
}

TEST(DirScan, ListsAllButDotEntriesBounded) {
    TempDir tmp;
    write_file(tmp / "alpha", "");
    write_file(tmp / ".beta", "");
    write_file(tmp / "a_rather_long_name", "");
    DIRREF d = dir_open(tmp.path().c_str());
    ASSERT_NE(d, nullptr);
    // Directory order is not specified, so the names are collected in a set.
    std::set<std::string> names;
    // Room for seven characters and the terminator: "a_rather_long_name" is cut to "a_rathe",
    // while the two five-character names fit.
    char name[8];
    while (dir_scan(name, d, sizeof(name)) == 0) names.insert(name);
    dir_close(d);
    EXPECT_EQ(names, (std::set<std::string>{"alpha", ".beta", "a_rathe"}));

    // The first handle was read to its end and closed, so counting needs a new one. A null buffer
    // of size 0 steps through the entries without copying names.
    d = dir_open(tmp.path().c_str());
    int count = 0;
    while (dir_scan(nullptr, d, 0) == 0) count++;
    EXPECT_EQ(count, 3);
    // Scanning past the end keeps returning the error and does not start over.
    EXPECT_EQ(dir_scan(nullptr, d, 0), ERR_READDIR);
    dir_close(d);
    // Closing null has to be harmless, as dir_open() returns null for a missing directory.
    dir_close(nullptr);
    EXPECT_EQ(dir_open((tmp / "missing").c_str()), nullptr);
}

TEST(DirScannerTest, SkipsHiddenNames) {
    TempDir tmp;
    write_file(tmp / ".hidden", "");
    write_file(tmp / "x", "");
    // Unlike dir_scan(), the scanner passes over names that begin with a dot. A directory that
    // cannot be opened gives no error, just a scan that ends at once.
    DirScanner scanner(tmp.path());
    std::vector<std::string> names;
    std::string name;
    while (scanner.scan(name)) names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"x"});
    DirScanner missing(tmp / "missing");
    EXPECT_FALSE(missing.scan(name));
}

// ---- paths and file systems ------------------------------------------------

TEST(RelativeToAbsolute, JoinsWithCurrentDirectory) {
    std::string cwd = current_dir();
    ASSERT_FALSE(cwd.empty());
    EXPECT_EQ(korva_getcwd(), cwd);
    struct Case {
        const char* rel;
        std::string expected;
    } cases[] = {{"", cwd}, {"a", cwd + "/a"}, {"a/b.txt", cwd + "/a/b.txt"}};
    for (const Case& c : cases) EXPECT_EQ(relative_to_absolute(c.rel), c.expected) << c.rel;
    // Nothing is cut, however long.
    std::string huge(3000, 'x');
    EXPECT_EQ(relative_to_absolute(huge.c_str()), cwd + "/" + huge);
}

// A directory deeper than any fixed buffer (the tool itself takes 3900-byte
// paths; a volunteer's home may lie deep).
TEST(RelativeToAbsolute, ADirectoryOfAnyLength) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps no current directory longer than MAX_PATH";
#else
    TempDir tmp;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    std::string deep = tmp.path();
    ASSERT_EQ(chdir(deep.c_str()), 0);
    const std::string part(200, 'd');
    // Each level adds 201 bytes until the path reaches at least 5000. The steps use relative names
    // because one absolute path of that length would exceed what a single system call accepts on
    // Linux.
    while (deep.size() < 5000) {
        ASSERT_EQ(mkdir(part.c_str(), 0755), 0);
        ASSERT_EQ(chdir(part.c_str()), 0);
        deep += "/" + part;
    }
    std::string got = korva_getcwd();
    std::string rel = relative_to_absolute("f");
    // The working directory belongs to the whole process, so it is restored before the results are
    // checked; a failing check then cannot strand later tests in the deep directory.
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(got.size(), deep.size());
    // The equal size together with the last 1000 bytes, nearly five levels, shows that the end of
    // the path was not cut.
    EXPECT_EQ(got.substr(got.size() - 1000), deep.substr(deep.size() - 1000));
    EXPECT_EQ(rel, got + "/f");
#endif
}

TEST(GetFilesystemInfo, SizesOrError) {
    TempDir tmp;
    double total = 0, avail = 0;
    EXPECT_EQ(get_filesystem_info(total, avail, tmp.path().c_str()), 0);
    EXPECT_GT(total, 0);
    EXPECT_GE(avail, 0);
    EXPECT_LE(avail, total);
#ifdef _WIN32
    EXPECT_EQ(get_filesystem_info(total, avail, (tmp / "missing/deeper").c_str()), ERR_STATFS);
#else
    // The failure is also reported on stderr, and the text must name the call that failed.
    // Capturing has to be ended by GetCapturedStderr(), which the check below does.
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_filesystem_info(total, avail, (tmp / "missing").c_str()), ERR_STATFS);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("statvfs"), std::string::npos);
#endif
}

// ---- locking -------------------------------------------------------------

namespace {

#ifdef _WIN32
// Windows locks a file per handle, not per process: a second FILE_LOCK of
// this process stands for the other process, and its end (the handle
// closed) for that process's death.
class LockChild {
public:
    LockChild(const std::string& path, bool hold) : path_(path), hold_(hold), lock_(new FILE_LOCK) {}
    ~LockChild() { delete lock_; }
    int try_lock() {
        // 999 stands for no attempt made, after die().
        if (!lock_) return 999;
        int rc = lock_->lock(path_.c_str());
        // Without hold the attempt is only a probe: a lock it obtains is given back at once.
        if (rc == 0 && !hold_) lock_->unlock(path_.c_str());
        return rc;
    }
    void die() {
        delete lock_;
        // Null makes the destructor's delete a no-op and lets try_lock() see that the holder is
        // gone.
        lock_ = nullptr;
    }

private:
    std::string path_;
    bool hold_;
    FILE_LOCK* lock_;
};
#else
// A child process that tries the lock when told, reports the result and
// can hold the lock until told to go.
class LockChild {
public:
    // hold: keep the lock after taking it until release() (or death).
    LockChild(const std::string& path, bool hold) {
        // One pipe carries commands to the child and the other carries results back. If a pipe
        // cannot be made, no child is started and try_lock() returns 998 or 999.
        if (pipe(to_child_) != 0 || pipe(from_child_) != 0) return;
        // A real second process is needed because POSIX record locks belong to a process: a second
        // attempt in the same one would not conflict.
        pid_ = fork();
        if (pid_ == 0) {
            // The child drops the parent's ends. If it kept the write end of its own command pipe,
            // read() could never report end of file when the parent goes.
            close(to_child_[1]);
            close(from_child_[0]);
            FILE_LOCK lock;
            char c;
            // One byte asks for one attempt. The FILE_LOCK lives outside the loop, so repeated
            // attempts use the same object, as a caller waiting for a lock would.
            while (read(to_child_[0], &c, 1) == 1) {
                if (c == 'q') break;
                int rc = lock.lock(path.c_str());
                // The code travels as the raw bytes of an int, which works because both ends are
                // the same program. A write this small to a pipe is not split.
                if (write(from_child_[1], &rc, sizeof(rc)) != sizeof(rc)) _exit(2);
                if (rc == 0 && !hold) lock.unlock(path.c_str());
            }
            _exit(0);
        }
        close(to_child_[0]);
        close(from_child_[1]);
    }
    ~LockChild() {
        // The test on pid_ is essential: kill() with -1 would signal every process this user is
        // allowed to signal.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(to_child_[1]);
        close(from_child_[0]);
    }
    // Blocks until the child has answered, so on return its attempt is over. 999 means that the
    // request could not be sent and 998 that no full answer came back.
    int try_lock() {
        if (write(to_child_[1], "l", 1) != 1) return 999;
        int rc = 999;
        if (read(from_child_[0], &rc, sizeof(rc)) != sizeof(rc)) return 998;
        return rc;
    }
    void die() {
        kill(pid_, SIGKILL);
        // Waiting makes the death complete: the kernel has released the child's locks by the time
        // this returns, so the caller can try the lock at once.
        waitpid(pid_, nullptr, 0);
        // Keeps the destructor from signalling a process id that may by then belong to another
        // process.
        pid_ = -1;
    }

private:
    int to_child_[2] = {-1, -1};
    int from_child_[2] = {-1, -1};
    pid_t pid_ = -1;
};
#endif

}  // namespace

TEST(FileLock, SecondProcessIsRefusedUntilUnlock) {
    TempDir tmp;
    std::string path = tmp / "korva_lockfile";
    FILE_LOCK lock;
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
    ASSERT_EQ(lock.lock(path.c_str()), 0);
    EXPECT_TRUE(lock.locked);
    EXPECT_GE(lock.fd, 0);
    EXPECT_FALSE(fd_inherited(lock.fd));
    LockChild child(path, false);
    EXPECT_EQ(child.try_lock(), ERR_FCNTL);
    // Asked twice to show that a refused attempt neither disturbs the holder's lock nor leaves the
    // child believing it has one.
    EXPECT_EQ(child.try_lock(), ERR_FCNTL);
    EXPECT_EQ(lock.unlock(path.c_str()), 0);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
#ifndef _WIN32
    // (Windows removes the name only once the other holder's handle closes,
    // before Windows 10's POSIX-style deletes.)
    EXPECT_EQ(korva_file_exists(path.c_str()), 0);
#endif
    // The same child that was refused twice now succeeds, and the unlock is the one thing that
    // changed in between.
    EXPECT_EQ(child.try_lock(), 0);
}

TEST(FileLock, ReleasedWhenHolderDies) {
    TempDir tmp;
    std::string path = tmp / "korva_lockfile";
    LockChild holder(path, true);
    // The answer arrives only after the child has taken the lock, so the attempt below cannot run
    // ahead of it.
    ASSERT_EQ(holder.try_lock(), 0);
    FILE_LOCK lock;
    EXPECT_EQ(lock.lock(path.c_str()), ERR_FCNTL);
    int kept_fd = lock.fd;
    EXPECT_GE(kept_fd, 0);  // kept open for the next attempt
    EXPECT_FALSE(lock.locked);
    holder.die();
    EXPECT_EQ(lock.lock(path.c_str()), 0);
    // The same descriptor shows that the second attempt reused the open file and did not open it
    // again, which would leak one descriptor per attempt.
    EXPECT_EQ(lock.fd, kept_fd);
    EXPECT_TRUE(lock.locked);
}

TEST(FileLock, UnopenablePath) {
    TempDir tmp;
    FILE_LOCK lock;
    // ERR_OPEN tells a path that cannot be opened from a lock held by someone else, which gives
    // ERR_FCNTL. Here no descriptor is kept.
    EXPECT_EQ(lock.lock((tmp / "nodir/lock").c_str()), ERR_OPEN);
    EXPECT_EQ(lock.fd, -1);
    EXPECT_FALSE(lock.locked);
}

TEST(FileLock, CreatedWithMode0664BeforeUmask) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps no POSIX permission bits or umask";
#else
    TempDir tmp;
    // With an empty mask the mode requested at creation arrives unchanged. The old mask is put
    // back before the first ASSERT, which could leave the test early.
    mode_t old = umask(0);
    FILE_LOCK lock;
    int rc = lock.lock((tmp / "l").c_str());
    umask(old);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(mode_of(tmp / "l"), 0664u);
#endif
}
