// Reading the job description "vbox_job.xml" into the VM controller. One
// table names every element; the run's reader and the job check use it.
#include "job/job_file.h"

#include <cfloat>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_init_data.h"
#include "filesys.h"
#include "job/log.h"
#include "job/slot_records.h"
#include "miofile.h"
#include "platform.h"
#include "status_text.h"
#include "vm/vm.h"
#include "xml_parser.h"

const std::vector<JOB_ELEMENT>& job_elements() {
    static const std::vector<JOB_ELEMENT> table = {
        {"vm_disk_controller_type", JOB_STRING, &VBOX_VM::vm_disk_controller_type, JOB_ANY},
        {"vm_disk_controller_model", JOB_STRING, &VBOX_VM::vm_disk_controller_model, JOB_ANY},
        {"os_name", JOB_STRING, &VBOX_VM::os_name, JOB_ANY},
        {"memory_size_mb", JOB_STRING, &VBOX_VM::memory_size_mb, JOB_POSITIVE_INT},
        {"job_duration", JOB_DOUBLE, &VBOX_VM::job_duration, JOB_NOT_NEGATIVE},
        {"minimum_checkpoint_interval", JOB_DOUBLE, &VBOX_VM::minimum_checkpoint_interval, JOB_NOT_NEGATIVE},
        {"fraction_done_filename", JOB_PATH, &VBOX_VM::fraction_done_filename, JOB_SLOT_OUTPUT},
        {"enable_cern_dataformat", JOB_FLAG, &VBOX_VM::enable_cern_dataformat, JOB_ANY},
        {"enable_network", JOB_FLAG, &VBOX_VM::enable_network, JOB_ANY},
        {"enable_shared_directory", JOB_FLAG, &VBOX_VM::enable_shared_directory, JOB_ANY},
        {"enable_floppyio", JOB_FLAG, &VBOX_VM::enable_floppyio, JOB_ANY},
        {"enable_remotedesktop", JOB_FLAG, &VBOX_VM::enable_remotedesktop, JOB_ANY},
        {"pf_guest_port", JOB_INT, &VBOX_VM::pf_guest_port, JOB_PORT},
        {"pf_host_port", JOB_INT, &VBOX_VM::pf_host_port, JOB_PORT},
        {"copy_to_shared", JOB_PATH_LIST, &VBOX_VM::copy_to_shared, JOB_SLOT_INPUT},
        {"trickle_trigger_file", JOB_PATH_LIST, &VBOX_VM::trickle_trigger_files, JOB_SHARED_OUTPUT},
        {"completion_trigger_file", JOB_PATH, &VBOX_VM::completion_trigger_file, JOB_SHARED_OUTPUT},
        {"base_image_file", JOB_PATH, &VBOX_VM::base_image_file, JOB_PROJECT_FILE},
        {"share_project_directory", JOB_FLAG, &VBOX_VM::share_project_directory, JOB_ANY},
        {"state_watch", JOB_FLAG, &VBOX_VM::state_watch, JOB_ANY},
        {"state_poll", JOB_FLAG, &VBOX_VM::state_poll, JOB_ANY},
        {"heartbeat_filename", JOB_PATH, &VBOX_VM::heartbeat_filename, JOB_SHARED_OUTPUT},
        {"heartbeat_interval", JOB_DOUBLE, &VBOX_VM::heartbeat_interval, JOB_NOT_NEGATIVE},
        {"save_state_on_quit", JOB_FLAG, &VBOX_VM::save_state_on_quit, JOB_ANY},
    };
    return table;
}

const JOB_ELEMENT* find_job_element(const std::string& name) {
    for (const JOB_ELEMENT& e : job_elements()) {
        if (name == e.name) return &e;
    }
    return nullptr;
}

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

namespace {

// The text being read, with the line number of the read position kept up
// to date as the parser moves forward.
struct JOB_TEXT {
    std::string text;
    MIOFILE mf;
    size_t counted = 0;  // offset up to which newlines were counted
    int line = 1;

    size_t offset() const { return mf.read_pos ? (size_t)(mf.read_pos - text.c_str()) : 0; }
    int current_line() {
        size_t end = offset();
        for (; counted < end; counted++) {
            if (text[counted] == '\n') line++;
        }
        return line;
    }
};

// The value text an element reader consumed before it gave up: what lies
// between the open tag and the next '<', without surrounding blanks.
std::string raw_value(const std::string& text, size_t from, size_t to) {
    std::string v = text.substr(from, to > from ? to - from : 0);
    size_t lt = v.find('<');
    if (lt != std::string::npos) v.erase(lt);
    size_t b = v.find_first_not_of(" \t\r\n");
    size_t e = v.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
}

// Reads the current item as the element e. False when the item is not e or
// its value does not convert.
bool read_element(XML_PARSER& xp, VBOX_VM& vm, const JOB_ELEMENT& e, JOB_FILE_VALUE& out) {
    const JOB_TARGET& t = e.target;
    switch (e.kind) {
    case JOB_STRING:
    case JOB_PATH:
        if (!xp.parse_string(e.name, out.text)) return false;
        if (e.kind == JOB_STRING) vm.*t.text = out.text;
        return true;
    case JOB_PATH_LIST:
        return xp.parse_string(e.name, out.text);
    case JOB_INT: {
        int v = 0;
        if (!xp.parse_int(e.name, v)) return false;
        vm.*t.integer = v;
        out.number = v;
        return true;
    }
    case JOB_DOUBLE: {
        // Only finite numbers in range are taken: a "nan" duration would
        // reach the client as progress, a huge one overflow a conversion.
        double v = vm.*t.number;
        double lo = e.rule == JOB_NOT_NEGATIVE ? 0 : -DBL_MAX;
        double hi = e.rule == JOB_NOT_NEGATIVE ? JOB_SECONDS_MAX : DBL_MAX;
        if (!xp.parse_double_in(e.name, v, lo, hi, out.rejected)) return false;
        vm.*t.number = v;
        out.number = v;
        return true;
    }
    case JOB_FLAG: {
        bool v = false;
        if (!xp.parse_bool(e.name, v)) return false;
        vm.*t.flag = v;
        out.number = v ? 1 : 0;
        return true;
    }
    }
    return false;
}

// File names in the job description name files of the slot or of its
// shared directory; one that reaches outside (absolute, or through "..")
// would let the job description copy, read or delete any host file, so it
// is not stored.
void store_path(VBOX_VM& vm, const JOB_ELEMENT& e, const std::string& value) {
    if (e.kind == JOB_PATH) vm.*e.target.text = value;
    if (e.kind == JOB_PATH_LIST) (vm.*e.target.list).push_back(value);
}

// Tries each element of the table on the current item.
void read_item(XML_PARSER& xp, VBOX_VM& vm, JOB_TEXT& in, JOB_FILE_READING& r) {
    size_t value_start = in.offset();
    for (const JOB_ELEMENT& e : job_elements()) {
        JOB_FILE_VALUE v{&e, in.current_line(), "", 0};
        size_t before = in.offset();
        if (read_element(xp, vm, e, v)) {
            if (v.rejected) {
                r.notes.push_back({JOB_FILE_NOTE::OUT_OF_RANGE, v.line, e.name, &e,
                                   raw_value(in.text, value_start, in.offset())});
                return;
            }
            bool is_path = e.kind == JOB_PATH || e.kind == JOB_PATH_LIST;
            if (is_path && !is_safe_job_path(v.text)) {
                r.notes.push_back({JOB_FILE_NOTE::UNSAFE_PATH, v.line, e.name, &e, v.text});
                return;
            }
            if (is_path) store_path(vm, e, v.text);
            r.values.push_back(v);
            return;
        }
        if (in.offset() != before) break;  // e's reader took the item but its value did not convert
    }
    std::string tag = xp.current_tag;
    const JOB_ELEMENT* known = find_job_element(tag);
    std::string value = known ? raw_value(in.text, value_start, in.offset()) : std::string();
    r.notes.push_back({JOB_FILE_NOTE::UNEXPECTED_TAG, in.current_line(), tag, known, value});
}

// What stood where <vbox_job> was expected: the last tag the reader took
// (it has stopped right after it), for the failure's text.
std::string first_tag_found(const JOB_TEXT& in) {
    std::string seen = in.text.substr(0, in.offset());
    size_t lt = seen.rfind('<');
    if (lt == std::string::npos) return " (it holds no element)";
    size_t end = seen.find_first_of(" \t\r\n/>", lt + 1);
    if (end == lt + 1) end = seen.find_first_of(" \t\r\n>", lt + 2);
    std::string name = seen.substr(lt + 1, end == std::string::npos ? std::string::npos : end - lt - 1);
    return " (it begins with <" + name + ">)";
}

int fail_parse(JOB_FILE_READING& r, JOB_TEXT& in, const std::string& why) {
    r.status = ERR_XML_PARSE;
    r.line = in.current_line();
    r.failure = why;
    return r.status;
}

}  // namespace

int read_job_file(VBOX_VM& vm, JOB_FILE_READING& r) {
    r = JOB_FILE_READING();
    korva_resolve_filename_s(JOB_FILENAME, r.path);
    // Read from memory, so that every item's line is known; bounded, and a
    // regular file only, so that neither a FIFO nor a link to a device can
    // hold the start or fill the memory.
    JOB_TEXT in;
    int rc = read_file_bounded(r.path.c_str(), in.text, JOB_FILE_MAX_BYTES, FOLLOW_LINKS);
    if (rc == ERR_NOT_REGULAR_FILE || rc == ERR_FILE_TOO_LARGE) {
        r.failure = bounded_read_failure(rc, JOB_FILE_MAX_BYTES);
        if (rc == ERR_FILE_TOO_LARGE) r.failure += ", more than any job file holds";
    }
    if (rc) return r.status = ERR_FOPEN;
    in.mf.init_buf_read(in.text.c_str());
    XML_PARSER xp(&in.mf);
    if (!xp.parse_start("vbox_job")) {
        return fail_parse(r, in, "the file does not begin with the element <vbox_job>" + first_tag_found(in));
    }
    std::string last_tag = "vbox_job";
    while (!xp.next_tag()) {
        if (!xp.current_is_tag) {
            r.notes.push_back({JOB_FILE_NOTE::UNEXPECTED_TEXT, in.current_line(), xp.current_tag, nullptr, ""});
            continue;
        }
        if (xp.match_tag("/vbox_job")) return r.status = 0;
        last_tag = xp.current_tag;
        read_item(xp, vm, in, r);
    }
    bool at_end = in.offset() >= in.text.size() || in.text[in.offset()] == 0;
    if (at_end) return fail_parse(r, in, "the file ends before </vbox_job> (last element read: <" + last_tag + ">)");
    return fail_parse(r, in, "an item longer than 4096 bytes (after <" + last_tag + ">)");
}

// The absolute, link-free form of path; empty when it does not exist.
static std::string real_path(const std::string& path) { return platform_real_path(path); }

int locate_project_files(VBOX_VM& vm, const APP_INIT_DATA& aid) {
    if (vm.base_image_file.empty() && !vm.share_project_directory) return 0;
    vm.project_directory = aid.project_dir.empty() ? "" : real_path(aid.project_dir);
    if (vm.project_directory.empty() || !is_dir(vm.project_directory.c_str())) {
        log_msg("project directory '%s' not found.\n", aid.project_dir.c_str());
        return ERR_FOPEN;
    }
    if (vm.base_image_file.empty()) return 0;
    // A link file of that name in the slot names the image; otherwise it
    // is the project directory's file.
    std::string path;
    korva_resolve_filename_s(vm.base_image_file.c_str(), path);
    if (path == vm.base_image_file) path = vm.project_directory + "/" + vm.base_image_file;
    // One absolute name, so that every task registers the same medium.
    vm.base_image_path = real_path(path);
    PLATFORM_FILE_INFO st;
    if (vm.base_image_path.empty() || !platform_file_info(vm.base_image_path.c_str(), st) || !st.regular) {
        log_msg("can't find base image file %s (%s)\n", vm.base_image_file.c_str(), path.c_str());
        vm.base_image_path.clear();
        return ERR_FOPEN;
    }
    return 0;
}

int parse_job_file(VBOX_VM& vm) {
    JOB_FILE_READING r;
    int rc = read_job_file(vm, r);
    if (rc == ERR_FOPEN) {
        if (r.failure.empty()) {
            log_msg("can't open job file %s\n", r.path.c_str());
        } else {
            log_msg("can't read job file %s: %s\n", r.path.c_str(), r.failure.c_str());
        }
        return rc;
    }
    for (const JOB_FILE_NOTE& n : r.notes) {
        switch (n.kind) {
        case JOB_FILE_NOTE::UNEXPECTED_TAG:
            log_msg("parse_job_file(): unexpected tag %s\n", n.item.c_str());
            break;
        case JOB_FILE_NOTE::UNEXPECTED_TEXT:
            log_msg("parse_job_file(): unexpected text %s\n", n.item.c_str());
            break;
        case JOB_FILE_NOTE::UNSAFE_PATH:
            log_msg("parse_job_file(): ignoring %s outside the slot directory: %s\n",
                    n.item.c_str(), n.value.c_str());
            break;
        case JOB_FILE_NOTE::OUT_OF_RANGE:
            log_msg("parse_job_file(): ignoring %s: %s is not a number of seconds from 0 to %.0f; the default is kept\n",
                    n.item.c_str(), n.value.c_str(), JOB_SECONDS_MAX);
            break;
        }
    }
    if (rc) {
        log_msg("parse_job_file(): %s line %d: %s\n", r.path.c_str(), r.line, r.failure.c_str());
    }
    return rc;
}
