// The table of endings in the code and the table of docs/endings.md say
// the same: every row of the code names a row of the page whose log line,
// exit and VM column agree with it, so that "the guest hangs" is one row a
// newcomer finds in both places.
#include <gtest/gtest.h>

#include "job/ending_table.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSource = LARKSPINDLE_SOURCE_DIR;

// The page's rows by their number: the cells between the "|" of each line
// that starts with "| N |".
std::map<std::string, std::vector<std::string>> doc_rows() {
    std::ifstream in(kSource + "/docs/endings.md");
    std::map<std::string, std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 4 || line[0] != '|' || line[1] != ' ' || !isdigit((unsigned char)line[2])) continue;
        std::vector<std::string> cells;
        std::stringstream ss(line.substr(1));
        std::string cell;
        while (std::getline(ss, cell, '|')) {
            size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
            cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
        }
        rows[cells[0]] = cells;
    }
    return rows;
}

// The columns of a row of the page.
enum { COL_ROW, COL_WHEN, COL_LOG, COL_STATUS, COL_EXIT, COL_RETRY, COL_VM };

bool has_step(const ENDING_ROW& r, ENDING_STEP s) {
    return std::find(r.steps.begin(), r.steps.end(), s) != r.steps.end();
}

// The texts between backquotes in a cell.
std::vector<std::string> quoted(const std::string& cell) {
    std::vector<std::string> out;
    for (size_t a = cell.find('`'); a != std::string::npos; a = cell.find('`', a)) {
        size_t b = cell.find('`', a + 1);
        if (b == std::string::npos) break;
        out.push_back(cell.substr(a + 1, b - a - 1));
        a = b + 1;
    }
    return out;
}

}  // namespace

TEST(DocsEndings, EveryRowOfTheTableIsARowOfThePage) {
    auto rows = doc_rows();
    ASSERT_GT(rows.size(), 40u) << "docs/endings.md's table not found";
    std::set<int> ids;
    std::set<std::string> seen;
    for (const ENDING_ROW& r : ending_table()) {
        SCOPED_TRACE(std::string(r.doc_row) + ": " + r.when);
        EXPECT_TRUE(ids.insert(r.id).second) << "two rows of one ending";
        EXPECT_EQ(&ending_row(r.id), &r);
        auto it = rows.find(r.doc_row);
        ASSERT_NE(it, rows.end()) << "row " << r.doc_row << " is not on the page";
        const std::vector<std::string>& cells = it->second;
        ASSERT_GT(cells.size(), (size_t)COL_VM);
        // The first line the row says is the page's log line (without its
        // newline); rows that share a row of the page (pause and resume)
        // are named by the first. Where the caller's line of the moment comes
        // first (the seconds without an answer), that line is the page's.
        bool first_of_its_row = seen.insert(r.doc_row).second;
        if (!r.said.empty() && first_of_its_row && r.id != ENDING_TOOL_UNREACHABLE) {
            std::string first = r.said.front();
            first.pop_back();
            EXPECT_NE(cells[COL_LOG].find("`" + first + "`"), std::string::npos) << cells[COL_LOG];
        }
        // A note's first line begins with a text the page quotes.
        if (r.note) {
            std::string first(r.note, strchr(r.note, '\n'));
            first.erase(0, first.find_first_not_of(' '));
            std::vector<std::string> texts = quoted(cells[COL_LOG]);
            EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                                    [&](const std::string& t) { return !t.empty() && first.rfind(t, 0) == 0; }))
                << first << " | " << cells[COL_LOG];
            EXPECT_TRUE(has_step(r, ENDING_NOTE));
        }
        if (r.temporary) {
            EXPECT_NE(cells[COL_RETRY].find("86400"), std::string::npos) << cells[COL_RETRY];
            if (r.reason) {
                EXPECT_NE(cells[COL_RETRY].find(std::string("\"") + r.reason + "\""), std::string::npos)
                    << cells[COL_RETRY];
            }
            EXPECT_EQ(cells[COL_RETRY].find("notice") != std::string::npos, r.notice) << cells[COL_RETRY];
            EXPECT_FALSE(has_step(r, ENDING_CLEAN_UP)) << "a retried job keeps its VM";
        } else {
            EXPECT_EQ(cells[COL_RETRY], "");
            if (r.status != ENDING_STATUS_OF_THE_MOMENT) {
                EXPECT_NE(cells[COL_STATUS].find(std::to_string(r.status)), std::string::npos) << cells[COL_STATUS];
            }
        }
        // What becomes of the VM.
        if (has_step(r, ENDING_CLEAN_UP) || has_step(r, ENDING_FINISH_RECORDED)) {
            EXPECT_EQ(cells[COL_VM], "removed");
        } else if (has_step(r, ENDING_POWER_OFF) || has_step(r, ENDING_STOP_FOR_NEXT_RUN)) {
            EXPECT_EQ(cells[COL_VM].find("powered off"), 0u) << cells[COL_VM];
        } else if (has_step(r, ENDING_WRITE_CHECKPOINT) || has_step(r, ENDING_TELL_VM_PROCESS)) {
            // A failed start leaves the VM as far as it got.
            EXPECT_NE(cells[COL_VM].find("kept"), std::string::npos) << cells[COL_VM];
        } else {
            EXPECT_EQ(cells[COL_VM], "untouched");
        }
    }
}

TEST(DocsEndings, TheRowsWithAScreenshotAreThoseThePageNames) {
    // "At the endings that leave the author asking what the console showed
    // (...) the wrapper takes a screenshot": the rows of the table that take
    // one (a failed start's is taken by the start itself, while the VM that
    // started in part still runs).
    std::set<std::string> with_screen;
    for (const ENDING_ROW& r : ending_table()) {
        if (has_step(r, ENDING_SCREENSHOT)) with_screen.insert(r.doc_row);
    }
    EXPECT_EQ(with_screen, (std::set<std::string>{"22", "26", "28", "40", "41"}));
}

TEST(DocsEndings, RowsChosenAtTheMomentBeginAlike) {
    // ENDING_DECIDE goes on with the chosen row after its own ENDING_DECIDE:
    // what came before must be what that row would have done.
    std::vector<const ENDING_ROW*> deciding;
    for (const ENDING_ROW& r : ending_table()) {
        if (has_step(r, ENDING_DECIDE)) deciding.push_back(&r);
    }
    ASSERT_FALSE(deciding.empty());
    auto before = [](const ENDING_ROW* r) {
        return std::vector<ENDING_STEP>(r->steps.begin(), std::find(r->steps.begin(), r->steps.end(), ENDING_DECIDE));
    };
    for (const ENDING_ROW* r : deciding) EXPECT_EQ(before(r), before(deciding.front())) << r->doc_row;
}
