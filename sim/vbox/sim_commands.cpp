// The management commands. Each handler takes the registry lock, loads the
// registry, acts, saves, and writes the real tool's texts to the buffered
// output. Handlers return the process exit status.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "sim.h"

namespace vboxsim {

namespace {

using Args = std::vector<std::string>;

// Names of source files that the handlers pass to api_error as its file argument. Helpers shared
// by several commands, such as need_vm, take the name as a parameter, so that the error points at
// the file of the command that was called.
const char* kMisc = "VBoxManageMisc.cpp";
const char* kModify = "VBoxManageModifyVM.cpp";
const char* kStorage = "VBoxManageStorageController.cpp";
const char* kDisk = "VBoxManageDisk.cpp";
const char* kInfo = "VBoxManageInfo.cpp";
const char* kControl = "VBoxManageControlVM.cpp";
const char* kSnapshot = "VBoxManageSnapshot.cpp";
const char* kBandwidth = "VBoxManageBandwidthControl.cpp";
const char* kDebug = "VBoxManageDebugVM.cpp";

// Declared here because need_mutable_vm words its error with it, ahead of the definition further
// down.
std::string human_state(const std::string& s);

// The registry under the lock: exclusive for commands that change it,
// shared for those that only read it.
struct Session {
  // The lock has to stay declared before reg. Members are initialised in the order of their
  // declaration, so load_registry runs with the lock already requested; the other way round the
  // registry would be read while another command may be writing it.
  FileLock lock;
  Registry reg;
  explicit Session(bool exclusive = true) : lock(paths().lock, exclusive), reg(load_registry()) {}
  // Nothing is written back by itself when a Session ends. A handler that returns early without
  // save() or changed() drops what it altered in reg, and the error paths count on that to leave
  // the registry as it was.
  void save() { save_registry(reg); }
  // From here on reg is a copy that may be out of date. stop_vm and save_vm therefore take what
  // they need from the VM before unlocking and load a fresh registry for the later update, instead
  // of saving this one.
  void unlock() { lock.release(); }
  // Saves a change to vm (its settings file included); the handler's success.
  int changed(VM& vm) {
    // The flag has to be set before the save, because save_registry receives just the registry and
    // learns from the VM itself that its settings file is due for rewriting.
    vm.dirty = true;
    save();
    return 0;
  }
};

// A VM found by its UUID whose settings could not be read: the tool can
// open no session on it (genuine 7.2.22, showvminfo_inaccessible_by_uuid).
void inaccessible_vm(const char* file) {
  api_error("The object functionality is limited", 0x80070005, component("Machine"), "IMachine",
            "LockMachine(a->session, LockType_Shared)", file);
}

// The VM a command acts on; an inaccessible one only for the commands
// that take it (accessible = false).
VM* need_vm(Session& s, const std::string& id, const char* file, bool accessible = true) {
  // Prints the reason itself when it returns null, so a caller has nothing to do but return 1. The
  // pointer leads into s.reg.vms: adding or erasing a VM there makes it invalid, which is why
  // unregistervm copies what it still needs first.
  VM* vm = s.reg.find_vm(id);
  if (!vm) machine_not_found(id, file);
  if (vm && accessible && !vm->access_error.empty()) {
    inaccessible_vm(file);
    return nullptr;
  }
  return vm;
}

// A VM whose settings may change: one that runs holds the session lock
// (startvm reports it in the launch form).
VM* need_stopped_vm(Session& s, const std::string& id, const char* file, bool launch = false) {
  // Builds on need_vm, so an unknown or inaccessible VM has already been reported when null comes
  // back. Online covers paused and starting as well as running, hence a VM that is just being
  // started is refused too.
  VM* vm = need_vm(s, id, file);
  if (vm && state_is_online(vm->state)) {
    lock_error(vm->name, launch, file);
    return nullptr;
  }
  return vm;
}

// A VM whose settings may change: also not one that holds a saved state,
// whose hardware must stay as it was saved.
VM* need_mutable_vm(Session& s, const std::string& id, const char* file, const std::string& context) {
  // The strictest of the lookups: it goes through need_stopped_vm and then refuses the two states
  // that carry a saved state. context is the API call shown in the error, so each command passes
  // the call it would have made.
  VM* vm = need_stopped_vm(s, id, file);
  if (vm && (vm->state == "saved" || vm->state == "aborted-saved")) {
    api_error("The machine is not mutable (state is " + human_state(vm->state) + ")", 0x80BB0002,
              component("SessionMachine"), "IMachine", context, file);
    return nullptr;
  }
  return vm;
}

// A VM that has a console to talk to.
VM* need_running_vm(Session& s, const std::string& id, const char* file) {
  // The reverse of need_stopped_vm. Online is wider than the state running, so a handler that
  // needs one exact state, such as pause or savestate, has to test vm->state again afterwards.
  VM* vm = need_vm(s, id, file);
  if (vm && !state_is_online(vm->state)) {
    not_running(vm->name);
    return nullptr;
  }
  return vm;
}

// Returns the exit status of syntax_error, so that an option parser can write return
// missing_value(...) and be done.
int missing_value(const std::string& option, const std::string& usage) {
  return syntax_error("Missing the 1st value for option " + option, usage);
}

// Takes exactly on and off in lower case; On or 1 fail. On failure out is left as it was, and the
// caller words the error, since the message differs from option to option.
bool parse_bool(const std::string& v, bool& out) {
  if (v == "on") {
    out = true;
    return true;
  }
  if (v == "off") {
    out = false;
    return true;
  }
  return false;
}

// Turns the registry's state word into the name used in API errors, for instance aborted-saved
// into AbortedSaved. The long listing has a wording of its own in human_info, and the
// machine-readable one prints the registry's word as it is.
std::string human_state(const std::string& s) {
  static const std::map<std::string, std::string> m = {
      {"poweroff", "PoweredOff"}, {"saved", "Saved"},     {"aborted", "Aborted"}, {"aborted-saved", "AbortedSaved"},
      {"running", "Running"},     {"paused", "Paused"},   {"gurumeditation", "Stuck"},
      {"starting", "Starting"},   {"stopping", "Stopping"}, {"saving", "Saving"},
      {"restoring", "Restoring"}};
  // A state that is not in the table is returned unchanged, so the error text still shows
  // something useful.
  auto it = m.find(s);
  return it == m.end() ? s : it->second;
}

void invalid_state(const VM& vm, const std::string& call) {
  api_error("Invalid machine state: " + human_state(vm.state), 0x80BB0002, component("Console"),
            "IConsole", call, kControl);
}

// Media ------------------------------------------------------------------

std::string medium_format(const std::string& path) {
  // Judges by the file name's ending alone, without opening the file: Disk.VDI gives VDI because
  // the name is lowered first, and an ending not listed here, or none, gives RAW.
  std::string l = lower(path);
  if (ends_with(l, ".vdi")) return "VDI";
  if (ends_with(l, ".vmdk")) return "VMDK";
  if (ends_with(l, ".vhd")) return "VHD";
  return "RAW";
}

void medium_not_found(const std::string& path, const char* file) {
  api_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", 0x80BB0004,
            component("Medium"), "IMedium",
            "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
            "fForceNewUuidOnOpen, pMedium.asOutParam())",
            file);
}

// A UUID no registered medium has is taken for a file name, which it is
// not (genuine 7.2.22, closemedium_leftover_by_uuid_same_service).
int unknown_medium_uuid(const std::string& uuid) {
  api_error("The given path '" + uuid + "' is not fully qualified", 0x80BB0004, component("Medium"), "IMedium",
            "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
            "pMedium.asOutParam())",
            kDisk);
  return 1;
}

// Maps the word of the command line to the type kept in the registry. The empty result means that
// the word is no medium type, which closemedium and showmediuminfo use to tell an optional type
// word from the medium itself: in "disk a.vdi" the first word is consumed, in "a.vdi" it is the
// target.
std::string medium_type_of(const std::string& word) {
  if (word == "disk") return "hdd";
  if (word == "floppy") return "floppy";
  if (word == "dvd") return "dvd";
  return "";
}

// list -------------------------------------------------------------------

std::string cpu_description() {
  // Takes the text after the colon of the first "model name" line, which then stands for every
  // processor. A host without /proc/cpuinfo, or whose file has no such line, ends at the fixed
  // text below.
  std::string text;
  if (read_file("/proc/cpuinfo", text)) {
    for (auto& l : split(text, '\n'))
      if (starts_with(l, "model name")) {
        size_t c = l.find(':');
        if (c != std::string::npos) return trim(l.substr(c + 1));
      }
  }
  return "Unknown CPU";
}

int list_hostinfo() {
  const Faults& f = faults();
  // With this fault the command prints nothing at all and fails, so a caller meets an empty answer
  // along with exit status 1.
  if (f.hostinfo_empty) return 1;
  HostFacts host = host_facts();
  long n = host.cpus;
  long long total = host.memory_mb, avail = host.available_mb;
  std::string osname = host.os_name, osver = host.os_version;
  std::string r = "Host Information:\n\n";
  r += "Host time: " + iso_time(now_wall(), true) + "\n";
  // One number from host_facts feeds the online, total and core counts alike, so hyper-threading
  // does not show in this listing.
  r += fmt("Processor online count: %ld\n", n);
  // The fault removes just this line. The online count above stays, so a caller that looks for
  // "Processor count" finds the rest of the listing intact without it.
  if (!f.hostinfo_noprocessors) r += fmt("Processor count: %ld\n", n);
  if (has(Trait::HostinfoCpuFeatures)) {
    r += fmt("Processor online core count: %ld\n", n);
    r += fmt("Processor core count: %ld\n", n);
    r += "Processor supports HW virtualization: yes\n";
    r += "Processor supports PAE: yes\n";
    r += "Processor supports long mode: yes\n";
    r += "Processor supports nested paging: yes\n";
    r += "Processor supports unrestricted guest: yes\n";
  }
  if (has(Trait::HostinfoNestedHwVirt)) r += "Processor supports nested HW virtualization: yes\n";
  if (has(Trait::HostinfoVmsaveVmload)) r += "Processor supports virt. vmsave/vmload: no\n";
  std::string desc = cpu_description();
  for (long i = 0; i < n; i++) {
    r += fmt("Processor#%ld speed: unknown\n", i);
    r += fmt("Processor#%ld description: %s\n", i, desc.c_str());
  }
  r += fmt("Memory size: %lld MByte\n", total);
  r += fmt("Memory available: %lld MByte\n", avail);
  r += "Operating system: " + osname + "\n";
  r += "Operating system version: " + osver + "\n";
  out(r);
  return 0;
}

int list_extpacks() {
  out(extpack_listing());
  return 0;
}

// list hdds / floppies: one block per registered medium of the kind, in
// the layout of 7.2.22 (genuine): floppies without a parent line, in
// their default write mode, writethrough.
int list_media(const std::string& kind) {
  // A shared lock will do, because nothing here changes the registry; several listings can run
  // side by side.
  Session s(false);
  std::string r;
  for (auto& m : s.reg.media) {
    if (m.type != kind) continue;
    FileInfo st;
    std::string base = base_image_of(s.reg, m.path);
    // The size comes from the file at the root of the image chain, since a differencing image has
    // the capacity of its base and not that of its own small file. A file that cannot be examined
    // counts as 0 bytes.
    long long bytes = file_info(base, st) ? st.size : 0;
    bool closed = !m.closed_listed_mb.empty();
    // The file of such an entry is gone, so the capacity comes from the MBytes noted when it was
    // closed. They are shifted back to bytes so that the rounding below applies to both cases:
    // "16" becomes 16777216 and prints as 16 again.
    if (closed) bytes = atoll(m.closed_listed_mb.c_str()) << 20;
    r += "UUID:           " + m.uuid + "\n";
    if (kind == "hdd") r += "Parent UUID:    " + (m.parent.empty() ? std::string("base") : m.parent) + "\n";
    r += "State:          " + std::string(medium_access_error(m).empty() && !closed ? "created" : "inaccessible") +
         "\n";
    std::string type = medium_type_text(s.reg, m);
    if (kind == "floppy" && m.mtype == "normal") type = "writethrough";
    r += "Type:           " + type + "\n";
    r += "Location:       " + m.path + "\n";
    r += "Storage format: " + (kind == "floppy" ? std::string("RAW") : medium_format(m.path)) + "\n";
    // Rounds up to whole MBytes: 0 bytes give 0, 1 byte gives 1, 1048576 bytes give 1 and 1048577
    // bytes give 2.
    r += fmt("Capacity:       %lld MBytes\n", (bytes + (1 << 20) - 1) >> 20);
    r += "Encryption:     disabled\n\n";
  }
  out(r);
  return 0;
}

std::string human_info(const VM& vm, Registry& reg);

// An inaccessible VM in the long listing: what is known of it on standard
// output, why it cannot be read on standard error (genuine 7.2.22,
// list_vms_long_inaccessible).
void list_inaccessible_vm(const VM& v) {
  out("Name:            <inaccessible!>\n");
  out("UUID:            " + v.uuid + "\n");
  out("Config file:     " + v.cfgfile + "\n");
  out("Encryption:     disabled\n");
  out("Access error details:\n\n");
  err("VBoxManage: error: " + v.access_error + "\n");
  err("VBoxManage: error: /build/reproducible-path/virtualbox-" + version().dotted() +
      "-dfsg/src/VBox/Main/src-server/MachineImpl.cpp[999] (nsresult Machine::i_registeredInit())\n");
  err("VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component " + component("Machine") +
      ", interface IMachine\n");
}

// The first word that is not the long option names the subcommand, and further words are skipped.
// The long form matters for vms and runningvms; the other subcommands have one layout.
int cmd_list(const Args& a) {
  const char* usage = "list: VBoxManage list [-l] vms|runningvms|hostinfo|extpacks|hdds|floppies";
  std::string what;
  bool longform = false;
  for (size_t i = 1; i < a.size(); i++) {
    if (a[i] == "--long" || a[i] == "-l") longform = true;
    else if (what.empty()) what = a[i];
  }
  if (what.empty()) return syntax_error("Missing subcommand for \"list\" command.", usage);
  if (what == "hostinfo") return list_hostinfo();
  if (what == "extpacks") return list_extpacks();
  if (what == "hdds") return list_media("hdd");
  if (what == "floppies") return list_media("floppy");
  if (what == "vms" || what == "runningvms") {
    Session s(false);
    for (auto& v : s.reg.vms) {
      bool inaccessible = !v.access_error.empty();
      // An inaccessible VM is left out of runningvms whatever state the registry holds for it, but
      // it does appear in vms under a placeholder name with its UUID.
      if (what == "runningvms" && (inaccessible || !state_is_online(v.state))) continue;
      if (longform && inaccessible) list_inaccessible_vm(v);
      else if (longform) out(human_info(v, s.reg) + "\n");
      else out("\"" + (inaccessible ? std::string("<inaccessible>") : v.name) + "\" {" + v.uuid + "}\n");
    }
    return 0;
  }
  return syntax_error("Unknown subcommand: " + what, usage);
}

// createvm / registervm / unregistervm -------------------------------------

void default_settings(VM& vm) {
  // All values are kept as text under the keys that modifyvm uses, with the adapter number
  // appended for per-adapter ones (nic1, cableconnected1). Settings not listed here get their
  // default from the caller of VM::setting when they are shown.
  vm.settings["memory"] = "128";
  vm.settings["cpus"] = "1";
  vm.settings["vram"] = "8";
  vm.settings["cpuexecutioncap"] = "100";
  vm.settings["acpi"] = "on";
  vm.settings["ioapic"] = "on";
  vm.settings["hwvirtex"] = "on";
  vm.settings["nestedpaging"] = "on";
  vm.settings["boot1"] = "floppy";
  vm.settings["boot2"] = "dvd";
  vm.settings["boot3"] = "disk";
  vm.settings["boot4"] = "none";
  vm.settings["nic1"] = "nat";
  vm.settings["cableconnected1"] = "on";
  // This stays under the key audio, while modifyvm stores under audiodriver. machine_readable
  // looks for audiodriver first and falls back to this entry, so the value counts until the driver
  // is changed.
  vm.settings["audio"] = "pulse";
  vm.settings["usb"] = "off";
  vm.settings["clipboard"] = "disabled";
  vm.settings["draganddrop"] = "disabled";
  vm.settings["vrde"] = "off";
  // A fixed prefix of six digits plus the first six characters of a fresh UUID, in lower case,
  // make up the twelve digits of the address, so VMs created one after another get different ones.
  vm.settings["macaddress1"] = "080027" + lower(new_uuid().substr(0, 6));
}

// Options are parsed and checked before the lock is taken. Then every refusal comes before the
// settings file is written, so a createvm that is turned down leaves nothing behind on disk or in
// the registry.
int cmd_createvm(const Args& a) {
  std::string name, base, ostype = "Other", uuid;
  bool reg = false;
  for (size_t i = 1; i < a.size(); i++) {
    const std::string& o = a[i];
    // Moves on to the next word and stores it, or returns false when the command line ends. The
    // reference o was bound at the top of the loop, so it still names the option after i has
    // moved, and the error shows the right word.
    auto val = [&](std::string& dst) -> bool {
      if (i + 1 >= a.size()) return false;
      dst = a[++i];
      return true;
    };
    // Receives the values of options that are accepted but have no effect here, such as --groups
    // and --cipher. Their value must still be consumed, or it would be read as an unknown option
    // next.
    std::string ignore;
    if (o == "--name" || o == "-name") {
      if (!val(name)) return missing_value(o, "createvm");
    } else if (o == "--basefolder") {
      if (!val(base)) return missing_value(o, "createvm");
    } else if (o == "--ostype") {
      if (!val(ostype)) return missing_value(o, "createvm");
    } else if (o == "--uuid") {
      if (!val(uuid)) return missing_value(o, "createvm");
    } else if (o == "--groups" || o == "--platform-architecture" || o == "--cipher" ||
               o == "--password-id" || o == "--password") {
      if (!val(ignore)) return missing_value(o, "createvm");
    } else if (o == "--register") {
      reg = true;
    } else if (o == "--default") {
    } else {
      return syntax_error("Unknown option: " + o, "createvm --name <name> [--basefolder <dir>] [--ostype <type>] [--register]");
    }
  }
  if (name.empty()) return syntax_error("Parameter --name is required", "createvm");
  if (!uuid.empty() && !looks_like_uuid(uuid)) return syntax_error("Invalid UUID format " + uuid, "createvm");
  if (base.empty()) {
    std::string h = home_dir();
    base = (h.empty() ? std::string("/tmp") : h) + "/VirtualBox VMs";
  }
  // The VM gets a folder of its own name: --name vm1 with --basefolder /srv gives
  // /srv/vm1/vm1.vbox. The log and snapshot folders are later derived from this path.
  std::string cfg = native_path(absolute_path(base) + "/" + name + "/" + name + ".vbox");
  Session s;
  std::string context =
      "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
      "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())";
  // Tested while the exclusive lock is held, so two createvm commands for the same name cannot
  // both find the path free and overwrite one another's file.
  if (file_exists(cfg)) {
    api_error("Machine settings file '" + cfg + "' already exists", 0x80BB0004, component("Machine"),
              "IMachine", context, kMisc);
    return 1;
  }
  VM vm;
  vm.name = name;
  // A UUID given by the user may come in braces or capitals; it is stored bare and in lower case,
  // so that later texts and comparisons meet a single form.
  vm.uuid = uuid.empty() ? new_uuid() : lower(strip_braces(uuid));
  vm.ostype = ostype;
  vm.cfgfile = cfg;
  vm.set_state("poweroff");
  default_settings(vm);
  if (reg) {
    // The clash is checked just for a VM that is to be registered; one that merely gets a settings
    // file may share its name with a registered one. The test stands before the file is written so
    // that a refusal leaves no file.
    if (s.reg.find_vm(name) || s.reg.find_vm(vm.uuid)) {
      api_error("A machine named '" + name + "' is already registered", 0x80BB000C,
                component("VirtualBox"), "IVirtualBox", "RegisterMachine(machine)", kMisc);
      return 1;
    }
  }
  if (!write_settings_file(vm)) {
    api_error("Could not create the machine settings file '" + cfg + "' (VERR_ACCESS_DENIED)",
              0x80BB0004, component("Machine"), "IMachine", context, kMisc);
    return 1;
  }
  // Without --register the settings file is the whole result, and the registry is neither changed
  // nor saved. registervm can take the VM in later from that file.
  if (reg) {
    s.reg.vms.push_back(vm);
    svc_log(s.reg, "Machine '" + name + "' {" + vm.uuid + "} registered");
    s.save();
  }
  out("Virtual machine '" + name + "' is created" + (reg ? " and registered" : "") + ".\n");
  out("UUID: " + vm.uuid + "\n");
  out("Settings file: '" + cfg + "'\n");
  return 0;
}

int cmd_registervm(const Args& a) {
  if (a.size() < 2) return syntax_error("Incorrect number of parameters", "registervm <filename>");
  std::string path = absolute_path(a[1]);
  Session s;
  VM vm;
  if (!file_exists(path)) {
    api_error("Runtime error opening '" + path + "' for reading: -102 (File not found.).", 0x80BB0004,
              component("Machine"), "IMachine",
              "OpenMachine(Bstr(a->argv[0]).raw(), Bstr().raw(), machine.asOutParam())", kMisc);
    return 1;
  }
  // Fills vm from the file. The fields that depend on where the file lies or on a live process are
  // corrected further down, before the VM enters the registry.
  if (!read_settings_file(path, vm)) {
    api_error("Could not load the settings file '" + path + "'", 0x80BB000A, component("Machine"),
              "IMachine", "OpenMachine(Bstr(a->argv[0]).raw(), Bstr().raw(), machine.asOutParam())",
              kMisc);
    return 1;
  }
  // Identity goes by the UUID in the settings file, so the same VM copied to a second folder is
  // refused, and the message names the settings file already registered under that UUID.
  if (VM* other = s.reg.find_vm(vm.uuid)) {
    api_error("Registered machine with UUID {" + vm.uuid + "} ('" + other->cfgfile + "') already exists",
              0x80070057, component("VirtualBox"), "IVirtualBox", "RegisterMachine(machine)", kMisc);
    return 1;
  }
  // The path given on the command line replaces any location that came with the file. The log and
  // snapshot folders derive from cfgfile, so a VM whose folder was moved is found with its logs
  // and snapshots at the new place.
  vm.cfgfile = path;
  vm.pid = 0;
  // The file may have been written while the VM ran. No process belongs to it now (pid is 0), so
  // an online state is turned into the one a VM has after its process died; otherwise the VM would
  // count as locked.
  if (state_is_online(vm.state)) vm.set_state(crashed_state(vm));
  // Registers the images the VM refers to, with the attachment's type mapped to the medium's: fdd
  // to floppy, dvddrive to dvd, anything else to hdd. Empty drives and images whose file is
  // missing are passed over, yet the attachment itself stays in the VM.
  for (auto& at : vm.attachments)
    if (!at.medium.empty() && file_exists(at.medium))
      s.reg.add_medium(at.medium, at.type == "fdd" ? "floppy" : at.type == "dvddrive" ? "dvd" : "hdd")
          .machine_registry = true;
  s.reg.vms.push_back(vm);
  svc_log(s.reg, "Machine '" + vm.name + "' {" + vm.uuid + "} registered");
  s.save();
  return 0;
}

// Works from the inside outwards: files first, then the folder that held them, and the VM's own
// folder last. Disk images are not handled here; the caller decides which of those may go.
void remove_vm_files(const VM& vm) {
  std::string folder = vm.folder();
  remove_file(vm.cfgfile);
  remove_file(vm.cfgfile + "-prev");
  // Number 0 is the current VBox.log and 1 to 3 are the older ones, VBox.log.1 to VBox.log.3.
  for (int i = 0; i <= 3; i++) {
    std::string l = vm.logdir() + "/VBox.log" + (i ? fmt(".%d", i) : "");
    remove_file(l);
  }
  remove_dir(vm.logdir());
  remove_file(vm.snapdir() + "/saved.sav");
  remove_dir(vm.snapdir());
  remove_dir(folder);
}

int cmd_unregistervm(const Args& a) {
  if (a.size() < 2) return syntax_error("VM name required", "unregistervm <uuid|vmname> [--delete]");
  bool del = false;
  for (size_t i = 2; i < a.size(); i++) {
    if (a[i] == "--delete" || a[i] == "-delete" || a[i] == "--delete-all") del = true;
    else return syntax_error("Invalid parameter '" + a[i] + "'", "unregistervm <uuid|vmname> [--delete]");
  }
  Session s;
  // The last argument lets an inaccessible VM through, since getting rid of such an entry is one
  // of the things this command is for.
  VM* vm = need_vm(s, a[1], kMisc, false);
  if (!vm) return 1;
  if (!vm->access_error.empty()) {
    // Nothing of it to delete: --delete is refused, yet the entry goes
    // (genuine 7.2.22, unregistervm_delete_inaccessible_by_uuid).
    std::string uuid = vm->uuid;
    // The position is worked out from the pointer's distance to the first element. After the erase
    // vm no longer points at this VM, hence the copy of the UUID made just before.
    s.reg.vms.erase(s.reg.vms.begin() + (vm - &s.reg.vms[0]));
    svc_log(s.reg, "Machine {" + uuid + "} unregistered");
    s.save();
    if (!del) return 0;
    api_error("The object is not ready", 0x80070005, component("Machine"), "IMachine",
              "DeleteConfig(ComSafeArrayAsInParam(aMedia), pProgress.asOutParam())", kMisc);
    return 1;
  }
  // A stuck VM (gurumeditation) is the one online state let through, although its process may
  // still exist; that process is ended below.
  if (state_is_online(vm->state) && vm->state != "gurumeditation") {
    api_error("Cannot unregister the machine '" + vm->name + "' while it is locked", 0x80BB0007,
              component("Machine"), "IMachine",
              "Unregister(CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))",
              kMisc);
    return 1;
  }
  if (vm->pid && process_alive(vm->pid)) signal_process(vm->pid, VmSignal::Kill);
  // The erase on the next line invalidates vm, so the rest works on this copy. The VM must leave
  // the registry before its disks are looked at: users_of then reports other VMs alone, and a disk
  // that is used nowhere else yields an empty list.
  VM copy = *vm;
  s.reg.vms.erase(s.reg.vms.begin() + (vm - &s.reg.vms[0]));
  if (del) {
    for (auto& at : copy.attachments) {
      // Deletion concerns hard disks. Images in floppy and DVD drives keep both their file and
      // their registry entry.
      if (at.type != "hdd" || at.medium.empty()) continue;
      // A disk that another VM still has attached is kept, as ordinary disks may be shared between
      // VMs.
      if (!s.reg.users_of(at.medium).empty()) continue;
      Medium* med = s.reg.find_medium(at.medium, "");
      // A base with differencing images has to stay, because each of those holds just the changes
      // and cannot be read without it.
      if (med && !s.reg.children_of(med->uuid).empty()) continue;
      remove_file(at.medium);
      s.reg.media.erase(std::remove_if(s.reg.media.begin(), s.reg.media.end(),
                                       [&](const Medium& m) { return m.path == at.medium; }),
                        s.reg.media.end());
    }
    remove_vm_files(copy);
    progress();
  }
  // Done with and without --delete: the runtime file describes a process, and after this command
  // the VM has none.
  remove_file(run_file(copy.uuid));
  svc_log(s.reg, "Machine '" + copy.name + "' {" + copy.uuid + "} unregistered");
  s.save();
  return 0;
}

// modifyvm ---------------------------------------------------------------

enum Kind { BOOL, INT, STR, ENUM };
// One row per option of modifyvm. An empty alias means there is no second spelling. An empty key
// marks the options that cmd_modifyvm handles by name because their value goes into a field of the
// VM and not into settings; a row with a key is stored without further code.
struct Opt {
  const char* name;
  const char* alias;
  const char* key;
  Kind kind;
  const char* values;  // ENUM: '|' separated
};
// kind picks the test in check_value, and values matters for ENUM rows alone. The names in values
// are in lower case, because the typed word is lowered before it is compared and stored.
const Opt kOpts[] = {
    {"--memory", "", "memory", INT, ""},
    {"--cpus", "", "cpus", INT, ""},
    {"--vram", "", "vram", INT, ""},
    {"--acpi", "", "acpi", BOOL, ""},
    {"--ioapic", "", "ioapic", BOOL, ""},
    {"--pae", "--x86-pae", "pae", BOOL, ""},
    {"--longmode", "--x86-long-mode", "longmode", BOOL, ""},
    {"--hwvirtex", "--x86-hwvirtex", "hwvirtex", BOOL, ""},
    {"--nestedpaging", "--x86-nested-paging", "nestedpaging", BOOL, ""},
    {"--largepages", "--x86-large-pages", "largepages", BOOL, ""},
    {"--vtxvpid", "--x86-vtx-vpid", "vtxvpid", BOOL, ""},
    {"--vtxux", "--x86-vtx-ux", "vtxux", BOOL, ""},
    {"--hpet", "", "hpet", BOOL, ""},
    {"--rtcuseutc", "--rtc-use-utc", "rtcuseutc", BOOL, ""},
    {"--pagefusion", "--page-fusion", "pagefusion", BOOL, ""},
    {"--cpuhotplug", "--cpu-hotplug", "cpuhotplug", BOOL, ""},
    {"--usb", "--usb-ohci", "usb", BOOL, ""},
    {"--usbehci", "--usb-ehci", "usbehci", BOOL, ""},
    {"--usbxhci", "--usb-xhci", "usbxhci", BOOL, ""},
    {"--audio", "", "audio", ENUM, "none|null|default|pulse|alsa|oss|coreaudio|dsound|was"},
    {"--audio-driver", "", "audiodriver", ENUM, "none|null|default|pulse|alsa|oss|coreaudio|dsound|was"},
    {"--audio-enabled", "", "audioenabled", BOOL, ""},
    {"--audioin", "--audio-in", "audioin", BOOL, ""},
    {"--audioout", "--audio-out", "audioout", BOOL, ""},
    {"--clipboard", "--clipboard-mode", "clipboard", ENUM, "disabled|hosttoguest|guesttohost|bidirectional"},
    {"--draganddrop", "--drag-and-drop", "draganddrop", ENUM, "disabled|hosttoguest|guesttohost|bidirectional"},
    {"--vrde", "", "vrde", BOOL, ""},
    {"--vrdeport", "--vrde-port", "vrdeport", STR, ""},
    {"--vrdeaddress", "--vrde-address", "vrdeaddress", STR, ""},
    {"--vrdeextpack", "--vrde-extpack", "vrdeextpack", STR, ""},
    {"--vrdeauthlibrary", "--vrde-auth-library", "vrdeauthlibrary", STR, ""},
    {"--vrdeauthtype", "--vrde-auth-type", "vrdeauthtype", ENUM, "null|external|guest"},
    {"--vrdemulticon", "--vrde-multi-con", "vrdemulticon", BOOL, ""},
    {"--vrdereusecon", "--vrde-reuse-con", "vrdereusecon", BOOL, ""},
    {"--vrdevideochannel", "--vrde-video-channel", "vrdevideochannel", BOOL, ""},
    {"--cpuexecutioncap", "--cpu-execution-cap", "cpuexecutioncap", INT, ""},
    {"--graphicscontroller", "--graphics-controller", "graphicscontroller", STR, ""},
    {"--firmware", "", "firmware", STR, ""},
    {"--chipset", "", "chipset", STR, ""},
    {"--mouse", "", "mouse", STR, ""},
    {"--keyboard", "", "keyboard", STR, ""},
    {"--paravirtprovider", "--paravirt-provider", "paravirtprovider", STR, ""},
    {"--boot1", "", "boot1", ENUM, "none|floppy|dvd|disk|net"},
    {"--boot2", "", "boot2", ENUM, "none|floppy|dvd|disk|net"},
    {"--boot3", "", "boot3", ENUM, "none|floppy|dvd|disk|net"},
    {"--boot4", "", "boot4", ENUM, "none|floppy|dvd|disk|net"},
    {"--groups", "", "groups", STR, ""},
    {"--ostype", "--os-type", "", STR, ""},
    {"--description", "", "", STR, ""},
    {"--name", "", "", STR, ""},
};

// Per-adapter options: --nicN, --nictypeN, --cableconnectedN, --nicspeedN,
// --natdnsproxyN ...; the key gets the adapter number.
const Opt kNicOpts[] = {
    {"--nic", "--nic", "nic", ENUM, "none|null|nat|bridged|intnet|hostonly|hostonlynet|generic|natnetwork|cloud"},
    {"--nictype", "--nic-type", "nictype", STR, ""},
    {"--cableconnected", "--cable-connected", "cableconnected", BOOL, ""},
    {"--nicspeed", "--nic-speed", "nicspeed", INT, ""},
    {"--natdnsproxy", "--nat-dns-proxy", "natdnsproxy", BOOL, ""},
    {"--natdnshostresolver", "--nat-dns-host-resolver", "natdnshostresolver", BOOL, ""},
    {"--macaddress", "--mac-address", "macaddress", STR, ""},
    {"--bridgeadapter", "--bridge-adapter", "bridgeadapter", STR, ""},
    {"--nicbandwidthgroup", "--nic-bandwidth-group", "nicbandwidthgroup", STR, ""},
};

// Matches the stem followed by exactly one digit from 1 to 8. With the stem --nic, --nic1 gives 1,
// while --nictype1, --nic9 and --nic12 fail, so the order of the rows in kNicOpts does not matter.
// idx is written on success alone.
bool split_index(const std::string& opt, const std::string& stem, int& idx) {
  if (!starts_with(opt, stem) || opt.size() != stem.size() + 1) return false;
  char c = opt.back();
  if (c < '1' || c > '8') return false;
  idx = c - '0';
  return true;
}

// A rule has six fields: name, protocol, host address, host port, guest address, guest port. In
// "ssh,tcp,,2222,,22" the ports are fields 3 and 5 counted from 0, and the two addresses may stay
// empty, as their content is not examined. The name is required, since deletion goes by it.
bool valid_natpf(const std::string& rule, std::string& name) {
  auto f = split(rule, ',');
  if (f.size() != 6 || f[0].empty()) return false;
  std::string proto = lower(f[1]);
  if (proto != "tcp" && proto != "udp") return false;
  long long hp, gp;
  if (!parse_int(f[3], hp) || !parse_int(f[5], gp) || hp < 0 || hp > 65535 || gp < 0 || gp > 65535)
    return false;
  name = f[0];
  return true;
}

// Adds or deletes a NAT rule of adapter 1; returns false after printing an error.
bool natpf(VM& vm, const std::string& rule, bool del, const char* file, int& rc) {
  const std::string ctx_add =
      "AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), RTStrToUInt16(strHostPort), "
      "Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))";
  // In this case rule holds the bare name. The remaining rules keep their order, so the numbers in
  // the Forwarding(n) lines of showvminfo move down by one behind the deleted rule.
  if (del) {
    for (size_t i = 0; i < vm.natpf.size(); i++)
      if (split(vm.natpf[i], ',')[0] == rule) {
        vm.natpf.erase(vm.natpf.begin() + (long)i);
        return true;
      }
    api_error("A NAT rule of this name does not exist", 0x80070057, component("NATEngine"),
              "INATEngine", "RemoveRedirect(Bstr(ValueUnion.psz).raw())", file);
    rc = 1;
    return false;
  }
  std::string name;
  if (!valid_natpf(rule, name)) {
    rc = syntax_error("Invalid NAT rule '" + rule + "'", "--natpf<1-N> [<rulename>],tcp|udp,[<hostip>],<hostport>,[<guestip>],<guestport>");
    return false;
  }
  // Names must be unique because delete removes the first rule that carries the name. The
  // comparison is case-sensitive, unlike the one of the protocol.
  for (auto& r : vm.natpf)
    if (split(r, ',')[0] == name) {
      api_error("A NAT rule of this name already exists", 0x80070057, component("NATEngine"),
                "INATEngine", ctx_add, file);
      rc = 1;
      return false;
    }
  // The rule is stored as typed, not rebuilt from its parsed fields, so showvminfo returns exactly
  // the text that was given.
  vm.natpf.push_back(rule);
  return true;
}

// Checks the form of a value without changing it; converting an ENUM to lower case is left to the
// caller that stores it. On failure the error is printed and rc holds the status to return.
bool check_value(const std::string& opt, Kind kind, const char* values, const std::string& v,
                 int& rc) {
  bool bv;
  long long n;
  switch (kind) {
    case BOOL:
      if (parse_bool(v, bv)) return true;
      break;
    case INT:
      if (parse_int(v, n)) return true;
      break;
    case ENUM:
      for (auto& e : split(values, '|'))
        if (lower(v) == e) return true;
      break;
    case STR:
      return true;
  }
  // Reached through the break of each kind whose test failed; the successful ones have returned
  // inside the switch.
  rc = syntax_error("Invalid " + opt + " argument '" + v + "'", "modifyvm <uuid|vmname> [options]");
  return false;
}

// Covers the limits that check_value cannot know, and those of three keys alone. For any other key
// n may be 0 or meaningless, which does no harm because no branch looks at it. As an example, cpus
// accepts 64 and refuses 0 and 65.
bool range_check(const std::string& key, const std::string& v, int& rc) {
  long long n = 0;
  parse_int(v, n);
  std::string ctx;
  if (key == "cpus" && (n < 1 || n > 64)) {
    api_error(fmt("Invalid virtual CPU count: %lld (must be in range [1, 64])", n), 0x80070057,
              component("Machine"), "IMachine", "COMSETTER(CPUCount)(ValueUnion.u32)", kModify);
  } else if (key == "memory" && (n < 4 || n > 2097152)) {
    api_error(fmt("Invalid RAM size: %lld MB (must be in range [4, 2097152] MB)", n), 0x80070057,
              component("Machine"), "IMachine", "COMSETTER(MemorySize)(ValueUnion.u32)", kModify);
  } else if (key == "cpuexecutioncap" && (n < 1 || n > 100)) {
    api_error(fmt("Invalid CPU execution cap value: %lld (must be in range [1, 100])", n), 0x80070057,
              component("Machine"), "IMachine", "COMSETTER(CPUExecutionCap)(ValueUnion.u32)", kModify);
  } else {
    return true;
  }
  rc = 1;
  return false;
}

// Walks the options from left to right on a copy of the VM. Each word is tried against the plain
// options, then the per-adapter ones, then the NAT, serial and parallel port and remote desktop
// forms, and an option that matches none ends the command before anything is saved.
int cmd_modifyvm(const Args& a) {
  if (a.size() < 2) return syntax_error("Not enough parameters", "modifyvm <uuid|vmname> [options]");
  Session s;
  VM* vmp = need_mutable_vm(s, a[1], kModify, "SaveSettings()");
  if (!vmp) return 1;
  VM vm = *vmp;  // changes are kept only when every option succeeds
  int rc = 0;
  for (size_t i = 2; i < a.size(); i++) {
    const std::string& o = a[i];
    // Tells whether count more words follow the option at i, and otherwise prints the error and
    // sets rc. It does not move i; the branches do that when they take the words.
    auto need = [&](size_t count) -> bool {
      if (i + count < a.size()) return true;
      rc = missing_value(o, "modifyvm <uuid|vmname> [options]");
      return false;
    };
    const Opt* opt = nullptr;
    for (auto& x : kOpts)
      if (o == x.name || (*x.alias && o == x.alias)) opt = &x;
    if (opt) {
      if (!need(1)) return rc;
      std::string v = a[++i];
      if (!check_value(o, opt->kind, opt->values, v, rc)) return rc;
      // Just a warning on standard error: the option still takes effect and the exit status is not
      // touched by it.
      if (o == "--audio" && has(Trait::AudioDeprecated))
        err("Warning: --audio is deprecated and will be removed soon. Use --audio-driver instead!\n");
      if (std::string(opt->name) == "--ostype") vm.ostype = v;
      else if (std::string(opt->name) == "--description") vm.description = v;
      else if (std::string(opt->name) == "--name") {
        // A VM may be given the name it already has, so a hit counts as a clash when it is another
        // VM, told apart by the UUID.
        if (s.reg.find_vm(v) && s.reg.find_vm(v)->uuid != vm.uuid) {
          api_error("A machine named '" + v + "' already exists", 0x80BB000C, component("Machine"),
                    "IMachine", "COMSETTER(Name)(Bstr(ValueUnion.psz).raw())", kModify);
          return 1;
        }
        vm.name = v;
      } else {
        if (!range_check(opt->key, v, rc)) return rc;
        std::string key = opt->key, value = opt->kind == ENUM ? lower(v) : v;
        // The old --audio sets the driver and, with "none", switches the
        // device off; --audio-driver sets only the driver ("none" is the
        // Null driver, the device stays on) and --audio-enabled switches
        // it (genuine 7.2.22).
        if (key == "audio") {
          vm.settings["audioenabled"] = value == "none" ? "off" : "on";
          key = "audiodriver";
        }
        // Applies to both spellings after the branch above has joined them. --audio none thus
        // stores audioenabled=off with audiodriver=null and is listed as audio="none";
        // --audio-driver none stores audiodriver=null and, with the device on, is listed as
        // audio="null".
        if (key == "audiodriver" && value == "none") value = "null";
        vm.settings[key] = value;
      }
      continue;
    }
    int idx = 0;
    const Opt* nopt = nullptr;
    // Every row is tried with both of its spellings. Since split_index leaves idx alone when it
    // fails, the adapter number of the matching row survives the rows tried after it.
    for (auto& x : kNicOpts)
      if (split_index(o, x.name, idx) || split_index(o, x.alias, idx)) nopt = &x;
    if (nopt) {
      if (!need(1)) return rc;
      std::string v = a[++i];
      if (!check_value(o, nopt->kind, nopt->values, v, rc)) return rc;
      // The number becomes part of the key: --nictype2 is stored as nictype2, the form in which
      // machine_readable asks for it.
      vm.settings[fmt("%s%d", nopt->key, idx)] = nopt->kind == ENUM ? lower(v) : v;
      continue;
    }
    if (split_index(o, "--natpf", idx) || split_index(o, "--nat-pf", idx)) {
      if (!need(1)) return rc;
      std::string v = a[++i];
      // Deleting takes two words, the word delete and the name of the rule, while adding takes the
      // rule alone; hence the second check for a value.
      if (v == "delete") {
        if (!need(1)) return rc;
        if (!natpf(vm, a[++i], true, kModify, rc)) return rc;
      } else if (!natpf(vm, v, false, kModify, rc)) {
        return rc;
      }
      continue;
    }
    if (split_index(o, "--uart", idx) || split_index(o, "--lpt", idx)) {
      if (!need(1)) return rc;
      std::string key = o.substr(2);
      // The word off stands alone, and any other setting consists of two words, which are stored
      // joined by a comma: --uart1 0x3F8 4 becomes uart1 = "0x3F8,4". The option's own name
      // without its two dashes serves as the key.
      if (a[i + 1] == "off") {
        vm.settings[key] = "off";
        i++;
      } else {
        if (!need(2)) return rc;
        vm.settings[key] = a[i + 1] + "," + a[i + 2];
        i += 2;
      }
      continue;
    }
    if (o == "--vrdeproperty" || o == "--vrde-property") {
      if (!need(1)) return rc;
      std::string v = a[++i];
      size_t eq = v.find('=');
      // The text is cut at the first equals sign, so the value may contain more of them or be
      // empty, but the name may not be empty. TCP/Ports=5000 is stored under
      // vrdeproperty[TCP/Ports], where machine_readable finds it as the fallback for the port.
      if (eq == std::string::npos || eq == 0)
        return syntax_error("Invalid --vrdeproperty argument '" + v + "'", "modifyvm");
      vm.settings["vrdeproperty[" + v.substr(0, eq) + "]"] = v.substr(eq + 1);
      continue;
    }
    return syntax_error("Unknown option: " + o, "modifyvm <uuid|vmname> [--memory <ramsize>] [--cpus <n>] ...");
  }
  *vmp = vm;
  return s.changed(*vmp);
}

// storagectl / storageattach ---------------------------------------------

struct BusInfo {
  // bus must be written in lower case, as bus_info lowers just the word it is asked for. ports is
  // the count a new controller starts with, devices the number of units on each port, and maxports
  // the upper limit for --portcount.
  const char* bus;
  const char* model;
  int ports, devices, maxports;
};
const BusInfo kBuses[] = {
    {"ide", "PIIX4", 2, 2, 2},        {"sata", "IntelAhci", 30, 1, 30}, {"scsi", "LsiLogic", 16, 1, 16},
    {"floppy", "I82078", 1, 2, 1},    {"sas", "LsiLogicSas", 8, 1, 255}, {"usb", "USB", 8, 1, 8},
    {"pcie", "NVMe", 1, 1, 255},      {"virtio", "VirtIO", 1, 1, 255},
};
// The spellings that are stored and shown. storagectl compares without regard to case and then
// takes the entry from here, so intelahci is recorded as IntelAhci.
const char* kModels[] = {"PIIX3", "PIIX4", "ICH6", "IntelAhci", "LsiLogic", "BusLogic", "I82078",
                         "LsiLogicSas", "USB", "NVMe", "VirtIO"};

int controller_not_found(const std::string& name, const std::string& context) {
  api_error("Could not find a storage controller named '" + name + "'", 0x80BB0001, component("Machine"),
            "IMachine", context, kStorage);
  return 1;
}

// Returns a pointer into the constant table, which stays valid for the whole run, or null for a
// bus that is not in it.
const BusInfo* bus_info(const std::string& bus) {
  for (auto& b : kBuses)
    if (lower(bus) == b.bus) return &b;
  return nullptr;
}

// The usage text of 7.2 (genuine 7.2.22 output).
const char* const kStoragectlUsage72 =
    "Usage - Manage a storage controller:\n"
    "\n"
    "  VBoxManage storagectl <uuid | vmname> <--name=controller-name> [--add= floppy\n"
    "      | ide | pcie | sas | sata | scsi | usb] [--controller= BusLogic | I82078\n"
    "      | ICH6 | IntelAhci | LSILogic | LSILogicSAS | NVMe | PIIX3 | PIIX4 | USB\n"
    "      | VirtIO] [--bootable= on | off] [--hostiocache= on | off]\n"
    "      [--portcount=count] [--remove] [--rename=new-controller-name]\n";

// Creates, changes or removes a controller. All values are checked before the lock is taken; after
// that the command finds the controller or adds it, and the remaining options are applied to
// whichever it is, so --add and --portcount can go together.
int cmd_storagectl(const Args& a) {
  const char* usage = "storagectl <uuid|vmname> --name <name> [--add ide|sata|scsi|floppy|sas|usb|pcie|virtio] [--controller <type>] [--portcount <n>] [--hostiocache on|off] [--bootable on|off] [--remove]";
  if (a.size() < 2) return syntax_error("Not enough parameters", usage);
  std::string name, add, model, portcount, hostio, bootable;
  bool remove = false;
  for (size_t i = 2; i < a.size(); i++) {
    const std::string& o = a[i];
    // Points at the string that takes the option's value. It stays null for --remove, which has
    // none, and the step below then consumes no further word.
    std::string* dst = nullptr;
    if (o == "--name") dst = &name;
    else if (o == "--add") dst = &add;
    else if (o == "--controller") dst = &model;
    else if (o == "--portcount" || (o == "--sataportcount" && !has(Trait::NoSataPortCount))) dst = &portcount;
    else if (o == "--hostiocache") dst = &hostio;
    else if (o == "--bootable") dst = &bootable;
    else if (o == "--remove") remove = true;
    else if (has(Trait::NoSataPortCount)) return syntax_error_text("Unknown option: " + o, kStoragectlUsage72);
    else return syntax_error("Unknown option: " + o, usage);
    if (dst) {
      if (i + 1 >= a.size()) return missing_value(o, usage);
      *dst = a[++i];
    }
  }
  if (name.empty()) return syntax_error("Storage controller name not specified", usage);
  const BusInfo* bi = nullptr;
  if (!add.empty() && !(bi = bus_info(add))) return syntax_error("Invalid --add argument '" + add + "'", usage);
  std::string canon_model;
  if (!model.empty()) {
    for (auto* m : kModels)
      if (lower(model) == lower(m)) canon_model = m;
    if (canon_model.empty()) return syntax_error("Invalid --type argument '" + model + "'", usage);
  }
  long long pc = 0;
  if (!portcount.empty() && !parse_int(portcount, pc)) return syntax_error("Invalid --portcount argument '" + portcount + "'", usage);
  // These are placeholders for the parser. They reach the controller when the option was given,
  // which is tested again at the end, so leaving an option out keeps the present setting.
  bool hio = true, boot = true;
  if (!hostio.empty() && !parse_bool(hostio, hio)) return syntax_error("Invalid --hostiocache argument '" + hostio + "'", usage);
  if (!bootable.empty() && !parse_bool(bootable, boot)) return syntax_error("Invalid --bootable argument '" + bootable + "'", usage);

  Session s;
  VM* vm = need_mutable_vm(s, a[1], kStorage, "RemoveStorageController(Bstr(pszCtl).raw())");
  if (!vm) return 1;
  auto it = std::find_if(vm->controllers.begin(), vm->controllers.end(),
                         [&](const Controller& c) { return c.name == name; });
  if (remove) {
    if (it == vm->controllers.end()) return controller_not_found(name, "RemoveStorageController(Bstr(pszCtl).raw())");
    vm->controllers.erase(it);
    // Attachments refer to their controller by name, so they have to go with it; a new controller
    // of the same name would otherwise inherit them. The media stay registered.
    vm->attachments.erase(std::remove_if(vm->attachments.begin(), vm->attachments.end(),
                                         [&](const Attachment& x) { return x.ctl == name; }),
                          vm->attachments.end());
    return s.changed(*vm);
  }
  if (bi) {
    if (it != vm->controllers.end()) {
      api_error("Storage controller named '" + name + "' already exists", 0x80BB000C,
                component("Machine"), "IMachine",
                "AddStorageController(Bstr(pszCtl).raw(), StorageBus_" + std::string(bi->bus) +
                    ", ctl.asOutParam())",
                kStorage);
      return 1;
    }
    Controller c;
    c.name = name;
    c.bus = bi->bus;
    c.model = bi->model;
    c.portcount = bi->ports;
    vm->controllers.push_back(c);
    // push_back may move the whole vector, which makes the old iterator invalid, so it is set anew
    // to the controller just added.
    it = vm->controllers.end() - 1;
  } else if (it == vm->controllers.end()) {
    return controller_not_found(name, "GetStorageControllerByName(Bstr(pszCtl).raw(), ctl.asOutParam())");
  }
  const BusInfo* cur = bus_info(it->bus);
  if (!canon_model.empty()) it->model = canon_model;
  if (!portcount.empty()) {
    // The limit depends on the controller's bus: a sata controller accepts 1 to 30 ports. A
    // refusal returns without saving, so a controller added by the same command is not kept
    // either.
    if (pc < 1 || (cur && pc > cur->maxports)) {
      api_error(fmt("Invalid port count: %lld (must be in range [1, %d])", pc, cur ? cur->maxports : 1),
                0x80070057, component("StorageController"), "IStorageController",
                "COMSETTER(PortCount)(u32)", kStorage);
      return 1;
    }
    it->portcount = (int)pc;
  }
  if (!hostio.empty()) it->hostiocache = hio;
  if (!bootable.empty()) it->bootable = boot;
  return s.changed(*vm);
}

int cmd_storageattach(const Args& a) {
  const char* usage = "storageattach <uuid|vmname> --storagectl <name> [--port <number>] [--device <number>] [--type dvddrive|hdd|fdd] [--medium none|emptydrive|<uuid|filename>] [--setuuid <uuid>]";
  if (a.size() < 2) return syntax_error("Not enough parameters", usage);
  std::string ctl, port = "0", device = "0", type, medium, setuuid, mtype, ignore;
  bool have_setuuid = false;
  for (size_t i = 2; i < a.size(); i++) {
    const std::string& o = a[i];
    // Options that are accepted without effect, such as --nonrotational, leave dst at ignore, so
    // their value is still consumed at the end of the loop.
    std::string* dst = &ignore;
    if (o == "--storagectl") dst = &ctl;
    else if (o == "--port") dst = &port;
    else if (o == "--device") dst = &device;
    else if (o == "--type") dst = &type;
    else if (o == "--medium") dst = &medium;
    else if (o == "--mtype") dst = &mtype;
    else if (o == "--setuuid") {
      dst = &setuuid;
      // Needed to tell --setuuid with an empty value, which asks for a new random UUID, from the
      // option not being given, which leaves the medium's UUID alone.
      have_setuuid = true;
    } else if (o == "--nonrotational" || o == "--discard" || o == "--hotpluggable" ||
               o == "--comment" || o == "--passthrough" || o == "--tempeject" || o == "--forceunmount" ||
               o == "--bandwidthgroup" || o == "--setparentuuid") {
      // The one accepted option without a value; it skips the step that would take the next word.
      if (o == "--forceunmount") continue;
    } else {
      return syntax_error("Unknown option: " + o, usage);
    }
    if (i + 1 >= a.size()) return missing_value(o, usage);
    *dst = a[++i];
  }
  if (ctl.empty()) return syntax_error("Storage controller name not specified", usage);
  long long p = 0, d = 0;
  if (!parse_int(port, p)) return syntax_error("Invalid --port argument '" + port + "'", usage);
  if (!parse_int(device, d)) return syntax_error("Invalid --device argument '" + device + "'", usage);
  if (!type.empty() && type != "hdd" && type != "fdd" && type != "dvddrive")
    return syntax_error("Invalid --type argument '" + type + "'", usage);
  if (have_setuuid && !setuuid.empty() && !looks_like_uuid(setuuid))
    return syntax_error("Invalid UUID '" + setuuid + "'", usage);
  mtype = lower(mtype);
  if (!mtype.empty() && mtype != "normal" && mtype != "writethrough" && mtype != "immutable" &&
      mtype != "shareable" && mtype != "readonly" && mtype != "multiattach")
    return syntax_error("Invalid medium type '" + mtype + "'", usage);

  Session s;
  VM* vm = need_mutable_vm(s, a[1], kStorage, "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, pMedium2Mount)");
  if (!vm) return 1;
  auto it = std::find_if(vm->controllers.begin(), vm->controllers.end(),
                         [&](const Controller& c) { return c.name == ctl; });
  if (it == vm->controllers.end()) {
    api_error("Could not find a controller named '" + ctl + "'", 0x80BB0001, component("Machine"),
              "IMachine", "GetStorageControllerByName(Bstr(pszCtl).raw(), storageCtl.asOutParam())",
              kStorage);
    return 1;
  }
  const BusInfo* bi = bus_info(it->bus);
  // The upper bounds count from 0 and follow the controller as it is set up now: a sata controller
  // with 30 ports takes ports 0 to 29 with device 0, an ide controller ports 0 and 1 with devices
  // 0 and 1.
  int max_port = it->portcount - 1, max_dev = (bi ? bi->devices : 1) - 1;
  if (p < 0 || p > max_port || d < 0 || d > max_dev) {
    api_error(fmt("The port and/or device parameter are out of range: port=%lld (must be in range [0, %d]), device=%lld (must be in range [0, %d])",
                  p, max_port, d, max_dev),
              0x80070057, component("Machine"), "IMachine",
              "AttachDevice(Bstr(pszCtl).raw(), port, device, DeviceType_HardDisk, pMedium2Mount)", kStorage);
    return 1;
  }
  // Finds what occupies the slot. The result decides three things later on: whether none has
  // something to detach, which type is assumed when --type is missing, and whether the new
  // attachment replaces an old one.
  auto existing = std::find_if(vm->attachments.begin(), vm->attachments.end(),
                               [&](const Attachment& x) { return x.ctl == ctl && x.port == p && x.device == d; });
  if (medium.empty() && type.empty())
    return syntax_error("Either --medium or --type must be specified", usage);
  // Handled before the type is worked out, as detaching needs none. The drive itself disappears
  // with its medium, while emptydrive further down keeps the drive; the medium stays registered.
  if (medium == "none") {
    if (existing == vm->attachments.end()) {
      api_error(fmt("No storage device attached to device slot %lld on port %lld of controller '%s'", d, p, ctl.c_str()),
                0x80BB0001, component("Machine"), "IMachine", "DetachDevice(Bstr(pszCtl).raw(), port, device)", kStorage);
      return 1;
    }
    vm->attachments.erase(existing);
    return s.changed(*vm);
  }
  // Without --type, a floppy controller implies fdd, and an occupied slot keeps the type it has.
  // An empty slot on any other bus offers nothing to go by, so the option is required there.
  if (type.empty()) {
    if (it->bus == "floppy") type = "fdd";
    else if (existing != vm->attachments.end()) type = existing->type;
    else return syntax_error("Argument --type must be specified", usage);
  }
  std::string path;
  // path stays empty in this case, and an attachment with an empty path is an empty drive. A hard
  // disk cannot exist without its medium, so it is refused.
  if (medium == "emptydrive" || medium.empty()) {
    if (type == "hdd") return syntax_error("Argument --medium must be specified for hard disks", usage);
  } else {
    std::string kind = type == "hdd" ? "hdd" : type == "fdd" ? "floppy" : "dvd";
    // A UUID is looked up among media of all types and replaced by its path. If none matches, the
    // word is treated like any other file name and made absolute, and the checks below report it.
    Medium* known = looks_like_uuid(medium) ? s.reg.find_medium(medium, "") : nullptr;
    path = known ? known->path : absolute_path(medium);
    // A registration whose file is gone or is another file now (7.2.22:
    // VBOX_E_INVALID_OBJECT_STATE, as for a lock, with the medium's words).
    Medium* registered = s.reg.find_medium(path, "");
    std::string access = registered ? medium_access_error(*registered) : "";
    if (!access.empty()) {
      api_error("Medium '" + path + "' is not accessible. " + access, 0x80BB0007, component("Medium"), "IMedium",
                "SetIds(fSetNewUuid, bstrNewUuid.raw(), fSetNewParentUuid, bstrNewParentUuid.raw())", kStorage);
      err("VBoxManage: error: Failed to set the medium/parent medium UUID\n");
      return 1;
    }
    if (!file_exists(path)) {
      medium_not_found(path, kStorage);
      return 1;
    }
    if (medium_uuid_mismatch(s.reg, path)) return 1;
    if (type == "fdd") {
      FileInfo st;
      // A raw floppy image has to consist of whole sectors of 512 bytes: 1474560 bytes are 2880
      // sectors and pass, while an empty file or one byte more fails.
      if (!file_info(path, st) || st.size == 0 || st.size % 512 != 0) {
        api_error("Could not get the storage format of the medium '" + path + "' (VERR_VD_RAW_SIZE_MODULO_512)",
                  0x80BB0005, component("Medium"), "IMedium",
                  "OpenMedium(Bstr(pszMedium).raw(), DeviceType_Floppy, AccessMode_ReadWrite, "
                  "fForceNewUuidOnOpen, pMedium2Mount.asOutParam())",
                  kStorage);
        return 1;
      }
    }
    // An ordinary disk may be attached to several VMs at once (as 7.2.22 does).
    Medium& m = s.reg.add_medium(path, kind);
    // An empty value gives the medium a fresh UUID. A given one has passed the check near the top
    // of the function and is stored without braces and in lower case.
    if (have_setuuid) m.uuid = setuuid.empty() ? new_uuid() : lower(strip_braces(setuuid));
    if (!mtype.empty() && !set_medium_type(s.reg, m, mtype, kStorage)) {
      err("VBoxManage: error: Failed to set the medium type\n");
      s.save();  // opened, so registered, as the real tool leaves it
      return 1;
    }
    m.machine_registry = true;
    // For a multi-attach base path now names the VM's own new differencing image, and the
    // attachment below records that file and not the one typed on the command line.
    if (type == "hdd") path = medium_to_attach(s.reg, *vm, m);
  }
  Attachment at{ctl, (int)p, (int)d, type, path};
  if (existing != vm->attachments.end()) *existing = at;
  else vm->attachments.push_back(at);
  return s.changed(*vm);
}

// closemedium / showhdinfo -------------------------------------------------

int cmd_closemedium(const Args& a) {
  const char* usage = "closemedium [disk|dvd|floppy] <uuid|filename> [--delete]";
  std::string type = "hdd", target;
  bool del = false;
  size_t i = 1;
  // The type word is optional and defaults to a hard disk. It is recognised in this first position
  // alone, so the medium's name has to follow it.
  if (i < a.size() && !medium_type_of(a[i]).empty()) type = medium_type_of(a[i++]);
  for (; i < a.size(); i++) {
    if (a[i] == "--delete" || a[i] == "-delete") del = true;
    else if (target.empty() && !starts_with(a[i], "--")) target = a[i];
    else return syntax_error("Invalid parameter '" + a[i] + "'", usage);
  }
  if (target.empty()) return syntax_error("Medium not specified", usage);
  Session s;
  // The search is limited to the type given, so a floppy image is not found when the command
  // speaks of a disk.
  Medium* m = s.reg.find_medium(target, type);
  if (!m && looks_like_uuid(target)) return unknown_medium_uuid(target);
  std::string path = m ? m->path : absolute_path(target);
  if (!m && type == "hdd" && same_file_registered(s.reg, path)) return 1;
  if (m) {
    // Children and users are both checked before anything changes. With --delete this matters
    // twice over: the file of a base or of an attached disk would be lost for the VMs that need
    // it.
    auto children = s.reg.children_of(m->uuid);
    if (!children.empty()) {
      api_error(fmt("Cannot close medium '%s' because it has %zu child media", m->path.c_str(), children.size()),
                0x80BB000C, component("Medium"), "IMedium", "Close()", kDisk);
      return 1;
    }
    auto users = s.reg.users_of(m->path);
    if (!users.empty()) {
      api_error(fmt("Medium '%s' cannot be closed because it is still attached to %zu virtual machines",
                    m->path.c_str(), users.size()),
                0x80BB000C, component("Medium"), "IMedium", "Close()", kDisk);
      return 1;
    }
    // consume_fault uses up a count as soon as it is called, so it has to stand last in the
    // condition. An ordinary close without --delete then leaves the directive's count untouched.
    if (del && faults().closed_still_listed && consume_fault("closed_still_listed")) {
      // The file goes, the entry stays listed (genuine 7.2.22, four
      // tear-downs at once: closemedium_delete_four_at_once and after).
      FileInfo st;
      // The size must be read here, as the file is removed further down. It is rounded up to whole
      // MBytes, so 20000000 bytes are noted as 20, and list hdds later shows that figure.
      long long bytes = file_info(path, st) ? st.size : 0;
      m->closed_listed_mb = fmt("%lld", (bytes + (1 << 20) - 1) >> 20);
    } else {
      // After the erase m no longer points at this medium; the rest of the function uses path,
      // which was copied beforehand.
      s.reg.media.erase(s.reg.media.begin() + (m - &s.reg.media[0]));
    }
  } else if (!file_exists(path)) {
    medium_not_found(path, kDisk);
    return 1;
  }
  // Also reached for a file that is not registered but exists: there is no entry to drop then, and
  // --delete removes the file all the same.
  if (del) {
    remove_file(path);
    progress();
  }
  s.save();
  return 0;
}

int cmd_showhdinfo(const Args& a) {
  size_t i = 1;
  std::string type = "hdd";
  if (i < a.size() && !medium_type_of(a[i]).empty()) type = medium_type_of(a[i++]);
  if (i >= a.size()) return syntax_error("Medium not specified", "showmediuminfo [disk|dvd|floppy] <uuid|filename>");
  std::string target = a[i];
  // Exclusive although the command mostly reads, because showing a medium that is not yet
  // registered adds it to the registry.
  Session s;
  Registry& reg = s.reg;
  Medium* m = reg.find_medium(target, "");
  if (!m && looks_like_uuid(target)) return unknown_medium_uuid(target);
  std::string path = m ? m->path : absolute_path(target);
  if (medium_uuid_mismatch(reg, path)) return 1;
  if (!m && type == "hdd" && same_file_registered(reg, path)) return 1;
  // A registered medium that cannot be opened is shown, exit 0, as
  // inaccessible with why (7.2.22).
  std::string access = m ? medium_access_error(*m) : "";
  FileInfo st;
  if (!file_info(path, st)) {
    if (access.empty()) {
      medium_not_found(path, kDisk);
      return 1;
    }
    st = FileInfo();
  }
  // Whatever lies at the path now is not the medium that was registered, so its size would
  // mislead; both figures are shown as 0.
  if (!access.empty()) st.size = 0, st.allocated = 0;
  if (!m) {
    // Opening a medium by its file registers it, as the real tool does
    // (7.2.22: list hdds shows it afterwards, until it is closed).
    m = &reg.add_medium(path, type);
    s.save();
  }
  std::string fmtname = medium_format(path);
  // Capacity is the guest's disk (a differencing image has its base's);
  // size on disk is what the file really occupies (sparse files less).
  FileInfo base_st = st;
  std::string base = m ? base_image_of(reg, path) : path;
  if (base != path) file_info(base, base_st);
  // The two figures have different sources. For a sparse 10 GiB image of which 3 MiB are really
  // occupied, the capacity is 10240 MBytes and the size on disk 3 MBytes. Both are rounded up.
  long long mb = (base_st.size + (1 << 20) - 1) >> 20;
  long long used_mb = (st.allocated + (1 << 20) - 1) >> 20;
  std::string r;
  r += "UUID:           " + (m ? m->uuid : new_uuid()) + "\n";
  r += "Parent UUID:    " + (m && !m->parent.empty() ? m->parent : std::string("base")) + "\n";
  if (access.empty()) {
    r += "State:          created\n";
  } else {
    r += "State:          inaccessible\n";
    r += "Access Error:   " + access + "\n";
  }
  // The description stands after the state (genuine 7.2.22).
  if (m && !m->description.empty()) r += "Description:    " + m->description + "\n";
  r += "Type:           " + (m ? medium_type_text(reg, *m) : std::string("normal (base)")) + "\n";
  if (m && !m->parent.empty()) r += "Auto-Reset:     off\n";
  r += "Location:       " + path + "\n";
  r += "Storage format: " + fmtname + "\n";
  bool differencing = m && !m->parent.empty();
  r += std::string("Format variant: ") +
       (fmtname == "RAW" ? "fixed default" : differencing ? "differencing default" : "dynamic default") + "\n";
  r += fmt("Capacity:       %lld MBytes\n", mb);
  r += fmt("Size on disk:   %lld MBytes\n", used_mb);
  r += "Encryption:     disabled\n";
  if (fmtname == "VDI" && has(Trait::MediumProperties)) r += "Property:       AllocationBlockSize=1048576\n";
  if (m) {
    auto users = reg.users_of(path);
    // The label stands before the first VM alone; further ones are indented by as many blanks as
    // the label is wide, so the names line up. The child UUIDs below follow the same scheme.
    for (size_t k = 0; k < users.size(); k++)
      r += std::string(k ? "                " : "In use by VMs:  ") + users[k]->name + " (UUID: " +
           users[k]->uuid + ")\n";
    auto children = reg.children_of(m->uuid);
    for (size_t k = 0; k < children.size(); k++)
      r += std::string(k ? "                " : "Child UUIDs:    ") + children[k]->uuid + "\n";
  }
  // The text is built once in the newer layout and, for a version without that trait, converted as
  // a whole, so a change to the lines above also has to suit old_medium_layout.
  out(has(Trait::ModernMediumInfo) ? r : old_medium_layout(r));
  return 0;
}

// showvminfo ---------------------------------------------------------------

std::string q(const std::string& v) {
  // Puts v in double quotes, with a backslash before each quote and each backslash: C:\vm becomes
  // "C:\\vm". This keeps a value from ending early in the machine-readable listings.
  std::string r = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}

// Prints a snapshot and then, by calling itself, its descendants, so a parent comes before its
// children. The first root has no suffix, its children get -1 and -2, and the first child of the
// second becomes -2-1. current_node receives the key of the VM's current snapshot on the way.
void snapshot_keys(const VM& vm, const std::string& parent, const std::string& suffix,
                   std::string& r, std::string& current_node) {
  int n = 0;
  for (auto& sn : vm.snapshots) {
    // The tree is not stored as such; each call scans the whole list for entries whose parent is
    // the UUID it was given. The root call passes an empty string, which matches snapshots without
    // a parent.
    if (sn.parent != parent) continue;
    std::string suf = parent.empty() && n == 0 ? suffix : suffix + fmt("-%d", n + (parent.empty() ? 0 : 1));
    if (parent.empty() && n > 0) suf = fmt("-%d", n);
    r += "SnapshotName" + suf + "=" + q(sn.name) + "\n";
    r += "SnapshotUUID" + suf + "=" + q(sn.uuid) + "\n";
    if (!sn.description.empty()) r += "SnapshotDescription" + suf + "=" + q(sn.description) + "\n";
    if (sn.uuid == vm.current_snapshot) current_node = "SnapshotName" + suf;
    n++;
    snapshot_keys(vm, sn.uuid, suf, r, current_node);
  }
}

std::string snapshots_machine_readable(const VM& vm) {
  std::string r, node;
  snapshot_keys(vm, "", "", r, node);
  // The three Current lines are left out when the VM's current snapshot is not found in its list.
  // node has been filled by the walk above, so the walk has to come first.
  if (const Snapshot* cur = vm.find_snapshot(vm.current_snapshot)) {
    r += "CurrentSnapshotName=" + q(cur->name) + "\n";
    r += "CurrentSnapshotUUID=" + q(cur->uuid) + "\n";
    r += "CurrentSnapshotNode=" + q(node) + "\n";
  }
  return r;
}

std::string limit_text(const BwGroup& g) {
  if (g.limit == 0) return "none (disabled)";
  // 125 bytes are 1000 bits, so a network limit divisible by 125 is a whole number of kbps and is
  // shown in decimal bit units, the largest that divides evenly. 1250000 bytes/s are 10000000 bits
  // and print as "10 Mbps (1250000 bytes/s)".
  if (g.type == "Network" && g.limit % 125 == 0) {
    long long bits = g.limit * 8;
    const char* unit = "bps";
    long long v = bits;
    if (bits % 1000000000LL == 0) { v = bits / 1000000000LL; unit = "Gbps"; }
    else if (bits % 1000000LL == 0) { v = bits / 1000000LL; unit = "Mbps"; }
    else if (bits % 1000LL == 0) { v = bits / 1000LL; unit = "kbps"; }
    return fmt("%lld %s (%lld bytes/s)", v, unit, g.limit);
  }
  long long v = g.limit;
  const char* unit = "bytes/s";
  // Disk limits, and network limits that are no whole kbps, use binary units. A unit is chosen
  // when it divides without remainder, so nothing is rounded: 20971520 gives "20 MiB/s", while
  // 1536 gives "1536 bytes/s"... no coarser unit fits.
  if (v % (1LL << 30) == 0) { v >>= 30; unit = "GiB/s"; }
  else if (v % (1LL << 20) == 0) { v >>= 20; unit = "MiB/s"; }
  else if (v % (1LL << 10) == 0) { v >>= 10; unit = "KiB/s"; }
  return fmt("%lld %s", v, unit);
}

// Builds the listing line by line in a fixed order. Text goes through q, plain numbers stand
// without quotes. The second argument of S and Q is what is shown when the setting was not stored,
// and properties that the simulator does not model are written as constants.
std::string machine_readable(const VM& vm, const Registry& reg) {
  auto S = [&](const char* k, const char* def) { return vm.setting(k, def); };
  std::string r;
  // key="value" of the setting of the same name
  auto Q = [&](const char* k, const char* def) { r += std::string(k) + "=" + q(vm.setting(k, def)) + "\n"; };
  r += "name=" + q(vm.name) + "\n";
  Q("groups", "/");
  r += "ostype=" + q(vm.ostype) + "\n";
  r += "UUID=" + q(vm.uuid) + "\n";
  r += "CfgFile=" + q(vm.cfgfile) + "\n";
  r += "SnapFldr=" + q(vm.snapdir()) + "\n";
  r += "LogFldr=" + q(vm.logdir()) + "\n";
  r += "hardwareuuid=" + q(vm.uuid) + "\n";
  r += "memory=" + S("memory", "128") + "\n";
  Q("pagefusion", "off");
  r += "vram=" + S("vram", "8") + "\n";
  r += "cpuexecutioncap=" + S("cpuexecutioncap", "100") + "\n";
  Q("hpet", "off");
  r += "cpu-profile=\"host\"\n";
  Q("chipset", "piix3");
  Q("firmware", "BIOS");
  r += "cpus=" + S("cpus", "1") + "\n";
  Q("pae", "on");
  // When the setting was not made, the default follows the name of the guest type: one that
  // contains _64 gets on, any other gets off.
  r += "longmode=" + q(S("longmode", vm.ostype.find("_64") != std::string::npos ? "on" : "off")) + "\n";
  r += "triplefaultreset=\"off\"\napic=\"on\"\nx2apic=\"on\"\nnested-hw-virt=\"off\"\n";
  r += "cpuid-portability-level=0\nbootmenu=\"messageandmenu\"\n";
  for (int i = 1; i <= 4; i++)
    r += fmt("boot%d=", i) + q(vm.setting(fmt("boot%d", i), i == 1 ? "floppy" : i == 2 ? "dvd" : i == 3 ? "disk" : "none")) + "\n";
  Q("acpi", "on");
  Q("ioapic", "on");
  r += "biosapic=\"apic\"\nbiossystemtimeoffset=0\n";
  Q("rtcuseutc", "off");
  Q("hwvirtex", "on");
  Q("nestedpaging", "on");
  Q("largepages", "off");
  Q("vtxvpid", "on");
  Q("vtxux", "on");
  Q("paravirtprovider", "default");
  r += "effparavirtprovider=\"kvm\"\n";
  r += "VMState=" + q(vm.state) + "\n";
  r += "VMStateChangeTime=" + q(vm.state_time) + "\n";
  if (vm.state == "saved" || vm.state == "aborted-saved") r += "VMStateFile=" + q(saved_state_file(vm)) + "\n";
  Q("graphicscontroller", "vboxvga");
  r += "monitorcount=1\naccelerate3d=\"off\"\naccelerate2dvideo=\"off\"\n";
  r += "teleporterenabled=\"off\"\nteleporterport=0\nteleporteraddress=\"\"\nteleporterpassword=\"\"\n";
  r += "tracing-enabled=\"off\"\ntracing-allow-vm-access=\"off\"\ntracing-config=\"\"\n";
  r += "autostart-enabled=\"off\"\nautostart-delay=0\ndefaultfrontend=\"\"\nvmprocpriority=\"default\"\n";
  for (size_t c = 0; c < vm.controllers.size(); c++) {
    const Controller& ct = vm.controllers[c];
    const BusInfo* bi = bus_info(ct.bus);
    r += fmt("storagecontrollername%zu=", c) + q(ct.name) + "\n";
    r += fmt("storagecontrollertype%zu=", c) + q(ct.model) + "\n";
    r += fmt("storagecontrollerinstance%zu=\"0\"\n", c);
    r += fmt("storagecontrollermaxportcount%zu=\"%d\"\n", c, bi ? bi->maxports : ct.portcount);
    r += fmt("storagecontrollerportcount%zu=\"%d\"\n", c, ct.portcount);
    r += fmt("storagecontrollerbootable%zu=\"%s\"\n", c, ct.bootable ? "on" : "off");
  }
  for (auto& ct : vm.controllers) {
    const BusInfo* bi = bus_info(ct.bus);
    int devs = bi ? bi->devices : 1;
    // Lists every slot the controller has, used or not, so a sata controller with 30 ports gives
    // 30 entries and an ide controller four. The key is made of controller name, port and device,
    // such as IDE-0-1.
    for (int p = 0; p < ct.portcount; p++)
      for (int d = 0; d < devs; d++) {
        const Attachment* at = nullptr;
        for (auto& x : vm.attachments)
          if (x.ctl == ct.name && x.port == p && x.device == d) at = &x;
        std::string key = fmt("%s-%d-%d", ct.name.c_str(), p, d);
        if (!at) {
          r += q(key) + "=\"none\"\n";
          continue;
        }
        // An empty path stands for a drive without a medium and is shown as emptydrive; none,
        // above, means that the slot has no drive at all.
        r += q(key) + "=" + q(at->medium.empty() ? "emptydrive" : at->medium) + "\n";
        // The UUID line appears when the attached path belongs to a registered medium; for an
        // empty drive or an image unknown to the registry it is simply missing.
        for (auto& m : reg.media)
          if (m.path == at->medium)
            r += q(fmt("%s-ImageUUID-%d-%d", ct.name.c_str(), p, d)) + "=" + q(m.uuid) + "\n";
      }
  }
  for (int n = 1; n <= 8; n++) {
    // Adapter 1 defaults to nat and the others to none. An adapter set to none is reduced to its
    // nicN line, without address, cable or type.
    std::string nic = vm.setting(fmt("nic%d", n), n == 1 ? "nat" : "none");
    if (nic == "nat") r += fmt("natnet%d=\"nat\"\n", n);
    if (nic != "none") {
      r += fmt("macaddress%d=", n) + q(vm.setting(fmt("macaddress%d", n), "080027000000")) + "\n";
      r += fmt("cableconnected%d=", n) + q(vm.setting(fmt("cableconnected%d", n), "on")) + "\n";
    }
    r += fmt("nic%d=", n) + q(nic) + "\n";
    if (nic != "none") {
      r += fmt("nictype%d=", n) + q(vm.setting(fmt("nictype%d", n), "82540EM")) + "\n";
      r += fmt("nicspeed%d=", n) + q(vm.setting(fmt("nicspeed%d", n), "0")) + "\n";
    }
    // Port forwarding is shown while adapter 1 is in NAT mode. With another mode the rules stay
    // stored in the VM but do not appear; their numbers count from 0 in the order in which they
    // were added.
    if (n == 1 && nic == "nat") {
      r += "mtu=\"0\"\nsockSnd=\"64\"\nsockRcv=\"64\"\ntcpWndSnd=\"64\"\ntcpWndRcv=\"64\"\n";
      for (size_t i = 0; i < vm.natpf.size(); i++) r += fmt("Forwarding(%zu)=", i) + q(vm.natpf[i]) + "\n";
    }
  }
  r += "hidpointing=\"ps2mouse\"\nhidkeyboard=\"ps2kbd\"\n";
  for (const char* k : {"uart1", "uart2", "uart3", "uart4", "lpt1", "lpt2"}) r += std::string(k) + "=" + q(vm.setting(k, "off")) + "\n";
  // Falls back to the key audio, which a new VM starts with, until modifyvm has stored a driver.
  // The line below then lets a switched-off device override the driver with none.
  std::string driver = vm.setting("audiodriver", vm.setting("audio", "pulse"));
  r += "audio=" + q(vm.setting("audioenabled", "on") == "off" ? std::string("none") : driver) + "\n";
  r += "audio_out=" + q(S("audioout", "off")) + "\naudio_in=" + q(S("audioin", "off")) + "\n";
  Q("clipboard", "disabled");
  Q("draganddrop", "disabled");
  std::string vrde = S("vrde", "off");
  r += "vrde=" + q(vrde) + "\n";
  if (vrde == "on") {
    // A setting made through --vrdeaddress or --vrdeport wins over the same value given as a TCP/
    // property, and the fixed default comes last. vrdeports below shows this configured text,
    // while vrdeport is the port really in use.
    std::string addr = vm.setting("vrdeaddress", vm.setting("vrdeproperty[TCP/Address]", ""));
    std::string port = vm.setting("vrdeport", vm.setting("vrdeproperty[TCP/Ports]", "3389"));
    // The port the server of the running VM listens on, as the tool
    // reports it: -1 while the VM is not running or no server started.
    RunInfo ri = state_is_online(vm.state) ? read_run_info(vm.uuid) : RunInfo{};
    r += fmt("vrdeport=%d\n", ri.ok ? ri.vrde_port : -1);
    r += "vrdeports=" + q(port) + "\n";
    r += "vrdeaddress=" + q(addr.empty() ? "0.0.0.0" : addr) + "\n";
    Q("vrdeauthtype", "null");
    Q("vrdemulticon", "off");
    Q("vrdereusecon", "off");
    Q("vrdevideochannel", "off");
    Q("vrdeextpack", "default");
    Q("vrdeauthlibrary", "default");
    // The stored key already has the form vrdeproperty[name] and is printed as it is. The map is
    // sorted, so the properties come out in alphabetical order and not in the order they were set.
    for (auto& kv : vm.settings)
      if (starts_with(kv.first, "vrdeproperty[")) r += kv.first + "=" + q(kv.second) + "\n";
  }
  r += "usb=" + q(S("usb", "off")) + "\nehci=" + q(S("usbehci", "off")) + "\nxhci=" + q(S("usbxhci", "off")) + "\n";
  // Shared folders are numbered from 1, bandwidth groups below from 0; a parser of this listing
  // sees the difference, so neither may be changed to match the other.
  for (size_t i = 0; i < vm.folders.size(); i++) {
    r += fmt("SharedFolderNameMachineMapping%zu=", i + 1) + q(vm.folders[i].name) + "\n";
    r += fmt("SharedFolderPathMachineMapping%zu=", i + 1) + q(vm.folders[i].hostpath) + "\n";
  }
  for (size_t i = 0; i < vm.bwgroups.size(); i++)
    r += fmt("BandwidthGroup%zu=", i) + q(vm.bwgroups[i].name) + "," + vm.bwgroups[i].type + "," +
         fmt("%lld", vm.bwgroups[i].limit) + "\n";
  r += "videocap=\"off\"\nvideocapaudio=\"off\"\n";
  r += "description=" + q(vm.description) + "\n";
  r += snapshots_machine_readable(vm);
  return r;
}

// Declared ahead because human_info prints the snapshot tree with the function that snapshot list
// uses, and that one is defined further down.
void list_tree(const VM& vm, const std::string& parent, int depth, std::string& r);
const BusInfo* bus_info(const std::string& bus);

// reg is not const here because find_medium, needed to show the UUID of an attached image, is not
// a const method; the listing itself changes nothing.
std::string human_info(const VM& vm, Registry& reg) {
  // Pads the label with its colon to 29 columns, so that the values line up. "Name:" is followed
  // by 24 blanks; a label that reaches 29 characters or more is followed directly by its value.
  auto L = [](const std::string& label, const std::string& v) {
    std::string l = label + ":";
    if (l.size() < 29) l += std::string(29 - l.size(), ' ');
    return l + v + "\n";
  };
  std::string st = vm.state;
  // Holds just the states that read differently in this listing; any other is printed with the
  // registry's word.
  static const std::map<std::string, std::string> hs = {
      {"poweroff", "powered off"}, {"gurumeditation", "guru meditation"}};
  if (hs.count(st)) st = hs.at(st);
  std::string r;
  r += L("Name", vm.name);
  r += L("Groups", vm.setting("groups", "/"));
  r += L("Guest OS", vm.ostype);
  r += L("UUID", vm.uuid);
  r += L("Config file", vm.cfgfile);
  r += L("Snapshot folder", vm.snapdir());
  r += L("Log folder", vm.logdir());
  r += L("Memory size", vm.setting("memory", "128") + "MB");
  r += L("Number of CPUs", vm.setting("cpus", "1"));
  r += L("CPU exec cap", vm.setting("cpuexecutioncap", "100") + "%");
  r += L("State", st + " (since " + vm.state_time + ")");
  // The storage, shared-folder and snapshot sections in the form of 7.2.22
  // (genuine output); the other settings in a short form of their own.
  r += "Storage Controllers:\n";
  for (size_t c = 0; c < vm.controllers.size(); c++) {
    const Controller& ct = vm.controllers[c];
    const BusInfo* bi = bus_info(ct.bus);
    r += fmt("#%zu: '%s', Type: %s, Instance: 0, Ports: %d (max %d)%s\n", c, ct.name.c_str(), ct.model.c_str(),
             ct.portcount, bi ? bi->maxports : ct.portcount, ct.bootable ? ", Bootable" : "");
    for (auto& at : vm.attachments) {
      // Empty drives are left out here, unlike in the machine-readable listing, which reports them
      // as emptydrive.
      if (at.ctl != ct.name || at.medium.empty()) continue;
      const Medium* m = reg.find_medium(at.medium, "");
      r += fmt("  Port %d, Unit %d: UUID: %s\n", at.port, at.device, m ? m->uuid.c_str() : "");
      r += "    Location: \"" + at.medium + "\"\n";
    }
  }
  r += L("Shared folders", "");
  if (!vm.folders.empty()) r += "\n";
  for (auto& f : vm.folders)
    r += "Name: '" + f.name + "', Host path: '" + f.hostpath + "' (machine mapping)" + (f.writable ? "" : ", readonly") +
         "\n";
  if (!vm.folders.empty()) r += "\n";
  if (!vm.snapshots.empty()) {
    r += "* Snapshots:\n";
    list_tree(vm, "", 0, r);
  }
  return r;
}

int cmd_showvminfo(const Args& a) {
  if (a.size() < 2) return syntax_error("VM name or UUID required", "showvminfo <uuid|vmname> [--details] [--machinereadable]");
  bool mr = false;
  for (size_t i = 2; i < a.size(); i++) {
    if (a[i] == "--machinereadable" || a[i] == "-machinereadable") mr = true;
    else if (a[i] == "--details" || a[i] == "--statistics") {}
    else return syntax_error("Invalid parameter '" + a[i] + "'", "showvminfo <uuid|vmname> [--details] [--machinereadable]");
  }
  Session s(false);
  VM* vm = need_vm(s, a[1], kInfo);
  if (!vm) return 1;
  out(mr ? machine_readable(*vm, s.reg) : human_info(*vm, s.reg));
  return 0;
}

// startvm ------------------------------------------------------------------

std::string waiting_for(const std::string& name) {
  return has(Trait::NamedStartMessages) ? "Waiting for VM \"" + name + "\" to power on...\n"
                                        : "Waiting for the VM to power on...\n";
}

// Works in two parts. Under the lock it checks the VM and records it as starting; the inner block
// then ends the Session, because launch_vm must be called without the lock.
int start_vm(const std::string& id) {
  std::string uuid, name;
  {
    Session s;
    VM* vm = need_stopped_vm(s, id, kMisc, true);
    if (!vm) return 1;
    name = vm->name;
    // The images are checked before the state changes. A missing file thus ends the command with
    // the VM still in its old state, after the same waiting line on standard output that a real
    // start attempt shows.
    for (auto& at : vm->attachments)
      if (!at.medium.empty() && !file_exists(at.medium)) {
        out(waiting_for(name));
        err("VBoxManage: error: Could not open the medium '" + at.medium + "'.\n");
        err("VBoxManage: error: VD: error VERR_FILE_NOT_FOUND opening image file '" + at.medium +
            "' (VERR_FILE_NOT_FOUND)\n");
        err(fmt("VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component %s, interface IMedium\n",
                component("Medium").c_str()));
        return 1;
      }
    // Saving this state keeps the VM reserved while the lock is free: it counts as online, so a
    // second startvm in that gap is turned away. The pid of an earlier run is cleared, so that
    // nobody signals a foreign process.
    vm->set_state("starting");
    vm->pid = 0;
    uuid = vm->uuid;
    s.save();
  }
  out(waiting_for(name));
  int rc = launch_vm(uuid, name);
  if (rc == 0)
    out(has(Trait::NamedStartMessages) ? "VM \"" + name + "\" has been successfully started.\n"
                                       : "VM has been successfully started.\n");
  return rc;
}

int cmd_startvm(const Args& a) {
  const char* usage = "startvm <uuid|vmname>... [--type gui|sdl|headless|separate] [-E|--putenv <NAME>[=<VALUE>]]";
  std::vector<std::string> vms;
  for (size_t i = 1; i < a.size(); i++) {
    if (a[i] == "--type" || a[i] == "-type") {
      if (i + 1 >= a.size()) return missing_value(a[i], usage);
      // The session type is checked for a known word and then dropped; all four types start the VM
      // in the same way. The value of --putenv below is skipped likewise.
      std::string t = a[++i];
      if (t != "gui" && t != "sdl" && t != "headless" && t != "separate")
        return syntax_error("Invalid session type '" + t + "'", usage);
    } else if (a[i] == "-E" || a[i] == "--putenv") {
      if (i + 1 >= a.size()) return missing_value(a[i], usage);
      i++;
    } else if (starts_with(a[i], "-")) {
      return syntax_error("Unknown option: " + a[i], usage);
    } else {
      vms.push_back(a[i]);
    }
  }
  if (vms.empty()) return syntax_error("at least one VM name or UUID required", usage);
  int rc = 0;
  // Every VM named is tried, even after one has failed. The exit status is 1 if at least one did
  // not start, so the caller has to look at the texts to see which.
  for (auto& v : vms)
    if (start_vm(v) != 0) rc = 1;
  return rc;
}

// controlvm ----------------------------------------------------------------

bool wait_gone(int pid, double seconds) {
  // Polls every 10 ms until the process is gone or the time is up, and returns true at once when
  // it was not there to begin with. The limit is in real seconds, not in those of the simulated
  // machine.
  double end = now_mono() + seconds;
  while (process_alive(pid)) {
    if (now_mono() > end) return false;
    sleep_seconds(0.01);
  }
  return true;
}

// Ends a VM process: the VM writes its own final state when asked to;
// one that does not answer is killed and given `final_state` here.
void stop_vm(Session& s, VM* vm, VmSignal sig, const std::string& final_state) {
  // Everything that is needed later is copied before the lock is given up. vm belongs to the
  // Session's registry and is out of date from then on.
  std::string uuid = vm->uuid;
  int pid = vm->pid;
  // The guest's position is read while the process still exists, for the case that the state has
  // to be recorded here and the VM is to be resumable.
  RunInfo ri = read_run_info(uuid);
  // The lock has to be free while waiting, because the VM process enters its final state in the
  // registry. Holding it would keep the process from finishing, and each stop would run into the
  // time limit.
  s.unlock();
  bool gone = true;
  if (pid > 0 && process_alive(pid)) {
    signal_process(pid, sig);
    // A paused VM is a stopped process, which would not act on the signal just sent; continuing it
    // lets it run on to its end. For a running one this has no effect.
    signal_process(pid, VmSignal::Continue);
    gone = wait_gone(pid, 10);
  }
  FileLock lk(paths().lock, true);
  Registry reg = load_registry();
  VM* v = reg.find_vm(uuid);
  // An online state at this point means that the process did not record its end, because it had
  // died before or did not answer in time. If it did write its state, that entry is left as it is.
  if (v && state_is_online(v->state)) {
    v->set_state(final_state);
    v->pid = 0;
    v->has_saved = final_state == "saved";
    if (v->has_saved && ri.ok) v->saved_pos = ri.pos;
    v->dirty = true;
    save_registry(reg);
  }
  lk.release();
  if (!gone) {
    // A process that did not react is ended by force, after its state has been recorded and the
    // lock released. The two files removed below describe a live process and would mislead later
    // commands.
    signal_process(pid, VmSignal::Kill);
    wait_gone(pid, 2);
  }
  remove_file(run_file(uuid));
  remove_file(screen_file(uuid));
}

// controlvm VM screenshotpng FILE [DISPLAY]: the picture of the screen,
// written to FILE as the tool does (created or replaced in place).
int screenshot_png(const VM& vm, const Args& a, const char* usage) {
  if (a.size() < 4) return syntax_error("Missing argument to 'screenshotpng'", usage);
  long long display = 0;
  // The display number is optional. A text that is no number, or a negative one, is a usage error,
  // while a number above 0 is a well-formed request for a screen that does not exist and gets an
  // API error.
  if (a.size() > 4 && (!parse_int(a[4], display) || display < 0))
    return syntax_error("Invalid display number '" + a[4] + "'", usage);
  if (display != 0) {
    api_error(fmt("Invalid screen ID: %lld", display), 0x80070057, component("Display"), "IDisplay",
              "GetScreenResolution(uScreenId, &width, &height, &bpp, &xOrigin, &yOrigin, &monitorStatus)", kControl);
    return 1;
  }
  std::string text;
  std::vector<std::string> rows;
  // A VM without a screen file yet gives a picture with no rows of text, and the command still
  // succeeds. The file ends each row with a newline, so splitting leaves one empty part at the
  // end, which is dropped so that it does not count as a row.
  if (read_file(screen_file(vm.uuid), text)) {
    rows = split(text, '\n');
    if (!rows.empty() && rows.back().empty()) rows.pop_back();
  }
  std::string png = screen_png(rows);
  FILE* f = open_file(a[3], "wb");
  // Success needs all bytes accepted by fwrite and, on the next line, a clean fclose: written data
  // may still sit in the buffer, so a full disk can show up at closing. The file is closed in
  // either case.
  bool ok = f && fwrite(png.data(), 1, png.size(), f) == png.size();
  if (f && fclose(f) != 0) ok = false;
  if (!ok) {
    err(fmt("VBoxManage: error: Failed to create file '%s' (VERR_ACCESS_DENIED)\n", a[3].c_str()));
    return 1;
  }
  return 0;
}

// controlvm savestate: the VM process writes its state and records the
// state "saved" itself. A VM process that dies before (or does not finish
// within the tool's wait) leaves the VM aborted and the save failed.
int save_vm(Session& s, VM* vm) {
  std::string uuid = vm->uuid;
  int pid = vm->pid;
  const Faults& f = faults();
  s.unlock();
  // The instruction for the VM process is put into a file beside its runtime file, holding either
  // "dies" or a line such as "duration 2.500". It has to be there before the signal is sent, since
  // the process acts on it when the signal arrives.
  std::string order = f.save_dies ? "dies\n" : fmt("duration %.3f\n", f.save_duration);
  write_file_atomic(run_file(uuid) + ".save", order);
  bool gone = true;
  if (pid > 0 && process_alive(pid)) {
    signal_process(pid, VmSignal::Save);
    signal_process(pid, VmSignal::Continue);
    // The duration counts in seconds of the simulated machine, so it is divided by the clock's
    // speed, on top of 10 real seconds of grace. A save of 30 seconds at ten times the speed is
    // given 13 seconds.
    gone = wait_gone(pid, 10 + f.save_duration / sim_time_scale());
  }
  if (!gone) {
    signal_process(pid, VmSignal::Kill);
    wait_gone(pid, 2);
  }
  bool saved = false;
  {
    FileLock lk(paths().lock, true);
    Registry reg = load_registry();
    VM* v = reg.find_vm(uuid);
    // Success is judged by what the registry says, not by how the process ended: a process that is
    // gone without having recorded saved counts as a failed save.
    saved = v && v->state == "saved";
    // The state is corrected just when the entry still belongs to the process that was asked.
    // Another command may have changed or restarted the VM while the lock was free, and its pid
    // would differ then.
    if (v && !saved && v->pid == pid && state_is_online(v->state)) {
      v->set_state(crashed_state(*v));
      v->pid = 0;
      v->dirty = true;
      svc_log(reg, "Machine '" + v->name + "' state changed to " + v->state);
      save_registry(reg);
    }
  }
  remove_file(run_file(uuid) + ".save");
  if (saved) {
    progress();
    return 0;
  }
  remove_file(run_file(uuid));
  // The progress object fails when the VM process goes away.
  err("0%...10%...20%...\nProgress state: NS_ERROR_FAILURE\n");
  err("VBoxManage: error: Failed to save machine state\n");
  err("VBoxManage: error: The VM session was aborted\n");
  err(fmt("VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component %s, interface ISession\n",
          component("SessionMachine").c_str()));
  return 1;
}

// Finds an online VM, makes sure that its process really exists, and then handles each subcommand
// in turn. Those that change a setting end in changed(); poweroff and savestate hand over to
// helpers that release the lock.
int cmd_controlvm(const Args& a) {
  const char* usage = "controlvm <uuid|vmname> pause|resume|reset|poweroff|savestate|acpipowerbutton|cpuexecutioncap <1-100>|setlinkstate<1-N> on|off|natpf<1-N> ...|screenshotpng <file> [display]";
  if (a.size() < 3) return syntax_error("Not enough parameters", usage);
  Session s;
  VM* vm = need_running_vm(s, a[1], kControl);
  if (!vm) return 1;
  const std::string& sub = a[2];
  // Here it is noticed that a VM process died without recording it: the state is put right, and
  // the command answers as for a VM that is not running. A VM in the state starting is excepted,
  // as its process may not have entered itself yet.
  if (vm->state != "starting" && vm->pid > 0 && !process_alive(vm->pid)) {
    vm->set_state(crashed_state(*vm));
    vm->pid = 0;
    s.save();
    not_running(vm->name);
    return 1;
  }
  if (sub == "pause" || sub == "resume") {
    // The state line goes into the log while the process is stopped, so
    // it never follows a line the guest wrote after the pause.
    bool pause = sub == "pause";
    // Pausing requires running and resuming requires paused, so doing either twice is an error and
    // not a silent success.
    if (vm->state != (pause ? "running" : "paused")) {
      invalid_state(*vm, pause ? "Pause()" : "Resume()");
      return 1;
    }
    if (pause) signal_process(vm->pid, VmSignal::Stop);
    vm_log_line(*vm, pause ? "Console: Machine state changed to 'Paused'" : "Console: Machine state changed to 'Running'");
    if (!pause) signal_process(vm->pid, VmSignal::Continue);
    vm->set_state(pause ? "paused" : "running");
    s.save();
    return 0;
  }
  if (sub == "poweroff") {
    // A VM writing its saved state cannot be powered off until it is done.
    if (vm->state == "saving") {
      invalid_state(*vm, "PowerDown(progress.asOutParam())");
      return 1;
    }
    // After this call the Session no longer holds the lock and its registry is out of date, so
    // nothing may be saved through s; stop_vm has recorded the end itself.
    stop_vm(s, vm, VmSignal::PowerOff, "poweroff");
    progress();
    return 0;
  }
  if (sub == "savestate") {
    if (vm->state != "running" && vm->state != "paused") {
      err(fmt("VBoxManage: error: Machine in invalid state %d -- %s.\n", vm->state == "gurumeditation" ? 8 : 10,
              vm->state == "gurumeditation" ? "guru meditation" : vm->state.c_str()));
      return 1;
    }
    return save_vm(s, vm);
  }
  if (sub == "screenshotpng") return screenshot_png(*vm, a, usage);
  if (sub == "acpipowerbutton") {
    if (vm->state != "running") {
      invalid_state(*vm, "PowerButton()");
      return 1;
    }
    // Sends the same signal as poweroff but returns at once, without waiting for the process or
    // touching the registry. The caller has to watch the VM's state to learn when it is off.
    signal_process(vm->pid, VmSignal::PowerOff);
    return 0;
  }
  if (sub == "cpuexecutioncap") {
    long long n = 0;
    if (a.size() < 4 || !parse_int(a[3], n) || n < 1 || n > 100)
      return syntax_error("Invalid CPU execution cap value '" + (a.size() > 3 ? a[3] : std::string()) + "'", usage);
    // Changes the stored setting of a running VM; the value was checked to lie between 1 and 100
    // and is kept as typed.
    vm->settings["cpuexecutioncap"] = a[3];
    return s.changed(*vm);
  }
  int idx = 0;
  if (split_index(sub, "setlinkstate", idx)) {
    bool on;
    if (a.size() < 4 || !parse_bool(a[3], on))
      return syntax_error("Invalid link state '" + (a.size() > 3 ? a[3] : std::string()) + "'", usage);
    // setlinkstate writes the same key as modifyvm's --cableconnected, so setlinkstate2 off later
    // shows as cableconnected2="off".
    vm->settings[fmt("cableconnected%d", idx)] = a[3];
    return s.changed(*vm);
  }
  if (split_index(sub, "natpf", idx)) {
    if (a.size() < 4) return syntax_error("Missing argument to '" + sub + "'", usage);
    // With delete the rule's name is the word after it, otherwise the word itself is the rule;
    // natpf, shared with modifyvm, takes both meanings through one parameter. It changes the VM in
    // place, and a failure returns before anything is saved.
    bool del = a[3] == "delete";
    if (del && a.size() < 5) return syntax_error("Missing argument to '" + sub + " delete'", usage);
    int rc = 0;
    if (!natpf(*vm, del ? a[4] : a[3], del, kControl, rc)) return rc;
    return s.changed(*vm);
  }
  return syntax_error("Invalid parameter '" + sub + "'", usage);
}

// discardstate -------------------------------------------------------------

// Throws the VM's saved state away: "saved" becomes "poweroff",
// "aborted-saved" "aborted"; a running VM holds the session lock.
int cmd_discardstate(const Args& a) {
  if (a.size() != 2) return syntax_error("Incorrect number of parameters", "discardstate <uuid|vmname>");
  Session s;
  VM* vm = need_stopped_vm(s, a[1], kMisc);
  if (!vm) return 1;
  if (vm->state != "saved" && vm->state != "aborted-saved") {
    // As the genuine 7.2.22 answer: the implementation class as the
    // component (no "Wrap"), and exit status 0 despite the error.
    std::string msg = has(Trait::AbortedSaved)
                          ? "Cannot discard the saved state as the machine is not in the Saved or Aborted-Saved "
                            "state (machine state: " + human_state(vm->state) + ")"
                          : "Cannot delete the machine state as the machine is not in the saved state (machine "
                            "state: " + human_state(vm->state) + ")";
    const std::string prefix = "VBoxManage: error: ";
    err(prefix + msg + "\n");
    err(prefix + "Details: code VBOX_E_INVALID_VM_STATE (0x80bb0002), component SessionMachine, interface IMachine, "
                   "callee nsISupports\n");
    std::string context = "Context: \"DiscardSavedState(true )\" at line 1292 of file VBoxManageMisc.cpp\n";
    err(has(Trait::ContextLinePrefixed) ? prefix + context : context);
    return 0;
  }
  // The file, the flag and the stored position go together with the state. If one of them stayed,
  // the VM would hold parts of a saved state that its state word denies.
  remove_file(saved_state_file(*vm));
  vm->has_saved = false;
  vm->saved_pos = GuestPos{};
  // The new state is chosen from the old one before set_state replaces it; an aborted VM keeps the
  // mark of its crash.
  vm->set_state(vm->state == "aborted-saved" ? "aborted" : "poweroff");
  svc_log(s.reg, "Machine '" + vm->name + "' state changed to " + vm->state);
  return s.changed(*vm);
}

// snapshot -----------------------------------------------------------------

int no_snapshots() {
  out("This machine does not have any snapshots\n");
  return 1;
}

int snapshot_not_found(const std::string& name) {
  api_error("Could not find a snapshot named '" + name + "'", 0x80BB0001, component("Machine"), "IMachine",
            "FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", kSnapshot);
  return 1;
}

// Walks the snapshots in the same way as snapshot_keys, with three blanks of indentation for the
// roots and three more for each level: a grandchild of a root starts at column 9. The star marks
// the current snapshot. A description with line breaks starts on a line of its own and is not
// indented.
void list_tree(const VM& vm, const std::string& parent, int depth, std::string& r) {
  for (auto& sn : vm.snapshots) {
    if (sn.parent != parent) continue;
    std::string ind(3 + 3 * depth, ' ');
    r += ind + "Name: " + sn.name + " (UUID: " + sn.uuid + ")" + (sn.uuid == vm.current_snapshot ? " *" : "") + "\n";
    if (!sn.description.empty()) {
      if (sn.description.find('\n') == std::string::npos)
        r += ind + "Description: " + sn.description + "\n";
      else
        r += ind + "Description:\n" + sn.description + "\n";
    }
    list_tree(vm, sn.uuid, depth + 1, r);
  }
}

// The subcommand is checked before the lock is taken, and its own arguments after the VM has been
// found. An unknown VM is therefore reported ahead of a missing snapshot name.
int cmd_snapshot(const Args& a) {
  const char* usage = "snapshot <uuid|vmname> take <name> [--description <desc>] [--live] | delete <uuid|snapname> | restore <uuid|snapname> | restorecurrent | list [--details|--machinereadable]";
  if (a.size() < 3) return syntax_error("Not enough parameters", usage);
  const std::string& sub = a[2];
  if (sub != "take" && sub != "list" && sub != "restorecurrent" && sub != "restore" && sub != "delete")
    return syntax_error("Invalid parameter '" + sub + "'", usage);
  Session s;
  VM* vm = need_vm(s, a[1], kSnapshot);
  if (!vm) return 1;
  if (sub == "take") {
    if (a.size() < 4) return syntax_error("Missing snapshot name", usage);
    std::string name = a[3], desc;
    bool live = false;
    for (size_t i = 4; i < a.size(); i++) {
      if (a[i] == "--description" || a[i] == "-desc") {
        if (i + 1 >= a.size()) return missing_value(a[i], usage);
        desc = a[++i];
      } else if (a[i] == "--live") {
        live = true;
      } else if (a[i] == "--pause") {
      } else if (a[i] == "--uniquename") {
        if (i + 1 >= a.size()) return missing_value(a[i], usage);
        i++;
      } else {
        return syntax_error("Invalid parameter '" + a[i] + "'", usage);
      }
    }
    Snapshot sn;
    sn.uuid = new_uuid();
    sn.name = name;
    sn.description = desc;
    // The new snapshot hangs below the current one and then becomes current itself, so taking
    // several in a row builds a chain, and taking one after a restore starts a branch.
    sn.parent = vm->current_snapshot;
    sn.time = iso_time(now_wall(), true);
    if (vm->state == "running" || vm->state == "paused") {
      bool stopped = false;
      // The process is halted while its position is read, so that the guest does not move on in
      // between. With --live it keeps running, and a paused VM is halted already.
      if (vm->state == "running" && !live && vm->pid > 0) {
        signal_process(vm->pid, VmSignal::Stop);
        stopped = true;
      }
      RunInfo ri = read_run_info(vm->uuid);
      sn.online = true;
      sn.pos = ri.ok ? ri.pos : GuestPos{};
      // Continues the process just when it was halted here; otherwise taking a snapshot would wake
      // up a paused VM.
      if (stopped) signal_process(vm->pid, VmSignal::Continue);
    } else if (vm->state == "poweroff" || vm->state == "aborted" || vm->state == "saved" ||
               vm->state == "aborted-saved") {
      // A VM that is off but holds a saved state gives an online snapshot with the saved position,
      // so restoring it brings the saved state back. Without one the snapshot has the guest's
      // starting position.
      sn.online = vm->has_saved && (vm->state == "saved" || vm->state == "aborted-saved");
      sn.pos = sn.online ? vm->saved_pos : GuestPos{};
    } else {
      api_error("Invalid machine state: " + human_state(vm->state), 0x80BB0002, component("Machine"),
                "IMachine", "TakeSnapshot(Bstr(pszName).raw(), Bstr(pszDesc).raw(), fPause, bstrSnapshotId.asOutParam(), progress.asOutParam())",
                kSnapshot);
      err("VBoxManage: error: Failed to take snapshot\n");
      return 1;
    }
    // Noted so that a restore can cut the first hard disk's file back to the length it had at this
    // moment.
    sn.disk_size = hdd_size(*vm);
    vm->snapshots.push_back(sn);
    vm->current_snapshot = sn.uuid;
    vm->dirty = true;
    s.save();
    progress();
    out("Snapshot taken. UUID: " + sn.uuid + "\n");
    return 0;
  }
  if (sub == "list") {
    bool mr = false;
    for (size_t i = 3; i < a.size(); i++) {
      if (a[i] == "--machinereadable") mr = true;
      else if (a[i] != "--details") return syntax_error("Invalid parameter '" + a[i] + "'", usage);
    }
    if (vm->snapshots.empty()) return no_snapshots();
    std::string r;
    if (mr) r = snapshots_machine_readable(*vm);
    else list_tree(*vm, "", 0, r);
    out(r);
    return 0;
  }
  if (sub == "restorecurrent" || sub == "restore") {
    if (vm->snapshots.empty()) return no_snapshots();
    const Snapshot* sn = nullptr;
    if (sub == "restore") {
      if (a.size() < 4) return syntax_error("Missing snapshot name", usage);
      sn = vm->find_snapshot(a[3]);
      if (!sn) return snapshot_not_found(a[3]);
    } else {
      sn = vm->find_snapshot(vm->current_snapshot);
      if (!sn) return no_snapshots();
    }
    // Checked after the snapshot has been looked up, so a wrong name is reported as such even for
    // a running VM.
    if (state_is_online(vm->state)) {
      api_error("Cannot delete the current state of the running machine (machine state: " +
                    human_state(vm->state) + ")",
                0x80BB0002, component("SessionMachine"), "IMachine",
                "RestoreSnapshot(pSnapshot, pProgress.asOutParam())", kSnapshot);
      return 1;
    }
    out("Restoring snapshot '" + sn->name + "' (" + sn->uuid + ")\n");
    restore_hdd_size(*vm, sn->disk_size);
    // Restoring moves the current mark and removes no snapshot; those taken after this one stay in
    // the tree, and the next one becomes its child.
    vm->current_snapshot = sn->uuid;
    vm->has_saved = sn->online;
    vm->saved_pos = sn->pos;
    // An online snapshot leaves the VM saved, so that the next start resumes from the position set
    // above; an offline one leaves it powered off.
    vm->set_state(sn->online ? "saved" : "poweroff");
    // An online snapshot's state becomes the VM's saved state; restoring
    // discards the one the VM had.
    if (sn->online) {
      mkdir_p(vm->snapdir());
      write_file_atomic(saved_state_file(*vm), saved_state_text(sn->pos));
    } else {
      remove_file(saved_state_file(*vm));
    }
    vm->dirty = true;
    s.save();
    progress();
    return 0;
  }
  // delete
  if (a.size() < 4) return syntax_error("Missing snapshot name", usage);
  const Snapshot* sn = vm->find_snapshot(a[3]);
  if (!sn) return snapshot_not_found(a[3]);
  // Copied because sn points into the vector from which the entry is erased below, and the values
  // are needed before and after that.
  std::string uuid = sn->uuid, parent = sn->parent, name = sn->name;
  int children = 0;
  for (auto& x : vm->snapshots)
    if (x.parent == uuid) children++;
  // A single child can take the place of the deleted snapshot, so more than one is refused.
  if (children > 1) {
    api_error("Snapshot '" + name + "' of the machine '" + vm->name + "' has more than one child snapshot (" +
                  fmt("%d", children) + ")",
              0x80BB0007, component("SessionMachine"), "IMachine",
              "DeleteSnapshot(bstrSnapGuid.raw(), pProgress.asOutParam())", kSnapshot);
    return 1;
  }
  out("Deleting snapshot '" + name + "' (" + uuid + ")\n");
  // Closes the gap in the chain: with A, B and C in a row, deleting B makes A the parent of C. If
  // B was the current snapshot, A becomes current; deleting a sole root leaves the VM without a
  // current one.
  for (auto& x : vm->snapshots)
    if (x.parent == uuid) x.parent = parent;
  if (vm->current_snapshot == uuid) vm->current_snapshot = parent;
  vm->snapshots.erase(std::remove_if(vm->snapshots.begin(), vm->snapshots.end(),
                                     [&](const Snapshot& x) { return x.uuid == uuid; }),
                      vm->snapshots.end());
  vm->dirty = true;
  s.save();
  progress();
  return 0;
}

// bandwidthctl -------------------------------------------------------------

bool parse_limit(const std::string& text, long long& bytes) {
  // Turns a limit into bytes per second. Small letters mean decimal bits, capitals binary bytes,
  // and no letter stands for MiB: 20m gives 2500000, while 20M and 20 both give 20971520. 0 is
  // accepted and is shown as no limit.
  if (text.empty()) return false;
  std::string digits = text;
  char unit = 0;
  // The cast is needed because isdigit is undefined for negative values, which a plain char
  // outside ASCII may have.
  if (!isdigit((unsigned char)text.back())) {
    unit = text.back();
    digits = text.substr(0, text.size() - 1);
  }
  long long n;
  if (!parse_int(digits, n)) return false;
  if (n < 0) {
    err("VBoxManage: error: Limit cannot be negative\n");
    return false;
  }
  switch (unit) {
    case 0: bytes = n * 1048576LL; break;
    case 'k': bytes = n * 1000LL / 8; break;
    case 'm': bytes = n * 1000000LL / 8; break;
    case 'g': bytes = n * 1000000000LL / 8; break;
    case 'K': bytes = n * 1024LL; break;
    case 'M': bytes = n * 1048576LL; break;
    case 'G': bytes = n * 1073741824LL; break;
    default:
      err("VBoxManage: error: Invalid unit suffix. Valid suffixes are: k, m, g, K, M, G\n");
      return false;
  }
  return true;
}

int bwgroup_not_found(const std::string& name, const std::string& context) {
  api_error("The bandwidth group '" + name + "' does not exist", 0x80BB0001, component("BandwidthControl"),
            "IBandwidthControl", context, kBandwidth);
  return 1;
}

int cmd_bandwidthctl(const Args& a) {
  const char* usage = "bandwidthctl <uuid|vmname> add <bandwidth group name> --type disk|network --limit <megabytes per second>[k|m|g|K|M|G] | set <name> --limit ... | remove <name> | list [--machinereadable]";
  if (a.size() < 3) return syntax_error("Not enough parameters", usage);
  const std::string& sub = a[2];
  if (sub != "add" && sub != "set" && sub != "remove" && sub != "list")
    return syntax_error("Invalid parameter '" + sub + "'", usage);
  std::string name, type, limit;
  bool mr = false;
  size_t i = 3;
  // All subcommands but list take the group's name as the next word, so the options start one
  // position later for them.
  if (sub != "list") {
    if (a.size() < 4) return syntax_error("Not enough parameters", usage);
    name = a[3];
    i = 4;
  }
  for (; i < a.size(); i++) {
    // An option that lacks its value fails the size test here and ends up in the last branch,
    // where it is reported as an invalid parameter.
    if ((a[i] == "--type" || a[i] == "-t") && i + 1 < a.size()) type = a[++i];
    else if ((a[i] == "--limit" || a[i] == "-l") && i + 1 < a.size()) limit = a[++i];
    else if (a[i] == "--machinereadable" && sub == "list") mr = true;
    else return syntax_error("Invalid parameter '" + a[i] + "'", usage);
  }
  Session s;
  VM* vm = need_vm(s, a[1], kBandwidth);
  if (!vm) return 1;
  auto it = std::find_if(vm->bwgroups.begin(), vm->bwgroups.end(), [&](const BwGroup& g) { return g.name == name; });
  bool running = state_is_online(vm->state);
  if (sub == "list") {
    std::string r;
    for (size_t k = 0; k < vm->bwgroups.size(); k++) {
      const BwGroup& g = vm->bwgroups[k];
      if (mr) r += fmt("BandwidthGroup%zu=", k) + q(g.name) + "," + g.type + "," + fmt("%lld", g.limit) + "\n";
      else r += fmt("#%zu: Name: '%s', Type: %s, Limit: %s\n", k, g.name.c_str(), g.type.c_str(), limit_text(g).c_str());
    }
    // The machine-readable form of an empty list is empty output, so a parser does not have to
    // know the placeholder.
    if (vm->bwgroups.empty() && !mr) r = "<none>\n";
    out(r);
    return 0;
  }
  if (name.empty()) {
    err("VBoxManage: error: Bandwidth group name must not be empty!\n");
    return 1;
  }
  if (sub == "add") {
    if (running) {
      err("VBoxManage: error: Bandwidth groups cannot be created while the VM is running\n");
      return 0;
    }
    std::string t = lower(type);
    if (t != "disk" && t != "network") {
      err("VBoxManage: error: Invalid bandwidth group type\n");
      return 1;
    }
    long long bytes = 0;
    if (limit.empty() || !parse_limit(limit, bytes)) {
      if (limit.empty()) err("VBoxManage: error: Invalid bandwidth limit\n");
      return 1;
    }
    if (it != vm->bwgroups.end()) {
      api_error("Bandwidth group named '" + name + "' already exists", 0x80BB000C,
                component("BandwidthControl"), "IBandwidthControl",
                "CreateBandwidthGroup(Bstr(name).raw(), enmType, (LONG64)cMaxBytesPerSec)", kBandwidth);
      return 1;
    }
    vm->bwgroups.push_back(BwGroup{name, t == "disk" ? "Disk" : "Network", bytes});
  } else if (sub == "set") {
    if (it == vm->bwgroups.end()) return bwgroup_not_found(name, "GetBandwidthGroup(Bstr(name).raw(), bwGroup.asOutParam())");
    long long bytes = 0;
    // A limit can be changed while the VM runs, unlike adding or removing a group. A failed parse
    // returns before the group is touched.
    if (!limit.empty()) {
      if (!parse_limit(limit, bytes)) return 1;
      it->limit = bytes;
    }
  } else {
    if (running) {
      err("VBoxManage: error: Bandwidth groups cannot be deleted while the VM is running\n");
      return 0;
    }
    if (it == vm->bwgroups.end()) return bwgroup_not_found(name, "DeleteBandwidthGroup(Bstr(name).raw())");
    vm->bwgroups.erase(it);
  }
  return s.changed(*vm);
}

// sharedfolder ---------------------------------------------------------------

int cmd_sharedfolder(const Args& a) {
  const char* usage = "sharedfolder add <uuid|vmname> --name <name> --hostpath <hostpath> [--transient] [--readonly] [--automount] | remove <uuid|vmname> --name <name> [--transient]";
  if (a.size() < 3) return syntax_error("Not enough parameters", usage);
  // The subcommand comes before the VM here, the other way round than in controlvm and snapshot,
  // so the VM is the third word and the options start at index 3.
  const std::string& sub = a[1];
  if (sub != "add" && sub != "remove") return syntax_error("Invalid parameter '" + sub + "'", usage);
  std::string name, host;
  bool transient = false, readonly = false, automount = false;
  for (size_t i = 3; i < a.size(); i++) {
    if ((a[i] == "--name" || a[i] == "-name") && i + 1 < a.size()) name = a[++i];
    else if ((a[i] == "--hostpath" || a[i] == "-hostpath") && i + 1 < a.size()) host = a[++i];
    else if (a[i] == "--transient") transient = true;
    else if (a[i] == "--readonly") readonly = true;
    else if (a[i] == "--automount") automount = true;
    else if (a[i] == "--auto-mount-point" && i + 1 < a.size()) i++;
    else return syntax_error("Invalid parameter '" + a[i] + "'", usage);
  }
  if (name.empty()) return syntax_error("Shared folder name (--name) is required", usage);
  if (sub == "add" && host.empty()) return syntax_error("Shared folder host path (--hostpath) is required", usage);
  Session s;
  // A transient folder may be added to or removed from a VM in any state; a permanent one belongs
  // to the settings, so the VM must be off and hold no saved state.
  VM* vm = transient ? need_vm(s, a[2], kMisc)
                     : need_mutable_vm(s, a[2], kMisc, "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount, Bstr(strAutoMountPoint).raw())");
  if (!vm) return 1;
  auto it = std::find_if(vm->folders.begin(), vm->folders.end(), [&](const SharedFolder& f) { return f.name == name; });
  if (sub == "add") {
    if (!path_is_absolute(host)) {
      api_error("Shared folder path '" + host + "' is not absolute", 0x80070057, component("SharedFolder"),
                "ISharedFolder", "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount)",
                kMisc);
      return 1;
    }
    if (it != vm->folders.end()) {
      api_error("Shared folder named '" + name + "' already exists", 0x80BB000C, "SessionMachine", "IMachine",
                "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount)", kMisc);
      return 1;
    }
    // The option speaks of read-only and the registry of writable, so the flag is inverted when
    // stored.
    vm->folders.push_back(SharedFolder{name, host, !readonly, automount});
  } else {
    if (it == vm->folders.end()) {
      api_error("Could not find a shared folder named '" + name + "'.", 0x80BB0001, "SessionMachine", "IMachine",
                "RemoveSharedFolder(Bstr(name).raw())", kMisc);
      return 1;
    }
    vm->folders.erase(it);
  }
  return s.changed(*vm);
}

// debugvm ----------------------------------------------------------------------

bool glob_match(const char* p, const char* s) {
  // Matches the whole name, not a part of it; a pattern that is used up is a hit when the name is
  // used up as well.
  if (!*p) return !*s;
  if (*p == '*') {
    for (;; s++) {
      // The star is tried against every possible length, starting with nothing: for a*c and abbc
      // it grows until the rest of the pattern meets the final c. When the end of the name is
      // reached without a hit, the match fails.
      if (glob_match(p + 1, s)) return true;
      if (!*s) return false;
    }
  }
  // The test of *s keeps a question mark from matching the end of the name, where s + 1 would lie
  // beyond the string.
  if (*s && (*p == '?' || *p == *s)) return glob_match(p + 1, s + 1);
  return false;
}

bool pattern_match(const std::string& patterns, const std::string& name) {
  // Without a pattern every counter is listed. With one, a name needs to match just one of the
  // alternatives separated by bars.
  if (patterns.empty()) return true;
  for (auto& p : split(patterns, '|'))
    if (glob_match(p.c_str(), name.c_str())) return true;
  return false;
}

int cmd_debugvm(const Args& a) {
  const char* usage = "debugvm <uuid|vmname> statistics [--reset] [--descriptions] [--pattern <pattern>]";
  if (a.size() < 3) return syntax_error("Not enough parameters", usage);
  if (a[2] != "statistics") return syntax_error("Invalid parameter '" + a[2] + "'", usage);
  std::string pattern;
  bool reset = false, descs = false;
  for (size_t i = 3; i < a.size(); i++) {
    if ((a[i] == "--pattern" || a[i] == "-p") && i + 1 < a.size()) pattern = a[++i];
    else if (a[i] == "--reset" || a[i] == "-r") reset = true;
    else if (a[i] == "--descriptions" || a[i] == "-d") descs = true;
    else return syntax_error("Invalid parameter '" + a[i] + "'", usage);
  }
  if (reset && descs) return syntax_error("The --reset and --descriptions options does not mix", usage);
  Session s;
  VM* vm = need_running_vm(s, a[1], kDebug);
  if (!vm) return 1;
  RunInfo ri = read_run_info(vm->uuid);
  // The counts at the last reset are kept in a file beside the runtime file, which itself is
  // written by the VM process and is not altered here.
  std::string base_file = run_file(vm->uuid) + ".base";
  long long brx = 0, btx = 0;
  std::string base;
  if (read_file(base_file, base)) sscanf(base.c_str(), "%lld %lld", &brx, &btx);
  // The counters shown are those since the last reset: with 5000 bytes at the reset and 5600 now,
  // 600 are reported. Without a base file both bases are 0 and the full counts appear.
  long long rx = ri.rx - brx, tx = ri.tx - btx;
  // A base larger than the present count would give a negative number; the counter is shown as 0
  // then.
  if (rx < 0) rx = 0;
  if (tx < 0) tx = 0;
  if (reset) {
    // Writes the raw totals and not the differences worked out above, so that repeated resets each
    // start from the true count. A reset prints no statistics.
    write_file_atomic(base_file, fmt("%lld %lld\n", ri.rx, ri.tx));
    return 0;
  }
  // The device's counters have different names in different versions, while the two public ones
  // are the same in all.
  std::string dev = has(Trait::E1000NamedStats) ? "/Devices/e1000#0" : "/Devices/E1k0";
  struct C {
    std::string name;
    long long v;
    const char* desc;
  } counters[] = {
      {"/Public/NetAdapter/0/BytesReceived", rx, "How many bytes have been received."},
      {"/Public/NetAdapter/0/BytesTransmitted", tx, "How many bytes have been transmitted."},
      {dev + "/ReceiveBytes", rx, "Amount of data received"},
      {dev + "/TransmitBytes", tx, "Amount of data transmitted"},
  };
  // Sorted by name, so the device counters come before the public ones although the table lists
  // them last. The comparison goes byte by byte, with capitals before small letters.
  std::sort(std::begin(counters), std::end(counters), [](const C& x, const C& y) { return x.name < y.name; });
  std::string r = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
  for (auto& c : counters)
    if (pattern_match(pattern, c.name))
      r += fmt("<Counter c=\"%lld\" unit=\"bytes\" name=\"%s\"%s/>\n", c.v, c.name.c_str(),
               descs ? (std::string(" desc=\"") + c.desc + "\"").c_str() : "");
  r += "</Statistics>\n\n";
  out(r);
  return 0;
}

int cmd_setextradata(const Args& a) {
  if (a.size() < 3) return syntax_error("Not enough parameters", "setextradata global|<uuid|vmname> <key> [<value>]");
  Session s;
  if (a[1] == "global") return 0;
  VM* vm = need_vm(s, a[1], kMisc);
  if (!vm) return 1;
  // Extra data share the settings map with the VM's other settings; the prefix keeps a user's key,
  // such as memory, from overwriting one of them. Without a value the key is removed.
  if (a.size() >= 4) vm->settings["extradata:" + a[2]] = a[3];
  else vm->settings.erase("extradata:" + a[2]);
  return s.changed(*vm);
}

int cmd_getextradata(const Args& a) {
  if (a.size() < 3) return syntax_error("Not enough parameters", "getextradata global|<uuid|vmname> <key>|enumerate");
  if (a[1] == "global") {
    out("No value set!\n");
    return 0;
  }
  Session s(false);
  VM* vm = need_vm(s, a[1], kMisc);
  if (!vm) return 1;
  // Looks under the same prefix as setextradata. A key that was not set is no error: the text says
  // so, and the exit status is 0.
  auto it = vm->settings.find("extradata:" + a[2]);
  out(it == vm->settings.end() ? "No value set!\n" : "Value: " + it->second + "\n");
  return 0;
}

// One-shot set-ups of the fault file -------------------------------------------

// A powered-off VM with default settings, registered by a set-up directive.
VM& setup_vm(Session& s, const std::string& name, const std::string& cfgfile) {
  // Just adds the VM to the registry in memory; the caller has to save. The reference returned
  // points at the last element of the vector and holds until a VM is added or removed.
  VM nv;
  nv.name = name;
  nv.uuid = new_uuid();
  nv.ostype = "Other";
  nv.cfgfile = cfgfile;
  nv.set_state("poweroff");
  default_settings(nv);
  nv.dirty = true;
  s.reg.vms.push_back(nv);
  svc_log(s.reg, "Machine '" + name + "' {" + nv.uuid + "} registered");
  return s.reg.vms.back();
}

// Attaches the image at path to port 0, device 0 of the VM's IDE controller.
void setup_disk(Session& s, VM& vm, const std::string& path) {
  // The controller is created when the VM has none of this name, so a set-up applied to an
  // existing VM does not add a second one.
  if (std::none_of(vm.controllers.begin(), vm.controllers.end(),
                   [](const Controller& c) { return c.name == "Hard Disk Controller"; }))
    vm.controllers.push_back(Controller{"Hard Disk Controller", "ide", "PIIX4", true, 2, true});
  vm.attachments.push_back(Attachment{"Hard Disk Controller", 0, 0, "hdd", path});
  s.reg.add_medium(path, "hdd").machine_registry = true;
  vm.dirty = true;
}

}  // namespace

// Carries out one directive of the fault file, with its word first and the arguments after it. The
// set-ups use the same helpers as the commands, so what they leave behind looks like the result of
// earlier commands.
void apply_setup(const std::vector<std::string>& w) {
  // What the set-up prints, a start's messages for example, must not show in the output of the
  // command the user gave, so the buffer is put back at the end.
  Output saved = output();
  if (w[0] == "stale_medium") {
    std::string name = w.size() > 2 ? w[2] : "stale_holder";
    Session s;
    VM* vm = s.reg.find_vm(name);
    if (!vm) vm = &setup_vm(s, name, native_path(paths().home + "/Machines/" + name + "/" + name + ".vbox"));
    setup_disk(s, *vm, absolute_path(w[1]));
    s.save();
  } else if (w[0] == "running_vm") {
    std::string name = w[1];
    {
      Session s;
      // A VM that exists already is neither changed nor given the disk; it is just started.
      if (!s.reg.find_vm(name)) {
        VM& vm = setup_vm(s, name, native_path(absolute_path(w[2]) + "/" + name + "/" + name + ".vbox"));
        if (w.size() > 3) setup_disk(s, vm, absolute_path(w[3]));
        s.save();
      }
    }
    // Called after the inner block has ended the Session, because start_vm opens one of its own
    // and needs the lock for it. Its result is dropped: a start that fails leaves the command that
    // follows to run as usual.
    start_vm(name);
  }
  output() = saved;
}

int run_command(const std::vector<std::string>& a) {
  if (a.empty()) {
    out(logo());
    out("Usage:\n\nVBoxManage [<general option>] <command>\n");
    return 2;
  }
  const std::string& c = a[0];
  if (c == "--version" || c == "-v" || c == "-V" || c == "-version") {
    out(version().text + "\n");
    return 0;
  }
  // Two names may lead to one handler, as showhdinfo and showmediuminfo do. A new command needs a
  // row here and a handler that returns the exit status.
  static const struct {
    const char* name;
    int (*handler)(const Args&);
  } kCommands[] = {
      {"list", cmd_list},                 {"createvm", cmd_createvm},
      {"registervm", cmd_registervm},     {"unregistervm", cmd_unregistervm},
      {"modifyvm", cmd_modifyvm},         {"storagectl", cmd_storagectl},
      {"storageattach", cmd_storageattach}, {"closemedium", cmd_closemedium},
      {"showhdinfo", cmd_showhdinfo},     {"showmediuminfo", cmd_showhdinfo},
      {"modifymedium", cmd_modifymedium}, {"modifyhd", cmd_modifymedium},
      {"showvminfo", cmd_showvminfo},     {"startvm", cmd_startvm},
      {"controlvm", cmd_controlvm},       {"snapshot", cmd_snapshot},
      {"discardstate", cmd_discardstate},
      {"bandwidthctl", cmd_bandwidthctl}, {"sharedfolder", cmd_sharedfolder},
      {"debugvm", cmd_debugvm},           {"setextradata", cmd_setextradata},
      {"getextradata", cmd_getextradata}, {"setproperty", cmd_setproperty},
  };
  // The handler receives the whole list, with the command's name at index 0, which is why the
  // handlers start counting their arguments at 1.
  for (auto& k : kCommands)
    if (c == k.name) return k.handler(a);
  return syntax_error("Invalid command '" + c + "'", "");
}

}  // namespace vboxsim
