// The table of endings in the code and the table of docs/endings.md say
// the same: every row of the code names a row of the page whose log line,
// exit and VM column agree with it, so that "the guest hangs" is one row a
// newcomer finds in both places.
#include <gtest/gtest.h>

#include "job/endings.h"

#include <algorithm>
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

}  // namespace

TEST(DocsEndings, EveryRowOfTheTableIsARowOfThePage) {
    auto rows = doc_rows();
    ASSERT_GT(rows.size(), 40u) << "docs/endings.md's table not found";
    std::set<int> ids, seen;
    for (const ENDING_ROW& r : ending_table()) {
        SCOPED_TRACE(std::string(r.when));
        EXPECT_TRUE(ids.insert(r.id).second) << "two rows of one ending";
        EXPECT_EQ(&ending_row(r.id), &r);
        auto it = rows.find(std::to_string(r.doc_row));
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
            EXPECT_NE(cells[COL_STATUS].find(std::to_string(r.status)), std::string::npos) << cells[COL_STATUS];
        }
        // What becomes of the VM.
        if (has_step(r, ENDING_CLEAN_UP)) {
            EXPECT_EQ(cells[COL_VM], "removed");
        } else if (has_step(r, ENDING_POWER_OFF) || has_step(r, ENDING_STOP_FOR_NEXT_RUN)) {
            EXPECT_EQ(cells[COL_VM].find("powered off"), 0u) << cells[COL_VM];
        } else {
            EXPECT_EQ(cells[COL_VM], "untouched");
        }
    }
}

TEST(DocsEndings, TheRowsWithAScreenshotAreThoseThePageNames) {
    // "At the endings that leave the author asking what the console showed
    // (...) the wrapper takes a screenshot": the rows of the table that take
    // one here (the hang rows take theirs before the hang is counted).
    std::set<int> with_screen;
    for (const ENDING_ROW& r : ending_table()) {
        if (has_step(r, ENDING_SCREENSHOT)) with_screen.insert(r.doc_row);
    }
    EXPECT_EQ(with_screen, (std::set<int>{22, 26, 28}));
}
