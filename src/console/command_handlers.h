#pragma once

#include <filesystem>

#include "console/arguments.h"

// The handler of each command's row in the command table, each in a file of its own.
namespace kpa::console {

Result bundle_command(const Invocation& invocation, const std::filesystem::path& folder);
Result check_command(const Invocation& invocation, const std::filesystem::path& folder);
Result list_command(const Invocation& invocation, const std::filesystem::path& folder);
Result restore_command(const Invocation& invocation, const std::filesystem::path& folder);

}  // namespace kpa::console
