// Small helpers shared by the controller's source files (not a public interface).
#ifndef LARKSPINDLE_VBOX_INTERNAL_H
#define LARKSPINDLE_VBOX_INTERNAL_H

#include <cstdio>
#include <string>

#include "larkspindle.h"

inline bool vbox_contains(const std::string& s, const char* what) {
    return s.find(what) != std::string::npos;
}

#endif
