/*
 * Computes MD5 over data that arrives in pieces of any length. md5_init sets up a state,
 * md5_append runs md5_process on each full 64-byte block and keeps the remainder in buf, and
 * md5_finish pads by calling md5_append itself. The bit count also tells how full buf is, so the
 * two must stay in step. The block, file and random helpers wrap that sequence and give the digest
 * as hexadecimal text.
 */
#include "md5.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "status_text.h"

namespace {

// T[i] = floor(2^32 * |sin(i + 1)|), as RFC 1321 defines the table.
struct SINE_TABLE {
    uint32_t t[64];
    SINE_TABLE() {
        for (int i = 0; i < 64; i++) {
            // The sine of these whole numbers stays below 1 in size, so the product fits 32 bits.
            // For i = 0, 0.8414709848 * 2^32 gives 0xd76aa478.
            t[i] = (uint32_t)(std::floor(std::fabs(std::sin((double)(i + 1))) * 4294967296.0));
        }
    }
};

const SINE_TABLE& sine_table() {
    static const SINE_TABLE table;
    return table;
}

const int SHIFTS[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// n must lie in 1..31, since a shift by 32 would be undefined; SHIFTS holds 4 to 23.
inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

void md5_process(md5_state_t* st, const unsigned char block[64]) {
    const uint32_t* t = sine_table().t;
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        // Joining the bytes low first by hand makes host byte order and the alignment of block
        // irrelevant.
        x[i] = (uint32_t)block[4 * i] | ((uint32_t)block[4 * i + 1] << 8) |
               ((uint32_t)block[4 * i + 2] << 16) | ((uint32_t)block[4 * i + 3] << 24);
    }
    uint32_t a = st->abcd[0], b = st->abcd[1], c = st->abcd[2], d = st->abcd[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        switch (i / 16) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (b & d) | (c & ~d); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        uint32_t sum = a + f + t[i] + x[g];
        a = d;
        d = c;
        c = b;
        b = b + rotl(sum, SHIFTS[i]);
    }
    st->abcd[0] += a;
    st->abcd[1] += b;
    st->abcd[2] += c;
    st->abcd[3] += d;
}

void digest_text(const unsigned char digest[16], char* out) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    out[32] = 0;
}

}  // namespace

void md5_init(md5_state_t* st) {
    st->count[0] = st->count[1] = 0;
    st->abcd[0] = 0x67452301;
    st->abcd[1] = 0xefcdab89;
    st->abcd[2] = 0x98badcfe;
    st->abcd[3] = 0x10325476;
    memset(st->buf, 0, sizeof(st->buf));
}

void md5_append(md5_state_t* st, const unsigned char* data, int nbytes) {
    if (nbytes <= 0) return;
    size_t offset = (st->count[0] >> 3) & 63;
    uint32_t nbits = (uint32_t)nbytes << 3;
    // Adds the bits that the shift by 3 pushed out of nbits: 2^29 bytes give nbits 0 and 1 here.
    st->count[1] += (uint32_t)nbytes >> 29;
    st->count[0] += nbits;
    if (st->count[0] < nbits) st->count[1]++;
    size_t left = (size_t)nbytes;
    const unsigned char* p = data;
    if (offset) {
        // Tops up a partly filled block first: with 60 bytes held and 10 new ones, 4 complete the
        // block and the last 6 go to the start of buf.
        size_t take = 64 - offset < left ? 64 - offset : left;
        memcpy(st->buf + offset, p, take);
        p += take;
        left -= take;
        if (offset + take < 64) return;
        md5_process(st, st->buf);
    }
    for (; left >= 64; p += 64, left -= 64) md5_process(st, p);
    if (left) memcpy(st->buf, p, left);
}

void md5_finish(md5_state_t* st, unsigned char digest[16]) {
    unsigned char length[8];
    // Taken before padding, because md5_append adds the padding to count as well.
    for (int i = 0; i < 8; i++) length[i] = (unsigned char)(st->count[i >> 2] >> ((i & 3) * 8));
    static const unsigned char pad[64] = {0x80};
    size_t used = (st->count[0] >> 3) & 63;
    // Pads to 56 bytes modulo 64, leaving 8 for the length. With 55 bytes used this adds 1, with
    // 56 it adds 64, so the 0x80 marker is always written.
    md5_append(st, pad, (int)(((55 - used) & 63) + 1));
    md5_append(st, length, 8);
    for (int i = 0; i < 16; i++) digest[i] = (unsigned char)(st->abcd[i >> 2] >> ((i & 3) * 8));
}

int md5_block(const unsigned char* data, int nbytes, char* out) {
    md5_state_t st;
    unsigned char digest[16];
    md5_init(&st);
    md5_append(&st, data, nbytes);
    md5_finish(&st, digest);
    digest_text(digest, out);
    return 0;
}

std::string md5_string(const unsigned char* data, int nbytes) {
    char out[33];
    md5_block(data, nbytes, out);
    return out;
}

int md5_file(const char* path, char* out, double& nbytes, bool is_gzip) {
    nbytes = 0;
    FILE* f = fopen(path, "rb");
    if (!f) {
        // fprintf may change errno, and perror must report why fopen failed.
        int saved = errno;
        fprintf(stderr, "md5_file: can't open %s\n", path);
        errno = saved;
        perror("md5_file");
        return ERR_FOPEN;
    }
    unsigned char buf[4096];
    if (is_gzip) {
        size_t n = fread(buf, 1, 10, f);
        if (n < 10 || buf[0] != 0x1f || buf[1] != 0x8b || buf[2] != 0x08) {
            fclose(f);
            return ERR_BAD_FORMAT;
        }
        nbytes = 10;
    }
    md5_state_t st;
    md5_init(&st);
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), f);
        if (n == 0) break;
        nbytes += (double)n;
        md5_append(&st, buf, (int)n);
    }
    unsigned char digest[16];
    md5_finish(&st, digest);
    digest_text(digest, out);
    fclose(f);
    return 0;
}

int make_random_string(char* out) {
    unsigned char buf[32];
    if (!platform_random_bytes(buf, sizeof(buf))) return -1;
    return md5_block(buf, (int)sizeof(buf), out);
}
