#include "filesys.h"

// What differs between the systems is in the platform layer (platform.h,
// "files"); what is here holds on every one of them.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform.h"
#include "status_text.h"
#include "util.h"

std::string korva_failed_file;

// Uniform in [0, max_seconds], from the process's shared generator.
static double random_pause(double max_seconds) {
    // RAND_MAX: 2^31-1 on Linux and macOS, but 32767 on Windows.
    return max_seconds * (static_cast<double>(rand()) / static_cast<double>(RAND_MAX));
}

// ---- opening and existence -------------------------------------------------

FILE* korva_fopen(const char* path, const char* mode) {
    if (strchr(mode, 'r') && platform_entry(path, true) == PLATFORM_NO_ENTRY) return nullptr;
    FILE* f = platform_fopen(path, mode);
    for (int retries = 0; !f && retries < 5; retries++) {
        int err = errno;
        korva_sleep(random_pause(1.0));
        if (err != EINTR) return nullptr;
        f = platform_fopen(path, mode);
    }
    return f;
}

int korva_file_exists(const char* path) { return platform_entry(path, true) != PLATFORM_NO_ENTRY ? 1 : 0; }

int korva_file_or_symlink_exists(const char* path) { return platform_entry(path, false) != PLATFORM_NO_ENTRY ? 1 : 0; }

int is_file(const char* path) { return platform_entry(path, false) == PLATFORM_ENTRY_FILE ? 1 : 0; }

int is_dir(const char* path) { return platform_entry(path, false) == PLATFORM_ENTRY_DIR ? 1 : 0; }

int is_symlink(const char* path) { return platform_entry(path, false) == PLATFORM_ENTRY_LINK ? 1 : 0; }

int is_file_follow_symlinks(const char* path) { return platform_entry(path, true) == PLATFORM_ENTRY_FILE ? 1 : 0; }

int is_dir_follow_symlinks(const char* path) { return platform_entry(path, true) == PLATFORM_ENTRY_DIR ? 1 : 0; }

int file_size(const char* path, double& size) {
    long long n = 0;
    if (platform_entry(path, true, &n) == PLATFORM_NO_ENTRY) return ERR_NOT_FOUND;
    size = static_cast<double>(n);
    return 0;
}

// An existing file is left entirely alone, its times included.
int korva_touch_file(const char* path) {
    if (korva_file_exists(path)) return 0;
    FILE* f = korva_fopen(path, "w");
    if (!f) return -1;
    fclose(f);
    return 0;
}

// ---- reading files another party can plant or swap -----------------------

int open_regular_file(const char* path, struct stat& st, FILE_LINKS links) {
    return platform_open_regular_file(path, st, links == FOLLOW_LINKS);
}

int read_file_bounded(const char* path, std::string& out, size_t limit, FILE_LINKS links) {
    out.clear();
    struct stat st;
    int fd = open_regular_file(path, st, links);
    if (fd < 0) {
        if (errno == ENOENT) return ERR_NOT_FOUND;
        if (errno == ELOOP || errno == EINVAL) return ERR_NOT_REGULAR_FILE;
        return ERR_FOPEN;
    }
    if (st.st_size < 0 || (unsigned long long)st.st_size > (unsigned long long)limit) {
        close(fd);
        return ERR_FILE_TOO_LARGE;
    }
    size_t want = (size_t)st.st_size;
    out.resize(want);
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, &out[got], want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            out.clear();
            errno = err;
            return ERR_FOPEN;
        }
        if (n == 0) break;  // it shrank meanwhile: what is there
        got += (size_t)n;
    }
    out.resize(got);
    close(fd);
    return 0;
}

std::string bounded_read_failure(int rc, size_t limit) {
    switch (rc) {
    case ERR_NOT_FOUND: return "no such file";
    case ERR_NOT_REGULAR_FILE: return "not a regular file";
    case ERR_FILE_TOO_LARGE: return "larger than " + std::to_string(limit) + " bytes";
    default: return strerror(errno);
    }
}

// ---- writing the program's own files -------------------------------------

int open_own_file(const char* path, int flags, mode_t mode) {
    return platform_open_own_file(path, flags, static_cast<unsigned>(mode));
}

FILE* fopen_own_file(const char* path, const char* mode) {
    bool append = mode[0] == 'a';
    int fd = open_own_file(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    if (fd < 0) return nullptr;
    // Binary: Windows' C library would otherwise write every line end as
    // CR LF ("b" changes nothing on POSIX).
    FILE* f = fdopen(fd, append ? "ab" : "wb");
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

// ---- changing files ------------------------------------------------------

int write_file_atomically(const char* path, const std::string& text) {
    return platform_write_file_atomically(path, text);
}

int korva_delete_file(const char* path) {
    // Not followed: a dangling link still exists and is removed like any file.
    if (platform_entry(path, false) == PLATFORM_NO_ENTRY) return 0;
    if (platform_unlink(path) == 0) return 0;
    double start = monotonic_time();
    for (;;) {
        korva_sleep(random_pause(2.0));
        if (platform_unlink(path) == 0) return 0;
        if (errno == ENOENT) return 0;
        if (monotonic_time() - start > 5) break;
    }
    korva_failed_file = path;
    return ERR_UNLINK;
}

int korva_rename(const char* old_path, const char* new_path) {
    int retval = platform_rename(old_path, new_path);
    if (!retval) return 0;
    double start = monotonic_time();
    for (;;) {
        korva_sleep(random_pause(2.0));
        retval = platform_rename(old_path, new_path);
        if (!retval) return 0;
        if (monotonic_time() - start > 5) return retval;
    }
}

int korva_copy(const char* src, const char* dst) {
    struct stat src_st;
    int src_fd = open_regular_file(src, src_st, FOLLOW_LINKS);
    if (src_fd < 0) return ERR_FOPEN;
    FILE* in = fdopen(src_fd, "rb");
    if (!in) {
        close(src_fd);
        return ERR_FOPEN;
    }
    // The copy is the program's own file (an archived log, for one): a
    // link planted at its name is replaced, never written through.
    FILE* out = fopen_own_file(dst, "w");
    if (!out) {
        fclose(in);
        return ERR_FOPEN;
    }
    int retval = 0;
    static const size_t BLOCK = 65536;
    char* buf = static_cast<char*>(malloc(BLOCK));
    if (!buf) {
        fclose(in);
        fclose(out);
        return ERR_MALLOC;
    }
    for (;;) {
        size_t n = fread(buf, 1, BLOCK, in);
        if (n == 0) break;
        if (fwrite(buf, 1, n, out) != n) {
            retval = ERR_FWRITE;
            break;
        }
    }
    free(buf);
    fclose(in);
    // Owner, group and mode of the file whose data was copied (for a link,
    // its target: a link's own mode is 0777 and would leave the copy
    // writable by everyone), set on the copy's descriptor, not by name.
    if (fflush(out) != 0 && !retval) retval = ERR_FWRITE;
    platform_copy_owner_and_mode(fileno(out), src_st);
    if (fclose(out) != 0 && !retval) retval = ERR_FWRITE;
    return retval;
}

int korva_truncate(const char* path, double size) {
    if (platform_truncate(path, static_cast<long long>(size)) != 0) return ERR_TRUNCATE;
    return 0;
}

// ---- directories -----------------------------------------------------------

int korva_mkdir(const char* path) {
    if (is_dir_follow_symlinks(path)) return 0;
    if (platform_mkdir(path) != 0) return ERR_MKDIR;
    return 0;
}

int korva_make_dirs(const char* dir, const char* filepath) {
    std::string path = dir;
    const char* p = filepath;
    for (;;) {
        const char* slash = strchr(p, '/');
        if (!slash) break;
        if (slash > p) {
            path += "/";
            path.append(p, static_cast<size_t>(slash - p));
            int retval = korva_mkdir(path.c_str());
            if (retval) return retval;
        }
        p = slash + 1;
    }
    return 0;
}

int korva_rmdir(const char* path) {
    if (platform_rmdir(path) != 0) return ERR_RMDIR;
    return 0;
}

int korva_chown(const char* path, unsigned gid) {
    if (gid == 0) return 0;
    if (platform_chown_group(path, gid) != 0) return ERR_CHOWN;
    return 0;
}

int clean_out_dir(const char* dir) {
    DIRREF d = dir_open(dir);
    if (!d) return 0;
    char name[KORVA_PATH_MAX];
    int retval = 0;
    while (dir_scan(name, d, sizeof(name)) == 0) {
        std::string path = std::string(dir) + "/" + name;
        // A link is removed itself; descending into it would delete whatever
        // it points at, possibly far outside dir.
        if (!is_symlink(path.c_str())) {
            clean_out_dir(path.c_str());
            platform_rmdir(path.c_str());
        }
        retval = korva_delete_file(path.c_str());
        if (retval) break;
    }
    dir_close(d);
    return retval;
}

int dir_size(const char* dir, double& size, bool recurse) {
    size = 0;
    DIRREF d = dir_open(dir);
    if (!d) return ERR_OPENDIR;
    char name[KORVA_PATH_MAX];
    while (dir_scan(name, d, sizeof(name)) == 0) {
        std::string path = std::string(dir) + "/" + name;
        long long n = 0;
        PLATFORM_ENTRY kind = platform_entry(path.c_str(), false, &n);
        if (kind == PLATFORM_ENTRY_DIR) {
            if (recurse) {
                double sub = 0;
                if (dir_size(path.c_str(), sub, true) == 0) size += sub;
            }
        } else if (kind == PLATFORM_ENTRY_FILE) {
            size += static_cast<double>(n);
        }
    }
    dir_close(d);
    return 0;
}

int is_dir_empty(const char* dir) {
    DIRREF d = dir_open(dir);
    // A directory that cannot be opened is reported as empty.
    if (!d) return 1;
    int retval = dir_scan(nullptr, d, 0) == 0 ? 0 : 1;
    dir_close(d);
    return retval;
}

DIRREF dir_open(const char* dir) {
    return platform_dir_open(dir);
}

int dir_scan(char* name, DIRREF d, int len) {
    if (!d) return ERR_READDIR;
    std::string entry;
    if (!platform_dir_next(d, entry)) return ERR_READDIR;
    if (name && len > 0) {
        strncpy(name, entry.c_str(), static_cast<size_t>(len) - 1);
        name[len - 1] = 0;
    }
    return 0;
}

void dir_close(DIRREF d) {
    platform_dir_close(d);
}

DirScanner::DirScanner(const std::string& dir) : dirp(platform_dir_open(dir.c_str())) {}

DirScanner::~DirScanner() {
    platform_dir_close(dirp);
}

bool DirScanner::scan(std::string& name) {
    if (!dirp) return false;
    for (;;) {
        if (!platform_dir_next(dirp, name)) return false;
        if (name[0] == '.') continue;
        return true;
    }
}

// ---- paths and file systems ------------------------------------------------

std::string korva_getcwd() { return platform_getcwd(); }

std::string relative_to_absolute(const char* rel) {
    std::string out = korva_getcwd();
    if (rel && *rel) out += std::string("/") + rel;
    return out;
}

int get_filesystem_info(double& total, double& free_space, const char* path) {
    if (!platform_filesystem_space(path, total, free_space)) return ERR_STATFS;
    return 0;
}

// ---- locking -------------------------------------------------------------

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* path) {
    // Held already: POSIX would grant it again, Windows (a lock per
    // handle) would refuse its own holder.
    if (locked) return 0;
    if (fd < 0) {
        // A FIFO planted there must not hold the start, nor a link lock
        // (and create) a file elsewhere.
        fd = open_own_file(path, O_WRONLY | O_CREAT, 0664);
        if (fd < 0) return ERR_OPEN;
    }
    if (!platform_lock_fd(fd)) return ERR_FCNTL;
    locked = true;
    return 0;
}

// Closing the descriptor gives up the lock, and then the file is deleted. The result is 0 even if
// the deletion fails.
int FILE_LOCK::unlock(const char* path) {
    if (fd >= 0) close(fd);
    fd = -1;
    korva_delete_file(path);
    locked = false;
    return 0;
}
