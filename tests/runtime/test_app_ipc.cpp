/*
 * Tests the shared-memory channels through which a client and a running job pass each other text:
 * first the layout of the block, then one channel by itself, then the two ways of sharing the
 * block, a mapped file and a System V segment. A message is text stored behind a flag byte;
 * reading it out clears the flag and frees the channel for the next. The sharing tests hold two
 * views of the same file or key in one process, write through one and look through the other.
 * System V segments outlive the process, so those tests remove theirs by key at the start and at
 * the end.
 */
#include "app_ipc.h"
#include "runtime_support.h"
#include "status_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#ifndef _WIN32
#include <sys/ipc.h>
#include <sys/shm.h>
#endif
#include <unistd.h>

#include "filesys.h"

namespace {

using runtime_test::TempDir;

// An ASSERT that fails returns from this helper only, which is why it must return void; the
// calling test goes on, already marked as failed.
void write_file(const std::string& path, size_t size) {
    FILE* f = korva_fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string data(size, 'x');
    // With size 0 the "wb" open alone has made the empty file.
    if (size) {
        ASSERT_EQ(fwrite(data.data(), 1, size, f), size);
    }
    fclose(f);
}

// Returns -1 when the size can't be had, which no real file's size equals, so a comparison with
// the expected size then fails.
double size_of(const std::string& path) {
    double size = -1;
    if (file_size(path.c_str(), size) != 0) return -1;
    return size;
}

}  // namespace

// Both sides of the memory must agree on these offsets, or one writes where the other does not
// look. The channels are 1024 bytes apart: heartbeat, the fifth, starts at 4 * 1024 = 4096, and
// the eight together take 8192 bytes, the size the sharing tests expect.
TEST(SharedMemLayout, ChannelsInOrderAtFixedOffsets) {
    struct Case { size_t offset; size_t expected; } cases[] = {
        {offsetof(SHARED_MEM, process_control_request), 0},
        {offsetof(SHARED_MEM, spare_channel_2), 1024},
        {offsetof(SHARED_MEM, spare_channel_3), 2048},
        {offsetof(SHARED_MEM, graphics_reply), 3072},
        {offsetof(SHARED_MEM, heartbeat), 4096},
        {offsetof(SHARED_MEM, app_status), 5120},
        {offsetof(SHARED_MEM, trickle_up), 6144},
        {offsetof(SHARED_MEM, trickle_down), 7168},
    };
    for (const Case& c : cases) EXPECT_EQ(c.offset, c.expected);
}

TEST(MsgChannel, SendOnFullChannelKeepsEarlierText) {
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    ASSERT_TRUE(ch.send_msg("first"));
    // Byte 0 is the flag, 1 while a message waits; the text starts at byte 1.
    EXPECT_EQ(ch.buf[0], 1);
    EXPECT_STREQ(ch.buf + 1, "first");
    // A full channel refuses the new message instead of replacing the old one, so the sender has
    // to try again after the reader has taken it.
    EXPECT_FALSE(ch.send_msg("second"));
    EXPECT_STREQ(ch.buf + 1, "first");

    char msg[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(ch.get_msg(msg));
    EXPECT_STREQ(msg, "first");
    EXPECT_EQ(ch.buf[0], 0);
    EXPECT_TRUE(ch.send_msg("second"));
    ASSERT_TRUE(ch.get_msg(msg));
    EXPECT_STREQ(msg, "second");
}

TEST(MsgChannel, GetOnEmptyChannelLeavesBufferAlone) {
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    // There is text behind a flag of 0: the flag alone decides whether a message waits, and the
    // reader's buffer must stay as it was.
    strcpy(ch.buf + 1, "stale text");
    char msg[MSG_CHANNEL_SIZE];
    strcpy(msg, "untouched");
    EXPECT_FALSE(ch.get_msg(msg));
    EXPECT_STREQ(msg, "untouched");
}

TEST(MsgChannel, OverwriteReplacesWaitingMessage) {
    MSG_CHANNEL ch;
    memset(&ch, 0, sizeof(ch));
    ch.send_msg_overwrite("a");
    EXPECT_TRUE(ch.has_msg());
    ch.send_msg_overwrite("b");
    char msg[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(ch.get_msg(msg));
    EXPECT_STREQ(msg, "b");
    EXPECT_FALSE(ch.has_msg());
}

// Of a channel's 1024 bytes one is the flag and one the terminator, which leaves 1022 for text. A
// text of 1023 characters therefore loses its last one, and is still reported as sent.
TEST(MsgChannel, LongMessagesAreCutAt1022) {
    struct Case { size_t len; size_t arrives; } cases[] = {
        {0, 0}, {1, 1}, {1021, 1021}, {1022, 1022}, {1023, 1022}, {2000, 1022},
    };
    for (const Case& c : cases) {
        std::string text;
        for (size_t i = 0; i < c.len; i++) text += static_cast<char>('a' + i % 26);
        for (int overwrite = 0; overwrite < 2; overwrite++) {
            MSG_CHANNEL ch;
            // The filling is non-zero, so a terminator the sender failed to write would show as a
            // longer text; the flag is then cleared by hand, as send_msg takes a message only into
            // an empty channel.
            memset(&ch, 0x55, sizeof(ch));
            ch.buf[0] = 0;
            if (overwrite) {
                ch.send_msg_overwrite(text.c_str());
            } else {
                ASSERT_TRUE(ch.send_msg(text.c_str()));
            }
            // The 16 spare bytes keep a write past the channel's size inside this array, and the
            // 0x7f filling makes it visible.
            char msg[MSG_CHANNEL_SIZE + 16];
            memset(msg, 0x7f, sizeof(msg));
            ASSERT_TRUE(ch.get_msg(msg));
            EXPECT_EQ(strlen(msg), c.arrives) << c.len;
            EXPECT_EQ(std::string(msg), text.substr(0, c.arrives));
            // At most 1023 bytes are written into the reader's buffer.
            EXPECT_EQ(msg[1023], 0x7f);
        }
    }
}

// The whole channel is 'z' with no terminator anywhere, so the reader must stop by its own count:
// 1022 characters and a terminator at index 1022, with index 1023 untouched.
TEST(MsgChannel, UnterminatedTextFromThePeerIsBounded) {
    MSG_CHANNEL ch;
    memset(&ch, 'z', sizeof(ch));
    ch.buf[0] = 1;
    char msg[MSG_CHANNEL_SIZE + 16];
    memset(msg, 0x7f, sizeof(msg));
    ASSERT_TRUE(ch.get_msg(msg));
    EXPECT_EQ(strlen(msg), 1022u);
    EXPECT_EQ(msg[1023], 0x7f);
}

TEST(AppClientShm, ResetEmptiesAllChannels) {
    APP_CLIENT_SHM acs;
    EXPECT_EQ(acs.shm, nullptr);
    acs.reset_msgs();  // nothing attached: nothing to do
    SHARED_MEM mem;
    // Starting from 0xff shows that the reset clears the texts as well as the flags: a single byte
    // left over fails the loop below.
    memset(&mem, 0xff, sizeof(mem));
    acs.shm = &mem;
    acs.reset_msgs();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&mem);
    for (size_t i = 0; i < sizeof(mem); i++) ASSERT_EQ(p[i], 0) << i;
}

TEST(ShmemMmap, AttachRefusesMissingEmptyAndShortFiles) {
    TempDir dir;
    write_file(dir.file("empty"), 0);
    // One byte less than the 8192 of the full block, the closest size that must still be refused.
    // On POSIX systems, touching a mapped page wholly past the file's end kills the process, so
    // the size has to be checked before use.
    write_file(dir.file("short"), 8191);
    write_file(dir.file("tiny"), 1);
    const char* names[] = {"missing", "empty", "short", "tiny"};
    for (const char* name : names) {
        // A pointer that is not null beforehand proves that the failing call itself sets it to
        // null.
        void* p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(attach_shmem_mmap(dir.file(name).c_str(), &p), ERR_SHMGET) << name;
        EXPECT_EQ(p, nullptr) << name;
    }
}

TEST(ShmemMmap, CreateThenAttachSharesTheChannels) {
    TempDir dir;
    std::string path = dir.file("korva_mmap_file");
    void* created = nullptr;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), sizeof(SHARED_MEM), &created), 0);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(size_of(path), 8192);
    void* attached = nullptr;
    ASSERT_EQ(attach_shmem_mmap(path.c_str(), &attached), 0);
    ASSERT_NE(attached, nullptr);

    SHARED_MEM* client = static_cast<SHARED_MEM*>(created);
    SHARED_MEM* job = static_cast<SHARED_MEM*>(attached);
    ASSERT_TRUE(client->process_control_request.send_msg("<quit/>"));
    char msg[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(job->process_control_request.get_msg(msg));
    EXPECT_STREQ(msg, "<quit/>");
    // The job's read cleared the flag in memory both views share, so the client sees its channel
    // free again.
    EXPECT_FALSE(client->process_control_request.has_msg());

    EXPECT_EQ(detach_shmem_mmap(attached, 8192), 0);
    EXPECT_EQ(detach_shmem_mmap(created, 8192), 0);
    EXPECT_EQ(destroy_shmem_mmap(-1), 0);
}

TEST(ShmemMmap, CreateKeepsLongerFileAndZeroSizeFails) {
    TempDir dir;
    std::string path = dir.file("big");
    write_file(path, 20000);
    void* p = nullptr;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), 8192, &p), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(size_of(path), 20000);
    // The last byte of the view still holds the file's own 'x': creating over an existing file
    // neither shortens nor clears it.
    EXPECT_EQ(static_cast<char*>(p)[8191], 'x');
    detach_shmem_mmap(p, 8192);

    p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(create_shmem_mmap(dir.file("zero").c_str(), 0, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(create_shmem_mmap(dir.file("nodir/x").c_str(), 8192, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
}

// Key -1 selects the mapped file; the message sent through the creator's view must be waiting in
// the one attached here.
TEST(ShmemMmap, TheClientsChannelsAreTheFileForKeyMinusOne) {
    TempDir dir;
    std::string path = dir.file("korva_mmap_file");
    void* created = nullptr;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), sizeof(SHARED_MEM), &created), 0);
    static_cast<SHARED_MEM*>(created)->heartbeat.send_msg("<heartbeat/>");
    void* p = nullptr;
    ASSERT_EQ(attach_client_shmem(-1, path.c_str(), &p), 0);
    EXPECT_TRUE(static_cast<SHARED_MEM*>(p)->heartbeat.has_msg());
    detach_shmem_mmap(p, sizeof(SHARED_MEM));
    p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(attach_client_shmem(-1, dir.file("missing").c_str(), &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    detach_shmem_mmap(created, sizeof(SHARED_MEM));
}

#ifdef _WIN32
TEST(ShmemSysV, WindowsClientsUseTheFileWhateverTheKey) {
    // Windows has no System V segments: a key in init data still means the file.
    TempDir dir;
    std::string path = dir.file("korva_mmap_file");
    void* created = nullptr;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), sizeof(SHARED_MEM), &created), 0);
    void* p = nullptr;
    ASSERT_EQ(attach_client_shmem(0x4b001234, path.c_str(), &p), 0);
    static_cast<SHARED_MEM*>(p)->app_status.send_msg("status");
    EXPECT_TRUE(static_cast<SHARED_MEM*>(created)->app_status.has_msg());
    detach_shmem_mmap(p, sizeof(SHARED_MEM));
    detach_shmem_mmap(created, sizeof(SHARED_MEM));
}
#else
TEST(ShmemSysV, TheClientsChannelsAreTheSegmentOfAKey) {
    // The low 24 bits are the process id, the top byte differs from test to test: process 0x1234
    // gets 0x4d001234 here and 0x4b001234 in CreateAttachDestroy.
    key_t key = static_cast<key_t>(0x4d000000 | (getpid() & 0xffffff));
    // A segment left under this key by an earlier run would make the attach below succeed.
    destroy_shmem(key);
    TempDir dir;
    std::string path = dir.file("korva_mmap_file");
    void* file_view = nullptr;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), sizeof(SHARED_MEM), &file_view), 0);
    // No segment of that key: the file beside is not taken instead.
    void* p = reinterpret_cast<void*>(0x1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(attach_client_shmem(key, path.c_str(), &p), ERR_SHMGET);
    testing::internal::GetCapturedStderr();
    void* created = nullptr;
    if (create_shmem(key, sizeof(SHARED_MEM), 0, &created) != 0) {
        // GTEST_SKIP returns from the test at once, so the file's view is given up before it.
        detach_shmem_mmap(file_view, sizeof(SHARED_MEM));
        GTEST_SKIP() << "System V shared memory not available here";
    }
    static_cast<SHARED_MEM*>(created)->heartbeat.send_msg("<heartbeat/>");
    ASSERT_EQ(attach_client_shmem(key, path.c_str(), &p), 0);
    EXPECT_TRUE(static_cast<SHARED_MEM*>(p)->heartbeat.has_msg());
    // The file's channel stays empty, which proves that the attached view is the segment and not
    // the file.
    EXPECT_FALSE(static_cast<SHARED_MEM*>(file_view)->heartbeat.has_msg());
    detach_shmem(p);
    detach_shmem(created);
    EXPECT_EQ(destroy_shmem(key), 0);
    detach_shmem_mmap(file_view, sizeof(SHARED_MEM));
}

TEST(ShmemSysV, CreateAttachDestroy) {
    // A key of our own for this process, so parallel runs do not meet.
    key_t key = static_cast<key_t>(0x4b000000 | (getpid() & 0xffffff));
    destroy_shmem(key);
    void* p = nullptr;
    int rc = create_shmem(key, sizeof(SHARED_MEM), 0, &p);
    if (rc == ERR_SHMGET) GTEST_SKIP() << "System V shared memory not available here";
    ASSERT_EQ(rc, 0);
    ASSERT_NE(p, nullptr);
    void* q = nullptr;
    ASSERT_EQ(attach_shmem(key, &q), 0);
    static_cast<SHARED_MEM*>(p)->heartbeat.send_msg("<heartbeat/>");
    char msg[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(static_cast<SHARED_MEM*>(q)->heartbeat.get_msg(msg));
    EXPECT_STREQ(msg, "<heartbeat/>");
    EXPECT_EQ(print_shmem_info(key), 0);
    // Both views go before the segment is destroyed: a removed segment lives on until its last
    // detach.
    EXPECT_EQ(detach_shmem(q), 0);
    EXPECT_EQ(detach_shmem(p), 0);
    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_EQ(print_shmem_info(key), ERR_SHMGET);
    EXPECT_EQ(destroy_shmem(key), 0);  // already gone

    void* r = reinterpret_cast<void*>(0x1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(attach_shmem(key, &r), ERR_SHMGET);
    // Only the start of the message is compared; rfind from position 0 finds the text there or
    // nowhere.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("shmget in attach_shmem: ", 0), 0u);
}

TEST(ShmemSysV, CreateSetsTheGroupAndPrintsInfo) {
    key_t key = static_cast<key_t>(0x4e000000 | (getpid() & 0xffffff));
    destroy_shmem(key);
    void* p = nullptr;
    int rc = create_shmem(key, sizeof(SHARED_MEM), getgid(), &p);
    // ERR_SHMGET alone is not enough to skip: if a segment of the key exists after all, the
    // failure came later and the assertion below reports it. Size 0 without IPC_CREAT only looks
    // the key up.
    if (rc == ERR_SHMGET && shmget(key, 0, 0) < 0) GTEST_SKIP() << "System V shared memory not available here";
    ASSERT_EQ(rc, 0);
    int id = shmget(key, 0, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.gid, getgid());
    // The mask drops the status bits that the system may keep in mode beside the permissions.
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
    // One attachment is expected, the view in p; looking the id up with shmget attaches nothing.
    char expected[128];
    snprintf(expected, sizeof(expected), "shmem key: %x\t\tid: %d, size: 8192, nattach: 1\n",
             static_cast<unsigned>(key), id);
    testing::internal::CaptureStderr();
    EXPECT_EQ(print_shmem_info(key), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    detach_shmem(p);
    EXPECT_EQ(destroy_shmem(key), 0);
}

TEST(ShmemSysV, AttachRefusesShortSegment) {
    key_t key = static_cast<key_t>(0x4c000000 | (getpid() & 0xffffff));
    destroy_shmem(key);
    // Made with shmget directly, at half the 8192 bytes needed.
    if (shmget(key, 4096, IPC_CREAT | 0600) < 0) GTEST_SKIP() << "System V shared memory not available here";
    void* p = nullptr;
    EXPECT_EQ(attach_shmem(key, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(destroy_shmem(key), 0);
}
#endif  // _WIN32
