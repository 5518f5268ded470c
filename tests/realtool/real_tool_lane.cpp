// The real-tool lane: the real larkspindle, under the client simulator,
// against the real VBoxManage (Debian's VirtualBox in the lane's chroot).
// scripts/real-vbox.sh lane runs every case in a namespace of its own, on
// the host kind its suite names:
//   BrokenDriverHost  /dev/vboxdrv is a null device: no driver warning, a
//                     VM's start fails as on a host whose driver is broken;
//   DriverMissingHost no /dev/vboxdrv: the distribution's start script
//                     warns before every command's output.
// No VM can run there. A case passes when the wrapper has built the VM with
// commands the tool accepts, reached and issued "startvm", handled its
// failure as the documentation says, and left nothing of the job
// registered.
//
// Environment (set by the script): LANE_BUILD, the build tree;
// LANE_WORK, a writable directory for the cases' slots (kept for a case
// that fails); LANE_HOST_KIND, "broken" or "missing".
#include "lane_fixture.h"

#include "vm/vm.h"

namespace {

// ---- The broken-driver host: the VM is built, the start fails.

class BrokenDriverHost : public Lane {};

struct Controller {
    const char* type;
    const char* model;
};

class BrokenDriverHostController : public Lane, public ::testing::WithParamInterface<Controller> {};

// Every controller type and model a project can name.
TEST_P(BrokenDriverHostController, TheToolTakesTheDiskOnItAndTheStartFailsAsDocumented) {
    const Controller& c = GetParam();
    std::string slot = new_slot();
    job_file(slot, std::string("<vm_disk_controller_type>") + c.type + "</vm_disk_controller_type>\n" +
                       "<vm_disk_controller_model>" + c.model + "</vm_disk_controller_model>\n");
    make_disk(slot + "/vm_image.vdi");
    Task t = run_job(slot, 1);

    std::string storagectl = command_with(t, "--name \"Hard Disk Controller\" --add");
    EXPECT_THAT(storagectl, HasSubstr(std::string("--add \"") + c.type + "\" --controller \"" + c.model + "\""));
    expect_tool_knew_every_command(t);
    expect_configuration_accepted(t);
    expect_failed_start_ending(t);
    EXPECT_FALSE(exists(slot + "/vm_image.vdi")) << "a client's run deletes the image at a final ending";
    expect_nothing_registered("after the failed start");
}

INSTANTIATE_TEST_SUITE_P(
    EveryTypeAndModel, BrokenDriverHostController,
    ::testing::Values(Controller{"ide", "PIIX3"}, Controller{"ide", "PIIX4"}, Controller{"ide", "ICH6"},
                      Controller{"sata", "IntelAHCI"}, Controller{"scsi", "LSILogic"},
                      Controller{"scsi", "BusLogic"}, Controller{"sas", "LSILogicSAS"}, Controller{"usb", "USB"},
                      Controller{"pcie", "NVMe"}),
    [](const ::testing::TestParamInfo<Controller>& info) {
        return std::string(info.param.type) + "_" + info.param.model;
    });

// Every element a project can add to the VM, all at once: network with a
// port forward, the shared directory with its files, the floppy channel,
// the read-only project share, remote desktop, the state watch, with the
// client's throttles set. First only registered (the VM stays, and shows
// what the tool made of it), then the next run takes that VM up and starts.
const char* const EVERY_ELEMENT =
    "<job_duration>600</job_duration>\n"
    "<minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n"
    "<enable_network/>\n"
    "<pf_guest_port>80</pf_guest_port>\n"
    "<pf_host_port>0</pf_host_port>\n"
    "<enable_shared_directory/>\n"
    "<copy_to_shared>input.txt</copy_to_shared>\n"
    "<fraction_done_filename>shared/progress.txt</fraction_done_filename>\n"
    "<trickle_trigger_file>result_trickle</trickle_trigger_file>\n"
    "<completion_trigger_file>done</completion_trigger_file>\n"
    "<enable_floppyio/>\n"
    "<share_project_directory/>\n"
    "<enable_remotedesktop/>\n"
    "<state_watch/>\n";

const char* const THROTTLING_PREFS =
    "<global_preferences>\n"
    "<cpu_usage_limit>50</cpu_usage_limit>\n"
    "<max_bytes_sec_up>65536</max_bytes_sec_up>\n"
    "<max_bytes_sec_down>131072</max_bytes_sec_down>\n"
    "</global_preferences>\n";

TEST_F(BrokenDriverHost, EveryElementRegisteredOnlyThenTakenUpByTheNextRunAndStarted) {
    std::string slot = new_slot();
    job_file(slot, EVERY_ELEMENT);
    e2e::write_file(slot + "/input.txt", "input\n");
    e2e::write_file(project + "/app_input.dat", "project file\n");
    make_disk(slot + "/vm_image.vdi");
    e2e::write_file(root + "/prefs.xml", THROTTLING_PREFS);

    Task first = run_job(slot, 2, {"--prefs", root + "/prefs.xml"}, {"--register_only"});
    ASSERT_EQ(first.report.get("timed_out"), "0") << first.diagnostics();
    EXPECT_EQ(first.report.get("exit_status"), "0") << first.diagnostics();
    EXPECT_THAT(first.log(), HasSubstr("not starting it, as only registration was requested."));
    EXPECT_EQ(command_with(first, "startvm "), "");
    expect_tool_knew_every_command(first);
    expect_configuration_accepted(first);
    EXPECT_EQ(e2e::read_file(slot + "/shared/input.txt"), "input\n");

    // What the tool made of it.
    std::vector<std::string> vms = registered("vms");
    ASSERT_EQ(vms.size(), 1u) << ::testing::PrintToString(vms);
    std::string vm = vms[0].substr(1, vms[0].find('"', 1) - 1);
    ToolRun info = vbox({"showvminfo", vm, "--machinereadable"});
    ASSERT_EQ(info.status, 0) << info.both();
    const std::string& m = info.out;
    EXPECT_EQ(quoted_value(m, "memory"), "64");
    EXPECT_EQ(quoted_value(m, "storagecontrollername0"), "Hard Disk Controller");
    EXPECT_EQ(quoted_value(m, "Hard Disk Controller-0-0"), slot + "/vm_image.vdi");
    EXPECT_EQ(quoted_value(m, "Floppy Controller-0-0"), slot + "/vm_floppy_2.img") << m;
    EXPECT_EQ(quoted_value(m, "cableconnected1"), "on");
    EXPECT_THAT(quoted_value(m, "Forwarding(0)"), HasSubstr("larkspindle,tcp,127.0.0.1,")) << m;
    EXPECT_THAT(quoted_value(m, "Forwarding(0)"), HasSubstr(",,80"));
    EXPECT_EQ(quoted_value(m, "SharedFolderNameMachineMapping1"), "shared") << m;
    EXPECT_EQ(quoted_value(m, "SharedFolderPathMachineMapping1"), slot + "/shared");
    EXPECT_EQ(quoted_value(m, "SharedFolderNameMachineMapping2"), "project");
    EXPECT_EQ(quoted_value(m, "SharedFolderPathMachineMapping2"), project);
    EXPECT_THAT(m, HasSubstr("BandwidthGroup0=\"" + vm + "_net\"")) << m;
    // Audio off: "none". "--audio-driver none" alone leaves the adapter on with
    // the null driver ("null"); 7.2 turns it off with "--audio-driver none
    // --audio-enabled off" (7.2.22-lane/modifyvm_audio_driver_none_enabled_off).
    EXPECT_EQ(quoted_value(m, "audio"), "none") << "the VM's audio adapter is not off";
    if (command_with(first, "--vrde on") != "") {
        EXPECT_EQ(quoted_value(m, "vrde"), "on");
        EXPECT_EQ(quoted_value(m, "vrdeaddress"), "127.0.0.1");
    }
    // The project share is read-only: the tool's own view says so.
    ToolRun human = vbox({"showvminfo", vm});
    EXPECT_THAT(human.out, HasSubstr("Name: 'project', Host path: '" + project + "' (machine mapping), readonly"))
        << human.out;

    // The client cleans the slot's end marker before it runs the job again.
    unlink((slot + "/korva_finish_called").c_str());
    Task second = run_job(slot, 2, {"--prefs", root + "/prefs.xml"});
    for (const std::string& line : commands_of_run(first, second)) {
        EXPECT_THAT(line, Not(HasSubstr("createvm "))) << "the registered VM was made anew";
    }
    expect_tool_knew_every_command(second);
    expect_failed_start_ending(second);
    EXPECT_FALSE(exists(slot + "/vm_floppy_2.img"));
    expect_nothing_registered("after the failed start");
    EXPECT_TRUE(exists(project + "/app_input.dat"));
}

// An earlier run killed while it started its VM leaves the VM registered;
// the next run of the slot takes it up and starts it.
TEST_F(BrokenDriverHost, AVmLeftRegisteredByAKilledRunIsTakenUpByTheNextRun) {
    std::string slot = new_slot();
    job_file(slot, "<enable_network/>\n<enable_shared_directory/>\n");
    make_disk(slot + "/vm_image.vdi");

    // The log says "Starting VM." just before the start's command runs; the
    // kill comes within the client's next poll (50 ms), while the tool is
    // still launching the VM (about half a second here).
    Task killed = run_job(slot, 3, {"--events-after-text", "stderr.txt", "Starting VM.", "--at", "0", "signal=9"});
    ASSERT_EQ(killed.report.get("exit_signal"), "9") << killed.diagnostics();
    EXPECT_EQ(registered("vms").size(), 1u) << killed.diagnostics();
    EXPECT_FALSE(exists(slot + "/vbox_ending.txt")) << "killed too late: the job had ended\n" << killed.diagnostics();

    Task next = run_job(slot, 3);
    std::vector<std::string> own = commands_of_run(killed, next);
    ASSERT_FALSE(own.empty()) << next.diagnostics();
    for (const std::string& line : own) {
        EXPECT_THAT(line, Not(HasSubstr("createvm "))) << "the registered VM was made anew\n" << next.diagnostics();
    }
    expect_tool_knew_every_command(next);
    expect_failed_start_ending(next);
    expect_nothing_registered("after the failed start");
}

// The controls the loop uses on a running VM, issued through the wrapper's
// own controller on a registered one (no VM runs here): the network
// throttle and the cable are taken; the CPU throttle, which only a running
// VM has, is refused as "not currently running", never as an unknown form.
TEST_F(BrokenDriverHost, TheLoopsThrottlesAndCableInFormsTheToolKnows) {
    std::string slot = new_slot();
    job_file(slot, "<enable_network/>\n");
    make_disk(slot + "/vm_image.vdi");
    Task registered_only = run_job(slot, 6, {}, {"--register_only"});
    ASSERT_EQ(registered_only.report.get("exit_status"), "0") << registered_only.diagnostics();
    std::vector<std::string> vms = registered("vms");
    ASSERT_EQ(vms.size(), 1u);
    std::string name = vms[0].substr(1, vms[0].find('"', 1) - 1);

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(slot.c_str()), 0);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    unlink("vbox_trace.txt");
    // Real time throughout: the clock seam shortens the tool's command
    // limits with the waits between tries, and the real tool on a loaded
    // two-core machine needs its whole limit for a configuration command.
    // The refused CPU throttle's tries cost a few seconds more.
    int network = -1, network_default = -1, cable_off = -1, cable_on = -1, cpu = -1;
    {
        VBOX_VM vm;
        vm.vm_name = name;
        vm.vm_target = name;
        testing::internal::CaptureStderr();
        int init = vm.initialize();
        network = vm.set_network_usage(512);
        network_default = vm.set_network_usage(0);
        cable_off = vm.set_network_access(false);
        cable_on = vm.set_network_access(true);
        cpu = vm.set_cpu_usage(50);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(init, 0) << log;
    }
    Task controls;
    controls.slot = slot;
    controls.collect();
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(network, 0);
    EXPECT_EQ(network_default, 0);
    EXPECT_EQ(cable_off, 0);
    EXPECT_EQ(cable_on, 0);
    EXPECT_NE(cpu, 0) << "a CPU throttle on a VM that is not running";
    expect_tool_knew_every_command(controls);
    bool cpu_refused_as_not_running = false;
    for (const TraceEntry& e : controls.trace()) {
        if (e.command.find("cpuexecutioncap 50") != std::string::npos) {
            cpu_refused_as_not_running = e.output.find("is not currently running") != std::string::npos;
        }
    }
    EXPECT_TRUE(cpu_refused_as_not_running) << controls.trace_file;
    EXPECT_THAT(controls.replay_text(), HasSubstr("bandwidthctl \"" + name + "\" set \"" + name + "_net\" --limit 512K"));
    ToolRun info = vbox({"showvminfo", name, "--machinereadable"});
    EXPECT_EQ(quoted_value(info.out, "cableconnected1"), "on");

    unlink((slot + "/korva_finish_called").c_str());
    Task started = run_job(slot, 6);
    expect_failed_start_ending(started);
    expect_nothing_registered("after the failed start");
}

// Four tasks of one project at once on one base image: each VM attaches
// the base through a differencing image of its own; the base is only read,
// never deleted, and released by the last task.
TEST_F(BrokenDriverHost, FourTasksAtOnceOnOneBaseImage) {
    const int tasks = 4;
    std::string base = project + "/base.vdi";
    make_disk(base, 32);
    const std::string base_bytes = e2e::read_file(base);
    ASSERT_GT(base_bytes.size(), 0u);
    std::vector<std::string> slots;
    for (int i = 0; i < tasks; i++) {
        slots.push_back(new_slot());
        job_file(slots.back(), "<base_image_file>base.vdi</base_image_file>\n<share_project_directory/>\n");
    }
    auto run_all = [&](const std::vector<std::string>& job_args) {
        std::vector<Task> done(tasks);
        std::vector<std::thread> threads;
        for (int i = 0; i < tasks; i++) {
            threads.emplace_back([&, i] { done[i] = run_job(slots[i], 10 + i, {}, job_args); });
        }
        for (std::thread& th : threads) th.join();
        return done;
    };

    // Registered only: every VM holds a differencing image of its own.
    std::vector<Task> registered_only = run_all({"--register_only"});
    std::set<std::string> differencing;
    for (const Task& t : registered_only) {
        EXPECT_EQ(t.report.get("exit_status"), "0") << t.diagnostics();
        expect_tool_knew_every_command(t);
        // The commands depend on the race (the first task makes the base
        // multi-attach; one that finds it so attaches it at once): what
        // counts is the VMs' disks, below.
        expect_configuration_accepted(t, "modifymedium");
    }
    std::vector<std::string> vms = registered("vms");
    EXPECT_EQ(vms.size(), (size_t)tasks) << ::testing::PrintToString(vms);
    for (const std::string& line : vms) {
        std::string vm = line.substr(1, line.find('"', 1) - 1);
        ToolRun info = vbox({"showvminfo", vm, "--machinereadable"});
        std::string disk = quoted_value(info.out, "Hard Disk Controller-0-0");
        EXPECT_THAT(disk, HasSubstr("/" + vm + "/Snapshots/{")) << info.out;
        differencing.insert(disk);
    }
    EXPECT_EQ(differencing.size(), (size_t)tasks);
    ToolRun medium = vbox({"showmediuminfo", "disk", base});
    EXPECT_EQ(medium.status, 0) << medium.both();
    EXPECT_THAT(medium.out, HasSubstr("multiattach")) << medium.out;
    EXPECT_TRUE(e2e::read_file(base) == base_bytes) << "the base changed";

    // Then all four started at once: each start fails, each cleans up. (The
    // client cleans the slot's end marker before it runs a job again.)
    for (const std::string& slot : slots) unlink((slot + "/korva_finish_called").c_str());
    std::vector<Task> started = run_all({});
    for (const Task& t : started) {
        expect_tool_knew_every_command(t);
        expect_failed_start_ending(t);
    }
    for (const std::string& d : differencing) EXPECT_FALSE(exists(d)) << d;
    ASSERT_TRUE(exists(base)) << "the base was deleted";
    EXPECT_TRUE(e2e::read_file(base) == base_bytes) << "the base changed";
    expect_nothing_registered("after the last task");
}

// What --check lists is what a start runs: every command of it, run as
// listed against the real tool, is accepted (the start fails for want of a
// driver, and only so).
struct CheckedJob {
    const char* name;
    const char* body;
    bool base_image;
};

class BrokenDriverHostCheck : public Lane, public ::testing::WithParamInterface<CheckedJob> {};

TEST_P(BrokenDriverHostCheck, EveryCommandItListsIsAcceptedByTheTool) {
    const CheckedJob& job = GetParam();
    std::string slot = new_slot();
    job_file(slot, job.body);
    e2e::write_file(slot + "/input.txt", "input\n");
    if (job.base_image) make_disk(project + "/base.vdi");
    else make_disk(slot + "/vm_image.vdi");
    // The client's init data, as a run finds it (result name, slot, project
    // directory): the client simulator prepares the slot for a program that
    // does nothing.
    std::string prepared;
    int pst = e2e::run_process({client_sim_bin(), "--slot", slot, "--slot-number", "4", "--project-dir", project,
                                "--report", root + "/prepare.report", "--", "/bin/true"},
                               {}, &prepared, 60);
    ASSERT_TRUE(WIFEXITED(pst) && WEXITSTATUS(pst) == 0) << prepared;
    ASSERT_TRUE(exists(slot + "/init_data.xml"));

    std::string report;
    int st = e2e::run_process({larkspindle_bin(), "--check", slot}, {"VBOX_USER_HOME=" + home}, &report, 60);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << report;
    std::vector<std::vector<std::string>> commands;
    for (const std::string& line : e2e::lines_of(report)) {
        if (line.compare(0, 14, "  VBoxManage -") == 0) commands.push_back(split_command(line.substr(2)));
    }
    ASSERT_GT(commands.size(), 10u) << report;
    // The ports a run chooses at start are shown by name (command-line.md):
    // the run puts a free port there.
    const std::pair<const char*, const char*> chosen[] = {{"HOST_PORT", "40080"}, {"DESKTOP_PORT", "40081"}};
    for (std::vector<std::string>& c : commands) {
        for (std::string& w : c) {
            for (const auto& [name, port] : chosen) {
                for (size_t at = w.find(name); at != std::string::npos; at = w.find(name)) w.replace(at, strlen(name), port);
            }
        }
    }
    // A plan writes no file; a run makes the floppy image and the shared
    // directory before it names them to the tool.
    std::vector<std::string> floppies;
    for (const std::vector<std::string>& c : commands) {
        if (c.size() > 2 && c[2] == "storageattach" && c.back().find("vm_floppy") != std::string::npos) {
            e2e::write_file(c.back(), std::string(1474560, '\0'));
            floppies.push_back(c.back());
        }
        for (size_t i = 0; i + 1 < c.size(); i++) {
            if (c[i] == "--hostpath") mkdir(c[i + 1].c_str(), 0755);
        }
    }
    bool started = false;
    for (const std::vector<std::string>& c : commands) {
        ToolRun r = run_tool(c, home);
        std::string line = ::testing::PrintToString(c);
        for (const char* text : REJECTION_TEXTS) {
            EXPECT_THAT(r.both(), Not(HasSubstr(text))) << line;
        }
        if (c.size() > 2 && c[2] == "startvm") {
            started = true;
            EXPECT_EQ(r.status, 1) << line << "\n" << r.both();
            EXPECT_THAT(r.err, HasSubstr("terminated unexpectedly during startup")) << r.both();
        } else {
            // modifymedium exits 0 when one of its changes failed and another
            // succeeded: its error text tells.
            EXPECT_EQ(r.status, 0) << line << "\n" << r.both();
            EXPECT_THAT(r.err, Not(HasSubstr("error:"))) << line;
        }
    }
    EXPECT_TRUE(started) << report;

    // Undo by hand what the plan made.
    for (const std::string& line : registered("vms")) {
        std::string vm = line.substr(1, line.find('"', 1) - 1);
        vbox({"unregistervm", vm, "--delete"});
    }
    vbox({"closemedium", "disk", slot + "/vm_image.vdi"});
    for (const std::string& f : floppies) vbox({"closemedium", "floppy", f});
    if (job.base_image) vbox({"closemedium", "disk", project + "/base.vdi"});
    expect_nothing_registered("after undoing the plan");
}

const std::string SATA_EVERY_ELEMENT = std::string("<vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                                                    "<vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n") +
                                        EVERY_ELEMENT;

INSTANTIATE_TEST_SUITE_P(
    Jobs, BrokenDriverHostCheck,
    ::testing::Values(CheckedJob{"plain", "", false},
                      CheckedJob{"every_element_ide", EVERY_ELEMENT, false},
                      CheckedJob{"every_element_sata", SATA_EVERY_ELEMENT.c_str(), false},
                      CheckedJob{"base_image", "<base_image_file>base.vdi</base_image_file>\n"
                                               "<share_project_directory/>\n<enable_floppyio/>\n",
                                 true}),
    [](const ::testing::TestParamInfo<CheckedJob>& info) { return std::string(info.param.name); });

// ---- The host whose driver is missing: the distribution's warning.

class DriverMissingHost : public Lane {};

TEST_F(DriverMissingHost, EndsInATemporaryExitWithTheDriverMessageAndCreatesNoVm) {
    std::string slot = new_slot();
    job_file(slot, "");
    make_disk(slot + "/vm_image.vdi");
    ToolRun version = vbox({"--version"});
    ASSERT_THAT(version.out, HasSubstr("WARNING: The character device /dev/vboxdrv does not exist."));

    Task t = run_job(slot, 5);
    ASSERT_EQ(t.report.get("timed_out"), "0") << t.diagnostics();
    EXPECT_EQ(t.report.get("exit_status"), "0") << t.diagnostics();
    EXPECT_EQ(t.report.get("temporary_exit_present"), "1") << t.diagnostics();
    EXPECT_THAT(t.report.get("temporary_exit"), HasSubstr("Please update/recompile VirtualBox kernel drivers."));
    EXPECT_THAT(t.log(), HasSubstr("Please update/recompile VirtualBox kernel drivers."));
    EXPECT_EQ(command_with(t, "createvm "), "") << t.diagnostics();
    EXPECT_EQ(command_with(t, "startvm "), "");
    expect_tool_knew_every_command(t);
    EXPECT_TRUE(exists(slot + "/vm_image.vdi")) << "a temporary exit keeps the image";
    expect_nothing_registered("after the temporary exit");
}

}  // namespace
