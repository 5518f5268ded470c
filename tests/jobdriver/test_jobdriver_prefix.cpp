// Log-line prefix and version comparison of the job driver.
#include "job/log.h"
#include "vm/versions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <unistd.h>

// Checks the stamp that starts a log line, the two ways of writing to the log, and the version
// comparison. The stamp is built into a buffer of the caller, whose address is also returned. It
// holds date, time and process id and ends in a colon, with no space behind it; the space before
// the text belongs to the log line.
TEST(LarkspindlePrefix, DateTimeAndPid) {
    char buf[256];
    char* r = larkspindle_msg_prefix(buf, sizeof(buf));
    EXPECT_EQ(r, buf);
    std::string expect_pid = " (" + std::to_string(getpid()) + "):";
    std::string s(buf);
    EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\):)"))) << s;
    EXPECT_NE(s.find(expect_pid), std::string::npos) << s;
}

// The length includes the terminator: with 8 given, 7 characters and the zero byte fill indexes 0
// to 7, and index 8 must keep its filler.
TEST(LarkspindlePrefix, BoundedByLength) {
    char buf[12];
    memset(buf, 'x', sizeof(buf));
    larkspindle_msg_prefix(buf, 8);
    EXPECT_EQ(strlen(buf), 7u);
    EXPECT_EQ(buf[8], 'x');  // nothing written past len
}

// The one way to write a log line: stamp, one space, the text as given;
// a block: the stamp alone on its line, then the lines untouched.
TEST(LarkspindleLog, LineAndBlockKeepTheirTextsByteForByte) {
    const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\):)");
    testing::internal::CaptureStderr();
    log_msg("Checkpoint Interval is now %d seconds.\n", 42);
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\): )"
                                                  "Checkpoint Interval is now 42 seconds\\.\n")))
        << line;

    // Far longer than a typical fixed line buffer, so cutting the formatted text short would show.
    std::string long_text(5000, 'x');
    testing::internal::CaptureStderr();
    log_msg("%s\n", long_text.c_str());
    line = testing::internal::GetCapturedStderr();
    ASSERT_GT(line.size(), long_text.size());
    // The tail is the text plus two bytes, the space before it and the newline after it, 5002 in
    // all.
    EXPECT_EQ(line.substr(line.size() - long_text.size() - 2), " " + long_text + "\n");

    testing::internal::CaptureStderr();
    log_block("first\n  second\n");
    std::string block = testing::internal::GetCapturedStderr();
    size_t eol = block.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_TRUE(std::regex_match(block.substr(0, eol), stamp)) << block;
    EXPECT_EQ(block.substr(eol + 1), "first\n  second\n");
}

// Two versions as major, minor and release, and whether the first is strictly newer than the
// second.
struct VersionCase {
    int a[3];
    int b[3];
    bool newer;
};

// The first field that differs decides, so 6.9.99 is older than 7.2.16 despite its larger later
// fields. Equal versions are not newer.
TEST(LarkspindleVersion, FieldByFieldComparison) {
    const VersionCase cases[] = {
        {{7, 2, 16}, {7, 2, 16}, false},
        {{7, 2, 17}, {7, 2, 16}, true},
        {{7, 3, 0}, {7, 2, 16}, true},
        {{8, 0, 0}, {7, 2, 16}, true},
        {{6, 9, 99}, {7, 2, 16}, false},
        {{7, 1, 99}, {7, 2, 16}, false},
        {{7, 2, 15}, {7, 2, 16}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_version_newer(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]), c.newer)
            << c.a[0] << "." << c.a[1] << "." << c.a[2];
    }
}
