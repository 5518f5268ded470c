// Crash signal handlers and the crash report written to standard error:
// the signal's name, the executable, library version, machine and time, a
// symbolic backtrace, the thread's registers and the loaded images.
#ifndef LARKSPINDLE_CRASH_REPORT_H
#define LARKSPINDLE_CRASH_REPORT_H

#include <cstdio>
#include <string>

#define KORVA_LIBRARY_VERSION "7.5.0"

typedef void (*KORVA_SIGNAL_HANDLER)(int);

// korva_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE. 0.
int korva_install_signal_handlers();
// Replaces the handler only (mask and flags kept), unless the signal is
// being ignored, which it then stays.
void korva_set_signal_handler(int sig, KORVA_SIGNAL_HANDLER handler);
// The same even for an ignored signal; the result of sigaction().
int korva_set_signal_handler_force(int sig, KORVA_SIGNAL_HANDLER handler);
// Exit status after a crash (193 unless changed).
void set_signal_exit_code(int code);
int get_signal_exit_code();
// Reports the signal; SIGHUP and SIGPIPE return, others end the process
// with the crash report and the signal exit status.
void korva_catch_signal(int sig);
// The crash report, to standard error.
void PrintBacktrace();
void GetNameOfAndPathToThisProcess(char* name, int name_len, char* path, int path_len);
// One line despite interruptions by signals; buf, or null if nothing was read.
char* BT_PersistentFGets(char* buf, int len, FILE* f);

// The "System version: ..." text of a system version property list (empty
// when it names none); major and minor are 0 when absent.
void crash_report_system_version(const char* plist, char* line, int line_len, int& major,
                                 int& minor);

// One backtrace line with its C++ symbol demangled by the system's
// demangler ("/usr/bin/c++filt"); unchanged where that tool is missing.
std::string crash_report_demangle_frame(const std::string& line);

#endif
