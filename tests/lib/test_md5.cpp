#include "md5.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "status_text.h"

namespace {

TEST(Md5, Rfc1321TestSuite) {
    struct Case {
        const char* in;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        // 32 hexadecimal digits and the terminator.
        char out[33];
        EXPECT_EQ(md5_block((const unsigned char*)c.in, (int)strlen(c.in), out), 0);
        EXPECT_STREQ(out, c.digest) << c.in;
        EXPECT_EQ(md5_string((const unsigned char*)c.in, (int)strlen(c.in)), c.digest);
        EXPECT_EQ(md5_string(std::string(c.in)), c.digest);
    }
}

TEST(Md5, PiecewiseAppendMatchesWhole) {
    std::string data;
    // Because 31 is odd, the low byte runs through all 256 values before repeating, so zero bytes
    // and bytes above 127 are covered.
    for (int i = 0; i < 1000; i++) data += (char)(i * 31 + 7);
    std::string whole = md5_string(data);
    // The steps lie around the 64-byte block and the 56-byte padding limit, so that pieces end
    // just before, on and just after a boundary. 200 makes one append span several blocks.
    for (int step : {1, 3, 55, 56, 63, 64, 65, 200}) {
        md5_state_t st;
        md5_init(&st);
        md5_append(&st, nullptr, 0);
        md5_append(&st, (const unsigned char*)"x", -5);  // ignored
        for (size_t i = 0; i < data.size(); i += (size_t)step) {
            int n = (int)std::min((size_t)step, data.size() - i);
            md5_append(&st, (const unsigned char*)data.data() + i, n);
        }
        unsigned char digest[16];
        md5_finish(&st, digest);
        char hex[33];
        // Each call writes two digits and a terminator, which the next call overwrites; the last
        // one ends the string at hex[32].
        for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_EQ(hex, whole) << step;
    }
}

TEST(Md5, BlockBoundaryLengths) {
    // Runs of 'a' around the padding boundary, against an independent MD5 tool.
    struct Case {
        size_t len;
        const char* digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {64, "014842d480b571495a4a0363793f7367"},
    };
    for (const auto& c : cases) {
        std::string a(c.len, 'a');
        EXPECT_EQ(md5_string(a), c.digest) << c.len;
    }
}

class Md5File : public ::testing::Test {
protected:
    std::string dir;
    // A fresh directory under the system's temporary one (this test also
    // runs on Windows), removed with its files without a shell.
    void SetUp() override {
        std::random_device random;
        std::filesystem::path p = std::filesystem::temp_directory_path() /
                                  ("md5_test_" + std::to_string(random()) + std::to_string(random()));
        ASSERT_TRUE(std::filesystem::create_directory(p));
        dir = p.string();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    std::string write_file(const char* name, const std::string& content) {
        std::string p = dir + "/" + name;
        FILE* f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(content.data(), 1, content.size(), f);
            fclose(f);
        }
        return p;
    }
};

TEST_F(Md5File, PlainFiles) {
    std::string big;
    for (int i = 0; i < 10000; i++) big += (char)(i % 251);
    // The sizes include an empty file and both sides of 4096. The period of 251 in big does not
    // line up with power-of-two buffers, so a block read twice or out of order changes the digest.
    struct Case {
        std::string content;
    } cases[] = {{""}, {"abc"}, {std::string(4096, 'q')}, {std::string(4097, 'q')}, {big}};
    for (const auto& c : cases) {
        std::string p = write_file("f", c.content);
        char out[33];
        double n = -1;
        ASSERT_EQ(md5_file(p.c_str(), out, n), 0);
        EXPECT_EQ(n, (double)c.content.size());
        EXPECT_EQ(std::string(out), md5_string(c.content));
    }
}

TEST_F(Md5File, GzipHeaderCountedNotDigested) {
    // The explicit length is needed because the header contains zero bytes, which would otherwise
    // end the string early.
    std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    std::string body = "twenty bytes of data";
    ASSERT_EQ(body.size(), 20u);
    std::string p = write_file("g.gz", header + body);
    char out[33];
    double n = 0;
    ASSERT_EQ(md5_file(p.c_str(), out, n, true), 0);
    // The count covers all 10 + 20 bytes, the digest only the 20 after the header.
    EXPECT_EQ(n, 30);
    EXPECT_EQ(std::string(out), md5_string(body));
}

TEST_F(Md5File, GzipHeaderRejected) {
    // Covers files shorter than the header, headers with one differing byte, and plain text. In
    // each case the count is reset to 0 although it came in as -1.
    const std::string bad[] = {
        "",
        std::string("\x1f\x8b\x08", 3),
        std::string("\x1f\x8b\x09\0\0\0\0\0\0\0data", 14),
        std::string("\x1f\x8c\x08\0\0\0\0\0\0\0data", 14),
        "plain text that is long enough",
    };
    for (const auto& content : bad) {
        std::string p = write_file("b", content);
        char out[33] = "untouched";
        double n = -1;
        EXPECT_EQ(md5_file(p.c_str(), out, n, true), ERR_BAD_FORMAT);
        EXPECT_EQ(n, 0);
    }
}

TEST_F(Md5File, MissingFile) {
    std::string p = dir + "/missing";
    char out[33];
    double n = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(md5_file(p.c_str(), out, n), ERR_FOPEN);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 0);
    EXPECT_EQ(err, "md5_file: can't open " + p + "\nmd5_file: No such file or directory\n");
}

TEST(MakeRandomString, HexAndDifferent) {
    char a[33], b[33];
    ASSERT_EQ(make_random_string(a), 0);
    ASSERT_EQ(make_random_string(b), 0);
    EXPECT_EQ(strlen(a), 32u);
    for (const char* p = a; *p; p++) EXPECT_TRUE(isxdigit((unsigned char)*p) && !isupper((unsigned char)*p));
    EXPECT_STRNE(a, b);
}

}  // namespace
