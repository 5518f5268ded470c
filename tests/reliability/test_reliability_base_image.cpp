// The shared base image replaced under another task's differencing image by
// a file of the same size whose modification time was put back (as
// `touch -r` does): the stamp still tells them apart, and the new file is
// not attached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "status_text.h"
#include "util.h"
#include "vm/outputs.h"
#include "vbox_test_env.h"

using ::testing::HasSubstr;

namespace {

class BaseImageSwap : public VboxBaseImageTest {
protected:
    struct stat original = {};

    void SetUp() override {
        VboxBaseImageTest::SetUp();
        ASSERT_EQ(stat(base.c_str(), &original), 0);
        // Another task made the base multi-attach with the stamp of its
        // file, and its VM holds a differencing image of it.
        std::string stamp;
        ASSERT_TRUE(vbox_base_image_stamp(base, stamp));
        sim("createvm --name other --basefolder '" + root + "' --register");
        sim("storagectl other --name 'Hard Disk Controller' --add ide");
        std::string port0 = "storageattach other --storagectl 'Hard Disk Controller' --port 0 --device 0 ";
        sim(port0 + "--type hdd --medium '" + base + "'");
        sim(port0 + "--medium none");
        sim("modifymedium disk '" + base + "' --type multiattach --description '" + stamp + "'");
        sim(port0 + "--type hdd --mtype multiattach --medium '" + base + "'");
        // Until the file is swapped, the next task uses it.
        std::string log;
        ASSERT_EQ(prepare(log), 0) << log;
        ASSERT_TRUE(vm.base_image_multiattach);
    }
    // The original's modification time put back on the file (to the
    // second, as the stamp counts it).
    void keep_old_time(const std::string& path) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {original.st_mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    int prepare(std::string& log) {
        testing::internal::CaptureStderr();
        int rc = vm.prepare_base_image();
        log = testing::internal::GetCapturedStderr();
        return rc;
    }
};

TEST_F(BaseImageSwap, ReplacementRenamedInIsRefused) {
    std::string swap = root + "/project/base.vdi.swap";
    write_file(swap, "log from the swap\nsleep 600\n");  // the same size
    keep_old_time(swap);
    ASSERT_EQ(rename(swap.c_str(), base.c_str()), 0);
    std::string log;
    EXPECT_EQ(prepare(log), ERR_BASE_IMAGE_UNUSABLE) << log;
    EXPECT_THAT(log, HasSubstr("changed since it was registered"));
    EXPECT_THAT(log, HasSubstr("it is not attached"));
}

TEST_F(BaseImageSwap, ReplacementWrittenInPlaceIsRefused) {
    // The change time counts in seconds: the rewrite comes in a later one.
    sleep(1);
    usleep(100000);
    write_file(base, "log from the swap\nsleep 600\n");
    keep_old_time(base);
    struct stat now;
    ASSERT_EQ(stat(base.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, original.st_ino);
    ASSERT_EQ(now.st_size, original.st_size);
    ASSERT_EQ(now.st_mtime, original.st_mtime);
    std::string log;
    EXPECT_EQ(prepare(log), ERR_BASE_IMAGE_UNUSABLE) << log;
    EXPECT_THAT(log, HasSubstr("changed since it was registered"));
}

}  // namespace
