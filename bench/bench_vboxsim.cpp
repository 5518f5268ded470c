// Cost of one VBoxManage simulator invocation, so the wrapper's own
// overhead can be told apart from the tool's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string kTool = std::string(LARKSPINDLE_SIMBIN_DIR) + "/vbox/VBoxManage";

// Starts the tool, waits for it and returns its exit status. A failed spawn and a tool ended by a
// signal both give -1.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>("VBoxManage")};
  // The array borrows the strings' own buffers, so args must stay unchanged until posix_spawn
  // returns.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output is discarded, so terminal or pipe speed does not enter the timing.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, kTool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Home {
  std::string dir;
  Home() {
    char tmpl[] = "/tmp/vboxsim_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    // Set in this process's own environment, which run() hands to each tool through environ. It
    // must precede the first run(), or the VM would be registered elsewhere.
    setenv("VBOX_USER_HOME", (dir + "/home").c_str(), 1);
    run({"-q", "createvm", "--name", "bench", "--basefolder", dir, "--register"});
    run({"-q", "storagectl", "bench", "--name", "Hard Disk Controller", "--add", "ide"});
  }
  ~Home() {
    // Unregistering comes first, while the files it refers to still exist.
    run({"-q", "unregistervm", "bench", "--delete"});
    std::string cmd = "rm -rf '" + dir + "'";
    // The status is tested but not acted on: a failed removal just leaves the directory behind.
    if (system(cmd.c_str()) != 0) {
    }
  }
};

void BM_Version(benchmark::State& state) {
  Home h;
  for (auto _ : state) benchmark::DoNotOptimize(run({"-q", "--version"}));
}
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond);

void BM_ShowVmInfo(benchmark::State& state) {
  // Built before the timed loop, so creating the VM is not part of the figure.
  Home h;
  for (auto _ : state) benchmark::DoNotOptimize(run({"-q", "showvminfo", "bench", "--machinereadable"}));
}
BENCHMARK(BM_ShowVmInfo)->Unit(benchmark::kMillisecond);

void BM_ModifyVm(benchmark::State& state) {
  Home h;
  for (auto _ : state) benchmark::DoNotOptimize(run({"-q", "modifyvm", "bench", "--cableconnected1", "on"}));
}
BENCHMARK(BM_ModifyVm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
