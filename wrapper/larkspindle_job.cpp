// Reading the job description "vbox_job.xml" into the VM controller.
#include "larkspindle.h"

#include <cstdio>
#include <string>

#include "app_init_data.h"
#include "filesys.h"
#include "miofile.h"
#include "status_text.h"
#include "vbox.h"
#include "xml_parser.h"

bool is_safe_job_path(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (path.compare(start, slash - start, "..") == 0 && slash - start == 2) return false;
        start = slash + 1;
    }
    return true;
}

// File names in the job description name files of the slot or of its
// shared directory; one that reaches outside (absolute, or through "..")
// would let the job description copy, read or delete any host file.
static bool take_job_path(const char* tag, const std::string& value) {
    char buf[256];
    if (is_safe_job_path(value)) return true;
    fprintf(stderr, "%s parse_job_file(): ignoring %s outside the slot directory: %s\n",
            larkspindle_msg_prefix(buf, sizeof(buf)), tag, value.c_str());
    return false;
}

// Largest number of seconds the job description may give (about 30 years).
#define JOB_SECONDS_MAX 1e9

// A number of seconds: a finite value from 0 to JOB_SECONDS_MAX, else the
// element is logged and the default kept (a "nan" duration would reach the
// client as progress, a negative one end the job at once).
static bool parse_job_seconds(XML_PARSER& xp, const char* tag, double& v) {
    char buf[256];
    bool rejected = false;
    if (!xp.parse_double_in(tag, v, 0, JOB_SECONDS_MAX, rejected)) return false;
    if (rejected) {
        fprintf(stderr, "%s parse_job_file(): ignoring %s: not a number of seconds from 0 to %.0f; keeping %f\n",
                larkspindle_msg_prefix(buf, sizeof(buf)), tag, JOB_SECONDS_MAX, v);
    }
    return true;
}

// Tries each element reader in turn; true when one of them took the item.
static bool parse_job_element(XML_PARSER& xp, VBOX_VM& vm) {
    std::string str;
    if (xp.parse_string("vm_disk_controller_type", vm.vm_disk_controller_type)) return true;
    if (xp.parse_string("vm_disk_controller_model", vm.vm_disk_controller_model)) return true;
    if (xp.parse_string("os_name", vm.os_name)) return true;
    if (xp.parse_string("memory_size_mb", vm.memory_size_mb)) return true;
    if (parse_job_seconds(xp, "job_duration", vm.job_duration)) return true;
    if (parse_job_seconds(xp, "minimum_checkpoint_interval", vm.minimum_checkpoint_interval)) return true;
    if (xp.parse_string("fraction_done_filename", str)) {
        if (take_job_path("fraction_done_filename", str)) vm.fraction_done_filename = str;
        return true;
    }
    if (xp.parse_bool("enable_cern_dataformat", vm.enable_cern_dataformat)) return true;
    if (xp.parse_bool("enable_network", vm.enable_network)) return true;
    if (xp.parse_bool("enable_shared_directory", vm.enable_shared_directory)) return true;
    if (xp.parse_bool("enable_floppyio", vm.enable_floppyio)) return true;
    if (xp.parse_bool("enable_remotedesktop", vm.enable_remotedesktop)) return true;
    if (xp.parse_int("pf_guest_port", vm.pf_guest_port)) return true;
    if (xp.parse_int("pf_host_port", vm.pf_host_port)) return true;
    if (xp.parse_string("copy_to_shared", str)) {
        if (take_job_path("copy_to_shared", str)) vm.copy_to_shared.push_back(str);
        return true;
    }
    if (xp.parse_string("trickle_trigger_file", str)) {
        if (take_job_path("trickle_trigger_file", str)) vm.trickle_trigger_files.push_back(str);
        return true;
    }
    if (xp.parse_string("completion_trigger_file", str)) {
        if (take_job_path("completion_trigger_file", str)) vm.completion_trigger_file = str;
        return true;
    }
    return false;
}

int parse_job_file(VBOX_VM& vm) {
    char path[1024];
    char buf[256];
    korva_resolve_filename(JOB_FILENAME, path, sizeof(path));
    FILE* f = korva_fopen(path, "r");
    if (!f) {
        fprintf(stderr, "%s can't open job file %s\n", larkspindle_msg_prefix(buf, sizeof(buf)), path);
        return ERR_FOPEN;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_job")) {
        fclose(f);
        return ERR_XML_PARSE;
    }
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) {
            fprintf(stderr, "%s parse_job_file(): unexpected text %s\n",
                    larkspindle_msg_prefix(buf, sizeof(buf)), xp.current_tag);
            continue;
        }
        if (xp.match_tag("/vbox_job")) {
            fclose(f);
            return 0;
        }
        if (parse_job_element(xp, vm)) continue;
        fprintf(stderr, "%s parse_job_file(): unexpected tag %s\n",
                larkspindle_msg_prefix(buf, sizeof(buf)), xp.current_tag);
    }
    fclose(f);
    return ERR_XML_PARSE;
}
