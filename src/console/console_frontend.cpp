/*
 * Answers the bundler's questions from values given beforehand and turns what the run tells into
 * prefixed lines on the notices stream, keeping copies that a command can read afterwards. Single
 * notices go through say(), which also remembers the first error, while the methods that list a
 * package's problems write their lines themselves. Each writer clears the progress line first, so
 * that no notice is appended to it. Once show_package_errors has listed the problems, say() still
 * records but no longer prints, so the listing has to come before the error that ends the run.
 */
#include "console/console_frontend.h"

#include <utility>

#include "console/problem_output.h"
#include "console/terminal_text.h"
#include "texts/texts.h"

namespace kpa::console {

std::filesystem::path ConsoleFrontend::choose_folder(const std::string& /*title*/) {
    return folder_;
}

std::filesystem::path ConsoleFrontend::choose_save_path(
    const std::string& /*title*/, const std::string& /*default_extension*/,
    const std::vector<bundle::FileType>& /*file_types*/, const std::string& /*initial_file*/,
    const std::filesystem::path& /*initial_folder*/) {
    // Reads the old flag and sets it in one step: false on the first call, which goes on to
    // output_, true on every later one.
    if (std::exchange(output_taken_, true)) {
        return {};
    }
    return output_;
}

void ConsoleFrontend::begin_progress(const std::string& /*title*/) { ++stages_; }

void ConsoleFrontend::update_progress(const std::string& /*current_file*/, std::size_t done,
                                      std::size_t total) {
    if (!verbose_) {
        progress_.show(stages_ <= 1 ? "compiling" : "saving", done, total);
    }
}

void ConsoleFrontend::say(const std::string& kind, const std::string& text) {
    // Recorded before the test below, so that first_problem() has the closing error even when it
    // is not printed. The kind is compared whole, colon and space included.
    if (kind == "error: " && first_problem_.empty()) {
        first_problem_ = text;
    }
    if (problems_listed_) {
        return;
    }
    progress_.clear();
    notices_ << "kpa-bundler: " << kind << terminal_text(text) << "\n";
    notices_.flush();
}

std::optional<std::string> ConsoleFrontend::show_package_warnings(
    const std::vector<bundle::Problem>& secrets, const std::vector<bundle::Problem>& warnings) {
    secrets_ = secrets;
    warnings_ = warnings;
    progress_.clear();
    for (const bundle::Problem& secret : secrets) {
        notices_ << "kpa-bundler: " << (allow_secrets_ ? "warning: " : "error: ")
                 << terminal_text(describe(secret)) << "\n";
    }
    for (const bundle::Problem& warning : warnings) {
        notices_ << "kpa-bundler: warning: " << terminal_text(describe(warning)) << "\n";
    }
    notices_.flush();
    std::optional<std::string> stop;
    // Secrets are tested first, so with a secret and --strict together the refusal is the one
    // about secrets. Under --allow-secrets a secret is printed as a warning, yet --strict still
    // stops the run for it.
    if (!secrets.empty() && !allow_secrets_) {
        stop = std::string(texts::secrets_refusal);
    } else if (strict_ && (!warnings.empty() || !secrets.empty())) {
        stop = std::string(texts::strict_refusal);
    }
    if (stop) {
        say("error: ", *stop);
    }
    return stop;
}

void ConsoleFrontend::show_package_errors(const std::vector<bundle::Problem>& errors,
                                          const std::vector<bundle::Problem>& secrets,
                                          const std::vector<bundle::Problem>& warnings) {
    errors_ = errors;
    secrets_ = secrets;
    warnings_ = warnings;
    progress_.clear();
    bool needs_help = false;
    for (const bundle::Problem& error : errors_) {
        notices_ << "kpa-bundler: error: " << terminal_text(describe(error)) << "\n";
        // However many errors carry help, the address is printed once, after the whole list.
        needs_help = needs_help || !error.help.empty();
    }
    for (const bundle::Problem& secret : secrets_) {
        notices_ << "kpa-bundler: " << (allow_secrets_ ? "warning: " : "error: ")
                 << terminal_text(describe(secret)) << "\n";
    }
    for (const bundle::Problem& warning : warnings_) {
        notices_ << "kpa-bundler: warning: " << terminal_text(describe(warning)) << "\n";
    }
    if (needs_help) {
        notices_ << "kpa-bundler: " << texts::see_documentation << bundle::manifest_help_url()
                 << "\n";
    }
    notices_.flush();
    problems_listed_ = true;
}

void ConsoleFrontend::show_warning(const std::string& /*title*/, const std::string& text) {
    say("error: ", text);
}

void ConsoleFrontend::show_info(const std::string& /*title*/, const std::string& text) {
    say("", text);
}

void ConsoleFrontend::show_notes(const std::vector<bundle::Problem>& notes) {
    for (const bundle::Problem& note : notes) {
        say("note: ", bundle::note_line(note));
        // Kept even when say() prints nothing because the problems were already listed.
        notes_.push_back(note);
    }
}

void ConsoleFrontend::show_error(const std::string& /*title*/, const std::string& text) {
    say("error: ", text);
}

void ConsoleFrontend::show_custom_messagebox(const std::string& message_text) {
    say("error: ", message_text + bundle::manifest_help_url());
}

}  // namespace kpa::console
