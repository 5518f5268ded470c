// Plays the KORVA client for one slot directory: prepares the slot, starts
// the job there as its child, talks to it through the shared channels on a
// script, and reports how the job ended. See README.md.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "app_init_data.h"
#include "app_ipc.h"
#include "client_os.h"
#include "filesys.h"
#include "platform.h"

namespace {

// One scripted action. An empty when_file makes it a timed event, due at seconds after
// Client::event_origin; otherwise it waits for a slot file's content and at is not used.
// parse_args turns at into real seconds, and do_event sets done, so that an event runs once.
struct Event {
    double at;
    std::string what;
    std::string arg;
    bool done;
    // --when / --when-match: run as soon as a slot file (a glob pattern)
    // holds a text or a match of a regular expression, whatever the time.
    std::string when_file;
    // The plain text to find, or the source of the regular expression when when_regex is set.
    std::string when_text;
    bool when_regex = false;
    // Compiled once by parse_args, and for --when-match only; condition_met uses it in each round
    // of the main loop.
    std::regex when_re;
};

// The command line as parse_args leaves it. By then the event times, the heartbeat period and the
// restart delay have been divided by time_scale, so the rest of the code works in real seconds.
struct Config {
    std::string slot;
    std::vector<std::string> copies;
    std::vector<std::string> job;
    std::vector<Event> events;
    // "self", "decoy" or a number; write_init_data turns it into a pid.
    std::string client_pid = "self";
    std::string prefs_file;
    std::string init_data_file;
    std::string host_features;
    std::string project_dir;
    std::string report_file;
    double ncpus = 1;
    double checkpoint_period = 300;
    double wu_cpu_time = 0;
    double fraction_start = 0;
    double fraction_end = 1;
    double time_limit = 120;
    double heartbeat_period = 1;
    double restart_delay = 0.5;
    // --time-scale: the job's time runs this many times faster than real
    // time; event times, the heartbeat period and the restart delay are
    // given in the job's time (the time limit stays in real seconds).
    double time_scale = 1;
    // A negative wss leaves both working set values out of the heartbeat.
    double wss = -1;
    double max_wss = -1;
    long mmap_size = sizeof(SHARED_MEM);
    // -1 means no System V segment. Another value takes precedence over the mapped file.
    int shm_key = -1;
    int slot_number = 0;
    // Restarts beyond the first start: 2 allows three runs in all.
    int restarts = 0;
    bool write_init_data = true;
    bool create_mmap = true;
    bool heartbeat = true;
    bool vm_extensions_disabled = false;
    bool verbose = false;
    // Where event times count from: the first start, the first status
    // report naming another process, the first sight of a slot file, or
    // of a text in a slot file.
    enum { FROM_START, FROM_OTHER_PID, FROM_FILE, FROM_TEXT } events_from = FROM_START;
    // The slot file for FROM_FILE and FROM_TEXT; events_text is used by FROM_TEXT alone.
    std::string events_file;
    std::string events_text;
};

// What one start of the job produced. The decode step sets either exit_status or exit_signal, so a
// job ended by a signal is reported with exit_status -1, and one that exited by itself with
// exit_signal 0.
struct RunResult {
    int exit_status = -1;
    int exit_signal = 0;
    bool finish_called = false;
    bool temporary_exit_present = false;
    std::string temporary_exit;
    bool timed_out = false;
    bool stragglers = false;
    int status_messages = 0;
    std::string last_status;
    std::vector<std::string> statuses;
    std::vector<std::string> trickles;
    std::vector<std::string> upload_requests;
    std::vector<std::string> graphics;
    std::vector<std::string> trickle_notices;
};

// Written by the stop handler and read by the main loop, which does the killing and reporting. A
// plain flag of this type is what a signal handler may safely set.
volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int sig) { stop_signal = sig; }

// A monotonic clock, so a change of the system time moves neither events nor the time limit. Its
// origin is arbitrary: only differences mean something.
double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void pause_for(double s) {
    if (s <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    // 0.05 s becomes 0 s and about 50,000,000 ns; the fraction must stay below one second for
    // nanosleep to accept it.
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep stores the time left in ts, so an interrupted pause goes on with the rest. A stop
    // request ends it early, so that the main loop can react.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !stop_signal) {
    }
}

// fmt may hold at most one %s, filled from a. Variable text belongs in a, where a percent sign
// does no harm.
void logmsg(const Config& c, const char* fmt, const std::string& a = "") {
    if (!c.verbose) return;
    fprintf(stderr, "korva_client_sim: ");
    fprintf(stderr, fmt, a.c_str());
    fprintf(stderr, "\n");
}

// Does not return, so callers need no error path after it; exit status 2 stands for a bad command
// line.
[[noreturn]] void usage(const char* why) {
    fprintf(stderr, "korva_client_sim: %s\n", why);
    fprintf(stderr, "usage: korva_client_sim --slot DIR [options] -- PROGRAM [ARG...]\n");
    exit(2);
}

void print_help() {
    fputs("usage: korva_client_sim --slot DIR [options] -- PROGRAM [ARG...]\n"
          "Plays the KORVA client for one slot directory: prepares DIR, starts PROGRAM\n"
          "there, talks to it through the shared channels and writes a report when it\n"
          "ends.\n"
          "\n"
          "The slot and its init_data.xml:\n"
          "  --slot DIR                the slot directory (required; created when missing)\n"
          "  --slot-number N           the slot's number and the result name sim_wu_N in\n"
          "                            init_data.xml (default 0): runs sharing one\n"
          "                            VirtualBox home need different numbers, so that\n"
          "                            their VMs differ\n"
          "  --copy FILE               copy FILE into the slot (repeatable)\n"
          "  --project-dir DIR         project_dir: the project's directory (default empty)\n"
          "  --client-pid N|self|decoy\n"
          "                            client_pid (default self); decoy starts a stand-in\n"
          "                            client process that the event client_exit ends\n"
          "  --prefs FILE              global preferences (a <global_preferences> document)\n"
          "  --host-features TEXT      host_info.p_features (default empty)\n"
          "  --ncpus N                 ncpus and host_info.p_ncpus (default 1)\n"
          "  --vm-extensions-disabled  set vm_extensions_disabled (record and host)\n"
          "  --checkpoint-period S     checkpoint_period (default 300)\n"
          "  --wu-cpu-time S           wu_cpu_time (default 0)\n"
          "  --fraction-range A B      fraction_done_start and _end (default 0 1)\n"
          "  --init-data-file FILE     copy FILE as init_data.xml instead of writing one\n"
          "  --no-init-data            write no init_data.xml\n"
          "The shared channels:\n"
          "  --no-mmap                 create no korva_mmap_file\n"
          "  --mmap-size N             make korva_mmap_file N bytes (default 8192)\n"
          "  --shm-key K               use a System V segment with key K instead\n"
          "  --wss W M                 send <wss>W</wss><max_wss>M</max_wss> in heartbeats\n"
          "  --no-heartbeat            never send a heartbeat\n"
          "  --heartbeat-period S      seconds between heartbeats (default 1)\n"
          "Events:\n"
          "  --at T EVENT              run EVENT T seconds after the first start (real\n"
          "                            time unless --time-scale; repeatable): suspend,\n"
          "                            resume, quit, abort,\n"
          "                            network_available, checkpoint, reread[=PREFS],\n"
          "                            msg=TEXT,\n"
          "                            network_suspend, network_resume, heartbeat_stop,\n"
          "                            heartbeat_start, client_exit, trickle_down=FILE,\n"
          "                            upload_status=NAME:STATUS, signal=N,\n"
          "                            group_signal=N\n"
          "  --events-after-other-pid  count event times from the first status report that\n"
          "                            names another process (<other_pid>)\n"
          "  --events-after-file NAME  count them from when the slot file NAME first shows\n"
          "  --events-after-text NAME TEXT\n"
          "                            count them from when slot file NAME first holds TEXT\n"
          "  --when NAME TEXT EVENT    run EVENT as soon as slot file NAME (a glob pattern,\n"
          "                            such as */Logs/VBox.log) holds TEXT (repeatable)\n"
          "  --when-match NAME RE EVENT\n"
          "                            the same when NAME matches the regular expression RE\n"
          "  --time-scale N            the job's time runs N times faster: event times, the\n"
          "                            heartbeat period and the restart delay are given in\n"
          "                            the job's time (the time limit is not)\n"
          "The run:\n"
          "  --time-limit S            kill the job's process group after S s (default 120)\n"
          "  --restart N               restart after a temporary exit, up to N times\n"
          "  --restart-delay S         pause before such a restart (default 0.5)\n"
          "  --report FILE             write the report to FILE (default: standard output)\n"
          "  --verbose                 log the simulator's actions on standard error\n"
          "  --help, -h, --version     print this help or the version and exit\n"
          "\n"
          "Exit status: 0 the job ended by itself, 2 bad command line, 3 the slot could not\n"
          "be prepared or the job not started, 4 time limit, 128+N stopped by signal N.\n"
          "The manual (every option, the events, the report): korva_client_sim.md in\n"
          "PREFIX/" LARKSPINDLE_DOC_DIR "/simulators/ of an install (PREFIX the\n"
          "directory above this program's bin/), sim/client/README.md in the source.\n",
          stdout);
}

bool read_file(const std::string& path, std::string& out) {
    FILE* f = client_os::open_file(path, "rb");
    // When the file can't be opened, out keeps its old content.
    if (!f) return false;
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return true;
}

// Files the job writes into the slot, read as the job reads its own
// records: a regular file only, not through a link, never blocking on a
// FIFO planted there, at most this much.
const size_t SLOT_FILE_MAX_BYTES = 64u << 20;

bool read_slot_file(const std::string& path, std::string& out) {
    return read_file_bounded(path.c_str(), out, SLOT_FILE_MAX_BYTES, NO_LINKS) == 0;
}

// Every file the simulator writes lies in the slot: replaced whole, never
// written through a link or into a FIFO planted at its name.
bool write_file(const std::string& path, const std::string& data) {
    return write_file_atomically(path.c_str(), data) == 0;
}

std::string base_name(const std::string& path) {
    size_t p = path.find_last_of('/');
    // "build/wrapper" gives "wrapper"; a path without a slash is returned whole.
    return p == std::string::npos ? path : path.substr(p + 1);
}

// One value per line in the report: backslash, line ends, tabs and other
// control characters are escaped.
std::string escape(const std::string& s) {
    std::string out;
    // Unsigned, so that the bytes of UTF-8 text, 0x80 and above, do not count as negative and fall
    // under the control characters; they pass through unchanged.
    for (unsigned char ch : s) {
        switch (ch) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (ch < 0x20 || ch == 0x7f) {
                char b[8];
                // Two hex digits: the byte 0x1b becomes the four characters \x1b, which fit in b
                // with their terminator.
                snprintf(b, sizeof(b), "\\x%02x", ch);
                out += b;
            } else {
                out += static_cast<char>(ch);
            }
        }
    }
    return out;
}

// The text of element tag in msg, or empty.
std::string element(const std::string& msg, const std::string& tag) {
    // Searches for literal tags, so a start tag with attributes is not found, and entities in the
    // value stay as they are. "<other_pid>12</other_pid>" with tag other_pid gives "12".
    std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t a = msg.find(open);
    if (a == std::string::npos) return "";
    a += open.size();
    // The search starts behind the start tag, so an end tag that stands earlier in the message is
    // not taken.
    size_t b = msg.find(close, a);
    if (b == std::string::npos) return "";
    return msg.substr(a, b - a);
}

double parse_number(const char* s, const char* what) {
    char* end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    // Refuses text without a number, text after it such as "5s", and values out of a double's
    // range. "1e3" is accepted as 1000.
    if (end == s || *end || errno) {
        std::string m = std::string("bad number for ") + what + ": " + s;
        usage(m.c_str());
    }
    return v;
}

// Reads the whole command line before anything is touched. A bad option ends the program in usage,
// so a returned Config has a slot, a job and known event names. Scaling and the event name check
// come after the loop, so that the order of options does not matter.
Config parse_args(int argc, char** argv) {
    Config c;
    int i = 1;
    auto need = [&](int n) {
        // Checks that n more arguments exist: with argc 5 and an option at index 4, need(1) fails
        // since 4 + 1 >= 5. It does not look at what they are.
        if (i + n >= argc) usage((std::string("missing value after ") + argv[i]).c_str());
    };
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            // Everything after "--" belongs to the job, even words that look like options of the
            // simulator.
            for (i++; i < argc; i++) c.job.push_back(argv[i]);
            break;
        } else if (a == "--help" || a == "-h") {
            print_help();
            exit(0);
        } else if (a == "--version") {
            printf("korva_client_sim (larkspindle %s)\n", LARKSPINDLE_VERSION_TEXT);
            exit(0);
        } else if (a == "--slot-number") {
            need(1);
            double n = parse_number(argv[++i], "--slot-number");
            // The cast drops a fraction, so 1.5 differs from its whole part and is refused.
            if (n < 0 || n != (int)n) usage("--slot-number needs a whole number of 0 or more");
            c.slot_number = (int)n;
        } else if (a == "--slot") {
            need(1);
            c.slot = argv[++i];
        } else if (a == "--copy") {
            need(1);
            c.copies.push_back(argv[++i]);
        } else if (a == "--at") {
            need(2);
            Event e;
            e.at = parse_number(argv[i + 1], "--at");
            std::string w = argv[i + 2];
            // Splits at the first equals sign, so the argument may hold more of them: "msg=<a
            // b="c"/>" gives msg and <a b="c"/>. Without one the whole word is the event's name.
            size_t eq = w.find('=');
            e.what = w.substr(0, eq);
            if (eq != std::string::npos) e.arg = w.substr(eq + 1);
            e.done = false;
            c.events.push_back(e);
            i += 2;
        } else if (a == "--when" || a == "--when-match") {
            need(3);
            Event e;
            e.at = 0;
            e.when_file = argv[i + 1];
            e.when_text = argv[i + 2];
            e.when_regex = a == "--when-match";
            // An empty name would turn this into a timed event, because the main loop tells the
            // two kinds apart by when_file.
            if (e.when_file.empty()) usage((a + " needs a file name").c_str());
            if (e.when_regex) {
                try {
                    // Compiled here so that a bad expression is reported before the slot is
                    // prepared.
                    e.when_re = std::regex(e.when_text, std::regex::ECMAScript);
                } catch (const std::regex_error&) {
                    usage(("bad regular expression for --when-match: " + e.when_text).c_str());
                }
            }
            std::string w = argv[i + 3];
            size_t eq = w.find('=');
            e.what = w.substr(0, eq);
            if (eq != std::string::npos) e.arg = w.substr(eq + 1);
            e.done = false;
            c.events.push_back(e);
            i += 3;
        } else if (a == "--time-scale") {
            need(1);
            c.time_scale = parse_number(argv[++i], "--time-scale");
            // Written as a negation so that "nan", which strtod accepts, is refused too. Zero must
            // not pass, because the times are divided by this value.
            if (!(c.time_scale > 0)) usage("--time-scale needs a number above 0");
        } else if (a == "--client-pid") {
            need(1);
            c.client_pid = argv[++i];
        } else if (a == "--prefs") {
            need(1);
            c.prefs_file = argv[++i];
        } else if (a == "--init-data-file") {
            need(1);
            c.init_data_file = argv[++i];
        } else if (a == "--project-dir") {
            need(1);
            c.project_dir = argv[++i];
        } else if (a == "--host-features") {
            need(1);
            c.host_features = argv[++i];
        } else if (a == "--ncpus") {
            need(1);
            c.ncpus = parse_number(argv[++i], "--ncpus");
        } else if (a == "--vm-extensions-disabled") {
            c.vm_extensions_disabled = true;
        } else if (a == "--checkpoint-period") {
            need(1);
            c.checkpoint_period = parse_number(argv[++i], "--checkpoint-period");
        } else if (a == "--wu-cpu-time") {
            need(1);
            c.wu_cpu_time = parse_number(argv[++i], "--wu-cpu-time");
        } else if (a == "--fraction-range") {
            need(2);
            c.fraction_start = parse_number(argv[i + 1], "--fraction-range");
            c.fraction_end = parse_number(argv[i + 2], "--fraction-range");
            i += 2;
        } else if (a == "--wss") {
            need(2);
            c.wss = parse_number(argv[i + 1], "--wss");
            c.max_wss = parse_number(argv[i + 2], "--wss");
            i += 2;
        } else if (a == "--no-init-data") {
            c.write_init_data = false;
        } else if (a == "--no-mmap") {
            c.create_mmap = false;
        } else if (a == "--mmap-size") {
            need(1);
            c.mmap_size = static_cast<long>(parse_number(argv[++i], "--mmap-size"));
        } else if (a == "--shm-key") {
            need(1);
            c.shm_key = static_cast<int>(parse_number(argv[++i], "--shm-key"));
        } else if (a == "--no-heartbeat") {
            c.heartbeat = false;
        } else if (a == "--heartbeat-period") {
            need(1);
            c.heartbeat_period = parse_number(argv[++i], "--heartbeat-period");
        } else if (a == "--time-limit") {
            need(1);
            c.time_limit = parse_number(argv[++i], "--time-limit");
        } else if (a == "--restart") {
            need(1);
            c.restarts = static_cast<int>(parse_number(argv[++i], "--restart"));
        } else if (a == "--restart-delay") {
            need(1);
            c.restart_delay = parse_number(argv[++i], "--restart-delay");
        } else if (a == "--report") {
            need(1);
            c.report_file = argv[++i];
        } else if (a == "--verbose") {
            c.verbose = true;
        } else if (a == "--events-after-other-pid") {
            // The three --events-after options set the same field, so the last one on the command
            // line decides.
            c.events_from = Config::FROM_OTHER_PID;
        } else if (a == "--events-after-file") {
            need(1);
            c.events_from = Config::FROM_FILE;
            c.events_file = argv[++i];
        } else if (a == "--events-after-text") {
            need(2);
            c.events_from = Config::FROM_TEXT;
            c.events_file = argv[i + 1];
            c.events_text = argv[i + 2];
            i += 2;
        } else {
            usage(("unknown option " + a).c_str());
        }
    }
    if (c.slot.empty()) usage("--slot is required");
    // With --time-scale 10, an event at 30 is due after 3 real seconds, and a heartbeat period of
    // 1 becomes 0.1. The time limit is left out on purpose.
    for (Event& e : c.events) e.at /= c.time_scale;
    c.heartbeat_period /= c.time_scale;
    c.restart_delay /= c.time_scale;
    if (c.job.empty()) usage("no job program given");
    // These names must match the branches of Client::do_event: a new event needs an entry in both
    // places. The null pointer ends the list.
    static const char* known[] = {"suspend", "resume", "quit", "abort", "reread", "network_available", "checkpoint",
                                  "msg", "network_suspend", "network_resume", "heartbeat_stop",
                                  "heartbeat_start", "client_exit", "trickle_down", "upload_status",
                                  "signal", "group_signal", nullptr};
    for (const Event& e : c.events) {
        bool ok = false;
        for (const char** k = known; *k; k++) ok = ok || e.what == *k;
        if (!ok) usage(("unknown event " + e.what).c_str());
    }
    return c;
}

// Plays one simulation. run prepares the slot, then goes round a loop that fires events, feeds the
// channels, collects messages and watches the job, and at the end writes the report. Everything
// happens in that one loop, so the members need no locking.
class Client {
public:
    explicit Client(const Config& c) : cfg(c), events(c.events) {}
    int run();

private:
    // A reference: the Config must outlive the client, as the one in main does.
    const Config& cfg;
    // A copy of its own, because do_event marks events as done and cfg is const.
    std::vector<Event> events;
    // Null when there are no channels or the mapped file is too short for them. Events still fire
    // then, but their messages stay queued and no status is read.
    SHARED_MEM* shm = nullptr;
    // Pid of the running decoy, 0 when there is none or reap has seen it end.
    int decoy = 0;
    int decoy_named = 0;  // the decoy's id as the init data names it, also once it is gone
    // job.pid is above 0 from a successful start until finish_run lets go of the job. The main
    // loop tells a running job from a pending restart by it.
    client_os::Job job;
    double start = 0;
    // When event times count from (Config::events_from); negative until
    // that moment has come.
    double event_origin = -1;
    double next_heartbeat = 0;
    bool heartbeat_on = true;
    bool network_suspended = false;
    int trickle_down_count = 0;
    // Messages waiting for the process control channel. They go out in order, at most one per
    // round, and a message stays in front until the channel takes it.
    std::vector<std::string> control_queue;
    std::vector<std::string> trickle_down_queue;
    // One entry per successful start; the last one belongs to the current or latest run.
    std::vector<RunResult> runs;

    std::string slot_path(const std::string& name) const { return cfg.slot + "/" + name; }
    bool condition_met(const Event& e) const;
    bool prepare_slot();
    bool write_init_data(const std::string& prefs_file);
    bool start_job();
    void do_event(Event& e);
    void poll_channels(RunResult& r);
    void collect_trickle_up(RunResult& r, const std::string& notice);
    void finish_run(RunResult& r, int wstatus);
    void kill_job_tree();
    void reap();
    int wait_job();
    void write_report(double elapsed);
};

// Used for the first init data and again by the reread event, so it works from cfg and the given
// preferences each time. False means that init_data.xml was not replaced.
bool Client::write_init_data(const std::string& prefs_file) {
    std::string path = slot_path("init_data.xml");
    // A given file is copied as it is; none of the other settings, the preferences included, go
    // into it.
    if (!cfg.init_data_file.empty()) {
        std::string data;
        if (!read_file(cfg.init_data_file, data) || !write_file(path, data)) return false;
        return true;
    }
    APP_INIT_DATA* a = new APP_INIT_DATA;
    a->clear();
    a->shm_key = cfg.shm_key;
    a->slot = cfg.slot_number;
    if (cfg.client_pid == "self") {
        a->client_pid = client_os::self_pid();
    } else if (cfg.client_pid == "decoy") {
        a->client_pid = static_cast<int>(decoy_named);
    } else {
        a->client_pid = static_cast<int>(parse_number(cfg.client_pid.c_str(), "--client-pid"));
    }
    a->checkpoint_period = cfg.checkpoint_period;
    a->wu_cpu_time = cfg.wu_cpu_time;
    a->fraction_done_start = cfg.fraction_start;
    a->fraction_done_end = cfg.fraction_end;
    a->ncpus = cfg.ncpus;
    a->major_version = 7;
    a->minor_version = 24;
    a->release = 1;
    a->vm_extensions_disabled = cfg.vm_extensions_disabled;
    snprintf(a->app_name, sizeof(a->app_name), "%s", "larkspindle");
    snprintf(a->wu_name, sizeof(a->wu_name), "%s", "sim_wu");
    // The wrapper names its VM after the result: one name per slot number.
    snprintf(a->result_name, sizeof(a->result_name), "sim_wu_%d", cfg.slot_number);
    a->host_info.p_ncpus = static_cast<int>(cfg.ncpus);
    a->project_dir = cfg.project_dir;
    snprintf(a->host_info.p_features, sizeof(a->host_info.p_features), "%s", cfg.host_features.c_str());
    a->host_info.p_vm_extensions_disabled = cfg.vm_extensions_disabled;
    // The defaults come first, so that the file has to name only the preferences it changes.
    a->global_preferences.defaults();
    if (!prefs_file.empty()) {
        bool found_venue = false;
        if (a->global_preferences.parse_file(prefs_file.c_str(), "", found_venue) != 0) {
            fprintf(stderr, "korva_client_sim: can't read preferences %s\n", prefs_file.c_str());
            delete a;
            return false;
        }
    }
    std::string text;
    // The text is built in memory and then written in one step; if building it fails, the old file
    // stays.
    bool ok = client_os::write_to_text([&](FILE* f) { write_init_data_file(f, *a); }, text) && write_file(path, text);
    delete a;
    return ok;
}

// The order matters: the decoy starts before the init data that names its pid, and all of it is
// ready before the job starts. On false, run ends the decoy and returns 3 without a report.
bool Client::prepare_slot() {
    // The result is not checked, since the slot may already exist. A directory that can't be used
    // shows in the later steps, at the latest when the job is started in it.
    client_os::make_dir(cfg.slot);
    for (const std::string& src : cfg.copies) {
        std::string data;
        std::string dst = slot_path(base_name(src));
        if (!read_file(src, data) || !write_file(dst, data)) {
            fprintf(stderr, "korva_client_sim: can't copy %s into the slot\n", src.c_str());
            return false;
        }
        // The copy is a new file, so a program needs the source's mode to be runnable in the slot.
        client_os::copy_mode(src, dst);
    }
    if (cfg.client_pid == "decoy") {
        // A stand-in client process that the script can make vanish.
        decoy = client_os::start_decoy();
        if (decoy <= 0) return false;
        decoy_named = decoy;
    }
    if (cfg.write_init_data && !write_init_data(cfg.prefs_file)) {
        fprintf(stderr, "korva_client_sim: can't write init_data.xml\n");
        return false;
    }
    void* p = nullptr;
    if (cfg.shm_key != -1) {
        // A segment left by an earlier run may have another size or old messages, so it is removed
        // before a new one is created.
        client_os::destroy_sysv_segment(cfg.shm_key);
        if (!client_os::create_sysv_segment(cfg.shm_key, sizeof(SHARED_MEM), &p)) return false;
        memset(p, 0, sizeof(SHARED_MEM));
        shm = static_cast<SHARED_MEM*>(p);
    } else if (cfg.create_mmap) {
        std::string path = slot_path("korva_mmap_file");
        // The same for the mapped file: the job must not meet the size or content of an earlier
        // run.
        client_os::remove_file(path);
        // A size of 0 or less becomes 1 byte, since an empty file can't be mapped.
        size_t size = cfg.mmap_size > 0 ? static_cast<size_t>(cfg.mmap_size) : 1;
        if (create_shmem_mmap(path.c_str(), size, &p) != 0) return false;
        // The memset covers a whole SHARED_MEM and would run past the end of a shorter mapping.
        if (size >= sizeof(SHARED_MEM)) {
            memset(p, 0, sizeof(SHARED_MEM));
            shm = static_cast<SHARED_MEM*>(p);
        } else {
            // Too short for the channels: the job should refuse it, and
            // this side does not use it either.
            detach_shmem_mmap(p, size);
        }
    }
    return true;
}

// False when the job could not be started (its directory or program).
bool Client::start_job() {
    std::string why;
    if (!client_os::start_job(cfg.job, cfg.slot, job, why)) {
        if (!why.empty()) fprintf(stderr, "korva_client_sim: %s\n", why.c_str());
        // Leaves job.pid at 0, so the main loop does not take the failed start for a running job.
        job = client_os::Job();
        return false;
    }
    logmsg(cfg, "started %s", cfg.job[0]);
    return true;
}

// Collects every ended child: the job (its status is kept), the decoy
// client, and processes of the job's tree orphaned to us.
void Client::reap() { client_os::reap(job, &decoy); }

// Waits for the job to end (after it was killed) and returns its status.
int Client::wait_job() { return client_os::wait_job(job); }

void Client::kill_job_tree() { client_os::kill_tree(job); }

void Client::do_event(Event& e) {
    // Set before the work, so an event that fails is not tried again in the next round. Messages
    // to the job are just queued here; the main loop sends them.
    e.done = true;
    logmsg(cfg, "event %s", e.what + (e.arg.empty() ? "" : "=" + e.arg));
    if (e.what == "suspend" || e.what == "resume" || e.what == "quit" || e.what == "abort" ||
        e.what == "network_available") {
        // The event's name is the message: suspend is sent as <suspend/>.
        control_queue.push_back("<" + e.what + "/>");
    } else if (e.what == "checkpoint") {
        control_queue.push_back("<checkpoint_now/>");
    } else if (e.what == "reread") {
        // As the client does, the init data is written afresh before the
        // job is asked to read it again.
        std::string prefs = e.arg.empty() ? cfg.prefs_file : e.arg;
        // After --no-init-data a plain reread leaves the file alone, while reread=PREFS still
        // writes one. The job is told to read again even when the writing failed.
        if ((cfg.write_init_data || !e.arg.empty()) && !write_init_data(prefs)) {
            fprintf(stderr, "korva_client_sim: can't rewrite init_data.xml\n");
        }
        control_queue.push_back("<reread_app_info/>");
    } else if (e.what == "msg") {
        // Sent as given, without escaping, so a script can also send malformed text.
        control_queue.push_back(e.arg);
    } else if (e.what == "network_suspend") {
        // Just a flag: the heartbeats carry it to the job, so it has no effect while they are
        // stopped.
        network_suspended = true;
    } else if (e.what == "network_resume") {
        network_suspended = false;
    } else if (e.what == "heartbeat_stop") {
        heartbeat_on = false;
    } else if (e.what == "heartbeat_start") {
        // The time of the next heartbeat has usually passed by now, so one goes out in the same
        // round.
        heartbeat_on = true;
    } else if (e.what == "client_exit") {
        // Does nothing unless a decoy runs.
        client_os::end_decoy(decoy);
    } else if (e.what == "trickle_down") {
        std::string data;
        if (!read_file(e.arg, data)) {
            fprintf(stderr, "korva_client_sim: can't read %s\n", e.arg.c_str());
            return;
        }
        char name[64];
        // The counter goes on across restarts, so the files are trickle_down_1.xml,
        // trickle_down_2.xml and so on, and none replaces an earlier one. The file is written
        // before its message is queued, so that the job finds it.
        snprintf(name, sizeof(name), "trickle_down_%d.xml", ++trickle_down_count);
        write_file(slot_path(name), data);
        trickle_down_queue.push_back("<have_trickle_down/>");
    } else if (e.what == "upload_status") {
        // Splits at the last colon, so the name may hold colons itself: "a:b:0" is file "a:b" with
        // status 0. Without a colon the event does nothing.
        size_t colon = e.arg.rfind(':');
        if (colon == std::string::npos) return;
        std::string name = e.arg.substr(0, colon);
        write_file(slot_path("korva_ufs_" + name), "<status>" + e.arg.substr(colon + 1) + "</status>\n");
        trickle_down_queue.push_back("<upload_file_status/>");
    } else if (e.what == "signal" || e.what == "group_signal") {
        // group_signal: as a terminal's Ctrl-C reaches its foreground
        // process group.
        int sig = atoi(e.arg.c_str());
        // atoi gives 0 for text that is no number, and signal 0 would be a mere probe, so neither
        // is sent. Nor is anything sent between two runs, when there is no job.
        if (job.pid > 0 && sig > 0 && !client_os::send_signal(job, sig, e.what == "group_signal"))
            fprintf(stderr, "korva_client_sim: signal %d has no equivalent here; not sent\n", sig);
    }
}

// One notice can announce a trickle and upload requests together, so both are looked for.
void Client::collect_trickle_up(RunResult& r, const std::string& notice) {
    r.trickle_notices.push_back(notice);
    if (notice.find("<have_new_trickle_up/>") != std::string::npos) {
        std::string data;
        std::string path = slot_path("trickle_up.xml");
        if (read_slot_file(path, data)) {
            r.trickles.push_back(data);
            // Removed once read, so the next notice can't report the same trickle again.
            client_os::remove_file(path);
        }
    }
    if (notice.find("<have_new_upload_file/>") != std::string::npos) {
        DirScanner ds(cfg.slot);
        std::string name;
        while (ds.scan(name)) {
            if (name.compare(0, 10, "korva_ufr_") == 0) {
                // The prefix has 10 characters: korva_ufr_out.zip is a request for out.zip.
                // Removing the file keeps a later notice from listing it twice.
                r.upload_requests.push_back(name.substr(10));
                client_os::remove_file(slot_path(name));
            }
        }
    }
}

// Whether some slot file that the event's pattern names holds its text.
bool Client::condition_met(const Event& e) const {
    bool met = false;
    for (const std::string& name : client_os::glob(slot_path(e.when_file))) {
        std::string text;
        if (!read_file(name, text)) continue;
        // An empty plain text is found at position 0, so such an event fires as soon as a matching
        // file can be read.
        met = e.when_regex ? std::regex_search(text, e.when_re) : text.find(e.when_text) != std::string::npos;
        if (met) break;
    }
    return met;
}

// Takes at most one message from each channel per call. The main loop calls it in each round while
// the job runs, and finish_run once more after the job's end.
void Client::poll_channels(RunResult& r) {
    if (!shm) return;
    // Shared by the three channels, so each message is copied into a string before the next one is
    // fetched.
    char msg[MSG_CHANNEL_SIZE];
    if (shm->app_status.get_msg(msg)) {
        // The origin is set once, by the first status message that names another process; later
        // ones do not move it.
        if (event_origin < 0 && cfg.events_from == Config::FROM_OTHER_PID && strstr(msg, "<other_pid>")) {
            event_origin = now();
        }
        r.status_messages++;
        r.last_status = msg;
        r.statuses.push_back(msg);
    }
    if (shm->trickle_up.get_msg(msg)) collect_trickle_up(r, msg);
    if (shm->graphics_reply.get_msg(msg)) r.graphics.push_back(msg);
}

// Completes the report of a run whose job has ended. The order counts: decode needs the job's
// killed mark and the group check needs its group, and forget_job clears both.
void Client::finish_run(RunResult& r, int wstatus) {
    client_os::decode(job, wstatus, r.exit_status, r.exit_signal);
    // Whatever the job left running in its process group is reported,
    // then ended. Ended ones are collected first so they do not count.
    if (job.group > 0) {
        // Processes that are just ending get half a second to do so before they count as
        // stragglers.
        double until = now() + 0.5;
        for (;;) {
            reap();
            if (!client_os::group_alive(job)) break;
            if (now() >= until) {
                r.stragglers = true;
                client_os::kill_group(job);
                // A killed process needs a moment to end before reap can collect it.
                pause_for(0.05);
                reap();
                break;
            }
            pause_for(0.02);
        }
    }
    client_os::forget_job(job);
    // The job may have left a last message on its way out. It has to be fetched before a restart
    // clears the channels.
    poll_channels(r);
    std::string path = slot_path("korva_finish_called");
    // Only the job's own marker counts: not a FIFO or link planted there.
    r.finish_called = client_os::regular_file_nofollow(path);
    path = slot_path("korva_temporary_exit");
    // An empty file counts as well: its presence makes the run eligible for a restart, and its
    // content is just reported.
    r.temporary_exit_present = read_slot_file(path, r.temporary_exit);
}

// Returns the program's exit status. A failed preparation gives 3 at once; after that each way out
// of the loop leads through the cleanup and the report at the end.
int Client::run() {
    if (!prepare_slot()) {
        client_os::end_decoy(decoy);
        return 3;
    }
    heartbeat_on = cfg.heartbeat;
    start = now();
    if (cfg.events_from == Config::FROM_START) event_origin = start;
    // The first heartbeat is due in the first round, without waiting for a period.
    next_heartbeat = start;
    bool start_failed = !start_job();
    // Added only after a successful start, so runs.back() is valid whenever job.pid is above 0.
    if (!start_failed) runs.emplace_back();
    double restart_at = -1;
    bool timed_out = false;
    while (!start_failed) {
        // One reading serves the whole round, so that its checks agree on the time.
        double t = now();
        if (stop_signal) {
            kill_job_tree();
            // Between two runs there is no job, and the last run has already been finished.
            if (job.pid > 0) finish_run(runs.back(), wait_job());
            break;
        }
        // Counts from the first start and includes restarts and the pauses between them.
        if (t - start >= cfg.time_limit) {
            kill_job_tree();
            timed_out = true;
            if (job.pid > 0) {
                // A limit that falls into the pause before a restart marks no run as timed out,
                // but the exit status is still 4.
                runs.back().timed_out = true;
                finish_run(runs.back(), wait_job());
            }
            break;
        }
        if (event_origin < 0 && cfg.events_from == Config::FROM_FILE) {
            if (client_os::exists(slot_path(cfg.events_file))) event_origin = t;
        }
        if (event_origin < 0 && cfg.events_from == Config::FROM_TEXT) {
            std::string text;
            if (read_slot_file(slot_path(cfg.events_file), text) && text.find(cfg.events_text) != std::string::npos) {
                event_origin = t;
            }
        }
        for (Event& e : events) {
            if (e.done) continue;
            if (!e.when_file.empty()) {
                // Content events wait for a running job, whereas timed ones also fire in the pause
                // before a restart.
                if (job.pid > 0 && condition_met(e)) do_event(e);
            } else if (event_origin >= 0 && t - event_origin >= e.at) {
                do_event(e);
            }
        }
        if (shm) {
            if (heartbeat_on && t >= next_heartbeat) {
                std::string hb = "<heartbeat/>";
                if (cfg.wss >= 0) {
                    char b[128];
                    snprintf(b, sizeof(b), "<wss>%f</wss><max_wss>%f</max_wss>", cfg.wss, cfg.max_wss);
                    hb += b;
                }
                if (network_suspended) hb += "<suspend_network>1</suspend_network>";
                // A heartbeat replaces one that the job has not read yet, so a slow reader gets
                // the newest. The messages below wait for their channel instead.
                shm->heartbeat.send_msg_overwrite(hb.c_str());
                // Counted from this round, not from the planned time, so a delay is not followed
                // by a burst. A period shorter than the loop's pause gives one heartbeat per
                // round.
                next_heartbeat = t + cfg.heartbeat_period;
            }
            if (!control_queue.empty() && shm->process_control_request.send_msg(control_queue.front().c_str())) {
                control_queue.erase(control_queue.begin());
            }
            if (!trickle_down_queue.empty() && shm->trickle_down.send_msg(trickle_down_queue.front().c_str())) {
                trickle_down_queue.erase(trickle_down_queue.begin());
            }
        }
        if (job.pid > 0) {
            poll_channels(runs.back());
            reap();
            if (job.ended) {
                finish_run(runs.back(), job.status);
                const RunResult& r = runs.back();
                logmsg(cfg, "job ended (%s)", std::to_string(r.exit_status));
                // The size already includes the run just ended: with --restart 1 the first gives 1
                // <= 1 and is restarted, the second gives 2 <= 1 and ends the loop.
                if (r.temporary_exit_present && static_cast<int>(runs.size()) <= cfg.restarts) {
                    restart_at = now() + cfg.restart_delay;
                } else {
                    break;
                }
            }
        } else if (restart_at >= 0 && t >= restart_at) {
            // As the client does before it starts the job again.
            client_os::remove_file(slot_path("korva_temporary_exit"));
            client_os::remove_file(slot_path("korva_finish_called"));
            // Old messages must not reach the new run, nor count as its own. What is still in the
            // queues is kept and goes to the new run.
            if (shm) memset(shm, 0, sizeof(SHARED_MEM));
            restart_at = -1;
            // The report is still written after a failed restart and shows the earlier runs; the
            // exit status is 3.
            if (!start_job()) {
                start_failed = true;
                break;
            }
            runs.emplace_back();
        }
        // The loop looks at everything about 20 times a second, so events and heartbeats can be
        // late by about 0.05 s. A stop signal cuts the pause short.
        pause_for(0.05);
    }
    client_os::end_decoy(decoy);
    reap();
    write_report(now() - start);
    // A System V segment outlives the processes that used it, so it is removed here. The mapped
    // file stays in the slot.
    if (cfg.shm_key != -1) client_os::destroy_sysv_segment(cfg.shm_key);
    // A stop request comes before the other results: SIGTERM gives 128 + 15 = 143.
    if (stop_signal) return 128 + stop_signal;
    if (start_failed) return 3;
    return timed_out ? 4 : 0;
}

// Writes name=value lines, with a run=N line opening the block of each run. Texts that came from
// the job go through escape, so a line break in them can't start a line of the report.
void Client::write_report(double elapsed) {
    FILE* out = stdout;
    if (!cfg.report_file.empty()) {
        out = client_os::open_file(cfg.report_file, "w");
        if (!out) {
            fprintf(stderr, "korva_client_sim: can't write %s\n", cfg.report_file.c_str());
            // A report that can't go to its file is printed, so that the results of the run are
            // not lost.
            out = stdout;
        }
    }
    fprintf(out, "runs=%d\n", static_cast<int>(runs.size()));
    fprintf(out, "elapsed=%.3f\n", elapsed);
    for (size_t i = 0; i < runs.size(); i++) {
        const RunResult& r = runs[i];
        fprintf(out, "run=%d\n", static_cast<int>(i + 1));
        fprintf(out, "exit_status=%d\n", r.exit_status);
        fprintf(out, "exit_signal=%d\n", r.exit_signal);
        fprintf(out, "timed_out=%d\n", r.timed_out ? 1 : 0);
        fprintf(out, "stragglers=%d\n", r.stragglers ? 1 : 0);
        fprintf(out, "finish_called=%d\n", r.finish_called ? 1 : 0);
        fprintf(out, "temporary_exit_present=%d\n", r.temporary_exit_present ? 1 : 0);
        fprintf(out, "temporary_exit=%s\n", escape(r.temporary_exit).c_str());
        fprintf(out, "status_messages=%d\n", r.status_messages);
        fprintf(out, "last_status=%s\n", escape(r.last_status).c_str());
        static const char* fields[] = {"fraction_done", "current_cpu_time", "checkpoint_cpu_time", "other_pid",
                                       "bytes_sent", "bytes_received", "want_network"};
        // These lines are there for every run, with an empty value when the last status lacks the
        // element. The lists that follow have one line per entry and may have none.
        for (const char* f : fields) fprintf(out, "%s=%s\n", f, escape(element(r.last_status, f)).c_str());
        for (const std::string& s : r.statuses) fprintf(out, "status=%s\n", escape(s).c_str());
        for (const std::string& s : r.trickle_notices) fprintf(out, "trickle_notice=%s\n", escape(s).c_str());
        for (const std::string& s : r.trickles) fprintf(out, "trickle=%s\n", escape(s).c_str());
        for (const std::string& s : r.upload_requests) fprintf(out, "upload_request=%s\n", escape(s).c_str());
        for (const std::string& s : r.graphics) fprintf(out, "graphics=%s\n", escape(s).c_str());
    }
    // The last line, by which a reader can tell a complete report from one that was cut off.
    fprintf(out, "end=1\n");
    fflush(out);
    if (out != stdout) fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    // Must come first: on Windows the decoy is this same program, and parse_args would refuse its
    // --decoy-of option.
    client_os::start(argc, argv);
    Config cfg = parse_args(argc, argv);
    // Orphans of the job's tree come to us, so that we can collect them
    // (where the system allows it).
    platform_adopt_orphans();
    // Set before the first child process starts, so that a stop request goes through the main
    // loop, which kills the job and still writes the report.
    client_os::on_stop_request(on_stop_signal);
    Client client(cfg);
    return client.run();
}
