// Every text the wrapper can write to its log is explained in
// docs/troubleshooting.md, the page an author reads instead of the code.
//
// The texts are taken from the sources themselves: each literal given to
// log_msg(, each literal marked LOG_TEXT( (texts kept apart from their call,
// such as a table's column or a failed start's notes) and each literal given
// to fprintf(stderr, in wrapper/. A printf conversion in a text (%s, %d, ...)
// stands for any word in the docs (the docs write NAME, CODE, ...), so each
// line of a text must appear, its fixed parts in order, on one line of the
// page.
#include <gtest/gtest.h>

#include "job/cli.h"
#include "job/job_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSource = LARKSPINDLE_SOURCE_DIR;
const char* const kDocPage = "docs/troubleshooting.md";

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One log text found in the code.
struct LOG_TEXT_SITE {
    std::string file;        // relative to the source tree
    int line = 0;            // where its literal starts
    std::string text;        // the literal, escapes decoded; a name between
                             // literals (a macro) becomes "%s"
    std::string call;        // "log_msg", "LOG_TEXT" or "fprintf(stderr"
    std::string rest;        // the call's source text after the literal
    bool literal = true;     // false: the first argument is no literal
};

// A small scanner over C++ source: skips comments, character literals and
// string literals that are not the ones looked for.
class SourceScan {
public:
    SourceScan(std::string file, std::string src) : file_(std::move(file)), src_(std::move(src)) {}

    std::vector<LOG_TEXT_SITE> sites() {
        std::vector<LOG_TEXT_SITE> out;
        size_t i = 0;
        while (i < src_.size()) {
            char c = src_[i];
            if (starts(i, "//")) {
                i = src_.find('\n', i);
                if (i == std::string::npos) break;
            } else if (starts(i, "/*")) {
                i = src_.find("*/", i + 2);
                if (i == std::string::npos) break;
                i += 2;
            } else if (c == '"') {
                std::string ignored;
                i = read_literal(i, ignored);
            } else if (c == '\'') {
                i = skip_char_literal(i);
            } else if (is_ident_start(c) && (i == 0 || !is_ident(src_[i - 1]))) {
                size_t end = i;
                while (end < src_.size() && is_ident(src_[end])) end++;
                std::string word = src_.substr(i, end - i);
                size_t after = skip_space(end);
                if ((word == "log_msg" || word == "LOG_TEXT") && after < src_.size() && src_[after] == '(') {
                    if (!is_declaration(i)) out.push_back(site_at(word, after + 1, i));
                } else if (word == "fprintf" && after < src_.size() && src_[after] == '(') {
                    size_t arg = skip_space(after + 1);
                    if (starts(arg, "stderr")) {
                        size_t comma = skip_space(arg + 6);
                        if (comma < src_.size() && src_[comma] == ',') {
                            out.push_back(site_at("fprintf(stderr", comma + 1, i));
                        }
                    }
                }
                i = end;
            } else {
                i++;
            }
        }
        return out;
    }

private:
    std::string file_;
    std::string src_;

    static bool is_ident_start(char c) { return isalpha((unsigned char)c) || c == '_'; }
    static bool is_ident(char c) { return isalnum((unsigned char)c) || c == '_'; }
    bool starts(size_t i, const char* s) const { return src_.compare(i, strlen(s), s) == 0; }

    size_t skip_space(size_t i) const {
        for (;;) {
            while (i < src_.size() && isspace((unsigned char)src_[i])) i++;
            if (starts(i, "//")) {
                i = src_.find('\n', i);
                if (i == std::string::npos) return src_.size();
            } else if (starts(i, "/*")) {
                i = src_.find("*/", i + 2);
                if (i == std::string::npos) return src_.size();
                i += 2;
            } else {
                return i;
            }
        }
    }

    size_t skip_char_literal(size_t i) const {
        i++;
        while (i < src_.size() && src_[i] != '\'') i += src_[i] == '\\' ? 2 : 1;
        return i + 1;
    }

    // The literal at src_[i] == '"', decoded into text; returns the index
    // after its closing quote.
    size_t read_literal(size_t i, std::string& text) const {
        i++;
        while (i < src_.size() && src_[i] != '"') {
            if (src_[i] == '\\' && i + 1 < src_.size()) {
                char e = src_[i + 1];
                switch (e) {
                case 'n': text += '\n'; break;
                case 't': text += '\t'; break;
                default: text += e; break;
                }
                i += 2;
            } else {
                text += src_[i++];
            }
        }
        return i + 1;
    }

    // "void log_msg(const char* format, ...)" and the like: no call.
    bool is_declaration(size_t word_start) const {
        size_t line_start = src_.rfind('\n', word_start);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        std::string before = src_.substr(line_start, word_start - line_start);
        return before.find("void") != std::string::npos || before.find("#define") != std::string::npos;
    }

    int line_of(size_t i) const { return 1 + (int)std::count(src_.begin(), src_.begin() + (long)i, '\n'); }

    // The first argument of a call whose '(' ends before src_[i]: adjacent
    // literals joined, a name between them (a macro) a wildcard.
    LOG_TEXT_SITE site_at(const std::string& call, size_t i, size_t call_start) const {
        LOG_TEXT_SITE s;
        s.file = file_;
        s.line = line_of(call_start);
        s.call = call;
        i = skip_space(i);
        if (i >= src_.size() || src_[i] != '"') {
            s.literal = false;
            s.rest = src_.substr(i, std::min<size_t>(80, src_.size() - i));
            return s;
        }
        for (;;) {
            i = skip_space(i);
            if (i < src_.size() && src_[i] == '"') {
                i = read_literal(i, s.text);
            } else if (i < src_.size() && is_ident_start(src_[i])) {
                size_t end = i;
                while (end < src_.size() && is_ident(src_[end])) end++;
                size_t next = skip_space(end);
                if (next >= src_.size() || src_[next] != '"') break;
                s.text += "%s";
                i = end;
            } else {
                break;
            }
        }
        // The rest of the call, to its closing parenthesis.
        int depth = 1;
        size_t j = i;
        while (j < src_.size() && depth > 0) {
            if (src_[j] == '(') depth++;
            if (src_[j] == ')') depth--;
            j++;
        }
        s.rest = src_.substr(i, j - i);
        return s;
    }
};

std::vector<LOG_TEXT_SITE> wrapper_log_texts() {
    std::vector<LOG_TEXT_SITE> all;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(kSource + "/wrapper")) {
        std::string ext = e.path().extension().string();
        if (ext == ".cpp" || ext == ".h") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
        std::string rel = std::filesystem::path(p).lexically_relative(kSource).generic_string();
        SourceScan scan(rel, read_whole(p.string()));
        for (auto& s : scan.sites()) all.push_back(s);
    }
    return all;
}

// A printf conversion, as the wrapper's formats use them.
const std::regex& conversion() {
    static const std::regex re(R"(%[-+ #0]*(\*|[0-9]+)?(\.(\*|[0-9]+))?(hh|h|ll|l|z|j|t|L)?[diouxXeEfgGcspaA])");
    return re;
}

// The fixed parts of one line of a text, in order ("%%" is a plain '%').
std::vector<std::string> fixed_parts(const std::string& line) {
    std::vector<std::string> parts;
    std::string current;
    auto flush = [&] {
        // Spaces around a conversion belong to the word it stands for.
        size_t a = current.find_first_not_of(" \t");
        size_t b = current.find_last_not_of(" \t");
        if (a != std::string::npos) parts.push_back(current.substr(a, b - a + 1));
        current.clear();
    };
    std::sregex_iterator it(line.begin(), line.end(), conversion()), end;
    size_t pos = 0;
    for (; it != end; ++it) {
        current += line.substr(pos, (size_t)it->position() - pos);
        flush();
        pos = (size_t)(it->position() + it->length());
    }
    current += line.substr(pos);
    flush();
    for (auto& p : parts) {
        size_t k;
        while ((k = p.find("%%")) != std::string::npos) p.replace(k, 2, "%");
    }
    return parts;
}

// The parts appear, in order, on one line of the page.
bool page_has(const std::vector<std::string>& page_lines, const std::vector<std::string>& parts) {
    for (const std::string& l : page_lines) {
        size_t pos = 0;
        bool all = true;
        for (const std::string& p : parts) {
            size_t k = l.find(p, pos);
            if (k == std::string::npos) {
                all = false;
                break;
            }
            pos = k + p.size();
        }
        if (all) return true;
    }
    return false;
}

// A few calls write a text that is not theirs to choose: a line of the
// guest, or a text marked LOG_TEXT where it is written down (a table's
// column, an argument). Only these may give a format of conversions alone.
struct PASS_THROUGH {
    const char* file;
    const char* argument;  // the call's source text after its format
};
const PASS_THROUGH kPassThrough[] = {
    {"wrapper/vm/logs.cpp", "line.c_str() + pos"},     // a guest line, echoed as the guest wrote it
    {"wrapper/vm/create.cpp", "s.log"},                // LOG_TEXT in the steps' table
    {"wrapper/vm/control.cpp", "intro"},               // LOG_TEXT at the callers of stop_vm
    {"wrapper/vm/control.cpp", "failed"},
    {"wrapper/vm/control.cpp", "done"},
    {"wrapper/vm/host_checks.cpp", "warning.c_str()"},  // LOG_TEXT in the version table's driver warnings
    {"wrapper/job/ending_table.cpp", "said.c_str()"},  // LOG_TEXT at the callers of end_job
    {"wrapper/job/ending_table.cpp", "line"},          // LOG_TEXT in the table of endings
};

bool is_pass_through(const LOG_TEXT_SITE& s) {
    for (const auto& p : kPassThrough) {
        if (s.file == p.file && s.rest.find(p.argument) != std::string::npos) return true;
    }
    return false;
}

bool only_conversions(const std::string& text) {
    std::string t = std::regex_replace(text, conversion(), "");
    return t.find_first_not_of(" \t\n") == std::string::npos;
}

}  // namespace

TEST(DocsLogLines, TheScanFindsTheWrappersLogTexts) {
    // The scan itself: if it found nothing (a moved tree, a renamed helper)
    // the coverage test below would pass on nothing.
    auto sites = wrapper_log_texts();
    ASSERT_GT(sites.size(), 100u);
    auto has = [&](const std::string& text) {
        return std::any_of(sites.begin(), sites.end(), [&](const LOG_TEXT_SITE& s) { return s.text == text; });
    };
    EXPECT_TRUE(has("Starting VM.\n"));
    EXPECT_TRUE(has("Checkpoint Interval is now %d seconds.\n"));
    EXPECT_TRUE(has("can't use the job's project files: %d\n"));
    // A text spread over literals and a macro comes out whole.
    EXPECT_TRUE(std::any_of(sites.begin(), sites.end(), [](const LOG_TEXT_SITE& s) {
        return s.text.find("    More information can be found here: %s\n    Error Code:") != std::string::npos;
    }));

    EXPECT_EQ(fixed_parts("Error in %s for VM: %d (%s)"),
              (std::vector<std::string>{"Error in", "for VM:", "(", ")"}));
    EXPECT_EQ(fixed_parts("Setting CPU throttle for VM. (%d%%)"),
              (std::vector<std::string>{"Setting CPU throttle for VM. (", "%)"}));
    EXPECT_TRUE(page_has({"### `Error in LABEL for VM: CODE (TEXT)`"}, fixed_parts("Error in %s for VM: %d (%s)")));
    EXPECT_FALSE(page_has({"### `for VM: Error in`"}, fixed_parts("Error in %s for VM: %d")));
}

TEST(DocsLogLines, EveryLogTextOfTheWrapperIsInTroubleshooting) {
    std::string page = read_whole(kSource + "/" + kDocPage);
    ASSERT_FALSE(page.empty()) << kDocPage << " not found under " << kSource;
    std::vector<std::string> page_lines;
    {
        std::istringstream in(page);
        std::string l;
        while (std::getline(in, l)) page_lines.push_back(l);
    }

    std::vector<std::string> missing;
    for (const LOG_TEXT_SITE& s : wrapper_log_texts()) {
        std::string where = s.file + ":" + std::to_string(s.line);
        if (!s.literal) {
            ADD_FAILURE() << where << ": " << s.call << "( is given no literal text (" << s.rest
                          << "...): write the text as a literal there, or mark it LOG_TEXT(\"...\") where it "
                             "is written down, so that this check can find it";
            continue;
        }
        if (s.call != "LOG_TEXT" && only_conversions(s.text) && !is_pass_through(s)) {
            ADD_FAILURE() << where << ": " << s.call << "(\"" << s.text << "\"" << s.rest
                          << " hides its text from this check: give the text as the format, or mark it "
                             "LOG_TEXT(\"...\") where it is written down and name this call in kPassThrough of "
                          << __FILE__;
            continue;
        }
        std::istringstream lines(s.text);
        std::string line;
        while (std::getline(lines, line)) {
            std::vector<std::string> parts = fixed_parts(line);
            if (parts.empty()) continue;
            if (!page_has(page_lines, parts)) {
                missing.push_back(where + ": \"" + line + "\"");
            }
        }
    }
    if (!missing.empty()) {
        std::string list;
        for (const auto& m : missing) list += "  " + m + "\n";
        ADD_FAILURE() << missing.size() << " log text(s) of the wrapper are not in " << kDocPage << ":\n"
                      << list
                      << "Add each to " << kDocPage << " (under a heading `### `TEXT`` with its cause and what "
                      << "to do, or inside the section of a text it belongs to), written as the log shows it: "
                      << "each %s, %d, ... may be a word in capitals (NAME, CODE), the rest exactly as in "
                      << "the code.";
    }
}

namespace {

std::string usage_text() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    print_usage(f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// A manual page writes "--name" as "\-\-name" and "_" as itself.
std::string man_form(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '-') out += "\\-";
        else out += c;
    }
    return out;
}

}  // namespace

// Every option of --help is explained in docs/command-line.md and in the
// manual page; every element of the job file in docs/job-file.md and in the
// manual page's job-file section.
TEST(DocsReference, EveryOptionAndElementIsInTheReferenceAndTheManualPage) {
    std::string usage = usage_text();
    std::string cli = read_whole(kSource + "/docs/command-line.md");
    std::string man = read_whole(kSource + "/docs/larkspindle.1");
    std::string job = read_whole(kSource + "/docs/job-file.md");
    ASSERT_FALSE(cli.empty() || man.empty() || job.empty());

    std::vector<std::string> options;
    std::regex option_re(R"((^|\n) +(--[a-z_-]+))");
    for (std::sregex_iterator it(usage.begin(), usage.end(), option_re), end; it != end; ++it) {
        options.push_back((*it)[2]);
    }
    ASSERT_GE(options.size(), 9u) << usage;
    for (const std::string& o : options) {
        EXPECT_NE(cli.find("`" + o), std::string::npos)
            << "option " << o << " of --help is not in docs/command-line.md: add a row to its table of options";
        EXPECT_NE(man.find(man_form(o)), std::string::npos)
            << "option " << o << " of --help is not in docs/larkspindle.1: add it under .SH OPTIONS (written "
            << man_form(o) << ")";
    }

    size_t from = man.find(".SH THE JOB FILE");
    size_t to = man.find(".SH", from + 4);
    ASSERT_NE(from, std::string::npos);
    std::string man_job = man.substr(from, to - from);
    for (const JOB_ELEMENT& e : job_elements()) {
        std::string name = e.name;
        EXPECT_NE(job.find("`" + name + "`"), std::string::npos)
            << "element " << name << " is not in docs/job-file.md: add a row to its table of elements";
        EXPECT_NE(man_job.find(name), std::string::npos)
            << "element " << name << " is not in the job-file section (.SH THE JOB FILE) of docs/larkspindle.1";
    }
}
