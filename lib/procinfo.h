// The machine's process table and questions about process trees: CPU time
// and memory of a process with all its descendants, the list of
// descendants, the load of processes outside the client, and signals to
// the job's descendants.
#ifndef LARKSPINDLE_PROCINFO_H
#define LARKSPINDLE_PROCINFO_H

#include <map>
#include <vector>

struct PROCINFO {
    int id;
    int parentid;
    double swap_size;           // virtual size, bytes
    double working_set_size;    // resident size, bytes
    double working_set_size_smoothed;
    unsigned long page_fault_count;  // page-ins
    double user_time;           // user + system CPU seconds
    double kernel_time;         // 0: the table reports one combined time
    bool is_client_process;
    bool is_low_priority;
    char command[256];
    bool scanned;
    double page_fault_rate;
    std::vector<int> children;  // ascending ids

    PROCINFO() { clear(); }
    void clear();
};

typedef std::map<int, PROCINFO> PROC_MAP;

// Builds the table afresh (ERR_FOPEN, ERR_FGETS on failure).
int procinfo_setup(PROC_MAP& table);
// Fills every entry's children.
void find_children(PROC_MAP& table);
// Totals for total.id, the ids in other_pids (may be null) and all their
// descendants; entries whose command is graphics_exec (may be null) are
// marked as client processes.
void procinfo_app(PROCINFO& total, const std::vector<int>* other_pids, PROC_MAP& table,
                  const char* graphics_exec);
// Adds the descendants of `entry`: CPU time by sum, memory by maximum.
void add_child_totals(PROCINFO& total, PROC_MAP& table, PROCINFO& entry);
// Totals for the processes outside the client (after procinfo_app).
void procinfo_non_korva(PROCINFO& total, PROC_MAP& table);

// CPU seconds of pid and all its descendants; 0 if unknown.
double process_tree_cpu_time(int pid);
// All descendants of pid, depth first, children in ascending id order.
void get_descendants(int pid, std::vector<int>& pids);
// True while one of the ids can still be waited on (own children only).
bool any_process_exists(std::vector<int>& pids);
// SIGTERM to each.
void kill_all(std::vector<int>& pids);
// Terminates the own descendants: with child_pid != 0 first that child
// alone, waiting up to 10 s for the others to go, then all of them.
void kill_descendants(int child_pid = 0);
// SIGCONT (resume) or SIGSTOP to every descendant of this process.
void suspend_or_resume_descendants(bool resume);
// The same for one process; the result of kill().
int suspend_or_resume_process(int pid, bool resume);

#endif
