// The command line: the options of a run, --help and --version, and the
// errors a person who typed the command is told.
#ifndef LARKSPINDLE_JOB_CLI_H
#define LARKSPINDLE_JOB_CLI_H

#include <cstdio>
#include <string>
#include <vector>

// Most virtual CPUs --nthreads may ask for (virtual_cpu_count's cap).
#define NTHREADS_MAX 1024

// A value-taking option whose value is no number in its range.
struct LARKSPINDLE_BAD_VALUE {
    std::string option;  // "--slot"
    std::string wanted;  // "a whole number from 0 to 2147483647"
    std::string value;   // as given
};

struct LARKSPINDLE_ARGS {
    double trickle_period = 0;  // > 0 enables elapsed-time trickle-ups
    double nthreads = 0;        // 0 = not given
    int vmimage_number = 0;     // 0 = not given
    bool register_only = false;
    bool help = false;          // --help: print the usage and exit
    bool version = false;       // --version: print the versions and exit
    bool check = false;         // --check [DIR]: check the job in DIR
    std::string check_dir = ".";
    int check_slot = -1;                // --slot N (with --check); -1 = not given
    std::string check_project_dir;      // --project-dir DIR (with --check); empty = not given
    std::vector<std::string> unknown;   // arguments not understood
    std::vector<std::string> no_value;  // value-taking options in last place, with no value
    std::vector<LARKSPINDLE_BAD_VALUE> bad_value;  // values that are no number in range (option left as not given)
};

// Scans argv[1..argc-1]. Arguments it does not know are collected in
// args.unknown, and a value-taking option in last place, with no value to
// take, in args.no_value; what they mean depends on who started the
// program (usage_errors). --check takes the next argument as its directory
// unless that begins with "-" (then the first such argument after it is).
void parse_command_line(int argc, char** argv, LARKSPINDLE_ARGS& args);

// A person typing the command (a standalone run, no init_data.xml in the
// directory, or --help, --version, --check) gets every mistake in the
// command line named on err, then the usage, and the status 2 to exit with;
// 0 when there is none or when a client started the program: clients pass
// options meant for other versions, which are logged and ignored
// (log_unknown_arguments).
int usage_errors(const LARKSPINDLE_ARGS& args, bool by_hand, FILE* err);

// The text of --help and of --version.
void print_usage(FILE* out);
void print_version(FILE* out);

// Logs one warning line for each ignored argument.
void log_unknown_arguments(const LARKSPINDLE_ARGS& args);

#endif
