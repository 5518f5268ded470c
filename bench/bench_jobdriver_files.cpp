// The supervision loop's own file work per iteration must stay small and
// must not grow with what the guest writes: the progress file is read from
// its last 32 bytes whatever its size, absent trigger files cost a lookup
// each, and a checkpoint write costs one durable replace.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "job/guest_files.h"
#include "job/slot_records.h"
#include "vm/vm.h"

namespace {

// A private working directory for the whole run.
struct WorkDir {
    std::string dir;
    WorkDir() {
        char tmpl[] = "/tmp/bench_jobdriver_XXXXXX";
        if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
        dir = tmpl;
        mkdir("shared", 0700);
    }
    ~WorkDir() {
        if (chdir("/") == 0) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
        }
    }
};

WorkDir& work() {
    static WorkDir w;
    return w;
}

void BM_ReadFractionDone(benchmark::State& state) {
    work();
    const long size = state.range(0);
    FILE* f = fopen("progress.txt", "w");
    std::string line(63, 'x');
    line += '\n';
    for (long written = 0; written + 64 < size; written += 64) fputs(line.c_str(), f);
    fputs("0.75\n", f);
    fclose(f);
    VBOX_VM vm;
    vm.fraction_done_filename = "progress.txt";
    for (auto _ : state) {
        double progress = 0;
        read_fraction_done(progress, vm);
        benchmark::DoNotOptimize(progress);
    }
    state.SetLabel(std::to_string(size / 1024) + " KB progress file");
    unlink("progress.txt");
}
BENCHMARK(BM_ReadFractionDone)->Arg(1024)->Arg(1 << 20)->Arg(100 << 20);

void BM_CheckTriggersNonePresent(benchmark::State& state) {
    work();
    VBOX_VM vm;
    for (int i = 0; i < state.range(0); i++) vm.trickle_trigger_files.push_back("trigger_" + std::to_string(i));
    for (auto _ : state) vm.check_trickle_triggers();
    state.SetLabel(std::to_string(state.range(0)) + " trigger names");
}
BENCHMARK(BM_CheckTriggersNonePresent)->Arg(1)->Arg(10);

void BM_WriteCheckpoint(benchmark::State& state) {
    work();
    VBOX_VM vm;
    vm.pf_host_port = 8080;
    double elapsed = 0;
    for (auto _ : state) write_checkpoint(elapsed += 1, 42.5, vm);
}
BENCHMARK(BM_WriteCheckpoint);

}  // namespace

BENCHMARK_MAIN();
