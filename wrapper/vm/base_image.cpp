// A base disk image shared by every task of a project on one host: it is
// registered once as a multi-attach medium, and each task's VM writes into
// a differencing image of its own (in the VM's folder), so the base is only
// ever read. Tasks start at the same time, so every step here must hold when
// another task registers, uses or has just registered the same base.
#include <sys/stat.h>
#include <cstdio>
#include <cstring>

#include "filesys.h"
#include "job/log.h"
#include "platform.h"
#include "status_text.h"
#include "util.h"
#include "vm/command.h"
#include "vm/hold.h"
#include "vm/outputs.h"
#include "vm/runner.h"
#include "vm/values.h"
#include "vm/vm.h"

namespace {

// Looks at the base's registration, about a second apart while another
// task holds it for a moment.
const int BASE_IMAGE_LOOKS = 10;

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// showmediuminfo "{path}": its output, and its status.
int show_medium(const std::string& path, std::string& output) {
    VBOX_COMMAND c = VBOX_COMMAND("base image info").quiet().no_retry();
    c.words("showmediuminfo disk").quoted(path).blank();
    return vbm_run(c, output);
}

// modifymedium: the base becomes multi-attach (a no-op when another task
// already made it so) and records the stamp of its file.
int register_base(const std::string& path, const std::string& stamp, bool set_type) {
    std::string output;
    VBOX_COMMAND c("register base image");
    c.words("modifymedium disk").quoted(path);
    if (set_type) c.words("--type multiattach");
    c.words("--description").quoted(stamp).blank();
    return vbm_run(c, output);
}

// closemedium without --delete: VirtualBox refuses while the medium has
// children, so this both tests and releases an unused registration.
int close_base(const std::string& path_or_uuid, bool log_error) {
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND("release base image").quiet(!log_error).no_retry();
    c.words("closemedium disk").quoted(path_or_uuid).blank();
    return vbm_run(c, output);
}

int still_in_use(const std::string& path) {
    log_msg("Base image '%s' changed while differencing images of the old one are still in use; it is not attached.\n",
            path.c_str());
    return ERR_BASE_IMAGE_UNUSABLE;
}

}  // namespace

void vbox_parse_medium_info(const std::string& output, VBOX_MEDIUM_INFO& info) {
    info = VBOX_MEDIUM_INFO();
    std::string label;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        std::string value;
        if (!line.empty() && line[0] != ' ') {
            size_t colon = line.find(':');
            if (colon == std::string::npos) {
                label.clear();
                continue;
            }
            label = line.substr(0, colon);
            value = trimmed(line.substr(colon + 1));
        } else {
            value = trimmed(line);  // a further entry of the label above
        }
        if (label == "UUID") info.uuid = value;
        else if (label == "Parent UUID") info.parent_uuid = value;
        else if (label == "Type") info.type = value;
        else if (label == "Description") info.description = value;
        else if (label == "State") info.state = value;
        else if (label == "Location") info.location = value;
        else if (label == "Child UUIDs" && !value.empty()) info.children.push_back(value);
        else if (label == "In use by VMs" && !value.empty()) info.users.push_back(value);
    }
}

std::vector<VBOX_MEDIUM_INFO> vbox_parse_medium_list(const std::string& output) {
    std::vector<VBOX_MEDIUM_INFO> out;
    std::string block;
    size_t start = 0;
    while (start <= output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        bool blank = trimmed(line).empty();
        if (!blank) block += line + "\n";
        if ((blank || start > output.size()) && !block.empty()) {
            VBOX_MEDIUM_INFO info;
            vbox_parse_medium_info(block, info);
            if (!info.uuid.empty()) out.push_back(info);
            block.clear();
        }
    }
    return out;
}

std::string vbox_parse_registered_uuid(const std::string& output) {
    const char* key = "does not match the value {";
    size_t p = output.find(key);
    if (p == std::string::npos) return "";
    p += strlen(key);
    size_t e = output.find('}', p);
    if (e == std::string::npos) return "";
    return output.substr(p, e - p);
}

std::string vbox_parse_attached_medium(const std::string& output, const std::string& ctl) {
    std::string path;
    if (!vbox_machine_readable_value(output, ctl + "-0-0", path)) return "";
    return path == "none" || path == "emptydrive" ? "" : path;
}

bool vbox_base_image_stamp(const std::string& path, std::string& stamp, std::string* old_stamp) {
    PLATFORM_FILE_INFO st;
    if (!platform_file_info(path.c_str(), st) || !st.regular) return false;
    char buf[192];
    // Whole seconds, as the stamps kept in slots have them.
    snprintf(buf, sizeof(buf), "larkspindle base image: size %lld, modified %lld", st.size,
             st.mtime_ns / 1000000000);
    if (old_stamp) *old_stamp = buf;
    size_t n = strlen(buf);
    snprintf(buf + n, sizeof(buf) - n, ", inode %llu, changed %lld", st.ino, st.ctime_ns / 1000000000);
    stamp = buf;
    return true;
}

int VBOX_VM::prepare_base_image() {
    VBOX_HOLD lock(base_image_path, "base image");
    std::string stamp, old_stamp, output;
    if (!vbox_base_image_stamp(base_image_path, stamp, &old_stamp)) {
        log_msg("Base image '%s' cannot be read.\n", base_image_path.c_str());
        return ERR_FOPEN;
    }
    base_image_multiattach = false;
    // A few looks: a registration that another task changes between our
    // look and our change is looked at again.
    for (int look = 0; look < BASE_IMAGE_LOOKS; look++) {
        int rc = show_medium(base_image_path, output);
        std::string registered_uuid = vbox_parse_registered_uuid(output);
        if (!registered_uuid.empty()) {
            // The file is no longer the medium VirtualBox registered. Only a
            // registration without children may be dropped and made anew.
            log_msg("Base image '%s' does not match its registration {%s}.\n",
                    base_image_path.c_str(), registered_uuid.c_str());
            if (close_base(registered_uuid, false) != 0) return still_in_use(base_image_path);
            continue;
        }
        if (rc) {
            log_msg("Error in base image info for VM: %d\nOutput:\n%s\n", rc, output.c_str());
            return rc;
        }
        VBOX_MEDIUM_INFO info;
        vbox_parse_medium_info(output, info);
        if (info.type == "multiattach") {
            if (info.description == old_stamp) {
                // Registered by an earlier version, which recorded less:
                // what it recorded matches. The stamp is brought up to date
                // where nothing depends on the old registration; where
                // differencing images do, the registration is used as it
                // is (refusing it would strand the tasks that made them).
                log_msg("Base image '%s' carries the stamp of an earlier version ('%s'); its size and modification "
                        "time match.\n",
                        base_image_path.c_str(), old_stamp.c_str());
                if (info.children.empty()) rc = register_base(base_image_path, stamp, false);
                base_image_multiattach = rc == 0;
                return rc;
            }
            if (info.description.empty()) rc = register_base(base_image_path, stamp, false);
            if (info.description == stamp || info.description.empty()) {
                base_image_multiattach = rc == 0;
                return rc;
            }
            log_msg("Base image '%s' changed since it was registered ('%s', now '%s').\n",
                    base_image_path.c_str(), info.description.c_str(), stamp.c_str());
            if (!info.children.empty() || close_base(base_image_path, false) != 0) {
                return still_in_use(base_image_path);
            }
            continue;
        }
        // This job's own VM may hold it, left half-made by a creation cut
        // short (run makes that VM anew).
        std::vector<std::string> others;
        for (const std::string& u : info.users) {
            if (u.compare(0, vm_name.size() + 8, vm_name + " (UUID: ") != 0) others.push_back(u);
        }
        if (!info.children.empty() || !others.empty()) {
            // Another task may be making it multi-attach just now: for that
            // moment it is attached, as an ordinary disk, to that task's VM.
            if (look + 1 < BASE_IMAGE_LOOKS) {
                korva_sleep(1);
                continue;
            }
            log_msg("Base image '%s' is in use as a '%s' medium and cannot be shared.\n",
                    base_image_path.c_str(), info.type.c_str());
            return ERR_BASE_IMAGE_UNUSABLE;
        }
        // Not multi-attach yet: the VM's creation makes it so (attach_base_image).
        return 0;
    }
    return still_in_use(base_image_path);
}

namespace {

// The base on port 0 of the fixed-disk controller: as a multi-attach medium
// (this VM gets a differencing image of its own), as an ordinary disk, or
// "none" to detach it.
int attach_port0(const std::string& target, const std::string& medium, const char* mtype, const char* label,
                 bool log_error, bool retry) {
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND(label).quiet(!log_error).no_retry(!retry);
    c.words("storageattach").quoted(target).words("--storagectl").quoted("Hard Disk Controller");
    c.words("--port 0 --device 0");
    if (medium != "none") c.words("--type hdd");
    if (mtype) c.words("--mtype").words(mtype);
    c.words("--medium").quoted(medium).blank();
    return vbm_run(c, output);
}

bool is_multiattach(const std::string& path) {
    std::string output;
    if (show_medium(path, output) != 0) return false;
    VBOX_MEDIUM_INFO info;
    vbox_parse_medium_info(output, info);
    return info.type == "multiattach";
}

}  // namespace

int VBOX_VM::attach_base_image() {
    VBOX_HOLD lock(base_image_path, "base image");
    std::string stamp;
    vbox_base_image_stamp(base_image_path, stamp);
    // The sequence of the version table's VBOX_MULTIATTACH row.
    int rc = 0;
    for (int look = 0; look < BASE_IMAGE_LOOKS; look++) {
        if (base_image_multiattach || vbm_planning()) {
            // The shared base keeps its UUID (no --setuuid); VirtualBox puts
            // this VM's differencing image in the VM's folder.
            if (!base_image_multiattach) {
                // A plan lists the sequence of a base not yet multi-attach.
                attach_port0(vm_target, base_image_path, nullptr, "storage attach (base image, to register it)",
                             false, false);
                attach_port0(vm_target, "none", nullptr, "storage detach (base image, registered)", true, true);
                register_base(base_image_path, stamp, true);
            }
            rc = attach_port0(vm_target, base_image_path, "multiattach", "storage attach (fixed disk)", true, true);
            if (rc == ERR_MEDIUM_NOT_SHAREABLE && !vbm_planning()) {
                // Multi-attach, yet in no machine's registry any more (the
                // VM that registered it is gone, its last child released):
                // the entry is closed and the registration sequence done
                // again from its first step.
                log_msg("Base image '%s' is no longer registered with any VM; it is registered again.\n",
                        base_image_path.c_str());
                close_base(base_image_path, false);
                base_image_multiattach = false;
                continue;
            }
            return rc;
        }
        // Only a medium in a machine's media registry can become
        // multi-attach: this VM registers it by attaching it once as an
        // ordinary disk.
        rc = attach_port0(vm_target, base_image_path, nullptr, "storage attach (base image, to register it)", false,
                          false);
        if (rc) {
            // Another task's VM holds it just now, while that task makes it
            // multi-attach: look again.
            korva_sleep(1);
            base_image_multiattach = is_multiattach(base_image_path);
            continue;
        }
        // Another task made it multi-attach meanwhile: the attachment is
        // already a differencing image of this VM's own.
        if (!differencing_image_path().empty()) return 0;
        rc = attach_port0(vm_target, "none", nullptr, "storage detach (base image, registered)", true, true);
        if (rc) return rc;
        rc = register_base(base_image_path, stamp, true);
        if (rc == ERR_MEDIUM_NOT_SHAREABLE) {
            // Released from every registry between this VM's detach and the
            // type change: the sequence again from its first step.
            log_msg("Base image '%s' is no longer registered with any VM; it is registered again.\n",
                    base_image_path.c_str());
            continue;
        }
        if (rc && !is_multiattach(base_image_path)) return rc;
        base_image_multiattach = true;
    }
    log_msg("Base image '%s' stayed attached to another VM as an ordinary disk; it is not shared.\n",
            base_image_path.c_str());
    return rc ? rc : ERR_BASE_IMAGE_UNUSABLE;
}

bool VBOX_VM::disk_is_own_differencing_image() {
    std::string output, slot;
    get_slot_directory(slot);
    VBOX_COMMAND c = VBOX_COMMAND("find differencing image").quiet().no_retry();
    c.words("showvminfo").quoted(vm_target).words("--machinereadable").blank();
    if (vbm_run(c, output)) return false;
    std::string path = vbox_parse_attached_medium(output, "Hard Disk Controller");
    return path != base_image_path && vbox_path_inside(slot + "/" + vm_name, path);
}

std::string VBOX_VM::differencing_image_path() {
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND("find differencing image").quiet().no_retry();
    c.words("showvminfo").quoted(vm_target).words("--machinereadable").blank();
    if (vbm_run(c, output)) return "";
    std::string path = vbox_parse_attached_medium(output, "Hard Disk Controller");
    return path == base_image_path ? "" : path;
}

void VBOX_VM::release_stale_differencing_images() {
    VBOX_HOLD lock(base_image_path, "base image");
    std::string slot;
    get_slot_directory(slot);
    std::string dir = slot + "/" + vm_name + "/Snapshots";
    std::vector<std::string> images;
    DirScanner scanner(dir);
    for (std::string name; scanner.scan(name);) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".vdi") == 0) images.push_back(dir + "/" + name);
    }
    for (const std::string& image : images) {
        std::string output;
        VBOX_COMMAND c = VBOX_COMMAND("hdd registration").quiet().no_retry();
        c.words("showhdinfo").quoted(image).blank();
        if (vbm_run(c, output) != 0) continue;
        VBOX_MEDIUM_INFO info;
        vbox_parse_medium_info(output, info);
        if (info.parent_uuid.empty() || info.parent_uuid == "base") continue;
        log_msg("Releasing differencing image left by an earlier VM. (%s)\n", image.c_str());
        if (vbox_contains(output, "(UUID: ")) {
            vm_target = vbox_parse_uuid_after(output);
            deregister_vm(false);
        }
        vbox_close_medium("disk", image, true, "remove virtual disk", slot);
    }
    vm_target = vm_name;
}
