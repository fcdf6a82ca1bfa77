#pragma once

#include <QString>
#include <string_view>
#include <vector>

#include "bundle/problem.h"

// The desktop notices' texts, laid out from a problem's fields as rich text. Names and messages
// come from the package (its file names, lines quoted from its files): shown as they are, never
// read as markup, and with nothing in them that could break a line or turn the text around.
namespace kpa::ui {

// `name` as a notice shows it: bytes that are not UTF-8 as \xNN; control characters, line and
// paragraph separators and the bidirectional controls as \xNN or \uXXXX; all else as it is.
QString shown_name(std::string_view name);

// A message the same way, but that its line breaks and tabs stay.
QString shown_message(std::string_view message);

// A failure's notice: `lead` ("Error converting "), the problem's file in bold, and its message.
QString problem_notice(std::string_view lead, const bundle::Problem& problem);

// The notice of what should not ship: the likely secrets, then the warnings, each file in bold,
// between the intro and the advice.
QString package_warnings_notice(const std::vector<bundle::Problem>& secrets,
                                const std::vector<bundle::Problem>& warnings);

// The notes of a run, a line each: the file in bold with its line, then the message.
QString notes_notice(const std::vector<bundle::Problem>& notes);

}  // namespace kpa::ui
