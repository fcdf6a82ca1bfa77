#pragma once

#include <filesystem>

#include "console/arguments.h"

namespace kpa::console {

// `kpa-bundler diff A.kpa B.kpa`: the entries added, removed and changed (by content digest) and
// the manifest constants that changed, side by side. Exits 0 whether or not they differ; 1 when
// either cannot be read as an archive.
Result diff_command(const Invocation& invocation, const std::filesystem::path& first);

}  // namespace kpa::console
