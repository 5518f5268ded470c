// Global preferences: defaults, the <global_preferences> reader with venues
// and weekday windows, the writers, and the daily-window checks.
#include "prefs.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "miofile.h"
#include "platform.h"
#include "status_text.h"
#include "util.h"
#include "xml_parser.h"
#include "xml_util.h"

// ---- daily windows ----

bool TIME_SPAN::suspended(double hour) const {
    // Equal hours mean no restriction at all, not an empty window. A span cleared to 0 and 0
    // therefore never suspends.
    if (start_hour == end_hour) return false;
    if (start_hour == 0 && end_hour == 24) return false;
    // The pair 24 and 0 is the special way to say the whole day is closed. It is the reverse of 0
    // and 24, which leaves the whole day open.
    if (start_hour == 24 && end_hour == 0) return true;
    // Hours are fractions of a day's 24. With a window of 8 to 17, 7.5 is suspended and 17 exactly
    // still runs. With 22 to 6, the test below lets 23 and 3 run, because neither lies between 6
    // and 22, while 12 is suspended and so is 6 exactly.
    if (start_hour < end_hour) {
        return hour < start_hour || hour > end_hour;
    }
    // The window runs across midnight.
    return hour >= end_hour && hour < start_hour;
}

// Classifies the span with the same special cases, in the same order, as suspended(). The two must
// change together, or the mode reported here would disagree with what suspended() decides. Between
// covers both ordinary windows and those that run across midnight.
TIME_SPAN::TimeMode TIME_SPAN::mode() const {
    if (start_hour == end_hour) return Always;
    if (start_hour == 0 && end_hour == 24) return Always;
    if (start_hour == 24 && end_hour == 0) return Never;
    return Between;
}

// Clearing is_set is what takes a day's entry out of use, since both TIME_PREFS::suspended() and
// write_day_prefs() test it before they look at the hours.
void WEEK_PREFS::clear() {
    for (auto& s : weekday_spans) {
        s.is_set = false;
        s.start_hour = 0;
        s.end_hour = 0;
    }
}

// Days run from 0 to 6, matching tm_wday, where 0 is Sunday. A day outside that range is ignored
// without any report to the caller.
void WEEK_PREFS::set(int day, double start, double end) {
    if (day < 0 || day > 6) return;
    weekday_spans[day] = TIME_SPAN(start, end);
}

// Copies only the two hours into a fresh span, so the entry keeps no link to the caller's object,
// which may be changed or freed afterwards. A null span leaves the day as it was; use unset() to
// remove an entry.
void WEEK_PREFS::set(int day, TIME_SPAN* span) {
    if (day < 0 || day > 6 || !span) return;
    weekday_spans[day] = TIME_SPAN(span->start_hour, span->end_hour);
}

// The old hours stay in the entry but no longer count, and the day falls back to the daily window.
void WEEK_PREFS::unset(int day) {
    if (day < 0 || day > 6) return;
    weekday_spans[day].is_set = false;
}

// The result is an unrestricted window: equal hours make suspended() return false, and with no
// weekday entries left nothing overrides that.
void TIME_PREFS::clear() {
    is_set = false;
    start_hour = 0;
    end_hour = 0;
    weekly.clear();
}

// Takes a time in seconds since the epoch and judges it in the host's local time. A weekday entry
// replaces the daily window for that day completely; the two are not combined.
bool TIME_PREFS::suspended(double now) const {
    time_t t = (time_t)now;
    struct tm tm;
    // With no local time to go by, the daily window is judged as if it were midnight, and weekday
    // entries are not consulted because the day is unknown.
    if (!platform_local_time(t, tm)) return TIME_SPAN::suspended(0);
    // The divisor is a floating-point constant, so the fraction of the hour survives. For 14:30:00
    // this is 52200 / 3600. = 14.5.
    double hour = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 3600.;
    int day = tm.tm_wday;
    // The entry is chosen by the current day, even for a window that crosses midnight. With 22 to
    // 6 set for Friday, 03:00 on Friday is inside it, but 03:00 on Saturday is judged by
    // Saturday's entry, or by the daily window if Saturday has none.
    if (day >= 0 && day <= 6 && weekly.weekday_spans[day].is_set) {
        return weekly.weekday_spans[day].suspended(hour);
    }
    // The qualified name is needed here. A plain call to suspended() would pick this same method
    // and recurse, with an hour taken for a time stamp.
    return TIME_SPAN::suspended(hour);
}

// ---- mask ----

namespace {
// A pointer to a bool member of the mask. It lets clear(), set_all() and are_prefs_set() loop over
// one table instead of each naming the flags.
typedef bool GLOBAL_PREFS_MASK::*MASK_FLAG;
// In index order.
const MASK_FLAG mask_flags[] = {
    &GLOBAL_PREFS_MASK::battery_charge_min_pct,
    &GLOBAL_PREFS_MASK::battery_max_temperature,
    &GLOBAL_PREFS_MASK::confirm_before_connecting,
    &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes,
    &GLOBAL_PREFS_MASK::cpu_usage_limit,
    &GLOBAL_PREFS_MASK::daily_xfer_limit_mb,
    &GLOBAL_PREFS_MASK::daily_xfer_period_days,
    &GLOBAL_PREFS_MASK::disk_interval,
    &GLOBAL_PREFS_MASK::disk_max_used_gb,
    &GLOBAL_PREFS_MASK::disk_max_used_pct,
    &GLOBAL_PREFS_MASK::disk_min_free_gb,
    &GLOBAL_PREFS_MASK::dont_verify_images,
    &GLOBAL_PREFS_MASK::end_hour,
    &GLOBAL_PREFS_MASK::hangup_if_dialed,
    &GLOBAL_PREFS_MASK::idle_time_to_run,
    &GLOBAL_PREFS_MASK::leave_apps_in_memory,
    &GLOBAL_PREFS_MASK::max_bytes_sec_down,
    &GLOBAL_PREFS_MASK::max_bytes_sec_up,
    &GLOBAL_PREFS_MASK::max_cpus,
    &GLOBAL_PREFS_MASK::max_ncpus_pct,
    &GLOBAL_PREFS_MASK::net_end_hour,
    &GLOBAL_PREFS_MASK::net_start_hour,
    &GLOBAL_PREFS_MASK::network_wifi_only,
    &GLOBAL_PREFS_MASK::ram_max_used_busy_pct,
    &GLOBAL_PREFS_MASK::ram_max_used_idle_pct,
    &GLOBAL_PREFS_MASK::run_if_user_active,
    &GLOBAL_PREFS_MASK::run_gpu_if_user_active,
    &GLOBAL_PREFS_MASK::run_on_batteries,
    &GLOBAL_PREFS_MASK::start_hour,
    &GLOBAL_PREFS_MASK::suspend_cpu_usage,
    &GLOBAL_PREFS_MASK::suspend_if_no_recent_input,
    &GLOBAL_PREFS_MASK::vm_max_used_pct,
    &GLOBAL_PREFS_MASK::work_buf_additional_days,
    &GLOBAL_PREFS_MASK::work_buf_min_days,
};
// Adding a preference means adding its flag to the table and raising this number. The check counts
// table entries only, so a flag that is added to the struct but not to the table still compiles,
// and the loops below would then pass it by.
static_assert(sizeof(mask_flags) / sizeof(mask_flags[0]) == 34, "one entry per preference");
}  // namespace

void GLOBAL_PREFS_MASK::clear() {
    for (MASK_FLAG f : mask_flags) this->*f = false;
}

void GLOBAL_PREFS_MASK::set_all() {
    for (MASK_FLAG f : mask_flags) this->*f = true;
    suspend_cpu_usage = false;
}

// True as soon as one flag in the table is set. write_subset() uses this to decide whether there
// is anything to write.
bool GLOBAL_PREFS_MASK::are_prefs_set() const {
    for (MASK_FLAG f : mask_flags) {
        if (this->*f) return true;
    }
    return false;
}

// Looks at a fixed choice of nine flags rather than the table, so a mask holding only, say,
// disk_interval gives true from are_prefs_set() and false here.
bool GLOBAL_PREFS_MASK::are_simple_prefs_set() const {
    return cpu_usage_limit || disk_max_used_gb || end_hour || idle_time_to_run ||
           net_end_hour || net_start_hour || run_if_user_active || run_on_batteries ||
           start_hour;
}

// ---- preferences ----

GLOBAL_PREFS::GLOBAL_PREFS() {
    run_times.clear();
    network_times.clear();
    // Written by write() but set by nothing else.
    override_file_present = false;
    init();
}

// Resets the preference values but leaves source_project, source_scheduler, mod_time and
// host_specific alone. parse_override() depends on this: it calls defaults() in the middle of a
// document, when a matching venue starts, and what was already read about the source has to
// survive.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    // This drops the weekday windows along with the daily hours, so a matching venue does not
    // inherit weekday entries that came before it in the document.
    run_times.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    network_times.clear();
    network_wifi_only = false;
    // Memory limits are held as fractions, while the XML and the mask names use percentages. The
    // readers divide by 100 and the writers multiply, so 0.5 here is written as 50.
    ram_max_used_busy_fraction = 0.5;
    ram_max_used_idle_fraction = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_fraction = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

// Full reset: the values from defaults() plus the details of where the preferences came from and
// when. Use defaults() alone when those details must be kept.
void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

// Prepares for a document in which a missing flag element does not mean the value from defaults().
// For example, defaults() sets run_if_user_active to true, but a document that leaves the element
// out ends up with false. It must run after defaults(), which would otherwise overwrite these
// values.
void GLOBAL_PREFS::clear_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// Reads a complete set of preferences: everything is reset first, so nothing from an earlier read
// remains. Call parse_override() directly to lay a partial document over the current values
// instead.
int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    init();
    clear_bools();
    return parse_override(xp, host_venue, found_venue, mask);
}

// Reads one weekday entry, starting just after its opening tag. Values are gathered in locals and
// stored only at the closing tag, because day_of_week may come after the hours, and so that a bad
// entry changes nothing.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    // Starts out of range so that an entry without a day_of_week element fails the check at the
    // closing tag.
    int day_of_week = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    bool have_run = false, have_net = false;

    while (!xp.next_tag()) {
        if (!xp.current_is_tag) continue;
        if (xp.match_tag("/day_prefs")) {
            if (day_of_week < 0 || day_of_week > 6) return ERR_XML_PARSE;
            // One hour is enough to create the window, and the other then stays 0. A lone
            // start_hour of 9 gives 9 to 0, which runs across midnight and so suspends from 0 up
            // to 9. The computing and network windows are tracked separately, so an entry can set
            // one and leave the other to the daily window.
            if (have_run) run_times.weekly.set(day_of_week, start, end);
            if (have_net) network_times.weekly.set(day_of_week, net_start, net_end);
            return 0;
        }
        if (xp.parse_int("day_of_week", day_of_week)) continue;
        if (xp.parse_double("start_hour", start)) {
            have_run = true;
            continue;
        }
        if (xp.parse_double("end_hour", end)) {
            have_run = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_start)) {
            have_net = true;
            continue;
        }
        if (xp.parse_double("net_end_hour", net_end)) {
            have_net = true;
            continue;
        }
        xp.skip_unexpected(xp.current_tag, true, "GLOBAL_PREFS::parse_day");
    }
    // The input ended before the closing tag, so the entry is discarded.
    return ERR_XML_PARSE;
}

// Where the preferences come from and when they were set.
bool GLOBAL_PREFS::parse_source_item(XML_PARSER& xp) {
    // These elements have no flag in the mask, which is why this reader does not take one. True
    // means the element was recognised and no other reader should see it, as in the readers that
    // follow.
    double d;
    bool b;
    if (xp.parse_str("source_project", source_project, sizeof(source_project))) return true;
    if (xp.parse_str("source_scheduler", source_scheduler, sizeof(source_scheduler))) {
        return true;
    }
    if (xp.parse_double("mod_time", d)) {
        // A clock running ahead on the sender's side must not date these
        // preferences in the future.
        double now = dtime();
        // The value goes through a local so that the stored time is at most the present. If the
        // document says 2000 and the clock says 1500, 1500 is kept; an earlier time is kept as it
        // is.
        mod_time = d > now ? now : d;
        return true;
    }
    if (xp.parse_bool("host_specific", b)) {
        host_specific = b;
        return true;
    }
    return false;
}

// When work runs: batteries, the user's activity, the hours and the days.
bool GLOBAL_PREFS::parse_when_to_run_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    // A mask flag is raised only when its element was taken from the document. That is how a
    // caller tells a value that was given from one that merely holds its default.
    if (xp.parse_double("battery_charge_min_pct", battery_charge_min_pct)) {
        mask.battery_charge_min_pct = true;
        return true;
    }
    if (xp.parse_double("battery_max_temperature", battery_max_temperature)) {
        mask.battery_max_temperature = true;
        return true;
    }
    if (xp.parse_bool("run_on_batteries", run_on_batteries)) {
        mask.run_on_batteries = true;
        return true;
    }
    if (xp.parse_bool("run_if_user_active", run_if_user_active)) {
        mask.run_if_user_active = true;
        return true;
    }
    if (xp.parse_bool("run_gpu_if_user_active", run_gpu_if_user_active)) {
        mask.run_gpu_if_user_active = true;
        return true;
    }
    if (xp.parse_double("idle_time_to_run", idle_time_to_run)) {
        mask.idle_time_to_run = true;
        return true;
    }
    if (xp.parse_double("suspend_if_no_recent_input", suspend_if_no_recent_input)) {
        mask.suspend_if_no_recent_input = true;
        return true;
    }
    if (xp.parse_double("suspend_cpu_usage", suspend_cpu_usage)) {
        mask.suspend_cpu_usage = true;
        return true;
    }
    // This is the daily window. The same element names inside day_prefs never get here, because
    // parse_day() consumes everything up to its own closing tag.
    if (xp.parse_double("start_hour", run_times.start_hour)) {
        mask.start_hour = true;
        return true;
    }
    if (xp.parse_double("end_hour", run_times.end_hour)) {
        mask.end_hour = true;
        return true;
    }
    if (xp.parse_double("net_start_hour", network_times.start_hour)) {
        mask.net_start_hour = true;
        return true;
    }
    if (xp.parse_double("net_end_hour", network_times.end_hour)) {
        mask.net_end_hour = true;
        return true;
    }
    if (xp.match_tag("day_prefs")) {
        // A bad weekday entry is dropped; the rest still counts.
        parse_day(xp);
        return true;
    }
    return false;
}

// How much of the processors work takes, and the work buffered for them.
bool GLOBAL_PREFS::parse_processor_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    double d;
    int n;
    if (xp.parse_bool("leave_apps_in_memory", leave_apps_in_memory)) {
        mask.leave_apps_in_memory = true;
        return true;
    }
    if (xp.parse_double("work_buf_min_days", d)) {
        // Negative amounts become 0 and still count as given, so the mask flag is set either way.
        work_buf_min_days = d < 0 ? 0 : d;
        mask.work_buf_min_days = true;
        return true;
    }
    if (xp.parse_double("work_buf_additional_days", d)) {
        work_buf_additional_days = d < 0 ? 0 : d;
        mask.work_buf_additional_days = true;
        return true;
    }
    if (xp.parse_double("max_ncpus_pct", d)) {
        // Clamped to 0 through 100: 150 is stored as 100 and -5 as 0.
        if (d < 0) d = 0;
        if (d > 100) d = 100;
        max_ncpus_pct = d;
        mask.max_ncpus_pct = true;
        return true;
    }
    if (xp.parse_int("max_cpus", n)) {
        max_cpus = n < 0 ? 0 : n;
        mask.max_cpus = true;
        return true;
    }
    if (xp.parse_double("cpu_scheduling_period_minutes", d)) {
        // Zero, negative and tiny periods are replaced by 60, the same figure defaults() uses.
        // Change both together.
        cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
        mask.cpu_scheduling_period_minutes = true;
        return true;
    }
    if (xp.parse_double("cpu_usage_limit", d)) {
        // A limit outside the range is not clamped but ignored: the earlier value stays and the
        // mask flag is not raised. The method still returns true, since the element itself is
        // known and must not be treated as unexpected.
        if (d > 0 && d <= 100) {
            cpu_usage_limit = d;
            mask.cpu_usage_limit = true;
        }
        return true;
    }
    return false;
}

// Disk, memory and virtual memory limits.
bool GLOBAL_PREFS::parse_storage_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    double d;
    if (xp.parse_bool("dont_verify_images", dont_verify_images)) {
        mask.dont_verify_images = true;
        return true;
    }
    if (xp.parse_double("disk_interval", d)) {
        disk_interval = d < 0 ? 0 : d;
        mask.disk_interval = true;
        return true;
    }
    if (xp.parse_double("disk_max_used_gb", disk_max_used_gb)) {
        mask.disk_max_used_gb = true;
        return true;
    }
    if (xp.parse_double("disk_max_used_pct", disk_max_used_pct)) {
        mask.disk_max_used_pct = true;
        return true;
    }
    if (xp.parse_double("disk_min_free_gb", disk_min_free_gb)) {
        mask.disk_min_free_gb = true;
        return true;
    }
    if (xp.parse_double("vm_max_used_pct", d)) {
        // Stored as a fraction, so 75 becomes 0.75. Unlike the two memory limits below, a 0 is
        // kept as 0.
        vm_max_used_fraction = d / 100;
        mask.vm_max_used_pct = true;
        return true;
    }
    if (xp.parse_double("ram_max_used_busy_pct", d)) {
        // A percentage of 0 is read as no reduction: it becomes 100 and is stored as the fraction
        // 1. The idle limit below follows the same rule.
        if (d == 0) d = 100;
        ram_max_used_busy_fraction = d / 100;
        mask.ram_max_used_busy_pct = true;
        return true;
    }
    if (xp.parse_double("ram_max_used_idle_pct", d)) {
        if (d == 0) d = 100;
        ram_max_used_idle_fraction = d / 100;
        mask.ram_max_used_idle_pct = true;
        return true;
    }
    return false;
}

// The network: connecting, bandwidth and the transfer limit.
bool GLOBAL_PREFS::parse_network_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    double d;
    int n;
    bool b;
    if (xp.parse_bool("confirm_before_connecting", confirm_before_connecting)) {
        mask.confirm_before_connecting = true;
        return true;
    }
    if (xp.parse_bool("hangup_if_dialed", hangup_if_dialed)) {
        mask.hangup_if_dialed = true;
        return true;
    }
    if (xp.parse_double("max_bytes_sec_up", d)) {
        // A negative rate becomes 0 and counts as given, in contrast to the daily transfer
        // settings below, where a negative value is dropped.
        max_bytes_sec_up = d < 0 ? 0 : d;
        mask.max_bytes_sec_up = true;
        return true;
    }
    if (xp.parse_double("max_bytes_sec_down", d)) {
        max_bytes_sec_down = d < 0 ? 0 : d;
        mask.max_bytes_sec_down = true;
        return true;
    }
    if (xp.parse_double("daily_xfer_limit_mb", d)) {
        // A negative limit leaves both the earlier value and the mask untouched. Zero is accepted,
        // and the period in days below works the same way.
        if (d >= 0) {
            daily_xfer_limit_mb = d;
            mask.daily_xfer_limit_mb = true;
        }
        return true;
    }
    if (xp.parse_int("daily_xfer_period_days", n)) {
        if (n >= 0) {
            daily_xfer_period_days = n;
            mask.daily_xfer_period_days = true;
        }
        return true;
    }
    if (xp.parse_bool("network_wifi_only", b)) {
        network_wifi_only = b;
        return true;
    }
    return false;
}

// Applies a document on top of the current values: only elements that are present change anything,
// and the mask reports which ones those were. A venue whose name equals host_venue is the
// exception, as it starts again from the defaults. Returns 0 once the preferences are complete, or
// ERR_XML_PARSE if the input runs out first, in which case values read up to then remain.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    char attrs[256], venue_name[256];
    bool in_venue = false, in_correct_venue = false;

    // The name goes to strcmp() below, which must not be given a null pointer.
    if (!host_venue) host_venue = "";
    found_venue = false;
    mask.clear();
    attrs[0] = 0;

    while (!xp.next_tag(attrs, sizeof(attrs))) {
        if (!xp.current_is_tag) continue;
        // Skipping the opening tag here lets the method work whether or not the caller has already
        // read it.
        if (xp.match_tag("global_preferences")) continue;
        if (xp.match_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.match_tag("/venue")) {
                // The host's own venue is the last word.
                if (in_correct_venue) return 0;
                in_venue = false;
                in_correct_venue = false;
                continue;
            }
            // Everything inside another host's venue is passed over, weekday entries included,
            // until its closing tag. The test for that tag has to come first, or the loop would
            // never leave the venue.
            if (!in_correct_venue) continue;
        } else if (strstr(xp.current_tag, "venue")) {
            in_venue = true;
            parse_attr(attrs, "name", venue_name, sizeof(venue_name));
            if (!strcmp(venue_name, host_venue)) {
                // The venue replaces the general preferences rather than adding to them. If
                // cpu_usage_limit was 50 before the venue and the venue does not mention it, the
                // result is 100. The mask is cleared as well, so it describes the venue's elements
                // only.
                defaults();
                clear_bools();
                mask.clear();
                in_correct_venue = true;
                // Unlike in_correct_venue, this reports to the caller and stays true after the
                // return.
                found_venue = true;
            } else {
                in_correct_venue = false;
            }
            continue;
        }

        // Each element is taken by the one reader of its kind.
        if (parse_source_item(xp) ||
            parse_when_to_run_item(xp, mask) ||
            parse_processor_item(xp, mask) ||
            parse_storage_item(xp, mask) ||
            parse_network_item(xp, mask)) {
            continue;
        }
        xp.skip_unexpected(xp.current_tag, false, "GLOBAL_PREFS::parse_override");
    }
    // No closing tag was seen, neither of the document nor of the host's own venue.
    return ERR_XML_PARSE;
}

// If the file can't be opened, the current preferences and found_venue are left as they were. Once
// parsing starts, the old values are gone even if it fails, because parse() resets them first.
int GLOBAL_PREFS::parse_file(const char* path, const char* host_venue, bool& found_venue) {
    FILE* f = fopen(path, "r");
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // Needed only to satisfy parse(); the caller is not told which preferences the file contained.
    GLOBAL_PREFS_MASK mask;
    // The result is kept so that the file is closed on success and failure alike.
    int retval = parse(xp, host_venue, found_venue, mask);
    fclose(f);
    return retval;
}

// ---- writers ----

int GLOBAL_PREFS::write(MIOFILE& out) {
    // One format string covers the whole block, so the arguments must match its placeholders in
    // number, order and type. A new element needs its line and its argument at the same position.
    // Flags are written as 1 or 0, and the memory fractions go back to percentages, so 0.75
    // becomes 75.
    out.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        source_project, mod_time, battery_charge_min_pct, battery_max_temperature,
        run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
        suspend_if_no_recent_input, suspend_cpu_usage, run_times.start_hour,
        run_times.end_hour, network_times.start_hour, network_times.end_hour,
        leave_apps_in_memory ? 1 : 0, confirm_before_connecting ? 1 : 0,
        hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0, work_buf_min_days,
        work_buf_additional_days, max_ncpus_pct, cpu_scheduling_period_minutes,
        disk_interval, disk_max_used_gb, disk_max_used_pct, disk_min_free_gb,
        vm_max_used_fraction * 100, ram_max_used_busy_fraction * 100,
        ram_max_used_idle_fraction * 100, idle_time_to_run, max_bytes_sec_up,
        max_bytes_sec_down, cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days,
        override_file_present ? 1 : 0, network_wifi_only ? 1 : 0);
    // A max_cpus of 0 can be left out, because parse() starts from defaults(), which sets it to 0.
    if (max_cpus) {
        out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    }
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

// Shared by write() and write_subset(). Each day with at least one window gets an element in the
// form parse_day() reads, and only the windows that are set are written, so the other one is still
// unset after reading back.
void GLOBAL_PREFS::write_day_prefs(MIOFILE& out) {
    for (int i = 0; i < 7; i++) {
        const TIME_SPAN& run = run_times.weekly.weekday_spans[i];
        const TIME_SPAN& net = network_times.weekly.weekday_spans[i];
        if (!run.is_set && !net.is_set) continue;
        out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", i);
        if (run.is_set) {
            // Hours are rounded to two decimals, which is steps of 36 seconds: 8:20, or 8.3333,
            // comes back as 8.33. The daily hours are written with six decimals.
            out.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                       run.start_hour, run.end_hour);
        }
        if (net.is_set) {
            out.printf(
                "      <net_start_hour>%.02f</net_start_hour>\n"
                "      <net_end_hour>%.02f</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
}

// Writes only the preferences flagged in the mask, in the form parse_override() accepts. Leaving
// an element out matters as much as writing it, since a reader that overlays the result keeps its
// own value for whatever is absent.
int GLOBAL_PREFS::write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask) {
    // With no flags set, nothing is written, not even an empty outer element.
    if (!mask.are_prefs_set()) return 0;
    out.printf("<global_preferences>\n");
    if (mask.run_on_batteries) {
        out.printf("   <run_on_batteries>%d</run_on_batteries>\n", run_on_batteries ? 1 : 0);
    }
    if (mask.run_if_user_active) {
        out.printf("   <run_if_user_active>%d</run_if_user_active>\n",
                   run_if_user_active ? 1 : 0);
    }
    if (mask.run_gpu_if_user_active) {
        out.printf("   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n",
                   run_gpu_if_user_active ? 1 : 0);
    }
    if (mask.idle_time_to_run) {
        out.printf("   <idle_time_to_run>%f</idle_time_to_run>\n", idle_time_to_run);
    }
    if (mask.suspend_if_no_recent_input) {
        out.printf("   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n",
                   suspend_if_no_recent_input);
    }
    if (mask.suspend_cpu_usage) {
        out.printf("   <suspend_cpu_usage>%f</suspend_cpu_usage>\n", suspend_cpu_usage);
    }
    if (mask.start_hour) {
        out.printf("   <start_hour>%f</start_hour>\n", run_times.start_hour);
    }
    if (mask.end_hour) {
        out.printf("   <end_hour>%f</end_hour>\n", run_times.end_hour);
    }
    if (mask.net_start_hour) {
        out.printf("   <net_start_hour>%f</net_start_hour>\n", network_times.start_hour);
    }
    if (mask.net_end_hour) {
        out.printf("   <net_end_hour>%f</net_end_hour>\n", network_times.end_hour);
    }
    if (mask.leave_apps_in_memory) {
        out.printf("   <leave_apps_in_memory>%d</leave_apps_in_memory>\n",
                   leave_apps_in_memory ? 1 : 0);
    }
    if (mask.battery_charge_min_pct) {
        out.printf("   <battery_charge_min_pct>%f</battery_charge_min_pct>\n",
                   battery_charge_min_pct);
    }
    if (mask.battery_max_temperature) {
        out.printf("   <battery_max_temperature>%f</battery_max_temperature>\n",
                   battery_max_temperature);
    }
    if (mask.confirm_before_connecting) {
        out.printf("   <confirm_before_connecting>%d</confirm_before_connecting>\n",
                   confirm_before_connecting ? 1 : 0);
    }
    if (mask.hangup_if_dialed) {
        out.printf("   <hangup_if_dialed>%d</hangup_if_dialed>\n", hangup_if_dialed ? 1 : 0);
    }
    if (mask.dont_verify_images) {
        out.printf("   <dont_verify_images>%d</dont_verify_images>\n",
                   dont_verify_images ? 1 : 0);
    }
    if (mask.work_buf_min_days) {
        out.printf("   <work_buf_min_days>%f</work_buf_min_days>\n", work_buf_min_days);
    }
    if (mask.work_buf_additional_days) {
        out.printf("   <work_buf_additional_days>%f</work_buf_additional_days>\n",
                   work_buf_additional_days);
    }
    if (mask.max_ncpus_pct) {
        out.printf("   <max_ncpus_pct>%f</max_ncpus_pct>\n", max_ncpus_pct);
    }
    // Here the flag decides and not the value, so a max_cpus of 0 is written, unlike in write().
    // An override needs that to put 0 in place of a nonzero setting.
    if (mask.max_cpus) {
        out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    }
    if (mask.cpu_scheduling_period_minutes) {
        out.printf("   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n",
                   cpu_scheduling_period_minutes);
    }
    if (mask.disk_interval) {
        out.printf("   <disk_interval>%f</disk_interval>\n", disk_interval);
    }
    if (mask.disk_max_used_gb) {
        out.printf("   <disk_max_used_gb>%f</disk_max_used_gb>\n", disk_max_used_gb);
    }
    if (mask.disk_max_used_pct) {
        out.printf("   <disk_max_used_pct>%f</disk_max_used_pct>\n", disk_max_used_pct);
    }
    if (mask.disk_min_free_gb) {
        out.printf("   <disk_min_free_gb>%f</disk_min_free_gb>\n", disk_min_free_gb);
    }
    // The mask flag is named after the percentage in the XML, while the member holds a fraction,
    // hence the factor of 100 here and for the two memory limits.
    if (mask.vm_max_used_pct) {
        out.printf("   <vm_max_used_pct>%f</vm_max_used_pct>\n", vm_max_used_fraction * 100);
    }
    if (mask.ram_max_used_busy_pct) {
        out.printf("   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n",
                   ram_max_used_busy_fraction * 100);
    }
    if (mask.ram_max_used_idle_pct) {
        out.printf("   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n",
                   ram_max_used_idle_fraction * 100);
    }
    if (mask.max_bytes_sec_up) {
        out.printf("   <max_bytes_sec_up>%f</max_bytes_sec_up>\n", max_bytes_sec_up);
    }
    if (mask.max_bytes_sec_down) {
        out.printf("   <max_bytes_sec_down>%f</max_bytes_sec_down>\n", max_bytes_sec_down);
    }
    if (mask.cpu_usage_limit) {
        out.printf("   <cpu_usage_limit>%f</cpu_usage_limit>\n", cpu_usage_limit);
    }
    if (mask.daily_xfer_limit_mb) {
        out.printf("   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n", daily_xfer_limit_mb);
    }
    if (mask.daily_xfer_period_days) {
        out.printf("   <daily_xfer_period_days>%d</daily_xfer_period_days>\n",
                   daily_xfer_period_days);
    }
    if (mask.network_wifi_only) {
        out.printf("   <network_wifi_only>%d</network_wifi_only>\n", network_wifi_only ? 1 : 0);
    }
    // Weekday windows have no flag in the mask, so every one that is set is written as soon as the
    // mask lets this method get past its first check.
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}
