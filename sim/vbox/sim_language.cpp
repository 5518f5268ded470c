// The language of the tool's messages. From 7.0 VBoxManage translates what
// it and the API say; the language is the user's setting (`setproperty
// language`, the GUI's language preference), else the message locale.
// The simulator knows German besides English. What IPRT and the COM glue
// print stays English in every language: the "VBoxManage: error: " prefix,
// the "Details: code ..." and "Context: ..." lines, the descriptions of
// result codes; so do result codes, machine-readable keys and VBox.log.
#include <cstdlib>

#include "sim.h"

namespace vboxsim {

namespace {

std::string language_file() { return paths().state + "/language"; }

// Longer texts first where one contains another. The German is the
// simulator's own wording, not the tool's translation catalogue.
const char* kGerman[][2] = {
    // list hostinfo
    {"Host Information:", "Host-Informationen:"},
    {"Host time:", "Host-Zeit:"},
    {"Processor online core count:", "Anzahl Prozessorkerne online:"},
    {"Processor core count:", "Anzahl Prozessorkerne:"},
    {"Processor online count:", "Anzahl Prozessoren online:"},
    {"Processor count:", "Prozessoranzahl:"},
    {"Processor supports ", "Prozessor unterstützt "},
    {"Memory size:", "Speichergröße:"},
    {"Memory available:", "Speicher verfügbar:"},
    {"Operating system version:", "Betriebssystemversion:"},
    {"Operating system:", "Betriebssystem:"},
    // list extpacks
    {"Extension Packs:", "Erweiterungspakete:"},
    {"Pack no.", "Paket Nr."},
    {"Description:", "Beschreibung:"},
    {"VRDE Module:", "VRDE-Modul:"},
    {"Crypto Module:", "Krypto-Modul:"},
    {"Why unusable:", "Warum unbenutzbar:"},
    {"Usable:", "Benutzbar:"},
    // showhdinfo
    {"In use by VMs:  ", "Benutzt von VMs: "},
    {"Parent UUID:", "Eltern-UUID:"},
    {"Storage format:", "Speicherformat:"},
    {"Format variant:", "Formatvariante:"},
    {"Capacity:", "Kapazität:"},
    {"Size on disk:", "Größe auf Platte:"},
    {"Encryption:", "Verschlüsselung:"},
    {"Location:", "Ort:"},
    {"State:", "Zustand:"},
    {"Type:", "Typ:"},
    // createvm, startvm
    {"Virtual machine '", "Virtuelle Maschine '"},
    {"is created and registered.", "wurde erzeugt und registriert."},
    {"Settings file:", "Einstellungsdatei:"},
    {"Waiting for VM", "Warte auf VM"},
    {"to power on...", "zum Einschalten..."},
    {"has been successfully started.", "wurde erfolgreich gestartet."},
    {"The virtual machine '", "Die virtuelle Maschine '"},
    {"has terminated unexpectedly during startup with exit code",
     "wurde beim Starten unerwartet beendet mit Exit-Code"},
    // controlvm
    {"Machine '", "Maschine '"},
    {"is not currently running", "läuft derzeit nicht"},
    {"Invalid machine state:", "Ungültiger Maschinenzustand:"},
    {"Machine in invalid state", "Maschine in ungültigem Zustand"},
    // snapshot
    {"This machine does not have any snapshots", "Diese Maschine hat keine Sicherungspunkte"},
    {"Snapshot taken. UUID:", "Sicherungspunkt erstellt. UUID:"},
    {"Failed to take snapshot", "Sicherungspunkt konnte nicht erstellt werden"},
    {"Restoring snapshot", "Stelle Sicherungspunkt wieder her"},
    {"Deleting snapshot", "Lösche Sicherungspunkt"},
    {"Could not find a snapshot named", "Kein Sicherungspunkt gefunden namens"},
    // errors of the API
    {"Could not find a registered machine named", "Keine registrierte Maschine gefunden namens"},
    {"Could not find a registered machine with UUID", "Keine registrierte Maschine gefunden mit UUID"},
    {"The machine '", "Die Maschine '"},
    {"is already locked for a session (or being unlocked)",
     "ist bereits für eine Sitzung gesperrt (oder wird gerade entsperrt)"},
    {"is already locked by a session (or being locked or unlocked)",
     "ist bereits durch eine Sitzung gesperrt (oder wird gerade gesperrt oder entsperrt)"},
    {"Could not find file for the medium", "Keine Datei gefunden für das Medium"},
    {"does not match the value", "stimmt nicht überein mit dem Wert"},
    {"stored in the media registry", "aus der Medienregistrierung"},
    {"cannot be closed because it is still attached to", "kann nicht geschlossen werden, es ist noch verbunden mit"},
    {"A NAT rule of this name already exists", "Eine NAT-Regel dieses Namens existiert bereits"},
    {"Shared folder named", "Gemeinsamer Ordner namens"},
    {"already exists", "existiert bereits"},
    {"Failed to create the VirtualBox object!", "Das VirtualBox-Objekt konnte nicht erzeugt werden!"},
    {"Most likely, the VirtualBox COM server is not running or failed to start.",
     "Wahrscheinlich läuft der VirtualBox-COM-Server nicht oder konnte nicht gestartet werden."},
    // syntax errors
    {"Invalid parameter", "Ungültiger Parameter"},
    {"Unknown option:", "Unbekannte Option:"},
    {"Invalid command", "Ungültiger Befehl"},
    {"Missing the 1st value for option", "Erster Wert fehlt für Option"},
};

// The setting, else the first of LC_ALL, LC_MESSAGES, LANG that is set.
std::string language() {
  std::string lang;
  if (read_file(language_file(), lang)) {
    lang = trim(lang);
    if (!lang.empty()) return lang;
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = env_var(var);
    if (!v.empty()) return v;
  }
  return "C";
}

bool valid_language(const std::string& id) {
  if (id.size() > 32) return false;
  for (char c : id)
    if (!isalnum((unsigned char)c) && c != '_' && c != '-' && c != '.' && c != '@') return false;
  return true;
}

}  // namespace

bool german() { return has(Trait::Translations) && starts_with(language(), "de"); }

std::string translate(const std::string& text) {
  std::string s = text;
  for (auto& t : kGerman) {
    std::string from = t[0], to = t[1];
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
      s.replace(p, from.size(), to);
  }
  return s;
}

// `setproperty language ID` (7.0 and later): remembered in the home; "C"
// or "en" answer in English whatever the locale, "" forgets the setting.
// Other properties of the real tool are not simulated.
int cmd_setproperty(const std::vector<std::string>& a) {
  const char* usage = "setproperty language <language-id>";
  if (a.size() != 3) return syntax_error("Incorrect number of parameters", usage);
  if (a[1] != "language" || !has(Trait::Translations))
    return syntax_error("Invalid parameter '" + a[1] + "'", usage);
  if (!valid_language(a[2])) return syntax_error("Invalid language '" + a[2] + "'", usage);
  FileLock lk(paths().lock, true);
  if (a[2].empty()) {
    remove_file(language_file());
    return 0;
  }
  if (!write_file_atomic(language_file(), a[2] + "\n")) {
    err("VBoxManage: error: Cannot write the language setting to '" + language_file() + "'\n");
    return 1;
  }
  return 0;
}

}  // namespace vboxsim
