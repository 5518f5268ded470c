// The larkspindle program: everything happens in the job driver's entry.
#include "job/run.h"

int main(int argc, char** argv) { return larkspindle_main(argc, argv); }
