// VBoxManage stand-in: entry point. Reads the faults, runs one command,
// writes its output and appends the invocation to the log.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim.h"

using namespace vboxsim;

namespace {

// An empty argument counts as not bare, so render writes it as "" and it stays visible in the log
// instead of vanishing between two spaces.
bool bare(const std::string& a) {
  if (a.empty()) return false;
  for (char c : a)
    if (!(isalnum((unsigned char)c) || strchr("_@%+=:,./-", c))) return false;
  return true;
}

// Joins the arguments with single spaces and quotes those that bare rejects: {"startvm", "my vm"}
// becomes startvm "my vm".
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
      // A raw newline would split the record, so it is written as backslash and n; each invocation
      // thus stays on one log line.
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

// The result code the output carries: that of the "Details: code NAME
// (0x...)" line, else the first eight-digit "(0x...)" (lines without
// extended info), else none.
uint32_t output_code(const std::string& text) {
  size_t p = text.find("Details: code ");
  if (p != std::string::npos) p = text.find("(0x", p);
  // Runs only while p is still npos, which also covers a "Details: code " with no "(0x" after it.
  for (size_t q = text.find("(0x"); p == std::string::npos && q != std::string::npos; q = text.find("(0x", q + 1)) {
    size_t n = 0;
    while (n < 8 && isxdigit((unsigned char)text[q + 3 + n])) n++;
    // "(0x" takes three characters and the digits eight, so the closing parenthesis must sit at q
    // + 11. Shorter or longer hex numbers are passed over.
    if (n == 8 && text[q + 11] == ')') p = q;
  }
  if (p == std::string::npos) return 0;
  return (uint32_t)strtoul(text.c_str() + p + 3, nullptr, 16);
}

// Whether the tool's runtime can read the arguments: plain ASCII always;
// other bytes only under a UTF-8 locale.
bool arguments_readable(const std::vector<std::string>& args) {
  bool ascii = true;
  for (const std::string& a : args)
    for (char c : a)
      if ((unsigned char)c >= 0x80) ascii = false;
  return ascii || locale_reads_utf8();
}

void write_all(int fd, const std::string& s) { write_stream(fd, s.data(), s.size()); }

// A tool gone wild: MiB of filler lines on stdout, written as fast as the
// reader takes them (stops when the reader goes away).
void flood_stdout(double mb) {
  const std::string line = "flood: the tool repeats itself without end .......................\n";
  std::string block;
  while (block.size() < 65536) block += line;
  double left = mb * 1024 * 1024;
  while (left > 0) {
    size_t n = left < (double)block.size() ? (size_t)left : block.size();
    if (!write_stream(1, block.data(), n)) return;
    left -= (double)n;
  }
}

}  // namespace

// The simulator's own help, answered before the home is touched.
const char* const kSimulatorHelp =
    "VBoxManage simulator (larkspindle " LARKSPINDLE_VERSION_TEXT ")\n"
    "Stands in for VirtualBox's management tool: answers the commands the wrapper\n"
    "issues with the real tool's texts and statuses, keeps a registry of VMs and\n"
    "media, and runs each started VM as a process that executes its disk image as a\n"
    "guest script.\n"
    "\n"
    "usage: VBoxManage [-q] COMMAND [ARGS...]\n"
    "       VBoxManage --version   the simulated VirtualBox version (as the real tool)\n"
    "       VBoxManage --help      this text\n"
    "       VBoxManage __sim version [X.Y.Z[_SUFFIX][rREV] | default]\n"
    "                              the VirtualBox version this home plays\n"
    "\n"
    "State lives in $VBOX_USER_HOME (else $HOME/.VirtualBox); faults are injected\n"
    "through $VBOX_USER_HOME/vboxsim/faults.\n"
    "The manual (commands, guest steps, versions and faults): VBoxManage.md in\n"
    "PREFIX/" LARKSPINDLE_DOC_DIR "/simulators/ of an install (this program is\n"
    "PREFIX/" LARKSPINDLE_LIBEXEC_DIR "/larkspindle/vbox/VBoxManage);\n"
    "sim/vbox/README.md in the source.\n";

int main(int argc, char** argv) {
  std::vector<std::string> all = os_start(argc, argv);
  if (all.size() == 1 && (all[0] == "--help" || all[0] == "-h")) {
    write_all(1, kSimulatorHelp);
    return 0;
  }
  init_paths();
  size_t i = 0;
  while (i < all.size() && (all[i] == "-q" || all[i] == "--nologo" || all[i] == "-nologo")) i++;
  set_nologo(i > 0);
  std::vector<std::string> cmd(all.begin() + (long)i, all.end());
  if (!cmd.empty() && cmd[0] == "__sim") {
    int rc = sim_command(cmd);
    for (auto& ch : output().chunks) write_all(ch.first, ch.second);
    return rc;
  }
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
  if (faults().hang > 0) guest_pause(faults().hang);
  if (faults().flood_mb > 0) flood_stdout(faults().flood_mb);
  if (faults().kernel_module_warning || faults().driver_missing) {
    std::string rel = "unknown";
    std::string text;
    if (read_file("/proc/sys/kernel/osrelease", text)) rel = trim(text);
    out(faults().driver_missing ? distribution_driver_warning(rel) : driver_warning(rel));
  }
  int rc;
  if (!arguments_readable(all)) {
    // The runtime reads the arguments in the locale's character set
    // before anything else (genuine 7.2.22 under LC_ALL=C).
    err("VBoxManage: fatal error: RTR3Init: VERR_NO_TRANSLATION\n");
    rc = 3;
  } else if (faults().fail) {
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
