// MD5 digests (RFC 1321) of memory and files, and random identifiers.
#ifndef LARKSPINDLE_MD5_H
#define LARKSPINDLE_MD5_H

#include <cstdint>
#include <string>

struct md5_state_t {
    uint32_t count[2];   // message length in bits, low word first
    uint32_t abcd[4];    // chaining words
    unsigned char buf[64];
};

void md5_init(md5_state_t* state);
void md5_append(md5_state_t* state, const unsigned char* data, int nbytes);
void md5_finish(md5_state_t* state, unsigned char digest[16]);

// Digest text: 32 lowercase hexadecimal digits and a NUL (33 bytes).
int md5_block(const unsigned char* data, int nbytes, char* out);
std::string md5_string(const unsigned char* data, int nbytes);
inline std::string md5_string(const std::string& s) {
    return md5_string((const unsigned char*)s.data(), (int)s.size());
}
// nbytes gets the number of bytes read. With is_gzip the file must start
// with a gzip/deflate header, whose 10 bytes are counted but not digested.
int md5_file(const char* path, char* out, double& nbytes, bool is_gzip = false);
// 32 hexadecimal digits from the system's random source; -1 on failure.
int make_random_string(char* out);

#endif
