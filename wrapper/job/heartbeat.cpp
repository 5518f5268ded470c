// The guest's heartbeat: a file in "shared/" that a working guest rewrites;
// one left unchanged for heartbeat_interval seconds of running time means
// a hung guest. The hangs that follow a restart from one checkpoint are
// counted in "vbox_hangs.txt", so that a job that always hangs ends.
#include "job/heartbeat.h"

#include <cstdio>
#include <string>
#include <vector>

#include "job/slot_records.h"
#include "vm/vm.h"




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
    double fresh = interval / HEARTBEAT_FRESH_PARTS;
    if (fresh < HEARTBEAT_FRESH_MIN) fresh = HEARTBEAT_FRESH_MIN;
    return !w.beat_since_checkpoint || (w.armed && w.quiet > fresh);
}

std::string heartbeat_age_text(double now, long long mtime_ns) {
    double age = now - (double)mtime_ns / 1e9;
    char text[160];
    if (age > -1) {
        // Less than a second ahead is the clocks' rounding, not the future.
        snprintf(text, sizeof(text), "was last written %.0f seconds ago", age > 0 ? age : 0.0);
    } else {
        snprintf(text, sizeof(text),
                 "is dated %.0f seconds in the future (the clock went back, or the file was dated ahead)", -age);
    }
    return text;
}

std::string hang_checkpoint_text(double elapsed, double cpu) {
    char text[128];
    snprintf(text, sizeof(text), "%f %f", elapsed, cpu);
    return text;
}

bool read_hang_record(HANG_RECORD& r) {
    static const std::vector<SLOT_RECORD_FIELD> fields = {
        slot_seconds("checkpoint's elapsed time"), slot_seconds("checkpoint's CPU time"),
        slot_whole("hang count", 1, HANG_RESTARTS_MAX)};
    std::vector<double> v;
    if (!read_slot_record(HANG_RECORD_FILENAME, fields, v)) return false;
    r.checkpoint = hang_checkpoint_text(v[0], v[1]);
    r.count = (int)v[2];
    return true;
}

bool write_hang_record(const HANG_RECORD& r) {
    return write_slot_record(HANG_RECORD_FILENAME, r.checkpoint + " " + std::to_string(r.count) + "\n");
}

int count_hang(const std::string& checkpoint) {
    HANG_RECORD r;
    if (!read_hang_record(r) || r.checkpoint != checkpoint) r = HANG_RECORD{checkpoint, 0};
    if (r.count < HANG_RESTARTS_MAX) r.count++;
    return write_hang_record(r) ? r.count : 0;
}
