// The job driver with a faster clock, for end-to-end tests: the same entry
// as the shipping program after setting the product's time scale.
//   larkspindle_fast --time_scale N [larkspindle arguments...]
// The time-scale argument is removed before the driver sees its arguments.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "larkspindle.h"
#include "util.h"

int main(int argc, char** argv) {
    std::vector<char*> args;
    args.push_back(argv[0]);
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--time_scale") && i + 1 < argc) {
            korva_set_time_scale(atof(argv[++i]));
            continue;
        }
        args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    return larkspindle_main((int)args.size() - 1, args.data());
}
