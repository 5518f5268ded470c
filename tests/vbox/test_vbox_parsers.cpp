// The controller's readings of the tool's outputs and of the VM log, fed
// with outputs in the shapes the real tool prints.
#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

#include "status_text.h"
#include "vm/judge.h"
#include "vm/logs.h"
#include "vm/outputs.h"
#include "vm/vm.h"

namespace {

// One tool output and the status to be read from it; the name is what a failing case prints.
struct StatusCase {
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    const char* output;
    int status;
};

// The rows fix which code counts when there are several candidates. The RPC text beats a code, a
// code with a name before it beats an unnamed one, and otherwise the first wins. A code needs
// exactly eight hex digits after "(0x", so 0x1 and the nine-digit number give 0. The casts are
// needed because these values do not fit a positive int.
const StatusCase status_cases[] = {
    {"empty output is success", "", 0},
    {"createvm success",
     "Virtual machine 'job' is created and registered.\nUUID: af538717-e19b-49c3-b135-1af50796dfc8\n"
     "Settings file: '/s/job/job.vbox'\n",
     0},
    {"not found",
     "VBoxManage: error: Could not find a registered machine named 'al2023'\n"
     "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
     "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
     "VBoxManage: error: Context: \"FindMachine(Bstr(VMName).raw(), machine.asOutParam())\" at "
     "line 228 of file VBoxManageMisc.cpp\n",
     (int)0x80BB0001},
    {"session lock, lower case",
     "VBoxManage: error: The machine 'DC01' is already locked by a session (or being locked or "
     "unlocked)\nVBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), "
     "component MachineWrap, interface IMachine, callee nsISupports\n",
     (int)0x80BB0007},
    {"session lock, upper case", "error (0x80BB0007)\n", (int)0x80BB0007},
    {"service unreachable",
     "VBoxManage: error: Failed to create the VirtualBox object!\n"
     "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed "
     "(extended info not available)\n"
     "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
     "start.\n",
     (int)0x80080005},
    {"RPC text overrides the first code",
     "VBoxManage: error: Code E_FAIL (0x80004005)\nRPC_S_SERVER_UNAVAILABLE\n", (int)0x800706BA},
    {"RPC text alone", "The RPC server is unavailable RPC_S_SERVER_UNAVAILABLE", (int)0x800706BA},
    {"first code wins", "a (0x80bb0004) b (0x80bb0001)", (int)0x80BB0004},
    {"a named code wins over an unnamed one", "exit code -1073741819 (0xc0000005)\n"
     "VBoxManage: error: Details: code E_FAIL (0x80004005), component MachineWrap\n", (int)0x80004005},
    {"a translated details line keeps its code",
     "VBoxManage: Fehler: Details: Code NS_ERROR_FAILURE (0x80004005), Komponente ConsoleWrap\n",
     (int)0x80004005},
    {"short numbers are not codes", "exit code 1 (0x1) and (0x1234567)\n", 0},
    {"nine digits are not a code", "(0x800040051)\n", 0},
    {"no closing parenthesis still reads the code", "code (0x80bb000c and more", (int)0x80BB000C},
    {"not a number after (0x", "text (0xzz) more", 0},
    {"no code in a refusal", "VBoxManage: error: Machine 'job' is not currently running.\n", 0},
};

class StatusFromOutput : public ::testing::TestWithParam<StatusCase> {};

// Works on the text alone. A result of 0 means that no code was found, not that the command
// succeeded, as the refusal in the last row shows.
TEST_P(StatusFromOutput, ReadsTheCode) {
    EXPECT_EQ(vbm_status_from_output(GetParam().output), GetParam().status) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(ToolOutputs, StatusFromOutput, ::testing::ValuesIn(status_cases));

// Of these four values the session lock alone is recoverable. A timeout and a service that does
// not start are not, and neither is success.
TEST(VboxRecoverable, OnlyTheSessionLock) {
    EXPECT_TRUE(is_virtualbox_error_recoverable((int)0x80BB0007));
    EXPECT_FALSE(is_virtualbox_error_recoverable((int)0x80080005));
    EXPECT_FALSE(is_virtualbox_error_recoverable(ERR_TIMEOUT));
    EXPECT_FALSE(is_virtualbox_error_recoverable(0));
}

// What the scan should make of one version text. Where known is false, the three numbers are
// expected to be 0.
struct VersionCase {
    friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.version; }
    const char* version;
    bool known;
    int maj, min, patch;
};

// Three numbers are needed: "5.2" is unknown and gives 0, 0, 0 rather than 5, 2, 0. "4.10.0" must
// give a minor of 10, and whatever follows the third number, such as r163906 or _Ubuntur130520, is
// passed over.
const VersionCase version_cases[] = {
    {"4.2.0r80737", true, 4, 2, 0},
    {"4.10.0", true, 4, 10, 0},
    {"3.9.9", true, 3, 9, 9},
    {"7.0.20r163906", true, 7, 0, 20},
    {"6.0.8_Ubuntur130520", true, 6, 0, 8},
    {"7.2.22_Debianr175245", true, 7, 2, 22},
    {"5", false, 0, 0, 0},
    {"5.2", false, 0, 0, 0},
    {"", false, 0, 0, 0},
    {"WARNING: The vboxdrv kernel module is not loaded.", false, 0, 0, 0},
};

class VersionScan : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionScan, ReadsTheLeadingNumbersAsIntegers) {
    const VersionCase& c = GetParam();
    VBOX_VERSION v = vbox_scan_version(c.version);
    // The text is kept as it came even when no version could be read from it.
    EXPECT_EQ(v.text, c.version);
    EXPECT_EQ(v.known, c.known);
    EXPECT_EQ(v.major, c.maj);
    EXPECT_EQ(v.minor, c.min);
    EXPECT_EQ(v.patch, c.patch);
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionScan, ::testing::ValuesIn(version_cases));

// A listing of extension packs, the tool version it is judged with, and whether remote desktop
// counts as available.
struct ExtpackCase {
    friend void PrintTo(const ExtpackCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    const char* output;
    const char* version;
    bool available;
};

// The older layout: the pack's name contains "VM", and some lines end in a blank, as after "true".
const char extpack_6[] =
    "Extension Packs: 1\n"
    "Pack no. 0:   Oracle VM VirtualBox Extension Pack\n"
    "Version:      6.0.4\n"
    "Revision:     128413\n"
    "Edition:      \n"
    "Description:  USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, "
    "Disk Encryption, NVMe.\n"
    "VRDE Module:  VBoxVRDP\n"
    "Usable:       true \n"
    "Why unusable: \n";
// The later layout: "VM" is gone from the pack's name, the columns are wider and a Crypto Module
// line is added. Neither the old name nor a fixed column may be relied on.
const char extpack_72[] =
    "Extension Packs: 1\n"
    "Pack no. 0:   Oracle VirtualBox Extension Pack\n"
    "Version:        7.2.4\n"
    "Revision:       170995\n"
    "Edition:\n"
    "Description:    Oracle Cloud Infrastructure integration, VirtualBox RDP, PXE ROM, Disk "
    "Encryption, full VM encryption.\n"
    "VRDE Module:    VBoxVRDP\n"
    "Crypto Module:  VBoxPuelCrypto\n"
    "Usable:         true\n"
    "Why unusable:\n";
// The pack is there but names no VRDE module, so its listing alone would not show remote desktop.
const char extpack_726[] =
    "Extension Packs: 1\n"
    "Pack no. 0:   Oracle VirtualBox Extension Pack\n"
    "Version:        7.2.6\n"
    "VRDE Module:    \n";
// This pack does name a VRDE module, yet it is not the Oracle pack and must not count.
const char extpack_vnc[] =
    "Extension Packs: 1\n"
    "Pack no. 0:   VNC\n"
    "VRDE Module:  VBoxVNC\n";

// From 7.2.6 on the answer is true even with no pack installed; 7.2.5 with the same listing gives
// false. 7.3.0 checks that the versions are compared number by number, since its patch number 0 is
// below 6.
const ExtpackCase extpack_cases[] = {
    {"6.0 pack", extpack_6, "6.0.4r128413", true},
    {"7.1+ renamed pack", extpack_72, "7.2.4r170995", true},
    {"none installed", "Extension Packs: 0\n", "7.0.20r163906", false},
    {"third-party pack only", extpack_vnc, "6.1.8r137981", false},
    {"7.2.6 pack without VRDP", extpack_726, "7.2.6r171000", true},
    {"7.2.6 without any pack", "Extension Packs: 0\n", "7.2.6r171000", true},
    {"7.3 without any pack", "Extension Packs: 0\n", "7.3.0r172000", true},
    {"7.2.5 without any pack", "Extension Packs: 0\n", "7.2.5r170999", false},
};

class ExtpackOutputs : public ::testing::TestWithParam<ExtpackCase> {};

TEST_P(ExtpackOutputs, RemoteDesktopAvailability) {
    EXPECT_EQ(vbox_extpack_has_vrde(GetParam().output, vbox_scan_version(GetParam().version)), GetParam().available)
        << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(ToolOutputs, ExtpackOutputs, ::testing::ValuesIn(extpack_cases));

TEST(VboxVmState, ReadsTheMachineReadableState) {
    // VMStateChangeTime begins with the same letters as VMState, so the key has to match in full.
    const std::string out =
        "name=\"macOS\"\ngroups=\"/\"\nostype=\"macOS 10.13 High Sierra (64-bit)\"\n"
        "UUID=\"2085eb69-d71b-4f0a-b596-ea3dace87e42\"\nmemory=6144\ncpus=4\n"
        "VMState=\"deletingsnapshotlivepaused\"\n"
        "VMStateChangeTime=\"2023-08-05T12:28:31.910000000\"\n";
    std::string state;
    ASSERT_TRUE(vbox_parse_vmstate(out, state));
    EXPECT_EQ(state, "deletingsnapshotlivepaused");
    // "State: running" is the form meant for people; the parser accepts just the key="value" form.
    EXPECT_FALSE(vbox_parse_vmstate("name=\"x\"\nState: running\n", state));
}

TEST(VboxStatistics, SumsEveryCounter) {
    // The counters belong to differently named devices, and the sum 1000 + 234 = 1234 does not
    // depend on those names.
    const char two_devices[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
        "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/e1000#0/ReceiveBytes\"/>\n"
        "<Counter c=\"234\" unit=\"bytes\" name=\"/Devices/E1k1/ReceiveBytes\"/>\n"
        "</Statistics>\n\n";
    EXPECT_DOUBLE_EQ(vbox_parse_statistics_sum(two_devices), 1234);
    EXPECT_DOUBLE_EQ(vbox_parse_statistics_sum("<Statistics>\n</Statistics>\n"), 0);
    EXPECT_DOUBLE_EQ(vbox_parse_statistics_sum("<Counter c=\"79582107\" unit=\"bytes\"/>"),
                     79582107);
    // A counter that is not a number adds nothing and does not stop the reading: 0 + 5 = 5.
    EXPECT_DOUBLE_EQ(vbox_parse_statistics_sum("<Counter c=\"junk\"/><Counter c=\"5\"/>"), 5);
}

// A snapshot listing, whether the current snapshot is to be deleted too, and the UUIDs in the
// order expected for deletion.
struct SnapshotCase {
    friend void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    const char* listing;
    bool delete_active;
    std::vector<std::string> uuids;
};

// A chain of three, each the child of the one before. The asterisk marks cp2 as the current
// snapshot.
const char three_snapshots[] =
    "   Name: base (UUID: 8f0c2a3e-1d2b-4c5a-9e8f-7a6b5c4d3e2f)\n"
    "   Description: clean install\n"
    "      Name: cp1 (UUID: 3a1d5e7f-9b2c-4d6e-8f0a-1b2c3d4e5f60)\n"
    "         Name: cp2 (UUID: 6b7c8d9e-0f1a-4b2c-9d3e-4f5a6b7c8d9e) *\n";

// The UUIDs come out from the last line to the first, so a child is deleted before its parent:
// cp2, cp1, base, or cp1, base when the current one is kept. A last line without a line end is
// ignored. In the last row the backward walk takes bbbb, meets the no-snapshots line and stops, so
// aaaa is not reached.
const SnapshotCase snapshot_cases[] = {
    {"keep current", three_snapshots, false,
     {"3a1d5e7f-9b2c-4d6e-8f0a-1b2c3d4e5f60", "8f0c2a3e-1d2b-4c5a-9e8f-7a6b5c4d3e2f"}},
    {"delete all, current first", three_snapshots, true,
     {"6b7c8d9e-0f1a-4b2c-9d3e-4f5a6b7c8d9e", "3a1d5e7f-9b2c-4d6e-8f0a-1b2c3d4e5f60",
      "8f0c2a3e-1d2b-4c5a-9e8f-7a6b5c4d3e2f"}},
    {"no snapshots", "This machine does not have any snapshots\n", true, {}},
    {"incomplete last line is not examined",
     "   Name: a (UUID: aaaa)\n   Name: b (UUID: bbbb)", true, {"aaaa"}},
    {"walk stops at the no-snapshots line", "   Name: a (UUID: aaaa)\n"
     "This machine does not have any snapshots\n   Name: b (UUID: bbbb)\n", true, {"bbbb"}},
};

class SnapshotListings : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(SnapshotListings, DeletionOrder) {
    EXPECT_EQ(vbox_parse_snapshot_uuids(GetParam().listing, GetParam().delete_active),
              GetParam().uuids)
        << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(ToolOutputs, SnapshotListings, ::testing::ValuesIn(snapshot_cases));

TEST(VboxHdInfo, HolderUuid) {
    // Three lines contain "UUID:", but only the holder's stands in parentheses after a name. That
    // is the one to be returned, not the image's own or its parent's.
    const char held[] =
        "UUID:           4b4e4d0d-7b1a-4c3e-9d2a-1f6d9e0a1b2c\n"
        "Parent UUID:    base\nState:          created\nType:           normal (base)\n"
        "Location:       /s/vm_image.vdi\nStorage format: VDI\n"
        "In use by VMs:  stale_holder (UUID: 0f5f3a9e-8c1b-4f2e-a4d7-3c9b1e2d4f60)\n";
    EXPECT_EQ(vbox_parse_uuid_after(held), "0f5f3a9e-8c1b-4f2e-a4d7-3c9b1e2d4f60");
    // An image that no VM holds has no such part, and the result is empty.
    EXPECT_EQ(vbox_parse_uuid_after("UUID: x\nState: created\n"), "");
}

TEST(VboxLogTail, KeepsShortLogsWholeAndCutsLongOnesToWholeLines) {
    // 5000 bytes without a single line end: below the limit nothing is cut, not even to find the
    // start of a line.
    std::string small(5000, 'a');
    EXPECT_EQ(vbox_log_tail(small), small);

    std::string big;
    int i = 0;
    while (big.size() < 20000) big += "00:00:01.1" + std::to_string(10000 + i++) + " line\n";
    std::string tail = vbox_log_tail(big);
    // Rebuilds the expected tail by hand. With lines of 21 bytes the log has 20013 bytes, and its
    // last 8192 start with the final two bytes of a line, so 390 whole lines or 8190 bytes remain.
    std::string last8k = big.substr(big.size() - 8192);
    // Without a line end in this part, find() + 1 would wrap to 0 and the expectation below would
    // mean something else.
    ASSERT_NE(last8k.find('\n'), std::string::npos);
    EXPECT_EQ(tail, last8k.substr(last8k.find('\n') + 1));
    EXPECT_EQ(tail.substr(0, 3), "00:");
    // The tail must be the very end of the log, with nothing lost after it.
    EXPECT_EQ(big.compare(big.size() - tail.size(), tail.size(), tail), 0);
}

}  // namespace
