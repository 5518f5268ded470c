// The guest's heartbeat: a file in "shared/" that a working guest rewrites;
// one left unchanged for heartbeat_interval seconds of running time means
// a hung guest. The hangs that follow a restart from one checkpoint are
// counted in "vbox_hangs.txt", so that a job that always hangs ends.
#include "larkspindle.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "filesys.h"
#include "status_text.h"
#include "vbox.h"

#define HANG_RECORD_TEMP_FILENAME "vbox_hangs.txt.new"
// A record line is one short line; anything longer is not one.
#define HANG_RECORD_MAX_BYTES 256

bool heartbeat_look(HEARTBEAT_WATCH& w, const HEARTBEAT_STAMP& stamp, double now, bool counting, double interval) {
    if (!w.started) {
        w.started = true;
        w.last = stamp;
        w.last_look = now;
        w.armed = w.arm_at_start && stamp.regular;
        return false;
    }
    double step = now - w.last_look;
    if (!(step >= 0) || step > HEARTBEAT_LOOK_GAP_MAX) step = 0;
    w.last_look = now;
    if (!stamp.same_as(w.last)) {
        w.last = stamp;
        // A file that went away (or became a link) is no heartbeat; its
        // return is.
        if (stamp.regular) {
            w.armed = true;
            w.beat_since_checkpoint = true;
            w.quiet = 0;
            return false;
        }
    }
    if (w.armed && counting) w.quiet += step;
    return w.armed && w.quiet > interval;
}

void heartbeat_hold(HEARTBEAT_WATCH& w, double now) {
    if (w.started) w.last_look = now;
}

double heartbeat_interval_of(const VBOX_VM& vm) {
    return vm.heartbeat_interval > 0 ? vm.heartbeat_interval : HEARTBEAT_INTERVAL_DEFAULT;
}

bool heartbeat_holds_checkpoint(const HEARTBEAT_WATCH& w, double interval) {
    return !w.beat_since_checkpoint || (w.armed && w.quiet > interval / HEARTBEAT_FRESH_PARTS);
}

std::string hang_checkpoint_text(double elapsed, double cpu) {
    char text[128];
    snprintf(text, sizeof(text), "%f %f", elapsed, cpu);
    return text;
}

static bool is_record_seconds(double v) { return std::isfinite(v) && v >= 0 && v <= JOB_SECONDS_MAX; }

bool read_hang_record(HANG_RECORD& r) {
    std::string text;
    int rc = read_guest_file(HANG_RECORD_FILENAME, text, HANG_RECORD_MAX_BYTES);
    if (rc == ERR_FOPEN && !korva_file_exists(HANG_RECORD_FILENAME)) return false;
    double elapsed = 0, cpu = 0;
    int count = 0;
    char rest = 0;
    bool valid = rc == 0 && sscanf(text.c_str(), "%lf %lf %d %c", &elapsed, &cpu, &count, &rest) == 3 &&
                 is_record_seconds(elapsed) && is_record_seconds(cpu) && count >= 1 && count <= HANG_RESTARTS_MAX;
    if (!valid) {
        log_msg("ignoring %s: not a valid hang record (ELAPSED CPU COUNT, COUNT 1 to %d).\n", HANG_RECORD_FILENAME,
                HANG_RESTARTS_MAX);
        return false;
    }
    r.checkpoint = hang_checkpoint_text(elapsed, cpu);
    r.count = count;
    return true;
}

bool write_hang_record(const HANG_RECORD& r) {
    return write_slot_record("hang record", HANG_RECORD_FILENAME, HANG_RECORD_TEMP_FILENAME,
                             r.checkpoint + " " + std::to_string(r.count) + "\n");
}

int count_hang(const std::string& checkpoint) {
    HANG_RECORD r;
    if (!read_hang_record(r) || r.checkpoint != checkpoint) r = HANG_RECORD{checkpoint, 0};
    if (r.count < HANG_RESTARTS_MAX) r.count++;
    write_hang_record(r);
    return r.count;
}
