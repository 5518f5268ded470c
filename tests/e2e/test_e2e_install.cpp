// End to end: what a project takes away. "cmake --install" into a fresh
// prefix holds the wrapper, its man page and the licence; the simulators,
// with their manuals, come as the optional component and run the installed
// example job. The CPack release archive holds both and runs the example
// job by itself, every link of its reference whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <sys/wait.h>

#include "e2e_job.h"
#include "sys_support.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

struct Installed : ::testing::Test {
    sys_test::TempDir tmp;
    std::string out;

    int run(const std::vector<std::string>& argv) {
        int st = e2e::run_process(argv, {}, &out, 120);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }
    int install(const std::string& prefix, const std::string& component = "") {
        std::vector<std::string> argv = {LARKSPINDLE_CMAKE_COMMAND, "--install", LARKSPINDLE_BUILD_DIR, "--prefix",
                                         prefix};
        if (!component.empty()) {
            argv.push_back("--component");
            argv.push_back(component);
        }
        return run(argv);
    }
};

// The manual a simulator's --help names: "NAME.md in\nPREFIX/DIR/ of an install".
std::string manual_named_in_help(const std::string& help) {
    std::smatch m;
    if (!std::regex_search(help, m, std::regex("([A-Za-z_]+\\.md) in\nPREFIX/([^ ]+/) of an install"))) return "";
    return m[2].str() + m[1].str();
}

TEST_F(Installed, PrefixHoldsTheWrapperAndItsManPage) {
    std::string prefix = tmp / "prefix";
    ASSERT_EQ(run({LARKSPINDLE_CMAKE_COMMAND, "--install", LARKSPINDLE_BUILD_DIR, "--prefix", prefix}), 0) << out;
    EXPECT_TRUE(executable(prefix + "/bin/larkspindle"));
    std::string man = e2e::read_file(prefix + "/share/man/man1/larkspindle.1");
    EXPECT_THAT(man, HasSubstr(".TH LARKSPINDLE 1 \"2026\" \"larkspindle " LARKSPINDLE_VERSION_TEXT "\""));
    EXPECT_THAT(man, Not(HasSubstr("@PROJECT_VERSION@")));
    EXPECT_TRUE(e2e::exists(prefix + "/share/doc/larkspindle/job-file.md"));
    EXPECT_THAT(e2e::read_file(prefix + "/share/doc/larkspindle/LICENSE"), HasSubstr("Apache License"));
    EXPECT_FALSE(e2e::exists(prefix + "/bin/korva_client_sim"));  // optional component
    EXPECT_FALSE(e2e::exists(prefix + "/share/doc/larkspindle/simulators"));

    ASSERT_EQ(run({prefix + "/bin/larkspindle", "--version"}), 0);
    EXPECT_THAT(out, HasSubstr("larkspindle " LARKSPINDLE_VERSION_TEXT "\n"));

    ASSERT_EQ(run({LARKSPINDLE_CMAKE_COMMAND, "--install", LARKSPINDLE_BUILD_DIR, "--prefix", prefix, "--component",
                   "simulators"}),
              0)
        << out;
    EXPECT_TRUE(executable(prefix + "/bin/korva_client_sim"));
    EXPECT_TRUE(executable(prefix + "/libexec/larkspindle/vbox/VBoxManage"));
    EXPECT_FALSE(e2e::exists(prefix + "/bin/VBoxManage"));  // never beside a real one on PATH
}

TEST_F(Installed, SimulatorsComeWithTheManualsTheirHelpNames) {
    std::string prefix = tmp / "prefix";
    ASSERT_EQ(install(prefix, "simulators"), 0) << out;
    struct Case {
        std::string program, source_manual;
    } cases[] = {{prefix + "/bin/korva_client_sim", "sim/client/README.md"},
                 {prefix + "/libexec/larkspindle/vbox/VBoxManage", "sim/vbox/README.md"}};
    for (const Case& c : cases) {
        ASSERT_EQ(run({c.program, "--help"}), 0) << c.program << out;
        std::string manual = manual_named_in_help(out);
        ASSERT_FALSE(manual.empty()) << c.program << " names no installed manual:\n" << out;
        EXPECT_EQ(e2e::read_file(prefix + "/" + manual),
                  e2e::read_file(std::string(LARKSPINDLE_SOURCE_DIR) + "/" + c.source_manual))
            << manual;
        EXPECT_THAT(out, HasSubstr(c.source_manual + " in the source"));
    }
    EXPECT_THAT(e2e::read_file(prefix + "/share/doc/larkspindle/LICENSE"), HasSubstr("Apache License"));
}

// The client simulator's help and manual list every option its parser
// takes, so that neither falls behind the code.
TEST(ClientSimulatorHelp, ListsEveryOptionItAccepts) {
    std::string source = e2e::read_file(std::string(LARKSPINDLE_SOURCE_DIR) + "/sim/client/korva_client_sim.cpp");
    std::string manual = e2e::read_file(std::string(LARKSPINDLE_SOURCE_DIR) + "/sim/client/README.md");
    std::set<std::string> options;
    std::regex accepted("a == \"(-[-a-z]*[a-z])\"");  // not "--", the end of the options
    for (auto it = std::sregex_iterator(source.begin(), source.end(), accepted); it != std::sregex_iterator(); ++it) {
        options.insert((*it)[1].str());
    }
    ASSERT_GE(options.size(), 25u) << "the parser's options were not found in the source";
    EXPECT_TRUE(options.count("--project-dir"));
    std::string help;
    int st = e2e::run_process({std::string(LARKSPINDLE_SIMBIN_DIR) + "/korva_client_sim", "--help"}, {}, &help, 30);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << help;
    for (const std::string& o : options) {
        EXPECT_TRUE(std::regex_search(help, std::regex("(^|\n)  ([-a-z]+, )*" + o + "[ ,\n]"))) << o << " not in --help";
        EXPECT_THAT(manual, HasSubstr("`" + o)) << o << " not in sim/client/README.md";
    }
}

// The example job as examples/README.md runs it from an install: the
// installed wrapper checks it, and the installed simulators run it (with
// the wrapper's clock sped up through the test build's seam).
struct InstalledExample : e2e::JobTest {
    sys_test::TempDir tmp;
    std::string out;
};

TEST_F(InstalledExample, RunsWithTheInstalledSimulators) {
    std::string prefix = tmp / "prefix";
    for (const char* component : {"wrapper", "simulators"}) {
        int st = e2e::run_process({LARKSPINDLE_CMAKE_COMMAND, "--install", LARKSPINDLE_BUILD_DIR, "--prefix", prefix,
                                   "--component", component},
                                  {}, &out, 120);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    }
    std::string examples = prefix + "/share/doc/larkspindle/examples";
    std::string readme = e2e::read_file(examples + "/README.md");
    EXPECT_THAT(readme, HasSubstr("$PREFIX/bin/korva_client_sim"));
    EXPECT_THAT(readme, HasSubstr("$PREFIX/libexec/larkspindle/vbox"));

    int st = e2e::run_process({prefix + "/bin/larkspindle", "--check", examples}, {}, &out, 60);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;

    tool_dir = prefix + "/libexec/larkspindle/vbox";
    st = e2e::run_process({prefix + "/bin/korva_client_sim", "--slot", slot, "--copy", examples + "/vbox_job.xml",
                           "--copy", examples + "/vm_image.vdi", "--copy", examples + "/input.txt", "--report",
                           report_path, "--time-limit", "120", "--", std::string(LARKSPINDLE_BIN_DIR) +
                           "/larkspindle_fast", "--time_scale", "10"},
                          env(), &sim_output, 150);
    report.parse(e2e::read_file(report_path));
    std::string d = diagnostics();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << d;
    EXPECT_EQ(report.get("exit_status"), "0") << d;
    EXPECT_EQ(report.get("finish_called"), "1") << d;
    EXPECT_THAT(report.get("trickle"), Not(::testing::IsEmpty())) << d;
    EXPECT_THAT(replay_text(), StartsWith("VBoxManage -q ")) << d;
}

// The relative links of every Markdown file under dir that name no file
// there ("FILE -> TARGET"); links with a scheme and anchors of the same page
// are not files.
std::vector<std::string> broken_links(const std::string& dir) {
    std::vector<std::string> broken;
    std::regex link("\\]\\(([^) \t\n]+)\\)");
    std::regex scheme("^[A-Za-z][A-Za-z0-9+.-]*:");
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().extension() != ".md") continue;
        std::string text = e2e::read_file(e.path().string());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
            std::string target = (*it)[1].str();
            if (target[0] == '#' || std::regex_search(target, scheme)) continue;
            std::string file = target.substr(0, target.find('#'));
            if (!std::filesystem::exists(e.path().parent_path() / file)) broken.push_back(e.path().string() + " -> " + target);
        }
    }
    return broken;
}

TEST(ShippedDocs, EveryRelativeLinkOfTheSourceTreeNamesAFile) {
    const std::string source = LARKSPINDLE_SOURCE_DIR;
    for (const char* dir : {"/docs", "/examples", "/sim"}) {
        EXPECT_THAT(broken_links(source + dir), ::testing::IsEmpty()) << dir;
    }
}

// What a project author gets: the release archive alone holds the wrapper,
// its man page and reference with every link whole, both simulators with
// their manuals, and the one command that runs the example job with them.
TEST_F(Installed, ReleaseArchiveRunsTheExampleJobByItself) {
    std::string dir = tmp / "package";
    ASSERT_EQ(run({LARKSPINDLE_CPACK_COMMAND, "--config", std::string(LARKSPINDLE_BUILD_DIR) + "/CPackConfig.cmake",
                   "-B", dir}),
              0)
        << out;
    std::string top = "larkspindle-" LARKSPINDLE_VERSION_TEXT "-";
    std::string archive;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.rfind(top, 0) == 0 && name.size() > 7 && name.substr(name.size() - 7) == ".tar.gz") archive = e.path();
    }
    ASSERT_FALSE(archive.empty()) << out;
    ASSERT_EQ(run({"/bin/tar", "tzf", archive}), 0) << out;
    std::string root = archive.substr(dir.size() + 1, archive.size() - dir.size() - 1 - 7);
    for (const char* file : {"/bin/larkspindle", "/share/man/man1/larkspindle.1", "/share/doc/larkspindle/endings.md",
                             "/share/doc/larkspindle/LICENSE", "/bin/korva_client_sim",
                             "/libexec/larkspindle/vbox/VBoxManage",
                             "/share/doc/larkspindle/simulators/korva_client_sim.md",
                             "/share/doc/larkspindle/simulators/VBoxManage.md",
                             "/share/doc/larkspindle/examples/run-example.sh"}) {
        EXPECT_THAT(out, HasSubstr(root + file + "\n"));
    }
    EXPECT_THAT(out, Not(HasSubstr("/bin/VBoxManage")));  // never beside a real one on PATH

    std::string unpacked = tmp / "unpacked";
    ASSERT_EQ(mkdir(unpacked.c_str(), 0755), 0);
    ASSERT_EQ(run({"/bin/tar", "xzf", archive, "-C", unpacked}), 0) << out;
    std::string prefix = unpacked + "/" + root;
    EXPECT_THAT(broken_links(prefix), ::testing::IsEmpty());

    // The documented command, with the test build's wrapper whose clock
    // runs ten times faster in place of the archive's; everything else is
    // the archive's.
    std::string example = prefix + "/share/doc/larkspindle/examples/run-example.sh";
    std::string work = tmp / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    int st = e2e::run_process({example, std::string(LARKSPINDLE_BIN_DIR) + "/larkspindle_fast", "--time_scale", "10"},
                              {"TMPDIR=" + work}, &out, 150);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_THAT(out, HasSubstr("== checking the example job: " + prefix + "/bin/larkspindle --check ")) << out;
    EXPECT_THAT(out, HasSubstr("0 error(s), 0 warning(s): the job would run\n")) << out;
    EXPECT_THAT(out, HasSubstr(" Virtual machine exited.\n")) << out;
    EXPECT_THAT(out, HasSubstr("exit status:      0\nfinished:         yes\n")) << out;
    EXPECT_THAT(out, HasSubstr("trickle message:  ")) << out;
    EXPECT_THAT(out, HasSubstr("the example job succeeded\n")) << out;
    // Nothing left behind: the slot, its VM and the hypervisor home are gone.
    EXPECT_TRUE(std::filesystem::is_empty(work)) << out;
}

}  // namespace
