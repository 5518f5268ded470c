// Controller operations against the VBoxManage simulator: the exact command
// lines (replay file and the simulator's own invocation log) and the
// controller's state afterwards.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_init_data.h"
#include "status_text.h"
#include "util.h"
#include "vm/command.h"
#include "vm/outputs.h"
#include "vm/runner.h"
#include "vm/vm.h"
#include "vbox_test_env.h"

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Each test gets a controller filled in far enough to create a VM, but not yet initialized. Tests
// change its fields before they call create_vm() or run().
class VboxSim : public VboxTest {
protected:
    VBOX_VM vm;
    const std::string name = "korva_0123456789abcdef";

    void SetUp() override {
        // The base set-up comes first because the slot directory used further down belongs to it.
        VboxTest::SetUp();
        vm.vm_name = name;
        vm.vm_description = "wu_1_0";
        vm.vm_cpu_count = "2";
        vm.memory_size_mb = "512";
        vm.os_name = "Linux26";
        vm.image_filename = "vm_image.vdi";
        // The image holds a small script which the simulated guest follows, one step a line. The
        // log step comes back later as a guest log message, and the sleep keeps the guest running
        // while the test works on it.
        write_file(slot + "/vm_image.vdi", "log hello from the guest\nsleep 600\n");
        // Real time runs ten times faster for this controller: its waits
        // (start, power-off polling, clean-up) stay short.
        korva_set_time_scale(10);
    }

    void initialize() {
        // googletest allows one capture of stderr at a time, so this helper must not be called
        // while a test has a capture of its own open.
        testing::internal::CaptureStderr();
        ASSERT_EQ(vm.initialize(), 0);
        testing::internal::GetCapturedStderr();
    }

    // Replay lines from index `from` on.
    std::vector<std::string> replay_from(size_t from) {
        std::vector<std::string> all = replay_lines();
        // A start beyond the end gives an empty list instead of an iterator outside the vector.
        if (from > all.size()) from = all.size();
        return std::vector<std::string>(all.begin() + (long)from, all.end());
    }

    // Processes whose environment names this test's VBOX_USER_HOME.
    std::vector<int> processes_with_our_home() {
        std::vector<int> pids;
        const std::string want = "VBOX_USER_HOME=" + home;
        DIR* d = opendir("/proc");
        if (!d) return pids;
        while (dirent* e = readdir(d)) {
            int pid = atoi(e->d_name);
            // Names in /proc that are not numbers give 0 and are passed over. The test process is
            // left out because it uses the same home itself.
            if (pid <= 0 || pid == getpid()) continue;
            std::string env = read_file("/proc/" + std::string(e->d_name) + "/environ");
            // The entries of environ are separated by zero bytes. In "A=1\0B=2\0" the first entry
            // ends at 3 and the next starts at 4. Each entry is compared whole, so a home whose
            // path merely begins with ours does not match.
            for (size_t p = 0; p < env.size();) {
                size_t z = env.find('\0', p);
                if (z == std::string::npos) z = env.size();
                if (env.compare(p, z - p, want) == 0) {
                    std::string st = read_file("/proc/" + std::string(e->d_name) + "/stat");
                    size_t c = st.rfind(')');
                    // A zombie has already ended and is not counted. When no state letter can be
                    // read, the process is counted.
                    if (c == std::string::npos || c + 2 >= st.size() || st[c + 2] != 'Z') {
                        pids.push_back(pid);
                    }
                    break;
                }
                p = z + 1;
            }
        }
        closedir(d);
        return pids;
    }
};

TEST_F(VboxSim, InitializeReadsTheVersionAndKeepsTheHome) {
    add_fault("version 6.0.8_Ubuntur130520");
    initialize();
    EXPECT_EQ(vm.virtualbox_version.text, "6.0.8_Ubuntur130520");
    EXPECT_EQ(vm.virtualbox_home_directory, home);
    EXPECT_STREQ(getenv("VBOX_USER_HOME"), home.c_str());
    EXPECT_EQ(vm.virtualbox_install_directory, "");
    // The whole replay file is compared, so this also shows that initialization runs no command
    // besides the version query.
    EXPECT_THAT(replay_lines(), ElementsAreArray({"VBoxManage -q --version "}));
    // Read once, as numbers.
    EXPECT_TRUE(vm.virtualbox_version.known);
    // Only the leading numbers count: "6.0.8_Ubuntur130520" gives 6, 0 and 8, and the rest of the
    // text is ignored.
    EXPECT_EQ(vm.virtualbox_version.major, 6);
    EXPECT_EQ(vm.virtualbox_version.minor, 0);
    EXPECT_EQ(vm.virtualbox_version.patch, 8);
}

TEST_F(VboxSim, SandboxedClientGetsAHomeBesideTheProject) {
    aid.using_sandbox = true;
    mkdir((root + "/projects").c_str(), 0755);
    // The expected home is reached through the project directory and "..", which the system
    // resolves only if that directory exists. mkdir() makes one level at a time, so the parent
    // comes first.
    mkdir(aid.project_dir.c_str(), 0755);
    initialize();
    const std::string want = aid.project_dir + "/../virtualbox";
    EXPECT_EQ(vm.virtualbox_home_directory, want);
    EXPECT_STREQ(getenv("VBOX_USER_HOME"), want.c_str());
    struct stat st;
    ASSERT_EQ(stat(want.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(vm.virtualbox_version.text, "7.0.20r163906");
    // The tool ran with the new home.
    EXPECT_TRUE(exists(want + "/vboxsim/invocations.log"));
}

TEST_F(VboxSim, UnsetHomeUsesTheSandboxLocation) {
    const char* h = getenv("HOME");
    // The value is copied because the pointer from getenv() need not stay valid once the
    // environment changes. Afterwards h only tells whether HOME was set at all.
    const std::string old_home = h ? h : "";
    unsetenv("HOME");
    unsetenv("VBOX_USER_HOME");
    mkdir((root + "/projects").c_str(), 0755);
    mkdir(aid.project_dir.c_str(), 0755);
    testing::internal::CaptureStderr();
    int rc = vm.initialize();
    testing::internal::GetCapturedStderr();
    // HOME is put back before the first check, so the later tests in this process find it whatever
    // the outcome here.
    if (h) setenv("HOME", old_home.c_str(), 1);
    EXPECT_EQ(rc, 0);
    const std::string want = aid.project_dir + "/../virtualbox";
    EXPECT_EQ(vm.virtualbox_home_directory, want);
    const char* env = getenv("VBOX_USER_HOME");
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(std::string(env), want);
    EXPECT_TRUE(exists(want + "/vboxsim/invocations.log"));
}

struct ReadyCase {
    friend void PrintTo(const ReadyCase& c, std::ostream* os) { *os << (c.fault ? c.fault : "no fault"); }
    // An empty text stands for no fault; the test looks at its first character before it adds one.
    const char* fault;
    bool ready;
    const char* message;
    std::vector<const char*> logged;
};

class VboxSystemReady : public VboxSim, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(VboxSystemReady, ChecksInOrder) {
    if (*GetParam().fault) add_fault(GetParam().fault);
    std::string message;
    testing::internal::CaptureStderr();
    bool ready = vm.is_system_ready(message);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ready, GetParam().ready);
    EXPECT_EQ(message, GetParam().message);
    for (const char* l : GetParam().logged) EXPECT_THAT(err, HasSubstr(l));
    // The host query is expected in every case, those with a driver fault included.
    EXPECT_THAT(replay_lines(), Contains("VBoxManage -q list hostinfo "));
}

// An empty answer and one without processors give the caller the same message. Only the log tells
// them apart, since the empty answer brings an extra warning about memory.
const ReadyCase ready_cases[] = {
    {"", true, "", {}},
    {"hostinfo empty", false, "Communication with VM Hypervisor failed.",
     {" WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
      " WARNING: Communication with VM Hypervisor failed.\n"}},
    {"hostinfo noprocessors", false, "Communication with VM Hypervisor failed.",
     {" WARNING: Communication with VM Hypervisor failed.\n"}},
    {"kernel_module_warning", false, "Please update/recompile VirtualBox kernel drivers.",
     {" WARNING: The vboxdrv kernel module is not loaded.\n",
      " WARNING: Please update/recompile VirtualBox kernel drivers.\n"}},
    {"driver_missing", false, "Please update/recompile VirtualBox kernel drivers.",
     {" WARNING: The character device /dev/vboxdrv does not exist.\n",
      " WARNING: Please update/recompile VirtualBox kernel drivers.\n"}},
    // A device that is no driver: nothing says so before a start.
    {"driver_broken", true, "", {}},
};

INSTANTIATE_TEST_SUITE_P(Faults, VboxSystemReady, ::testing::ValuesIn(ready_cases));

struct ExtpackSimCase {
    friend void PrintTo(const ExtpackSimCase& c, std::ostream* os) {
        for (const char* f : c.faults) *os << f << ";";
    }
    // An empty list leaves the simulator as it is by default, version 7.0.20 with an extension
    // pack installed.
    std::vector<const char*> faults;
    bool installed;
};

class VboxExtpack : public VboxSim, public ::testing::WithParamInterface<ExtpackSimCase> {};

TEST_P(VboxExtpack, Detected) {
    for (const char* f : GetParam().faults) add_fault(f);
    initialize();
    EXPECT_EQ(vm.is_extpack_installed(), GetParam().installed) << vm.virtualbox_version.text;
    // The packs are listed for each version, even for 7.2.6, where the answer turns out true
    // without one.
    EXPECT_EQ(replay_lines().back(), "VBoxManage -q list extpacks");
}

// Without a pack 7.2.4 gives false and 7.2.6 gives true, so the version alone can settle the
// answer. A listing that fails counts as no pack.
const ExtpackSimCase extpack_sim_cases[] = {
    {{}, true},
    {{"extpack none"}, false},
    {{"version 7.1.4r165100"}, true},
    {{"version 7.2.6r171000"}, true},
    {{"version 7.2.6r171000", "extpack none"}, true},
    {{"version 7.2.4r170995", "extpack none"}, false},
    {{"fail 1 0x80004005 list extpacks"}, false},
};

INSTANTIATE_TEST_SUITE_P(Versions, VboxExtpack, ::testing::ValuesIn(extpack_sim_cases));

TEST_F(VboxSim, CreateIssuesEveryStepInOrder) {
    initialize();
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy_3.img";
    vm.enable_network = true;
    vm.pf_guest_port = 80;
    vm.pf_host_port = 34567;
    vm.enable_remotedesktop = true;
    vm.enable_shared_directory = true;
    mkdir((slot + "/shared").c_str(), 0755);
    // The mark is taken after initialize(), so its version query stays out of the comparison.
    size_t before = replay_lines().size();

    testing::internal::CaptureStderr();
    int rc = vm.create_vm();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, 0) << err;

    const std::string q = "VBoxManage -q ";
    const std::string t = "\"" + name + "\"";
    // The order carries rules. The VM is created first, and controllers exist before anything is
    // attached to them. The network cable starts disconnected and is connected only after the
    // bandwidth group has been added. The port rule and remote desktop follow, and the shared
    // folder comes last.
    const std::vector<std::string> want = {
        q + "createvm --name " + t + " --basefolder \"" + slot + "\" --ostype \"Linux26\" --register",
        q + "modifyvm " + t + " --description \"wu_1_0\" ",
        q + "modifyvm " + t + " --cpus 2 ",
        q + "modifyvm " + t + " --memory 512 ",
        q + "modifyvm " + t + " --acpi on --ioapic on ",
        q + "modifyvm " + t + " --boot1 disk --boot2 none --boot3 none --boot4 none ",
        q + "modifyvm " + t + " --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
        q + "modifyvm " + t + " --usb off ",
        q + "modifyvm " + t + " --uart1 off --uart2 off ",
        q + "modifyvm " + t + " --lpt1 off --lpt2 off ",
        q + "modifyvm " + t + " --audio none ",
        q + "modifyvm " + t + " --clipboard disabled ",
        q + "modifyvm " + t + " --draganddrop disabled ",
        q + "storagectl " + t +
            " --name \"Hard Disk Controller\" --add \"ide\" --controller \"PIIX4\" --hostiocache off ",
        q + "storagectl " + t + " --name \"Floppy Controller\" --add floppy ",
        q + "storageattach " + t +
            " --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd --setuuid \"\" "
            "--medium \"" + slot + "/vm_image.vdi\" ",
        q + "bandwidthctl " + t + " add \"" + name + "_net\" --type network --limit 1024G ",
        q + "storageattach " + t + " --storagectl \"Floppy Controller\" --port 0 --device 0 "
            "--medium \"" + slot + "/vm_floppy_3.img\" ",
        q + "modifyvm " + t + " --cableconnected1 on ",
        q + "modifyvm " + t + " --natpf1 \"larkspindle,tcp,127.0.0.1,34567,,80\" ",
        q + "list extpacks",
        q + "modifyvm " + t +
            " --vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeaddress 127.0.0.1 "
            "--vrdeport " + std::to_string(vm.remote_desktop_port) + " ",
        q + "sharedfolder add " + t + " --name \"shared\" --hostpath \"" + slot + "/shared\"",
    };
    EXPECT_THAT(replay_from(before), ElementsAreArray(want));

    // The simulator saw the same arguments, each one whole, and accepted them.
    std::vector<std::string> inv = invocations();
    ASSERT_GE(inv.size(), want.size());
    // The simulator's log also holds what ran before, so the position is counted from its end: the
    // last want.size() entries belong to this creation, and the first of them is createvm.
    EXPECT_EQ(inv[inv.size() - want.size()],
              "-q createvm --name " + name + " --basefolder " + slot + " --ostype Linux26 --register");
    EXPECT_THAT(inv, Contains("-q storageattach " + name +
                              " --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
                              "--setuuid \"\" --medium " + slot + "/vm_image.vdi"));
    // Each record starts with the status the simulator returned, so "0 " shows that it accepted
    // the command.
    for (const std::string& l : invocation_records()) EXPECT_EQ(l.substr(0, 2), "0 ") << l;

    EXPECT_EQ(vm.vm_target, name);
    EXPECT_FALSE(vm.network_suspended);
    EXPECT_GT(vm.remote_desktop_port, 0);
    EXPECT_EQ(vm.pf_host_port, 34567);
    ASSERT_NE(vm.floppy_channel, nullptr);
    struct stat st;
    ASSERT_EQ(stat((slot + "/vm_floppy_3.img").c_str(), &st), 0);
    // The size is that of two message areas of 14335 bytes plus two flag bytes: 2 * 14335 + 2 =
    // 28672. FloppyChannelCarriesTheMessage goes through the layout.
    EXPECT_EQ(st.st_size, 28672);
    EXPECT_EQ(vm.is_registered(), 0);
    // These checks ask the simulator for the state it holds. They would catch a command that looks
    // right but had no effect.
    std::string info = sim("showvminfo " + name + " --machinereadable");
    EXPECT_THAT(info, HasSubstr("cableconnected1=\"on\""));
    EXPECT_THAT(info, HasSubstr("larkspindle,tcp,127.0.0.1,34567,,80"));
    EXPECT_THAT(info, HasSubstr("vrde=\"on\""));
    EXPECT_THAT(info, HasSubstr("SharedFolderNameMachineMapping1=\"shared\""));
    EXPECT_THAT(err, HasSubstr(" Create VM. (" + name + ", slot#3) \n"));
}

TEST_F(VboxSim, HostileDescriptionReachesTheToolAsOneArgument) {
    initialize();
    vm.vm_description = "\"; touch X; \"$(touch Y)";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), 0);
    testing::internal::GetCapturedStderr();
    // The two logs quote differently. The simulator escapes the inner quotes but leaves the dollar
    // sign alone; the replay line escapes both, as it has to be a correct shell line.
    EXPECT_THAT(invocations(),
                Contains("-q modifyvm " + name + " --description \"\\\"; touch X; \\\"$(touch Y)\""));
    EXPECT_THAT(replay_lines(), Contains("VBoxManage -q modifyvm \"" + name +
                                         "\" --description \"\\\"; touch X; \\\"\\$(touch Y)\" "));
    // A stray touch would create its file in whatever directory the command ran in, so three
    // candidates are searched.
    for (const std::string& dir : {slot, root, home}) {
        EXPECT_FALSE(exists(dir + "/X")) << dir;
        EXPECT_FALSE(exists(dir + "/Y")) << dir;
    }
}

TEST_F(VboxSim, SixtyFourBitGuestWithoutAccelerationStopsAfterTheDevices) {
    initialize();
    // The list has neither vmx nor svm, and it names a hypervisor. Each of the two facts gets its
    // own message in the log.
    snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "fpu sse2 hypervisor");
    vm.os_name = "Ubuntu_64";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), ERR_INVALID_PARAM);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Hardware acceleration CPU extensions not detected."));
    EXPECT_THAT(err, HasSubstr(" Running under Hypervisor."));
    EXPECT_THAT(err, HasSubstr(" ERROR: Invalid configuration.  VM type requires acceleration"));
    std::vector<std::string> r = replay_lines();
    // The acceleration decision falls after the device settings and before the storage
    // controllers, so this is the last command sent.
    EXPECT_EQ(r.back(), "VBoxManage -q modifyvm \"" + name + "\" --draganddrop disabled ");
    for (const std::string& l : r) EXPECT_THAT(l, Not(HasSubstr("hwvirtex")));
    EXPECT_EQ(vm.is_registered(), 0);  // nothing rolled back
}

TEST_F(VboxSim, ThirtyTwoBitGuestRunsWithoutAcceleration) {
    initialize();
    // A client of 7.2.16 itself with one processor takes the legacy path.
    aid.major_version = 7;
    aid.minor_version = 2;
    aid.release = 16;
    vm.vm_cpu_count = "1";
    vm.vm_disk_controller_type = "SATA";
    vm.vm_disk_controller_model = "IntelAHCI";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Legacy fallback configuration detected."));
    EXPECT_THAT(err, HasSubstr(" NOTE: Upgrading to KORVA 7.2.16 or better"));
    const std::string t = "\"" + name + "\"";
    // The same lack that ends the creation of a 64-bit guest only adds this option for a 32-bit
    // one.
    EXPECT_THAT(replay_lines(), Contains("VBoxManage -q modifyvm " + t + " --hwvirtex off "));
    // The controller type is passed on in the caller's spelling. SATA also brings --portcount 1,
    // which the IDE line in CreateIssuesEveryStepInOrder does not have.
    EXPECT_THAT(replay_lines(),
                Contains("VBoxManage -q storagectl " + t +
                         " --name \"Hard Disk Controller\" --add \"SATA\" --controller \"IntelAHCI\" "
                         "--hostiocache off --portcount 1 "));
}

// 5.2 is the oldest version supported, and every one has bandwidth groups:
// whatever the version text says (an older one, or none that reads), the
// network is throttled through the VM's group, never with --nicspeed1.
TEST_F(VboxSim, EveryVersionThrottlesThroughTheBandwidthGroup) {
    add_fault("version 4.2.0r80737");
    initialize();
    vm.enable_network = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), 0);
    // Zero asks for the default limit, which is sent as 1024G and not as a limit of nothing.
    EXPECT_EQ(vm.set_network_usage(0), 0);
    testing::internal::GetCapturedStderr();
    const std::string t = "\"" + name + "\"";
    EXPECT_THAT(replay_lines(), Contains("VBoxManage -q bandwidthctl " + t + " add \"" + name +
                                         "_net\" --type network --limit 1024G "));
    for (const std::string& l : replay_lines()) EXPECT_THAT(l, Not(HasSubstr("--nicspeed1")));
    EXPECT_EQ(replay_lines().back(), "VBoxManage -q bandwidthctl " + t + " set \"" + name + "_net\" --limit 1024G ");
}

TEST_F(VboxSim, LifecycleFromCreationToCleanup) {
    initialize();
    vm.enable_network = true;
    // The traffic steps give bytes received, then bytes sent. Their sums are what the counters
    // must reach: 1000 + 24 = 1024 and 234 + 0 = 234.
    write_file(slot + "/vm_image.vdi",
               "log hello from the guest\ntraffic 1000 234\ntraffic 24 0\nsleep 600\n");
    testing::internal::CaptureStderr();
    // The streamed text is evaluated only when the assertion fails. On success the capture stays
    // open and is read once, near the end of the test.
    ASSERT_EQ(vm.run(false), 0) << testing::internal::GetCapturedStderr();
    EXPECT_GT(vm.vm_pid, 0);
    EXPECT_TRUE(process_exists(vm.vm_pid));
    EXPECT_THAT(replay_lines(),
                Contains("VBoxManage -q startvm \"" + name + "\" --type headless"));

    vm.poll(true);
    EXPECT_TRUE(vm.online);
    EXPECT_FALSE(vm.crashed);
    EXPECT_TRUE(exists(slot + "/VBox.log"));

    // Network counters (wait for the guest's traffic steps).
    double rx = -1, tx = -1;
    // The guest works through its steps in its own time, so the counter is polled up to 100 times,
    // 0.05 seconds apart. Waiting for 1024 is enough for the sent bytes too, as their 234 came
    // with the earlier step.
    for (int i = 0; i < 100 && rx != 1024; i++) {
        ASSERT_EQ(vm.get_vm_network_bytes_received(rx), 0);
        if (rx != 1024) korva_real_sleep(0.05);
    }
    EXPECT_EQ(rx, 1024);
    ASSERT_EQ(vm.get_vm_network_bytes_sent(tx), 0);
    EXPECT_EQ(tx, 234);
    EXPECT_THAT(replay_lines(), Contains("VBoxManage -q debugvm \"" + name +
                                         "\" statistics --pattern \"/Devices/*/ReceiveBytes\" "));
    EXPECT_THAT(replay_lines(), Contains("VBoxManage -q debugvm \"" + name +
                                         "\" statistics --pattern \"/Devices/*/TransmitBytes\" "));

    // Throttles and the cable while running.
    EXPECT_EQ(vm.set_cpu_usage(50), 0);
    EXPECT_EQ(vm.set_network_usage(512), 0);
    EXPECT_EQ(vm.set_network_access(false), 0);
    EXPECT_TRUE(vm.network_suspended);
    std::vector<std::string> inv = invocations();
    // Each of the three calls issues one command, so the last three entries are theirs. The rate
    // of 512 reaches the tool as 512K and the processor share as the plain number 50.
    std::vector<std::string> last(inv.end() - 3, inv.end());
    EXPECT_THAT(last, ElementsAreArray({"-q controlvm " + name + " cpuexecutioncap 50",
                                        "-q bandwidthctl " + name + " set " + name +
                                            "_net --limit 512K",
                                        "-q controlvm " + name + " setlinkstate1 off"}));
    EXPECT_THAT(sim("showvminfo " + name + " --machinereadable"),
                HasSubstr("cableconnected1=\"off\""));
    EXPECT_EQ(vm.set_network_access(true), 0);
    EXPECT_FALSE(vm.network_suspended);

    // Two checkpoints: the older snapshot goes.
    EXPECT_EQ(vm.create_snapshot(59.99), 0);
    EXPECT_FALSE(vm.suspended);
    EXPECT_THAT(replay_lines(), Contains("VBoxManage -q snapshot \"" + name + "\" take korva_59"));
    EXPECT_EQ(vm.create_snapshot(3600.9), 0);
    std::string list = sim("snapshot " + name + " list");
    EXPECT_THAT(list, HasSubstr("korva_3600"));
    // The blank after the name keeps the search from matching a longer name that starts with the
    // same digits.
    EXPECT_THAT(list, Not(HasSubstr("korva_59 ")));
    EXPECT_THAT(replay_lines(), Contains(HasSubstr("VBoxManage -q snapshot \"" + name + "\" delete \"")));

    EXPECT_EQ(vm.pause(), 0);
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(vm.resume(), 0);
    EXPECT_FALSE(vm.suspended);

    // The VM is powered off before the restore, so the snapshot is not put back under a running
    // guest.
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_FALSE(vm.online);
    EXPECT_EQ(vm.restore_snapshot(), 0);
    EXPECT_EQ(replay_lines().back(), "VBoxManage -q snapshot \"" + name + "\" restorecurrent ");

    // Cleanup has to remove the registration, the disk image, the VM's folder and the processes
    // that ran for it. Each of these is checked separately below.
    vm.cleanup();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Successfully started VM. (PID = '"));
    EXPECT_THAT(err, HasSubstr(" Checkpoint completed.\n"));
    EXPECT_THAT(err, HasSubstr(" Restore completed.\n"));
    EXPECT_THAT(err, HasSubstr(" Guest Log: hello from the guest\n"));
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_FALSE(exists(slot + "/vm_image.vdi"));
    EXPECT_FALSE(exists(slot + "/" + name));
    EXPECT_THAT(replay_lines(), Contains("VBoxManage -q closemedium disk \"" + slot +
                                         "/vm_image.vdi\" --delete "));
    EXPECT_TRUE(processes_with_our_home().empty());
}

// From 7.0 the tool may answer in another language whatever the locale we
// give it: every decision of the controller holds with German answers.
TEST_F(VboxSim, LifecycleWithTheToolAnsweringInGerman) {
    // The wrapper sets LC_ALL after the runner has prepared the environment, so the runner's
    // choice is overridden. exec hands over to the simulator without leaving a shell in between.
    use_script("LC_ALL=de_DE.UTF-8 exec '" + simdir + "/VBoxManage' \"$@\"\n");
    std::string german;
    // The probe shows that the wrapper works. If the answers were still in English, the rest of
    // the test would pass without proving anything.
    VBOX_COMMAND probe = VBOX_COMMAND("host info").quiet().no_retry();
    probe.words("list hostinfo");
    ASSERT_EQ(vbm_run(probe, german), 0);
    ASSERT_THAT(german, HasSubstr("Prozessoranzahl:"));
    initialize();
    std::string message;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vm.is_system_ready(message)) << message;
    ASSERT_EQ(vm.run(false), 0) << testing::internal::GetCapturedStderr();
    vm.poll(true);
    EXPECT_TRUE(vm.online);
    EXPECT_EQ(vm.create_snapshot(60), 0);
    EXPECT_EQ(vm.create_snapshot(120), 0);
    // Finding and deleting the older snapshot depends on reading the listing, so its absence shows
    // that the German listing was understood.
    EXPECT_THAT(sim("snapshot " + name + " list"), Not(HasSubstr("korva_60 ")));
    EXPECT_EQ(vm.pause(), 0);
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(vm.resume(), 0);
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_FALSE(vm.online);
    // Refused in German: not running, so no pause is taken as done.
    EXPECT_EQ(vm.pause(), ERR_TOOL_FAILED);
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(vm.restore_snapshot(), 0);
    vm.cleanup();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Checkpoint completed.\n"));
    EXPECT_THAT(err, HasSubstr(" Restore completed.\n"));
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_FALSE(exists(slot + "/" + name));
    EXPECT_TRUE(processes_with_our_home().empty());
}

TEST_F(VboxSim, RegistrationCheckTimeoutGivesUpAndLeavesNothingRunning) {
    initialize();
    // Only the first showvminfo hangs. That is the registration check at the start of run().
    add_fault("hang 1 100 showvminfo");
    korva_set_time_scale(100);  // the 45 s limit passes in under half a second
    testing::internal::CaptureStderr();
    // With the registration unknown, run() neither creates nor starts a VM. The timed-out query is
    // the last command in the replay file, and the result tells the caller that a cleanup is
    // needed.
    EXPECT_EQ(vm.run(false), ERR_VM_CLEANUP_NEEDED);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(replay_lines().back(),
              "VBoxManage -q showvminfo \"" + name + "\" --machinereadable ");
    EXPECT_TRUE(processes_with_our_home().empty());
}

TEST_F(VboxSim, ForgottenVmIsRegisteredAgain) {
    initialize();
    // With register_only the VM is set up but not started, and run() ends with ERR_FOPEN. The
    // tests that use the switch expect this result, so it is no failure here.
    vm.register_only = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.run(false), ERR_FOPEN);  // created, not started
    // The VM is unregistered without --delete, so its .vbox file stays on disk. The next
    // controller finds that file.
    sim("unregistervm " + name);
    ASSERT_TRUE(vm.is_vm_machine_configuration_available());
    size_t before = replay_lines().size();
    // A second controller stands for a new start of the program. It knows only the name and the
    // image, so what else it needs must come from the configuration on disk.
    VBOX_VM again;
    again.vm_name = name;
    again.image_filename = "vm_image.vdi";
    again.register_only = true;
    EXPECT_EQ(again.run(false), ERR_FOPEN);
    std::string err = testing::internal::GetCapturedStderr();
    // There is no createvm among the commands: the existing file is registered, and a second query
    // confirms the VM.
    EXPECT_THAT(replay_from(before),
                ElementsAreArray({"VBoxManage -q showvminfo \"" + name + "\" --machinereadable ",
                                  "VBoxManage -q registervm \"" + slot + "/" + name + "/" + name +
                                      ".vbox\" ",
                                  // the VM taken up has its disk: used as it is
                                  "VBoxManage -q showvminfo \"" + name + "\" --machinereadable "}));
    EXPECT_THAT(err, HasSubstr(" Register VM. (" + name + ", slot#3) \n"));
    EXPECT_EQ(again.vm_target, name);
    EXPECT_EQ(again.is_registered(), 0);
}

TEST_F(VboxSim, StaleDiskIsReleasedFromItsHolderAndKept) {
    initialize();
    // The fault prepares a VM that already holds this image. It takes effect at the simulator's
    // next run, which is_hdd_registered() brings about.
    add_fault("stale_medium " + slot + "/vm_image.vdi");
    vm.register_only = true;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vm.is_hdd_registered());
    std::string hd = sim("showhdinfo " + slot + "/vm_image.vdi");
    // The holder is known by its UUID alone. The expected commands below are therefore built from
    // this value and not from the test's own VM name.
    std::string holder = vbox_parse_uuid_after(hd);
    ASSERT_FALSE(holder.empty()) << hd;
    size_t before = replay_lines().size();
    EXPECT_EQ(vm.run(false), ERR_FOPEN);
    testing::internal::GetCapturedStderr();
    const std::string u = "\"" + holder + "\"";
    std::vector<std::string> r = replay_from(before);
    // The size is asserted first because the range taken next reaches ten elements in.
    ASSERT_GE(r.size(), 10u);
    // The order protects the image. The disk controller is removed before unregistervm --delete,
    // which would otherwise delete the attached disk as well, and closemedium goes without
    // --delete. Only then is the new VM created. Later commands are not compared here.
    EXPECT_THAT(std::vector<std::string>(r.begin(), r.begin() + 10),
                ElementsAreArray({
                    "VBoxManage -q showvminfo \"" + name + "\" --machinereadable ",
                    std::string("VBoxManage -q list vms"),
                    "VBoxManage -q showhdinfo \"" + slot + "/vm_image.vdi\" ",
                    "VBoxManage -q showhdinfo \"" + slot + "/vm_image.vdi\" ",
                    "VBoxManage -q snapshot " + u + " list ",
                    "VBoxManage -q bandwidthctl " + u + " remove \"" + holder + "_net\" ",
                    "VBoxManage -q storagectl " + u + " --name \"Hard Disk Controller\" --remove ",
                    "VBoxManage -q unregistervm " + u + " --delete ",
                    "VBoxManage -q closemedium disk \"" + slot + "/vm_image.vdi\" ",
                    "VBoxManage -q createvm --name \"" + name + "\" --basefolder \"" + slot +
                        "\" --ostype \"Linux26\" --register",
                }));
    EXPECT_TRUE(exists(slot + "/vm_image.vdi"));
    EXPECT_EQ(vm.vm_target, name);
    EXPECT_EQ(vm.is_registered(), 0);
}

// The slot's next task: a fresh copy of the image over the one an earlier
// task's VM still holds. As on 7.2.22, the registration no longer matches
// the file: showhdinfo says so with exit 0, and the entry is released and
// closed by its UUID before the new image is attached.
TEST_F(VboxSim, AFreshImageOverAStaleRegistrationIsAttachedOnceTheEntryIsClosed) {
    initialize();
    add_fault("stale_medium " + slot + "/vm_image.vdi");
    sim("list vms");  // applies the one-shot set-up
    std::string before_copy = sim("showhdinfo " + slot + "/vm_image.vdi");
    // The entry's UUID is kept from before the copy; the test needs it to recognise the refusal
    // and the closing command.
    VBOX_MEDIUM_INFO old_entry;
    vbox_parse_medium_info(before_copy, old_entry);
    ASSERT_EQ(old_entry.state, "created") << before_copy;
    // A new file in its place, as the client copies the task's image.
    std::string image = read_file(slot + "/vm_image.vdi");
    // The old file is removed before the new one is written, so the image is a new file at the
    // same path and not the old one rewritten.
    unlink((slot + "/vm_image.vdi").c_str());
    write_file(slot + "/vm_image.vdi", image);
    // The service ended meanwhile: it reads its registry anew.
    add_fault("service_restarted");
    std::string hd = sim("showhdinfo " + slot + "/vm_image.vdi");
    EXPECT_THAT(hd, HasSubstr("State:          inaccessible\n"));
    EXPECT_THAT(hd, HasSubstr("does not match the value {" + old_entry.uuid + "} stored in the media registry"));

    vm.register_only = true;
    testing::internal::CaptureStderr();
    // An inaccessible entry still counts as registered; that is what makes run() release it.
    EXPECT_TRUE(vm.is_hdd_registered());
    size_t before = replay_lines().size();
    EXPECT_EQ(vm.run(false), ERR_FOPEN);
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<std::string> r = replay_from(before);
    // The entry is closed by its UUID, not by the path, since the path now leads to a file that no
    // longer matches it.
    EXPECT_THAT(r, Contains("VBoxManage -q closemedium disk " + old_entry.uuid + " ")) << log;
    EXPECT_THAT(log, Not(HasSubstr("Another VirtualBox management application"))) << log;
    VBOX_MEDIUM_INFO now;
    vbox_parse_medium_info(sim("showhdinfo " + slot + "/vm_image.vdi"), now);
    EXPECT_EQ(now.state, "created");
    ASSERT_EQ(now.users.size(), 1u);
    // The one user left must be this VM. Only the start of the text is compared, because the name
    // may be followed by more.
    EXPECT_EQ(now.users[0].compare(0, name.size(), name), 0) << now.users[0];
}

// The same refusal when only the attach meets the stale entry: judged by
// its message, mended, and attached; never retried as a lock.
TEST_F(VboxSim, AStaleEntryMetAtTheAttachIsMendedNotRetriedAsALock) {
    initialize();
    add_fault("stale_medium " + slot + "/vm_image.vdi");
    sim("list vms");
    std::string image = read_file(slot + "/vm_image.vdi");
    unlink((slot + "/vm_image.vdi").c_str());
    write_file(slot + "/vm_image.vdi", image);
    // The service ended meanwhile: it reads its registry anew.
    add_fault("service_restarted");
    testing::internal::CaptureStderr();
    // Straight to creation, as when the look before found nothing.
    EXPECT_EQ(vm.create_vm(), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("has a registration that does not match it; it is closed and the image attached again."));
    // The note about another management application belongs to a locked session. Its absence shows
    // that the refusal was not handled as one.
    EXPECT_THAT(log, Not(HasSubstr("Another VirtualBox management application")));
    VBOX_MEDIUM_INFO now;
    vbox_parse_medium_info(sim("showhdinfo " + slot + "/vm_image.vdi"), now);
    EXPECT_EQ(now.state, "created");
}

TEST_F(VboxSim, MismatchedDiskIsNotReleased) {
    initialize();
    add_fault("uuid_mismatch " + slot + "/vm_image.vdi");
    testing::internal::CaptureStderr();
    // The answer is false, so for the caller there is no registration to release. Compare
    // StaleDiskIsReleasedFromItsHolderAndKept, where it is true.
    EXPECT_FALSE(vm.is_hdd_registered());
    testing::internal::GetCapturedStderr();
}

TEST_F(VboxSim, VmFoundRunningIsPoweredOffAndStartedAgain) {
    initialize();
    // The fault takes the VM's name, its folder and its image, so the simulator already runs a VM
    // under the name this controller is about to use.
    add_fault("running_vm " + name + " " + slot + " " + slot + "/vm_image.vdi");
    sim("list vms");  // applies the one-shot set-up
    testing::internal::CaptureStderr();
    // The VM found running is not taken over: run() powers it off and then starts it again, which
    // gives the controller a process of its own to watch.
    EXPECT_EQ(vm.run(false), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Powering off VM.\n"));
    EXPECT_THAT(err, HasSubstr(" Successfully powered off VM.\n"));
    EXPECT_THAT(replay_lines(), Contains("VBoxManage -q controlvm \"" + name + "\" poweroff"));
    EXPECT_GT(vm.vm_pid, 0);
    // The guest is ended here so that it does not go on running after the test.
    EXPECT_EQ(vm.poweroff(), 0);
}

TEST_F(VboxSim, FailedStartReadsTheFailureFromTheLog) {
    initialize();
    add_fault("start_failure VERR_VMX_MSR_ALL_VMX_DISABLED");
    testing::internal::CaptureStderr();
    int rc = vm.run(false);
    std::string err = testing::internal::GetCapturedStderr();
    // The start itself gives only this general code. The actual reason stands in the VM's log,
    // which is_logged_failure_vm_extensions_disabled() goes by below.
    EXPECT_EQ(rc, (int)0x80004005);
    EXPECT_THAT(err, HasSubstr(" VM failed to start.\n"));
    vm.poll(false);
    EXPECT_TRUE(vm.is_logged_failure_vm_extensions_disabled());
    EXPECT_FALSE(vm.online);
}

}  // namespace

namespace {

// The acceleration decision and the controller options, one creation each.
struct CreateCase {
    friend void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    const char* features;
    // These two go with a major version of 7, which the test sets, so 2 and 16 mean client 7.2.16.
    int client_minor, client_release;
    bool extensions_disabled;
    const char* cpus;
    const char* os;
    int rc;
    // This tells whether --hwvirtex off was sent. It is false for the refused 64-bit guests too,
    // because their creation ends before the option.
    bool hwvirtex_off;
};

// Either vmx or svm is enough, but a hypervisor flag cancels it. An earlier failure counts only
// from client 7.2.17 on, and the single-processor rule only at 7.2.16. Without acceleration a
// 32-bit guest gets the option and a 64-bit guest is refused.
const CreateCase create_cases[] = {
    {"acceleration available", "fpu vmx sse2", 2, 17, false, "1", "Linux26", 0, false},
    {"vmx under a hypervisor", "fpu vmx hypervisor", 2, 17, false, "2", "Linux26", 0, true},
    {"svm only", "fpu svm", 2, 17, false, "2", "Linux26", 0, false},
    {"no extensions, 32-bit", "fpu sse2", 2, 17, false, "2", "Linux26", 0, true},
    {"no extensions, 64-bit", "fpu sse2", 2, 17, false, "2", "Ubuntu_64", ERR_INVALID_PARAM, false},
    {"failed before, new client", "fpu vmx", 2, 17, true, "4", "Linux26", 0, true},
    {"failed before, old client ignores it", "fpu vmx", 2, 16, true, "4", "Linux26", 0, false},
    {"legacy single cpu at 7.2.16", "fpu vmx", 2, 16, false, "1", "Linux26", 0, true},
    {"legacy single cpu, 64-bit", "fpu vmx", 2, 16, false, "1", "Ubuntu_64", ERR_INVALID_PARAM,
     false},
    {"7.2.17 ignores the cpu count", "fpu vmx", 2, 17, false, "1", "Ubuntu_64", 0, false},
};

class VboxCreateAcceleration : public VboxSim, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(VboxCreateAcceleration, Decision) {
    const CreateCase& c = GetParam();
    initialize();
    // The features are passed through "%s" so that they are never read as a format, and the size
    // keeps the copy within the fixed array.
    snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s", c.features);
    aid.major_version = 7;
    aid.minor_version = c.client_minor;
    aid.release = c.client_release;
    aid.vm_extensions_disabled = c.extensions_disabled;
    vm.vm_cpu_count = c.cpus;
    vm.os_name = c.os;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), c.rc) << c.name;
    testing::internal::GetCapturedStderr();
    bool off = false;
    for (const std::string& l : replay_lines()) off = off || l.find("--hwvirtex off ") != std::string::npos;
    EXPECT_EQ(off, c.hwvirtex_off) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Hosts, VboxCreateAcceleration, ::testing::ValuesIn(create_cases));

struct ControllerCase {
    const char* type;
    bool port_count;
    friend void PrintTo(const ControllerCase& c, std::ostream* os) { *os << c.type; }
};

class VboxCreateController : public VboxSim, public ::testing::WithParamInterface<ControllerCase> {};

TEST_P(VboxCreateController, PortCountOnlyForExactSpellings) {
    initialize();
    vm.vm_disk_controller_type = GetParam().type;
    vm.vm_disk_controller_model = "IntelAHCI";
    testing::internal::CaptureStderr();
    // The result is left unchecked: the test is about the storagectl line alone, and the assertion
    // on that line fails if creation never got so far.
    vm.create_vm();
    testing::internal::GetCapturedStderr();
    std::string line;
    for (const std::string& l : replay_lines())
        if (l.find("\"Hard Disk Controller\" --add") != std::string::npos) line = l;
    ASSERT_FALSE(line.empty());
    // Only "sata" and "SATA" bring the port count. "Sata" does not, so the comparison is neither
    // free of case nor a plain lower-case one.
    EXPECT_EQ(line.find(" --portcount 1 ") != std::string::npos, GetParam().port_count)
        << GetParam().type;
}

INSTANTIATE_TEST_SUITE_P(Types, VboxCreateController,
                         ::testing::Values(ControllerCase{"sata", true}, ControllerCase{"SATA", true},
                                           ControllerCase{"Sata", false},
                                           ControllerCase{"ide", false}));

TEST_F(VboxSim, OptionalPartsFollowTheirSwitches) {
    initialize();
    add_fault("extpack none");
    vm.enable_network = false;
    // Port forwarding needs the network as well, so a guest port by itself sends no rule and
    // leaves the host port at 0.
    vm.pf_guest_port = 80;  // no network: no rule
    vm.pf_host_port = 0;
    vm.enable_remotedesktop = true;
    // The port is set beforehand to show that it is neither replaced nor used when remote desktop
    // stays off.
    vm.remote_desktop_port = 4711;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Required extension pack not installed, remote desktop not enabled.\n"));
    EXPECT_EQ(vm.remote_desktop_port, 4711);
    EXPECT_EQ(vm.pf_host_port, 0);
    EXPECT_TRUE(vm.network_suspended == false);
    for (const std::string& l : replay_lines()) {
        EXPECT_THAT(l, Not(HasSubstr("--natpf1")));
        EXPECT_THAT(l, Not(HasSubstr("--cableconnected1 on")));
        EXPECT_THAT(l, Not(HasSubstr("--vrde")));
    }
    EXPECT_THAT(sim("showvminfo " + name + " --machinereadable"), HasSubstr("cableconnected1=\"off\""));
}

TEST_F(VboxSim, NetworkWithoutGuestPortOpensNoRule) {
    initialize();
    vm.enable_network = true;
    vm.pf_guest_port = 0;
    // The given host port must come through unchanged although no rule uses it.
    vm.pf_host_port = 8080;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm.pf_host_port, 8080);
    for (const std::string& l : replay_lines()) EXPECT_THAT(l, Not(HasSubstr("--natpf1")));
    // Connecting the cable is the last step here: the network works, and no forwarding rule
    // follows.
    EXPECT_EQ(replay_lines().back(), "VBoxManage -q modifyvm \"" + name + "\" --cableconnected1 on ");
}

TEST_F(VboxSim, GuestPortWithoutHostPortChoosesOne) {
    initialize();
    vm.enable_network = true;
    vm.pf_guest_port = 22;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.create_vm(), 0);
    testing::internal::GetCapturedStderr();
    ASSERT_GT(vm.pf_host_port, 0);
    EXPECT_EQ(replay_lines().back(), "VBoxManage -q modifyvm \"" + name + "\" --natpf1 \"larkspindle,tcp,127.0.0.1," +
                                         std::to_string(vm.pf_host_port) + ",,22\" ");
}

TEST_F(VboxSim, SharedFolderFailureIsTheResult) {
    initialize();
    vm.enable_shared_directory = true;
    mkdir((slot + "/shared").c_str(), 0755);
    // Six failures cover the first attempt and its five retries, so the command never succeeds.
    // With fewer, a retry would get through and creation would end with 0.
    add_fault("fail 6 0x80bb000c sharedfolder add");
    VBOX_FAKE_CLOCK::install();
    testing::internal::CaptureStderr();
    // The shared folder is the last step of the creation, and its failure becomes the result of
    // the whole call.
    EXPECT_EQ(vm.create_vm(), (int)0x80BB000C);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Error in enable shared dir for VM: "));
}

TEST_F(VboxSim, FloppyChannelCarriesTheMessage) {
    initialize();
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy_3.img";
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.create_vm(), 0);
    testing::internal::GetCapturedStderr();
    std::string msg = "hello guest";
    EXPECT_EQ(vm.write_floppy(msg), 0);
    std::string img = read_file(slot + "/vm_floppy_3.img");
    ASSERT_EQ(img.size(), 28672u);
    // The host's message starts at offset 0 and is closed by a zero byte, which marks its end for
    // the reader.
    EXPECT_EQ(img.substr(0, msg.size() + 1), msg + std::string(1, '\0'));
    // The two flags follow the message areas. Offset 28670 says that the host has written, and
    // 28671, set below, says the same for the guest.
    EXPECT_EQ(img[28670], 1);
    // The guest answers in its own area.
    img.replace(14335, 5, "reply");
    img[28671] = 1;
    write_file(slot + "/vm_floppy_3.img", img);
    std::string got;
    EXPECT_EQ(vm.read_floppy(got), 0);
    EXPECT_EQ(got, "reply");
}

TEST_F(VboxSim, UnattachedStaleImageIsOnlyClosed) {
    initialize();
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy_3.img";
    size_t before = replay_lines().size();
    // No VM holds the image, so there is nothing to unregister. The media are closed without
    // --delete, which is why the image is still there afterwards.
    EXPECT_EQ(vm.deregister_stale_vm(), 0);
    EXPECT_THAT(replay_from(before),
                ElementsAreArray({"VBoxManage -q showhdinfo \"" + slot + "/vm_image.vdi\" ",
                                  "VBoxManage -q closemedium disk \"" + slot + "/vm_image.vdi\" ",
                                  "VBoxManage -q closemedium floppy \"" + slot + "/vm_floppy_3.img\" "}));
    EXPECT_TRUE(exists(slot + "/vm_image.vdi"));
}

TEST_F(VboxSim, CleanupOfAStoppedVmStillRemovesAndWaits) {
    initialize();
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.create_vm(), 0);
    // The fake clock goes in after the creation, so the list of pauses holds those of the cleanup
    // alone: one wait of five seconds, even though the VM never ran.
    VBOX_FAKE_CLOCK::install();
    vm.cleanup();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(VBOX_FAKE_CLOCK::sleeps, std::vector<double>({5}));
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_FALSE(exists(slot + "/vm_image.vdi"));
    EXPECT_THAT(err, HasSubstr(" Deregistering VM.\n"));
    EXPECT_THAT(err, HasSubstr(" Removing VM from VirtualBox.\n"));
}

TEST_F(VboxSim, TearDownWithFloppyRemovesEverythingInOrder) {
    initialize();
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy_3.img";
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.create_vm(), 0);
    size_t before = replay_lines().size();
    // The argument true asks for the images to be deleted as well, seen in --delete on both
    // closemedium lines. In UnattachedStaleImageIsOnlyClosed they are closed without it.
    EXPECT_EQ(vm.deregister_vm(true), 0);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string q = "VBoxManage -q ";
    const std::string t = "\"" + name + "\"";
    // Both controllers are removed before the VM is unregistered, which detaches the media. They
    // can then be closed and deleted one by one at the end.
    EXPECT_THAT(replay_from(before),
                ElementsAreArray({
                    q + "snapshot " + t + " list ",
                    q + "bandwidthctl " + t + " remove \"" + name + "_net\" ",
                    q + "storagectl " + t + " --name \"Hard Disk Controller\" --remove ",
                    q + "storagectl " + t + " --name \"Floppy Controller\" --remove ",
                    q + "unregistervm " + t + " --delete ",
                    q + "closemedium disk \"" + slot + "/vm_image.vdi\" --delete ",
                    q + "closemedium floppy \"" + slot + "/vm_floppy_3.img\" --delete ",
                }));
    EXPECT_THAT(err, HasSubstr(" Removing network bandwidth throttle group from VM.\n"));
    EXPECT_THAT(err, HasSubstr(" Removing storage controller(s) from VM.\n"));
    EXPECT_THAT(err, HasSubstr(" Removing virtual disk drive from VirtualBox.\n"));
    EXPECT_THAT(err, HasSubstr(" Removing virtual floppy disk from VirtualBox.\n"));
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_FALSE(exists(slot + "/vm_image.vdi"));
    EXPECT_FALSE(exists(slot + "/vm_floppy_3.img"));
}

TEST_F(VboxSim, UnclassifiedRegistrationResultCountsAsRegistered) {
    initialize();
    // The code says neither that the VM exists nor that it is missing. In the log it appears as a
    // signed number: 0x80004005 is 2147500037, less 4294967296 gives -2147467259.
    add_fault("fail 1 0x80004005 showvminfo");
    testing::internal::CaptureStderr();
    int rc = vm.run(false);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Error in registration for VM: -2147467259\nArguments:\nVBoxManage -q showvminfo"));
    // It went on to poll and start the VM that is not there (and asked for
    // a picture of its screen, which the tool refused).
    std::vector<std::string> r = replay_lines();
    // The size is checked before indexing from the end. The last line is the screenshot attempt,
    // and the start command stands just before it.
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[r.size() - 2], "VBoxManage -q startvm \"" + name + "\" --type headless");
    EXPECT_EQ(r[r.size() - 1].rfind("VBoxManage -q controlvm \"" + name + "\" screenshotpng \"", 0), 0u);
    EXPECT_THAT(err, HasSubstr(" No screenshot of the VM's screen: the management tool answered "));
    // The result is that of the failed start; the refused screenshot after it does not replace it.
    EXPECT_EQ(rc, (int)0x80BB0001);
}

TEST_F(VboxSim, FailedRestoreDoesNotStart) {
    initialize();
    vm.register_only = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.run(false), ERR_FOPEN);
    // The first run leaves a registered VM that was never started. With the switch off, the second
    // run works on that VM and would start it if the restore allowed.
    vm.register_only = false;
    add_fault("fail 1 0x80bb0002 snapshot restorecurrent");
    int rc = vm.run(true);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, (int)0x80BB0002);
    // The restore is the last command in the replay file, so no startvm followed the failure.
    EXPECT_EQ(replay_lines().back(), "VBoxManage -q snapshot \"" + name + "\" restorecurrent ");
}

TEST_F(VboxSim, RestoreWithoutSnapshotStartsFromTheDisk) {
    initialize();
    vm.register_only = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.run(false), ERR_FOPEN);
    vm.register_only = false;
    // No fault is set here, so the simulator answers the restore for a VM that has no snapshot.
    // That answer lets the start go on, unlike the code injected in FailedRestoreDoesNotStart.
    int rc = vm.run(true);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << err;
    EXPECT_GT(vm.vm_pid, 0);
    EXPECT_THAT(replay_lines(), Contains("VBoxManage -q snapshot \"" + name + "\" restorecurrent "));
    EXPECT_THAT(err, HasSubstr(" No snapshot to restore; the VM starts from its current state.\n"));
    EXPECT_THAT(err, Not(HasSubstr("Restore completed.")));
    // The first capture was closed when its text was read, so the power-off needs one of its own.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vm.poweroff(), 0);
    testing::internal::GetCapturedStderr();
}

TEST_F(VboxSim, DeletionFailureStopsTheWalk) {
    initialize();
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.create_vm(), 0);
    // The snapshots are taken directly through the simulator, which keeps them apart from the
    // controller's own naming and clean-up. The last one, c, is the one to be kept.
    sim("snapshot " + name + " take a");
    sim("snapshot " + name + " take b");
    sim("snapshot " + name + " take c");
    // A single failure is enough to show the stop. It is used up by the first call, so the second
    // call meets no fault.
    add_fault("fail 1 0x80bb0001 snapshot delete");
    size_t before = replay_lines().size();
    EXPECT_EQ(vm.cleanup_snapshots(false), (int)0x80BB0001);
    testing::internal::GetCapturedStderr();
    std::vector<std::string> r = replay_from(before);
    // Two snapshots were due for deletion. Just one delete command after the listing shows that
    // the second was not tried once the first had failed.
    ASSERT_EQ(r.size(), 2u);  // the listing and one deletion
    std::string list = sim("snapshot " + name + " list");
    EXPECT_THAT(list, HasSubstr("Name: a "));
    EXPECT_THAT(list, HasSubstr("Name: b "));
    // Without the fault the two older ones go, the later-listed first.
    EXPECT_EQ(vm.cleanup_snapshots(false), 0);
    list = sim("snapshot " + name + " list");
    EXPECT_THAT(list, Not(HasSubstr("Name: a ")));
    EXPECT_THAT(list, Not(HasSubstr("Name: b ")));
    EXPECT_THAT(list, HasSubstr("Name: c "));
}

TEST_F(VboxSim, BandwidthDefaultRestored) {
    initialize();
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_EQ(vm.set_network_usage(0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The limit is changed with "set" on the group that already exists; the group was added during
    // creation. The log line gives the same limit as 1024GB.
    EXPECT_EQ(replay_lines().back(), "VBoxManage -q bandwidthctl \"" + name + "\" set \"" + name +
                                         "_net\" --limit 1024G ");
    EXPECT_THAT(err, HasSubstr(" Setting network throttle for VM. (1024GB)\n"));
    EXPECT_THAT(sim("showvminfo " + name + " --machinereadable"),
                HasSubstr("BandwidthGroup0=\"" + name + "_net\",Network,"));
}

TEST_F(VboxSim, TimeoutWinsOverANotFoundText) {
    // The script prints a complete not-found answer and then hangs, so the output and the timeout
    // contradict each other.
    use_script("echo 'VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)'\nsleep 30\n");
    korva_set_time_scale(100);
    // The timeout has to win. Taken as not found, a VM that may well exist would be treated as
    // missing.
    EXPECT_EQ(vm.is_registered(), ERR_TIMEOUT);
}

}  // namespace

namespace {

TEST_F(VboxSim, StopSavesTheState) {
    initialize();
    testing::internal::CaptureStderr();
    ASSERT_EQ(vm.run(false), 0);
    // The poll brings online up to date from the tool's answer, and the stop is tried only once
    // the VM is known to run.
    vm.poll(false);
    ASSERT_TRUE(vm.online);
    EXPECT_EQ(vm.stop(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(vm.online);
    EXPECT_THAT(err, HasSubstr(" Stopping VM.\n"));
    EXPECT_THAT(err, HasSubstr(" Successfully stopped VM.\n"));
    EXPECT_THAT(replay_lines(), Contains("VBoxManage -q controlvm \"" + name + "\" savestate"));
    // The guest's state is saved instead of being dropped, so the simulator reports "saved". The
    // lifecycle tests take the other way with poweroff().
    EXPECT_THAT(sim("showvminfo " + name + " --machinereadable"), HasSubstr("VMState=\"saved\""));
}

}  // namespace
