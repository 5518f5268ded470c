#include "app_ipc.h"

#include <cstdio>
#include <cstring>
#ifndef _WIN32
#include <sys/ipc.h>
#include <sys/shm.h>
#endif

#include "platform.h"
#include "status_text.h"

namespace {

// The two sides of a channel live in different processes; the flag is read
// and written with acquire and release ordering so that the text written
// before it is seen before it.
inline char load_flag(const char* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store_flag(char* p, char v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// 1024 less the flag byte is 1023, so copy_bounded moves at most 1022 characters and puts the NUL
// at buf[1023] at the latest.
const size_t TEXT_SIZE = MSG_CHANNEL_SIZE - 1;

// Bounded copy that always terminates dst and never reads src past max-1
// bytes (the other side may have left the text unterminated).
void copy_bounded(char* dst, const char* src, size_t max) {
    size_t n = 0;
    while (n + 1 < max && src[n]) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = 0;
}

}  // namespace

bool MSG_CHANNEL::get_msg(char* msg) {
    if (!load_flag(&buf[0])) return false;
    copy_bounded(msg, buf + 1, TEXT_SIZE);
    store_flag(&buf[0], 0);
    return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    if (load_flag(&buf[0])) return false;
    copy_bounded(buf + 1, msg, TEXT_SIZE);
    store_flag(&buf[0], 1);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    copy_bounded(buf + 1, msg, TEXT_SIZE);
    store_flag(&buf[0], 1);
}

bool MSG_CHANNEL::has_msg() const { return load_flag(&buf[0]) != 0; }

APP_CLIENT_SHM::APP_CLIENT_SHM() : shm(nullptr) {}

void APP_CLIENT_SHM::reset_msgs() {
    if (shm) memset(shm, 0, sizeof(SHARED_MEM));
}

int create_shmem_mmap(const char* path, size_t size, void** pp) {
    return platform_map_shared_file(path, size, true, 0, pp, nullptr);
}

int attach_shmem_mmap(const char* path, void** pp) {
    // Empty files, and files too short for the channels, are refused: the
    // channels would otherwise be read past the end of the mapping.
    return platform_map_shared_file(path, 0, false, sizeof(SHARED_MEM), pp, nullptr);
}

int detach_shmem_mmap(void* p, size_t size) { return platform_unmap_shared_file(p, size); }

int destroy_shmem_mmap(int) { return 0; }

int attach_client_shmem(int key, const char* path, void** pp) {
#ifndef _WIN32
    if (key != -1) return attach_shmem(static_cast<key_t>(key), pp);
#else
    (void)key;
#endif
    return attach_shmem_mmap(path, pp);
}

// System V segments exist on POSIX systems only; Windows clients use the file.
#ifndef _WIN32
int create_shmem(key_t key, int size, gid_t gid, void** pp) {
    int id = shmget(key, static_cast<size_t>(size), IPC_CREAT | 0666);
    if (id < 0) id = shmget(key, static_cast<size_t>(size), IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        fprintf(stderr, "shmem size: %d\n", size);
        return ERR_SHMGET;
    }
    if (gid) {
        struct shmid_ds buf;
        if (shmctl(id, IPC_STAT, &buf) != 0) {
            perror("shmget: shmctl STAT");
            return ERR_SHMGET;
        }
        buf.shm_perm.gid = gid;
        if (shmctl(id, IPC_SET, &buf) != 0) {
            perror("shmget: shmctl IPC_SET");
            return ERR_SHMGET;
        }
    }
    return attach_shmem(key, pp);
}

int attach_shmem(key_t key, void** pp) {
    // Size 0 without IPC_CREAT looks up an existing segment and creates nothing.
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) {
        perror("shmctl STAT in attach_shmem");
        return ERR_SHMGET;
    }
    if (static_cast<size_t>(buf.shm_segsz) < sizeof(SHARED_MEM)) {
        fprintf(stderr, "attach_shmem: segment of %lu bytes is too small\n",
                static_cast<unsigned long>(buf.shm_segsz));
        return ERR_SHMGET;
    }
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    *pp = p;
    return 0;
}

int detach_shmem(void* p) { return shmdt(p); }

int destroy_shmem(key_t key) {
    int id = shmget(key, 0, 0);
    // A segment that does not exist counts as already removed.
    if (id < 0) return 0;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) {
        perror("shmctl STAT");
        return ERR_SHMCTL;
    }
    // IPC_RMID marks the segment for removal; processes still attached keep the memory until the
    // last one detaches.
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        perror("shmctl RMID");
        return ERR_SHMCTL;
    }
    return 0;
}

int print_shmem_info(key_t key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return ERR_SHMGET;
    struct shmid_ds buf;
    if (shmctl(id, IPC_STAT, &buf) != 0) return ERR_SHMGET;
    fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key), id,
            static_cast<int>(buf.shm_segsz), static_cast<int>(buf.shm_nattch));
    return 0;
}
#endif  // _WIN32
