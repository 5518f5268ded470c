// The version table: which form each version gets, and that a creation
// with every option a job can ask for issues, in each version the
// simulator plays, no command the tool refuses or calls deprecated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app_init_data.h"
#include "status_text.h"
#include "util.h"
#include "vm/command.h"
#include "vm/runner.h"
#include "vm/versions.h"
#include "vm/vm.h"
#include "vbox_test_env.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A version string as the tool prints it, and the form the table must give for one variant at that
// version.
struct FormCase {
    VBOX_VARIANT variant;
    const char* version;
    const char* form;
    friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.variant << " " << c.version; }
};

// The cases sit on both sides of each boundary: 7.1.4 still gets the old audio form and 7.2.0 the
// new one, while 7.2.5 and 7.2.6 differ in the VRDE server. 8.0.0 shows that a version newer than
// the last row keeps that row's form.
const FormCase form_cases[] = {
    {VBOX_PORT_COUNT, "5.2.44r139111", "--portcount"},
    {VBOX_PORT_COUNT, "7.2.22_Debianr175245", "--portcount"},
    {VBOX_AUDIO_OFF, "5.2.44r139111", "--audio none"},
    {VBOX_AUDIO_OFF, "7.1.4r165100", "--audio none"},
    {VBOX_AUDIO_OFF, "7.2.0r170000", "--audio-driver none --audio-enabled off"},
    {VBOX_AUDIO_OFF, "7.2.22_Debianr175245", "--audio-driver none --audio-enabled off"},
    {VBOX_AUDIO_OFF, "8.0.0r180000", "--audio-driver none --audio-enabled off"},
    // A version that cannot be read: the form every version accepts.
    {VBOX_AUDIO_OFF, "", "--audio none"},
    {VBOX_AUDIO_OFF, "garbage", "--audio none"},
    {VBOX_VRDE_SERVER, "7.2.5r172000", VBOX_VRDE_FROM_PACK},
    {VBOX_VRDE_SERVER, "7.2.6r172322", VBOX_VRDE_FROM_BASE},
    {VBOX_VRDE_SERVER, "7.10.0r1", VBOX_VRDE_FROM_BASE},  // numbers compare as numbers
};

class VersionForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(VersionForms, NewestRowNotAboveTheVersion) {
    // The string is first scanned into numbers, then the row is looked up by them. The forms are C
    // strings, so their text is compared and not their addresses.
    EXPECT_STREQ(vbox_version_row(GetParam().variant, vbox_scan_version(GetParam().version)).form, GetParam().form);
}

INSTANTIATE_TEST_SUITE_P(Table, VersionForms, ::testing::ValuesIn(form_cases));

TEST(VersionTable, EveryVariantHasAFormForEveryVersionAndRowsInVersionOrder) {
    for (VBOX_VARIANT v : {VBOX_PORT_COUNT, VBOX_AUDIO_OFF, VBOX_MULTIATTACH, VBOX_VRDE_SERVER, VBOX_DRIVER_WARNING}) {
        SCOPED_TRACE(v);
        std::vector<const VBOX_VERSION_ROW*> rows = vbox_version_rows(v);
        ASSERT_FALSE(rows.empty());
        // A first row at 0.0.0 is what lets the lookup find a form for every version, an
        // unreadable one included.
        EXPECT_EQ(rows[0]->major + rows[0]->minor + rows[0]->patch, 0) << "the first row holds for every version";
        for (size_t i = 1; i < rows.size(); i++) {
            const VBOX_VERSION_ROW& a = *rows[i - 1];
            const VBOX_VERSION_ROW& b = *rows[i];
            // The first part that differs decides: 7.2.6 comes before 7.10.0 because 2 is less
            // than 10. Equal versions may follow each other. The order matters to a lookup that
            // takes the newest row not above the version.
            bool ordered = a.major != b.major ? a.major < b.major
                                              : a.minor != b.minor ? a.minor < b.minor : a.patch <= b.patch;
            EXPECT_TRUE(ordered) << b.form;
        }
        for (const VBOX_VERSION_ROW* r : rows) EXPECT_NE(std::string(r->reason), "") << r->form;
    }
}

// Only the first sentence of the warning is returned; the advice after it, which differs between
// packagings, is dropped. In the second case the version follows the warning in the same output,
// and a version alone yields an empty string.
TEST(VersionTable, DriverWarningsOfEachPackaging) {
    EXPECT_EQ(vbox_driver_warning_in("WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"),
              "WARNING: The vboxdrv kernel module is not loaded.");
    EXPECT_EQ(vbox_driver_warning_in("WARNING: The character device /dev/vboxdrv does not exist.\n\t Please install "
                                     "the virtualbox-dkms package\n7.2.22_Debianr175245\n"),
              "WARNING: The character device /dev/vboxdrv does not exist.");
    EXPECT_EQ(vbox_driver_warning_in("7.2.22_Debianr175245\n"), "");
}

// Every option a job file can turn on, created in each version.
struct CreateCase {
    const char* version;
    const char* audio;  // what the audio step issues
    friend void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.version; }
};

class CreateInEachVersion : public VboxTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateInEachVersion, NoCommandRefusedOrDeprecated) {
    // This makes the simulator play the version of the case, so it must come before the first
    // command is issued.
    add_fault(std::string("version ") + GetParam().version);
    korva_set_time_scale(10);
    VBOX_VM vm;
    vm.vm_name = "korva_0123456789abcdef";
    vm.vm_cpu_count = "2";
    vm.memory_size_mb = "256";
    vm.os_name = "Linux26";
    vm.image_filename = "vm_image.vdi";
    vm.vm_disk_controller_type = "sata";
    vm.vm_disk_controller_model = "IntelAhci";
    // From here on each optional part is turned on, so that creation has to issue the commands for
    // all of them: floppy, network with a forwarded port, remote desktop and shared directory.
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy_0.img";
    vm.enable_network = true;
    vm.pf_guest_port = 80;
    vm.enable_remotedesktop = true;
    vm.enable_shared_directory = true;
    write_file(slot + "/vm_image.vdi", "sleep 600\n");
    mkdir((slot + "/shared").c_str(), 0755);
    // The log is captured so that it can be shown as the failure message if creation returns an
    // error.
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.initialize(), 0);
    int rc = vm.create_vm();
    std::string err = testing::internal::GetCapturedStderr();
    korva_set_time_scale(1);
    EXPECT_EQ(rc, 0) << err;
    std::string trace = read_file(slot + "/vbox_trace.txt");
    EXPECT_THAT(trace, Not(HasSubstr("Unknown option")));
    EXPECT_THAT(trace, Not(HasSubstr("deprecated")));
    EXPECT_THAT(trace, Not(HasSubstr("Usage")));
    // The space in front and the " \n" behind pin the form to the end of a command line. For
    // 7.2.22, "--audio-driver none" without "--audio-enabled off" would therefore not match.
    EXPECT_THAT(trace, HasSubstr(std::string(" ") + GetParam().audio + " \n"));
    EXPECT_THAT(trace, HasSubstr(" --hostiocache off --portcount 1 \n"));
    // The audio device is off, not merely silent ("--audio-driver none"
    // alone would leave it on with the Null driver).
    std::string output;
    // The state is asked of the simulator itself, so the check rests on what the commands did and
    // not only on their wording.
    VBOX_COMMAND show = VBOX_COMMAND("state").quiet().no_retry();
    show.words("showvminfo").quoted(vm.vm_name).words("--machinereadable");
    ASSERT_EQ(vbm_run(show, output), 0);
    EXPECT_THAT(output, HasSubstr("\naudio=\"none\"\n"));
    // Every invocation exited 0 with no result code.
    std::string log = read_file(home + "/vboxsim/invocations.log");
    size_t start = 0, n = 0;
    // Each pass takes one line up to its newline. The 13 characters compared are the exit status,
    // a space, the ten characters of the result code and another space, so a command that exits 0
    // but reports a code still fails the test.
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1, n++) {
        EXPECT_EQ(log.compare(start, 13, "0 0x00000000 "), 0) << log.substr(start, end - start);
    }
    // Without a lower bound, an empty log would pass the loop above with nothing checked.
    EXPECT_GT(n, 20u);
}

// The first three versions lie below 7.2.0 and expect the old audio form; the last lies above it
// and expects the new one.
INSTANTIATE_TEST_SUITE_P(Versions, CreateInEachVersion,
                         ::testing::Values(CreateCase{"5.2.44r139111", "--audio none"},
                                           CreateCase{"6.1.50r161033", "--audio none"},
                                           CreateCase{"7.0.20r163906", "--audio none"},
                                           CreateCase{"7.2.22_Debianr175245", "--audio-driver none --audio-enabled off"}));

}  // namespace
