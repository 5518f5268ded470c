// What an answer of the management tool means: its status from how the
// tool ended and the result code it printed, and the codes that mean the
// tool could not tell.
#include "vm/judge.h"

#include <cstdlib>
#include <string>

#include "platform.h"
#include "status_text.h"

bool is_virtualbox_error_recoverable(int retval) {
    return retval == VBOX_E_INVALID_OBJECT_STATE_CODE;
}

bool is_vbox_service_unreachable(int retval) {
    return retval == VBOX_CO_E_SERVER_EXEC_FAILURE_CODE ||
           retval == VBOX_NS_ERROR_FACTORY_NOT_REGISTERED_CODE || retval == ERR_SERVICE_UNREACHABLE;
}

bool vbm_says_service_unreachable(const std::string& output) {
    // The tool's own words for a client that got no VirtualBox object; with
    // a code of its own (0x80040154, 0x80080005) the code says the same.
    return output.find("Failed to create the VirtualBox object!") != std::string::npos;
}

bool vbm_tool_could_not_tell(int retval) {
    return retval == ERR_TIMEOUT || retval == ERR_EXEC || is_vbox_service_unreachable(retval) ||
           retval == VBOX_RPC_S_SERVER_UNAVAILABLE_CODE;
}

int vbm_medium_state_status(const std::string& output) {
    // The medium's own messages (7.2.22, and the same words since 4.0):
    // an entry that no longer matches its file, or a type the medium cannot
    // take until a machine's registry holds it. A lock has neither.
    static const char* const stale[] = {"stored in the media registry", "is not accessible"};
    static const char* const not_shareable[] = {"can only be used on media registered with a machine",
                                                "can only be attached to machines that were created with VirtualBox 4.0",
                                                "created with VirtualBox 4.0 or later"};
    for (const char* t : not_shareable) {
        if (output.find(t) != std::string::npos) return ERR_MEDIUM_NOT_SHAREABLE;
    }
    for (const char* t : stale) {
        if (output.find(t) != std::string::npos) return ERR_MEDIUM_STALE;
    }
    return 0;
}

int vbm_judge(const VBOX_TOOL_END& end, const std::string& output) {
    if (end.spawn_failed) return ERR_EXEC;
    // Stopped before it finished: at its limit, or for a quit or abort.
    if (end.timed_out || end.interrupted) return ERR_TIMEOUT;
    int code = vbm_status_from_output(output);
    // A service that ends a few seconds after its last client leaves a
    // client starting meanwhile without it; 7.2.22 then gives only the
    // general NS_ERROR_FAILURE code.
    if (!is_vbox_service_unreachable(code) && vbm_says_service_unreachable(output)) return ERR_SERVICE_UNREACHABLE;
    if (code == VBOX_E_INVALID_OBJECT_STATE_CODE) {
        int medium = vbm_medium_state_status(output);
        if (medium) return medium;
    }
    if (code) return code;
    // The exit status, not the text, tells a failure without a code: the
    // tool's messages may be in any language, and a tool killed by a
    // signal may print nothing at all.
    if (!end.reaped) return ERR_TOOL_FAILED;
    int exit_status = 0;
    if (!platform_status_exited(end.wait_status, &exit_status)) return ERR_TOOL_FAILED;
    if (exit_status == 0) return 0;
    // Exit status 2 is the tool's usage error (unknown option, syntax
    // error), printed with its usage text: the command itself is wrong.
    if (exit_status == VBOX_USAGE_EXIT_STATUS) return ERR_TOOL_USAGE;
    return ERR_TOOL_FAILED;
}

std::string vbm_describe_end(const VBOX_TOOL_END& end) {
    if (end.spawn_failed) return "not started";
    if (end.timed_out) return "timed out";
    if (end.interrupted) return "stopped for the client";
    if (!end.reaped) return "ending unknown";
    int n = 0;
    if (platform_status_exited(end.wait_status, &n)) return "exit " + std::to_string(n);
    if (platform_status_signaled(end.wait_status, &n)) return "signal " + std::to_string(n);
    return "ending unknown";
}

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The symbol in front of "(0x" at pos, as in "NS_ERROR_FAILURE (0x...":
// upper-case letters, digits and underscores, with at least one
// underscore. Symbols are never translated.
bool named_by_symbol(const std::string& text, size_t pos) {
    if (pos < 2 || text[pos - 1] != ' ') return false;
    size_t end = pos - 1, start = end;
    bool underscore = false;
    while (start > 0) {
        char c = text[start - 1];
        if (c == '_') {
            underscore = true;
        } else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            break;
        }
        start--;
    }
    return start < end && text[start] >= 'A' && text[start] <= 'Z' && underscore;
}

}  // namespace

int vbm_status_from_output(const std::string& output) {
    if (output.find("RPC_S_SERVER_UNAVAILABLE") != std::string::npos) {
        return VBOX_RPC_S_SERVER_UNAVAILABLE_CODE;
    }
    int first = 0;
    for (size_t pos = output.find("(0x"); pos != std::string::npos;
         pos = output.find("(0x", pos + 1)) {
        size_t digits = pos + 3, n = 0;
        while (digits + n < output.size() && is_hex_digit(output[digits + n])) n++;
        // Result codes are 32-bit values written with eight digits.
        if (n != 8) continue;
        int code = (int)(unsigned int)strtoul(output.substr(digits, 8).c_str(), nullptr, 16);
        if (named_by_symbol(output, pos)) return code;
        if (!first) first = code;
    }
    return first;
}
