// Parsers of the management tool's outputs, one place each (each defined
// beside the controller code that reads that output).
#ifndef LARKSPINDLE_VM_OUTPUTS_H
#define LARKSPINDLE_VM_OUTPUTS_H

#include <string>
#include <vector>

inline bool vbox_contains(const std::string& s, const char* what) {
    return s.find(what) != std::string::npos;
}

// The state text after VMState=" in showvminfo --machinereadable output;
// false when there is none.
bool vbox_parse_vmstate(const std::string& output, std::string& state);
// The version line of a "--version" output (MAJOR.MINOR.PATCH[_SUFFIX]
// rREVISION, wherever it stands); without one, the output with its line
// ends removed.
std::string vbox_parse_version(const std::string& output);
// Sum of every c="..." counter in debugvm statistics output.
double vbox_parse_statistics_sum(const std::string& output);
// Identifiers of the snapshots to delete from a "snapshot list" output, in
// deletion order (last listed first); the current one ("*") only with
// delete_active. The walk stops at a "does not have any snapshots" line.
std::vector<std::string> vbox_parse_snapshot_uuids(const std::string& listing, bool delete_active);
// What showmediuminfo / showhdinfo tells about one medium.
struct VBOX_MEDIUM_INFO {
    std::string uuid;
    std::string parent_uuid;  // "base" for a medium without a parent
    std::string type;         // "normal (base)", "multiattach", ...
    std::string description;
    std::string state;        // "created", "inaccessible", ...
    std::string location;
    std::vector<std::string> children;  // UUIDs of its differencing images
    std::vector<std::string> users;     // "NAME (UUID: U)" of the VMs that attach it
};
void vbox_parse_medium_info(const std::string& output, VBOX_MEDIUM_INFO& info);
// Every block of a "list hdds" / "list floppies" output (blocks apart by
// blank lines), each read as vbox_parse_medium_info reads one medium.
std::vector<VBOX_MEDIUM_INFO> vbox_parse_medium_list(const std::string& output);
// A medium's location as 7.2.22 writes it into its registry: every '\'
// turned into '/' (what it looks for once its service starts again).
std::string vbox_location_as_stored(const std::string& path);
// A VM of "list vms --long" whose configuration cannot be read ("Name:
// <inaccessible!>"): its UUID and where its configuration lay.
struct VBOX_INACCESSIBLE_VM {
    std::string uuid;
    std::string config_file;
};
std::vector<VBOX_INACCESSIBLE_VM> vbox_parse_inaccessible_vms(const std::string& long_listing);
// The UUID that the media registry holds for a file whose own UUID differs
// (the "does not match the value {U}" error); empty if the output has none.
std::string vbox_parse_registered_uuid(const std::string& output);
// The path attached at port 0, device 0 of controller ctl in showvminfo
// --machinereadable output; empty if none.
std::string vbox_parse_attached_medium(const std::string& output, const std::string& ctl);
// What a base image's registration records about its file: size,
// modification time, inode and change time (a replacement of the same size
// with its old modification time put back still differs in the last two).
// False when the file cannot be read. old_stamp is the form that earlier
// versions recorded (size and modification time only), for registrations
// they left.
bool vbox_base_image_stamp(const std::string& path, std::string& stamp, std::string* old_stamp = nullptr);

// Whether a snapshot command's failure is the tool's answer for a VM
// without any snapshots (a failure without a code, ERR_TOOL_FAILED, and
// the text "does not have any snapshots").
bool vbox_has_no_snapshots(int status, const std::string& output);
// The text between the first "(UUID: " and the next ")"; empty if none.
std::string vbox_parse_uuid_after(const std::string& output);
// Whether enabling remote desktop is worth it, given a "list extpacks"
// output and the hypervisor version (the version table's VBOX_VRDE_SERVER
// rows); confirm_remote_desktop decides after the start.
struct VBOX_VERSION;
bool vbox_extpack_has_vrde(const std::string& output, const VBOX_VERSION& version);

// The port the VM's remote-desktop server listens on, from showvminfo
// --machinereadable output: vrde="on" and vrdeport greater than 0 (-1
// while it is not started, 0 when it failed); 0 otherwise.
int vbox_parse_vrde_port(const std::string& output);

#endif
