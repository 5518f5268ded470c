// Starting a program through the platform layer: a program that cannot be
// found or run is the start's error (as the wrapper's "could not start"
// path needs), on every C library, whatever the exec in the child would do.
#include "platform.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sys_support.h"

using sys_test::TempDir;
using sys_test::write_file;

extern "C" char** environ;

namespace {

struct PlatformSpawn : ::testing::Test {
    TempDir tmp;
    std::string saved_path;
    bool had_path = false;

    void SetUp() override {
        const char* p = getenv("PATH");
        had_path = p != nullptr;
        if (p) saved_path = p;
        // denied/tool may not be run; ok/tool exits 7; file is no directory.
        mkdir((tmp / "denied").c_str(), 0755);
        mkdir((tmp / "ok").c_str(), 0755);
        write_file(tmp / "denied/tool", "#!/bin/sh\nexit 9\n");
        chmod((tmp / "denied/tool").c_str(), 0644);
        write_file(tmp / "ok/tool", "#!/bin/sh\nexit 7\n");
        chmod((tmp / "ok/tool").c_str(), 0755);
        write_file(tmp / "file", "");
    }
    void TearDown() override {
        if (had_path) setenv("PATH", saved_path.c_str(), 1);
        else unsetenv("PATH");
    }

    // The start's error; when it started, the program's exit status in *status.
    int spawn(const std::string& file, int* status) {
        char* argv[] = {const_cast<char*>(file.c_str()), nullptr};
        pid_t pid = 0;
        int rc = platform_spawnp(&pid, file.c_str(), nullptr, nullptr, argv, environ);
        if (rc == 0) {
            int st = 0;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        return rc;
    }
};

TEST_F(PlatformSpawn, FindsTheProgramAsExecvpWouldOrSaysWhyNot) {
    struct Case {
        const char* name;
        std::string path;  // PATH; relative entries are under the temporary directory
        std::string file;
        int error;         // the start's errno, 0 when it starts
        int status;        // then its exit status
    } cases[] = {
        {"found on PATH", "ok", "tool", 0, 7},
        {"a file that may not be run is passed over", "denied:ok", "tool", 0, 7},
        {"a PATH entry that is no directory is passed over", "file:nowhere:ok", "tool", 0, 7},
        {"nowhere on PATH", "nowhere", "tool", ENOENT, 0},
        {"only a file that may not be run", "nowhere:denied", "tool", EACCES, 0},
        {"a directory of the name is not a program", ".", "ok", EACCES, 0},
        {"a path is taken as it stands", "nowhere", tmp / "ok/tool", 0, 7},
        {"a missing path", "ok", tmp / "ok/missing", ENOENT, 0},
        {"a path that may not be run", "ok", tmp / "denied/tool", EACCES, 0},
        {"an empty name", "ok", "", ENOENT, 0},
    };
    for (const Case& c : cases) {
        std::string path;
        size_t start = 0;
        for (;;) {
            size_t colon = c.path.find(':', start);
            std::string entry = c.path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!path.empty()) path += ":";
            path += tmp / entry;
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        setenv("PATH", path.c_str(), 1);
        int status = -2;
        int rc = spawn(c.file, &status);
        EXPECT_EQ(rc, c.error) << c.name << ": " << strerror(rc);
        if (rc == 0 && c.error == 0) {
            EXPECT_EQ(status, c.status) << c.name;
        }
    }
}

TEST_F(PlatformSpawn, WithoutPathSearchesTheSystemDirectories) {
    unsetenv("PATH");
    int status = -2;
    ASSERT_EQ(spawn("true", &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(spawn("larkspindle-no-such-program", &status), ENOENT);
}

}  // namespace
