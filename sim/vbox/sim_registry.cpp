// The simulator's registry of VMs and media, the machine settings files and
// the runtime files of running VMs. Record lines are tab-separated fields,
// each percent-encoded so that no field holds a tab, newline or markup.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim.h"

namespace vboxsim {

// Keeps the simulator's state in text files and finds things in it. load_registry parses the
// registry file into a Registry, callers change that copy, and save_registry writes the whole of
// it back. No lock is taken here, so a caller must hold one from load to save, as cmd_modifymedium
// does. A VM is a block of records from "vm" to "end", and the same block is embedded in its
// settings file, so serialize_vm and parse_vm_block have to change together. Loading can also act
// out a restart of the service, which alters the registry and saves it at once. The position and
// counters of a running VM live in a separate file named by its UUID.
std::string VM::setting(const std::string& key, const std::string& def) const {
  auto it = settings.find(key);
  return it == settings.end() ? def : it->second;
}

// All UUIDs are tried before any name, so a snapshot named like another one's UUID does not hide
// it. Of several snapshots with the same name, the first in the list is returned. The UUID is
// compared in the case given.
const Snapshot* VM::find_snapshot(const std::string& id) const {
  std::string u = strip_braces(id);
  for (auto& s : snapshots)
    if (s.uuid == u) return &s;
  for (auto& s : snapshots)
    if (s.name == id) return &s;
  return nullptr;
}

// Use this instead of assigning state, so that the time of the change goes with it.
void VM::set_state(const std::string& s) {
  state = s;
  state_time = iso_time(now_wall(), false);
}

// States in transition, such as "starting" and "saving", count as online too. A text not in the
// list counts as offline.
bool state_is_online(const std::string& s) {
  static const char* on[] = {"running",          "paused",   "starting",
                             "stopping",         "saving",   "restoring",
                             "livesnapshotting", "deletingsnapshotlive",
                             "deletingsnapshotlivepaused", "gurumeditation"};
  for (auto* o : on)
    if (s == o) return true;
  return false;
}

// An id that looks like a UUID but matches none is still tried as a name. A VM that is
// inaccessible can be found by UUID only. The pointer refers into vms and is lost when that list
// grows.
VM* Registry::find_vm(const std::string& id) {
  if (looks_like_uuid(id)) {
    std::string u = lower(strip_braces(id));
    for (auto& v : vms)
      if (v.uuid == u) return &v;
  }
  // An inaccessible VM's name is not known.
  for (auto& v : vms)
    if (v.name == id && v.access_error.empty()) return &v;
  return nullptr;
}

// The id is read both as a UUID and as a path, and the first entry matching either is returned. An
// empty type accepts any kind of medium. The pointer refers into media, so adding a medium can
// invalidate it.
Medium* Registry::find_medium(const std::string& id, const std::string& type) {
  std::string u = lower(strip_braces(id));
  std::string p = absolute_path(id);
  for (auto& m : media) {
    if (!type.empty() && m.type != type) continue;
    if (!m.closed_listed_mb.empty()) continue;  // closed: only listed
    if (m.uuid == u || m.path == p) return &m;
  }
  return nullptr;
}

std::vector<const VM*> Registry::users_of(const std::string& path) const {
  std::vector<const VM*> r;
  for (auto& v : vms)
    for (auto& a : v.attachments)
      if (a.medium == path) {
        // A VM is listed once even if it holds the medium at two ports, because the count is
        // reported as a number of virtual machines.
        r.push_back(&v);
        break;
      }
  return r;
}

// Returns the entry already open for this path, whatever its type, or makes a new one. A closed
// entry does not count, so reopening its path gives a second entry with a new UUID. The reference
// holds only until media grows again.
Medium& Registry::add_medium(const std::string& path, const std::string& type) {
  for (auto& m : media)
    if (m.path == path && m.closed_listed_mb.empty()) return m;
  Medium m;
  m.path = path;
  m.uuid = new_uuid();
  m.type = type;
  // The stamp taken now is what medium_file_check later compares the file with.
  m.file_stamp = medium_file_stamp(path);
  media.push_back(m);
  return media.back();
}

// Describes a file as identity:size:mtime. An empty result means that the file could not be looked
// at, and callers use it as that test.
std::string medium_file_stamp(const std::string& path) {
  FileInfo st;
  if (!file_info(path, st)) return "";
  return fmt("%s:%lld:%lld", st.identity.c_str(), st.size, st.mtime_ns);
}

std::string medium_access_error(const Medium& m) { return m.access_error; }

// Returns the error text for the medium's file, or an empty string when there is nothing to
// report. It only computes the text; the caller stores it in access_error.
std::string medium_file_check(const Medium& m) {
  std::string now = medium_file_stamp(m.path);
  if (now.empty())
    return "Could not open the medium '" + m.path + "'.\nVD: error VERR_FILE_NOT_FOUND opening image file '" + m.path +
           "' (VERR_FILE_NOT_FOUND)";
  // Without a stamp there is nothing to compare, so such a medium can only be reported as missing.
  // The differencing images made by medium_to_attach are registered that way.
  if (m.file_stamp.empty() || now == m.file_stamp) return "";
  // The file's own UUID: the same one for the same file, as a copy keeps
  // the UUID of the image it was copied from.
  return "UUID {" + stable_uuid(now) + "} of the medium '" + m.path + "' does not match the value {" + m.uuid +
         "} stored in the media registry ('" + native_path(paths().home + "/VirtualBox.xml") + "')";
}

// Tells whether the file at path is already registered as a hard disk under another path, as with
// a hard link or a renamed file. It prints the error itself, so on true the caller only has to
// stop.
bool same_file_registered(const Registry& reg, const std::string& path) {
  // The file's identity without its size and time: the UUID in its header
  // stays whatever the guest writes.
  auto identity = [](const std::string& stamp) {
    // Cuts the last two fields, searching from the right so that colons within the identity do no
    // harm: "8:77:1024:5000" becomes "8:77". The test for 0 keeps mtime - 1 from wrapping round. A
    // stamp with fewer than two colons is returned whole.
    size_t mtime = stamp.rfind(':');
    size_t size = mtime == std::string::npos || mtime == 0 ? std::string::npos : stamp.rfind(':', mtime - 1);
    return size == std::string::npos ? stamp : stamp.substr(0, size);
  };
  std::string here = medium_file_stamp(path);
  // A missing file is not a duplicate; the caller reports it in its own words.
  if (here.empty()) return false;
  for (auto& m : reg.media) {
    if (m.type != "hdd" || m.path == path || m.file_stamp.empty()) continue;
    if (identity(m.file_stamp) != identity(here)) continue;
    api_error("Cannot register the hard disk '" + path + "' {" + m.uuid + "} because a hard disk '" + m.path +
                  "' with UUID {" + m.uuid + "} already exists",
              0x80070057, component("VirtualBox"), "IVirtualBox",
              "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
              "pMedium.asOutParam())",
              "VBoxManageDisk.cpp");
    return true;
  }
  return false;
}

// The check for an empty uuid matters: base media have an empty parent, so without it they would
// all be returned as children.
std::vector<const Medium*> Registry::children_of(const std::string& uuid) const {
  std::vector<const Medium*> r;
  for (auto& m : media)
    if (!uuid.empty() && m.parent == uuid) r.push_back(&m);
  return r;
}

// Builds one record. The first field is the tag and is written as it is; the others are encoded,
// which is what lets the readers split on newlines and tabs before decoding.
static std::string line(std::initializer_list<std::string> fields) {
  std::string r;
  bool first = true;
  for (auto& f : fields) {
    if (!first) r += '\t';
    r += first ? f : enc(f);
    first = false;
  }
  return r + "\n";
}

// The type of the argument picks the overload. Doubles keep six decimals, so 1.5 is stored as
// 1.500000 and finer parts are lost on reading back.
static std::string num(double d) { return fmt("%.6f", d); }
static std::string num(long long d) { return fmt("%lld", d); }
static std::string num(int d) { return fmt("%d", d); }
static std::string b(bool v) { return v ? "1" : "0"; }

// The "vm" record must come first, as the parser skips whatever stands before it, and "end" must
// come last. New fields belong at the end of their record, because the parser finds fields by
// position.
std::string serialize_vm(const VM& v) {
  std::string r;
  r += line({"vm", v.name, v.uuid, v.ostype, v.cfgfile});
  r += line({"desc", v.description});
  r += line({"state", v.state, v.state_time});
  r += line({"pid", num(v.pid)});
  r += line({"saved", b(v.has_saved), num(v.saved_pos.step), num(v.saved_pos.remaining)});
  for (auto& s : v.settings) r += line({"set", s.first, s.second});
  for (auto& c : v.controllers)
    r += line({"ctl", c.name, c.bus, c.model, b(c.hostiocache), num(c.portcount), b(c.bootable)});
  for (auto& a : v.attachments)
    r += line({"att", a.ctl, num(a.port), num(a.device), a.type, a.medium});
  for (auto& f : v.folders) r += line({"sf", f.name, f.hostpath, b(f.writable), b(f.automount)});
  for (auto& g : v.bwgroups) r += line({"bw", g.name, g.type, num(g.limit)});
  for (auto& n : v.natpf) r += line({"natpf", n});
  for (auto& s : v.snapshots)
    r += line({"snap", s.uuid, s.name, s.parent, b(s.online), num(s.pos.step), num(s.pos.remaining),
               s.time, s.description, num(s.disk_size)});
  r += line({"cursnap", v.current_snapshot});
  if (!v.access_error.empty()) r += line({"access", v.access_error});
  r += "end\n";
  return r;
}

// Gives 0 for an empty text, so a number missing from a record reads as 0.
static int to_i(const std::string& s) { return atoi(s.c_str()); }

// Reads one block starting at line i and leaves i after its "end", or at the end of the lines when
// there is none. load_registry relies on this to move forward. Unknown records are ignored. A
// second "vm" before "end" does not start another VM but overwrites the first one's names, so
// blocks have to be closed.
bool parse_vm_block(const std::vector<std::string>& lines, size_t& i, VM& v) {
  bool started = false;
  for (; i < lines.size(); i++) {
    auto f = split(lines[i], '\t');
    for (size_t k = 1; k < f.size(); k++) f[k] = dec(f[k]);
    const std::string& t = f[0];
    // A field that the line lacks reads as empty, which lets shorter records through.
    auto at = [&](size_t k) -> std::string { return k < f.size() ? f[k] : std::string(); };
    if (t == "vm") {
      started = true;
      v.name = at(1);
      v.uuid = at(2);
      v.ostype = at(3);
      v.cfgfile = at(4);
    } else if (!started) {
      // Lines before the "vm" record belong to no VM and are passed over.
      continue;
    } else if (t == "desc") {
      v.description = at(1);
    } else if (t == "state") {
      v.state = at(1);
      v.state_time = at(2);
    } else if (t == "pid") {
      v.pid = to_i(at(1));
    } else if (t == "saved") {
      v.has_saved = at(1) == "1";
      v.saved_pos.step = to_i(at(2));
      v.saved_pos.remaining = atof(at(3).c_str());
    } else if (t == "set") {
      v.settings[at(1)] = at(2);
    } else if (t == "ctl") {
      v.controllers.push_back(
          Controller{at(1), at(2), at(3), at(4) == "1", to_i(at(5)), at(6) == "1"});
    } else if (t == "att") {
      v.attachments.push_back(Attachment{at(1), to_i(at(2)), to_i(at(3)), at(4), at(5)});
    } else if (t == "sf") {
      v.folders.push_back(SharedFolder{at(1), at(2), at(3) == "1", at(4) == "1"});
    } else if (t == "bw") {
      v.bwgroups.push_back(BwGroup{at(1), at(2), atoll(at(3).c_str())});
    } else if (t == "natpf") {
      v.natpf.push_back(at(1));
    } else if (t == "snap") {
      Snapshot s;
      s.uuid = at(1);
      s.name = at(2);
      s.parent = at(3);
      s.online = at(4) == "1";
      s.pos.step = to_i(at(5));
      s.pos.remaining = atof(at(6).c_str());
      s.time = at(7);
      s.description = at(8);
      // Set only when the field is there, so a record without it keeps the default of Snapshot
      // instead of becoming 0.
      if (!at(9).empty()) s.disk_size = atoll(at(9).c_str());
      v.snapshots.push_back(s);
    } else if (t == "cursnap") {
      v.current_snapshot = at(1);
    } else if (t == "access") {
      v.access_error = at(1);
    } else if (t == "end") {
      i++;
      return true;
    }
  }
  // Without an "end" the block still counts if its "vm" record was seen.
  return started;
}

// 7.2.22 writes a medium's location with every '\' turned into '/',
// unless it lies in the folder of a VM that holds it (its differencing
// images there are written relative to it): read back by a service that
// starts again, such a medium is looked for at the other path (captures
// 7.2.22-lane/*_backslash_*). Where '\' separates directories nothing
// changes.
static void read_media_locations_back(Registry& reg) {
#ifndef _WIN32
  for (auto& m : reg.media) {
    if (m.path.find('\\') == std::string::npos) continue;
    // Stays false for a medium that no VM holds, so such a path is converted as well.
    bool relative = false;
    for (auto& v : reg.vms)
      for (auto& at : v.attachments)
        if (at.medium == m.path && starts_with(m.path, v.folder() + "/")) relative = true;
    if (relative) continue;
    std::string stored = m.path;
    for (char& c : stored)
      if (c == '\\') c = '/';
    // Attachments refer to media by path, so they are moved along with the medium. This has to
    // happen before m.path changes, as the comparison needs the old value.
    for (auto& v : reg.vms)
      for (auto& at : v.attachments)
        if (at.medium == m.path) at.medium = stored;
    m.path = stored;
  }
#else
  (void)reg;
#endif
}

// What a starting service finds of each VM: one whose settings file is
// gone is inaccessible; the media only its settings registered (attached
// to it) go with it (7.2.22: list hdds then shows none of them).
static void find_inaccessible_vms(Registry& reg) {
  // Finish marking the VMs before looking at media: the two tests below depend on which VMs have
  // an access_error.
  for (auto& v : reg.vms) {
    if (!v.access_error.empty() || file_exists(v.cfgfile)) continue;
    v.access_error = "Runtime error opening '" + v.cfgfile + "' for reading VERR_FILE_NOT_FOUND (File not found.).";
    v.pid = 0;
  }
  auto known_elsewhere = [&](const Medium& m) {
    for (auto& v : reg.vms)
      if (v.access_error.empty())
        for (auto& at : v.attachments)
          if (at.medium == m.path) return true;
    return false;
  };
  auto held_by_inaccessible = [&](const Medium& m) {
    for (auto& v : reg.vms)
      if (!v.access_error.empty())
        for (auto& at : v.attachments)
          if (at.medium == m.path) return true;
    return false;
  };
  // Decided in two passes. The first marks media registered with a machine and held by
  // inaccessible VMs alone; the second takes the mark off a parent whose child stays. If VM A is
  // gone and VM B uses an image based on A's disk, that disk is marked first and then kept.
  std::vector<bool> gone(reg.media.size());
  for (size_t i = 0; i < reg.media.size(); i++) {
    const Medium& m = reg.media[i];
    gone[i] = m.machine_registry && held_by_inaccessible(m) && !known_elsewhere(m);
  }
  // A base stays while a differencing image of another VM needs it.
  for (size_t i = 0; i < reg.media.size(); i++)
    if (!gone[i])
      for (size_t k = 0; k < reg.media.size(); k++)
        if (!reg.media[i].parent.empty() && reg.media[k].uuid == reg.media[i].parent) gone[k] = false;
  std::vector<Medium> kept;
  for (size_t i = 0; i < reg.media.size(); i++)
    if (!gone[i]) kept.push_back(reg.media[i]);
  reg.media = kept;
  // The lists are emptied last, because held_by_inaccessible reads the attachments to find which
  // media go.
  for (auto& v : reg.vms)
    if (!v.access_error.empty()) {
      v.attachments.clear();
      v.snapshots.clear();
      v.current_snapshot.clear();
    }
}

// Reads the registry file; without one, the result is an empty registry whose service starts now.
// Lines with an unknown tag are skipped. This is not a pure read: a pending restart fault is used
// up here and its effects are saved.
Registry load_registry() {
  Registry reg;
  std::string text;
  if (!read_file(paths().registry, text)) {
    reg.svc_start = now_wall();
    return reg;
  }
  auto lines = split(text, '\n');
  size_t i = 0;
  while (i < lines.size()) {
    auto f = split(lines[i], '\t');
    if (f[0] == "vm") {
      VM v;
      parse_vm_block(lines, i, v);
      reg.vms.push_back(v);
      // parse_vm_block has already moved i past the block, so the i++ at the bottom must not run
      // as well.
      continue;
    }
    if (f[0] == "medium" && f.size() >= 4) {
      Medium m;
      m.path = dec(f[1]);
      m.uuid = dec(f[2]);
      m.type = dec(f[3]);
      // Sizes include the tag, so 7 means six values. Fields missing from a shorter record keep
      // the defaults of Medium.
      if (f.size() >= 7) {
        m.mtype = dec(f[4]);
        m.parent = dec(f[5]);
        m.description = dec(f[6]);
      }
      if (f.size() >= 8) m.machine_registry = dec(f[7]) == "1";
      if (f.size() >= 9) m.file_stamp = dec(f[8]);
      if (f.size() >= 10) m.access_error = dec(f[9]);
      if (f.size() >= 11) m.closed_listed_mb = dec(f[10]);
      reg.media.push_back(m);
    } else if (f[0] == "svcstart" && f.size() >= 2) {
      reg.svc_start = atof(dec(f[1]).c_str());
    }
    i++;
  }
  // Covers a file without a "svcstart" record, so that elapsed times in the service log have a
  // starting point.
  if (reg.svc_start == 0) reg.svc_start = now_wall();
  // Consuming the fault makes the restart happen once and not at each load. The order below
  // matters: paths are converted first, so that the file checks look at the new ones.
  if (faults().service_restarted && consume_fault("service_restarted")) {
    read_media_locations_back(reg);
    // A closed entry it still listed is an ordinary one of a missing file.
    for (auto& m : reg.media) m.closed_listed_mb.clear();
    for (auto& m : reg.media) m.access_error = medium_file_check(m);
    find_inaccessible_vms(reg);
    // A service that starts again keeps what it found from then on.
    save_registry(reg);
  }
  return reg;
}

// Writes the whole registry, replacing the file. A settings file is rewritten only for a VM marked
// dirty, so code that changes what belongs there must set that flag. The flag is cleared here,
// hence the non-const argument.
void save_registry(Registry& reg) {
  std::string r = line({"svcstart", num(reg.svc_start)});
  for (auto& v : reg.vms) {
    r += serialize_vm(v);
    if (v.dirty) {
      write_settings_file(v);
      v.dirty = false;
    }
  }
  for (auto& m : reg.media) r += line({"medium", m.path, m.uuid, m.type, m.mtype, m.parent, m.description,
                                                   m.machine_registry ? "1" : "0", m.file_stamp, m.access_error,
                                                   m.closed_listed_mb});
  write_file_atomic(paths().registry, r);
}

// Wraps the registry's own record block in a little XML. Encoding the fields keeps markup
// characters out of it. Returns false for a VM without a settings path.
bool write_settings_file(const VM& v) {
  if (v.cfgfile.empty()) return false;
  mkdir_p(v.folder());
  std::string r = "<?xml version=\"1.0\"?>\n";
  r += "<VirtualBox xmlns=\"http://www.virtualbox.org/\" version=\"1.19-linux\">\n";
  r += fmt("  <Machine uuid=\"{%s}\" name=\"%s\">\n", v.uuid.c_str(), enc(v.name).c_str());
  r += "<Settings>\n";
  // The process id belongs to the present run and not to the settings, so it is cleared in a copy
  // while the caller's VM keeps its own.
  VM copy = v;
  copy.pid = 0;
  r += serialize_vm(copy);
  r += "</Settings>\n  </Machine>\n</VirtualBox>\n";
  return write_file_atomic(v.cfgfile, r);
}

// Skips the XML head by looking for the first line that begins with "vm" and a tab; "end" stops
// the parser before the closing tags. A block without UUID or name is refused. On false, v may
// already be partly filled.
bool read_settings_file(const std::string& path, VM& v) {
  std::string text;
  if (!read_file(path, text)) return false;
  auto lines = split(text, '\n');
  size_t i = 0;
  while (i < lines.size() && !starts_with(lines[i], "vm\t")) i++;
  if (i == lines.size()) return false;
  return parse_vm_block(lines, i, v) && !v.uuid.empty() && !v.name.empty();
}

// Appends a line stamped with the time since the service started. If the log does not exist, its
// header is written first.
void svc_log(Registry& reg, const std::string& text) {
  const Paths& p = paths();
  double now = now_wall();
  if (!file_exists(p.svclog)) {
    // A new log restarts the clock, so its first stamps are near zero. The change is only in
    // memory: the caller has to save the registry for later runs to count from the same moment.
    reg.svc_start = now;
    std::string h;
    h += fmt("VirtualBox XPCOM Server %s linux.amd64 (Jan 16 %d 10:12:33) release log\n",
             version().banner().c_str(), version().year());
    h += elapsed_stamp(0.000100) + " main     Log opened " + iso_time(now, true) + "\n";
    h += elapsed_stamp(0.000102) + " main     Build Type: release\n";
    h += elapsed_stamp(0.000110) + " main     Executable: /usr/lib/virtualbox/VBoxSVC\n";
    h += elapsed_stamp(0.000111) + fmt(" main     Process ID: %d\n", self_pid());
    h += elapsed_stamp(0.000120) + "          VirtualBox: object creation starts\n";
    h += elapsed_stamp(0.000121) + "          Home directory: '" + p.home + "'\n";
    append_file(p.svclog, h);
  }
  append_file(p.svclog, elapsed_stamp(now - reg.svc_start) + "          " + text + "\n");
}

std::string run_file(const std::string& uuid) { return paths().run + "/" + uuid; }

std::string saved_state_file(const VM& vm) { return native_path(vm.snapdir() + "/saved.sav"); }

// parse_saved_state expects exactly these first three lines in this order, so change both
// together.
std::string saved_state_text(const GuestPos& pos) {
  return fmt("vboxsim saved state\nstep %d\nremaining %.6f\n", pos.step, pos.remaining);
}

// Strict, so that a damaged file is refused and not resumed from a wrong place. pos is assigned
// only after all checks pass, and so is unchanged on false.
bool parse_saved_state(const std::string& text, GuestPos& pos) {
  auto lines = split(text, '\n');
  if (lines.size() < 3 || lines[0] != "vboxsim saved state") return false;
  long long step = 0;
  double remaining = 0;
  // The 5 is the length of "step ": from "step 3" the text "3" is left to parse. A negative step
  // is refused.
  if (!starts_with(lines[1], "step ") || !parse_int(lines[1].substr(5), step) || step < 0) return false;
  if (!starts_with(lines[2], "remaining ") || !parse_double(lines[2].substr(10), remaining)) return false;
  pos.step = (int)step;
  pos.remaining = remaining;
  return true;
}

// Lines may come in any order, and those without a value are skipped. Test ok before using the
// rest: it is set only when a positive pid was read.
RunInfo read_run_info(const std::string& uuid) {
  RunInfo ri;
  std::string text;
  if (!read_file(run_file(uuid), text)) return ri;
  for (auto& l : split(text, '\n')) {
    auto w = split_words(l);
    if (w.size() < 2) continue;
    if (w[0] == "pid") ri.pid = atoi(w[1].c_str());
    if (w[0] == "start") ri.start = atof(w[1].c_str());
    if (w[0] == "step") ri.pos.step = atoi(w[1].c_str());
    if (w[0] == "remaining") ri.pos.remaining = atof(w[1].c_str());
    if (w[0] == "rx") ri.rx = atoll(w[1].c_str());
    if (w[0] == "tx") ri.tx = atoll(w[1].c_str());
    if (w[0] == "vrde") ri.vrde_port = atoi(w[1].c_str());
  }
  ri.ok = ri.pid > 0;
  return ri;
}

// The keys must match those in read_run_info. The ok flag is not stored, as the reader derives it
// from the pid.
void write_run_info(const std::string& uuid, const RunInfo& ri) {
  write_file_atomic(run_file(uuid),
                    fmt("pid %d\nstart %.6f\nstep %d\nremaining %.6f\nrx %lld\ntx %lld\nvrde %d\n", ri.pid,
                        ri.start, ri.pos.step, ri.pos.remaining, ri.rx, ri.tx, ri.vrde_port));
}

// Does nothing for a VM without valid run information, since the stamp is counted from the start
// time held there.
void vm_log_line(const VM& vm, const std::string& text) {
  RunInfo ri = read_run_info(vm.uuid);
  if (!ri.ok) return;
  append_file(vm.logdir() + "/VBox.log", elapsed_stamp(now_wall() - ri.start) + " " + vm_log_text(text) + "\n");
}

// Returns the text unchanged unless the fault is set; then known state phrases are reworded, so
// that a reader looking for the usual ones does not find them.
std::string vm_log_text(const std::string& text) {
  if (!faults().log_states_unknown) return text;
  static const char* const known[][2] = {
      {"Console: Machine state changed to ", "Console: the machine is now "},
      {"Changing the VM state from ", "VMM: state moves from "},
      {"Guru Meditation", "Guru-Meditation"},
  };
  std::string t = text;
  // Replaces the first occurrence of each phrase and leaves the rest of the line: "Changing the VM
  // state from 'RUNNING'" becomes "VMM: state moves from 'RUNNING'".
  for (const auto& k : known) {
    size_t p = t.find(k[0]);
    if (p != std::string::npos) t.replace(p, strlen(k[0]), k[1]);
  }
  return t;
}

}  // namespace vboxsim
