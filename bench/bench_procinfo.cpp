// What one supervision second costs in system services: building the
// process table and the VM's tree CPU time (asked once a second), and the
// clock and file calls made on every loop.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "filesys.h"
#include "platform.h"
#include "procinfo.h"
#include "util.h"

static void BM_ProcessList(benchmark::State& state) {
    std::vector<PLATFORM_PROCESS> list;
    for (auto _ : state) {
        // The table is kept outside the loop, so the count reported afterwards comes from the last
        // snapshot taken.
        platform_process_list(list);
        benchmark::DoNotOptimize(list.data());
    }
    state.counters["processes"] = static_cast<double>(list.size());
}
BENCHMARK(BM_ProcessList)->Unit(benchmark::kMillisecond);

static void BM_ProcessTreeCpuTime(benchmark::State& state) {
    // The tree asked about is rooted at this benchmark process, which is sure to exist for the
    // whole run.
    int self = static_cast<int>(getpid());
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(self));
}
BENCHMARK(BM_ProcessTreeCpuTime)->Unit(benchmark::kMillisecond);

static void BM_Dtime(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(dtime());
}
BENCHMARK(BM_Dtime);

static void BM_FopenMissingForReading(benchmark::State& state) {
    // The directory does not exist, so the open is expected to fail and there is no handle to
    // close. Pointed at a real file, this loop would leak one handle per iteration.
    for (auto _ : state) benchmark::DoNotOptimize(korva_fopen("/nonexistent/korva_bench", "r"));
}
BENCHMARK(BM_FopenMissingForReading);

static void BM_ReadFileString(benchmark::State& state) {
    char tmpl[] = "/tmp/korva_bench_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
        state.SkipWithError("mkstemp failed");
        return;
    }
    std::string data(static_cast<size_t>(state.range(0)), 'x');
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        // There is no return here: after SkipWithError the timed loop runs no iterations, and
        // control still reaches the close and unlink below, so the temporary file is removed.
        state.SkipWithError("write failed");
    }
    close(fd);
    std::string s;
    for (auto _ : state) {
        read_file_string(tmpl, s, 0, false);
        benchmark::DoNotOptimize(s.data());
    }
    // Throughput is iterations times file size: 1000 iterations of the 1024-byte case count as
    // 1,024,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    unlink(tmpl);
}
BENCHMARK(BM_ReadFileString)->Arg(1024)->Arg(1 << 20);

BENCHMARK_MAIN();
