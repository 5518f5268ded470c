// Media write modes as VirtualBox keeps them: a multi-attach base is never
// written; every VM that attaches it gets a differencing image of its own,
// in the VM's snapshot folder, that receives all of its writes. Also
// modifymedium, the one command that only changes a medium.

#include "sim.h"

namespace vboxsim {

namespace {

const char* kDisk = "VBoxManageDisk.cpp";

const char* const kWriteModes[] = {"normal", "writethrough", "immutable", "shareable", "readonly",
                                   "multiattach"};

bool is_write_mode(const std::string& t) {
  for (auto* m : kWriteModes)
    if (t == m) return true;
  return false;
}

void type_error(const std::string& msg, uint32_t code, const char* file) {
  api_error(msg, code, component("Medium"), "IMedium", "COMSETTER(Type)(enmMediumType)", file);
}

}  // namespace

bool set_medium_type(Registry& reg, Medium& m, const std::string& mtype, const char* file) {
  if (m.mtype == mtype) return true;  // nothing to change: another user may have set it already
  if (!m.parent.empty()) {
    type_error("Cannot change the type of medium '" + m.path + "' because it is a differencing medium",
               0x80BB0007, file);
    return false;
  }
  size_t users = reg.users_of(m.path).size();
  if (users > 0) {
    type_error(fmt("Cannot change the type of medium '%s' because it is attached to %zu virtual machines",
                   m.path.c_str(), users),
               0x80BB0007, file);
    return false;
  }
  size_t children = reg.children_of(m.uuid).size();
  if (children) {
    type_error(fmt("Cannot change type for medium '%s' since it has %zu child media", m.path.c_str(), children),
               0x80BB000C, file);
    return false;
  }
  if (mtype == "multiattach" && !m.machine_registry) {
    type_error("Cannot change type for medium '" + m.path +
                   "': the media type 'MultiAttach' can only be used on media registered with a machine that was "
                   "created with VirtualBox 4.0 or later",
               0x80BB0007, file);
    return false;
  }
  m.mtype = mtype;
  return true;
}

std::string medium_to_attach(Registry& reg, const VM& vm, Medium& m) {
  if (m.mtype != "multiattach" && m.mtype != "immutable") return m.path;
  std::string parent = m.uuid;  // m may move when the list grows
  Medium diff;
  diff.uuid = new_uuid();
  diff.path = native_path(vm.snapdir() + "/{" + diff.uuid + "}.vdi");
  diff.type = "hdd";
  diff.parent = parent;
  diff.machine_registry = true;
  mkdir_p(vm.snapdir());
  // A small header, as a fresh differencing image holds almost nothing;
  // the guest's writes are appended after it.
  write_file_atomic(diff.path, "vboxsim differencing image\nparent {" + parent + "}\n");
  reg.media.push_back(diff);
  svc_log(reg, "Differencing image {" + diff.uuid + "} created for machine '" + vm.name + "'");
  return diff.path;
}

std::string base_image_of(const Registry& reg, const std::string& path) {
  std::string cur = path;
  for (int depth = 0; depth < 64; depth++) {
    const Medium* m = nullptr;
    for (auto& x : reg.media)
      if (x.path == cur) m = &x;
    if (!m || m->parent.empty()) return cur;
    const Medium* p = nullptr;
    for (auto& x : reg.media)
      if (x.uuid == m->parent) p = &x;
    if (!p) return cur;
    cur = p->path;
  }
  return cur;
}

std::string medium_type_text(const Registry&, const Medium& m) {
  if (!m.parent.empty()) return "normal (differencing)";
  if (m.mtype == "normal") return "normal (base)";
  return m.mtype;
}

bool medium_uuid_mismatch(const Registry& reg, const std::string& path) {
  for (auto& mm : faults().uuid_mismatch) {
    if (mm != path) continue;
    std::string registered;
    for (auto& m : reg.media)
      if (m.path == path) registered = m.uuid;
    if (registered.empty()) registered = new_uuid();
    err("VBoxManage: error: UUID {" + new_uuid() + "} of the medium '" + path + "' does not match the value {" +
        registered + "} stored in the media registry ('" + native_path(paths().home + "/VirtualBox.xml") + "')\n");
    err(fmt("VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component %s, interface IMedium\n",
            component("Medium").c_str()));
    return true;
  }
  return false;
}

std::string first_hdd(const VM& vm) {
  for (auto& a : vm.attachments)
    if (a.type == "hdd" && !a.medium.empty()) return a.medium;
  return "";
}

long long hdd_size(const VM& vm) {
  FileInfo st;
  std::string path = first_hdd(vm);
  if (path.empty() || !file_info(path, st)) return -1;
  return st.size;
}

void restore_hdd_size(const VM& vm, long long size) {
  std::string path = first_hdd(vm);
  if (size >= 0 && !path.empty() && !truncate_file(path, size)) {
    // The image is gone or unwritable; the restore of the guest position stands.
  }
}

// modifymedium [disk|dvd|floppy] <uuid|filename> [--type T] [--description D]
//              [--autoreset on|off]   (modifyhd is the pre-5.0 name)
int cmd_modifymedium(const std::vector<std::string>& a) {
  const char* usage =
      "modifymedium [disk|dvd|floppy] <uuid|filename> [--type normal|writethrough|immutable|shareable|readonly|multiattach] "
      "[--autoreset on|off] [--description <description>]";
  size_t i = 1;
  std::string kind = "hdd";
  if (i < a.size() && (a[i] == "disk" || a[i] == "dvd" || a[i] == "floppy")) {
    kind = a[i] == "disk" ? "hdd" : a[i];
    i++;
  }
  if (i >= a.size() || starts_with(a[i], "--")) return syntax_error("Medium not specified", usage);
  std::string target = a[i++], mtype, description, autoreset, location;
  bool have_description = false;
  for (; i < a.size(); i++) {
    const std::string& o = a[i];
    if (i + 1 >= a.size()) return syntax_error("Missing the 1st value for option " + o, usage);
    if (o == "--type" || o == "-type") mtype = lower(a[++i]);
    else if (o == "--description") {
      description = a[++i];
      have_description = true;
    } else if (o == "--autoreset") autoreset = a[++i];
    else if (o == "--setlocation") location = a[++i];
    else return syntax_error("Invalid parameter '" + o + "'", usage);
  }
  if (!mtype.empty() && !is_write_mode(mtype)) return syntax_error("Invalid medium type '" + mtype + "'", usage);

  FileLock lock(paths().lock, true);
  Registry reg = load_registry();
  Medium* m = looks_like_uuid(target) ? reg.find_medium(target, "") : nullptr;
  std::string path = m ? m->path : absolute_path(target);
  if (medium_uuid_mismatch(reg, path)) return 1;
  if (!m) m = reg.find_medium(path, "");
  if (m && !location.empty()) {
    // A new location for a registered medium (one whose file moved, or
    // whose path the registry holds wrongly): the file is looked at there
    // at once, and every VM's attachment follows (genuine 7.2.22).
    std::string to = absolute_path(location), from = m->path;
    m->path = to;
    m->access_error = medium_file_check(*m);
    for (auto& v : reg.vms)
      for (auto& at : v.attachments)
        if (at.medium == from) at.medium = to, v.dirty = true;
    out("Set new location of medium with UUID " + m->uuid + " finished\n");
    save_registry(reg);
    return 0;
  }
  if (!m && kind == "hdd" && same_file_registered(reg, path)) return 1;
  if (!m) {
    if (!file_exists(path)) {
      api_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", 0x80BB0004,
                component("Medium"), "IMedium",
                "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
                "fForceNewUuidOnOpen, pMedium.asOutParam())",
                kDisk);
      return 1;
    }
    // Opening a medium by its file registers it, as the real tool does.
    m = &reg.add_medium(path, kind);
    svc_log(reg, "Medium '" + path + "' {" + m->uuid + "} registered");
  }
  // A type refused does not stop the description, whose success is then
  // the exit status (as 7.2.22 answers).
  int rc = 0;
  if (!mtype.empty() && !set_medium_type(reg, *m, mtype, kDisk)) rc = 1;
  if (have_description) {
    m->description = description;
    out("Medium description has been changed.\n");
    rc = 0;
  }
  save_registry(reg);
  return rc;
}

}  // namespace vboxsim
