// In-memory output file (MFILE) and the I/O adaptor (MIOFILE) through which
// every XML reader and writer works, whatever the data's source or target.
#ifndef LARKSPINDLE_MIOFILE_H
#define LARKSPINDLE_MIOFILE_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

#if defined(__GNUC__) || defined(__clang__)
#define KORVA_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define KORVA_PRINTF_LIKE(f, a)
#endif

// Output accumulates in a heap buffer and reaches `file` in one write on
// flush or close, so many small writes become one durable write.
class MFILE {
public:
    char* data;      // data_len content bytes followed by a NUL, or none
    int data_len;
    FILE* file;      // none until open succeeds

    MFILE();
    ~MFILE();        // frees the buffer; does not close the file
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    int open(const char* path, const char* mode);
    int vprintf(const char* format, va_list args);
    int printf(const char* format, ...) KORVA_PRINTF_LIKE(2, 3);
    size_t write(const void* p, size_t size, size_t nitems);
    int _putchar(char c);
    int puts(const char* s);
    int flush();
    int close();
    long tell() const;
    // Hands the buffer over: the caller frees it with free().
    void get_buf(char*& buf, int& len);
};

// Reads from or writes to a FILE, an MFILE or a caller's memory buffer.
// printf prefers mfile, then file, then write_buf; reading prefers file,
// then the memory text at read_pos. It owns nothing.
class MIOFILE {
public:
    MFILE* mfile;
    char* write_buf;
    int write_buf_size;
    const char* read_pos;
    FILE* file;

    MIOFILE();
    ~MIOFILE() {}

    void init_mfile(MFILE* mf) { mfile = mf; }
    void init_file(FILE* f) { file = f; }
    void init_buf_read(const char* text) { read_pos = text; }
    void init_buf_write(char* buf, int size);

    int printf(const char* format, ...) KORVA_PRINTF_LIKE(2, 3);
    char* fgets(char* buf, int size);
    int _ungetc(int c);
    bool eof();

    inline int read_char() {
        if (file) return fgetc(file);
        if (!read_pos || !*read_pos) return EOF;
        return (unsigned char)*read_pos++;
    }
};

// Copies the lines before the first line containing end_tag into out
// (out_size bytes). 0, or ERR_XML_PARSE if a line does not fit or input
// ends first.
int copy_element_contents(MIOFILE& in, const char* end_tag, char* out, int out_size);
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out);

#endif
