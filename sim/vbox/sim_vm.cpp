// A running VM: a detached process that writes VBox.log and runs the guest
// script from its disk image, under a monitor process that reaps it and
// ends it when its test has gone away.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <map>

#include "sim.h"

namespace vboxsim {

namespace {

const size_t kAreaSize = 14335;
const size_t kHostToGuestCtl = 28670;
const size_t kGuestToHostCtl = 28671;

struct Known {
  const char* code;
  const char* text;
};
const Known kTexts[] = {
    {"VERR_VMX_NO_VMX", "VT-x is not available"},
    {"VERR_SVM_NO_SVM", "AMD-V is not available"},
    {"VERR_VMX_IN_VMX_ROOT_MODE",
     "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, recompile your kernel and reboot"},
    {"VERR_SVM_IN_USE",
     "VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel extension, recompile your kernel and reboot"},
    {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)"},
    {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x features locked or unavailable in MSR."},
    {"VERR_VMX_MSR_VMXON_DISABLED", "VT-x is disabled in the BIOS."},
    {"VERR_VMX_MSR_SMX_VMXON_DISABLED", "VT-x is disabled in the BIOS for Safer-Mode/Trusted Execution."},
    {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
    {"VERR_NO_MEMORY", "Failed to allocate memory for the guest RAM"},
    {"VERR_EM_NO_MEMORY", "Unable to allocate and lock memory. The virtual machine will be paused"},
    {"VERR_NO_LOW_MEMORY", "Out of memory condition when allocating memory with low physical backing."},
    {"VERR_NO_PHYS_MEMORY", "Out of memory condition when allocating physical memory."},
    {"VERR_VM_DRIVER_NOT_INSTALLED",
     "The VirtualBox Linux kernel driver is either not loaded or not set up correctly. Please reinstall virtualbox-dkms package and load the kernel module by executing 'modprobe vboxdrv' as root"},
};

// ------------------------------------------------------------- the VM process

// The guest script: a text image of at most 1 MiB. A real (binary) disk
// image holds no script, and the guest just idles.
std::string read_script(const std::string& path) {
  const size_t kMax = 1 << 20;
  FILE* f = open_file(path, "rb");
  if (!f) return "";
  std::string text(kMax, '\0');
  size_t n = fread(&text[0], 1, kMax, f);
  fclose(f);
  text.resize(n);
  if (text.find('\0') != std::string::npos) return "";
  return text;
}

class VmProcess {
 public:
  VmProcess(const std::string& uuid, Channel status) : uuid_(uuid), status_(status) {}
  [[noreturn]] void run();

 private:
  void log(const std::string& text);
  bool refresh(bool force);  // re-reads the registry copy of this VM
  void publish(bool force);
  void tick();
  [[noreturn]] void finish(const std::string& state, int code, bool keep_position);
  void set_state(const std::string& state);
  void status(const std::string& s);
  void step(const GuestStep& st);
  void burn(double seconds);
  void guest_sleep(double seconds);
  void guest_write(const std::string& file, const std::string& data);
  bool guest_read(const std::string& file, std::string& data);
  std::string guest_path(const std::string& file, bool create_dirs);
  void disk_write(long long bytes);
  std::string floppy_path() const;
  void floppy_echo(double timeout);
  void floppy_send(const std::string& text);
  void start_remote_desktop();
  void start_nat_forwarding();
  void answer_forwarded_connections();
  void log_power_off();
  [[noreturn]] void save_state();
  [[noreturn]] void idle();
  [[noreturn]] void hang();
  void show(const std::string& line);
  void beat();
  void replay_screen_and_heartbeat();

  std::string uuid_;
  Channel status_;
  FILE* log_ = nullptr;
  VM vm_;
  RunInfo ri_;
  double last_stamp_ = -1;  // microseconds
  double last_refresh_ = 0, last_publish_ = 0;
  double born_ = 0;
  bool dirty_run_ = true;
  bool own_pid_ = false;  // the registry names this process
  std::vector<GuestStep> steps_;
  std::vector<std::string> console_;  // the guest's last console lines
  std::string heartbeat_file_;        // rewritten every heartbeat_period_ s while set
  double heartbeat_period_ = 0;
  double last_beat_ = 0;
  long long beats_ = 0;
  struct NatForward {
    Socket fd;       // listening on the rule's host address and port
    int guest_port;  // where the NAT engine forwards to
  };
  std::vector<NatForward> nat_;
  std::map<int, std::string> served_;  // guest port -> file a `serve` step answers with
};

// A line on the guest's console: kept for `controlvm screenshotpng`.
void VmProcess::show(const std::string& line) {
  for (const std::string& l : split(line, '\n')) console_.push_back(l);
  if (console_.size() > (size_t)kScreenRows * 4) console_.erase(console_.begin(), console_.end() - kScreenRows * 4);
  std::string text;
  for (const std::string& r : screen_rows(console_)) text += r + "\n";
  write_file_atomic(screen_file(uuid_), text);
}

// The guest's heartbeat: the file rewritten (a new file renamed over it)
// with a counter, every period of running time while it is on.
void VmProcess::beat() {
  if (heartbeat_period_ <= 0) return;
  double now = guest_now();
  if (now - last_beat_ < heartbeat_period_) return;
  last_beat_ = now;
  guest_write(heartbeat_file_, fmt("%lld\n", ++beats_));
}

// A VM resumed at a step (a saved state or a snapshot) shows the console
// and keeps the heartbeat its guest had there.
void VmProcess::replay_screen_and_heartbeat() {
  for (int i = 0; i < ri_.pos.step && (size_t)i < steps_.size(); i++) {
    const GuestStep& st = steps_[(size_t)i];
    if (st.op == "log" || st.op == "console") console_.push_back(unescape_text(st.rest));
    if (st.op == "heartbeat" && st.args.size() >= 2) {
      heartbeat_file_ = st.args[0];
      heartbeat_period_ = atof(st.args[1].c_str());
    }
    if (st.op == "heartbeat_stop" || st.op == "hang") heartbeat_period_ = 0;
  }
  if (!console_.empty()) show("");
}

void VmProcess::log(const std::string& text) {
  // Counted in whole microseconds, as printed: a step of 1e-6 added to a
  // double may print as the same stamp again.
  double us = std::floor((now_wall() - ri_.start) * 1e6);
  if (us <= last_stamp_) us = last_stamp_ + 1;
  last_stamp_ = us;
  std::string l = elapsed_stamp((us + 0.5) / 1e6) + " " + vm_log_text(text) + "\n";
  if (log_) {
    fwrite(l.data(), 1, l.size(), log_);
    fflush(log_);
  }
}

void VmProcess::status(const std::string& s) { channel_answer(status_, s); }

bool VmProcess::refresh(bool force) {
  double now = now_mono();
  if (!force && now - last_refresh_ < 0.25) return true;
  last_refresh_ = now;
  if (!is_directory(paths().state)) _Exit(0);
  FileLock lk(paths().lock, false);
  Registry reg = load_registry();
  VM* v = reg.find_vm(uuid_);
  // Unregistered, powered off from outside, or replaced by another start.
  if (!v || (own_pid_ ? v->pid != self_pid() : v->pid != 0)) _Exit(0);
  vm_ = *v;
  return true;
}

void VmProcess::publish(bool force) {
  double now = now_mono();
  if (!force && (!dirty_run_ || now - last_publish_ < 0.1)) return;
  last_publish_ = now;
  dirty_run_ = false;
  write_run_info(uuid_, ri_);
}

void VmProcess::set_state(const std::string& state) {
  FileLock lk(paths().lock, true);
  Registry reg = load_registry();
  VM* v = reg.find_vm(uuid_);
  if (!v) return;
  v->set_state(state);
  save_registry(reg);
}

void VmProcess::finish(const std::string& state, int code, bool keep_position) {
  {
    FileLock lk(paths().lock, true);
    Registry reg = load_registry();
    VM* v = reg.find_vm(uuid_);
    if (v && v->pid == self_pid()) {
      v->set_state(state);
      v->pid = 0;
      v->has_saved = keep_position;
      if (keep_position) {
        v->saved_pos = ri_.pos;
        mkdir_p(v->snapdir());
        write_file_atomic(saved_state_file(*v), saved_state_text(ri_.pos));
      }
      v->dirty = true;
      svc_log(reg, "Machine '" + v->name + "' state changed to " + state);
      save_registry(reg);
    }
  }
  remove_file(run_file(uuid_));
  remove_file(run_file(uuid_) + ".save");
  remove_file(screen_file(uuid_));
  _Exit(code);
}

void VmProcess::tick() {
  if (vm_requested(VmSignal::PowerOff)) {
    log_power_off();
    finish("poweroff", 0, false);
  }
  if (vm_requested(VmSignal::Save)) save_state();
  answer_forwarded_connections();
  refresh(false);
  publish(false);
  beat();
}

// controlvm savestate: the order file the tool left says how the save
// goes (a fault may make it slow, or kill the VM process in the middle).
void VmProcess::save_state() {
  std::string order;
  read_file(run_file(uuid_) + ".save", order);
  log("Console: Machine state changed to 'Saving'");
  set_state("saving");
  if (starts_with(order, "dies")) {
    // Dies abruptly, as a crashed VM process: no further line, no state
    // file; the monitor records the end.
    kill_self();
  }
  double seconds = 0;
  if (starts_with(order, "duration ")) parse_double(trim(order.substr(9)), seconds);
  double end = guest_now() + seconds;
  while (guest_now() < end) {
    sleep_seconds(0.05);
    if (!is_directory(paths().state)) _Exit(0);
  }
  log("SSM: Successfully saved the VM state");
  log("Console: Machine state changed to 'Saved'");
  finish("saved", 0, true);
}

// The real VM's power-off: its teardown (guest state, the statistics of
// every device, with this VM's network counters), then 'PoweredOff'.
void VmProcess::log_power_off() {
  const std::string modern = "/Devices/e1000#0/";
  std::string dev = has(Trait::E1000NamedStats) ? modern : "/Devices/E1k0/";
  for (auto& l : teardown_lines()) {
    if (starts_with(l, modern + "ReceiveBytes"))
      log(fmt("%sReceiveBytes    %lld bytes", dev.c_str(), ri_.rx));
    else if (starts_with(l, modern + "TransmitBytes"))
      log(fmt("%sTransmitBytes    %lld bytes", dev.c_str(), ri_.tx));
    else if (starts_with(l, modern))
      log(dev + l.substr(modern.size()));
    else
      log(l);
  }
  log("Console: Machine state changed to 'PoweredOff'");
}

void VmProcess::burn(double seconds) {
  if (ri_.pos.remaining < 0) ri_.pos.remaining = seconds;
  volatile double sink = 0;
  while (ri_.pos.remaining > 0) {
    double cap = atof(vm_.setting("cpuexecutioncap", "100").c_str());
    if (cap < 1 || cap > 100) cap = 100;
    double window = 0.05, budget = window * cap / 100.0;
    double w0 = now_mono(), c0 = process_cpu_seconds();
    double used = 0;
    while (used < budget && used < ri_.pos.remaining && now_mono() - w0 < window * 2) {
      for (int i = 0; i < 20000; i++) sink = sink + i * 0.5;
      used = process_cpu_seconds() - c0;
    }
    ri_.pos.remaining -= used;
    dirty_run_ = true;
    double rest = window - (now_mono() - w0);
    if (cap < 100 && rest > 0) sleep_seconds(rest);
    tick();
  }
  (void)sink;
}

void VmProcess::guest_sleep(double seconds) {
  if (ri_.pos.remaining < 0) ri_.pos.remaining = seconds;
  // Slices of 0.05 s of real time, whatever the simulated machine's speed.
  double slice = 0.05 * sim_time_scale();
  while (ri_.pos.remaining > 0) {
    double t0 = guest_now();
    guest_pause(ri_.pos.remaining < slice ? ri_.pos.remaining : slice);
    double dt = guest_now() - t0;
    ri_.pos.remaining -= dt < 2 * slice ? dt : 2 * slice;  // time spent stopped does not count
    dirty_run_ = true;
    tick();
  }
}

void VmProcess::guest_write(const std::string& file, const std::string& data) {
  std::string path = guest_path(file, true);
  if (path.empty()) return;
  if (path == "-") {
    log("VMMDev: Guest Log: vboxsim: cannot write '" + file + "' (read-only file system)");
    return;
  }
  if (!write_file_atomic(path, data))
    log("VMMDev: Guest Log: vboxsim: cannot write '" + file + "'");
}

// Resolves a guest path inside a shared folder (the first one, or FOLDER
// in "FOLDER:FILE"); empty when refused, "-" for a write (create_dirs)
// into a read-only folder.
std::string VmProcess::guest_path(const std::string& name, bool create_dirs) {
  refresh(true);
  const SharedFolder* folder = vm_.folders.empty() ? nullptr : &vm_.folders[0];
  std::string file = name;
  size_t colon = name.find(':');
  if (colon != std::string::npos) {
    folder = nullptr;
    for (auto& f : vm_.folders)
      if (f.name == name.substr(0, colon)) folder = &f;
    file = name.substr(colon + 1);
  }
  if (!folder) {
    log("VMMDev: Guest Log: vboxsim: no shared folder for '" + name + "'");
    return "";
  }
  if (!safe_relative(file)) {
    log("VMMDev: Guest Log: vboxsim: refused path '" + name + "'");
    return "";
  }
  if (create_dirs && !folder->writable) return "-";
  std::string root = folder->hostpath;
  // Refuse to follow symbolic links out of the shared folder.
  std::string cur = root;
  auto parts = split_path(file);
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i].empty()) continue;
    cur += "/" + parts[i];
    if (is_symlink(cur)) {
      log("VMMDev: Guest Log: vboxsim: refused path '" + file + "'");
      return "";
    }
    if (create_dirs && i + 1 < parts.size() && !is_directory(cur)) make_dir(cur);
  }
  return root + "/" + file;
}

bool VmProcess::guest_read(const std::string& file, std::string& data) {
  std::string path = guest_path(file, false);
  return !path.empty() && read_file(path, data);
}

// The guest writes to its hard disk: the bytes go to the image attached
// (a VM's differencing image, never the base behind it). Newlines, so that
// an image that also holds the script keeps a valid script.
void VmProcess::disk_write(long long bytes) {
  refresh(true);
  std::string path = first_hdd(vm_);
  FILE* f = path.empty() ? nullptr : open_file(path, "ab");
  if (!f) {
    log("VMMDev: Guest Log: vboxsim: no hard disk to write to");
    return;
  }
  std::string chunk(65536, '\n');
  for (long long left = bytes; left > 0; left -= (long long)chunk.size())
    fwrite(chunk.data(), 1, left < (long long)chunk.size() ? (size_t)left : chunk.size(), f);
  fclose(f);
}

std::string VmProcess::floppy_path() const {
  for (auto& a : vm_.attachments)
    if (a.type == "fdd" && !a.medium.empty()) return a.medium;
  return "";
}

void VmProcess::floppy_echo(double timeout) {
  std::string path = floppy_path();
  if (path.empty()) {
    log("VMMDev: Guest Log: vboxsim: no floppy drive");
    return;
  }
  double end = guest_now() + timeout;
  for (;;) {
    std::string ctl, area;
    if (read_at(path, (long long)kHostToGuestCtl, 1, ctl) && ctl == std::string(1, '\1') &&
        read_at(path, 0, kAreaSize, area)) {
      size_t nul = area.find('\0');
      if (nul != std::string::npos) area.resize(nul);
      write_at(path, (long long)kHostToGuestCtl, std::string(1, '\0'));
      for (auto& l : split(area, '\n'))
        if (!trim(l).empty()) log("VMMDev: Guest Log: floppy: " + l);
      return;
    }
    if (guest_now() > end) break;
    sleep_seconds(0.05);
    tick();
  }
  log("VMMDev: Guest Log: floppy: no data");
}

void VmProcess::floppy_send(const std::string& text) {
  std::string path = floppy_path();
  if (path.empty()) {
    log("VMMDev: Guest Log: vboxsim: no floppy drive");
    return;
  }
  std::string area(kAreaSize, '\0');
  memcpy(&area[0], text.data(), text.size() < kAreaSize - 1 ? text.size() : kAreaSize - 1);
  if (write_at(path, (long long)kAreaSize, area)) write_at(path, (long long)kGuestToHostCtl, std::string(1, '\1'));
}

void VmProcess::step(const GuestStep& st) {
  const auto& a = st.args;
  double d = 0;
  if (st.op == "log") {
    log("VMMDev: Guest Log: " + unescape_text(st.rest));
    show(unescape_text(st.rest));
  } else if (st.op == "console") {
    show(unescape_text(st.rest));
  } else if (st.op == "heartbeat" && a.size() >= 2 && parse_double(a[1], d) && d > 0) {
    heartbeat_file_ = a[0];
    heartbeat_period_ = d;
    last_beat_ = 0;
    beat();
  } else if (st.op == "heartbeat_stop") {
    heartbeat_period_ = 0;
  } else if (st.op == "hang") {
    if (!st.rest.empty()) show(unescape_text(st.rest));
    hang();
  } else if (st.op == "burn" && a.size() >= 1 && parse_double(a[0], d)) {
    burn(d);
  } else if (st.op == "sleep" && a.size() >= 1 && parse_double(a[0], d)) {
    guest_sleep(d);
  } else if (st.op == "progress" && a.size() >= 2) {
    guest_write(a[1], a[0] + "\n");
  } else if ((st.op == "write" || st.op == "trickle") && a.size() >= 1) {
    std::string text = trim(st.rest.substr(st.rest.find(a[0]) + a[0].size()));
    guest_write(a[0], unescape_text(text));
  } else if (st.op == "copy" && a.size() >= 2) {
    std::string data;
    if (!guest_read(a[0], data))
      log("VMMDev: Guest Log: vboxsim: cannot read '" + a[0] + "'");
    else
      guest_write(a[1], data);
  } else if ((st.op == "wait_file" || st.op == "wait_gone") && a.size() >= 1) {
    // wait_file: until the host has put the file there; wait_gone: until
    // the host has taken a file the guest left (a trigger).
    bool gone = st.op == "wait_gone";
    double t = 30;
    if (a.size() >= 2) parse_double(a[1], t);
    std::string data;
    double end = guest_now() + t;
    while (guest_read(a[0], data) == gone) {
      if (guest_now() > end) {
        log("VMMDev: Guest Log: vboxsim: timed out waiting for '" + a[0] + "'" + (gone ? " to go" : ""));
        break;
      }
      sleep_seconds(0.05);
      tick();
    }
  } else if (st.op == "disk_write" && a.size() >= 1) {
    long long n = 0;
    parse_int(a[0], n);
    disk_write(n);
  } else if (st.op == "serve" && a.size() >= 2) {
    long long port = 0;
    if (!parse_int(a[0], port) || port <= 0 || port > 65535) {
      log("VMMDev: Guest Log: vboxsim: bad port '" + a[0] + "'");
    } else {
      served_[(int)port] = a[1];
      log("VMMDev: Guest Log: vboxsim: serving '" + a[1] + "' on port " + a[0]);
    }
  } else if (st.op == "complete" && a.size() >= 1) {
    guest_write(a[0], "");
  } else if (st.op == "floppy_echo") {
    double t = 30;
    if (!a.empty()) parse_double(a[0], t);
    floppy_echo(t);
  } else if (st.op == "floppy_send") {
    floppy_send(unescape_text(st.rest));
  } else if (st.op == "traffic" && a.size() >= 2) {
    long long rx = 0, tx = 0;
    parse_int(a[0], rx);
    parse_int(a[1], tx);
    refresh(true);
    if (vm_.setting("cableconnected1", "on") != "on") {
      log("VMMDev: Guest Log: vboxsim: link down");
    } else {
      ri_.rx += rx > 0 ? rx : 0;
      ri_.tx += tx > 0 ? tx : 0;
      dirty_run_ = true;
    }
  } else if (st.op == "shutdown") {
    long long code = 0;
    if (!a.empty()) parse_int(a[0], code);
    log("VMMDev: Guest Log: vboxsim: guest shutdown");
    log_power_off();
    finish("poweroff", (int)(code & 0xff), false);
  } else if (st.op == "crash" && !a.empty() && a[0] == "aborted") {
    _Exit(1);  // abrupt end; the monitor records "aborted"
  } else if (st.op == "crash" && !a.empty() && a[0] == "gurumeditation") {
    log("!!! VCPU0: Guru Meditation -2701 (VERR_TRPM_DONT_PANIC)");
    log("Console: Machine state changed to 'GuruMeditation'");
    set_state("gurumeditation");
    for (;;) {
      sleep_seconds(0.05);
      tick();
    }
  } else if (st.op == "guest_oom") {
    log("VMMDev: Guest Log: EXIT_OUT_OF_MEMORY");
  } else if (st.op == "host_memory_low") {
    // A runtime error that pauses the VM rather than ending it.
    log("Console: VM runtime error: fatal=false, errorID=HostMemoryLow message=\"Unable to allocate and lock "
        "memory. The virtual machine will be paused. Please close applications to free up memory or close the "
        "VM\"");
    log("Console: Machine state changed to 'Paused'");
    set_state("paused");
    stop_self();
  } else if (st.op == "host_oom") {
    std::string code = a.empty() ? "VERR_NO_MEMORY" : a[0];
    if (code == "VERR_NO_MEMORY")
      log("VMSetError: Unable to allocate and lock memory. The virtual machine will be paused. Please close "
          "applications to free up memory or close the VM (VERR_NO_MEMORY)");
    else
      log("VMSetError: " + hwaccel_text(code) + " (" + code + ")");
    log_power_off();
    finish("poweroff", 1, false);
  } else {
    log("VMMDev: Guest Log: vboxsim: unknown step '" + st.op + (st.rest.empty() ? "" : " " + st.rest) + "'");
  }
}

// The remote-desktop server of a VM with --vrde on really listens on its
// port, so a caller can see whether it does. Without a server (no pack
// before 7.2.6) the VM runs without it, as the real one does.
void VmProcess::start_remote_desktop() {
  if (vm_.setting("vrde", "off") != "on") return;
  if (!remote_desktop_available()) {
    log("VRDE: VirtualBox Remote Desktop Extension is not available.");
    ri_.vrde_port = -1;
    return;
  }
  log("VRDE: loaded version 1 of the server.");
  std::string ports = vm_.setting("vrdeport", vm_.setting("vrdeproperty[TCP/Ports]", "3389"));
  std::string addr = vm_.setting("vrdeaddress", vm_.setting("vrdeproperty[TCP/Address]", ""));
  int port = atoi(ports.c_str());
  if (port <= 0) port = 3389;
  if (tcp_listen(addr, port, 4, false, false) != kNoSocket) {
    log(fmt("VRDP: TCP server listening on port %d.", port));
    ri_.vrde_port = port;  // the socket stays open for the life of the VM
    return;
  }
  log(fmt("VRDP: Failed to start the TCP server on port %d (VERR_NET_ADDRESS_IN_USE).", port));
  ri_.vrde_port = 0;
}

// The NAT engine of the real VM listens on the host side of each TCP
// forwarding rule for the life of the VM and passes connections to the
// guest's port. Here a connection is answered when the guest runs a `serve`
// step for that port (a one-page web server: every request gets the file),
// and closed unanswered otherwise or while the cable is unplugged.
void VmProcess::start_nat_forwarding() {
  for (const std::string& rule : vm_.natpf) {
    std::vector<std::string> f = split(rule, ',');
    if (f.size() < 6 || f[1] != "tcp") continue;
    int host_port = atoi(f[3].c_str()), guest_port = atoi(f[5].c_str());
    Socket fd = tcp_listen(f[2], host_port, 8, true, true);
    if (fd != kNoSocket) {
      log(fmt("NAT: set redirect TCP host %s:%d => guest 10.0.2.15:%d", f[2].empty() ? "0.0.0.0" : f[2].c_str(),
              host_port, guest_port));
      nat_.push_back(NatForward{fd, guest_port});
    } else {
      log(fmt("NAT: failed to redirect TCP %s:%d => 10.0.2.15:%d", f[2].c_str(), host_port, guest_port));
    }
  }
}

void VmProcess::answer_forwarded_connections() {
  for (const NatForward& n : nat_) {
    for (;;) {
      Socket c = tcp_accept(n.fd);
      if (c == kNoSocket) break;
      auto served = served_.find(n.guest_port);
      if (served != served_.end() && vm_.setting("cableconnected1", "on") == "on") {
        // The request: read until its blank line (a bounded wait).
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && socket_readable(c, 500)) {
          long r = socket_read(c, buf, sizeof buf);
          if (r <= 0) break;
          request.append(buf, (size_t)r);
        }
        std::string body, head;
        if (guest_read(served->second, body)) {
          head = fmt("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %zu\r\n\r\n", body.size());
        } else {
          body = "not found\n";
          head = fmt("HTTP/1.0 404 Not Found\r\nContent-Length: %zu\r\n\r\n", body.size());
        }
        std::string reply = head + body;
        for (size_t off = 0; off < reply.size();) {
          long w = socket_write(c, reply.data() + off, reply.size() - off);
          if (w <= 0) break;
          off += (size_t)w;
        }
      }
      socket_close(c);
    }
  }
}

void VmProcess::idle() {
  double since = guest_now();
  for (;;) {
    sleep_seconds(0.05);
    tick();
    if (guest_now() - since > faults().vm_idle) {
      log("vboxsim: guest idle for too long, powering off");
      log("Console: Machine state changed to 'Aborted'");
      finish("aborted", 0, false);
    }
  }
}

// The guest is stuck (a kernel hang, a deadlock): no more steps, no
// heartbeat, no log line; the VM stays running until it is powered off.
void VmProcess::hang() {
  heartbeat_period_ = 0;
  for (;;) {
    sleep_seconds(0.05);
    tick();
  }
}

void VmProcess::run() {
  born_ = now_mono();
  vm_listen_for_requests();

  ri_.pid = self_pid();
  ri_.start = now_wall();
  {
    FileLock lk(paths().lock, false);
    Registry reg = load_registry();
    VM* v = reg.find_vm(uuid_);
    if (!v) {
      status("FAIL\nThe machine is not registered\n");
      _Exit(1);
    }
    vm_ = *v;
  }
  const Faults& f = faults();
  // Without a working kernel driver the VM process ends before it writes
  // its log: startvm tells of an unexpected end with exit code 1.
  if (f.driver_missing || f.driver_broken) _Exit(1);
  mkdir_p(vm_.logdir());
  std::string lp = vm_.logdir() + "/VBox.log";
  for (int i = 3; i >= 1; i--) {
    std::string from = i == 1 ? lp : fmt("%s.%d", lp.c_str(), i - 1);
    rename_replacing(from, fmt("%s.%d", lp.c_str(), i));
  }
  log_ = open_file(lp, "wb");
  // Appended to: a line the tool adds from outside goes after the last.
  if (log_) fclose(log_);
  log_ = open_file(lp, "ab");
  log(fmt("VirtualBox VM %s linux.amd64 (Jan 16 %d 10:12:33) release log", version().banner().c_str(),
          version().year()));
  log("Log opened " + iso_time(now_wall(), true));
  log("Build Type: release");
  log("OS Product: Linux");
  log("Executable: /usr/lib/virtualbox/VBoxHeadless");
  log(fmt("Process ID: %d", self_pid()));
  log("Package type: LINUX_64BITS_GENERIC");
  log("Installed Extension Packs:");
  log(extpack_log_line());
  log("Console: Machine state changed to 'Starting'");
  // Dies before it powers up: startvm tells of an unexpected end.
  if (f.start_terminates) _Exit(f.start_terminates);

  std::string failure = f.start_failure;
  if (failure.empty() && f.kernel_module_warning) failure = "VERR_VM_DRIVER_NOT_INSTALLED";
  if (!failure.empty()) {
    std::string text = hwaccel_text(failure) + " (" + failure + ")";
    log("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
        "aComponent={ConsoleWrap} aText={" + text + "}, preserve=false aResultDetail=-4009");
    log("Console: Machine state changed to 'PoweredOff'");
    log("Power up failed (vrc=" + failure + ", " + (has(Trait::PowerUpHrc) ? "hrc" : "rc") +
        "=NS_ERROR_FAILURE (0X80004005))");
    {
      // The answer goes out before the lock is released: once the registry
      // no longer names this process, the monitor kills it at its next look,
      // and a starter left without an answer reports a crash instead.
      FileLock lk(paths().lock, true);
      Registry reg = load_registry();
      if (VM* v = reg.find_vm(uuid_)) {
        v->set_state("poweroff");
        v->pid = 0;
        save_registry(reg);
      }
      status("FAIL\n" + text + "\n");
    }
    _Exit(1);
  }

  // A VM started from a saved state loads it first; a state file that is
  // missing or not one stops the start, and the VM stays saved.
  bool resumed = vm_.has_saved;
  if (resumed) {
    std::string file = saved_state_file(vm_), text;
    GuestPos pos;
    const char* verr = nullptr;
    if (!read_file(file, text)) verr = "VERR_FILE_NOT_FOUND";
    else if (!parse_saved_state(text, pos)) verr = "VERR_SSM_INTEGRITY_MAGIC";
    if (verr) {
      std::string msg = "VM cannot start because the saved state file '" + file + "' is invalid (" + verr +
                        "). Delete the saved state prior to starting the VM";
      log("ERROR [COM]: aRC=VBOX_E_FILE_ERROR (0x80bb0004) aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
          "aComponent={ConsoleWrap} aText={" + msg + "}, preserve=false aResultDetail=0");
      log("Console: Machine state changed to 'Saved'");
      log(std::string("Power up failed (vrc=") + verr + ", " + (has(Trait::PowerUpHrc) ? "hrc" : "rc") +
          "=VBOX_E_FILE_ERROR (0X80BB0004))");
      FileLock lk(paths().lock, true);
      Registry reg = load_registry();
      if (VM* v = reg.find_vm(uuid_)) {
        v->set_state("saved");
        v->pid = 0;
        save_registry(reg);
      }
      status("FAIL\ncode=0x80bb0004\n" + msg + "\n");
      _Exit(1);
    }
    vm_.saved_pos = pos;
  }

  start_remote_desktop();
  start_nat_forwarding();

  if (resumed) ri_.pos = vm_.saved_pos;
  {
    FileLock lk(paths().lock, true);
    Registry reg = load_registry();
    VM* v = reg.find_vm(uuid_);
    if (!v) {
      status("FAIL\nThe machine is not registered\n");
      _Exit(1);
    }
    const std::string state = f.start_stuck.empty() ? "running" : f.start_stuck;
    v->set_state(state);
    v->pid = self_pid();
    v->has_saved = false;
    own_pid_ = true;
    svc_log(reg, "Machine '" + v->name + "' state changed to " + state);
    save_registry(reg);
    remove_file(v->snapdir() + "/saved.sav");
    vm_ = *v;
  }
  remove_file(run_file(uuid_) + ".base");
  publish(true);
  if (!f.start_stuck.empty()) {
    // Powering up never ends: no guest runs, the state stays until the VM
    // is powered off.
    std::string shown = f.start_stuck;
    if (!shown.empty()) shown[0] = (char)toupper((unsigned char)shown[0]);
    log("Console: Machine state changed to '" + shown + "'");
    status("OK\n");
    show("vboxsim: powering up...");
    for (;;) {
      sleep_seconds(0.05);
      tick();
    }
  }
  log("Console: Machine state changed to 'Running'");
  if (resumed) {
    log(fmt("vboxsim: resuming guest at step %d", ri_.pos.step) +
        (ri_.pos.remaining >= 0 ? fmt(" (%.3f s left in it)", ri_.pos.remaining) : std::string()));
  }
  status("OK\n");

  // The guest: the script in the first attached hard disk image (for a
  // differencing image, in the base it reads through to).
  std::string script;
  std::string disk = first_hdd(vm_);
  if (!disk.empty()) {
    FileLock lk(paths().lock, false);
    script = read_script(base_image_of(load_registry(), disk));
  }
  steps_ = parse_guest_script(script);
  remove_file(screen_file(uuid_));
  if (resumed) replay_screen_and_heartbeat();
  while (ri_.pos.step >= 0 && (size_t)ri_.pos.step < steps_.size()) {
    tick();
    step(steps_[(size_t)ri_.pos.step]);
    ri_.pos.step++;
    ri_.pos.remaining = -1;
    dirty_run_ = true;
    publish(true);
  }
  idle();
}

// ------------------------------------------------------------- the monitor

bool still_ours(const std::string& uuid, int pid, double age) {
  if (!is_directory(paths().state) || !file_exists(paths().registry)) return false;
  FileLock lk(paths().lock, false);
  if (!lk.held()) return false;
  Registry reg = load_registry();
  VM* v = reg.find_vm(uuid);
  if (!v) return false;
  if (v->pid == pid) return true;
  return v->pid == 0 && v->state == "starting" && age < 30;
}

}  // namespace

void vm_process_main(const std::string& uuid, Channel answer) { VmProcess(uuid, answer).run(); }

std::string make_monitor_marker(const std::string& uuid) {
  // Lets a caller wait until no process of this home is left.
  std::string marker = paths().state + fmt("/monitors/%d", self_pid());
  mkdir_p(paths().state + "/monitors");
  write_file_atomic(marker, uuid + "\n");
  return marker;
}

void vm_monitor_main(const std::string& uuid, VmChild child, const std::string& marker) {
  const int vmpid = child.pid;
  double born = now_mono(), guest_born = guest_now(), last_check = 0;
  bool reaped = false;
  for (;;) {
    // Looks whether the VM ended without collecting it, so that a slow
    // reaper (reap_delay) can leave it a zombie after recording its state.
    if (child_ended(child)) break;
    double now = now_mono();
    if (now - last_check >= 1.0) {
      last_check = now;
      bool ours = still_ours(uuid, vmpid, now - born);
      if (!ours || guest_now() - guest_born > faults().vm_lifetime) {
        child_kill(child);
        reaped = true;
        break;
      }
    }
    sleep_seconds(0.1);
  }
  // A VM that ended without recording its final state crashed.
  if (is_directory(paths().state)) {
    FileLock lk(paths().lock, true);
    if (lk.held()) {
      Registry reg = load_registry();
      VM* v = reg.find_vm(uuid);
      if (v && v->pid == vmpid) {
        v->set_state(crashed_state(*v));
        v->pid = 0;
        v->dirty = true;
        svc_log(reg, "Machine '" + v->name + "' state changed to " + v->state);
        save_registry(reg);
        remove_file(run_file(uuid));
      }
    }
  }
  if (!reaped) {
    // The service knows the VM has ended; its process is collected only
    // after reap_delay (as long as the home lives).
    double until = now_mono() + faults().reap_delay / sim_time_scale();
    while (now_mono() < until && is_directory(paths().state)) sleep_seconds(0.1);
  }
  // A child already collected (ECHILD) needs nothing more.
  if (!reaped) child_collect(child);
  remove_file(marker);
  _Exit(0);
}

std::string hwaccel_text(const std::string& verr) {
  for (auto& k : kTexts)
    if (verr == k.code) return k.text;
  return "Failed to power up the virtual machine";
}

bool safe_relative(const std::string& p) {
  if (p.empty() || p[0] == '/' || path_is_absolute(p)) return false;
  for (auto& c : split_path(p))
    if (c == "..") return false;
  return true;
}

std::string unescape_text(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == 'n') { r += '\n'; i++; continue; }
      if (n == 't') { r += '\t'; i++; continue; }
      if (n == '\\') { r += '\\'; i++; continue; }
    }
    r += s[i];
  }
  return r;
}

std::vector<GuestStep> parse_guest_script(const std::string& text) {
  std::vector<GuestStep> steps;
  for (auto& raw : split(text, '\n')) {
    std::string l = trim(raw);
    if (l.empty() || l[0] == '#') continue;
    GuestStep st;
    size_t sp = l.find_first_of(" \t");
    st.op = l.substr(0, sp);
    if (sp != std::string::npos) {
      std::string rest = l.substr(sp);
      size_t b = rest.find_first_not_of(" \t");
      st.rest = b == std::string::npos ? "" : rest.substr(b);
    }
    st.args = split_words(st.rest);
    steps.push_back(st);
  }
  return steps;
}

int launch_vm(const std::string& uuid, const std::string& name) {
  std::string answer;
  const char* verr = "";
  if (!spawn_vm(uuid, 20, answer, verr)) {
    err(std::string("VBoxManage: error: Failed to launch the VM process (") + verr + ")\n");
    return 1;
  }
  if (starts_with(answer, "OK")) return 0;
  if (starts_with(answer, "FAIL\n")) {
    std::string text = trim(answer.substr(5));
    // The failure's result code, when it is not NS_ERROR_FAILURE.
    std::string name_of_code = "NS_ERROR_FAILURE", code_hex = "0x80004005";
    if (starts_with(text, "code=")) {
      size_t nl = text.find('\n');
      code_hex = text.substr(5, nl == std::string::npos ? std::string::npos : nl - 5);
      bool ok = false;
      name_of_code = code_name(code_value(code_hex, ok));
      text = nl == std::string::npos ? "" : trim(text.substr(nl + 1));
    }
    if (text.find("(VERR_") != std::string::npos) {
      err("VBoxManage: error: " + text + "\n");
      err("VBoxManage: error: Details: code " + name_of_code + " (" + code_hex + "), component " +
          component("Console") + ", interface IConsole\n");
    } else {
      api_error(text, 0x80BB0001, component("Machine"), "IMachine", "", "");
    }
    return 1;
  }
  int code = faults().start_terminates ? faults().start_terminates : 1;
  err("VBoxManage: error: The virtual machine '" + name + "' has terminated unexpectedly during startup with exit code " +
      fmt(has(Trait::StartupExitCodeHex) ? "%d (%#x)\n" : "%d\n", code, code));
  err(fmt("VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component %s, interface IMachine\n",
          component("Machine").c_str()));
  FileLock lk(paths().lock, true);
  Registry reg = load_registry();
  if (VM* v = reg.find_vm(uuid)) {
    if (v->state == "starting") {
      // Without a working driver the VM never ran: its state stays what
      // it was (genuine 7.2.22: "poweroff" after the failed start).
      bool no_driver = faults().driver_missing || faults().driver_broken;
      v->set_state(no_driver ? (v->has_saved ? "saved" : "poweroff") : crashed_state(*v));
      save_registry(reg);
    }
  }
  return 1;
}

}  // namespace vboxsim
