// Start-up pieces of the driver: command line, CPU count, names, version
// rules, the shared directory and the classification of a failed start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "app_init_data.h"
#include "jobdriver_slot.h"
#include "job/cli.h"
#include "job/ending_table.h"
#include "job/endings.h"
#include "job/guest_files.h"
#include "job/run.h"
#include "vm/logs.h"
#include "vm/versions.h"
#include "vm/vm.h"
#include "status_text.h"
#include "util.h"

using ::testing::HasSubstr;

// Covers the driver's decisions before and around the start of a VM, mostly as tables of inputs
// and expected results. Command line, CPU count and version rules are checked as plain calls;
// names, checkpoint offset and shared directory need files in a slot. The last test follows a
// failed start from its return code and log text to the ending chosen for it. This struct is one
// command line with the option values it must leave behind, where 0 stands for an option not
// given.
struct ArgsCase {
    std::vector<const char*> argv;
    double trickle, nthreads;
    int vmimage;
    bool register_only;
    size_t bad_values = 0;  // values that are no number in their option's range
};

// A refused value leaves its option at 0 and is recorded in bad_value. Fractional options take any
// number in range, so 1e3 threads are 1000, while 1025 is too many and inf is refused. The image
// number must be plain digits that fit an int: "07" is 7, but "1e3", "-1", " 3" and 2147483648 are
// refused.
TEST(DriverCommandLine, OptionsAndValues) {
    const ArgsCase cases[] = {
        {{"larkspindle"}, 0, 0, 0, false},
        {{"larkspindle", "--trickle", "3600", "--nthreads", "3.2", "--vmimage", "2", "--register_only"},
         3600, 3.2, 2, true},
        {{"larkspindle", "--unknown", "--nthreads", "2"}, 0, 2, 0, false},
        // A value that is no number in range leaves its option as not given.
        {{"larkspindle", "--trickle", "-5"}, 0, 0, 0, false, 1},
        {{"larkspindle", "--nthreads", "1e3", "--vmimage", "07", "--trickle", "0.5"}, 0.5, 1000, 7, false},
        {{"larkspindle", "--nthreads", "1025", "--vmimage", "1e3", "--trickle", "inf"}, 0, 0, 0, false, 3},
        {{"larkspindle", "--vmimage", "-1", "--vmimage", "2147483648", "--vmimage", " 3"}, 0, 0, 0, false, 3},
        // A value-taking option with nothing after it is ignored.
        {{"larkspindle", "--vmimage"}, 0, 0, 0, false},
        // The value is consumed even if it looks like an option.
        {{"larkspindle", "--trickle", "--register_only"}, 0, 0, 0, false, 1},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        // The parser takes writable pointers, as main does, but these point at string literals. It
        // must not change the arguments in place.
        for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
        LARKSPINDLE_ARGS args;
        parse_command_line((int)argv.size(), argv.data(), args);
        std::string label = std::to_string(c.argv.size()) + " args, second " + (c.argv.size() > 1 ? c.argv[1] : "");
        EXPECT_DOUBLE_EQ(args.trickle_period, c.trickle) << label;
        EXPECT_DOUBLE_EQ(args.nthreads, c.nthreads) << label;
        EXPECT_EQ(args.vmimage_number, c.vmimage) << label;
        EXPECT_EQ(args.register_only, c.register_only) << label;
        EXPECT_EQ(args.bad_value.size(), c.bad_values) << label;
    }
}

// The directory after --check is optional and defaults to the current one. The argument behind an
// unknown option is listed as unknown too, as with 7 after --frob, since the parser can't tell
// that it was meant as a value. Parsing continues afterwards, and help and version can both be
// set.
TEST(DriverCommandLine, HelpVersionCheckAndUnknownArguments) {
    struct {
        std::vector<const char*> argv;
        bool help, version, check;
        std::string check_dir;
        std::vector<std::string> unknown;
    } cases[] = {
        {{"larkspindle", "--help"}, true, false, false, ".", {}},
        {{"larkspindle", "-h", "--version"}, true, true, false, ".", {}},
        {{"larkspindle", "--check"}, false, false, true, ".", {}},
        {{"larkspindle", "--check", "job/dir", "--nthreads", "2"}, false, false, true, "job/dir", {}},
        // An option after --check is not its directory.
        {{"larkspindle", "--check", "--vmimage", "3"}, false, false, true, ".", {}},
        {{"larkspindle", "--frob", "7", "--trickle", "5", "-x"}, false, false, false, ".", {"--frob", "7", "-x"}},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.argv) argv.push_back(const_cast<char*>(a));
        LARKSPINDLE_ARGS args;
        parse_command_line((int)argv.size(), argv.data(), args);
        std::string label = c.argv.size() > 1 ? c.argv[1] : "";
        EXPECT_EQ(args.help, c.help) << label;
        EXPECT_EQ(args.version, c.version) << label;
        EXPECT_EQ(args.check, c.check) << label;
        EXPECT_EQ(args.check_dir, c.check_dir) << label;
        EXPECT_EQ(args.unknown, c.unknown) << label;
    }
}

// A thread count of 0 means not given, and then the client's CPU count is used. Either number is
// rounded up and the result is at least 1: 3.2 gives 4, 2.5 gives 3, and 0 with 0 gives 1. The
// result is text, not a number.
TEST(DriverCpuCount, NonzeroCommandLineWinsAndRoundsUp) {
    struct {
        double ncpus, nthreads;
        const char* expect;
    } cases[] = {
        {1, 3.2, "4"}, {4, 0.5, "1"}, {1, 0, "1"}, {0, 0, "1"}, {1, 1, "1"}, {4, 0, "4"}, {2.5, 0, "3"}, {8, 2, "2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(virtual_cpu_count(c.ncpus, c.nthreads), c.expect) << c.ncpus << " " << c.nthreads;
    }
}

// Matching is by text and not by field: 4.2.60 counts as bad because it contains 4.2.6, while
// 4.2.1 contains none of the listed versions. An empty version is not bad.
TEST(DriverVersionRules, KnownBadVersionsBySubstring) {
    struct {
        const char* version;
        bool bad;
    } cases[] = {
        {"4.2.6r12345", true}, {"4.2.60", true}, {"4.2.18", true}, {"4.3.0", true}, {"4.3.12", false},
        {"7.0.20r163906", false}, {"", false}, {"4.2.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vbox_version_breaks_jobs(vbox_scan_version(c.version)), c.bad) << c.version;
}

// The client's three version fields are compared with 7.2.16. The answer is true only for a
// strictly newer client, so the version itself gives false.
TEST(DriverVersionRules, ClientVersionNewer) {
    APP_INIT_DATA aid;
    struct {
        int major, minor, release;
        bool newer;
    } cases[] = {{7, 2, 16, false}, {7, 2, 17, true}, {7, 3, 0, true}, {6, 99, 99, false}, {8, 0, 0, true}};
    for (const auto& c : cases) {
        aid.major_version = c.major;
        aid.minor_version = c.minor;
        aid.release = c.release;
        EXPECT_EQ(is_korva_client_version_newer(aid, 7, 2, 16), c.newer) << c.major << "." << c.minor << "." << c.release;
    }
}

class DriverNamesTest : public SlotDirTest {
protected:
    VBOX_VM vm;
    APP_INIT_DATA aid;
};

// The VM name depends on the result name and not on the image number: the second object, set up
// with image 0, gets the same name. Image number 0 gives the plain file name, and a floppy name
// with the slot number is set only when floppy use is on.
TEST_F(DriverNamesTest, ResultNameDigestAndImageNumbers) {
    strcpy(aid.result_name, "job_42_0");
    aid.slot = 3;
    vm.enable_floppyio = true;
    set_vm_names(vm, aid, false, 2);
    // md5("job_42_0"), first 16 hexadecimal digits.
    EXPECT_EQ(vm.vm_name.substr(0, 6), "korva_");
    // Six characters of prefix plus 16 digits of the digest.
    EXPECT_EQ(vm.vm_name.size(), 22u);
    EXPECT_EQ(vm.vm_name.find_first_not_of("0123456789abcdef", 6), std::string::npos) << vm.vm_name;
    EXPECT_EQ(vm.vm_description, "job_42_0");
    EXPECT_EQ(vm.image_filename, "vm_image_2.vdi");
    EXPECT_EQ(vm.floppy_image_filename, "vm_floppy_3.img");

    VBOX_VM same;
    set_vm_names(same, aid, false, 0);
    EXPECT_EQ(same.vm_name, vm.vm_name);
    EXPECT_EQ(same.image_filename, "vm_image.vdi");
    EXPECT_EQ(same.floppy_image_filename, "");
}

// Pins the name to a published MD5 test value, so a change of hash, digit case or length shows up
// here. Such a change would give existing jobs another VM name.
TEST_F(DriverNamesTest, KnownDigest) {
    strcpy(aid.result_name, "abc");
    set_vm_names(vm, aid, false, 0);
    EXPECT_EQ(vm.vm_name, "korva_900150983cd24fb0");  // md5("abc") = 900150983cd24fb0...
}

// Standalone mode uses fixed names. The result name and image number 2 are both set here to show
// that neither has an effect, and the floppy name carries no slot number.
TEST_F(DriverNamesTest, StandaloneIgnoresImageNumber) {
    strcpy(aid.result_name, "abc");
    vm.enable_floppyio = true;
    set_vm_names(vm, aid, true, 2);
    EXPECT_EQ(vm.vm_name, "korva_standalone");
    EXPECT_EQ(vm.vm_description, "standalone");
    EXPECT_EQ(vm.image_filename, "vm_image.vdi");
    EXPECT_EQ(vm.floppy_image_filename, "vm_floppy.img");
}

// The offset is random, so only its range and whole-second form can be checked here; the next test
// fixes the seed and checks exact values.
TEST_F(DriverNamesTest, CheckpointOffsetInRange) {
    write_file("vm_image.vdi", "x");
    for (int i = 0; i < 3; i++) {
        double off = checkpoint_interval_offset();
        EXPECT_GE(off, 0);
        EXPECT_LT(off, 600);
        // The cast to int drops a fraction, so equality holds only for whole seconds.
        EXPECT_EQ(off, (double)(int)off);
    }
}

namespace {
// The time hook is a plain function that cannot carry state, so the time it returns is kept in
// this variable.
double offset_now = 0;
double offset_clock() { return offset_now; }
// The offset as drawn from a given seed: 0..599 whole seconds.
double offset_from_seed(unsigned seed) {
    // Reseeding before each draw makes the result depend on the seed alone, whatever was drawn
    // earlier in the process.
    srand(seed);
    // The draw is scaled to 0..100000, cut to a whole number and reduced modulo 600. A draw of
    // half the range gives 50000, and 50000 % 600 is 200.
    return (double)(((int)(rand() / 2147483647.0 * 100000)) % 600);
}
}  // namespace

// Repeats the expected calculation with a fixed clock. The clock's fraction is dropped before
// seeding, so 1234567.75 seeds with 1234567.
TEST_F(DriverNamesTest, CheckpointOffsetSeededFromImageTimeAndClock) {
    korva_set_time_functions(offset_clock, nullptr);
    offset_now = 1234567.75;
    // No "vm_image.vdi": the clock alone seeds the draw.
    EXPECT_EQ(checkpoint_interval_offset(), offset_from_seed(1234567u));
    // Another image name does not count: the seed looks at "vm_image.vdi".
    write_file("vm_image_2.vdi", "x");
    EXPECT_EQ(checkpoint_interval_offset(), offset_from_seed(1234567u));
    // With it: its modification time times the clock, wrapping at 32 bits.
    write_file("vm_image.vdi", "x");
    // The second entry is the modification time, the one that enters the seed. It is fixed here
    // because a freshly written file would carry the current time.
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes("vm_image.vdi", times), 0);
    // The product is about 2.1e15, far beyond 32 bits. Unsigned arithmetic wraps by definition, so
    // the expected seed is well defined; the same product in a signed int would not be.
    EXPECT_EQ(checkpoint_interval_offset(), offset_from_seed((unsigned)(uint32_t)(1700000000u * 1234567u)));
    // The hooks are global to the process, so they are cleared before later tests ask for the
    // time.
    korva_set_time_functions(nullptr, nullptr);
}

class SharedDirTest : public SlotDirTest {
protected:
    VBOX_VM vm;
    std::string run() {
        testing::internal::CaptureStderr();
        prepare_shared_directory(vm);
        return testing::internal::GetCapturedStderr();
    }
};

// A file already in the shared directory is kept with its contents and not mentioned in the log,
// so changes made by the guest survive a restart. A source that is missing is logged and does not
// stop the other copies.
TEST_F(SharedDirTest, CreatesAndCopiesOnlyMissingFiles) {
    write_file("a.txt", "A");
    write_file("b.txt", "B");
    vm.copy_to_shared = {"a.txt", "b.txt", "missing.txt"};
    ASSERT_EQ(mkdir("shared", 0700), 0);
    write_file("shared/b.txt", "old");
    std::string log = run();
    EXPECT_EQ(read_file("shared/a.txt"), "A");
    EXPECT_EQ(read_file("shared/b.txt"), "old");
    EXPECT_THAT(log, HasSubstr(" successfully copied 'a.txt' to the shared directory.\n"));
    EXPECT_THAT(log, HasSubstr(" failed to copy 'missing.txt' to the shared directory.\n"));
    EXPECT_EQ(log.find("b.txt"), std::string::npos) << log;

    // Without the directory, the second run has to create it before it copies.
    std::string cmd = "rm -rf shared";
    (void)!system(cmd.c_str());
    vm.copy_to_shared = {"a.txt"};
    log = run();
    EXPECT_EQ(read_file("shared/a.txt"), "A");
}

// The link's target does not exist, so a plain existence check would report the file as missing
// and a plain open for writing would create the target outside the shared directory. The target is
// relative to the link's own directory, which puts it in the slot.
TEST_F(SharedDirTest, LinkLeftByTheGuestIsNotWrittenThrough) {
    write_file("a.txt", "A");
    vm.copy_to_shared = {"a.txt"};
    ASSERT_EQ(mkdir("shared", 0700), 0);
    ASSERT_EQ(symlink("../planted_by_guest", "shared/a.txt"), 0);
    run();
    EXPECT_FALSE(exists("planted_by_guest"));
}

// Checking the last path component is not enough: here the file name is harmless and the directory
// above it is the link. The copy must fail with a log line and leave the host directory empty.
TEST_F(SharedDirTest, LinkedDirectoryOnTheWayIsNotWrittenThrough) {
    ASSERT_EQ(mkdir("sub", 0700), 0);
    write_file("sub/a.txt", "A");
    vm.copy_to_shared = {"sub/a.txt"};
    ASSERT_EQ(mkdir("shared", 0700), 0);
    ASSERT_EQ(mkdir("host", 0700), 0);
    // A guest of an earlier run put a link to a host directory in "shared".
    ASSERT_EQ(symlink("../host", "shared/sub"), 0);
    std::string log = run();
    EXPECT_FALSE(exists("host/a.txt"));
    EXPECT_THAT(log, HasSubstr(" failed to copy 'sub/a.txt' to the shared directory.\n"));

    // A real directory there takes the copy.
    ASSERT_EQ(unlink("shared/sub"), 0);
    ASSERT_EQ(mkdir("shared/sub", 0700), 0);
    // The same call now succeeds, which shows that the link caused the failure and not the nested
    // path.
    log = run();
    EXPECT_EQ(read_file("shared/sub/a.txt"), "A");
    EXPECT_THAT(log, HasSubstr(" successfully copied 'sub/a.txt' to the shared directory.\n"));
}

// A plain file in place of the directory is reported in the log, which is the only result this
// test looks at.
TEST_F(SharedDirTest, SharedIsAFile) {
    write_file("shared", "not a dir");
    std::string log = run();
    EXPECT_THAT(log, HasSubstr(" 'shared' exists but is not a directory.\n"));
}

// A failed start as return code and VM log text, with the ending expected for it. The reason is
// compared only for temporary endings; status, cleanup and dump only for final ones.
struct ClassifyCase {
    int rc;
    const char* log;
    bool temporary;
    const char* reason;   // temporary
    int status;           // final
    bool cleanup, dump;
    const char* note;     // fragment of the notes, "" = no notes
};

// The return code is considered before the log: an invalid parameter keeps its own ending even
// when the log also reports missing memory. For a code without an ending of its own the log
// decides, and disabled CPU extensions win over a memory error found in the same text. With an
// empty log such a code becomes the final status itself, with cleanup and a dump of the logs.
TEST(DriverFailedStart, ClassificationTable) {
    // A return code with no ending of its own in the table, used where the log text is meant to
    // decide.
    const int other = (int)0x80004005;
    const ClassifyCase cases[] = {
        {(int)0x800706BA, "", false, "", ERR_EXEC, false, false, "VboxSvc crashed"},
        {ERR_VM_CLEANUP_NEEDED, "", true, "VM environment needed to be cleaned up.", 0, false,
         false, "This is a temporary problem"},
        {ERR_NOT_EXITED, "", true, "VM environment needed to be cleaned up.", 0, false, false,
         "NOTE: VM was already running."},
        {ERR_INVALID_PARAM, "VERR_NO_MEMORY", true, "Please upgrade KORVA to the latest version.",
         0, false, false, ""},
        {ERR_BASE_IMAGE_UNUSABLE, "VERR_NO_MEMORY", true, "Base disk image changed while still in use.",
         0, false, false, "no disk is corrupted"},
        {other, "x VERR_VMX_MSR_LOCKED_OR_DISABLED y", false, "", ERR_EXEC, true, false,
         "Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n"},
        {other, "VERR_SVM_DISABLED and VERR_NO_MEMORY", false, "", ERR_EXEC, true, false, "VT-x"},
        {other, "VERR_VMX_MSR_VMXON_DISABLED", false, "", ERR_EXEC, true, false, "AMD-V"},
        {other, "VERR_VMX_MSR_SMX_VMXON_DISABLED", false, "", ERR_EXEC, true, false, "BIOS"},
        {other, "VERR_VMX_NO_VMX", false, "", other, true, false, "improperly configured"},
        {other, "VERR_SVM_NO_SVM", false, "", other, true, false, "addresssed"},
        {other, "VERR_VMX_IN_VMX_ROOT_MODE", true,
         "Forign VM Hypervisor locked hardware acceleration features.", 0, false, false, "exclusive mode"},
        {other, "VERR_SVM_IN_USE", true,
         "Forign VM Hypervisor locked hardware acceleration features.", 0, false, false, "exclusive mode"},
        {other, "VERR_EM_NO_MEMORY", true,
         "VM Hypervisor was unable to allocate enough memory to start VM.", 0, false, false, "allocate enough"},
        {(int)0x80BB0007, "", true, "VM environment needed to be cleaned up.", 0, false, false,
         "session lock"},
        // The service unreachable for half a minute, as every host names it.
        {ERR_SERVICE_UNREACHABLE, "", true, "VM Hypervisor's service (VBoxSVC) could not be reached.",
         0, false, false, "could not be reached"},
        {(int)0x80040154, "", true, "VM Hypervisor's service (VBoxSVC) could not be reached.", 0,
         false, false, "could not be reached"},
        {(int)0x80080005, "", true, "VM Hypervisor's service (VBoxSVC) could not be reached.", 0,
         false, false, "could not be reached"},
        {other, "", false, "", other, true, true, ""},
        {ERR_FOPEN, "", false, "", ERR_FOPEN, true, true, ""},
        {ERR_TOOL_USAGE, "", false, "", ERR_TOOL_USAGE, true, true, ""},
        {ERR_VM_COMMAND_TIMEOUT, "", true, "VM Hypervisor did not finish starting the VM in time.", 0, false, false,
         "within its time limit"},
        {ERR_MEDIUM_STALE, "", true, "VM environment needed to be cleaned up.", 0, false, false, "could not be mended"},
    };
    for (const auto& c : cases) {
        VBOX_VM vm;
        // The log must be scanned first, because the classification gets only the VM object and
        // works from the findings stored there.
        vbox_scan_log_text(c.log, vm.vm_log_findings);
        ENDING_DETAILS d;
        // Classification gives an ending and fills in the details; the ending's row then holds the
        // fixed part, such as reason, steps and note.
        const ENDING_ROW& r = ending_row(failed_start_ending(c.rc, vm, d));
        auto has = [&r](ENDING_STEP s) { return std::find(r.steps.begin(), r.steps.end(), s) != r.steps.end(); };
        std::string label = std::to_string(c.rc) + " / " + c.log;
        EXPECT_EQ(r.temporary, c.temporary) << label;
        if (c.temporary) {
            EXPECT_STREQ(r.reason, c.reason) << label;
            EXPECT_TRUE(has(ENDING_TELL_VM_PROCESS)) << label;
        } else {
            // A status in the details takes precedence over the row's own, so one row can serve
            // many codes: ERR_FOPEN with an empty log must come out as ERR_FOPEN.
            EXPECT_EQ(d.status_given ? d.status : r.status, c.status) << label;
            // This value in a row is a marker and not a real status, so an ending that uses it
            // must supply one in the details.
            if (r.status == ENDING_STATUS_OF_THE_MOMENT) {
                EXPECT_TRUE(d.status_given) << label;
            }
            // Compared in both directions, so a step present without being expected fails just
            // like a missing one.
            EXPECT_EQ(has(ENDING_CLEAN_UP), c.cleanup) << label;
            EXPECT_EQ(has(ENDING_DUMP_LOGS), c.dump) << label;
            EXPECT_TRUE(has(ENDING_WRITE_CHECKPOINT)) << label;
        }
        if (*c.note) {
            EXPECT_THAT(r.note ? r.note : "", HasSubstr(c.note)) << label;
        } else {
            // An empty expected note means the row's note is a null pointer, not an empty string.
            // Code that prints notes has to test for that.
            EXPECT_EQ(r.note, nullptr) << label;
        }
    }
}
