// The hypervisor's logs: the bounded mirrors in the slot directory, the
// failure texts found in the VM's log as it grows, and its tail.
#ifndef LARKSPINDLE_VM_LOGS_H
#define LARKSPINDLE_VM_LOGS_H

#include <cstddef>
#include <string>
#include <vector>

// State of one incremental mirror of a hypervisor log in the slot
// directory, so that a poll copies only what was appended.
struct VBOX_LOG_MIRROR {
    bool valid = false;
    unsigned long long src_dev = 0, src_ino = 0;  // the source file (PLATFORM_FILE_INFO)
    long long copied = 0;      // bytes of the source already in the copy
    long long tail_from = 0;   // where in the source the copy's tail begins (0: copied whole)
    long long copy_size = 0;   // bytes in the copy
    unsigned long long dst_dev = 0, dst_ino = 0;  // the copy
    bool refusal_logged = false;  // the source is not a regular file, said once
};

// What the failure tests have found in the VM's log since it was created,
// read in pieces as it grows: every byte is seen once, whatever the VM
// logs between two polls (teardown statistics run to tens of kilobytes).
struct VBOX_LOG_FINDINGS {
    bool valid = false;
    unsigned long long dev = 0, ino = 0;  // the log read (PLATFORM_FILE_INFO)
    long long scanned = 0;  // bytes of the log already read
    std::string carry;  // the end of the text read, so that a text cut
                        // between two reads is still found
    std::string partial;                  // a line not yet ended
    std::vector<std::string> guest_lines;  // "Guest Log:" lines not yet echoed
    size_t guest_lines_dropped = 0;        // beyond the bound, not kept
    unsigned long long skipped_bytes = 0;  // grown past one look's bound, not searched
    unsigned long change_lines = 0;        // lines that are signs for the state watch
    unsigned long state_lines = 0;         // of them, lines that record a state change
    unsigned long bursts = 0;              // looks that skipped bytes (skipped_bytes is reset when told)
    unsigned long generation = 0;          // counts the logs scanned (a new VM process, a rotation)
    bool vm_extensions_disabled = false;
    bool vm_extensions_in_use = false;
    bool vm_extensions_not_supported = false;
    bool host_out_of_memory = false;
    bool guest_job_out_of_memory = false;
    bool remote_desktop_unavailable = false;
};

// The slot's copy of a hypervisor log: the log whole while it is at most
// HEAD + 2 * TAIL bytes; beyond that its first HEAD bytes, a line
// "[... N bytes of the log cut ...]" and its last TAIL to 2 * TAIL bytes,
// so that a log that grows to gigabytes does not double on the disk.
#define VBOX_LOG_COPY_HEAD_BYTES (4 * 1024 * 1024)
#define VBOX_LOG_COPY_TAIL_BYTES (4 * 1024 * 1024)
// Most of one of the wrapper's own log files (the copies, the trace) read
// whole; more than a copy holds.
#define VBOX_LOG_READ_MAX_BYTES (VBOX_LOG_COPY_HEAD_BYTES + 2 * VBOX_LOG_COPY_TAIL_BYTES + 4096)

// Keeps dst_path the bounded copy of src_path (above), appending only what
// the source gained since the last call while it only grew and the copy
// stays within its bound, made anew otherwise: each call reads at most
// HEAD + 2 * TAIL bytes. The source is taken only when it is a regular
// file (a FIFO or a link to a device is logged once and not read); the copy
// is never written through a link. False when the source cannot be opened
// (the copy itself is best-effort).
bool vbox_mirror_log(const char* src_path, const char* dst_path, VBOX_LOG_MIRROR& m,
                     size_t head = VBOX_LOG_COPY_HEAD_BYTES, size_t tail = VBOX_LOG_COPY_TAIL_BYTES);
// Adds what text shows to the findings (the failure texts of the VM log).
// Texts cut between two calls are found through the carried end.
void vbox_scan_log_text(const std::string& text, VBOX_LOG_FINDINGS& f);
// Reads what the log at path gained since the last call into the findings;
// a new log (another file, or shorter than what was read) starts them anew
// with the next generation. Reads only the new bytes, in pieces of bounded
// size. False when the log cannot be opened.
bool vbox_scan_log(const char* path, VBOX_LOG_FINDINGS& f);

// Tail of a log text: the last 8192 bytes, then, when 8000 bytes or more,
// cut after the first newline.
std::string vbox_log_tail(const std::string& text);

#endif
