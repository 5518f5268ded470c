// Every reading of the management tool's output and of the VM log, fed
// with arbitrary bytes: no crash, no overrun, and the command text form
// always parses back to the same arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vm/command.h"
#include "vm/judge.h"
#include "vm/logs.h"
#include "vm/outputs.h"
#include "vm/vm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    vbm_status_from_output(text);
    std::string state;
    vbox_parse_vmstate(text, state);
    vbox_parse_statistics_sum(text);
    vbox_parse_snapshot_uuids(text, false);
    vbox_parse_snapshot_uuids(text, true);
    vbox_parse_uuid_after(text);
    vbox_extpack_has_vrde(text, vbox_scan_version(text));
    if (vbox_log_tail(text).size() > 8192) abort();

    VBOX_VM vm;
    vm.virtualbox_version = vbox_scan_version(text);
    vbox_version_row(VBOX_AUDIO_OFF, vm.virtualbox_version);
    vm.virtualbox_version = vbox_scan_version(vbox_parse_version(text));
    vbox_version_breaks_jobs(vm.virtualbox_version);
    vbox_parse_vrde_port(text);
    VBOX_TOOL_END end;
    end.reaped = true;
    if (size > 0) end.wait_status = data[0];
    vbm_judge(end, text);
    vbm_describe_end(end);
    // The log read in two pieces finds what it finds read whole.
    VBOX_LOG_FINDINGS whole, pieces;
    vbox_scan_log_text(text, whole);
    vbox_scan_log_text(text.substr(0, size / 2), pieces);
    vbox_scan_log_text(text.substr(size / 2), pieces);
    if (whole.host_out_of_memory != pieces.host_out_of_memory ||
        whole.vm_extensions_disabled != pieces.vm_extensions_disabled ||
        whole.remote_desktop_unavailable != pieces.remote_desktop_unavailable)
        abort();
    if (pieces.carry.size() > 64) abort();

    // Any value, quoted or bare, survives the text form (NUL bytes cannot
    // be an argument, so stop at the first).
    const std::string value = text.substr(0, text.find('\0'));
    VBOX_COMMAND c = VBOX_COMMAND("fuzz").quiet().no_retry();
    c.words("modifyvm").quoted(value).words("--description").arg(value).blank();
    VBOX_COMMAND back;
    if (!VBOX_COMMAND::parse(c.text(), back)) abort();
    if (back.args.size() != 4 || back.args[1].value != value || back.args[3].value != value) abort();
    VBOX_COMMAND::parse(text, back);
    return 0;
}
