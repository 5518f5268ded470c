// Shared declarations of the VBoxManage simulator (see README.md).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim_os.h"

// MinGW's printf attribute checks Microsoft's formats; the simulator is
// built with MinGW's C99 printf (__USE_MINGW_ANSI_STDIO), so it checks GNU's.
#ifdef __MINGW32__
#define VBOXSIM_PRINTF gnu_printf
#else
#define VBOXSIM_PRINTF printf
#endif

namespace vboxsim {

// ---------------------------------------------------------------- utilities
std::string trim(const std::string& s);
std::vector<std::string> split_words(const std::string& s);
std::vector<std::string> split(const std::string& s, char sep);
// A path's parts between separators ('/'; on Windows '\\' too).
std::vector<std::string> split_path(const std::string& s);
bool starts_with(const std::string& s, const std::string& p);
bool ends_with(const std::string& s, const std::string& p);
std::string lower(std::string s);
bool parse_int(const std::string& s, long long& out);
bool parse_double(const std::string& s, double& out);
std::string fmt(const char* f, ...) __attribute__((format(VBOXSIM_PRINTF, 1, 2)));

double now_wall();                       // seconds since the epoch
double now_mono();                       // monotonic seconds
double process_cpu_seconds();            // CPU time of this process
void sleep_seconds(double s);
// The simulated machine's clock, in which guest steps (sleep, heartbeat
// periods, wait timeouts) and fault durations count. A test may run it
// faster than real time with {home}/vboxsim/time_scale (one number, read
// once per process), as it runs the wrapper's; CPU time (burn) and every
// text the tool prints stay real.
double sim_time_scale();
double guest_now();                 // monotonic, scale times faster
void guest_pause(double seconds);   // a sleep of the simulated machine's seconds
std::string iso_time(double t, bool zulu);  // 2024-05-02T09:14:03.512000000[Z]
std::string elapsed_stamp(double seconds);  // HH:MM:SS.ffffff

bool read_file(const std::string& path, std::string& out);
bool write_file_atomic(const std::string& path, const std::string& data);
bool append_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
bool mkdir_p(const std::string& path);
std::string dir_name(const std::string& path);
std::string base_name(const std::string& path);
std::string absolute_path(const std::string& path);
std::string new_uuid();
// A UUID that is always the same for the same seed.
std::string stable_uuid(const std::string& seed);
std::string strip_braces(const std::string& s);
bool looks_like_uuid(const std::string& s);

// Percent-encoding used by the registry's record lines.
std::string enc(const std::string& s);
std::string dec(const std::string& s);

// Advisory lock on a file; released by the destructor.
class FileLock {
 public:
  FileLock(const std::string& path, bool exclusive);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  void release();
  bool held() const { return lock_ >= 0; }

 private:
  intptr_t lock_ = -1;
};

// ---------------------------------------------------------------- paths
struct Paths {
  std::string home;        // VBOX_USER_HOME or $HOME/.VirtualBox
  std::string state;       // home/vboxsim
  std::string registry;    // state/registry
  std::string lock;        // state/lock
  std::string faults;      // state/faults or $VBOXSIM_FAULT_FILE
  std::string invocations; // state/invocations.log
  std::string run;         // state/run
  std::string svclog;      // home/VBoxSVC.log
};
const Paths& paths();
void init_paths();

// ---------------------------------------------------------------- version
// The version played (sim_versions.cpp): chosen per home with
// `VBoxManage __sim version X.Y.Z`, or by the fault file.
struct Version {
  std::string text = "7.0.20r163906";  // as --version prints it
  int major = 7, minor = 0, patch = 20;
  std::string suffix;                  // distribution builds: "_Ubuntu", "_OSE"
  std::string revision = "163906";
  bool at_least(int ma, int mi, int pa = 0) const;
  std::string dotted() const;  // 7.0.20
  std::string banner() const;  // 7.0.20 r163906 (log banners)
  int year() const;            // the year it was built
};
bool parse_version(const std::string& text, Version& v);
const Version& version();
// Differences between versions a caller can see; has() tells whether the
// version played shows it.
enum class Trait {
  ContextLinePrefixed,
  NamedStartMessages,
  WrapComponents,
  ModernMediumInfo,
  HostinfoCpuFeatures,
  StartupExitCodeHex,
  VboxconfigAdvice,
  HostinfoNestedHwVirt,
  E1000NamedStats,
  NotRunningPeriod,
  AbortedSaved,
  Translations,
  PowerUpHrc,
  NewLogo,
  HostinfoVmsaveVmload,
  WideExtpackLabels,
  ExtpackRenamed,
  ProductRenamed,
  VrdeInBase,
  NoSataPortCount,
  AudioDeprecated,
  LogoDespiteNologo,
  MediumProperties,
};
bool has(Trait t);
std::string driver_warning(const std::string& kernel);  // the vboxdrv block (Oracle's packages)
std::string distribution_driver_warning(const std::string& kernel);  // Debian's and Ubuntu's
int sim_command(const std::vector<std::string>& args);  // __sim ...
std::string extpack_listing();   // list extpacks
std::string extpack_log_line();  // under "Installed Extension Packs:" in VBox.log
// A VM with remote desktop on gets a server: from the pack, from 7.2.6 from
// the base package.
bool remote_desktop_available();
struct VM;
// The state of a VM whose process died: from 7.0 a saved state it had is kept.
std::string crashed_state(const VM& vm);
// showhdinfo in the layout of 4.x, from the layout of 5.0 and later.
std::string old_medium_layout(const std::string& modern);

// ---------------------------------------------------------------- language
// From 7.0 the tool answers in the language of `setproperty language`,
// else of the locale (sim_language.cpp).
bool german();
std::string translate(const std::string& text);
int cmd_setproperty(const std::vector<std::string>& args);

// ---------------------------------------------------------------- registry
struct Controller {
  std::string name, bus, model;
  bool hostiocache = true;
  int portcount = 2;
  bool bootable = true;
};
struct Attachment {
  std::string ctl;
  int port = 0, device = 0;
  std::string type;    // hdd, fdd, dvddrive
  std::string medium;  // absolute path; empty = empty drive
};
struct SharedFolder {
  std::string name, hostpath;
  bool writable = true, automount = false;
};
struct BwGroup {
  std::string name, type;  // Network | Disk
  long long limit = 0;     // bytes per second
};
struct GuestPos {
  int step = 0;
  double remaining = -1;  // time left in the current step; <0 = not begun
};
struct Snapshot {
  std::string uuid, name, description, parent, time;
  bool online = false;
  GuestPos pos;
  long long disk_size = -1;  // bytes of the VM's hard disk image when taken; <0 = unknown
};
struct VM {
  std::string name, uuid, ostype, cfgfile, description;
  std::string state = "poweroff";
  std::string state_time;
  std::map<std::string, std::string> settings;
  std::vector<Controller> controllers;
  std::vector<Attachment> attachments;
  std::vector<SharedFolder> folders;
  std::vector<BwGroup> bwgroups;
  std::vector<std::string> natpf;
  std::vector<Snapshot> snapshots;
  std::string current_snapshot;
  bool has_saved = false;  // a saved state (or restored online snapshot) to resume
  GuestPos saved_pos;
  int pid = 0;
  bool dirty = false;  // settings file must be rewritten
  // Why its settings file could not be read when the service last started
  // (its folder gone): such a VM is "<inaccessible>", found by UUID only,
  // and its settings and media are unknown. Empty: accessible.
  std::string access_error;

  std::string folder() const { return dir_name(cfgfile); }
  std::string logdir() const { return native_path(folder() + "/Logs"); }
  std::string snapdir() const { return native_path(folder() + "/Snapshots"); }
  std::string setting(const std::string& key, const std::string& def) const;
  const Snapshot* find_snapshot(const std::string& name_or_uuid) const;
  void set_state(const std::string& s);
};
struct Medium {
  std::string path, uuid, type;  // type: hdd, floppy, dvd
  std::string mtype = "normal";  // write mode: normal, multiattach, immutable, ...
  std::string parent;            // UUID of the parent of a differencing image; empty = base
  std::string description;
  // Attached to a VM once, so in a machine's media registry: only such a
  // medium can become multi-attach.
  bool machine_registry = false;
  // The file the registration was made from (device, inode, size,
  // modification time): a file put in its place since (a fresh copy over
  // it, as the next task of a slot brings) no longer carries the UUID the
  // registry holds. Empty for entries recorded before it was kept.
  std::string file_stamp;
  // Why it cannot be opened, as the service found when it last started
  // (empty: accessible). A running service keeps what it opened; only a
  // service that starts again looks at the files.
  std::string access_error;
  // Closed and deleted, yet still listed by this service (fault
  // closed_still_listed): the capacity it lists ("16" MBytes); such an
  // entry is found neither by UUID nor by path until the service starts
  // again. Empty for every other medium.
  std::string closed_listed_mb;
};
// The stamp of the file at path now; empty when there is none.
std::string medium_file_stamp(const std::string& path);
// Why a registered medium cannot be opened (7.2.22's Access Error text),
// as the service found when it last started; empty when it is accessible.
std::string medium_access_error(const Medium& m);
// What a starting service finds: the file is gone, or is another file than
// the one registered; empty when it is the same.
std::string medium_file_check(const Medium& m);
struct Registry {
  std::vector<VM> vms;
  std::vector<Medium> media;
  double svc_start = 0;

  VM* find_vm(const std::string& name_or_uuid);
  Medium* find_medium(const std::string& path_or_uuid, const std::string& type);
  std::vector<const VM*> users_of(const std::string& medium_path) const;
  Medium& add_medium(const std::string& path, const std::string& type);
  std::vector<const Medium*> children_of(const std::string& uuid) const;
};
bool state_is_online(const std::string& s);  // running, paused, starting, ...

Registry load_registry();
void save_registry(Registry& reg);
std::string serialize_vm(const VM& vm);
bool parse_vm_block(const std::vector<std::string>& lines, size_t& i, VM& vm);
bool write_settings_file(const VM& vm);
bool read_settings_file(const std::string& path, VM& vm);
void svc_log(Registry& reg, const std::string& text);

// Runtime file of a running VM (written by the VM process).
struct RunInfo {
  int pid = 0;
  double start = 0;  // wall time the process started (log time base)
  GuestPos pos;
  long long rx = 0, tx = 0;
  int vrde_port = -1;  // remote desktop: -1 not started, 0 failed to listen, else its port
  bool ok = false;
};
RunInfo read_run_info(const std::string& uuid);
void write_run_info(const std::string& uuid, const RunInfo& ri);
std::string run_file(const std::string& uuid);
// The saved-state file of a VM (written by savestate and by restoring an
// online snapshot, read when the VM starts from it).
std::string saved_state_file(const VM& vm);
// Its content for a guest position, and the position it holds; false when
// the file is not one (the VM cannot start from it).
std::string saved_state_text(const GuestPos& pos);
bool parse_saved_state(const std::string& text, GuestPos& pos);
// Appends a time-stamped line to a running VM's log from outside the VM process.
void vm_log_line(const VM& vm, const std::string& text);
// A VM log line as the VM writes it: with the fault log_states unknown its
// state changes are worded as no known version words them.
std::string vm_log_text(const std::string& text);

// ---------------------------------------------------------------- screen
// A running VM's text screen (sim_screen.cpp): kScreenRows rows of
// kScreenCols characters, kept by the VM process in screen_file(uuid), one
// row a line; `controlvm screenshotpng` draws them.
const int kScreenCols = 80, kScreenRows = 25;
std::string screen_file(const std::string& uuid);
// The rows a console shows after these lines: each line wrapped at the
// screen's width, characters outside printable ASCII as '?', the last
// kScreenRows rows.
std::vector<std::string> screen_rows(const std::vector<std::string>& lines);
// The PNG picture of a screen holding these rows (640x400, grayscale).
std::string screen_png(const std::vector<std::string>& rows);

// ---------------------------------------------------------------- media
// Multi-attach bases and their differencing images (sim_media.cpp).
// Changes the write mode of m; false (error printed) when VirtualBox
// would refuse: a differencing image, attached to VMs, or with children.
bool set_medium_type(Registry& reg, Medium& m, const std::string& mtype, const char* file);
// For a medium attached as a hard disk to vm: a multi-attach base gets a
// new differencing image in the VM's snapshot folder, whose path is
// returned; any other medium is attached itself (its own path).
std::string medium_to_attach(Registry& reg, const VM& vm, Medium& m);
// The base at the root of path's chain of differencing images (path itself
// when it is no differencing image).
std::string base_image_of(const Registry& reg, const std::string& path);
// "Type:" text of showmediuminfo.
std::string medium_type_text(const Registry& reg, const Medium& m);
// A hard disk whose file is registered under another location (its UUID,
// which the file carries, is taken): 7.2.22's error, printed; true then.
bool same_file_registered(const Registry& reg, const std::string& path);
// The mismatch error of a medium the uuid_mismatch fault names; true when printed.
bool medium_uuid_mismatch(const Registry& reg, const std::string& path);
// The file of a VM's first hard disk, its size, and truncation back to a size.
std::string first_hdd(const VM& vm);
long long hdd_size(const VM& vm);
void restore_hdd_size(const VM& vm, long long size);
int cmd_modifymedium(const std::vector<std::string>& args);

// ---------------------------------------------------------------- faults
struct Faults {
  std::string version_text;  // the `version` directive
  bool hostinfo_empty = false;
  bool hostinfo_noprocessors = false;
  bool kernel_module_warning = false;
  bool driver_missing = false;  // the distribution's start script: no /dev/vboxdrv
  bool driver_broken = false;   // /dev/vboxdrv present but no working driver
  bool vnc_extpack = false;     // the distributions' VNC pack instead of Oracle's
  bool no_extpack = false;
  bool vrde_unavailable = false;  // no remote-desktop server, whatever the version
  int start_terminates = 0;       // the VM process exits with this code during start-up
  std::string start_stuck;        // the VM process stays in this state after startvm (empty = none)
  std::string start_failure;             // VERR_ name, empty = none
  std::vector<std::string> uuid_mismatch;  // absolute paths
  double vm_lifetime = 900;
  double vm_idle = 300;
  // controlvm savestate: the VM process dies during the save, or takes
  // this many seconds to write its state.
  bool save_dies = false;
  // One-shot: the service ended and starts again with this command, so it
  // reads its registry anew and looks at every medium's file.
  bool service_restarted = false;
  // A closemedium disk --delete of a registered image deletes the file but
  // its entry stays listed, as a service closing several media at once now
  // and then does (the directive's count is used by such closes only).
  bool closed_still_listed = false;
  double save_duration = 0;
  double reap_delay = 0;  // seconds an ended VM process stays a zombie
  bool log_states_unknown = false;  // VBox.log words its state changes unknowably
  // Matched for this invocation.
  uint32_t fail_code = 0;
  bool fail = false;
  bool service_ending = false;  // the failure is the service ending as the command starts
  double hang = 0;
  double flood_mb = 0;  // MiB of filler written to stdout before the command
  // One-shot set-ups to apply.
  std::vector<std::vector<std::string>> setups;
};
Faults& faults();
// Reads the fault file, matches and consumes count directives for this
// command (cmd, sub), removes applied one-shot set-ups. Call under the lock.
// settings_only: reads only the lasting settings (a VM process started
// afresh takes those its starter had) and changes nothing.
void load_faults(const std::string& cmd, const std::string& sub, bool settings_only = false);
// Uses up one count of a counted directive (first word directive, then
// COUNT), or a one-shot directive (the word alone), at the moment it
// applies; false when there is none left. Call under the lock.
bool consume_fault(const std::string& directive);

// ---------------------------------------------------------------- output
struct Output {
  std::vector<std::pair<int, std::string>> chunks;  // (1 = stdout, 2 = stderr, text)
  std::string all() const;
};
Output& output();
void out(const std::string& s);
void err(const std::string& s);
uint32_t code_value(const std::string& name_or_hex, bool& ok);
std::string code_name(uint32_t code);
std::string code_description(uint32_t code);
// A COM error block: message, Details, Context.
void api_error(const std::string& msg, uint32_t code, const std::string& component,
               const std::string& iface, const std::string& context, const std::string& file);
void machine_not_found(const std::string& vm, const std::string& file);
void lock_error(const std::string& vm, bool launch, const std::string& file);
void not_running(const std::string& vm);
void injected_failure(uint32_t code, const std::string& cmd, const std::string& vm);
int syntax_error(const std::string& msg, const std::string& usage);
// The same with the whole usage text as the command prints it (7.2 layout).
int syntax_error_text(const std::string& msg, const std::string& usage_text);
void progress();
std::string component(const std::string& base);  // adds "Wrap" from 5.0 on
std::string logo();
void set_nologo(bool nologo);  // -q / --nologo

// ---------------------------------------------------------------- commands
int run_command(const std::vector<std::string>& args);  // args without -q
void apply_setup(const std::vector<std::string>& directive);

// ---------------------------------------------------------------- VM process
// Forks the detached VM process for vm (registry lock must NOT be held).
// Returns 0 when the VM is running; otherwise prints the failure and returns 1.
int launch_vm(const std::string& uuid, const std::string& name);
struct GuestStep {
  std::string op;
  std::vector<std::string> args;
  std::string rest;  // text after the op word
};
std::vector<GuestStep> parse_guest_script(const std::string& text);
std::string unescape_text(const std::string& s);
std::string hwaccel_text(const std::string& verr);
std::vector<std::string> teardown_lines();  // VBox.log lines of a power-off
bool safe_relative(const std::string& p);

}  // namespace vboxsim
