// The volunteer's computing preferences as the client hands them to a job
// (the <global_preferences> element of init_data.xml), with the mask that
// records which of them a document actually set.
#ifndef LARKSPINDLE_PREFS_H
#define LARKSPINDLE_PREFS_H

class MIOFILE;
class XML_PARSER;

// A daily window in hours since midnight (0 to 24).
struct TIME_SPAN {
    bool is_set;        // in force (used for the weekday entries)
    double start_hour;
    double end_hour;

    // What mode() reports for a span.
    enum TimeMode {
        Always = 7000,  // never suspends: start equals end, or 0 to 24
        Never = 7001,   // always suspended: 24 to 0
        Between = 7002  // any other window
    };

    TIME_SPAN() : is_set(false), start_hour(0), end_hour(0) {}
    TIME_SPAN(double start, double end) : is_set(true), start_hour(start), end_hour(end) {}

    // Whether work is suspended at `hour` (0 <= hour < 24). The end hour itself
    // still runs for a window within one day.
    bool suspended(double hour) const;
    TimeMode mode() const;
};

// One optional window per weekday, 0 = Sunday to 6 = Saturday.
struct WEEK_PREFS {
    TIME_SPAN weekday_spans[7];

    WEEK_PREFS() { clear(); }
    void clear();
    // Days outside 0..6 are ignored.
    void set(int day, double start, double end);
    void set(int day, TIME_SPAN* span);
    void unset(int day);
};

// The every-day window, overridden on weekdays whose entry is set.
struct TIME_PREFS : public TIME_SPAN {
    WEEK_PREFS weekly;

    TIME_PREFS() { clear(); }
    TIME_PREFS(double start, double end) : TIME_SPAN(start, end) { weekly.clear(); }
    // Window 0 to 0 and every weekday entry zero and unset.
    void clear();
    // Whether work is suspended at `now` (seconds since the epoch), judged in
    // local time.
    bool suspended(double now) const;
};

// One flag per preference; index order in the comments.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;         // 0
    bool battery_max_temperature;        // 1
    bool confirm_before_connecting;      // 2
    bool cpu_scheduling_period_minutes;  // 3
    bool cpu_usage_limit;                // 4
    bool daily_xfer_limit_mb;            // 5
    bool daily_xfer_period_days;         // 6
    bool disk_interval;                  // 7
    bool disk_max_used_gb;               // 8
    bool disk_max_used_pct;              // 9
    bool disk_min_free_gb;               // 10
    bool dont_verify_images;             // 11
    bool end_hour;                       // 12
    bool hangup_if_dialed;               // 13
    bool idle_time_to_run;               // 14
    bool leave_apps_in_memory;           // 15
    bool max_bytes_sec_down;             // 16
    bool max_bytes_sec_up;               // 17
    bool max_cpus;                       // 18
    bool max_ncpus_pct;                  // 19
    bool net_end_hour;                   // 20
    bool net_start_hour;                 // 21
    bool network_wifi_only;              // 22
    bool ram_max_used_busy_pct;          // 23
    bool ram_max_used_idle_pct;          // 24
    bool run_if_user_active;             // 25
    bool run_gpu_if_user_active;         // 26
    bool run_on_batteries;               // 27
    bool start_hour;                     // 28
    bool suspend_cpu_usage;              // 29
    bool suspend_if_no_recent_input;     // 30
    bool vm_max_used_pct;                // 31
    bool work_buf_additional_days;       // 32
    bool work_buf_min_days;              // 33

    GLOBAL_PREFS_MASK() { clear(); }
    void clear();
    // Every flag except suspend_cpu_usage.
    void set_all();
    bool are_prefs_set() const;
    // Any of the preferences a simple settings dialog offers.
    bool are_simple_prefs_set() const;
};

struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS run_times;
    double cpu_usage_limit;           // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;             // seconds
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;          // minutes
    bool leave_apps_in_memory;
    double max_bytes_sec_down;        // 0 = no limit
    double max_bytes_sec_up;          // 0 = no limit
    int max_cpus;
    double max_ncpus_pct;
    TIME_PREFS network_times;
    bool network_wifi_only;
    double ram_max_used_busy_fraction;  // exchanged as a percentage
    double ram_max_used_idle_fraction;  // exchanged as a percentage
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;         // percent
    double suspend_if_no_recent_input;  // minutes
    double vm_max_used_fraction;      // exchanged as a percentage
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;

    GLOBAL_PREFS();
    // Every preference to its default; the time windows emptied. mod_time,
    // the two sources and host_specific are left alone.
    void defaults();
    // defaults() plus mod_time, the sources and host_specific reset.
    void init();
    // Applied before a document is read so that bools it leaves out read as
    // false (network_wifi_only as true).
    void clear_bools();

    // Reads a <global_preferences> element from scratch. A venue whose name
    // equals host_venue replaces the general settings. Returns 0 or
    // ERR_XML_PARSE.
    int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // Reads elements over the current values.
    int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // The readers of one preference element each: true when the current
    // tag is one of theirs (read into the preferences and the mask).
    bool parse_source_item(XML_PARSER& xp);  // (not in the mask)
    bool parse_when_to_run_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask);
    bool parse_processor_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask);
    bool parse_storage_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask);
    bool parse_network_item(XML_PARSER& xp, GLOBAL_PREFS_MASK& mask);
    // Reads one <day_prefs> element (its start tag already read).
    int parse_day(XML_PARSER& xp);
    // Reads a preferences file; ERR_FOPEN if it cannot be opened.
    int parse_file(const char* path, const char* host_venue, bool& found_venue);

    int write(MIOFILE& out);
    void write_day_prefs(MIOFILE& out);
    // Only the preferences whose flag is set; nothing at all when none is.
    int write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask);
};

#endif
