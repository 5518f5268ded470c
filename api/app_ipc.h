// The shared-memory segment between the client and a running job: eight
// one-slot message channels, and the functions that create, attach, detach
// and remove the segment (a memory-mapped file or a System V segment).
#ifndef LARKSPINDLE_APP_IPC_H
#define LARKSPINDLE_APP_IPC_H

#include <cstddef>
#include <sys/types.h>

#define MSG_CHANNEL_SIZE 1024

// One slot: byte 0 is the full flag, bytes 1-1023 the NUL-terminated text.
// Each channel has one writer and one reader; the flag hands the slot over
// (the writer fills the text before setting it, the reader copies the text
// before clearing it), so no lock is needed.
struct MSG_CHANNEL {
    char buf[MSG_CHANNEL_SIZE];

    // Copies a waiting message into msg (at most 1023 bytes with the NUL)
    // and empties the slot. False, msg untouched, if nothing waits.
    bool get_msg(char* msg);
    // Puts msg in an empty slot (cut to 1022 characters). False, slot
    // untouched, if the earlier message has not been taken yet.
    bool send_msg(const char* msg);
    // Puts msg in the slot whatever it holds.
    void send_msg_overwrite(const char* msg);
    // True while a message waits.
    bool has_msg() const;
};

// The segment's content, 8192 bytes, channels in this order.
struct SHARED_MEM {
    MSG_CHANNEL process_control_request;  // client to job
    MSG_CHANNEL spare_channel_2;
    MSG_CHANNEL spare_channel_3;
    MSG_CHANNEL graphics_reply;           // job to client
    MSG_CHANNEL heartbeat;                // client to job
    MSG_CHANNEL app_status;               // job to client
    MSG_CHANNEL trickle_up;               // job to client
    MSG_CHANNEL trickle_down;             // client to job
};

static_assert(sizeof(MSG_CHANNEL) == 1024, "a channel is 1024 bytes");
static_assert(sizeof(SHARED_MEM) == 8192, "the segment is 8192 bytes");

struct APP_CLIENT_SHM {
    SHARED_MEM* shm;

    APP_CLIENT_SHM();
    // Empties all eight channels.
    void reset_msgs();
};

// Memory-mapped file, the same on every system (a file mapping on
// Windows). A file shorter than a SHARED_MEM is refused by
// attach_shmem_mmap, so that nothing is read past its end.
int create_shmem_mmap(const char* path, size_t size, void** pp);
int attach_shmem_mmap(const char* path, void** pp);
int detach_shmem_mmap(void* p, size_t size);
int destroy_shmem_mmap(int key);

// The client's channels as its init data names them: the System V segment
// of key, or the file at path for key -1. Windows has no such segments;
// there its clients always use the file.
int attach_client_shmem(int key, const char* path, void** pp);

// System V segment (not on Windows). attach_shmem refuses a segment shorter
// than a SHARED_MEM.
#ifndef _WIN32
int create_shmem(key_t key, int size, gid_t gid, void** pp);
int attach_shmem(key_t key, void** pp);
int detach_shmem(void* p);
int destroy_shmem(key_t key);
int print_shmem_info(key_t key);
#endif

#endif
