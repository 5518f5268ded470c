// larkspindle --check [DIR]: the job in DIR read as a run reads it, judged
// against the table of elements, and the management commands a start would
// run, taken from the controller's own command builders in planning mode.
// Nothing is written and no tool is run.
#include "larkspindle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app_init_data.h"
#include "filesys.h"
#include "status_text.h"
#include "vbox.h"

namespace {

// What the check found: findings with a line in file order, then the
// others in the order found.
struct CHECK_REPORT {
    int errors = 0;
    int warnings = 0;

    void error(int line, const std::string& text) { add("error", line, text, errors); }
    void warning(int line, const std::string& text) { add("warning", line, text, warnings); }

    std::vector<std::string> lines() const {
        std::vector<std::pair<int, std::string>> sorted = found;
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return (a.first ? a.first : INT32_MAX) < (b.first ? b.first : INT32_MAX);
        });
        std::vector<std::string> out;
        for (const auto& f : sorted) out.push_back(f.second);
        return out;
    }

private:
    std::vector<std::pair<int, std::string>> found;

    void add(const char* what, int line, const std::string& text, int& count) {
        std::string l = std::string(what) + ": ";
        if (line > 0) l += "line " + std::to_string(line) + ": ";
        found.push_back({line, l + text});
        count++;
    }
};

std::string lower(std::string s) {
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The known element nearest to an unknown name, or null when none is near.
const JOB_ELEMENT* nearest_element(const std::string& name) {
    const JOB_ELEMENT* best = nullptr;
    size_t best_distance = 0;
    for (const JOB_ELEMENT& e : job_elements()) {
        size_t d = edit_distance(lower(name), e.name);
        if (!best || d < best_distance) {
            best = &e;
            best_distance = d;
        }
    }
    size_t limit = std::max<size_t>(2, name.size() / 3);
    return best && best_distance <= limit ? best : nullptr;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Why a known element's value did not convert.
std::string bad_value_text(const JOB_ELEMENT& e, const std::string& value) {
    std::string name = e.name;
    if (value.empty()) return name + ": the element holds no value (ignored)";
    switch (e.kind) {
    case JOB_FLAG:
        return name + ": " + quoted(value) + " is not a flag; write <" + name + "/> or <" + name + ">1</" + name +
               "> for on, <" + name + ">0</" + name + "> for off (ignored: the run keeps it off)";
    case JOB_INT: return name + ": " + quoted(value) + " is not a whole number (ignored)";
    case JOB_DOUBLE: return name + ": " + quoted(value) + " is not a number (ignored)";
    default: return name + ": the element holds no plain text (ignored)";
    }
}

// The notes of the reading. An unknown or unreadable element is reported
// once: its text and end tag, which the reader also meets, are not.
void report_notes(const JOB_FILE_READING& r, CHECK_REPORT& report) {
    std::string folding;  // end tag that closes the element reported last
    for (const JOB_FILE_NOTE& n : r.notes) {
        if (!folding.empty()) {
            // Everything up to the reported element's end tag, nested
            // elements included, belongs to it.
            if (n.kind == JOB_FILE_NOTE::UNEXPECTED_TAG && n.item == folding) folding.clear();
            if (n.kind != JOB_FILE_NOTE::UNSAFE_PATH) continue;
        }
        switch (n.kind) {
        case JOB_FILE_NOTE::UNEXPECTED_TEXT:
            report.warning(n.line, "text " + quoted(n.item) + " outside any element (ignored)");
            break;
        case JOB_FILE_NOTE::UNSAFE_PATH:
            report.error(n.line, n.item + ": " + quoted(n.value) +
                                     " is absolute or leaves its directory through \"..\" (the run ignores it)");
            break;
        case JOB_FILE_NOTE::OUT_OF_RANGE:
            report.error(n.line, n.item + ": " + quoted(n.value) +
                                     " is not a number of seconds from 0 to 1000000000 (the run keeps the default)");
            break;
        case JOB_FILE_NOTE::UNEXPECTED_TAG: {
            std::string tag = n.item;
            bool empty_element = !tag.empty() && tag.back() == '/';
            if (empty_element) tag.pop_back();
            if (!tag.empty() && tag[0] == '/') {
                report.warning(n.line, "end tag </" + tag.substr(1) + "> without its start (ignored)");
                break;
            }
            if (!empty_element) folding = "/" + tag;
            const JOB_ELEMENT* known = n.element ? n.element : find_job_element(tag);
            if (known) {
                report.error(n.line, bad_value_text(*known, n.value));
            } else if (const JOB_ELEMENT* near = nearest_element(tag)) {
                report.error(n.line, tag + ": did you mean " + near->name + "? (unknown element, ignored)");
            } else {
                report.error(n.line, tag + ": unknown element (ignored)");
            }
            break;
        }
        }
    }
}

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string number_text(double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

// Each value against its element's rule, and scalar elements given twice.
void report_values(const JOB_FILE_READING& r, CHECK_REPORT& report) {
    std::map<const JOB_ELEMENT*, int> last_line;
    for (const JOB_FILE_VALUE& v : r.values) {
        const JOB_ELEMENT& e = *v.element;
        std::string name = e.name;
        if (e.kind != JOB_PATH_LIST) {
            auto seen = last_line.find(&e);
            if (seen != last_line.end()) {
                report.warning(v.line, name + " is given again (line " + std::to_string(seen->second) +
                                           "): this later value counts");
            }
            last_line[&e] = v.line;
        }
        switch (e.rule) {
        case JOB_PORT:
            if (v.number < 0 || v.number > 65535) {
                report.error(v.line, name + ": " + number_text(v.number) + " is outside the ports 1-65535");
            } else if (v.number == 0) {
                report.warning(v.line, name + ": 0 is not a port; it means " +
                                           (&e == find_job_element("pf_host_port") ? "\"choose a free host port\""
                                                                                  : "\"no port-forwarding rule\""));
            }
            break;
        case JOB_POSITIVE_INT:
            if (!all_digits(v.text)) {
                report.error(v.line, name + ": " + quoted(v.text) + " is not a whole number");
            } else if (v.text.find_first_not_of('0') == std::string::npos) {
                report.error(v.line, name + ": 0 is not a size; give a whole number above 0");
            }
            break;
        default: break;
        }
    }
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Files the job ships in its directory, and channels that depend on others.
// Standard error muted while the controller plans, so the report stays
// the check's own; restored afterwards.
struct MUTED_STDERR {
    int saved = -1;
    MUTED_STDERR() {
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDERR_FILENO);
            close(null_fd);
        }
    }
    ~MUTED_STDERR() {
        fflush(stderr);
        if (saved >= 0) {
            dup2(saved, STDERR_FILENO);
            close(saved);
        }
    }
};

// The project directory and the base image, found as a run finds them;
// without a project directory in the init data, the plan shows the
// base image under a stand-in name.
void report_project_files(VBOX_VM& vm, CHECK_REPORT& report) {
    if (vm.base_image_file.empty() && !vm.share_project_directory) return;
    const char* element = vm.base_image_file.empty() ? "share_project_directory" : "base_image_file";
    if (!aid.project_dir[0]) {
        report.warning(0, std::string(element) + ": the project directory is not known without " INIT_DATA_FILE
                                                 " (init data's project_dir); not checked");
        vm.project_directory = "PROJECT_DIR";
        if (!vm.base_image_file.empty()) vm.base_image_path = "PROJECT_DIR/" + vm.base_image_file;
        return;
    }
    int rc;
    {
        MUTED_STDERR quiet;
        rc = locate_project_files(vm, aid);
    }
    if (rc == 0) return;
    if (vm.project_directory.empty() || !is_dir(vm.project_directory.c_str())) {
        report.error(0, std::string(element) + ": the project directory " + aid.project_dir + " is missing");
        vm.project_directory = aid.project_dir;
    } else {
        report.error(0, "base_image_file: " + vm.base_image_file + " is missing from the project directory " +
                            vm.project_directory);
    }
    if (!vm.base_image_file.empty()) vm.base_image_path = vm.project_directory + "/" + vm.base_image_file;
}

void report_files_and_channels(VBOX_VM& vm, const std::string& dir, CHECK_REPORT& report) {
    if (!vm.base_image_file.empty()) {
        report_project_files(vm, report);
        if (is_regular_file(vm.image_filename)) {
            report.warning(0, "the disk image " + vm.image_filename + " is not used: base_image_file names the disk");
        }
    } else {
        if (!is_regular_file(vm.image_filename)) {
            report.error(0, "the disk image " + vm.image_filename + " is missing from " + dir);
        }
        report_project_files(vm, report);
    }
    for (const std::string& name : vm.copy_to_shared) {
        if (!is_regular_file(name)) report.error(0, "copy_to_shared: " + name + " is missing from " + dir);
    }
    if (vm.memory_size_mb.empty()) {
        report.error(0, "memory_size_mb is not given: the VM cannot be created without a memory size");
    }
    if (!vm.enable_shared_directory) {
        if (!vm.copy_to_shared.empty()) {
            report.warning(0, "copy_to_shared is ignored without enable_shared_directory");
        }
        if (!vm.trickle_trigger_files.empty() || !vm.completion_trigger_file.empty()) {
            report.warning(0, "trigger files are looked for in shared/, which needs enable_shared_directory");
        }
    }
    if (vm.pf_guest_port && !vm.enable_network) {
        report.warning(0, "pf_guest_port needs enable_network: no port-forwarding rule is added without it");
    }
}


// The hypervisor version the plan assumes (no tool is run to ask).
const char* const PLANNED_VIRTUALBOX_VERSION = "7.0.0";

// The init data a start would see: the directory's "init_data.xml" when
// there is one, else a client of this version on a host with hardware
// acceleration, for an empty result name in slot 0.
std::string prepare_init_data() {
    if (is_regular_file(INIT_DATA_FILE)) {
        MUTED_STDERR quiet;
        if (korva_parse_init_data_file() == 0) return "from " INIT_DATA_FILE;
    }
    aid.clear();
    aid.major_version = LARKSPINDLE_VERSION_MAJOR;
    aid.minor_version = LARKSPINDLE_VERSION_MINOR;
    aid.release = LARKSPINDLE_VERSION_RELEASE;
    aid.ncpus = 1;
    snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s", "vmx");
    return "no " INIT_DATA_FILE ": slot 0, empty result name, a host with hardware acceleration";
}

// The commands of a start on a host that knows nothing of the job's VM:
// creation, then the start itself.
int plan_start(VBOX_VM& vm, std::vector<std::string>& plan) {
    MUTED_STDERR quiet;
    vbm_set_plan(&plan);
    int rc = vm.create_vm();
    if (rc == 0) {
        std::string output;
        rc = vbm_run(vm.start_command(), output);
    }
    vbm_set_plan(nullptr);
    return rc;
}

std::string absolute_dir() {
    char cwd[4096];
    return getcwd(cwd, sizeof(cwd)) ? cwd : ".";
}

int check_here(const LARKSPINDLE_ARGS& args, FILE* out) {
    CHECK_REPORT report;
    std::string dir = absolute_dir();
    fprintf(out, "Checking the job in %s\n", dir.c_str());

    VBOX_VM vm;
    JOB_FILE_READING r;
    int rc = read_job_file(vm, r);
    if (rc == ERR_FOPEN) {
        if (r.failure.empty()) {
            fprintf(out, "error: can't open the job file %s: %s\n", r.path.c_str(), strerror(errno));
        } else {
            fprintf(out, "error: can't read the job file %s: %s\n", r.path.c_str(), r.failure.c_str());
        }
        fprintf(out, "1 error: the job would not run\n");
        return 1;
    }
    report_notes(r, report);
    if (rc) {
        report.error(r.line, r.path + " does not parse: " + r.failure);
        for (const std::string& l : report.lines()) fprintf(out, "%s\n", l.c_str());
        fprintf(out, "%d error(s), %d warning(s): the job would not run\n", report.errors, report.warnings);
        return 1;
    }
    report_values(r, report);

    std::string init_source = prepare_init_data();
    set_vm_names(vm, aid, false, args.vmimage_number);
    vm.vm_cpu_count = virtual_cpu_count(aid.ncpus, args.nthreads);
    vm.headless = !aid.vbox_window;
    vm.virtualbox_version = PLANNED_VIRTUALBOX_VERSION;
    report_files_and_channels(vm, dir, report);

    std::vector<std::string> plan;
    int plan_rc = plan_start(vm, plan);
    if (plan_rc) {
        report.error(0, std::string("a start would stop after the commands below: ") + korvaerror(plan_rc) +
                            (plan_rc == ERR_INVALID_PARAM ? " (a 64-bit guest needs hardware acceleration)" : ""));
    }

    for (const std::string& l : report.lines()) fprintf(out, "%s\n", l.c_str());
    fprintf(out, "VM name: %s (init data: %s)\n", vm.vm_name.c_str(), init_source.c_str());
    fprintf(out, "Commands a start would run (VirtualBox %s or newer, the VM not yet registered):\n",
            PLANNED_VIRTUALBOX_VERSION);
    for (const std::string& c : plan) fprintf(out, "  %s\n", c.c_str());
    if (vm.enable_remotedesktop) {
        fprintf(out, "  (remote desktop only when the hypervisor has an extension pack with VRDE)\n");
    }
    fprintf(out, "%d error(s), %d warning(s): the job %s\n", report.errors, report.warnings,
            report.errors ? "would not run as written" : "would run");
    return report.errors ? 1 : 0;
}

}  // namespace

int larkspindle_check(const std::string& dir, const LARKSPINDLE_ARGS& args, FILE* out) {
    // The job is read from its own directory, as the client starts a run
    // there; the caller's directory is restored afterwards.
    int back = open(".", O_RDONLY | O_DIRECTORY);
    if (chdir(dir.c_str()) != 0) {
        fprintf(out, "error: can't enter %s: %s\n", dir.c_str(), strerror(errno));
        if (back >= 0) close(back);
        return 1;
    }
    int status = check_here(args, out);
    fflush(out);
    if (back >= 0) {
        if (fchdir(back) != 0) status = 1;
        close(back);
    }
    return status;
}
