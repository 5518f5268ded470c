// larkspindle --check: a job judged without running it.
#ifndef LARKSPINDLE_JOB_CHECK_H
#define LARKSPINDLE_JOB_CHECK_H

#include <cstdio>
#include <string>

struct LARKSPINDLE_ARGS;

// --check: reads the job in dir as a run would, runs no tool and changes
// no file, and prints to out what it found and the management commands a
// start would run. 0 when the job would run, 1 when it has errors.
int larkspindle_check(const std::string& dir, const LARKSPINDLE_ARGS& args, FILE* out);

#endif
