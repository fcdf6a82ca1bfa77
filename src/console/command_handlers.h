#pragma once

#include <filesystem>

#include "console/arguments.h"

// The handler of each command's row in the command table, each in a file of its own.
namespace kpa::console {

Result bundle_command(const Invocation& invocation, const std::filesystem::path& folder);
Result check_command(const Invocation& invocation, const std::filesystem::path& folder);
Result list_command(const Invocation& invocation, const std::filesystem::path& folder);
Result restore_command(const Invocation& invocation, const std::filesystem::path& folder);
// `try ARCHIVE` or `try FOLDER`, the path as given: an archive is no folder. FOLDER is bundled
// first to an archive in a temporary folder, removed at every end. Exit 0 when the import
// succeeded.
Result try_command(const Invocation& invocation, const std::filesystem::path& given);

}  // namespace kpa::console
