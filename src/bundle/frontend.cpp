#include "bundle/frontend.h"

#include "texts/texts.h"

namespace kpa::bundle {

void Frontend::show_notes(const std::vector<std::string>& notes) {
    std::string text;
    for (const std::string& note : notes) {
        text += (text.empty() ? "" : "\n") + note;
    }
    show_info(std::string(texts::note_title), text);
}

bool Frontend::show_package_warnings(const std::vector<Problem>& warnings) {
    std::string text(texts::package_warnings_intro);
    for (const Problem& warning : warnings) {
        text += "\n" + (warning.path.empty() ? "" : warning.path + ": ") +
                without_shipping_advice(warning.message);
    }
    text += "\n\n" + std::string(texts::package_warnings_advice);
    show_warning(std::string(texts::warning_title), text);
    return true;
}

}  // namespace kpa::bundle
