/*
 * Drives FloppyIO, a two-way message channel between a host and a guest that share one 28672-byte
 * image file. The tests open one or both sides on a temporary image, exchange messages, and read
 * the raw bytes back to check the layout. A send fills the sender's area and sets its control byte
 * to 1; the peer's receive takes the text and puts that byte back to 0, which a synchronized send
 * waits for. Failures come back as negative codes with a text, or as exceptions under F_THROW, and
 * leave the channel not ready until clear is called.
 */
#include "vm/floppyio.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "util.h"

namespace {

// The image is two message areas of 14335 bytes followed by one control byte for each side: 0 to
// 14334 host text, 14335 to 28669 guest text, then 28670 and 28671. Each name says who writes the
// area; the control byte is raised by that same side and lowered by the reader.
constexpr int HOST_AREA = 0;
constexpr int GUEST_AREA = 14335;
constexpr int HOST_CONTROL = 28670;
constexpr int GUEST_CONTROL = 28671;

// Gives each test its own directory and image path. The image itself is not created here, so a
// test decides whether the channel finds no file, a short one or a full one.
class FloppyTest : public ::testing::Test {
protected:
    std::string dir;
    std::string image;

    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/floppy_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        image = dir + "/floppy.img";
    }
    void TearDown() override {
        // The time scale outlives the test that set it; without this a later test would run its
        // timeouts at the wrong speed.
        korva_set_time_scale(1);
        // The overload with an error code keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Reads the file afresh through its own stream, so it sees just what the channel has already
    // flushed. A missing file gives an empty string.
    std::string contents() const {
        std::ifstream in(image, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void write_file(const std::string& data) const {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.write(data.data(), data.size());
    }
    // Sets one byte of the image as a peer in another system would.
    void poke(int offset, char value) const {
        // Opening for both reading and writing keeps the rest of the file, where writing alone
        // would truncate it. The change reaches the file when f closes on return.
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(offset);
        f.put(value);
    }
    // Throws std::out_of_range when the image ends before the offset, so a short image fails the
    // test instead of yielding a made-up byte.
    char peek(int offset) const { return contents().at(offset); }
};

}  // namespace

TEST_F(FloppyTest, NewChannelCreatesZeroedImage) {
    FloppyIO io(image.c_str());
    ASSERT_TRUE(io.ready()) << io.errorText;
    std::string data = contents();
    ASSERT_EQ(data.size(), 28672u);
    EXPECT_EQ(data, std::string(28672, '\0'));
}

// The two sides must mirror each other: the host reads at 14335, where the guest writes, and the
// guest reads at 0, where the host writes. The control offsets cross over in the same way.
TEST_F(FloppyTest, LayoutOfEachSide) {
    struct Case {
        int flags;
        int in, out, ctl_in, ctl_out;
    } cases[] = {
        {0, 14335, 0, 28671, 28670},
        {F_GUEST, 0, 14335, 28670, 28671},
    };
    for (const Case& c : cases) {
        FloppyIO io(image.c_str(), c.flags);
        EXPECT_EQ(io.inputOffset, c.in);
        EXPECT_EQ(io.outputOffset, c.out);
        EXPECT_EQ(io.controlInOffset, c.ctl_in);
        EXPECT_EQ(io.controlOutOffset, c.ctl_out);
        EXPECT_EQ(io.inputSize, 14335);
        EXPECT_EQ(io.outputSize, 14335);
        EXPECT_EQ(io.imageSize, 28672);
        EXPECT_EQ(io.syncTimeout, 5);
        EXPECT_FALSE(io.synchronizedMode);
        EXPECT_FALSE(io.throwErrors);
        EXPECT_EQ(io.errorCode, 0);
        EXPECT_EQ(io.errorText, "");
    }
    FloppyIO both(image.c_str(), F_SYNC | F_THROW);
    EXPECT_TRUE(both.synchronizedMode);
    EXPECT_TRUE(both.throwErrors);
}

// The image starts as 100 bytes of 'x', so the final content tells the flags apart: F_NOCREATE
// prevents truncation on opening, F_NORESET prevents the zero fill. Just the two together preserve
// existing content, which is how a second side can join a channel in use.
TEST_F(FloppyTest, OpeningFlagsOnExistingImage) {
    const std::string old = std::string(100, 'x');
    struct Case {
        int flags;
        std::string expected;
        const char* what;
    } cases[] = {
        {0, std::string(28672, '\0'), "truncated and zeroed"},
        {F_NORESET, "", "truncated, not zeroed"},
        {F_NOCREATE, std::string(28672, '\0'), "kept, then zeroed"},
        {F_NOCREATE | F_NORESET, old, "kept as it was"},
    };
    for (const Case& c : cases) {
        write_file(old);
        FloppyIO io(image.c_str(), c.flags);
        EXPECT_TRUE(io.ready()) << c.what;
        EXPECT_EQ(contents(), c.expected) << c.what;
    }
}

// F_NORESET protects existing content; with no file there is none, and the new image still needs
// its full zeroed layout.
TEST_F(FloppyTest, NoCreateOnMissingFileCreatesAndZeroesDespiteNoReset) {
    FloppyIO io(image.c_str(), F_NOCREATE | F_NORESET);
    ASSERT_TRUE(io.ready()) << io.errorText;
    EXPECT_EQ(contents(), std::string(28672, '\0'));
}

TEST_F(FloppyTest, CreationFailures) {
    // The parent directory does not exist, so the file can be neither opened nor created, whatever
    // the flags.
    const std::string bad = dir + "/missing/floppy.img";
    struct Case {
        int flags;
        const char* text;
    } cases[] = {
        {0, "Error while creating floppy I/O file!"},
        {F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though "
         "F_NOCREATE was specified!"},
    };
    for (const Case& c : cases) {
        FloppyIO io(bad.c_str(), c.flags);
        EXPECT_FALSE(io.ready());
        EXPECT_EQ(io.errorCode, -3);
        EXPECT_EQ(io.errorText, c.text);
        // Nothing works on a channel that failed to open.
        EXPECT_EQ(io.send("x"), -4);
        std::string out = "unchanged";
        EXPECT_EQ(io.receive(&out), -4);
        EXPECT_EQ(out, "unchanged");
    }
}

TEST_F(FloppyTest, CreationFailureThrowsOurException) {
    const std::string bad = dir + "/missing/floppy.img";
    for (int flags : {F_THROW, F_THROW | F_NOCREATE}) {
        try {
            FloppyIO io(bad.c_str(), flags);
            ADD_FAILURE() << "no exception, flags " << flags;
        } catch (const FloppyIOException& e) {
            EXPECT_EQ(e.code, -3);
            // The global floppyIOException carries the same code and message as the thrown object.
            EXPECT_EQ(floppyIOException.code, -3);
            EXPECT_EQ(floppyIOException.message, e.message);
            EXPECT_EQ(std::string(e.what()), e.message + ". Error code = -3");
        }
    }
}

TEST_F(FloppyTest, NoCreateWithThrowStillCreatesMissingImage) {
    FloppyIO io(image.c_str(), F_THROW | F_NOCREATE);
    EXPECT_TRUE(io.ready());
    EXPECT_EQ(contents(), std::string(28672, '\0'));
}

// The area holds 14335 bytes but a message is cut to 14334, which leaves a closing NUL. For "hello
// guest" the area must be 11 bytes of text and 14324 zeros; both 14335 and 20480 bytes of input
// report 14334 sent.
TEST_F(FloppyTest, SendWritesAreaAndRaisesControlByte) {
    const std::string big(20 * 1024, 'a');
    struct Case {
        std::string text;
        int sent;
    } cases[] = {
        {big, 14334},
        {"", 0},
        {"hello guest", 11},
        {std::string(14334, 'b'), 14334},
        {std::string(14335, 'c'), 14334},
    };
    for (const Case& c : cases) {
        FloppyIO io(image.c_str());
        // Stale data from an earlier message must not show through.
        poke(5, 'Z');
        EXPECT_EQ(io.send(c.text), c.sent);
        std::string data = contents();
        ASSERT_EQ(data.size(), 28672u);
        std::string expected_area = c.text.substr(0, c.sent) + std::string(14335 - c.sent, '\0');
        EXPECT_EQ(data.substr(HOST_AREA, 14335), expected_area);
        EXPECT_EQ(data[HOST_CONTROL], 1);
        EXPECT_EQ(data[GUEST_CONTROL], 0);
        EXPECT_EQ(data.substr(GUEST_AREA, 14335), std::string(14335, '\0'));
    }
}

TEST_F(FloppyTest, HostAndGuestTalkThroughTheImage) {
    // The host must come first: it creates and zeroes the image, and the guest then attaches with
    // flags that leave it alone.
    FloppyIO host(image.c_str());
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NORESET);
    ASSERT_TRUE(host.ready());
    ASSERT_TRUE(guest.ready());

    ASSERT_EQ(host.send("<job>run</job>"), 14);
    EXPECT_EQ(peek(HOST_CONTROL), 1);
    std::string got;
    EXPECT_EQ(guest.receive(&got), 14);
    EXPECT_EQ(got, "<job>run</job>");
    EXPECT_EQ(peek(HOST_CONTROL), 0);

    ASSERT_EQ(guest.send("done"), 4);
    EXPECT_EQ(peek(GUEST_CONTROL), 1);
    EXPECT_EQ(contents().substr(GUEST_AREA, 4), "done");
    EXPECT_EQ(host.receive(), "done");
    EXPECT_EQ(peek(GUEST_CONTROL), 0);

    // A shorter second message replaces the first whole.
    ASSERT_EQ(host.send("ab"), 2);
    // Had the area not been cleared, the first message would show through as "abob>run</job>".
    EXPECT_EQ(guest.receive(), "ab");
}

TEST_F(FloppyTest, UnsyncedReceiveReadsWhateverIsThere) {
    FloppyIO host(image.c_str());
    std::string got = "x";
    // Nothing was sent: the empty area is read and acknowledged at once.
    EXPECT_EQ(host.receive(&got), 0);
    EXPECT_EQ(got, "");
    // A full area without a NUL is taken whole.
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NORESET);
    {
        // Written directly to the file, because send stops at 14334 bytes and could not fill the
        // last one.
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(GUEST_AREA);
        std::string full(14335, 'q');
        f.write(full.data(), full.size());
    }
    poke(GUEST_CONTROL, 1);
    EXPECT_EQ(host.receive(&got), 14335);
    EXPECT_EQ(got, std::string(14335, 'q'));
    EXPECT_EQ(peek(GUEST_CONTROL), 0);
}

TEST_F(FloppyTest, SyncSendTimesOutWhenPeerNeverReads) {
    // The 5-second timeout passes in 0.5 s, and the 2 s allowed beyond it
    // are 0.2 s of real time (at 50 times, 40 ms: a loaded machine once
    // woke the wait 110 ms late).
    korva_set_time_scale(10);
    FloppyIO host(image.c_str(), F_SYNC);
    // dtime runs at the scaled speed, so the bounds below are in channel seconds: 5.0 here is half
    // a real second.
    double start = dtime();
    EXPECT_EQ(host.send("hello"), -2);
    double waited = dtime() - start;
    EXPECT_GE(waited, 5.0);
    EXPECT_LE(waited, 7.0);
    EXPECT_EQ(host.errorCode, -2);
    EXPECT_EQ(host.errorText, "Timed-out while waiting for sync!");
    EXPECT_FALSE(host.ready());
    // The message itself was written before the wait.
    EXPECT_EQ(peek(HOST_CONTROL), 1);

    // The error sticks, and the next one nests the first.
    EXPECT_EQ(host.send("again"), -4);
    EXPECT_EQ(host.errorText, "Stream is not ready! (Timed-out while waiting for sync!)");
    host.reset();
    EXPECT_EQ(host.errorText,
              "Stream is not ready! (Stream is not ready! (Timed-out while waiting for sync!))");
    EXPECT_EQ(peek(HOST_CONTROL), 1);  // reset refused

    // clear drops the error state, not just its text; reset needs a ready channel, so it can zero
    // the control byte only after this.
    host.clear();
    EXPECT_TRUE(host.ready());
    EXPECT_EQ(host.errorCode, 0);
    EXPECT_EQ(host.errorText, "");
    host.reset();
    EXPECT_EQ(peek(HOST_CONTROL), 0);
}

TEST_F(FloppyTest, SyncReceiveTimesOutWithoutMessage) {
    // At 50 times speed the 5-second timeout takes 0.1 real seconds.
    korva_set_time_scale(50);
    FloppyIO guest(image.c_str(), F_GUEST | F_SYNC);
    std::string got = "before";
    EXPECT_EQ(guest.receive(&got), -2);
    EXPECT_EQ(got, "before");
}

TEST_F(FloppyTest, SyncModeWaitsForTheRealPeer) {
    FloppyIO host(image.c_str(), F_SYNC);
    ASSERT_TRUE(host.ready());
    std::string guest_got;
    int guest_rc = 0;
    // The guest may open the image before or after "ping" is written. F_NOCREATE and F_NORESET
    // make both orders work, since opening then leaves the message in place.
    std::thread guest_side([&] {
        FloppyIO guest(image.c_str(), F_GUEST | F_SYNC | F_NOCREATE | F_NORESET);
        guest_rc = guest.receive(&guest_got);  // waits for the host's message
        // A failed receive keeps its own negative code in guest_rc, so the check below shows the
        // first cause.
        if (guest_rc >= 0) guest_rc = guest.send("reply:" + guest_got);
    });
    int sent = host.send("ping");  // returns once the guest has read it
    std::string reply;
    int got = host.receive(&reply);  // waits for the guest's answer
    // The guest's send returns only after the host has read the reply, so the join must follow
    // host.receive. The results are checked after it: an assertion that returned earlier would
    // destroy a joinable thread and end the program.
    guest_side.join();
    EXPECT_EQ(sent, 4) << host.errorText;
    EXPECT_EQ(guest_got, "ping");
    EXPECT_EQ(guest_rc, 10);
    EXPECT_EQ(got, 10) << host.errorText;
    EXPECT_EQ(reply, "reply:ping");
    EXPECT_EQ(peek(HOST_CONTROL), 0);
    EXPECT_EQ(peek(GUEST_CONTROL), 0);
}

TEST_F(FloppyTest, ReceiveAfterFailureKeepsLastGoodText) {
    FloppyIO host(image.c_str());
    FloppyIO guest(image.c_str(), F_GUEST | F_NOCREATE | F_NORESET);
    guest.send("first");
    EXPECT_EQ(host.receive(), "first");
    host.syncTimeout = 1;
    host.synchronizedMode = true;
    korva_set_time_scale(50);
    // The form without an argument returns the last good text even on failure, so a caller has to
    // look at errorCode to tell a repeated text from a new message.
    EXPECT_EQ(host.receive(), "first");  // timed out
    EXPECT_EQ(host.errorCode, -2);
}

TEST_F(FloppyTest, ShortImageIsAnErrorNotAnEmptyMessage) {
    write_file(std::string(100, 'x'));
    FloppyIO host(image.c_str(), F_NOCREATE | F_NORESET);
    ASSERT_TRUE(host.ready());
    std::string got = "before";
    EXPECT_EQ(host.receive(&got), -1);
    EXPECT_EQ(host.errorText, "I/O Stream reported no-good state while receiving!");
    EXPECT_EQ(got, "before");
    EXPECT_EQ(contents(), std::string(100, 'x'));  // nothing acknowledged

    // After clear, a send fills the image out to its full layout.
    host.clear();
    EXPECT_EQ(host.send("hi"), 2);
    std::string data = contents();
    // One byte less than a full image: the last byte written is the host's control byte at 28670,
    // and nothing has yet written the guest's at 28671.
    ASSERT_EQ(data.size(), 28671u);
    // The explicit length keeps the NUL in the expected string; it proves that the third old 'x'
    // was cleared.
    EXPECT_EQ(data.substr(0, 3), std::string("hi\0", 3));
    EXPECT_EQ(data[HOST_CONTROL], 1);
}

// The guest's control byte lies beyond the 100 bytes, so the wait cannot read it. That gives -1,
// distinct from the -2 of a peer that stays silent.
TEST_F(FloppyTest, ShortImageInSyncWaitIsAnError) {
    write_file(std::string(100, 'x'));
    FloppyIO host(image.c_str(), F_NOCREATE | F_NORESET | F_SYNC);
    std::string got;
    EXPECT_EQ(host.receive(&got), -1);
    EXPECT_EQ(host.errorText, "I/O Stream reported no-good state while waiting for sync!");
}

TEST_F(FloppyTest, ThrowModeThrowsNewestTextOnly) {
    korva_set_time_scale(50);
    FloppyIO host(image.c_str(), F_SYNC | F_THROW);
    try {
        host.send("x");
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.code, -2);
        EXPECT_EQ(e.message, "Timed-out while waiting for sync!");
        std::string first = e.what();
        EXPECT_EQ(first, "Timed-out while waiting for sync!. Error code = -2");
        // Calling what() again must give the same text, not one with the code appended twice.
        EXPECT_EQ(std::string(e.what()), first);
    }
    try {
        host.send("y");
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Stream is not ready!. Error code = -4");
        EXPECT_EQ(floppyIOException.code, -4);
        EXPECT_EQ(floppyIOException.message, "Stream is not ready!");
    }
    // The exception carries the newest message alone, while errorText still nests the earlier one,
    // so the first cause can be found there.
    EXPECT_EQ(host.errorText, "Stream is not ready! (Timed-out while waiting for sync!)");
}

TEST(FloppyIOExceptionTest, DefaultsAndWhat) {
    FloppyIOException e;
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.message, "");
    EXPECT_STREQ(e.what(), ". Error code = 0");
    FloppyIOException f(-7, "bad");
    EXPECT_STREQ(f.what(), "bad. Error code = -7");
}

// Here the short read surfaces as the stream's own std::ios_base::failure, so callers using
// F_THROW have to expect that type besides FloppyIOException. Opening the short image succeeds;
// the failure comes with the first receive.
TEST_F(FloppyTest, ThrowModeLetsTheStreamThrowOnShortImage) {
    write_file(std::string(100, 'x'));
    FloppyIO host(image.c_str(), F_NOCREATE | F_NORESET | F_THROW);
    ASSERT_TRUE(host.ready());
    std::string got;
    EXPECT_THROW(host.receive(&got), std::ios_base::failure);
    EXPECT_FALSE(host.ready());
}
