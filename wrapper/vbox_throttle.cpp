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
#include "vbox_internal.h"

int VBOX_VM::set_network_access(bool enabled) {
    std::string output;
    network_suspended = !enabled;
    if (enabled) {
        VBOX_LOG("%s Enabling network access for VM.\n", PFX);
    } else {
        VBOX_LOG("%s Disabling network access for VM.\n", PFX);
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
        VBOX_LOG("%s Setting network throttle for VM. (1024GB)\n", PFX);
    } else {
        VBOX_LOG("%s Setting network throttle for VM. (%dKB)\n", PFX, kilobytes);
    }
    if (is_virtualbox_version_newer(4, 2, 0)) {
        VBOX_COMMAND c(kilobytes ? "network throttle (set)" : "network throttle (set default value)",
                       true, true, 45, true);
        c.words("bandwidthctl").quoted(vm_target).words("set").quoted(vm_target + "_net");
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
    VBOX_LOG("%s Setting CPU throttle for VM. (%d%%)\n", PFX, percent);
    VBOX_COMMAND c("CPU throttle", true, true, 45, true);
    c.words("controlvm").quoted(vm_target).words("cpuexecutioncap").arg(std::to_string(percent));
    c.blank();
    return vbm_run(c, output);
}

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
    if (port < 0 || port > 65535) return false;  // not a port: let the system choose
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    return bind(fd, (sockaddr*)&addr, sizeof(addr)) == 0;
}

static int bound_port(int fd) {
    sockaddr_in addr;
    socklen_t len = sizeof(addr);
    memset(&addr, 0, sizeof(addr));
    getsockname(fd, (sockaddr*)&addr, &len);
    return ntohs(addr.sin_port);
}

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
    pf_host_port = bound_port(fd);
    korva_close_socket(fd);
    return 0;
}

int VBOX_VM::write_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    floppy_channel->send(data);
    return 0;
}

int VBOX_VM::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy_channel) return 1;
    data = floppy_channel->receive();
    return 0;
}
