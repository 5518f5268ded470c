// The files shared with the guest in "shared/": the copies put there at the
// start, the progress file, the heartbeat file's stamp and the trigger
// files, all read without following a link the guest may have planted.
#include "job/guest_files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "filesys.h"
#include "job/ending_table.h"
#include "job/endings.h"
#include "job/heartbeat.h"
#include "job/log.h"
#include "korva_api.h"
#include "platform.h"
#include "status_text.h"
#include "util.h"
#include "vm/vm.h"

void prepare_shared_directory(VBOX_VM& vm) {
    if (korva_file_exists("shared")) {
        if (!is_dir("shared")) {
            log_msg("'shared' exists but is not a directory.\n");
        }
    } else {
        int retval = korva_mkdir("shared");
        if (retval) {
            log_msg("couldn't created shared directory: %s.\n", korvaerror(retval));
        }
    }
    for (const std::string& name : vm.copy_to_shared) {
        // The guest writes into "shared": the copy goes through descriptors
        // of its directories opened without following a link, and creates
        // its file exclusively, so that no link the guest puts anywhere on
        // the way, even at the last moment, can make it write to another
        // place on the host. An entry the guest left stays as it is.
        std::string last;
        PLATFORM_HELD_DIR dir;
        bool held = dir.open_parent("shared/" + name, last);
        PLATFORM_FILE_INFO st;
        if (held && dir.entry_info(last, st)) continue;
        bool copied = held && korva_copy_at(name.c_str(), dir.fd(), last.c_str()) == 0;
        if (copied) {
            log_msg("successfully copied '%s' to the shared directory.\n", name.c_str());
        } else {
            log_msg("failed to copy '%s' to the shared directory.\n", name.c_str());
        }
    }
}

// Opens path for reading without following a symbolic link in any of its
// components and without blocking on a FIFO; only regular files are let
// through. Returns the descriptor or -1.
static int open_guest_file(const std::string& path) {
    std::string last;
    PLATFORM_HELD_DIR dir;
    if (!dir.open_parent(path, last)) return -1;
    int fd = dir.open_entry(last);
    if (fd < 0) return -1;
    PLATFORM_FILE_INFO st;
    if (!platform_fd_info(fd, st) || !st.regular) {
        close(fd);
        return -1;
    }
    return fd;
}

// Removes the directory entry path names, a link itself rather than what it
// points to, and never through a link the guest put in place of one of the
// directories on the way (which would remove a host file of that name).
int remove_guest_file(const std::string& path) {
    std::string last;
    PLATFORM_HELD_DIR dir;
    if (!dir.open_parent(path, last)) return ERR_UNLINK;
    int rc = dir.remove_entry(last);
    return rc == 0 || errno == ENOENT ? 0 : ERR_UNLINK;
}

int read_guest_file(const std::string& path, std::string& out, size_t max_bytes) {
    out.clear();
    int fd = open_guest_file(path);
    if (fd < 0) return ERR_FOPEN;
    // No further than the size the file had when opened: a guest that keeps
    // writing to it cannot keep the read going.
    PLATFORM_FILE_INFO st;
    long long left = platform_fd_info(fd, st) ? st.size : 0;
    char chunk[4096];
    while (left > 0) {
        long long n = read(fd, chunk, (unsigned)std::min<long long>(left, (long long)sizeof(chunk)));
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            out.clear();
            return ERR_FOPEN;
        }
        if (n == 0) break;
        left -= n;
        if (out.size() + (size_t)n > max_bytes) {
            close(fd);
            out.clear();
            return ERR_BUFFER_OVERFLOW;
        }
        out.append(chunk, (size_t)n);
    }
    close(fd);
    return 0;
}

bool HEARTBEAT_STAMP::same_as(const HEARTBEAT_STAMP& o) const {
    return regular == o.regular && present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
           mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
}

HEARTBEAT_STAMP heartbeat_stamp(const std::string& path) {
    HEARTBEAT_STAMP h;
    std::string last;
    PLATFORM_HELD_DIR dir;
    PLATFORM_FILE_INFO st;
    if (!dir.open_parent(path, last) || !dir.entry_info(last, st)) return h;
    h.present = true;
    // A link or any other kind of file is no heartbeat, whatever it points to.
    if (!st.regular) return h;
    h.regular = true;
    h.dev = st.dev;
    h.ino = st.ino;
    h.size = st.size;
    h.mtime_ns = st.mtime_ns;
    h.ctime_ns = st.ctime_ns;
    return h;
}

void read_fraction_done(double& frac_done, VBOX_VM& vm) {
    int fd = open_guest_file(vm.fraction_done_filename);
    if (fd < 0) return;
    char tail[33];
    long long n = 0;
    PLATFORM_FILE_INFO st;
    if (platform_fd_info(fd, st)) {
        long long from = st.size > 32 ? st.size - 32 : 0;
        n = platform_pread(fd, tail, 32, from);
    }
    close(fd);
    if (n < 0) n = 0;
    tail[n] = 0;

    // Every line that starts with a number is a candidate; the last one wins.
    double candidate = 0;
    const char* p = tail;
    while (*p) {
        const char* nl = strchr(p, '\n');
        size_t len = nl ? (size_t)(nl - p) : strlen(p);
        std::string line(p, len);
        double v;
        if (sscanf(line.c_str(), "%lf", &v) == 1) candidate = v;
        p += len;
        if (*p == '\n') p++;
    }
    // A "nan" from the guest must not reach the client as progress.
    if (!(candidate >= 0)) candidate = 0;
    if (candidate > 1) candidate = 1;
    frac_done = candidate;
}

// A directory entry of that name exists, whatever it points to.
static bool guest_entry_exists(const std::string& path) {
    PLATFORM_FILE_INFO st;
    return platform_path_info(path.c_str(), st);
}

// Trigger entries that were sent but could not be deleted (a directory the
// guest made under a trigger's name, say), by name and file identity: each
// is sent once and then skipped while it stays the same entry, so that it
// neither repeats nor keeps the others from being sent.
struct UNDELETABLE_TRIGGER {
    std::string name;
    unsigned long long dev, ino;
};
static std::vector<UNDELETABLE_TRIGGER> undeletable_triggers;

void reset_undeletable_triggers() { undeletable_triggers.clear(); }

static bool is_known_undeletable(const std::string& name, const PLATFORM_FILE_INFO& st) {
    for (const UNDELETABLE_TRIGGER& u : undeletable_triggers) {
        if (u.name == name && u.dev == st.dev && u.ino == st.ino) return true;
    }
    return false;
}

static void remember_undeletable(const std::string& name, const PLATFORM_FILE_INFO& st) {
    for (UNDELETABLE_TRIGGER& u : undeletable_triggers) {
        if (u.name == name) {
            u.dev = st.dev;
            u.ino = st.ino;
            return;
        }
    }
    undeletable_triggers.push_back(UNDELETABLE_TRIGGER{name, st.dev, st.ino});
}

void VBOX_VM::check_trickle_triggers() {
    for (const std::string& name : trickle_trigger_files) {
        std::string path = "shared/" + name;
        PLATFORM_FILE_INFO entry;
        if (!platform_path_info(path.c_str(), entry)) continue;
        if (is_known_undeletable(name, entry)) continue;
        if (name.size() > 255) {
            log_msg("trickle trigger file name too long, ignored: %.64s...\n", name.c_str());
            continue;
        }
        // The runtime keeps one trickle-up file for the client to collect;
        // a second message now would overwrite the first before the client
        // has it. The remaining triggers wait for a later check.
        if (korva_file_or_symlink_exists(TRICKLE_UP_FILENAME)) break;
        std::string text;
        if (read_guest_file(path, text, GUEST_FILE_MAX_BYTES) != 0) {
            log_msg("can't read trickle trigger file %s\n", name.c_str());
            text.clear();
        }
        char variety[256];
        snprintf(variety, sizeof(variety), "%s", name.c_str());
        std::vector<char> content(text.begin(), text.end());
        content.push_back(0);
        int retval = korva_send_trickle_up(variety, content.data());
        if (retval) {
            // Kept for the next check, so that the guest's message is not lost.
            log_msg("can't send trickle-up for %s (%d)\n", name.c_str(), retval);
            continue;
        }
        if (remove_guest_file(path) != 0) {
            log_msg("can't delete trickle trigger file %s; it is not sent again\n", name.c_str());
            remember_undeletable(name, entry);
        }
    }
}

static double completion_trigger_detected = 0;

// The job ends a minute after the trigger was seen.
static const double COMPLETION_DELAY = 60;
// The trigger is looked at every tenth iteration, and an iteration lasts a
// second less the 10 ms by which korva_sleep ends early, so the sixth look
// after the detection comes some 0.6 s before the minute is up. A strict
// "more than 60 s" therefore always waited for the seventh look: the job
// ended 69 s after the detection, and its process 76 s after. The
// minute counts as passed within this margin (below the 10 s between looks,
// so the ending never comes before the sixth).
static const double COMPLETION_MARGIN = 1.0;

// Said at once, so the minute of waiting that follows does not look like a hang.
static void log_completion_trigger(const std::string& path, double end_after) {
    char when[64];
    time_t t = (time_t)end_after;
    struct tm local;
    if (!platform_local_time(t, local) || !strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local)) {
        snprintf(when, sizeof(when), "%.0f", end_after);
    }
    log_msg("Completion trigger file found (%s): the job ends at %s, a minute from now, then its VM is powered off "
            "and removed.\n",
            path.c_str(), when);
}

void reset_completion_trigger() { completion_trigger_detected = 0; }

void VBOX_VM::check_completion_trigger() {
    if (completion_trigger_detected == 0) {
        std::string path = "shared/" + completion_trigger_file;
        if (guest_entry_exists(path)) {
            completion_trigger_detected = monotonic_time();
            log_completion_trigger(path, dtime() + COMPLETION_DELAY);
        }
        return;
    }
    if (monotonic_time() > completion_trigger_detected + COMPLETION_DELAY - COMPLETION_MARGIN) {
        end_job(ENDING_COMPLETION_TRIGGER, *this);
    }
}

