/*
 * Runs diagnostic_line over a table of compiler messages and compares the line it finds, or
 * nullopt, with the expected one.
 */
#include "compiler/compiler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kpa::compiler {
namespace {

TEST(DiagnosticLine, TakesTheLineTheTracebackNames) {
    struct Case {
        const char* name;
        std::string diagnostic;
        std::optional<int> line;
    };
    // In "x, line y" no digit follows the label, so the search goes on to the next label and
    // returns 7.
    const Case cases[] = {
        {"syntax error",
         "Traceback (most recent call last):\n  File \"app.py\", line 12\nSyntaxError", 12},
        // A file's own name may hold the words; only the traceback's ", line N" counts.
        {"name that reads like a line", "  File \"line 5.py\", line 2\nSyntaxError", 2},
        {"label without a number first", "x, line y\n  File \"a.py\", line 7", 7},
        {"no line at all", "mpy-cross: cannot open a.py", std::nullopt},
        {"empty", "", std::nullopt},
        {"label at the very end", "File \"a.py\", line ", std::nullopt},
    };
    for (const Case& c : cases) {
        // A mismatch doesn't end the loop, so the name tells which rows failed.
        EXPECT_EQ(diagnostic_line(c.diagnostic), c.line) << c.name;
    }
}

}  // namespace
}  // namespace kpa::compiler
