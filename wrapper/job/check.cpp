// larkspindle --check [DIR]: the job in DIR read as a run reads it, judged
// against the table of elements, and the management commands a start would
// run, taken from the controller's own command builders in planning mode.
// Nothing is written and no tool is run.
#include "job/check.h"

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
#include "platform.h"
#include "job/cli.h"
#include "job/endings.h"
#include "job/heartbeat.h"
#include "job/job_file.h"
#include "job/log.h"
#include "job/run.h"
#include "job/slot_records.h"
#include "platform.h"
#include "status_text.h"
#include "vm/runner.h"
#include "vm/versions.h"
#include "vm/vm.h"

namespace {

// What the check found: findings with a line in file order, then the
// others in the order found.
struct CHECK_REPORT {
    // Incremented through the reference that add() receives. check_here takes its exit status from
    // errors alone, so a finding filed as a warning never makes the check fail.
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

    // The counter is the caller's choice of errors or warnings. It goes up with every stored text,
    // which keeps the totals in the last line of the report equal to the findings printed.
    void add(const char* what, int line, const std::string& text, int& count) {
        std::string l = std::string(what) + ": ";
        if (line > 0) l += "line " + std::to_string(line) + ": ";
        found.push_back({line, l + text});
        count++;
    }
};

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and the bytes of a UTF-8 name are negative where char is signed.
    for (char& c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// Levenshtein distance in one row: after round i, row[j] is the number of insertions, deletions
// and substitutions that turn the first i characters of a into the first j of b. For "cat" and
// "cart" the row goes from 0 1 2 3 4 to 3 2 1 1 1, so the result is 1. An empty a or b gives the
// length of the other.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        // The upper left neighbour has to be saved before row[0] is overwritten, as the single row
        // holds both the previous round and the current one.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            // Until it is overwritten, row[j] is still the previous round's value. It is the cell
            // above for this step and the diagonal for the next.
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
        // Only the unknown name is folded to lower case, so a difference in capitals costs nothing
        // against a table name in lower case. On a tie the element earlier in the table stays.
        size_t d = edit_distance(lower(name), e.name);
        if (!best || d < best_distance) {
            best = &e;
            best_distance = d;
        }
    }
    // The tolerance grows with the length of the name but is at least 2. "memmory_size_mb" has 15
    // characters, so up to 5 edits are allowed and memory_size_mb, at distance 1, is suggested. A
    // name of three letters still gets 2.
    size_t limit = std::max<size_t>(2, name.size() / 3);
    return best && best_distance <= limit ? best : nullptr;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Why a known element's value did not convert.
std::string bad_value_text(const JOB_ELEMENT& e, const std::string& value) {
    std::string name = e.name;
    // Tested before the kind, since an empty value would otherwise be quoted as "" in a message
    // about numbers or flags.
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
    // While this is set, notes are swallowed until the matching end tag. For <foo>text</foo> with
    // foo unknown, the start tag is reported and folding becomes "/foo"; the note on the text is
    // dropped, and the note on "/foo" clears it and is dropped as well.
    std::string folding;  // end tag that closes the element reported last
    for (const JOB_FILE_NOTE& n : r.notes) {
        if (!folding.empty()) {
            // Everything up to the reported element's end tag, nested
            // elements included, belongs to it.
            if (n.kind == JOB_FILE_NOTE::UNEXPECTED_TAG && n.item == folding) folding.clear();
            // Unsafe paths are reported even inside a swallowed element. The end tag that has just
            // cleared folding also leaves here, so it isn't reported as an end tag without a
            // start.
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
            // The reader hands over the tag without its angle brackets: "foo/" is an empty element
            // and "/foo" an end tag. The slash is cut off so that the lookups below see the bare
            // name.
            bool empty_element = !tag.empty() && tag.back() == '/';
            if (empty_element) tag.pop_back();
            if (!tag.empty() && tag[0] == '/') {
                report.warning(n.line, "end tag </" + tag.substr(1) + "> without its start (ignored)");
                break;
            }
            // An empty element has no end tag to wait for. Setting folding for it would silence
            // the notes that follow, up to some later end tag of that name or the end of the list.
            if (!empty_element) folding = "/" + tag;
            // A known element can get here too, when its value did not convert. It is then told
            // what is wrong with the value, and only a name missing from the table gets a spelling
            // suggestion.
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
    // Accepts neither an empty string nor a sign, blank or decimal point. The text is never
    // converted, so a number of any length passes without overflow.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string number_text(double v) {
    char buf[64];
    // %g keeps six significant digits and drops trailing zeros: 70000 prints as "70000" and 0.5 as
    // "0.5", but 1234567 prints as "1.23457e+06".
    snprintf(buf, sizeof(buf), "%g", v);
    return buf;
}

// Each value against its element's rule, and scalar elements given twice.
void report_values(const JOB_FILE_READING& r, CHECK_REPORT& report) {
    // Keyed by the element's address, which works because the values point to their element
    // instead of carrying a copy. It holds the line of the latest value, so a third occurrence
    // refers to the second.
    std::map<const JOB_ELEMENT*, int> last_line;
    for (const JOB_FILE_VALUE& v : r.values) {
        const JOB_ELEMENT& e = *v.element;
        std::string name = e.name;
        // List elements are meant to be repeated, each adding a path, so only the other kinds are
        // checked for duplicates.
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
            // The test is on the converted number. 70000 and -1 are errors, while 0 is only a
            // warning because it has a meaning of its own, which differs between the host port and
            // the other port elements.
            if (v.number < 0 || v.number > 65535) {
                report.error(v.line, name + ": " + number_text(v.number) + " is outside the ports 1-65535");
            } else if (v.number == 0) {
                report.warning(v.line, name + ": 0 is not a port; it means " +
                                           (&e == find_job_element("pf_host_port") ? "\"choose a free host port\""
                                                                                  : "\"no port-forwarding rule\""));
            }
            break;
        case JOB_POSITIVE_INT:
            // Judged on the text as written, so "2048" passes while "2048MB", "-1" and "1.5" do
            // not. "000" has digits only and is caught by the zero test that follows.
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
    // A path that cannot be examined counts as no regular file, as does a directory. Relative
    // paths are taken from the current directory, which is the job's directory during the check.
    PLATFORM_FILE_INFO st;
    return platform_file_info(path.c_str(), st) && st.regular;
}

// Files the job ships in its directory, and channels that depend on others.
// Standard error muted while the controller plans, so the report stays
// the check's own; restored afterwards.
struct MUTED_STDERR {
    int saved = -1;
    MUTED_STDERR() {
        // Text already buffered must go out to the real stderr before the descriptor is
        // redirected, or it would be lost in the null device.
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        int null_fd = open(platform_null_device(), O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDERR_FILENO);
            close(null_fd);
        }
    }
    ~MUTED_STDERR() {
        // Flushed while descriptor 2 still points to the null device. Restoring first would let
        // muted text that is still buffered appear after all.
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
// True when a run would end on them (can't use the job's project files).
bool report_project_files(VBOX_VM& vm, CHECK_REPORT& report) {
    if (vm.base_image_file.empty() && !vm.share_project_directory) return false;
    // Names the element to mention in the findings. When the job gives both, the base image is
    // named.
    const char* element = vm.base_image_file.empty() ? "share_project_directory" : "base_image_file";
    // Reads the global init data, so prepare_init_data has to run before this. Otherwise a
    // directory given with --project-dir would not be seen here.
    if (aid.project_dir.empty()) {
        report.warning(0, std::string(element) + ": the project directory is not known without " INIT_DATA_FILE
                                                 " (init data's project_dir); not checked: give --project-dir DIR");
        // The literal name lets the planned commands still be built and shown. As this is only a
        // warning, the missing directory alone does not make the check fail.
        vm.project_directory = "PROJECT_DIR";
        if (!vm.base_image_file.empty()) vm.base_image_path = "PROJECT_DIR/" + vm.base_image_file;
        return false;
    }
    int rc;
    {
        MUTED_STDERR quiet;
        rc = locate_project_files(vm, aid);
    }
    if (rc == 0) return false;
    // locate_project_files only tells that something failed. Looking at the directory it left in
    // vm separates a missing directory from a missing image inside it.
    if (vm.project_directory.empty() || !is_dir(vm.project_directory.c_str())) {
        report.error(0, std::string(element) + ": the project directory " + aid.project_dir + " is missing");
        vm.project_directory = aid.project_dir;
    } else {
        report.error(0, "base_image_file: " + vm.base_image_file + " is missing from the project directory " +
                            vm.project_directory);
    }
    // The path is filled in even though the file was not found, so that the plan can show the
    // commands as they would be once the file is in place.
    if (!vm.base_image_file.empty()) vm.base_image_path = vm.project_directory + "/" + vm.base_image_file;
    return true;
}

// True when a run would end on the project files before its first command.
bool report_files_and_channels(VBOX_VM& vm, const std::string& dir, CHECK_REPORT& report) {
    bool project_files_fail = false;
    // With a base image the slot's own disk image is not needed, and one that is present is worth
    // a warning. Without it the disk image is required. report_project_files runs in both
    // branches, since share_project_directory needs the project directory too.
    if (!vm.base_image_file.empty()) {
        project_files_fail = report_project_files(vm, report);
        if (is_regular_file(vm.image_filename)) {
            report.warning(0, "the disk image " + vm.image_filename + " is not used: base_image_file names the disk");
        }
    } else {
        if (!is_regular_file(vm.image_filename)) {
            report.error(0, "the disk image " + vm.image_filename + " is missing from " + dir);
        }
        project_files_fail = report_project_files(vm, report);
    }
    for (const std::string& name : vm.copy_to_shared) {
        if (!is_regular_file(name)) report.error(0, "copy_to_shared: " + name + " is missing from " + dir);
    }
    if (vm.memory_size_mb.empty()) {
        report.error(0, "memory_size_mb is not given: the VM cannot be created without a memory size");
    }
    // These are warnings because the run would still start; the channels named simply have no
    // effect without the shared directory.
    if (!vm.enable_shared_directory) {
        if (!vm.copy_to_shared.empty()) {
            report.warning(0, "copy_to_shared is ignored without enable_shared_directory");
        }
        if (!vm.trickle_trigger_files.empty() || !vm.completion_trigger_file.empty()) {
            report.warning(0, "trigger files are looked for in shared/, which needs enable_shared_directory");
        }
    }
    if (!vm.heartbeat_filename.empty() && !vm.enable_shared_directory) {
        report.warning(0, "heartbeat_filename is looked for in shared/, which needs enable_shared_directory: "
                          "no hang is found without it");
    }
    // The value is compared with the default, so a job that writes out exactly the default
    // interval gets no warning.
    if (vm.heartbeat_filename.empty() && vm.heartbeat_interval != HEARTBEAT_INTERVAL_DEFAULT) {
        report.warning(0, "heartbeat_interval has no effect without heartbeat_filename");
    }
    // An interval of 0 is left out of this warning: 5 is reported, 0 and 10 are not.
    if (!vm.heartbeat_filename.empty() && vm.heartbeat_interval > 0 && vm.heartbeat_interval < 10) {
        report.warning(0, "heartbeat_interval: " + number_text(vm.heartbeat_interval) +
                              " seconds is shorter than a busy guest may take between two heartbeats: "
                              "it would be taken for hung");
    }
    if (vm.pf_guest_port && !vm.enable_network) {
        report.warning(0, "pf_guest_port needs enable_network: no port-forwarding rule is added without it");
    }
    // Only for hosts where a backslash is an ordinary character in a file name. Where it separates
    // directories, every path of several parts would set this off.
    if (!platform_backslash_separates()) {
        // 7.2.22 writes its media paths with '/' for every '\': after its
        // service starts again it looks for them elsewhere, until a run
        // sets them back.
        std::vector<std::pair<const char*, std::string>> paths = {{"the slot directory", dir}};
        // The project directory counts only if the job uses it. By now report_project_files has
        // filled it in, which is why this check stands near the end.
        if (vm.share_project_directory || !vm.base_image_file.empty()) {
            paths.push_back({"the project directory", vm.project_directory});
        }
        for (const auto& p : paths) {
            if (p.second.find('\\') == std::string::npos) continue;
            report.warning(0, std::string(p.first) + " " + p.second +
                                  " holds a '\\': VirtualBox stores the task's image paths with '/' in its place "
                                  "and, after its service starts again, finds them only once a run sets them back");
        }
    }
    if (vm.state_poll && vm.state_watch) {
        report.warning(0, "state_watch and state_poll are both given: state_poll holds, the state is queried "
                          "every second");
    }
    return project_files_fail;
}


// The hypervisor version the plan assumes (no tool is run to ask): the
// newest the version table knows; the forms older versions take instead
// follow the plan.
static const VBOX_VERSION& planned_virtualbox_version() {
    // Parsed once and kept for the life of the program, so callers may hold the returned
    // reference. The plan and the list of variants both use this value and therefore agree on the
    // version.
    static const VBOX_VERSION planned = vbox_scan_version("7.2.22");
    return planned;
}

// The rows of the version table where older supported versions get
// another form than the plan shows.
void print_version_variants(const VBOX_VM& vm, FILE* out) {
    if (!vm.base_image_path.empty()) {
        fprintf(out, "  (base_image_file, in every version: %s)\n",
                vbox_version_row(VBOX_MULTIATTACH, planned_virtualbox_version()).form);
    }
    // The audio form is listed for every job, the remote desktop form only when the job turns
    // remote desktop on, since the plan holds no such command otherwise.
    std::vector<VBOX_VARIANT> shown = {VBOX_AUDIO_OFF};
    if (vm.enable_remotedesktop) shown.push_back(VBOX_VRDE_SERVER);
    for (VBOX_VARIANT v : shown) {
        const VBOX_VERSION_ROW& used = vbox_version_row(v, planned_virtualbox_version());
        for (const VBOX_VERSION_ROW* r : vbox_version_rows(v)) {
            // Compares addresses: vbox_version_row and vbox_version_rows must hand out pointers
            // into the same table, or the row in use would be listed as its own alternative.
            if (r == &used) continue;
            // The version printed is that of the row in use, the first that takes the new form. If
            // that row said 7.0.0, each older form would be introduced with "VirtualBox before
            // 7.0.0".
            fprintf(out, "  (VirtualBox before %d.%d.%d: %s, in place of %s)\n", used.major, used.minor, used.patch,
                    r->form, used.form);
        }
    }
}

// The init data a start would see: the directory's "init_data.xml" when
// there is one, else a client of this version on a host with hardware
// acceleration, for an empty result name in slot 0.
// --slot and --project-dir state what the init data would say, and win
// over it.
std::string prepare_init_data(const LARKSPINDLE_ARGS& args) {
    std::string source;
    bool read = false;
    if (is_regular_file(INIT_DATA_FILE)) {
        MUTED_STDERR quiet;
        read = korva_parse_init_data_file() == 0;
    }
    if (read) {
        source = "from " INIT_DATA_FILE;
    } else {
        // Also reached when the file exists but did not parse. The global may then hold part of
        // it, so it is cleared before the defaults are set.
        aid.clear();
        aid.major_version = LARKSPINDLE_VERSION_MAJOR;
        aid.minor_version = LARKSPINDLE_VERSION_MINOR;
        aid.release = LARKSPINDLE_VERSION_RELEASE;
        aid.ncpus = 1;
        // Without a hardware acceleration feature, the plan for a 64-bit guest would stop with
        // ERR_INVALID_PARAM, which says something about the assumed host and nothing about the
        // job.
        snprintf(aid.host_info.p_features, sizeof(aid.host_info.p_features), "%s", "vmx");
        source = "no " INIT_DATA_FILE ": slot " +
                 (args.check_slot >= 0 ? std::to_string(args.check_slot) + " from --slot" : std::string("0")) +
                 ", empty result name, a host with hardware acceleration";
    }
    // A negative check_slot means the option was not given, so --slot 0 is honoured. This has to
    // follow the clear() above, which would wipe the slot again. The text is extended only after a
    // successful read, as the other branch already names the slot.
    if (args.check_slot >= 0) {
        aid.slot = args.check_slot;
        if (read) source += ", slot " + std::to_string(args.check_slot) + " from --slot";
    }
    if (!args.check_project_dir.empty()) {
        aid.project_dir = args.check_project_dir;
        source += ", project directory from --project-dir";
    }
    return source;
}

// The commands of a start on a host that knows nothing of the job's VM:
// the base image's registration (when the base is known), creation, then
// the start itself.
int plan_start(VBOX_VM& vm, bool base_known, std::vector<std::string>& plan) {
    MUTED_STDERR quiet;
    // From here on vbm_run adds its command to plan instead of running it. The setting is global
    // and points to the caller's vector, so it must be taken back before returning, also after a
    // failure.
    vbm_set_plan(&plan);
    // Each step runs only if the one before it succeeded, as in a real start. On an error, plan
    // keeps the commands gathered so far and the caller reports where the start would stop.
    int rc = base_known ? vm.prepare_base_image() : 0;
    if (rc == 0) rc = vm.create_vm();
    if (rc == 0) {
        std::string output;
        rc = vbm_run(vm.start_command(), output);
    }
    vbm_set_plan(nullptr);
    return rc;
}

std::string absolute_dir() {
    std::string cwd = korva_getcwd();
    return cwd.empty() ? "." : cwd;
}

std::string exit_status_text(int status) {
    // Shows the program's own code beside what a parent process sees, which is only the low eight
    // bits: 197 stays 197, while -1 is seen as 255.
    return std::to_string(status) + " (exit status " + std::to_string(status & 0xff) + ")";
}

bool is_directory(const std::string& path) {
    PLATFORM_FILE_INFO st;
    return platform_file_info(path.c_str(), st) && st.directory;
}

// The files of earlier runs in the slot and what a start does with them.
// A start by a client and one by hand (standalone, VM korva_standalone)
// differ where they differ.
std::vector<std::string> slot_records(const VBOX_VM& vm) {
    std::vector<std::string> lines;
    // The readers' own log lines (a record that is not one) stay out of the
    // report, which says what a start does instead.
    MUTED_STDERR quiet;
    ENDING_RECORD ended;
    bool has_ending = read_ending(ended);
    if (has_ending) {
        if (ended.complete) {
            lines.push_back(ENDING_FILENAME ": the job ended with status " + exit_status_text(ended.status) +
                            ". A start by the client ends the same way at once; a start by hand runs the job "
                            "again from the beginning (it removes this record, the checkpoint and the "
                            "completion trigger first).");
        } else {
            lines.push_back(ENDING_FILENAME ": an ending with status " + exit_status_text(ended.status) +
                            " whose clean-up a kill cut short. A start finishes that clean-up (powers off and "
                            "removes the VM) and ends with that status; it starts nothing.");
        }
    } else if (korva_file_exists(ENDING_FILENAME)) {
        // read_ending failed although the file is there, so it is present but not a valid record.
        // With no file at all, nothing is said.
        lines.push_back(ENDING_FILENAME ": unreadable; a start ignores it.");
    }
    double elapsed = 0, cpu = 0;
    // A scratch VM that only receives the ports stored in the checkpoint. The planned VM keeps its
    // own, which name_chosen_ports and the report depend on.
    VBOX_VM ports;
    if (korva_file_exists(CHECKPOINT_FILENAME)) {
        read_checkpoint(elapsed, cpu, ports);
        std::string l = std::string(CHECKPOINT_FILENAME) + ": elapsed " + number_text(elapsed) + " s, CPU " +
                        number_text(cpu) + " s, host port " + std::to_string(ports.pf_host_port) +
                        ", remote desktop port " + std::to_string(ports.remote_desktop_port) + ". ";
        // The order of these cases matters. A recorded ending outranks the checkpoint, and the
        // time limit outranks a resume. With job_duration 3600, an elapsed time of 3700 ends at
        // once, while exactly 3600 goes on to the next case. A job_duration of 0 means no limit.
        if (has_ending) {
            l += "Used only when the ending above lets the job run.";
        } else if (vm.job_duration != 0 && elapsed > vm.job_duration) {
            l += "Past job_duration (" + number_text(vm.job_duration) +
                 " s): a start ends at once with status 197, running nothing.";
        } else if (cpu > 0) {
            // A CPU time above zero is taken as the sign that a snapshot exists, because no other
            // field of the checkpoint tells it.
            l += "A start resumes the job: it restores the VM's last snapshot and counts on from this elapsed "
                 "time.";
        } else {
            l += "No snapshot was taken: a start runs the VM from its disk as it is, counting on from this "
                 "elapsed time.";
        }
        lines.push_back(l);
    }
    std::vector<std::string> names = {vm.vm_name};
    // Left out when the job's VM already has the standalone name, or the same folder would be
    // reported twice.
    if (vm.vm_name != "korva_standalone") names.push_back("korva_standalone");
    for (const std::string& name : names) {
        if (!is_directory(name)) continue;
        const char* who = name == vm.vm_name ? "a start by the client" : "a start by hand";
        std::string l = name + "/: the folder of a VM left by an earlier run";
        if (is_regular_file(name + "/" + name + ".vbox")) {
            l += std::string(": ") + who + " registers it again from " + name + "/" + name +
                 ".vbox instead of creating it";
        }
        int snapshots = 0;
        DirScanner scan(name + "/Snapshots");
        for (std::string f; scan.scan(f);) snapshots++;
        if (snapshots) l += " (" + std::to_string(snapshots) + " file(s) in its Snapshots/)";
        lines.push_back(l + ".");
    }
    return lines;
}

// The chosen ports of the plan: a run chooses them at start, so the plan
// shows a name instead of the number it drew.
void name_chosen_ports(std::vector<std::string>& plan, const VBOX_VM& vm, int job_host_port,
                       int job_desktop_port) {
    for (std::string& c : plan) {
        if (!job_host_port && vm.pf_host_port) {
            std::string from = "127.0.0.1," + std::to_string(vm.pf_host_port) + ",,";
            size_t at = c.find(from);
            if (at != std::string::npos) c.replace(at, from.size(), "127.0.0.1,HOST_PORT,,");
        }
        if (!job_desktop_port && vm.remote_desktop_port) {
            std::string from = "--vrdeport " + std::to_string(vm.remote_desktop_port);
            size_t at = c.find(from);
            if (at != std::string::npos) c.replace(at, from.size(), "--vrdeport DESKTOP_PORT");
        }
    }
}

void print_commands_header(FILE* out) {
    fprintf(out, "Commands a start would run (VirtualBox %s or newer, the VM not yet registered):\n",
            planned_virtualbox_version().text.c_str());
}

int check_here(const LARKSPINDLE_ARGS& args, FILE* out) {
    CHECK_REPORT report;
    std::string dir = absolute_dir();
    fprintf(out, "Checking the job in %s\n", one_line(dir).c_str());

    VBOX_VM vm;
    JOB_FILE_READING r;
    int rc = read_job_file(vm, r);
    // Handled before anything else because no content was read, so there are no notes or values to
    // judge. An empty failure text means the file could not be opened; otherwise it says why
    // reading failed.
    if (rc == ERR_FOPEN) {
        if (r.failure.empty()) {
            fprintf(out, "error: can't open the job file %s: %s\n", one_line(r.path).c_str(), strerror(errno));
        } else {
            fprintf(out, "error: can't read the job file %s: %s\n", one_line(r.path).c_str(), one_line(r.failure).c_str());
        }
        fprintf(out, "Commands a start would run: none: it ends with status %s before its first VBoxManage "
                     "command, the job file being %s\n",
                exit_status_text(ERR_FOPEN).c_str(), r.failure.empty() ? "missing" : "unreadable");
        fprintf(out, "1 error: the job would not run\n");
        return 1;
    }
    // Comes before the test of rc so that what the reader noticed ahead of a syntax error is still
    // reported. Values are judged only after a complete parse.
    report_notes(r, report);
    if (rc) {
        report.error(r.line, r.path + " does not parse: " + r.failure);
        for (const std::string& l : report.lines()) fprintf(out, "%s\n", one_line(l).c_str());
        fprintf(out, "Commands a start would run: none: it ends with status %s before its first VBoxManage "
                     "command, the job file not parsing\n",
                exit_status_text(rc).c_str());
        fprintf(out, "%d error(s), %d warning(s): the job would not run\n", report.errors, report.warnings);
        return 1;
    }
    report_values(r, report);

    // Fills the global init data that the next lines and report_project_files rely on: VM name,
    // CPU count, window mode and project directory all come from it.
    std::string init_source = prepare_init_data(args);
    set_vm_names(vm, aid, false, args.vmimage_number);
    vm.vm_cpu_count = virtual_cpu_count(aid.ncpus, args.nthreads);
    vm.headless = !aid.vbox_window;
    vm.virtualbox_version = planned_virtualbox_version();
    // Taken before planning, since the plan may draw free ports and store them in vm. Afterwards a
    // drawn port could not be told from one the job asked for.
    int job_host_port = vm.pf_host_port, job_desktop_port = vm.remote_desktop_port;
    bool project_files_fail = report_files_and_channels(vm, dir, report);
    // Needs the path that report_files_and_channels has just filled in. When the image isn't
    // there, the plan leaves out its registration and a line in the output says so.
    bool base_known = !vm.base_image_path.empty() && is_regular_file(vm.base_image_path);

    std::vector<std::string> plan;
    int plan_rc = plan_start(vm, base_known, plan);
    name_chosen_ports(plan, vm, job_host_port, job_desktop_port);
    // Added to the report before any finding is printed, so a start that cannot be planned shows
    // up among the errors and makes the exit status 1.
    if (plan_rc) {
        report.error(0, std::string("a start would stop after the commands below: ") + korvaerror(plan_rc) +
                            (plan_rc == ERR_INVALID_PARAM ? " (a 64-bit guest needs hardware acceleration)" : ""));
    }

    for (const std::string& l : report.lines()) fprintf(out, "%s\n", one_line(l).c_str());
    std::vector<std::string> records = slot_records(vm);
    if (!records.empty()) {
        fprintf(out, "Files of earlier runs in %s:\n", one_line(dir).c_str());
        for (const std::string& l : records) fprintf(out, "  %s\n", one_line(l).c_str());
    }
    fprintf(out, "VM name: %s (init data: %s)\n", one_line(vm.vm_name).c_str(), one_line(init_source).c_str());
    // The planned commands are printed all the same, introduced as what would run once the files
    // are there.
    if (project_files_fail) {
        fprintf(out, "Commands a start would run: none: it ends with status %s before its first VBoxManage "
                     "command, the job's project files being missing (see the error above). Once they are in "
                     "place:\n",
                exit_status_text(ERR_FOPEN).c_str());
    }
    print_commands_header(out);
    if (!vm.base_image_file.empty() && !base_known) {
        fprintf(out, "  (first the base image's registration, showmediuminfo and modifymedium, once the base "
                     "image is found)\n");
    }
    for (const std::string& c : plan) fprintf(out, "  %s\n", one_line(c).c_str());
    if (plan.empty()) fprintf(out, "  (none: %s)\n", korvaerror(plan_rc));
    // The same condition as in name_chosen_ports, so the explanation appears exactly when the run
    // picks the port itself.
    if (!job_host_port && vm.pf_host_port) {
        fprintf(out, "  (HOST_PORT: a free port of 127.0.0.1 that the run chooses at start; it is kept in "
                     "vbox_checkpoint.txt and vbox_port_forward.xml)\n");
    }
    print_version_variants(vm, out);
    if (vm.state_poll) {
        fprintf(out, "Supervision: the VM's state queried every second (state_poll; about 60 management "
                     "commands a minute, none of them in vbox_replay.txt)\n");
    } else {
        fprintf(out, "Supervision: the state watch (the VM's process and its log looked at every second; a full "
                     "state query on a sign of change and at least once a minute)\n");
    }
    if (vm.save_state_on_quit) {
        // The quit's command, not the start's: printed apart.
        fprintf(out, "At a quit (save_state_on_quit; within %d seconds, else the VM is powered off):\n",
                VBOX_SAVE_STATE_TIMEOUT);
        fprintf(out, "  %s\n", one_line(vm.save_state_command().text()).c_str());
        fprintf(out, "  (the next start resumes the saved state with the start command above, no snapshot restore)\n");
    }
    fprintf(out, "%d error(s), %d warning(s): the job %s\n", report.errors, report.warnings,
            report.errors ? "would not run as written" : "would run");
    // Warnings alone leave the status at 0, so a script can use the check as a test of whether the
    // job would run.
    return report.errors ? 1 : 0;
}

}  // namespace

int larkspindle_check(const std::string& dir, const LARKSPINDLE_ARGS& args, FILE* out) {
    // The job is read from its own directory, as the client starts a run
    // there; the caller's directory is restored afterwards.
    // A relative --project-dir is the caller's, not DIR's.
    LARKSPINDLE_ARGS resolved = args;
    // Must be done before platform_chdir, as the same relative path would mean another place
    // inside DIR.
    if (!resolved.check_project_dir.empty() && !platform_path_is_absolute(resolved.check_project_dir)) {
        std::string real = platform_real_path(resolved.check_project_dir);
        if (!real.empty()) {
            resolved.check_project_dir = real;
        } else {
            // platform_real_path gives an empty string for a path that does not exist. Joining it
            // by hand keeps it tied to the caller's directory, and the later error then names the
            // full path.
            resolved.check_project_dir = absolute_dir() + "/" + resolved.check_project_dir;
        }
    }
    // Keeps the caller's directory open as a handle, so the way back does not depend on its path.
    // If entering DIR fails, it is closed at once because there is nothing to return from.
    int back = platform_hold_current_dir();
    if (!platform_chdir(dir)) {
        fprintf(out, "error: can't enter %s: %s\n", one_line(dir).c_str(), strerror(errno));
        if (back >= 0) close(back);
        return 1;
    }
    int status = check_here(resolved, out);
    fflush(out);
    // Failing to get back counts as a failure even for a good job, since the caller's relative
    // paths would now point into DIR.
    if (back >= 0 && !platform_return_to_held_dir(back)) status = 1;
    return status;
}
