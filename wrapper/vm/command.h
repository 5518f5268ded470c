// One management command as data: its arguments, its text form for the
// records, and how the runner treats it (named options).
#ifndef LARKSPINDLE_VM_COMMAND_H
#define LARKSPINDLE_VM_COMMAND_H

#include <string>
#include <vector>

// One management command as data: its arguments after "VBoxManage -q",
// how each looks in the text form, and how the runner treats it.
// The tool is always started from the argument vector, never through a
// shell; the text form is only for logs, "vbox_trace.txt" and
// "vbox_replay.txt" (and stays a correct shell line).
struct VBOX_COMMAND {
    struct ARG {
        std::string value;
        bool quoted;  // written in double quotes in the text form
    };
    std::vector<ARG> args;
    bool trailing_blank = false;  // the text form ends in one blank
    std::string label;            // names the operation in error reports
    // How the runner treats it; set through the named options below.
    bool log_error = true;
    bool retry_failures = true;
    unsigned int time_limit = 45;  // seconds; 0 = no limit
    bool log_trace = true;
    bool interruptible = false;

    VBOX_COMMAND() = default;
    // A command that logs its failure, is retried on failure, has 45
    // seconds and is kept in "vbox_trace.txt"; the options change that:
    //   VBOX_COMMAND c = VBOX_COMMAND("poweroff VM").no_retry();
    explicit VBOX_COMMAND(const char* label);

    // A failure is not logged: the caller judges it (a probe, a best-effort step).
    VBOX_COMMAND& quiet(bool on = true);
    // A failure is not retried (the hypervisor's service errors still are).
    VBOX_COMMAND& no_retry(bool on = true);
    // The time limit in seconds; 0 = none.
    VBOX_COMMAND& timeout(unsigned int seconds);
    // Kept in neither "vbox_trace.txt" nor "vbox_replay.txt": the state
    // query of every poll, which would fill them.
    VBOX_COMMAND& no_trace(bool on = true);
    // Stopped early when the interrupt check (vbm_set_interrupt_check) says
    // so: the long commands, so that a quit or abort is not held up by them.
    VBOX_COMMAND& stops_for_client(bool on = true);

    // Fixed words, split at blanks: words("--acpi on --ioapic on").
    VBOX_COMMAND& words(const char* text);
    // One argument, exactly as given, shown bare in the text form
    // (quoted there only when it holds characters a shell would act on).
    VBOX_COMMAND& arg(const std::string& value);
    // One argument, exactly as given, shown in double quotes.
    VBOX_COMMAND& quoted(const std::string& value);
    // The text form ends in a blank.
    VBOX_COMMAND& blank();

    // "VBoxManage", "-q", then the arguments.
    std::vector<std::string> argv() const;
    // "VBoxManage -q " followed by the arguments' text form.
    std::string text() const;
    // The arguments' text form only (what follows "VBoxManage -q ").
    std::string args_text() const;

    // Reads a text form (shell words: blanks separate, double and single
    // quotes group, backslash escapes; nothing is expanded or run) into
    // args. A leading "VBoxManage -q" is dropped. False on an unclosed quote.
    static bool parse(const std::string& text, VBOX_COMMAND& out);
};

// The text form of one value inside double quotes: `"`, `\`, `$` and the
// backquote get a backslash.
std::string vbox_quote_text(const std::string& value);

#endif
