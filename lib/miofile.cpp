/*
 * Collects output in a growing heap buffer and routes formatted output and line reading to
 * whichever target or source is set. The MFILE writers call mfile_grow first, then append and
 * restore the final NUL, so data stays usable as a C string between calls. The buffer may be
 * absent after close or get_buf, and the next write then allocates a new one. MIOFILE picks its
 * target on every call, and copy_element_contents builds on its fgets.
 */
#include "miofile.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "filesys.h"
#include "platform.h"
#include "status_text.h"

namespace {

const int MFILE_INITIAL_SIZE = 65536;
// Longest text one formatted write may add.
const int MFILE_BUFSIZE = 100000;

}  // namespace

MFILE::MFILE() : data(nullptr), data_len(0), file(nullptr) {
    data = static_cast<char*>(malloc(MFILE_INITIAL_SIZE));
    if (data) data[0] = 0;
}

MFILE::~MFILE() {
    free(data);
}

int MFILE::open(const char* path, const char* mode) {
    file = korva_fopen(path, mode);
    if (!file) return ERR_FOPEN;
    if (!data) {
        data = static_cast<char*>(malloc(MFILE_INITIAL_SIZE));
        data_len = 0;
        if (data) data[0] = 0;
    }
    return 0;
}

// Grows the buffer to exactly data_len + n + 1 bytes; false if that fails or
// the length would not fit an int.
static bool mfile_grow(char*& data, int data_len, size_t n) {
    // Subtracting from INT_MAX keeps the test itself from overflowing and leaves a byte for the
    // NUL: with data_len 100, n may be at most 2147483546.
    if (n > (size_t)INT_MAX - 1 - (size_t)data_len) return false;
    size_t want = (size_t)data_len + n + 1;
    if (!data && want < (size_t)MFILE_INITIAL_SIZE) {
        // No buffer held: start again from a full-sized one, then fit it.
        char* fresh = static_cast<char*>(malloc(MFILE_INITIAL_SIZE));
        if (!fresh) return false;
        data = fresh;
    }
    // The block may move, so pointers taken from data earlier are stale after this. The result
    // goes to p first, because on failure the old block is still held by data.
    char* p = static_cast<char*>(realloc(data, want));
    if (!p) return false;
    data = p;
    return true;
}

int MFILE::vprintf(const char* format, va_list args) {
    va_list measure;
    // Measuring uses up an argument list, and args is needed again for the real formatting.
    va_copy(measure, args);
    int k = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // The unsigned comparison also catches a negative k from a formatting error, as -1 becomes
    // 4294967295. Nothing has been appended at this point.
    if ((unsigned int)k >= (unsigned int)MFILE_BUFSIZE) {
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, MFILE_BUFSIZE);
        return -1;
    }
    // Format straight into the grown buffer rather than into a 100 kB stack
    // scratch area, which a small thread stack might not hold.
    if (!mfile_grow(data, data_len, (size_t)k)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", data_len, k);
        exit(1);
    }
    vsnprintf(data + data_len, (size_t)k + 1, format, args);
    // A %c given 0 puts a NUL inside the text. For "a%cb", k is 3 but n is 1, so data_len grows by
    // 1 while the caller still gets 3.
    size_t n = strlen(data + data_len);
    if (n < (size_t)k) {
        // Only the text up to its first NUL counts; fit the buffer to it.
        char* p = static_cast<char*>(realloc(data, (size_t)data_len + n + 1));
        if (p) data = p;
    }
    data_len += (int)n;
    data[data_len] = 0;
    return k;
}

int MFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

size_t MFILE::write(const void* p, size_t size, size_t nitems) {
    // Dividing finds an overflowing product before it is formed; size 0 is tested first to avoid
    // dividing by zero.
    bool overflow = size != 0 && nitems > SIZE_MAX / size;
    size_t n = overflow ? SIZE_MAX : size * nitems;
    if (overflow || !mfile_grow(data, data_len, n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n",
                data_len, (unsigned long)size, (unsigned long)nitems);
        exit(1);
    }
    if (n) memcpy(data + data_len, p, n);
    data_len += (int)n;
    data[data_len] = 0;
    return nitems;
}

int MFILE::_putchar(char c) {
    if (!mfile_grow(data, data_len, 1)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", data_len);
        exit(1);
    }
    data[data_len++] = c;
    data[data_len] = 0;
    return (signed char)c;
}

// Unlike the stdio function, adds no newline.
int MFILE::puts(const char* s) {
    size_t n = strlen(s);
    if (!mfile_grow(data, data_len, n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", data_len,
                n > (size_t)INT_MAX ? INT_MAX : (int)n);
        exit(1);
    }
    memcpy(data + data_len, s, n);
    data_len += (int)n;
    data[data_len] = 0;
    return (int)n;
}

// Empties the buffer before looking at the outcome, so the text is gone after an error too, and a
// second flush does not send it again. Without a file the text is dropped and ERR_NULL returned.
int MFILE::flush() {
    int len = data_len;
    size_t n = (file && len > 0) ? fwrite(data, 1, (size_t)len, file) : 0;
    data_len = 0;
    if (data) data[0] = 0;
    if (!file) return ERR_NULL;
    if (n != (size_t)len) return ERR_FWRITE;
    // Must precede the fsync, which only covers what has left stdio's own buffer.
    if (fflush(file)) return ERR_FFLUSH;
    if (platform_fsync(fileno(file))) return ERR_FSYNC;
    return 0;
}

int MFILE::close() {
    if (file) {
        flush();
        fclose(file);
        file = nullptr;
    }
    free(data);
    data = nullptr;
    data_len = 0;
    return 0;
}

// Text still waiting in data is not counted until flush() passes it on.
long MFILE::tell() const {
    return file ? ftell(file) : -1;
}

void MFILE::get_buf(char*& buf, int& len) {
    buf = data;
    len = data_len;
    // Letting go of the pointer keeps the destructor from freeing what the caller now owns.
    data = nullptr;
    data_len = 0;
}

MIOFILE::MIOFILE()
    : mfile(nullptr), write_buf(nullptr), write_buf_size(0), read_pos(nullptr), file(nullptr) {}

void MIOFILE::init_buf_write(char* buf, int size) {
    write_buf = buf;
    write_buf_size = size;
    if (buf && size > 0) buf[0] = 0;
}

int MIOFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n;
    if (mfile) {
        n = mfile->vprintf(format, ap);
    } else if (file) {
        n = vfprintf(file, format, ap);
    } else if (write_buf && write_buf_size > 0) {
        // Each call appends at the current NUL. With size 8 and "abcde" held, room is 3, so "xyz"
        // is stored as "xy" while the return value is still 3.
        size_t cur = strlen(write_buf);
        size_t room = (size_t)write_buf_size > cur ? (size_t)write_buf_size - cur : 0;
        n = room ? vsnprintf(write_buf + cur, room, format, ap) : 0;
    } else {
        n = -1;  // no target set
    }
    va_end(ap);
    return n;
}

// For memory text a line counts only if it ends in a newline; otherwise the result is null. A line
// too long for buf is cut and its rest skipped: with size 4, "abcdef\n" yields "abc" and reading
// goes on after the newline.
char* MIOFILE::fgets(char* buf, int size) {
    if (file) return ::fgets(buf, size, file);
    if (!read_pos || size <= 0) return nullptr;
    const char* nl = strchr(read_pos, '\n');
    if (!nl) return nullptr;
    size_t n = (size_t)(nl - read_pos) + 1;
    if (n > (size_t)size - 1) n = (size_t)size - 1;
    memcpy(buf, read_pos, n);
    buf[n] = 0;
    read_pos = nl + 1;
    return buf;
}

int MIOFILE::_ungetc(int c) {
    if (file) return ungetc(c, file);
    // Only a character just read is ever pushed back, so stepping back stays
    // inside the text; EOF read nothing and pushes nothing back.
    if (c != EOF && read_pos) read_pos--;
    return c;
}

bool MIOFILE::eof() {
    if (file) return feof(file) != 0;
    return true;
}

int copy_element_contents(MIOFILE& in, const char* end_tag, char* out, int out_size) {
    if (out_size <= 0) return ERR_XML_PARSE;
    char line[256];
    int room = out_size;
    size_t used = 0;
    out[0] = 0;
    while (in.fgets(line, sizeof(line))) {
        if (strstr(line, end_tag)) return 0;
        int n = (int)strlen(line);
        // With out_size 10, a first line of 8 characters is taken and leaves room 2, while one of
        // 9 is refused. Lines copied earlier remain in out on failure.
        if (n >= room - 1) return ERR_XML_PARSE;
        memcpy(out + used, line, (size_t)n + 1);
        used += (size_t)n;
        room -= n;
    }
    return ERR_XML_PARSE;
}

// Text sharing a line with end_tag is not copied. If the tag never comes, out keeps what was
// gathered.
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out) {
    char line[256];
    out.clear();
    while (in.fgets(line, sizeof(line))) {
        if (strstr(line, end_tag)) return 0;
        out += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_XML_PARSE;
}
