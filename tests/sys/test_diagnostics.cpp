/*
 * Checks log redirection, the init-data scan, log rotation and tracing on real files in temporary
 * slot directories. run_in_slot forks, enters the slot and runs a test's body there; failed
 * CHILD_EXPECT checks gather in a string that returns through a pipe, and the parent expects it to
 * be empty. The parent then reads the files the child left behind, which also covers text flushed
 * only at the child's end. Bodies that test redirection, rotation or traces set up diagnostics
 * first, since the log files and their limits depend on it.
 */
#include "diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "filesys.h"
#include "status_text.h"
#include "sys_support.h"

using sys_test::read_file;
using sys_test::TempDir;
using sys_test::write_file;

namespace {

// Diagnostics state and the standard streams are process-wide, so every
// case runs in a child process inside a slot directory. Checks made in the
// child come back as text through a pipe.
std::string* child_failures = nullptr;

// Records the line and the condition's text and lets the body go on. gtest's own macros would note
// a failure only in the child's copy of the test state, where the parent never sees it. Usable
// only inside a body, as child_failures is null in the parent. The do-while makes it one
// statement.
#define CHILD_EXPECT(cond)                                                   \
    do {                                                                     \
        if (!(cond)) *child_failures += "line " + std::to_string(__LINE__) + \
                                        ": " #cond "\n";                     \
    } while (0)

// Returns an empty string when the checks in the body held and the child ended normally, otherwise
// text that says what went wrong.
std::string run_in_slot(const std::string& slot, const std::function<void()>& body) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    // Text still buffered at the fork would exist in both processes and could be written twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string failures;
        child_failures = &failures;
        // If the slot cannot be entered the body is skipped, as it would create its logs in the
        // wrong directory.
        if (chdir(slot.c_str()) != 0) failures = "chdir failed";
        else body();
        // _exit does not flush stdio, so what a body printed to a buffered, redirected stream
        // reaches the log only through these calls.
        fflush(stdout);
        fflush(stderr);
        if (write(p[1], failures.data(), failures.size()) < 0) _exit(2);
        _exit(0);
    }
    // The parent's copy of the write end must go, or the read loop would wait for an end that
    // never comes.
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    // Waiting comes after the reading: a child blocked on a full pipe could not exit, and both
    // processes would hang.
    waitpid(pid, &status, 0);
    // A body that crashes or exits early counts as a failure even if no check had failed by then.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child did not end normally\n";
    return out;
}

const int RUNTIME_FLAGS = 0x227 | DIAG_KORVA_APPLICATION;

}  // namespace

// With these flags standard error is redirected and appended to, while standard output is left
// alone. That is why the earlier text survives and neither a stdout log nor a .old file appears.
TEST(DiagnosticsInit, RuntimeFlagsAppendUnbufferedStderr) {
    TempDir slot;
    write_file(slot / "stderr.txt", "earlier run\n");
    std::string failures = run_in_slot(slot.path(), [] {
        CHILD_EXPECT(diagnostics_is_initialized() == 0);
        CHILD_EXPECT(diagnostics_init(RUNTIME_FLAGS, "stdout", "stderr") == 0);
        CHILD_EXPECT(diagnostics_is_initialized() == 1);
        CHILD_EXPECT(diagnostics_is_flag_set(DIAG_REDIRECT_STDERR) == DIAG_REDIRECT_STDERR);
        CHILD_EXPECT(diagnostics_is_flag_set(DIAG_REDIRECT_STDOUT) == 0);
        fprintf(stderr, "this run");
        // Unbuffered: the text is in the file before any flush.
        CHILD_EXPECT(read_file("stderr.txt") == "earlier run\nthis run");
        // A second set-up is refused while the first is in force.
        CHILD_EXPECT(diagnostics_init(RUNTIME_FLAGS, "stdout", "stderr") == ERR_INVALID_PARAM);
        CHILD_EXPECT(korva_finish_diag() == 0);
        // Finishing clears the initialized state.
        CHILD_EXPECT(diagnostics_is_initialized() == 0);
    });
    EXPECT_EQ(failures, "");
    EXPECT_EQ(read_file(slot / "stderr.txt"), "earlier run\nthis run");
    EXPECT_EQ(korva_file_exists((slot / "stdout.txt").c_str()), 0);
    EXPECT_EQ(korva_file_exists((slot / "stderr.old").c_str()), 0);
    EXPECT_EQ(korva_file_exists((slot / "stdout.old").c_str()), 0);
}

// Appending to and overwriting the same stream exclude each other. The third value is refused
// because 0x227 already redirects standard error for appending.
TEST(DiagnosticsInit, ContradictionsAreRefused) {
    TempDir slot;
    for (int flags : {DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDERR_OVERWRITE,
                      DIAG_REDIRECT_STDOUT | DIAG_REDIRECT_STDOUT_OVERWRITE,
                      0x227 | DIAG_REDIRECT_STDERR_OVERWRITE}) {
        std::string failures = run_in_slot(slot.path(), [flags] {
            CHILD_EXPECT(diagnostics_init(flags, "stdout", "stderr") == ERR_INVALID_PARAM);
            // A refused set-up still counts as initialized, so even the harmless flags 0 are
            // rejected afterwards.
            CHILD_EXPECT(diagnostics_is_initialized() == 1);
            CHILD_EXPECT(diagnostics_init(0, "stdout", "stderr") == ERR_INVALID_PARAM);
        });
        EXPECT_EQ(failures, "") << flags;
    }
    // The contradiction is found before a log is opened, so none of the three runs leaves a file.
    EXPECT_EQ(korva_file_exists((slot / "stderr.txt").c_str()), 0);
}

// The names are bases to which .txt and .old are added. Both logs are archived, but only standard
// error is overwritten: err_p.txt ends with the new line alone, while out_p.txt keeps its old line
// and gains the new one, so archiving must leave an appended log's text in place.
TEST(DiagnosticsInit, OverwriteArchiveAndStdout) {
    TempDir slot;
    write_file(slot / "out_p.txt", "old out\n");
    write_file(slot / "err_p.txt", "old err\n");
    std::string failures = run_in_slot(slot.path(), [] {
        int flags = DIAG_ARCHIVE_STDERR | DIAG_ARCHIVE_STDOUT | DIAG_REDIRECT_STDERR_OVERWRITE |
                    DIAG_REDIRECT_STDOUT;
        CHILD_EXPECT(diagnostics_init(flags, "out_p", "err_p") == 0);
        fprintf(stderr, "new err\n");
        printf("new out\n");
    });
    EXPECT_EQ(failures, "");
    EXPECT_EQ(read_file(slot / "err_p.old"), "old err\n");
    EXPECT_EQ(read_file(slot / "out_p.old"), "old out\n");
    EXPECT_EQ(read_file(slot / "err_p.txt"), "new err\n");
    EXPECT_EQ(read_file(slot / "out_p.txt"), "old out\nnew out\n");
}

TEST(DiagnosticsInit, GraphicsNamesAndOverwrittenStdout) {
    TempDir slot;
    write_file(slot / "stdoutgfx.txt", "old\n");
    std::string failures = run_in_slot(slot.path(), [] {
        // The graphics call chooses the names stdoutgfx and stderrgfx and adds
        // DIAG_KORVA_APPLICATION by itself, as the flags passed here lack it. Without an archive
        // flag, the old text of the overwritten log is simply gone.
        CHILD_EXPECT(korva_init_graphics_diagnostics(DIAG_REDIRECT_STDERR |
                                                     DIAG_REDIRECT_STDOUT_OVERWRITE) == 0);
        CHILD_EXPECT(diagnostics_is_flag_set(DIAG_KORVA_APPLICATION) != 0);
        printf("gfx out\n");
        fprintf(stderr, "gfx err\n");
    });
    EXPECT_EQ(failures, "");
    EXPECT_EQ(read_file(slot / "stdoutgfx.txt"), "gfx out\n");
    EXPECT_EQ(read_file(slot / "stderrgfx.txt"), "gfx err\n");
}

// A directory cannot be opened for writing even by root, so the case does not depend on
// permissions that root would bypass.
TEST(DiagnosticsInit, UnopenableLogFails) {
    TempDir slot;
    mkdir((slot / "stderr.txt").c_str(), 0755);  // a directory cannot be a log
    std::string failures = run_in_slot(slot.path(), [] {
        CHILD_EXPECT(diagnostics_init(DIAG_REDIRECT_STDERR, "stdout", "stderr") == ERR_FOPEN);
    });
    EXPECT_EQ(failures, "");
}

TEST(DiagnosticsInit, PerUserLogDirectory) {
    TempDir slot, home;
    std::string h = home.path();
    std::string failures = run_in_slot(slot.path(), [h] {
        // Changed in the child only; the test process keeps its own HOME.
        setenv("HOME", h.c_str(), 1);
        CHILD_EXPECT(diagnostics_init(DIAG_PER_USER_LOG_FILES | DIAG_REDIRECT_STDERR, "stdout",
                                      "stderr") == 0);
        fprintf(stderr, "per user\n");
    });
    EXPECT_EQ(failures, "");
    std::string dir = h + "/Library/Application Support/KORVA";
    // The home directory starts out empty, so set-up has to create this whole chain of
    // directories.
    EXPECT_EQ(is_dir(dir.c_str()), 1);
    EXPECT_EQ(read_file(dir + "/stderr.txt"), "per user\n");
    // Has to come before the second run, which does put a stderr.txt in this slot.
    EXPECT_EQ(korva_file_exists((slot / "stderr.txt").c_str()), 0);

    // Without HOME, set-up still succeeds and falls back to the current directory, here the slot.
    failures = run_in_slot(slot.path(), [] {
        unsetenv("HOME");
        CHILD_EXPECT(diagnostics_init(DIAG_PER_USER_LOG_FILES | DIAG_REDIRECT_STDERR, "stdout",
                                      "stderr") == 0);
        fprintf(stderr, "no home\n");
    });
    EXPECT_EQ(failures, "");
    EXPECT_EQ(read_file(slot / "stderr.txt"), "no home\n");
}

// Flags of 0 redirect nothing, yet set-up installs a handler for each of these six signals.
TEST(DiagnosticsInit, InstallsCrashHandlers) {
    TempDir slot;
    std::string failures = run_in_slot(slot.path(), [] {
        CHILD_EXPECT(diagnostics_init(0, "stdout", "stderr") == 0);
        for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) {
            struct sigaction sa;
            sigaction(sig, nullptr, &sa);
            CHILD_EXPECT(sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN);
        }
        // Puts back the default so that the next call has something to repair:
        // diagnostics_thread_init must install the SIGSEGV handler again.
        signal(SIGSEGV, SIG_DFL);
        CHILD_EXPECT(diagnostics_thread_init() == 0);
        struct sigaction sa;
        sigaction(SIGSEGV, nullptr, &sa);
        CHILD_EXPECT(sa.sa_handler != SIG_DFL);
    });
    EXPECT_EQ(failures, "");
}

// ---- the init-data scan -------------------------------------------------------

TEST(DiagnosticsInitData, ClientDirectorySymbolStoreAndProxy) {
    // The port is read with C prefixes: 0x1F90 is 4096 + 3840 + 144 = 8080, and 010 is octal for
    // 8. A missing or unreadable port becomes 0, and a missing host leaves the part before the
    // colon empty. Without the use_http_proxy tag the proxy text stays empty even when a host and
    // port are given. Entities are decoded, and lines after the closing app_init_data tag are not
    // read.
    struct Case {
        const char* name;
        const char* init_data;
        const char* korva_dir;
        const char* symstore;
        int proxy_enabled;
        const char* proxy;
    } cases[] = {
        {"proxy", "<app_init_data>\n<use_http_proxy/>\n<http_server_name>proxyhost</http_server_name>\n"
                  "<http_server_port>8080</http_server_port>\n</app_init_data>\n",
         "", "", 1, "proxyhost:8080"},
        {"hex and octal ports", "<use_http_proxy/>\n<http_server_name>h</http_server_name>\n"
                                "<http_server_port>0x1F90</http_server_port>\n",
         "", "", 1, "h:8080"},
        {"octal port", "<use_http_proxy/>\n<http_server_port>010</http_server_port>\n", "", "", 1,
         ":8"},
        {"no port", "<use_http_proxy/>\n<http_server_name>h</http_server_name>\n", "", "", 1, "h:0"},
        {"bad port kept at 0", "<use_http_proxy/>\n<http_server_port>abc</http_server_port>\n", "",
         "", 1, ":0"},
        {"proxy off", "<http_server_name>h</http_server_name>\n<http_server_port>1</http_server_port>\n",
         "", "", 0, ""},
        {"directories", "<app_init_data>\n  <korva_dir>/var/lib/korva &amp; co</korva_dir>\n"
                        "  <symstore>http://sym.example/store</symstore>\n</app_init_data>\n",
         "/var/lib/korva & co", "http://sym.example/store", 0, ""},
        {"stops at end tag", "<app_init_data>\n</app_init_data>\n<korva_dir>/late</korva_dir>\n"
                             "<use_http_proxy/>\n",
         "", "", 0, ""},
    };
    for (const Case& c : cases) {
        TempDir slot;
        // The scan finds the file by this name in the current directory, so it must be in place
        // before the child calls korva_init_diagnostics.
        write_file(slot / "init_data.xml", c.init_data);
        std::string failures = run_in_slot(slot.path(), [&c] {
            CHILD_EXPECT(korva_init_diagnostics(0) == 0);
            CHILD_EXPECT(std::string(diagnostics_get_korva_dir()) == c.korva_dir);
            CHILD_EXPECT(std::string(diagnostics_get_symstore()) == c.symstore);
            CHILD_EXPECT(diagnostics_is_proxy_enabled() == c.proxy_enabled);
            CHILD_EXPECT(std::string(diagnostics_get_proxy()) == c.proxy);
            // None of the inputs names an install directory, so it has to stay empty.
            CHILD_EXPECT(std::string(diagnostics_get_korva_install_dir()) == "");
        });
        EXPECT_EQ(failures, "") << c.name;
    }
}

// The scan belongs to korva_init_diagnostics: plain diagnostics_init leaves the directory empty
// although the file is there.
TEST(DiagnosticsInitData, ReadOnlyForClientApplications) {
    TempDir slot;
    write_file(slot / "init_data.xml", "<korva_dir>/x</korva_dir>\n");
    std::string failures = run_in_slot(slot.path(), [] {
        CHILD_EXPECT(diagnostics_init(0, "stdout", "stderr") == 0);
        CHILD_EXPECT(std::string(diagnostics_get_korva_dir()) == "");
    });
    EXPECT_EQ(failures, "");
    TempDir empty_slot;  // no init data at all is fine
    failures = run_in_slot(empty_slot.path(), [] {
        CHILD_EXPECT(korva_init_diagnostics(0) == 0);
        CHILD_EXPECT(diagnostics_is_proxy_enabled() == 0);
    });
    EXPECT_EQ(failures, "");
}

// The client's directory comes whole however long (a 256-byte line buffer
// cut it), the lines after it still read.
TEST(DiagnosticsInitData, ClientDirectoryOfAnyLength) {
    // The literal is split because a hex escape takes in every hex digit after it: \xaf followed
    // by c would be read as one longer number.
    const std::string non_ascii = "/home/\xc3\x9c" "n\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xe2\x98\x83/";
    // The plain paths are 255, 300 and 3,000 bytes long, counting the five of "/var/". The other
    // one adds multi-byte characters to a path of more than 300 bytes.
    for (std::string dir : {"/var/" + std::string(250, 'k'), "/var/" + std::string(295, 'k'),
                            non_ascii + std::string(300, 'k'), "/var/" + std::string(2995, 'k')}) {
        TempDir slot;
        write_file(slot / "init_data.xml", "<app_init_data>\n<korva_dir>" + dir + "</korva_dir>\n<use_http_proxy/>\n"
                                           "<http_server_name>h</http_server_name>\n</app_init_data>\n");
        std::string failures = run_in_slot(slot.path(), [&dir] {
            CHILD_EXPECT(korva_init_diagnostics(0) == 0);
            CHILD_EXPECT(std::string(diagnostics_get_korva_dir()) == dir);
            // Proves that the scan found its place again after the long line: the proxy lines
            // follow it, and the missing port gives 0.
            CHILD_EXPECT(std::string(diagnostics_get_proxy()) == "h:0");
        });
        EXPECT_EQ(failures, "") << dir.size();
    }
}

TEST(DiagnosticsAccessors, SymstoreOnceAndAbortedFlag) {
    TempDir slot;
    std::string failures = run_in_slot(slot.path(), [] {
        // These calls come before any set-up. The first store wins; the second call returns 0 as
        // well but changes nothing.
        CHILD_EXPECT(diagnostics_set_symstore("first") == 0);
        CHILD_EXPECT(diagnostics_set_symstore("second") == 0);
        CHILD_EXPECT(std::string(diagnostics_get_symstore()) == "first");
        std::string long_store(400, 's');
        CHILD_EXPECT(diagnostics_is_aborted_via_gui() == 0);
        CHILD_EXPECT(diagnostics_set_aborted_via_gui() == 0);
        CHILD_EXPECT(diagnostics_is_aborted_via_gui() == 1);
        CHILD_EXPECT(diagnostics_trace_to_debugger() == 0);
        korva_info("ignored");
        // Set-up starts the store afresh; a long one is bounded.
        CHILD_EXPECT(diagnostics_init(0, "stdout", "stderr") == 0);
        CHILD_EXPECT(diagnostics_set_symstore(long_store.c_str()) == 0);
        // Of 400 characters 255 are kept. Had set-up not cleared the store, "first" would still be
        // there and the length would be 5.
        CHILD_EXPECT(strlen(diagnostics_get_symstore()) == 255);
        CHILD_EXPECT(diagnostics_finish() == 0);
        // Finishing makes another set-up possible, where a second one without it is refused.
        CHILD_EXPECT(diagnostics_init(0, "stdout", "stderr") == 0);
    });
    EXPECT_EQ(failures, "");
}

// ---- rotation and trace ----------------------------------------------------------

TEST(DiagnosticsCycleLogs, OversizedLogIsArchived) {
    TempDir slot;
    // 3,145,728 bytes, enough to pass the limit in force when a program sets none.
    std::string big(3 * 1024 * 1024, 'e');
    write_file(slot / "stderr.txt", big);
    std::string failures = run_in_slot(slot.path(), [] {
        CHILD_EXPECT(diagnostics_init(0x227, "stdout", "stderr") == 0);
        CHILD_EXPECT(diagnostics_cycle_logs() == 0);
        fprintf(stderr, "fresh");
        CHILD_EXPECT(read_file("stderr.txt") == "fresh");  // still unbuffered
        // The log now holds only the 5 bytes of "fresh", so this call must leave it alone. A
        // second rotation would replace the big archive that the parent checks below.
        CHILD_EXPECT(diagnostics_cycle_logs() == 0);
    });
    EXPECT_EQ(failures, "");
    EXPECT_EQ(read_file(slot / "stderr.old"), big);
    EXPECT_EQ(read_file(slot / "stderr.txt"), "fresh");
}

// The first argument of diagnostics_set_max_file_sizes limits the stdout log, the second the
// stderr log. With 0 and 100, the 5 + 200 = 205 bytes of stderr are archived, while the 50 bytes
// of stdout stay: a zero does not mean rotating at any size. With 40 and 0, stdout passes its
// limit and is archived in turn.
TEST(DiagnosticsCycleLogs, ThresholdsAndUncountedGrowth) {
    TempDir slot;
    std::string failures = run_in_slot(slot.path(), [] {
        CHILD_EXPECT(diagnostics_init(DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT, "stdout",
                                      "stderr") == 0);
        fprintf(stderr, "small");
        CHILD_EXPECT(diagnostics_cycle_logs() == 0);
        CHILD_EXPECT(!korva_file_exists("stderr.old"));
        // Plain writes, not traces, push the log past a lowered threshold.
        diagnostics_set_max_file_sizes(0, 100);
        fprintf(stderr, "%s", std::string(200, 'x').c_str());
        printf("%s", std::string(50, 'o').c_str());
        // Standard output is buffered, so its 50 bytes are in the file only after this flush.
        fflush(stdout);
        CHILD_EXPECT(diagnostics_cycle_logs() == 0);
        CHILD_EXPECT(read_file("stderr.old") == "small" + std::string(200, 'x'));
        CHILD_EXPECT(read_file("stderr.txt") == "");
        CHILD_EXPECT(!korva_file_exists("stdout.old"));
        diagnostics_set_max_file_sizes(40, 0);
        CHILD_EXPECT(diagnostics_cycle_logs() == 0);
        CHILD_EXPECT(read_file("stdout.old") == std::string(50, 'o'));
        // Writing after the rotation shows that the stream leads to the new file and not to the
        // archived one.
        printf("after");
        fflush(stdout);
        CHILD_EXPECT(read_file("stdout.txt") == "after");
    });
    EXPECT_EQ(failures, "");
}

// 100 bytes against a limit of 10 would be enough to rotate an appended log, but an overwritten
// one stays as it is and gets no archive.
TEST(DiagnosticsCycleLogs, OverwriteModeIsNotRotated) {
    TempDir slot;
    std::string failures = run_in_slot(slot.path(), [] {
        CHILD_EXPECT(diagnostics_init(DIAG_REDIRECT_STDERR_OVERWRITE, "stdout", "stderr") == 0);
        diagnostics_set_max_file_sizes(0, 10);
        fprintf(stderr, "%s", std::string(100, 'x').c_str());
        CHILD_EXPECT(diagnostics_cycle_logs() == 0);
        CHILD_EXPECT(!korva_file_exists("stderr.old"));
    });
    EXPECT_EQ(failures, "");
}

// Both streams are redirected in each case, so the trace flags alone decide where the line goes.
// With neither set, both logs stay empty.
TEST(KorvaTrace, GoesWhereTheFlagsSay) {
    struct Case {
        int flags;
        bool to_err, to_out;
    } cases[] = {
        {DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT, false, false},
        {DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT | DIAG_TRACE_TO_STDERR, true, false},
        {DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT | DIAG_TRACE_TO_STDOUT, false, true},
        {DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT | DIAG_TRACE_TO_STDERR | DIAG_TRACE_TO_STDOUT,
         true, true},
    };
    for (const Case& c : cases) {
        TempDir slot;
        std::string failures = run_in_slot(slot.path(), [&c] {
            CHILD_EXPECT(diagnostics_init(c.flags, "stdout", "stderr") == 0);
            korva_trace("value %d of %s", 42, "x");
        });
        EXPECT_EQ(failures, "");
        for (const char* log : {"stderr.txt", "stdout.txt"}) {
            // Picks the expectation that belongs to this log.
            bool expected = std::string(log) == "stderr.txt" ? c.to_err : c.to_out;
            std::string text = read_file(slot / log);
            if (!expected) {
                EXPECT_EQ(text, "") << log << " flags " << c.flags;
                continue;
            }
            // "[Tue Dec 22 03:17:08 2026] TRACE: value 42 of x\n"
            ASSERT_EQ(text.size(), strlen("[Tue Dec 22 03:17:08 2026] TRACE: value 42 of x\n"))
                << text;
            // The bracket and the 24 characters of the time fill positions 0 to 24, so the fixed
            // text starts at 25. The time itself varies and is checked only through the total
            // length, which also keeps substr within the string. The final newline comes from
            // korva_trace, as the format has none.
            EXPECT_EQ(text[0], '[');
            EXPECT_EQ(text.substr(25), "] TRACE: value 42 of x\n");
        }
    }
}

TEST(KorvaTrace, TraceCountsTowardsRotation) {
    TempDir slot;
    std::string failures = run_in_slot(slot.path(), [] {
        CHILD_EXPECT(diagnostics_init(DIAG_REDIRECT_STDERR | DIAG_TRACE_TO_STDERR, "stdout",
                                      "stderr") == 0);
        // One chunk of 600 bytes stays below the limit of 1,000, but two make at least 1,200, so
        // the rotation needs both traces to count.
        diagnostics_set_max_file_sizes(0, 1000);
        std::string chunk(600, 't');
        korva_trace("%s", chunk.c_str());
        korva_trace("%s", chunk.c_str());
        CHILD_EXPECT(diagnostics_cycle_logs() == 0);
        CHILD_EXPECT(korva_file_exists("stderr.old"));
        // Both traces moved to the archive, and the log starts again empty.
        CHILD_EXPECT(read_file("stderr.txt") == "");
    });
    EXPECT_EQ(failures, "");
}
