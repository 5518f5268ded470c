// Output of the simulator: buffered streams, result codes and the real
// tool's error-block shapes.
#include <cstdlib>

#include "sim.h"

namespace vboxsim {

// Gathers what the simulated tool prints and gives its failures the wording of the real one. Text
// is appended to one process-wide list of chunks, tagged 1 for standard output or 2 for error, so
// the order between the two streams is kept and nothing here touches a real stream. The error
// builders end in err(); the fuller ones go through api_error, which turns a result code into its
// name and adds the component and context. Traits of the simulated version decide details such as
// prefixes and the logo, so the same call can print differently from one version to another.
static Output g_output;
Output& output() { return g_output; }
void out(const std::string& s) { g_output.chunks.emplace_back(1, s); }
void err(const std::string& s) { g_output.chunks.emplace_back(2, s); }
// Joins both streams in the order they were written; the stream number of a chunk is dropped.
std::string Output::all() const {
  std::string r;
  for (auto& c : chunks) r += c.second;
  return r;
}

namespace {
// A row of the code tables. Searches stop at the first match, so a value listed twice would print
// under its earlier name. Rows in kAliases leave the text empty because they serve only the lookup
// from name to value.
struct CodeInfo {
  const char* name;
  uint32_t value;
  const char* text;
};
// XPCOM (Linux/macOS) names where they differ from the Windows ones.
const CodeInfo kCodes[] = {
    {"VBOX_E_OBJECT_NOT_FOUND", 0x80BB0001, "Object corresponding to the supplied arguments does not exist"},
    {"VBOX_E_INVALID_VM_STATE", 0x80BB0002, "Current virtual machine state prevents the operation"},
    {"VBOX_E_VM_ERROR", 0x80BB0003, "Virtual machine error occurred attempting the operation"},
    {"VBOX_E_FILE_ERROR", 0x80BB0004, "File not accessible or erroneous file contents"},
    {"VBOX_E_IPRT_ERROR", 0x80BB0005, "Runtime subsystem error"},
    {"VBOX_E_PDM_ERROR", 0x80BB0006, "Pluggable Device Manager error"},
    {"VBOX_E_INVALID_OBJECT_STATE", 0x80BB0007, "Current object state prohibits operation"},
    {"VBOX_E_HOST_ERROR", 0x80BB0008, "Host operating system related error"},
    {"VBOX_E_NOT_SUPPORTED", 0x80BB0009, "Requested operation is not supported"},
    {"VBOX_E_XML_ERROR", 0x80BB000A, "Invalid XML found"},
    {"VBOX_E_INVALID_SESSION_STATE", 0x80BB000B, "Current session state prohibits operation"},
    {"VBOX_E_OBJECT_IN_USE", 0x80BB000C, "Object being in use prohibits operation"},
    {"VBOX_E_PASSWORD_INCORRECT", 0x80BB000D, "A provided password was incorrect"},
    {"VBOX_E_MAXIMUM_REACHED", 0x80BB000E, "A maximum has been reached"},
    {"NS_ERROR_FAILURE", 0x80004005, "Operation failed"},
    {"E_ACCESSDENIED", 0x80070005, "The object is not ready"},
    {"NS_ERROR_INVALID_ARG", 0x80070057, "Invalid argument value"},
    {"NS_NOINTERFACE", 0x80004002, "No such interface supported"},
    {"NS_ERROR_OUT_OF_MEMORY", 0x8007000E, "Out of memory"},
    {"NS_ERROR_ABORT", 0x80004004, "Operation aborted"},
    {"CO_E_SERVER_EXEC_FAILURE", 0x80080005, "Server execution failed"},
    {"RPC_S_SERVER_UNAVAILABLE", 0x800706BA, "The RPC server is unavailable."},
    {"NS_ERROR_FACTORY_NOT_REGISTERED", 0x80040154, "Class not registered"},
};
// Windows spellings accepted on input.
const CodeInfo kAliases[] = {
    {"E_FAIL", 0x80004005, ""},        {"E_INVALIDARG", 0x80070057, ""},
    {"E_NOINTERFACE", 0x80004002, ""}, {"E_OUTOFMEMORY", 0x8007000E, ""},
    {"E_ABORT", 0x80004004, ""},       {"REGDB_E_CLASSNOTREG", 0x80040154, ""},
};
}  // namespace

// Turns a name or a hex number into a code. Names must match in exact case. The caller has to look
// at ok, not at the result, since "0x0" is accepted and gives 0 just as a failure does. An alias
// does not survive a round trip: E_FAIL gives 0x80004005, which code_name prints as
// NS_ERROR_FAILURE.
uint32_t code_value(const std::string& s, bool& ok) {
  ok = true;
  for (auto& c : kCodes)
    if (s == c.name) return c.value;
  for (auto& c : kAliases)
    if (s == c.name) return c.value;
  // At most ten characters means "0x" and eight hex digits, which fits 32 bits; a bare "0x" is
  // refused.
  if (starts_with(lower(s), "0x") && s.size() > 2 && s.size() <= 10) {
    char* end = nullptr;
    unsigned long v = strtoul(s.c_str() + 2, &end, 16);
    // Anything left after the digits, as in "0x12G", makes the whole text invalid.
    if (end && !*end) return (uint32_t)v;
  }
  ok = false;
  return 0;
}

// A code outside kCodes is printed as eight lower-case hex digits, for example 0x8000ffff.
std::string code_name(uint32_t code) {
  for (auto& c : kCodes)
    if (c.value == code) return c.name;
  return fmt("0x%08x", code);
}

std::string code_description(uint32_t code) {
  for (auto& c : kCodes)
    if (c.value == code) return c.text;
  return "Unknown error";
}

// The version decides the suffix: "Medium" becomes "MediumWrap" where the trait is set. Callers
// pass the bare name and must not add the suffix themselves.
std::string component(const std::string& base) {
  if (has(Trait::WrapComponents)) return base + "Wrap";
  return base;
}

static const char* prefix() { return "VBoxManage: error: "; }

// Writes the message, the Details line and, unless context is empty, a Context line. All of it
// goes to the error stream, and the exit status is left to the caller.
void api_error(const std::string& msg, uint32_t code, const std::string& comp,
               const std::string& iface, const std::string& context, const std::string& file) {
  err(prefix() + msg + "\n");
  err(fmt("%sDetails: code %s (0x%08x), component %s, interface %s, callee nsISupports\n", prefix(),
          code_name(code).c_str(), code, comp.c_str(), iface.c_str()));
  if (!context.empty()) {
    std::string line = fmt("Context: \"%s\" at line %d of file %s\n", context.c_str(),
                           200 + (int)(context.size() * 7 % 900), file.c_str());
    err(has(Trait::ContextLinePrefixed) ? prefix() + line : line);
  }
}

void machine_not_found(const std::string& vm, const std::string& file) {
  // A UUID is shown in lower case within one pair of braces, however it was typed; a name is shown
  // as given.
  std::string msg = looks_like_uuid(vm)
                        ? "Could not find a registered machine with UUID {" + lower(strip_braces(vm)) + "}"
                        : "Could not find a registered machine named '" + vm + "'";
  // Each source file names the argument its own way (genuine 7.2.22 and 5.x outputs).
  std::string arg = file == "VBoxManageInfo.cpp" ? "VMNameOrUuid" : file == "VBoxManageMisc.cpp" ? "VMName" : "a->argv[0]";
  api_error(msg, 0x80BB0001, component("VirtualBox"), "IVirtualBox",
            "FindMachine(Bstr(" + arg + ").raw(), machine.asOutParam())", file);
}

// Both forms carry the same code and differ in wording and in the call they quote. With launch
// set, file is ignored, because the launch form names VBoxManageMisc.cpp itself.
void lock_error(const std::string& vm, bool launch, const std::string& file) {
  if (launch) {
    api_error("The machine '" + vm + "' is already locked by a session (or being locked or unlocked)",
              0x80BB0007, component("Machine"), "IMachine",
              "LaunchVMProcess(a->session, sessionType.raw(), ComSafeArrayAsInParam(aBstrEnv), "
              "progress.asOutParam())",
              "VBoxManageMisc.cpp");
  } else {
    api_error("The machine '" + vm + "' is already locked for a session (or being unlocked)",
              0x80BB0007, component("Machine"), "IMachine", "LockMachine(a->session, LockType_Write)",
              file);
  }
}

void not_running(const std::string& vm) {
  err(fmt("%sMachine '%s' is not currently running%s\n", prefix(), vm.c_str(),
          has(Trait::NotRunningPeriod) ? "." : ""));
}

// Prints the error block for a failure that was asked for by code. The command selects the source
// file, and further down the component and interface. Codes with a shape of their own return
// early; the rest share the generic block at the end.
void injected_failure(uint32_t code, const std::string& cmd, const std::string& vm) {
  // This name stays only when cmd is empty; a command not listed below falls to
  // VBoxManageMisc.cpp.
  std::string file = "VBoxManage.cpp";
  if (cmd == "modifyvm") file = "VBoxManageModifyVM.cpp";
  else if (cmd == "storagectl" || cmd == "storageattach") file = "VBoxManageStorageController.cpp";
  else if (cmd == "showvminfo") file = "VBoxManageInfo.cpp";
  else if (cmd == "controlvm") file = "VBoxManageControlVM.cpp";
  else if (cmd == "snapshot") file = "VBoxManageSnapshot.cpp";
  else if (cmd == "list") file = "VBoxManageList.cpp";
  else if (cmd == "showhdinfo" || cmd == "showmediuminfo" || cmd == "closemedium") file = "VBoxManageDisk.cpp";
  else if (cmd == "bandwidthctl") file = "VBoxManageBandwidthControl.cpp";
  else if (cmd == "debugvm") file = "VBoxManageDebugVM.cpp";
  else if (!cmd.empty()) file = "VBoxManageMisc.cpp";
  std::string name = vm.empty() ? "unknown" : vm;
  // Tested before the code is looked at, so while this fault is set the requested code has no
  // influence on the output.
  if (faults().service_ending) {
    // A client that starts while the service ends (genuine 7.2.22): the
    // general code, no extended info.
    err(std::string(prefix()) + "Failed to create the VirtualBox object!\n");
    err(std::string(prefix()) + "Code NS_ERROR_FAILURE (0x80004005) - Operation failed (extended info not available)\n");
    err(std::string(prefix()) + "Most likely, the VirtualBox COM server is not running or failed to start.\n");
    return;
  }
  switch (code) {
    case 0x80BB0007:
      // Only startvm gets the launch wording; other commands report a failed LockMachine.
      lock_error(name, cmd == "startvm", file);
      return;
    case 0x80BB0001:
      machine_not_found(name, file);
      return;
    case 0x80080005:  // the service cannot be reached: the Windows code
    case 0x80040154:  // the same on Linux and macOS (XPCOM)
      err(std::string(prefix()) + "Failed to create the VirtualBox object!\n");
      // The code is in upper-case hex here, unlike the lower-case form of api_error.
      err(std::string(prefix()) + fmt("Code %s (0x%08X) - %s (extended info not available)\n",
                                      code_name(code).c_str(), code, code_description(code).c_str()));
      err(std::string(prefix()) +
          "Most likely, the VirtualBox COM server is not running or failed to start.\n");
      return;
    case 0x800706BA:
      // Written out by hand because this shape has no Details line, and its Context line has the
      // prefix whatever ContextLinePrefixed says.
      err(std::string(prefix()) +
          "Code RPC_S_SERVER_UNAVAILABLE (0x800706BA) - The RPC server is unavailable. (extended info not available)\n");
      err(std::string(prefix()) + "Context: \"LockMachine(a->session, LockType_Shared)\" at line 512 of file " +
          file + "\n");
      return;
    default:
      break;
  }
  // Commands not named below are reported as failures of the machine object.
  std::string comp = component("Machine"), iface = "IMachine";
  if (cmd == "controlvm" || cmd == "startvm" || cmd == "debugvm") {
    comp = component("Console");
    iface = "IConsole";
  } else if (cmd == "list" || cmd == "createvm" || cmd == "registervm") {
    comp = component("VirtualBox");
    iface = "IVirtualBox";
  } else if (cmd == "showhdinfo" || cmd == "showmediuminfo" || cmd == "closemedium") {
    comp = component("Medium");
    iface = "IMedium";
  }
  // The context is the command with the VM in brackets, such as "modifyvm (web)", and its length
  // also sets the line number shown.
  api_error(code_description(code), code, comp, iface, cmd + " (" + name + ")", file);
}

static bool g_nologo = false;
void set_nologo(bool nologo) { g_nologo = nologo; }

// Printed before usage texts and syntax errors, unless -q asked not to.
std::string logo() {
  // Some versions print the logo even when it was switched off, so the trait overrides the flag.
  if (g_nologo && !has(Trait::LogoDespiteNologo)) return "";
  const Version& v = version();
  // ProductRenamed matters only within the new layout; the old one has a fixed product name.
  if (has(Trait::NewLogo)) {
    return fmt("%s Command Line Management Interface Version %s\n"
               "Copyright (C) 2005-%d Oracle and/or its affiliates\n\n",
               has(Trait::ProductRenamed) ? "Oracle VirtualBox" : "Oracle VM VirtualBox", (v.dotted() + v.suffix).c_str(),
               v.year());
  }
  return fmt("Oracle VM VirtualBox Command Line Management Interface Version %s\n"
             "(C) 2005-%d Oracle Corporation\nAll rights reserved.\n\n",
             (v.dotted() + v.suffix).c_str(), v.year());
}

// Returns 2 as the exit status, so a command can end with "return syntax_error(...)". An empty
// usage leaves out the usage part.
int syntax_error(const std::string& msg, const std::string& usage) {
  err(logo());
  err(std::string(prefix()) + msg + "\n");
  if (!usage.empty()) err("\nUsage - " + usage + "\n");
  return 2;
}

// Like syntax_error, but usage_text is printed as it is: it must bring its own heading and line
// ends.
int syntax_error_text(const std::string& msg, const std::string& usage_text) {
  err(logo());
  err(std::string(prefix()) + msg + "\n");
  err(usage_text);
  return 2;
}

// The progress bar goes to the error stream, so it does not mix with results read from standard
// output.
void progress() { err("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"); }

}  // namespace vboxsim
