#include "bundle/frontend.h"

#include "bundle/inspection.h"
#include "bundle/texts.h"

namespace kpa::bundle {

void Frontend::show_notes(const std::vector<std::string>& notes) {
    std::string text;
    for (const std::string& note : notes) {
        text += (text.empty() ? "" : "\n") + note;
    }
    show_info(std::string(texts::note_title), text);
}

bool Frontend::show_package_warnings(const std::vector<Problem>& warnings) {
    // What should not ship shares one piece of advice; the rest give their own.
    std::string not_shipping;
    std::string others;
    for (const Problem& warning : warnings) {
        const std::string message = without_shipping_advice(warning.message);
        std::string& list = message == warning.message ? others : not_shipping;
        list += (list.empty() ? "" : "\n") + (warning.path.empty() ? "" : warning.path + ": ") +
                message;
    }
    std::string text;
    if (!not_shipping.empty()) {
        text = std::string(texts::package_warnings_intro) + "\n" + not_shipping + "\n\n" +
               std::string(texts::package_warnings_advice);
    }
    if (!others.empty()) {
        text += (text.empty() ? "" : "\n\n") + others +
                (not_shipping.empty() ? "\n\n" + std::string(texts::bundling_goes_on) : "");
    }
    show_warning(std::string(texts::warning_title), text);
    return true;
}

}  // namespace kpa::bundle
