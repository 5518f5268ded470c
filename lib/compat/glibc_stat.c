/* The stat functions for executables built against glibc before 2.33 by the
 * Zig compiler (the portable Linux release, see
 * cmake/toolchains/linux-x86_64-glibc2.17.cmake). Those glibc releases
 * export stat(), lstat(), fstat() and fstatat() only as __xstat() & co.,
 * and the linker takes the plain names from a small static library linked
 * into each program. Zig 0.11's copy of that library calls the kernel
 * itself and, on failure, sets an errno of its own instead of the C
 * library's: stat() of a missing file returns -1 with errno unchanged, so
 * "No such file or directory" turns into whatever errno held before (even
 * "Success"). These definitions take precedence over that library's weak
 * ones and go through glibc's own functions, which set the real errno.
 * Linked as objects into every executable of that build (CMakeLists.txt);
 * elsewhere this file compiles to nothing. */
#define _LARGEFILE64_SOURCE 1  /* struct stat64 and its functions */
#include <features.h>

#if defined(__linux__) && defined(__GLIBC__) && !__GLIBC_PREREQ(2, 33) && defined(__x86_64__)
#include <fcntl.h>
#include <sys/stat.h>

/* The layout version of struct stat on x86_64 (_STAT_VER_LINUX). */
#define LARKSPINDLE_STAT_VER 1

extern int __xstat(int ver, const char* path, struct stat* buf);
extern int __lxstat(int ver, const char* path, struct stat* buf);
extern int __fxstat(int ver, int fd, struct stat* buf);
extern int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags);

int stat(const char* path, struct stat* buf) { return __xstat(LARKSPINDLE_STAT_VER, path, buf); }
int lstat(const char* path, struct stat* buf) { return __lxstat(LARKSPINDLE_STAT_VER, path, buf); }
int fstat(int fd, struct stat* buf) { return __fxstat(LARKSPINDLE_STAT_VER, fd, buf); }
int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
    return __fxstatat(LARKSPINDLE_STAT_VER, dirfd, path, buf, flags);
}
/* On x86_64 struct stat64 is struct stat. */
int stat64(const char* path, struct stat64* buf) { return __xstat(LARKSPINDLE_STAT_VER, path, (struct stat*)buf); }
int lstat64(const char* path, struct stat64* buf) { return __lxstat(LARKSPINDLE_STAT_VER, path, (struct stat*)buf); }
int fstat64(int fd, struct stat64* buf) { return __fxstat(LARKSPINDLE_STAT_VER, fd, (struct stat*)buf); }
int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
    return __fxstatat(LARKSPINDLE_STAT_VER, dirfd, path, (struct stat*)buf, flags);
}
#else
/* ISO C wants at least one declaration in a file. */
typedef int larkspindle_glibc_stat_unused;
#endif
