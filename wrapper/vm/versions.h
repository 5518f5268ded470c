// Every option or text of the management tool that differs by VirtualBox
// version or by packaging, in one table (vm/versions.cpp). The command
// builders, the host checks and --check take their forms from it.
#ifndef LARKSPINDLE_VBOX_VERSIONS_H
#define LARKSPINDLE_VBOX_VERSIONS_H

#include <string>
#include <vector>

// What a row is about.
enum VBOX_VARIANT {
    VBOX_PORT_COUNT,        // storagectl: the option that sets a controller's port count
    VBOX_AUDIO_OFF,         // modifyvm: the options that switch the audio device off
    VBOX_MULTIATTACH,       // how a base image becomes a multi-attach medium
    VBOX_VRDE_SERVER,       // where the remote-desktop server comes from
    VBOX_DRIVER_WARNING,    // the start script's warning that the kernel driver is missing
    VBOX_MESSAGE_LANGUAGE,  // whether the tool's labels and messages may be translated
    VBOX_BREAKS_JOBS,       // a release known to break jobs (each row's form names one)
};

// The hypervisor's version, read once when the tool is found: its text as
// the tool printed it ("7.2.22_Debianr175245") and the numbers it begins
// with. The rows of the table are looked up from it.
struct VBOX_VERSION {
    std::string text;
    int major = 0, minor = 0, patch = 0;
    bool known = false;  // the text begins with "%d.%d.%d"
};

// The one reading of a version text: its leading "%d.%d.%d"; not known
// when fewer numbers are there.
VBOX_VERSION vbox_scan_version(const std::string& text);

struct VBOX_VERSION_ROW {
    VBOX_VARIANT variant;
    // The first version with this form; 0.0.0 = every version we support
    // (5.2 to 7.2). For one variant the row of the newest version not
    // above the hypervisor's applies; rows of packagings all apply.
    int major, minor, patch;
    const char* form;    // the option words, the text, or what is done
    const char* reason;  // where the form comes from
};

// The whole table, in order.
const std::vector<VBOX_VERSION_ROW>& vbox_version_table();

// The row that applies to a hypervisor version. A version that cannot be
// read gets the form every supported version accepts (the row from 0.0.0).
const VBOX_VERSION_ROW& vbox_version_row(VBOX_VARIANT variant, const VBOX_VERSION& version);

// Every row of a variant (all packagings' driver warnings, all forms).
std::vector<const VBOX_VERSION_ROW*> vbox_version_rows(VBOX_VARIANT variant);

// The forms of VBOX_VRDE_SERVER (vbox_extpack_has_vrde, vm/outputs.h, decides by them).
extern const char VBOX_VRDE_FROM_PACK[];
extern const char VBOX_VRDE_FROM_BASE[];

// Field-by-field version comparison: a strictly newer than b.
bool is_version_newer(int a_major, int a_minor, int a_release,
                      int b_major, int b_minor, int b_release);

struct APP_INIT_DATA;
// Client version (init data) strictly newer than major.minor.release.
bool is_korva_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release);

// The forms of VBOX_MESSAGE_LANGUAGE (vbox_messages_may_be_translated decides by them).
extern const char VBOX_MESSAGES_ENGLISH[];
extern const char VBOX_MESSAGES_TRANSLATED[];

// The tool of this version may print its labels and messages in the
// user's language whatever the locale asks (the VBOX_MESSAGE_LANGUAGE row).
bool vbox_messages_may_be_translated(const VBOX_VERSION& version);

// A release known to break jobs (a VBOX_BREAKS_JOBS row): its number
// anywhere in the version text, as these releases were always told apart.
bool vbox_version_breaks_jobs(const VBOX_VERSION& version);

// The start script's driver warning an output carries (its first line,
// as the table has it); empty when none.
std::string vbox_driver_warning_in(const std::string& output);

#endif
