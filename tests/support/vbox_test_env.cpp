/*
 * Builds a throwaway world around each VM controller test and takes it down again. setup_common
 * saves the process's directory and environment, then points them at a new temporary tree;
 * teardown_common stops leftover machines, restores what was saved and deletes the tree. In
 * between, a test chooses which VBoxManage is found through PATH, plants faults, and reads back
 * the log files. simdir must be set before setup_common, which relies on it through use_simulator.
 */
#include "vbox_test_env.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app_init_data.h"
#include "util.h"
#include "vm/runner.h"

double VBOX_FAKE_CLOCK::now = 1.0e9;
std::vector<double> VBOX_FAKE_CLOCK::sleeps;

static double fake_now() { return VBOX_FAKE_CLOCK::now; }
// Returns at once: a 5 second sleep only records 5 and moves now from 1000000000 to 1000000005.
static void fake_sleep(double s) {
    VBOX_FAKE_CLOCK::sleeps.push_back(s);
    VBOX_FAKE_CLOCK::now += s;
}

// The clock's state is static and outlives a test, so each install starts it afresh.
void VBOX_FAKE_CLOCK::install() {
    now = 1.0e9;
    sleeps.clear();
    korva_set_time_functions(fake_now, fake_sleep);
}

void VBOX_FAKE_CLOCK::uninstall() { korva_set_time_functions(nullptr, nullptr); }

void VboxTestBase::setup_common() {
    char buf[4096];
    old_cwd = getcwd(buf, sizeof(buf)) ? buf : "/";
    const char* p = getenv("PATH");
    old_path = p ? p : "/usr/bin:/bin";
    const char* h = getenv("VBOX_USER_HOME");
    // Keeps an unset variable apart from an empty one, so teardown knows whether to unset it.
    had_vbox_home = h != nullptr;
    old_vbox_home = h ? h : "";

    std::string tmpl = std::filesystem::temp_directory_path().string() + "/vboxtest.XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    // mkdtemp writes the final name into its argument, hence the writable, null-terminated copy. A
    // failed ASSERT returns from this function only, not from its caller.
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    root = t.data();
    slot = root + "/slot";
    home = root + "/home";
    mkdir(slot.c_str(), 0755);
    mkdir(home.c_str(), 0755);
    ASSERT_EQ(chdir(slot.c_str()), 0);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    aid.clear();
    aid.slot = 3;
    aid.project_dir = root + "/projects/example";
    snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "fpu vme vmx sse2");
    aid.major_version = 7;
    aid.minor_version = 24;
    aid.release = 1;
    use_simulator();
}

void VboxTestBase::teardown_common() {
    korva_set_time_functions(nullptr, nullptr);
    korva_set_time_scale(1);
    korva_set_wall_clock_shift(0);
    vbm_set_tool_name(nullptr);
    std::string sim_tool = simdir + "/VBoxManage";
    // Must come before the tree is removed, since the simulator is run with home as its
    // VBOX_USER_HOME. It is called through simdir, so a script installed by use_script does not
    // get in the way.
    if (exists(sim_tool) && exists(home)) {
        // Power off whatever the test left running.
        std::string out = sim("list runningvms");
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            size_t a = line.find('{'), b = line.find('}');
            if (a != std::string::npos && b != std::string::npos && b > a) {
                // Passes the id between the braces: for "vm" {abc} the braces are at 5 and 9,
                // giving the 3 characters abc.
                sim("controlvm " + line.substr(a + 1, b - a - 1) + " poweroff");
            }
        }
    }
    // Leaves the slot directory before it is deleted.
    if (chdir(old_cwd.c_str()) != 0) {
        ADD_FAILURE() << "cannot return to " << old_cwd;
    }
    setenv("PATH", old_path.c_str(), 1);
    if (had_vbox_home) {
        setenv("VBOX_USER_HOME", old_vbox_home.c_str(), 1);
    } else {
        unsetenv("VBOX_USER_HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

void VboxTestBase::use_simulator() {
    tooldir = simdir;
    // Starts from the saved PATH, so repeated calls replace the tool directory instead of stacking
    // them.
    setenv("PATH", (tooldir + ":" + old_path).c_str(), 1);
}

void VboxTestBase::use_script(const std::string& body) {
    // Counts across the whole process, so each script gets a directory not used before, even
    // within one test.
    static int n = 0;
    tooldir = root + "/tools" + std::to_string(++n);
    mkdir(tooldir.c_str(), 0755);
    std::string path = tooldir + "/VBoxManage";
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    setenv("PATH", (tooldir + ":" + old_path).c_str(), 1);
}

// A missing file gives an empty list, the same as an empty file.
static std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> v;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
}

std::vector<std::string> VboxTestBase::replay_lines() { return lines_of(slot + "/vbox_replay.txt"); }

std::vector<std::string> VboxTestBase::invocations() {
    std::vector<std::string> v;
    for (const std::string& l : lines_of(home + "/vboxsim/invocations.log")) {
        // EXIT CODE ARGS
        size_t a = l.find(' ');
        // Skips two fields: "EXIT 0 -q list vms" has spaces at 4 and 6, so the result starts at 7,
        // "-q list vms". A line with fewer than two spaces is returned whole.
        size_t b = a == std::string::npos ? a : l.find(' ', a + 1);
        v.push_back(b == std::string::npos ? l : l.substr(b + 1));
    }
    return v;
}

std::vector<std::string> VboxTestBase::invocation_records() {
    return lines_of(home + "/vboxsim/invocations.log");
}

void VboxTestBase::add_fault(const std::string& directive) {
    // The result is ignored because the directory may already exist; appending then keeps earlier
    // directives.
    mkdir((home + "/vboxsim").c_str(), 0755);
    std::ofstream out(home + "/vboxsim/faults", std::ios::app);
    out << directive << "\n";
}

// args goes to the shell unquoted, so it splits into words there and callers must quote special
// characters. Error output is mixed into the result, and the exit status is not reported.
std::string VboxTestBase::sim(const std::string& args) {
    std::string cmd = "VBOX_USER_HOME='" + home + "' '" + simdir + "/VBoxManage' -q " + args +
                      " 2>&1";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

void VboxTestBase::write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string VboxTestBase::read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool VboxTestBase::exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
