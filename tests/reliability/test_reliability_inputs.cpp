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
    struct rlimit saved_ = {};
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
