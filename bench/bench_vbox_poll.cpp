// The wrapper's own CPU cost of one poll (the tool's process excluded) for
// VBox.log sizes of 100 KB, 10 MB and 100 MB, with the log growing by a
// line per poll as a running VM's does. For comparison, the cost of
// copying the whole log once.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vm/logs.h"
#include "vm/vm.h"

namespace {

struct BenchSlot {
    std::string root, old_cwd, old_path;

    explicit BenchSlot(size_t log_bytes) {
        char buf[4096];
        old_cwd = getcwd(buf, sizeof(buf)) ? buf : "/";
        const char* p = getenv("PATH");
        old_path = p ? p : "/usr/bin:/bin";
        std::string tmpl = std::filesystem::temp_directory_path().string() + "/vboxbench.XXXXXX";
        char t[4096];
        snprintf(t, sizeof(t), "%s", tmpl.c_str());
        root = mkdtemp(t) ? t : "/tmp";
        std::filesystem::create_directories(root + "/slot/job/Logs");
        std::filesystem::create_directories(root + "/tools");
        // A stand-in tool answering the state query at once.
        {
            std::ofstream tool(root + "/tools/VBoxManage");
            tool << "#!/bin/sh\necho 'VMState=\"running\"'\n";
        }
        chmod((root + "/tools/VBoxManage").c_str(), 0755);
        setenv("PATH", (root + "/tools:" + old_path).c_str(), 1);
        if (chdir((root + "/slot").c_str()) != 0) abort();

        std::ofstream log("job/Logs/VBox.log", std::ios::binary);
        std::string line = "00:00:01.126614 Console: Machine state changed to 'Running'\n";
        for (size_t n = 0; n < log_bytes; n += line.size()) log << line;
    }
    ~BenchSlot() {
        if (chdir(old_cwd.c_str()) != 0) perror("chdir");
        setenv("PATH", old_path.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

void BM_Poll(benchmark::State& state) {
    BenchSlot slot((size_t)state.range(0));
    VBOX_VM vm;
    vm.vm_name = vm.vm_target = "job";
    vm.poll(false);  // the first poll copies the whole log once
    std::ofstream log("job/Logs/VBox.log", std::ios::binary | std::ios::app);
    for (auto _ : state) {
        log << "00:00:02.000000 VMMDev: HGCM one more line of hypervisor output\n";
        log.flush();
        vm.poll(false);
    }
    state.counters["log_MB"] = (double)state.range(0) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Poll)
    ->Arg(100 << 10)
    ->Arg(10 << 20)
    ->Arg(100 << 20)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

void BM_WholeLogCopy(benchmark::State& state) {
    BenchSlot slot((size_t)state.range(0));
    for (auto _ : state) {
        VBOX_LOG_MIRROR fresh;
        vbox_mirror_log("job/Logs/VBox.log", "VBox.log", fresh);
    }
}
BENCHMARK(BM_WholeLogCopy)
    ->Arg(100 << 10)
    ->Arg(10 << 20)
    ->Arg(100 << 20)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
