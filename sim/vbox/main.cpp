// VBoxManage stand-in: entry point. Reads the faults, runs one command,
// writes its output and appends the invocation to the log.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "sim.h"

using namespace vboxsim;

namespace {

const char* kDriverWarning =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (%s) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n"
    "\n"
    "           sudo /sbin/vboxconfig\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

bool bare(const std::string& a) {
  if (a.empty()) return false;
  for (char c : a)
    if (!(isalnum((unsigned char)c) || strchr("_@%+=:,./-", c))) return false;
  return true;
}

std::string render(const std::vector<std::string>& args) {
  std::string r;
  for (size_t i = 0; i < args.size(); i++) {
    if (i) r += ' ';
    if (bare(args[i])) {
      r += args[i];
      continue;
    }
    r += '"';
    for (char c : args[i]) {
      if (c == '"' || c == '\\') r += '\\';
      if (c == '\n') {
        r += "\\n";
        continue;
      }
      r += c;
    }
    r += '"';
  }
  return r;
}

// The code the output carries, read the way callers read it: the first
// parenthesised hexadecimal number.
uint32_t output_code(const std::string& text) {
  size_t p = text.find("(0x");
  if (p == std::string::npos) return 0;
  return (uint32_t)strtoul(text.c_str() + p + 3, nullptr, 16);
}

// From 7.0 the tool translates its messages. The simulator speaks German
// when the message locale asks for it, so that callers can show they run
// the tool with LC_ALL=C; result codes and machine-readable keys stay.
bool german() {
  if (!faults().version.at_least(7, 0, 0)) return false;
  const char* vars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char* v : vars) {
    const char* val = getenv(v);
    if (val && *val) return strncmp(val, "de", 2) == 0;
  }
  return false;
}

std::string translate(std::string s) {
  static const char* table[][2] = {
      {"Host Information:", "Host-Informationen:"},
      {"Processor online count:", "Anzahl Prozessoren online:"},
      {"Processor count:", "Prozessoranzahl:"},
      {"Memory size:", "Speichergröße:"},
      {"This machine does not have any snapshots", "Diese Maschine hat keine Sicherungspunkte"},
      {"In use by VMs:  ", "Benutzt von VMs: "},
      {"Snapshot taken. UUID:", "Sicherungspunkt erstellt. UUID:"},
      {"Restoring snapshot", "Stelle Sicherungspunkt wieder her"},
      {"Deleting snapshot", "Lösche Sicherungspunkt"},
      {"Waiting for VM", "Warte auf VM"},
      {"to power on...", "zum Einschalten..."},
      {"has been successfully started.", "wurde erfolgreich gestartet."},
      {"is not currently running", "läuft derzeit nicht"},
      {"Could not find a registered machine named", "Keine registrierte Maschine gefunden mit dem Namen"},
      {"is created and registered.", "wurde erzeugt und registriert."},
      {"VBoxManage: error: ", "VBoxManage: Fehler: "},
      {"Details: code ", "Details: Code "},
  };
  for (auto& t : table) {
    std::string from = t[0], to = t[1];
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
      s.replace(p, from.size(), to);
  }
  return s;
}

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = write(fd, s.data() + done, s.size() - done);
    if (w <= 0) return;
    done += (size_t)w;
  }
}

// A tool gone wild: MiB of filler lines on stdout, written as fast as the
// reader takes them (stops when the reader goes away).
void flood_stdout(double mb) {
  const std::string line = "flood: the tool repeats itself without end .......................\n";
  std::string block;
  while (block.size() < 65536) block += line;
  double left = mb * 1024 * 1024;
  while (left > 0) {
    size_t n = left < (double)block.size() ? (size_t)left : block.size();
    ssize_t w = write(1, block.data(), n);
    if (w <= 0) return;
    left -= (double)w;
  }
}

}  // namespace

int main(int argc, char** argv) {
  init_paths();
  std::vector<std::string> all(argv + 1, argv + argc);
  size_t i = 0;
  while (i < all.size() && (all[i] == "-q" || all[i] == "--nologo" || all[i] == "-nologo")) i++;
  std::vector<std::string> cmd(all.begin() + (long)i, all.end());
  std::string c = cmd.empty() ? "" : cmd[0], sub, vm;
  if (c == "controlvm" || c == "snapshot" || c == "bandwidthctl" || c == "debugvm") {
    if (cmd.size() > 1) vm = cmd[1];
    if (cmd.size() > 2) sub = cmd[2];
  } else if (c == "list" || c == "closemedium" || c == "showhdinfo" || c == "showmediuminfo") {
    if (cmd.size() > 1) sub = cmd[1];
  } else if (c == "sharedfolder") {
    if (cmd.size() > 1) sub = cmd[1];
    if (cmd.size() > 2) vm = cmd[2];
  } else if (c == "createvm") {
    for (size_t k = 1; k + 1 < cmd.size(); k++)
      if (cmd[k] == "--name") vm = cmd[k + 1];
  } else if (cmd.size() > 1) {
    vm = cmd[1];
  }
  {
    FileLock lk(paths().lock, true);
    load_faults(c, sub);
  }
  for (auto& s : faults().setups) apply_setup(s);
  if (faults().hang > 0) sleep_seconds(faults().hang);
  if (faults().flood_mb > 0) flood_stdout(faults().flood_mb);
  if (faults().kernel_module_warning) {
    std::string rel = "unknown";
    std::string text;
    if (read_file("/proc/sys/kernel/osrelease", text)) rel = trim(text);
    out(fmt(kDriverWarning, rel.c_str()));
  }
  int rc;
  if (faults().fail) {
    injected_failure(faults().fail_code, c, vm);
    rc = 1;
  } else {
    rc = run_command(cmd);
  }
  if (german())
    for (auto& ch : output().chunks) ch.second = translate(ch.second);
  for (auto& ch : output().chunks) write_all(ch.first, ch.second);
  append_file(paths().invocations,
              fmt("%d 0x%08x %s\n", rc, output_code(output().all()), render(all).c_str()));
  return rc;
}
