// Every reading of the management tool's output and of the VM log, fed
// with arbitrary bytes: no crash, no overrun, and the command text form
// always parses back to the same arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    vbm_status_from_output(text);
    std::string state;
    vbox_parse_vmstate(text, state);
    vbox_parse_statistics_sum(text);
    vbox_parse_snapshot_uuids(text, false);
    vbox_parse_snapshot_uuids(text, true);
    vbox_parse_uuid_after(text);
    vbox_extpack_has_vrde(text, text);
    if (vbox_log_tail(text).size() > 8192) abort();

    VBOX_VM vm;
    vm.virtualbox_version = text;
    vm.is_virtualbox_version_newer(4, 2, 0);
    vm.vm_log = text;
    vm.is_logged_failure_host_out_of_memory();
    vm.is_logged_failure_vm_extensions_disabled();

    // Any value, quoted or bare, survives the text form (NUL bytes cannot
    // be an argument, so stop at the first).
    const std::string value = text.substr(0, text.find('\0'));
    VBOX_COMMAND c("fuzz", false, false);
    c.words("modifyvm").quoted(value).words("--description").arg(value).blank();
    VBOX_COMMAND back;
    if (!VBOX_COMMAND::parse(c.text(), back)) abort();
    if (back.args.size() != 4 || back.args[1].value != value || back.args[3].value != value) abort();
    VBOX_COMMAND::parse(text, back);
    return 0;
}
