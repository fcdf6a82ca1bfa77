#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "console/arguments.h"

// The handler of each command's row in the command table, each in a file of its own.
namespace kpa::console {

Result bundle_command(const Invocation& invocation, const std::filesystem::path& folder);
Result check_command(const Invocation& invocation, const std::filesystem::path& folder);
Result list_command(const Invocation& invocation, const std::filesystem::path& folder);
Result restore_command(const Invocation& invocation, const std::filesystem::path& folder);
// What `restore` of `folder` does on a host of `system` whose tool never wrote a run journal
// (Windows, where runs never change the package): nothing, saying why, and a journal found there
// is another system's to restore; none on the other hosts.
std::optional<Result> restore_without_journals(const std::string& system,
                                               const std::filesystem::path& folder,
                                               bool holds_journal);
// `try ARCHIVE` or `try FOLDER`, the path as given: an archive is no folder. FOLDER is bundled
// first to an archive in a temporary folder, removed at every end. Exit 0 when the import
// succeeded.
Result try_command(const Invocation& invocation, const std::filesystem::path& given);

}  // namespace kpa::console
