#include "bundle/frontend.h"

#include "bundle/texts.h"

namespace kpa::bundle {

namespace {

std::string lines_of(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += (text.empty() ? "" : "\n") + line;
    }
    return text;
}

}  // namespace

void Frontend::show_notes(const std::vector<std::string>& notes) {
    show_info(std::string(texts::note_title), lines_of(notes));
}

void Frontend::show_warnings(const std::vector<std::string>& warnings) {
    show_warning(std::string(texts::warning_title), lines_of(warnings));
}

}  // namespace kpa::bundle
