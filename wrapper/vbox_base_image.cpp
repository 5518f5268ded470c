// A base disk image shared by every task of a project on one host: it is
// registered once as a multi-attach medium, and each task's VM writes into
// a differencing image of its own (in the VM's folder), so the base is only
// ever read. Tasks start at the same time, so every step here must hold when
// another task registers, uses or has just registered the same base.
#include "vbox.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "filesys.h"
#include "status_text.h"
#include "vbox_internal.h"

namespace {

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// showmediuminfo "{path}": its output, and its status.
int show_medium(const std::string& path, std::string& output) {
    VBOX_COMMAND c("base image info", false, false);
    c.words("showmediuminfo disk").quoted(path).blank();
    return vbm_run(c, output);
}

// modifymedium: the base becomes multi-attach (a no-op when another task
// already made it so) and records the stamp of its file.
int register_base(const std::string& path, const std::string& stamp, bool set_type) {
    std::string output;
    VBOX_COMMAND c("register base image", true, true);
    c.words("modifymedium disk").quoted(path);
    if (set_type) c.words("--type multiattach");
    c.words("--description").quoted(stamp).blank();
    return vbm_run(c, output);
}

// closemedium without --delete: VirtualBox refuses while the medium has
// children, so this both tests and releases an unused registration.
int close_base(const std::string& path_or_uuid, bool log_error) {
    std::string output;
    VBOX_COMMAND c("release base image", log_error, false);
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
        else if (label == "Child UUIDs" && !value.empty()) info.children.push_back(value);
        else if (label == "In use by VMs" && !value.empty()) info.users.push_back(value);
    }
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
    std::string key = "\"" + ctl + "-0-0\"=\"";
    size_t p = output.find(key);
    if (p == std::string::npos) return "";
    p += key.size();
    size_t e = output.find('"', p);
    if (e == std::string::npos) return "";
    std::string path = output.substr(p, e - p);
    return path == "none" || path == "emptydrive" ? "" : path;
}

bool vbox_base_image_stamp(const std::string& path, std::string& stamp, std::string* old_stamp) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[192];
    snprintf(buf, sizeof(buf), "larkspindle base image: size %lld, modified %lld", (long long)st.st_size,
             (long long)st.st_mtime);
    if (old_stamp) *old_stamp = buf;
    size_t n = strlen(buf);
    snprintf(buf + n, sizeof(buf) - n, ", inode %llu, changed %lld", (unsigned long long)st.st_ino,
             (long long)st.st_ctime);
    stamp = buf;
    return true;
}

int VBOX_VM::prepare_base_image() {
    std::string stamp, old_stamp, output;
    if (!vbox_base_image_stamp(base_image_path, stamp, &old_stamp)) {
        log_msg("Base image '%s' cannot be read.\n", base_image_path.c_str());
        return ERR_FOPEN;
    }
    // A few passes: a registration that another task changes between our
    // look and our change is looked at again.
    int register_rc = 0;
    for (int pass = 0; pass < 3; pass++) {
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
            if (info.description == stamp) return 0;
            if (info.description.empty()) return register_base(base_image_path, stamp, false);
            if (info.description == old_stamp) {
                // Registered by an earlier version, which recorded less:
                // what it recorded matches. The stamp is brought up to date
                // where nothing depends on the old registration; where
                // differencing images do, the registration is used as it
                // is (refusing it would strand the tasks that made them).
                log_msg("Base image '%s' carries the stamp of an earlier version ('%s'); its size and modification "
                        "time match.\n",
                        base_image_path.c_str(), old_stamp.c_str());
                return info.children.empty() ? register_base(base_image_path, stamp, false) : 0;
            }
            log_msg("Base image '%s' changed since it was registered ('%s', now '%s').\n",
                    base_image_path.c_str(), info.description.c_str(), stamp.c_str());
            if (!info.children.empty() || close_base(base_image_path, false) != 0) {
                return still_in_use(base_image_path);
            }
            continue;
        }
        if (!info.children.empty() || !info.users.empty()) {
            log_msg("Base image '%s' is in use as a '%s' medium and cannot be shared.\n",
                    base_image_path.c_str(), info.type.c_str());
            return ERR_BASE_IMAGE_UNUSABLE;
        }
        register_rc = register_base(base_image_path, stamp, true);
        if (register_rc == 0) return 0;
    }
    return register_rc ? register_rc : still_in_use(base_image_path);
}

std::string VBOX_VM::differencing_image_path() {
    std::string output;
    VBOX_COMMAND c("find differencing image", false, false);
    c.words("showvminfo").quoted(vm_target).words("--machinereadable").blank();
    if (vbm_run(c, output)) return "";
    std::string path = vbox_parse_attached_medium(output, "Hard Disk Controller");
    return path == base_image_path ? "" : path;
}

void VBOX_VM::release_stale_differencing_images() {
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
        VBOX_COMMAND c("hdd registration", false, false);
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
        VBOX_COMMAND close("remove virtual disk", false, false);
        close.words("closemedium disk").quoted(image).words("--delete").blank();
        vbm_run(close, output);
    }
    vm_target = vm_name;
}
