/*
 * Sends the standard streams to log files, archives logs that grow too large, writes trace lines
 * and holds the settings meant for crash reporting. diagnostics_init() does the setup in a fixed
 * order: check the flags, build the paths, archive old logs, redirect the streams, install the
 * signal handlers and, for an application, read init_data.xml. Its flags stay in a static that
 * later steers korva_trace() and diagnostics_cycle_logs(). A second diagnostics_init() is refused
 * until one of the finish functions has run.
 */
#include "diagnostics.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crash_report.h"
#include "filesys.h"
#include "platform.h"
#include "miofile.h"
#include "status_text.h"
#include "xml_util.h"

static bool diagnostics_initialized = false;
static int flags = 0;
// Paths of the redirected logs, of any length (the slot's, or the per-user
// log directory's).
static std::string stdout_log, stdout_archive, stderr_log, stderr_archive;
static FILE* stdout_file = nullptr;
static FILE* stderr_file = nullptr;
// Bytes believed to be in each log: taken from the file when it is opened for appending, raised by
// korva_trace() and corrected against the real size in cycle_one().
static double stdout_file_size = 0;
static double stderr_file_size = 0;
static double max_stdout_file_size = DIAG_DEFAULT_MAX_FILE_SIZE;
static double max_stderr_file_size = DIAG_DEFAULT_MAX_FILE_SIZE;
static std::string korva_dir, korva_install_dir;  // paths: of any length
static char symstore[256];  // a URL; a longer one is cut
static bool korva_proxy_enabled = false;
static char korva_proxy[256];
static bool aborted_via_gui = false;

int korva_init_diagnostics(int f) {
    return diagnostics_init(f | DIAG_KORVA_APPLICATION, "stdout", "stderr");
}

int korva_init_graphics_diagnostics(int f) {
    return diagnostics_init(f | DIAG_KORVA_APPLICATION, "stdoutgfx", "stderrgfx");
}

// Creates dir and any missing directories above it (0771 each).
static void make_log_dir(const char* dir) {
    std::string path;
    const char* p = dir;
    while (*p) {
        // The search starts one character on, so a leading slash gives no empty name: "/a/b"
        // yields "/a" and then "/a/b". Errors from korva_mkdir() are not reported; they show when
        // the log cannot be opened.
        const char* slash = strchr(p + 1, '/');
        size_t len = slash ? static_cast<size_t>(slash - dir) : strlen(dir);
        path.assign(dir, len);
        if (!is_dir_follow_symlinks(path.c_str())) korva_mkdir(path.c_str());
        if (!slash) break;
        p = slash;
    }
}

static double current_size(const char* path) {
    double size = 0;
    // A log that does not exist yet counts as size 0.
    if (file_size(path, size)) return 0;
    return size;
}

// Points the standard stream at the log, appended or truncated: the log is
// the program's own file in the slot, never written through a link planted
// at its name, never a FIFO or device standing there (open_own_file).
// The stream itself stays, its descriptor now the log's. Null on failure,
// with the stream unchanged.
static FILE* redirect(FILE* standard, const char* log, bool append) {
    int fd = open_own_file(log, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    if (fd < 0) return nullptr;
    // Text still buffered belongs to the old destination and must leave before the descriptor is
    // switched.
    fflush(standard);
    int target = fileno(standard);
    int rc;
    do {
        rc = dup2(fd, target);
    } while (rc < 0 && errno == EINTR);
    close(fd);
    if (rc < 0) return nullptr;
    // Error and end-of-file marks refer to the previous destination.
    clearerr(standard);
    return standard;
}

// Client data directory, symbol store and proxy, for crash reporting.
static void read_init_data() {
    FILE* f = fopen("init_data.xml", "r");
    // Without the file the settings stay empty, and this is not treated as an error.
    if (!f) return;
    // Whole lines: a line cut in two would lose a long directory's value.
    std::string text;
    char proxy_host[256] = "";
    int proxy_port = 0;
    while (read_whole_line(f, text)) {
        const char* line = text.c_str();
        if (strstr(line, "</app_init_data>")) break;
        if (parse_str(line, "<korva_dir>", korva_dir)) continue;
        if (parse_str(line, "<symstore>", symstore, sizeof(symstore))) continue;
        if (strstr(line, "<use_http_proxy/>")) {
            korva_proxy_enabled = true;
            continue;
        }
        if (parse_str(line, "<http_server_name>", proxy_host, sizeof(proxy_host))) continue;
        const char* port = strstr(line, "<http_server_port>");
        if (port) {
            port += strlen("<http_server_port>");
            char* end = nullptr;
            errno = 0;
            // Base 0 also accepts hexadecimal and octal forms. Parsing stops at the closing tag,
            // so "8080</http_server_port>" gives 8080.
            long v = strtol(port, &end, 0);
            // long can be wider than int, so the range is checked before the cast. The lower bound
            // is written as a difference because 2147483648 does not fit a 32-bit long. A rejected
            // value leaves proxy_port as it was.
            if (end != port && !errno && v >= -2147483647L - 1 && v <= 2147483647L) {
                proxy_port = static_cast<int>(v);
            }
        }
    }
    fclose(f);
    // Put together only after the loop, since the host, the port and the switch may come in any
    // order. Host "proxy" and port 8080 give "proxy:8080".
    if (korva_proxy_enabled) {
        snprintf(korva_proxy, sizeof(korva_proxy), "%s:%d", proxy_host, proxy_port);
    }
}

int diagnostics_init(int f, const char* stdout_prefix, const char* stderr_prefix) {
    if (diagnostics_initialized) return ERR_INVALID_PARAM;
    diagnostics_initialized = true;
    flags = f;
    stdout_log.clear();
    stdout_archive.clear();
    stderr_log.clear();
    stderr_archive.clear();
    korva_dir.clear();
    korva_install_dir.clear();
    korva_proxy[0] = symstore[0] = 0;
    korva_proxy_enabled = false;

    // Appending and overwriting exclude each other for the same stream; the two streams may
    // differ.
    if (((flags & DIAG_REDIRECT_STDERR) && (flags & DIAG_REDIRECT_STDERR_OVERWRITE)) ||
        ((flags & DIAG_REDIRECT_STDOUT) && (flags & DIAG_REDIRECT_STDOUT_OVERWRITE))) {
        return ERR_INVALID_PARAM;
    }

    const char* home = getenv("HOME");
    if ((flags & DIAG_PER_USER_LOG_FILES) && home && *home) {
        std::string dir = std::string(home) + "/Library/Application Support/KORVA";
        if (!is_dir_follow_symlinks(dir.c_str())) make_log_dir(dir.c_str());
        stdout_log = dir + "/" + stdout_prefix + ".txt";
        stdout_archive = dir + "/" + stdout_prefix + ".old";
        stderr_log = dir + "/" + stderr_prefix + ".txt";
        stderr_archive = dir + "/" + stderr_prefix + ".old";
    } else {
        // Without a home directory the logs stay in the current directory.
        stdout_log = std::string(stdout_prefix) + ".txt";
        stdout_archive = std::string(stdout_prefix) + ".old";
        stderr_log = std::string(stderr_prefix) + ".txt";
        stderr_archive = std::string(stderr_prefix) + ".old";
    }

    // Must come before the redirection, because overwrite mode truncates the log when opening it.
    // The result is ignored, so a first run with no log to copy goes on.
    if (flags & DIAG_ARCHIVE_STDERR) korva_copy(stderr_log.c_str(), stderr_archive.c_str());
    if (flags & DIAG_ARCHIVE_STDOUT) korva_copy(stdout_log.c_str(), stdout_archive.c_str());

    if (flags & DIAG_REDIRECT_STDERR) {
        stderr_file = redirect(stderr, stderr_log.c_str(), true);
        if (!stderr_file) return ERR_FOPEN;
        stderr_file_size = current_size(stderr_log.c_str());
        // Without buffering, each message is handed to the system at once and is not lost if the
        // process dies. Standard output keeps its buffering.
        setbuf(stderr_file, nullptr);
    }
    if (flags & DIAG_REDIRECT_STDERR_OVERWRITE) {
        stderr_file_size = 0;
        stderr_file = redirect(stderr, stderr_log.c_str(), false);
        if (!stderr_file) return ERR_FOPEN;
        setbuf(stderr_file, nullptr);
    }
    if (flags & DIAG_REDIRECT_STDOUT) {
        stdout_file = redirect(stdout, stdout_log.c_str(), true);
        if (!stdout_file) return ERR_FOPEN;
        stdout_file_size = current_size(stdout_log.c_str());
    }
    if (flags & DIAG_REDIRECT_STDOUT_OVERWRITE) {
        stdout_file_size = 0;
        stdout_file = redirect(stdout, stdout_log.c_str(), false);
        if (!stdout_file) return ERR_FOPEN;
    }

    // Installed after the redirection, so a crash report goes to the log where stderr was
    // redirected.
    korva_install_signal_handlers();

    if (!(flags & DIAG_KORVA_APPLICATION)) return 0;
    read_init_data();
    return 0;
}

int korva_finish_diag() {
    // Only allows another diagnostics_init(). The streams stay redirected, and the flags and
    // handlers remain in force.
    diagnostics_initialized = false;
    return 0;
}

int diagnostics_finish() {
    diagnostics_initialized = false;
    return 0;
}

int diagnostics_thread_init() {
    // Signal handlers belong to the whole process, not to a thread, so this puts back any that
    // were replaced in the meantime.
    korva_install_signal_handlers();
    return 0;
}

int diagnostics_is_initialized() {
    return diagnostics_initialized ? 1 : 0;
}

int diagnostics_is_flag_set(int flag) {
    // Gives the matching bits themselves, not 1, so callers should test for nonzero.
    return flags & flag;
}

const char* diagnostics_get_korva_dir() {
    return korva_dir.c_str();
}

const char* diagnostics_get_korva_install_dir() {
    return korva_install_dir.c_str();
}

char* diagnostics_get_symstore() {
    return symstore;
}

int diagnostics_is_proxy_enabled() {
    return korva_proxy_enabled ? 1 : 0;
}

char* diagnostics_get_proxy() {
    return korva_proxy;
}

int diagnostics_set_symstore(const char* s) {
    // The first value wins: one read from init_data.xml or set earlier is not replaced.
    if (!symstore[0] && s) snprintf(symstore, sizeof(symstore), "%s", s);
    return 0;
}

int diagnostics_set_aborted_via_gui() {
    aborted_via_gui = true;
    return 0;
}

int diagnostics_is_aborted_via_gui() {
    return aborted_via_gui ? 1 : 0;
}

void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max) {
    // 0 leaves the present limit as it is.
    if (stdout_max) max_stdout_file_size = stdout_max;
    if (stderr_max) max_stderr_file_size = stderr_max;
}

// Archives one appended log that grew too large and starts it afresh. The
// log also grows by writes that were never counted, so its real size counts
// too.
static int cycle_one(FILE*& file, FILE* standard, const char* log, const char* archive,
                     double& counted, double max_size, bool unbuffered) {
    double actual = current_size(log);
    // With 100 bytes counted and 150 in the file, 150 is used. The count is never lowered here,
    // only reset after archiving.
    if (actual > counted) counted = actual;
    if (counted <= max_size) return 0;
    if (!file) return ERR_FOPEN;
    // Brings buffered text into the file so that the archive copy includes it.
    fflush(file);
    korva_copy(log, archive);
    counted = 0;
    // Reopening without append empties the log, which is why the copy has to be made first.
    file = redirect(standard, log, false);
    if (!file) return ERR_FOPEN;
    if (unbuffered) setbuf(file, nullptr);
    return 0;
}

int diagnostics_cycle_logs() {
    // Only appended logs are cycled; the overwrite flags are not looked at. An error with stderr
    // returns before stdout is examined.
    if (flags & DIAG_REDIRECT_STDERR) {
        int retval = cycle_one(stderr_file, stderr, stderr_log.c_str(), stderr_archive.c_str(), stderr_file_size,
                               max_stderr_file_size, true);
        if (retval) return retval;
    }
    if (flags & DIAG_REDIRECT_STDOUT) {
        int retval = cycle_one(stdout_file, stdout, stdout_log.c_str(), stdout_archive.c_str(), stdout_file_size,
                               max_stdout_file_size, false);
        if (retval) return retval;
    }
    return 0;
}

void korva_trace(const char* format, ...) {
    if (!(flags & (DIAG_TRACE_TO_STDERR | DIAG_TRACE_TO_STDOUT))) return;
    char when[64] = "";
    time_t now = time(nullptr);
    struct tm tm_now;
    if (platform_local_time(now, tm_now)) {
        snprintf(when, sizeof(when), "%s", platform_asctime(tm_now).c_str());
        // Cuts the newline that ends asctime text, so the time stamp fits inside the brackets.
        when[strcspn(when, "\n")] = 0;
    }
    char msg[4096];
    va_list args;
    va_start(args, format);
    // A longer message is cut to 4095 characters.
    vsnprintf(msg, sizeof(msg), format, args);
    va_end(args);
    if (flags & DIAG_TRACE_TO_STDERR) {
        int n = fprintf(stderr, "[%s] TRACE: %s\n", when, msg);
        // fprintf() returns a negative number on failure, which must not reduce the count.
        if (n > 0) stderr_file_size += n;
    }
    if (flags & DIAG_TRACE_TO_STDOUT) {
        int n = fprintf(stdout, "[%s] TRACE: %s\n", when, msg);
        if (n > 0) stdout_file_size += n;
    }
}

void korva_info(const char*) {}

int diagnostics_trace_to_debugger() {
    return 0;
}
