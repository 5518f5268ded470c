// End to end: what a project takes away. "cmake --install" into a fresh
// prefix and the CPack release archive hold the wrapper and its man page;
// the simulators come only as the optional component.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <sys/wait.h>

#include "e2e_job.h"
#include "sys_support.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the real cmake and cpack commands against the build directory and inspects what they
// deliver, once as an installed prefix and once as a release archive. Both tests work in the
// fixture's own temporary directory and start each command through run(), which leaves the
// command's output in the shared out, so a check on out must come before the next run().
struct Installed : ::testing::Test {
    sys_test::TempDir tmp;
    std::string out;

    int run(const std::vector<std::string>& argv) {
        int st = e2e::run_process(argv, {}, &out, 120);
        // A child ended by a signal has no exit code; -1 keeps it from passing for a success.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }
};

TEST_F(Installed, PrefixHoldsTheWrapperAndItsManPage) {
    std::string prefix = tmp / "prefix";
    ASSERT_EQ(run({LARKSPINDLE_CMAKE_COMMAND, "--install", LARKSPINDLE_BUILD_DIR, "--prefix", prefix}), 0) << out;
    EXPECT_TRUE(executable(prefix + "/bin/larkspindle"));
    std::string man = e2e::read_file(prefix + "/share/man/man1/larkspindle.1");
    EXPECT_THAT(man, HasSubstr(".TH LARKSPINDLE 1 \"2026\" \"larkspindle " LARKSPINDLE_VERSION_TEXT "\""));
    EXPECT_THAT(man, Not(HasSubstr("@PROJECT_VERSION@")));
    EXPECT_TRUE(e2e::exists(prefix + "/share/doc/larkspindle/job-file.md"));
    // Must be checked before the simulators component goes into this same prefix below.
    EXPECT_FALSE(e2e::exists(prefix + "/bin/korva_client_sim"));  // optional component

    ASSERT_EQ(run({prefix + "/bin/larkspindle", "--version"}), 0);
    EXPECT_THAT(out, HasSubstr("larkspindle " LARKSPINDLE_VERSION_TEXT "\n"));

    ASSERT_EQ(run({LARKSPINDLE_CMAKE_COMMAND, "--install", LARKSPINDLE_BUILD_DIR, "--prefix", prefix, "--component",
                   "simulators"}),
              0)
        << out;
    EXPECT_TRUE(executable(prefix + "/bin/korva_client_sim"));
    EXPECT_TRUE(executable(prefix + "/libexec/larkspindle/vbox/VBoxManage"));
    EXPECT_FALSE(e2e::exists(prefix + "/bin/VBoxManage"));  // never beside a real one on PATH
}

TEST_F(Installed, ReleaseArchiveHoldsTheWrapperAndItsManPage) {
    std::string dir = tmp / "package";
    ASSERT_EQ(run({LARKSPINDLE_CPACK_COMMAND, "--config", std::string(LARKSPINDLE_BUILD_DIR) + "/CPackConfig.cmake",
                   "-B", dir}),
              0)
        << out;
    // Only the start of the archive's name is fixed here; what follows the last dash is found by
    // scanning the directory.
    std::string top = "larkspindle-" LARKSPINDLE_VERSION_TEXT "-";
    std::string listing;
    std::string archive;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.rfind(top, 0) == 0 && name.size() > 7 && name.substr(name.size() - 7) == ".tar.gz") archive = e.path();
    }
    ASSERT_FALSE(archive.empty()) << out;
    ASSERT_EQ(run({"/bin/tar", "tzf", archive}), 0) << out;
    // Cuts the directory, its slash and the 7 characters of ".tar.gz":
    // "/t/package/larkspindle-1-x.tar.gz" gives "larkspindle-1-x", the folder expected at the top
    // of every checked entry.
    std::string root = archive.substr(dir.size() + 1, archive.size() - dir.size() - 1 - 7);
    // The closing newline ties the match to the end of an entry, so a longer file name cannot
    // satisfy it.
    EXPECT_THAT(out, HasSubstr(root + "/bin/larkspindle\n"));
    EXPECT_THAT(out, HasSubstr(root + "/share/man/man1/larkspindle.1\n"));
    EXPECT_THAT(out, HasSubstr(root + "/share/doc/larkspindle/endings.md\n"));
    EXPECT_THAT(out, Not(HasSubstr("korva_client_sim")));
}

}  // namespace
