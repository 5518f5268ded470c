// Diagnostics set-up: where standard output and error go (log files,
// appended or truncated, with archive copies), the crash handlers, the
// client's data directory, symbol store and proxy from "init_data.xml",
// size-bounded log rotation and trace lines.
#ifndef LARKSPINDLE_DIAGNOSTICS_H
#define LARKSPINDLE_DIAGNOSTICS_H

#include "miofile.h"  // KORVA_PRINTF_LIKE

#define DIAG_RESERVED_1                 0x0001
#define DIAG_RESERVED_2                 0x0002
#define DIAG_RESERVED_4                 0x0004
#define DIAG_ARCHIVE_STDERR             0x0008
#define DIAG_ARCHIVE_STDOUT             0x0010
#define DIAG_REDIRECT_STDERR            0x0020
#define DIAG_REDIRECT_STDOUT            0x0040
#define DIAG_REDIRECT_STDERR_OVERWRITE  0x0080
#define DIAG_REDIRECT_STDOUT_OVERWRITE  0x0100
#define DIAG_TRACE_TO_STDERR            0x0200
#define DIAG_TRACE_TO_STDOUT            0x0400
#define DIAG_KORVA_APPLICATION          0x1000
#define DIAG_PER_USER_LOG_FILES         0x2000

// Default rotation threshold of each log.
#define DIAG_DEFAULT_MAX_FILE_SIZE      2097152.0

// diagnostics_init(flags | DIAG_KORVA_APPLICATION, "stdout", "stderr").
int korva_init_diagnostics(int flags);
// The same with "stdoutgfx" and "stderrgfx".
int korva_init_graphics_diagnostics(int flags);
// Once per process (ERR_INVALID_PARAM when repeated or when the flags
// contradict each other); ERR_FOPEN if a log cannot be opened.
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);
// Mark diagnostics as not set up; nothing is closed. 0.
int korva_finish_diag();
int diagnostics_finish();
// Installs the crash handlers again (for a new thread). 0.
int diagnostics_thread_init();

int diagnostics_is_initialized();
int diagnostics_is_flag_set(int flag);
// Paths of any length; valid until diagnostics are set up again.
const char* diagnostics_get_korva_dir();
const char* diagnostics_get_korva_install_dir();
char* diagnostics_get_symstore();
int diagnostics_is_proxy_enabled();
char* diagnostics_get_proxy();  // "host:port"
// Only the first symbol store set sticks. 0.
int diagnostics_set_symstore(const char* s);
int diagnostics_set_aborted_via_gui();
int diagnostics_is_aborted_via_gui();
// A non-zero argument replaces that log's rotation threshold (bytes).
void diagnostics_set_max_file_sizes(int stdout_max, int stderr_max);
// Moves a log that grew past its threshold to its ".old" name and starts
// it afresh. 0 or ERR_FOPEN.
int diagnostics_cycle_logs();

// "[time] TRACE: message" to the streams named by the trace flags.
void korva_trace(const char* format, ...) KORVA_PRINTF_LIKE(1, 2);
void korva_info(const char* msg);
int diagnostics_trace_to_debugger();

#endif
