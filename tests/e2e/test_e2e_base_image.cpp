// End to end: tasks that share one base image from the project directory
// (a multi-attach medium, a differencing image per VM) and read the
// project directory through a read-only shared folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// One task of the same project: its own slot, its own result name (and so
// VM name), the shared hypervisor home and project directory.
struct Task {
    std::string slot, report_path, output;
    e2e::Report report;
    int status = -1;

    std::string replay() const { return e2e::read_file(slot + "/vbox_replay.txt"); }
    std::string log() const { return e2e::read_file(slot + "/stderr.txt"); }
    std::string diagnostics() const {
        return "---- " + slot + " simulator output:\n" + output + "\n---- report:\n" + e2e::read_file(report_path) +
               "\n---- stderr.txt:\n" + log() + "\n---- vbox_replay.txt:\n" + replay();
    }
    // The VM's differencing image, as the tear-down deleted it ("" if none).
    std::string deleted_differencing_image() const {
        std::string r = replay();
        size_t p = r.find("/Snapshots/{");
        if (p == std::string::npos) return "";
        size_t a = r.rfind('"', p), b = r.find('"', p);
        return r.substr(a + 1, b - a - 1);
    }
};

class JobBaseImage : public e2e::JobTest {
protected:
    std::string project, base;
    std::string base_content;

    void SetUp() override {
        e2e::JobTest::SetUp();
        project = root + "/project";
        ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
        base = project + "/base.vdi";
    }

    void base_script(const std::string& script) {
        base_content = script;
        e2e::write_file(base, script);
    }

    Task task(int n, const std::string& job) {
        Task t;
        t.slot = root + "/slot" + std::to_string(n);
        t.report_path = root + "/report" + std::to_string(n) + ".txt";
        mkdir(t.slot.c_str(), 0755);
        e2e::write_file(t.slot + "/vbox_job.xml", "<vbox_job>\n" + job + "</vbox_job>\n");
        return t;
    }

    void run_task(Task& t, int n, const std::vector<std::string>& client_args, double limit = 60,
                  const std::function<void()>& tick = nullptr) {
        std::vector<std::string> argv = {std::string(LARKSPINDLE_SIMBIN_DIR) + "/korva_client_sim",
                                         "--slot", t.slot, "--report", t.report_path,
                                         "--time-limit", std::to_string(limit),
                                         "--project-dir", project,
                                         "--slot-number", std::to_string(n),
                                         "--events-after-other-pid"};
        argv.insert(argv.end(), client_args.begin(), client_args.end());
        argv.insert(argv.end(), {"--", std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle_fast", "--time_scale", "30"});
        t.status = e2e::run_process(argv, env(), &t.output, limit + 30, tick);
        t.report.parse(e2e::read_file(t.report_path));
    }

    // Runs task 0 again while watching the size of its differencing image
    // diff (the smallest it was is left in smallest) and returns the
    // commands of that run alone.
    std::string rerun_watching(Task& t, const std::string& diff, off_t& smallest) {
        size_t first = e2e::lines_of(t.replay()).size();
        run_task(t, 0, {}, 60, [&]() {
            struct stat now;
            if (stat(diff.c_str(), &now) == 0 && now.st_size < smallest) smallest = now.st_size;
        });
        std::vector<std::string> lines = e2e::lines_of(t.replay());
        std::string second;
        for (size_t i = first; i < lines.size(); i++) second += lines[i] + "\n";
        return second;
    }

    std::string medium_info() {
        std::string out;
        vbox({"showmediuminfo", "disk", base}, &out);
        return out;
    }

    // Files under dir whose name ends in suffix.
    static std::vector<std::string> files_ending(const std::string& dir, const std::string& suffix) {
        std::vector<std::string> found;
        DIR* d = opendir(dir.c_str());
        if (!d) return found;
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = dir + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                for (const std::string& f : files_ending(path, suffix)) found.push_back(f);
            } else if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                found.push_back(path);
            }
        }
        closedir(d);
        return found;
    }
};

const char* const kJob =
    "<base_image_file>base.vdi</base_image_file>\n<share_project_directory/>\n<enable_shared_directory/>\n"
    "<memory_size_mb>256</memory_size_mb>\n";

TEST_F(JobBaseImage, FourTasksStartedTogetherShareOneBaseAndLeaveNoImageBehind) {
    // Each guest writes to its disk, reads an input file of the project in
    // place and fails to write into the project directory.
    base_script("disk_write 200000\ncopy project:input.dat shared_copy.dat\nwrite project:input.dat changed\n"
                "sleep 1000\n");
    e2e::write_file(project + "/input.dat", "project input\n");
    std::vector<Task> tasks;
    for (int n = 0; n < 4; n++) tasks.push_back(task(n, std::string(kJob) + "<job_duration>240</job_duration>\n"));

    // While all four run: one registered base with four children.
    std::string while_running;
    auto watch = [&]() {
        if (!while_running.empty()) return;
        for (const Task& t : tasks) {
            if (t.replay().find(" startvm ") == std::string::npos) return;
        }
        std::string info = medium_info();
        if (e2e::count_of(info, "Child UUIDs:") && e2e::count_of(info, "\n                ") >= 3) while_running = info;
    };
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; n++) {
        threads.emplace_back([&, n]() { run_task(tasks[n], n, {}, 90, n == 0 ? std::function<void()>(watch) : nullptr); });
    }
    for (std::thread& th : threads) th.join();

    int multiattach_attachments = 0;
    for (const Task& t : tasks) {
        std::string d = t.diagnostics();
        EXPECT_EQ(t.report.get("exit_status"), "0") << d;
        EXPECT_EQ(t.report.get("finish_called"), "1") << d;
        // Attached as a multi-attach medium, or as an ordinary disk just
        // after another task made it multi-attach: either way through a
        // differencing image of the VM's own (checked below).
        bool mtype = t.replay().find("--type hdd --mtype multiattach --medium \"" + base + "\"") != std::string::npos;
        multiattach_attachments += mtype;
        EXPECT_TRUE(mtype || t.replay().find("--type hdd --medium \"" + base + "\"") != std::string::npos) << d;
        EXPECT_THAT(t.log(), Not(HasSubstr("cannot be shared"))) << d;
        EXPECT_THAT(t.replay(), HasSubstr("sharedfolder add \"korva_")) << d;
        EXPECT_THAT(t.replay(), HasSubstr("--name \"project\" --hostpath \"" + project + "\" --readonly")) << d;
        EXPECT_THAT(t.replay(), Not(HasSubstr("vm_image.vdi"))) << d;
        EXPECT_EQ(e2e::read_file(t.slot + "/shared/shared_copy.dat"), "project input\n") << d;
        std::string diff = t.deleted_differencing_image();
        ASSERT_NE(diff, "") << d;
        EXPECT_EQ(diff.compare(0, t.slot.size() + 1, t.slot + "/"), 0) << diff;
        EXPECT_FALSE(e2e::exists(diff)) << diff;
        EXPECT_TRUE(files_ending(t.slot, ".vdi").empty()) << d;
    }
    EXPECT_GE(multiattach_attachments, 1);
    ASSERT_NE(while_running, "") << tasks[0].diagnostics();
    EXPECT_THAT(while_running, HasSubstr("Type:           multiattach\n"));
    EXPECT_EQ(e2e::count_of(while_running, "UUID:           "), 1) << while_running;
    // The base, and every project file, exactly as before.
    EXPECT_EQ(e2e::read_file(base), base_content);
    EXPECT_EQ(e2e::read_file(project + "/input.dat"), "project input\n");
    // The last task released the base's registration.
    EXPECT_THAT(medium_info(), HasSubstr("Type:           normal (base)\n"));
}

// A project directory whose name holds the characters the tool escapes in
// its machine-readable output ('"' and '\\'): the VM runs on a differencing
// image of its own, the base is never written, and the tear-down deletes
// only the VM's own image.
TEST_F(JobBaseImage, AProjectDirectoryWithAQuoteAndABackslashKeepsItsBase) {
    project = root + "/we ird \"q\" back\\slash";
    ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
    base = project + "/base.vdi";
    base_script("disk_write 200000\nsleep 0.5\nshutdown\n");
    Task t = task(0, kJob);
    run_task(t, 0, {});
    std::string d = t.diagnostics();
    EXPECT_EQ(t.report.get("exit_status"), "0") << d;
    EXPECT_EQ(t.report.get("finish_called"), "1") << d;
    EXPECT_THAT(t.log(), Not(HasSubstr("is not started"))) << d;
    EXPECT_THAT(t.log(), Not(HasSubstr("attached directly"))) << d;
    std::string diff = t.deleted_differencing_image();
    ASSERT_NE(diff, "") << d;
    EXPECT_EQ(diff.compare(0, t.slot.size() + 1, t.slot + "/"), 0) << diff;
    for (const std::string& l : e2e::lines_of(t.replay())) {
        if (l.find("--delete") == std::string::npos || l.find(" closemedium ") == std::string::npos) continue;
        EXPECT_NE(l.find(" \"" + t.slot + "/"), std::string::npos) << "deletes outside the slot: " << l;
    }
    EXPECT_EQ(e2e::read_file(base), base_content) << "the guest wrote into the project's base";
    EXPECT_THAT(medium_info(), HasSubstr("Type:           normal (base)\n"));
}

TEST_F(JobBaseImage, CheckpointOnTheDifferencingImageRestoresAfterAKill) {
    // The first process snapshots at once (an earlier run left no
    // snapshot), again 60 s (2 s here) later, and is killed a second after
    // that; its VM goes on writing to its disk.
    base_script("burn 0.5\ndisk_write 1000\nsleep 7\ndisk_write 7000\nsleep 1000\n");
    Task t = task(0, std::string(kJob) + "<job_duration>100000</job_duration>\n"
                                         "<minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n");
    e2e::write_file(t.slot + "/vbox_checkpoint.txt", "2000.000000 0.000000 0 0\n");
    run_task(t, 0, {"--checkpoint-period", "10", "--events-after-text", "vbox_replay.txt", "\" delete \"", "--at",
                    "1", "signal=9"});
    std::string d = t.diagnostics();
    ASSERT_EQ(t.report.get("exit_signal"), "9") << d;
    ASSERT_THAT(t.replay(), HasSubstr("storageattach")) << d;
    std::string info;
    ASSERT_EQ(vbox({"showmediuminfo", "disk", base}, &info), 0);
    size_t c = info.find("Child UUIDs:    ");
    ASSERT_NE(c, std::string::npos) << info;
    std::string child = info.substr(c + 16, 36);
    std::vector<std::string> images = files_ending(t.slot, ".vdi");
    ASSERT_EQ(images.size(), 1u) << d;
    std::string diff = images[0];
    ASSERT_THAT(diff, HasSubstr(child)) << diff;
    // Wait until the orphaned VM has written past its snapshot.
    struct stat st;
    for (int i = 0; i < 500 && !(stat(diff.c_str(), &st) == 0 && st.st_size >= 8000); i++) usleep(20000);
    ASSERT_GE(st.st_size, 8000) << d;
    off_t written = st.st_size;

    // The second process finds the VM running, powers it off, restores
    // the snapshot on the same differencing image (no new attachment) and
    // goes on; the disk is back to what it held at the snapshot.
    e2e::write_file(t.slot + "/vbox_job.xml",
                    std::string("<vbox_job>\n") + kJob + "<job_duration>" +
                        std::to_string(atof(e2e::read_file(t.slot + "/vbox_checkpoint.txt").c_str()) + 240) +
                        "</job_duration>\n</vbox_job>\n");
    off_t smallest = written;
    std::string second = rerun_watching(t, diff, smallest);
    d = t.diagnostics();
    EXPECT_EQ(t.report.get("exit_status"), "0") << d;
    EXPECT_THAT(second, HasSubstr(" restorecurrent ")) << d;
    EXPECT_THAT(second, Not(HasSubstr("storageattach"))) << d;
    EXPECT_THAT(t.log(), HasSubstr("Restore completed.")) << d;
    EXPECT_LT(smallest, written - 6000) << d;
    EXPECT_FALSE(e2e::exists(diff)) << d;
    EXPECT_EQ(e2e::read_file(base), base_content);
}

TEST_F(JobBaseImage, ASavedStateKeepsTheDifferencingImageAsItWas) {
    // With save_state_on_quit the quit saves the VM after the guest wrote
    // past its snapshot; the next run resumes it on the same differencing
    // image, which is neither reset to the snapshot nor attached anew.
    base_script("burn 0.3\ndisk_write 1000\nsleep 2\ndisk_write 7000\nsleep 1000\n");
    const std::string job = std::string(kJob) + "<minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n"
                                                "<save_state_on_quit/>\n";
    Task t = task(0, job + "<job_duration>100000</job_duration>\n");
    e2e::write_file(t.slot + "/vbox_checkpoint.txt", "2000.000000 0.000000 0 0\n");
    run_task(t, 0, {"--checkpoint-period", "10", "--events-after-text", "vbox_replay.txt", "\" delete \"", "--at",
                    "3.5", "quit"});
    std::string d = t.diagnostics();
    ASSERT_EQ(t.report.get("temporary_exit"), "86400\n") << d;
    ASSERT_THAT(t.log(), HasSubstr("Successfully stopped VM.")) << d;
    std::vector<std::string> images = files_ending(t.slot, ".vdi");
    ASSERT_EQ(images.size(), 1u) << d;
    std::string diff = images[0];
    struct stat st;
    ASSERT_EQ(stat(diff.c_str(), &st), 0);
    ASSERT_GE(st.st_size, 8000) << "the guest wrote past its snapshot\n" << d;
    off_t written = st.st_size;

    double saved = atof(e2e::read_file(t.slot + "/vbox_saved_state.txt").c_str());
    e2e::write_file(t.slot + "/vbox_job.xml",
                    "<vbox_job>\n" + job + "<job_duration>" + std::to_string(saved + 120) + "</job_duration>\n</vbox_job>\n");
    off_t smallest = written;
    std::string second = rerun_watching(t, diff, smallest);
    d = t.diagnostics();
    EXPECT_EQ(t.report.get("exit_status"), "0") << d;
    EXPECT_THAT(t.log(), HasSubstr("Resumed the VM's saved state")) << d;
    EXPECT_THAT(second, Not(HasSubstr("restorecurrent"))) << d;
    EXPECT_THAT(second, Not(HasSubstr("storageattach"))) << d;
    EXPECT_EQ(smallest, written) << "the differencing image was cut back\n" << d;
    // The end of the job removes it, and keeps the base as it was.
    EXPECT_FALSE(e2e::exists(diff)) << d;
    EXPECT_EQ(e2e::read_file(base), base_content);
}

TEST_F(JobBaseImage, BaseReplacedWhileAVmStillHoldsAChildIsNeverAttached) {
    base_script("sleep 1000\n");
    Task first = task(0, std::string(kJob) + "<job_duration>100000</job_duration>\n");
    run_task(first, 0, {"--events-after-text", "vbox_replay.txt", " startvm ", "--at", "1", "signal=9"});
    ASSERT_EQ(first.report.get("exit_signal"), "9") << first.diagnostics();

    // The project ships a new base while the first task's VM holds a child.
    sleep(1);  // a modification time of its own
    base_script("log new image\nsleep 1000\n");
    Task second = task(1, std::string(kJob) + "<job_duration>100000</job_duration>\n");
    run_task(second, 1, {});
    std::string d = second.diagnostics();
    EXPECT_EQ(second.report.get("temporary_exit"), "86400\nBase disk image changed while still in use.\n") << d;
    EXPECT_THAT(second.replay(), Not(HasSubstr("storageattach"))) << d;
    EXPECT_THAT(second.replay(), Not(HasSubstr("createvm"))) << d;
    EXPECT_THAT(second.log(), HasSubstr("changed since it was registered")) << d;

    // Nor is the first task's VM started again on it.
    size_t before = e2e::lines_of(first.replay()).size();
    run_task(first, 0, {});
    d = first.diagnostics();
    EXPECT_EQ(first.report.get("temporary_exit"), "86400\nBase disk image changed while still in use.\n") << d;
    std::vector<std::string> lines = e2e::lines_of(first.replay());
    for (size_t i = before; i < lines.size(); i++) EXPECT_THAT(lines[i], Not(HasSubstr(" startvm "))) << d;
}

struct CheckCase {
    const char* name;
    const char* job;        // elements after os_name
    const char* project;    // project_dir of the init data: "P" = the test's, "" = no init data
    bool base_present;
    int status;
    std::vector<const char*> lines;  // lines the report holds; P stands for the project directory
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

class CheckOfProjectFiles : public JobBaseImage, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckOfProjectFiles, ReportsAndPlansThem) {
    const CheckCase& c = GetParam();
    Task t = task(0, std::string("<os_name>Linux26</os_name>\n") + c.job);
    if (c.base_present) base_script("sleep 10\n");
    bool uses_base = std::string(c.job).find("base_image_file") != std::string::npos;
    if (!uses_base) e2e::write_file(t.slot + "/vm_image.vdi", "sleep 10\n");
    std::string project_dir = std::string(c.project) == "P" ? project : c.project;
    if (*c.project) {
        e2e::write_file(t.slot + "/init_data.xml", "<app_init_data>\n<project_dir>" + project_dir +
                                                        "</project_dir>\n<host_info>\n<p_features>vmx</p_features>\n"
                                                        "</host_info>\n</app_init_data>\n");
    }
    std::string out;
    int st = e2e::run_process({std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle", "--check", t.slot}, env(), &out, 60);
    ASSERT_TRUE(WIFEXITED(st)) << out;
    EXPECT_EQ(WEXITSTATUS(st), c.status) << out;
    for (const char* l : c.lines) {
        std::string line = l;
        for (size_t at; (at = line.find("{P}")) != std::string::npos;) line.replace(at, 3, project_dir);
        EXPECT_THAT(out, HasSubstr(line)) << out;
    }
    if (uses_base) {
        EXPECT_THAT(out, Not(HasSubstr("vm_image.vdi"))) << out;
    }
    EXPECT_FALSE(e2e::exists(home + "/vboxsim/invocations.log"));  // no tool was run
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckOfProjectFiles,
    ::testing::Values(
        CheckCase{"base_and_share", kJob, "P", true, 0,
                  {"  VBoxManage -q showmediuminfo disk \"{P}/base.vdi\" \n  VBoxManage -q createvm ",
                   "--medium \"none\" \n  VBoxManage -q modifymedium disk \"{P}/base.vdi\" --type multiattach "
                   "--description \"larkspindle base image: size ",
                   "--type hdd --mtype multiattach --medium \"{P}/base.vdi\" \n",
                   "sharedfolder add \"korva_", "--name \"project\" --hostpath \"{P}\" --readonly\n",
                   "0 error(s), 0 warning(s): the job would run"}},
        CheckCase{"base_missing", kJob, "P", false, 1,
                  {"error: base_image_file: base.vdi is missing from the project directory {P}\n"}},
        CheckCase{"project_missing", "<share_project_directory/>\n<memory_size_mb>256</memory_size_mb>\n", "/nonexistent/project", false, 1,
                  {"error: share_project_directory: the project directory /nonexistent/project is missing\n"}},
        CheckCase{"no_init_data", kJob, "", false, 0,
                  {"warning: base_image_file: the project directory is not known without init_data.xml",
                   "--mtype multiattach --medium \"PROJECT_DIR/base.vdi\" \n"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
