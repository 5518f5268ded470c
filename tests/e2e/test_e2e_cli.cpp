// End to end: the command line a person types. --help, --version and
// --check in a directory holding a job, a standalone run, unknown
// arguments, and the simulators' own options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_job.h"
#include "md5.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// Everything about a directory tree that a program could have changed:
// each entry's kind, permissions, modification time and content.
std::map<std::string, std::string> tree_state(const std::string& dir) {
    // The map is keyed by path relative to the directory, so two calls compare equal whatever
    // order the file system lists its entries in. Comparing a state taken before a run with one
    // taken after it shows an added, removed, rewritten or touched entry in one assertion.
    std::map<std::string, std::string> state;
    // The walk goes down into subdirectories but does not follow symbolic links to directories, so
    // what such a link points to is not part of the state.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(entry.path(), dir).string();
        // symlink_status describes the link itself and not its target, so replacing a file by a
        // link to an identical copy still changes the recorded kind.
        auto status = entry.symlink_status();
        // The kind and the permissions are stored as plain numbers and the time as a raw tick
        // count. They are only compared with another state from the same machine, so the clock's
        // epoch and unit do not matter.
        std::string s = std::to_string((int)status.type()) + " " + std::to_string((int)status.permissions()) + " " +
                        std::to_string((long long)fs::last_write_time(entry.path()).time_since_epoch().count());
        // The content is needed beside the time: a rewrite within one tick of the file system's
        // clock would leave the time as it was. Directories and links have no content of their own
        // here and keep the three numbers alone.
        if (fs::is_regular_file(status)) s += "\n" + e2e::read_file(entry.path().string());
        state[rel] = s;
    }
    return state;
}

// Reads from the source tree, so the tests work on the examples as they are kept there. A change
// to one of those files changes what the check of the example has to print.
std::string example(const std::string& name) { return e2e::read_file(std::string(LARKSPINDLE_SOURCE_DIR) + "/examples/" + name); }

// Fixture for running programs as a person would, from inside the slot directory. larkspindle()
// puts the path of the program before the arguments and hands over to run_in_slot(), which adds
// the change of directory, so the process started is "env -C slot BIN/larkspindle args". Tests
// that need another program, such as larkspindle_fast, call run_in_slot() themselves.
class CommandLine : public e2e::JobTest {
protected:
    // Output of the latest run. Several tests run the program more than once and compare this with
    // the whole expected text, so it must hold one run's output and not a growing log. Copy it
    // before the next run if it is still needed.
    std::string out;

    // The example job in the slot directory.
    void example_job() {
        // Copies under the same names, so a test may overwrite one of them afterwards and keep the
        // others. The copying changes the slot, so it has to come before tree_state() is taken.
        for (const char* f : {"vbox_job.xml", "vm_image.vdi", "input.txt"}) e2e::write_file(slot + "/" + f, example(f));
    }

    // Runs a program in the slot directory (as a person would there);
    // returns its exit status, -1 when it did not exit.
    int run_in_slot(const std::vector<std::string>& args) {
        // env changes directory in the child alone, and the test process keeps its own. It then
        // becomes the program it was given, so the exit status read below is that program's,
        // unless env itself could not enter the directory or start it.
        std::vector<std::string> argv = {"/usr/bin/env", "-C", slot};
        argv.insert(argv.end(), args.begin(), args.end());
        int st = e2e::run_process(argv, env(), &out, 60);
        // The status word is decoded only after a normal exit. A program killed by a signal gives
        // -1, which no test expects, so a crash cannot pass for an exit status of 0, 1 or 2.
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    int larkspindle(const std::vector<std::string>& args) {
        // An absolute path to the program does not depend on the directory env changes to or on
        // the search path.
        std::vector<std::string> argv = {std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_in_slot(argv);
    }
    // The simulated tool logs every invocation in the hypervisor's home.
    bool any_tool_run() const { return e2e::exists(home + "/vboxsim/invocations.log"); }
};

TEST_F(CommandLine, HelpAndVersionLeaveTheJobAloneAndRunNoTool) {
    example_job();
    // Taken after the example is in place and before the first run, so the test's own files are
    // not counted as changes.
    auto before = tree_state(slot);
    ASSERT_EQ(larkspindle({"--help"}), 0) << out;
    EXPECT_THAT(out, StartsWith("Usage: larkspindle [OPTION]...\n"));
    // The two leading spaces tie each match to an entry of the option list, as a mention of the
    // option inside a sentence has a single space before it.
    for (const char* option : {"--trickle", "--nthreads", "--vmimage", "--register_only", "--check", "--version"}) {
        EXPECT_THAT(out, HasSubstr(std::string("  ") + option)) << option;
    }
    EXPECT_THAT(out, HasSubstr("stderr.txt"));

    // --register_only would otherwise ask for work on a VM. Given together with --version it must
    // have no effect, which the check for a tool run at the end confirms.
    ASSERT_EQ(larkspindle({"--version", "--register_only"}), 0) << out;
    char version[64];
    snprintf(version, sizeof(version), "larkspindle %d.%d.%d\n", LARKSPINDLE_VERSION_MAJOR,
             LARKSPINDLE_VERSION_MINOR, LARKSPINDLE_VERSION_RELEASE);
    // Compared whole, so the two file format numbers are part of the contract: raising either
    // format means changing this text too.
    EXPECT_EQ(out, std::string(version) + "job file format (vbox_job.xml): 1\n"
                                          "checkpoint file format (vbox_checkpoint.txt): 1\n");

    // One comparison covers both runs above, as the state was taken before the first of them.
    EXPECT_EQ(tree_state(slot), before);
    EXPECT_FALSE(any_tool_run());
}

TEST_F(CommandLine, CheckOfTheExampleListsTheCommandsOfAStart) {
    example_job();
    auto before = tree_state(slot);
    ASSERT_EQ(larkspindle({"--check"}), 0) << out;
    // The program reports the resolved path. If the slot is reached through a symbolic link, as
    // temporary directories are on some systems, the unresolved path would not match.
    std::string dir = fs::canonical(slot).string();
    // The name is the prefix and the first 16 hexadecimal digits of the MD5 of the result name, 22
    // characters in all. It is computed here and not copied from the output, so a change of the
    // rule in the program shows up.
    std::string vm = "korva_" + md5_string(std::string()).substr(0, 16);
    std::string q = "\"" + vm + "\"";
    // The whole report is compared, so the order of the commands, their quoting and the blank at
    // the end of many lines all count. A command added to a start has to be added here at its
    // place. The paths come from the directory resolved above, since the commands name files by
    // absolute path.
    EXPECT_EQ(out, "Checking the job in " + dir + "\n"
                   "VM name: " + vm + " (init data: no init_data.xml: slot 0, empty result name, a host with "
                   "hardware acceleration)\n"
                   "Commands a start would run (VirtualBox 7.2.22 or newer, the VM not yet registered):\n"
                   "  VBoxManage -q createvm --name " + q + " --basefolder \"" + dir + "\" --ostype \"Linux26\" --register\n"
                   "  VBoxManage -q modifyvm " + q + " --description \"\" \n"
                   "  VBoxManage -q modifyvm " + q + " --cpus 1 \n"
                   "  VBoxManage -q modifyvm " + q + " --memory 256 \n"
                   "  VBoxManage -q modifyvm " + q + " --acpi on --ioapic on \n"
                   "  VBoxManage -q modifyvm " + q + " --boot1 disk --boot2 none --boot3 none --boot4 none \n"
                   "  VBoxManage -q modifyvm " + q + " --nic1 nat --natdnsproxy1 on --cableconnected1 off \n"
                   "  VBoxManage -q modifyvm " + q + " --usb off \n"
                   "  VBoxManage -q modifyvm " + q + " --uart1 off --uart2 off \n"
                   "  VBoxManage -q modifyvm " + q + " --lpt1 off --lpt2 off \n"
                   "  VBoxManage -q modifyvm " + q + " --audio-driver none --audio-enabled off \n"
                   "  VBoxManage -q modifyvm " + q + " --clipboard disabled \n"
                   "  VBoxManage -q modifyvm " + q + " --draganddrop disabled \n"
                   "  VBoxManage -q storagectl " + q + " --name \"Hard Disk Controller\" --add \"ide\" "
                   "--controller \"PIIX4\" --hostiocache off \n"
                   "  VBoxManage -q storageattach " + q + " --storagectl \"Hard Disk Controller\" --port 0 "
                   "--device 0 --type hdd --setuuid \"\" --medium \"" + dir + "/vm_image.vdi\" \n"
                   "  VBoxManage -q bandwidthctl " + q + " add \"" + vm + "_net\" --type network --limit 1024G \n"
                   "  VBoxManage -q sharedfolder add " + q + " --name \"shared\" --hostpath \"" + dir + "/shared\"\n"
                   "  VBoxManage -q startvm " + q + " --type headless\n"
                   "  (VirtualBox before 7.2.0: --audio none, in place of --audio-driver none --audio-enabled off)\n"
                   "Supervision: the state watch (the VM's process and its log looked at every second; a full "
                   "state query on a sign of change and at least once a minute)\n"
                   "0 error(s), 0 warning(s): the job would run\n");
    EXPECT_EQ(tree_state(slot), before);
    EXPECT_FALSE(any_tool_run());
}

TEST_F(CommandLine, CheckNamesTheVmAsTheSlotsInitDataWould) {
    example_job();
    // Replaces the example's job file and leaves its disk image in place, which the check needs to
    // find. The floppy is enabled because its image file carries the slot number, the second value
    // taken from the init data.
    e2e::write_file(slot + "/vbox_job.xml",
                    "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>"
                    "<enable_floppyio/></vbox_job>\n");
    e2e::write_file(slot + "/init_data.xml", "<app_init_data>\n<result_name>wu_7</result_name>\n<slot>3</slot>\n"
                                             "<host_info>\n<p_features>vmx</p_features>\n</host_info>\n"
                                             "</app_init_data>\n");
    // Here the directory is given as an argument as well as being the current one, so the form
    // with an argument is covered too.
    ASSERT_EQ(larkspindle({"--check", slot}), 0) << out;
    // With a result name of wu_7 in the init data, the hash is taken of that name, so jobs with
    // different result names get different VMs on one host.
    std::string vm = "korva_" + md5_string(std::string("wu_7")).substr(0, 16);
    EXPECT_THAT(out, HasSubstr("VM name: " + vm + " (init data: from init_data.xml)\n"));
    // Slot 3 in the init data gives vm_floppy_3.img, so jobs in different slots do not share a
    // floppy image name.
    EXPECT_THAT(out, HasSubstr("--medium \"" + fs::canonical(slot).string() + "/vm_floppy_3.img\" \n"));
    // The path appears in the planned command, but the image itself is something only a run makes.
    // The check must not leave it behind.
    EXPECT_FALSE(e2e::exists(slot + "/vm_floppy_3.img"));
    EXPECT_FALSE(any_tool_run());
}

// One row of the table below: a job file, whether its disk image is there, and what the check has
// to answer. The strings are literals, so the pointers stay valid for the whole program and rows
// can be copied freely.
struct BrokenJob {
    // Also the last part of the test's name, so it has to be unique in the table and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    const char* job;          // the whole vbox_job.xml
    bool image;               // vm_image.vdi present
    // 1 as soon as the report holds an error. Warnings alone leave it at 0, as the row
    // warnings_alone_pass shows with two of them.
    int status;               // exit status of the check
    // Each is a complete line without its newline. DIR stands for the resolved slot directory,
    // which is not known when the table is built. The report may hold further lines, which are not
    // compared.
    std::vector<const char*> lines;  // lines the report must hold
    // GoogleTest finds this through the argument's type and prints the row's name when a test
    // fails. Without it the message would show the raw bytes of the structure.
    friend void PrintTo(const BrokenJob& c, std::ostream* os) { *os << c.name; }
};

// Joins the helpers of CommandLine to GoogleTest's parameter, so one test body runs once for each
// row, each time with a fixture of its own.
class CheckOfABrokenJob : public CommandLine, public ::testing::WithParamInterface<BrokenJob> {};

TEST_P(CheckOfABrokenJob, ReportsWhatIsWrong) {
    const BrokenJob& c = GetParam();
    e2e::write_file(slot + "/vbox_job.xml", c.job);
    // The check only has to find the file. No VM is started here, so the guest script written into
    // it is never carried out.
    if (c.image) e2e::write_file(slot + "/vm_image.vdi", "shutdown\n");
    auto before = tree_state(slot);
    // A wrong status does not stop the test, so the lines below are still compared and a failure
    // shows both what was returned and what was printed.
    EXPECT_EQ(larkspindle({"--check", slot}), c.status) << out;
    std::string dir = fs::canonical(slot).string();
    for (const char* l : c.lines) {
        std::string line = l;
        size_t at = line.find("DIR");
        // Only the first DIR in a line is replaced. A row that needs the directory twice in one
        // line would need a loop here.
        if (at != std::string::npos) line.replace(at, 3, dir);
        // The newlines on both sides demand the entire line, so extra words before or after the
        // expected text fail the test. They also mean that the very first line of a report can
        // never match.
        EXPECT_THAT(out, HasSubstr("\n" + line + "\n")) << out;
    }
    EXPECT_EQ(tree_state(slot), before);
    EXPECT_FALSE(any_tool_run());
}

#define JOB(body) "<vbox_job>\n<os_name>Linux26</os_name>\n" body "</vbox_job>\n"

// Each row becomes a test named after its first field. Rows whose job is valid belong here as
// well, with status 0 and the summary line or notes they should produce. To add a row, count its
// line numbers from the macro above and give whole lines of the report.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOfABrokenJob,
    ::testing::Values(
        BrokenJob{"misspelt_element", JOB("<memory_size_MB>256</memory_size_MB>\n"), true, 1,
                  {"error: line 3: memory_size_MB: did you mean memory_size_mb? (unknown element, ignored)",
                   "error: memory_size_mb is not given: the VM cannot be created without a memory size"}},
        BrokenJob{"true_flag", JOB("<memory_size_mb>256</memory_size_mb>\n<enable_network>true</enable_network>\n"),
                  true, 1,
                  {"error: line 4: enable_network: \"true\" is not a flag; write <enable_network/> or "
                   "<enable_network>1</enable_network> for on, <enable_network>0</enable_network> for off "
                   "(ignored: the run keeps it off)",
                   "1 error(s), 0 warning(s): the job would not run as written"}},
        BrokenJob{"missing_image", JOB("<memory_size_mb>256</memory_size_mb>\n"), false, 1,
                  {"error: the disk image vm_image.vdi is missing from DIR"}},
        BrokenJob{"dotdot_path",
                  JOB("<memory_size_mb>256</memory_size_mb>\n<enable_shared_directory/>\n"
                      "<copy_to_shared>../secret</copy_to_shared>\n<copy_to_shared>absent.txt</copy_to_shared>\n"),
                  true, 1,
                  {"error: line 5: copy_to_shared: \"../secret\" is absolute or leaves its directory through "
                   "\"..\" (the run ignores it)",
                   "error: copy_to_shared: absent.txt is missing from DIR"}},
        BrokenJob{"not_xml", "this is not a job file\n", true, 1,
                  {"error: line 2: vbox_job.xml does not parse: the file does not begin with the element "
                   "<vbox_job> (it holds no element)"}},
        BrokenJob{"values_of_the_wrong_form",
                  JOB("<memory_size_mb>0</memory_size_mb>\n<enable_network/>\n<pf_guest_port>70000</pf_guest_port>\n"
                      "<job_duration>1h</job_duration>\n"),
                  true, 1,
                  {"error: line 3: memory_size_mb: 0 is not a size; give a whole number above 0",
                   "error: line 5: pf_guest_port: 70000 is outside the ports 1-65535",
                   "error: line 6: job_duration: \"1h\" is not a number (ignored)"}},
        BrokenJob{"numbers_out_of_range",
                  JOB("<memory_size_mb>256</memory_size_mb>\n<job_duration>nan</job_duration>\n"
                      "<minimum_checkpoint_interval>-5</minimum_checkpoint_interval>\n"),
                  true, 1,
                  {"error: line 4: job_duration: \"nan\" is not a number of seconds from 0 to 1000000000 (the run "
                   "keeps the default)",
                   "error: line 5: minimum_checkpoint_interval: \"-5\" is not a number of seconds from 0 to "
                   "1000000000 (the run keeps the default)"}},
        BrokenJob{"warnings_alone_pass",
                  JOB("<memory_size_mb>256</memory_size_mb>\n<pf_host_port>0</pf_host_port>\n"
                      "<os_name>Linux26</os_name>\n"),
                  true, 0,
                  {"warning: line 4: pf_host_port: 0 is not a port; it means \"choose a free host port\"",
                   "warning: line 5: os_name is given again (line 2): this later value counts",
                   "0 error(s), 2 warning(s): the job would run"}},
        BrokenJob{"heartbeat_without_its_parts",
                  JOB("<memory_size_mb>256</memory_size_mb>\n<heartbeat_filename>hb</heartbeat_filename>\n"
                      "<heartbeat_interval>5</heartbeat_interval>\n"),
                  true, 0,
                  {"warning: heartbeat_filename is looked for in shared/, which needs enable_shared_directory: no "
                   "hang is found without it",
                   "warning: heartbeat_interval: 5 seconds is shorter than a busy guest may take between two "
                   "heartbeats: it would be taken for hung",
                   "0 error(s), 2 warning(s): the job would run"}},
        BrokenJob{"heartbeat_interval_alone",
                  JOB("<memory_size_mb>256</memory_size_mb>\n<heartbeat_interval>inf</heartbeat_interval>\n"
                      "<heartbeat_filename>../hb</heartbeat_filename>\n"),
                  true, 1,
                  {"error: line 4: heartbeat_interval: \"inf\" is not a number of seconds from 0 to 1000000000 "
                   "(the run keeps the default)",
                   "error: line 5: heartbeat_filename: \"../hb\" is absolute or leaves its directory through "
                   "\"..\" (the run ignores it)"}},
        // Not broken: the per-second query asked for by its flag, and with
        // the watch's old flag beside it.
        BrokenJob{"state_poll", JOB("<memory_size_mb>256</memory_size_mb>\n<state_poll/>\n"), true, 0,
                  {"Supervision: the VM's state queried every second (state_poll; about 60 management commands "
                   "a minute, none of them in vbox_replay.txt)",
                   "0 error(s), 0 warning(s): the job would run"}},
        BrokenJob{"state_poll_and_state_watch",
                  JOB("<memory_size_mb>256</memory_size_mb>\n<state_watch/>\n<state_poll/>\n"), true, 0,
                  {"warning: state_watch and state_poll are both given: state_poll holds, the state is queried "
                   "every second",
                   "Supervision: the VM's state queried every second (state_poll; about 60 management commands "
                   "a minute, none of them in vbox_replay.txt)",
                   "0 error(s), 1 warning(s): the job would run"}},
        // Not broken: the quit's command is listed apart from the start's.
        BrokenJob{"save_state_on_quit", JOB("<memory_size_mb>256</memory_size_mb>\n<save_state_on_quit/>\n"), true, 0,
                  {"At a quit (save_state_on_quit; within 60 seconds, else the VM is powered off):",
                   "  (the next start resumes the saved state with the start command above, no snapshot restore)",
                   "0 error(s), 0 warning(s): the job would run"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The plan is the run's: the slot and the project directory stated on the
// command line, the base image's registration first, a chosen port named as
// chosen at start, and the files earlier runs left read as a run reads them.
TEST_F(CommandLine, CheckPlansTheRunOfAStatedSlotAndProject) {
    std::string project = root + "/project";
    ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
    e2e::write_file(project + "/base.vdi", "sleep 1\n");
    e2e::write_file(slot + "/vbox_job.xml",
                    "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>"
                    "<base_image_file>base.vdi</base_image_file><share_project_directory/>"
                    "<enable_floppyio/><enable_network/><pf_guest_port>80</pf_guest_port></vbox_job>\n");
    // Covers the slot only, after the job file is written. The project directory is outside it and
    // is not compared.
    auto before = tree_state(slot);
    // The options stand before the directory here and after it in the later calls, so both orders
    // are covered. Slot 5 comes from the command line alone, as there is no init data.
    ASSERT_EQ(larkspindle({"--check", "--slot", "5", "--project-dir", project, slot}), 0) << out;
    std::string base = fs::canonical(project).string() + "/base.vdi";
    EXPECT_THAT(out, HasSubstr("(init data: no init_data.xml: slot 5 from --slot, empty result name, a host with "
                               "hardware acceleration, project directory from --project-dir)\n"));
    // The report is cut at the heading of the commands, so the expectations on the plan cannot be
    // met by the introduction above it, which also speaks of the project directory.
    size_t header = out.find("Commands a start would run (");
    ASSERT_NE(header, std::string::npos) << out;
    std::string plan = out.substr(header);
    // The base looked at first; made multi-attach through the new VM (the
    // version table's sequence).
    EXPECT_THAT(plan, HasSubstr("\n  VBoxManage -q showmediuminfo disk \"" + base + "\" \n"
                                "  VBoxManage -q createvm "));
    // The first attachment is a normal one, with no --mtype. It is undone with medium "none"
    // before the type is changed, and the test demands the three commands directly one after the
    // other.
    EXPECT_THAT(plan, HasSubstr("--port 0 --device 0 --type hdd --medium \"" + base + "\" \n"
                                "  VBoxManage -q storageattach \"korva_d41d8cd98f00b204\" --storagectl \"Hard Disk "
                                "Controller\" --port 0 --device 0 --medium \"none\" \n"
                                "  VBoxManage -q modifymedium disk \"" + base + "\" --type multiattach "));
    // The medium has to be of the multi-attach type before it can be attached as one. The position
    // of each command's first mention is compared, and the explanatory note that names both comes
    // after the commands.
    EXPECT_LT(plan.find("modifymedium"), plan.find("--mtype multiattach")) << plan;
    EXPECT_THAT(plan, HasSubstr("  (base_image_file, in every version: attach the base normally to the first VM, "
                                "detach it, modifymedium --type multiattach, then storageattach --mtype multiattach"));
    // The 5 is the value of --slot, so the option reaches the planned file names and not only the
    // line that reports it.
    EXPECT_THAT(plan, HasSubstr("/vm_floppy_5.img\" \n"));
    // The guest must not be able to write to the project directory, so the flag is part of the
    // expected text up to the end of the line.
    EXPECT_THAT(plan, HasSubstr("--name \"project\" --hostpath \"" + fs::canonical(project).string() +
                                "\" --readonly\n"));
    // The fields of a VirtualBox forwarding rule are name, protocol, host address, host port,
    // guest address and guest port. The guest address is empty, and the host address limits the
    // port to the machine itself. HOST_PORT is printed literally because the check reserves no
    // port.
    EXPECT_THAT(plan, HasSubstr("--natpf1 \"larkspindle,tcp,127.0.0.1,HOST_PORT,,80\" \n"));
    EXPECT_THAT(plan, HasSubstr("  (HOST_PORT: a free port of 127.0.0.1 that the run chooses at start"));
    // The slot holds nothing but the job file so far, so the section must be absent. The records
    // written further down make it appear.
    EXPECT_THAT(out, Not(HasSubstr("Files of earlier runs")));

    // A project directory that is not there: the run ends before any command.
    ASSERT_EQ(larkspindle({"--check", slot, "--project-dir", root + "/nowhere"}), 1) << out;
    // A process can return only the low eight bits of its status: -108 becomes 256 - 108 = 148.
    // The report gives both numbers, as the log shows one and the shell the other.
    EXPECT_THAT(out, HasSubstr("Commands a start would run: none: it ends with status -108 (exit status 148) "
                               "before its first VBoxManage command, the job's project files being missing"));

    // What earlier runs left, and what a start does with it.
    e2e::write_file(slot + "/vbox_checkpoint.txt", "120.000000 30.500000 40001 0\n");
    ASSERT_EQ(larkspindle({"--check", slot, "--project-dir", project}), 0) << out;
    // The four fields of the record are, in order, elapsed seconds, CPU seconds, host port and
    // remote desktop port: "120.000000 30.500000 40001 0" is read as 120 s, 30.5 s, port 40001 and
    // port 0.
    EXPECT_THAT(out, HasSubstr("Files of earlier runs in " + fs::canonical(slot).string() + ":\n"
                               "  vbox_checkpoint.txt: elapsed 120 s, CPU 30.5 s, host port 40001, remote desktop "
                               "port 0. A start resumes the job: it restores the VM's last snapshot"));
    // Three fields and no fourth mean that the ending was recorded but its clean-up did not
    // finish. The next start has to complete it.
    e2e::write_file(slot + "/vbox_ending.txt", "194 120.000000 30.500000\n");
    ASSERT_EQ(larkspindle({"--check", slot, "--project-dir", project}), 0) << out;
    EXPECT_THAT(out, HasSubstr("  vbox_ending.txt: an ending with status 194 (exit status 194) whose clean-up a "
                               "kill cut short. A start finishes that clean-up"));
    // The fourth field, 1, marks a finished clean-up. The same record then has a different meaning
    // for a start by the client than for one by hand, and the report must say so.
    e2e::write_file(slot + "/vbox_ending.txt", "-108 120.000000 30.500000 1\n");
    ASSERT_EQ(larkspindle({"--check", slot, "--project-dir", project}), 0) << out;
    EXPECT_THAT(out, HasSubstr("  vbox_ending.txt: the job ended with status -108 (exit status 148). A start by "
                               "the client ends the same way at once; a start by hand runs the job again"));
    EXPECT_FALSE(any_tool_run());
    before.erase("vbox_checkpoint.txt");
    // The checkpoint and the ending record were written by the test itself after the first state
    // was taken. They are left out of the comparison, and what remains must be exactly as at the
    // beginning.
    auto after = tree_state(slot);
    after.erase("vbox_checkpoint.txt");
    after.erase("vbox_ending.txt");
    EXPECT_EQ(after, before);
}

TEST_F(CommandLine, CheckOfADirectoryWithoutAJob) {
    // The directory cannot be entered, which is a different error from a directory that has no job
    // file in it, tested next on the slot while it is still empty.
    EXPECT_EQ(larkspindle({"--check", slot + "/nowhere"}), 1);
    EXPECT_THAT(out, HasSubstr("error: can't enter " + slot + "/nowhere: No such file or directory\n"));
    EXPECT_EQ(larkspindle({"--check"}), 1);
    EXPECT_THAT(out, HasSubstr("error: can't open the job file vbox_job.xml: No such file or directory\n"));
}

TEST_F(CommandLine, StandaloneRunSaysSoAndKeepsTheDiskImage) {
    job_file("<memory_size_mb>64</memory_size_mb>\n");
    std::string image = "log standalone guest\nsleep 0.5\nshutdown\n";
    guest(image);
    // The fast program is started directly with no client around it, and 30 job seconds pass in
    // each real one, so the run is short.
    int status = run_in_slot({std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle_fast", "--time_scale", "30"});
    // Gathers the program's output and the run's files into one text, so a failed expectation
    // shows what happened without the directory being kept.
    std::string d = out + "\n" + diagnostics();
    EXPECT_EQ(status, 0) << d;
    // Expected exactly once: someone at a terminal sees little else, and has to learn where the
    // log is.
    EXPECT_EQ(e2e::count_of(out, "larkspindle: running standalone (no KORVA client); the log goes to " + slot +
                                     "/stderr.txt\n"),
              1)
        << d;
    EXPECT_THAT(stderr_txt(), HasSubstr(" Virtual machine exited.\n"));
    // Removed from the hypervisor, but the author's image stays as it was.
    EXPECT_EQ(e2e::read_file(slot + "/vm_image.vdi"), image) << d;
    // Unregistering with --delete also removes the disk images still attached to the VM, so an
    // image that is to survive has to be off the VM by then.
    EXPECT_THAT(replay_text(), HasSubstr("VBoxManage -q unregistervm \"korva_standalone\" --delete \n"));
    // The image is closed so that the hypervisor forgets it, and the next expectation demands that
    // no command on it carries --delete. Together with the comparison of its content, this shows
    // that it was released and not removed and written anew.
    EXPECT_THAT(replay_text(), HasSubstr("VBoxManage -q closemedium disk \"" + slot + "/vm_image.vdi\" \n"));
    EXPECT_THAT(replay_text(), Not(HasSubstr("vm_image.vdi\" --delete")));
    std::string vms;
    // Asks the simulated hypervisor itself, so the removal is confirmed by its list of VMs and not
    // only by the commands that were logged.
    vbox({"list", "vms"}, &vms);
    EXPECT_THAT(vms, Not(HasSubstr("korva_standalone")));
}

// A value from the command line is shown in the check's report on one line
// whatever it holds: a newline in --project-dir cannot add a line of its own.
TEST_F(CommandLine, CheckReportKeepsEachValueOnItsLine) {
    e2e::write_file(slot + "/vbox_job.xml",
                    "<vbox_job><os_name>Linux26</os_name><memory_size_mb>64</memory_size_mb>"
                    "<share_project_directory/></vbox_job>\n");
    e2e::write_file(slot + "/vm_image.vdi", "sleep 1\n");
    // Printed as it is, this value would put a line into the report that reads like the verdict on
    // a job without errors.
    std::string forged = "/nowhere\n0 error(s), 0 warning(s): the job would run";
    larkspindle({"--check", slot, "--project-dir", forged});
    // The real verdict must count an error, as the project directory does not exist. A line that
    // begins with a clean verdict can therefore only come from the value.
    for (const std::string& line : e2e::lines_of(out)) {
        EXPECT_THAT(line, Not(StartsWith("0 error(s), 0 warning(s)"))) << out;
    }
    // The newline has to appear as a backslash and the letter n, so the value is still shown in
    // full and only its line break is made visible.
    EXPECT_THAT(out, HasSubstr("/nowhere\\n0 error(s), 0 warning(s): the job would run")) << out;
    EXPECT_FALSE(any_tool_run());
}

// Typed by hand (no init data in the directory), a mistake in the command
// line is named with the usage and touches nothing; under a client the same
// arguments are only logged (the next test).
TEST_F(CommandLine, MistypedOptionByHandIsAUsageErrorAndTouchesNothing) {
    // Each row holds the arguments and the beginning of the message they must cause. The rows
    // cover unknown options, an extra argument, a missing value, options used without --check, and
    // numbers of the wrong form or range. The upper limit 2147483647 is the largest 32-bit signed
    // integer, so the row with twenty nines tests a value too large even for 64 bits.
    struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--verison"}, "larkspindle: unknown option '--verison'\n"},
        {{"--check", ".", "--frob"}, "larkspindle: unknown option '--frob'\n"},
        {{"--help", "extra"}, "larkspindle: unknown option 'extra'\n"},
        {{"--nthreads"}, "larkspindle: option '--nthreads' needs a value\n"},
        {{"--slot", "2"}, "larkspindle: --slot and --project-dir are options of --check\n"},
        // Numbers: whole numbers in range, nothing after them.
        {{"--check", ".", "--slot", "abc"},
         "larkspindle: option '--slot' needs a whole number from 0 to 2147483647, not 'abc'\n"},
        {{"--check", ".", "--slot", "1e3"},
         "larkspindle: option '--slot' needs a whole number from 0 to 2147483647, not '1e3'\n"},
        {{"--check", ".", "--slot", "-1"},
         "larkspindle: option '--slot' needs a whole number from 0 to 2147483647, not '-1'\n"},
        {{"--check", ".", "--slot", "99999999999999999999"},
         "larkspindle: option '--slot' needs a whole number from 0 to 2147483647, not '99999999999999999999'\n"},
        {{"--vmimage", "2x"}, "larkspindle: option '--vmimage' needs a whole number from 0 to 2147483647, not '2x'\n"},
        {{"--nthreads", "many"}, "larkspindle: option '--nthreads' needs a number from 0 to 1024, not 'many'\n"},
        {{"--nthreads", "1e9"}, "larkspindle: option '--nthreads' needs a number from 0 to 1024, not '1e9'\n"},
        {{"--trickle", "-5"}, "larkspindle: option '--trickle' needs a number from 0 to 1000000000, not '-5'\n"},
        {{"--trickle", "nan"}, "larkspindle: option '--trickle' needs a number from 0 to 1000000000, not 'nan'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // An empty directory, and one holding a job that would run.
        for (bool with_job : {false, true}) {
            if (with_job) example_job();
            // Taken anew for each run, after the job may have been added, so only what the program
            // does lies between the two states.
            auto before = tree_state(slot);
            std::vector<std::string> argv = {std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            // The shell receives the program as $0 and its arguments as "$@", so none of them is
            // split or interpreted. The order of the redirections matters: standard error first
            // goes to where standard output leads, which is captured, and only then is standard
            // output discarded. The other way round, both would be lost. What is captured is thus
            // standard error alone.
            std::vector<std::string> cmd = {"/usr/bin/env", "-C", slot, "/bin/sh", "-c", "\"$0\" \"$@\" 2>&1 >/dev/null"};
            cmd.insert(cmd.end(), argv.begin(), argv.end());
            std::string err;
            int st = e2e::run_process(cmd, env(), &err, 60);
            // Must hold before the exit status is read, which has a meaning only for a program
            // that exited by itself.
            ASSERT_TRUE(WIFEXITED(st));
            // 2 is kept for a mistake in the command line. A check that finds errors in the job
            // returns 1, so a script can tell the two apart.
            EXPECT_EQ(WEXITSTATUS(st), 2) << err;
            // The message has to come first, as the usage that follows is long.
            EXPECT_THAT(err, StartsWith(c.message));
            EXPECT_THAT(err, HasSubstr("\nUsage: larkspindle [OPTION]...\n"));
            EXPECT_EQ(tree_state(slot), before);
            EXPECT_FALSE(any_tool_run());
        }
    }
}

// The ending record finishes only an ending a kill cut short: a second run
// by hand in the same directory runs the job again, from the beginning.
TEST_F(CommandLine, SecondRunByHandInTheSameDirectoryRunsAgain) {
    // The shared directory and the trigger file are enabled for the second run: a trigger left
    // there from before would end it at once if it were taken for its own.
    job_file("<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n"
             "<completion_trigger_file>done</completion_trigger_file>\n");
    guest("log run of the guest\nsleep 0.3\nshutdown\n");
    std::vector<std::string> fast = {std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle_fast", "--time_scale", "30"};
    ASSERT_EQ(run_in_slot(fast), 0) << out << diagnostics();
    // The record begins with the exit status, here 0, and the next expectation finds the final 1
    // that marks a completed ending. Both are needed for the second run to count as a new one.
    EXPECT_EQ(e2e::read_file(slot + "/vbox_ending.txt").find("0 "), 0u);
    EXPECT_THAT(e2e::read_file(slot + "/vbox_ending.txt"), testing::EndsWith(" 1\n"));
    // What the ended run left: its checkpoint, and a completion trigger the
    // guest wrote, which must not end the next run at once.
    e2e::write_file(slot + "/vbox_checkpoint.txt", "1000.000000 20.000000 0 0\n");
    // An empty file is enough, since its presence is the signal. It is put in place between the
    // runs, so the second run has to deal with it before it looks for the trigger.
    e2e::write_file(slot + "/shared/done", "");

    ASSERT_EQ(run_in_slot(fast), 0) << out << diagnostics();
    std::string log = stderr_txt();
    // Both runs write to the same log, so it is cut at the last banner. Searching the whole log
    // would let lines of the first run satisfy the expectations on the second.
    std::string second = log.substr(log.rfind(" larkspindle ("));
    EXPECT_THAT(second, HasSubstr(" The job ended in an earlier run (exit status 0); started by hand again, it "
                                  "runs from the beginning.\n"));
    EXPECT_THAT(second, HasSubstr(" Starting VM.\n"));
    EXPECT_THAT(second, HasSubstr(" Guest Log: run of the guest\n"));
    EXPECT_THAT(second, HasSubstr(" Virtual machine exited.\n"));
    // The checkpoint claims 1000 s of elapsed time. Restoring from it would resume a job that has
    // already ended, where the run is meant to begin from zero.
    EXPECT_THAT(second, Not(HasSubstr("Restore from previously saved snapshot")));
    EXPECT_THAT(second, Not(HasSubstr("Completion trigger file found")));
    // The record of commands also spans both runs, so two starts means one for each.
    EXPECT_EQ(e2e::count_of(replay_text(), "startvm"), 2) << replay_text();
}

// Run again by hand from the beginning, the job gets its input afresh and
// sends its trickle: the ended run's copy in "shared" and its
// "trickle_up.xml", which no client took, are not this run's.
TEST_F(CommandLine, SecondRunByHandGetsItsInputAndSendsItsTrickle) {
    // The name of the trickle trigger file, result, comes back below as the variety of the
    // message.
    job_file("<memory_size_mb>64</memory_size_mb>\n<enable_shared_directory/>\n<copy_to_shared>input.txt</copy_to_shared>\n"
             "<trickle_trigger_file>result</trickle_trigger_file>\n");
    std::vector<std::string> fast = {std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle_fast", "--time_scale", "30"};
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE(run);
        // The run's number goes into the input and into the trickle, so a file left by run 1 can
        // be told from one made by run 2. With equal contents, a copy that was never renewed would
        // pass unnoticed.
        std::string n = std::to_string(run);
        e2e::write_file(slot + "/input.txt", "input of run " + n + "\n");
        guest("trickle result <run>" + n + "</run>\nsleep 1\nshutdown\n");
        ASSERT_EQ(run_in_slot(fast), 0) << out << diagnostics();
        std::string log = stderr_txt();
        std::string this_run = log.substr(log.rfind(" larkspindle ("));
        EXPECT_THAT(this_run, HasSubstr(" successfully copied 'input.txt' to the shared directory.\n")) << this_run;
        EXPECT_EQ(e2e::read_file(slot + "/shared/input.txt"), "input of run " + n + "\n") << this_run;
        // The message is the variety, taken from the trigger's file name, followed by the
        // trigger's content. In the second round the file of the first is still there, so finding
        // <run>2</run> proves that it was replaced.
        EXPECT_EQ(e2e::read_file(slot + "/trickle_up.xml"), "<variety>result</variety>\n<run>" + n + "</run>")
            << this_run;
        EXPECT_FALSE(e2e::exists(slot + "/shared/result")) << "the trigger was sent and removed\n" << this_run;
    }
}

// A run by hand killed during its clean-up: the next run by hand finishes
// that ending (the record has no completion mark) and runs nothing.
TEST_F(CommandLine, RunByHandAfterAnInterruptedEndingFinishesIt) {
    job_file("<memory_size_mb>64</memory_size_mb>\n");
    guest("sleep 0.3\nshutdown\n");
    // Three fields without the completion mark, as a run leaves them when it is killed after
    // recording its ending and before finishing the clean-up.
    e2e::write_file(slot + "/vbox_ending.txt", "194 12.000000 3.000000\n");
    std::vector<std::string> fast = {std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle_fast", "--time_scale", "30"};
    // The guest would shut down normally and give 0, so 194 can only have come from the record.
    EXPECT_EQ(run_in_slot(fast), 194) << out << diagnostics();
    EXPECT_THAT(stderr_txt(), HasSubstr(" The job ended in an earlier run (exit status 194); finishing its clean-up "
                                        "and its ending.\n"));
    EXPECT_THAT(replay_text(), Not(HasSubstr("startvm")));
    // The status and both times are kept as they were and only the mark is added. The next run by
    // hand would therefore find a completed ending and run the job from the beginning.
    EXPECT_EQ(e2e::read_file(slot + "/vbox_ending.txt"), "194 12.000000 3.000000 1\n");
}

TEST_F(CommandLine, UnknownArgumentIsOneWarningLine) {
    job_file("");
    guest("sleep 0.2\nshutdown\n");
    // The second list holds the arguments for the program, which is started through the client
    // simulator here. --trickle is put last so that it has no value.
    run_job({}, {"--vmimage", "-1", "--frobnicate", "--trickle"});
    std::string d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    // Counted and not just searched for, so a warning repeated at each pass through the arguments
    // would fail.
    EXPECT_EQ(e2e::count_of(stderr_txt(), " Warning: ignoring unknown command-line argument '--frobnicate'\n"), 1)
        << d;
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("'--trickle'")));  // known, its missing value ignored
    // A client's value that is no number in range is ignored as well: the
    // job's own disk image, not vm_image_-1.vdi.
    EXPECT_EQ(e2e::count_of(stderr_txt(), " Warning: ignoring the value of command-line argument '--vmimage': it "
                                          "needs a whole number from 0 to 2147483647, not '-1'\n"),
              1)
        << d;
    // The slash before the name matters: it excludes names that merely end in the same letters.
    EXPECT_THAT(replay_text(), HasSubstr("/vm_image.vdi\"")) << d;
}

TEST_F(CommandLine, SimulatorsAnswerHelpAndVersionWithoutTouchingAnything) {
    // A path that is never created. The simulator is told to use it as its home, so its absence
    // afterwards shows that --help writes no state.
    std::string nowhere = root + "/no_home";
    // Passed in place of the fixture's environment, whose hypervisor home could exist already and
    // would prove nothing.
    std::vector<std::string> e = {"VBOX_USER_HOME=" + nowhere};
    std::string vbox_tool = std::string(LARKSPINDLE_SIMBIN_DIR) + "/vbox/VBoxManage";
    std::string client = std::string(LARKSPINDLE_SIMBIN_DIR) + "/korva_client_sim";
    int st = e2e::run_process({vbox_tool, "--help"}, e, &out, 30);
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;
    EXPECT_THAT(out, HasSubstr("VBoxManage simulator (larkspindle "));
    EXPECT_FALSE(e2e::exists(nowhere));
    st = e2e::run_process({client, "--help"}, e, &out, 30);
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;
    EXPECT_THAT(out, HasSubstr("  --slot-number N"));
    st = e2e::run_process({client, "--version"}, e, &out, 30);
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;
    EXPECT_THAT(out, StartsWith("korva_client_sim (larkspindle "));
}

TEST_F(CommandLine, ClientSimulatorNamesTheSlotAndFailsAJobThatCannotStart) {
    std::string client = std::string(LARKSPINDLE_SIMBIN_DIR) + "/korva_client_sim";
    // --slot is the directory and --slot-number the number written to the init data, and
    // everything after "--" is the program to run. /bin/true does nothing and exits with 0, so
    // only the simulator's own files are of interest.
    int st = e2e::run_process({client, "--slot", slot, "--slot-number", "2", "--report", report_path, "--", "/bin/true"},
                              env(), &out, 60);
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;
    std::string init = e2e::read_file(slot + "/init_data.xml");
    EXPECT_THAT(init, HasSubstr("<slot>2</slot>"));
    // The result name follows the slot number, 2 giving sim_wu_2, so simulated jobs in different
    // slots also get different VM names.
    EXPECT_THAT(init, HasSubstr("<result_name>sim_wu_2</result_name>"));

    // Uses the same report file as the run before, so the expectation on it below also shows that
    // the earlier report was replaced.
    st = e2e::run_process({client, "--slot", slot, "--report", report_path, "--", slot + "/no_such_program"}, env(),
                          &out, 60);
    // A status of its own for a program that could not be started, where the run before returned
    // 0.
    EXPECT_EQ(WEXITSTATUS(st), 3) << out;
    EXPECT_THAT(out, HasSubstr("korva_client_sim: can't run " + slot + "/no_such_program in " + slot +
                               ": No such file or directory\n"));
    // A failed start is not counted as a run, and the report is written all the same, so a test
    // reading it finds zero and not an old or absent file.
    EXPECT_THAT(e2e::read_file(report_path), StartsWith("runs=0\n"));
}

}  // namespace
