// The job's project files: base_image_file and share_project_directory in
// the job description, and finding the project directory and the base image
// (in it, or through a link file in the slot).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "app_init_data.h"
#include "jobdriver_slot.h"
#include "job/job_file.h"
#include "vm/vm.h"
#include "status_text.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Checks how a job's base image and project directory are named in the job file and then found on
// disk. Each test gets a slot with a project directory inside it, and the client data points
// there. Parsing fills in what the job asks for; locating reads those members and sets the
// resolved paths. Both helpers capture stderr into the same log, so the log holds only the latest
// call.
class ProjectFilesTest : public SlotDirTest {
protected:
    VBOX_VM vm;
    APP_INIT_DATA aid;
    std::string project, log;

    void SetUp() override {
        // The base fixture goes first, because the lines below need its slot path.
        SlotDirTest::SetUp();
        // The slot's own path without links, as realpath gives it.
        char* real = realpath(slot.c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        // Expected paths are built from the slot, so it must be free of links itself. With a
        // temporary directory reached through a link, the located paths would differ in text from
        // the expected ones.
        slot = real;
        // Given a null buffer, realpath allocates its result, which the caller must free.
        free(real);
        project = slot + "/project";
        ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
        // The project directory is set after the clearing, so that the clearing cannot undo it.
        aid.clear();
        aid.project_dir = project;
    }
    int parse(const std::string& body) {
        write_file("vbox_job.xml", "<vbox_job>\n" + body + "</vbox_job>\n");
        testing::internal::CaptureStderr();
        int rc = parse_job_file(vm);
        log = testing::internal::GetCapturedStderr();
        return rc;
    }
    int locate() {
        testing::internal::CaptureStderr();
        int rc = locate_project_files(vm, aid);
        log = testing::internal::GetCapturedStderr();
        return rc;
    }
};

TEST_F(ProjectFilesTest, ElementsReachTheirMembersAndDefaultToOff) {
    ASSERT_EQ(parse(""), 0);
    EXPECT_EQ(vm.base_image_file, "");
    EXPECT_FALSE(vm.share_project_directory);
    ASSERT_EQ(parse("<base_image_file>images/base.vdi</base_image_file>\n<share_project_directory/>\n"), 0);
    EXPECT_EQ(vm.base_image_file, "images/base.vdi");
    EXPECT_TRUE(vm.share_project_directory);
    EXPECT_THAT(log, Not(HasSubstr("unexpected")));
}

// The element is subject to the same path rule as file names in the slot: the value is dropped
// with a log line and the parse still succeeds.
TEST_F(ProjectFilesTest, BaseImageOutsideTheProjectDirectoryIsIgnored) {
    ASSERT_EQ(parse("<base_image_file>../../etc/shadow</base_image_file>\n"), 0);
    EXPECT_EQ(vm.base_image_file, "");
    EXPECT_THAT(log, HasSubstr("ignoring base_image_file outside the slot directory: ../../etc/shadow\n"));
}

// An empty project directory is an error only when the job asks for something from it; without a
// request the call succeeds and leaves both paths empty.
TEST_F(ProjectFilesTest, NothingAskedNothingLookedFor) {
    aid.project_dir.clear();
    EXPECT_EQ(locate(), 0);
    EXPECT_EQ(vm.base_image_path, "");
    EXPECT_EQ(vm.project_directory, "");
}

// Asking for the image alone also fills in the project directory.
TEST_F(ProjectFilesTest, BaseImageIsTheProjectsFile) {
    write_file(project + "/base.vdi", "disk");
    vm.base_image_file = "base.vdi";
    ASSERT_EQ(locate(), 0) << log;
    EXPECT_EQ(vm.base_image_path, project + "/base.vdi");
    EXPECT_EQ(vm.project_directory, project);
}

TEST_F(ProjectFilesTest, ALinkFileInTheSlotNamesTheBaseImage) {
    // As the client lays out a slot: a relative link into the project.
    ASSERT_EQ(mkdir((project + "/v2").c_str(), 0755), 0);
    write_file(project + "/v2/base_v2.vdi", "disk");
    // The link is relative to the slot and takes a detour through "..", so the test fails if the
    // path is merely joined and not resolved.
    write_file("base.vdi", "<soft_link>project/v2/../v2/base_v2.vdi</soft_link>\n");
    vm.base_image_file = "base.vdi";
    ASSERT_EQ(locate(), 0) << log;
    EXPECT_EQ(vm.base_image_path, project + "/v2/base_v2.vdi");  // one absolute name for every task
}

// On failure the resolved path stays empty, and the log names both the file the job asked for and
// the place searched. A directory with the right name does not count as an image.
TEST_F(ProjectFilesTest, MissingBaseImageOrProjectDirectoryFails) {
    vm.base_image_file = "base.vdi";
    EXPECT_EQ(locate(), ERR_FOPEN);
    EXPECT_THAT(log, HasSubstr("can't find base image file base.vdi (" + project + "/base.vdi)\n"));
    EXPECT_EQ(vm.base_image_path, "");
    ASSERT_EQ(mkdir((project + "/base.vdi").c_str(), 0755), 0);  // not a file
    EXPECT_EQ(locate(), ERR_FOPEN);

    // Without an image request, the failure that follows can only come from the missing project
    // directory.
    vm.base_image_file = "";
    vm.share_project_directory = true;
    aid.project_dir = slot + "/gone";
    EXPECT_EQ(locate(), ERR_FOPEN);
    EXPECT_THAT(log, HasSubstr("project directory '" + slot + "/gone' not found.\n"));
}

TEST_F(ProjectFilesTest, SharingAloneNeedsOnlyTheProjectDirectory) {
    vm.share_project_directory = true;
    ASSERT_EQ(locate(), 0) << log;
    EXPECT_EQ(vm.project_directory, project);
    EXPECT_EQ(vm.base_image_path, "");
}

}  // namespace
