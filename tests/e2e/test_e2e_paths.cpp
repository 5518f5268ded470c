// Slots wherever a volunteer's client puts them: deeper than any fixed
// buffer, with a name in any script, with the characters the tool escapes.
// The job runs to its end, every command names the slot's own paths whole,
// and nothing of the job is left registered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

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

class SlotPaths : public e2e::JobTest, public ::testing::WithParamInterface<SlotCase> {
protected:
    void SetUp() override {
        e2e::JobTest::SetUp();
        std::string dir = root;
        std::string below = GetParam().below() + "/slot 1";
        for (size_t at = 1; at <= below.size(); at++) {
            if (at < below.size() && below[at] != '/') continue;
            dir = root + below.substr(0, at);
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir.size();
        }
        slot = dir;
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
}

INSTANTIATE_TEST_SUITE_P(Slots, SlotPaths, ::testing::ValuesIn(slot_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
