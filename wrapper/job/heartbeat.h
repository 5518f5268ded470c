// The guest's heartbeat: the watch of the file a working guest rewrites,
// the hold of a checkpoint until a fresh beat, and the count of hangs from
// one checkpoint.
#ifndef LARKSPINDLE_JOB_HEARTBEAT_H
#define LARKSPINDLE_JOB_HEARTBEAT_H

#include <string>

class VBOX_VM;

// Hangs from one checkpoint after which the job ends for good.
#define HANG_RESTARTS_MAX 3
// heartbeat_interval when the job file gives none (or 0).
#define HEARTBEAT_INTERVAL_DEFAULT 600.0
// A look that comes longer than this after the previous one (the host
// slept, the clock jumped) counts as no time at all.
#define HEARTBEAT_LOOK_GAP_MAX 60.0

// What identifies one state of the heartbeat file: a rewrite, a
// replacement or a truncation changes at least one field.
struct HEARTBEAT_STAMP {
    bool regular = false;  // false: missing, a link, or not a regular file
    bool present = false;  // something (of any kind) stands at the name
    unsigned long long dev = 0, ino = 0;  // PLATFORM_FILE_INFO's identity
    long long size = 0;
    long long mtime_ns = 0;
    long long ctime_ns = 0;
    bool same_as(const HEARTBEAT_STAMP& o) const;
};

// The stamp of path, looked at without following a link in any component.
HEARTBEAT_STAMP heartbeat_stamp(const std::string& path);

// What the loop remembers of the heartbeat between two looks.
struct HEARTBEAT_WATCH {
    // The run resumed the guest from a checkpoint: it was beating then, so
    // the interval counts from the first look when its file is there.
    bool arm_at_start = false;
    bool started = false;     // the first look was made (its stamp is the base)
    bool armed = false;       // the interval counts
    bool beat_since_checkpoint = false;  // a heartbeat since the run began or the last snapshot
    HEARTBEAT_STAMP last;
    double last_look = 0;     // clock of the last look
    double quiet = 0;         // counted seconds since the last heartbeat
    bool told_irregular = false;
    bool told_late = false;
};

// One look at the heartbeat file at clock time now. Time since the last
// look counts only when `counting` (the VM runs: not paused, starting,
// saving, restoring nor suspended for the client) and only after the first
// heartbeat of this run (or from the first look, with arm_at_start and the
// file there); a stamp that differs from the last one is a heartbeat (the
// stamp of the first look is only the base: a file left by an earlier run
// is no heartbeat). True when the guest is hung: more than `interval`
// counted seconds without a heartbeat.
bool heartbeat_look(HEARTBEAT_WATCH& w, const HEARTBEAT_STAMP& stamp, double now, bool counting, double interval);

// Time until now does not count (a snapshot, a pause, a long command).
void heartbeat_hold(HEARTBEAT_WATCH& w, double now);

// The interval the job's watch uses (the default for 0).
double heartbeat_interval_of(const VBOX_VM& vm);

// How old the heartbeat file is, for the hang's log line ("was last
// written N seconds ago"); a file dated ahead of now (a clock that went
// back, a file dated ahead) is said to be so, never given a negative age.
std::string heartbeat_age_text(double now, long long mtime_ns);

// A snapshot is taken only right after a heartbeat: within a hundredth of
// the interval, and at least the loop's two seconds, of running time after
// it, so that it seldom keeps a guest that has just hung.
#define HEARTBEAT_FRESH_PARTS 100
#define HEARTBEAT_FRESH_MIN 2.0
// A snapshot now could keep a hung guest, and waits: no heartbeat came
// since the run began or the last snapshot, or the last one is older than
// that.
bool heartbeat_holds_checkpoint(const HEARTBEAT_WATCH& w, double interval);

// "vbox_hangs.txt": the checkpoint ("ELAPSED CPU" as the checkpoint file
// has them) and the number of hangs that followed a restart from it.
struct HANG_RECORD {
    std::string checkpoint;
    int count = 0;
};
// False when there is none; a record that is not valid is logged and
// counts as none (read_slot_record).
bool read_hang_record(HANG_RECORD& r);
bool write_hang_record(const HANG_RECORD& r);
// The checkpoint text of these clocks.
std::string hang_checkpoint_text(double elapsed, double cpu);
// One more hang from checkpoint: the count (1 when the record was of
// another checkpoint), recorded. 0 when it could not be recorded (the
// record's name taken by a directory, a full disk): the count is lost, and
// restarting could repeat the hang without end.
int count_hang(const std::string& checkpoint);

#endif
