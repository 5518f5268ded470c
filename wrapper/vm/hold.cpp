// One task at a time on something tasks share: the platform layer's lock
// on the file, waited for in short steps on the controller's clock.
#include "vm/hold.h"

#include <errno.h>

#include <map>

#include "platform.h"
#include "job/log.h"
#include "util.h"
#include "vm/runner.h"
#include "vm/vm.h"

namespace {

// Holds of this process: path -> descriptor and depth.
struct HOLD {
    int fd = -1;
    int depth = 0;
};
std::map<std::string, HOLD>& holds() {
    static std::map<std::string, HOLD> h;
    return h;
}
}  // namespace

VBOX_HOLD::VBOX_HOLD(const std::string& path_, const char* what) : path(path_) {
    if (path.empty() || vbm_planning()) return;
    taken = true;
    // The same process may come back here (a tear-down inside a look at
    // the base): a second lock on the file would wait for itself.
    HOLD& h = holds()[path];
    if (h.depth++ > 0) return;
    double waited = 0;
    bool said = false;
    for (;;) {
        h.fd = platform_try_lock_file(path.c_str());
        if (h.fd >= 0 || errno != EWOULDBLOCK) break;
        if (waited >= VBOX_HOLD_WAIT) {
            log_msg("%s '%s' stayed locked by another task for %.0f seconds; going on without the lock.\n", what,
                    path.c_str(), waited);
            break;
        }
        if (!said) {
            log_msg("Waiting for another task to finish with %s '%s'.\n", what, path.c_str());
            said = true;
        }
        korva_sleep(0.2);
        waited += 0.2;
    }
}

VBOX_HOLD::~VBOX_HOLD() {
    if (!taken) return;
    HOLD& h = holds()[path];
    if (--h.depth > 0) return;
    platform_unlock_file(h.fd);
    holds().erase(path);
}

