/*
 * Restores a package folder from its run journal and reports how that ended. restore_command first
 * asks restore_without_journals, whose answer ends the command on Windows; elsewhere it hands the
 * folder to the recovery with a callback that accepts or declines a journal. The callback records
 * the reason and exit code of a refusal in locals of restore_command, which are read once the
 * recovery has returned.
 */
#include <iostream>
#include <string>

#include "console/command_handlers.h"
#include "console/command_result.h"
#include "console/terminal_text.h"
#include "host/host.h"
#include "host/paths.h"
#include "journal/recovery.h"
#include "texts/texts.h"

namespace kpa::console {

namespace {

// Only a clear yes applies a journal nobody can vouch for but the user.
bool answered_yes() {
    std::string answer;
    // End of input counts as no, so a closed stdin changes nothing.
    if (!std::getline(std::cin, answer)) {
        return false;
    }
    // The match is exact: an empty line, "YES" or "yes " with a trailing space declines.
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

}  // namespace

// An empty optional tells the caller to go on with the recovery. The system and the journal's
// presence are arguments, not looked up here, so the answer depends on no real host or folder.
std::optional<Result> restore_without_journals(const std::string& system,
                                               const std::filesystem::path& folder,
                                               bool holds_journal) {
    if (system != "windows") {
        return std::nullopt;
    }
    const std::string journal = host::to_utf8(folder / host::from_utf8(texts::journal_file));
    if (holds_journal) {
        const std::string text =
            "the run journal " + journal +
            " was written on another system: no Windows version of kpa-bundler writes one; "
            "restore the folder there. Nothing was changed";
        return failed(bundle::Problem{text, {}, {}, {}, {}});
    }
    return Result{exit_done,
                  host::to_utf8(folder) +
                      ": nothing to do (no Windows version of kpa-bundler writes a run journal)\n",
                  {}};
}

Result restore_command(const Invocation& invocation, const std::filesystem::path& folder) {
    if (std::optional<Result> result = restore_without_journals(host::current_host().system, folder,
                                                                journal::holds_journal(folder))) {
        // Only the failure is said as an error; "nothing to do" is an ordinary output with
        // exit_done.
        if (result->failure) {
            say_error(result->failure->message);
        }
        return *result;
    }
    const std::string journal = host::to_utf8(folder / host::from_utf8(texts::journal_file));
    // The callback captures both by reference, so they must outlive the recovery call.
    // exit_problem stands unless the callback finds that it cannot ask.
    int declined_exit = exit_problem;
    std::string declined_text;
    const journal::RecoveryReport report = journal::lock_and_recover_folder(
        folder,
        invocation.trust ? journal::JournalTrust::unsigned_allowed
                         : journal::JournalTrust::signed_only,
        [&](const std::string& steps) {
            // Tested before the terminal, so --yes works in a script too; the warning still leaves
            // a trace of what was applied.
            if (invocation.yes) {
                say_warning("applying the run journal " + journal +
                            " without checking who wrote it: it will " + steps);
                return true;
            }
            if (!invocation.input_is_terminal) {
                declined_exit = exit_usage;
                declined_text = "the run journal " + journal +
                                " was not written by this tool's key, and there is no terminal "
                                "to ask: nothing was changed; add --yes to apply it (it would " +
                                steps + ")";
                return false;
            }
            // The folder's name is part of the journal's path, so it is escaped: a control
            // character in it could otherwise rewrite the question being answered.
            std::cerr << "kpa-bundler: the run journal " << terminal_text(journal)
                      << " was not written by this tool's key. Applying it will "
                      << terminal_text(steps) << ".\nApply it? [y/N] ";
            std::cerr.flush();
            if (answered_yes()) {
                return true;
            }
            declined_text = "not applied: nothing was changed";
            return false;
        });
    if (report.declined) {
        say_error(declined_text);
        return failed(bundle::Problem{declined_text, {}, {}, {}, {}}, declined_exit);
    }
    return {exit_done, host::to_utf8(folder) + ": " + report.summary() + "\n", {}};
}

}  // namespace kpa::console
