// Status codes shared by every subsystem, their texts, and small text helpers.
#ifndef LARKSPINDLE_STATUS_TEXT_H
#define LARKSPINDLE_STATUS_TEXT_H

// 0 is success; negative values are failures.
#define ERR_MALLOC            -101
#define ERR_WRITE             -103
#define ERR_FWRITE            -105
#define ERR_FOPEN             -108
#define ERR_RENAME            -109
#define ERR_UNLINK            -110
#define ERR_OPENDIR           -111
#define ERR_XML_PARSE         -112
#define ERR_NULL              -116
#define ERR_BUFFER_OVERFLOW   -118
#define ERR_OPEN              -121
#define ERR_BAD_FORMAT        -126
#define ERR_GETRUSAGE         -132
#define ERR_FGETS             -139
#define ERR_READDIR           -143
#define ERR_SHMGET            -144
#define ERR_SHMCTL            -145
#define ERR_SHMAT             -146
#define ERR_FORK              -147
#define ERR_EXEC              -148
#define ERR_NOT_EXITED        -149
#define ERR_SOCKET            -153
#define ERR_FCNTL             -154
#define ERR_NOT_FOUND         -161
#define ERR_INVALID_PARAM     -178
#define ERR_BIND              -180
#define ERR_TIMEOUT           -182
#define ERR_NO_OPTION         -191
#define ERR_MKDIR             -192
#define ERR_ALREADY_RUNNING   -194
#define ERR_FFLUSH            -216
#define ERR_FSYNC             -217
#define ERR_TRUNCATE          -218
#define ERR_DUPLICATE_TYPE    -220
#define ERR_CHOWN             -223
#define ERR_RMDIR             -227
#define ERR_STATFS            -236
#define ERR_VM_CLEANUP_NEEDED -1000
// A management command failed without a result code: it exited non-zero
// or was ended by a signal, and its output carries no code to tell why.
#define ERR_TOOL_FAILED       -1001
// The job's base disk image changed under VMs that still use it, or is
// used in a way that cannot be shared.
#define ERR_BASE_IMAGE_UNUSABLE -1002
// The VM's start (or the snapshot restore before it) did not finish within
// its limit, or was cut short for the client's quit or abort.
#define ERR_VM_COMMAND_TIMEOUT -1003
// The management tool refused a command as malformed (exit status 2 and
// its usage text: an unknown option, a syntax error): a defect of ours,
// never retried.
#define ERR_TOOL_USAGE        -1004
// The management tool could not reach the hypervisor's service, told by its
// text alone ("Failed to create the VirtualBox object!" with a general code:
// the service was ending as the tool started).
#define ERR_SERVICE_UNREACHABLE -1005
// VirtualBox refused a medium whose registration does not match its file
// (an earlier task's entry at the same path, a file gone or replaced):
// 0x80BB0007 with the medium's message, which is not a session lock.
#define ERR_MEDIUM_STALE      -1006
// VirtualBox refused to make a medium multi-attach, or to attach it so,
// because no machine's media registry holds it (0x80BB0007 with that
// message): the base's registration sequence has to be done again.
#define ERR_MEDIUM_NOT_SHAREABLE -1007
// A file read as input is not a regular file (a FIFO, a device, a
// directory, or a link where none is taken).
#define ERR_NOT_REGULAR_FILE -1010
// A file read as input is larger than its reader's stated limit.
#define ERR_FILE_TOO_LARGE -1011

// Short English text for a status code. Codes without a text of their own
// come back as "Error %d" in one static buffer, valid until the next such call.
const char* korvaerror(int code);

// Removes leading and trailing whitespace in place; returns the new length.
int strip_whitespace(char* s);

// strcpy that is safe when dst lies before src in the same buffer.
void strcpy_overlap(char* dst, const char* src);

// Copies url (after its first "://") to out with every character other than
// letters, digits, '-', '.', '_' replaced by '_'. out must be as large as url.
void escape_url_readable(const char* url, char* out);

// escape_url_readable, then one trailing '_' removed. Returns the length
// of the text before that removal.
int escape_project_url(const char* url, char* out);

#endif
