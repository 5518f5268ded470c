// Test harness for the VBoxManage simulator: a private temporary home, the
// simulator run as a real process with arguments and captured streams, and
// clean-up that leaves no VM process behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vboxsim_test {

struct Result {
  int status = -1;
  std::string out, err;
  std::string all() const { return out + err; }
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

inline void remove_tree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") remove_tree(path + "/" + n);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> r;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) r.push_back(l);
  return r;
}

// Polls cond every 20 ms for up to `seconds`.
inline bool eventually(const std::function<bool()>& cond, double seconds = 10) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((long)(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Process state letter from /proc (R, S, T, Z...), or 0 when absent.
inline char proc_state(int pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t p = s.rfind(')');
  return (p == std::string::npos || p + 2 >= s.size()) ? 0 : s[p + 2];
}

// True while pid names a process that has not ended. A zombie counts as
// ended, and so does one whose /proc entry went between the two looks (its
// parent reaped it meanwhile); without /proc only kill() can tell.
inline bool alive(int pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  char st = proc_state(pid);
  if (st == 0) return access("/proc/self/stat", R_OK) != 0;
  return st != 'Z' && st != 'X';
}

// CPU seconds (user + system) of a process, from /proc.
inline double proc_cpu(int pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t p = s.rfind(')');
  if (p == std::string::npos) return -1;
  std::stringstream ss(s.substr(p + 2));
  std::string f;
  std::vector<std::string> v;
  while (ss >> f) v.push_back(f);
  if (v.size() < 13) return -1;
  return (std::stod(v[11]) + std::stod(v[12])) / (double)sysconf(_SC_CLK_TCK);
}

class SimTest : public ::testing::Test {
 protected:
  std::string root, home, slot, tool;

  void SetUp() override {
    char tmpl[] = "/tmp/vboxsim_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    home = root + "/home";
    slot = root + "/slot";
    mkdir(home.c_str(), 0755);
    mkdir(slot.c_str(), 0755);
    mkdir((slot + "/shared").c_str(), 0755);
    tool = std::string(LARKSPINDLE_SIMBIN_DIR) + "/vbox/VBoxManage";
  }

  void TearDown() override {
    // Power off whatever still runs, then wait for the monitors to go.
    Result r = run({"-q", "list", "runningvms"});
    for (auto& l : lines(r.out)) {
      size_t a = l.find('"'), b = l.rfind('"');
      if (a != std::string::npos && b > a) run({"-q", "controlvm", l.substr(a + 1, b - a - 1), "poweroff"});
    }
    std::string mon = home + "/vboxsim/monitors";
    EXPECT_TRUE(eventually([&] { return monitors().empty(); }, 10)) << "a VM monitor is still running";
    for (auto& pid : monitors()) kill(std::stoi(pid), SIGKILL);
    remove_tree(root);
  }

  std::vector<std::string> monitors() {
    std::vector<std::string> r;
    if (DIR* d = opendir((home + "/vboxsim/monitors").c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n.find(".tmp") == std::string::npos && alive(std::stoi(n))) r.push_back(n);
      }
      closedir(d);
    }
    return r;
  }

  // Runs the simulator with the given arguments in the slot directory.
  Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    Result r;
    int po[2], pe[2];
    if (pipe(po) != 0 || pipe(pe) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(po[1], 1);
      dup2(pe[1], 2);
      close(po[0]);
      close(pe[0]);
      close(po[1]);
      close(pe[1]);
      if (chdir(slot.c_str()) != 0) _exit(127);
      setenv("VBOX_USER_HOME", home.c_str(), 1);
      unsetenv("VBOXSIM_FAULT_FILE");
      setenv("LC_ALL", "C", 1);  // as the wrapper runs it
      for (auto& e : env) putenv(strdup(e.c_str()));
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>("VBoxManage"));
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(tool.c_str(), argv.data());
      _exit(127);
    }
    close(po[1]);
    close(pe[1]);
    struct pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
      if (poll(fds, 2, 30000) <= 0) break;
      for (int i = 0; i < 2; i++) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          open_fds--;
        } else {
          (i ? r.err : r.out).append(buf, (size_t)n);
        }
      }
    }
    for (auto& f : fds)
      if (f.fd >= 0) close(f.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  void faults(const std::string& text) {
    mkdir((home + "/vboxsim").c_str(), 0755);
    spit(home + "/vboxsim/faults", text);
  }

  std::vector<std::string> invocations() { return lines(slurp(home + "/vboxsim/invocations.log")); }

  // machine-readable value of key for vm ("" when absent).
  std::string info(const std::string& vm, const std::string& key) {
    Result r = run({"-q", "showvminfo", vm, "--machinereadable"});
    for (auto& l : lines(r.out))
      if (l.compare(0, key.size() + 1, key + "=") == 0) {
        std::string v = l.substr(key.size() + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
      }
    return "";
  }

  std::string state(const std::string& vm) { return info(vm, "VMState"); }

  // A registered VM in the slot with a disk holding `script` and a shared folder.
  void make_vm(const std::string& name, const std::string& script, bool shared = true) {
    spit(slot + "/" + name + ".img", script);
    ASSERT_EQ(run({"-q", "createvm", "--name", name, "--basefolder", slot, "--ostype", "Linux26_64", "--register"}).status, 0);
    ASSERT_EQ(run({"-q", "storagectl", name, "--name", "Hard Disk Controller", "--add", "ide", "--controller", "PIIX4"}).status, 0);
    ASSERT_EQ(run({"-q", "storageattach", name, "--storagectl", "Hard Disk Controller", "--port", "0", "--device", "0",
                   "--type", "hdd", "--medium", slot + "/" + name + ".img"}).status, 0);
    if (shared) {
      ASSERT_EQ(run({"-q", "sharedfolder", "add", name, "--name", "shared", "--hostpath", slot + "/shared"}).status, 0);
    }
  }

  std::string vmlog(const std::string& name) { return slurp(slot + "/" + name + "/Logs/VBox.log"); }

  int vm_pid(const std::string& name) {
    std::string log = vmlog(name);
    size_t p = log.find("Process ID: ");
    return p == std::string::npos ? 0 : atoi(log.c_str() + p + 12);
  }
};

}  // namespace vboxsim_test
