// The VirtualBox version the simulator plays, chosen per home, and every
// difference between versions a caller can see, in one table (README.md
// lists them with their sources).
#include <cstdio>
#include <cstdlib>

#include "sim.h"

namespace vboxsim {

namespace {

// Releases known by number, so `__sim version X.Y.Z` needs no revision for
// them: the revisions of the official builds, and the year they were built
// (the logo's copyright year).
struct Release {
  const char* dotted;
  const char* revision;
  int year;
};
const Release kReleases[] = {
    {"4.1.24", "82872", 2012},  {"4.2.0", "80737", 2012},   {"4.3.28", "100309", 2015},
    {"5.0.14", "105127", 2016}, {"5.1.22", "115126", 2017}, {"5.2.6", "120293", 2018},
    {"5.2.44", "139111", 2020}, {"6.0.4", "128413", 2019},  {"6.0.8", "130520", 2019},
    {"6.0.24", "139119", 2020}, {"6.1.8", "137981", 2020},  {"6.1.50", "161033", 2024},
    {"7.0.20", "163906", 2024}, {"7.1.4", "165100", 2024},  {"7.2.4", "170995", 2025},
    {"7.2.6", "172322", 2026},  {"7.2.22", "175245", 2026},
};

const char* kDefaultVersion = "7.0.20r163906";

// The first release that shows each difference.
struct Difference {
  Trait trait;
  int major, minor, patch;
};
const Difference kDifferences[] = {
    {Trait::ContextLinePrefixed, 4, 2, 0},   // "Context:" line carries the error prefix
    {Trait::NamedStartMessages, 4, 3, 0},    // startvm: 'Waiting for VM "N" to power on...'
    {Trait::WrapComponents, 5, 0, 0},        // component MachineWrap, not Machine
    {Trait::ModernMediumInfo, 5, 0, 0},      // showhdinfo: 16-column labels, Encryption line
    {Trait::HostinfoCpuFeatures, 5, 0, 0},   // list hostinfo: core counts, "Processor supports" lines
    {Trait::StartupExitCodeHex, 5, 1, 0},    // "with exit code 1 (0x1)"
    {Trait::VboxconfigAdvice, 5, 1, 0},      // vboxdrv warning advises "sudo /sbin/vboxconfig"
    {Trait::HostinfoNestedHwVirt, 6, 0, 0},  // list hostinfo: nested HW virtualization
    {Trait::E1000NamedStats, 6, 1, 0},       // /Devices/e1000#0/..., not /Devices/E1k0/...
    {Trait::NotRunningPeriod, 7, 0, 0},      // "... is not currently running." with a period
    {Trait::AbortedSaved, 7, 0, 0},          // VMState "aborted-saved"
    {Trait::Translations, 7, 0, 0},          // translated messages, setproperty language
    {Trait::PowerUpHrc, 7, 0, 0},            // VBox.log "Power up failed (vrc=..., hrc=...)"
    {Trait::NewLogo, 7, 0, 0},               // "Copyright (C) 2005-YYYY Oracle and/or its affiliates"
    {Trait::HostinfoVmsaveVmload, 7, 0, 0},  // list hostinfo: virt. vmsave/vmload
    {Trait::WideExtpackLabels, 7, 0, 0},     // list extpacks: 16 columns, Crypto Module line
    {Trait::ExtpackRenamed, 7, 1, 0},        // "Oracle VirtualBox Extension Pack"
    {Trait::ProductRenamed, 7, 1, 0},        // logo "Oracle VirtualBox Command Line ..."
    {Trait::VrdeInBase, 7, 2, 6},            // remote desktop server in the base package
    {Trait::NoSataPortCount, 7, 2, 0},       // storagectl: --sataportcount unknown, new usage text
    {Trait::AudioDeprecated, 7, 2, 0},       // modifyvm --audio warns: use --audio-driver
    {Trait::LogoDespiteNologo, 7, 2, 0},     // usage errors print the logo even with -q
    {Trait::MediumProperties, 7, 2, 0},      // showmediuminfo of a VDI: "Property: AllocationBlockSize=..."
};

const Release* find_release(const std::string& dotted) {
  for (auto& r : kReleases)
    if (dotted == r.dotted) return &r;
  return nullptr;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string version_file() { return paths().state + "/version"; }

}  // namespace

bool Version::at_least(int ma, int mi, int pa) const {
  if (major != ma) return major > ma;
  if (minor != mi) return minor > mi;
  return patch >= pa;
}
std::string Version::dotted() const { return fmt("%d.%d.%d", major, minor, patch); }
std::string Version::banner() const { return dotted() + suffix + " r" + revision; }
int Version::year() const {
  const Release* r = find_release(dotted());
  return r ? r->year : 2025;
}

// MAJOR.MINOR.PATCH[_SUFFIX][rREVISION]; without the revision, that of a
// known release. False when text is none of these.
bool parse_version(const std::string& text, Version& v) {
  int ma = 0, mi = 0, pa = 0, used = 0;
  if (sscanf(text.c_str(), "%d.%d.%d%n", &ma, &mi, &pa, &used) != 3 || ma < 0 || mi < 0 || pa < 0)
    return false;
  std::string rest = text.substr((size_t)used), revision;
  size_t r = rest.rfind('r');
  if (r != std::string::npos && all_digits(rest.substr(r + 1))) {
    revision = rest.substr(r + 1);
    rest = rest.substr(0, r);
  }
  if (!rest.empty() && (rest[0] != '_' || rest.size() < 2)) return false;
  for (char c : rest)
    if (!isalnum((unsigned char)c) && c != '_') return false;
  v.major = ma;
  v.minor = mi;
  v.patch = pa;
  v.suffix = rest;
  if (revision.empty()) {
    const Release* known = find_release(v.dotted());
    if (!known) return false;
    revision = known->revision;
  }
  v.revision = revision;
  v.text = v.dotted() + v.suffix + "r" + v.revision;
  return true;
}

// The fault file's `version` directive, else the home's choice, else the
// default.
const Version& version() {
  static Version v;
  static bool chosen = false;
  if (chosen) return v;
  chosen = true;
  std::string text = faults().version_text;
  if (text.empty() && read_file(version_file(), text)) text = trim(text);
  if (text.empty() || !parse_version(text, v)) parse_version(kDefaultVersion, v);
  return v;
}

bool has(Trait t) {
  for (auto& d : kDifferences)
    if (d.trait == t) return version().at_least(d.major, d.minor, d.patch);
  return false;
}

std::string crashed_state(const VM& vm) {
  return vm.has_saved && has(Trait::AbortedSaved) ? "aborted-saved" : "aborted";
}

// The start script of the distributions' packages (Debian, Ubuntu) when
// /dev/vboxdrv is missing; it names the headers package of the kernel's
// flavour (the release's last part: "6.1.0-13-amd64" -> "amd64").
std::string distribution_driver_warning(const std::string& kernel) {
  size_t dash = kernel.rfind('-');
  std::string flavour = dash == std::string::npos ? kernel : kernel.substr(dash + 1);
  return "WARNING: The character device /dev/vboxdrv does not exist.\n"
         "\t Please install the virtualbox-dkms package and the appropriate\n"
         "\t headers, most likely linux-headers-" + flavour + ".\n"
         "\n"
         "\t You will not be able to start VMs until this problem is fixed.\n";
}

std::string driver_warning(const std::string& kernel) {
  return "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel (" + kernel + ") or it failed to\n"
         "         load. Please recompile the kernel module and install it by\n"
         "\n" +
         std::string(has(Trait::VboxconfigAdvice) ? "           sudo /sbin/vboxconfig\n"
                                                  : "           sudo /etc/init.d/vboxdrv setup\n") +
         "\n"
         "         You will not be able to start VMs until this problem is fixed.\n";
}

// The pack's name, and its VRDE and crypto modules: from 7.2.6 the
// remote-desktop server is in the base package and the pack lists both
// modules empty (as the genuine 7.2.6 listing does).
static std::string pack_name() {
  return has(Trait::ExtpackRenamed) ? "Oracle VirtualBox Extension Pack" : "Oracle VM VirtualBox Extension Pack";
}
static std::string pack_vrde() { return has(Trait::VrdeInBase) ? "" : "VBoxVRDP"; }
static std::string pack_crypto() { return has(Trait::VrdeInBase) ? "" : "VBoxPuelCrypto"; }

std::string extpack_listing() {
  if (faults().no_extpack) return "Extension Packs: 0\n";
  if (faults().vnc_extpack) {
    // The distributions' VNC pack (genuine 7.2.22 Debian listing).
    const Version& v = version();
    return "Extension Packs: 1\n"
           "Pack no. 0:   VNC\n"
           "Version:        " + v.dotted() + "\n"
           "Revision:       " + v.revision + "\n"
           "Edition:        \n"
           "Description:    VNC plugin module\n"
           "VRDE Module:    VBoxVNC\n"
           "Crypto Module:  \n"
           "Usable:         true\n"
           "Why unusable:   \n";
  }
  const Version& v = version();
  std::string r = "Extension Packs: 1\n";
  r += "Pack no. 0:   " + pack_name() + "\n";
  if (!has(Trait::WideExtpackLabels)) {
    // Trailing blanks as the tool prints them (6.0.4 listing).
    r += "Version:      " + v.dotted() + "\n";
    r += "Revision:     " + v.revision + "\n";
    r += "Edition:      \n";
    r += "Description:  USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk "
         "Encryption, NVMe.\n";
    r += "VRDE Module:  VBoxVRDP\n";
    r += "Usable:       true \n";
    r += "Why unusable: \n";
    return r;
  }
  // Empty values leave no blank after the label (7.2.4 and 7.2.6 listings).
  auto line = [](const std::string& label, const std::string& value) {
    return value.empty() ? label + "\n" : label + std::string(16 - label.size(), ' ') + value + "\n";
  };
  r += line("Version:", v.dotted());
  r += line("Revision:", v.revision);
  r += line("Edition:", "");
  r += line("Description:", has(Trait::VrdeInBase)
                                ? "Oracle Cloud Infrastructure integration, PXE ROM."
                                : "Oracle Cloud Infrastructure integration, VirtualBox RDP, PXE ROM, Disk "
                                  "Encryption, full VM encryption.");
  r += line("VRDE Module:", pack_vrde());
  r += line("Crypto Module:", pack_crypto());
  r += line("Usable:", "true");
  r += line("Why unusable:", "");
  return r;
}

std::string extpack_log_line() {
  if (faults().no_extpack) return "  None installed!";
  if (faults().vnc_extpack) return "  VNC (Version: " + version().dotted() + " r" + version().revision + "; VRDE Module: VBoxVNC)";
  std::string r = "  " + pack_name() + " (Version: " + version().dotted() + " r" + version().revision +
                  "; VRDE Module: " + pack_vrde();
  if (has(Trait::WideExtpackLabels)) r += "; Crypto Module: " + pack_crypto();
  return r + ")";
}

bool remote_desktop_available() {
  if (faults().vrde_unavailable) return false;
  return has(Trait::VrdeInBase) || !faults().no_extpack;
}

// 4.x named sizes "Logical size" and "Current size on disk", told the
// state as "Accessible", had no encryption and padded labels to 22 columns.
std::string old_medium_layout(const std::string& modern) {
  static const char* kRenamed[][2] = {
      {"Capacity:", "Logical size:"}, {"Size on disk:", "Current size on disk:"}, {"State:", "Accessible:"}};
  const size_t kWidth = 22;
  std::string r;
  for (auto& l : split(modern, '\n')) {
    if (l.empty()) continue;
    if (starts_with(l, std::string(16, ' '))) {  // a further "In use by VMs" entry
      r += std::string(kWidth, ' ') + trim(l) + "\n";
      continue;
    }
    size_t colon = l.find(':');
    if (colon == std::string::npos) {
      r += l + "\n";
      continue;
    }
    std::string label = l.substr(0, colon + 1), value = trim(l.substr(colon + 1));
    if (label == "Encryption:") continue;
    for (auto& rn : kRenamed)
      if (label == rn[0]) label = rn[1];
    if (label == "Accessible:") value = value == "inaccessible" ? "no" : "yes";
    r += label + std::string(label.size() < kWidth ? kWidth - label.size() : 1, ' ') + value + "\n";
  }
  return r;
}

// `VBoxManage __sim version [TEXT]`: the simulator's own command. It is no
// command of the real tool, so it is neither faulted nor logged.
int sim_command(const std::vector<std::string>& a) {
  const char* usage =
      "usage: VBoxManage __sim version [MAJOR.MINOR.PATCH[_SUFFIX][rREVISION] | default]\n";
  if (a.size() < 2 || a[1] != "version" || a.size() > 3) {
    err(usage);
    return 2;
  }
  if (a.size() == 2) {  // the fault file is not read here: the home's choice
    out(version().text + "\n");
    return 0;
  }
  if (a[2] == "default") {
    remove_file(version_file());
    return 0;
  }
  Version v;
  if (!parse_version(a[2], v)) {
    err("VBoxManage __sim: '" + a[2] +
        "' is no version the simulator can play: give MAJOR.MINOR.PATCH[_SUFFIX]rREVISION"
        " (the revision may be left out for a known release)\n");
    return 2;
  }
  mkdir_p(paths().state);
  if (!write_file_atomic(version_file(), v.text + "\n")) {
    err("VBoxManage __sim: cannot write " + version_file() + "\n");
    return 1;
  }
  out(v.text + "\n");
  return 0;
}

}  // namespace vboxsim
