// Slots wherever a volunteer's client puts them: deeper than any fixed
// buffer, with a name in any script, with the characters the tool escapes.
// The job runs to its end, every command names the slot's own paths whole,
// and nothing of the job is left registered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_job.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct SlotCase {
    const char* name;
    std::string (*below)();  // the directories between the test's root and the slot
    friend void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }
};

std::string deep(size_t bytes) {
    std::string p;
    while (p.size() < bytes) p += "/" + std::string(200, 'd');
    return p;
}

const SlotCase slot_cases[] = {
    {"slot_of_300_bytes", [] { return "/" + std::string(250, 's'); }},
    // Beyond every buffer the program had (256, 1024 and 2048 bytes); the
    // tool's own limit for a whole path is 4096 bytes.
    {"slot_of_3000_bytes", [] { return deep(3000); }},
    {"non_ascii", [] { return std::string("/Ünïcødé ☃ 日本語"); }},
    {"quote_and_backslash", [] { return std::string("/we ird \"q\" back\\slash"); }},
};

// A command-line word as the replay file writes it.
std::string replay_word(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') q += '\\';
        q += c;
    }
    return q + "\"";
}

// Makes root + below, every directory on the way; the whole path.
std::string make_dirs_below(const std::string& root, const std::string& below) {
    std::string dir = root;
    for (size_t at = 1; at <= below.size(); at++) {
        if (at < below.size() && below[at] != '/') continue;
        dir = root + below.substr(0, at);
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0) << dir.size();
    }
    return dir;
}

class SlotPaths : public e2e::JobTest, public ::testing::WithParamInterface<SlotCase> {
protected:
    void SetUp() override {
        e2e::JobTest::SetUp();
        slot = make_dirs_below(root, GetParam().below() + "/slot 1");
    }
};

TEST_P(SlotPaths, TheJobRunsAndEveryCommandNamesTheSlotWhole) {
    job_file("");
    guest("sleep 0.5\nshutdown\n");
    run_job({});
    std::string d = slot.size() < 1000 ? diagnostics() : stderr_txt();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_EQ(report.get("temporary_exit_present"), "0") << d;
    const std::string r = replay_text();
    EXPECT_THAT(r, HasSubstr(" --basefolder " + replay_word(slot) + " ")) << d;
    EXPECT_THAT(r, HasSubstr(" --medium " + replay_word(slot + "/vm_image.vdi") + " ")) << d;
    EXPECT_THAT(r, HasSubstr("closemedium disk " + replay_word(slot + "/vm_image.vdi") + " --delete")) << d;
    EXPECT_THAT(r, Not(HasSubstr("\"/vm_image.vdi\""))) << d;
    EXPECT_THAT(r, Not(HasSubstr("--basefolder \"\""))) << d;
    std::string vms;
    vbox({"list", "vms"}, &vms);
    EXPECT_EQ(vms, "") << d;
}

// The job check plans the commands a start runs, with the same paths.
TEST_P(SlotPaths, TheCheckPlansTheSlotWhole) {
    job_file("");
    guest("shutdown\n");
    std::string out;
    int st = e2e::run_process({"/usr/bin/env", "-C", slot, std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle", "--check"},
                              env(), &out, 60);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;
    EXPECT_THAT(out, HasSubstr("Checking the job in " + slot + "\n"));
    EXPECT_THAT(out, HasSubstr(" --basefolder " + replay_word(slot) + " "));
    EXPECT_THAT(out, HasSubstr(" --medium " + replay_word(slot + "/vm_image.vdi") + " "));
    // The tool stores media paths with '/' for each '\' (POSIX hosts).
    const std::string warning = "warning: the slot directory " + slot + " holds a '\\': VirtualBox stores the task's "
                                "image paths with '/' in its place and, after its service starts again, finds them "
                                "only once a run sets them back\n";
    if (slot.find('\\') != std::string::npos) {
        EXPECT_THAT(out, HasSubstr(warning));
        EXPECT_THAT(out, HasSubstr("0 error(s), 1 warning(s): the job would run"));
    } else {
        EXPECT_THAT(out, Not(HasSubstr("holds a '\\'")));
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, SlotPaths, ::testing::ValuesIn(slot_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A project directory as deep, from the client's init data: the base image
// in it is attached by its whole path, the directory shared whole, and the
// VM started on them; the base is never written.
const SlotCase project_cases[] = {
    {"project_of_300_bytes", [] { return "/" + std::string(250, 'p'); }},
    {"project_of_3000_bytes", [] { return deep(3000); }},
    {"non_ascii", [] { return "/Ünïcødé ☃ 日本語/" + std::string(250, 'p'); }},
};

class ProjectPaths : public e2e::JobTest, public ::testing::WithParamInterface<SlotCase> {
protected:
    std::string project;
    void SetUp() override {
        e2e::JobTest::SetUp();
        project = make_dirs_below(root, GetParam().below() + "/projects/example");
    }
};

TEST_P(ProjectPaths, TheVmStartsOnTheProjectsFilesNamedWhole) {
    const std::string base = project + "/base.vdi";
    const std::string base_content = "disk_write 2000\ncopy project:input.dat shared_copy.dat\nsleep 0.5\nshutdown\n";
    e2e::write_file(base, base_content);
    e2e::write_file(project + "/input.dat", "project input\n");
    job_file("<base_image_file>base.vdi</base_image_file>\n<share_project_directory/>\n<enable_shared_directory/>\n");
    run_job({"--project-dir", project});
    std::string d = project.size() < 1000 ? diagnostics() : stderr_txt();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("not found"))) << d;
    const std::vector<std::string> lines = replay();
    size_t attach = lines.size(), share = lines.size(), start = lines.size();
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if (l.find(" storageattach ") != std::string::npos && l.find(" --medium " + replay_word(base)) != std::string::npos)
            attach = std::min(attach, i);
        if (l.find(" sharedfolder add ") != std::string::npos &&
            l.find(" --name \"project\" --hostpath " + replay_word(project) + " --readonly") != std::string::npos)
            share = std::min(share, i);
        if (l.find(" startvm ") != std::string::npos) start = std::min(start, i);
    }
    ASSERT_LT(start, lines.size()) << d;
    EXPECT_LT(attach, start) << d;
    EXPECT_LT(share, start) << d;
    EXPECT_EQ(e2e::read_file(slot + "/shared/shared_copy.dat"), "project input\n") << d;
    EXPECT_EQ(e2e::read_file(base), base_content) << "the guest wrote into the project's base";
}

// The job check, given the project directory, plans the same commands.
TEST_P(ProjectPaths, TheCheckPlansTheProjectsFilesWhole) {
    e2e::write_file(project + "/base.vdi", "shutdown\n");
    job_file("<base_image_file>base.vdi</base_image_file>\n<share_project_directory/>\n");
    std::string out;
    int st = e2e::run_process({std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle", "--check", slot, "--project-dir", project},
                              env(), &out, 60);
    std::string shown = project.size() < 1000 ? out : out.substr(0, 2000);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << shown;
    EXPECT_THAT(out, HasSubstr(" --mtype multiattach --medium " + replay_word(project + "/base.vdi") + " \n")) << shown;
    EXPECT_THAT(out, HasSubstr(" --name \"project\" --hostpath " + replay_word(project) + " --readonly\n")) << shown;
}

INSTANTIATE_TEST_SUITE_P(Projects, ProjectPaths, ::testing::ValuesIn(project_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A slot whose path holds a '\': 7.2.22 writes its image's and floppy's
// paths with '/' in its place, and a service that starts again (the client
// stopped the task and starts it later) finds them inaccessible there. The
// run sets their paths back, takes its VM up with its checkpoint, and
// ends; nothing of the task stays registered.
class BackslashSlot : public e2e::JobTest {
protected:
    void SetUp() override {
        e2e::JobTest::SetUp();
        slot = root + "/back\\slash";
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
        slot += "/slot 1";
        ASSERT_EQ(mkdir(slot.c_str(), 0755), 0);
    }
};

TEST_F(BackslashSlot, AfterTheServiceRestartedTheRunSetsItsMediaBack) {
    job_file("<enable_floppyio/>\n");
    guest("sleep 0.5\nshutdown\n");
    run_job({}, {"--register_only"});
    std::string d = diagnostics();
    ASSERT_EQ(report.get("exit_status"), "0") << d;
    std::string name = vm_name(), out;
    ASSERT_EQ(vbox({"snapshot", name, "take", "korva_1"}, &out), 0) << out;
    size_t before = replay().size();
    faults("service_restarted\n");
    vbox({"list", "hdds"}, &out);
    const std::string stored = root + "/back/slash/slot 1";
    ASSERT_THAT(out, HasSubstr("Location:       " + stored + "/vm_image.vdi")) << out;

    run_job({});
    d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    for (const char* file : {"vm_image.vdi", "vm_floppy_0.img"}) {
        EXPECT_THAT(stderr_txt(), HasSubstr("VirtualBox looks for '" + slot + "/" + file + "' at '" + stored + "/" +
                                            file + "' (it stores '\\' as '/'); its location is set back."))
            << d;
    }
    std::vector<std::string> lines = replay();
    std::vector<std::string> own(lines.begin() + (long)before, lines.end());
    auto has = [&](const std::string& what) {
        for (const std::string& l : own)
            if (l.find(what) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("modifymedium disk ")) << d;
    EXPECT_TRUE(has("--setlocation " + replay_word(slot + "/vm_image.vdi"))) << d;
    EXPECT_TRUE(has("modifymedium floppy ")) << d;
    EXPECT_FALSE(has("createvm ")) << "the VM was made anew: its checkpoint lost\n" << d;
    EXPECT_THAT(stderr_txt(), Not(HasSubstr("made anew"))) << d;
    for (const char* what : {"vms", "hdds", "floppies"}) {
        vbox({"list", what}, &out);
        EXPECT_EQ(out, "") << what << "\n" << d;
    }
}

}  // namespace

namespace {

// The same for a project directory whose path holds a '\': the shared base
// image is looked for with '/' in its place once the service has started
// again; the run sets it back, takes its VM up on its differencing image,
// and never writes the base.
class BackslashProject : public e2e::JobTest {
protected:
    std::string project;
    void SetUp() override {
        e2e::JobTest::SetUp();
        project = root + "/proj\\ects";
        ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
    }
};

TEST_F(BackslashProject, AfterTheServiceRestartedTheRunSetsTheBaseBack) {
    const std::string base = project + "/base.vdi";
    const std::string base_content = "disk_write 2000\nsleep 0.5\nshutdown\n";
    e2e::write_file(base, base_content);
    job_file("<base_image_file>base.vdi</base_image_file>\n<share_project_directory/>\n");
    run_job({"--project-dir", project}, {"--register_only"});
    std::string d = diagnostics();
    ASSERT_EQ(report.get("exit_status"), "0") << d;
    size_t before = replay().size();
    faults("service_restarted\n");
    std::string out;
    vbox({"list", "hdds"}, &out);
    const std::string stored = root + "/proj/ects/base.vdi";
    ASSERT_THAT(out, HasSubstr("Location:       " + stored + "\n")) << out;

    run_job({"--project-dir", project});
    d = diagnostics();
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_THAT(stderr_txt(), HasSubstr("VirtualBox looks for '" + base + "' at '" + stored +
                                        "' (it stores '\\' as '/'); its location is set back."))
        << d;
    std::vector<std::string> lines = replay();
    for (size_t i = before; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].find("createvm "), std::string::npos) << "the VM was made anew\n" << d;
    }
    EXPECT_EQ(e2e::read_file(base), base_content) << "the guest wrote into the project's base";
    for (const char* what : {"vms", "hdds"}) {
        vbox({"list", what}, &out);
        EXPECT_EQ(out, "") << what << "\n" << d;
    }
}

}  // namespace
