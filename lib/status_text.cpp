#include "status_text.h"

#include <cstdio>
#include <cstring>

namespace {

struct CodeText {
    int code;
    const char* text;
};

const CodeText code_texts[] = {
    {0, "Success"},
    {404, "HTTP file not found"},
    {407, "HTTP proxy authentication failure"},
    {416, "HTTP range request error"},
    {500, "HTTP internal server error"},
    {501, "HTTP not implemented"},
    {502, "HTTP bad gateway"},
    {503, "HTTP service unavailable"},
    {504, "HTTP gateway timeout"},
    {-100, "select() failed"},
    {-101, "malloc() failed"},
    {-102, "read() failed"},
    {-103, "write() failed"},
    {-104, "fread() failed"},
    {-105, "fwrite() failed"},
    {-106, "system I/O error"},
    {-107, "connect() failed"},
    {-108, "fopen() failed"},
    {-109, "rename() failed"},
    {-110, "unlink() failed"},
    {-111, "opendir() failed"},
    {-112, "unexpected XML tag or syntax"},
    {-113, "can't resolve hostname"},
    {-114, "file download timed out"},
    {-115, "file upload timed out"},
    {-116, "unexpected null pointer"},
    {-117, "unexpected negative value"},
    {-118, "buffer overflow"},
    {-119, "md5 checksum failed for file"},
    {-120, "RSA key check failed for file"},
    {-121, "open() failed"},
    {-122, "dup() failed"},
    {-123, "no signature"},
    {-124, "thread failure"},
    {-125, "caught signal"},
    {-126, "bad file format"},
    {-127, "transient upload error"},
    {-128, "permanent upload error"},
    {-129, "user preferences say can't start work"},
    {-130, "already attached to project"},
    {-131, "file size too big"},
    {-132, "getrusage() failed"},
    {-133, "benchmark failed"},
    {-134, "hex format key data bad"},
    {-136, "no database rows found in lookup/enumerate"},
    {-137, "database lookup not unique"},
    {-138, "can't connect to database"},
    {-139, "gets()/fgets() failedj"},
    {-140, "scanf()/fscanf() failed"},
    {-143, "readdir() failed"},
    {-144, "shmget() failed"},
    {-145, "shmctl() failed"},
    {-146, "shmat() failed"},
    {-147, "fork() failed"},
    {-148, "exec() failed"},
    {-149, "process didn't exit"},
    {-150, "system call not implemented"},
    {-151, "gethostname() failed"},
    {-152, "netopen() failed"},
    {-153, "socket() failed"},
    {-154, "fcntl() failed"},
    {-155, "authentication error"},
    {-156, "scheduler shared memory contents bad"},
    {-157, "async select() failed"},
    {-158, "bad result state"},
    {-159, "can't init database"},
    {-160, "state files have redundant entries"},
    {-161, "not found"},
    {-162, "no exit status in scheduler request"},
    {-163, "file missing"},
    {-165, "semget() failed"},
    {-166, "semctl() failed"},
    {-167, "semop() failed"},
    {-168, "ftok() failed"},
    {-169, "SOCKS: unknown error"},
    {-170, "SOCKS: request failed"},
    {-171, "SOCKS: bad user password"},
    {-172, "SOCKS: unknown server version"},
    {-173, "SOCKS: unsupported"},
    {-174, "SOCKS: can't reach host"},
    {-175, "SOCKS: connection refused"},
    {-176, "timer init"},
    {-178, "invalid parameter"},
    {-179, "signal op"},
    {-180, "bind() failed"},
    {-181, "listen() failed"},
    {-182, "timeout"},
    {-183, "project down"},
    {-184, "transient HTTP error"},
    {-185, "result start failed"},
    {-186, "result download failed"},
    {-187, "result upload failed"},
    {-189, "invalid URL"},
    {-190, "bad major version"},
    {-191, "no option"},
    {-192, "mkdir() failed"},
    {-193, "invalid event"},
    {-194, "already running"},
    {-195, "no app version"},
    {-196, "user already did result for this workunit"},
    {-197, "result aborted via GUI"},
    {-198, "insufficient resources"},
    {-199, "retry"},
    {-200, "wrong size"},
    {-201, "user permission"},
    {-202, "can't get shared mem segment name"},
    {-203, "no available network connection"},
    {-204, "operation in progress"},
    {-205, "bad email address"},
    {-206, "bad password"},
    {-208, "account creation disabled"},
    {-209, "Couldn't start master page download"},
    {-210, "Couldn't download master page"},
    {-211, "Couldn't parse master page"},
    {-212, "Invalid account key"},
    {-213, "Couldn't write account file"},
    {-216, "fflush() failed"},
    {-217, "fsync() failed"},
    {-218, "truncate() failed"},
    {-222, "getgrnam() failed"},
    {-223, "chown() failed"},
    {-224, "permanent HTTP error"},
    {-225, "file name is empty or has '..'"},
    {-226, "application exited too many times"},
    {-227, "rmdir() failed"},
    {-229, "symlink() failed"},
    {-230, "DB connection lost during enumeration"},
    {-231, "encryption error"},
    {-232, "job was aborted on client exit"},
    {-235, "a /proc entry was not parsed correctly"},
    {-1001, "management tool failed without a result code"},
    {-1003, "VM start did not finish within its time limit"},
    {-1004, "management tool refused the command as malformed"},
    {-1005, "management tool could not reach the hypervisor's service"},
    {-1006, "medium's registration does not match its file"},
    {-1007, "medium is not registered with a machine, so it cannot be multi-attach"},
    {-1010, "not a regular file"},
    {-1011, "file larger than its limit"},
};

bool is_space_byte(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_url_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || c == '-' || c == '.' || c == '_';
}

}  // namespace

const char* korvaerror(int code) {
    for (const CodeText& entry : code_texts) {
        if (entry.code == code) return entry.text;
    }
    static char fallback[64];
    snprintf(fallback, sizeof(fallback), "Error %d", code);
    return fallback;
}

int strip_whitespace(char* s) {
    char* start = s;
    while (*start && is_space_byte(static_cast<unsigned char>(*start))) start++;
    if (start != s) strcpy_overlap(s, start);
    size_t n = strlen(s);
    while (n > 0 && is_space_byte(static_cast<unsigned char>(s[n - 1]))) n--;
    s[n] = 0;
    return static_cast<int>(n);
}

void strcpy_overlap(char* dst, const char* src) {
    while (true) {
        *dst = *src;
        if (!*src) break;
        dst++;
        src++;
    }
}

void escape_url_readable(const char* url, char* out) {
    const char* p = strstr(url, "://");
    if (p) url = p + 3;
    size_t i = 0;
    for (; url[i]; i++) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        out[i] = is_url_safe(c) ? static_cast<char>(c) : '_';
    }
    out[i] = 0;
}

int escape_project_url(const char* url, char* out) {
    escape_url_readable(url, out);
    int len = static_cast<int>(strlen(out));
    if (len > 0 && out[len - 1] == '_') out[len - 1] = 0;
    return len;
}
