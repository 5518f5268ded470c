// Attacks by a hostile guest on what it can reach, "shared/": links swapped
// in while the wrapper copies the job's files there, a VM of an earlier run
// still writing there, a trigger entry that cannot be deleted. Run against
// the real wrapper and both simulators; the test plays the guest's side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../e2e/e2e_job.h"
#include "md5.h"

using ::testing::HasSubstr;

namespace {

class GuestAttack : public e2e::JobTest {
protected:
    std::string job_vm_name() const { return "korva_" + md5_string(std::string("sim_wu_0")).substr(0, 16); }

    // A fresh slot for the next start (the VM of the last one is gone).
    void reset_slot() {
        e2e::run_process({"/bin/rm", "-rf", slot}, {}, nullptr, 60);
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((slot + "/shared").c_str(), 0755), 0);
        e2e::write_file(slot + "/input.txt", "the job's input\n");
        ASSERT_EQ(chmod((slot + "/input.txt").c_str(), 0644), 0);
        job_file("<enable_shared_directory>1</enable_shared_directory>\n"
                 "<copy_to_shared>input.txt</copy_to_shared>\n");
        guest("sleep 0.5\nshutdown\n");
    }
};

TEST_F(GuestAttack, LinkSwapperRacingTheCopyChangesNoHostFile) {
    const int kDecoys = 40, kStarts = 8;
    std::string decoys = root + "/decoys";
    ASSERT_EQ(mkdir(decoys.c_str(), 0755), 0);
    auto decoy = [&](int i) { return decoys + "/decoy_" + std::to_string(i); };
    for (int i = 0; i < kDecoys; i++) {
        e2e::write_file(decoy(i), "decoy " + std::to_string(i) + "\n");
        ASSERT_EQ(chmod(decoy(i).c_str(), 0600), 0);
    }

    for (int start = 0; start < kStarts; start++) {
        reset_slot();
        // The guest: the copy's destination becomes a link to a host file
        // and goes again, as fast as it can, for the whole start.
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            std::string dest = slot + "/shared/input.txt";
            for (int i = 0; !stop; i = (i + 1) % kDecoys) {
                if (symlink(decoy(i).c_str(), dest.c_str()) == 0) unlink(dest.c_str());
            }
        });
        run_job({});
        stop = true;
        swapper.join();
        ASSERT_EQ(report.get("finish_called"), "1") << start << "\n" << diagnostics();
    }

    for (int i = 0; i < kDecoys; i++) {
        EXPECT_EQ(e2e::read_file(decoy(i)), "decoy " + std::to_string(i) + "\n") << decoy(i);
        struct stat st;
        ASSERT_EQ(stat(decoy(i).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << decoy(i);
    }
}

TEST_F(GuestAttack, VmLeftRunningIsPoweredOffBeforeTheCopy) {
    reset_slot();
    // The earlier run was killed; its VM (and guest) still runs. The job
    // goes on with that VM and ends at its duration.
    job_file("<enable_shared_directory>1</enable_shared_directory>\n"
             "<copy_to_shared>input.txt</copy_to_shared>\n<job_duration>20</job_duration>\n");
    // As a killed run leaves it: the VM runs on the slot's own image.
    guest("sleep 1000\n");
    faults("running_vm " + job_vm_name() + " " + slot + " " + slot + "/vm_image.vdi\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    std::string log = stderr_txt();
    size_t off = log.find(" Successfully powered off VM.\n");
    size_t copied = log.find(" successfully copied 'input.txt' to the shared directory.\n");
    ASSERT_NE(off, std::string::npos) << d;
    ASSERT_NE(copied, std::string::npos) << d;
    EXPECT_LT(off, copied) << d;
    EXPECT_EQ(e2e::read_file(slot + "/shared/input.txt"), "the job's input\n");
}

TEST_F(GuestAttack, UndeletableTriggerDoesNotBlockTheRealOne) {
    // The guest made a directory (with something in it) under a trigger's
    // name: it can be neither read nor deleted. The real result comes in
    // another trigger later.
    ASSERT_EQ(mkdir((slot + "/shared").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((slot + "/shared/stuck").c_str(), 0755), 0);
    e2e::write_file(slot + "/shared/stuck/inside", "x");
    job_file("<enable_shared_directory>1</enable_shared_directory>\n"
             "<trickle_trigger_file>stuck</trickle_trigger_file>\n"
             "<trickle_trigger_file>result</trickle_trigger_file>\n");
    guest("sleep 1\ntrickle result <r>the real result</r>\nsleep 2\nshutdown\n");
    run_job({});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    std::vector<std::string> trickles = report.all("trickle");
    int stuck = 0, real = 0;
    for (const std::string& t : trickles) {
        stuck += t.find("<variety>stuck</variety>") != std::string::npos;
        real += t == "<variety>result</variety>\n<r>the real result</r>";
    }
    EXPECT_EQ(stuck, 1) << d;
    EXPECT_EQ(real, 1) << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" can't delete trickle trigger file stuck; it is not sent again\n"));
}

}  // namespace
