// What the guest and the client are handed once the VM runs: the floppy
// text, the remote-desktop and port-forwarding files, the throttles.
#ifndef LARKSPINDLE_JOB_HANDOFF_H
#define LARKSPINDLE_JOB_HANDOFF_H

#include <string>

class VBOX_VM;
struct APP_INIT_DATA;

// The variable lines put on the floppy for the CERN data format.
std::string cern_floppy_text(const APP_INIT_DATA& aid);

void set_floppy_image(APP_INIT_DATA& aid, VBOX_VM& vm);
void set_remote_desktop_info(APP_INIT_DATA& aid, VBOX_VM& vm);
int set_port_forwarding_info(APP_INIT_DATA& aid, VBOX_VM& vm);
void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm);

// The CPU cap in percent (1..) from the preference's cpu_usage_limit.
int cpu_throttle_percent(double cpu_usage_limit);

// The network limit in KB/s from the two byte-rate preferences; -1 = none.
int network_throttle_kilobytes(double max_bytes_sec_down, double max_bytes_sec_up);

#endif
