// The one table of what differs by VirtualBox version or packaging (the
// driver warnings are also log texts: the host check logs the one found). We
// support 5.2 to 7.2; where no source says in which release a form
// appeared, a row takes the form every supported version accepts and says
// so.
#include "vm/versions.h"

#include <cstdio>

#include "app_init_data.h"
#include "job/log.h"
#include "vm/outputs.h"


// Markers for the form column of kTable. The functions below compare a row's form with them, so a
// row and its check must name the same constant.
const char VBOX_VRDE_FROM_PACK[] = "the server of an extension pack whose VRDE module is VBoxVRDP";
const char VBOX_VRDE_FROM_BASE[] = "the server of the base package (a pack is not needed)";
const char VBOX_MESSAGES_ENGLISH[] = "English whatever the language setting";
const char VBOX_MESSAGES_TRANSLATED[] = "in the language of the tool's own setting, which overrides the locale";

namespace {

// Within a variant the 0.0.0 row comes first and the others follow in rising version order,
// because vbox_version_row keeps the last row that applies. VBOX_AUDIO_OFF shows it: 7.1.4 gets
// "--audio none", 7.2.0 the two newer options. VBOX_DRIVER_WARNING and VBOX_BREAKS_JOBS are lists
// instead: their rows are all 0.0.0 and are read together through vbox_version_rows.
const std::vector<VBOX_VERSION_ROW> kTable = {
    {VBOX_PORT_COUNT, 0, 0, 0, "--portcount",
     "accepted by every supported version; 7.2 refuses the old --sataportcount as an unknown option "
     "(exit 2, genuine 7.2.22 output). No source says in which release --portcount appeared: it is the "
     "form every supported version accepts"},
    {VBOX_AUDIO_OFF, 0, 0, 0, "--audio none",
     "accepted by every supported version. No source says in which release --audio-driver appeared: "
     "before 7.2 the form every version accepts"},
    {VBOX_AUDIO_OFF, 7, 2, 0, "--audio-driver none --audio-enabled off",
     "7.2 warns \"--audio is deprecated and will be removed soon. Use --audio-driver instead!\"; "
     "--audio-driver none alone keeps the device on with the Null driver (audio=\"null\"), "
     "--audio-enabled off switches it off (audio=\"none\", seen on 7.2.22)"},
    {VBOX_MULTIATTACH, 0, 0, 0,
     "attach the base normally to the first VM, detach it, modifymedium --type multiattach, then "
     "storageattach --mtype multiattach (the VM gets a differencing image); once it is multi-attach, "
     "storageattach --mtype multiattach only",
     "a medium in no machine's media registry cannot become multi-attach: modifymedium --type and "
     "storageattach --mtype fail with 0x80bb0007 (genuine 7.2.22 outputs; the same refusal in a 4.x-era "
     "sample)"},
    {VBOX_VRDE_SERVER, 0, 0, 0, VBOX_VRDE_FROM_PACK,
     "list extpacks names the Oracle pack and the VBoxVRDP module (samples 6.0.4, 7.2.4)"},
    {VBOX_VRDE_SERVER, 7, 2, 6, VBOX_VRDE_FROM_BASE,
     "from 7.2.6 the base package may carry the server; whether it runs is known only after the start "
     "(sample 7.2.6)"},
    {VBOX_DRIVER_WARNING, 0, 0, 0, LOG_TEXT("WARNING: The vboxdrv kernel module is not loaded."),
     "Oracle's packages: their start script prints it on standard output before every command's output "
     "(samples 4.3.28, 5.2.6)"},
    {VBOX_DRIVER_WARNING, 0, 0, 0, LOG_TEXT("WARNING: The character device /dev/vboxdrv does not exist."),
     "the distributions' packages (Debian, Ubuntu): their start script prints it on standard output "
     "before every command's output when /dev/vboxdrv is missing (genuine 7.2.22 Debian outputs)"},
    {VBOX_MESSAGE_LANGUAGE, 0, 0, 0, VBOX_MESSAGES_ENGLISH,
     "before 7.0 the tool speaks English under LC_ALL=C: a label shows a complete answer"},
    {VBOX_MESSAGE_LANGUAGE, 7, 0, 0, VBOX_MESSAGES_TRANSLATED,
     "from 7.0 the tool's own language setting overrides the locale: decisions rest on exit statuses, "
     "result codes and machine-readable keys"},
    {VBOX_BREAKS_JOBS, 0, 0, 0, "4.2.6", "a release that breaks jobs; a temporary exit asks for an upgrade"},
    {VBOX_BREAKS_JOBS, 0, 0, 0, "4.2.18", "a release that breaks jobs; a temporary exit asks for an upgrade"},
    {VBOX_BREAKS_JOBS, 0, 0, 0, "4.3.0", "a release that breaks jobs; a temporary exit asks for an upgrade"},
};

// Compares number by number, the first difference deciding, and an equal version counts. Against a
// 7.2.6 row, 7.10.0 passes on its minor number, 7.2.6 passes, and 7.2.4 does not.
bool at_least(int a, int b, int c, const VBOX_VERSION_ROW& r) {
    if (a != r.major) return a > r.major;
    if (b != r.minor) return b > r.minor;
    return c >= r.patch;
}

// A 0.0.0 row is the fallback: it applies even when the version could not be read.
bool every_version(const VBOX_VERSION_ROW& r) { return !r.major && !r.minor && !r.patch; }

}  // namespace

const std::vector<VBOX_VERSION_ROW>& vbox_version_table() { return kTable; }

// The text must begin with three numbers joined by dots; what follows them is ignored, so
// "7.2.22_Debian" gives 7, 2, 22. From "7.2" nothing is taken over and known is not set, but the
// text is still kept for vbox_version_breaks_jobs.
VBOX_VERSION vbox_scan_version(const std::string& text) {
    VBOX_VERSION v;
    v.text = text;
    int a = 0, b = 0, c = 0;
    if (sscanf(text.c_str(), "%d.%d.%d", &a, &b, &c) == 3) {
        v.major = a;
        v.minor = b;
        v.patch = c;
        v.known = true;
    }
    return v;
}

bool vbox_messages_may_be_translated(const VBOX_VERSION& version) {
    return vbox_version_row(VBOX_MESSAGE_LANGUAGE, version).form == VBOX_MESSAGES_TRANSLATED;
}

// Searches the version's text rather than its numbers, so it works without known being set, and a
// suffix after the release does not hide a match.
bool vbox_version_breaks_jobs(const VBOX_VERSION& version) {
    for (const VBOX_VERSION_ROW* r : vbox_version_rows(VBOX_BREAKS_JOBS)) {
        if (version.text.find(r->form) != std::string::npos) return true;
    }
    return false;
}

// Gives the one row that applies to v. The reference points into kTable, which is constant, so it
// stays valid while the program runs.
const VBOX_VERSION_ROW& vbox_version_row(VBOX_VARIANT variant, const VBOX_VERSION& v) {
    const VBOX_VERSION_ROW* best = nullptr;
    for (const VBOX_VERSION_ROW& r : kTable) {
        if (r.variant != variant) continue;
        if (every_version(r)) {
            // Taken only while nothing else is chosen, so a fallback row never displaces one
            // picked by version.
            if (!best) best = &r;
        } else if (v.known && at_least(v.major, v.minor, v.patch, r)) {
            best = &r;  // rows of a variant stand in version order
        }
    }
    // The front row merely gives the reference something to point at when no row applies; it
    // belongs to another variant, so each variant looked up here needs a 0.0.0 row.
    return best ? *best : kTable.front();
}

// Ignores versions and returns every row of the variant in table order. The pointers lead into
// kTable, so the caller must not free them.
std::vector<const VBOX_VERSION_ROW*> vbox_version_rows(VBOX_VARIANT variant) {
    std::vector<const VBOX_VERSION_ROW*> rows;
    for (const VBOX_VERSION_ROW& r : kTable) {
        if (r.variant == variant) rows.push_back(&r);
    }
    return rows;
}

// Returns the warning's text as the table has it, not the line from the output; empty means none
// was found. With both present, the earlier row wins.
std::string vbox_driver_warning_in(const std::string& output) {
    for (const VBOX_VERSION_ROW* r : vbox_version_rows(VBOX_DRIVER_WARNING)) {
        if (vbox_contains(output, r->form)) return r->form;
    }
    return "";
}

// From 7.2.6 on the answer is true whatever the output says. For older or unknown versions the
// extension pack listing decides.
bool vbox_extpack_has_vrde(const std::string& output, const VBOX_VERSION& version) {
    // Worth enabling from the version that may carry the server itself;
    // whether it really runs is known only after the start
    // (confirm_remote_desktop).
    if (vbox_version_row(VBOX_VRDE_SERVER, version).form == VBOX_VRDE_FROM_BASE) return true;
    // The pack is listed under either of two names, and both must be accepted.
    bool pack = vbox_contains(output, "Oracle VM VirtualBox Extension Pack") ||
                vbox_contains(output, "Oracle VirtualBox Extension Pack");
    // The pack's name alone is not enough: the listing must also name the VRDE module.
    return pack && vbox_contains(output, "VBoxVRDP");
}

// Strictly newer, unlike at_least: equal versions give false. Parts are compared as numbers, so
// 7.2.10 is newer than 7.2.9.
bool is_version_newer(int a_major, int a_minor, int a_release,
                      int b_major, int b_minor, int b_release) {
    if (a_major != b_major) return a_major > b_major;
    if (a_minor != b_minor) return a_minor > b_minor;
    return a_release > b_release;
}

// A client at exactly the given version is not newer: 8.0.2 against 8, 0, 2 gives false.
bool is_korva_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release) {
    return is_version_newer(aid.major_version, aid.minor_version, aid.release, major, minor, release);
}
