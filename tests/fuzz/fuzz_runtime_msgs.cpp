// Drives the timer thread's handling of the client's messages with
// arbitrary bytes. The first byte picks options; the rest is split at 0x01
// bytes into the raw contents of the heartbeat, process-control and
// trickle-down channels (written as they come, terminated or not).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app_init_data.h"
#include "korva_runtime.h"

using namespace korva_rt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SHARED_MEM mem;
    if (size == 0) return 0;
    reset_state();
    aid.clear();
    aid.fraction_done_end = 1;
    korva_options_defaults(options);
    uint8_t flags = data[0];
    options.direct_process_action = flags & 1;
    options.manage_descendants = 0;
    in_critical_section = (flags & 2) ? 1 : 0;  // keeps a direct abort from ending the process
    if (options.direct_process_action && !in_critical_section) options.direct_process_action = 0;
    fraction_done = (flags & 4) ? 0.5 : -1;
    memset(&mem, 0, sizeof(mem));
    app_client_shm = new APP_CLIENT_SHM;
    app_client_shm->shm = &mem;

    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size; i++) {
        if (data[i] == 1) {
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(data[i]);
        }
    }
    MSG_CHANNEL* channels[] = {&mem.heartbeat, &mem.process_control_request, &mem.trickle_down};
    for (size_t i = 0; i < 3 && i < parts.size(); i++) {
        MSG_CHANNEL* ch = channels[i];
        size_t n = parts[i].size() < sizeof(ch->buf) - 1 ? parts[i].size() : sizeof(ch->buf) - 1;
        memcpy(ch->buf + 1, parts[i].data(), n);
        ch->buf[0] = 1;
    }
    for (int t = 0; t < 12 && !worker_thread_exit_flag; t++) timer_tick();
    char out[MSG_CHANNEL_SIZE];
    mem.app_status.get_msg(out);
    reset_state();
    return 0;
}
