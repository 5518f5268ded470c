// The C library as each build links it: the portable release build takes
// some functions from its compiler's own copies (lib/compat/glibc_stat.c
// says which and why), and the code relies on their errno.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "sys_support.h"

TEST(LibcStat, FailuresSetErrno) {
    sys_test::TempDir tmp;
    std::string missing = tmp / "missing";
    struct stat st;
    struct Case {
        const char* name;
        int (*call)(const std::string&, struct stat*);
        int error;
    } cases[] = {
        {"stat", [](const std::string& p, struct stat* s) { return stat(p.c_str(), s); }, ENOENT},
        {"lstat", [](const std::string& p, struct stat* s) { return lstat(p.c_str(), s); }, ENOENT},
        {"fstatat", [](const std::string& p, struct stat* s) { return fstatat(AT_FDCWD, p.c_str(), s, 0); }, ENOENT},
        {"fstat", [](const std::string&, struct stat* s) { return fstat(-1, s); }, EBADF},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(missing, &st), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
    sys_test::write_file(tmp / "present", "12345");
    ASSERT_EQ(stat((tmp / "present").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    errno = 0;
    EXPECT_EQ(fopen(missing.c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}
