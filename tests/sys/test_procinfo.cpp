/*
 * Checks process tables from three sources: ps-style text, a made-up /proc directory, and the live
 * system. Further tests run the table arithmetic on a small hand-made table whose figures can be
 * added up by hand, then signal and measure real processes. Those processes come from a helper
 * that forks small trees, learns their pids through a shared pipe, and kills every tree's process
 * group when the test ends. In the arithmetic tests the order matters: child links are built
 * first, then the job is totalled and marked, and only then is the load outside the job computed.
 */
#include "procinfo.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "status_text.h"
#include "sys_support.h"
#include "util.h"

using sys_test::ScopedTimeScale;
using sys_test::TempDir;
using sys_test::write_file;

// ---- parsing the process-status tool's output ---------------------------------

static int parse_text(const std::string& text, std::vector<PLATFORM_PROCESS>& out) {
    // The parser reads from a FILE*, so the text goes through an unnamed temporary file. The odd
    // return value makes the caller's comparison with 0 fail if no such file can be made.
    FILE* f = tmpfile();
    if (!f) return 12345;
    fwrite(text.data(), 1, text.size(), f);
    // After the write the position is at the end of the text. Without going back, the parser would
    // not even find the header line.
    rewind(f);
    int rc = parse_ps_process_list(f, out);
    fclose(f);
    return rc;
}

// The command is the rest of the line, so a name with a space, as in the second row, stays whole.
TEST(ParsePsProcessList, ColumnsAndTimes) {
    std::vector<PLATFORM_PROCESS> out;
    ASSERT_EQ(parse_text("  PID  PPID    RSS      VSZ PAGEIN PRI      TIME COMMAND\n"
                         "    1     0  12000  4000000    456  37  75:30.50 launchd\n"
                         "  501     1    300      900      0   4   0:00.01 VBox Headless\n"
                         "  777   501     10       20      3  31 123:01.00 korva_client\n",
                         out),
              0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].pid, 1);
    EXPECT_EQ(out[0].ppid, 0);
    EXPECT_EQ(out[0].rss_kib, 12000);
    EXPECT_EQ(out[0].vsz_kib, 4000000);
    EXPECT_EQ(out[0].pageins, 456ul);
    EXPECT_EQ(out[0].priority, 37);
    // TIME is minutes and seconds: 75:30.50 is 75 * 60 + 30.5 = 4530.5 seconds.
    EXPECT_DOUBLE_EQ(out[0].cpu_seconds, 4530.5);
    EXPECT_EQ(out[0].command, "launchd");
    EXPECT_EQ(out[1].command, "VBox Headless");
    EXPECT_NEAR(out[1].cpu_seconds, 0.01, 1e-12);
    // There is no hours column, so the minutes may run past two digits.
    EXPECT_DOUBLE_EQ(out[2].cpu_seconds, 123 * 60 + 1.0);
}

// A missing header, or one without a line end, is an error, while a header with no rows is a valid
// empty list.
TEST(ParsePsProcessList, EndsAtFirstBadLineAndNeedsHeader) {
    std::vector<PLATFORM_PROCESS> out;
    EXPECT_EQ(parse_text("", out), ERR_FGETS);
    EXPECT_EQ(parse_text("header without line end", out), ERR_FGETS);
    out.clear();
    EXPECT_EQ(parse_text("header\n", out), 0);
    EXPECT_TRUE(out.empty());
    // A line that does not parse ends the list without an error: 10 is kept, "xx" stops the
    // reading, and 12 is not reached although its line is good.
    ASSERT_EQ(parse_text("header\n"
                         " 10 1 1 1 0 31 0:01.00 good\n"
                         " xx 1 1 1 0 31 0:01.00 bad\n"
                         " 12 1 1 1 0 31 0:01.00 unreached\n",
                         out),
              0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].pid, 10);
}

TEST(ParsePsProcessList, OverlongNameDoesNotBecomeAProcess) {
    std::vector<PLATFORM_PROCESS> out;
    // The name is cut to 255 characters, and the 145 left over must be skipped up to the line end.
    // Read as a line of their own they would not parse, and the list would end before pid 11.
    std::string long_name(400, 'n');
    ASSERT_EQ(parse_text("header\n 10 1 1 1 0 31 0:01.00 " + long_name +
                             "\n 11 1 1 1 0 31 0:02.00 next\n",
                         out),
              0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].command, std::string(255, 'n'));
    EXPECT_EQ(out[1].pid, 11);
    EXPECT_EQ(out[1].command, "next");
}

// ---- reading /proc -------------------------------------------------------

TEST(ReadProcProcessList, FieldsFromStatFiles) {
    TempDir proc;
    // Tick rate and page size differ between systems, so the stat texts and the expected values
    // are both worked out from them.
    long ticks = sysconf(_SC_CLK_TCK);
    long page = sysconf(_SC_PAGESIZE);
    auto add = [&](const char* pid, const std::string& stat) {
        mkdir((proc / pid).c_str(), 0755);
        write_file(proc / pid + "/stat", stat);
    };
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice threads itreal start vsize rss
    add("42", "42 (VBoxHeadless) S 7 42 42 0 -1 4194560 1000 0 17 0 " + std::to_string(3 * ticks) +
                  " " + std::to_string(ticks / 2) + " 0 0 20 0 5 0 100 104857600 2560 18446744073709551615\n");
    // The name itself contains ") (", so it ends at the last closing parenthesis, not the first.
    // Stopping early would shift every field after it.
    add("43", "43 (a) (b c) R 42 1 1 0 -1 0 0 0 5 0 " + std::to_string(ticks) +
                  " 0 0 0 39 19 1 0 100 2048 1 0\n");
    add("44", "44 (bad");  // unreadable: skipped
    // Names that are not numbers, and a directory with no stat file, must be passed over without
    // failing the whole read.
    add("self", "not a pid");
    mkdir((proc / "sys").c_str(), 0755);
    std::vector<PLATFORM_PROCESS> out;
    ASSERT_EQ(read_proc_process_list(proc.path().c_str(), out), 0);
    // Directory entries come in no fixed order, so the rows are sorted before they are checked by
    // index.
    std::sort(out.begin(), out.end(),
              [](const PLATFORM_PROCESS& a, const PLATFORM_PROCESS& b) { return a.pid < b.pid; });
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].pid, 42);
    EXPECT_EQ(out[0].ppid, 7);
    EXPECT_EQ(out[0].command, "VBoxHeadless");
    // Page-ins are the major faults (17); the 1000 minor faults are left out.
    EXPECT_EQ(out[0].pageins, 17ul);
    // User and system ticks are added before dividing: (3 * ticks + ticks / 2) / ticks = 3.5.
    EXPECT_DOUBLE_EQ(out[0].cpu_seconds, 3.5);
    // The stat file gives the virtual size in bytes: 104857600 / 1024 = 102400 KiB.
    EXPECT_DOUBLE_EQ(out[0].vsz_kib, 102400);
    // Resident size is given in pages instead, so with 4096-byte pages 2560 of them make 10240
    // KiB.
    EXPECT_DOUBLE_EQ(out[0].rss_kib, 2560.0 * page / 1024);
    // The scale runs against the stat field, where a larger number means less urgent. Nice 0 gives
    // 31 and nice 19 gives 12, in both cases 31 minus the nice value.
    EXPECT_EQ(out[0].priority, 31);
    EXPECT_EQ(out[1].command, "a) (b c");
    EXPECT_EQ(out[1].ppid, 42);
    EXPECT_DOUBLE_EQ(out[1].cpu_seconds, 1.0);
    EXPECT_EQ(out[1].priority, 12);  // nice 19
    EXPECT_EQ(read_proc_process_list((proc / "missing").c_str(), out), ERR_FOPEN);
}

TEST(ReadProcProcessTree, FollowsEveryThreadsChildrenList) {
    // Each thread has its own children file. Process 42 has a second thread, 45, and child 43 is
    // listed only there, so reading the main thread's file alone would lose 43 and its child 46.
    TempDir proc;
    auto add = [&](int pid, int ppid, const std::vector<std::pair<int, std::string>>& tasks) {
        std::string dir = proc / std::to_string(pid);
        mkdir(dir.c_str(), 0755);
        write_file(dir + "/stat", std::to_string(pid) + " (p" + std::to_string(pid) + ") S " + std::to_string(ppid) +
                                      " 1 1 0 -1 0 0 0 0 0 100 0 0 0 20 0 1 0 100 2048 1 0\n");
        mkdir((dir + "/task").c_str(), 0755);
        for (const auto& t : tasks) {
            std::string td = dir + "/task/" + std::to_string(t.first);
            mkdir(td.c_str(), 0755);
            write_file(td + "/children", t.second);
        }
    };
    add(42, 1, {{42, "44 "}, {45, "43 "}});  // a child of each of two threads
    add(43, 42, {{43, "46 "}});
    add(44, 42, {{44, ""}});
    add(46, 43, {{46, "47 "}});  // 47 ended before it was read
    add(99, 1, {{99, ""}});      // outside the tree: never read
    std::vector<PLATFORM_PROCESS> out;
    ASSERT_EQ(read_proc_process_tree(proc.path().c_str(), 42, out), 0);
    std::vector<int> ids;
    for (const PLATFORM_PROCESS& p : out) ids.push_back(p.pid);
    // The order is depth first, siblings by ascending id: 44 is listed by the first thread yet
    // follows 43 and 46. Process 47 is listed but has no directory, so it is dropped without an
    // error.
    EXPECT_EQ(ids, std::vector<int>({42, 43, 46, 44}));
    EXPECT_EQ(out[2].ppid, 43);

    // A root that does not exist is a success with an empty list, and the four rows of the
    // previous call are gone.
    ASSERT_EQ(read_proc_process_tree(proc.path().c_str(), 1234, out), 0);
    EXPECT_TRUE(out.empty());

    // A system without the lists: only the whole table can tell.
    unlink((proc / "99/task/99/children").c_str());
    EXPECT_EQ(read_proc_process_tree(proc.path().c_str(), 99, out), ERR_NOT_FOUND);
}

// ---- tree arithmetic on a hand-made table ------------------------------------

namespace {

PROCINFO entry(int id, int parent, double cpu, double vm, double rss, const char* cmd,
               bool low = false) {
    PROCINFO p;
    p.id = id;
    p.parentid = parent;
    p.user_time = cpu;
    p.swap_size = vm;
    p.working_set_size = rss;
    p.is_low_priority = low;
    // Cuts the name to the size of the fixed array if need be and ends it with a zero byte.
    snprintf(p.command, sizeof(p.command), "%s", cmd);
    return p;
}

// Apart from init's 100, the CPU times are distinct powers of two, so a sum tells exactly which
// processes went into it. Process 5 hangs below 12 to show that a child may have a lower id than
// its parent.
PROC_MAP sample_table() {
    PROC_MAP t;
    for (const PROCINFO& p : {
             entry(1, 0, 100, 1000, 100, "init"),
             entry(10, 1, 1, 500, 50, "larkspindle"),
             entry(11, 10, 2, 800, 20, "VBoxHeadless"),
             entry(12, 11, 4, 300, 90, "helper"),
             entry(13, 10, 8, 100, 10, "graphics_app"),
             entry(20, 1, 16, 10, 1, "VBoxSVC"),
             entry(21, 1, 32, 10, 1, "nice_job", true),
             entry(22, 1, 64, 10, 1, "editor"),
             entry(5, 12, 128, 10, 1, "low_pid_grandchild"),
         }) {
        t[p.id] = p;
    }
    // Runs once all entries are in, because a process and its parent may be added in either order.
    find_children(t);
    return t;
}

}  // namespace

TEST(FindChildren, AscendingIds) {
    PROC_MAP t = sample_table();
    EXPECT_EQ(t[1].children, (std::vector<int>{10, 20, 21, 22}));
    EXPECT_EQ(t[10].children, (std::vector<int>{11, 13}));
    EXPECT_EQ(t[12].children, (std::vector<int>{5}));
    EXPECT_TRUE(t[13].children.empty());
}

// CPU time adds up over the tree of 10, which is 10, 11, 12, 13 and 5, to 143. The memory figures
// are the largest single value instead: 800 comes from process 11 and 90 from process 12.
TEST(ProcinfoApp, CpuBySumMemoryByMaximum) {
    PROC_MAP t = sample_table();
    PROCINFO total;
    total.id = 10;
    procinfo_app(total, nullptr, t, nullptr);
    EXPECT_DOUBLE_EQ(total.user_time, 1 + 2 + 4 + 8 + 128);
    EXPECT_DOUBLE_EQ(total.swap_size, 800);  // own 500, largest descendant 800
    EXPECT_DOUBLE_EQ(total.working_set_size, 90);
    // Totalling also marks the table: each process of the tree carries the flag afterwards, and
    // the others stay unmarked.
    for (int id : {10, 11, 12, 13, 5}) EXPECT_TRUE(t[id].is_client_process) << id;
    for (int id : {1, 20, 21, 22}) EXPECT_FALSE(t[id].is_client_process) << id;
}

TEST(ProcinfoApp, OtherIdsAndGraphicsName) {
    PROC_MAP t = sample_table();
    PROCINFO total;
    total.id = 11;
    std::vector<int> others = {22};
    procinfo_app(total, &others, t, "graphics_app");
    // The tree of 11 gives 2 + 4 + 128 and the extra id 22 gives 64, together 198. Process 13
    // matches the graphics name and is marked below, but its 8 seconds are not in the sum.
    EXPECT_DOUBLE_EQ(total.user_time, 2 + 4 + 128 + 64);
    EXPECT_TRUE(t[22].is_client_process);
    EXPECT_TRUE(t[13].is_client_process);  // by its name
    EXPECT_FALSE(t[10].is_client_process);
}

// Naming a process and its own ancestor must count each once and keep the
// ancestor's other children.
TEST(ProcinfoApp, NamedDescendantIsNotCountedTwice) {
    PROC_MAP t = sample_table();
    PROCINFO total;
    total.id = 10;
    std::vector<int> others = {5};  // a grandchild of 11, with a lower id
    procinfo_app(total, &others, t, nullptr);
    // Process 5 is reached from 10 and also named directly. Counting it twice would give 271
    // instead of 143.
    EXPECT_DOUBLE_EQ(total.user_time, 1 + 2 + 4 + 8 + 128);
}

TEST(ProcinfoNonKorva, OutsideLoad) {
    PROC_MAP t = sample_table();
    PROCINFO job;
    job.id = 10;
    // Marks the job's tree in the table, which keeps those processes out of the outside load
    // computed next.
    procinfo_app(job, nullptr, t, nullptr);
    PROCINFO other;
    // Leftover values in the result must be overwritten, not added to: the expected figures hold
    // no trace of the 999 or of the two children.
    other.user_time = 999;
    other.children = {1, 2};
    procinfo_non_korva(other, t);
    // init and editor only: not the job, not low priority, not VBoxSVC.
    EXPECT_DOUBLE_EQ(other.user_time, 100 + 64);
    // Memory is summed here, unlike in the job's own total, where the largest value counts.
    EXPECT_DOUBLE_EQ(other.swap_size, 1000 + 10);
    EXPECT_TRUE(other.children.empty());
}

// ---- real processes --------------------------------------------------------

namespace {

// Measures the CPU time of the thread, not time on the wall, so a busy machine makes this slower
// but not the amount burned smaller. The volatile variable keeps the compiler from dropping the
// loop. With 0 seconds one round still runs.
void burn_cpu(double seconds) {
    double t0 = 0, t = 0;
    korva_calling_thread_cpu_time(t0);
    volatile double x = 1;
    do {
        for (int i = 0; i < 100000; i++) x = x * 1.0000001 + 1e-9;
        korva_calling_thread_cpu_time(t);
    } while (t - t0 < seconds);
}

// Process trees started by one test. Each tree is a process group of its
// own, and every group is killed when the test ends, passed or failed, so
// that no process is left behind.
class ProcessTrees {
public:
    ProcessTrees() {
        // With both ends at -1 the spawning methods return -1 at once, and the destructor has
        // nothing to close.
        if (pipe(report_) != 0) report_[0] = report_[1] = -1;
    }
    ~ProcessTrees() {
        for (pid_t root : roots_) {
            // The negative pid reaches the whole group, including members that have since gone to
            // another parent. The second kill covers a root that is not leading a group. SIGKILL
            // also ends processes that a test left stopped.
            kill(-root, SIGKILL);
            kill(root, SIGKILL);
            waitpid(root, nullptr, 0);  // fails harmlessly if the test collected it
        }
        for (int fd : report_) {
            if (fd >= 0) close(fd);
        }
    }
    ProcessTrees(const ProcessTrees&) = delete;
    ProcessTrees& operator=(const ProcessTrees&) = delete;

    // Forks a child that forks `grandchildren` children of its own; each
    // process burns `burn` seconds of CPU, reports its pid, then waits to be
    // killed. Returns the child's pid once every process of the tree has
    // reported; `pids` holds them all, in the order they reported.
    pid_t spawn(int grandchildren, double burn, std::vector<int>& pids) {
        pids.clear();
        if (report_[1] < 0) return -1;
        pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            // Comes before the inner forks, so the grandchildren are born into the new group and
            // the kill at the end reaches them.
            setpgid(0, 0);
            for (int i = 0; i < grandchildren; i++) {
                // report_and_wait does not return, so neither a grandchild nor the child gets back
                // into this loop or into the test's code.
                if (fork() == 0) report_and_wait(burn);
            }
            report_and_wait(burn);
        }
        setpgid(pid, pid);  // also here, so that the kill above never misses
        roots_.push_back(pid);
        // The tree has one process more than it has grandchildren, and each sends one pid. The
        // writes are small enough for a pipe to keep each in one piece. On a short read the list
        // stays short, which callers notice by its size.
        for (int i = 0; i <= grandchildren; i++) {
            int member = 0;
            if (read(report_[0], &member, sizeof(member)) != sizeof(member)) break;
            pids.push_back(member);
        }
        return pid;
    }

    // A process that is not ours: its parent ends once it has started it, so
    // it goes to another parent (still in a tree killed at the end). It
    // runs at `niceness`, burns `burn` seconds of CPU and reports. Its pid,
    // or -1.
    int spawn_orphan(double burn, int niceness) {
        if (report_[1] < 0) return -1;
        pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            // The group is set before the second fork, so the orphan inherits it and can still be
            // killed through its dead parent's pid.
            setpgid(0, 0);
            if (fork() == 0) {
                // Raising the nice value needs no privilege, so this works for an ordinary user.
                if (niceness && nice(niceness) == -1) _exit(1);
                report_and_wait(burn);
            }
            _exit(0);
        }
        setpgid(pid, pid);
        roots_.push_back(pid);
        int member = -1;
        if (read(report_[0], &member, sizeof(member)) != sizeof(member)) return -1;
        waitpid(pid, nullptr, 0);  // its parent is gone: it has been handed on
        return member;
    }

private:
    // Reports after the burning, so a pid in the pipe means that its CPU time is already spent.
    // The loop is needed because pause returns after a handled signal.
    [[noreturn]] void report_and_wait(double burn) {
        burn_cpu(burn);
        int me = getpid();
        if (write(report_[1], &me, sizeof(me)) != sizeof(me)) _exit(1);
        for (;;) pause();
    }

    // Forked processes inherit the pipe, and all trees of a test share it. That works because each
    // spawn reads the reports of its own processes before the next one starts.
    int report_[2] = {-1, -1};
    // The leaders of the groups to kill, added right after each fork so that a later failure in
    // the test still cleans up.
    std::vector<pid_t> roots_;
};

// Returns the state letter, such as 'T' for stopped or 'Z' for zombie, or '?' if the process is
// gone.
char proc_state(int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return '?';
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    // Searches for the last parenthesis because the name may contain some. In "42 (sh) S 7" p[1]
    // is the blank and p[2] the letter. Testing p[1] first keeps the read within the text.
    return p && p[1] ? p[2] : '?';
}

}  // namespace

TEST(ProcinfoSetup, OwnProcessIsClientProcess) {
    PROC_MAP t;
    ASSERT_EQ(procinfo_setup(t), 0);
    auto self = t.find(getpid());
    ASSERT_NE(self, t.end());
    EXPECT_TRUE(self->second.is_client_process);
    EXPECT_EQ(self->second.parentid, getppid());
    EXPECT_GT(self->second.working_set_size, 0);
    EXPECT_GT(self->second.swap_size, 0);
    auto parent = t.find(getppid());
    // The parent may be absent from the table, for instance when it lives outside this process's
    // pid namespace, so its child list is checked only if it is there.
    if (parent != t.end()) {
        const std::vector<int>& c = parent->second.children;
        EXPECT_NE(std::find(c.begin(), c.end(), getpid()), c.end());
    }
}

// On the real table: a process outside the job counts with its CPU time, a
// niced one does not, and neither do this process and its own children.
TEST(ProcinfoNonKorva, RealProcessesInsideAndOutsideTheJob) {
    ProcessTrees trees;
    std::vector<int> own;
    // A direct child of the test, so it belongs to the job; the two orphans started next do not.
    trees.spawn(0, 0.3, own);
    ASSERT_EQ(own.size(), 1u);
    int outside = trees.spawn_orphan(0.3, 0);
    int niced = trees.spawn_orphan(0.3, 19);
    ASSERT_GT(outside, 0);
    ASSERT_GT(niced, 0);
    PROC_MAP table;
    ASSERT_EQ(procinfo_setup(table), 0);
    for (int pid : {own[0], outside, niced}) ASSERT_EQ(table.count(pid), 1u) << pid;
    // Confirms that the orphan really went to another parent, without which it would count as part
    // of the job.
    EXPECT_NE(table[outside].parentid, getpid());
    EXPECT_FALSE(table[outside].is_low_priority);
    EXPECT_TRUE(table[niced].is_low_priority);
    // Leaves a margin below the 0.3 seconds burned for clocks that count in coarse ticks.
    EXPECT_GE(table[outside].user_time, 0.25);

    PROCINFO job;
    job.id = getpid();
    // This process plays the job. It and its children are marked before the outside load is taken.
    procinfo_app(job, nullptr, table, nullptr);
    PROCINFO all;
    procinfo_non_korva(all, table);
    // What one process adds: the total less the total without it.
    auto share_of = [&](int pid) {
        // The load of the rest of the machine is unknown, so one process is measured by taking it
        // out. Both sums use the same snapshot, so other processes running on do not disturb the
        // difference.
        PROC_MAP without = table;
        without.erase(pid);
        PROCINFO rest;
        procinfo_non_korva(rest, without);
        return all.user_time - rest.user_time;
    };
    EXPECT_NEAR(share_of(outside), table[outside].user_time, 1e-6);
    EXPECT_EQ(share_of(niced), 0.0);
    EXPECT_EQ(share_of(own[0]), 0.0);
    EXPECT_EQ(share_of(getpid()), 0.0);
}

TEST(ProcessTreeCpuTime, ChildAndGrandchild) {
    ProcessTrees trees;
    std::vector<int> pids;
    pid_t child = trees.spawn(1, 1.0, pids);
    ASSERT_EQ(pids.size(), 2u);
    double t = process_tree_cpu_time(child);
    // Two processes burn one second each. Counting the child alone would give about 1, so the
    // lower bound proves that the grandchild is included.
    EXPECT_GT(t, 1.8);
    EXPECT_LT(t, 2.6);
}

TEST(PlatformProcessTree, SameTreeAsTheWholeTable) {
    ProcessTrees trees;
    std::vector<int> pids;
    pid_t child = trees.spawn(2, 0, pids);
    std::vector<PLATFORM_PROCESS> tree, all;
    ASSERT_EQ(platform_process_tree(child, tree), 0);
    ASSERT_EQ(platform_process_list(all), 0);
    std::vector<int> from_tree, from_all;
    for (const PLATFORM_PROCESS& p : tree) from_tree.push_back(p.pid);
    // The descendants by parent id in the whole table.
    from_all.push_back(child);
    // The list grows while it is walked, which adds the children of children in turn. An index is
    // used because push_back may invalidate iterators.
    for (size_t i = 0; i < from_all.size(); i++) {
        for (const PLATFORM_PROCESS& p : all) {
            if (p.ppid == from_all[i]) from_all.push_back(p.pid);
        }
    }
    for (int id : from_all) EXPECT_NE(std::find(from_tree.begin(), from_tree.end(), id), from_tree.end()) << id;
    EXPECT_GE(from_tree.size(), 3u);
}

// The pid is far above those Linux gives out, so it stands for a process that does not exist here
// and in later tests.
TEST(ProcessTreeCpuTime, UnknownPidIsZero) {
    EXPECT_EQ(process_tree_cpu_time(0x7ffffff0), 0.0);
}

TEST(GetDescendants, DepthFirstInIdOrder) {
    ProcessTrees trees;
    std::vector<int> r1, r2;
    pid_t c1 = trees.spawn(1, 0, r1);
    pid_t c2 = trees.spawn(1, 0, r2);
    ASSERT_EQ(r1.size(), 2u);
    ASSERT_EQ(r2.size(), 2u);
    // The two processes of a tree report in either order, so the grandchild is whichever pid is
    // not the child's.
    int g1 = r1[0] == c1 ? r1[1] : r1[0];
    int g2 = r2[0] == c2 ? r2[1] : r2[0];
    // Each child is followed by its own child before the next sibling. The starting process itself
    // is not in the list.
    std::vector<int> expected = c1 < c2 ? std::vector<int>{c1, g1, c2, g2}
                                        : std::vector<int>{c2, g2, c1, g1};
    std::vector<int> got;
    get_descendants(getpid(), got);
    EXPECT_EQ(got, expected);
    // An unknown pid must also empty the list that the previous call filled.
    get_descendants(0x7ffffff0, got);
    EXPECT_TRUE(got.empty());
}

TEST(SuspendOrResumeDescendants, StopsAndContinuesGrandchildren) {
    if (access("/proc/self/stat", R_OK) != 0) GTEST_SKIP() << "process states need /proc";
    ProcessTrees trees;
    std::vector<int> pids;
    pid_t child = trees.spawn(2, 0, pids);
    ASSERT_EQ(pids.size(), 3u);
    // Takes no pid: it acts on the descendants of the calling process, here the child and both
    // grandchildren. False stops them and true continues them.
    suspend_or_resume_descendants(false);
    for (int pid : pids) {
        char s = '?';
        // A stop signal takes effect some time after it is sent, so the state is polled, up to 100
        // times 10 ms.
        for (int i = 0; i < 100 && s != 'T'; i++) {
            s = proc_state(pid);
            if (s != 'T') korva_real_sleep(0.01);
        }
        EXPECT_EQ(s, 'T') << pid;
    }
    suspend_or_resume_descendants(true);
    for (int pid : pids) {
        char s = 'T';
        for (int i = 0; i < 100 && s == 'T'; i++) {
            s = proc_state(pid);
            if (s == 'T') korva_real_sleep(0.01);
        }
        EXPECT_NE(s, 'T') << pid;
    }
    EXPECT_EQ(suspend_or_resume_process(child, false), 0);
    int status = 0;
    // WUNTRACED makes waitpid return for a child that has stopped; without it the call would block
    // until the child ended.
    ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(suspend_or_resume_process(child, true), 0);
    EXPECT_NE(suspend_or_resume_process(0x7ffffff0, true), 0);
}

TEST(KillDescendants, AllAtOnce) {
    ProcessTrees trees;
    std::vector<int> pids;
    pid_t child = trees.spawn(1, 0, pids);
    ASSERT_EQ(pids.size(), 2u);
    // With 0 no child is singled out, and every descendant is sent SIGTERM.
    kill_descendants(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    // The grandchild is not this process's child and cannot be waited for, so its end is polled
    // for up to two seconds.
    int g = pids[0] == child ? pids[1] : pids[0];
    bool gone = false;
    for (int i = 0; i < 200 && !gone; i++) {
        // Reparented, it may linger as a zombie if nobody reaps it.
        gone = !process_exists(g) || proc_state(g) == 'Z';
        if (!gone) korva_real_sleep(0.01);
    }
    EXPECT_TRUE(gone);
}

TEST(KillDescendants, NamedChildFirstThenTheRest) {
    ProcessTrees trees;
    std::vector<int> first_pids, second_pids;
    pid_t first = trees.spawn(0, 0, first_pids);
    pid_t second = trees.spawn(0, 0, second_pids);
    ASSERT_EQ(first_pids.size(), 1u);
    ASSERT_EQ(second_pids.size(), 1u);
    ScopedTimeScale fast(10);  // the ten one-second checks take 1 s, time enough to die under load
    // The named child is ended and collected before the call goes on to the other descendants.
    kill_descendants(first);
    // The checks for survivors collect the first child already.
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), -1);
    EXPECT_FALSE(process_exists(first));
    int status = 0;
    // The second child was signalled but not collected, so its status is still there to read.
    ASSERT_EQ(waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(PlatformAdoptOrphans, OrphanedGrandchildComesBack) {
    pid_t child = fork();
    // Runs in a forked child so that the adoption setting does not stay with the test process.
    // Distinct exit codes tell the parent which step failed, and 77 means that the system has no
    // such feature.
    if (child == 0) {
        if (!platform_adopt_orphans()) _exit(77);
        int p[2];
        if (pipe(p) != 0) _exit(2);
        pid_t middle = fork();
        if (middle == 0) {
            pid_t grandchild = fork();
            if (grandchild == 0) {
                // Keeps the grandchild alive until its parent has ended, so that it really becomes
                // an orphan.
                korva_real_sleep(0.1);
                _exit(0);
            }
            int g = grandchild;
            if (write(p[1], &g, sizeof(g)) != sizeof(g)) _exit(1);
            _exit(0);  // orphans the grandchild
        }
        int g = 0;
        if (read(p[0], &g, sizeof(g)) != sizeof(g)) _exit(3);
        // Collects the middle process first. Otherwise the wait below could return it instead of
        // the orphan.
        waitpid(middle, nullptr, 0);
        // Without adoption the orphan would go elsewhere and this wait fail.
        pid_t got = wait(nullptr);
        _exit(got == g ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no orphan adoption on this system";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
