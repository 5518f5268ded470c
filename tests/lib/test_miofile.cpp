#include "miofile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "filesys.h"
#include "status_text.h"
#include "sys_support.h"

namespace {

// A private temporary directory, removed with its files afterwards.
class TempDir : public ::testing::Test {
protected:
    sys_test::TempDir tmp;
    std::string dir;
    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        dir = tmp.path();
    }
    std::string path(const char* name) const { return dir + "/" + name; }
    static std::string slurp(const std::string& p) {
        FILE* f = korva_fopen(p.c_str(), "rb");
        if (!f) return "<missing>";
        std::string s;
        int c;
        while ((c = fgetc(f)) != EOF) s += (char)c;
        fclose(f);
        return s;
    }
};

using MfileFile = TempDir;

TEST(Mfile, PrintfAppendsAndFitsBuffer) {
    MFILE mf;
    ASSERT_NE(mf.data, nullptr);
    EXPECT_EQ(mf.data_len, 0);
    EXPECT_EQ(mf.printf("%d", 5), 1);
    EXPECT_STREQ(mf.data, "5");
    EXPECT_EQ(mf.data_len, 1);
    EXPECT_EQ(mf.puts("ab"), 2);
    EXPECT_EQ(mf._putchar('c'), 'c');
    // The return value goes through a signed char: 0xE9 is 233, and 233 - 256 = -23.
    EXPECT_EQ(mf._putchar((char)0xE9), -23);
    EXPECT_EQ(mf.write("x\0y", 1, 3), 3u);
    // 1 from printf, 2 from puts, 1 from each _putchar and 3 from write make 8. The zero byte
    // counts like any other, so data_len and not strlen() gives the size.
    EXPECT_EQ(mf.data_len, 8);
    EXPECT_EQ(std::string(mf.data, 8), std::string("5abc\xE9x\0y", 8));
    EXPECT_EQ(mf.data[8], 0);
}

TEST(Mfile, WriteCountsItemsNotBytes) {
    MFILE mf;
    // Three items of 2 bytes return 3 but add 6 bytes. Items of size 0 report all 5 as written and
    // add nothing.
    EXPECT_EQ(mf.write("abcdef", 2, 3), 3u);
    EXPECT_EQ(mf.data_len, 6);
    EXPECT_EQ(mf.write("zz", 0, 5), 5u);
    EXPECT_EQ(mf.data_len, 6);
}

TEST(Mfile, VprintfLimitIs99999Characters) {
    MFILE mf;
    // The limit of 100000 includes the terminator, so 99999 characters are the longest text that
    // fits. One more is refused as a whole, with -1, and what was buffered before stays as it was.
    std::string fits(99999, 'x');
    EXPECT_EQ(mf.printf("%s", fits.c_str()), 99999);
    EXPECT_EQ(mf.data_len, 99999);

    std::string too_long(100000, 'y');
    testing::internal::CaptureStderr();
    EXPECT_EQ(mf.printf("%s", too_long.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "ERROR: buffer too small in MFILE::vprintf()\n"
              "ERROR: format: %s\n"
              "ERROR: k=100000, BUFSIZE=100000\n");
    EXPECT_EQ(mf.data_len, 99999);
    EXPECT_EQ(strlen(mf.data), 99999u);
}

TEST(Mfile, VprintfKeepsTextUpToFirstNul) {
    MFILE mf;
    // The return value counts all five formatted characters, but only the two before the zero byte
    // are kept. The next append therefore continues right after "ab".
    EXPECT_EQ(mf.printf("ab%cde", 0), 5);
    EXPECT_EQ(mf.data_len, 2);
    EXPECT_STREQ(mf.data, "ab");
    mf.printf("Z");
    EXPECT_STREQ(mf.data, "abZ");
}

TEST(Mfile, GetBufHandsOverAndNextAppendAllocates) {
    MFILE mf;
    mf.printf("hello");
    char* buf = nullptr;
    int len = -1;
    // Ownership of the buffer passes to the caller, who must free() it. The object is left with no
    // buffer at all and allocates a new one on the next append.
    mf.get_buf(buf, len);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(mf.data, nullptr);
    EXPECT_EQ(mf.data_len, 0);
    mf.printf("%s", "new");
    EXPECT_STREQ(mf.data, "new");
    EXPECT_EQ(mf.data_len, 3);
    EXPECT_EQ(mf.close(), 0);
    EXPECT_STREQ(buf, "hello");  // close freed nothing the caller owns
    free(buf);
}

TEST(Mfile, CloseWithoutFileDropsContent) {
    MFILE mf;
    mf.printf("abc");
    // With no file to write to, close() still succeeds and the pending text is lost; the object
    // can be used again.
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(mf.data, nullptr);
    EXPECT_EQ(mf.data_len, 0);
    mf.puts("z");
    EXPECT_STREQ(mf.data, "z");
    EXPECT_EQ(mf.data_len, 1);
}

TEST(Mfile, TellWithoutFileIsMinusOne) {
    MFILE mf;
    mf.printf("abc");
    EXPECT_EQ(mf.tell(), -1);
}

TEST(Mfile, FlushWithoutFileFailsAndEmpties) {
    MFILE mf;
    mf.printf("abc");
    // The failure does not preserve the text, so a caller cannot attach a file and retry the
    // flush.
    EXPECT_EQ(mf.flush(), ERR_NULL);
    EXPECT_EQ(mf.data_len, 0);
}

TEST(MfileDeath, OverflowingWriteIsFatal) {
    // Each statement runs in a child process, so the exit does not end the test run. The source is
    // a single character, so the size has to be refused before anything is copied. First the
    // product of size and count overflows size_t; then INT_MAX bytes plus a terminator exceed what
    // an int length can hold.
    EXPECT_EXIT(
        {
            MFILE mf;
            mf.write("x", SIZE_MAX / 2, 4);
        },
        testing::ExitedWithCode(1), "ERROR: realloc\\(\\) failed in MFILE::write\\(\\); len 0");
    EXPECT_EXIT(
        {
            MFILE mf;
            mf.write("x", (size_t)INT_MAX, 1);
        },
        testing::ExitedWithCode(1), "realloc\\(\\) failed in MFILE::write");
}

TEST_F(MfileFile, FlushWritesOnceAndEmpties) {
    MFILE mf;
    ASSERT_EQ(mf.open(path("out.txt").c_str(), "w"), 0);
    mf.printf("%d", 5);
    // Nothing reaches the file before the flush.
    EXPECT_EQ(slurp(path("out.txt")), "");
    EXPECT_EQ(mf.flush(), 0);
    EXPECT_EQ(mf.data_len, 0);
    EXPECT_EQ(slurp(path("out.txt")), "5");
    EXPECT_EQ(mf.tell(), 1);
    mf.printf("<a>%s</a>\n", "x");
    EXPECT_EQ(mf.tell(), 1);  // buffered bytes are not counted
    // close() writes out what is still pending, here the element, before it releases the file and
    // the buffer.
    EXPECT_EQ(mf.close(), 0);
    EXPECT_EQ(mf.file, nullptr);
    EXPECT_EQ(mf.data, nullptr);
    EXPECT_EQ(slurp(path("out.txt")), "5<a>x</a>\n");
}

TEST_F(MfileFile, OpenFailsInMissingDirectory) {
    MFILE mf;
    EXPECT_EQ(mf.open(path("none/out.txt").c_str(), "r"), ERR_FOPEN);
    EXPECT_EQ(mf.file, nullptr);
}

TEST_F(MfileFile, OpenAfterGetBufAllocatesBuffer) {
    MFILE mf;
    char* buf;
    int len;
    // Taking the buffer leaves data null, so open() has to provide a new one.
    mf.get_buf(buf, len);
    free(buf);
    ASSERT_EQ(mf.open(path("o").c_str(), "w"), 0);
    EXPECT_NE(mf.data, nullptr);
    EXPECT_EQ(mf.data_len, 0);
    mf.close();
}

TEST(MfileFlushErrors, EachFailureHasItsCode) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no /dev/full, and flushing a pipe there waits for its reader";
#else
    // /dev/full takes buffered writes and fails when they are flushed; a
    // write larger than the stdio buffer fails at once; a pipe cannot be synced.
    {
        MFILE mf;
        mf.file = fopen("/dev/full", "w");
        ASSERT_NE(mf.file, nullptr);
        setvbuf(mf.file, nullptr, _IOFBF, 1 << 16);
        mf.printf("abc");
        EXPECT_EQ(mf.flush(), ERR_FFLUSH);
        EXPECT_EQ(mf.data_len, 0);
        fclose(mf.file);
        mf.file = nullptr;
    }
    {
        MFILE mf;
        mf.file = fopen("/dev/full", "w");
        ASSERT_NE(mf.file, nullptr);
        setvbuf(mf.file, nullptr, _IONBF, 0);
        mf.printf("abc");
        EXPECT_EQ(mf.flush(), ERR_FWRITE);
        EXPECT_EQ(mf.data_len, 0);
        fclose(mf.file);
        mf.file = nullptr;
    }
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        MFILE mf;
        mf.file = fdopen(fds[1], "w");
        ASSERT_NE(mf.file, nullptr);
        mf.printf("abc");
        EXPECT_EQ(mf.flush(), ERR_FSYNC);
        char got[4] = {0};
        EXPECT_EQ(read(fds[0], got, 3), 3);
        EXPECT_STREQ(got, "abc");
        mf.close();
        ::close(fds[0]);
    }
#endif
}

TEST(MiofileWrite, MemoryBufferCutsSilently) {
    char buf[10];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    // Ten bytes hold nine characters and the terminator, so "jkl" is dropped. The buffer is then
    // full, and further text disappears without harming what is there.
    mf.printf("%s", "abcdefghijkl");
    EXPECT_STREQ(buf, "abcdefghi");
    mf.printf("%s", "m");
    EXPECT_STREQ(buf, "abcdefghi");
}

TEST(MiofileWrite, MemoryBufferAppends) {
    char buf[32];
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    mf.printf("<a>%d</a>", 1);
    mf.printf("<b>%s</b>", "x");
    EXPECT_STREQ(buf, "<a>1</a><b>x</b>");
}

TEST(MiofileWrite, PrecedenceMfileThenFileThenBuffer) {
    char buf[16];
    MFILE m;
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    MIOFILE mf;
    mf.init_buf_write(buf, sizeof(buf));
    mf.init_file(f);
    mf.init_mfile(&m);
    mf.printf("one");
    EXPECT_STREQ(m.data, "one");
    EXPECT_EQ(ftell(f), 0);
    EXPECT_STREQ(buf, "");
    // With the MFILE detached the same object falls back to the file, whose position moves from 0
    // to 3. The memory buffer stays empty as long as a file is set.
    mf.mfile = nullptr;
    mf.printf("two");
    EXPECT_EQ(ftell(f), 3);
    EXPECT_STREQ(buf, "");
    fclose(f);
}

TEST(MiofileWrite, NoTargetWritesNothing) {
    MIOFILE mf;
    EXPECT_LT(mf.printf("x"), 0);
}

TEST(MiofileRead, FgetsNeverDeliversUnterminatedLastLine) {
    MIOFILE mf;
    mf.init_buf_read("a\nbc");
    char buf[16];
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "a\n");
    // "bc" has no newline, so it is not delivered and the caller only sees the end of input.
    EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);
}

TEST(MiofileRead, FgetsCutsLongLineAndSkipsRest) {
    MIOFILE mf;
    mf.init_buf_read("abcdef\nxy\n");
    char buf[4];
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    // Four bytes hold "abc" and the terminator; "def" and its newline are thrown away, so the next
    // call starts at a fresh line. The missing newline is the only sign of the cut.
    EXPECT_STREQ(buf, "abc");
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "xy\n");
    EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);
}

TEST(MiofileRead, ReadCharIsUnsignedAndStopsAtNul) {
    MIOFILE mf;
    mf.init_buf_read("\xC3\xA9");
    // Bytes come back as 0..255, so none above 127 can be mistaken for the negative EOF. At the
    // end the position stays put, and repeated reads keep giving EOF.
    EXPECT_EQ(mf.read_char(), 195);
    EXPECT_EQ(mf.read_char(), 169);
    EXPECT_EQ(mf.read_char(), EOF);
    EXPECT_EQ(mf.read_char(), EOF);
    EXPECT_TRUE(mf.eof());
}

TEST(MiofileRead, UngetcStepsBack) {
    MIOFILE mf;
    mf.init_buf_read("<a");
    // When reading from memory, eof() is true even before the first read, so a loop has to end on
    // the result of read_char() or fgets() instead.
    EXPECT_TRUE(mf.eof());
    EXPECT_EQ(mf.read_char(), '<');
    EXPECT_EQ(mf._ungetc('<'), '<');
    EXPECT_EQ(mf.read_char(), '<');
    EXPECT_EQ(mf.read_char(), 'a');
    EXPECT_EQ(mf.read_char(), EOF);
    EXPECT_EQ(mf._ungetc(EOF), EOF);  // nothing was read, nothing goes back
    EXPECT_EQ(mf.read_char(), EOF);
}

TEST(MiofileRead, FileModeTakesPrecedence) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("file\n", f);
    rewind(f);
    MIOFILE mf;
    mf.init_buf_read("memory\n");
    mf.init_file(f);
    // With a file set, eof() follows the stream and turns true only after a read has run into the
    // end. The memory string set earlier is ignored.
    EXPECT_FALSE(mf.eof());
    char buf[16];
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "file\n");
    EXPECT_EQ(mf.read_char(), EOF);
    EXPECT_TRUE(mf.eof());
    fclose(f);
}

struct CopyCase {
    const char* input;
    int out_size;
    int result;
    const char* out;
};

TEST(CopyElementContents, BufferForm) {
    std::string long_line(200, 'q');
    long_line += "\n";
    std::string long_input = long_line + "</a>\n";
    // In the first row the "y" in front of the end tag is lost, since the whole line with the tag
    // is dropped. For the size limit, "abc\n" has 4 characters: with size 6, 4 < 5 fits; with size
    // 5, 4 < 4 does not. In the last short row 4 of 7 bytes are left after "ab\n", and 3 < 3
    // fails, so the first line stays in the output beside the error.
    const CopyCase cases[] = {
        {"x\ny</a>\n", 64, 0, "x\n"},
        {"x\ny\n</a>\nrest\n", 64, 0, "x\ny\n"},
        {"</a>\n", 64, 0, ""},
        {"x\ny\n", 64, ERR_XML_PARSE, "x\ny\n"},
        {"", 64, ERR_XML_PARSE, ""},
        // a line must be shorter than the room left minus one
        {"abc\n</a>\n", 6, 0, "abc\n"},
        {"abc\n</a>\n", 5, ERR_XML_PARSE, ""},
        {"ab\ncd\n</a>\n", 8, 0, "ab\ncd\n"},
        {"ab\ncd\n</a>\n", 7, ERR_XML_PARSE, "ab\n"},
        {long_input.c_str(), 256, 0, long_line.c_str()},
    };
    for (const CopyCase& c : cases) {
        MIOFILE in;
        in.init_buf_read(c.input);
        // The '#' fill shows that the output is terminated by the function itself, even when it
        // copies nothing.
        std::vector<char> out((size_t)c.out_size, '#');
        EXPECT_EQ(copy_element_contents(in, "</a>", out.data(), c.out_size), c.result) << c.input;
        EXPECT_STREQ(out.data(), c.out) << c.input;
    }
}

TEST(CopyElementContents, StringForm) {
    MIOFILE in;
    in.init_buf_read("x\ny\n  </a>\nz\n");
    // The old content has to be replaced, not extended. The end tag is also found when it is
    // indented, and its spaces are not copied.
    std::string out = "old";
    EXPECT_EQ(copy_element_contents(in, "</a>", out), 0);
    EXPECT_EQ(out, "x\ny\n");

    MIOFILE none;
    none.init_buf_read("x\ny\n");
    testing::internal::CaptureStderr();
    // Without an end tag this form also writes a message to stderr, in addition to returning the
    // error.
    EXPECT_EQ(copy_element_contents(none, "</a>", out), ERR_XML_PARSE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "copy_element_contents(): no end tag\n");
}

}  // namespace
