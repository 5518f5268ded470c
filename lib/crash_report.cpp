/*
 * Turns a fatal signal into a report on standard error and then ends the process. The handlers
 * installed here lead through crash_trampoline(), which keeps the interrupted register state in
 * crash_context, to korva_catch_signal() and from there to PrintBacktrace(). The backtrace passes
 * its frames to two helper programs, a demangler and an address resolver, each run as a child
 * process behind a ToolPipe and asked one line at a time. A helper that is missing or stops
 * answering costs only its part of the text: the frame line is then printed as it stands.
 */
#include "crash_report.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.h"

// Volatile because it is set in normal code and read inside the signal handler.
static volatile int signal_exit_code = 193;

// Register state of the fault being reported, from the SA_SIGINFO entry.
static const void* volatile crash_context = nullptr;

void set_signal_exit_code(int code) {
    signal_exit_code = code;
}

int get_signal_exit_code() {
    return signal_exit_code;
}

// ---- handlers --------------------------------------------------------------

static void crash_trampoline(int sig, siginfo_t*, void* context) {
    // The context is valid only while the handler runs. Fatal signals leave through _exit() inside
    // the next call, so PrintBacktrace() still sees it; for SIGPIPE and SIGHUP, which return, the
    // pointer is cleared again.
    crash_context = context;
    korva_catch_signal(sig);
    crash_context = nullptr;
}

// Starts from the action now in force and changes only the handler and SA_SIGINFO, so the mask and
// the other flags survive. Returns 0 without a change when an ignored signal is to stay ignored,
// and -1 when sigaction() fails.
static int install(int sig, KORVA_SIGNAL_HANDLER handler, bool keep_ignored) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) return -1;
    // sa_handler and sa_sigaction may share storage, so comparing with SIG_IGN means something
    // only while SA_SIGINFO is off.
    if (keep_ignored && sa.sa_handler == SIG_IGN && !(sa.sa_flags & SA_SIGINFO)) return 0;
    // The crash handler is entered through a trampoline that also receives
    // the interrupted thread's registers.
    if (handler == korva_catch_signal) {
        sa.sa_sigaction = crash_trampoline;
        sa.sa_flags |= SA_SIGINFO;
    } else {
        // A plain handler takes just the signal number. The flag may be left over from an earlier
        // trampoline and must go, or the system would use the three-argument form.
        sa.sa_flags &= ~SA_SIGINFO;
        sa.sa_handler = handler;
    }
    return sigaction(sig, &sa, nullptr);
}

// The result of sigaction() is dropped here; a caller that needs it uses the force variant.
void korva_set_signal_handler(int sig, KORVA_SIGNAL_HANDLER handler) {
    install(sig, handler, true);
}

int korva_set_signal_handler_force(int sig, KORVA_SIGNAL_HANDLER handler) {
    return install(sig, handler, false);
}

int korva_install_signal_handlers() {
    const int sigs[] = {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE};
    // This setter respects SIG_IGN, so a program started with SIGPIPE ignored keeps it that way.
    // SIGHUP and SIGINT are not in the list, though korva_catch_signal() has texts for them if it
    // is installed for them separately.
    for (int sig : sigs) korva_set_signal_handler(sig, korva_catch_signal);
    return 0;
}

void korva_catch_signal(int sig) {
    switch (sig) {
    case SIGHUP:
        fprintf(stderr, "SIGHUP: terminal line hangup\n");
        return;
    case SIGINT: fprintf(stderr, "SIGINT: interrupt program\n"); break;
    case SIGILL: fprintf(stderr, "SIGILL: illegal instruction\n"); break;
    case SIGABRT: fprintf(stderr, "SIGABRT: abort called\n"); break;
    case SIGBUS: fprintf(stderr, "SIGBUS: bus error\n"); break;
    case SIGSEGV: fprintf(stderr, "SIGSEGV: segmentation violation\n"); break;
    case SIGSYS: fprintf(stderr, "SIGSYS: system call given invalid argument\n"); break;
    case SIGPIPE:
        fprintf(stderr, "SIGPIPE: write on a pipe with no reader\n");
        return;
    default: fprintf(stderr, "unknown signal %d\n", sig); break;
    }
    PrintBacktrace();
    fprintf(stderr, "\nExiting...\n");
    fflush(stderr);
    // _exit() runs no atexit handlers or static destructors and flushes no streams, hence the
    // explicit fflush() before it.
    _exit(signal_exit_code);
}

// ---- small pieces of the report -------------------------------------------

void GetNameOfAndPathToThisProcess(char* name, int name_len, char* path, int path_len) {
    platform_process_name_and_path(name, name_len, path, path_len);
}

// Works like fgets() within len: with len 4, the input "abcdef" and a newline arrives as "abc",
// "def" and then the newline alone. A len of 1 gives an empty string and null; a len of 0 or less
// leaves buf untouched.
char* BT_PersistentFGets(char* buf, int len, FILE* f) {
    if (len <= 0) return nullptr;
    buf[0] = 0;
    if (len == 1) return nullptr;
    // Character by character: an interrupted fgets may drop what it had
    // already read, so the line is gathered here and every byte kept.
    int n = 0;
    while (n < len - 1) {
        // Cleared before each read so that an EINTR left from some earlier call is not taken for
        // the cause of this EOF.
        errno = 0;
        int c = getc(f);
        if (c == EOF) {
            if (ferror(f) && errno == EINTR) {
                clearerr(f);
                continue;
            }
            break;
        }
        buf[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[n] = 0;
    // A last line without a newline still counts as a line; null means that not one byte came.
    return n ? buf : nullptr;
}

// Text between the "<string>" after `key` and the following "</string>".
static bool plist_string(const char* plist, const char* key, std::string& out) {
    // A plain text search, not an XML parse, so the key must be passed with its tags. out is
    // assigned only on success.
    const char* k = strstr(plist, key);
    if (!k) return false;
    const char* s = strstr(k, "<string>");
    if (!s) return false;
    s += strlen("<string>");
    const char* e = strstr(s, "</string>");
    if (!e) return false;
    out.assign(s, static_cast<size_t>(e - s));
    return true;
}

void crash_report_system_version(const char* plist, char* line, int line_len, int& major,
                                 int& minor) {
    major = minor = 0;
    if (line_len > 0) line[0] = 0;
    std::string version, build, text;
    if (!plist_string(plist, "<key>ProductUserVisibleVersion</key>", version)) return;
    text = "System version: Macintosh OS " + version;
    // atoi() stops at the first character that is no digit: "10.6.8" gives major 10, and minor 6
    // from the text after the first dot. "11" has no dot and leaves minor at 0.
    major = atoi(version.c_str());
    size_t dot = version.find('.');
    if (dot != std::string::npos) minor = atoi(version.c_str() + dot + 1);
    if (plist_string(plist, "<key>ProductBuildVersion</key>", build)) text += " build " + build;
    if (line_len > 0) snprintf(line, static_cast<size_t>(line_len), "%s", text.c_str());
}

// ---- helper tools (address resolver, demangler) -----------------------------

namespace {

// A tool with its standard input and output on pipes, started from an
// argument vector (no shell, so no path can change the command).
struct ToolPipe {
    // Above 0 while a tool runs and -1 otherwise, which is how ask(), demangle_line() and the
    // backtrace loop notice that a tool was dropped. There is no destructor, so whoever starts a
    // tool successfully must call stop().
    pid_t pid = -1;
    int to_fd = -1;
    FILE* from = nullptr;

    bool start(const char* file, const char* const argv[]) {
        // The tool reads from in[0] and writes to out[1]; this process keeps in[1] for questions
        // and out[0] for answers.
        int in[2], out[2];
        if (pipe(in) != 0) return false;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        pid = fork();
        if (pid < 0) {
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            return false;
        }
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            close(in[0]);
            // If the child kept this write end, it would hold its own input open and never see it
            // end.
            close(in[1]);
            close(out[0]);
            close(out[1]);
            execv(file, const_cast<char* const*>(argv));
            // A failed execv() is not visible to start(), which still returns true; it shows when
            // the first ask() gets no answer. _exit() keeps the child from flushing stdio buffers
            // copied from the parent.
            _exit(127);
        }
        close(in[0]);
        // With the parent's copy of the write end closed, the tool's exit shows up as end of file
        // on `from` instead of a silent wait.
        close(out[1]);
        to_fd = in[1];
        from = fdopen(out[0], "r");
        if (!from) {
            close(out[0]);
            stop();
            return false;
        }
        // poll() in ask() looks at the descriptor only. Bytes already drawn into a stdio buffer
        // would be invisible to it, so the stream must not read ahead.
        setvbuf(from, nullptr, _IONBF, 0);
        return true;
    }

    // Sends one line and reads the answer; false (and the tool is dropped)
    // if it does not answer within two seconds, so a crash never hangs.
    bool ask(const std::string& question, char* answer, int len) {
        if (pid < 0) return false;
        std::string q = question + "\n";
        const char* p = q.data();
        size_t left = q.size();
        // A pipe may take only part of the question, so the loop goes on from where the last
        // write() stopped.
        while (left) {
            ssize_t n = write(to_fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                stop();
                return false;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        struct pollfd pfd = {fileno(from), POLLIN, 0};
        int r;
        do {
            r = poll(&pfd, 1, 2000);
        } while (r < 0 && errno == EINTR);
        // Zero from poll() means the two seconds passed, and a null line means the tool closed its
        // output. Either way the tool is dropped, and later calls return false at once through the
        // pid test.
        if (r <= 0 || !BT_PersistentFGets(answer, len, from)) {
            stop();
            return false;
        }
        answer[strcspn(answer, "\n")] = 0;
        return true;
    }

    // Can be called repeatedly or without a running tool, because every member goes back to its
    // unused value.
    void stop() {
        if (to_fd >= 0) close(to_fd);
        to_fd = -1;
        if (from) fclose(from);
        from = nullptr;
        if (pid > 0) {
            // Its input is closed, so it ends; give it a moment, then insist.
            int status;
            // 100 rounds of 10 ms make about one second. Any nonzero waitpid() result ends the
            // wait, be it the collected child or an error.
            for (int i = 0; i < 100; i++) {
                if (waitpid(pid, &status, WNOHANG) != 0) {
                    pid = -1;
                    return;
                }
                struct timespec ts = {0, 10000000};
                nanosleep(&ts, nullptr);
            }
            kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise remain as a zombie.
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }
};

bool file_present(const char* path) {
    struct stat sb;
    return stat(path, &sb) == 0;
}

// Where the mangled symbol lies in a frame line: "name(_Z...+0x1f) [0x...]"
// from the GNU C library, or "N  image  0x... _Z... + 31" elsewhere.
// `rest_max` bounds what follows the symbol (the offset part) where the
// line format gives it no end of its own.
bool find_mangled_symbol(const std::string& line, size_t& start, size_t& end, size_t& rest_max) {
    // In "prog(_Z3foov+0x1f) [0x4005d0]" the bracket is at 4, so start is 5 and end is 12, the
    // position of the plus sign. The symbol is "_Z3foov", and everything from the plus sign on is
    // kept.
    size_t open = line.find("(_");
    if (open != std::string::npos) {
        start = open + 1;
        end = line.find_first_of("+)", start);
        rest_max = std::string::npos;
        if (end == std::string::npos) return false;
        return end > start;
    }
    rest_max = 31;
    size_t hex = line.find("0x");
    if (hex == std::string::npos) return false;
    // Searching from the address onwards skips underscores in the image name, which comes before
    // it.
    start = line.find('_', hex);
    if (start == std::string::npos) return false;
    end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    return end > start;
}

}  // namespace

// The frame line with its mangled symbol replaced by the demangler's answer.
static std::string demangle_line(ToolPipe& demangler, const std::string& line) {
    size_t start, end, rest_max;
    // Each way of failing returns the line unchanged, so a frame is never lost for want of a
    // demangler.
    if (demangler.pid < 0 || !find_mangled_symbol(line, start, end, rest_max)) return line;
    std::string symbol = line.substr(start, end - start);
    std::string rest = line.substr(end);
    if (rest.size() > rest_max) rest.resize(rest_max);
    char answer[1024];
    if (!demangler.ask(symbol, answer, sizeof(answer))) return line;
    // With the answer "foo()", the line "prog(_Z3foov+0x1f) [0x4005d0]" becomes "prog(foo()+0x1f)
    // [0x4005d0]".
    return line.substr(0, start) + answer + rest;
}

// Full paths, because execv() does not search PATH.
static const char* ADDRESS_RESOLVER = "/usr/bin/atos";
static const char* DEMANGLER = "/usr/bin/c++filt";

static void print_backtrace_lines(const char* path) {
    PLATFORM_BACKTRACE_FN bt;
    PLATFORM_BACKTRACE_SYMBOLS_FN bt_symbols;
    if (!platform_backtrace_functions(bt, bt_symbols)) return;
    void* frames[128];
    int count = bt(frames, 128);
    char** symbols = bt_symbols(frames, count);

    // The resolver needs the executable's path to look up addresses, so it is left out when the
    // path is null or empty.
    bool use_resolver = file_present(ADDRESS_RESOLVER) && path && *path;
    bool use_demangler = file_present(DEMANGLER);
    char saved_unbuffered[128] = {0};
    bool had_unbuffered = false;
    if (use_resolver || use_demangler) {
        const char* v = getenv("NSUnbufferedIO");
        if (v) {
            had_unbuffered = true;
            snprintf(saved_unbuffered, sizeof(saved_unbuffered), "%s", v);
        }
        // The tools inherit the environment when they are forked, so this has to come before
        // start(). After they stop, the variable gets its former value back or is removed.
        setenv("NSUnbufferedIO", "YES", 1);
    }
    ToolPipe resolver, demangler;
    if (use_resolver) {
        const char* argv[] = {"atos", "-o", path, "-arch", platform_resolver_arch(), nullptr};
        // The result can be ignored: a failed start leaves pid at -1, and the loop below then
        // skips the tool.
        resolver.start(ADDRESS_RESOLVER, argv);
    }
    if (use_demangler) {
        // -n tells c++filt not to strip a leading underscore, so symbols are passed exactly as
        // find_mangled_symbol() cut them out.
        const char* argv[] = {"c++filt", "-s", "gnu-v3", "-n", nullptr};
        demangler.start(DEMANGLER, argv);
    }

    for (int i = 0; i < count; i++) {
        std::string line = symbols ? symbols[i] : "";
        if (line.size() > 1023) line.resize(1023);
        char answer[1024];
        line = demangle_line(demangler, line);
        if (resolver.pid > 0) {
            char addr[32];
            snprintf(addr, sizeof(addr), "%#llx",
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i])));
            // An answer still containing "0x" is taken as unresolved. Otherwise the line is kept
            // up to the space after its address and the answer replaces the rest: "3 prog 0x1f2a
            // foo() + 31" becomes "3 prog 0x1f2a " plus the answer.
            if (resolver.ask(addr, answer, sizeof(answer)) && !strstr(answer, "0x")) {
                size_t hex = line.find("0x");
                size_t space = hex == std::string::npos ? std::string::npos : line.find(' ', hex);
                if (space != std::string::npos) line = line.substr(0, space + 1) + answer;
            }
        }
        fprintf(stderr, "%s\n", line.c_str());
    }
    resolver.stop();
    demangler.stop();
    if (use_resolver || use_demangler) {
        if (had_unbuffered) {
            setenv("NSUnbufferedIO", saved_unbuffered, 1);
        } else {
            unsetenv("NSUnbufferedIO");
        }
    }
    free(symbols);
}

std::string crash_report_demangle_frame(const std::string& line) {
    if (!file_present(DEMANGLER)) return line;
    ToolPipe demangler;
    const char* argv[] = {"c++filt", "-s", "gnu-v3", "-n", nullptr};
    if (!demangler.start(DEMANGLER, argv)) return line;
    std::string out = demangle_line(demangler, line);
    demangler.stop();
    return out;
}

void PrintBacktrace() {
    char name[256], path[4096];  // no allocation in a crash handler
    GetNameOfAndPathToThisProcess(name, sizeof(name), path, sizeof(path));
    if (name[0]) fprintf(stderr, "\nCrashed executable name: %s\n", name);
    fprintf(stderr, "built using KORVA library version %s\n", KORVA_LIBRARY_VERSION);
    char machine[256];
    platform_machine_description(machine, sizeof(machine));
    fprintf(stderr, "Machine type %s", machine);
    fprintf(stderr, " (%s executable)\n", platform_executable_bits());

    int major = 0, minor = 0;
    FILE* f = fopen(platform_system_version_file(), "r");
    if (f) {
        char plist[1024];
        // Only the first 1023 bytes are read; the last place is for the terminating zero that the
        // text search relies on.
        size_t n = fread(plist, 1, sizeof(plist) - 1, f);
        plist[n] = 0;
        char line[512];
        crash_report_system_version(plist, line, sizeof(line), major, minor);
        fprintf(stderr, "%s\n", line);
        fclose(f);
    }

    time_t now = time(nullptr);
    struct tm tm_now;
    char when[64];
    // asctime_r() ends its text with a newline, so the format adds none.
    if (localtime_r(&now, &tm_now) && asctime_r(&tm_now, when)) fprintf(stderr, "%s", when);
    fprintf(stderr, "\n");

    if (major == 10 && minor == 5) {
        fprintf(stderr, "KORVA backtrace under OS 10.5.x only shows exported (global) symbols\n");
        fprintf(stderr, "and may not show the final location which caused a crash.  For a better\n");
        fprintf(stderr, "backtrace, run under OS 10.6.x or later.\n\n");
    }

    print_backtrace_lines(path);
    fprintf(stderr, "\n");
    fflush(stderr);

    // Null when PrintBacktrace() is called outside the crash handler, as there is then no
    // interrupted state to show.
    platform_print_registers(stderr, crash_context);
    platform_print_images(stderr);
    fflush(stderr);
}
