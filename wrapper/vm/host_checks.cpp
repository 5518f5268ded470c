// Controller construction and the host checks made before any VM exists:
// the tool and its version, the hypervisor's answer, the kernel driver,
// the extension pack.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_init_data.h"
#include "filesys.h"
#include "job/log.h"
#include "platform.h"
#include "status_text.h"
#include "vm/command.h"
#include "vm/floppyio.h"
#include "vm/outputs.h"
#include "vm/runner.h"
#include "vm/versions.h"
#include "vm/vm.h"

VBOX_VM::VBOX_VM() {}

VBOX_VM::~VBOX_VM() {
    delete floppy_channel;
    floppy_channel = nullptr;
}

int VBOX_VM::initialize() {
    APP_INIT_DATA init;
    korva_get_init_data_p(&init);
    virtualbox_install_directory = "";

    std::string env_home, home;
    bool have_env_home = platform_getenv("VBOX_USER_HOME", env_home);
    bool have_home = platform_user_home(home);
    if (have_env_home) {
        virtualbox_home_directory = env_home;
    } else {
        virtualbox_home_directory = home + "/.VirtualBox";
    }
    if (init.using_sandbox || !have_home) {
        virtualbox_home_directory = init.project_dir + "/../virtualbox";
        if (!korva_file_exists(virtualbox_home_directory.c_str())) {
            korva_mkdir(virtualbox_home_directory.c_str());
        }
        if (!platform_setenv("VBOX_USER_HOME", virtualbox_home_directory)) {
            log_msg("Failed to modify the VBOX_USER_HOME path.\n");
        }
    }

    std::string output;
    VBOX_COMMAND cmd("version check");
    cmd.words("--version").blank();
    int rc = vbm_run(cmd, output);
    virtualbox_version = vbox_scan_version(vbox_parse_version(output));
    kernel_driver_warning = vbox_driver_warning_in(output);
    return rc;
}

namespace {

bool all_digits(const std::string& s, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// MAJOR.MINOR.PATCH[_SUFFIX]rREVISION, for example "5.2.6r120293" or
// "6.1.50_Ubuntur161033".
bool is_version_line(const std::string& line) {
    size_t r = line.rfind('r');
    if (r == std::string::npos || !all_digits(line, r + 1, line.size())) return false;
    size_t pos = 0;
    for (int part = 0; part < 3; part++) {
        size_t end = pos;
        while (end < r && line[end] >= '0' && line[end] <= '9') end++;
        if (end == pos) return false;
        pos = end;
        if (part < 2) {
            if (pos >= r || line[pos] != '.') return false;
            pos++;
        }
    }
    if (pos == r) return true;
    return line[pos] == '_' && pos + 1 < r;
}

}  // namespace

std::string vbox_parse_version(const std::string& output) {
    // On Linux the tool's start script may print its driver warning first,
    // on standard output: the version is its own line wherever it stands.
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (is_version_line(line)) return line;
        start = end + 1;
    }
    std::string text;
    for (char c : output) {
        if (c != '\r' && c != '\n') text += c;
    }
    return text;
}

bool VBOX_VM::get_slot_directory(std::string& dir) {
    dir = korva_getcwd();
    return !dir.empty();
}

bool VBOX_VM::is_system_ready(std::string& message) {
    std::string output;
    VBOX_COMMAND cmd("host info");
    cmd.words("list hostinfo").blank();
    int rc = vbm_run(cmd, output);
    bool ready = (rc == 0);

    if (output.empty()) {
        log_msg("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    // The label shows a complete answer where the tool speaks English only
    // (before 7.0). From 7.0 its labels may be translated: there an answer
    // that succeeded (exit status 0, no code) and is not empty counts.
    bool may_translate = vbox_messages_may_be_translated(virtualbox_version);
    bool answered = vbox_contains(output, "Processor count:") ||
                    (may_translate && rc == 0 && !output.empty());
    if (!answered) {
        log_msg("WARNING: Communication with VM Hypervisor failed.\n");
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    // The warning comes from the tool's start script, which is not
    // translated; it stands before the output of every command. Each
    // packaging has its own (the version table's rows).
    std::string warning = kernel_driver_warning.empty() ? vbox_driver_warning_in(output) : kernel_driver_warning;
    if (!warning.empty()) {
        log_msg("%s\n", warning.c_str());
        log_msg("WARNING: Please update/recompile VirtualBox kernel drivers.\n");
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}

bool VBOX_VM::is_extpack_installed() {
    std::string output;
    VBOX_COMMAND cmd = VBOX_COMMAND("extpack detection").quiet().no_retry();
    cmd.words("list extpacks");
    int rc = vbm_run(cmd, output);
    if (rc != 0) return false;
    return vbox_extpack_has_vrde(output, virtualbox_version);
}
