// The client's start-up data for one job ("init_data.xml"): the record, its
// file format, the process-wide copy the runtime fills, and two path helpers
// that belong with it.
#ifndef LARKSPINDLE_APP_INIT_DATA_H
#define LARKSPINDLE_APP_INIT_DATA_H

#include <cstdio>
#include <string>

#include "hostinfo.h"
#include "prefs.h"
#include "proxy_info.h"

#define INIT_DATA_FILE "init_data.xml"

struct APP_INIT_DATA {
    int major_version;          // client version
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    char* project_preferences;  // owned raw XML text, or null
    int userid;
    int teamid;
    int hostid;
    char user_name[256];        // unescaped
    char team_name[256];        // unescaped
    std::string project_dir;    // paths: of any length
    std::string korva_dir;
    char wu_name[256];
    char result_name[256];
    char authenticator[256];    // the user's account key: never logged
    int slot;
    int client_pid;             // 0 = unknown
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;    // bytes
    double rsc_disk_bound;      // bytes
    double computation_deadline;  // seconds since the epoch
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;   // seconds
    int shm_key;                // -1: use the memory-mapped file
    double wu_cpu_time;

    // Starts cleared, so a fresh record is never read uninitialised.
    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    ~APP_INIT_DATA();
    // Copies every member; project_preferences becomes an own duplicate.
    void copy(const APP_INIT_DATA& other);
    // Every member to its default. project_preferences is set to null without
    // being released: release it first.
    void clear();
};

// Reads one <app_init_data> element from an open file. Returns 0 or a status
// code (ERR_XML_PARSE, ERR_MALLOC, or the preferences reader's error).
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);
// Writes the record as one <app_init_data> element; returns 0.
int write_init_data_file(FILE* f, APP_INIT_DATA& aid);

// The runtime's process-wide start-up data, filled at initialisation.
extern APP_INIT_DATA aid;

// (Re)reads "init_data.xml" from the current directory into `aid`.
// ERR_FOPEN when the file is missing (standalone mode).
int korva_parse_init_data_file();
// Copy `aid` to the caller; return 0.
int korva_get_init_data(APP_INIT_DATA& out);
int korva_get_init_data_p(APP_INIT_DATA* out);

// Maps a logical file name to the file to open: the path in a "<soft_link>"
// element on the first line of the logical file, else the name itself.
// ERR_NULL for a null name, else 0.
int korva_resolve_filename(const char* logical, char* physical, int len);
int korva_resolve_filename_s(const char* logical, std::string& physical);

// "projects/" followed by the project URL in its directory-name form, whole.
std::string url_to_project_dir(const char* url);

#endif
