#include "console/terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kpa::console {
namespace {

struct Case {
    std::string text;
    std::string shown;
};

TEST(TerminalText, EscapesWhatCouldDriveOrReorderTheTerminal) {
    const Case cases[] = {
        {"a\x1B[2Jb", "a\\x1B[2Jb"},
        {"line\nnext\tcol", "line\nnext\tcol"},
        {"\x7F", "\\x7F"},
        {"\xC2\x85", "\\xC2\\x85"},
        {"evil\u202Etxt.exe", "evil\\u202Etxt.exe"},
        {"\u202A\u202B\u202C\u202D", "\\u202A\\u202B\\u202C\\u202D"},
        {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
        {"\u200E\u200F\u061C", "\\u200E\\u200F\\u061C"},
        {"one\u2028two\u2029three", "one\\u2028two\\u2029three"},
        // Letters of every script, and the neighbours of the controls, as they are.
        {"Zo\u00EB \u65E5\u672C caf\u00E9 \u05E9\u05DC\u05D5\u05DD",
         "Zo\u00EB \u65E5\u672C caf\u00E9 \u05E9\u05DC\u05D5\u05DD"},
        {"\u200D\u2027\u202F\u2065\u206A\u061B", "\u200D\u2027\u202F\u2065\u206A\u061B"},
        // Bytes that are not UTF-8 (a cut-off override, a lone lead) as they are.
        {"\xE2\x80", "\xE2\x80"},
        {"a\xE2\x80"
         "b\xD8",
         "a\xE2\x80"
         "b\xD8"},
        {"\xFF\xFE", "\xFF\xFE"},
    };
    for (const Case& row : cases) {
        EXPECT_EQ(terminal_text(row.text), row.shown) << row.text;
    }
}

}  // namespace
}  // namespace kpa::console
