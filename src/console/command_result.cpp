/*
 * Turns the outcome of a bundling run into what a console caller sees: an exit status, a problem
 * record and prefixed lines on stderr. The status and the record are worked out separately from
 * the same Outcome, each by a switch on its end. The printing helpers pass their text through
 * terminal_text and flush after the line.
 */
#include "console/command_result.h"

#include <iostream>
#include <optional>

#include "bundle/frontend.h"
#include "console/terminal_text.h"
#include "host/paths.h"
#include "texts/texts.h"

namespace kpa::console {

namespace fs = std::filesystem;
using bundle::Outcome;
using bundle::RunEnd;

Result failed(bundle::Problem failure, int exit_code) {
    return {exit_code, {}, std::move(failure)};
}

int command_exit_status(const Outcome& outcome) {
    switch (outcome.end) {
        case RunEnd::bundled:
            return exit_done;
        case RunEnd::interrupted:
            // Shell convention for death by signal: SIGINT, number 2, gives 130.
            return 128 + outcome.signal_number;
        case RunEnd::no_folder_selected:
        case RunEnd::missing_initialiser:
        case RunEnd::missing_manifest:
        case RunEnd::manifest_unreadable:
        case RunEnd::manifest_invalid:
        case RunEnd::refused:
        case RunEnd::compile_failed:
        case RunEnd::no_save_path:
        case RunEnd::cancelled:
        case RunEnd::bundling_failed:
        case RunEnd::failed:
            return exit_problem;
    }
    // Reached only if end holds a value outside the cases above; with no default there, a compiler
    // can warn when a new RunEnd is left out.
    return exit_problem;
}

void say_line(const std::string& text) {
    std::cerr << "kpa-bundler: " << terminal_text(text) << "\n";
    std::cerr.flush();
}

void say_error(const std::string& text) { say_line("error: " + text); }

void say_warning(const std::string& text) {
    std::cerr << "kpa-bundler: warning: " << terminal_text(text) << "\n";
    std::cerr.flush();
}

// A non-empty told is the message unless the compile_failed or interrupted case replaces it.
bundle::Problem failure_of(const Outcome& outcome, const fs::path& folder,
                           const std::string& told) {
    bundle::Problem failure{told, {}, {}, {}, {}};
    const std::string manifest(texts::manifest_file);
    switch (outcome.end) {
        case RunEnd::compile_failed: {
            // The comparison is purely textual, so symlinks are not resolved: folder /a/p and path
            // /a/p/s/x give s/x. Without a common root the result is empty.
            const fs::path source =
                outcome.path.is_relative() ? outcome.path : outcome.path.lexically_relative(folder);
            // generic_string keeps forward slashes on Windows too, so the reported path looks the
            // same on each platform.
            failure.path = host::to_utf8(source.generic_string());
            failure.line = outcome.problem.line;
            // The compiler's lines too, a script reads only this; not the program's path.
            const std::string diagnostic = bundle::compiler_diagnostic(outcome.detail);
            failure.message = std::string(texts::converting_failed) + host::to_utf8(outcome.path) +
                              (diagnostic == outcome.detail ? ": " : ":\n") + diagnostic;
            break;
        }
        case RunEnd::manifest_unreadable:
            failure.path = manifest;
            failure.line = outcome.problem.line;
            failure.column = outcome.problem.column;
            break;
        case RunEnd::missing_manifest:
        case RunEnd::manifest_invalid:
            failure.path = manifest;
            failure.help = bundle::manifest_help_url();
            break;
        case RunEnd::missing_initialiser:
            failure.path = std::string(texts::initialiser_file);
            break;
        case RunEnd::interrupted:
            failure.message = std::string(interrupted_text);
            break;
        default:
            break;
    }
    // Runs after the switch so that messages set there win over the raw detail.
    if (failure.message.empty()) {
        failure.message = outcome.detail;
    }
    return failure;
}

}  // namespace kpa::console
