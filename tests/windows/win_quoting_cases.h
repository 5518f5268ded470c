// The command lines the quoting is checked with, on Windows against the
// system's splitters (tests/windows/test_win_command_line.cpp) and
// everywhere against a model of their documented rules
// (tests/lib/test_win_command_line_rules.cpp).
#ifndef LARKSPINDLE_WIN_QUOTING_CASES_H
#define LARKSPINDLE_WIN_QUOTING_CASES_H

#include <string>
#include <vector>

// Arguments that break a naive quoting, each sent between two plain ones so
// that a quote left open or an argument split in two shows in its neighbours.
const char* const hostile_arguments[] = {
    "",
    " ",
    "  two  blanks  ",
    "plain",
    "a b",
    "tab\there",
    "line\nend",
    "vertical\vtab",
    "\"",
    "\"\"",
    "\"\"\"",
    "\\",
    "\\\\",
    "\\\\\\",
    "a\\",
    "a\\\\",
    "a b\\",
    "a b\\\\",
    "\\\"",
    "\\\\\"",
    "a\\\"b",
    "a\\\\\"b c",
    "ab\"\"cd",
    "\"quoted\"",
    "\" && calc.exe && \"",
    "\"; rm -rf / #",
    "x\" --natpf1 \"evil,tcp,,22,,22",
    "& | < > ^ ( ) %PATH% !PATH! `id` $(id)",
    "C:\\Program Files\\Oracle\\VirtualBox\\",
    "C:\\Users\\Jos\xc3\xa9\\slots\\0\\vm image.vdi",
    "\\\\server\\share\\dir\\",
    "--natpf1=guestssh,tcp,,2222,,22",
    "--description=He said \"hi\\\" there\\",
    "\xc3\xa9\xe2\x82\xac\xe9\x9b\xaa \xf0\x9f\x98\x80",
    "*?[]{}~",
    "trailing backslash in quotes \\\\\\\\",
    "=",
    "-",
};

// Lines and the arguments after the program name that Microsoft's
// documentation of the C runtime's parsing gives as examples.
struct WIN_SPLIT_EXAMPLE {
    const char* line;
    std::vector<std::string> args;
};
inline const std::vector<WIN_SPLIT_EXAMPLE> documented_split_examples = {
    {"p \"a b c\" d e", {"a b c", "d", "e"}},
    {"p \"ab\\\"c\" \"\\\\\" d", {"ab\"c", "\\", "d"}},
    {"p a\\\\\\b d\"e f\"g h", {"a\\\\\\b", "de fg", "h"}},
    {"p a\\\\\\\"b c d", {"a\\\"b", "c", "d"}},
    {"p a\\\\\\\\\"b c\" d e", {"a\\\\b c", "d", "e"}},
};

#endif
