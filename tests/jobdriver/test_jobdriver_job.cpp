// Reading the job description into the controller.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobdriver_slot.h"
#include "job/job_file.h"
#include "vm/vm.h"
#include "status_text.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Feeds job descriptions to the parser and checks the VM members, the log and the collected notes.
// The helper writes the text as vbox_job.xml in the slot, runs the parser with stderr captured,
// and leaves the output in log for the test to search. The VM object lives for one whole test and
// is not reset between parses, so values stored by an earlier parse stay unless the test clears
// them. Other tests check the element table and the path rule directly, without a slot.
class JobFileTest : public SlotDirTest {
protected:
    VBOX_VM vm;
    std::string log;

    int parse(const std::string& xml) {
        write_file("vbox_job.xml", xml);
        testing::internal::CaptureStderr();
        int rc = parse_job_file(vm);
        log = testing::internal::GetCapturedStderr();
        return rc;
    }
};

// Covers the forms a value may take. Numbers may be hexadecimal (0x258 is 600, 0x1F90 is 8080),
// flags may be self-closed or hold 1, and entities are decoded. A repeated list element appends in
// file order, while a repeated single-valued element keeps its last value.
TEST_F(JobFileTest, EveryElementReachesItsMember) {
    ASSERT_EQ(parse("<?xml version=\"1.0\"?>\n<!-- job -->\n<vbox_job>\n"
                    "  <vm_disk_controller_type>sata</vm_disk_controller_type>\n"
                    "  <vm_disk_controller_model>IntelAHCI</vm_disk_controller_model>\n"
                    "  <os_name>Linux26_64</os_name>\n"
                    "  <memory_size_mb>2048</memory_size_mb>\n"
                    "  <job_duration>3600.5</job_duration>\n"
                    "  <minimum_checkpoint_interval>0x258</minimum_checkpoint_interval>\n"
                    "  <fraction_done_filename>shared/progress</fraction_done_filename>\n"
                    "  <enable_cern_dataformat>1</enable_cern_dataformat>\n"
                    "  <enable_network/>\n"
                    "  <enable_shared_directory>1</enable_shared_directory>\n"
                    "  <enable_floppyio>1</enable_floppyio>\n"
                    "  <enable_remotedesktop>1</enable_remotedesktop>\n"
                    "  <pf_guest_port>80</pf_guest_port>\n"
                    "  <pf_host_port>0x1F90</pf_host_port>\n"
                    "  <copy_to_shared>a.txt</copy_to_shared>\n"
                    "  <copy_to_shared>b&amp;c.txt</copy_to_shared>\n"
                    "  <copy_to_shared>d.txt</copy_to_shared>\n"
                    "  <trickle_trigger_file>t1</trickle_trigger_file>\n"
                    "  <trickle_trigger_file>t2</trickle_trigger_file>\n"
                    "  <completion_trigger_file>first</completion_trigger_file>\n"
                    "  <completion_trigger_file>done</completion_trigger_file>\n"
                    "  <state_watch/>\n"
                    "  <save_state_on_quit/>\n"
                    "</vbox_job>\n"),
              0) << log;
    EXPECT_EQ(vm.vm_disk_controller_type, "sata");
    EXPECT_EQ(vm.vm_disk_controller_model, "IntelAHCI");
    EXPECT_EQ(vm.os_name, "Linux26_64");
    EXPECT_EQ(vm.memory_size_mb, "2048");
    EXPECT_DOUBLE_EQ(vm.job_duration, 3600.5);
    EXPECT_DOUBLE_EQ(vm.minimum_checkpoint_interval, 600);
    EXPECT_EQ(vm.fraction_done_filename, "shared/progress");
    EXPECT_TRUE(vm.enable_cern_dataformat);
    EXPECT_TRUE(vm.enable_network);
    EXPECT_TRUE(vm.enable_shared_directory);
    EXPECT_TRUE(vm.enable_floppyio);
    EXPECT_TRUE(vm.enable_remotedesktop);
    EXPECT_EQ(vm.pf_guest_port, 80);
    EXPECT_EQ(vm.pf_host_port, 8080);
    EXPECT_THAT(vm.copy_to_shared, ElementsAre("a.txt", "b&c.txt", "d.txt"));
    EXPECT_THAT(vm.trickle_trigger_files, ElementsAre("t1", "t2"));
    EXPECT_EQ(vm.completion_trigger_file, "done");
    EXPECT_TRUE(vm.state_watch);
    EXPECT_TRUE(vm.save_state_on_quit);
    // No element above may fall through to the unknown-tag path, which would log it and still
    // return 0.
    EXPECT_THAT(log, Not(HasSubstr("unexpected")));
}

// An empty root is a valid job: the parse succeeds and the members keep the values their object
// was built with.
TEST_F(JobFileTest, EmptyElementKeepsDefaults) {
    ASSERT_EQ(parse("<vbox_job></vbox_job>"), 0);
    EXPECT_EQ(vm.vm_disk_controller_type, "ide");
    EXPECT_EQ(vm.vm_disk_controller_model, "PIIX4");
    EXPECT_DOUBLE_EQ(vm.minimum_checkpoint_interval, 600);
    EXPECT_DOUBLE_EQ(vm.job_duration, 0);
    EXPECT_FALSE(vm.enable_network || vm.enable_shared_directory || vm.enable_floppyio ||
                 vm.enable_remotedesktop || vm.enable_cern_dataformat);
    EXPECT_TRUE(vm.copy_to_shared.empty());
}

// One body placed inside the root element, with the log fragments it must cause and the two
// members it may change. An empty list of fragments means that nothing unexpected may be logged at
// all.
struct UnexpectedCase {
    const char* body;
    std::vector<const char*> lines;  // expected log fragments, in order
    bool network;
    double duration;
};

// A value that does not fit its element makes the element count as unexpected: both its tags are
// logged and the member keeps its value. The flag accepts 0 without a message but not the word
// true. Parsing goes on after an unknown element, so the duration of 5 behind foo is still stored.
TEST_F(JobFileTest, UnexpectedTagsAndTextAreLoggedAndIgnored) {
    const UnexpectedCase cases[] = {
        {"<enable_network>0</enable_network>", {}, false, 0},
        {"<enable_network>true</enable_network>",
         {"unexpected tag enable_network\n", "unexpected tag /enable_network\n"},
         false, 0},
        {"<job_duration>abc</job_duration>",
         {"unexpected tag job_duration\n", "unexpected tag /job_duration\n"}, false, 0},
        {"<foo>bar</foo><job_duration>5</job_duration>",
         {"unexpected tag foo\n", "unexpected text bar\n", "unexpected tag /foo\n"}, false, 5},
        {"stray<enable_network/>", {"unexpected text stray\n"}, true, 0},
    };
    for (const auto& c : cases) {
        // The cases share one VM object, so a flag or duration set by one case would otherwise
        // show up in the next.
        vm.enable_network = false;
        vm.job_duration = 0;
        ASSERT_EQ(parse(std::string("<vbox_job>") + c.body + "</vbox_job>"), 0) << c.body;
        size_t pos = 0;
        for (const char* l : c.lines) {
            // Each search starts just behind the start of the previous match, which makes the
            // order of the messages part of the check. The newline at the end of a fragment pins
            // the whole name, so a longer one with the same beginning does not match.
            size_t at = log.find(std::string("parse_job_file(): ") + l, pos);
            ASSERT_NE(at, std::string::npos) << c.body << "\n" << log;
            pos = at + 1;
        }
        if (c.lines.empty()) {
            EXPECT_THAT(log, Not(HasSubstr("unexpected"))) << c.body;
        }
        EXPECT_EQ(vm.enable_network, c.network) << c.body;
        EXPECT_DOUBLE_EQ(vm.job_duration, c.duration) << c.body;
    }
}

// A file that cannot be opened and one that cannot be parsed give different codes. Members are
// stored while reading and are not rolled back, so after a failed parse the VM object may be
// partly filled and must not be taken for a complete job.
TEST_F(JobFileTest, MissingOrMalformedFileFails) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_job_file(vm), ERR_FOPEN);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(" can't open job file vbox_job.xml\n"));

    EXPECT_EQ(parse("<other><job_duration>5</job_duration></other>"), ERR_XML_PARSE);
    // A self-closed root never reaches its end tag.
    EXPECT_EQ(parse("<vbox_job/>"), ERR_XML_PARSE);
    // The duration inside the wrong root was not stored: elements count only once the vbox_job
    // root has been found.
    EXPECT_DOUBLE_EQ(vm.job_duration, 0);

    // Cut before the end tag: an error, although what came before was stored.
    EXPECT_EQ(parse("<vbox_job><job_duration>7</job_duration><os_name>x</os_name>"), ERR_XML_PARSE);
    EXPECT_DOUBLE_EQ(vm.job_duration, 7);
    EXPECT_EQ(vm.os_name, "x");
}

// Here vbox_job.xml holds only a soft_link element naming another file in the slot, and the parser
// must read that file in its place.
TEST_F(JobFileTest, FollowsTheSlotsLinkFile) {
    write_file("real_job.xml", "<vbox_job><os_name>Linked</os_name></vbox_job>");
    ASSERT_EQ(parse("<soft_link>real_job.xml</soft_link>\n"), 0) << log;
    EXPECT_EQ(vm.os_name, "Linked");
}

// The rule looks at whole path components. A component that is exactly two dots is refused
// wherever it stands, even in "a/..", which would not leave the slot, while "a..b" and "..x/y"
// only contain dots and pass. Empty and absolute paths are refused too.
TEST(JobFilePaths, OnlyPathsInsideTheSlot) {
    struct {
        const char* path;
        bool safe;
    } cases[] = {
        {"progress.txt", true}, {"shared/progress.txt", true}, {"a..b", true}, {"..x/y", true},
        {"", false}, {"/etc/passwd", false}, {"..", false}, {"../x", false}, {"shared/../../x", false},
        {"a/..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_job_path(c.path), c.safe) << c.path;
}

// An unsafe path costs only its own element: it is logged and dropped, the parse still returns 0,
// and the good entry of the same list is kept. Callers therefore can't learn from the return code
// that a file name was ignored.
TEST_F(JobFileTest, FileNamesOutsideTheSlotAreIgnored) {
    ASSERT_EQ(parse("<vbox_job>\n"
                    "<copy_to_shared>../../home/user/.ssh/id_rsa</copy_to_shared>\n"
                    "<copy_to_shared>input.txt</copy_to_shared>\n"
                    "<trickle_trigger_file>../../important</trickle_trigger_file>\n"
                    "<completion_trigger_file>/tmp/done</completion_trigger_file>\n"
                    "<fraction_done_filename>../progress</fraction_done_filename>\n"
                    "</vbox_job>\n"),
              0);
    EXPECT_THAT(vm.copy_to_shared, ElementsAre("input.txt"));
    EXPECT_TRUE(vm.trickle_trigger_files.empty());
    EXPECT_EQ(vm.completion_trigger_file, "");
    EXPECT_EQ(vm.fraction_done_filename, "");
    EXPECT_THAT(log, HasSubstr(" parse_job_file(): ignoring copy_to_shared outside the slot directory: "
                               "../../home/user/.ssh/id_rsa\n"));
    EXPECT_THAT(log, HasSubstr("ignoring completion_trigger_file outside the slot directory: /tmp/done\n"));
}

// Guards the table against a row whose kind and target disagree, since the kind tells how a value
// is converted and the target where it goes. A new row must set exactly one target pointer, of the
// type its kind needs.
TEST(JobElementTable, EachRowLandsInAMemberOfItsKind) {
    for (const JOB_ELEMENT& e : job_elements()) {
        const JOB_TARGET& t = e.target;
        // The double negation turns each pointer into 0 or 1, so the sum is the number of targets
        // set.
        int set = !!t.text + !!t.integer + !!t.number + !!t.flag + !!t.list;
        EXPECT_EQ(set, 1) << e.name;
        switch (e.kind) {
        case JOB_STRING:
        case JOB_PATH: EXPECT_TRUE(t.text) << e.name; break;
        case JOB_INT: EXPECT_TRUE(t.integer) << e.name; break;
        case JOB_DOUBLE: EXPECT_TRUE(t.number) << e.name; break;
        case JOB_FLAG: EXPECT_TRUE(t.flag) << e.name; break;
        case JOB_PATH_LIST: EXPECT_TRUE(t.list) << e.name; break;
        }
        // Comparing addresses shows that the lookup returns the table's own row. It also catches a
        // duplicated name, because one of the two rows would then not find itself.
        EXPECT_EQ(find_job_element(e.name), &e);
    }
    // Names are matched with their case: the table's element ends in lower-case mb.
    EXPECT_EQ(find_job_element("memory_size_MB"), nullptr);
}

// Reads once through the call that collects notes and values with their line numbers, then through
// the parser that turns such findings into log lines. Notes come in file order, so the indexes
// below follow the text from top to bottom.
TEST_F(JobFileTest, NotesAndFailuresCarryTheirLines) {
    write_file("vbox_job.xml",
               "<vbox_job>\n"
               "  <memory_size_MB>256</memory_size_MB>\n"
               "  <enable_network>true</enable_network>\n"
               "  <copy_to_shared>../x</copy_to_shared>\n"
               "  <os_name>Linux26</os_name>\n"
               "</vbox_job>\n");
    JOB_FILE_READING r;
    ASSERT_EQ(read_job_file(vm, r), 0);
    ASSERT_EQ(r.notes.size(), 6u);  // tag, text and end tag of the unknown element; the flag's two tags
    EXPECT_EQ(r.notes[0].item, "memory_size_MB");
    EXPECT_EQ(r.notes[0].line, 2);
    // A null element marks a name the table does not know. For a known element with a bad value
    // the note points to its row instead and keeps the refused text, as the flag's note shows.
    EXPECT_EQ(r.notes[0].element, nullptr);
    EXPECT_EQ(r.notes[1].kind, JOB_FILE_NOTE::UNEXPECTED_TEXT);
    EXPECT_EQ(r.notes[3].item, "enable_network");
    EXPECT_EQ(r.notes[3].line, 3);
    EXPECT_EQ(r.notes[3].element, find_job_element("enable_network"));
    EXPECT_EQ(r.notes[3].value, "true");
    EXPECT_EQ(r.notes[4].item, "/enable_network");
    EXPECT_EQ(r.notes[5].kind, JOB_FILE_NOTE::UNSAFE_PATH);
    EXPECT_EQ(r.notes[5].line, 4);
    // Only os_name was accepted. Refused elements appear in the notes and not among the values.
    ASSERT_EQ(r.values.size(), 1u);
    EXPECT_EQ(r.values[0].line, 5);
    EXPECT_EQ(r.values[0].text, "Linux26");

    EXPECT_EQ(parse("<vbox_job>\n<os_name>x</os_name>\n"), ERR_XML_PARSE);
    EXPECT_THAT(log, HasSubstr(" parse_job_file(): vbox_job.xml line 3: the file ends before </vbox_job> "
                               "(last element read: <os_name>)\n"));
    EXPECT_EQ(parse("\n\nnot xml at all\n"), ERR_XML_PARSE);
    EXPECT_THAT(log, HasSubstr("vbox_job.xml line 4: the file does not begin with the element <vbox_job> "
                               "(it holds no element)\n"));
    // A wrong root is reported on its own line, not at the end of the file, and by its bare name
    // without the attribute.
    EXPECT_EQ(parse("<?xml version=\"1.0\"?>\n<job os=\"x\">\n</job>\n"), ERR_XML_PARSE);
    EXPECT_THAT(log, HasSubstr("vbox_job.xml line 2: the file does not begin with the element <vbox_job> "
                               "(it begins with <job>)\n"));
}
