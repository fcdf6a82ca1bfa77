#include "bundle/frontend.h"

#include "bundle/texts.h"

namespace kpa::bundle {

void Frontend::show_notes(const std::vector<std::string>& notes) {
    std::string text;
    for (const std::string& note : notes) {
        text += (text.empty() ? "" : "\n") + note;
    }
    show_info(std::string(texts::note_title), text);
}

}  // namespace kpa::bundle
