// The job description "vbox_job.xml": one table of its elements, which the
// run's reader and the job check both work from.
#ifndef LARKSPINDLE_JOB_JOB_FILE_H
#define LARKSPINDLE_JOB_JOB_FILE_H

#include <string>
#include <vector>

class VBOX_VM;
struct APP_INIT_DATA;

// Largest number of seconds the job description may give (about 30
// years); a number element takes only finite values, seconds only 0 to this.
#define JOB_SECONDS_MAX 1e9

// Format version of "vbox_job.xml" that this program reads (--version).
#define LARKSPINDLE_JOB_FILE_FORMAT 1

// What one element of the job description holds.
enum JOB_VALUE_KIND {
    JOB_STRING,     // text, entity-decoded
    JOB_INT,        // integer: decimal, 0x hexadecimal or 0 octal
    JOB_DOUBLE,     // decimal number
    JOB_FLAG,       // <name/> or <name>1</name> is on, <name>0</name> off
    JOB_PATH,       // a file name inside the slot or "shared/"
    JOB_PATH_LIST,  // a repeatable JOB_PATH; each element appends one name
};

// What a value must be beyond converting (the job check judges it; the
// run takes whatever converts).
enum JOB_VALUE_RULE {
    JOB_ANY,
    JOB_PORT,           // 0 (none / choose one) or 1..65535
    JOB_POSITIVE_INT,   // a whole number above 0 (a text element holding one)
    JOB_NOT_NEGATIVE,   // a number of seconds, 0 to JOB_SECONDS_MAX
    JOB_SLOT_INPUT,     // names a file the job ships in the slot: it must exist
    JOB_SLOT_OUTPUT,    // names a file in the slot that the guest writes
    JOB_SHARED_OUTPUT,  // names a file in "shared/" that the guest writes
    JOB_PROJECT_FILE,   // names a file of the project directory (or a link file in the slot): it must exist
};

// Where an element's value lands in the controller: exactly the member
// that matches the element's kind is set.
struct JOB_TARGET {
    std::string VBOX_VM::*text = nullptr;              // JOB_STRING, JOB_PATH
    int VBOX_VM::*integer = nullptr;                   // JOB_INT
    double VBOX_VM::*number = nullptr;                 // JOB_DOUBLE
    bool VBOX_VM::*flag = nullptr;                     // JOB_FLAG
    std::vector<std::string> VBOX_VM::*list = nullptr; // JOB_PATH_LIST
    JOB_TARGET(std::string VBOX_VM::*m) : text(m) {}
    JOB_TARGET(int VBOX_VM::*m) : integer(m) {}
    JOB_TARGET(double VBOX_VM::*m) : number(m) {}
    JOB_TARGET(bool VBOX_VM::*m) : flag(m) {}
    JOB_TARGET(std::vector<std::string> VBOX_VM::*m) : list(m) {}
};

// One element of "vbox_job.xml": the run's reader and the job check both
// work from the table of these, so an element is added by adding a row.
struct JOB_ELEMENT {
    const char* name;
    JOB_VALUE_KIND kind;
    JOB_TARGET target;
    JOB_VALUE_RULE rule;
};

// Every element, in the order the reader tries them.
const std::vector<JOB_ELEMENT>& job_elements();
// The element of that exact name, or null.
const JOB_ELEMENT* find_job_element(const std::string& name);

// Something the reader met that the run logs and otherwise ignores.
struct JOB_FILE_NOTE {
    enum KIND {
        UNEXPECTED_TAG,   // unknown element, end tag of one, or a value that does not convert
        UNEXPECTED_TEXT,  // text outside a known element
        UNSAFE_PATH,      // a file name reaching outside its directory
        OUT_OF_RANGE,     // a number that is not finite or not in its element's range
    } kind;
    int line;
    std::string item;                      // the tag or text as read
    const JOB_ELEMENT* element = nullptr;  // the known element concerned
    std::string value;                     // its raw value text, when there is one
};

// An element value the reader stored.
struct JOB_FILE_VALUE {
    const JOB_ELEMENT* element;
    int line;
    std::string text;   // strings and paths: the value
    double number = 0;  // numbers and flags: the value (flags 1 or 0)
    bool rejected = false;  // a number outside its range: not stored
};

// Most bytes a job description may hold: far more than any real one (a few
// KiB), so that a file that is not one (a link to a large file) cannot
// fill the memory.
#define JOB_FILE_MAX_BYTES (1024 * 1024)

// Everything one reading of the job description found.
struct JOB_FILE_READING {
    std::string path;    // the resolved file name
    int status = 0;      // 0, ERR_FOPEN or ERR_XML_PARSE
    int line = 0;        // ERR_XML_PARSE: the line where reading stopped
    // ERR_XML_PARSE: what was wrong there; ERR_FOPEN: why the file is not
    // read ("not a regular file", "larger than N bytes, ..."), or empty
    // when it could not be opened (errno tells why).
    std::string failure;
    std::vector<JOB_FILE_NOTE> notes;
    std::vector<JOB_FILE_VALUE> values;
};

// Reads "vbox_job.xml" (resolved through the slot's link files) into the
// controller without logging; the result's status is also returned.
int read_job_file(VBOX_VM& vm, JOB_FILE_READING& reading);

// The run's reading: read_job_file, then each note logged as a line of
// its own, and a failure logged with the file, the line and the element.
// 0, ERR_FOPEN or ERR_XML_PARSE.
int parse_job_file(VBOX_VM& vm);

// Finds the project directory and the base image of the job's
// base_image_file / share_project_directory (absolute paths into the
// controller). 0, or ERR_FOPEN (logged) when one of them is missing.
int locate_project_files(VBOX_VM& vm, const APP_INIT_DATA& aid);

// A relative path without ".." components (so it stays inside the
// directory it is taken relative to).
bool is_safe_job_path(const std::string& path);

#endif
