// The command runner against small stand-in tools (shell scripts named
// VBoxManage) and the simulator's session-lock fault: argument boundaries,
// environment, output capture, timeout, retries, records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "status_text.h"
#include "util.h"
#include "platform.h"
#include "vm/command.h"
#include "vm/judge.h"
#include "vm/outputs.h"
#include "vm/runner.h"
#include "vm/vm.h"
#include "vbox_test_env.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

class VboxRunner : public VboxTest {};

// Exists and is not a zombie.
bool process_running(int pid) {
    // Signal 0 delivers nothing and only asks whether the pid can be signalled. A zombie still
    // answers yes, which is why the state letter is read as well.
    if (kill(pid, 0) != 0) return false;
    std::string stat = VboxTest::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold blanks or a ')', so the search
    // runs from the right. In "12 (sh) Z 1" the last ')' is at index 6 and the state letter two
    // places on, at index 8.
    size_t p = stat.rfind(')');
    // When the stat text is missing or too short to hold a state letter, the answer of kill()
    // stands and the process counts as running.
    return p == std::string::npos || p + 2 >= stat.size() || stat[p + 2] != 'Z';
}

TEST(VboxCommandText, OrdinaryValuesGiveTheDocumentedText) {
    VBOX_COMMAND c("storage attach (fixed disk)");
    // words() splits its text at blanks, while quoted() adds exactly one argument whatever the
    // value holds. "Hard Disk Controller" therefore stays one element of argv().
    c.words("storageattach").quoted("job_1").words("--storagectl").quoted("Hard Disk Controller");
    // The empty value has to survive as an argument of its own, shown as "" in the text and as an
    // empty element in argv(). If it were dropped, --setuuid would be followed directly by
    // --medium.
    c.words("--port 0 --device 0 --type hdd --setuuid").quoted("");
    // blank() shows only in the text, as the space at its end. argv() gets no extra element from
    // it.
    c.words("--medium").quoted("/s/vm_image.vdi").blank();
    EXPECT_EQ(c.text(),
              "VBoxManage -q storageattach \"job_1\" --storagectl \"Hard Disk Controller\" --port 0 "
              "--device 0 --type hdd --setuuid \"\" --medium \"/s/vm_image.vdi\" ");
    EXPECT_THAT(c.argv(), ElementsAre("VBoxManage", "-q", "storageattach", "job_1", "--storagectl",
                                      "Hard Disk Controller", "--port", "0", "--device", "0",
                                      "--type", "hdd", "--setuuid", "", "--medium",
                                      "/s/vm_image.vdi"));
}

TEST(VboxCommandText, SpecialCharactersAreEscapedAndParseBack) {
    // Four characters still act inside a shell's double quotes: the quote, the backslash, the
    // dollar sign and the backtick. Each gets a backslash in the text, while the semicolon needs
    // none once it is quoted.
    const std::string nasty = "a \"b\" \\c $HOME `id` ; touch X";
    VBOX_COMMAND c = VBOX_COMMAND("modifydescription").quiet().no_retry();
    c.words("modifyvm").quoted("vm").words("--description").quoted(nasty);
    // This value goes in through arg() rather than quoted(), yet it comes out in quotes because it
    // holds blanks and a semicolon.
    c.words("--cpus").arg("2; rm -rf /");
    EXPECT_EQ(c.args_text(),
              "modifyvm \"vm\" --description \"a \\\"b\\\" \\\\c \\$HOME \\`id\\` ; touch X\" "
              "--cpus \"2; rm -rf /\"");
    VBOX_COMMAND back;
    // text() starts with "VBoxManage -q", but parse() leaves that prefix out of args. Six
    // arguments remain, with the description at index 3 and the processor value at index 5, both
    // with their escapes undone.
    ASSERT_TRUE(VBOX_COMMAND::parse(c.text(), back));
    ASSERT_EQ(back.args.size(), 6u);
    EXPECT_EQ(back.args[3].value, nasty);
    EXPECT_EQ(back.args[5].value, "2; rm -rf /");
}

TEST(VboxCommandText, ParseKeepsWordsAndRejectsUnclosedQuotes) {
    VBOX_COMMAND c;
    // The prefix is optional for parse(). The blank at the end is not an argument, but it is
    // remembered in trailing_blank.
    ASSERT_TRUE(VBOX_COMMAND::parse("list hostinfo ", c));
    ASSERT_EQ(c.args.size(), 2u);
    EXPECT_EQ(c.args[1].value, "hostinfo");
    EXPECT_TRUE(c.trailing_blank);
    EXPECT_FALSE(VBOX_COMMAND::parse("showvminfo \"vm --machinereadable", c));
}

// A stand-in tool that prints each argument on a line of its own.
const char print_args[] = "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";

TEST_F(VboxRunner, ValuesReachTheToolAsSingleArgumentsAndRunNothing) {
    use_script(print_args);
    VBOX_VM vm;
    vm.vm_target = "job";
    // A shell reading this value would meet three ways of running touch: a closing quote followed
    // by a semicolon, $(...) and backticks. Each would leave a differently named file, so the
    // checks on X, Y and Z below tell them apart.
    vm.vm_description = "\"; touch X; \"$(touch Y)`touch Z`";
    std::string output, command;
    VBOX_COMMAND c = VBOX_COMMAND("modifydescription").quiet().no_retry();
    c.words("modifyvm").quoted(vm.vm_target).words("--description").quoted(vm.vm_description).blank();
    ASSERT_EQ(vbm_run(c, output, &command), 0);
    // One bracketed line per argument shows where the boundaries fell. The leading -q comes from
    // the runner and was not added by the test.
    EXPECT_EQ(output, "[-q]\n[modifyvm]\n[job]\n[--description]\n[\"; touch X; \"$(touch Y)`touch Z`]\n");
    EXPECT_FALSE(exists(slot + "/X"));
    EXPECT_FALSE(exists(slot + "/Y"));
    EXPECT_FALSE(exists(slot + "/Z"));
    // The replay line is still a correct shell line for the same command.
    ASSERT_EQ(replay_lines().size(), 1u);
    EXPECT_EQ(replay_lines()[0], command);
    EXPECT_EQ(command,
              "VBoxManage -q modifyvm \"job\" --description \"\\\"; touch X; \\\"\\$(touch Y)\\`touch "
              "Z\\`\" ");
}

TEST_F(VboxRunner, TextFormReadAsWordsRunsWithoutAShell) {
    use_script(print_args);
    // parse() groups by double quotes only and gives no meaning to $(...) or the semicolon.
    // "$(touch Y)" is thus cut at its blank into the two plain arguments "$(touch" and "Y)".
    std::string text = "showvminfo \"a b\" $(touch Y) ; touch X ";
    VBOX_COMMAND c = VBOX_COMMAND("test").quiet().no_retry();
    ASSERT_TRUE(VBOX_COMMAND::parse(text, c));
    std::string output, command;
    ASSERT_EQ(vbm_run(c, output, &command), 0);
    // The recorded line quotes what a shell would act on.
    EXPECT_EQ(command, "VBoxManage -q showvminfo \"a b\" \"\\$(touch\" \"Y)\" \";\" touch X ");
    EXPECT_EQ(replay_lines().back(), command);
    EXPECT_EQ(output, "[-q]\n[showvminfo]\n[a b]\n[$(touch]\n[Y)]\n[;]\n[touch]\n[X]\n");
    EXPECT_FALSE(exists(slot + "/X"));
    EXPECT_FALSE(exists(slot + "/Y"));

    // The earlier quotes around "job" are kept although the word does not need them, so an
    // ordinary line comes back as it was written. As this command is run with no_trace(), its line
    // is checked through the out parameter.
    VBOX_COMMAND ordinary = VBOX_COMMAND("VM state").quiet().no_retry().no_trace();
    ASSERT_TRUE(VBOX_COMMAND::parse("showvminfo \"job\" --machinereadable ", ordinary));
    ASSERT_EQ(vbm_run(ordinary, output, &command), 0);
    EXPECT_EQ(command, "VBoxManage -q showvminfo \"job\" --machinereadable ");
}

TEST_F(VboxRunner, ToolRunsInEnglishUnderUtf8AndCapturesBothStreams) {
    // The script prints an unset variable as nothing, so the expected line also shows which
    // variables the runner removed. It writes to both streams to show that they end up in one
    // string.
    use_script("echo \"LC_ALL=$LC_ALL LANG=$LANG LC_CTYPE=$LC_CTYPE LC_MESSAGES=$LC_MESSAGES LANGUAGE=$LANGUAGE\"; "
               "echo 'to stderr' >&2; exit 3\n");
    // These settings ask for German and would be inherited by the tool if the runner passed its
    // own environment on unchanged.
    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("LC_MESSAGES", "de_DE.UTF-8", 1);
    setenv("LANGUAGE", "de", 1);
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND("test").no_retry();
    c.words("list hostinfo");
    EXPECT_EQ(vbm_run(c, output), ERR_TOOL_FAILED);  // a non-zero exit status without a code
    unsetenv("LC_MESSAGES");
    unsetenv("LANGUAGE");
    // Every glibc from 2.35 and every macOS has one; C when a host has none.
    const std::string& utf8 = platform_utf8_locale();
    EXPECT_TRUE(utf8.empty() || platform_locale_is_utf8(utf8.c_str())) << utf8;
    std::string locale = utf8.empty() ? "C" : utf8;
    // LC_ALL takes precedence over the single LC_ variables, so the runner can leave LC_CTYPE and
    // LC_MESSAGES out. LANGUAGE has to go too, since gettext may choose a translation by it.
    EXPECT_EQ(output, "LC_ALL=" + locale + " LANG=" + locale + " LC_CTYPE= LC_MESSAGES= LANGUAGE=\nto stderr\n");
}

TEST(ToolLocale, Utf8CharactersAndEnglishMessages) {
    struct ROW {
        const char* found;
        std::vector<std::string> env;
    };
    // Where the locale found is English or C, LC_ALL can name it for everything. With de_DE.utf8
    // that would turn the messages German, so LC_ALL is left out and only LC_CTYPE takes the
    // German locale.
    const ROW rows[] = {
        {"C.UTF-8", {"LC_ALL=C.UTF-8", "LANG=C.UTF-8"}},
        {"C.utf8", {"LC_ALL=C.utf8", "LANG=C.utf8"}},
        {"en_US.UTF-8", {"LC_ALL=en_US.UTF-8", "LANG=en_US.UTF-8"}},
        // Only another language's UTF-8: its characters, messages in C.
        {"de_DE.utf8", {"LANG=C", "LC_CTYPE=de_DE.utf8", "LC_MESSAGES=C"}},
        {"", {"LC_ALL=C", "LANG=C"}},
    };
    for (const ROW& r : rows) EXPECT_EQ(vbm_locale_environment(r.found), r.env) << r.found;
    EXPECT_FALSE(platform_locale_is_utf8("C"));
    EXPECT_FALSE(platform_locale_is_utf8("no_SUCH.locale"));
    EXPECT_FALSE(platform_locale_is_utf8(""));
}

TEST_F(VboxRunner, MissingToolIsAFailure) {
    // With a PATH that leads to no VBoxManage the program cannot be started at all. That has its
    // own result, ERR_EXEC, apart from ERR_TOOL_FAILED for a tool that ran and failed.
    setenv("PATH", (root + "/nowhere").c_str(), 1);
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND("version check").quiet().no_retry();
    c.words("--version");
    EXPECT_EQ(vbm_run(c, output), ERR_EXEC);
}

TEST_F(VboxRunner, HungToolTimesOutAndLeavesNoProcess) {
    use_script("echo $$ > \"" + root + "/tool.pid\"\nsleep 30 &\necho $! > \"" + root +
               "/child.pid\"\necho started\nwait\n");
    std::string output;
    // The time scale is not changed in this test, so the limit of one second is measured against
    // the real clock below.
    VBOX_COMMAND c = VBOX_COMMAND("VM state").quiet().no_retry().timeout(1).no_trace();
    c.words("showvminfo").quoted("job").words("--machinereadable").blank();
    double t0 = korva_real_now();
    EXPECT_EQ(vbm_run(c, output), ERR_TIMEOUT);
    double took = korva_real_now() - t0;
    EXPECT_GE(took, 0.9);
    // The upper bound lies well under the script's sleep of 30 seconds, so the test cannot pass
    // because the tool ended by itself.
    EXPECT_LT(took, 10);
    // What the tool had written before it was stopped is still handed to the caller.
    EXPECT_THAT(output, HasSubstr("started"));
    for (const char* f : {"/tool.pid", "/child.pid"}) {
        // atoi() gives 0 for an empty or missing file. The check that follows matters because
        // kill(0, 0) addresses the caller's own process group and would succeed.
        int pid = atoi(read_file(root + f).c_str());
        ASSERT_GT(pid, 0) << f;
        // The killed helper may stay a zombie until init reaps it.
        for (int i = 0; i < 100 && process_running(pid); i++) korva_real_sleep(0.02);
        EXPECT_FALSE(process_running(pid)) << f;
    }
}

TEST_F(VboxRunner, TimedOutCommandIsNotRetried) {
    // Each attempt appends one line, so the file counts the attempts. exec replaces the shell by
    // sleep, which leaves a single process to stop.
    use_script("echo attempt >> \"" + root + "/attempts\"\nexec sleep 30\n");
    korva_set_time_scale(100);  // the 45 s limit passes in under half a second
    std::string output;
    // no_retry() is left out on purpose: retries are allowed here, so a single attempt shows that
    // it is the timeout that rules them out.
    VBOX_COMMAND c("pause VM");
    c.words("controlvm").quoted("job").words("pause");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vbm_run(c, output), ERR_TIMEOUT);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file(root + "/attempts"), "attempt\n");
    EXPECT_EQ(replay_lines(), std::vector<std::string>({"VBoxManage -q controlvm \"job\" pause"}));
    EXPECT_THAT(err, HasSubstr(" Error in pause VM for VM: -182 (timed out)\n"));
}

TEST_F(VboxRunner, HelperHoldingThePipeDoesNotHoldTheCaller) {
    // Like a tool that leaves a service running with our pipe as output.
    use_script("sleep 5 &\necho $! > \"" + root + "/child.pid\"\necho done\n");
    // The background sleep inherits the tool's output, so the pipe reaches its end only after five
    // seconds. Returning in less than four shows that the runner goes by the exit of the tool and
    // not by the end of the pipe.
    std::string output;
    // A limit of 0 does not expire at once: the run below still ends with 0 and its full output.
    VBOX_COMMAND c = VBOX_COMMAND("test").quiet().no_retry().timeout(0).no_trace();
    c.words("list vms");
    double t0 = korva_real_now();
    EXPECT_EQ(vbm_run(c, output), 0);
    EXPECT_LT(korva_real_now() - t0, 4);
    EXPECT_EQ(output, "done\n");
    kill(atoi(read_file(root + "/child.pid").c_str()), SIGKILL);
}

TEST(VboxOutputCapture, KeepsHeadAndTailAndCountsWhatWasCut) {
    // The first number is the size of the head, the second that of the tail. Here the first four
    // bytes and the last three are kept.
    VBOX_OUTPUT_CAPTURE small(4, 3);
    small.add("abc", 3);
    EXPECT_EQ(small.text(), "abc");
    small.add("defg", 4);
    EXPECT_EQ(small.text(), "abcdefg");  // exactly head plus tail: nothing cut
    EXPECT_EQ(small.cut_bytes(), 0u);
    // The 19 letters from h to z bring the total to 26 bytes. Seven of them are kept, "abcd" and
    // "xyz", so 19 are counted as cut. Adding them one at a time makes the tail move on with each
    // byte.
    for (char c = 'h'; c <= 'z'; c++) small.add(&c, 1);
    EXPECT_EQ(small.cut_bytes(), 26u - 7u);
    EXPECT_EQ(small.text(), "abcd\n[... 19 bytes of output cut ...]\nxyz");
    // One piece larger than the tail.
    VBOX_OUTPUT_CAPTURE big(2, 2);
    big.add("0123456789", 10);
    EXPECT_EQ(big.text(), "01\n[... 6 bytes of output cut ...]\n89");
    // The excerpt splits its limit between both ends: a limit of 4 keeps two bytes at each. The
    // marker line comes on top of the limit, and a text of exactly 4 bytes is returned unchanged.
    EXPECT_EQ(vbox_output_excerpt("0123456789", 4), "01\n[... 6 bytes of output cut ...]\n89");
    EXPECT_EQ(vbox_output_excerpt("0123", 4), "0123");
}

TEST_F(VboxRunner, FloodedOutputKeepsTheStateLineAndTheErrorBlock) {
    // 20 MiB between a first line and an error block at the end.
    use_script("echo 'VMState=\"running\"'\nhead -c 20971520 /dev/zero | tr '\\0' x\n"
               "echo\necho 'VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)'\n");
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND("storage attach (fixed disk)").quiet().no_retry();
    c.words("storageattach").quoted("job").blank();
    testing::internal::CaptureStderr();
    // The result code stands at the very end of the flood, so it can be found only because the
    // tail is kept. The cast is needed because the constant is larger than the greatest int; as an
    // int it is negative.
    EXPECT_EQ(vbm_run(c, output), (int)0x80BB0004);
    std::string err = testing::internal::GetCapturedStderr();
    // The 64 extra bytes leave room for the marker line between head and tail.
    EXPECT_LE(output.size(), (size_t)(VBOX_OUTPUT_HEAD_BYTES + VBOX_OUTPUT_TAIL_BYTES + 64));
    // rfind() with position 0 can match only at the start, so this tests that the output begins
    // with the state line.
    EXPECT_EQ(output.rfind("VMState=\"running\"\n", 0), 0u);
    EXPECT_THAT(output, HasSubstr("x\n[... "));
    EXPECT_THAT(output, HasSubstr("bytes of output cut ...]\nxxx"));
    EXPECT_THAT(output, ::testing::EndsWith("(0x80bb0004)\n"));
    EXPECT_THAT(err, HasSubstr(" bytes of its output were not kept.\n"));
    std::string state;
    EXPECT_TRUE(vbox_parse_vmstate(output, state));
    EXPECT_EQ(state, "running");
    // The trace entry holds an excerpt only, its end included.
    std::string trace = read_file(slot + "/vbox_trace.txt");
    // The 1024 bytes on top of the excerpt's limit leave room for the entry's other text, such as
    // the command and the exit code.
    EXPECT_LT(trace.size(), (size_t)VBOX_TRACE_OUTPUT_BYTES + 1024);
    EXPECT_THAT(trace, HasSubstr("(0x80bb0004)\n\n"));
}

// The switch and the file name stand outside the test because the check given to the runner is a
// lambda that captures nothing.
static bool interrupt_wanted = false;
// The client's request comes while the tool runs: once it has recorded its
// attempt (on a loaded machine the first look may come before the script's
// first line).
static std::string attempts_file;

TEST_F(VboxRunner, InterruptCheckStopsOnlyInterruptibleCommands) {
    // The fourth argument is the action: in "-q snapshot job take" it is "take". The attempts file
    // so tells which command ran as well as how often.
    use_script("echo \"$4\" >> \"" + root + "/attempts\"\nexec sleep 30\n");
    attempts_file = root + "/attempts";
    vbm_set_interrupt_check([] { return interrupt_wanted && !read_file(attempts_file).empty(); });
    interrupt_wanted = true;
    std::string output;
    VBOX_COMMAND take = VBOX_COMMAND("create new snapshot").quiet().timeout(VBOX_LONG_COMMAND_TIMEOUT);
    // Only this mark makes the runner heed the check for this command. An interruption gives the
    // same result as a timeout, ERR_TIMEOUT, and just the message tells the two apart.
    take.stops_for_client();
    take.words("snapshot").quoted("job").words("take");
    testing::internal::CaptureStderr();
    double t0 = korva_real_now();
    EXPECT_EQ(vbm_run(take, output), ERR_TIMEOUT);
    EXPECT_LT(korva_real_now() - t0, 5);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" was stopped before it finished: the client asked to end the job.\n"));
    EXPECT_EQ(read_file(root + "/attempts"), "take\n");  // not retried

    // An ordinary command (a power-off while a quit is being handled) runs
    // to its own limit.
    korva_set_time_scale(100);
    // The check still answers yes at this point, since the switch is on and the attempts file is
    // not empty. The power-off lacks the mark, so it goes on until its own limit, 45 seconds or
    // 0.45 at this scale.
    VBOX_COMMAND off = VBOX_COMMAND("poweroff VM").quiet().no_retry();
    off.words("controlvm").quoted("job").words("poweroff");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vbm_run(off, output), ERR_TIMEOUT);
    err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" did not finish within 45 seconds and was stopped.\n"));
    // The check is kept by the runner beyond this test. It is taken out again so that later tests
    // do not meet it.
    vbm_set_interrupt_check(nullptr);
    interrupt_wanted = false;
}

TEST_F(VboxRunner, OrdinaryFailureRetriedOnlyWhenAsked) {
    use_script("echo \"VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\"\n");
    // The fake clock notes each requested pause in sleeps instead of waiting for it. The retry
    // schedule can then be compared exactly and costs no time.
    VBOX_FAKE_CLOCK::install();
    std::string output;
    VBOX_COMMAND once = VBOX_COMMAND("modifycpu").quiet().no_retry();
    once.words("modifyvm").quoted("job").words("--cpus").arg("2").blank();
    // The script ends with status 0, yet the call fails: a result code in the output decides even
    // when the exit status reports success.
    EXPECT_EQ(vbm_run(once, output), (int)0x80004005);
    EXPECT_TRUE(VBOX_FAKE_CLOCK::sleeps.empty());
    EXPECT_EQ(replay_lines().size(), 1u);

    VBOX_COMMAND retried = VBOX_COMMAND("modifycpu").quiet();
    retried.words("modifyvm").quoted("job").words("--cpus").arg("2").blank();
    EXPECT_EQ(vbm_run(retried, output), (int)0x80004005);
    // Five pauses of one second mean six attempts. With the single line of the first command the
    // replay file then holds 1 + 6 = 7 lines.
    EXPECT_EQ(VBOX_FAKE_CLOCK::sleeps, std::vector<double>({1, 1, 1, 1, 1}));
    EXPECT_EQ(replay_lines().size(), 7u);
    EXPECT_THAT(output, ::testing::Not(HasSubstr("Notes:")));
}

// The tool's usage error: exit status 2 and its usage text (genuine 7.2.22
// answer to --sataportcount). The same command fails the same way each
// time: never retried, always reported, whatever the caller asked for.
TEST_F(VboxRunner, UsageErrorFailsAtOnceAndIsReported) {
    const std::string sample = std::string(LARKSPINDLE_SOURCE_DIR) + "/tests/data/real-outputs/";
    use_script("cat '" + sample + "storagectl_sata_sataportcount_7.2.22.out'\ncat '" + sample +
               "storagectl_sata_sataportcount_7.2.22.err' >&2\nexit 2\n");
    VBOX_FAKE_CLOCK::install();
    // The first round asks for errors to be reported and the second is quiet. Both must give the
    // same report, and the two replay lines checked later are one attempt for each round.
    for (bool log_error : {true, false}) {
        SCOPED_TRACE(log_error);
        VBOX_COMMAND c = VBOX_COMMAND("add storage controller (fixed disk)").quiet(!log_error);
        c.words("storagectl").quoted("job").words("--name").quoted("Hard Disk Controller").words("--add sata");
        c.words("--sataportcount 1").blank();
        std::string output;
        testing::internal::CaptureStderr();
        int rc = vbm_run(c, output);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, ERR_TOOL_USAGE);
        EXPECT_THAT(err, HasSubstr(" Usage error in add storage controller (fixed disk) for VM: VBoxManage refused "
                                   "the command as malformed (exit 2); a defect of larkspindle, not retried.\n"
                                   "Command:\nVBoxManage -q storagectl \"job\" --name \"Hard Disk Controller\" --add "
                                   "sata --sataportcount 1 \nOutput:\n"));
        EXPECT_THAT(err, HasSubstr("VBoxManage: error: Unknown option: --sataportcount\n"));
        // The usage report takes the place of the ordinary one, so the same failure is not
        // reported twice.
        EXPECT_THAT(err, ::testing::Not(HasSubstr(" Error in ")));
    }
    EXPECT_TRUE(VBOX_FAKE_CLOCK::sleeps.empty());
    EXPECT_EQ(replay_lines().size(), 2u);
    // Exit status 2 with a result code is judged by the code.
    use_script("echo 'VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)'\nexit 2\n");
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND("x").quiet().no_retry();
    c.words("list hdds");
    EXPECT_EQ(vbm_run(c, output), (int)0x80BB0004);
}

TEST_F(VboxRunner, TraceEntriesAndErrorReport) {
    use_script("echo 'VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)'\n");
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND("storage attach (fixed disk)").no_retry();
    c.words("storageattach").quoted("job").blank();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vbm_run(c, output), (int)0x80BB0004);
    std::string err = testing::internal::GetCapturedStderr();
    // The code is printed as a signed number: 0x80BB0004 is 2159738884, less 4294967296 gives
    // -2135228412. The report shows the tool's own exit status beside it, while the trace entry
    // checked below gives the result code as its exit code.
    EXPECT_THAT(err, HasSubstr(" Error in storage attach (fixed disk) for VM: -2135228412 (exit 0)\nCommand:\n"
                               "VBoxManage -q storageattach \"job\" \nOutput:\n"
                               "VBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004)\n\n"));
    std::string trace = read_file(slot + "/vbox_trace.txt");
    EXPECT_THAT(trace, HasSubstr("\nCommand: VBoxManage -q storageattach \"job\" \nExit Code: "
                                 "-2135228412\nOutput:\nVBoxManage: error: Details: code "
                                 "VBOX_E_FILE_ERROR (0x80bb0004)\n\n"));
    EXPECT_THAT(replay_lines(), ElementsAre("VBoxManage -q storageattach \"job\" "));
}

TEST_F(VboxRunner, UntracedCommandLeavesNoRecord) {
    use_script("echo 'VMState=\"running\"'\n");
    VBOX_VM vm;
    vm.vm_name = vm.vm_target = "job";
    // The state query made by poll(false) still reads the answer and sets online, but neither the
    // replay file nor the trace file comes into being.
    vm.poll(false);
    EXPECT_TRUE(vm.online);
    EXPECT_FALSE(exists(slot + "/vbox_replay.txt"));
    EXPECT_FALSE(exists(slot + "/vbox_trace.txt"));
}

TEST_F(VboxRunner, SessionLockRetriedWithDoublingPausesAndOneNote) {
    // The star makes every matching command fail; a number in its place, as in other tests, ends
    // the fault after that many. The words behind the code pick out the commands it applies to.
    add_fault("fail * 0x80BB0007 controlvm pause");
    VBOX_FAKE_CLOCK::install();
    VBOX_VM vm;
    vm.vm_name = vm.vm_target = "job";
    std::string output;
    // no_retry() covers ordinary failures only. A locked session is still tried again: six
    // attempts with pauses that add up to 1 + 2 + 4 + 8 + 16 = 31 seconds.
    VBOX_COMMAND c = VBOX_COMMAND("pause VM").no_retry();
    c.words("controlvm").quoted("job").words("pause");
    testing::internal::CaptureStderr();
    int rc = vbm_run(c, output);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, (int)0x80BB0007);
    EXPECT_TRUE(is_virtualbox_error_recoverable(rc));
    EXPECT_EQ(VBOX_FAKE_CLOCK::sleeps, std::vector<double>({1, 2, 4, 8, 16}));
    EXPECT_EQ(replay_lines(), std::vector<std::string>(6, "VBoxManage -q controlvm \"job\" pause"));
    EXPECT_EQ(invocations(), std::vector<std::string>(6, "-q controlvm job pause"));
    const std::string note =
        "\nNotes:\n\nAnother VirtualBox management application has locked the session for\n"
        "this VM. KORVA cannot properly monitor this VM\nand so this job will be aborted.\n\n";
    ASSERT_GE(output.size(), note.size());
    EXPECT_EQ(output.substr(output.size() - note.size()), note);
    // Equal first and last positions mean the note occurs once, although six attempts ran into the
    // lock.
    EXPECT_EQ(output.find("Another VirtualBox"), output.rfind("Another VirtualBox"));
    EXPECT_THAT(err, HasSubstr(" Error in pause VM for VM: -2135228409 (exit 1)\n"));
}

struct ScheduleCase {
    // googletest finds this function through the type and prints the case's name in place of the
    // raw bytes of the structure.
    friend void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::vector<const char*> faults;  // applied in order by the simulator
    // True leaves ordinary failures open to retries; the test passes the opposite to no_retry().
    bool retry_failures;
    std::vector<double> sleeps;
    int status;
    std::vector<const char*> notes;  // each expected exactly once in the reported output
};

// The first pause is one second whatever the code. Later a service code doubles the delay before
// the pause, while an ordinary failure leaves it alone. In the third case two ordinary failures
// give 1 and 1, then the lock gives 2, 4 and 8. The second case also shows that a note is kept
// when the last failure is of another kind.
const ScheduleCase schedule_cases[] = {
    {"service unreachable, not asked to retry", {"fail * 0x80080005 list hostinfo"}, false,
     {1, 2, 4, 8, 16}, (int)0x80080005,
     {"\nNotes:\n\nUnable to communicate with VirtualBox.  VirtualBox may need to\n"
      "be reinstalled.\n\n"}},
    {"service code, then an ordinary failure ends it",
     {"fail 2 0x80080005 list hostinfo", "fail * 0x80004005 list hostinfo"}, false, {1, 2},
     (int)0x80004005, {"Unable to communicate with VirtualBox."}},
    {"the delay doubles only after a service code",
     {"fail 2 0x80004005 list hostinfo", "fail * 0x80BB0007 list hostinfo"}, true,
     {1, 1, 2, 4, 8}, (int)0x80BB0007, {"Another VirtualBox management application"}},
    {"both notes, each once",
     {"fail 1 0x80BB0007 list hostinfo", "fail * 0x80080005 list hostinfo"}, false,
     {1, 2, 4, 8, 16}, (int)0x80080005,
     {"\nNotes:\n\nAnother VirtualBox management application has locked the session for\n",
      "and so this job will be aborted.\n\nUnable to communicate with VirtualBox."}},
};

class VboxRetrySchedule : public VboxRunner, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(VboxRetrySchedule, PausesAndNotes) {
    const ScheduleCase& c = GetParam();
    for (const char* f : c.faults) add_fault(f);
    VBOX_FAKE_CLOCK::install();
    std::string output;
    VBOX_COMMAND cmd = VBOX_COMMAND("host info").no_retry(!c.retry_failures);
    cmd.words("list hostinfo").blank();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vbm_run(cmd, output), c.status) << c.name;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(VBOX_FAKE_CLOCK::sleeps, c.sleeps) << c.name;
    // There is one attempt more than there are pauses, since nothing is waited for after the last
    // one.
    EXPECT_EQ(invocations().size(), c.sleeps.size() + 1) << c.name;
    for (const char* note : c.notes) {
        size_t at = output.find(note);
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << output;
        EXPECT_EQ(at, output.rfind(note)) << c.name;
    }
    // This holds for notes that the case does not list too: when a text is absent, both searches
    // return npos and compare equal.
    for (const char* once : {"Another VirtualBox management", "Unable to communicate"}) {
        EXPECT_EQ(output.find(once), output.rfind(once)) << c.name << " " << once;
    }
}

INSTANTIATE_TEST_SUITE_P(ServiceCodes, VboxRetrySchedule, ::testing::ValuesIn(schedule_cases));

TEST_F(VboxRunner, TransientLockClearsOnRetry) {
    // The VM has to exist without running. Once the lock is gone, the simulator can then refuse
    // the pause for a reason that carries no result code.
    sim("createvm --name job --basefolder '" + slot + "' --register");
    add_fault("fail 2 0x80BB0007 controlvm pause");
    VBOX_FAKE_CLOCK::install();
    std::string output;
    VBOX_COMMAND c = VBOX_COMMAND("pause VM").no_retry();
    c.words("controlvm").quoted("job").words("pause");
    // Two lock failures, then the tool's own answer for a VM that is not
    // running (no code, exit 1): a failure, not retried.
    EXPECT_EQ(vbm_run(c, output), ERR_TOOL_FAILED);
    EXPECT_THAT(output, HasSubstr("is not currently running"));
    EXPECT_EQ(VBOX_FAKE_CLOCK::sleeps, std::vector<double>({1, 2}));
    EXPECT_EQ(invocations().size(), 4u);  // with the createvm
}

}  // namespace
