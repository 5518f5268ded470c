// The hypervisor's logs: mirrored into the slot directory, their tails
// kept for the dump, every new byte read for the failure tests and the
// guest lines echoed, all dumped when a job fails.
#include "vbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <initializer_list>

#include "status_text.h"
#include "vbox_internal.h"

namespace {

const size_t TAIL_BYTES = 8192;
const size_t TAIL_TRIM_FROM = 8000;
const size_t CHECK_BYTES = 4096;

int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool read_at(int fd, char* buf, size_t n, off_t off) {
    while (n) {
        ssize_t r = pread(fd, buf, n, off);
        if (r < 0 && errno == EINTR) continue;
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

// Copies src from offset `from` to its end onto dst at the same offset;
// returns the bytes copied, or -1.
off_t copy_from(int src, int dst, off_t from) {
    if (lseek(src, from, SEEK_SET) != from || lseek(dst, from, SEEK_SET) != from) return -1;
    char buf[65536];
    off_t total = 0;
    for (;;) {
        ssize_t r = read(src, buf, sizeof(buf));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        if (!write_all(dst, buf, (size_t)r)) return -1;
        total += r;
    }
    return total;
}

// Whether the copy still holds exactly what was copied from this source:
// same files, and the last bytes copied match.
bool can_append(const VBOX_LOG_MIRROR& m, int src, const struct stat& ss, const char* dst_path) {
    if (!m.valid || ss.st_dev != m.src_dev || ss.st_ino != m.src_ino) return false;
    if (ss.st_size < m.copied) return false;
    struct stat ds;
    if (stat(dst_path, &ds) != 0) return false;
    if (ds.st_dev != m.dst_dev || ds.st_ino != m.dst_ino || ds.st_size != m.copied) return false;
    size_t n = (size_t)(m.copied < (off_t)CHECK_BYTES ? m.copied : (off_t)CHECK_BYTES);
    if (!n) return true;
    int dst = open_retry(dst_path, O_RDONLY);
    if (dst < 0) return false;
    char a[CHECK_BYTES], b[CHECK_BYTES];
    bool same = read_at(src, a, n, m.copied - (off_t)n) && read_at(dst, b, n, m.copied - (off_t)n) &&
                memcmp(a, b, n) == 0;
    close(dst);
    return same;
}

}  // namespace

// Keeps dst identical to src: appends what src gained since the last copy
// when it only grew, copies it whole otherwise. False when src is missing.
bool vbox_mirror_log(const char* src_path, const char* dst_path, VBOX_LOG_MIRROR& m) {
    int src = open_retry(src_path, O_RDONLY);
    if (src < 0) return false;
    struct stat ss;
    if (fstat(src, &ss) != 0) {
        close(src);
        return false;
    }
    bool append = can_append(m, src, ss, dst_path);
    int dst = append ? open_retry(dst_path, O_WRONLY)
                     : open_retry(dst_path, O_WRONLY | O_CREAT | O_TRUNC, ss.st_mode & 0777);
    if (dst < 0) {
        m.valid = false;
        close(src);
        return true;  // the copy is best-effort
    }
    off_t from = append ? m.copied : 0;
    off_t n = copy_from(src, dst, from);
    struct stat ds;
    if (n >= 0 && fstat(dst, &ds) == 0) {
        m.valid = true;
        m.src_dev = ss.st_dev;
        m.src_ino = ss.st_ino;
        m.copied = from + n;
        m.dst_dev = ds.st_dev;
        m.dst_ino = ds.st_ino;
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

// Reads a file whole, or its last TAIL_BYTES trimmed to whole lines.
static int read_log(const char* path, std::string& text, bool tail_only) {
    int fd = open_retry(path, O_RDONLY);
    if (fd < 0) return ERR_NOT_FOUND;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return ERR_NOT_FOUND;
    }
    off_t from = 0;
    if (tail_only && st.st_size > (off_t)TAIL_BYTES) from = st.st_size - (off_t)TAIL_BYTES;
    std::string data;
    char buf[65536];
    if (lseek(fd, from, SEEK_SET) == from) {
        for (;;) {
            ssize_t r = read(fd, buf, sizeof(buf));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            data.append(buf, (size_t)r);
        }
    }
    close(fd);
    text = tail_only ? vbox_log_tail(data) : data;
    return 0;
}

static int mirrored_log(const std::string& src, const char* name, VBOX_LOG_MIRROR& m,
                        std::string& text, bool tail_only, const std::string& slot) {
    struct stat st;
    if (stat(src.c_str(), &st) != 0) return ERR_NOT_FOUND;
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

    int status = 0;
    if (vm_pid > 0) waitpid(vm_pid, &status, WNOHANG);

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
    if (!echo_guest_lines) {
        // Lines of an earlier VM process (a restart reads its log before
        // it starts its own VM): not this run's guest.
        vm_log_findings.guest_lines_dropped = 0;
        return;
    }
    if (vm_log_findings.guest_lines_dropped) {
        log_msg("%zu guest log lines not shown (too many since the last look).\n",
                vm_log_findings.guest_lines_dropped);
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
        if (vbox_log_shows_change(f.partial)) f.change_lines++;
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
    int fd = open_retry(path, O_RDONLY);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    if (!f.valid || st.st_dev != f.dev || st.st_ino != f.ino || st.st_size < f.scanned) {
        // Another VM process's log: what an earlier one logged is not
        // this one's failure.
        unsigned long generation = f.generation + 1;
        f = VBOX_LOG_FINDINGS();
        f.generation = generation;
        f.valid = true;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
    }
    std::string piece;
    while (f.scanned < st.st_size) {
        size_t want = (size_t)(st.st_size - f.scanned);
        if (want > SCAN_PIECE) want = SCAN_PIECE;
        piece.resize(want);
        ssize_t r = pread(fd, &piece[0], want, f.scanned);
        if (r < 0 && errno == EINTR) continue;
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
