// What an answer of the management tool means: the result codes the
// controller treats specially, and the one judgement of a finished command
// (by how the tool ended and the result code it printed, never by its
// possibly translated words).
#ifndef LARKSPINDLE_VM_JUDGE_H
#define LARKSPINDLE_VM_JUDGE_H

#include <string>

// Result codes of the hypervisor that the controller treats specially
// (they travel in the same signed int as the program's own status codes).
#define VBOX_E_OBJECT_NOT_FOUND_CODE ((int)0x80BB0001)      // no such VM or medium
#define VBOX_E_INVALID_OBJECT_STATE_CODE ((int)0x80BB0007)  // session lock held elsewhere
#define VBOX_CO_E_SERVER_EXEC_FAILURE_CODE ((int)0x80080005) // service unreachable (Windows)
#define VBOX_NS_ERROR_FACTORY_NOT_REGISTERED_CODE ((int)0x80040154) // service unreachable (Linux, macOS)
#define VBOX_RPC_S_SERVER_UNAVAILABLE_CODE ((int)0x800706BA) // service went away

// How one run of the tool ended, as the runner saw it.
struct VBOX_TOOL_END {
    bool spawn_failed = false;  // the tool could not be started at all
    bool timed_out = false;     // stopped by the runner at its time limit
    bool interrupted = false;   // stopped by the runner for the interrupt check
    bool reaped = false;        // wait_status is known
    int wait_status = 0;        // as PLATFORM_CHILD::ended gave it (waitpid's on POSIX)
};

// The tool's exit status for a usage error (unknown option, syntax error).
#define VBOX_USAGE_EXIT_STATUS 2

// The one judgement of a finished command: its status from how the tool
// ended and what it printed. A result code in the output is the status
// (whatever the exit status); without one, exit status 2 (the tool's usage
// error) gives ERR_TOOL_USAGE, and a tool that exited otherwise non-zero,
// was ended by a signal or whose ending is unknown gives ERR_TOOL_FAILED.
// 0x80BB0007 is a session lock unless the medium's message says otherwise
// (vbm_medium_state_status). Every attempt of the runner goes through it.
int vbm_judge(const VBOX_TOOL_END& end, const std::string& output);

// What an 0x80BB0007 output says of a medium: ERR_MEDIUM_STALE (its
// registration does not match its file, or it is not accessible),
// ERR_MEDIUM_NOT_SHAREABLE (no machine's registry holds it, so it cannot
// be multi-attach), 0 when it says neither (a session lock).
int vbm_medium_state_status(const std::string& output);

// How the tool ended, for error reports: "exit 1", "signal 9",
// "timed out", "stopped for the client", "not started" or "ending unknown".
std::string vbm_describe_end(const VBOX_TOOL_END& end);

// The result code a captured output carries, 0 when none: the code named
// by its symbol, as in "Details: code NS_ERROR_FAILURE (0x80004005)" or
// "Code CO_E_SERVER_EXEC_FAILURE (0x80080005)", else the first
// parenthesised eight-digit "(0x........)" code; "RPC_S_SERVER_UNAVAILABLE"
// anywhere gives 0x800706BA. Shorter numbers such as the "(0x1)" of an exit
// code are not result codes.
int vbm_status_from_output(const std::string& output);

// The tool could not reach the hypervisor's service (retried with doubling
// pauses, with the same note, on every host).
bool is_vbox_service_unreachable(int retval);
// Whether an output is the tool's report that it could not reach the
// service ("Failed to create the VirtualBox object!"), whatever its code.
bool vbm_says_service_unreachable(const std::string& output);
// The one rule for a probe (is the VM registered, is its image held, what
// is the base image): the tool gave no answer at all. It did not finish
// within its limit (or was stopped), could not be started, or could not
// reach the hypervisor's service. The caller then knows nothing and must
// not act as if the answer had been "no".
bool vbm_tool_could_not_tell(int retval);

bool is_virtualbox_error_recoverable(int retval);

#endif
