// The driver's log: the time-stamp prefix, single lines and blocks on
// standard error.
#include "job/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "app_init_data.h"
#include "platform.h"

// Log text is assembled whole in a string before one stdio call sends it to standard error. The
// single-line and block writers both take their stamp from larkspindle_msg_prefix, and neither
// escapes what it is given: that is the separate job of one_line, which returns a new string.
std::string one_line(const std::string& text) {
    std::string out;
    // Unsigned, so that UTF-8 bytes from 0x80 up compare above 0x20 and pass unchanged; byte 0x1b
    // becomes the four characters \x1b.
    for (unsigned char c : text) {
        if (c >= 0x20 && c != 0x7f) {
            out += (char)c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

char* larkspindle_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    char scratch[256];
    time_t now = time(nullptr);
    struct tm tmbuf;
    if (!platform_local_time(now, tmbuf)) {
        snprintf(buf, (size_t)len, "%s", "localtime() failed");
        buf[len - 1] = 0;
        return buf;
    }
    if (strftime(scratch, sizeof(scratch), "%Y-%m-%d %H:%M:%S", &tmbuf) == 0) {
        snprintf(buf, (size_t)len, "%s", "strftime() failed");
        buf[len - 1] = 0;
        return buf;
    }
    if (snprintf(buf, (size_t)len, "%s (%d):", scratch, (int)getpid()) < 0) {
        snprintf(buf, (size_t)len, "%s", "sprintf() failed");
    }
    buf[len - 1] = 0;
    return buf;
}

void log_msg(const char* format, ...) {
    char stamp[256];
    std::string line = larkspindle_msg_prefix(stamp, (int)sizeof(stamp));
    line += ' ';
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring vsnprintf uses up args, so the formatting pass needs its own copy.
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        size_t at = line.size();
        // One extra byte for the terminating null: for "abc", n is 3, four bytes are added, then
        // the last is trimmed.
        line.resize(at + (size_t)n + 1);
        vsnprintf(&line[at], (size_t)n + 1, format, again);
        line.resize(at + (size_t)n);
    }
    va_end(again);
    fputs(line.c_str(), stderr);
}

void log_block(const std::string& lines) {
    char stamp[256];
    std::string block = larkspindle_msg_prefix(stamp, (int)sizeof(stamp));
    block += '\n';
    block += lines;
    // Written by length, so a null byte inside the block does not cut it short.
    fwrite(block.data(), 1, block.size(), stderr);
}
