// What the guest and the client are handed once the VM runs: the floppy
// contents, the remote-desktop and port-forwarding files and notices, and
// the throttles that follow the volunteer's preferences.
#include "job/handoff.h"

#include <cstdio>
#include <string>

#include "app_init_data.h"
#include "filesys.h"
#include "job/log.h"
#include "job/slot_records.h"
#include "korva_api.h"
#include "miofile.h"
#include "util.h"
#include "vm/vm.h"

std::string cern_floppy_text(const APP_INIT_DATA& aid) {
    char line[512];
    std::string text;
    snprintf(line, sizeof(line), "KORVA_USERNAME=%s\n", aid.user_name);
    text += line;
    snprintf(line, sizeof(line), "KORVA_AUTHENTICATOR=%s\n", aid.authenticator);
    text += line;
    snprintf(line, sizeof(line), "KORVA_USERID=%d\n", aid.userid);
    text += line;
    snprintf(line, sizeof(line), "KORVA_HOSTID=%d\n", aid.hostid);
    text += line;
    snprintf(line, sizeof(line), "KORVA_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
    text += line;
    snprintf(line, sizeof(line), "KORVA_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
    text += line;
    return text;
}

void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (vm.enable_cern_dataformat) {
        text = cern_floppy_text(aid);
    } else if (read_file_string(INIT_DATA_FILE, text) != 0) {
        log_msg("can't write init_data.xml to floppy abstration device\n");
        text.clear();
    }
    vm.write_floppy(text);
}

void set_remote_desktop_info(APP_INIT_DATA&, VBOX_VM& vm) {
    if (vm.remote_desktop_port == 0) return;
    char text[256];
    snprintf(text, sizeof(text), "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
             vm.remote_desktop_port);
    write_file_atomically(REMOTE_DESKTOP_FILENAME, text);
    char addr[256];
    snprintf(addr, sizeof(addr), "localhost:%d", vm.remote_desktop_port);
    korva_remote_desktop_addr(addr);
}

int set_port_forwarding_info(APP_INIT_DATA&, VBOX_VM& vm) {
    if (vm.pf_guest_port == 0 || vm.pf_host_port == 0) return 0;
    char text[256];
    snprintf(text, sizeof(text),
             "<port_forwarding>\n  <rule>\n    <host_port>%d</host_port>\n    <guest_port>%d</guest_port>\n"
             "  </rule>\n</port_forwarding>\n",
             vm.pf_host_port, vm.pf_guest_port);
    write_file_atomically(PORT_FORWARD_FILENAME, text);
    char url[256];
    snprintf(url, sizeof(url), "http://localhost:%d", vm.pf_host_port);
    korva_web_graphics_url(url);
    return 0;
}

int cpu_throttle_percent(double cpu_usage_limit) {
    double limit = cpu_usage_limit;
    if (limit == 0) limit = 100;
    if (!(limit >= 1)) return 1;
    if (limit > 2147483647.0) return 2147483647;
    return (int)limit;
}

int network_throttle_kilobytes(double down, double up) {
    double limit;
    if (down != 0 && up != 0) {
        limit = down < up ? down : up;
    } else if (down != 0) {
        limit = down;
    } else if (up != 0) {
        limit = up;
    } else {
        return -1;
    }
    double kb = limit / 1024;
    if (!(kb >= 0)) return 0;
    if (kb > 2147483647.0) return 2147483647;
    return (int)kb;
}

void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm) {
    vm.set_cpu_usage(cpu_throttle_percent(aid.global_preferences.cpu_usage_limit));
    int kb = network_throttle_kilobytes(aid.global_preferences.max_bytes_sec_down,
                                        aid.global_preferences.max_bytes_sec_up);
    if (kb >= 0) vm.set_network_usage(kb);
}
