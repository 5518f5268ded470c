// A temporary slot directory that a test works in (the driver works in its
// current directory, like the real program in its slot).
#ifndef LARKSPINDLE_TESTS_JOBDRIVER_SLOT_H
#define LARKSPINDLE_TESTS_JOBDRIVER_SLOT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

// Gives each test a new directory under /tmp as its current directory, then goes back and deletes
// it with its contents. The static helpers take relative paths, which therefore land in the slot.
// A derived fixture that overrides SetUp or TearDown has to call the one here as well, its own
// preparation coming after the base SetUp.
class SlotDirTest : public ::testing::Test {
protected:
    std::string slot;
    std::string old_cwd;

    void SetUp() override {
        char tmpl[] = "/tmp/jobdriver_slot_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        slot = tmpl;
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(slot.c_str()), 0);
    }
    void TearDown() override {
        // old_cwd is empty if SetUp stopped early.
        if (!old_cwd.empty()) (void)!chdir(old_cwd.c_str());
        std::string cmd = "rm -rf '" + slot + "'";
        (void)!system(cmd.c_str());
    }

    static void write_file(const std::string& path, const std::string& text) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    // A missing file also reads as an empty string; use exists() to tell them apart.
    static std::string read_file(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // access follows links, so a dangling link counts as missing.
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

#endif
