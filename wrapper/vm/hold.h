// One task at a time on something tasks share.
#ifndef LARKSPINDLE_VM_HOLD_H
#define LARKSPINDLE_VM_HOLD_H

#include <string>

// An exclusive lock on a file every task can read (a base image: none
// needs to write it), held for the object's life. Nested holds of one path
// in one process are one hold. Not taken for an empty path or while
// planning; a hold kept by another task for longer than VBOX_HOLD_WAIT
// seconds is logged and gone past, so that nothing waits for ever (the
// steps themselves look again where another task changed things).
const double VBOX_HOLD_WAIT = 120;
class VBOX_HOLD {
public:
    VBOX_HOLD(const std::string& path, const char* what);
    ~VBOX_HOLD();
    VBOX_HOLD(const VBOX_HOLD&) = delete;
    VBOX_HOLD& operator=(const VBOX_HOLD&) = delete;

private:
    std::string path;
    bool taken = false;
};

#endif
