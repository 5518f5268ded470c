// File-system helpers used everywhere instead of plain system calls: opens
// that retry on interruption and are close-on-exec, bounded reads of files
// another party may have planted, atomic replacement of a file, deletes and
// renames that retry for a few seconds, copies that keep owner and mode,
// directories created 0771, directory listing, and the slot's advisory lock.
#ifndef LARKSPINDLE_FILESYS_H
#define LARKSPINDLE_FILESYS_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

#define KORVA_PATH_MAX 1024

// Path of the last file korva_delete_file could not delete, whole.
extern std::string korva_failed_file;

// ---- opening and existence -------------------------------------------------
// fopen that returns null at once for a missing file opened for reading,
// retries up to 5 times on EINTR after a random pause of up to 1 s, and
// marks the descriptor close-on-exec.
FILE* korva_fopen(const char* path, const char* mode);
int korva_file_exists(const char* path);            // follows links
int korva_file_or_symlink_exists(const char* path);  // does not follow a final link
int is_file(const char* path);                      // regular file, not followed
int is_dir(const char* path);                       // directory, not followed
int is_symlink(const char* path);
int is_file_follow_symlinks(const char* path);
int is_dir_follow_symlinks(const char* path);
// size = length in bytes; ERR_NOT_FOUND if the file cannot be examined.
int file_size(const char* path, double& size);
// Creates the file empty if it does not exist; 0 or -1.
int korva_touch_file(const char* path);

// ---- reading files another party can plant or swap -----------------------
// Every file read as input (the job file, the slot's records, the
// hypervisor's logs) goes through these, so that a FIFO cannot block the
// open, a device such as /dev/zero cannot be read without end, and a file
// cannot make the wrapper read more than it means to.

// Whether a final symbolic link is followed: never for the wrapper's own
// files (a planted link must not redirect them), as a user may have set it
// up for files that others provide.
enum FILE_LINKS { FOLLOW_LINKS, NO_LINKS };

// Opens path read-only, non-blocking and close-on-exec, and lets through
// only a regular file; st is filled from the open descriptor. Returns the
// descriptor, or -1 with errno: ENOENT (missing), ELOOP (a link, with
// NO_LINKS), EINVAL (not a regular file), or the open's own error. The
// descriptor stays non-blocking, which changes nothing for a regular file.
int open_regular_file(const char* path, struct stat& st, FILE_LINKS links);

// Reads the whole regular file path into out, through open_regular_file,
// never more than the size fstat gave (a file that grows meanwhile is read
// as it was) and never more than limit bytes. 0 with out set; otherwise
// out is empty and: ERR_NOT_FOUND (no such file), ERR_NOT_REGULAR_FILE
// (a FIFO, a device, a directory, or a link with NO_LINKS),
// ERR_FILE_TOO_LARGE (more than limit bytes), ERR_FOPEN (cannot be opened
// or read; errno tells why).
int read_file_bounded(const char* path, std::string& out, size_t limit, FILE_LINKS links);

// The reason of a failed read_file_bounded for a log line, e.g. "not a
// regular file", "larger than 4096 bytes", "Permission denied".
std::string bounded_read_failure(int rc, size_t limit);

// ---- writing the program's own files -------------------------------------
// Every file the program, its runtime or the client simulator writes in a
// directory others can write into (the slot: its logs, the trace and replay
// files, the markers and messages to the client, the lock, the channel
// file) is opened through this, or replaced whole by write_file_atomically.
// Never through a symbolic link, never blocking on a FIFO, and only a
// regular file: with O_CREAT in flags, whatever else stands under the name
// (a link, dangling or not, a FIFO, a device, a socket) is unlinked and a
// new file created in its place, so that the program writes its own file
// and nothing else; without O_CREAT only an existing regular file is
// opened. flags: O_WRONLY or O_RDWR, with O_CREAT, O_APPEND, O_TRUNC as
// needed. Returns a blocking, close-on-exec descriptor, or -1 with errno
// (EISDIR: a directory stands there; EINVAL: not a regular file, without
// O_CREAT).
int open_own_file(const char* path, int flags, mode_t mode = 0666);
// The same as a stream: mode "a" (append, created) or "w" (truncated,
// created). Null with errno on failure.
FILE* fopen_own_file(const char* path, const char* mode);

// ---- changing files ------------------------------------------------------
// Replaces path's content with text so that a crash or a full disk leaves
// either the old or the new content, never a part: the text goes to
// path + ".new", created exclusively and never through a link (a stale
// one, link or not, is unlinked first, so a planted link to a host file is
// never written through), is fsynced, renamed over path (which replaces a
// link there rather than following it) and the directory fsynced.
// 0, or ERR_FOPEN / ERR_FWRITE / ERR_FSYNC / ERR_RENAME with errno set and
// the temporary file removed.
int write_file_atomically(const char* path, const std::string& text);
// Unlinks, retrying for 5 s with random pauses; a missing path is success.
// On failure the path is left in korva_failed_file and ERR_UNLINK returned.
int korva_delete_file(const char* path);
// rename(), falling back to the system's mv (never to move into an existing
// directory); retried for 5 s. 0 or ERR_RENAME.
int korva_rename(const char* old_path, const char* new_path);
// Copies the data, then the owner, group and permission bits of src.
int korva_copy(const char* src, const char* dst);
// Copies src into a new file name in the directory dirfd, for directories
// another party can write into: the file is created exclusively and never
// through a link (an entry already there, link or not, fails the copy with
// ERR_FOPEN and is left alone), and owner and mode (those of src) are set
// on the new file's descriptor, not by name. dirfd is a directory
// descriptor (POSIX) or a held directory's (PLATFORM_HELD_DIR::fd, Windows:
// the copy is created relative to its handle); in the platform layer.
int korva_copy_at(const char* src, int dirfd, const char* name);
int korva_truncate(const char* path, double size);

// ---- directories -----------------------------------------------------------
// 0 if already a directory; otherwise created with mode 0771 exactly.
int korva_mkdir(const char* path);
// Creates, below dir, every directory leading to filepath (not its last part).
int korva_make_dirs(const char* dir, const char* filepath);
int korva_rmdir(const char* path);
// Sets the group (owner unchanged) unless gid is 0 (a gid_t; Windows,
// which has no such groups, only asks that path exists).
int korva_chown(const char* path, unsigned gid);
// Deletes everything below dir, keeping dir itself.
int clean_out_dir(const char* dir);
// Total bytes of the regular files in dir (and below it with recurse).
int dir_size(const char* dir, double& size, bool recurse = true);
// 1 if dir cannot be opened or holds nothing besides "." and "..".
int is_dir_empty(const char* dir);

struct PLATFORM_DIR;
typedef PLATFORM_DIR* DIRREF;
DIRREF dir_open(const char* dir);
// Next name other than "." and ".." (copied bounded by len unless name is
// null); ERR_READDIR at the end.
int dir_scan(char* name, DIRREF d, int len);
void dir_close(DIRREF d);

// Listing that skips every name beginning with "." (hidden files too).
class DirScanner {
public:
    explicit DirScanner(const std::string& dir);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;
    // False at the end, or when the directory could not be opened.
    bool scan(std::string& name);

private:
    PLATFORM_DIR* dirp;
};

// ---- paths and file systems ------------------------------------------------
// The current directory, however long; empty when it cannot be told.
std::string korva_getcwd();
// The current directory, then "/" rel unless rel is empty.
std::string relative_to_absolute(const char* rel);
// Size of, and space available to unprivileged users on, the file system
// holding path, in bytes. ERR_STATFS on failure.
int get_filesystem_info(double& total, double& free_space, const char* path = ".");

// ---- locking -------------------------------------------------------------
// An advisory write lock on a whole file, held by this process until
// unlock, close or exit. A second process gets ERR_FCNTL.
class FILE_LOCK {
public:
    int fd;
    bool locked;
    FILE_LOCK();
    ~FILE_LOCK();  // closes fd; does not delete the file
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;
    // 0, ERR_OPEN (cannot open/create) or ERR_FCNTL (held elsewhere).
    int lock(const char* path);
    // Closes, deletes the lock file; always 0.
    int unlock(const char* path);
};

#endif
