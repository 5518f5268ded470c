// The one place management commands run: one attempt bounded in time and
// output, the retries, the trace and replay records, the plan of --check.
#ifndef LARKSPINDLE_VM_RUNNER_H
#define LARKSPINDLE_VM_RUNNER_H

#include <cstddef>
#include <string>
#include <vector>

#include "vm/judge.h"

struct VBOX_COMMAND;

// Runs one command with the retry rules, the trace and the error report.
// The full command line (text form) is left in cmd_text when given.
int vbm_run(const VBOX_COMMAND& cmd, std::string& output, std::string* cmd_text = nullptr);

// Time limit of the long commands (starting the VM and every snapshot
// command): ten minutes, far more than a healthy hypervisor needs even for
// a large VM, so that only a hung tool reaches it.
#define VBOX_LONG_COMMAND_TIMEOUT 600

// Most output kept of one command: its first and its last half MiB, with a
// note of how much was cut between them; the rest is read and discarded.
#define VBOX_OUTPUT_HEAD_BYTES (512 * 1024)
#define VBOX_OUTPUT_TAIL_BYTES (512 * 1024)
// Most output one "vbox_trace.txt" entry holds (its head and its tail).
#define VBOX_TRACE_OUTPUT_BYTES (64 * 1024)

// Keeps the head and the tail of a stream of bytes of any length in
// bounded memory (the state line comes early in an output, the error
// block at its end).
class VBOX_OUTPUT_CAPTURE {
public:
    VBOX_OUTPUT_CAPTURE(size_t head_bytes = VBOX_OUTPUT_HEAD_BYTES,
                        size_t tail_bytes = VBOX_OUTPUT_TAIL_BYTES);
    void add(const char* data, size_t n);
    // Everything when nothing was cut; otherwise the head, a line
    // "[... N bytes of output cut ...]" and the tail.
    std::string text() const;
    unsigned long long cut_bytes() const;

private:
    size_t head_max, tail_max;
    std::string head, tail;
    unsigned long long total = 0;
};

// The text of a command's output as a record keeps it: at most max_bytes
// of it, its head and its tail, with the same note in between.
std::string vbox_output_excerpt(const std::string& output, size_t max_bytes);

// One attempt: starts the tool, captures standard output and error
// together, enforces the timeout (0 = none; the tool's process group is
// killed and ERR_TIMEOUT returned) and judges the outcome. How the tool
// ended is left in *end when given.
int vbm_popen_raw(const VBOX_COMMAND& cmd, std::string& output, unsigned int timeout,
                  VBOX_TOOL_END* end = nullptr);

// The locale settings the tool runs under, given the system's UTF-8 locale
// (platform_utf8_locale; empty: none): a UTF-8 character set, so that it
// takes any path, and English messages.
std::vector<std::string> vbm_locale_environment(const std::string& utf8_locale);

// The check an interruptible command asks while it runs (nullptr: none).
void vbm_set_interrupt_check(bool (*check)());
// What that check says now (false without one): for the controller's own
// waits, which end early as such a command does.
bool vbm_interrupt_requested();

void vbm_trace(const std::string& command, const std::string& output, int retval);
void vbm_replay(const std::string& command);

// Planning: while a plan is set, vbm_run appends each command's text form
// to it and answers success with no output, running nothing (the job check
// lists what a start would run with the controller's own commands).
void vbm_set_plan(std::vector<std::string>* plan);
bool vbm_planning();

// Name of the tool searched through PATH; tests may point it elsewhere.
void vbm_set_tool_name(const char* name);
const char* vbm_tool_name();

#endif
