// The hypervisor's logs: mirrored into the slot directory, their tails
// kept for the dump, every new byte read for the failure tests and the
// guest lines echoed, all dumped when a job fails.
#include "vm/logs.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <initializer_list>

#include "filesys.h"
#include "job/log.h"
#include "platform.h"
#include "status_text.h"
#include "vm/outputs.h"
#include "vm/vm.h"
#include "vm/watch.h"

namespace {

const size_t TAIL_BYTES = 8192;
const size_t TAIL_TRIM_FROM = 8000;
const size_t CHECK_BYTES = 4096;
// Most of the VM log that one look reads: far more than a VM logs in a
// second.
const size_t SCAN_MAX_BYTES = 16 * 1024 * 1024;

bool read_at(int fd, char* buf, size_t n, long long off) {
    while (n) {
        long long r = platform_pread(fd, buf, n, off);
        if (r <= 0) return false;
        buf += r;
        n -= (size_t)r;
        off += r;
    }
    return true;
}

bool write_all(int fd, const char* buf, size_t n) {
    while (n) {
        ssize_t w = write(fd, buf, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        buf += w;
        n -= (size_t)w;
    }
    return true;
}

// Copies the bytes [from, to) of src to the end of dst: never more, however
// the source grows meanwhile. False when a read or a write fails.
bool copy_range(int src, int dst, long long from, long long to) {
    char buf[65536];
    while (from < to) {
        size_t want = (size_t)std::min<long long>(to - from, (long long)sizeof(buf));
        long long r = platform_pread(src, buf, want, from);
        if (r <= 0) return false;
        if (!write_all(dst, buf, (size_t)r)) return false;
        from += r;
    }
    return true;
}

std::string cut_note(unsigned long long cut) {
    char note[96];
    snprintf(note, sizeof(note), "\n[... %llu bytes of the log cut ...]\n", cut);
    return note;
}

// Whether the copy still holds exactly what was copied from this source:
// same files, and the last bytes copied match.
bool can_append(const VBOX_LOG_MIRROR& m, int src, const PLATFORM_FILE_INFO& ss, const char* dst_path) {
    if (!m.valid || ss.dev != m.src_dev || ss.ino != m.src_ino) return false;
    if (ss.size < m.copied) return false;
    PLATFORM_FILE_INFO ds;
    if (!platform_path_info(dst_path, ds) || !ds.regular) return false;
    if (ds.dev != m.dst_dev || ds.ino != m.dst_ino || ds.size != m.copy_size) return false;
    size_t n = (size_t)std::min<long long>(m.copied - m.tail_from, (long long)CHECK_BYTES);
    if (!n) return true;
    int dst = platform_open_nofollow(dst_path, PLATFORM_OPEN_READ);
    if (dst < 0) return false;
    char a[CHECK_BYTES], b[CHECK_BYTES];
    bool same = read_at(src, a, n, m.copied - (long long)n) && read_at(dst, b, n, m.copy_size - (long long)n) &&
                memcmp(a, b, n) == 0;
    close(dst);
    return same;
}

// The source is the file last copied, of the size copied, and the copy is
// the file written, of the size written.
bool unchanged_since_copy(const VBOX_LOG_MIRROR& m, const PLATFORM_FILE_INFO& ss, const char* dst_path) {
    if (!m.valid || ss.dev != m.src_dev || ss.ino != m.src_ino || ss.size != m.copied) return false;
    PLATFORM_FILE_INFO ds;
    return platform_path_info(dst_path, ds) && ds.regular && ds.dev == m.dst_dev && ds.ino == m.dst_ino &&
           ds.size == m.copy_size;
}

// A new, empty copy: whatever stands under its name (an old copy, a link
// planted there) is removed, and the file created exclusively, never
// through a link.
int create_copy(const char* dst_path, int mode) {
    if (platform_unlink(dst_path) != 0 && errno != ENOENT) return -1;
    return platform_open_nofollow(dst_path, PLATFORM_OPEN_CREATE_NEW, mode);
}

// The copy made anew from a source of `size` bytes: whole while it fits,
// otherwise its head, the note and its tail. Fills in m's copy fields.
bool write_new_copy(int src, int dst, long long size, size_t head, size_t tail, VBOX_LOG_MIRROR& m) {
    if (size <= (long long)(head + 2 * tail)) {
        m.tail_from = 0;
        m.copy_size = size;
        return copy_range(src, dst, 0, size);
    }
    m.tail_from = size - (long long)tail;
    std::string note = cut_note((unsigned long long)(m.tail_from - (long long)head));
    m.copy_size = (long long)(head + note.size() + tail);
    return copy_range(src, dst, 0, (long long)head) && write_all(dst, note.data(), note.size()) &&
           copy_range(src, dst, m.tail_from, size);
}

}  // namespace

bool vbox_mirror_log(const char* src_path, const char* dst_path, VBOX_LOG_MIRROR& m, size_t head, size_t tail) {
    struct stat opened;
    PLATFORM_FILE_INFO ss;
    int src = open_regular_file(src_path, opened, FOLLOW_LINKS);
    if (src >= 0 && !platform_fd_info(src, ss)) {
        close(src);
        return false;
    }
    if (src < 0) {
        if (errno == EINVAL && !m.refusal_logged) {
            log_msg("Hypervisor log %s is not a regular file; it is neither read nor copied.\n", src_path);
            m.refusal_logged = true;
        }
        return false;
    }
    m.refusal_logged = false;
    long long size = ss.size;
    // Nothing new (the log did not grow, the copy stands as written): no
    // more to read or write. Most calls, one a second, are such.
    if (unchanged_since_copy(m, ss, dst_path)) {
        close(src);
        return true;
    }
    bool append = can_append(m, src, ss, dst_path);
    // Appending keeps the copy within its bound only while the part after
    // the head (or the cut) has not grown past twice the tail; then the
    // copy is made anew, from the head and the newest tail.
    if (append) {
        long long kept = size - m.tail_from;
        long long bound = m.tail_from == 0 ? (long long)(head + 2 * tail) : (long long)(2 * tail);
        if (kept > bound) append = false;
    }
    int dst = append ? platform_open_nofollow(dst_path, PLATFORM_OPEN_APPEND) : create_copy(dst_path, 0644);
    if (dst < 0) {
        m.valid = false;
        close(src);
        return true;  // the copy is best-effort
    }
    bool ok;
    if (append) {
        ok = copy_range(src, dst, m.copied, size);
        if (ok) m.copy_size += size - m.copied;
    } else {
        ok = write_new_copy(src, dst, size, head, tail, m);
    }
    PLATFORM_FILE_INFO ds;
    if (ok && platform_fd_info(dst, ds) && ds.size == m.copy_size) {
        m.valid = true;
        m.src_dev = ss.dev;
        m.src_ino = ss.ino;
        m.copied = size;
        m.dst_dev = ds.dev;
        m.dst_ino = ds.ino;
    } else {
        m.valid = false;
    }
    close(dst);
    close(src);
    return true;
}

std::string vbox_log_tail(const std::string& text) {
    std::string t = text.size() > TAIL_BYTES ? text.substr(text.size() - TAIL_BYTES) : text;
    if (t.size() >= TAIL_TRIM_FROM) {
        size_t nl = t.find('\n');
        if (nl != std::string::npos) t.erase(0, nl + 1);
    }
    return t;
}

// Reads one of the wrapper's own log files (never through a link), whole
// up to VBOX_LOG_READ_MAX_BYTES, or its last TAIL_BYTES trimmed to whole
// lines.
static int read_log(const char* path, std::string& text, bool tail_only) {
    struct stat opened;
    PLATFORM_FILE_INFO st;
    int fd = open_regular_file(path, opened, NO_LINKS);
    if (fd < 0) return ERR_NOT_FOUND;
    if (!platform_fd_info(fd, st)) {
        close(fd);
        return ERR_NOT_FOUND;
    }
    long long from = 0, to = std::min<long long>(st.size, (long long)VBOX_LOG_READ_MAX_BYTES);
    if (tail_only && st.size > (long long)TAIL_BYTES) {
        from = st.size - (long long)TAIL_BYTES;
        to = st.size;
    }
    std::string data((size_t)(to - from), '\0');
    size_t got = 0;
    while (got < data.size()) {
        long long r = platform_pread(fd, &data[got], data.size() - got, from + (long long)got);
        if (r <= 0) break;
        got += (size_t)r;
    }
    data.resize(got);
    close(fd);
    text = tail_only ? vbox_log_tail(data) : data;
    return 0;
}

static int mirrored_log(const std::string& src, const char* name, VBOX_LOG_MIRROR& m,
                        std::string& text, bool tail_only, const std::string& slot) {
    if (!korva_file_exists(src.c_str())) return ERR_NOT_FOUND;
    std::string dst = slot + "/" + name;
    vbox_mirror_log(src.c_str(), dst.c_str(), m);
    return read_log(dst.c_str(), text, tail_only);
}

int VBOX_VM::get_system_log(std::string& log, bool tail_only) {
    std::string slot;
    get_slot_directory(slot);
    return mirrored_log(virtualbox_home_directory + "/VBoxSVC.log", "VBoxSVC.log",
                        system_log_mirror, log, tail_only, slot);
}

int VBOX_VM::get_vm_log(std::string& log, bool tail_only) {
    std::string slot;
    get_slot_directory(slot);
    const std::string src = slot + "/" + vm_name + "/Logs/VBox.log";
    // Every read of the log also takes what it gained into the findings,
    // so that no failure text logged between two reads is missed.
    vbox_scan_log(src.c_str(), vm_log_findings);
    return mirrored_log(src, "VBox.log", vm_log_mirror, log, tail_only, slot);
}

int VBOX_VM::get_trace_log(std::string& log, bool tail_only) {
    std::string slot;
    get_slot_directory(slot);
    return read_log((slot + "/vbox_trace.txt").c_str(), log, tail_only);
}

void VBOX_VM::dump_hypervisor_logs(bool include_logs) {
    std::string system_log, vm_execution_log, trace_log;
    get_system_log(system_log, true);
    get_vm_log(vm_execution_log, true);
    get_trace_log(trace_log, true);

    int status = vm_pid > 0 ? platform_collect_if_ended(vm_pid) : 0;

    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
                "    VM Trace Log:\n\n%s",
                system_log.c_str(), vm_execution_log.c_str(), trace_log.c_str());
    }
    if (status) {
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", status, (unsigned int)status);
    }
}

void VBOX_VM::drop_earlier_guest_lines() {
    get_vm_log(vm_log, true);
    vm_log_findings.guest_lines.clear();
    vm_log_findings.guest_lines_dropped = 0;
    // The new VM process's log counts its time stamps from zero again.
    guest_log_hour = guest_log_minute = guest_log_second = guest_log_fraction = 0;
}

void VBOX_VM::dump_vmguestlog_entries() {
    std::vector<std::string> lines;
    lines.swap(vm_log_findings.guest_lines);
    if (vm_log_findings.skipped_bytes) {
        log_msg("%llu bytes of the VM log were not searched (it grew by more than %llu MiB between two looks).\n",
                vm_log_findings.skipped_bytes, (unsigned long long)(SCAN_MAX_BYTES >> 20));
        vm_log_findings.skipped_bytes = 0;
    }
    if (!echo_guest_lines) {
        // Lines of an earlier VM process (a restart reads its log before
        // it starts its own VM): not this run's guest.
        vm_log_findings.guest_lines_dropped = 0;
        return;
    }
    if (vm_log_findings.guest_lines_dropped) {
        log_msg("%llu guest log lines not shown (too many since the last look).\n",
                (unsigned long long)vm_log_findings.guest_lines_dropped);
        vm_log_findings.guest_lines_dropped = 0;
    }
    for (const std::string& line : lines) {
        size_t pos = line.find("Guest Log:");
        if (pos == std::string::npos) continue;
        int h, m, s, f;
        // A line whose start is not a time stamp cannot be ordered: skip it.
        if (sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &s, &f) != 4) continue;
        bool later;
        if (h != guest_log_hour) {
            later = h > guest_log_hour;
        } else if (m != guest_log_minute) {
            later = m > guest_log_minute;
        } else if (s != guest_log_second) {
            later = s > guest_log_second;
        } else {
            later = f > guest_log_fraction;
        }
        if (!later) continue;
        guest_log_hour = h;
        guest_log_minute = m;
        guest_log_second = s;
        guest_log_fraction = f;
        log_msg("%s\n", line.c_str() + pos);
    }
}

namespace {

struct FAILURE_TEXT {
    const char* text;
    bool VBOX_LOG_FINDINGS::*finding;
};

// VBox.log is never translated: these texts are the same in every language.
const FAILURE_TEXT failure_texts[] = {
    {"VERR_VMX_MSR_LOCKED_OR_DISABLED", &VBOX_LOG_FINDINGS::vm_extensions_disabled},
    {"VERR_SVM_DISABLED", &VBOX_LOG_FINDINGS::vm_extensions_disabled},
    {"VERR_VMX_MSR_VMXON_DISABLED", &VBOX_LOG_FINDINGS::vm_extensions_disabled},
    {"VERR_VMX_MSR_SMX_VMXON_DISABLED", &VBOX_LOG_FINDINGS::vm_extensions_disabled},
    {"VERR_VMX_MSR_ALL_VMX_DISABLED", &VBOX_LOG_FINDINGS::vm_extensions_disabled},
    {"VERR_VMX_IN_VMX_ROOT_MODE", &VBOX_LOG_FINDINGS::vm_extensions_in_use},
    {"VERR_SVM_IN_USE", &VBOX_LOG_FINDINGS::vm_extensions_in_use},
    {"VERR_VMX_NO_VMX", &VBOX_LOG_FINDINGS::vm_extensions_not_supported},
    {"VERR_SVM_NO_SVM", &VBOX_LOG_FINDINGS::vm_extensions_not_supported},
    {"VERR_EM_NO_MEMORY", &VBOX_LOG_FINDINGS::host_out_of_memory},
    {"VERR_NO_MEMORY", &VBOX_LOG_FINDINGS::host_out_of_memory},
    {"VERR_NO_LOW_MEMORY", &VBOX_LOG_FINDINGS::host_out_of_memory},
    {"VERR_NO_PHYS_MEMORY", &VBOX_LOG_FINDINGS::host_out_of_memory},
    // The runtime error that pauses a VM when the host runs short of
    // memory: its identifier, and the same as the user interface shows it.
    {"HostMemoryLow", &VBOX_LOG_FINDINGS::host_out_of_memory},
    {"Host Memory Low", &VBOX_LOG_FINDINGS::host_out_of_memory},
    {"EXIT_OUT_OF_MEMORY", &VBOX_LOG_FINDINGS::guest_job_out_of_memory},
    {"Remote Desktop Extension is not available", &VBOX_LOG_FINDINGS::remote_desktop_unavailable},
};

// Longer than the longest failure text: what is carried from one read to
// the next.
const size_t CARRY_BYTES = 64;

const size_t SCAN_PIECE = 65536;

// Guest lines kept between two echoes: a guest that floods its log must
// not grow the wrapper without bound.
const size_t GUEST_LINES_KEPT = 256;
// What is kept of one line: its time stamp and the texts looked for stand
// at its start.
const size_t LINE_BYTES = 4096;

// Takes the complete lines of a piece of the log: counts the state watch's
// signs, and keeps the "Guest Log:" lines so that each is echoed once even
// when the VM's power-off statistics follow it within the same second.
void take_complete_lines(const std::string& text, VBOX_LOG_FINDINGS& f) {
    size_t start = 0;
    for (;;) {
        size_t end = text.find('\n', start);
        size_t stop = end == std::string::npos ? text.size() : end;
        if (f.partial.size() < LINE_BYTES) {
            f.partial.append(text, start, std::min(stop - start, LINE_BYTES - f.partial.size()));
        }
        if (end == std::string::npos) return;
        if (vbox_log_shows_change(f.partial)) {
            f.change_lines++;
            if (vbox_log_shows_state_change(f.partial)) f.state_lines++;
        }
        if (f.partial.find("Guest Log:") != std::string::npos) {
            if (f.guest_lines.size() < GUEST_LINES_KEPT) {
                f.guest_lines.push_back(f.partial);
            } else {
                f.guest_lines_dropped++;
            }
        }
        f.partial.clear();
        start = end + 1;
    }
}

}  // namespace

void vbox_scan_log_text(const std::string& text, VBOX_LOG_FINDINGS& f) {
    std::string window = f.carry + text;
    for (const FAILURE_TEXT& t : failure_texts) {
        if (!(f.*t.finding) && vbox_contains(window, t.text)) f.*t.finding = true;
    }
    f.carry = window.size() > CARRY_BYTES ? window.substr(window.size() - CARRY_BYTES) : window;
    take_complete_lines(text, f);
}

bool vbox_scan_log(const char* path, VBOX_LOG_FINDINGS& f) {
    struct stat opened;
    PLATFORM_FILE_INFO st;
    int fd = open_regular_file(path, opened, FOLLOW_LINKS);
    if (fd < 0) return false;
    if (!platform_fd_info(fd, st)) {
        close(fd);
        return false;
    }
    if (!f.valid || st.dev != f.dev || st.ino != f.ino || st.size < f.scanned) {
        // Another VM process's log: what an earlier one logged is not
        // this one's failure.
        unsigned long generation = f.generation + 1;
        f = VBOX_LOG_FINDINGS();
        f.generation = generation;
        f.valid = true;
        f.dev = st.dev;
        f.ino = st.ino;
    }
    // A log that grew by more than one look may read is searched in its
    // newest part: each look stays short however fast the log grows.
    if (st.size - f.scanned > (long long)SCAN_MAX_BYTES) {
        long long skip = st.size - (long long)SCAN_MAX_BYTES - f.scanned;
        f.skipped_bytes += (unsigned long long)skip;
        f.bursts++;
        f.scanned += skip;
        f.carry.clear();
        f.partial.clear();
    }
    std::string piece;
    while (f.scanned < st.size) {
        size_t want = (size_t)(st.size - f.scanned);
        if (want > SCAN_PIECE) want = SCAN_PIECE;
        piece.resize(want);
        long long r = platform_pread(fd, &piece[0], want, f.scanned);
        if (r <= 0) break;
        piece.resize((size_t)r);
        vbox_scan_log_text(piece, f);
        f.scanned += r;
    }
    close(fd);
    return true;
}

bool VBOX_VM::is_logged_failure_vm_extensions_disabled() {
    return vm_log_findings.vm_extensions_disabled;
}

bool VBOX_VM::is_logged_failure_vm_extensions_in_use() {
    return vm_log_findings.vm_extensions_in_use;
}

bool VBOX_VM::is_logged_failure_vm_extensions_not_supported() {
    return vm_log_findings.vm_extensions_not_supported;
}

bool VBOX_VM::is_logged_failure_host_out_of_memory() {
    return vm_log_findings.host_out_of_memory;
}

bool VBOX_VM::is_logged_failure_guest_job_out_of_memory() {
    return vm_log_findings.guest_job_out_of_memory;
}

bool VBOX_VM::is_logged_remote_desktop_unavailable() {
    return vm_log_findings.remote_desktop_unavailable;
}
