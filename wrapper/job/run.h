// The steps of one run, from the command line to the hand-off to the
// supervision loop, and the helpers of the start-up.
#ifndef LARKSPINDLE_JOB_RUN_H
#define LARKSPINDLE_JOB_RUN_H

#include <string>

class VBOX_VM;
struct APP_INIT_DATA;
struct ENDING_RECORD;

// Version printed in the banner: defined by the build (the project's version).
#ifndef LARKSPINDLE_VERSION_MAJOR
#error "LARKSPINDLE_VERSION_MAJOR comes from the build"
#endif


// The "%d" text of the virtual CPU count from the host's and the command
// line's requests.
std::string virtual_cpu_count(double ncpus, double nthreads);

// Random 0..599 second offset of the first snapshot, seeded from the disk
// image's modification time (if "vm_image.vdi" exists) and the clock.
double checkpoint_interval_offset();

// Fills vm_name, vm_description, image_filename and floppy_image_filename.
void set_vm_names(VBOX_VM& vm, const APP_INIT_DATA& aid, bool standalone, int vmimage_number);

// Powers the job's VM off when it is found running (left by an earlier run
// that was killed). False when it is still running afterwards.
bool power_off_running_vm(VBOX_VM& vm);

// A restart that found "vbox_ending.txt": the clean-up is done again (what
// is already gone fails quietly), the recorded CPU time reported and the
// job finished with the recorded status.
[[noreturn]] void finish_recorded_ending(VBOX_VM& vm, const ENDING_RECORD& record);


// The whole program; main() only calls this. It never returns: every
// ending leaves through the runtime, except a job already past its
// duration, which exits at once with status 197.
int larkspindle_main(int argc, char** argv);

#endif
