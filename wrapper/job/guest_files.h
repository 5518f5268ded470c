// The files the guest shares with the driver in "shared/": the copies
// put there at the start, the progress file, the trickle and completion
// triggers, and the one safe way to read (or remove) what the guest wrote.
#ifndef LARKSPINDLE_JOB_GUEST_FILES_H
#define LARKSPINDLE_JOB_GUEST_FILES_H

#include <cstddef>
#include <string>

class VBOX_VM;

// The runtime's file of a trickle-up the client has not taken yet.
#define TRICKLE_UP_FILENAME "trickle_up.xml"

// Most bytes read from one file the guest writes into "shared/".
#define GUEST_FILE_MAX_BYTES (256 * 1024)


// Creates "shared" and copies the job's copy_to_shared files into it.
void prepare_shared_directory(VBOX_VM& vm);

// Progress from the last number in the last 32 bytes of the progress file,
// clamped to 0..1; frac_done is unchanged when the file cannot be opened.
void read_fraction_done(double& frac_done, VBOX_VM& vm);

// VBOX_VM::check_trickle_triggers() sends each present trickle trigger file
// in "shared/" as a trickle-up and deletes it once sent (one at a time:
// while the client has not collected the last one, the rest wait; an entry
// that cannot be deleted is sent once and skipped while it stays the same
// entry, by name and inode);
// VBOX_VM::check_completion_trigger() ends the job with status 0 more than
// 60 s after the completion trigger file first appeared in "shared/".

// Forgets a recorded completion detection (tests run several jobs per process).
void reset_completion_trigger();

// Forgets the trigger entries remembered as undeletable (likewise).
void reset_undeletable_triggers();

// Reads a file that the guest may have written: no symbolic link is
// followed anywhere in the relative path, only a regular file is read, and
// at most max_bytes are accepted. 0; ERR_FOPEN when it cannot be opened or
// read or is not a regular file; ERR_BUFFER_OVERFLOW when it is too large.
int read_guest_file(const std::string& path, std::string& out, size_t max_bytes);

// Removes a file the guest may have put there without following a link
// anywhere in the relative path. 0 when it is gone (or was never there),
// ERR_UNLINK otherwise (errno tells why).
int remove_guest_file(const std::string& path);

#endif
