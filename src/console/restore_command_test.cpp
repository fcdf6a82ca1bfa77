/*
 * Checks restore_without_journals row by row: whether it answers for a system, and if so with
 * which exit code and words. No folder or journal is needed, since both facts are passed in.
 */
#include <string>

#include "console/command_handlers.h"
#include "console/command_result.h"
#include "gtest/gtest.h"

namespace kpa::console {
namespace {

// Every host's row, driven from any host: only Windows, whose runs never wrote a journal, answers
// without reading one.
TEST(RestoreWithoutJournals, OnlyWindowsAnswersAndAForeignJournalChangesNothing) {
    struct Case {
        std::string system;
        bool holds_journal;
        bool answered;
        int exit_code;
        std::string said;
    };
    // Rows with answered false end at the has_value check, so their exit code and text are
    // placeholders that are not compared.
    const Case cases[] = {
        {"linux", false, false, 0, ""},
        {"linux", true, false, 0, ""},
        {"darwin", true, false, 0, ""},
        {"windows", false, true, exit_done, "nothing to do (no Windows version"},
        {"windows", true, true, exit_problem, "was written on another system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.system + (c.holds_journal ? " with a journal" : " without"));
        const std::optional<Result> result =
            restore_without_journals(c.system, "pkg", c.holds_journal);
        ASSERT_EQ(result.has_value(), c.answered);
        if (!result) {
            continue;
        }
        EXPECT_EQ(result->exit_code, c.exit_code);
        // A refusal carries its words in the failure, "nothing to do" in the output.
        const std::string text = result->failure ? result->failure->message : result->output;
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        // Both answers must name the folder.
        EXPECT_NE(text.find("pkg"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace kpa::console
