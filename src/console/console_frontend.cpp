#include "console/console_frontend.h"

#include <utility>

#include "bundle/package_review.h"
#include "console/terminal_text.h"

namespace kpa::console {

std::filesystem::path ConsoleFrontend::choose_folder(const std::string& /*title*/) {
    return folder_;
}

std::filesystem::path ConsoleFrontend::choose_save_path(
    const std::string& /*title*/, const std::string& /*default_extension*/,
    const std::vector<bundle::FileType>& /*file_types*/, const std::string& /*initial_file*/,
    const std::filesystem::path& /*initial_folder*/) {
    if (std::exchange(output_taken_, true)) {
        return {};
    }
    return output_;
}

void ConsoleFrontend::say(const std::string& kind, const std::string& text) {
    if (kind == "error: " && first_problem_.empty()) {
        first_problem_ = text;
    }
    notices_ << "kpa-bundler: " << kind << terminal_text(text) << "\n";
    notices_.flush();
}

bool ConsoleFrontend::show_package_warnings(const std::vector<bundle::Problem>& warnings) {
    for (const bundle::Problem& warning : warnings) {
        say("warning: ", (warning.path.empty() ? "" : warning.path + ": ") + warning.message);
    }
    return !strict_;
}

void ConsoleFrontend::show_warning(const std::string& /*title*/, const std::string& text) {
    say("error: ", text);
}

void ConsoleFrontend::show_info(const std::string& /*title*/, const std::string& text) {
    say("", text);
}

void ConsoleFrontend::show_notes(const std::vector<std::string>& notes) {
    for (const std::string& note : notes) {
        say("note: ", note);
    }
}

void ConsoleFrontend::show_error(const std::string& /*title*/, const std::string& text) {
    say("error: ", text);
}

void ConsoleFrontend::show_manifest_help(const std::string& message_text) {
    say("error: ", message_text + bundle::manifest_help_url());
}

}  // namespace kpa::console
