// Shared code for the client runtime's tests: temporary slot directories,
// running the client simulator, and reading its report.
#ifndef LARKSPINDLE_RUNTIME_SUPPORT_H
#define LARKSPINDLE_RUNTIME_SUPPORT_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sys_support.h"

namespace runtime_test {

// A directory of its own, removed with everything in it.
class TempDir : public sys_test::TempDir {
public:
    std::string file(const std::string& name) const { return *this / name; }
};

// Changes into a directory for the life of the object.
class ChangeDir {
public:
    explicit ChangeDir(const std::string& dir);
    ~ChangeDir();

private:
    std::string old_;
};

// fopen on this system, for paths in UTF-8 (long and not ASCII on Windows);
// the one place the text helpers below differ between systems.
FILE* open_test_file(const std::string& path, const char* mode);

bool read_text(const std::string& path, std::string& out);
std::string read_text(const std::string& path);
bool write_text(const std::string& path, const std::string& text);
bool exists(const std::string& path);

// One job run as the simulator reported it: key=value lines, values
// unescaped; keys that repeat (trickle, graphics, ...) keep every value.
struct SimRun {
    std::map<std::string, std::vector<std::string>> values;
    std::string get(const std::string& key) const;
    int get_int(const std::string& key) const;
    double get_double(const std::string& key) const;
    std::vector<std::string> all(const std::string& key) const;
};

struct SimReport {
    bool complete = false;  // the report ended with end=1
    int sim_exit = -1;      // the simulator's own exit status
    std::vector<SimRun> runs;
};

std::string unescape(const std::string& s);
SimReport parse_report(const std::string& text);

// Runs the client simulator sim for slot with the given options; the job
// is the program app with app_args. Returns the simulator's report.
SimReport run_sim_with(const std::string& sim, const std::string& app, const std::string& slot,
                       const std::vector<std::string>& sim_args, const std::vector<std::string>& app_args);

// Runs a program with arguments in dir and waits for it (bounded by
// time_limit seconds, after which it is killed). Returns its exit status,
// or -1 if it was killed or could not run.
int run_program_in(const std::string& dir, const std::vector<std::string>& argv, double time_limit);

// A process of the test's own that does nothing until end_idle_process
// ends and collects it (after which its id names no process); its id, or
// -1 when it cannot be started.
int start_idle_process();
void end_idle_process(int pid);

// The directory a death test's statement works in: dir, handed on to the
// death test's child. On Windows that child is the test program run again
// from the start, which would otherwise make and use a directory of its own.
std::string death_test_dir(const std::string& dir);

// True while pid names a process that has not ended (an ended process not
// yet collected by its parent counts as ended).
bool process_alive(int pid);

// Lines of the test application's log "testapp.log" in slot that begin
// with prefix (after the "[pid] " mark).
std::vector<std::string> app_log(const std::string& slot, const std::string& prefix = "");

// The build's own programs (the macros are given to test sources only).
#if defined(LARKSPINDLE_BIN_DIR) && defined(LARKSPINDLE_SIMBIN_DIR)
inline std::string testapp_path() { return std::string(LARKSPINDLE_BIN_DIR) + "/runtime_testapp"; }
inline std::string sim_path() { return std::string(LARKSPINDLE_SIMBIN_DIR) + "/korva_client_sim"; }
inline SimReport run_sim(const std::string& slot, const std::vector<std::string>& sim_args,
                         const std::vector<std::string>& app_args) {
    return run_sim_with(sim_path(), testapp_path(), slot, sim_args, app_args);
}
#endif

}  // namespace runtime_test

#endif
