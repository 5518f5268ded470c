// The driver's log-line prefix and version comparison.
#include "larkspindle.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "app_init_data.h"

// Writes local time and process id into the caller's buffer as a log-line prefix, returning that
// buffer so the call can be a print argument, and compares version triples numerically.
char* larkspindle_msg_prefix(char* buf, int len) {
    if (!buf || len <= 0) return buf;
    char scratch[256];
    time_t now = time(nullptr);
    struct tm tmbuf;
    if (!localtime_r(&now, &tmbuf)) {
        snprintf(buf, (size_t)len, "%s", "localtime() failed");
        buf[len - 1] = 0;
        return buf;
    }
    if (strftime(scratch, sizeof(scratch), "%Y-%m-%d %H:%M:%S", &tmbuf) == 0) {
        snprintf(buf, (size_t)len, "%s", "strftime() failed");
        buf[len - 1] = 0;
        return buf;
    }
    // A prefix too long for the buffer is cut and still gives a non-negative result, so only an
    // output error reaches the fallback.
    if (snprintf(buf, (size_t)len, "%s (%d):", scratch, (int)getpid()) < 0) {
        snprintf(buf, (size_t)len, "%s", "sprintf() failed");
    }
    buf[len - 1] = 0;
    return buf;
}

// The first differing part decides, and equal versions give false: 7.2.6 against 7.10.0 stops at 2
// > 10, so it isn't newer.
bool is_version_newer(int a_major, int a_minor, int a_release,
                      int b_major, int b_minor, int b_release) {
    if (a_major != b_major) return a_major > b_major;
    if (a_minor != b_minor) return a_minor > b_minor;
    return a_release > b_release;
}

bool is_korva_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release) {
    return is_version_newer(aid.major_version, aid.minor_version, aid.release, major, minor, release);
}
