// Feeds arbitrary bytes to the job driver's readers of files that come from
// outside: the job description, the checkpoint file and the guest's
// progress file (all read from a private working directory).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "job/guest_files.h"
#include "job/job_file.h"
#include "job/slot_records.h"
#include "vm/vm.h"
#include "util.h"

static void put(const char* name, const uint8_t* data, size_t size) {
    unlink(name);  // a fresh file: rewriting in place makes the file system flush on close
    FILE* f = fopen(name, "wb");
    if (!f) abort();
    if (size) fwrite(data, 1, size, f);
    fclose(f);
}

// The readers work on fixed names in the working directory: each input is
// run in a private directory, then the fuzzer's own directory is restored
// (it keeps relative corpus paths).
static int home_fd = -1, work_fd = -1;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/fuzz_jobdriver_XXXXXX";
    if (!mkdtemp(dir)) abort();
    home_fd = open(".", O_RDONLY | O_DIRECTORY);
    work_fd = open(dir, O_RDONLY | O_DIRECTORY);
    if (home_fd < 0 || work_fd < 0) abort();
    // Retry pauses of the file helpers would only slow the fuzzer down.
    korva_set_time_functions(nullptr, [](double) {});
    return 0;
}

static void run_one(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (fchdir(work_fd) != 0) abort();
    run_one(data, size);
    if (fchdir(home_fd) != 0) abort();
    return 0;
}

static void run_one(const uint8_t* data, size_t size) {
    VBOX_VM vm;
    put("vbox_job.xml", data, size);
    parse_job_file(vm);
    for (const std::string& name : vm.copy_to_shared) {
        if (!is_safe_job_path(name)) abort();
    }

    put("vbox_checkpoint.txt", data, size);
    double elapsed = 0, cpu = 0;
    read_checkpoint(elapsed, cpu, vm);

    vm.fraction_done_filename = "progress.txt";
    put("progress.txt", data, size);
    double progress = 0.5;
    read_fraction_done(progress, vm);
    if (!(progress >= 0 && progress <= 1)) abort();
}
