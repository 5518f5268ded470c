// The larkspindle program: everything happens in the job driver's entry.
#include "larkspindle.h"

int main(int argc, char** argv) { return larkspindle_main(argc, argv); }
