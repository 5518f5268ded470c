// The command line: options of a run, --help, --version and --check.
#include "larkspindle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Walks the arguments once from left to right and only fills args: nothing is printed, run or
// rejected here, so the caller acts on the flags afterwards. An option given twice keeps its last
// value. A value option that ends the command line has nothing to take and leaves its field as it
// was.
void parse_command_line(int argc, char** argv, LARKSPINDLE_ARGS& args) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        bool has_value = i + 1 < argc;
        if (!strcmp(a, "--trickle")) {
            // The ++i consumes the value, so the loop does not judge it as an option, even when it
            // starts with a dash.
            if (has_value) args.trickle_period = atof(argv[++i]);
        } else if (!strcmp(a, "--nthreads")) {
            if (has_value) args.nthreads = atof(argv[++i]);
        } else if (!strcmp(a, "--vmimage")) {
            if (has_value) args.vmimage_number = atoi(argv[++i]);
        } else if (!strcmp(a, "--register_only")) {
            args.register_only = true;
        } else if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            args.help = true;
        } else if (!strcmp(a, "--version")) {
            args.version = true;
        } else if (!strcmp(a, "--check")) {
            args.check = true;
            // DIR is optional, so a following word that starts with a dash stays for the next
            // round: "--check --nthreads 2" sets check_dir to nothing new and still reads the 2 as
            // nthreads.
            if (has_value && argv[i + 1][0] != '-') args.check_dir = argv[++i];
        } else {
            // Stray words land here too, such as the 5 in "--register_only 5", since that option
            // takes no value.
            args.unknown.push_back(a);
        }
    }
}

void print_usage(FILE* out) {
    // The text must be kept in step with the options parse_command_line accepts; fputs prints it
    // as it stands, so a percent sign would need no doubling.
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
          "  --help             print this help and exit\n"
          "  --version          print the program's and the file formats' versions and exit\n"
          "\n"
          "Other arguments are logged as ignored. The log is standard error, which the\n"
          "client runtime appends to stderr.txt in the slot directory; the management\n"
          "commands are also in vbox_trace.txt and vbox_replay.txt there.\n"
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

void log_unknown_arguments(const LARKSPINDLE_ARGS& args) {
    for (const std::string& a : args.unknown) {
        // The argument goes in through %s, so percent signs in it are not read as a format.
        log_msg("Warning: ignoring unknown command-line argument '%s'\n", a.c_str());
    }
}
