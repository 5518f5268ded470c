// The checkpoint file, the guest's progress file and the trigger files the
// guest writes into the shared directory.
#include "larkspindle.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filesys.h"
#include "platform.h"
#include "korva_api.h"
#include "status_text.h"
#include "util.h"
#include "vbox.h"

#define TRICKLE_UP_FILENAME "trickle_up.xml"

// An ending's status: an exit status, a wait status of the VM process
// (up to 16 bits), or a (negative) status code.
#define ENDING_STATUS_MIN -99999
#define ENDING_STATUS_MAX 65535

SLOT_RECORD_FIELD slot_seconds(const char* name) { return SLOT_RECORD_FIELD{name, 0, JOB_SECONDS_MAX, false}; }

SLOT_RECORD_FIELD slot_whole(const char* name, double min, double max) {
    return SLOT_RECORD_FIELD{name, min, max, true};
}

SLOT_RECORD_FIELD slot_optional(SLOT_RECORD_FIELD field) {
    field.optional = true;
    return field;
}

namespace {

// A field as the log shows it: short, and printable whatever the file held.
std::string shown(const std::string& token) {
    std::string out;
    for (size_t i = 0; i < token.size() && i < 32; i++) {
        unsigned char c = (unsigned char)token[i];
        out += c >= 0x20 && c < 0x7f ? (char)c : '?';
    }
    if (token.size() > 32) out += "...";
    return out;
}

std::vector<std::string> fields_of(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isspace((unsigned char)text[i])) i++;
        size_t start = i;
        while (i < text.size() && !isspace((unsigned char)text[i])) i++;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// The field's value, or an empty reason; otherwise why it is none.
std::string judge_field(const std::string& token, const SLOT_RECORD_FIELD& f, double& value) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(token.c_str(), &end);
    bool number = end == token.c_str() + token.size() && !token.empty() && errno != ERANGE && std::isfinite(v);
    bool in_range = number && v >= f.min && v <= f.max && (!f.whole || v == std::floor(v));
    if (in_range) {
        value = v;
        return "";
    }
    char why[256];
    snprintf(why, sizeof(why), "its %s '%s' is not a %snumber from %.0f to %.0f", f.name, shown(token).c_str(),
             f.whole ? "whole " : "", f.min, f.max);
    return why;
}

}  // namespace

bool read_slot_record(const char* file, const std::vector<SLOT_RECORD_FIELD>& fields,
                      std::vector<double>& values) {
    std::string text;
    int rc = read_file_bounded(file, text, SLOT_RECORD_MAX_BYTES, NO_LINKS);
    if (rc == ERR_NOT_FOUND) return false;
    std::string why;
    std::vector<double> read(fields.size(), 0);
    if (rc) {
        why = bounded_read_failure(rc, SLOT_RECORD_MAX_BYTES);
    } else {
        std::vector<std::string> tokens = fields_of(text);
        size_t required = 0;
        while (required < fields.size() && !fields[required].optional) required++;
        if (tokens.size() < required || tokens.size() > fields.size()) {
            why = "it holds " + std::to_string(tokens.size()) + " fields, not " + std::to_string(required);
            if (required < fields.size()) why += " or " + std::to_string(fields.size());
        }
        for (size_t i = 0; why.empty() && i < tokens.size(); i++) why = judge_field(tokens[i], fields[i], read[i]);
    }
    if (!why.empty()) {
        log_msg("Ignoring slot record %s: %s; it is treated as missing.\n", file, why.c_str());
        return false;
    }
    values = read;
    return true;
}

bool write_slot_record(const char* file, const std::string& line) {
    int rc = write_file_atomically(file, line);
    if (rc) {
        log_msg("can't write slot record %s: %s\n", file, strerror(errno));
        return false;
    }
    return true;
}

void write_checkpoint(double elapsed, double cpu, VBOX_VM& vm) {
    char text[256];
    snprintf(text, sizeof(text), "%f %f %d %d\n", elapsed, cpu, vm.pf_host_port, vm.remote_desktop_port);
    write_slot_record(CHECKPOINT_FILENAME, text);
}

bool write_ending(int status, double elapsed, double cpu, bool complete) {
    char text[256];
    // The completion mark is a fourth field, 1; a record without it (also
    // one an older version wrote) is an ending still to be finished.
    snprintf(text, sizeof(text), "%d %f %f%s\n", status, elapsed, cpu, complete ? " 1" : "");
    return write_slot_record(ENDING_FILENAME, text);
}

static double noted_elapsed = 0, noted_cpu = 0;
static double noted_checkpoint_elapsed = 0, noted_earlier_cpu = 0;

void note_job_clocks(double elapsed, double cpu) {
    noted_elapsed = elapsed;
    noted_cpu = cpu;
}

void note_checkpoint_clocks(double checkpoint_elapsed, double earlier_cpu) {
    noted_checkpoint_elapsed = checkpoint_elapsed;
    noted_earlier_cpu = earlier_cpu;
}

void stop_for_next_run(VBOX_VM& vm) {
    if (!vm.save_state_on_quit || !vm.online) {
        vm.poweroff();
        return;
    }
    if (vm.saving) {
        // A save an earlier run began still runs (the start waited for it
        // and was cut short): its record holds that save's clocks and stays.
        log_msg("The VM is in state 'saving'; the next run resumes the saved state if it can.\n");
        return;
    }
    SAVED_STATE_RECORD r;
    r.elapsed = noted_elapsed;
    // The CPU time of this very moment, not the loop's last look (every
    // tenth second).
    double cpu = vm.get_vm_cpu_time() + noted_earlier_cpu;
    r.cpu = cpu > noted_cpu ? cpu : noted_cpu;
    r.checkpoint_elapsed = noted_checkpoint_elapsed;
    if (r.elapsed < r.checkpoint_elapsed) r.elapsed = r.checkpoint_elapsed;
    // Written first: a kill during the save still leaves the clocks of a
    // state the VM goes on saving without us.
    if (!write_saved_state_record(r)) {
        vm.poweroff();
        return;
    }
    log_msg("Saving the VM's state for the next run (elapsed time %f, CPU time %f).\n", r.elapsed, r.cpu);
    if (vm.stop() == 0) return;
    log_msg("NOTE: The VM's state could not be saved (time limit %d seconds); powering it off.\n", VBOX_SAVE_STATE_TIMEOUT);
    vm.poweroff();
    // A save that completed after all (or still runs, which a power-off
    // cannot stop) is the next run's to judge; otherwise nothing is left
    // to resume.
    if (vm.vm_state == "saved" || vm.vm_state == "saving") {
        log_msg("The VM is in state '%s'; the next run resumes the saved state if it can.\n", vm.vm_state.c_str());
        return;
    }
    remove_saved_state_record();
}

// The ending this process recorded (or took over from an earlier run).
static bool ending_recorded = false;
static ENDING_RECORD recorded_ending;

static void remember_ending(int status, double elapsed, double cpu) {
    ending_recorded = true;
    recorded_ending.status = status;
    recorded_ending.elapsed = elapsed;
    recorded_ending.cpu = cpu;
}

void clean_up_for_ending(VBOX_VM& vm, int status) {
    write_ending(status, noted_elapsed, noted_cpu);
    remember_ending(status, noted_elapsed, noted_cpu);
    vm.cleanup();
}

void finish_job(int status) {
    // Only now is the clean-up done: until this mark a restart finishes it.
    if (ending_recorded) {
        write_ending(recorded_ending.status, recorded_ending.elapsed, recorded_ending.cpu, true);
    }
    korva_finish(status);
}

void take_over_ending(const ENDING_RECORD& record) {
    remember_ending(record.status, record.elapsed, record.cpu);
}

bool read_ending(ENDING_RECORD& record) {
    static const std::vector<SLOT_RECORD_FIELD> fields = {
        slot_whole("exit status", ENDING_STATUS_MIN, ENDING_STATUS_MAX), slot_seconds("elapsed time"),
        slot_seconds("CPU time"), slot_optional(slot_whole("completion mark", 0, 1))};
    std::vector<double> v;
    if (!read_slot_record(ENDING_FILENAME, fields, v)) return false;
    record.status = (int)v[0];
    record.elapsed = v[1];
    record.cpu = v[2];
    record.complete = v[3] == 1;
    return true;
}

bool read_saved_state_record(const SAVED_STATE_CHECKPOINT& checkpoint, SAVED_STATE_RECORD& r) {
    double checkpoint_elapsed = checkpoint.elapsed;
    static const std::vector<SLOT_RECORD_FIELD> fields = {slot_seconds("elapsed time"), slot_seconds("CPU time"),
                                                          slot_seconds("checkpoint elapsed time")};
    std::vector<double> v;
    if (!read_slot_record(SAVED_STATE_FILENAME, fields, v)) return false;
    // Both files hold the checkpoint's time as "%f" text: the same text
    // reads as the same number.
    // The record's clocks are bounded as the checkpoint's are: taken as
    // written, an elapsed time past the duration would end the job as done
    // at once, and a CPU time the VM cannot have used would go to the client.
    int cpus = checkpoint.host_cpus > 1 ? checkpoint.host_cpus : 1;
    double cpu_most = checkpoint.cpu + (v[0] - v[2] + SAVED_STATE_CPU_SLACK) * cpus;
    std::string why;
    if (v[2] != checkpoint_elapsed) {
        why = "it belongs to another checkpoint than the last one";
    } else if (v[0] < v[2]) {
        why = "its elapsed time is before its checkpoint's";
    } else if (checkpoint.job_duration != 0 && v[0] > checkpoint.job_duration) {
        char text[128];
        snprintf(text, sizeof(text), "its elapsed time is past the job's duration (%.0f seconds)",
                 checkpoint.job_duration);
        why = text;
    } else if (v[1] < checkpoint.cpu) {
        why = "its CPU time is before its checkpoint's";
    } else if (v[1] > cpu_most) {
        char text[160];
        snprintf(text, sizeof(text),
                 "its CPU time is more than the VM can have used since its checkpoint (at most %f on %d CPUs)",
                 cpu_most, cpus);
        why = text;
    }
    if (!why.empty()) {
        log_msg("Ignoring slot record %s: %s (checkpoint at %f, record %f %f %f); it is treated as missing.\n",
                SAVED_STATE_FILENAME, why.c_str(), checkpoint_elapsed, v[0], v[1], v[2]);
        return false;
    }
    r.elapsed = v[0];
    r.cpu = v[1];
    r.checkpoint_elapsed = v[2];
    return true;
}

bool write_saved_state_record(const SAVED_STATE_RECORD& r) {
    char text[256];
    snprintf(text, sizeof(text), "%f %f %f\n", r.elapsed, r.cpu, r.checkpoint_elapsed);
    return write_slot_record(SAVED_STATE_FILENAME, text);
}

void remove_saved_state_record() {
    if (korva_delete_file(SAVED_STATE_FILENAME)) {
        log_msg("can't delete slot record %s\n", SAVED_STATE_FILENAME);
    }
}

void read_checkpoint(double& elapsed, double& cpu, VBOX_VM& vm) {
    static const std::vector<SLOT_RECORD_FIELD> fields = {
        slot_seconds("elapsed time"), slot_seconds("CPU time"), slot_whole("port-forwarding host port", 0, 65535),
        slot_whole("remote desktop port", 0, 65535)};
    elapsed = 0;
    cpu = 0;
    vm.pf_host_port = 0;
    vm.remote_desktop_port = 0;
    std::vector<double> v;
    if (!read_slot_record(CHECKPOINT_FILENAME, fields, v)) return;
    elapsed = v[0];
    cpu = v[1];
    vm.pf_host_port = (int)v[2];
    vm.remote_desktop_port = (int)v[3];
}

// Opens the directory that holds the last component of path, walking every
// directory component without following a symbolic link; the last
// component is left in last. Returns the descriptor or -1.
static int open_guest_parent(const std::string& path, std::string& last) {
    std::vector<std::string> parts;
    size_t start = 0;
    bool absolute = !path.empty() && path[0] == '/';
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = slash + 1;
    }
    if (parts.empty()) return -1;
    int dirfd = open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return -1;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        int next = openat(dirfd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dirfd);
        if (next < 0) return -1;
        dirfd = next;
    }
    last = parts.back();
    return dirfd;
}

void prepare_shared_directory(VBOX_VM& vm) {
    if (korva_file_exists("shared")) {
        if (!is_dir("shared")) {
            log_msg("'shared' exists but is not a directory.\n");
        }
    } else {
        int retval = korva_mkdir("shared");
        if (retval) {
            log_msg("couldn't created shared directory: %s.\n", korvaerror(retval));
        }
    }
    for (const std::string& name : vm.copy_to_shared) {
        // The guest writes into "shared": the copy goes through descriptors
        // of its directories opened without following a link, and creates
        // its file exclusively, so that no link the guest puts anywhere on
        // the way, even at the last moment, can make it write to another
        // place on the host. An entry the guest left stays as it is.
        std::string last;
        int dirfd = open_guest_parent("shared/" + name, last);
        struct stat st;
        if (dirfd >= 0 && fstatat(dirfd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            close(dirfd);
            continue;
        }
        bool copied = dirfd >= 0 && korva_copy_at(name.c_str(), dirfd, last.c_str()) == 0;
        if (dirfd >= 0) close(dirfd);
        if (copied) {
            log_msg("successfully copied '%s' to the shared directory.\n", name.c_str());
        } else {
            log_msg("failed to copy '%s' to the shared directory.\n", name.c_str());
        }
    }
}

// Opens path for reading without following a symbolic link in any of its
// components and without blocking on a FIFO; only regular files are let
// through. Returns the descriptor or -1.
static int open_guest_file(const std::string& path) {
    std::string last;
    int dirfd = open_guest_parent(path, last);
    if (dirfd < 0) return -1;
    int fd = openat(dirfd, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    close(dirfd);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Removes the directory entry path names, a link itself rather than what it
// points to, and never through a link the guest put in place of one of the
// directories on the way (which would remove a host file of that name).
static int remove_guest_file(const std::string& path) {
    std::string last;
    int dirfd = open_guest_parent(path, last);
    if (dirfd < 0) return ERR_UNLINK;
    int rc = unlinkat(dirfd, last.c_str(), 0);
    int err = errno;
    close(dirfd);
    return rc == 0 || err == ENOENT ? 0 : ERR_UNLINK;
}

int read_guest_file(const std::string& path, std::string& out, size_t max_bytes) {
    out.clear();
    int fd = open_guest_file(path);
    if (fd < 0) return ERR_FOPEN;
    // No further than the size the file had when opened: a guest that keeps
    // writing to it cannot keep the read going.
    struct stat st;
    off_t left = fstat(fd, &st) == 0 ? st.st_size : 0;
    char chunk[4096];
    while (left > 0) {
        ssize_t n = read(fd, chunk, (size_t)std::min<off_t>(left, (off_t)sizeof(chunk)));
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            out.clear();
            return ERR_FOPEN;
        }
        if (n == 0) break;
        left -= n;
        if (out.size() + (size_t)n > max_bytes) {
            close(fd);
            out.clear();
            return ERR_BUFFER_OVERFLOW;
        }
        out.append(chunk, (size_t)n);
    }
    close(fd);
    return 0;
}

bool HEARTBEAT_STAMP::same_as(const HEARTBEAT_STAMP& o) const {
    return regular == o.regular && present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
           mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
}

HEARTBEAT_STAMP heartbeat_stamp(const std::string& path) {
    HEARTBEAT_STAMP h;
    std::string last;
    int dirfd = open_guest_parent(path, last);
    if (dirfd < 0) return h;
    struct stat st;
    int rc = fstatat(dirfd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    close(dirfd);
    if (rc != 0) return h;
    h.present = true;
    // A link or any other kind of file is no heartbeat, whatever it points to.
    if (!S_ISREG(st.st_mode)) return h;
    h.regular = true;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    h.size = st.st_size;
    platform_stat_times_ns(st, h.mtime_ns, h.ctime_ns);
    return h;
}

void read_fraction_done(double& frac_done, VBOX_VM& vm) {
    int fd = open_guest_file(vm.fraction_done_filename);
    if (fd < 0) return;
    char tail[33];
    ssize_t n = 0;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end >= 0) {
        off_t from = end > 32 ? end - 32 : 0;
        if (lseek(fd, from, SEEK_SET) >= 0) {
            do {
                n = read(fd, tail, 32);
            } while (n < 0 && errno == EINTR);
        }
    }
    close(fd);
    if (n < 0) n = 0;
    tail[n] = 0;

    // Every line that starts with a number is a candidate; the last one wins.
    double candidate = 0;
    const char* p = tail;
    while (*p) {
        const char* nl = strchr(p, '\n');
        size_t len = nl ? (size_t)(nl - p) : strlen(p);
        std::string line(p, len);
        double v;
        if (sscanf(line.c_str(), "%lf", &v) == 1) candidate = v;
        p += len;
        if (*p == '\n') p++;
    }
    // A "nan" from the guest must not reach the client as progress.
    if (!(candidate >= 0)) candidate = 0;
    if (candidate > 1) candidate = 1;
    frac_done = candidate;
}

// A directory entry of that name exists, whatever it points to.
static bool guest_entry_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Trigger entries that were sent but could not be deleted (a directory the
// guest made under a trigger's name, say), by name and file identity: each
// is sent once and then skipped while it stays the same entry, so that it
// neither repeats nor keeps the others from being sent.
struct UNDELETABLE_TRIGGER {
    std::string name;
    dev_t dev;
    ino_t ino;
};
static std::vector<UNDELETABLE_TRIGGER> undeletable_triggers;

void reset_undeletable_triggers() { undeletable_triggers.clear(); }

static bool is_known_undeletable(const std::string& name, const struct stat& st) {
    for (const UNDELETABLE_TRIGGER& u : undeletable_triggers) {
        if (u.name == name && u.dev == st.st_dev && u.ino == st.st_ino) return true;
    }
    return false;
}

static void remember_undeletable(const std::string& name, const struct stat& st) {
    for (UNDELETABLE_TRIGGER& u : undeletable_triggers) {
        if (u.name == name) {
            u.dev = st.st_dev;
            u.ino = st.st_ino;
            return;
        }
    }
    undeletable_triggers.push_back(UNDELETABLE_TRIGGER{name, st.st_dev, st.st_ino});
}

void VBOX_VM::check_trickle_triggers() {
    for (const std::string& name : trickle_trigger_files) {
        std::string path = "shared/" + name;
        struct stat entry;
        if (lstat(path.c_str(), &entry) != 0) continue;
        if (is_known_undeletable(name, entry)) continue;
        if (name.size() > 255) {
            log_msg("trickle trigger file name too long, ignored: %.64s...\n", name.c_str());
            continue;
        }
        // The runtime keeps one trickle-up file for the client to collect;
        // a second message now would overwrite the first before the client
        // has it. The remaining triggers wait for a later check.
        if (korva_file_or_symlink_exists(TRICKLE_UP_FILENAME)) break;
        std::string text;
        if (read_guest_file(path, text, GUEST_FILE_MAX_BYTES) != 0) {
            log_msg("can't read trickle trigger file %s\n", name.c_str());
            text.clear();
        }
        char variety[256];
        snprintf(variety, sizeof(variety), "%s", name.c_str());
        std::vector<char> content(text.begin(), text.end());
        content.push_back(0);
        int retval = korva_send_trickle_up(variety, content.data());
        if (retval) {
            // Kept for the next check, so that the guest's message is not lost.
            log_msg("can't send trickle-up for %s (%d)\n", name.c_str(), retval);
            continue;
        }
        if (remove_guest_file(path) != 0) {
            log_msg("can't delete trickle trigger file %s; it is not sent again\n", name.c_str());
            remember_undeletable(name, entry);
        }
    }
}

static double completion_trigger_detected = 0;

// The job ends a minute after the trigger was seen.
static const double COMPLETION_DELAY = 60;
// The trigger is looked at every tenth iteration, and an iteration lasts a
// second less the 10 ms by which korva_sleep ends early, so the sixth look
// after the detection comes some 0.6 s before the minute is up. A strict
// "more than 60 s" therefore always waited for the seventh look: the job
// ended 69 s after the detection, and its process 76 s after. The
// minute counts as passed within this margin (below the 10 s between looks,
// so the ending never comes before the sixth).
static const double COMPLETION_MARGIN = 1.0;

// Said at once, so the minute of waiting that follows does not look like a hang.
static void log_completion_trigger(const std::string& path, double end_after) {
    char when[64];
    time_t t = (time_t)end_after;
    struct tm local;
    if (!localtime_r(&t, &local) || !strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local)) {
        snprintf(when, sizeof(when), "%.0f", end_after);
    }
    log_msg("Completion trigger file found (%s): the job ends at %s, a minute from now, then its VM is powered off "
            "and removed.\n",
            path.c_str(), when);
}

void reset_completion_trigger() { completion_trigger_detected = 0; }

void VBOX_VM::check_completion_trigger() {
    if (completion_trigger_detected == 0) {
        std::string path = "shared/" + completion_trigger_file;
        if (guest_entry_exists(path)) {
            completion_trigger_detected = monotonic_time();
            log_completion_trigger(path, dtime() + COMPLETION_DELAY);
        }
        return;
    }
    if (monotonic_time() > completion_trigger_detected + COMPLETION_DELAY - COMPLETION_MARGIN) {
        clean_up_for_ending(*this, 0);
        dump_hypervisor_logs(true);
        finish_job(0);
    }
}

void forget_completed_ending(const VBOX_VM& vm, const ENDING_RECORD& record) {
    log_msg("The job ended in an earlier run (exit status %d); started by hand again, it runs from the beginning.\n",
            record.status);
    // The ended run's trickle-up too: without a client nobody took it, and
    // while it stands the runtime sends no other, so this run's would wait
    // for ever.
    for (const char* name : {CHECKPOINT_FILENAME, "korva_finish_called", TRICKLE_UP_FILENAME}) {
        if (unlink(name) != 0 && errno != ENOENT) {
            log_msg("can't remove %s of the earlier run: %s\n", name, strerror(errno));
        }
    }
    // The guest's files, removed without following a link it put there:
    // its completion trigger, and the ended run's copies of the job's input,
    // which the shared directory's preparation would otherwise keep (it
    // leaves what stands there alone) in place of the job's files as they
    // are now.
    std::vector<std::string> ended;
    if (!vm.completion_trigger_file.empty()) ended.push_back("shared/" + vm.completion_trigger_file);
    for (const std::string& name : vm.copy_to_shared) ended.push_back("shared/" + name);
    for (const std::string& path : ended) {
        if (remove_guest_file(path) != 0) {
            log_msg("can't remove %s of the earlier run: %s\n", path.c_str(), strerror(errno));
        }
    }
    // The record goes last: a kill before this point repeats the removal.
    unlink(ENDING_FILENAME);
}
