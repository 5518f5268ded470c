// Checkpoints as hypervisor snapshots: take, restore, and keep only the
// current one.
#include "job/log.h"
#include "status_text.h"
#include "vm/command.h"
#include "vm/outputs.h"
#include "vm/runner.h"
#include "vm/vm.h"

int VBOX_VM::create_snapshot(double elapsed_time) {
    std::string output;
    log_msg("Creating new snapshot for VM.\n");
    pause();

    VBOX_COMMAND c = VBOX_COMMAND("create new snapshot").timeout(VBOX_LONG_COMMAND_TIMEOUT);
    c.stops_for_client();
    c.words("snapshot").quoted(vm_target).words("take");
    c.arg("korva_" + std::to_string((long long)elapsed_time));
    int rc = vbm_run(c, output);
    if (rc) return rc;

    resume();
    poll(false);

    rc = cleanup_snapshots(false);
    if (rc) return rc;
    log_msg("Checkpoint completed.\n");
    return 0;
}

int VBOX_VM::restore_snapshot() {
    std::string output;
    log_msg("Restore from previously saved snapshot.\n");
    VBOX_COMMAND c = VBOX_COMMAND("restore current snapshot").no_retry().timeout(VBOX_LONG_COMMAND_TIMEOUT);
    c.stops_for_client();
    c.words("snapshot").quoted(vm_target).words("restorecurrent").blank();
    int rc = vbm_run(c, output);
    if (rc == 0) {
        log_msg("Restore completed.\n");
    } else if (vbox_has_no_snapshots(rc, output)) {
        log_msg("No snapshot to restore; the VM starts from its current state.\n");
        rc = 0;
    }
    return rc;
}

bool vbox_has_no_snapshots(int status, const std::string& output) {
    // The tool answers a VM without snapshots with exit status 1, no code
    // and this text alone. In another language the text is not found and
    // the answer stays a failure: the caller gives up (the job ends or is
    // retried), it never goes on as if there had been nothing to do.
    return status == ERR_TOOL_FAILED && vbox_contains(output, "does not have any snapshots");
}

std::vector<std::string> vbox_parse_snapshot_uuids(const std::string& listing,
                                                   bool delete_active) {
    std::vector<std::string> uuids;
    const std::string text = " \n" + listing;
    // Lines run from one line feed up to the next; what follows the last
    // line feed is not a complete line.
    size_t end = text.rfind('\n');
    while (end != std::string::npos && end > 0) {
        size_t start = text.rfind('\n', end - 1);
        if (start == std::string::npos) break;
        std::string line = text.substr(start + 1, end - start - 1);
        end = start;
        if (vbox_contains(line, "does not have any snapshots")) break;
        if (!delete_active && vbox_contains(line, "*")) continue;
        size_t pos = line.find("(UUID: ");
        if (pos == std::string::npos) continue;
        pos += 7;
        size_t close = line.find(')', pos);
        uuids.push_back(line.substr(pos, close == std::string::npos ? std::string::npos
                                                                    : close - pos));
    }
    return uuids;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    std::string output;
    // After a snapshot (delete_active false) this is part of the checkpoint
    // and stops with it when the client goes or asks; the tear-down's, which
    // a quit or abort itself runs, keeps its limit.
    const bool interruptible = !delete_active;
    VBOX_COMMAND list = VBOX_COMMAND("enumerate snapshot(s)").quiet(delete_active).no_retry().timeout(VBOX_LONG_COMMAND_TIMEOUT);
    list.stops_for_client(interruptible);
    list.words("snapshot").quoted(vm_target).words("list").blank();
    int rc = vbm_run(list, output);
    if (vbox_has_no_snapshots(rc, output)) return 0;
    if (rc) return rc;

    for (const std::string& uuid : vbox_parse_snapshot_uuids(output, delete_active)) {
        log_msg("Deleting stale snapshot.\n");
        std::string out;
        VBOX_COMMAND del = VBOX_COMMAND("delete stale snapshot").quiet(delete_active).no_retry().timeout(VBOX_LONG_COMMAND_TIMEOUT);
        del.stops_for_client(interruptible);
        del.words("snapshot").quoted(vm_target).words("delete").quoted(uuid).blank();
        rc = vbm_run(del, out);
        if (rc) return rc;
    }
    return 0;
}
