// Slot records: the one-line files of numbers the driver keeps in the slot
// across its runs, read like outside input; the checkpoint record and the
// record of a state saved at a quit.
#include "job/slot_records.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filesys.h"
#include "job/job_file.h"
#include "job/log.h"
#include "korva_api.h"
#include "platform.h"
#include "status_text.h"
#include "util.h"
#include "vm/vm.h"

// Turns one-line text files in the slot into checked numbers and back. A caller describes each
// field by name, range and wholeness, and read_slot_record accepts a file only if its field count
// and every value fit that description; a missing or rejected file gives false and leaves the
// caller's values untouched. The checkpoint and the saved-state record are both built on this pair
// of read and write. The checkpoint has to be read first, because its clocks are what a
// saved-state record is judged against.
SLOT_RECORD_FIELD slot_seconds(const char* name) { return SLOT_RECORD_FIELD{name, 0, JOB_SECONDS_MAX, false}; }

SLOT_RECORD_FIELD slot_whole(const char* name, double min, double max) {
    return SLOT_RECORD_FIELD{name, min, max, true};
}

// Optional fields belong at the end of a list: the reader counts required fields only up to the
// first optional one, so whatever follows it may be left out too.
SLOT_RECORD_FIELD slot_optional(SLOT_RECORD_FIELD field) {
    field.optional = true;
    return field;
}

namespace {

// A field as the log shows it: short, and printable whatever the file held.
std::string shown(const std::string& token) {
    // The token comes from a file that may hold anything, so control and non-ASCII bytes become
    // '?' and a 40-character token is logged as its first 32 characters plus "...".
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
    // strtod sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
    // good number.
    errno = 0;
    double v = strtod(token.c_str(), &end);
    // The whole token must be consumed, so "12x" is refused, and so is a token with an embedded
    // NUL, where strtod stops early. The finite test keeps out "inf" and "nan", which strtod
    // accepts.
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

// On success values has one entry per described field, with 0 for an optional field the file left
// out.
bool read_slot_record(const char* file, const std::vector<SLOT_RECORD_FIELD>& fields,
                      std::vector<double>& values) {
    std::string text;
    int rc = read_file_bounded(file, text, SLOT_RECORD_MAX_BYTES, NO_LINKS);
    // A missing file is an ordinary case, such as a first run, and is not logged.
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
        // A wrong field count has already set why, so the loop is skipped and cannot index past
        // fields; otherwise it stops at the first bad field.
        for (size_t i = 0; why.empty() && i < tokens.size(); i++) why = judge_field(tokens[i], fields[i], read[i]);
    }
    if (!why.empty()) {
        log_msg("Ignoring slot record %s: %s; it is treated as missing.\n", file, why.c_str());
        return false;
    }
    // Copied only once every field has passed, so a caller never sees half a record.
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

// The order of the fields must match the list in read_checkpoint. hand_off ends the job when this
// returns false.
bool write_checkpoint(double elapsed, double cpu, VBOX_VM& vm) {
    char text[256];
    snprintf(text, sizeof(text), "%f %f %d %d\n", elapsed, cpu, vm.pf_host_port, vm.remote_desktop_port);
    return write_slot_record(CHECKPOINT_FILENAME, text);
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
    // The most CPU time possible is the checkpoint's plus the elapsed time since, with slack, on
    // every CPU. With a checkpoint at 600 s elapsed and 100 s CPU, a record at 660 s on 4 CPUs may
    // claim up to 340 s plus four times the slack.
    double cpu_most = checkpoint.cpu + (v[0] - v[2] + SAVED_STATE_CPU_SLACK) * cpus;
    std::string why;
    // Tested first, since the later comparisons mean something only for a record made after this
    // same checkpoint.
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

// checkpoint_elapsed ties the record to its checkpoint: once a checkpoint with another elapsed
// time is written, read_saved_state_record refuses it.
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
    // Cleared before reading, so a missing or refused checkpoint means a start from zero with no
    // ports recorded.
    elapsed = 0;
    cpu = 0;
    vm.pf_host_port = 0;
    vm.remote_desktop_port = 0;
    std::vector<double> v;
    if (!read_slot_record(CHECKPOINT_FILENAME, fields, v)) return;
    elapsed = v[0];
    cpu = v[1];
    // The casts are exact, as slot_whole admitted only whole numbers from 0 to 65535.
    vm.pf_host_port = (int)v[2];
    vm.remote_desktop_port = (int)v[3];
}

