/*
 * Turns the platform's process list into a table keyed by process id, links each entry to its
 * children, and answers questions by walking those links. Every table goes through fill_table,
 * which marks client processes and calls find_children last. procinfo_app sums the named trees and
 * marks what it counts as client processes, so procinfo_non_korva has to run after it on the same
 * table to sum the rest. The totals and the descendant walk share the scanned flag, so a table
 * serves one such pass. The signalling functions take their targets from get_descendants, called
 * with this process's own id.
 */
#include "procinfo.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "status_text.h"
#include "util.h"

void PROCINFO::clear() {
    id = 0;
    parentid = 0;
    swap_size = 0;
    working_set_size = 0;
    working_set_size_smoothed = 0;
    page_fault_count = 0;
    user_time = 0;
    kernel_time = 0;
    is_client_process = false;
    is_low_priority = false;
    command[0] = 0;
    scanned = false;
    page_fault_rate = 0;
    children.clear();
}

// Brand of the client installation: -1 not read yet, 0 plain, 1..3 branded.
static long brand_id = -1;

static const char* BRANDING_FILE = "/Library/Application Support/KORVA Data/Branding";

// Names under which the branded variants of the client run.
static const char* brand_name(long id) {
    switch (id) {
    case 1: return "lumengrid";
    case 2: return "cyclesforgood";
    case 3: return "charitycores";
    default: return nullptr;
    }
}

// Tries the needle at each start position; the p[i] test ends a comparison at the end of the
// haystack. The casts to unsigned char are needed because tolower is undefined for negative char
// values.
static bool contains_nocase(const char* haystack, const char* needle) {
    size_t n = strlen(needle);
    if (!n) return true;
    for (const char* p = haystack; *p; p++) {
        size_t i = 0;
        while (i < n && p[i] &&
               tolower(static_cast<unsigned char>(p[i])) ==
                   tolower(static_cast<unsigned char>(needle[i]))) {
            i++;
        }
        if (i == n) return true;
    }
    return false;
}

static void read_brand_id() {
    if (brand_id >= 0) return;
    // Set before the file is opened, so a missing or unreadable file counts as plain and is not
    // tried again for later tables.
    brand_id = 0;
    FILE* f = fopen(BRANDING_FILE, "r");
    if (!f) return;
    long id = 0;
    if (fscanf(f, "BrandId=%ld\n", &id) == 1) brand_id = id;
    fclose(f);
}

static void fill_table(const std::vector<PLATFORM_PROCESS>& list, PROC_MAP& table) {
    read_brand_id();
    int self = static_cast<int>(getpid());
    // Null for ids outside 1 to 3, in which case the brand test below is skipped.
    const char* brand = brand_name(brand_id);
    for (const PLATFORM_PROCESS& p : list) {
        if (table.count(p.pid)) continue;  // the first report of an id wins
        PROCINFO pi;
        pi.id = p.pid;
        pi.parentid = p.ppid;
        pi.working_set_size = p.rss_kib * 1024;
        pi.swap_size = p.vsz_kib * 1024;
        pi.page_fault_count = p.pageins;
        // The one combined CPU time goes here and kernel_time keeps the 0 from clear(), so adding
        // the two fields counts nothing twice.
        pi.user_time = p.cpu_seconds;
        // Cuts the command to 255 characters and terminates it; the name tests here and in the
        // totals see only this cut text.
        snprintf(pi.command, sizeof(pi.command), "%s", p.command.c_str());
        pi.is_client_process = p.pid == self || contains_nocase(pi.command, "korva") ||
                               (brand && contains_nocase(pi.command, brand));
        // A priority of 12 sets the flag and 13 does not; flagged entries are left out by
        // procinfo_non_korva.
        pi.is_low_priority = p.priority < 13;
        table.insert(std::make_pair(p.pid, pi));
    }
    // Linking waits until every entry is in, because a child may be listed before its parent.
    find_children(table);
}

// The list is read completely before the table is touched, so a failure leaves the table as it
// was.
int procinfo_setup(PROC_MAP& table) {
    std::vector<PLATFORM_PROCESS> list;
    int retval = platform_process_list(list);
    if (retval) return retval;
    fill_table(list, table);
    return 0;
}

// Old links are dropped first, so a second run does not double them. Map order makes each child
// list ascending. An entry whose parent is not in the table becomes nobody's child, and one that
// is its own parent is skipped, or it would appear among its own descendants.
void find_children(PROC_MAP& table) {
    for (auto& kv : table) kv.second.children.clear();
    for (auto& kv : table) {
        auto parent = table.find(kv.second.parentid);
        if (parent == table.end() || parent->first == kv.first) continue;
        parent->second.children.push_back(kv.first);
    }
}

// Recurses depth first with one running total. If the named process put 100 bytes and 1 s into it,
// children with 60 and 150 bytes and 2 s and 3 s leave 150 bytes and 6 s.
void add_child_totals(PROCINFO& total, PROC_MAP& table, PROCINFO& entry) {
    for (int child_id : entry.children) {
        auto it = table.find(child_id);
        if (it == table.end()) continue;
        PROCINFO& child = it->second;
        // Already counted (it was named itself): skip it alone, so that its
        // siblings are still counted.
        if (child.scanned) continue;
        total.kernel_time += child.kernel_time;
        total.user_time += child.user_time;
        // Set before the recursion, so that even parent ids forming a loop cannot make it endless.
        child.scanned = true;
        total.swap_size = std::max(total.swap_size, child.swap_size);
        total.working_set_size = std::max(total.working_set_size, child.working_set_size);
        child.is_client_process = true;
        add_child_totals(total, table, child);
    }
}

// Adds to whatever total already holds, so the caller passes a cleared one with its id set. With
// ids 10 and 20 both named and 20 a child of 10, 10 comes first in map order and counts 20 through
// add_child_totals; 20 is then passed over as scanned.
void procinfo_app(PROCINFO& total, const std::vector<int>* other_pids, PROC_MAP& table,
                  const char* graphics_exec) {
    for (auto& kv : table) {
        PROCINFO& p = kv.second;
        bool named = p.id == total.id ||
                     (other_pids &&
                      std::find(other_pids->begin(), other_pids->end(), p.id) != other_pids->end());
        // A named process already counted as another's descendant is not
        // counted twice.
        if (named && !p.scanned) {
            total.kernel_time += p.kernel_time;
            total.user_time += p.user_time;
            total.swap_size += p.swap_size;
            total.working_set_size += p.working_set_size;
            p.is_client_process = true;
            p.scanned = true;
            add_child_totals(total, table, p);
        }
        // Needs the whole command to be equal, and only sets the mark: the graphics program's time
        // and memory do not enter total.
        if (graphics_exec && !strcmp(graphics_exec, p.command)) p.is_client_process = true;
    }
}

// Relies on the marks set by fill_table and procinfo_app. The clear() also resets total.id to 0.
void procinfo_non_korva(PROCINFO& total, PROC_MAP& table) {
    total.clear();
    for (auto& kv : table) {
        const PROCINFO& p = kv.second;
        if (p.is_client_process || p.is_low_priority) continue;
        // VirtualBox's service processes are left out by name, even when they carry no client
        // mark.
        if (strstr(p.command, "VBoxSVC") || strstr(p.command, "VBoxXPCOMIPCD")) continue;
        total.kernel_time += p.kernel_time;
        total.user_time += p.user_time;
        total.swap_size += p.swap_size;
        total.working_set_size += p.working_set_size;
    }
}

double process_tree_cpu_time(int pid) {
    // Asked every ten seconds for the VM's tree: only that tree is read
    // where the system allows, not every process on the machine.
    std::vector<PLATFORM_PROCESS> list;
    if (platform_process_tree(pid, list)) return 0;
    PROC_MAP table;
    fill_table(list, table);
    PROCINFO total;
    // The constructor has zeroed the sums; the id alone tells procinfo_app which entry is the
    // root. If pid is not in the list, nothing matches and the result is 0.
    total.id = pid;
    procinfo_app(total, nullptr, table, nullptr);
    return total.user_time + total.kernel_time;
}

// Puts each child before its own descendants and leaves out pid itself: if 5 has children 7 and 9,
// and 7 has child 8, the result is 7, 8, 9. The scanned flag ends the walk if ids form a loop.
static void walk_descendants(int pid, PROC_MAP& table, std::vector<int>& pids) {
    auto it = table.find(pid);
    if (it == table.end() || it->second.scanned) return;
    it->second.scanned = true;
    std::vector<int> children = it->second.children;
    for (int child : children) {
        pids.push_back(child);
        walk_descendants(child, table, pids);
    }
}

// An empty result means either no descendants or a process list that could not be read.
void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROC_MAP table;
    if (procinfo_setup(table)) return;
    walk_descendants(pid, table, pids);
}

// waitpid gives 0 for a running child, the id for one that has just ended, and -1 for a process
// that is not a child. An ended child therefore counts once more, is reaped by this call, and its
// exit status is no longer available to a later wait.
bool any_process_exists(std::vector<int>& pids) {
    for (int pid : pids) {
        int status;
        if (waitpid(pid, &status, WNOHANG) >= 0) return true;
    }
    return false;
}

void kill_all(std::vector<int>& pids) {
    for (int pid : pids) kill(pid, SIGTERM);
}

void kill_descendants(int child_pid) {
    std::vector<int> descendants;
    // Listed before any signal is sent: once the child ends, its own children get another parent
    // and could no longer be found under this process.
    get_descendants(static_cast<int>(getpid()), descendants);
    if (!child_pid) {
        kill_all(descendants);
        return;
    }
    kill(child_pid, SIGTERM);
    for (int i = 0; i < 10; i++) {
        if (!any_process_exists(descendants)) return;
        korva_sleep(1);
    }
    kill_all(descendants);
    // A second listing catches processes started since the first one.
    get_descendants(static_cast<int>(getpid()), descendants);
    kill_all(descendants);
}

// This process is not in its own descendant list, so it keeps running and can resume the others
// later.
void suspend_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    get_descendants(static_cast<int>(getpid()), descendants);
    for (int pid : descendants) kill(pid, resume ? SIGCONT : SIGSTOP);
}

int suspend_or_resume_process(int pid, bool resume) {
    return kill(pid, resume ? SIGCONT : SIGSTOP);
}
