// The platform layer's files for the job driver and the VM controller on
// POSIX: opens that never follow a planted link, the file's identity, the
// held walk into a directory the guest writes into, and the exclusive
// creation in it (their Windows side: tests/windows/test_win_wrapper_platform.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform.h"

namespace {

// Three bytes read where the descriptor stands: a read at an offset does
// not move it.
std::string read_at_start(int fd) {
    char buf[3];
    return ::read(fd, buf, 3) == 3 ? std::string(buf, 3) : "";
}

class PlatformFiles : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/larkspindle_platform_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream out(dir + "/" + name, std::ios::binary);
        out << text;
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(PlatformFiles, OpensWithoutFollowingALinkAndTellsWhatStandsThere) {
    write("secret", "host file");
    write("VBox.log", "0123456789");
    ASSERT_EQ(symlink((dir + "/secret").c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);

    errno = 0;
    EXPECT_EQ(platform_open_nofollow((dir + "/link").c_str(), PLATFORM_OPEN_READ), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(platform_open_nofollow((dir + "/link").c_str(), PLATFORM_OPEN_APPEND), -1);
    // A FIFO opens without waiting for a writer, and is no file.
    int fd = platform_open_nofollow((dir + "/fifo").c_str(), PLATFORM_OPEN_READ);
    ASSERT_GE(fd, 0);
    PLATFORM_FILE_INFO info;
    ASSERT_TRUE(platform_fd_info(fd, info));
    EXPECT_FALSE(info.regular);
    close(fd);

    fd = platform_open_nofollow((dir + "/VBox.log").c_str(), PLATFORM_OPEN_READ);
    ASSERT_GE(fd, 0);
    char buf[8];
    EXPECT_EQ(platform_pread(fd, buf, 4, 6), 4);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(read_at_start(fd), "012");
    PLATFORM_FILE_INFO by_fd, by_path, through_link, link_itself;
    ASSERT_TRUE(platform_fd_info(fd, by_fd));
    close(fd);
    ASSERT_TRUE(platform_path_info((dir + "/VBox.log").c_str(), by_path));
    EXPECT_TRUE(by_fd.regular);
    EXPECT_EQ(by_fd.size, 10);
    EXPECT_EQ(by_fd.ino, by_path.ino);
    EXPECT_EQ(by_fd.dev, by_path.dev);

    // The link itself, or what it names.
    ASSERT_TRUE(platform_path_info((dir + "/link").c_str(), link_itself));
    EXPECT_FALSE(link_itself.regular);
    ASSERT_TRUE(platform_file_info((dir + "/link").c_str(), through_link));
    EXPECT_TRUE(through_link.regular);
    EXPECT_EQ(through_link.size, 9);
    ASSERT_TRUE(platform_file_info(dir.c_str(), through_link));
    EXPECT_TRUE(through_link.directory);

    // A copy created anew never goes through a planted link.
    errno = 0;
    EXPECT_EQ(platform_open_nofollow((dir + "/link").c_str(), PLATFORM_OPEN_CREATE_NEW), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read("secret"), "host file");
}

TEST_F(PlatformFiles, HeldWalkRefusesLinksOnTheWayAndCreatesExclusively) {
    ASSERT_EQ(mkdir((dir + "/shared").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/elsewhere").c_str(), 0755), 0);
    write("secret", "host file");
    // The guest's links: a directory on the way, a name to be created.
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/shared/sub").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/secret").c_str(), (dir + "/shared/input.txt").c_str()), 0);

    std::string last;
    PLATFORM_HELD_DIR through_link;
    EXPECT_FALSE(through_link.open_parent(dir + "/shared/sub/x", last));

    PLATFORM_HELD_DIR held;
    ASSERT_TRUE(held.open_parent(dir + "/shared/input.txt", last));
    EXPECT_EQ(last, "input.txt");
    errno = 0;
    EXPECT_EQ(platform_create_at(held.fd(), last.c_str(), 0644), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(held.open_entry(last), -1);  // the link is not followed either
    PLATFORM_FILE_INFO info;
    ASSERT_TRUE(held.entry_info(last, info));
    EXPECT_FALSE(info.regular);
    EXPECT_EQ(held.remove_entry(last), 0);  // the link goes, its target stays
    EXPECT_EQ(read("secret"), "host file");

    int fd = platform_create_at(held.fd(), last.c_str(), 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "job input", 9), 9);
    close(fd);
    EXPECT_EQ(read("shared/input.txt"), "job input");
    ASSERT_TRUE(held.entry_info(last, info));
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(info.size, 9);
}

}  // namespace
