// The host ports the VM's guest is reached on: the remote-desktop port
// (chosen free, then confirmed once the VM's server listens) and the
// port-forwarding host port.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <cstdlib>
#include <cstring>

#include "job/log.h"
#include "network.h"
#include "status_text.h"
#include "util.h"
#include "vm/command.h"
#include "vm/outputs.h"
#include "vm/runner.h"
#include "vm/values.h"
#include "vm/vm.h"

// Picks host ports by binding a socket on the loopback address, with port 0 where the system is to
// choose, reading the number back and closing the socket so that another process can bind it. The
// remote-desktop number is only a proposal: once the VM is powering up, confirm_remote_desktop
// polls showvminfo and keeps it, replaces it with the port reported, or sets it to 0 for no remote
// desktop.
static bool bind_loopback(int fd, int port) {
    if (port < 0 || port > 65535) return false;  // not a port: let the system choose
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    return bind(fd, (sockaddr*)&addr, sizeof(addr)) == 0;
}

// The system's choice after a bind to port 0 is known only through getsockname, which gives it in
// network byte order.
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

int vbox_parse_vrde_port(const std::string& output) {
    std::string vrde, port;
    if (!vbox_machine_readable_value(output, "vrde", vrde) || vrde != "on") return 0;
    if (!vbox_machine_readable_value(output, "vrdeport", port)) return 0;
    char* end = nullptr;
    long n = strtol(port.c_str(), &end, 10);
    // The whole value must be one number: "5000-5010" stops at '-' and gives 0, as do -1, 0 and
    // 70000.
    if (end == port.c_str() || *end || n <= 0 || n > 65535) return 0;
    return (int)n;
}

bool VBOX_VM::confirm_remote_desktop() {
    if (remote_desktop_port == 0) return false;
    // The server is started while the VM powers up; -1 means not yet.
    int port = 0;
    // At most five queries with four one-second sleeps between them; a failed query ends the wait
    // at once.
    for (int attempt = 0; attempt < 5; attempt++) {
        if (attempt) korva_sleep(1);
        std::string output;
        VBOX_COMMAND c = VBOX_COMMAND("remote desktop state").quiet().no_retry();
        c.words("showvminfo").quoted(vm_target).words("--machinereadable").blank();
        if (vbm_run(c, output) != 0) break;
        get_vm_log(vm_log, true);
        if (is_logged_remote_desktop_unavailable()) break;
        port = vbox_parse_vrde_port(output);
        if (port) break;
    }
    if (!port || is_logged_remote_desktop_unavailable()) {
        log_msg("Remote desktop server is not listening; no remote desktop for this job.\n");
        // With 0 stored, a later call returns false without asking the tool.
        remote_desktop_port = 0;
        return false;
    }
    if (port != remote_desktop_port) {
        log_msg("Remote desktop server listens on port %d instead of %d.\n", port, remote_desktop_port);
        remote_desktop_port = port;
    }
    return true;
}

// Prefers the number already in pf_host_port; if that cannot be bound, a new socket takes
// whichever port the system gives. On an error return pf_host_port keeps its old value.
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
