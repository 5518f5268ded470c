// Init data: the record's copying, the file reader and writer, the
// runtime's copy, logical file names and project directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app_init_data.h"
#include "data_xml.h"
#include "status_text.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Tests move init data between text and records: the fixture's reader puts a document on disk and
// parses it into a record, its writer turns a record into text, and feeding one's output to the
// other gives the round trips. The two use different file names in one directory, so writing
// leaves the last document read alone. The later tests make that directory the current one,
// because the runtime's functions take names relative to it. They also look at the runtime's
// global record `aid`, whose contents stay until the next parse. Link files and directory names
// made from URLs come last.
class InitData : public ::testing::Test {
protected:
    DataTempDir dir;

    std::string path(const char* name = "init_data.xml") { return dir.file(name); }

    // Reads a document; the log it produced is kept in `log`.
    int read(const std::string& doc, APP_INIT_DATA& ai) {
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which Google Test
        // allows only in functions returning void.
        EXPECT_TRUE(dir.write_file("init_data.xml", doc));
        FILE* f = fopen(path().c_str(), "r");
        EXPECT_NE(f, nullptr);
        if (!f) return -1;
        // The capture covers the parse alone. No return may come between its start and the call
        // that collects it, since Google Test allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        int r = parse_init_data_file(f, ai);
        // Each call replaces the text, so a test has to check `log` before it reads the next
        // document.
        log = testing::internal::GetCapturedStderr();
        fclose(f);
        return r;
    }

    std::string write(APP_INIT_DATA& ai) {
        // "w+" allows reading back through the same stream and empties the file first, so a
        // shorter second document in one test does not end in the remains of a longer one.
        FILE* f = fopen(path("written.xml").c_str(), "w+");
        EXPECT_NE(f, nullptr);
        if (!f) return "";
        EXPECT_EQ(write_init_data_file(f, ai), 0);
        // C requires a repositioning between writing and reading on one stream; it also takes the
        // reading back to the first byte.
        rewind(f);
        std::string s;
        char buf[4096];
        // Appending exactly the n bytes that fread returned needs no terminator, and the loop puts
        // together documents longer than the buffer, such as those with 3000-byte paths.
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }

    std::string log;
};

TEST_F(InitData, ClearGivesDefaults) {
    APP_INIT_DATA ai;
    EXPECT_EQ(ai.project_preferences, nullptr);
    EXPECT_EQ(ai.gpu_device_num, -1);
    EXPECT_EQ(ai.gpu_opencl_dev_index, -1);
    // Zero in a new record, but 1 once a document has been read, even an empty one: that default
    // comes from the reader, as the next test shows.
    EXPECT_EQ(ai.fraction_done_end, 0);
    EXPECT_EQ(ai.checkpoint_period, 0);
    EXPECT_STREQ(ai.authenticator, "");
    EXPECT_EQ(ai.proxy_info.http_server_port, 80);
    EXPECT_EQ(ai.global_preferences.cpu_usage_limit, 100);
}

TEST_F(InitData, EmptyDocumentGivesDefaults) {
    APP_INIT_DATA ai;
    // Old values are put in first, so the test shows that the reader resets the record and does
    // not merge the document into it: slot goes from 9 to 0.
    ai.slot = 9;
    strcpy(ai.wu_name, "old");
    ASSERT_EQ(read("<app_init_data>\n</app_init_data>\n", ai), 0);
    EXPECT_EQ(ai.slot, 0);
    EXPECT_STREQ(ai.wu_name, "");
    EXPECT_EQ(ai.fraction_done_start, 0);
    // A document that names no range stands for the whole job, 0 to 1.
    EXPECT_EQ(ai.fraction_done_end, 1);
    EXPECT_EQ(ai.gpu_device_num, -1);
    EXPECT_EQ(ai.gpu_opencl_dev_index, -1);
    EXPECT_EQ(ai.shm_key, 0);
    EXPECT_EQ(ai.checkpoint_period, 0);
    EXPECT_EQ(ai.project_preferences, nullptr);
    EXPECT_EQ(log, "");
}

TEST_F(InitData, XmlDeclarationBeforeStartTag) {
    APP_INIT_DATA ai;
    // Also shows that elements need no lines of their own: the start tag, slot and end tag share
    // one.
    ASSERT_EQ(read("<?xml version=\"1.0\"?>\n<app_init_data><slot>3</slot></app_init_data>", ai), 0);
    EXPECT_EQ(ai.slot, 3);
}

TEST_F(InitData, ProjectPreferencesKeptAsRawLines) {
    APP_INIT_DATA ai;
    ASSERT_EQ(read("<app_init_data>\n<project_preferences>\na\nb\n</project_preferences>\n"
                   "<slot>2</slot>\n</app_init_data>\n",
                   ai),
              0);
    ASSERT_NE(ai.project_preferences, nullptr);
    // The rest of the start tag's line (here just its line end) is the first
    // line taken.
    EXPECT_STREQ(ai.project_preferences,
                 "<project_preferences>\n\na\nb\n</project_preferences>\n");
    // Reading goes on with ordinary elements right after the end tag of the raw block.
    EXPECT_EQ(ai.slot, 2);
}

TEST_F(InitData, ProjectPreferencesWithoutEndTagFail) {
    APP_INIT_DATA ai;
    EXPECT_EQ(read("<app_init_data>\n<project_preferences>\na\n", ai), ERR_XML_PARSE);
    // The file ends inside the block, and no partly read text is left in the record.
    EXPECT_EQ(ai.project_preferences, nullptr);
}

TEST_F(InitData, UserAndTeamNamesAreUnescapedAndEscapedAgain) {
    APP_INIT_DATA ai;
    ASSERT_EQ(read("<app_init_data><user_name>A&amp;B</user_name>"
                   "<team_name>T &lt;1&gt;</team_name></app_init_data>",
                   ai),
              0);
    EXPECT_STREQ(ai.user_name, "A&B");
    EXPECT_STREQ(ai.team_name, "T <1>");
    std::string out = write(ai);
    // The round trip keeps the values, not the bytes: the writer escapes & and < but leaves > as
    // it is, so the "&gt;" that was read comes out as ">". The team is written before the user,
    // the reverse of the input here.
    EXPECT_THAT(out, HasSubstr("<team_name>T &lt;1></team_name>\n<user_name>A&amp;B</user_name>\n"));
}

TEST_F(InitData, Messages) {
    struct Case {
        const char* doc;
        int result;
        const char* message;
    } cases[] = {
        {"<init_data></init_data>", ERR_XML_PARSE, "no start tag in app init data\n"},
        {"", ERR_XML_PARSE, "no start tag in app init data\n"},
        {"<app_init_data><slot>1</slot>", ERR_XML_PARSE, "parse_init_data_file: no end tag\n"},
        {"<app_init_data>hello there<slot>1</slot></app_init_data>", 0,
         "unexpected text in init_data.xml: hello there\n"},
    };
    for (const Case& c : cases) {
        APP_INIT_DATA ai;
        // Stray text between elements is only logged and the result stays 0, while a missing start
        // or end tag gives an error code. The log is compared whole, so an additional message
        // fails the case too.
        EXPECT_EQ(read(c.doc, ai), c.result) << c.doc;
        EXPECT_EQ(log, c.message) << c.doc;
    }
}

TEST_F(InitData, UnknownElementsAreSkippedWhole) {
    APP_INIT_DATA ai;
    ASSERT_EQ(read("<app_init_data><future><slot>5</slot></future><hostid>4</hostid>"
                   "<slot>oops</slot><userid>8</userid></app_init_data>",
                   ai),
              0);
    // Neither the 5 nested in the unknown element nor the text "oops" sets the slot. The hostid
    // and userid that follow them show that reading went on after each.
    EXPECT_EQ(ai.slot, 0);
    EXPECT_EQ(ai.hostid, 4);
    EXPECT_EQ(ai.userid, 8);
    EXPECT_EQ(log, "");
}

TEST_F(InitData, ErrorInGlobalPreferencesEndsTheRead) {
    APP_INIT_DATA ai;
    EXPECT_EQ(read("<app_init_data><slot>1</slot><global_preferences><max_cpus>2</max_cpus>", ai),
              ERR_XML_PARSE);
    // The error from the nested reader is passed on, but what was read before it stays: slot 1
    // and, inside the unfinished preferences, max_cpus 2. A caller must not take an error to mean
    // an untouched record.
    EXPECT_EQ(ai.slot, 1);
    EXPECT_EQ(ai.global_preferences.max_cpus, 2);
}

TEST_F(InitData, WrittenLayout) {
    APP_INIT_DATA ai;
    ai.shm_key = -1;
    ai.vm_extensions_disabled = true;
    std::string out = write(ai);
    // rfind with position 0 can match only at the very start, so the result is 0 if the text
    // begins with this block and npos otherwise.
    EXPECT_EQ(out.rfind("<app_init_data>\n<major_version>0</major_version>\n"
                        "<minor_version>0</minor_version>\n<release>0</release>\n"
                        "<app_version>0</app_version>\n<userid>0</userid>\n"
                        "<teamid>0</teamid>\n<hostid>0</hostid>\n<shm_key>-1</shm_key>\n"
                        "<slot>0</slot>\n",
                        0),
              0u)
        << out;
    // Empty strings and null preferences are left out with their tags, whereas numbers are written
    // even when they are 0.
    for (const char* absent : {"<app_name>", "<symstore>", "<acct_mgr_url>",
                               "<project_preferences>", "<team_name>", "<user_name>",
                               "<project_dir>", "<korva_dir>", "<authenticator>", "<wu_name>",
                               "<result_name>"}) {
        EXPECT_THAT(out, Not(HasSubstr(absent))) << absent;
    }
    // There is no line end after vm_extensions_disabled, so the credit element follows on the same
    // line. The expected text holds the layout to that.
    EXPECT_THAT(out, HasSubstr("<using_sandbox>0</using_sandbox>\n"
                               "<vm_extensions_disabled>1</vm_extensions_disabled>"
                               "<user_total_credit>0.000000</user_total_credit>\n"));
    // Unlike the names above, an empty gpu_type is still written, as a pair of tags.
    EXPECT_THAT(out, HasSubstr("<gpu_type></gpu_type>\n<gpu_device_num>-1</gpu_device_num>\n"));
    EXPECT_THAT(out, HasSubstr("<vbox_window>0</vbox_window>\n<host_info>\n"));
    EXPECT_THAT(out, HasSubstr("</host_info>\n<proxy_info>\n"));
    EXPECT_THAT(out, HasSubstr("</proxy_info>\n<global_preferences>\n"));
    EXPECT_THAT(out, HasSubstr("</global_preferences>\n</app_init_data>\n"));
    // The distance from the last end tag to the end of the text equals the tag's own 17 bytes,
    // line end included, so nothing follows it.
    EXPECT_EQ(out.size() - out.rfind("</app_init_data>\n"), strlen("</app_init_data>\n"));
}

// Fills nearly every member with a value other than its default, so that a member lost on the way
// shows up as a difference. Fractions have at most six decimals, which is what the writer prints.
// Pass a newly made record: the preferences pointer is set without releasing an earlier text.
void populate(APP_INIT_DATA& ai) {
    ai.major_version = 8;
    ai.minor_version = 0;
    ai.release = 4;
    ai.app_version = 712;
    strcpy(ai.app_name, "vboxjob");
    strcpy(ai.symstore, "http://symbols.example/");
    strcpy(ai.acct_mgr_url, "http://am.example/");
    // A heap copy, because the record owns this text and releases it; a string literal could not
    // stand here.
    ai.project_preferences = strdup("<project_preferences>\n<color>blue</color>\n"
                                    "</project_preferences>\n");
    ai.userid = 1234;
    ai.teamid = 56;
    ai.hostid = 7890;
    // Holds &, < and > so that the escaping is exercised; the team name below does the same for
    // bytes outside ASCII.
    strcpy(ai.user_name, "Ann & Bob <volunteers>");
    strcpy(ai.team_name, "Team \xc3\xa9t\xc3\xa9");
    ai.project_dir = "/var/lib/korva/projects/p.example";
    ai.korva_dir = "/var/lib/korva";
    strcpy(ai.wu_name, "wu_1700000000_42");
    strcpy(ai.result_name, "wu_1700000000_42_0");
    strcpy(ai.authenticator, "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    ai.slot = 3;
    ai.client_pid = 4321;
    ai.user_total_credit = 12345.678901;
    ai.user_expavg_credit = 12.5;
    ai.host_total_credit = 999.25;
    ai.host_expavg_credit = 3.125;
    ai.resource_share_fraction = 0.333333;
    ai.host_info.p_ncpus = 8;
    strcpy(ai.host_info.p_features, "fpu vmx sse2");
    strcpy(ai.host_info.domain_name, "host.example");
    ai.host_info.m_nbytes = 8589934592.0;
    ai.proxy_info.use_http_proxy = true;
    strcpy(ai.proxy_info.http_server_name, "proxy.example");
    ai.proxy_info.http_server_port = 3128;
    strcpy(ai.proxy_info.http_user_passwd, "pa&ss");
    ai.global_preferences.cpu_usage_limit = 75;
    ai.global_preferences.max_bytes_sec_down = 50000;
    // Day 2 from 9 to 17 hours; the round trip looks it up again as weekday_spans[2] with end_hour
    // 17.
    ai.global_preferences.run_times.weekly.set(2, 9, 17);
    ai.starting_elapsed_time = 3600.5;
    ai.using_sandbox = true;
    ai.vm_extensions_disabled = true;
    ai.rsc_fpops_est = 1e13;
    ai.rsc_fpops_bound = 1e15;
    ai.rsc_memory_bound = 2147483648.0;
    ai.rsc_disk_bound = 10737418240.0;
    ai.computation_deadline = 1700600000.5;
    ai.fraction_done_start = 0.25;
    ai.fraction_done_end = 0.75;
    strcpy(ai.gpu_type, "NVIDIA");
    ai.gpu_device_num = 1;
    ai.gpu_opencl_dev_index = 2;
    ai.gpu_usage = 0.5;
    ai.ncpus = 2;
    ai.vbox_window = true;
    ai.checkpoint_period = 600;
    ai.shm_key = 1234567;
    ai.wu_cpu_time = 1800.123456;
}

TEST_F(InitData, WriteThenReadGivesEveryMemberBack) {
    APP_INIT_DATA ai;
    populate(ai);
    std::string out = write(ai);
    APP_INIT_DATA back;
    // Stops here on failure and prints the document and the log, since comparing the members of a
    // half-read record would only add noise.
    ASSERT_EQ(read(out, back), 0) << out << log;
    EXPECT_EQ(log, "");
// These macros expect locals named `back` and `ai`. #x prints the member's name, so a failure says
// which one was lost.
#define SAME_INT(x) EXPECT_EQ(back.x, ai.x) << #x
#define SAME_TEXT(x) EXPECT_STREQ(back.x, ai.x) << #x
// The tolerance matches the six decimals in the file.
#define SAME_DOUBLE(x) EXPECT_NEAR(back.x, ai.x, 1e-6) << #x
    SAME_INT(major_version);
    SAME_INT(minor_version);
    SAME_INT(release);
    SAME_INT(app_version);
    SAME_TEXT(app_name);
    SAME_TEXT(symstore);
    SAME_TEXT(acct_mgr_url);
    SAME_INT(userid);
    SAME_INT(teamid);
    SAME_INT(hostid);
    SAME_TEXT(user_name);
    SAME_TEXT(team_name);
    EXPECT_EQ(back.project_dir, ai.project_dir);
    EXPECT_EQ(back.korva_dir, ai.korva_dir);
    SAME_TEXT(wu_name);
    SAME_TEXT(result_name);
    SAME_TEXT(authenticator);
    SAME_INT(slot);
    SAME_INT(client_pid);
    SAME_DOUBLE(user_total_credit);
    SAME_DOUBLE(user_expavg_credit);
    SAME_DOUBLE(host_total_credit);
    SAME_DOUBLE(host_expavg_credit);
    SAME_DOUBLE(resource_share_fraction);
    SAME_DOUBLE(starting_elapsed_time);
    SAME_INT(using_sandbox);
    SAME_INT(vm_extensions_disabled);
    SAME_DOUBLE(rsc_fpops_est);
    SAME_DOUBLE(rsc_fpops_bound);
    SAME_DOUBLE(rsc_memory_bound);
    SAME_DOUBLE(rsc_disk_bound);
    SAME_DOUBLE(computation_deadline);
    SAME_DOUBLE(fraction_done_start);
    SAME_DOUBLE(fraction_done_end);
    SAME_TEXT(gpu_type);
    SAME_INT(gpu_device_num);
    SAME_INT(gpu_opencl_dev_index);
    SAME_DOUBLE(gpu_usage);
    SAME_DOUBLE(ncpus);
    SAME_INT(vbox_window);
    SAME_DOUBLE(checkpoint_period);
    SAME_INT(shm_key);
    SAME_DOUBLE(wu_cpu_time);
    // Nested records.
    SAME_INT(host_info.p_ncpus);
    SAME_TEXT(host_info.p_features);
    SAME_TEXT(host_info.domain_name);
    SAME_DOUBLE(host_info.m_nbytes);
    SAME_INT(proxy_info.use_http_proxy);
    SAME_TEXT(proxy_info.http_server_name);
    SAME_INT(proxy_info.http_server_port);
    SAME_TEXT(proxy_info.http_user_passwd);
    // Compared with true and not with `ai`, since populate does not set it: the reader does, on
    // meeting a proxy section.
    EXPECT_TRUE(back.proxy_info.present);
    SAME_DOUBLE(global_preferences.cpu_usage_limit);
    SAME_DOUBLE(global_preferences.max_bytes_sec_down);
    EXPECT_TRUE(back.global_preferences.run_times.weekly.weekday_spans[2].is_set);
    SAME_DOUBLE(global_preferences.run_times.weekly.weekday_spans[2].end_hour);
#undef SAME_INT
#undef SAME_TEXT
#undef SAME_DOUBLE
    // The stored form is written inside a second pair of tags; reading stops
    // at the inner end tag, so the text comes back behind a new start tag
    // and the rest of its line.
    ASSERT_NE(back.project_preferences, nullptr);
    // The text goes out as two start tags and two end tags and comes back with two start tags and
    // one end tag. The outer end tag left over produces no message, as the empty log above shows.
    EXPECT_EQ(std::string(back.project_preferences),
              std::string("<project_preferences>\n\n") + ai.project_preferences);
}

TEST_F(InitData, WrittenFormOfAPopulatedRecord) {
    APP_INIT_DATA ai;
    populate(ai);
    std::string out = write(ai);
    // Fixes the order and form of the elements up to the first lines of the host description.
    // Integers are bare and doubles have six decimals, so 12.5 becomes 12.500000. Each byte
    // outside ASCII becomes its own numeric reference: the two bytes c3 a9 are written as 195 and
    // 169.
    const std::string head =
        "<app_init_data>\n"
        "<major_version>8</major_version>\n"
        "<minor_version>0</minor_version>\n"
        "<release>4</release>\n"
        "<app_version>712</app_version>\n"
        "<userid>1234</userid>\n"
        "<teamid>56</teamid>\n"
        "<hostid>7890</hostid>\n"
        "<app_name>vboxjob</app_name>\n"
        "<symstore>http://symbols.example/</symstore>\n"
        "<acct_mgr_url>http://am.example/</acct_mgr_url>\n"
        "<project_preferences>\n<project_preferences>\n<color>blue</color>\n"
        "</project_preferences>\n</project_preferences>\n"
        "<team_name>Team &#195;&#169;t&#195;&#169;</team_name>\n"
        "<user_name>Ann &amp; Bob &lt;volunteers></user_name>\n"
        "<project_dir>/var/lib/korva/projects/p.example</project_dir>\n"
        "<korva_dir>/var/lib/korva</korva_dir>\n"
        "<authenticator>0f1e2d3c4b5a69788796a5b4c3d2e1f0</authenticator>\n"
        "<wu_name>wu_1700000000_42</wu_name>\n"
        "<result_name>wu_1700000000_42_0</result_name>\n"
        "<shm_key>1234567</shm_key>\n"
        "<slot>3</slot>\n"
        "<client_pid>4321</client_pid>\n"
        "<wu_cpu_time>1800.123456</wu_cpu_time>\n"
        "<starting_elapsed_time>3600.500000</starting_elapsed_time>\n"
        "<using_sandbox>1</using_sandbox>\n"
        "<vm_extensions_disabled>1</vm_extensions_disabled>"
        "<user_total_credit>12345.678901</user_total_credit>\n"
        "<user_expavg_credit>12.500000</user_expavg_credit>\n"
        "<host_total_credit>999.250000</host_total_credit>\n"
        "<host_expavg_credit>3.125000</host_expavg_credit>\n"
        "<resource_share_fraction>0.333333</resource_share_fraction>\n"
        "<checkpoint_period>600.000000</checkpoint_period>\n"
        "<fraction_done_start>0.250000</fraction_done_start>\n"
        "<fraction_done_end>0.750000</fraction_done_end>\n"
        "<gpu_type>NVIDIA</gpu_type>\n"
        "<gpu_device_num>1</gpu_device_num>\n"
        "<gpu_opencl_dev_index>2</gpu_opencl_dev_index>\n"
        "<gpu_usage>0.500000</gpu_usage>\n"
        "<ncpus>2.000000</ncpus>\n"
        "<rsc_fpops_est>10000000000000.000000</rsc_fpops_est>\n"
        "<rsc_fpops_bound>1000000000000000.000000</rsc_fpops_bound>\n"
        "<rsc_memory_bound>2147483648.000000</rsc_memory_bound>\n"
        "<rsc_disk_bound>10737418240.000000</rsc_disk_bound>\n"
        "<computation_deadline>1700600000.500000</computation_deadline>\n"
        "<vbox_window>1</vbox_window>\n"
        "<host_info>\n    <timezone>0</timezone>\n    <domain_name>host.example</domain_name>\n";
    // substr stops at the end of the text, so output shorter than the expected head shows as a
    // plain mismatch.
    EXPECT_EQ(out.substr(0, head.size()), head);
    // The host description comes with its coprocessors, then proxy, then
    // preferences, each once.
    size_t host = out.find("<host_info>"), coprocs = out.find("<coprocs>");
    size_t proxy = out.find("<proxy_info>"), prefs = out.find("<global_preferences>");
    EXPECT_LT(host, coprocs);
    EXPECT_LT(coprocs, proxy);
    EXPECT_LT(proxy, prefs);
    // The search starts one past the first match, so npos means that there is no second proxy
    // section.
    EXPECT_EQ(out.find("<proxy_info>", proxy + 1), std::string::npos);
    EXPECT_THAT(out, HasSubstr("    <http_user_passwd>pa&amp;ss</http_user_passwd>\n"));
}

TEST_F(InitData, CopiesOwnTheirProjectPreferences) {
    APP_INIT_DATA copy;
    // Gives the target a text of its own, so that the assignment below has something to replace.
    copy.project_preferences = strdup("<project_preferences>\nold\n</project_preferences>\n");
    {
        // On the heap, so that it can be deleted while its copies live on. Copies that merely
        // shared the pointer would then be left with released memory, and the checks after the
        // delete would read it.
        APP_INIT_DATA* source = new APP_INIT_DATA;
        populate(*source);
        APP_INIT_DATA constructed(*source);
        copy = *source;  // releases copy's earlier text
        EXPECT_NE(copy.project_preferences, source->project_preferences);
        delete source;
        EXPECT_THAT(std::string(constructed.project_preferences), HasSubstr("<color>blue</color>"));
    }
    ASSERT_NE(copy.project_preferences, nullptr);
    EXPECT_THAT(std::string(copy.project_preferences), HasSubstr("<color>blue</color>"));
    EXPECT_STREQ(copy.authenticator, "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    EXPECT_EQ(copy.host_info.p_ncpus, 8);
    EXPECT_EQ(copy.global_preferences.cpu_usage_limit, 75);

    // Assigning a record to itself must keep the text: an operator that released its own text
    // before copying would have nothing left to copy. The reference keeps compilers from warning
    // about a plain self-assignment.
    APP_INIT_DATA& self = copy;
    copy = self;
    EXPECT_THAT(std::string(copy.project_preferences), HasSubstr("<color>blue</color>"));

    APP_INIT_DATA none;
    // Assigning from a record without preferences has to clear the old text, not keep it.
    copy = none;
    EXPECT_EQ(copy.project_preferences, nullptr);
}

// Documents that are broken around the secrets: whatever the reader makes
// of them, neither the account key nor a proxy password reaches the log.
TEST_F(InitData, SecretsNeverReachTheLog) {
    const std::string key = "KEYc0ffee";
    const std::string pw = "PWd0nttell";
    // A message might quote only the middle or the end of a long value, where the marker at its
    // front is missing. The filler is one repeated letter, so the checks below can look for a run
    // of eight.
    const std::string long_key = key + std::string(5000, 'k');
    const std::string long_pw = pw + std::string(5000, 'p');
    // The breaks are an element nested in the value, an overlong value, a missing or misspelt end
    // tag, and a file that ends inside the value.
    const std::string docs[] = {
        "<app_init_data><authenticator>" + key + "<b/></authenticator></app_init_data>",
        "<app_init_data><authenticator>" + key + "<x>" + key + "</x></authenticator>stray</app_init_data>",
        "<app_init_data><authenticator>" + long_key + "</authenticator></app_init_data>",
        "<app_init_data><authenticator>" + long_key + "</app_init_data>",
        "<app_init_data><authenticator>" + key + "</authenticatr></app_init_data>",
        "<app_init_data><authenticator>" + key,
        "<app_init_data><proxy_info><http_user_passwd>" + long_pw +
            "</http_user_passwd></proxy_info></app_init_data>",
        "<app_init_data><proxy_info><socks5_user_passwd>" + long_pw +
            "</socks5_user_passwd></proxy_info><slot>1</slot></app_init_data>",
        "<app_init_data><proxy_info><http_user_passwd>" + pw + "<i>" + pw +
            "</i></http_user_passwd></proxy_info></app_init_data>",
        "<app_init_data><proxy_info><http_user_passwd>" + pw + "</app_init_data>",
    };
    for (const std::string& doc : docs) {
        APP_INIT_DATA ai;
        // The result is left unchecked on purpose: what the reader returns for these documents is
        // not the point, only what it logs.
        read(doc, ai);
        // Failure messages show just the first 80 characters of a document, since some are over
        // 5000 long.
        EXPECT_THAT(log, Not(HasSubstr("KEYc0ffee"))) << doc.substr(0, 80);
        EXPECT_THAT(log, Not(HasSubstr("kkkkkkkk"))) << doc.substr(0, 80);
        EXPECT_THAT(log, Not(HasSubstr("PWd0nttell"))) << doc.substr(0, 80);
        EXPECT_THAT(log, Not(HasSubstr("pppppppp"))) << doc.substr(0, 80);
    }
}

// ---- the runtime's copy ----

TEST_F(InitData, RuntimeCopyFromTheCurrentDirectory) {
    DataChdir in(dir.path());
    ASSERT_TRUE(in.ok());
    testing::internal::CaptureStderr();
    EXPECT_EQ(korva_parse_init_data_file(), ERR_FOPEN);
    std::string missing = testing::internal::GetCapturedStderr();
    EXPECT_THAT(missing, HasSubstr(" Can't open init data file - running in standalone mode\n"));
    // With no file the runtime's record gets a checkpoint period of 300, not the 0 that a new
    // record has.
    EXPECT_EQ(aid.checkpoint_period, 300);

    ASSERT_TRUE(dir.write_file("init_data.xml",
                               "<app_init_data>\n<slot>6</slot>\n<shm_key>-1</shm_key>\n"
                               "<project_preferences>\nx\n</project_preferences>\n"
                               "</app_init_data>\n"));
    EXPECT_EQ(korva_parse_init_data_file(), 0);
    EXPECT_EQ(aid.slot, 6);
    EXPECT_EQ(aid.checkpoint_period, 0);  // the reader cleared it again
    APP_INIT_DATA got;
    EXPECT_EQ(korva_get_init_data(got), 0);
    EXPECT_EQ(got.shm_key, -1);
    APP_INIT_DATA got_p;
    EXPECT_EQ(korva_get_init_data_p(&got_p), 0);
    EXPECT_EQ(got_p.slot, 6);
    ASSERT_NE(got_p.project_preferences, nullptr);
    // The caller's text is a separate copy, so the re-read below, which drops the runtime's own,
    // does not touch it.
    EXPECT_NE(got_p.project_preferences, aid.project_preferences);

    // Re-reading replaces the contents; a broken file is reported.
    ASSERT_TRUE(dir.write_file("init_data.xml", "<app_init_data>\n<slot>7</slot>\n"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(korva_parse_init_data_file(), ERR_XML_PARSE);
    std::string broken = testing::internal::GetCapturedStderr();
    EXPECT_THAT(broken, HasSubstr(" Can't parse init data file - running in standalone mode\n"));
    // A failed parse still changes the runtime's record: the new slot is in and the earlier
    // preferences are gone.
    EXPECT_EQ(aid.slot, 7);
    EXPECT_EQ(aid.project_preferences, nullptr);
}

TEST_F(InitData, RuntimeCopyIsNeverSeenClearedWhileReRead) {
    // The timer thread reads the record while the job re-reads the file
    // after a preference change; a cleared client process id would make it
    // judge the client by heartbeats alone.
    DataChdir in(dir.path());
    ASSERT_TRUE(in.ok());
    std::string doc = "<app_init_data>\n<project_preferences>\n";
    // The long block stands before client_pid, so the parser is busy for a while before it reaches
    // the id. If the record were cleared in place, the other thread would have that long to see a
    // zero.
    for (int i = 0; i < 200; i++) doc += "<line>" + std::to_string(i) + "</line>\n";
    doc += "</project_preferences>\n<client_pid>4242</client_pid>\n</app_init_data>\n";
    ASSERT_TRUE(dir.write_file("init_data.xml", doc));
    ASSERT_EQ(korva_parse_init_data_file(), 0);
    ASSERT_EQ(aid.client_pid, 4242);
    std::atomic<bool> stop(false);
    std::atomic<int> cleared(0);
    // No ASSERT may stand between here and the join: it would return with the thread still
    // joinable, and destroying such a std::thread ends the program.
    std::thread reader([&] {
        while (!stop) {
            // volatile forces a load on every pass; otherwise the compiler could read the id once
            // and reuse it for the whole loop.
            if (*static_cast<volatile int*>(&aid.client_pid) != 4242) cleared++;
        }
    });
    for (int i = 0; i < 300; i++) korva_parse_init_data_file();
    // Stop first, then join, and only then look at the count, so that it is final.
    stop = true;
    reader.join();
    EXPECT_EQ(cleared, 0);
    EXPECT_EQ(aid.client_pid, 4242);
}

// ---- logical names ----

TEST_F(InitData, ResolveFilename) {
    DataChdir in(dir.path());
    ASSERT_TRUE(in.ok());
    // A link file holds the physical path in its first line. The target does not exist here, so
    // resolving only reads the name and does not look for the file.
    ASSERT_TRUE(dir.write_file("vbox_job.xml",
                               "<soft_link>../../projects/p.example/job_1.xml</soft_link>\n"));
    // The tag is on the second line, so this is ordinary data and its own name comes back.
    ASSERT_TRUE(dir.write_file("plain.txt", "just data\n<soft_link>not/first/line</soft_link>\n"));
    ASSERT_TRUE(dir.write_file("empty.txt", ""));
    // Points at the link file above, yet the expected result is the symlink's own name, not the
    // path inside that file.
    ASSERT_EQ(symlink("vbox_job.xml", "linked.xml"), 0);
    struct Case {
        const char* logical;
        const char* physical;
    } cases[] = {
        {"vbox_job.xml", "../../projects/p.example/job_1.xml"},
        {"missing.xml", "missing.xml"},
        {"plain.txt", "plain.txt"},
        {"empty.txt", "empty.txt"},
        {"linked.xml", "linked.xml"},  // a real link is opened as it is
    };
    for (const Case& c : cases) {
        char buf[1024];
        EXPECT_EQ(korva_resolve_filename(c.logical, buf, sizeof(buf)), 0) << c.logical;
        EXPECT_STREQ(buf, c.physical) << c.logical;
        // Preset so that a call which left the string alone would be noticed, also where the
        // logical name itself is the answer.
        std::string s = "junk";
        EXPECT_EQ(korva_resolve_filename_s(c.logical, s), 0) << c.logical;
        EXPECT_EQ(s, c.physical) << c.logical;
    }
    // Ten bytes hold nine characters and the terminator. A longer result is cut to fit and the
    // call still returns 0, so the return value does not tell a caller about the cut.
    char small[10];
    EXPECT_EQ(korva_resolve_filename("vbox_job.xml", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "../../pro");
    EXPECT_EQ(korva_resolve_filename("a_rather_long_missing_name", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "a_rather_");
    char buf[16];
    std::string s;
    EXPECT_EQ(korva_resolve_filename(nullptr, buf, sizeof(buf)), ERR_NULL);
    EXPECT_EQ(korva_resolve_filename_s(nullptr, s), ERR_NULL);
}

TEST(ProjectDir, FromUrl) {
    struct Case {
        const char* url;
        const char* dir;
    } cases[] = {
        {"http://project.example.org/vbox/", "projects/project.example.org_vbox"},
        {"https://a.b/c d/", "projects/a.b_c_d"},
        {"x://abc/d e/", "projects/abc_d_e"},
        {"plain", "projects/plain"},
        {"", "projects/"},
    };
    for (const Case& c : cases) EXPECT_EQ(url_to_project_dir(c.url), c.dir) << c.url;
    // A null URL is treated like an empty one.
    EXPECT_EQ(url_to_project_dir(nullptr), "projects/");
}

// Paths at and past the old 256-byte fields, and non-ASCII ones (a
// volunteer's name in a home directory), come back whole: through the init
// data file, written in the client's format, through the link file that
// names a project file, and as project directory names made from URLs.
const char NON_ASCII[] = "/home/\xc3\x9c" "n\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9 \xe2\x98\x83 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/korva";

// Builds a path of exactly `length` bytes, which must exceed the head with "/projects/" added.
// Components have at most 200 letters, below the usual 255-byte limit for one name. For 255 and
// the 14-byte head: 24 bytes, then 201 more make 225, then 30 letters and a slash make 256.
std::string path_of_length(std::string head, size_t length) {
    head += "/projects/";
    while (head.size() < length) head += std::string(std::min<size_t>(200, length - head.size()), 'p') + "/";
    // The last round can overshoot by its slash; this cuts it, as from 256 to 255.
    head.resize(length);
    // If the length falls exactly on a slash, a letter replaces it, so the path never ends in a
    // separator and keeps its size.
    if (head.back() == '/') head.back() = 'q';
    return head;
}

TEST_F(InitData, LongPathsComeBackWhole) {
    const std::string paths[] = {
        path_of_length("/var/lib/korva", 255),  path_of_length("/var/lib/korva", 256),
        path_of_length("/var/lib/korva", 300),  path_of_length("/var/lib/korva", 3000),
        path_of_length(NON_ASCII, 300),         path_of_length(NON_ASCII, 3000),
    };
    for (const std::string& p : paths) {
        SCOPED_TRACE(std::to_string(p.size()) + " bytes: " + p.substr(0, 40));
        APP_INIT_DATA ai;
        populate(ai);
        ai.project_dir = p;
        // The part before "/projects/", so for the non-ASCII paths this member is non-ASCII too.
        ai.korva_dir = p.substr(0, p.rfind("/projects/"));
        std::string out = write(ai);
        // Paths are written byte for byte, unlike the team name, whose non-ASCII bytes become
        // numeric references.
        EXPECT_THAT(out, HasSubstr("\n<project_dir>" + p + "</project_dir>\n<korva_dir>" + ai.korva_dir +
                                   "</korva_dir>\n<authenticator>"));
        APP_INIT_DATA back;
        ASSERT_EQ(read(out, back), 0) << log;
        EXPECT_EQ(log, "");
        EXPECT_EQ(back.project_dir.size(), p.size());
        // Compared inside EXPECT_TRUE so that a failure does not print thousands of bytes; the
        // size check above tells whether something was cut.
        EXPECT_TRUE(back.project_dir == p);
        EXPECT_TRUE(back.korva_dir == ai.korva_dir);
        // The copy the runtime hands out.
        APP_INIT_DATA copied(back);
        EXPECT_TRUE(copied.project_dir == p);

        // A file of the job that a link file names in the project directory.
        DataChdir in(dir.path());
        ASSERT_TRUE(in.ok());
        // The file name adds ten bytes, so the longest link target is 3010 bytes.
        ASSERT_TRUE(dir.write_file("vbox_job.xml", "<soft_link>" + p + "/job_1.xml</soft_link>\n"));
        std::string physical;
        EXPECT_EQ(korva_resolve_filename_s("vbox_job.xml", physical), 0);
        EXPECT_TRUE(physical == p + "/job_1.xml") << physical.size();
    }
    // The project directory's name from the URL: nothing is cut.
    for (size_t length : {255, 256, 300, 3000}) {
        std::string host(length, 'h');
        EXPECT_EQ(url_to_project_dir(("https://" + host + "/").c_str()), "projects/" + host) << length;
        // Each byte is replaced by itself: the slash, the two bytes of the letter and the next
        // slash give the four underscores.
        EXPECT_EQ(url_to_project_dir(("https://" + host + "/\xc3\xb6/vbox/").c_str()),
                  "projects/" + host + "____vbox")
            << length;
    }
}

}  // namespace
