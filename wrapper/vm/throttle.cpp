// The throttles that follow the volunteer's preferences (network access
// and bandwidth, CPU cap) and the VM's network counters.
#include <cstdlib>
#include <cstring>

#include "job/log.h"
#include "status_text.h"
#include "util.h"
#include "vm/command.h"
#include "vm/outputs.h"
#include "vm/runner.h"
#include "vm/vm.h"

// The command depends on online: controlvm switches the cable of a running VM, while modifyvm
// writes the setting a stopped VM will start with. Both act on adapter 1.
int VBOX_VM::set_network_access(bool enabled) {
    std::string output;
    // Holds the access last asked for: it is set before the command runs and kept whatever vbm_run
    // returns.
    network_suspended = !enabled;
    if (enabled) {
        log_msg("Enabling network access for VM.\n");
    } else {
        log_msg("Disabling network access for VM.\n");
    }
    VBOX_COMMAND c(enabled ? "enable network" : "disable network");
    if (online) {
        // A running VM's settings are locked by its own session: the
        // cable is plugged through the running VM instead.
        c.words("controlvm").quoted(vm_target).words("setlinkstate1");
        c.words(enabled ? "on" : "off");
    } else {
        c.words("modifyvm").quoted(vm_target).words("--cableconnected1");
        c.words(enabled ? "on" : "off").blank();
    }
    return vbm_run(c, output);
}

// Changes the limit of the bandwidth group named vm_target plus "_net", which must already exist,
// as "set" does not create one. Zero means no throttle: 250 sends "250K", 0 sends "1024G".
int VBOX_VM::set_network_usage(int kilobytes) {
    std::string output;
    if (kilobytes == 0) {
        log_msg("Setting network throttle for VM. (1024GB)\n");
    } else {
        log_msg("Setting network throttle for VM. (%dKB)\n", kilobytes);
    }
    VBOX_COMMAND c(kilobytes ? "network throttle (set)" : "network throttle (set default value)");
    c.words("bandwidthctl").quoted(vm_target).words("set").quoted(vm_target + "_net");
    c.words("--limit").arg(kilobytes ? std::to_string(kilobytes) + "K" : "1024G").blank();
    return vbm_run(c, output);
}

// There is no branch for a stopped VM, as controlvm reaches only a running one. The percentage is
// passed on unclamped, so its range is the caller's to keep.
int VBOX_VM::set_cpu_usage(int percent) {
    std::string output;
    log_msg("Setting CPU throttle for VM. (%d%%)\n", percent);
    VBOX_COMMAND c("CPU throttle");
    c.words("controlvm").quoted(vm_target).words("cpuexecutioncap").arg(std::to_string(percent));
    c.blank();
    return vbm_run(c, output);
}

// Adds up the c="..." attributes of the statistics answer: c="1500" and c="500" give 2000. With
// none the sum is 0, and a value that is not a number adds 0.
double vbox_parse_statistics_sum(const std::string& output) {
    double sum = 0;
    size_t pos = 0;
    while ((pos = output.find("c=\"", pos)) != std::string::npos) {
        pos += 3;
        size_t end = output.find('"', pos);
        std::string value =
            output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        sum += atof(value.c_str());
    }
    return sum;
}

// On failure bytes keeps its earlier value, so the return code must be looked at first. The * in
// the pattern matches any device name, and the counters found are summed.
static int network_bytes(const std::string& target, const char* pattern, const char* label,
                         double& bytes) {
    std::string output;
    VBOX_COMMAND c(label);
    c.words("debugvm").quoted(target).words("statistics --pattern").quoted(pattern).blank();
    int rc = vbm_run(c, output);
    if (rc) return rc;
    bytes = vbox_parse_statistics_sum(output);
    return 0;
}

int VBOX_VM::get_vm_network_bytes_received(double& bytes) {
    return network_bytes(vm_target, "/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

int VBOX_VM::get_vm_network_bytes_sent(double& bytes) {
    return network_bytes(vm_target, "/Devices/*/TransmitBytes", "get bytes sent", bytes);
}
