// The client's start-up data: record copying, the init-data file reader and
// writer, the runtime's process-wide copy, logical file names and project
// directories.
#include "app_init_data.h"

#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "filesys.h"
#include "korva_api.h"
#include "miofile.h"
#include "status_text.h"
#include "xml_parser.h"
#include "xml_util.h"

// Largest checkpoint period accepted from the init data, in seconds.
#define CHECKPOINT_PERIOD_MAX 1e9

// Holds the constructor's defaults until korva_parse_init_data_file replaces it. The start-up code
// reads it directly; korva_get_init_data and korva_get_init_data_p hand out copies.
APP_INIT_DATA aid;

namespace {
// Bounded copy that always terminates; the text members never exceed their
// buffers.
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
    // N comes from the destination array, so a plain char pointer does not compile here. At most N
    // - 1 bytes are taken: 300 characters going into a 256-byte member become the first 255 plus
    // the NUL.
    size_t n = strnlen(src, N - 1);
    memmove(dst, src, n);
    dst[n] = 0;
}
}  // namespace

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

// project_preferences has to be null before copy runs, because copy frees the old pointer and a
// record under construction has none.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    copy(other);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    if (this != &other) copy(other);
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
    project_preferences = nullptr;
}

void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    if (this == &a) return;
    major_version = a.major_version;
    minor_version = a.minor_version;
    release = a.release;
    app_version = a.app_version;
    copy_text(app_name, a.app_name);
    copy_text(symstore, a.symstore);
    copy_text(acct_mgr_url, a.acct_mgr_url);
    free(project_preferences);
    project_preferences = a.project_preferences ? strdup(a.project_preferences) : nullptr;
    userid = a.userid;
    teamid = a.teamid;
    hostid = a.hostid;
    copy_text(user_name, a.user_name);
    copy_text(team_name, a.team_name);
    project_dir = a.project_dir;
    korva_dir = a.korva_dir;
    copy_text(wu_name, a.wu_name);
    copy_text(result_name, a.result_name);
    copy_text(authenticator, a.authenticator);
    slot = a.slot;
    client_pid = a.client_pid;
    user_total_credit = a.user_total_credit;
    user_expavg_credit = a.user_expavg_credit;
    host_total_credit = a.host_total_credit;
    host_expavg_credit = a.host_expavg_credit;
    resource_share_fraction = a.resource_share_fraction;
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_preferences = a.global_preferences;
    starting_elapsed_time = a.starting_elapsed_time;
    using_sandbox = a.using_sandbox;
    vm_extensions_disabled = a.vm_extensions_disabled;
    rsc_fpops_est = a.rsc_fpops_est;
    rsc_fpops_bound = a.rsc_fpops_bound;
    rsc_memory_bound = a.rsc_memory_bound;
    rsc_disk_bound = a.rsc_disk_bound;
    computation_deadline = a.computation_deadline;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
    copy_text(gpu_type, a.gpu_type);
    gpu_device_num = a.gpu_device_num;
    gpu_opencl_dev_index = a.gpu_opencl_dev_index;
    gpu_usage = a.gpu_usage;
    ncpus = a.ncpus;
    vbox_window = a.vbox_window;
    checkpoint_period = a.checkpoint_period;
    shm_key = a.shm_key;
    wu_cpu_time = a.wu_cpu_time;
}

void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir.clear();
    korva_dir.clear();
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    proxy_info.clear();
    global_preferences.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = 0;
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

int write_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    char buf[2048];
    fprintf(f,
            "<app_init_data>\n"
            "<major_version>%d</major_version>\n"
            "<minor_version>%d</minor_version>\n"
            "<release>%d</release>\n"
            "<app_version>%d</app_version>\n"
            "<userid>%d</userid>\n"
            "<teamid>%d</teamid>\n"
            "<hostid>%d</hostid>\n",
            ai.major_version, ai.minor_version, ai.release, ai.app_version, ai.userid,
            ai.teamid, ai.hostid);
    if (ai.app_name[0]) fprintf(f, "<app_name>%s</app_name>\n", ai.app_name);
    if (ai.symstore[0]) fprintf(f, "<symstore>%s</symstore>\n", ai.symstore);
    if (ai.acct_mgr_url[0]) fprintf(f, "<acct_mgr_url>%s</acct_mgr_url>\n", ai.acct_mgr_url);
    if (ai.project_preferences && ai.project_preferences[0]) {
        fprintf(f, "<project_preferences>\n%s</project_preferences>\n", ai.project_preferences);
    }
    if (ai.team_name[0]) {
        xml_escape(ai.team_name, buf, sizeof(buf));
        fprintf(f, "<team_name>%s</team_name>\n", buf);
    }
    if (ai.user_name[0]) {
        xml_escape(ai.user_name, buf, sizeof(buf));
        fprintf(f, "<user_name>%s</user_name>\n", buf);
    }
    if (!ai.project_dir.empty()) fprintf(f, "<project_dir>%s</project_dir>\n", ai.project_dir.c_str());
    if (!ai.korva_dir.empty()) fprintf(f, "<korva_dir>%s</korva_dir>\n", ai.korva_dir.c_str());
    if (ai.authenticator[0]) {
        fprintf(f, "<authenticator>%s</authenticator>\n", ai.authenticator);
    }
    if (ai.wu_name[0]) fprintf(f, "<wu_name>%s</wu_name>\n", ai.wu_name);
    if (ai.result_name[0]) fprintf(f, "<result_name>%s</result_name>\n", ai.result_name);
    fprintf(f, "<shm_key>%d</shm_key>\n", ai.shm_key);
    fprintf(f,
            "<slot>%d</slot>\n"
            "<client_pid>%d</client_pid>\n"
            "<wu_cpu_time>%f</wu_cpu_time>\n"
            "<starting_elapsed_time>%f</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<vm_extensions_disabled>%d</vm_extensions_disabled>"
            "<user_total_credit>%f</user_total_credit>\n"
            "<user_expavg_credit>%f</user_expavg_credit>\n"
            "<host_total_credit>%f</host_total_credit>\n"
            "<host_expavg_credit>%f</host_expavg_credit>\n"
            "<resource_share_fraction>%f</resource_share_fraction>\n"
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>%f</fraction_done_start>\n"
            "<fraction_done_end>%f</fraction_done_end>\n"
            "<gpu_type>%s</gpu_type>\n"
            "<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
            "<gpu_usage>%f</gpu_usage>\n"
            "<ncpus>%f</ncpus>\n"
            "<rsc_fpops_est>%f</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
            "<rsc_memory_bound>%f</rsc_memory_bound>\n"
            "<rsc_disk_bound>%f</rsc_disk_bound>\n"
            "<computation_deadline>%f</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            ai.slot, ai.client_pid, ai.wu_cpu_time, ai.starting_elapsed_time,
            ai.using_sandbox ? 1 : 0, ai.vm_extensions_disabled ? 1 : 0, ai.user_total_credit,
            ai.user_expavg_credit, ai.host_total_credit, ai.host_expavg_credit,
            ai.resource_share_fraction, ai.checkpoint_period, ai.fraction_done_start,
            ai.fraction_done_end, ai.gpu_type, ai.gpu_device_num, ai.gpu_opencl_dev_index,
            ai.gpu_usage, ai.ncpus, ai.rsc_fpops_est, ai.rsc_fpops_bound, ai.rsc_memory_bound,
            ai.rsc_disk_bound, ai.computation_deadline, ai.vbox_window ? 1 : 0);
    MIOFILE mf;
    mf.init_file(f);
    ai.host_info.write(mf, true, true);
    ai.proxy_info.write(mf);
    ai.global_preferences.write(mf);
    fprintf(f, "</app_init_data>\n");
    return 0;
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);

    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_PARSE;
    }
    free(ai.project_preferences);
    ai.project_preferences = nullptr;
    ai.clear();
    ai.fraction_done_start = 0;
    ai.fraction_done_end = 1;

    while (!xp.next_tag()) {
        if (!xp.current_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.current_tag);
            continue;
        }
        if (xp.match_tag("/app_init_data")) return 0;
        if (xp.match_tag("project_preferences")) {
            // The parser holds nothing ahead of the file position, so the
            // raw lines can be taken straight from the file.
            free(ai.project_preferences);
            ai.project_preferences = nullptr;
            int retval = dup_element(f, "project_preferences", &ai.project_preferences);
            if (retval) return retval;
            continue;
        }
        if (xp.match_tag("global_preferences")) {
            GLOBAL_PREFS_MASK mask;
            bool found_venue;
            int retval = ai.global_preferences.parse(xp, "", found_venue, mask);
            if (retval) return retval;
            continue;
        }
        if (xp.match_tag("host_info")) {
            ai.host_info.parse(xp, false);
            continue;
        }
        if (xp.match_tag("proxy_info")) {
            ai.proxy_info.parse(xp);
            continue;
        }
        if (xp.parse_int("major_version", ai.major_version)) continue;
        if (xp.parse_int("minor_version", ai.minor_version)) continue;
        if (xp.parse_int("release", ai.release)) continue;
        if (xp.parse_int("app_version", ai.app_version)) continue;
        if (xp.parse_str("app_name", ai.app_name, sizeof(ai.app_name))) continue;
        if (xp.parse_str("symstore", ai.symstore, sizeof(ai.symstore))) continue;
        if (xp.parse_str("acct_mgr_url", ai.acct_mgr_url, sizeof(ai.acct_mgr_url))) continue;
        if (xp.parse_int("userid", ai.userid)) continue;
        if (xp.parse_int("teamid", ai.teamid)) continue;
        if (xp.parse_int("hostid", ai.hostid)) continue;
        if (xp.parse_str("user_name", ai.user_name, sizeof(ai.user_name))) {
            xml_unescape(ai.user_name);
            continue;
        }
        if (xp.parse_str("team_name", ai.team_name, sizeof(ai.team_name))) {
            xml_unescape(ai.team_name);
            continue;
        }
        if (xp.parse_string("project_dir", ai.project_dir)) continue;
        if (xp.parse_string("korva_dir", ai.korva_dir)) continue;
        if (xp.parse_str("authenticator", ai.authenticator, sizeof(ai.authenticator))) continue;
        if (xp.parse_str("wu_name", ai.wu_name, sizeof(ai.wu_name))) continue;
        if (xp.parse_str("result_name", ai.result_name, sizeof(ai.result_name))) continue;
        if (xp.parse_int("shm_key", ai.shm_key)) continue;
        if (xp.parse_int("slot", ai.slot)) continue;
        if (xp.parse_int("client_pid", ai.client_pid)) continue;
        if (xp.parse_double("user_total_credit", ai.user_total_credit)) continue;
        if (xp.parse_double("user_expavg_credit", ai.user_expavg_credit)) continue;
        if (xp.parse_double("host_total_credit", ai.host_total_credit)) continue;
        if (xp.parse_double("host_expavg_credit", ai.host_expavg_credit)) continue;
        if (xp.parse_double("resource_share_fraction", ai.resource_share_fraction)) continue;
        if (xp.parse_double("rsc_fpops_est", ai.rsc_fpops_est)) continue;
        if (xp.parse_double("rsc_fpops_bound", ai.rsc_fpops_bound)) continue;
        if (xp.parse_double("rsc_memory_bound", ai.rsc_memory_bound)) continue;
        if (xp.parse_double("rsc_disk_bound", ai.rsc_disk_bound)) continue;
        if (xp.parse_double("computation_deadline", ai.computation_deadline)) continue;
        if (xp.parse_double("wu_cpu_time", ai.wu_cpu_time)) continue;
        if (xp.parse_double("starting_elapsed_time", ai.starting_elapsed_time)) continue;
        if (xp.parse_bool("using_sandbox", ai.using_sandbox)) continue;
        if (xp.parse_bool("vm_extensions_disabled", ai.vm_extensions_disabled)) continue;
        bool rejected = false;
        if (xp.parse_double_in("checkpoint_period", ai.checkpoint_period, 0, CHECKPOINT_PERIOD_MAX, rejected)) {
            // The period becomes a whole number of seconds: a value beyond
            // an int (or nan) would make that conversion undefined.
            if (rejected) {
                fprintf(stderr, "parse_init_data_file: ignoring checkpoint_period: not a number of seconds from 0 to %.0f\n",
                        CHECKPOINT_PERIOD_MAX);
            }
            continue;
        }
        if (xp.parse_str("gpu_type", ai.gpu_type, sizeof(ai.gpu_type))) continue;
        if (xp.parse_int("gpu_device_num", ai.gpu_device_num)) continue;
        if (xp.parse_int("gpu_opencl_dev_index", ai.gpu_opencl_dev_index)) continue;
        if (xp.parse_double("gpu_usage", ai.gpu_usage)) continue;
        if (xp.parse_double("ncpus", ai.ncpus)) continue;
        if (xp.parse_double("fraction_done_start", ai.fraction_done_start)) continue;
        if (xp.parse_double("fraction_done_end", ai.fraction_done_end)) continue;
        if (xp.parse_bool("vbox_window", ai.vbox_window)) continue;
        xp.skip_unexpected(xp.current_tag, false, "parse_init_data_file");
    }
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_XML_PARSE;
}

int korva_parse_init_data_file() {
    char prefix[256];
    // Read aside and copied in at the end: the timer thread reads the record
    // meanwhile (the client's process id decides how it watches the client)
    // and must never see it cleared half-way through a re-read.
    APP_INIT_DATA fresh;
    // Survives only when the file cannot be opened or lacks the start tag, because the parser
    // clears the record before filling it. A file that parses but has no checkpoint_period element
    // leaves 0 instead.
    fresh.checkpoint_period = 300;
    int retval = 0;
    FILE* f = korva_file_exists(INIT_DATA_FILE) ? korva_fopen(INIT_DATA_FILE, "r") : nullptr;
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                korva_msg_prefix(prefix, sizeof(prefix)));
        retval = ERR_FOPEN;
    } else {
        retval = parse_init_data_file(f, fresh);
        fclose(f);
        if (retval) {
            fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                    korva_msg_prefix(prefix, sizeof(prefix)));
        }
    }
    // Runs after a failure too, so aid then holds defaults plus anything read before the error,
    // and callers must go by the return value. general_init answers a non-zero value by running
    // standalone.
    aid = fresh;
    return retval;
}

int korva_get_init_data(APP_INIT_DATA& out) {
    // The assignment duplicates project_preferences, so the caller's record stays valid when aid
    // is read again. out must be a constructed record, as its old text is freed.
    out = aid;
    return 0;
}

int korva_get_init_data_p(APP_INIT_DATA* out) {
    if (!out) return ERR_NULL;
    *out = aid;
    return 0;
}

namespace {
// The first line of a logical file, or false when there is none to read.
// A link file is a small regular file; a symbolic link (the file itself, to
// be followed by whoever opens it), a FIFO or a device is not one, and is
// neither opened in a way that blocks nor read further than one line.
// The first line of a link file, read whole whatever its length (a project
// directory may lie deep); bounded, so that a huge file is not read.
bool read_link_line(const char* logical, std::string& line) {
    const size_t LINK_LINE_MAX = 64 * 1024;
    struct stat st;
    int fd = open_regular_file(logical, st, NO_LINKS);
    if (fd < 0) return false;
    size_t want = LINK_LINE_MAX;
    if ((unsigned long long)st.st_size < want) want = (size_t)st.st_size;
    line.assign(want, '\0');
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, &line[got], want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    line.resize(got);
    if (got == 0) return false;
    size_t nl = line.find('\n');
    if (nl != std::string::npos) line.resize(nl + 1);
    return true;
}
}  // namespace

int korva_resolve_filename(const char* logical, char* physical, int len) {
    if (!logical || !physical || len < 1) return ERR_NULL;
    // The name maps to itself unless its file is a link file.
    std::string resolved;
    korva_resolve_filename_s(logical, resolved);
    snprintf(physical, (size_t)len, "%s", resolved.c_str());
    return 0;
}

int korva_resolve_filename_s(const char* logical, std::string& physical) {
    if (!logical) return ERR_NULL;
    std::string line;
    physical = logical;
    if (!read_link_line(logical, line)) return 0;
    std::string target;
    if (parse_str(line.c_str(), "<soft_link>", target)) {
        physical = target;
    }
    return 0;
}

std::string url_to_project_dir(const char* url) {
    if (!url) url = "";
    // The name has as many bytes as the URL at most.
    std::vector<char> name(strlen(url) + 1);
    escape_project_url(url, name.data());
    return std::string("projects/") + name.data();
}
