// The wrapper's own CPU time while it waits for a management command that
// takes long: a tool that closes its output and keeps running (as a hung
// one may), and one that keeps its output open without writing. Printed
// as milliseconds of CPU per second waited (cpu_ms_per_s), the tool's own
// process excluded.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "util.h"
#include "vm/command.h"
#include "vm/runner.h"

namespace {

double own_cpu_seconds() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// A stand-in tool that runs for `seconds`, its output closed first or not.
std::string make_tool(const std::string& dir, bool close_output, double seconds) {
    std::string path = dir + (close_output ? "/closes_output" : "/stays_silent");
    std::ofstream f(path);
    f << "#!/bin/sh\n" << (close_output ? "exec >/dev/null 2>&1\n" : "") << "sleep " << seconds << "\n";
    f.close();
    chmod(path.c_str(), 0755);
    return path;
}

void wait_for_tool(benchmark::State& state, bool close_output) {
    const double seconds = 2;
    std::string dir = std::filesystem::temp_directory_path().string() + "/bench_tool_wait_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    vbm_set_tool_name(make_tool(dir, close_output, seconds).c_str());
    double cpu = 0, waited = 0;
    for (auto _ : state) {
        VBOX_COMMAND c = VBOX_COMMAND("bench").quiet().no_retry().no_trace();
        c.words("list vms");
        std::string output;
        double c0 = own_cpu_seconds(), t0 = monotonic_time();
        vbm_popen_raw(c, output, 45);
        cpu += own_cpu_seconds() - c0;
        waited += monotonic_time() - t0;
    }
    vbm_set_tool_name(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.counters["cpu_ms_per_s"] = waited > 0 ? 1000 * cpu / waited : 0;
    state.counters["waited_s"] = waited;
}

void BM_ToolClosesOutputAndRuns(benchmark::State& state) { wait_for_tool(state, true); }
void BM_ToolRunsSilently(benchmark::State& state) { wait_for_tool(state, false); }

BENCHMARK(BM_ToolClosesOutputAndRuns)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToolRunsSilently)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
