/*
 * Turns a run's end into the notice the user gets. tell() picks the frontend call by outcome.end
 * and fills it from fixed texts, joined where needed with the outcome's detail or path. A compile
 * failure takes more work, as its description mixes how the compiler ended, its lines and perhaps
 * a note; both functions that cut it rely on the first ":\n" as the border. Nothing here keeps
 * state between calls.
 */
#include "bundle/outcome.h"

#include "host/paths.h"
#include "texts/texts.h"

namespace kpa::bundle {

namespace {

std::string text(std::string_view words) { return std::string(words); }

// A compile failure's description ("<compiler> ended with exit status 1:\n<its lines>", perhaps
// with a note on the carried compiler after them) without the compiler's lines.
std::string without_compiler_output(const std::string& description) {
    // The first ":\n" counts, since the compiler's own lines may hold another. Without one there
    // are no lines to drop, so the description stays whole.
    const std::size_t lines = description.find(":\n");
    if (lines == std::string::npos) {
        return description;
    }
    // The program's path says nothing the user can act on; its lines above say why.
    std::string shorter = "the compiler refused it (its output is above)";
    // Searched from the end, so that an earlier compiler line opening with the same words is not
    // taken for the note. The match includes its newline, which keeps the note on a line of its
    // own below the short sentence.
    const std::size_t note = description.rfind("\n" + text(texts::carried_compiler_prefix));
    if (note != std::string::npos && note > lines) {
        shorter += description.substr(note);
    }
    return shorter;
}

}  // namespace

std::string compiler_diagnostic(const std::string& description) {
    // The 2 skips the colon and the newline: "x ended with exit status 1:\nbad" gives "bad". With
    // nothing after them the result is empty, as substr accepts a start equal to the length.
    const std::size_t lines = description.find(":\n");
    return lines == std::string::npos ? description : description.substr(lines + 2);
}

void tell(Frontend& frontend, const Outcome& outcome) {
    const std::string warning = text(texts::warning_title);
    const std::string error = text(texts::error_title);
    // There is no default: a RunEnd added without a case here would end the run with no notice.
    switch (outcome.end) {
        case RunEnd::no_folder_selected:
            frontend.show_warning(warning, text(texts::no_folder_selected));
            return;
        case RunEnd::missing_initialiser:
            frontend.show_warning(warning, text(texts::missing_initialiser));
            return;
        case RunEnd::missing_manifest:
            // A sentence of its own above the documentation's.
            frontend.show_custom_messagebox(text(texts::missing_manifest) + ".\n" +
                                            text(texts::see_documentation));
            return;
        case RunEnd::manifest_unreadable:
            frontend.show_error(error, text(texts::cannot_read_manifest) + outcome.detail);
            return;
        case RunEnd::manifest_invalid:
            frontend.show_custom_messagebox(outcome.detail);
            return;
        case RunEnd::refused:
            frontend.show_warning(warning, outcome.detail);
            return;
        case RunEnd::compile_failed: {
            // A copy, as the outcome is const; only path and message are replaced, so the line and
            // column found earlier still reach the frontend.
            Problem shown = outcome.problem;
            shown.path = host::to_utf8(outcome.path);
            shown.message = frontend.shows_compiler_output()
                                ? without_compiler_output(outcome.detail)
                                : outcome.detail;
            frontend.show_problem(error, text(texts::converting_failed), shown);
            return;
        }
        case RunEnd::no_save_path:
            frontend.show_warning(warning, text(texts::no_save_path));
            return;
        case RunEnd::cancelled:
            frontend.show_warning(warning, text(texts::cancelled));
            return;
        case RunEnd::interrupted:
            // Asked to stop from outside: nobody waits for a notice.
            return;
        case RunEnd::bundled:
            frontend.show_info(text(texts::success_title),
                               text(texts::bundled_as) + host::to_utf8(outcome.path));
            return;
        case RunEnd::bundling_failed:
            frontend.show_error(error, text(texts::bundling_failed) + outcome.detail);
            return;
        case RunEnd::failed:
            frontend.show_error(error, outcome.detail);
            return;
    }
}

void tell_recovered(Frontend& frontend, const std::string& what_was_put_back) {
    frontend.show_info(text(texts::restored_title),
                       text(texts::recovered_prefix) + what_was_put_back);
}

}  // namespace kpa::bundle
