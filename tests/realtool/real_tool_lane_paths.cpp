// Lane cases of the paths a volunteer's host really has, on the real tool:
// slots of any length and in any script (the tool's locale), a project
// whose name holds the characters the tool escapes in its machine-readable
// output, and a command that starts in the service's restart window
// (VBoxSVC ends a few seconds after its last client). real_tool_lane.cpp
// says how the lane runs.
#include <dirent.h>

#include <algorithm>
#include <chrono>

#include "lane_fixture.h"
#include "status_text.h"
#include "vm/command.h"
#include "vm/runner.h"

namespace {

class BrokenDriverHostPaths : public Lane {};

// A command-line word as the wrapper's replay file writes it.
std::string replay_word(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') q += '\\';
        q += c;
    }
    return q + "\"";
}

// Makes every directory of path below root (root exists).
void make_below(const std::string& root, const std::string& below) {
    for (size_t at = 1; at <= below.size(); at++) {
        if (at < below.size() && below[at] != '/') continue;
        std::string dir = root + below.substr(0, at);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir.size() << " " << strerror(errno);
    }
}

struct SlotCase {
    const char* name;
    std::string (*below)();  // the directories between the case's root and the slot
};

std::string deep(size_t bytes) {
    std::string p;
    while (p.size() < bytes) p += "/" + std::string(200, 'd');
    return p;
}

const SlotCase slot_cases[] = {
    // A volunteer's name in the home directory: under LC_ALL=C the tool
    // refused every argument holding it (VERR_NO_TRANSLATION, exit 3).
    {"non_ascii", [] { return std::string("/Ünïcødé ☃ 日本語"); }},
    // 256 bytes and more: the working directory's fixed buffer gave
    // --basefolder "" and --medium "/vm_image.vdi".
    {"slot_of_300_bytes", [] { return "/" + std::string(250, 's'); }},
    {"slot_of_3000_bytes", [] { return deep(3000); }},
    // A quote only: 7.2.22 stores a medium's location with every '\\'
    // turned into '/', so a medium in a directory whose name holds one is
    // inaccessible once the service has restarted (seen here: list hdds
    // then shows "bs q/back/a.vdi", State inaccessible).
    {"quote", [] { return std::string("/we ird \"q\" name"); }},
};

class BrokenDriverHostSlotPaths : public Lane, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(BrokenDriverHostSlotPaths, TheToolTakesTheSlotWholeAndTheStartFailsAsDocumented) {
    const std::string below = GetParam().below() + "/slot 1";
    make_below(root, below);
    const std::string slot = root + below;
    job_file(slot, "");
    make_disk(slot + "/vm_image.vdi");
    Task t = run_job(slot, 1);

    expect_tool_knew_every_command(t);
    expect_configuration_accepted(t);
    expect_failed_start_ending(t);
    EXPECT_NE(command_with(t, " --basefolder " + replay_word(slot) + " "), "") << t.diagnostics();
    EXPECT_NE(command_with(t, " --medium " + replay_word(slot + "/vm_image.vdi") + " "), "") << t.diagnostics();
    EXPECT_THAT(t.trace_file, Not(HasSubstr("VERR_NO_TRANSLATION")));
    EXPECT_FALSE(exists(slot + "/vm_image.vdi")) << "a client's run deletes the image at a final ending";
    expect_nothing_registered("after the failed start");
}

INSTANTIATE_TEST_SUITE_P(Slots, BrokenDriverHostSlotPaths, ::testing::ValuesIn(slot_cases),
                         [](const ::testing::TestParamInfo<SlotCase>& info) { return std::string(info.param.name); });

const SlotCase project_cases[] = {
    // The tool writes '"' as \" inside machine-readable values: the wrapper
    // reads the VM's disk back whole. (No '\' here: the tool itself turns
    // it into '/' in the media registry, see slot_cases.)
    {"quote", [] { return std::string("/we ird \"q\" name"); }},
    // 256 bytes and more, in any script: the init data's 256-byte field cut
    // it, and the project directory was "not found".
    {"non_ascii_of_3000_bytes", [] { return "/Ünïcødé ☃ 日本語" + deep(3000); }},
};

// A value as the tool's --machinereadable output writes it.
std::string machine_readable(const std::string& s) {
    std::string q;
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q;
}

class BrokenDriverHostProjectPaths : public Lane, public ::testing::WithParamInterface<SlotCase> {};

// The VM holds a differencing image of its own of the project's base, the
// project shared by its whole path, and the base is never written; the
// tear-down deletes only what lies in the slot.
TEST_P(BrokenDriverHostProjectPaths, TheToolTakesTheProjectWholeAndTheBaseIsKept) {
    const std::string below = GetParam().below();
    make_below(root, below);
    project = root + below;
    const std::string base = project + "/base.vdi";
    make_disk(base, 32);
    const std::string base_bytes = e2e::read_file(base);
    std::string slot = new_slot();
    job_file(slot, "<base_image_file>base.vdi</base_image_file>\n<share_project_directory/>\n");

    Task reg = run_job(slot, 1, {}, {"--register_only"});
    EXPECT_EQ(reg.report.get("exit_status"), "0") << reg.diagnostics();
    expect_tool_knew_every_command(reg);
    expect_configuration_accepted(reg);
    std::vector<std::string> vms = registered("vms");
    ASSERT_EQ(vms.size(), 1u) << ::testing::PrintToString(vms);
    std::string vm = vms[0].substr(1, vms[0].find('"', 1) - 1);
    ToolRun info = vbox({"showvminfo", vm, "--machinereadable"});
    std::string disk = quoted_value(info.out, "Hard Disk Controller-0-0");
    EXPECT_EQ(disk.compare(0, slot.size() + vm.size() + 13, slot + "/" + vm + "/Snapshots/{"), 0) << info.out;
    EXPECT_THAT(info.out, HasSubstr("SharedFolderPathMachineMapping1=\"" + machine_readable(project) + "\"\n"));
    EXPECT_NE(command_with(reg, " --medium " + replay_word(base) + " "), "") << reg.diagnostics();

    unlink((slot + "/korva_finish_called").c_str());
    Task t = run_job(slot, 1);
    expect_tool_knew_every_command(t);
    expect_failed_start_ending(t);
    EXPECT_THAT(t.log(), Not(HasSubstr("attached directly"))) << t.diagnostics();
    EXPECT_THAT(t.log(), Not(HasSubstr("lies outside this task's slot"))) << t.diagnostics();
    for (const Task* run : {&reg, &t}) {
        for (const std::string& line : run->replay()) {
            if (line.find(" closemedium ") == std::string::npos || line.find("--delete") == std::string::npos) continue;
            EXPECT_NE(line.find(" \"" + slot + "/"), std::string::npos) << "deletes outside the slot: " << line;
        }
    }
    EXPECT_FALSE(exists(disk)) << disk;
    ASSERT_TRUE(exists(base)) << "the base was deleted";
    EXPECT_TRUE(e2e::read_file(base) == base_bytes) << "the base changed";
    expect_nothing_registered("after the failed start");
}

INSTANTIATE_TEST_SUITE_P(Projects, BrokenDriverHostProjectPaths, ::testing::ValuesIn(project_cases),
                         [](const ::testing::TestParamInfo<SlotCase>& info) { return std::string(info.param.name); });

// The service process of this namespace (its pid), 0 when none runs.
int service_pid() {
    DIR* d = opendir("/proc");
    if (!d) return 0;
    int found = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string comm = e2e::read_file(std::string("/proc/") + e->d_name + "/comm");
        if (comm == "VBoxSVC\n") found = atoi(e->d_name);
    }
    closedir(d);
    return found;
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool wait_service_gone(double limit) {
    double until = now_seconds() + limit;
    while (service_pid()) {
        if (now_seconds() > until) return false;
        usleep(10000);
    }
    return true;
}

// VBoxSVC ends a few seconds after its last client; a command that starts
// just then gets "Failed to create the VirtualBox object!" with
// NS_ERROR_FAILURE (captured: list_vms_service_ending_7.2.22). The
// wrapper's own runner, on the real tool, asks again and succeeds. The
// window is a few hundredths of a second wide: the runner's command starts
// at an offset after the service's last client, and the offset is halved
// towards the window: a command that found the old service still serving
// started too early, one that started a new service too late.
TEST_F(BrokenDriverHostPaths, ACommandInTheServicesRestartWindowIsAskedAgain) {
    std::string slot = new_slot();
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(slot.c_str()), 0);

    ASSERT_TRUE(wait_service_gone(30));
    ASSERT_EQ(vbox({"list", "vms"}).status, 0);
    double from = now_seconds();
    ASSERT_TRUE(wait_service_gone(30)) << "VBoxSVC did not end after its last client";
    const double life = now_seconds() - from;

    double early = life - 1.0, late = life + 1.0;  // the window lies between
    bool hit = false;
    std::string trace;
    int tries = 0;
    double offset = life;
    for (; tries < 40 && !hit; tries++) {
        ASSERT_TRUE(wait_service_gone(30));
        ASSERT_EQ(vbox({"list", "vms"}).status, 0);
        int serving = service_pid();
        double t0 = now_seconds();
        // Narrowed to nothing (the window moves with the load): open again.
        if (late - early < 0.004) {
            early -= 0.05;
            late += 0.05;
        }
        offset = (early + late) / 2;
        while (now_seconds() - t0 < offset) usleep(2000);
        unlink("vbox_trace.txt");
        std::string output;
        VBOX_COMMAND c = VBOX_COMMAND("list vms").no_retry();
        c.words("list vms");
        testing::internal::CaptureStderr();
        int rc = vbm_run(c, output);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 0) << output;
        trace = e2e::read_file("vbox_trace.txt");
        hit = trace.find("Failed to create the VirtualBox object!") != std::string::npos;
        if (hit) break;
        bool old_still_serving = serving && service_pid() == serving;
        (old_still_serving ? early : late) = offset;
    }
    ASSERT_EQ(chdir(old), 0);
    ASSERT_TRUE(hit) << "no command of " << tries << " fell into the restart window (the service lived " << life
                     << " s after its last client; the window lay between " << early << " and " << late << " s)";
    std::vector<TraceEntry> entries = parse_trace(trace);
    ASSERT_GE(entries.size(), 2u) << trace;
    EXPECT_EQ(entries[0].code, ERR_SERVICE_UNREACHABLE) << trace;
    EXPECT_THAT(entries[0].output, HasSubstr("NS_ERROR_FAILURE (0x80004005)"));
    EXPECT_EQ(entries.back().code, 0) << trace;
    EXPECT_EQ(entries.back().command, entries[0].command);
    fprintf(stderr, "lane: the restart window hit at try %d, %.3f s after the last client (service life %.2f s)\n",
            tries + 1, offset, life);
}

}  // namespace
