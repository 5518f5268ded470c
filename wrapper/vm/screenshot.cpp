// A picture of the VM's screen, kept in the slot for the job's author.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "job/log.h"
#include "platform.h"
#include "status_text.h"
#include "vm/command.h"
#include "vm/runner.h"
#include "vm/vm.h"

namespace {

// The first line of the tool's answer, for the log line of a refusal.
std::string first_line(const std::string& output) {
    size_t b = output.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "no output";
    size_t e = output.find_first_of("\r\n", b);
    std::string line = output.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (line.size() > 200) line = line.substr(0, 200) + "...";
    return line;
}

// Why the file the tool wrote is not kept; empty when it is a regular file
// of at most SCREENSHOT_MAX_BYTES beginning with the PNG signature. Opened
// without following a link and without blocking on a FIFO.
std::string unusable_screenshot(const std::string& path, long long& size) {
    int fd = platform_open_nofollow(path.c_str(), PLATFORM_OPEN_READ);
    if (fd < 0) return errno == ELOOP ? "it is a symbolic link" : std::string("it cannot be opened: ") + strerror(errno);
    PLATFORM_FILE_INFO st;
    std::string why;
    if (!platform_fd_info(fd, st)) {
        why = "it cannot be examined";
    } else if (!st.regular) {
        why = "it is not a regular file";
    } else if (st.size > SCREENSHOT_MAX_BYTES) {
        why = "it is larger than " + std::to_string(SCREENSHOT_MAX_BYTES) + " bytes";
    } else {
        static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        unsigned char head[8];
        if (platform_pread(fd, head, sizeof(head), 0) != (long long)sizeof(head) || memcmp(head, signature, 8) != 0) {
            why = "it is not a PNG file";
        }
        size = st.size;
    }
    close(fd);
    return why;
}

}  // namespace

int VBOX_VM::take_screenshot() {
    std::string dir;
    if (!get_slot_directory(dir)) return ERR_FOPEN;
    std::string temp = dir + "/" SCREENSHOT_TEMP_FILENAME;
    std::string kept = dir + "/" SCREENSHOT_FILENAME;
    // The tool writes through whatever stands at its path: a new name each
    // time, and only a checked file is moved into place (the rename
    // replaces a link at the final name, it does not follow it).
    if (platform_unlink(temp.c_str()) != 0 && errno != ENOENT) {
        log_msg("No screenshot of the VM's screen: %s cannot be removed (%s).\n", SCREENSHOT_TEMP_FILENAME,
                strerror(errno));
        return ERR_FOPEN;
    }
    VBOX_COMMAND c = VBOX_COMMAND("screenshot").quiet().no_retry();
    // A quit or abort is not held up by it.
    c.stops_for_client();
    c.words("controlvm").quoted(vm_target.empty() ? vm_name : vm_target).words("screenshotpng").quoted(temp);
    std::string output;
    int rc = vbm_run(c, output);
    if (rc) {
        platform_unlink(temp.c_str());
        log_msg("No screenshot of the VM's screen: the management tool answered %d: %s\n", rc,
                first_line(output).c_str());
        return rc;
    }
    long long size = 0;
    std::string why = unusable_screenshot(temp, size);
    if (why.empty() && platform_replace(temp.c_str(), kept.c_str()) != 0) why = std::string("it cannot be moved: ") + strerror(errno);
    if (!why.empty()) {
        platform_unlink(temp.c_str());
        log_msg("Screenshot of the VM's screen not kept: %s.\n", why.c_str());
        return ERR_FOPEN;
    }
    log_msg("Screenshot of the VM's screen saved as %s (%lld bytes).\n", SCREENSHOT_FILENAME, size);
    return 0;
}
