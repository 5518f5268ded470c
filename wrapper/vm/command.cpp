// Management commands as data: argument vector for running, text form for
// the records.
#include "vm/command.h"

#include <cctype>
#include <cstring>

#include "vm/runner.h"

// Assembles a management command piece by piece and renders it in two ways. The chained setters
// return the same object, so a command can be built in one expression, and args holds the values
// unescaped. argv() hands those values out as they are, while args_text() and text() add quotes
// and escapes for the written form only. parse() turns a written form back into args and leaves
// the label and the runner options alone.
VBOX_COMMAND::VBOX_COMMAND(const char* label_) : label(label_ ? label_ : "") {}

VBOX_COMMAND& VBOX_COMMAND::quiet(bool on) {
    // Stored inverted: quiet(false) turns failure logging back on.
    log_error = !on;
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::no_retry(bool on) {
    retry_failures = !on;
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::timeout(unsigned int seconds) {
    time_limit = seconds;
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::no_trace(bool on) {
    log_trace = !on;
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::stops_for_client(bool on) {
    interruptible = on;
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::words(const char* text) {
    const char* p = text;
    while (*p) {
        while (*p == ' ') p++;
        const char* start = p;
        while (*p && *p != ' ') p++;
        // Trailing blanks leave p equal to start, so "--acpi on " gives two arguments and no empty
        // third.
        if (p > start) args.push_back(ARG{std::string(start, p - start), false});
    }
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::arg(const std::string& value) {
    args.push_back(ARG{value, false});
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::quoted(const std::string& value) {
    args.push_back(ARG{value, true});
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::blank() {
    // Changes only the written form; argv() ignores it.
    trailing_blank = true;
    return *this;
}

std::vector<std::string> VBOX_COMMAND::argv() const {
    std::vector<std::string> v;
    v.reserve(args.size() + 2);
    v.push_back(vbm_tool_name());
    v.push_back("-q");
    for (const ARG& a : args) v.push_back(a.value);
    return v;
}

std::string vbox_quote_text(const std::string& value) {
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        // Escapes the characters that stay special inside double quotes: a"b$ becomes "a\"b\$".
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// A bare word a shell passes on unchanged.
static bool is_plain_word(const std::string& s) {
    // An empty value must be quoted, or it would vanish from the written line.
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (isalnum(c)) continue;
        // strchr also matches the terminating zero, so without the test of c an embedded NUL would
        // pass as plain.
        if (c && strchr("_./:=,@%+-", c)) continue;
        return false;
    }
    return true;
}

std::string VBOX_COMMAND::args_text() const {
    std::string t;
    for (size_t i = 0; i < args.size(); i++) {
        if (i) t += ' ';
        const ARG& a = args[i];
        if (a.quoted || !is_plain_word(a.value)) {
            t += vbox_quote_text(a.value);
        } else {
            t += a.value;
        }
    }
    if (trailing_blank) t += ' ';
    return t;
}

std::string VBOX_COMMAND::text() const {
    return std::string(vbm_tool_name()) + " -q " + args_text();
}

bool VBOX_COMMAND::parse(const std::string& text, VBOX_COMMAND& out) {
    std::vector<ARG> words_out;
    size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) i++;
        if (i >= n) break;
        std::string w;
        bool any_quote = false;
        // Quoted and bare pieces that touch join into one word: a"b c"d gives ab cd.
        while (i < n && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
            char c = text[i];
            if (c == '"') {
                any_quote = true;
                i++;
                while (i < n && text[i] != '"') {
                    // Before any other character the backslash is kept as text.
                    if (text[i] == '\\' && i + 1 < n &&
                        text[i + 1] && strchr("\"\\$`\n", text[i + 1])) {
                        i++;
                    }
                    w += text[i++];
                }
                if (i >= n) return false;
                i++;
            } else if (c == '\'') {
                any_quote = true;
                i++;
                while (i < n && text[i] != '\'') w += text[i++];
                if (i >= n) return false;
                i++;
            } else if (c == '\\' && i + 1 < n) {
                w += text[i + 1];
                i += 2;
            } else {
                w += c;
                i++;
            }
        }
        // Pushed even when w is empty, so "" survives as an empty argument.
        words_out.push_back(ARG{w, any_quote});
    }
    // A full command line names the tool first; keep only its arguments.
    size_t skip = 0;
    // "/usr/bin/VBoxManage -q list vms" gives skip = 2 and keeps list and vms.
    if (!words_out.empty()) {
        const std::string& first = words_out[0].value;
        const char* base = strrchr(first.c_str(), '/');
        base = base ? base + 1 : first.c_str();
        if (!strcmp(base, "VBoxManage") || first == vbm_tool_name()) {
            skip = 1;
            if (words_out.size() > 1 && words_out[1].value == "-q") skip = 2;
        }
    }
    // out is first written here, so an unclosed quote leaves it unchanged.
    out.args.assign(words_out.begin() + skip, words_out.end());
    out.trailing_blank = !text.empty() && text.back() == ' ';
    return true;
}
