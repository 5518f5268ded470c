// Small helpers shared by the controller's source files (not a public interface).
#ifndef LARKSPINDLE_VBOX_INTERNAL_H
#define LARKSPINDLE_VBOX_INTERNAL_H

#include <cstdio>
#include <string>

#include "larkspindle.h"

// One log line (or block) on standard error, the controller's prefix
// standing in for every "%s" marked PFX by the caller: use as
//   VBOX_LOG("%s Starting VM.\n", PFX);
#define VBOX_LOG(...)                                            \
    do {                                                         \
        char vbox_log_prefix_buf_[256];                          \
        const char* PFX_VALUE_ =                                 \
            larkspindle_msg_prefix(vbox_log_prefix_buf_,         \
                                   (int)sizeof(vbox_log_prefix_buf_)); \
        (void)PFX_VALUE_;                                        \
        fprintf(stderr, __VA_ARGS__);                            \
    } while (0)
#define PFX PFX_VALUE_

inline bool vbox_contains(const std::string& s, const char* what) {
    return s.find(what) != std::string::npos;
}

#endif
