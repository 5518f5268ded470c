// The command line: options of a run, --help, --version and --check.
#include "job/cli.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "job/job_file.h"
#include "job/log.h"
#include "job/slot_records.h"

namespace {

// The value of a whole-number option: decimal digits only, 0 to INT_MAX.
// False (value untouched) for anything else: "abc", "1e3", "-1", "+2",
// " 3", an overflow.
bool whole_value(const char* text, int& value) {
    // Empty text needs its own test: the digit loop below would let it through and strtoll would
    // turn it into 0.
    if (!*text) return false;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
    }
    // strtoll sets errno on failure but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good value look like an overflow.
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    // The range is tested on the long long, before the cast: 2147483648 passes strtoll but exceeds
    // a 32-bit INT_MAX, while a string of thirty nines is caught by ERANGE.
    if (errno == ERANGE || v > INT_MAX) return false;
    value = (int)v;
    return true;
}

// The value of a number option: a finite decimal number (fraction and
// exponent allowed) from 0 to max, nothing before or after it.
bool number_value(const char* text, double max, double& value) {
    // The character set keeps out forms that strtod itself would accept: leading spaces, "inf",
    // "nan" and hexadecimal such as "0x10".
    if (!*text || strspn(text, "0123456789.eE+-") != strlen(text)) return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // Text made of allowed characters can still be malformed: for "1e" or "1-2" strtod stops after
    // the 1, so end falls short of the terminator. "1e999" gives ERANGE, and "-1" parses but is
    // below 0.
    if (end != text + strlen(text) || errno == ERANGE || !std::isfinite(v) || v < 0 || v > max) return false;
    value = v;
    return true;
}

// On a bad value the option keeps what it held, and the option, the wanted range and the text go
// into args.bad_value. Nothing is printed here; usage_errors or log_unknown_arguments words the
// message later.
void take_whole(const char* option, const char* text, int& value, LARKSPINDLE_ARGS& args) {
    if (whole_value(text, value)) return;
    args.bad_value.push_back({option, std::string("a whole number from 0 to ") + std::to_string(INT_MAX), text});
}

void take_number(const char* option, const char* text, double max, double& value, LARKSPINDLE_ARGS& args) {
    if (number_value(text, max, value)) return;
    char range[64];
    // The limit is printed without decimals, so a max of 1000 reads "a number from 0 to 1000".
    snprintf(range, sizeof(range), "a number from 0 to %.0f", max);
    args.bad_value.push_back({option, range, text});
}

// A value as a message shows it: on one line, whatever it holds.
std::string shown_value(const std::string& text) { return one_line(text); }

}  // namespace


// Makes one pass from left to right and prints nothing: problems are collected in the lists of
// args. When an option is repeated, its last good value wins.
void parse_command_line(int argc, char** argv, LARKSPINDLE_ARGS& args) {
    bool check_dir_given = false;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        bool has_value = i + 1 < argc;
        // Each option whose branch below reads argv[++i] unconditionally must be listed here.
        // Otherwise, as the last argument, it would hand the null pointer argv[argc] to its
        // parser.
        bool takes_value = !strcmp(a, "--trickle") || !strcmp(a, "--nthreads") || !strcmp(a, "--vmimage") ||
                           !strcmp(a, "--slot") || !strcmp(a, "--project-dir");
        // Tested before the option branches, so that they can step to the next argument without a
        // bounds check.
        if (takes_value && !has_value) {
            args.no_value.push_back(a);
        } else if (!strcmp(a, "--trickle")) {
            // The next argument is consumed whatever it looks like: "--trickle --check" records
            // "--check" as a bad value and does not turn on the check.
            take_number(a, argv[++i], JOB_SECONDS_MAX, args.trickle_period, args);
        } else if (!strcmp(a, "--nthreads")) {
            take_number(a, argv[++i], NTHREADS_MAX, args.nthreads, args);
        } else if (!strcmp(a, "--vmimage")) {
            take_whole(a, argv[++i], args.vmimage_number, args);
        } else if (!strcmp(a, "--slot")) {
            take_whole(a, argv[++i], args.check_slot, args);
        } else if (!strcmp(a, "--project-dir")) {
            args.check_project_dir = argv[++i];
        } else if (!strcmp(a, "--register_only")) {
            args.register_only = true;
        } else if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            args.help = true;
        } else if (!strcmp(a, "--version")) {
            args.version = true;
        } else if (!strcmp(a, "--check")) {
            args.check = true;
            // The directory is optional, so the next argument is taken only if it does not start
            // with a dash. In "--check --slot 3", --slot is left for the next round; a directory
            // named "-x" has to be written "./-x".
            if (has_value && argv[i + 1][0] != '-') {
                args.check_dir = argv[++i];
                check_dir_given = true;
            }
        } else if (args.check && !check_dir_given && a[0] != '-') {
            // "--check --slot 3 DIR": the directory after the check's options.
            args.check_dir = a;
            // Only one bare word is accepted: in "--check A B", B goes to the unknown arguments.
            // So does a word placed before --check, because args.check is still false when it is
            // read.
            check_dir_given = true;
        } else {
            args.unknown.push_back(a);
        }
    }
}

// Returns 0 to carry on or 2 as the exit status. A start by the client without --help, --version
// or --check returns at once, so a stray argument does not stop the job.
int usage_errors(const LARKSPINDLE_ARGS& args, bool by_hand, FILE* err) {
    if (!by_hand && !args.help && !args.version && !args.check) return 0;
    int errors = 0;
    for (const std::string& a : args.unknown) {
        fprintf(err, "larkspindle: unknown option '%s'\n", shown_value(a).c_str());
        errors++;
    }
    // These names are printed as they are, because the parser adds only options that matched one
    // of its fixed strings.
    for (const std::string& a : args.no_value) {
        fprintf(err, "larkspindle: option '%s' needs a value\n", a.c_str());
        errors++;
    }
    for (const LARKSPINDLE_BAD_VALUE& b : args.bad_value) {
        fprintf(err, "larkspindle: option '%s' needs %s, not '%s'\n", b.option.c_str(), b.wanted.c_str(),
                shown_value(b.value).c_str());
        errors++;
    }
    // A slot of 0 or more means --slot was given, which relies on a negative default. As this runs
    // after parsing, the order of the options does not matter: "--slot 3 --check" is accepted.
    if (!args.check && (args.check_slot >= 0 || !args.check_project_dir.empty())) {
        fprintf(err, "larkspindle: --slot and --project-dir are options of --check\n");
        errors++;
    }
    // The count matters only as zero or not; all problems are printed before the usage text, so
    // one attempt shows them together.
    if (!errors) return 0;
    fputc('\n', err);
    print_usage(err);
    return 2;
}

// The text is one literal joined from its pieces and written with fputs, so a percent sign in it
// would need no escaping. An option added to parse_command_line needs its line here too.
void print_usage(FILE* out) {
    fputs("Usage: larkspindle [OPTION]...\n"
          "Runs one KORVA work unit inside a VirtualBox VM, driven through VBoxManage.\n"
          "The client starts it in the job's slot directory, which holds the job\n"
          "description vbox_job.xml and the disk image vm_image.vdi.\n"
          "\n"
          "  --trickle SECONDS  send an elapsed-time trickle-up message every SECONDS\n"
          "  --nthreads N       give the VM N virtual CPUs (default: the client's CPU count)\n"
          "  --vmimage N        use the disk image vm_image_N.vdi instead of vm_image.vdi\n"
          "  --register_only    register (or create) the VM, then end without starting it\n"
          "  --check [DIR]      check the job in DIR (default: .) and list the VBoxManage\n"
          "                     commands a start would run; runs nothing, changes nothing\n"
          "    --slot N         with --check: plan for the client's slot N (default: the\n"
          "                     slot of DIR/init_data.xml, else 0)\n"
          "    --project-dir D  with --check: the project directory (default: the one of\n"
          "                     DIR/init_data.xml), for base_image_file and\n"
          "                     share_project_directory\n"
          "  --help             print this help and exit\n"
          "  --version          print the program's and the file formats' versions and exit\n"
          "\n"
          "Started by a client, other arguments are logged as ignored; typed by hand\n"
          "(no init_data.xml in the directory) they are an error (exit status 2).\n"
          "The log is standard error, which the client runtime appends to stderr.txt in\n"
          "the slot directory; the management commands are also in vbox_trace.txt and\n"
          "vbox_replay.txt there.\n"
          "Reference: man larkspindle, or docs/ in the source distribution.\n",
          out);
}

void print_version(FILE* out) {
    fprintf(out,
            "larkspindle %d.%d.%d\n"
            "job file format (vbox_job.xml): %d\n"
            "checkpoint file format (vbox_checkpoint.txt): %d\n",
            LARKSPINDLE_VERSION_MAJOR, LARKSPINDLE_VERSION_MINOR, LARKSPINDLE_VERSION_RELEASE,
            LARKSPINDLE_JOB_FILE_FORMAT, LARKSPINDLE_CHECKPOINT_FORMAT);
}

// Reports the leftovers of parsing as warnings and leaves args unchanged, so the run goes on with
// the values it has.
void log_unknown_arguments(const LARKSPINDLE_ARGS& args) {
    for (const std::string& a : args.unknown) {
        log_msg("Warning: ignoring unknown command-line argument '%s'\n", shown_value(a).c_str());
    }
    // A client's value that is no number in range: the option is left at
    // its default, as if not given.
    for (const LARKSPINDLE_BAD_VALUE& b : args.bad_value) {
        log_msg("Warning: ignoring the value of command-line argument '%s': it needs %s, not '%s'\n",
                b.option.c_str(), b.wanted.c_str(), shown_value(b.value).c_str());
    }
    // Options of --check mean nothing to a run.
    if (args.check_slot >= 0) log_msg("Warning: ignoring unknown command-line argument '%s'\n", "--slot");
    if (!args.check_project_dir.empty()) {
        log_msg("Warning: ignoring unknown command-line argument '%s'\n", "--project-dir");
    }
}
