// The simulator held to the real tool, in the real-tool lane: the command
// sequences the wrapper issues (and the failures it meets) run against the
// real VBoxManage and against the simulator playing Debian's 7.2.22 on the
// same host kind, and every answer is compared on what the wrapper reads:
// exit status, result code, the start script's driver warning, the error
// lines (time stamps, UUIDs, paths and source line numbers aside), and the
// machine-readable keys and texts of each command. No VM can run in the
// lane, so nothing here differs for a VM that runs.
//
// Built into the lane's binary (scripts/real-vbox.sh lane runs its cases,
// each in a namespace of its own); the normal suite holds the simulator to
// the genuine captures instead (tests/sim/test_vboxsim_real_7_2_22.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <map>
#include <string>
#include <vector>

#include "platform.h"
#include "status_text.h"
#include "vm/runner.h"
#include "vm/values.h"
#include "vm/judge.h"
#include "vm/outputs.h"
#include "vm/versions.h"

namespace {

// An empty variable counts as unset: with LANE_HOST_KIND="" the fixture below takes "missing",
// just as if the variable were not there.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

// The status stays -1 when the pipes or the fork fail and when the program is ended by a signal.
// 127 means that the child could not enter its directory or could not execute the program, so
// neither value is an answer of the tool itself.
struct Answer {
    int status = -1;
    std::string out, err;
};

// One tool: its program, its home, and (for the simulator) its faults.
struct Tool {
    // A bare program name is searched on PATH, one with a '/' is taken as a path. The child
    // changes to root before it executes the program, so a relative path would be looked up from
    // there. The root is also the text that normal() takes out of the answers, which makes those
    // of two tools with different roots comparable.
    std::string program, home, root;

    // Forks the program with stdout and stderr on a pipe each and gathers both until the command
    // has ended and the pipes are quiet or closed. Entries of `env` are NAME=value strings and
    // come after the defaults, so one that sets LC_ALL replaces the "C" given here.
    Answer run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
        Answer a;
        int outp[2], errp[2];
        if (pipe(outp) != 0 || pipe(errp) != 0) return a;
        pid_t pid = fork();
        if (pid < 0) return a;
        if (pid == 0) {
            // The streams are kept apart because differences() looks for the driver warning in
            // stdout alone, while the error lines are taken from both.
            dup2(outp[1], 1);
            dup2(errp[1], 2);
            close(outp[0]);
            close(errp[0]);
            // The 127 here is the same status as for a program that could not be executed: a
            // missing root directory looks like a missing tool.
            if (chdir(root.c_str()) != 0) _exit(127);
            // Each tool gets a home of its own, so neither sees the machines and media the other
            // has registered.
            setenv("VBOX_USER_HOME", home.c_str(), 1);
            setenv("LC_ALL", "C", 1);
            // putenv puts the given string itself into the environment, without copying it, so it
            // needs memory that stays valid up to the exec: hence strdup. Nothing has to free it,
            // as the exec replaces the child's memory.
            for (const std::string& e : env) putenv(strdup(e.c_str()));
            std::vector<std::string> argv = {program};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> c;
            // These pointers lead into the strings of argv, which must not be changed or moved
            // until execvp has read them. execvp finds the end of the list by the null pointer
            // pushed after them.
            for (std::string& s : argv) c.push_back(&s[0]);
            c.push_back(nullptr);
            execvp(c[0], c.data());
            // _exit and not exit: the child is a copy of the test process, and exit would run its
            // exit handlers and write out its buffered output a second time.
            _exit(127);
        }
        // The parent must give up its own write ends, as a pipe reports its end only when no
        // process holds a write end any more.
        close(outp[1]);
        close(errp[1]);
        struct pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
        std::string* sinks[2] = {&a.out, &a.err};
        int st = 0;
        bool ended = false;
        // The service the first command starts inherits the pipes and
        // outlives the command: read until the command has ended and the
        // pipes hold nothing more.
        for (int open_fds = 2; open_fds > 0;) {
            // The 50 ms is also the measure of "nothing more": a poll that times out is what leads
            // to the check whether the command has ended, and a later one ends the loop.
            int ready = poll(fds, 2, 50);
            if (ready <= 0) {
                // Two quiet polls are needed to stop. The first finds the command ended and sets
                // the flag, the second, with the flag set, leaves the loop. Output that arrives
                // between them is still read, so the last words a command writes just before it
                // exits are not lost.
                if (ended) break;
                ended = waitpid(pid, &st, WNOHANG) == pid;
                continue;
            }
            for (int i = 0; i < 2; i++) {
                // POLLHUP and POLLERR are taken along with POLLIN because a closed pipe may report
                // no POLLIN at all. The read below then returns 0 or an error, and that is what
                // retires the descriptor.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    sinks[i]->append(buf, (size_t)n);
                } else {
                    close(fds[i].fd);
                    // poll passes over negative descriptors, so the other stream goes on alone.
                    // The -1 also keeps the clean-up after the loop from closing this one twice.
                    fds[i].fd = -1;
                    open_fds--;
                }
            }
        }
        // Descriptors are still open here when the loop was left on quiet pipes, as when a service
        // started by the command still holds the write ends.
        for (struct pollfd& p : fds)
            if (p.fd >= 0) close(p.fd);
        // Both pipes can close before the loop has seen the command end, since that check is made
        // on a quiet poll. The child is then still to be waited for; when `ended` is set it has
        // been reaped already and `st` holds its status.
        if (!ended) waitpid(pid, &st, 0);
        a.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return a;
    }
};

// The lines come without their line ends. A last line without one still counts, and an empty line
// in the middle is kept: "a\n\nb" gives "a", "" and "b", while "a\n" gives "a" alone. An empty
// text gives no lines.
std::vector<std::string> lines_of(const std::string& t) {
    std::vector<std::string> r;
    size_t s = 0;
    while (s < t.size()) {
        size_t e = t.find('\n', s);
        if (e == std::string::npos) e = t.size();
        r.push_back(t.substr(s, e - s));
        s = e + 1;
    }
    return r;
}

// What the wrapper reads of one answer, in one comparable text.
using Reading = std::function<std::string(const Answer&, const std::string& root)>;

// Replaces what must differ between two runs with fixed words, so that the rest can be compared as
// plain text. With the root /w/real, "/w/real/base.vdi" becomes "ROOT/base.vdi"; the simulator's
// "/w/sim/base.vdi" becomes the same. UUIDs are matched in lower case only.
std::string normal(std::string s, const std::string& root) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex line("at line [0-9]+ of file");
    // An empty root has to be left out: find would report it at position 0 each time and the loop
    // would not end.
    for (size_t p; !root.empty() && (p = s.find(root)) != std::string::npos;) s.replace(p, root.size(), "ROOT");
    s = std::regex_replace(s, uuid, "UUID");
    return std::regex_replace(s, line, "at line N of file");
}

// The error lines of both streams.
std::string error_lines(const Answer& a, const std::string& root) {
    // Stdout's error lines come before stderr's whatever the order they were printed in, so the
    // order between the streams is not compared. An error line that moves from one stream to the
    // other is noticed only if that changes the order of this text.
    std::string r;
    for (const std::string& l : lines_of(a.out + a.err))
        if (l.compare(0, 19, "VBoxManage: error: ") == 0) r += normal(l, root) + "\n";
    return r;
}

// Keeps whole lines, quotes and all, in the order the tool printed them. A key that is not there
// leaves no line, which shows as a difference when the other tool has it. The '=' is part of the
// match: "vrde" takes `vrde="on"` but not `vrdeport=35000`.
std::string keys(const Answer& a, const std::string& root, const std::vector<std::string>& wanted) {
    std::string r;
    for (const std::string& l : lines_of(a.out))
        for (const std::string& k : wanted)
            if (l.compare(0, k.size() + 1, k + "=") == 0) r += normal(l, root) + "\n";
    return r;
}

// The keys a state query is compared on, plus the path attached at the hard disk controller. Other
// keys that `showvminfo` prints may differ unnoticed: one the wrapper begins to read has to be
// added to the list here.
Reading machine_readable() {
    return [](const Answer& a, const std::string& root) {
        std::string r = keys(a, root,
                             {"name", "VMState", "storagecontrollername0", "storagecontrollertype0",
                              "storagecontrollerportcount0", "storagecontrollername1", "vrde", "vrdeport",
                              "cableconnected1", "nic1", "audio", "SharedFolderNameMachineMapping1",
                              "SharedFolderNameMachineMapping2", "CurrentSnapshotName"});
        // The path of a differencing image holds a UUID the tool made up, so it goes through
        // normal() like the other values. The "attached:" line is written even for an empty path,
        // so a medium found by one tool alone is seen.
        std::string path = vbox_parse_attached_medium(a.out, "Hard Disk Controller");
        return r + "attached: " + normal(path, root) + "\n";
    };
}

// Values as the wrapper reads them (the tool's escaping undone).
Reading values(std::vector<std::string> wanted) {
    // Unlike keys(), this goes through the keys in the order asked for and writes " absent" for a
    // missing one, so an empty value and a missing key read differently. The list is captured by
    // value because the reading is called long after this function has returned.
    return [wanted](const Answer& a, const std::string& root) {
        std::string r;
        for (const std::string& k : wanted) {
            std::string v;
            r += k + (vbox_machine_readable_value(a.out, k, v) ? " = " + normal(v, root) : " absent") + "\n";
        }
        return r;
    };
}

Reading medium_info() {
    return [](const Answer& a, const std::string& root) {
        VBOX_MEDIUM_INFO m;
        vbox_parse_medium_info(a.out, m);
        // UUIDs are random, so the parent is reduced to "base" or "UUID"; anything other than the
        // word "base", an empty text included, reads as "UUID". Children and users are compared by
        // their number, and of the users the first is also given in full.
        return "type " + m.type + ", parent " + (m.parent_uuid == "base" ? "base" : "UUID") + ", description '" +
               m.description + "', children " + std::to_string(m.children.size()) + ", users " +
               std::to_string(m.users.size()) + (m.users.empty() ? "" : " " + normal(m.users[0], root)) + "\n";
    };
}

// Looks at the kind and the place of each image and leaves the other lines out, the UUIDs among
// them. The order of the entries counts: two tools that list the same images in a different order
// are reported as different.
Reading list_hdds() {
    return [](const Answer& a, const std::string& root) {
        std::string r;
        for (const std::string& l : lines_of(a.out))
            if (l.compare(0, 5, "Type:") == 0 || l.compare(0, 9, "Location:") == 0) r += normal(l, root) + "\n";
        return r;
    };
}

Reading snapshot_listing() {
    return [](const Answer& a, const std::string&) {
        // The failure is folded into one code, so this reading does not depend on which nonzero
        // status a tool returned; the exit statuses are compared separately in differences(). The
        // snapshots are given by number because their UUIDs differ from run to run.
        int status = a.status == 0 ? 0 : ERR_TOOL_FAILED;
        return "no snapshots: " + std::to_string(vbox_has_no_snapshots(status, a.out + a.err)) + ", to delete " +
               std::to_string(vbox_parse_snapshot_uuids(a.out, true).size()) + "\n";
    };
}

// Says whether the text stands anywhere in either stream. It compares the tools with each other
// and not with an expectation: if neither prints the text, both read "no" and the step passes. The
// lambda keeps the pointer, so the text must outlive the step, as a string literal does.
Reading text(const char* what) {
    return [what](const Answer& a, const std::string&) {
        return std::string(what) + ": " + ((a.out + a.err).find(what) != std::string::npos ? "yes" : "no") + "\n";
    };
}

// For commands whose output the wrapper does not read. Such a step is still compared on exit
// status, result code, driver warning and error lines.
Reading nothing() {
    return [](const Answer&, const std::string&) { return std::string(); };
}

// One command given to both tools, or an action on the test's own files when the name is "@fresh
// copy" or "@restart without". The name is more than a label: the tags [diff], [stale] and [vms]
// in it make differences() remember something of the answer for later steps, so renaming a step
// can break those after it.
struct Step {
    std::string name;
    // ROOT is replaced wherever it stands in an argument. DIFF, STALE, VM0 and VM1 count only as a
    // whole argument and stand for what an earlier tagged step found, separately for each tool.
    std::vector<std::string> args;
    Reading reading;
    std::vector<std::string> env = {};  // besides LC_ALL=C
};

class Differential : public ::testing::Test {
protected:
    std::string work;
    Tool real, sim;
    std::string kind = env_or("LANE_HOST_KIND", "missing");
    // Filled by differences(), so it is empty until that has run. The key is the whole step name,
    // tags included: "list vms --long [vms]" and not "list vms --long". A case uses it to check
    // that the real tool did get into the situation meant, since two tools that agree on something
    // else would pass the comparison.
    std::map<std::string, std::string> real_readings;  // step name -> what the wrapper read of the real tool

    void SetUp() override {
        // One directory per case: the lane runs cases side by side.
        std::string base = env_or("LANE_WORK", "/tmp") + "/differential_" + kind + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
        work = base;
        // The directory is removed first because a registry left by an earlier run would make the
        // first commands, which expect nothing registered, answer differently. The simulator's
        // home gets its "vboxsim" directory here, as the faults file is written into it below.
        std::string cmd = "rm -rf '" + work + "' && mkdir -p '" + work + "/real/home' '" + work + "/sim/home/vboxsim'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        real = Tool{"VBoxManage", work + "/real/home", work + "/real"};
        sim = Tool{env_or("LANE_BUILD", LARKSPINDLE_BUILD_DIR) + std::string("/simbin/vbox/VBoxManage"),
                   work + "/sim/home", work + "/sim"};
        FILE* f = fopen((sim.home + "/vboxsim/faults").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Written anew for each case; the "@" steps later append to it. The version is the one the
        // reading of "list extpacks" passes to the extension pack check, so the two have to be
        // changed together. The last line gives the simulator the driver state of the host the
        // real tool runs on.
        fprintf(f, "version 7.2.22_Debianr175245\nextpack vnc\n%s\n",
                kind == "broken" ? "driver_broken" : "driver_missing");
        fclose(f);
        for (const Tool* t : {&real, &sim}) {
            ASSERT_EQ(mkdir((t->root + "/shared").c_str(), 0755), 0);
            ASSERT_EQ(mkdir((t->root + "/project").c_str(), 0755), 0);
            // The floppy channel's image: 28672 bytes.
            int fd = open((t->root + "/floppy.img").c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, 28672), 0);
            close(fd);
        }
        // Disk images: made by the real tool; for the simulator any file.
        for (const char* image : {"base.vdi", "vm_image.vdi"}) {
            Answer made = real.run({"-q", "createmedium", "disk", "--filename", real.root + "/" + image, "--size", "32"});
            ASSERT_EQ(made.status, 0) << made.out << made.err;
            // Creating the image registers it. It is closed again because the sequences begin with
            // an image the tool does not know, as in "hdd registration (none)"; the file itself
            // stays.
            real.run({"-q", "closemedium", "disk", real.root + "/" + image});
            int fd = open((sim.root + "/" + image).c_str(), O_CREAT | O_WRONLY, 0644);
            ASSERT_GE(fd, 0);
            // 32 << 20 is 33554432 bytes, the 32 MB the real image was created with. ftruncate
            // makes a file of that length without writing data.
            ASSERT_EQ(ftruncate(fd, 32 << 20), 0);
            close(fd);
        }
    }

    // pgrep ends with a nonzero status when no process has that name, which is the way out of the
    // loop. It looks 600 times with 100 ms between, so the wait is about a minute at the most, and
    // then returns as well.
    void wait_real_service_down() {
        for (int i = 0; i < 600; i++) {
            if (system("pgrep -x VBoxSVC >/dev/null 2>&1") != 0) return;
            usleep(100 * 1000);
        }
    }

    // Runs the steps on both tools; every difference is one line.
    std::vector<std::string> differences(const std::vector<Step>& steps) {
        // The variables here carry names from one step to the next, in pairs because each tool
        // makes up its own UUIDs. The steps therefore depend on their order: a placeholder used
        // before its tagged step has run stands for an empty text, or for itself in the case of
        // VM0 and VM1.
        std::vector<std::string> found;
        std::string diff_real, diff_sim;  // the differencing image each tool made
        std::string stale_real, stale_sim;  // the registry's UUID of a stale entry, as each tool named it
        std::vector<std::string> vms_real, vms_sim;  // the inaccessible VMs' UUIDs, as each tool listed them
        for (const Step& s : steps) {
            // Needs fresh.vdi in the root of both tools, made by the case beforehand. The file is
            // replaced only after the real service has gone, so that its next start meets the new
            // file with the old registry entry. The step gives no command and compares nothing.
            if (s.name == "@fresh copy") {
                // The slot's next task copies its image in while the
                // service is down (the real one reads its registry anew).
                wait_real_service_down();
                FILE* f = fopen((sim.home + "/vboxsim/faults").c_str(), "a");
                if (f) {
                    fputs("service_restarted\n", f);
                    fclose(f);
                }
                for (const Tool* t : {&real, &sim}) {
                    std::string cmd = "rm -f '" + t->root + "/vm_image.vdi' && cp '" + t->root + "/fresh.vdi' '" +
                                      t->root + "/vm_image.vdi'";
                    if (system(cmd.c_str()) != 0) found.push_back("could not copy the fresh image");
                }
                continue;
            }
            // The arguments are paths to remove and not a command line. With none, as in the
            // backslash sequence, the step is a restart alone. The removal comes after the wait,
            // so that the real service does not see the files vanish while it runs.
            if (s.name == "@restart without") {
                // The service starts again after these are removed (the
                // real one once its last client is gone).
                wait_real_service_down();
                FILE* f = fopen((sim.home + "/vboxsim/faults").c_str(), "a");
                if (f) {
                    fputs("service_restarted\n", f);
                    fclose(f);
                }
                for (const Tool* t : {&real, &sim})
                    for (std::string a : s.args) {
                        for (size_t p; (p = a.find("ROOT")) != std::string::npos;) a.replace(p, 4, t->root);
                        if (system(("rm -rf '" + a + "'").c_str()) != 0) found.push_back("could not remove " + a);
                    }
                continue;
            }
            std::vector<std::string> ra, sa;
            for (const std::string& a : s.args) {
                auto fill = [&](const Tool& t, const std::string& diff) {
                    std::string v = a;
                    // The search begins anew after each replacement, so the root put in must not
                    // contain the word ROOT itself.
                    for (size_t p; (p = v.find("ROOT")) != std::string::npos;) v.replace(p, 4, t.root);
                    if (v == "DIFF") v = diff;
                    return v;
                };
                ra.push_back(fill(real, diff_real));
                sa.push_back(fill(sim, diff_sim));
                if (a == "STALE") ra.back() = stale_real, sa.back() = stale_sim;
                if (a == "VM0" || a == "VM1") {
                    size_t k = a == "VM0" ? 0 : 1;
                    // When fewer VMs were listed than asked for, the placeholder itself is passed
                    // on. The command then names a VM that does not exist, and the failure appears
                    // in the comparison instead of the index running past the end.
                    ra.back() = k < vms_real.size() ? vms_real[k] : a;
                    sa.back() = k < vms_sim.size() ? vms_sim[k] : a;
                }
            }
            // Both tools get the same step before anything is compared, and a difference does not
            // stop the sequence, so their registries go on in step as far as the commands work
            // alike.
            Answer r = real.run(ra, s.env), m = sim.run(sa, s.env);
            if (s.name.find("[stale]") != std::string::npos) {
                VBOX_MEDIUM_INFO ir, is;
                vbox_parse_medium_info(r.out, ir);
                vbox_parse_medium_info(m.out, is);
                // Later steps name the entry by this UUID through STALE, since in these scenarios
                // the path no longer leads to the registered medium.
                stale_real = ir.uuid;
                stale_sim = is.uuid;
            }
            if (s.name.find("[vms]") != std::string::npos) {
                // The lists are replaced and not added to, so VM0 and VM1 refer to the last [vms]
                // step. They stay as they are when a VM is unregistered afterwards: VM0 still
                // names the same VM once VM1 is gone.
                vms_real.clear();
                vms_sim.clear();
                for (const VBOX_INACCESSIBLE_VM& v : vbox_parse_inaccessible_vms(r.out)) vms_real.push_back(v.uuid);
                for (const VBOX_INACCESSIBLE_VM& v : vbox_parse_inaccessible_vms(m.out)) vms_sim.push_back(v.uuid);
            }
            if (s.name.find("[diff]") != std::string::npos) {
                // A later [diff] step replaces the path. The wrapper sequence needs that, as
                // taking a snapshot gives the real VM a new differencing image and the tear-down
                // has to delete the one attached at the end.
                diff_real = vbox_parse_attached_medium(r.out, "Hard Disk Controller");
                diff_sim = vbox_parse_attached_medium(m.out, "Hard Disk Controller");
            }
            // Up to five entries can come from one step, one for each aspect. Both texts are given
            // in full, so the message shows which side lacks a line.
            auto differ = [&](const std::string& what, const std::string& a, const std::string& b) {
                if (a != b) found.push_back(s.name + ": " + what + ": real\n" + a + "\n  simulator\n" + b);
            };
            differ("exit status", std::to_string(r.status), std::to_string(m.status));
            differ("result code", std::to_string(vbm_status_from_output(r.out + r.err)),
                   std::to_string(vbm_status_from_output(m.out + m.err)));
            differ("driver warning", vbox_driver_warning_in(r.out), vbox_driver_warning_in(m.out));
            differ("error lines", error_lines(r, real.root), error_lines(m, sim.root));
            differ("what the wrapper reads", s.reading(r, real.root), s.reading(m, sim.root));
            real_readings[s.name] = s.reading(r, real.root);
        }
        return found;
    }
};

// The name is also written out where the attached medium is parsed, and it is the first part of
// keys such as "Hard Disk Controller-0-0". Those have to follow if it changes.
const char* const HDC = "Hard Disk Controller";
const char* const FDC = "Floppy Controller";

// The options go to the VM called "job", which a createvm step must have registered before.
std::vector<std::string> modify(std::vector<std::string> options) {
    std::vector<std::string> a = {"-q", "modifyvm", "job"};
    a.insert(a.end(), options.begin(), options.end());
    return a;
}

// Addresses port 0, device 0 of the hard disk controller of "job". Steps for the floppy controller
// or for another VM write the command out in full.
std::vector<std::string> attach(std::vector<std::string> options) {
    std::vector<std::string> a = {"-q", "storageattach", "job", "--storagectl", HDC, "--port", "0", "--device", "0"};
    a.insert(a.end(), options.begin(), options.end());
    return a;
}

// The wrapper's commands from the host check to the tear-down, the base
// image's sequence and the failures of a VM that is not running included.
std::vector<Step> wrapper_sequence() {
    const std::vector<std::string> mr = {"-q", "showvminfo", "job", "--machinereadable"};
    // The order matters nearly throughout. The base image is queried and changed while new, while
    // attached directly and after its detachment; the later multi-attach step gives the
    // differencing image that the first [diff] step records. In the tear-down the last [diff] step
    // comes before the controllers are removed, as the attachment can no longer be read from the
    // VM afterwards, and closing DIFF needs it.
    return {
        {"--version", {"--version"},
         [](const Answer& a, const std::string&) { return vbox_parse_version(a.out) + "\n"; }},
        {"list hostinfo", {"-q", "list", "hostinfo"}, text("Processor count:")},
        {"list extpacks", {"-q", "list", "extpacks"},
         [](const Answer& a, const std::string&) {
             // The version is fixed here and not taken from the answer to "--version", so both
             // tools' lists are judged by the same rule. The VNC line is matched with its exact
             // blanks and its line end, so it has to be pack number 0 with just that name.
             return std::string(vbox_extpack_has_vrde(a.out, vbox_scan_version("7.2.22_Debianr175245")) ? "vrde\n" : "no vrde\n") +
                    (a.out.find("Pack no. 0:   VNC\n") != std::string::npos ? "VNC pack\n" : "");
         }},
        {"registration detection (none)", mr, machine_readable()},
        {"hdd registration (none)", {"-q", "showhdinfo", "ROOT/vm_image.vdi"}, text("(UUID: ")},
        {"create", {"-q", "createvm", "--name", "job", "--basefolder", "ROOT", "--ostype", "Linux26", "--register"},
         nothing()},
        {"modifydescription", modify({"--description", "wu_1_0"}), nothing()},
        {"modifycpu", modify({"--cpus", "1"}), nothing()},
        {"modifymem", modify({"--memory", "256"}), nothing()},
        {"modifychipset", modify({"--acpi", "on", "--ioapic", "on"}), nothing()},
        {"modifyboot", modify({"--boot1", "disk", "--boot2", "none", "--boot3", "none", "--boot4", "none"}), nothing()},
        {"modifynetwork", modify({"--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"}), nothing()},
        {"modifyusb", modify({"--usb", "off"}), nothing()},
        {"modifycom", modify({"--uart1", "off", "--uart2", "off"}), nothing()},
        {"modifylpt", modify({"--lpt1", "off", "--lpt2", "off"}), nothing()},
        {"modifyaudio (older form)", modify({"--audio", "none"}), text("--audio is deprecated")},
        {"audio after the older form", mr, machine_readable()},
        {"modifyaudio (driver only)", modify({"--audio-driver", "none"}), nothing()},
        {"audio after the driver only", mr, machine_readable()},
        {"modifyaudio (7.2 form)", modify({"--audio-driver", "none", "--audio-enabled", "off"}), nothing()},
        {"audio after the 7.2 form", mr, machine_readable()},
        {"modifyclipboard", modify({"--clipboard", "disabled"}), nothing()},
        {"modifydragdrop", modify({"--draganddrop", "disabled"}), nothing()},
        {"VT-x/AMD-V support", modify({"--hwvirtex", "off"}), nothing()},
        {"storage controller (old port count)",
         {"-q", "storagectl", "job", "--name", HDC, "--add", "sata", "--controller", "IntelAhci", "--sataportcount", "1"},
         text("Unknown option: --sataportcount")},
        {"add storage controller (fixed disk)",
         {"-q", "storagectl", "job", "--name", HDC, "--add", "sata", "--controller", "IntelAhci", "--hostiocache", "off",
          "--portcount", "1"},
         nothing()},
        {"add storage controller (floppy)", {"-q", "storagectl", "job", "--name", FDC, "--add", "floppy"}, nothing()},
        {"base image info (new)", {"-q", "showmediuminfo", "disk", "ROOT/base.vdi"}, medium_info()},
        {"register base image (never attached)",
         {"-q", "modifymedium", "disk", "ROOT/base.vdi", "--type", "multiattach", "--description", "stamp"},
         medium_info()},
        {"storage attach multi-attach (never attached)", attach({"--type", "hdd", "--mtype", "multiattach", "--medium",
                                                                  "ROOT/base.vdi"}),
         text("Failed to set the medium type")},
        {"storage attach (base image, to register it)", attach({"--type", "hdd", "--medium", "ROOT/base.vdi"}),
         nothing()},
        {"find differencing image (base attached directly)", mr, machine_readable()},
        {"base image info (attached)", {"-q", "showmediuminfo", "disk", "ROOT/base.vdi"}, medium_info()},
        {"register base image (while attached)",
         {"-q", "modifymedium", "disk", "ROOT/base.vdi", "--type", "multiattach"}, nothing()},
        {"storage detach (base image, registered)", attach({"--medium", "none"}), nothing()},
        {"register base image",
         {"-q", "modifymedium", "disk", "ROOT/base.vdi", "--type", "multiattach", "--description", "stamp"},
         text("Medium description has been changed.")},
        {"storage attach (fixed disk)", attach({"--type", "hdd", "--mtype", "multiattach", "--medium", "ROOT/base.vdi"}),
         nothing()},
        {"find differencing image [diff]", mr, machine_readable()},
        {"base image info (one child)", {"-q", "showmediuminfo", "disk", "ROOT/base.vdi"}, medium_info()},
        {"differencing image info", {"-q", "showhdinfo", "DIFF"}, medium_info()},
        {"list hdds (base and child)", {"-q", "list", "hdds"}, list_hdds()},
        {"release base image (with a child)", {"-q", "closemedium", "disk", "ROOT/base.vdi"}, nothing()},
        {"network throttle group (add)",
         {"-q", "bandwidthctl", "job", "add", "job_net", "--type", "network", "--limit", "1024G"}, nothing()},
        {"network throttle (set)", {"-q", "bandwidthctl", "job", "set", "job_net", "--limit", "512k"}, nothing()},
        {"storage attach (floppy disk)",
         {"-q", "storageattach", "job", "--storagectl", FDC, "--port", "0", "--device", "0", "--medium",
          "ROOT/floppy.img"},
         nothing()},
        {"cable", modify({"--cableconnected1", "on"}), nothing()},
        {"add updated port forwarding rule", modify({"--natpf1", "larkspindle,tcp,127.0.0.1,34567,,80"}), nothing()},
        {"remote desktop",
         modify({"--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default", "--vrdeaddress",
                 "127.0.0.1", "--vrdeport", "35000"}),
         nothing()},
        {"enable shared dir", {"-q", "sharedfolder", "add", "job", "--name", "shared", "--hostpath", "ROOT/shared"},
         nothing()},
        {"share project dir",
         {"-q", "sharedfolder", "add", "job", "--name", "project", "--hostpath", "ROOT/project", "--readonly"},
         nothing()},
        {"state (configured)", mr, machine_readable()},
        {"snapshot list (none)", {"-q", "snapshot", "job", "list"}, snapshot_listing()},
        {"snapshot take (powered off)", {"-q", "snapshot", "job", "take", "s1"}, text("Snapshot taken. UUID: ")},
        {"snapshot list (one)", {"-q", "snapshot", "job", "list"}, snapshot_listing()},
        {"pause (not running)", {"-q", "controlvm", "job", "pause"}, text("is not currently running")},
        {"resume (not running)", {"-q", "controlvm", "job", "resume"}, text("is not currently running")},
        {"cpu throttle (not running)", {"-q", "controlvm", "job", "cpuexecutioncap", "50"},
         text("is not currently running")},
        {"cable (not running)", {"-q", "controlvm", "job", "setlinkstate1", "off"}, text("is not currently running")},
        {"poweroff VM (not running)", {"-q", "controlvm", "job", "poweroff"}, text("is not currently running")},
        {"network statistics (not running)",
         {"-q", "debugvm", "job", "statistics", "--pattern", "/Devices/*/ReceiveBytes"}, nothing()},
        {"start VM", {"-q", "startvm", "job", "--type", "headless"}, text("has terminated unexpectedly during startup")},
        {"state (after the failed start)", mr, machine_readable()},
        {"snapshot delete", {"-q", "snapshot", "job", "delete", "s1"}, nothing()},
        {"network throttle group (remove)", {"-q", "bandwidthctl", "job", "remove", "job_net"}, nothing()},
        // A snapshot gives the VM a new differencing image (the tool's; the
        // simulator keeps one): the tear-down looks it up after the
        // snapshots are gone, as the wrapper does.
        {"find differencing image (tear-down) [diff]", mr, machine_readable()},
        {"deregister storage controller (fixed disk)", {"-q", "storagectl", "job", "--name", HDC, "--remove"},
         nothing()},
        {"deregister storage controller (floppy disk)", {"-q", "storagectl", "job", "--name", FDC, "--remove"},
         nothing()},
        {"remove virtual disk (differencing image)", {"-q", "closemedium", "disk", "DIFF", "--delete"}, nothing()},
        {"delete VM", {"-q", "unregistervm", "job", "--delete"}, nothing()},
        {"release base image (last)", {"-q", "closemedium", "disk", "ROOT/base.vdi"}, nothing()},
        {"remove virtual floppy disk", {"-q", "closemedium", "floppy", "ROOT/floppy.img", "--delete"}, nothing()},
        {"list hdds (nothing left)", {"-q", "list", "hdds"}, list_hdds()},
        {"registration detection (gone)", mr, machine_readable()},
        {"controlvm of an unknown VM", {"-q", "controlvm", "job", "poweroff"}, nothing()},
        // The locale: a slot in another script is refused under C, taken
        // under the UTF-8 locale the wrapper gives the tool.
        {"create (non-ASCII slot, C locale)",
         {"-q", "createvm", "--name", "uni", "--basefolder", "ROOT/Ünïcødé ☃ 日本語/slot 1", "--register"},
         text("VERR_NO_TRANSLATION")},
        {"create (non-ASCII slot, UTF-8 locale)",
         {"-q", "createvm", "--name", "uni", "--basefolder", "ROOT/Ünïcødé ☃ 日本語/slot 1", "--register"},
         nothing(), vbm_locale_environment(platform_utf8_locale())},
        {"registration detection (non-ASCII slot)", {"-q", "showvminfo", "uni", "--machinereadable"},
         values({"name", "CfgFile"}), vbm_locale_environment(platform_utf8_locale())},
        {"delete VM (non-ASCII slot)", {"-q", "unregistervm", "uni", "--delete"}, nothing()},
        // The escaping of '"' and '\' in keys and values, and a description
        // whose lines look like records.
        {"create (quote and backslash)",
         {"-q", "createvm", "--name", "esc", "--basefolder", "ROOT/we ird \"q\" back\\slash", "--register"},
         nothing()},
        {"add storage controller (escaped name)",
         {"-q", "storagectl", "esc", "--name", "Ctl \"x\" \\y", "--add", "ide"}, nothing()},
        {"share a directory (quote and backslash)",
         {"-q", "sharedfolder", "add", "esc", "--name", "shared", "--hostpath", "ROOT/we ird \"q\" back\\slash"},
         nothing()},
        {"description (lines like records)",
         {"-q", "modifyvm", "esc", "--description", "line one\nname=\"evil\"\nVMState=\"running\""}, nothing()},
        {"values as the wrapper reads them", {"-q", "showvminfo", "esc", "--machinereadable"},
         values({"name", "VMState", "CfgFile", "storagecontrollername0", "Ctl \"x\" \\y-0-0",
                 "SharedFolderPathMachineMapping1", "description"})},
        {"delete VM (quote and backslash)", {"-q", "unregistervm", "esc", "--delete"}, nothing()},
    };
}

void report(const std::vector<std::string>& found) {
    // ADD_FAILURE does not end the case, so one run shows the differences of the whole sequence
    // and the checks that follow this call in a case still run. The count is printed even when it
    // is 0.
    for (const std::string& f : found) ADD_FAILURE() << f;
    printf("differential: %zu difference(s) between the real tool and the simulator\n", found.size());
}

// A stale registration at the slot's image path: a fresh copy of the
// image over the one a VM holds, then what the wrapper reads of it and
// does about it (captures 7.2.22-lane/showhdinfo_uuid_mismatch_held and
// the rest of that scenario).
std::vector<Step> stale_registration_sequence() {
    Reading state = [](const Answer& a, const std::string& root) {
        VBOX_MEDIUM_INFO m;
        vbox_parse_medium_info(a.out, m);
        // The message is searched for with the UUID parsed from the same answer. "mismatch yes"
        // therefore means two things at once: the tool reports a mismatch, and the UUID that was
        // parsed, which STALE later stands for, is the registry's and not the file's.
        return "state " + m.state + ", mismatch " +
               (a.out.find("does not match the value {" + m.uuid + "} stored in the media registry") !=
                        std::string::npos
                    ? "yes"
                    : "no") +
               ", users " + std::to_string(m.users.size()) + ", location " + normal(m.location, root) + "\n";
    };
    // Gives the code the wrapper derives from the text of both streams. The case below expects the
    // code for a stale medium at the first attachment and 0 at the second, after the entry was
    // closed.
    Reading judged = [](const Answer& a, const std::string&) {
        return "medium says " + std::to_string(vbm_medium_state_status(a.out + a.err)) + "\n";
    };
    // "old" must hold the image when the fresh copy arrives, as that is what leaves an entry with
    // a user behind. Removing its controller then takes the holder away, closing by STALE drops
    // the entry, and only after both is the attachment to "job" tried again.
    return {
        {"createvm old", {"-q", "createvm", "--name", "old", "--basefolder", "ROOT", "--ostype", "Linux26", "--register"},
         nothing()},
        {"storagectl old", {"-q", "storagectl", "old", "--name", HDC, "--add", "ide", "--controller", "PIIX4"},
         nothing()},
        {"createvm job", {"-q", "createvm", "--name", "job", "--basefolder", "ROOT", "--ostype", "Linux26", "--register"},
         nothing()},
        {"storagectl job", {"-q", "storagectl", "job", "--name", HDC, "--add", "ide", "--controller", "PIIX4"},
         nothing()},
        {"storageattach old", {"-q", "storageattach", "old", "--storagectl", HDC, "--port", "0", "--device", "0",
                               "--type", "hdd", "--setuuid", "", "--medium", "ROOT/vm_image.vdi"},
         nothing()},
        {"@fresh copy", {}, nothing()},
        {"showhdinfo of the fresh copy [stale]", {"-q", "showhdinfo", "ROOT/vm_image.vdi"}, state},
        {"storageattach job over the stale entry", attach({"--type", "hdd", "--setuuid", "", "--medium",
                                                           "ROOT/vm_image.vdi"}),
         judged},
        {"storagectl old --remove", {"-q", "storagectl", "old", "--name", HDC, "--remove"}, nothing()},
        {"showhdinfo, no holder", {"-q", "showhdinfo", "ROOT/vm_image.vdi"}, state},
        {"closemedium by the registry's UUID", {"-q", "closemedium", "disk", "STALE"}, nothing()},
        {"storageattach job again", attach({"--type", "hdd", "--setuuid", "", "--medium", "ROOT/vm_image.vdi"}),
         judged},
        {"showhdinfo, attached", {"-q", "showhdinfo", "ROOT/vm_image.vdi"}, state},
        {"unregistervm old", {"-q", "unregistervm", "old", "--delete"}, nothing()},
        {"list hdds", {"-q", "list", "hdds"}, list_hdds()},
    };
}

// VMs whose folders are gone when the service starts again: one of this
// slot, one of another task's (captures 7.2.22-lane/list_vms_inaccessible
// and the rest of that scenario), and what the wrapper does about them.
std::vector<Step> inaccessible_vm_sequence() {
    // The strictest of the readings: the whole of stdout counts, line by line, with just roots,
    // UUIDs and source line numbers evened out.
    Reading listed = [](const Answer& a, const std::string& root) {
        std::string r;
        for (const std::string& l : lines_of(a.out)) r += normal(l, root) + "\n";
        return r;
    };
    Reading inaccessible = [](const Answer& a, const std::string& root) {
        std::string r;
        // The path of the configuration is what tells the VMs apart here, since the entries' UUIDs
        // differ between the tools.
        for (const VBOX_INACCESSIBLE_VM& v : vbox_parse_inaccessible_vms(a.out))
            r += "inaccessible, configuration " + normal(v.config_file, root) + "\n";
        return r;
    };
    std::vector<Step> steps;
    for (const char* vm : {"old", "other"}) {
        // "old" goes to ROOT/slot and "other" to ROOT/other. createvm adds a folder with the VM's
        // name, so the settings are in ROOT/slot/old/old.vbox, and these folders are what the
        // restart step removes.
        std::string dir = std::string("ROOT/") + (std::string(vm) == "old" ? "slot" : "other");
        steps.push_back({std::string("createvm ") + vm,
                         {"-q", "createvm", "--name", vm, "--basefolder", dir, "--ostype", "Linux26", "--register"},
                         nothing()});
        steps.push_back({std::string("storagectl ") + vm,
                         {"-q", "storagectl", vm, "--name", HDC, "--add", "ide", "--controller", "PIIX4"}, nothing()});
        // The image lies beside the VM's folder and not in it: removing ROOT/slot/old leaves
        // ROOT/slot/vm_image.vdi in place. What the later listing shows thus comes from the lost
        // settings and not from a lost image file.
        steps.push_back({std::string("storageattach ") + vm,
                         {"-q", "storageattach", vm, "--storagectl", HDC, "--port", "0", "--device", "0", "--type",
                          "hdd", "--setuuid", "", "--medium", dir + "/vm_image.vdi"},
                         nothing()});
    }
    // The [vms] step has to come after the restart and before the steps with VM0 and VM1. The name
    // "old" is used once more at the end, which tests whether the unregistered VM stands in the
    // way of a new one.
    std::vector<Step> rest = {
        {"list vms (both there)", {"-q", "list", "vms"}, nothing()},
        {"@restart without", {"ROOT/slot/old", "ROOT/other/other"}, nothing()},
        {"list vms (inaccessible)", {"-q", "list", "vms"},
         [](const Answer& a, const std::string&) {
             std::string r;
             // An entry is recognised by its beginning and replaced as a whole, UUID and all.
             // Another line is kept word for word, so a VM that is still listed under its name
             // shows in the reading.
             for (const std::string& l : lines_of(a.out))
                 r += l.rfind("\"<inaccessible>\" {", 0) == 0 ? "<inaccessible> {UUID}\n" : l + "\n";
             return r;
         }},
        {"list vms --long [vms]", {"-q", "list", "vms", "--long"}, inaccessible},
        {"list hdds (their media gone)", {"-q", "list", "hdds"}, list_hdds()},
        {"showvminfo by the name", {"-q", "showvminfo", "old", "--machinereadable"}, listed},
        {"showvminfo by the UUID", {"-q", "showvminfo", "VM0", "--machinereadable"}, listed},
        {"unregistervm --delete by the UUID", {"-q", "unregistervm", "VM1", "--delete"}, listed},
        {"unregistervm by the UUID", {"-q", "unregistervm", "VM0"}, listed},
        {"list vms (none left)", {"-q", "list", "vms"}, listed},
        {"createvm old again", {"-q", "createvm", "--name", "old", "--basefolder", "ROOT/slot", "--register"},
         nothing()},
        {"unregistervm old", {"-q", "unregistervm", "old", "--delete"}, nothing()},
    };
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}

TEST_F(Differential, DriverMissingHostAnswersAsTheSimulator) {
    if (kind != "missing") GTEST_SKIP() << "runs on the driver-missing host kind";
    report(differences(wrapper_sequence()));
}

// Adds nothing to the fixture but a suite name that contains "BrokenDriverHost". The cases still
// check the host kind themselves, and they do so after SetUp has run.
class DifferentialBrokenDriverHost : public Differential {};

TEST_F(DifferentialBrokenDriverHost, AnswersAsTheSimulator) {
    if (kind != "broken") GTEST_SKIP() << "runs on the broken-driver host kind";
    report(differences(wrapper_sequence()));
}

TEST_F(DifferentialBrokenDriverHost, AStaleRegistrationAnswersAsTheSimulator) {
    if (kind != "broken") GTEST_SKIP() << "runs on the broken-driver host kind";
    // The slot's image as shipped: the real tool's a real image not left
    // registered; the simulator's any file.
    Answer made = real.run({"-q", "createmedium", "disk", "--filename", real.root + "/fresh.vdi", "--size", "16"});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    real.run({"-q", "closemedium", "disk", real.root + "/fresh.vdi"});
    // The slot's image starts as an exact copy of fresh.vdi. Attaching it with an empty --setuuid
    // gives the file a new UUID, while fresh.vdi keeps the first one, and that is why copying it
    // back later contradicts the registry.
    ASSERT_EQ(system(("cp '" + real.root + "/fresh.vdi' '" + real.root + "/vm_image.vdi'").c_str()), 0);
    // Copied the other way round than for the real tool: the simulator already has its slot image
    // from SetUp and lacks fresh.vdi, which the "@fresh copy" step takes from both roots.
    ASSERT_EQ(system(("cp '" + sim.root + "/vm_image.vdi' '" + sim.root + "/fresh.vdi'").c_str()), 0);
    // Has to come before the checks below, since running the steps is what fills real_readings.
    report(differences(stale_registration_sequence()));
    // The scenario itself, on the real tool.
    EXPECT_NE(real_readings["showhdinfo of the fresh copy [stale]"].find("state inaccessible, mismatch yes, users 1"),
              std::string::npos)
        << real_readings["showhdinfo of the fresh copy [stale]"];
    EXPECT_EQ(real_readings["storageattach job over the stale entry"],
              "medium says " + std::to_string(ERR_MEDIUM_STALE) + "\n");
    EXPECT_EQ(real_readings["storageattach job again"], "medium says 0\n");
}

// A slot whose path holds a '\': its image and floppy looked for with '/'
// in its place once the service starts again (captures
// 7.2.22-lane/*_backslash_*), and set back as the wrapper does.
std::vector<Step> backslash_sequence() {
    // The State and Location lines follow each other directly in this text, whatever the tool
    // prints between them, and the case below relies on that when it matches the two as one
    // string.
    Reading media = [](const Answer& a, const std::string& root) {
        std::string r;
        for (const std::string& l : lines_of(a.out))
            if (l.compare(0, 6, "State:") == 0 || l.compare(0, 9, "Location:") == 0) r += normal(l, root) + "\n";
        return r;
    };
    // The doubled backslash is C++ writing for a single one: the directory is
    // ROOT/back\slash/slot.
    const std::string dir = "ROOT/back\\slash/slot";
    // The first listing, before the restart, shows the paths as the running service holds them;
    // the one after it shows them as read back from the registry and gives the UUID for STALE.
    // That UUID is needed to set the location back. The disk's location is set back and the
    // floppy's is not, so the floppy listing later tells what becomes of an entry left with the
    // wrong path.
    return {
        {"createvm", {"-q", "createvm", "--name", "bs", "--basefolder", dir, "--ostype", "Linux26", "--register"},
         nothing()},
        {"storagectl (disk)", {"-q", "storagectl", "bs", "--name", HDC, "--add", "ide", "--controller", "PIIX4"},
         nothing()},
        {"storagectl (floppy)", {"-q", "storagectl", "bs", "--name", FDC, "--add", "floppy"}, nothing()},
        {"storageattach (disk)", {"-q", "storageattach", "bs", "--storagectl", HDC, "--port", "0", "--device", "0",
                                  "--type", "hdd", "--setuuid", "", "--medium", dir + "/vm_image.vdi"},
         nothing()},
        {"storageattach (floppy)", {"-q", "storageattach", "bs", "--storagectl", FDC, "--port", "0", "--device", "0",
                                    "--medium", dir + "/floppy.img"},
         nothing()},
        {"list hdds (same service)", {"-q", "list", "hdds"}, media},
        {"@restart without", {}, nothing()},
        {"list hdds (after the restart) [stale]", {"-q", "list", "hdds"}, media},
        {"list floppies (after the restart)", {"-q", "list", "floppies"}, media},
        {"showvminfo (after the restart)", {"-q", "showvminfo", "bs", "--machinereadable"},
         values({"CfgFile", "Hard Disk Controller-0-0", "Floppy Controller-0-0"})},
        {"showhdinfo of its own path", {"-q", "showhdinfo", dir + "/vm_image.vdi"}, media},
        {"closemedium of its own path", {"-q", "closemedium", "disk", dir + "/vm_image.vdi"}, nothing()},
        {"set the location back", {"-q", "modifymedium", "disk", "STALE", "--setlocation", dir + "/vm_image.vdi"},
         text("Set new location of medium with UUID")},
        {"list hdds (set back)", {"-q", "list", "hdds"}, media},
        {"showvminfo (set back)", {"-q", "showvminfo", "bs", "--machinereadable"},
         values({"Hard Disk Controller-0-0"})},
        {"closemedium floppy of its own path", {"-q", "closemedium", "floppy", dir + "/floppy.img", "--delete"},
         nothing()},
        {"list floppies (entry left)", {"-q", "list", "floppies"}, media},
        {"storagectl --remove (disk)", {"-q", "storagectl", "bs", "--name", HDC, "--remove"}, nothing()},
        {"storagectl --remove (floppy)", {"-q", "storagectl", "bs", "--name", FDC, "--remove"}, nothing()},
        {"unregistervm --delete", {"-q", "unregistervm", "bs", "--delete"}, nothing()},
        {"closemedium of the image", {"-q", "closemedium", "disk", dir + "/vm_image.vdi", "--delete"}, nothing()},
        {"list hdds (none left)", {"-q", "list", "hdds"}, media},
    };
}

TEST_F(DifferentialBrokenDriverHost, ASlotWithABackslashAnswersAsTheSimulator) {
    if (kind != "broken") GTEST_SKIP() << "runs on the broken-driver host kind";
    for (const Tool* t : {&real, &sim}) {
        std::string d = t->root + "/back\\slash/slot";
        // The single quotes keep the shell from reading the backslash as an escape, so one
        // directory "back\slash" is made and not "back" with "slash" in it.
        ASSERT_EQ(system(("mkdir -p '" + d + "' && cp '" + t->root + "/vm_image.vdi' '" + t->root + "/floppy.img' '" +
                          d + "/'")
                             .c_str()),
                  0);
    }
    report(differences(backslash_sequence()));
    // The blanks after the labels are the tool's own column layout and part of the match. The path
    // shows '/' where the slot has '\', which is the effect the scenario is about.
    EXPECT_NE(real_readings["list hdds (after the restart) [stale]"].find(
                  "State:          inaccessible\nLocation:       ROOT/back/slash/slot/vm_image.vdi\n"),
              std::string::npos)
        << real_readings["list hdds (after the restart) [stale]"];
    // Compared as a whole and not searched, so this also requires that the slot's disk is the only
    // one registered at that point.
    EXPECT_EQ(real_readings["list hdds (set back)"],
              "State:          created\nLocation:       ROOT/back\\slash/slot/vm_image.vdi\n");
}

TEST_F(DifferentialBrokenDriverHost, InaccessibleVmsAnswerAsTheSimulator) {
    if (kind != "broken") GTEST_SKIP() << "runs on the broken-driver host kind";
    for (const Tool* t : {&real, &sim})
        for (const char* dir : {"slot", "other"}) {
            // The directory and the image must be there before the sequence starts, since the
            // storageattach steps name the image by its path in each of the two directories.
            std::string d = t->root + "/" + dir;
            ASSERT_EQ(system(("mkdir -p '" + d + "' && cp '" + t->root + "/vm_image.vdi' '" + d + "/'").c_str()), 0);
        }
    report(differences(inaccessible_vm_sequence()));
    // Two lines, because the folders of both VMs were removed; a third line or a VM's name would
    // mean that one was still readable or not expected.
    EXPECT_EQ(real_readings["list vms (inaccessible)"], "<inaccessible> {UUID}\n<inaccessible> {UUID}\n");
    // The order matters beyond the text. The same parsed list fills VM0 and VM1, so VM0 is the
    // slot's own "old", unregistered without --delete, and VM1 is "other", unregistered with it.
    EXPECT_EQ(real_readings["list vms --long [vms]"],
              "inaccessible, configuration ROOT/slot/old/old.vbox\n"
              "inaccessible, configuration ROOT/other/other/other.vbox\n");
    EXPECT_EQ(real_readings["list vms (none left)"], "");
}

}  // namespace
