/*
 * Checks the crash report by letting real processes crash: gtest's death tests fork a child that
 * meets a signal, and the parent matches the child's exit status and standard error. Tests that
 * only look at signal dispositions or the exit code fork by hand and return their verdict as a
 * small exit status, so the test process keeps its own state. The remaining tests call the helpers
 * behind the report directly: process name and path, line reading, system version and frame
 * demangling. Several expectations contain the executable's name, so the program must be built as
 * test_crash_report.
 */
#include "crash_report.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform.h"
#include "sys_support.h"

namespace {

// A real invalid memory access (not one a sanitizer would catch first):
// a store into a read-only page.
void write_to_read_only_page() {
    // The address is valid and only its protection forbids the store. volatile keeps the compiler
    // from dropping a write whose result nobody reads.
    void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) _exit(99);
    *static_cast<volatile int*>(page) = 1;
    // Reached only if the store did not fault. 98, like 99 for a failed mapping, differs from the
    // statuses the tests expect, so neither case can pass as a reported crash.
    _exit(98);
}

// Meant for a child process only: the handlers are process-wide, and the function ends the process
// instead of returning.
void crash_with_segv() {
    korva_install_signal_handlers();
    write_to_read_only_page();
}

}  // namespace

// Where the register listing knows the machine, the fault's registers appear.
#if (defined(__linux__) || defined(__APPLE__)) && (defined(__x86_64__) || defined(__aarch64__))
#define FAULT_REGISTERS "Thread state \\([^)]+\\):\n"
#else
// Looser than the pattern above: it also accepts a heading with no state number in parentheses and
// no register lines after it.
#define FAULT_REGISTERS "Thread state"
#endif

// gtest forks for each of these; the child's standard error is matched.
TEST(CrashReportDeathTest, SegmentationFaultReportsAndExits193) {
    // The literal pieces must appear in this order, with (.|\n)* bridging whatever lines lie
    // between. The closing $ makes "Exiting..." the last text printed. Status 193 proves that the
    // handler ended the process, since a child killed by the signal itself never satisfies
    // ExitedWithCode.
    EXPECT_EXIT(crash_with_segv(), testing::ExitedWithCode(193),
                "SIGSEGV: segmentation violation\n"
                "(.|\n)*Crashed executable name: test_crash_report\n"
                "built using KORVA library version 7.5.0\n"
                "Machine type [^\n]+ \\((32|64)-bit executable\\)\n"
                "(.|\n)*\n[^\n]*0x[0-9a-fA-F]+[^\n]*\n"  // a backtrace frame
                "(.|\n)*" FAULT_REGISTERS
                "(.|\n)*Binary images:"
                "(.|\n)*test_crash_report"
                "(.|\n)*\nExiting...\n$");
}

// Frames name their functions, demangled where the system has a demangler.
TEST(CrashReportDeathTest, BacktraceNamesTheHandler) {
#if !defined(__linux__)
    // GTEST_SKIP returns from the test, so on other systems nothing below it runs.
    GTEST_SKIP() << "frame line format checked for the GNU C library";
#endif
    // Without c++filt the mangled form is expected: _Z18korva_catch_signali is an 18-character
    // name followed by i for its int parameter. Both patterns then ask for a hexadecimal offset
    // and the opening of the address.
    const char* expected = access("/usr/bin/c++filt", X_OK) == 0
                               ? "\\(korva_catch_signal\\(int\\)\\+0x[0-9a-f]+\\) \\[0x"
                               : "\\(_Z18korva_catch_signali\\+0x[0-9a-f]+\\) \\[0x";
    EXPECT_EXIT(crash_with_segv(), testing::ExitedWithCode(193), expected);
}

// The new status is set in the child before the crash, so 5 replaces 193 there and the other tests
// still see the default.
TEST(CrashReportDeathTest, ExitStatusCanBeChanged) {
    EXPECT_EXIT(
        {
            set_signal_exit_code(5);
            crash_with_segv();
        },
        testing::ExitedWithCode(5), "SIGSEGV: segmentation violation(.|\n)*Exiting...");
}

// Exit status 97 would mean that raise came back, so these signals must end the process from
// within the handler.
TEST(CrashReportDeathTest, SignalTexts) {
    struct Case {
        int sig;
        const char* text;
    } cases[] = {
        {SIGILL, "SIGILL: illegal instruction"},
        {SIGABRT, "SIGABRT: abort called"},
        {SIGBUS, "SIGBUS: bus error"},
        {SIGSYS, "SIGSYS: system call given invalid argument"},
    };
    // Each signal needs a child of its own, because the first one ends the process. The streamed
    // text names the failing case.
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                korva_install_signal_handlers();
                raise(c.sig);
                _exit(97);
            },
            testing::ExitedWithCode(193), std::string(c.text) + "(.|\n)*Exiting...")
            << c.text;
    }
}

// abort() would still kill the process by SIGABRT if the handler returned, so status 193 shows
// that the handler exits by itself.
TEST(CrashReportDeathTest, AbortCallReports) {
    EXPECT_EXIT(
        {
            korva_install_signal_handlers();
            abort();
        },
        testing::ExitedWithCode(193), "SIGABRT: abort called");
}

// The handler is called as a plain function, with nothing installed and no signal delivered.
// SIGUSR1 has no text of its own and falls to the "unknown signal" form; its number differs
// between systems, so the expected text is built from the constant.
TEST(CrashReportDeathTest, HandlerDirectlyForOtherSignals) {
    EXPECT_EXIT(korva_catch_signal(SIGINT), testing::ExitedWithCode(193),
                "SIGINT: interrupt program(.|\n)*Exiting...");
    EXPECT_EXIT(korva_catch_signal(SIGUSR1), testing::ExitedWithCode(193),
                "unknown signal " + std::to_string(SIGUSR1) + "\n(.|\n)*Exiting...");
}

// With the read end closed, the write raises SIGPIPE. The handler must print its line and return,
// leaving errno as EPIPE for the caller: status 3 means the write did not fail that way, 2 that
// there was no pipe. The two expected lines are adjacent, so no full report may stand between
// them.
TEST(CrashReportDeathTest, BrokenPipeIsReportedAndSurvived) {
    EXPECT_EXIT(
        {
            korva_install_signal_handlers();
            int p[2];
            if (pipe(p) != 0) _exit(2);
            close(p[0]);
            ssize_t n = write(p[1], "x", 1);
            bool failed_normally = n == -1 && errno == EPIPE;
            fprintf(stderr, "still running\n");
            _exit(failed_normally ? 0 : 3);
        },
        testing::ExitedWithCode(0), "SIGPIPE: write on a pipe with no reader\nstill running\n");
}

// SIGHUP gets its handler through the single-signal call here. "after" directly behind the message
// shows that the handler returned without a full report.
TEST(CrashReportDeathTest, HangupIsReportedAndSurvived) {
    EXPECT_EXIT(
        {
            korva_set_signal_handler(SIGHUP, korva_catch_signal);
            raise(SIGHUP);
            fprintf(stderr, "after\n");
            _exit(0);
        },
        testing::ExitedWithCode(0), "SIGHUP: terminal line hangup\nafter\n");
}

// The child's status tells which step failed: 1 if installing the handlers replaced SIG_IGN, 2 if
// the forced call reported an error, 3 if the signal was still ignored or at its default
// afterwards.
TEST(SignalHandlers, IgnoredSignalStaysIgnoredUnlessForced) {
    // In a child: signal dispositions are process-wide.
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_IGN);
        korva_install_signal_handlers();
        struct sigaction sa;
        // A null new action makes sigaction report the current disposition without changing it.
        sigaction(SIGPIPE, nullptr, &sa);
        if (sa.sa_handler != SIG_IGN) _exit(1);
        if (korva_set_signal_handler_force(SIGPIPE, korva_catch_signal) != 0) _exit(2);
        sigaction(SIGPIPE, nullptr, &sa);
        if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only after a normal exit, so a child killed by a signal must
    // fail here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Never run; it only supplies an address that can be recognised when the disposition is read back.
static void plain_handler(int) {}

// A disposition with SA_RESTART and SIGUSR2 in its mask is set first, then only its handler is
// exchanged. Status 1 means the handler was not set, 2 that the flag was lost, 3 that the mask was
// lost.
TEST(SignalHandlers, OnlyTheHandlerIsReplaced) {
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGUSR2);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR1, &sa, nullptr);
        korva_set_signal_handler(SIGUSR1, plain_handler);
        struct sigaction now;
        sigaction(SIGUSR1, nullptr, &now);
        if (now.sa_handler != plain_handler) _exit(1);
        if (!(now.sa_flags & SA_RESTART)) _exit(2);
        if (!sigismember(&now.sa_mask, SIGUSR2)) _exit(3);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs in a child so that the 7 does not stay behind for other tests. Status 1 means the default
// was not 193, 2 that the new value was not read back.
TEST(SignalExitCode, DefaultAndSet) {
    pid_t pid = fork();
    if (pid == 0) {
        if (get_signal_exit_code() != 193) _exit(1);
        set_signal_exit_code(7);
        _exit(get_signal_exit_code() == 7 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GetNameOfAndPathToThisProcess, NameAndExecutable) {
    char name[256], path[4096];
    GetNameOfAndPathToThisProcess(name, sizeof(name), path, sizeof(path));
    EXPECT_STREQ(name, "test_crash_report");
    std::string p = path;
    // Guards the subtraction below: a path shorter than the 18 characters of "/test_crash_report"
    // would wrap the unsigned position. Only the tail is compared, as the build directory is not
    // known here.
    ASSERT_GE(p.size(), strlen("/test_crash_report"));
    EXPECT_EQ(p.substr(p.size() - strlen("/test_crash_report")), "/test_crash_report");
    EXPECT_EQ(access(path, X_OK), 0);
    // Short buffers get a cut but terminated result: 5 bytes hold "test" and the terminator, 6
    // bytes hold five characters of the path.
    char small_name[5], small_path[6];
    GetNameOfAndPathToThisProcess(small_name, sizeof(small_name), small_path, sizeof(small_path));
    EXPECT_STREQ(small_name, "test");
    EXPECT_EQ(strlen(small_path), 5u);
}

#if defined(__linux__)
// The program installed deep (the client runs it from the project
// directory): this test program, copied 1,500 bytes down, passes the
// check above there too (the name was cut with the path at 1,023 bytes).
TEST(GetNameOfAndPathToThisProcess, FromADirectoryOfAnyDepth) {
    sys_test::TempDir tmp;
    std::string dir = tmp.path();
    // Each pass adds 201 bytes, so a start of 20 bytes ends at 1,628 after eight passes. Names of
    // 200 bytes stay below the usual 255-byte limit for one path component.
    while (dir.size() < 1500) {
        dir += "/" + std::string(200, 'i');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    char self[4096];
    // readlink does not terminate its result, so one byte is kept back for the zero written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const std::string copy = dir + "/test_crash_report";
    sys_test::write_file(copy, sys_test::read_file(self));
    // The copy needs the execute bit both for execl and for the access check made by the test it
    // runs.
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        // The filter names one other test, so the copy does not run this one again and copy itself
        // without end.
        execl(copy.c_str(), copy.c_str(), "--gtest_filter=GetNameOfAndPathToThisProcess.NameAndExecutable",
              static_cast<char*>(nullptr));
        // Reached only when execl fails.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

// Where the path is taken from the whole command line (as the ps tool gives
// it), the arguments go and the executable's path stays.
TEST(PlatformCutCommandAfterName, Cases) {
    // A name that does not occur, or an empty one, leaves the command whole, arguments included.
    struct Case {
        const char* command;
        const char* name;
        const char* path;
    } cases[] = {
        {"/Applications/KORVA/slots/3/larkspindle --trickle 60", "larkspindle",
         "/Applications/KORVA/slots/3/larkspindle"},
        // The last occurrence counts: the name may stand in a directory too.
        {"/opt/larkspindle/bin/larkspindle --nthreads 2", "larkspindle",
         "/opt/larkspindle/bin/larkspindle"},
        {"/usr/bin/prog", "prog", "/usr/bin/prog"},
        {"/usr/bin/prog -x", "other", "/usr/bin/prog -x"},
        {"/usr/bin/prog -x", "", "/usr/bin/prog -x"},
    };
    for (const Case& c : cases) {
        // The cut is made in place, so the literal is copied to a writable buffer first.
        char buf[256];
        snprintf(buf, sizeof(buf), "%s", c.command);
        platform_cut_command_after_name(buf, c.name);
        EXPECT_STREQ(buf, c.path) << c.command;
    }
}

// ---- BT_PersistentFGets -----------------------------------------------------

TEST(BTPersistentFGets, LinesAndBounds) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("first line\nsecond\nlast-no-newline", f);
    rewind(f);
    char buf[64];
    // One byte has room for the terminator only. The call returns null but consumes nothing, as
    // the next read still gets the whole first line.
    EXPECT_EQ(BT_PersistentFGets(buf, 1, f), nullptr);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(BT_PersistentFGets(buf, sizeof(buf), f), buf);
    EXPECT_STREQ(buf, "first line\n");
    char small[4];
    // Four bytes take three characters and the terminator; the rest of the line, "ond\n", is left
    // for the next call.
    EXPECT_EQ(BT_PersistentFGets(small, sizeof(small), f), small);
    EXPECT_STREQ(small, "sec");
    EXPECT_EQ(BT_PersistentFGets(buf, sizeof(buf), f), buf);
    EXPECT_STREQ(buf, "ond\n");
    // Text that ends without a newline still counts as a line. Only a read that finds nothing
    // returns null, and it empties the buffer too.
    EXPECT_EQ(BT_PersistentFGets(buf, sizeof(buf), f), buf);
    EXPECT_STREQ(buf, "last-no-newline");
    EXPECT_EQ(BT_PersistentFGets(buf, sizeof(buf), f), nullptr);
    EXPECT_STREQ(buf, "");
    fclose(f);
}

TEST(BTPersistentFGets, KeepsReadingThroughSignals) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Forked before the handler and timer are set, so only the reader is interrupted.
    pid_t writer = fork();
    if (writer == 0) {
        close(p[0]);
        if (write(p[1], "abc", 3) != 3) _exit(1);
        korva_real_sleep(0.3);
        if (write(p[1], "def\n", 4) != 4) _exit(1);
        _exit(0);
    }
    // Without this close the reader's own copy of the write end would keep the pipe from ever
    // reporting its end.
    close(p[1]);
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);  // no SA_RESTART: reads are interrupted
    sigaction(SIGALRM, &sa, &old);
    // The timer fires every 20,000 microseconds, so the writer's pause of 0.3 seconds in mid-line
    // sees about 15 signals.
    struct itimerval it = {{0, 20000}, {0, 20000}}, off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &it, nullptr);
    FILE* f = fdopen(p[0], "r");
    char buf[64];
    char* r = BT_PersistentFGets(buf, sizeof(buf), f);
    // The timer stops before the old disposition returns, because a late SIGALRM under the default
    // action would end the test program.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(r, buf);
    EXPECT_STREQ(buf, "abcdef\n");
    fclose(f);
    waitpid(writer, nullptr, 0);
}

// ---- pieces of the report -----------------------------------------------------

TEST(CrashReportSystemVersion, PropertyListCases) {
    // The version line keeps the whole string, while the numbers come from its first two parts:
    // 10.5.8 gives 10 and 5, and a bare 11 gives minor 0. A missing version key or an unclosed
    // string gives an empty line and two zeros.
    struct Case {
        const char* plist;
        const char* line;
        int major, minor;
    } cases[] = {
        {"<dict><key>ProductBuildVersion</key><string>9L31a</string>"
         "<key>ProductUserVisibleVersion</key><string>10.5.8</string></dict>",
         "System version: Macintosh OS 10.5.8 build 9L31a", 10, 5},
        {"<key>ProductUserVisibleVersion</key>\n\t<string>14.2</string>",
         "System version: Macintosh OS 14.2", 14, 2},
        {"<key>ProductUserVisibleVersion</key><string>11</string>", "System version: Macintosh OS 11",
         11, 0},
        {"<key>ProductName</key><string>Mac OS X</string>", "", 0, 0},
        {"<key>ProductUserVisibleVersion</key><string>10.6", "", 0, 0},
    };
    for (const Case& c : cases) {
        char line[256];
        // Starting at -1 shows that the function writes the zeros itself.
        int major = -1, minor = -1;
        crash_report_system_version(c.plist, line, sizeof(line), major, minor);
        EXPECT_STREQ(line, c.line) << c.plist;
        EXPECT_EQ(major, c.major) << c.plist;
        EXPECT_EQ(minor, c.minor) << c.plist;
    }
}

// Called as an ordinary function, PrintBacktrace has to return, and the register part shrinks to a
// notice.
TEST(PrintBacktraceTest, ReportWithoutSignal) {
    testing::internal::CaptureStderr();
    PrintBacktrace();
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Crashed executable name: test_crash_report\n"), std::string::npos);
    EXPECT_NE(report.find("built using KORVA library version 7.5.0\n"), std::string::npos);
    EXPECT_NE(report.find(std::string(" (") + platform_executable_bits() + " executable)\n"),
              std::string::npos);
    EXPECT_NE(report.find("Thread state: not available (no signal context)"), std::string::npos);
    EXPECT_NE(report.find("Binary images:"), std::string::npos);
    // Backtrace frames with their addresses, between the time and the registers.
    size_t frames = report.find("0x");
    ASSERT_NE(frames, std::string::npos);
    EXPECT_LT(frames, report.find("Thread state"));
    EXPECT_EQ(getenv("NSUnbufferedIO"), nullptr);  // restored (it was not set)
}

// Two layouts carry a mangled name: in parentheses before the offset, or as a column before " +
// 16". In _ZN4demo1X4boomEi the digits are name lengths (demo, X, boom) and i is the int
// parameter. Plain names, empty names and lines without an address come back as they were.
TEST(CrashReportDemangle, FrameLineForms) {
    struct Case {
        const char* line;
        const char* demangled;
    } cases[] = {
        {"./prog(_ZN4demo1X4boomEi+0x3b) [0x55d0c2b8a1f0]",
         "./prog(demo::X::boom(int)+0x3b) [0x55d0c2b8a1f0]"},
        {"3   prog   0x0000000100000f10 _ZN4demo1X4boomEi + 16",
         "3   prog   0x0000000100000f10 demo::X::boom(int) + 16"},
        {"/lib/libc.so.6(__libc_start_main+0x85) [0x7f99ee445305]",
         "/lib/libc.so.6(__libc_start_main+0x85) [0x7f99ee445305]"},
        {"/lib/x86_64-linux-gnu/libc.so.6(+0x3c050) [0x7f99ee45a050]",
         "/lib/x86_64-linux-gnu/libc.so.6(+0x3c050) [0x7f99ee45a050]"},
        {"no address here", "no address here"},
    };
    // Where c++filt cannot be run, every line is expected back untouched.
    bool have_demangler = access("/usr/bin/c++filt", X_OK) == 0;
    for (const Case& c : cases) {
        std::string out = crash_report_demangle_frame(c.line);
        EXPECT_EQ(out, have_demangler ? c.demangled : c.line) << c.line;
    }
}
