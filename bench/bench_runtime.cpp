// The timer thread's cost per 0.1-s tick: idle, with the three incoming
// channels full, and the once-a-second step with a status message.
#include <benchmark/benchmark.h>

#include <cstring>

#include "app_init_data.h"
#include "korva_runtime.h"

using namespace korva_rt;

namespace {

SHARED_MEM mem;

void setup() {
    reset_state();
    aid.clear();
    aid.fraction_done_end = 1;
    korva_options_defaults(options);
    options.direct_process_action = 0;
    memset(&mem, 0, sizeof(mem));
    app_client_shm = new APP_CLIENT_SHM;
    app_client_shm->shm = &mem;
    fraction_done = 0.5;
}

// Ticks between once-a-second steps.
void BM_TickIdle(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        interrupt_count = 1;
        heartbeat_giveup_count = 1000;
        timer_tick();
    }
    reset_state();
}
BENCHMARK(BM_TickIdle);

void BM_TickWithMessages(benchmark::State& state) {
    setup();
    for (auto _ : state) {
        interrupt_count = 1;
        mem.heartbeat.send_msg("<heartbeat/><wss>1000000</wss><max_wss>2000000</max_wss>");
        mem.process_control_request.send_msg("<reread_app_info/>");
        mem.trickle_down.send_msg("<have_trickle_down/>");
        timer_tick();
    }
    reset_state();
}
BENCHMARK(BM_TickWithMessages);

// The once-a-second step: countdown, CPU time, status message.
void BM_SecondStep(benchmark::State& state) {
    setup();
    options.check_heartbeat = 0;
    for (auto _ : state) {
        interrupt_count = 9;
        time_until_checkpoint = 100;
        timer_tick();
        char buf[MSG_CHANNEL_SIZE];
        mem.app_status.get_msg(buf);
    }
    reset_state();
}
BENCHMARK(BM_SecondStep);

}  // namespace

BENCHMARK_MAIN();
