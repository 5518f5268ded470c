// The guest's heartbeat: what counts as a heartbeat (a file rewritten,
// replaced or truncated; not a link, not another kind of file), how the
// interval counts, when a snapshot waits, and the hang record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "jobdriver_slot.h"
#include "job/heartbeat.h"
#include "vm/vm.h"

namespace {

// Sets the file's modification time to a fixed second, so that a rewrite
// of the same size differs only there (or not at all).
void set_mtime(const std::string& path, time_t sec) {
    struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

class HeartbeatStampTest : public SlotDirTest {};

struct ChangeCase {
    const char* name;
    std::function<void()> change;
    bool is_heartbeat;  // the stamp afterwards differs and is of a regular file
};

TEST_F(HeartbeatStampTest, WhatChangesAreHeartbeats) {
    const std::string hb = "shared/hb";
    const ChangeCase cases[] = {
        {"nothing", [] {}, false},
        {"same size, new time", [&] { write_file(hb, "2\n"); set_mtime(hb, 2000000); }, true},
        {"truncated, same time", [&] { ASSERT_EQ(truncate(hb.c_str(), 0), 0); set_mtime(hb, 1000000); }, true},
        {"replaced (new inode), same size and time",
         [&] {
             write_file("shared/new", "1\n");
             set_mtime("shared/new", 1000000);
             ASSERT_EQ(rename("shared/new", hb.c_str()), 0);
         },
         true},
        {"made a link", [&] { unlink(hb.c_str()); ASSERT_EQ(symlink("../target", hb.c_str()), 0); }, false},
        {"made a FIFO", [&] { unlink(hb.c_str()); ASSERT_EQ(mkfifo(hb.c_str(), 0600), 0); }, false},
        {"removed", [&] { unlink(hb.c_str()); }, false},
    };
    for (const ChangeCase& c : cases) {
        (void)!system("rm -rf shared target && mkdir shared");
        write_file("target", "x\n");
        write_file(hb, "1\n");
        set_mtime(hb, 1000000);
        HEARTBEAT_STAMP before = heartbeat_stamp(hb);
        ASSERT_TRUE(before.regular) << c.name;
        c.change();
        HEARTBEAT_STAMP after = heartbeat_stamp(hb);
        EXPECT_EQ(!after.same_as(before) && after.regular, c.is_heartbeat) << c.name;
    }
    // A link on the way to the file is not followed either.
    (void)!system("rm -rf shared real && mkdir real && ln -s real shared");
    write_file("real/hb", "1\n");
    EXPECT_FALSE(heartbeat_stamp(hb).regular);
    EXPECT_FALSE(heartbeat_stamp(hb).present);
}

// Looks with a file whose stamp the test sets by hand.
struct Watch {
    HEARTBEAT_WATCH w;
    HEARTBEAT_STAMP file;
    double now = 1000;
    explicit Watch(bool with_file = true) {
        file.regular = file.present = with_file;
        file.ino = 1;
    }
    void beat() {
        file.regular = file.present = true;
        file.mtime_ns += 1;
    }
    bool look(double after, bool counting = true, double interval = 10) {
        now += after;
        return heartbeat_look(w, file, now, counting, interval);
    }
};

TEST(HeartbeatWatch, TheIntervalCountsRunningTimeAfterTheFirstHeartbeat) {
    Watch a;  // a file left by an earlier run: the first look is only the base
    EXPECT_FALSE(a.look(0));
    EXPECT_FALSE(a.look(100));
    EXPECT_FALSE(a.w.armed);
    a.beat();
    EXPECT_FALSE(a.look(1));
    EXPECT_TRUE(a.w.armed);
    EXPECT_FALSE(a.look(6));
    EXPECT_FALSE(a.look(30, false));  // paused, starting, saving: no count
    EXPECT_FALSE(a.look(4));          // exactly the interval: not yet
    EXPECT_TRUE(a.look(1));
    a.beat();
    EXPECT_FALSE(a.look(1));  // a heartbeat starts it afresh
    EXPECT_DOUBLE_EQ(a.w.quiet, 0);

    Watch b;
    b.look(0);
    b.beat();
    b.look(1);
    EXPECT_FALSE(b.look(61));  // a gap longer than a look can take: the host slept
    EXPECT_FALSE(b.look(-500));  // the clock went back
    EXPECT_DOUBLE_EQ(b.w.quiet, 0);
    heartbeat_hold(b.w, b.now + 40);  // a snapshot took 40 s
    b.now += 40;
    EXPECT_FALSE(b.look(9));
    EXPECT_TRUE(b.look(2));

    Watch gone;
    gone.look(0);
    gone.beat();
    gone.look(1);
    gone.file.regular = gone.file.present = false;  // removed by the guest: no heartbeat
    EXPECT_FALSE(gone.look(5));
    EXPECT_TRUE(gone.look(6));
}

TEST(HeartbeatWatch, AResumedGuestCountsFromTheFirstLook) {
    Watch resumed;
    resumed.w.arm_at_start = true;
    EXPECT_FALSE(resumed.look(0));
    EXPECT_TRUE(resumed.look(11));
    // Without its file there is nothing to count from.
    Watch none(false);
    none.w.arm_at_start = true;
    none.look(0);
    EXPECT_FALSE(none.look(100));
}

TEST(HeartbeatWatch, ASnapshotWaitsForAHeartbeatThatIsNotLate) {
    Watch a;
    a.look(0);
    EXPECT_TRUE(heartbeat_holds_checkpoint(a.w, 10));  // none in this run yet
    a.beat();
    a.look(1);
    EXPECT_FALSE(heartbeat_holds_checkpoint(a.w, 10));
    a.look(1);
    EXPECT_FALSE(heartbeat_holds_checkpoint(a.w, 10));
    a.look(1.5);
    EXPECT_TRUE(heartbeat_holds_checkpoint(a.w, 10));  // older than the loop's 2 s
    EXPECT_FALSE(heartbeat_holds_checkpoint(a.w, 600));  // a hundredth of 600 s is 6 s
    a.look(4);
    EXPECT_TRUE(heartbeat_holds_checkpoint(a.w, 600));
    a.beat();
    a.look(1);
    a.w.beat_since_checkpoint = false;  // a snapshot was taken
    EXPECT_TRUE(heartbeat_holds_checkpoint(a.w, 10));
    VBOX_VM vm;
    vm.heartbeat_interval = 0;
    EXPECT_DOUBLE_EQ(heartbeat_interval_of(vm), HEARTBEAT_INTERVAL_DEFAULT);
    vm.heartbeat_interval = 45;
    EXPECT_DOUBLE_EQ(heartbeat_interval_of(vm), 45);
}

// What the hang's log line says of the heartbeat file's age: never a
// negative age, also for a file dated ahead of the clock (or a clock that
// went back since it was written).
TEST(HeartbeatAge, IsNeverNegative) {
    struct {
        double now;
        long long mtime_ns;
        const char* text;
    } cases[] = {
        {1000.0, 400LL * 1000000000, "was last written 600 seconds ago"},
        {1000.0, 1000LL * 1000000000, "was last written 0 seconds ago"},
        {1000.0, 999600000000LL, "was last written 0 seconds ago"},   // 0.4 s ago
        {1000.0, 1000400000000LL, "was last written 0 seconds ago"},  // 0.4 s ahead: within a second
        {1000.0, 3304464986LL * 1000000000,
         "is dated 3304463986 seconds in the future (the clock went back, or the file was dated ahead)"},
        {1700000000.0, 1700000002LL * 1000000000,
         "is dated 2 seconds in the future (the clock went back, or the file was dated ahead)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(heartbeat_age_text(c.now, c.mtime_ns), c.text) << c.now << " " << c.mtime_ns;
    }
}

class HangRecordTest : public SlotDirTest {};

TEST_F(HangRecordTest, CountsPerCheckpointAndIgnoresWhatIsNoRecord) {
    std::string a = hang_checkpoint_text(1200, 980.25), b = hang_checkpoint_text(1800, 1500);
    EXPECT_EQ(count_hang(a), 1);
    EXPECT_EQ(read_file("vbox_hangs.txt"), "1200.000000 980.250000 1\n");
    EXPECT_EQ(count_hang(a), 2);
    EXPECT_EQ(count_hang(a), 3);
    EXPECT_EQ(count_hang(a), 3);  // it stays at the limit
    EXPECT_EQ(count_hang(b), 1);  // a new checkpoint starts afresh
    EXPECT_FALSE(exists("vbox_hangs.txt.new"));

    const char* invalid[] = {"", "1200 980.25\n", "nan 980.25 1\n", "1200 -5 1\n", "1200 980.25 0\n",
                             "1200 980.25 4\n", "1e10 980.25 1\n", "1200 980.25 1 more\n", "1200 980.25 x\n"};
    for (const char* text : invalid) {
        write_file("vbox_hangs.txt", text);
        HANG_RECORD r;
        EXPECT_FALSE(read_hang_record(r)) << text;
        write_file("vbox_hangs.txt", text);
        EXPECT_EQ(count_hang(hang_checkpoint_text(1200, 980.25)), 1) << text;
    }
    // A link in its place is no record (and is replaced, not written through).
    write_file("elsewhere", "1200.000000 980.250000 2\n");
    unlink("vbox_hangs.txt");
    ASSERT_EQ(symlink("elsewhere", "vbox_hangs.txt"), 0);
    HANG_RECORD r;
    EXPECT_FALSE(read_hang_record(r));
    EXPECT_EQ(count_hang(a), 1);
    EXPECT_EQ(read_file("elsewhere"), "1200.000000 980.250000 2\n");

    // A directory in its place: the hang cannot be counted, and says so.
    unlink("vbox_hangs.txt");
    ASSERT_EQ(mkdir("vbox_hangs.txt", 0755), 0);
    EXPECT_EQ(count_hang(a), 0);
    EXPECT_EQ(count_hang(a), 0);
}

}  // namespace
