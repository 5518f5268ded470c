// The state watch: what it remembers between two looks, and the signs of
// change in the VM's log that make it query the state.
#ifndef LARKSPINDLE_VM_WATCH_H
#define LARKSPINDLE_VM_WATCH_H

#include <string>

// What the state watch (vm/watch.cpp) remembers between two looks.
struct VBOX_STATE_WATCH {
    bool started = false;
    double last_query = 0;            // monotonic_time of the last full state query
    unsigned long commands_seen = 0;  // state_commands at that query
    bool follow_up = false;           // query again at the next look
    unsigned long log_generation = 0;  // the VM log's findings at the last look
    unsigned long change_lines_seen = 0;
    unsigned long bursts_seen = 0;
    // Its sources, checked when the VM has started: until they are found
    // the state is queried every second; without them it stays so.
    bool sources_found = false;
    bool fallback = false;
    double settled_at = 0;  // monotonic_time of the first query past "starting" (0: none yet)
};

// Whether complete lines of the VM log show a sign that the VM's state
// changed or that the loop has a failure to act on.
bool vbox_log_shows_change(const std::string& lines);
// Whether they hold a line that records a change of the VM's state
// ("Changing the VM state from ...", "Console: Machine state changed to
// ...", the guru meditation banner): what the watch needs to find in a log
// before it relies on it.
bool vbox_log_shows_state_change(const std::string& lines);

#endif
