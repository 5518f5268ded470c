// Global preferences: defaults, validation of every element, venues,
// weekday windows, the writers and the mask.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "data_xml.h"
#include "prefs.h"
#include "status_text.h"
#include "util.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Feeds small XML documents to the global preferences reader and compares the stored values, the
// mask flags and the return code with fixed expectations. Most reader tests go through one helper
// that wraps a fragment in the root element and returns the preferences, mask, venue result and
// code together. The time window classes are tested directly with chosen hours and weekdays. The
// writer tests fill an object, capture its text, compare that text literally or by element order,
// and in some cases parse it back into a fresh object. Tests share no mutable state, so they can
// run in any order.
struct Parsed {
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool found_venue = false;
    int result = 0;
};

// The body is placed inside the root element, so callers pass just the child elements. Each call
// starts from newly constructed preferences, which means a value that the body does not mention
// shows what the reader itself does with an absent element.
Parsed parse_prefs(const std::string& body, const char* venue = "") {
    Parsed r;
    DataParse p("<global_preferences>\n" + body + "</global_preferences>\n");
    r.found_venue = true;  // must be reset by the reader
    r.result = r.prefs.parse(p.xp, venue, r.found_venue, r.mask);
    return r;
}

// Memory and swap limits are held as fractions (0.5, 0.9, 0.75), while the XML elements carry
// percentages (50, 90, 75). Equal start and end hours, as in the 0 and 0 here, mean no time limit,
// not an empty window.
TEST(GlobalPrefs, ConstructionGivesDefaults) {
    GLOBAL_PREFS gp;
    EXPECT_EQ(gp.mod_time, 0);
    EXPECT_EQ(gp.battery_charge_min_pct, 90);
    EXPECT_EQ(gp.battery_max_temperature, 40);
    EXPECT_TRUE(gp.confirm_before_connecting);
    EXPECT_EQ(gp.cpu_scheduling_period_minutes, 60);
    EXPECT_EQ(gp.cpu_usage_limit, 100);
    EXPECT_EQ(gp.disk_interval, 60);
    EXPECT_EQ(gp.disk_max_used_pct, 90);
    EXPECT_DOUBLE_EQ(gp.disk_min_free_gb, 0.1);
    EXPECT_EQ(gp.idle_time_to_run, 3);
    EXPECT_DOUBLE_EQ(gp.ram_max_used_busy_fraction, 0.5);
    EXPECT_DOUBLE_EQ(gp.ram_max_used_idle_fraction, 0.9);
    EXPECT_TRUE(gp.run_if_user_active);
    EXPECT_FALSE(gp.run_on_batteries);
    EXPECT_FALSE(gp.network_wifi_only);
    EXPECT_EQ(gp.suspend_cpu_usage, 25);
    EXPECT_DOUBLE_EQ(gp.vm_max_used_fraction, 0.75);
    EXPECT_DOUBLE_EQ(gp.work_buf_additional_days, 0.5);
    EXPECT_DOUBLE_EQ(gp.work_buf_min_days, 0.1);
    EXPECT_EQ(gp.max_cpus, 0);
    EXPECT_STREQ(gp.source_project, "");
    EXPECT_FALSE(gp.host_specific);
    EXPECT_FALSE(gp.override_file_present);
    EXPECT_EQ(gp.run_times.start_hour, 0);
    EXPECT_EQ(gp.run_times.end_hour, 0);
    for (const TIME_SPAN& s : gp.run_times.weekly.weekday_spans) EXPECT_FALSE(s.is_set);
}

// Two levels of reset are told apart. defaults() restores the settings, here the limit from 10
// back to 100 and the Tuesday window to unset, but keeps where the preferences came from and when
// they changed. init() clears those as well. Calling init() where defaults() is wanted would
// therefore lose the source project.
TEST(GlobalPrefs, DefaultsKeepsSourcesAndModTime) {
    GLOBAL_PREFS gp;
    strcpy(gp.source_project, "http://p/");
    gp.mod_time = 5;
    gp.host_specific = true;
    gp.cpu_usage_limit = 10;
    gp.run_times.weekly.set(2, 1, 2);
    gp.defaults();
    EXPECT_STREQ(gp.source_project, "http://p/");
    EXPECT_EQ(gp.mod_time, 5);
    EXPECT_TRUE(gp.host_specific);
    EXPECT_EQ(gp.cpu_usage_limit, 100);
    EXPECT_FALSE(gp.run_times.weekly.weekday_spans[2].is_set);
    gp.init();
    EXPECT_STREQ(gp.source_project, "");
    EXPECT_EQ(gp.mod_time, 0);
    EXPECT_FALSE(gp.host_specific);
}

// Booleans do not keep their constructed value when a document omits them. run_if_user_active is
// true after construction but reads as false when absent. network_wifi_only goes the other way:
// false after construction, true when absent. A writer that drops a boolean element therefore
// changes its meaning for the reader.
TEST(GlobalPrefs, MissingBoolsReadAsCleared) {
    Parsed r = parse_prefs("<cpu_usage_limit>50</cpu_usage_limit>\n");
    ASSERT_EQ(r.result, 0);
    EXPECT_FALSE(r.prefs.run_if_user_active);
    EXPECT_FALSE(r.prefs.confirm_before_connecting);
    EXPECT_TRUE(r.prefs.network_wifi_only);
    // An empty element such as <run_if_user_active/> counts as true and raises its flag. The
    // explicit 0 for network_wifi_only is needed to get false, and it leaves that element's flag
    // clear.
    Parsed w = parse_prefs("<network_wifi_only>0</network_wifi_only>\n<run_if_user_active/>\n");
    EXPECT_FALSE(w.prefs.network_wifi_only);
    EXPECT_TRUE(w.prefs.run_if_user_active);
    EXPECT_TRUE(w.mask.run_if_user_active);
    EXPECT_FALSE(w.mask.network_wifi_only);
}

// One element at a time: the stored value and whether its flag is set.
TEST(GlobalPrefs, ValidationRules) {
    // The value and its flag are reached through separate accessors because their names can
    // differ: the element ram_max_used_busy_pct is stored in ram_max_used_busy_fraction but
    // flagged under its element name.
    struct Case {
        const char* element;
        double (*field)(const GLOBAL_PREFS&);
        double expected;
        bool (*flag)(const GLOBAL_PREFS_MASK&);
        bool flag_set;
    };
// A lambda without captures converts to the plain function pointer in Case. Pasting the member
// name as text also allows nested paths such as run_times.start_hour, which a single pointer to
// member could not express. The cast lets bool, integer and floating members share one expected
// column.
#define F(x) [](const GLOBAL_PREFS& g) { return (double)(g.x); }
#define M(x) [](const GLOBAL_PREFS_MASK& m) { return m.x; }
    // Out-of-range input has several outcomes. A cpu_usage_limit of 0, 150 or -5 ends at 100 with
    // the flag clear. A max_ncpus_pct of 250 is clamped to 100 and -5 to 0, both with the flag
    // set. A ram_max_used_busy_pct of 0 becomes the full fraction 1.0, and a scheduling period of
    // 0 becomes 60, again flagged. A negative daily transfer limit is stored as 0 but not flagged,
    // whereas an explicit 0 is flagged. A change to one rule should not be copied to the others
    // without checking its row.
    const Case cases[] = {
        {"<cpu_usage_limit>0</cpu_usage_limit>", F(cpu_usage_limit), 100, M(cpu_usage_limit), false},
        {"<cpu_usage_limit>150</cpu_usage_limit>", F(cpu_usage_limit), 100, M(cpu_usage_limit), false},
        {"<cpu_usage_limit>-5</cpu_usage_limit>", F(cpu_usage_limit), 100, M(cpu_usage_limit), false},
        {"<cpu_usage_limit>50</cpu_usage_limit>", F(cpu_usage_limit), 50, M(cpu_usage_limit), true},
        {"<cpu_usage_limit>100</cpu_usage_limit>", F(cpu_usage_limit), 100, M(cpu_usage_limit), true},
        {"<max_ncpus_pct>250</max_ncpus_pct>", F(max_ncpus_pct), 100, M(max_ncpus_pct), true},
        {"<max_ncpus_pct>-5</max_ncpus_pct>", F(max_ncpus_pct), 0, M(max_ncpus_pct), true},
        {"<max_ncpus_pct>42.5</max_ncpus_pct>", F(max_ncpus_pct), 42.5, M(max_ncpus_pct), true},
        {"<max_cpus>-3</max_cpus>", F(max_cpus), 0, M(max_cpus), true},
        {"<max_cpus>4</max_cpus>", F(max_cpus), 4, M(max_cpus), true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", F(ram_max_used_busy_fraction), 1.0,
         M(ram_max_used_busy_pct), true},
        {"<ram_max_used_busy_pct>40</ram_max_used_busy_pct>", F(ram_max_used_busy_fraction), 0.4,
         M(ram_max_used_busy_pct), true},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", F(ram_max_used_idle_fraction), 1.0,
         M(ram_max_used_idle_pct), true},
        {"<vm_max_used_pct>60</vm_max_used_pct>", F(vm_max_used_fraction), 0.6, M(vm_max_used_pct),
         true},
        {"<work_buf_min_days>-1</work_buf_min_days>", F(work_buf_min_days), 0, M(work_buf_min_days),
         true},
        {"<work_buf_additional_days>-1</work_buf_additional_days>", F(work_buf_additional_days), 0,
         M(work_buf_additional_days), true},
        {"<disk_interval>-10</disk_interval>", F(disk_interval), 0, M(disk_interval), true},
        {"<max_bytes_sec_up>-1</max_bytes_sec_up>", F(max_bytes_sec_up), 0, M(max_bytes_sec_up),
         true},
        {"<max_bytes_sec_down>-1</max_bytes_sec_down>", F(max_bytes_sec_down), 0,
         M(max_bytes_sec_down), true},
        {"<max_bytes_sec_down>125000</max_bytes_sec_down>", F(max_bytes_sec_down), 125000,
         M(max_bytes_sec_down), true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         F(cpu_scheduling_period_minutes), 60, M(cpu_scheduling_period_minutes), true},
        {"<cpu_scheduling_period_minutes>30</cpu_scheduling_period_minutes>",
         F(cpu_scheduling_period_minutes), 30, M(cpu_scheduling_period_minutes), true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", F(daily_xfer_limit_mb), 0,
         M(daily_xfer_limit_mb), false},
        {"<daily_xfer_limit_mb>0</daily_xfer_limit_mb>", F(daily_xfer_limit_mb), 0,
         M(daily_xfer_limit_mb), true},
        {"<daily_xfer_period_days>-2</daily_xfer_period_days>", F(daily_xfer_period_days), 0,
         M(daily_xfer_period_days), false},
        {"<daily_xfer_period_days>7</daily_xfer_period_days>", F(daily_xfer_period_days), 7,
         M(daily_xfer_period_days), true},
        {"<suspend_cpu_usage>10</suspend_cpu_usage>", F(suspend_cpu_usage), 10,
         M(suspend_cpu_usage), true},
        {"<start_hour>8</start_hour>", F(run_times.start_hour), 8, M(start_hour), true},
        {"<end_hour>17</end_hour>", F(run_times.end_hour), 17, M(end_hour), true},
        {"<net_start_hour>1</net_start_hour>", F(network_times.start_hour), 1, M(net_start_hour),
         true},
        {"<net_end_hour>5</net_end_hour>", F(network_times.end_hour), 5, M(net_end_hour), true},
        {"<battery_charge_min_pct>20</battery_charge_min_pct>", F(battery_charge_min_pct), 20,
         M(battery_charge_min_pct), true},
        {"<hangup_if_dialed/>", F(hangup_if_dialed), 1, M(hangup_if_dialed), true},
        {"<disk_max_used_gb>12</disk_max_used_gb>", F(disk_max_used_gb), 12, M(disk_max_used_gb),
         true},
        // Not a number: no match, the element is skipped and nothing changes.
        {"<max_cpus>four</max_cpus>", F(max_cpus), 0, M(max_cpus), false},
    };
#undef F
#undef M
    for (const Case& c : cases) {
        // Each row gets a fresh parse, so no row can lean on a value left by another. The trailing
        // element uses 9 because the constructed value is 3: seeing 9 shows that the reader got
        // past the tested element.
        Parsed r = parse_prefs(std::string(c.element) + "\n<idle_time_to_run>9</idle_time_to_run>\n");
        ASSERT_EQ(r.result, 0) << c.element;
        // The small tolerance allows for rounding where a percentage is turned into a fraction, as
        // with 40 becoming 0.4. The element text is added to each message because all rows fail on
        // the same source line.
        EXPECT_NEAR(c.field(r.prefs), c.expected, 1e-12) << c.element;
        EXPECT_EQ(c.flag(r.mask), c.flag_set) << c.element;
        // The element after it is still read.
        EXPECT_EQ(r.prefs.idle_time_to_run, 9) << c.element;
    }
}

TEST(GlobalPrefs, UnflaggedElements) {
    // The clock is read before parsing so that it can serve as the lower bound for the clamped
    // modification time below.
    double before = dtime();
    // These elements describe where the preferences came from, so they are stored without raising
    // any flag that are_prefs_set() looks at. The entity in the project address is decoded to a
    // plain ampersand on reading.
    Parsed r = parse_prefs("<source_project>http://a.example/&amp;x</source_project>\n"
                           "<source_scheduler>http://a.example/cgi</source_scheduler>\n"
                           "<host_specific/>\n"
                           "<mod_time>1000</mod_time>\n");
    ASSERT_EQ(r.result, 0);
    EXPECT_STREQ(r.prefs.source_project, "http://a.example/&x");
    EXPECT_STREQ(r.prefs.source_scheduler, "http://a.example/cgi");
    EXPECT_TRUE(r.prefs.host_specific);
    EXPECT_EQ(r.prefs.mod_time, 1000);
    EXPECT_FALSE(r.mask.are_prefs_set());
    // A modification time in the future becomes the present.
    Parsed f = parse_prefs("<mod_time>99999999999</mod_time>\n");
    // The exact moment used by the reader is unknown, so the result is bracketed between a clock
    // reading taken before the parse and one taken after it.
    EXPECT_GE(f.prefs.mod_time, before);
    EXPECT_LE(f.prefs.mod_time, dtime());
}

TEST(GlobalPrefs, UnknownElementIsSkippedWhole) {
    // The unknown element wraps a known one on purpose. If the reader skipped just the outer
    // opening tag, the inner 10 would be taken as the CPU limit. The limit stays at 100, and
    // max_cpus after the closing tag is still read.
    Parsed r = parse_prefs("<unknown><cpu_usage_limit>10</cpu_usage_limit></unknown>\n"
                           "<max_cpus>2</max_cpus>\n");
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.prefs.cpu_usage_limit, 100);
    EXPECT_EQ(r.prefs.max_cpus, 2);
}

// The text stops in the middle of a value, so the helper cannot be used: it would append the
// closing root tag. Values are stored as they are read and are not rolled back on failure, which
// leaves max_cpus at 3. A caller that needs all or nothing has to parse into a separate object.
TEST(GlobalPrefs, TruncatedDocumentFailsKeepingNewValues) {
    GLOBAL_PREFS gp;
    GLOBAL_PREFS_MASK mask;
    bool found;
    DataParse p("<global_preferences><max_cpus>3</max_cpus><cpu_usage_limit>4");
    EXPECT_EQ(gp.parse(p.xp, "", found, mask), ERR_XML_PARSE);
    EXPECT_EQ(gp.max_cpus, 3);
}

TEST(GlobalPrefs, DayPrefs) {
    // One day entry can feed two weekly tables: start_hour and end_hour go to run_times,
    // net_start_hour and net_end_hour to network_times. A table gets an entry for that day just
    // when one of its own hours is given, so day 1 is set for running and day 3 for the network.
    Parsed r = parse_prefs(
        "<day_prefs>\n  <day_of_week>1</day_of_week>\n  <start_hour>9</start_hour>\n"
        "  <end_hour>17.5</end_hour>\n</day_prefs>\n"
        "<day_prefs><day_of_week>3</day_of_week><net_end_hour>6</net_end_hour></day_prefs>\n"
        "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour></day_prefs>\n"
        "<day_prefs><start_hour>2</start_hour></day_prefs>\n"
        "<max_cpus>5</max_cpus>\n");
    ASSERT_EQ(r.result, 0);
    const TIME_SPAN& mon = r.prefs.run_times.weekly.weekday_spans[1];
    EXPECT_TRUE(mon.is_set);
    EXPECT_EQ(mon.start_hour, 9);
    EXPECT_EQ(mon.end_hour, 17.5);
    EXPECT_FALSE(r.prefs.network_times.weekly.weekday_spans[1].is_set);
    const TIME_SPAN& wed = r.prefs.network_times.weekly.weekday_spans[3];
    EXPECT_TRUE(wed.is_set);
    EXPECT_EQ(wed.start_hour, 0);  // an hour not given is 0
    EXPECT_EQ(wed.end_hour, 6);
    EXPECT_FALSE(r.prefs.run_times.weekly.weekday_spans[3].is_set);
    // Weekdays 7 and "none" changed nothing, and reading went on.
    int set = 0;
    // Adding the booleans counts the days that are set. The total is 1 because day 3 gave network
    // hours alone, and the entries with weekday 7 or no weekday were dropped.
    for (const TIME_SPAN& s : r.prefs.run_times.weekly.weekday_spans) set += s.is_set;
    EXPECT_EQ(set, 1);
    EXPECT_EQ(r.prefs.max_cpus, 5);
    // Day entries carry no mask flag of their own.
    EXPECT_FALSE(r.mask.start_hour);
}

TEST(GlobalPrefs, ParseDayReportsBadWeekdayAndUnknownTags) {
    GLOBAL_PREFS gp;
    // parse_day() expects the opening day_prefs tag to have been consumed already and reads up to
    // the closing one, which is why these texts start inside the element. Called directly, it
    // reports a bad weekday as an error, while parse() on a document with weekday 7 still returns
    // 0.
    DataParse bad("<day_of_week>9</day_of_week><start_hour>3</start_hour></day_prefs>");
    EXPECT_EQ(gp.parse_day(bad.xp), ERR_XML_PARSE);
    // The weekday is valid here but the closing tag is missing, so the end of the text is an error
    // and day 2 stays unset.
    DataParse truncated("<day_of_week>2</day_of_week>");
    EXPECT_EQ(gp.parse_day(truncated.xp), ERR_XML_PARSE);
    EXPECT_FALSE(gp.run_times.weekly.weekday_spans[2].is_set);

    // Capturing has to begin before the parse, because the message goes to stderr while the tags
    // are read. An unknown tag is logged and skipped together with its content. It is not an
    // error: the end hour after it is still stored and the result is 0.
    testing::internal::CaptureStderr();
    DataParse odd("<day_of_week>2</day_of_week><color>red</color><end_hour>4</end_hour>"
                  "</day_prefs>");
    EXPECT_EQ(gp.parse_day(odd.xp), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("Unrecognized XML tag '<color>' in GLOBAL_PREFS::parse_day; skipping"));
    EXPECT_TRUE(gp.run_times.weekly.weekday_spans[2].is_set);
    EXPECT_EQ(gp.run_times.weekly.weekday_spans[2].end_hour, 4);
}

// General settings stand both before and after the venue, so the two tests using this text can
// tell what is discarded, what is skipped and where reading stops.
const char* venue_doc =
    "<cpu_usage_limit>50</cpu_usage_limit>\n"
    "<max_cpus>2</max_cpus>\n"
    "<venue name=\"home\">\n"
    "  <cpu_usage_limit>80</cpu_usage_limit>\n"
    "  <run_on_batteries/>\n"
    "</venue>\n"
    "<disk_max_used_gb>7</disk_max_used_gb>\n";

TEST(GlobalPrefs, MatchingVenueReplacesGeneralSettings) {
    // On a match the earlier general values are dropped and the venue is read as if it were a
    // document of its own. The limit goes from 50 to 80, and max_cpus falls from 2 back to its
    // default 0. Settings are not merged, so a venue has to carry whatever it wants to differ from
    // the defaults.
    Parsed r = parse_prefs(venue_doc, "home");
    ASSERT_EQ(r.result, 0);
    EXPECT_TRUE(r.found_venue);
    EXPECT_EQ(r.prefs.cpu_usage_limit, 80);
    EXPECT_TRUE(r.prefs.run_on_batteries);
    EXPECT_EQ(r.prefs.max_cpus, 0);  // general value discarded
    EXPECT_EQ(r.prefs.disk_max_used_gb, 0);  // after the venue: never read
    // The constructed value is true, so false here shows that booleans missing from the venue read
    // as cleared, just as in a whole document.
    EXPECT_TRUE(r.prefs.run_if_user_active == false);
    EXPECT_TRUE(r.mask.cpu_usage_limit);
    // The mask is restarted along with the values. Otherwise the discarded max_cpus would still be
    // flagged as given.
    EXPECT_FALSE(r.mask.max_cpus);
}

TEST(GlobalPrefs, OtherVenueIsSkipped) {
    // With no match the venue is passed over as a whole: its 80 does not replace the 50, and the
    // disk limit of 7 behind it is still read.
    Parsed r = parse_prefs(venue_doc, "work");
    ASSERT_EQ(r.result, 0);
    EXPECT_FALSE(r.found_venue);
    EXPECT_EQ(r.prefs.cpu_usage_limit, 50);
    EXPECT_FALSE(r.prefs.run_on_batteries);
    EXPECT_EQ(r.prefs.max_cpus, 2);
    EXPECT_EQ(r.prefs.disk_max_used_gb, 7);
}

TEST(GlobalPrefs, EmptyHostVenueMatchesUnnamedVenueOnly) {
    // Both calls leave the venue argument at its default. The venue with a name does not match it,
    // so 2 stands. The venue element without a name attribute does match, and its 9 replaces the
    // general 2.
    Parsed named = parse_prefs("<max_cpus>2</max_cpus><venue name=\"school\"><max_cpus>9</max_cpus>"
                               "</venue>");
    EXPECT_FALSE(named.found_venue);
    EXPECT_EQ(named.prefs.max_cpus, 2);
    Parsed unnamed = parse_prefs("<max_cpus>2</max_cpus><venue><max_cpus>9</max_cpus></venue>");
    EXPECT_TRUE(unnamed.found_venue);
    EXPECT_EQ(unnamed.prefs.max_cpus, 9);
}

TEST(GlobalPrefs, ParseFile) {
    DataTempDir dir;
    GLOBAL_PREFS gp;
    // Starting from true makes the later check meaningful, since the successful parse has to clear
    // it. A file that cannot be opened is reported as ERR_FOPEN, distinct from a parse error.
    bool found = true;
    EXPECT_EQ(gp.parse_file(dir.file("missing.xml").c_str(), "", found), ERR_FOPEN);
    ASSERT_TRUE(dir.write_file("prefs.xml", "<global_preferences>\n"
                                            "<max_ncpus_pct>75</max_ncpus_pct>\n"
                                            "</global_preferences>\n"));
    EXPECT_EQ(gp.parse_file(dir.file("prefs.xml").c_str(), "", found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(gp.max_ncpus_pct, 75);
}

// ---- windows ----

TEST(TimeSpan, SuspendedAndMode) {
    // Equal hours, or 0 to 24, mean no limit, while 24 to 0 means never allowed. A start later
    // than the end wraps past midnight: 22 to 6 allows 23 and 5.9 but not 12. The end hour is
    // treated differently in the two forms. For 8 to 17, hour 17 is still allowed and 17.01 is
    // not; for 22 to 6, hour 6 is already suspended. The start hour is allowed in both.
    struct Case {
        double start, end, hour;
        bool suspended;
        TIME_SPAN::TimeMode mode;
    } cases[] = {
        {0, 0, 3, false, TIME_SPAN::Always},
        {5, 5, 3, false, TIME_SPAN::Always},
        {0, 24, 23.9, false, TIME_SPAN::Always},
        {24, 0, 12, true, TIME_SPAN::Never},
        {22, 6, 23, false, TIME_SPAN::Between},
        {22, 6, 6, true, TIME_SPAN::Between},
        {22, 6, 5.9, false, TIME_SPAN::Between},
        {22, 6, 22, false, TIME_SPAN::Between},
        {22, 6, 12, true, TIME_SPAN::Between},
        {8, 17, 17, false, TIME_SPAN::Between},
        {8, 17, 17.01, true, TIME_SPAN::Between},
        {8, 17, 8, false, TIME_SPAN::Between},
        {8, 17, 7.99, true, TIME_SPAN::Between},
    };
    for (const Case& c : cases) {
        TIME_SPAN s(c.start, c.end);
        EXPECT_EQ(s.suspended(c.hour), c.suspended) << c.start << "-" << c.end << " at " << c.hour;
        EXPECT_EQ(s.mode(), c.mode) << c.start << "-" << c.end;
    }
}

TEST(WeekPrefs, SetAndUnsetIgnoreBadDays) {
    WEEK_PREFS w;
    // Valid weekdays run from 0 to 6. The calls with -1 and 7 must be ignored without touching
    // neighbouring entries, which the loop over days 1 to 5 checks. Days 0 and 6 are the two ends
    // of the range and must be accepted.
    w.set(-1, 1, 2);
    w.set(7, 1, 2);
    TIME_SPAN span(3, 4);
    w.set(6, &span);
    w.set(0, 5, 6);
    for (int i = 1; i < 6; i++) EXPECT_FALSE(w.weekday_spans[i].is_set);
    EXPECT_TRUE(w.weekday_spans[6].is_set);
    EXPECT_EQ(w.weekday_spans[6].start_hour, 3);
    EXPECT_EQ(w.weekday_spans[0].end_hour, 6);
    w.unset(0);
    // An out-of-range day is ignored here too, so day 6 keeps its entry.
    w.unset(9);
    EXPECT_FALSE(w.weekday_spans[0].is_set);
    EXPECT_TRUE(w.weekday_spans[6].is_set);
}

// Local time of a given weekday and clock, found from today's date.
double local_time_on(int wday, int hour, int min) {
    time_t now = time(nullptr);
    struct tm tm;
#ifdef _WIN32
    // The Windows function takes its two arguments in the opposite order to localtime_r.
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    // Adding 7 before the remainder keeps the step between 0 and 6 days ahead. If today is Friday
    // (5) and Tuesday (2) is wanted, (2 - 5 + 7) % 7 gives 4 days. The day of the month may run
    // past the end of the month, because mktime() normalises it.
    tm.tm_mday += (wday - tm.tm_wday + 7) % 7;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = 0;
    // A negative value makes mktime() work out whether daylight saving applies on the target date.
    // Keeping today's setting could shift the hour when a clock change lies in between.
    tm.tm_isdst = -1;
    return (double)mktime(&tm);
}

TEST(TimePrefs, WeekdayEntryOverridesEveryDayWindow) {
    TIME_PREFS tp(8, 17);
    // The weekday entry replaces the daily window and is not combined with it. On day 2 the 8 to
    // 17 window holds, so 10:30 is allowed and 18:00 is not. On day 3, 10:30 is suspended although
    // the daily window covers it, and 21:15 is allowed.
    tp.weekly.set(3, 20, 23);  // Wednesday: evenings only
    EXPECT_FALSE(tp.suspended(local_time_on(2, 10, 30)));
    EXPECT_TRUE(tp.suspended(local_time_on(2, 18, 0)));
    EXPECT_TRUE(tp.suspended(local_time_on(3, 10, 30)));
    EXPECT_FALSE(tp.suspended(local_time_on(3, 21, 15)));
    tp.clear();
    // Hour 3 lies outside both former windows, so being allowed shows that clear() resets the
    // daily hours as well as the weekday entries.
    EXPECT_FALSE(tp.suspended(local_time_on(3, 3, 0)));
    EXPECT_FALSE(tp.weekly.weekday_spans[3].is_set);
}

// ---- mask ----

TEST(GlobalPrefsMask, Operations) {
    GLOBAL_PREFS_MASK m;
    EXPECT_FALSE(m.are_prefs_set());
    EXPECT_FALSE(m.are_simple_prefs_set());
    // set_all() leaves suspend_cpu_usage clear, so code that wants that preference written must
    // raise its flag separately.
    m.set_all();
    EXPECT_TRUE(m.are_prefs_set());
    EXPECT_FALSE(m.suspend_cpu_usage);
    EXPECT_TRUE(m.network_wifi_only);
    EXPECT_TRUE(m.work_buf_min_days);
    m.clear();
    EXPECT_FALSE(m.are_prefs_set());
    // This flag counts as a preference but not as a simple one, which shows that the two queries
    // cover different sets.
    m.battery_max_temperature = true;
    EXPECT_TRUE(m.are_prefs_set());
    EXPECT_FALSE(m.are_simple_prefs_set());

    bool GLOBAL_PREFS_MASK::*simple[] = {
        &GLOBAL_PREFS_MASK::cpu_usage_limit,  &GLOBAL_PREFS_MASK::disk_max_used_gb,
        &GLOBAL_PREFS_MASK::end_hour,         &GLOBAL_PREFS_MASK::idle_time_to_run,
        &GLOBAL_PREFS_MASK::net_end_hour,     &GLOBAL_PREFS_MASK::net_start_hour,
        &GLOBAL_PREFS_MASK::run_if_user_active, &GLOBAL_PREFS_MASK::run_on_batteries,
        &GLOBAL_PREFS_MASK::start_hour,
    };
    // Each flag is raised alone on a fresh mask. Were they raised together, one that the query
    // forgot would be hidden by the others.
    for (auto f : simple) {
        GLOBAL_PREFS_MASK one;
        one.*f = true;
        EXPECT_TRUE(one.are_simple_prefs_set());
    }
}

// ---- writers ----

void populate(GLOBAL_PREFS& gp) {
    // The numbers differ from the defaults, so a member lost in writing or reading shows up after
    // the round trip. The booleans are chosen against what the reader gives for an absent element:
    // network_wifi_only is false because absence reads as true, and the others are true. A new
    // member should follow the same pattern.
    strcpy(gp.source_project, "http://project.example/");
    // The time must lie in the past, since the reader replaces a future time with the present. The
    // fraction .125 fits within the six decimals that are written.
    gp.mod_time = 1700000000.125;
    gp.battery_charge_min_pct = 55.5;
    gp.battery_max_temperature = 45.25;
    gp.confirm_before_connecting = true;
    gp.cpu_scheduling_period_minutes = 45;
    gp.run_times.start_hour = 7.5;
    gp.run_times.end_hour = 22.25;
    // Together with the network entries below, this covers the possible shapes of a day entry: day
    // 0 has running hours alone, day 5 has both kinds and day 6 has network hours alone.
    gp.run_times.weekly.set(0, 10, 12);
    gp.run_times.weekly.set(5, 1.25, 3.75);
    gp.cpu_usage_limit = 65.5;
    gp.daily_xfer_limit_mb = 1000;
    gp.daily_xfer_period_days = 3;
    gp.disk_interval = 120;
    gp.disk_max_used_gb = 50;
    gp.disk_max_used_pct = 70;
    gp.disk_min_free_gb = 2.5;
    gp.dont_verify_images = true;
    gp.hangup_if_dialed = true;
    gp.idle_time_to_run = 7;
    gp.leave_apps_in_memory = true;
    gp.max_bytes_sec_down = 250000;
    gp.max_bytes_sec_up = 125000.5;
    gp.max_cpus = 6;
    gp.max_ncpus_pct = 87.5;
    gp.network_times.start_hour = 1;
    gp.network_times.end_hour = 5;
    gp.network_times.weekly.set(5, 2, 4);
    gp.network_times.weekly.set(6, 0.5, 23.5);
    gp.network_wifi_only = false;
    gp.ram_max_used_busy_fraction = 0.35;
    gp.ram_max_used_idle_fraction = 0.85;
    gp.run_gpu_if_user_active = true;
    gp.run_if_user_active = true;
    gp.run_on_batteries = true;
    gp.suspend_cpu_usage = 33;
    gp.suspend_if_no_recent_input = 12.5;
    gp.vm_max_used_fraction = 0.6;
    gp.work_buf_additional_days = 1.5;
    gp.work_buf_min_days = 0.25;
}

TEST(GlobalPrefs, WriteThenReadGivesEveryExchangedMemberBack) {
    GLOBAL_PREFS gp;
    populate(gp);
    std::string out = data_written([&](MIOFILE& m) { EXPECT_EQ(gp.write(m), 0); });
    // Searching backwards from position 0 can match just at the start, so this is a test that the
    // text begins with the given prefix.
    EXPECT_EQ(out.rfind("<global_preferences>\n   <source_project>", 0), 0u) << out;
    EXPECT_THAT(out, HasSubstr("   <vm_max_used_pct>60.000000</vm_max_used_pct>\n"));
    // Day entries follow max_cpus and use two decimals, unlike the six used for the daily hours.
    // Day 0 has no network window, so its network hours are left out instead of being written as
    // 0, which would read back as a set entry.
    EXPECT_THAT(out, HasSubstr("   <network_wifi_only>0</network_wifi_only>\n"
                               "   <max_cpus>6</max_cpus>\n"
                               "   <day_prefs>\n      <day_of_week>0</day_of_week>\n"
                               "      <start_hour>10.00</start_hour>\n"
                               "      <end_hour>12.00</end_hour>\n   </day_prefs>\n"));
    // Running and network hours of the same weekday share one element.
    EXPECT_THAT(out, HasSubstr("   <day_prefs>\n      <day_of_week>5</day_of_week>\n"
                               "      <start_hour>1.25</start_hour>\n"
                               "      <end_hour>3.75</end_hour>\n"
                               "      <net_start_hour>2.00</net_start_hour>\n"
                               "      <net_end_hour>4.00</net_end_hour>\n   </day_prefs>\n"));
    EXPECT_THAT(out, HasSubstr("   </day_prefs>\n</global_preferences>\n"));
    EXPECT_THAT(out, Not(HasSubstr("source_scheduler")));
    EXPECT_THAT(out, Not(HasSubstr("host_specific")));

    DataParse p(out);
    GLOBAL_PREFS back;
    GLOBAL_PREFS_MASK mask;
    bool found;
    ASSERT_EQ(back.parse(p.xp, "", found, mask), 0);
    EXPECT_STREQ(back.source_project, gp.source_project);
// Values are written with six decimals, so the text can be off by up to 0.0000005, which the
// tolerance covers. The member name is added to the message because the macro hides which one
// failed.
#define SAME(x) EXPECT_NEAR((double)back.x, (double)gp.x, 1e-6) << #x
    SAME(mod_time);
    SAME(battery_charge_min_pct);
    SAME(battery_max_temperature);
    SAME(confirm_before_connecting);
    SAME(cpu_scheduling_period_minutes);
    SAME(run_times.start_hour);
    SAME(run_times.end_hour);
    SAME(cpu_usage_limit);
    SAME(daily_xfer_limit_mb);
    SAME(daily_xfer_period_days);
    SAME(disk_interval);
    SAME(disk_max_used_gb);
    SAME(disk_max_used_pct);
    SAME(disk_min_free_gb);
    SAME(dont_verify_images);
    SAME(hangup_if_dialed);
    SAME(idle_time_to_run);
    SAME(leave_apps_in_memory);
    SAME(max_bytes_sec_down);
    SAME(max_bytes_sec_up);
    SAME(max_cpus);
    SAME(max_ncpus_pct);
    SAME(network_times.start_hour);
    SAME(network_times.end_hour);
    SAME(network_wifi_only);
    SAME(ram_max_used_busy_fraction);
    SAME(ram_max_used_idle_fraction);
    SAME(run_gpu_if_user_active);
    SAME(run_if_user_active);
    SAME(run_on_batteries);
    SAME(suspend_cpu_usage);
    SAME(suspend_if_no_recent_input);
    SAME(vm_max_used_fraction);
    SAME(work_buf_additional_days);
    SAME(work_buf_min_days);
#undef SAME
    for (int i = 0; i < 7; i++) {
        for (const TIME_PREFS* tp : {&gp.run_times, &gp.network_times}) {
            // The matching table is picked by comparing addresses, so running hours are compared
            // with running hours and network hours with network hours.
            const TIME_PREFS* bp = tp == &gp.run_times ? &back.run_times : &back.network_times;
            const TIME_SPAN& a = tp->weekly.weekday_spans[i];
            const TIME_SPAN& b = bp->weekly.weekday_spans[i];
            EXPECT_EQ(a.is_set, b.is_set) << i;
            if (a.is_set) {
                // Two decimals in a day entry allow a rounding error of up to 0.005 hours.
                EXPECT_NEAR(a.start_hour, b.start_hour, 0.005) << i;
                EXPECT_NEAR(a.end_hour, b.end_hour, 0.005) << i;
            }
        }
    }
}

TEST(GlobalPrefs, WrittenFormOfDefaults) {
    GLOBAL_PREFS gp;
    strcpy(gp.source_project, "http://p.example/?a=1&b=2");
    // The whole text is compared, which fixes element order and number formats: booleans as 0 or
    // 1, fractions multiplied by 100. max_cpus is missing because it is 0 here, although write()
    // does emit the 6 of a populated object. With no weekday set there are no day entries either.
    std::string out = data_written([&](MIOFILE& m) { gp.write(m); });
    EXPECT_EQ(out,
              "<global_preferences>\n"
              "   <source_project>http://p.example/?a=1&b=2</source_project>\n"
              "   <mod_time>0.000000</mod_time>\n"
              "   <battery_charge_min_pct>90.000000</battery_charge_min_pct>\n"
              "   <battery_max_temperature>40.000000</battery_max_temperature>\n"
              "   <run_on_batteries>0</run_on_batteries>\n"
              "   <run_if_user_active>1</run_if_user_active>\n"
              "   <run_gpu_if_user_active>0</run_gpu_if_user_active>\n"
              "   <suspend_if_no_recent_input>0.000000</suspend_if_no_recent_input>\n"
              "   <suspend_cpu_usage>25.000000</suspend_cpu_usage>\n"
              "   <start_hour>0.000000</start_hour>\n"
              "   <end_hour>0.000000</end_hour>\n"
              "   <net_start_hour>0.000000</net_start_hour>\n"
              "   <net_end_hour>0.000000</net_end_hour>\n"
              "   <leave_apps_in_memory>0</leave_apps_in_memory>\n"
              "   <confirm_before_connecting>1</confirm_before_connecting>\n"
              "   <hangup_if_dialed>0</hangup_if_dialed>\n"
              "   <dont_verify_images>0</dont_verify_images>\n"
              "   <work_buf_min_days>0.100000</work_buf_min_days>\n"
              "   <work_buf_additional_days>0.500000</work_buf_additional_days>\n"
              "   <max_ncpus_pct>0.000000</max_ncpus_pct>\n"
              "   <cpu_scheduling_period_minutes>60.000000</cpu_scheduling_period_minutes>\n"
              "   <disk_interval>60.000000</disk_interval>\n"
              "   <disk_max_used_gb>0.000000</disk_max_used_gb>\n"
              "   <disk_max_used_pct>90.000000</disk_max_used_pct>\n"
              "   <disk_min_free_gb>0.100000</disk_min_free_gb>\n"
              "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
              "   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"
              "   <ram_max_used_idle_pct>90.000000</ram_max_used_idle_pct>\n"
              "   <idle_time_to_run>3.000000</idle_time_to_run>\n"
              "   <max_bytes_sec_up>0.000000</max_bytes_sec_up>\n"
              "   <max_bytes_sec_down>0.000000</max_bytes_sec_down>\n"
              "   <cpu_usage_limit>100.000000</cpu_usage_limit>\n"
              "   <daily_xfer_limit_mb>0.000000</daily_xfer_limit_mb>\n"
              "   <daily_xfer_period_days>0</daily_xfer_period_days>\n"
              "   <override_file_present>0</override_file_present>\n"
              "   <network_wifi_only>0</network_wifi_only>\n"
              "</global_preferences>\n");
}

TEST(GlobalPrefs, WriteSubset) {
    GLOBAL_PREFS gp;
    populate(gp);
    GLOBAL_PREFS_MASK mask;
    // With no flag raised nothing at all is written, not even the root element, although the
    // object holds day entries.
    EXPECT_EQ(data_written([&](MIOFILE& m) { EXPECT_EQ(gp.write_subset(m, mask), 0); }), "");
    mask.cpu_usage_limit = true;
    mask.run_on_batteries = true;
    mask.max_cpus = true;
    mask.ram_max_used_busy_pct = true;
    mask.network_wifi_only = true;
    // The order comes from the writer, not from the order in which the flags were raised. Day
    // entries have no flag and are written in full alongside the chosen preferences. Both false
    // and true booleans are written once flagged, as network_wifi_only shows.
    std::string out = data_written([&](MIOFILE& m) { gp.write_subset(m, mask); });
    EXPECT_EQ(out,
              "<global_preferences>\n"
              "   <run_on_batteries>1</run_on_batteries>\n"
              "   <max_cpus>6</max_cpus>\n"
              "   <ram_max_used_busy_pct>35.000000</ram_max_used_busy_pct>\n"
              "   <cpu_usage_limit>65.500000</cpu_usage_limit>\n"
              "   <network_wifi_only>0</network_wifi_only>\n"
              "   <day_prefs>\n      <day_of_week>0</day_of_week>\n"
              "      <start_hour>10.00</start_hour>\n      <end_hour>12.00</end_hour>\n"
              "   </day_prefs>\n"
              "   <day_prefs>\n      <day_of_week>5</day_of_week>\n"
              "      <start_hour>1.25</start_hour>\n      <end_hour>3.75</end_hour>\n"
              "      <net_start_hour>2.00</net_start_hour>\n"
              "      <net_end_hour>4.00</net_end_hour>\n"
              "   </day_prefs>\n"
              "   <day_prefs>\n      <day_of_week>6</day_of_week>\n"
              "      <net_start_hour>0.50</net_start_hour>\n"
              "      <net_end_hour>23.50</net_end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n");
    // Every flag set: each preference once, and the result reads back.
    mask.set_all();
    std::string all = data_written([&](MIOFILE& m) { gp.write_subset(m, mask); });
    EXPECT_THAT(all, Not(HasSubstr("suspend_cpu_usage")));
    DataParse p(all);
    GLOBAL_PREFS back;
    GLOBAL_PREFS_MASK back_mask;
    bool found;
    ASSERT_EQ(back.parse(p.xp, "", found, back_mask), 0);
    EXPECT_EQ(back.max_cpus, 6);
    // The fraction 0.6 went out as 60.000000 percent and comes back divided by 100, hence a
    // tolerance.
    EXPECT_NEAR(back.vm_max_used_fraction, 0.6, 1e-9);
    EXPECT_TRUE(back_mask.work_buf_min_days);
    EXPECT_FALSE(back_mask.suspend_cpu_usage);
}

// The element names of a written document, in the order they appear.
std::vector<std::string> element_names(const std::string& xml) {
    std::vector<std::string> names;
    // Each opening bracket is visited in turn and closing tags are skipped. For "<a>" at position
    // 0 the end is at 2, so one character from position 1 is taken. Attributes or a trailing slash
    // would become part of the name, so this suits plain elements like the ones compared here.
    for (size_t p = xml.find('<'); p != std::string::npos; p = xml.find('<', p + 1)) {
        if (xml[p + 1] == '/') continue;
        size_t e = xml.find('>', p);
        names.push_back(xml.substr(p + 1, e - p - 1));
    }
    return names;
}

TEST(GlobalPrefs, WriteSubsetKeepsItsOwnOrder) {
    GLOBAL_PREFS gp;
    GLOBAL_PREFS_MASK mask;
    mask.set_all();
    // Needed because set_all() does not raise this flag, and the expected list includes the
    // element.
    mask.suspend_cpu_usage = true;
    std::string out = data_written([&](MIOFILE& m) { gp.write_subset(m, mask); });
    const std::vector<std::string> expected = {
        "global_preferences", "run_on_batteries", "run_if_user_active",
        "run_gpu_if_user_active", "idle_time_to_run", "suspend_if_no_recent_input",
        "suspend_cpu_usage", "start_hour", "end_hour", "net_start_hour", "net_end_hour",
        "leave_apps_in_memory", "battery_charge_min_pct", "battery_max_temperature",
        "confirm_before_connecting", "hangup_if_dialed", "dont_verify_images",
        "work_buf_min_days", "work_buf_additional_days", "max_ncpus_pct", "max_cpus",
        "cpu_scheduling_period_minutes", "disk_interval", "disk_max_used_gb",
        "disk_max_used_pct", "disk_min_free_gb", "vm_max_used_pct", "ram_max_used_busy_pct",
        "ram_max_used_idle_pct", "max_bytes_sec_up", "max_bytes_sec_down", "cpu_usage_limit",
        "daily_xfer_limit_mb", "daily_xfer_period_days", "network_wifi_only"};
    // This order is not that of write(): idle_time_to_run comes earlier here, and
    // override_file_present does not appear.
    EXPECT_EQ(element_names(out), expected) << out;
    EXPECT_THAT(out, HasSubstr("   <suspend_cpu_usage>25.000000</suspend_cpu_usage>\n"));
    // A raised flag writes max_cpus even when it is 0, whereas write() left it out for the same
    // value.
    EXPECT_THAT(out, HasSubstr("   <max_cpus>0</max_cpus>\n"));
}

}  // namespace
