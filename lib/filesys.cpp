#include "filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "status_text.h"
#include "util.h"

std::string korva_failed_file;

// Uniform in [0, max_seconds], from the process's shared generator.
static double random_pause(double max_seconds) {
    return max_seconds * (static_cast<double>(rand()) / 2147483647.0);
}

// ---- opening and existence -------------------------------------------------

FILE* korva_fopen(const char* path, const char* mode) {
    struct stat sb;
    if (strchr(mode, 'r') && stat(path, &sb) != 0) return nullptr;
    FILE* f = fopen(path, mode);
    for (int retries = 0; !f && retries < 5; retries++) {
        int err = errno;
        korva_sleep(random_pause(1.0));
        if (err != EINTR) return nullptr;
        f = fopen(path, mode);
    }
    if (f) fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    return f;
}

int korva_file_exists(const char* path) {
    struct stat sb;
    return stat(path, &sb) == 0 ? 1 : 0;
}

int korva_file_or_symlink_exists(const char* path) {
    struct stat sb;
    return lstat(path, &sb) == 0 ? 1 : 0;
}

int is_file(const char* path) {
    struct stat sb;
    return (lstat(path, &sb) == 0 && S_ISREG(sb.st_mode)) ? 1 : 0;
}

int is_dir(const char* path) {
    struct stat sb;
    return (lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode)) ? 1 : 0;
}

int is_symlink(const char* path) {
    struct stat sb;
    return (lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode)) ? 1 : 0;
}

int is_file_follow_symlinks(const char* path) {
    struct stat sb;
    return (stat(path, &sb) == 0 && S_ISREG(sb.st_mode)) ? 1 : 0;
}

int is_dir_follow_symlinks(const char* path) {
    struct stat sb;
    return (stat(path, &sb) == 0 && S_ISDIR(sb.st_mode)) ? 1 : 0;
}

int file_size(const char* path, double& size) {
    struct stat sb;
    if (stat(path, &sb) != 0) return ERR_NOT_FOUND;
    size = static_cast<double>(static_cast<long long>(sb.st_size));
    return 0;
}

int korva_touch_file(const char* path) {
    if (korva_file_exists(path)) return 0;
    FILE* f = korva_fopen(path, "w");
    if (!f) return -1;
    fclose(f);
    return 0;
}

// ---- reading files another party can plant or swap -----------------------

int open_regular_file(const char* path, struct stat& st, FILE_LINKS links) {
    // A look before the open keeps a device from being opened at all (some
    // act on open); the look after it, at the descriptor, holds against a
    // swap in between.
    int looked = links == NO_LINKS ? lstat(path, &st) : stat(path, &st);
    if (looked != 0) return -1;
    if (links == NO_LINKS && S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == NO_LINKS ? O_NOFOLLOW : 0);
    int fd;
    do {
        fd = open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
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
    bool create = (flags & O_CREAT) != 0;
    // Each pass removes one planted entry; one planted again at once, in a
    // race, fails the open rather than loop.
    for (int pass = 0; pass < 3; pass++) {
        struct stat st;
        if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
            if (S_ISDIR(st.st_mode)) {
                errno = EISDIR;
                return -1;
            }
            if (!create) {
                errno = S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
                return -1;
            }
            if (unlink(path) != 0 && errno != ENOENT) return -1;
        }
        int fd;
        do {
            fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // A link (ELOOP) or a FIFO without reader (ENXIO) put there
            // after the look: looked at again.
            if (create && (errno == ELOOP || errno == ENXIO)) continue;
            return -1;
        }
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            int fl = fcntl(fd, F_GETFL);
            if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
            return fd;
        }
        close(fd);
        if (!create) break;
    }
    errno = EINVAL;
    return -1;
}

FILE* fopen_own_file(const char* path, const char* mode) {
    bool append = mode[0] == 'a';
    int fd = open_own_file(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, append ? "a" : "w");
    if (!f) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

// ---- changing files ------------------------------------------------------

int write_file_atomically(const char* path, const std::string& text) {
    std::string temp = std::string(path) + ".new";
    // A stale temporary file (or whatever was planted under its name) goes
    // first; the exclusive create then fails rather than follow a link
    // planted in between.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) return ERR_FOPEN;
    int fd;
    do {
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ERR_FOPEN;
    int rc = 0;
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            rc = ERR_FWRITE;
            break;
        }
        done += (size_t)n;
    }
    if (!rc && fsync(fd) != 0) rc = ERR_FSYNC;
    int err = errno;
    if (close(fd) != 0 && !rc) {
        rc = ERR_FWRITE;
        err = errno;
    }
    if (!rc && rename(temp.c_str(), path) != 0) {
        rc = ERR_RENAME;
        err = errno;
    }
    if (rc) {
        unlink(temp.c_str());
        errno = err;
        return rc;
    }
    // The rename itself made durable: the directory that holds path.
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    int dfd = open(dir.c_str(), O_RDONLY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

int korva_delete_file(const char* path) {
    struct stat sb;
    // lstat: a dangling link still exists and is removed like any file.
    if (lstat(path, &sb) != 0) return 0;
    if (unlink(path) == 0) return 0;
    double start = monotonic_time();
    for (;;) {
        korva_sleep(random_pause(2.0));
        if (unlink(path) == 0) return 0;
        if (errno == ENOENT) return 0;
        if (monotonic_time() - start > 5) break;
    }
    korva_failed_file = path;
    return ERR_UNLINK;
}

// Runs the system's mv with the two paths as separate arguments, never
// through a shell; "--" keeps a path beginning with '-' from being an option.
static int move_with_utility(const char* old_path, const char* new_path) {
    pid_t pid = fork();
    if (pid < 0) return ERR_RENAME;
    if (pid == 0) {
        const char* argv[] = {"mv", "--", old_path, new_path, nullptr};
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execv("/bin/mv", const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return ERR_RENAME;
    }
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : ERR_RENAME;
}

static int rename_once(const char* old_path, const char* new_path) {
    if (rename(old_path, new_path) == 0) return 0;
    // Given a directory (or a link to one) as destination, mv would move the
    // file into it and report success; rename() refuses, and so do we.
    if (is_dir_follow_symlinks(new_path)) return ERR_RENAME;
    return move_with_utility(old_path, new_path);
}

int korva_rename(const char* old_path, const char* new_path) {
    int retval = rename_once(old_path, new_path);
    if (!retval) return 0;
    double start = monotonic_time();
    for (;;) {
        korva_sleep(random_pause(2.0));
        retval = rename_once(old_path, new_path);
        if (!retval) return 0;
        if (monotonic_time() - start > 5) return retval;
    }
}

int korva_copy(const char* src, const char* dst) {
    struct stat src_st;
    int src_fd = open_regular_file(src, src_st, FOLLOW_LINKS);
    if (src_fd < 0) return ERR_FOPEN;
    FILE* in = fdopen(src_fd, "r");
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
    if (fchown(fileno(out), src_st.st_uid, src_st.st_gid) != 0) {
        // Only the super-user may give files away; not an error.
    }
    fchmod(fileno(out), src_st.st_mode & 07777);
    if (fclose(out) != 0 && !retval) retval = ERR_FWRITE;
    return retval;
}

int korva_copy_at(const char* src, int dirfd, const char* name) {
    int in = open(src, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return ERR_FOPEN;
    struct stat sb;
    if (fstat(in, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(in);
        return ERR_FOPEN;
    }
    int out = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return ERR_FOPEN;
    }
    int retval = 0;
    static const size_t BLOCK = 65536;
    char* buf = static_cast<char*>(malloc(BLOCK));
    if (!buf) retval = ERR_MALLOC;
    while (!retval) {
        ssize_t n = read(in, buf, BLOCK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) retval = ERR_FWRITE;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                retval = ERR_FWRITE;
                break;
            }
            done += w;
        }
    }
    free(buf);
    close(in);
    if (fchown(out, sb.st_uid, sb.st_gid) != 0) {
        // Only the super-user may give files away; not an error.
    }
    fchmod(out, sb.st_mode & 07777);
    if (close(out) != 0 && !retval) retval = ERR_FWRITE;
    return retval;
}

int korva_truncate(const char* path, double size) {
    if (truncate(path, static_cast<off_t>(size)) != 0) return ERR_TRUNCATE;
    return 0;
}

// ---- directories -----------------------------------------------------------

int korva_mkdir(const char* path) {
    if (is_dir_follow_symlinks(path)) return 0;
    // mkdir then chmod gives 0771 whatever the umask, without changing the
    // process-wide umask under other threads' feet.
    if (mkdir(path, 0771) != 0) return ERR_MKDIR;
    if (chmod(path, 0771) != 0) return ERR_MKDIR;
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
    if (rmdir(path) != 0) return ERR_RMDIR;
    return 0;
}

int korva_chown(const char* path, gid_t gid) {
    if (gid == 0) return 0;
    if (chown(path, static_cast<uid_t>(-1), gid) != 0) return ERR_CHOWN;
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
            rmdir(path.c_str());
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
        struct stat sb;
        if (lstat(path.c_str(), &sb) != 0) continue;
        if (S_ISDIR(sb.st_mode)) {
            if (recurse) {
                double sub = 0;
                if (dir_size(path.c_str(), sub, true) == 0) size += sub;
            }
        } else if (S_ISREG(sb.st_mode)) {
            size += static_cast<double>(static_cast<long long>(sb.st_size));
        }
    }
    dir_close(d);
    return 0;
}

int is_dir_empty(const char* dir) {
    DIRREF d = dir_open(dir);
    if (!d) return 1;
    int retval = dir_scan(nullptr, d, 0) == 0 ? 0 : 1;
    dir_close(d);
    return retval;
}

DIRREF dir_open(const char* dir) {
    return opendir(dir);
}

int dir_scan(char* name, DIRREF d, int len) {
    if (!d) return ERR_READDIR;
    for (;;) {
        struct dirent* e = readdir(d);
        if (!e) return ERR_READDIR;
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (name && len > 0) {
            strncpy(name, e->d_name, static_cast<size_t>(len) - 1);
            name[len - 1] = 0;
        }
        return 0;
    }
}

void dir_close(DIRREF d) {
    if (d) closedir(d);
}

DirScanner::DirScanner(const std::string& dir) : dirp(opendir(dir.c_str())) {}

DirScanner::~DirScanner() {
    if (dirp) closedir(dirp);
}

bool DirScanner::scan(std::string& name) {
    if (!dirp) return false;
    for (;;) {
        struct dirent* e = readdir(dirp);
        if (!e) return false;
        if (e->d_name[0] == '.') continue;
        name = e->d_name;
        return true;
    }
}

// ---- paths and file systems ------------------------------------------------

std::string korva_getcwd() {
    // A slot may lie deeper than any fixed buffer: grow until it fits.
    std::vector<char> buf(1024);
    for (;;) {
        if (getcwd(buf.data(), buf.size())) return buf.data();
        if (errno != ERANGE) return "";
        buf.resize(buf.size() * 2);
    }
}

std::string relative_to_absolute(const char* rel) {
    std::string out = korva_getcwd();
    if (rel && *rel) out += std::string("/") + rel;
    return out;
}

int get_filesystem_info(double& total, double& free_space, const char* path) {
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) {
        perror("statvfs");
        return ERR_STATFS;
    }
    double bsize = static_cast<double>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    total = bsize * static_cast<double>(fs.f_blocks);
    free_space = bsize * static_cast<double>(fs.f_bavail);
    return 0;
}

// ---- locking -------------------------------------------------------------

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* path) {
    if (fd < 0) {
        // A FIFO planted there must not hold the start, nor a link lock
        // (and create) a file elsewhere.
        fd = open_own_file(path, O_WRONLY | O_CREAT, 0664);
        if (fd < 0) return ERR_OPEN;
    }
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_SETLK, &fl) != 0) return ERR_FCNTL;
    locked = true;
    return 0;
}

int FILE_LOCK::unlock(const char* path) {
    if (fd >= 0) close(fd);
    fd = -1;
    korva_delete_file(path);
    locked = false;
    return 0;
}
