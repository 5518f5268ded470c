// Files the wrapper reads as input, replaced by what no job ships: the job
// description as a link to /dev/zero, as a FIFO, or millions of elements
// long; the VM's log as a link to /dev/zero, a FIFO, or growing without
// end. Each read is bounded, none blocks, and the run (or --check) ends
// promptly with a line that names the file. Run against the real wrapper.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

#include "../e2e/e2e_job.h"

using ::testing::HasSubstr;

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

// Caps the address space of the processes started while it lives (outside
// the sanitizers, which reserve far more), so that a reader that fills
// memory fails in the test instead of on the machine.
class ScopedAddressCap {
public:
    ScopedAddressCap() {
#ifndef UNDER_ASAN
        getrlimit(RLIMIT_AS, &saved_);
        struct rlimit cap = {rlim_t(3) << 30, saved_.rlim_max};
        setrlimit(RLIMIT_AS, &cap);
#endif
    }
    ~ScopedAddressCap() {
#ifndef UNDER_ASAN
        setrlimit(RLIMIT_AS, &saved_);
#endif
    }

private:
    [[maybe_unused]] struct rlimit saved_ = {};  // unused under the sanitizers
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class JobFileAttack : public e2e::JobTest {
protected:
    std::string out;

    // `larkspindle --check` in the slot: its exit status (-1 when it had
    // to be killed at the limit) and its output in `out`.
    int check(double limit = 20) {
        std::vector<std::string> argv = {"/usr/bin/env", "-C", slot, std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle",
                                         "--check"};
        ScopedAddressCap cap;
        int st = e2e::run_process(argv, env(), &out, limit);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    void run_capped(double limit = 40) {
        ScopedAddressCap cap;
        run_job({}, {}, 30, limit);
    }
};

TEST_F(JobFileAttack, LinkToDevZeroIsRefusedAtOnce) {
    ASSERT_EQ(symlink("/dev/zero", (slot + "/vbox_job.xml").c_str()), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(check(), 1) << out;
    EXPECT_LT(seconds_since(t0), 10);
    EXPECT_THAT(out, HasSubstr("error: can't read the job file vbox_job.xml: not a regular file\n"));

    guest("sleep 100\n");
    run_capped();
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), std::to_string((-108) & 0xff)) << d;  // ERR_FOPEN
    EXPECT_THAT(stderr_txt(), HasSubstr(" can't read job file vbox_job.xml: not a regular file\n")) << d;
}

TEST_F(JobFileAttack, FifoBlocksNeitherTheCheckNorTheRun) {
    ASSERT_EQ(mkfifo((slot + "/vbox_job.xml").c_str(), 0600), 0);
    EXPECT_EQ(check(), 1) << out;
    EXPECT_THAT(out, HasSubstr("error: can't read the job file vbox_job.xml: not a regular file\n"));

    guest("sleep 100\n");
    run_capped(30);
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), std::to_string((-108) & 0xff)) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" can't read job file vbox_job.xml: not a regular file\n")) << d;
}

TEST_F(JobFileAttack, MillionsOfElementsAreRefusedByTheLimit) {
    std::string body = "<vbox_job>\n<memory_size_mb>256</memory_size_mb>\n";
    body.reserve(2000000 * 36);
    for (int i = 0; i < 2000000; i++) body += "<copy_to_shared>in</copy_to_shared>\n";
    body += "</vbox_job>\n";
    e2e::write_file(slot + "/vbox_job.xml", body);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(check(), 1) << out.substr(0, 4096);
    EXPECT_LT(seconds_since(t0), 10);
    EXPECT_THAT(out, HasSubstr("error: can't read the job file vbox_job.xml: larger than 1048576 bytes, more "
                               "than any job file holds\n"));
}

TEST_F(JobFileAttack, SoftLinkFilesStillNameTheJob) {
    // The client's link file names the real description elsewhere.
    e2e::write_file(root + "/real_job.xml", "<vbox_job>\n<memory_size_mb>256</memory_size_mb>\n"
                                            "<job_duration>3</job_duration>\n</vbox_job>\n");
    e2e::write_file(slot + "/vbox_job.xml", "<soft_link>" + root + "/real_job.xml</soft_link>\n");
    guest("sleep 100\n");
    EXPECT_EQ(check(), 0) << out;
    // The guest would run for 100 s: only the linked job's duration ends it.
    run_job({});
    EXPECT_EQ(report.get("exit_status"), "0") << diagnostics();
    EXPECT_EQ(report.get("finish_called"), "1") << diagnostics();

    // A link file naming a FIFO: refused, naming the file it names.
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
    e2e::write_file(slot + "/vbox_job.xml", "<soft_link>" + root + "/fifo</soft_link>\n");
    EXPECT_EQ(check(), 1) << out;
    EXPECT_THAT(out, HasSubstr("error: can't read the job file " + root + "/fifo: not a regular file\n"));
}

}  // namespace

namespace {

// Caps the size of any file the processes started while it lives write
// (a copy without end then kills its writer instead of filling the disk).
class ScopedFileSizeCap {
public:
    explicit ScopedFileSizeCap(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        struct rlimit cap = {bytes, saved_.rlim_max};
        setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~ScopedFileSizeCap() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    struct rlimit saved_ = {};
};

off_t size_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

enum LOG_SWAP { NO_SWAP, LINK_TO_DEV_ZERO, FIFO };

struct VmLogCase {
    const char* name;
    LOG_SWAP swap;
    bool state_watch;
    friend void PrintTo(const VmLogCase& c, std::ostream* os) { *os << c.name; }
};

class VmLogAttack : public e2e::JobTest, public ::testing::WithParamInterface<VmLogCase> {
protected:
    std::string vm_log_path() {
        std::string name = vm_name();
        return name.empty() ? "" : slot + "/" + name + "/Logs/VBox.log";
    }
    int vm_pid_from_log() {
        std::string path = vm_log_path();
        if (path.empty()) return 0;
        std::string log = e2e::read_file(path);
        size_t p = log.find("Process ID: ");
        return p == std::string::npos ? 0 : atoi(log.c_str() + p + 12);
    }
};

// The running VM's log is swapped for a link to /dev/zero or a FIFO, then
// the VM is killed: the wrapper neither copies without end nor blocks, and
// notices the VM's end as it would otherwise.
TEST_P(VmLogAttack, SwappedLogNeitherFloodsNorBlocksAndTheKillIsNoticed) {
    const VmLogCase& c = GetParam();
    job_file(std::string("<job_duration>100000</job_duration>\n") + (c.state_watch ? "" : "<state_poll/>\n"));
    guest("sleep 1000\n");
    double killed = -1, noticed = -1;
    auto t0 = std::chrono::steady_clock::now();
    auto tick = [&] {
        if (killed < 0) {
            // The supervision has begun: the slot holds its copy of the log.
            int pid = vm_pid_from_log();
            if (!pid || !e2e::exists(slot + "/VBox.log")) return;
            std::string log = vm_log_path();
            if (c.swap != NO_SWAP && rename(log.c_str(), (log + ".moved").c_str()) != 0) return;
            if (c.swap == NO_SWAP) {
                // The same kill with the log in place: the time to compare with.
            } else if (c.swap == LINK_TO_DEV_ZERO) {
                if (symlink("/dev/zero", log.c_str()) != 0) return;
            } else if (mkfifo(log.c_str(), 0600) != 0) {
                return;
            }
            usleep(300000);  // a few of the wrapper's seconds with the swapped log
            kill(pid, SIGKILL);
            killed = seconds_since(t0);
        } else if (noticed < 0 && stderr_txt().find("VM Premature Shutdown Detected.") != std::string::npos) {
            noticed = seconds_since(t0);
        }
    };
    {
        ScopedFileSizeCap cap(512 << 20);
        run_job({}, {}, 30, 60, tick);
    }
    std::string d = diagnostics();
    ASSERT_GE(killed, 0) << d;
    EXPECT_EQ(report.get("exit_status"), "194") << d;
    ASSERT_GE(noticed, 0) << d;
    EXPECT_LT(noticed - killed, 5.0) << d;
    RecordProperty("seconds_to_notice", std::to_string(noticed - killed));
    EXPECT_LT(size_of(slot + "/VBox.log"), 1 << 20) << d;
    RecordProperty("copy_bytes", std::to_string(size_of(slot + "/VBox.log")));
    if (c.swap != NO_SWAP) {
        EXPECT_THAT(stderr_txt(), HasSubstr("/Logs/VBox.log is not a regular file; it is neither read nor copied.\n"))
            << d;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VmLogAttack,
                         ::testing::Values(VmLogCase{"log_in_place_poll", NO_SWAP, false},
                                           VmLogCase{"log_in_place_watch", NO_SWAP, true},
                                           VmLogCase{"dev_zero_poll", LINK_TO_DEV_ZERO, false},
                                           VmLogCase{"dev_zero_watch", LINK_TO_DEV_ZERO, true},
                                           VmLogCase{"fifo_poll", FIFO, false}, VmLogCase{"fifo_watch", FIFO, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The VM's log grows to a gigabyte (a sparse stretch, as cheap for the
// test as a flood from the guest is not): the slot's copy keeps its head
// and tail, a few MiB, and what the VM logs after it is still seen.
TEST_F(VmLogAttack, GigabyteLogIsCopiedAsItsHeadAndTail) {
    job_file("<job_duration>100000</job_duration>\n");
    guest("sleep 1000\n");
    bool grown = false, killed = false;
    auto t0 = std::chrono::steady_clock::now();
    double grown_at = -1;
    std::string head;
    auto tick = [&] {
        int pid = vm_pid_from_log();
        if (!pid || !e2e::exists(slot + "/VBox.log")) return;
        if (!grown) {
            head = e2e::read_file(vm_log_path()).substr(0, 64);
            grown = truncate(vm_log_path().c_str(), off_t(1) << 30) == 0;
            grown_at = seconds_since(t0);
        } else if (!killed && seconds_since(t0) > grown_at + 1) {
            kill(pid, SIGKILL);
            killed = true;
        }
    };
    {
        ScopedFileSizeCap cap(off_t(3) << 29);  // 1.5 GiB: a full copy still fits, and fails the size check
        run_job({}, {}, 30, 60, tick);
    }
    std::string d = diagnostics();
    ASSERT_TRUE(killed) << d;
    EXPECT_EQ(report.get("exit_status"), "194") << d;
    off_t copy = size_of(slot + "/VBox.log");
    EXPECT_GT(copy, 4 << 20) << d;
    EXPECT_LE(copy, (12 << 20) + 4096) << d;
    RecordProperty("copy_bytes", std::to_string(copy));
    std::string text = e2e::read_file(slot + "/VBox.log");
    // The copy begins as the VM's log began (its first line, whatever its stamp).
    ASSERT_FALSE(head.empty()) << d;
    EXPECT_EQ(text.compare(0, head.size(), head), 0) << text.substr(0, 200);
    EXPECT_THAT(text, HasSubstr(" bytes of the log cut ...]\n"));
}

}  // namespace
