// The one place where management commands run: start the tool from an
// argument vector, capture its output, enforce the timeout, have the
// output judged (vm/judge.cpp), retry transient failures, keep the trace
// and replay records.
#include "vm/runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filesys.h"
#include "job/log.h"
#include "platform.h"
#include "status_text.h"
#include "util.h"
#include "vm/command.h"
#include "vm/judge.h"

// Longest that one wait for the tool sleeps before its limit and the
// interrupt check are looked at again (real seconds).
static const double TOOL_WAIT_SLICE = 0.05;
// Where the system gives no descriptor for a child's end, a tool that closed
// its output but still runs is looked at after this, then at doubling
// intervals up to one slice.
static const double TOOL_FIRST_LOOK = 0.001;

static std::string tool_name = "VBoxManage";
static bool (*interrupt_check)() = nullptr;

void vbm_set_interrupt_check(bool (*check)()) { interrupt_check = check; }
bool vbm_interrupt_requested() { return interrupt_check && interrupt_check(); }

void vbm_set_tool_name(const char* name) {
    tool_name = (name && *name) ? name : "VBoxManage";
}

const char* vbm_tool_name() { return tool_name.c_str(); }

static std::vector<std::string>* command_plan = nullptr;

void vbm_set_plan(std::vector<std::string>* plan) { command_plan = plan; }

bool vbm_planning() { return command_plan != nullptr; }


VBOX_OUTPUT_CAPTURE::VBOX_OUTPUT_CAPTURE(size_t head_bytes, size_t tail_bytes)
    : head_max(head_bytes), tail_max(tail_bytes) {}

void VBOX_OUTPUT_CAPTURE::add(const char* data, size_t n) {
    total += n;
    if (head.size() < head_max) {
        size_t take = std::min(n, head_max - head.size());
        head.append(data, take);
        data += take;
        n -= take;
    }
    if (!n || !tail_max) return;
    if (n >= tail_max) {
        tail.assign(data + (n - tail_max), tail_max);
        return;
    }
    tail.append(data, n);
    // Trimmed in steps of tail_max, so that a flood of small reads costs
    // one move per tail_max bytes rather than one per read.
    if (tail.size() >= 2 * tail_max) tail.erase(0, tail.size() - tail_max);
}

unsigned long long VBOX_OUTPUT_CAPTURE::cut_bytes() const {
    return total - head.size() - std::min(tail.size(), tail_max);
}

static std::string cut_note(unsigned long long cut) {
    char note[96];
    snprintf(note, sizeof(note), "\n[... %llu bytes of output cut ...]\n", cut);
    return note;
}

std::string VBOX_OUTPUT_CAPTURE::text() const {
    size_t kept_tail = std::min(tail.size(), tail_max);
    std::string out;
    unsigned long long cut = cut_bytes();
    out.reserve(head.size() + kept_tail + (cut ? 64 : 0));
    out = head;
    if (cut) out += cut_note(cut);
    out.append(tail, tail.size() - kept_tail, kept_tail);
    return out;
}

std::string vbox_output_excerpt(const std::string& output, size_t max_bytes) {
    if (output.size() <= max_bytes) return output;
    size_t head = max_bytes / 2, tail = max_bytes - head;
    return output.substr(0, head) + cut_note(output.size() - head - tail) +
           output.substr(output.size() - tail);
}

void vbm_replay(const std::string& command) {
    FILE* f = fopen_own_file("vbox_replay.txt", "a");
    if (!f) return;
    fprintf(f, "%s\n", command.c_str());
    fclose(f);
}

void vbm_trace(const std::string& command, const std::string& output, int retval) {
    vbm_replay(command);
    FILE* f = fopen_own_file("vbox_trace.txt", "a");
    if (!f) return;
    char buf[256];
    fprintf(f, "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n",
            larkspindle_msg_prefix(buf, (int)sizeof(buf)), command.c_str(), retval,
            vbox_output_excerpt(output, VBOX_TRACE_OUTPUT_BYTES).c_str());
    fclose(f);
}

std::vector<std::string> vbm_locale_environment(const std::string& utf8_locale) {
    if (utf8_locale.empty()) return {"LC_ALL=C", "LANG=C"};  // no UTF-8 here: ASCII arguments only
    // The tool reads its arguments in the locale's character set: under C,
    // 7.2.22 refuses every argument with a byte above 127 (a volunteer's
    // name in the slot's path). Messages stay English: C.UTF-8 and the
    // English locales are so whole; any other gives only its characters.
    if (!utf8_locale.compare(0, 2, "C.") || !utf8_locale.compare(0, 3, "en_")) {
        return {"LC_ALL=" + utf8_locale, "LANG=" + utf8_locale};
    }
    return {"LANG=C", "LC_CTYPE=" + utf8_locale, "LC_MESSAGES=C"};
}

// The tool's environment: ours, with the locale above in place of every
// locale setting of ours. From 7.0 the tool's own language setting
// overrides the locale, so its texts may still come in another language:
// decisions rest on exit statuses, result codes and machine-readable keys
// wherever the tool gives them.
static std::vector<std::string> tool_environment() {
    std::vector<std::string> env;
    for (const std::string& e : platform_environment()) {
        if (!e.compare(0, 3, "LC_") || !e.compare(0, 5, "LANG=") || !e.compare(0, 9, "LANGUAGE=")) continue;
        env.push_back(e);
    }
    for (const std::string& s : vbm_locale_environment(platform_utf8_locale())) env.push_back(s);
    return env;
}

int vbm_popen_raw(const VBOX_COMMAND& cmd, std::string& output, unsigned int timeout,
                  VBOX_TOOL_END* end_out) {
    output.clear();

    std::vector<std::string> args = cmd.argv();
    VBOX_TOOL_END end;
    PLATFORM_CHILD child;
    bool pipe_failed = false;
    int rc = child.start(args, tool_environment(), &pipe_failed);
    if (rc != 0 && pipe_failed) {
        log_msg("vbm_popen popen failed! errno = %d\n", rc);
        return ERR_FOPEN;
    }
    if (rc != 0) {
        log_msg("vbm_popen could not start %s! errno = %d\n", args[0].c_str(), rc);
        end.spawn_failed = true;
        if (end_out) *end_out = end;
        return vbm_judge(end, output);
    }

    const double deadline = timeout ? monotonic_time() + timeout : 0;
    VBOX_OUTPUT_CAPTURE capture;
    auto sink = [&capture](const char* data, size_t n) { capture.add(data, n); };
    double look = TOOL_FIRST_LOOK;
    for (;;) {
        // Asleep in the system until the tool writes, closes its output or
        // ends, at most until the limit and for one slice (the interrupt
        // check and the limit are looked at between two waits).
        double slice = TOOL_WAIT_SLICE;
        if (deadline) slice = std::min(slice, std::max(0.0, korva_real_span(deadline - monotonic_time())));
        if (!child.output_open() && !child.wakes_on_end()) {
            // Nothing to wake on: look again at growing intervals.
            slice = std::min(slice, look);
            look = std::min(look * 2, TOOL_WAIT_SLICE);
            korva_real_sleep(slice);
        } else {
            child.wait(slice, sink);
        }
        if (child.ended(&end.reaped, &end.wait_status)) {
            // Helpers the tool left running may hold the pipe: take what
            // is there and do not wait for them.
            child.drain(sink);
            break;
        }
        bool over_limit = deadline && monotonic_time() > deadline;
        bool interrupt = !over_limit && cmd.interruptible && interrupt_check && interrupt_check();
        if (over_limit || interrupt) {
            child.kill();
            child.drain(sink);
            end.timed_out = over_limit;
            end.interrupted = interrupt;
            break;
        }
    }
    output = capture.text();
    const char* const program = args[0].c_str();

    if (end.timed_out) {
        log_msg("%s did not finish within %u seconds and was stopped.\n", program, timeout);
    } else if (end.interrupted) {
        log_msg("%s was stopped before it finished: the client asked to end the job.\n", program);
    }
    if (capture.cut_bytes()) {
        log_msg("%s printed more than %d bytes; %llu bytes of its output were not kept.\n",
                program, VBOX_OUTPUT_HEAD_BYTES + VBOX_OUTPUT_TAIL_BYTES, capture.cut_bytes());
    }
    if (end_out) *end_out = end;
    return vbm_judge(end, output);
}

int vbm_run(const VBOX_COMMAND& cmd, std::string& output, std::string* cmd_text) {
    const std::string command = cmd.text();
    if (cmd_text) *cmd_text = command;
    if (command_plan) {
        command_plan->push_back(command);
        output.clear();
        return 0;
    }
    std::string notes;
    double delay = 1.0;
    int attempt = 0;
    int status;
    VBOX_TOOL_END end;
    for (;;) {
        end = VBOX_TOOL_END();
        status = vbm_popen_raw(cmd, output, cmd.time_limit, &end);
        if (cmd.log_trace) vbm_trace(command, output, status);
        if (status == 0) return 0;
        // A tool that did not answer within its time is not asked again:
        // retries would hold the caller up to six times as long.
        if (status == ERR_TIMEOUT) break;
        // A command the tool refused as malformed fails the same way each
        // time: a defect of ours, reported whatever the caller asked for.
        if (status == ERR_TOOL_USAGE) {
            log_msg("Usage error in %s for VM: VBoxManage refused the command as malformed (%s); a defect of "
                    "larkspindle, not retried.\nCommand:\n%s\nOutput:\n%s\n",
                    cmd.label.c_str(), vbm_describe_end(end).c_str(), command.c_str(), output.c_str());
            return status;
        }
        // A medium refused for its registration is refused the same way
        // until the caller mends that registration: not asked again here.
        if (status == ERR_MEDIUM_STALE || status == ERR_MEDIUM_NOT_SHAREABLE) break;
        bool service_code = false;
        if (status == VBOX_E_INVALID_OBJECT_STATE_CODE) {
            service_code = true;
            if (notes.find("Another VirtualBox management") == std::string::npos) {
                notes += LOG_TEXT("Another VirtualBox management application has locked the session for\n");
                notes += LOG_TEXT("this VM. KORVA cannot properly monitor this VM\n");
                notes += LOG_TEXT("and so this job will be aborted.\n\n");
            }
            if (attempt) delay *= 2;
        } else if (is_vbox_service_unreachable(status)) {
            service_code = true;
            if (notes.find("Unable to communicate with VirtualBox") == std::string::npos) {
                notes += LOG_TEXT("Unable to communicate with VirtualBox.  VirtualBox may need to\n");
                notes += LOG_TEXT("be reinstalled.\n\n");
            }
            if (attempt) delay *= 2;
        }
        if ((!cmd.retry_failures && !service_code) || attempt > 4) break;
        korva_sleep(delay);
        attempt++;
    }
    if (cmd.log_error) {
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        log_msg("Error in %s for VM: %d (%s)\nCommand:\n%s\nOutput:\n%s\n",
                cmd.label.c_str(), status, vbm_describe_end(end).c_str(), command.c_str(), output.c_str());
    }
    return status;
}
