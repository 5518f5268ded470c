// The one reader of the tool's --machinereadable output. The tool writes
// key=value records; a quoted key or value has every '"' written as \" and
// every '\' as \\ (Windows paths appear doubled, F:\\VirtualBox VMs\\...),
// and a quoted value may run over several lines (a description). Reading
// records rather than lines keeps such a value's lines from being taken for
// records of their own.
#include "vm/values.h"

namespace {

// Reads a quoted text starting after its opening quote at pos, undoing the
// escaping; pos ends after the closing quote. False when no closing quote
// follows (an output cut short: its value is not known).
bool read_quoted(const std::string& s, size_t& pos, std::string& out) {
    out.clear();
    while (pos < s.size()) {
        char ch = s[pos];
        if (ch == '\\' && pos + 1 < s.size() && (s[pos + 1] == '"' || s[pos + 1] == '\\')) {
            out += s[pos + 1];
            pos += 2;
        } else if (ch == '"') {
            pos++;
            return true;
        } else {
            out += ch;
            pos++;
        }
    }
    return false;
}

size_t line_end(const std::string& s, size_t pos) {
    size_t e = s.find('\n', pos);
    return e == std::string::npos ? s.size() : e;
}

}  // namespace

std::vector<VBOX_MR_ENTRY> vbox_parse_machine_readable(const std::string& output) {
    std::vector<VBOX_MR_ENTRY> entries;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t eol = line_end(output, pos);
        VBOX_MR_ENTRY e;
        size_t p = pos;
        bool ok = true;
        if (output[p] == '"') {
            p++;
            ok = read_quoted(output, p, e.key) && p < output.size() && output[p] == '=';
            ok = ok && p < eol;  // a quoted key stays on its line
        } else {
            size_t eq = output.find('=', p);
            ok = eq != std::string::npos && eq < eol && eq > p;
            if (ok) {
                e.key = output.substr(p, eq - p);
                p = eq;
            }
        }
        if (!ok) {  // not a record (a warning the start script printed, a blank line)
            pos = eol + 1;
            continue;
        }
        p++;  // the '='
        if (p < output.size() && output[p] == '"') {
            p++;
            e.quoted = true;
            if (!read_quoted(output, p, e.value)) break;  // cut short: no value
            eol = line_end(output, p);
        } else {
            e.value = output.substr(p, eol - p);
            while (!e.value.empty() && (e.value.back() == '\r' || e.value.back() == ' ')) e.value.pop_back();
        }
        entries.push_back(e);
        pos = eol + 1;
    }
    return entries;
}

bool vbox_machine_readable_value(const std::string& output, const std::string& key, std::string& value) {
    for (const VBOX_MR_ENTRY& e : vbox_parse_machine_readable(output)) {
        if (e.key == key) {
            value = e.value;
            return true;
        }
    }
    return false;
}
