#include <filesystem>
#include <string>

#include "console/command_handlers.h"
#include "console/command_result.h"
#include "host/paths.h"
#include "journal/journal.h"

namespace kpa::console {

Result restore_command(const Invocation& invocation, const std::filesystem::path& folder) {
    const journal::RecoveryReport report = journal::lock_and_recover_folder(
        folder,
        invocation.trust ? journal::JournalTrust::unsigned_allowed
                         : journal::JournalTrust::signed_only,
        [&folder](const std::string& steps) {
            say_warning("applying the run journal in " + host::to_utf8(folder) +
                        " without checking who wrote it: it will " + steps);
        });
    return {exit_done, host::to_utf8(folder) + ": " + report.summary() + "\n", {}};
}

}  // namespace kpa::console
