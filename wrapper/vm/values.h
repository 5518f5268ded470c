// The reader of --machinereadable output: its key=value records with the
// tool's escaping undone. Every value the controller reads from such an
// output comes through here.
#ifndef LARKSPINDLE_VM_VALUES_H
#define LARKSPINDLE_VM_VALUES_H

#include <string>
#include <vector>

// One key=value record of --machinereadable output, the tool's escaping
// (\" and \\ inside quotes) undone; quoted tells whether the value was in
// quotes (numbers are not).
struct VBOX_MR_ENTRY {
    std::string key;
    std::string value;
    bool quoted = false;
};
// Every record of a --machinereadable output, in order. Lines that are no
// record (a warning before the output) are passed over; a quoted value may
// span lines; a record cut short ends the reading.
std::vector<VBOX_MR_ENTRY> vbox_parse_machine_readable(const std::string& output);
// The value of the first record named key; false when there is none. Every
// value the controller reads from --machinereadable output comes from here.
bool vbox_machine_readable_value(const std::string& output, const std::string& key, std::string& value);

#endif
