// Throttles, network counters, host ports and the floppy channel.
#include "vbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "floppyio.h"
#include "network.h"
#include "status_text.h"
#include "util.h"
#include "vbox_internal.h"

// Records the wanted state in network_suspended before the command runs, so the flag holds even
// when a nonzero status is returned. The online flag picks the command: controlvm acts on a
// running VM, modifyvm changes the stored settings of one that is not running.
int VBOX_VM::set_network_access(bool enabled) {
    std::string output;
    network_suspended = !enabled;
    if (enabled) {
        log_msg("Enabling network access for VM.\n");
    } else {
        log_msg("Disabling network access for VM.\n");
    }
    VBOX_COMMAND c(enabled ? "enable network" : "disable network", true, true, 45, true);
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

int VBOX_VM::set_network_usage(int kilobytes) {
    std::string output;
    if (kilobytes == 0) {
        log_msg("Setting network throttle for VM. (1024GB)\n");
    } else {
        log_msg("Setting network throttle for VM. (%dKB)\n", kilobytes);
    }
    // Newer versions set the limit on a bandwidth group, which must already exist under the VM's
    // target name plus "_net"; the others fall through to a speed on the adapter itself.
    if (is_virtualbox_version_newer(4, 2, 0)) {
        VBOX_COMMAND c(kilobytes ? "network throttle (set)" : "network throttle (set default value)",
                       true, true, 45, true);
        c.words("bandwidthctl").quoted(vm_target).words("set").quoted(vm_target + "_net");
        // The K suffix makes the unit explicit: 512 becomes "512K". Zero means no throttle here,
        // so it is sent as the very high "1024G".
        c.words("--limit").arg(kilobytes ? std::to_string(kilobytes) + "K" : "1024G").blank();
        return vbm_run(c, output);
    }
    VBOX_COMMAND c("network throttle", true, true, 45, true);
    c.words("modifyvm").quoted(vm_target).words("--nicspeed1").arg(std::to_string(kilobytes));
    c.blank();
    return vbm_run(c, output);
}

int VBOX_VM::set_cpu_usage(int percent) {
    std::string output;
    log_msg("Setting CPU throttle for VM. (%d%%)\n", percent);
    VBOX_COMMAND c("CPU throttle", true, true, 45, true);
    c.words("controlvm").quoted(vm_target).words("cpuexecutioncap").arg(std::to_string(percent));
    c.blank();
    return vbm_run(c, output);
}

// Adds up the c="..." values of a statistics dump, as the pattern can match several devices:
// c="100" and c="250" give 350. Output without such a value gives 0, and so does a value that does
// not start with a number.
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

// Shared by both counters below. bytes is written only when the command succeeds; on failure the
// caller's value stays as it was.
static int network_bytes(const std::string& target, const char* pattern, const char* label,
                         double& bytes) {
    std::string output;
    VBOX_COMMAND c(label, true, true, 45, true);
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

static bool bind_loopback(int fd, int port) {
    // Without this test the cast to 16 bits would wrap: 70000 would quietly bind port 4464.
    if (port < 0 || port > 65535) return false;  // not a port: let the system choose
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    return bind(fd, (sockaddr*)&addr, sizeof(addr)) == 0;
}

// Asks the socket for its real port, which is the only way to learn the number after a bind to
// port 0. The address is zeroed first, so a failed getsockname yields 0.
static int bound_port(int fd) {
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    memset(&addr, 0, sizeof(addr));
    getsockname(fd, (sockaddr*)&addr, &len);
    return ntohs(addr.sin_port);
}

// Finds a free loopback port by letting the system assign one. The socket is closed again so that
// the server can bind the number, which is not held from then on; confirm_remote_desktop later
// checks what the server really uses.
int VBOX_VM::get_remote_desktop_port() {
    int fd;
    int rc = korva_socket(fd);
    if (rc) return rc;
    if (!bind_loopback(fd, 0)) {
        korva_close_socket(fd);
        return ERR_BIND;
    }
    remote_desktop_port = bound_port(fd);
    korva_close_socket(fd);
    return 0;
}

// Returns 0 for "no usable port": server not on, key missing, or a value that is not wholly a
// number from 1 to 65535. "-1" and "5000-5010" both give 0, "5001" gives 5001.
int vbox_parse_vrde_port(const std::string& output) {
    std::string vrde, port;
    if (!vbox_machine_readable_value(output, "vrde", vrde) || vrde != "on") return 0;
    if (!vbox_machine_readable_value(output, "vrdeport", port)) return 0;
    char* end = nullptr;
    long n = strtol(port.c_str(), &end, 10);
    if (end == port.c_str() || *end || n <= 0 || n > 65535) return 0;
    return (int)n;
}

bool VBOX_VM::confirm_remote_desktop() {
    if (remote_desktop_port == 0) return false;
    // The server is started while the VM powers up; -1 means not yet.
    int port = 0;
    // Up to five looks with a second between them, so at most four seconds of sleep. A failed
    // query ends the wait with port still 0, which counts as not listening.
    for (int attempt = 0; attempt < 5; attempt++) {
        if (attempt) korva_sleep(1);
        std::string output;
        VBOX_COMMAND c("remote desktop state", false, false, 45, true);
        c.words("showvminfo").quoted(vm_target).words("--machinereadable").blank();
        if (vbm_run(c, output) != 0) break;
        // Reading the log also updates the findings that the next test consults; without it a
        // message logged since the last read would be missed.
        get_vm_log(vm_log, true);
        if (is_logged_remote_desktop_unavailable()) break;
        port = vbox_parse_vrde_port(output);
        if (port) break;
    }
    if (!port || is_logged_remote_desktop_unavailable()) {
        log_msg("Remote desktop server is not listening; no remote desktop for this job.\n");
        // Zero marks remote desktop as absent, so a later call returns at once.
        remote_desktop_port = 0;
        return false;
    }
    if (port != remote_desktop_port) {
        log_msg("Remote desktop server listens on port %d instead of %d.\n", port, remote_desktop_port);
        remote_desktop_port = port;
    }
    return true;
}

// Keeps the port already in pf_host_port if it can still be bound, otherwise takes one the system
// picks. On an error pf_host_port is left unchanged.
int VBOX_VM::get_port_forwarding_port() {
    int fd;
    int rc = korva_socket(fd);
    if (rc) return rc;
    if (!bind_loopback(fd, pf_host_port)) {
        korva_close_socket(fd);
        rc = korva_socket(fd);
        if (rc) return rc;
        if (!bind_loopback(fd, 0)) {
            korva_close_socket(fd);
            return ERR_BIND;
        }
    }
    // Read back from the socket, so the same line serves both the kept port and a newly assigned
    // one.
    pf_host_port = bound_port(fd);
    korva_close_socket(fd);
    return 0;
}

int VBOX_VM::write_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    floppy_channel->send(data);
    return 0;
}

// Returns 1 and leaves data untouched when the floppy channel is off or absent; otherwise data is
// replaced by what was received.
int VBOX_VM::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    data = floppy_channel->receive();
    return 0;
}
