#pragma once

#include <filesystem>

#include "console/arguments.h"

namespace kpa::console {

// `try ARCHIVE` or `try FOLDER` (bundled first to an archive in a temporary folder, removed at
// every end): the package imported on MicroPython in a sandbox, and what came of it. Exit 0 when
// the import succeeded.
Result try_command(const Invocation& invocation, const std::filesystem::path& given);

}  // namespace kpa::console
