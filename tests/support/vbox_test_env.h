// Test fixture for the VM controller: a temporary slot directory as the
// working directory, a private VBOX_USER_HOME, the VBoxManage simulator
// first on PATH, a controllable clock, and readers for the command records.
#ifndef LARKSPINDLE_TESTS_VBOX_TEST_ENV_H
#define LARKSPINDLE_TESTS_VBOX_TEST_ENV_H

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "util.h"
#include "vm/vm.h"

// A clock that stands still except when the product sleeps; every sleep is
// recorded.
struct VBOX_FAKE_CLOCK {
    static double now;
    static std::vector<double> sleeps;
    static void install();
    static void uninstall();
};

class VboxTestBase : public ::testing::Test {
public:
    static void write_file(const std::string& path, const std::string& text);
    static std::string read_file(const std::string& path);
    static bool exists(const std::string& path);

protected:
    std::string root;  // the temporary directory holding everything
    std::string slot;  // working directory
    std::string home;  // VBOX_USER_HOME
    std::string tooldir;  // directory first on PATH

    std::string simdir;  // directory of the VBoxManage simulator

    void setup_common();
    void teardown_common();

    // Puts the simulator's directory (default) or a directory of test
    // scripts first on PATH.
    void use_simulator();
    // Writes an executable shell script named VBoxManage into a fresh
    // directory and puts that first on PATH.
    void use_script(const std::string& body);

    // Lines of "vbox_replay.txt" in the slot directory.
    std::vector<std::string> replay_lines();
    // The argument part of every simulator invocation-log line ("-q ...").
    std::vector<std::string> invocations();
    // Whole invocation-log lines ("EXIT CODE ARGS").
    std::vector<std::string> invocation_records();
    // Appends a fault directive for the simulator.
    void add_fault(const std::string& directive);
    // Runs the simulator directly (not through the product's runner) and
    // returns its output.
    std::string sim(const std::string& args);

private:
    std::string old_cwd;
    std::string old_path;
    std::string old_vbox_home;
    bool had_vbox_home = false;
};

// The build's paths reach test sources only, so the fixture that uses
// them is defined there.
#ifdef LARKSPINDLE_SIMBIN_DIR
class VboxTest : public VboxTestBase {
protected:
    void SetUp() override {
        simdir = std::string(LARKSPINDLE_SIMBIN_DIR) + "/vbox";
        setup_common();
    }
    void TearDown() override { teardown_common(); }
};

// A controller set up for a job on the shared base image
// "project/base.vdi" (a guest script as its content), at ten times speed.
class VboxBaseImageTest : public VboxTest {
protected:
    VBOX_VM vm;
    std::string base;

    void SetUp() override {
        VboxTest::SetUp();
        base = root + "/project/base.vdi";
        mkdir((root + "/project").c_str(), 0755);
        write_file(base, "log from the base\nsleep 600\n");
        vm.vm_name = "korva_0123456789abcdef";
        vm.vm_description = "wu_1_0";
        vm.vm_cpu_count = "1";
        vm.memory_size_mb = "256";
        vm.os_name = "Linux26";
        vm.image_filename = "vm_image.vdi";
        vm.base_image_file = "base.vdi";
        vm.base_image_path = base;
        vm.project_directory = root + "/project";
        korva_set_time_scale(10);
        testing::internal::CaptureStderr();
        ASSERT_EQ(vm.initialize(), 0);
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override {
        korva_set_time_scale(1);
        VboxTest::TearDown();
    }
};
#endif

#endif
