/*
 * Default notices for front-ends that supply only the basic show calls: several problems are
 * joined into one text and passed to show_info, show_error or show_warning.
 */
#include "bundle/frontend.h"

#include "texts/texts.h"

namespace kpa::bundle {

void Frontend::show_notes(const std::vector<Problem>& notes) {
    std::string text;
    for (const Problem& note : notes) {
        text += (text.empty() ? "" : "\n") + note_line(note);
    }
    show_info(std::string(texts::note_title), text);
}

void Frontend::show_problem(const std::string& title, const std::string& lead,
                            const Problem& problem) {
    show_error(title, lead + problem.path + ": " + problem.message);
}

std::optional<std::string> Frontend::show_package_warnings(const std::vector<Problem>& secrets,
                                                           const std::vector<Problem>& warnings) {
    std::string text(texts::package_warnings_intro);
    // A problem without a path is listed by its message alone.
    for (const std::vector<Problem>* problems : {&secrets, &warnings}) {
        for (const Problem& problem : *problems) {
            text += "\n" + (problem.path.empty() ? "" : problem.path + ": ") +
                    without_shipping_advice(problem.message);
        }
    }
    // A single secret is enough to change the advice and to ask for cancelling as the default
    // answer.
    text += "\n\n" + std::string(secrets.empty() ? texts::package_warnings_advice
                                                 : texts::package_secrets_advice);
    if (ask_bundle_anyway(std::string(texts::warning_title), text, !secrets.empty())) {
        return std::nullopt;
    }
    return std::string(texts::cancelled);
}

// A plain warning offers no choice, so the flag has no effect and the run goes on;
// show_package_warnings returns its cancelled text only when an override answers false.
bool Frontend::ask_bundle_anyway(const std::string& title, const std::string& text,
                                 bool /*cancel_by_default*/) {
    show_warning(title, text);
    return true;
}

}  // namespace kpa::bundle
